#!/usr/bin/env bash
# The smoke campaign: smoke.sh FUZZER RUNS WORKDIR. A fixed number of
# executions, seeded from the committed corpus and regressions; new inputs
# and crash files go under WORKDIR, which starts empty each time so that
# every run does the same work.
set -euo pipefail
fuzzer=$1 runs=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/new" "$work/artifacts"
seeds=("$here/corpus")
[[ -d $here/regressions ]] && seeds+=("$here/regressions")
exec "$fuzzer" -runs="$runs" -seed=1 -max_total_time=50 -timeout=10 -max_len=8192 \
  -dict="$here/dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/new" "${seeds[@]}"
