#!/usr/bin/env bash
# One boot test: boots ROM with run-qemu.sh, checks the verdict, then the
# transcript: each --line pattern (an extended regular expression) must
# match a line, each --no-line pattern none. With --hob-store VSS, the HOB
# variable store's bytes from the end report must make a store that VSS
# verifies; its listing joins the transcript for the patterns. Each --qemu
# word goes to QEMU.
#
#   boot_test.sh RUNNER ROM pass|fail [--fw-cfg NAME=VALUE]... [--qemu WORD]...
#                [--hob-store VSS] [--line PATTERN]... [--no-line PATTERN]...
set -uo pipefail

runner="$1" rom="$2" expect="$3"
shift 3
run_args=() qemu_args=() lines=() no_lines=() vss=""
while (($#)); do
  case "$1" in
    --fw-cfg) run_args+=(--fw-cfg "$2"); shift 2 ;;
    --qemu) qemu_args+=("$2"); shift 2 ;;
    --hob-store) vss="$2"; shift 2 ;;
    --line) lines+=("$2"); shift 2 ;;
    --no-line) no_lines+=("$2"); shift 2 ;;
    *) echo "boot_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/console.log"
"$runner" --log "$log" --timeout 60 "${run_args[@]}" "$rom" -- "${qemu_args[@]}"
status=$?
echo "--- debug console of $(basename "$rom") ${run_args[*]} ${qemu_args[*]}"
cat "$log"
echo "---"

failed=0
case "$expect:$status" in
  pass:0 | fail:1) ;;
  *) echo "FAIL: expected the boot to $expect, run-qemu.sh answered $status"; failed=1 ;;
esac

if [[ -n "$vss" ]]; then
  grep -E "^hob-store [0-9a-f]{4}:" "$log" | cut -d: -f2 |
    perl -ne 's/\s+//g; print pack("H*", $_)' > "$work/hob-store.bin"
  if ! "$vss" verify "$work/hob-store.bin"; then
    echo "FAIL: the HOB store's bytes do not make a valid store"
    failed=1
  fi
  "$vss" list "$work/hob-store.bin" | tee -a "$log"
fi

for pattern in "${lines[@]}"; do
  grep -Eq -- "$pattern" "$log" || { echo "FAIL: no line matches: $pattern"; failed=1; }
done
for pattern in "${no_lines[@]}"; do
  if grep -Eq -- "$pattern" "$log"; then
    echo "FAIL: a line matches: $pattern"
    grep -E -- "$pattern" "$log" | head -3
    failed=1
  fi
done
exit $failed
