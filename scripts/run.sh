#!/usr/bin/env bash
# Builds the image, its boot volume (build/boot.fv) and the NV-data volume
# holding the sample flash store (build/nv.fv, from samples/flash.json),
# then runs the main job: a boot from those volumes in the simulator, as a
# platform boots, that lists the flash variables, reads one, writes two,
# lists again (the HOB store alone now) and dumps the HOB store.
# Arguments replace the script: options first, then commands (see
# ./build/peisim --help), e.g.  bash scripts/run.sh --boot-mode 4 get Lang <guid>
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
VENDOR=6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35  # the sample's platform settings
if (($# == 0)); then
  set -- list \
    get Lang "$VENDOR" \
    set Lang "$VENDOR" 7 text:fra \
    set Counter "$VENDOR" 7 0x01000000 \
    list \
    dump
fi
# A volume's header holds no base: the build's settings say where each lies.
setting() { sed -n "s/^$1:STRING=//p" build/CMakeCache.txt; }
exec ./build/peisim --fv "build/boot.fv@$(setting KIV_BOOT_FV_BASE)" \
  --fv "build/nv.fv@$(setting KIV_NV_FV_BASE)" --map build/VariablePei.map "$@"
