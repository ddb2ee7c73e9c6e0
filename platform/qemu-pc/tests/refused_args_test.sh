#!/usr/bin/env bash
# Runs a command that must refuse its arguments before it builds or boots
# anything: it must exit with STATUS and print exactly LINE, one line, on
# stderr, and nothing on stdout.
#
#   refused_args_test.sh STATUS LINE COMMAND...
set -uo pipefail
status=$1 line=$2
shift 2
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err" </dev/null
got=$?
fail=0
if ((got != status)); then echo "exit status $got, not $status"; fail=1; fi
if [[ "$(cat "$err")" != "$line" ]]; then
  echo "stderr, not the one line expected:"; cat "$err"; echo "expected: $line"; fail=1
fi
if [[ -s "$out" ]]; then echo "stdout not empty:"; cat "$out"; fail=1; fi
exit $fail
