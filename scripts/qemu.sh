#!/usr/bin/env bash
# Builds the QEMU PC boot platform's ROMs and boots one in QEMU's PC machine
# (TCG), showing the debug console; see platform/qemu-pc/README.md.
#
#   bash scripts/qemu.sh [--boot-mode N] [--flash-query ok|fail] [--rom NAME] [--timeout S]
#
# NAME is a ROM of build/platform/qemu-pc/ without .bin: rom (the default),
# rom-reset-requested, rom-unmet-dependency, rom-misplaced-module,
# rom-damaged-file, rom-damaged-volume-header, rom-divide-error,
# rom-unprovided-service. Exit status 0 when the platform reports success.
set -euo pipefail
cd "$(dirname "$0")/.."

rom=rom
run=()
while (($#)); do
  case "$1" in
    --boot-mode) run+=(--fw-cfg "boot-mode=$2"); shift 2 ;;
    --flash-query) run+=(--fw-cfg "flash-query=$2"); shift 2 ;;
    --rom) rom="$2"; shift 2 ;;
    --timeout) run+=(--timeout "$2"); shift 2 ;;
    *) echo "qemu.sh: unknown argument $1 (see the top of scripts/qemu.sh)" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
KIV_TARGETS=qemu_roms bash scripts/build.sh >/dev/null
exec bash platform/qemu-pc/run-qemu.sh "${run[@]}" "build/platform/qemu-pc/$rom.bin"
