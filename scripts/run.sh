#!/usr/bin/env bash
# Builds what the boot needs (the image, its boot volume build/boot.fv, the
# simulator, and the NV-data volume build/nv.fv holding the sample flash
# store build/flash.bin, from samples/flash.json), quietly, then runs the
# main job: a boot from those volumes in the simulator, as a platform boots,
# that lists the flash variables, reads one, writes two, lists again (the
# HOB store alone now) and dumps the HOB store. The build's output is shown
# only when it fails; scripts/build.sh builds everything else (tests, fuzz
# tools, benchmark).
# Arguments replace the script: options first, then commands (see
# ./build/peisim --help), e.g.  bash scripts/run.sh --boot-mode 4 get Lang <guid>
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
log=$(mktemp)
if ! KIV_TARGETS="volumes peisim_cli" bash scripts/build.sh >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "run.sh: the build failed; its output is above" >&2
  exit 1
fi
rm -f "$log"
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
