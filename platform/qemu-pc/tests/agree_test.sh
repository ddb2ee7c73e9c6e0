#!/usr/bin/env bash
# Two platforms that must agree: boots ROM in QEMU and runs the same ROM's
# volumes in the simulator with the same run-time choices, then compares
# every line the QEMU console and the simulator's transcript print that is
# not a platform's own narration ("#" lines): each call's status and output,
# the assertion reports, the breakpoints, the HOB store's 1024 bytes at the
# end. The verdicts must agree too. A disagreement prints both sides.
#
#   agree_test.sh RUNNER PEISIM ROM [boot-mode=N] [flash-query=fail]
set -uo pipefail

runner="$1" peisim="$2" rom="$3"
shift 3
qemu_args=() sim_args=()
for choice in "$@"; do
  qemu_args+=(--fw-cfg "$choice")
  case "$choice" in
    boot-mode=*) sim_args+=(--boot-mode "${choice#*=}") ;;
    flash-query=*) sim_args+=(--flash-query "${choice#*=}") ;;
    *) echo "agree_test.sh: unknown choice $choice" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$runner" --log "$work/qemu.log" --timeout 60 "${qemu_args[@]}" "$rom"
qemu_status=$?
timeout 60 "$peisim" --rom "$rom" --transcript "${sim_args[@]}" > "$work/peisim.log" 2>&1
sim_status=$?

grep -v '^#' "$work/qemu.log" > "$work/qemu.compared"
grep -v '^#' "$work/peisim.log" > "$work/peisim.compared"
echo "$(basename "$rom") $*: QEMU's verdict $qemu_status, the simulator's $sim_status," \
     "$(wc -l < "$work/qemu.compared") compared lines"

failed=0
# run-qemu.sh: 0 the boot succeeded, 1 it failed; peisim: 0 and 1 likewise.
if [[ $qemu_status -gt 1 || $qemu_status -ne $sim_status ]]; then
  echo "FAIL: the verdicts differ (QEMU $qemu_status, the simulator $sim_status)"
  failed=1
fi
if [[ $qemu_status -eq 0 && ! -s "$work/qemu.compared" ]]; then
  echo "FAIL: a boot that succeeded printed nothing to compare"
  failed=1
fi
if ! diff -u --label "QEMU ($(basename "$rom") $*)" --label "peisim ($(basename "$rom") $*)" \
       "$work/qemu.compared" "$work/peisim.compared"; then
  echo "FAIL: the two platforms disagree (above: - QEMU, + the simulator)"
  failed=1
fi
if ((failed)); then
  echo "--- QEMU's debug console"; cat "$work/qemu.log"
  echo "--- the simulator's transcript"; cat "$work/peisim.log"
fi
exit $failed
