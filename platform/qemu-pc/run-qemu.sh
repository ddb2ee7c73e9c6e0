#!/usr/bin/env bash
# Boots a ROM of the QEMU PC platform under TCG, with a time limit, the
# debug console going to the terminal or to a file, and the run-time choices
# given as fw_cfg files.
#
#   run-qemu.sh [--log FILE] [--timeout SECONDS] [--fw-cfg NAME=VALUE]... ROM
#               [-- QEMU-OPTION...]
#
# NAME is a choice's name after opt/kiv/ (boot-mode, flash-query). The
# options after -- go to QEMU after this script's own, so that they take
# their place: -cpu pentium2, -m 2, -machine q35.
# Exit status: 0 when the platform ended the boot with success, 1 when it
# ended it with failure, 2 when QEMU stopped any other way, 3 on timeout.
set -uo pipefail

log=""
timeout=60
fw_cfg=()
while (($#)); do
  case "$1" in
    --log) log="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --fw-cfg) fw_cfg+=(-fw_cfg "name=opt/kiv/${2%%=*},string=${2#*=}"); shift 2 ;;
    -*) echo "run-qemu.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if (($# < 1)) || { (($# > 1)) && [[ "$2" != "--" ]]; }; then
  echo "usage: run-qemu.sh [--log FILE] [--timeout SECONDS] [--fw-cfg NAME=VALUE]... ROM" \
       "[-- QEMU-OPTION...]" >&2
  exit 2
fi
if [[ ! "$timeout" =~ ^[1-9][0-9]*$ ]]; then
  echo "run-qemu.sh: --timeout $timeout: give a whole number of seconds above 0" >&2
  exit 2
fi
rom="$1"
shift
(($#)) && shift
if [[ ! -f "$rom" ]]; then
  echo "run-qemu.sh: $rom: no such ROM file" >&2
  exit 2
fi
# QEMU's PC machine maps a ROM of whole 64 KiB below 4 GiB.
size=$(stat -c %s -- "$rom")
if ((size == 0 || size % 65536 != 0)); then
  printf 'run-qemu.sh: %s: %#x bytes: the PC machine takes a ROM of whole 64 KiB\n' \
    "$rom" "$size" >&2
  exit 2
fi
if ! command -v qemu-system-i386 >/dev/null; then
  echo "run-qemu.sh: qemu-system-i386 not found: install Debian's qemu-system-x86" \
       "(scripts/deps.sh does)" >&2
  exit 2
fi

if [[ -n "$log" ]]; then
  console=(-chardev "file,id=dbg,path=$log")
else
  console=(-chardev "stdio,id=dbg,signal=off")
fi

timeout --kill-after=5 "$timeout" qemu-system-i386 \
  -machine pc -accel tcg -m 64 -nodefaults -display none -no-reboot \
  -bios "$rom" \
  "${console[@]}" -device isa-debugcon,iobase=0x402,chardev=dbg \
  -device isa-debug-exit,iobase=0xf4,iosize=1 \
  "${fw_cfg[@]}" "$@" </dev/null
status=$?
# The platform writes 0x10 (success) or 0x11 (failure) to the exit device,
# which ends QEMU with (value << 1) | 1.
case $status in
  33) exit 0 ;;
  35) exit 1 ;;
  124|137) echo "run-qemu.sh: $rom: no verdict within ${timeout}s" >&2; exit 3 ;;
  *) echo "run-qemu.sh: $rom: QEMU ended with status $status, not through the exit device" >&2; exit 2 ;;
esac
