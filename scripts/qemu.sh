#!/usr/bin/env bash
# Builds the QEMU PC boot platform's ROMs and boots one in QEMU's PC machine
# (TCG), showing the debug console; see platform/qemu-pc/README.md.
#
#   bash scripts/qemu.sh [--boot-mode N] [--flash-query ok|fail] [--rom ROM] [--timeout S]
#                        [-- QEMU-OPTION...]
#
# ROM is a ROM file of one's own (a path), or a ROM the build makes in
# build/platform/qemu-pc/, named without .bin: rom (the default),
# rom-own-layout, rom-reset-requested, rom-unmet-dependency,
# rom-misplaced-module, rom-damaged-file, rom-damaged-volume-header,
# rom-divide-error, rom-unprovided-service. The options after -- go to QEMU
# (-cpu pentium2, -m 2, -machine q35). The boot has a time limit (60 s by
# default). Exit status 0 when the boot succeeded (every PEIM, so every
# check of a caller, succeeded), 1 otherwise.
set -euo pipefail
shopt -s extglob

rom=rom
run=()
while (($#)); do
  if [[ "$1" == --@(boot-mode|flash-query|rom|timeout) ]] && (($# < 2)); then
    echo "qemu.sh: $1 needs a value (see the top of scripts/qemu.sh)" >&2
    exit 1
  fi
  case "$1" in
    --boot-mode) run+=(--fw-cfg "boot-mode=$2"); shift 2 ;;
    --flash-query) run+=(--fw-cfg "flash-query=$2"); shift 2 ;;
    --rom) rom="$2"; shift 2 ;;
    --timeout)
      if [[ ! "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "qemu.sh: --timeout $2: give a whole number of seconds above 0" >&2
        exit 1
      fi
      run+=(--timeout "$2"); shift 2 ;;
    --) break ;;
    *) echo "qemu.sh: unknown argument $1 (see the top of scripts/qemu.sh)" >&2; exit 1 ;;
  esac
done

# A file is taken where the caller stands; a name, in the build.
if [[ "$rom" == */* || "$rom" == *.bin ]]; then
  rom=$(realpath -m -- "$rom")
else
  rom="build/platform/qemu-pc/$rom.bin"
fi
cd "$(dirname "$0")/.."
bash scripts/deps.sh
KIV_TARGETS=qemu_roms bash scripts/build.sh >/dev/null
if [[ ! -f "$rom" ]]; then
  left_out=build/platform/qemu-pc/sample-roms-left-out.txt
  if [[ "$rom" == "$PWD/build/platform/qemu-pc/"* || "$rom" == build/platform/qemu-pc/* ]] &&
     [[ -f "$left_out" ]]; then
    echo "qemu.sh: $rom is not built: $(cat "$left_out")" >&2
  else
    echo "qemu.sh: $rom: no such ROM file" >&2
  fi
  exit 1
fi
status=0
bash platform/qemu-pc/run-qemu.sh "${run[@]}" "$rom" "$@" || status=$?
# run-qemu.sh tells a boot that failed (1) from QEMU stopping without a
# verdict (2) or within no time limit (3), and says which: all are failures.
((status == 0)) || exit 1
