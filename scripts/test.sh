#!/usr/bin/env bash
# Builds everything and runs every test through ctest, the fuzzer's smoke
# campaign among them (fuzz_smoke: the fuzzer built as a fuzzing service
# builds it, in build/fuzz-smoke/, see fuzz/smoke.sh). The host code must
# build without a warning: here they are errors. The build's output is shown
# only when it fails, so that what the command prints is the suite's, and
# its last lines the suite's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
log=$(mktemp)
if ! bash scripts/build.sh -DKIV_WERROR=ON >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "test.sh: the build failed; its output is above" >&2
  exit 1
fi
rm -f "$log"
echo "test.sh: built everything in build/, host warnings as errors"
# ctest names the folder it runs in by its absolute path: that line names it
# from the checkout, as all the others do.
(cd build && ctest --output-on-failure -j "$(nproc)") |
  awk -v line="Test project $PWD/" '
    index($0, line) == 1 { $0 = "Test project " substr($0, length(line) + 1) }
    { print; fflush() }'
