#!/usr/bin/env bash
# Fuzzes the shipped image: builds the libFuzzer target with clang as a
# fuzzing service would (.clusterfuzzlite/build.sh, in build-fuzz/work, the
# fuzzer and what its runs need in build-fuzz/out; host code with
# AddressSanitizer and UndefinedBehaviorSanitizer), then runs a campaign and
# reports the image's basic blocks its corpus enters.
#
#   bash scripts/fuzz.sh [--fast] [--jobs N] [--time SECONDS] [-- LIBFUZZER-OPTION...]
#   bash scripts/fuzz.sh --smoke
#
# A campaign (default: 15 processes for one hour) keeps its corpus in
# build-fuzz/campaign/corpus, so a later campaign goes on from it, and writes
# every crash to build-fuzz/campaign/artifacts/ (with several processes it
# goes on after a crash). libFuzzer prints a progress line as it goes
# ("#N ... exec/s ..."); a single process (--jobs 1) also prints the image's
# blocks entered and the deepest stack so far every ten seconds. At the end
# come the deepest stack of any call of the corpus, the blocks it enters and
# each distinct failure with an example input.
# Replay a crash with:  build-fuzz/work/fuzz_replay --verbose CRASH-FILE
#
# --fast builds the host code with UndefinedBehaviorSanitizer only, in
# build-fuzz-fast/, and runs about 1.6 times as many executions a second: the
# oracles that judge the image are the simulator's and the model's, which do
# not need AddressSanitizer; it guards the host code around them, which the
# smoke campaign and the replay test still run under it.
#
# --smoke runs the bounded smoke campaign that ctest runs as fuzz_smoke
# (fuzz/smoke.sh: the service's build and a fixed number of executions from
# its output folder), here in build-fuzz/smoke.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=15
seconds=3600
smoke=0
fast=0
extra=()
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --fast) fast=1 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift ;;
    --time) seconds=${2:?--time needs a number of seconds}; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "fuzz.sh: unknown option '$1' (see the comment at the top of scripts/fuzz.sh)" >&2; exit 2 ;;
  esac
  shift
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --jobs '$jobs' is not a positive number" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --time '$seconds' is not a positive number" >&2; exit 2; }

bash scripts/deps.sh
((smoke)) && exec bash fuzz/smoke.sh build-fuzz/smoke

build="build-fuzz"
sanitizers=address,undefined
((fast)) && build="build-fuzz-fast" sanitizers=undefined
mkdir -p "$build/src"
ln -sfn "$PWD" "$build/src/variablepei"
flags="-O2 -g -DNDEBUG -fsanitize=$sanitizers -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
out=$build/out
CC=clang CXX=clang++ CFLAGS=$flags CXXFLAGS=$flags LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
  SANITIZER=${sanitizers%%,*} SRC=$build/src WORK=$build/work OUT=$out bash .clusterfuzzlite/build.sh
cmake --build "$build/work" --target fuzz_replay
# Every run opens a new CPU emulator: without the quarantine of freed memory
# and the allocation stacks, AddressSanitizer's allocator costs a third less.
# It still catches overflows; a use after free only while the memory is not
# reused.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0}

campaign=$build/campaign
mkdir -p "$campaign/corpus" "$campaign/artifacts"
# The options of every run, as the service's build states them.
mapfile -t options < <(sed -n '/^\[libfuzzer\]/,/^\[/s/^\([a-z_]*\) *= *\(.*\)$/-\1=\2/p' \
                         "$out/fuzz_variable_pei.options")
options+=(-dict="$out/fuzz_variable_pei.dict" -max_total_time="$seconds"
          -artifact_prefix="$campaign/artifacts/" -print_final_stats=1)
((jobs > 1)) && options+=(-fork="$jobs" -ignore_crashes=1)
seeds=(fuzz/corpus)
[[ -d fuzz/regressions ]] && seeds+=(fuzz/regressions)
status=0
"$out/fuzz_variable_pei" "${options[@]}" "${extra[@]}" "$campaign/corpus" "${seeds[@]}" 2>&1 |
  tee "$campaign/log" || status=$?

echo "== the deepest stack of any call, and the blocks of the image the campaign's corpus enters"
"$build/work/fuzz_replay" --coverage "$campaign/corpus" "${seeds[@]}" | tail -n 2 || status=1
if compgen -G "$campaign/artifacts/*" >/dev/null; then
  echo "== failures found"
  "$build/work/fuzz_replay" --group "$campaign/artifacts" || status=1
fi
exit "$status"
