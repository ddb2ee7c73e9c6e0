#!/usr/bin/env bash
# Builds the fuzzer as fuzzing services build a libFuzzer target: the
# checkout at $SRC/variablepei, the build in $WORK, and in $OUT the fuzzer
# with all that its runs need, without the checkout or the build:
#
#   fuzz_variable_pei                   the fuzzer, linked with $LIB_FUZZING_ENGINE
#   VariablePei.te, VariablePei.map     the module's image it runs, and the
#                                       image's map, which it finds beside itself
#   fuzz_variable_pei_seed_corpus.zip   fuzz/corpus and fuzz/regressions
#   fuzz_variable_pei.dict              the format's magic values (fuzz/dict)
#   fuzz_variable_pei.options           the options every run takes
#
# It compiles the host code with $CXX and $CXXFLAGS (the host side is C++
# alone: $CC and $CFLAGS are handed on all the same). The coverage
# instrumentation among those flags goes to the code whose edges steer the
# search, the fuzzer's own and the agreement harness's (fuzz/CMakeLists.txt);
# the rest, the sanitizer's among them, to all host code. The module's image
# is built by its own freestanding toolchain, which none of these touch. The
# emulator and the disassembler are linked from their static archives, since
# the machines that run the fuzzer hold no shared library but the C and C++
# runtimes.
#
# ClusterFuzzLite runs it in the image ./Dockerfile describes; scripts/fuzz.sh
# and fuzz/smoke.sh run it on this machine with the same variables.
set -euo pipefail
: "${SRC:?} ${WORK:?} ${OUT:?} ${CC:?} ${CXX:?} ${LIB_FUZZING_ENGINE:?}"
name=fuzz_variable_pei
src=$SRC/variablepei

# The emulator's archive is not instrumented: MemorySanitizer would take each
# byte it writes for one never initialised.
if [[ ${SANITIZER:-} == memory ]]; then
  echo "build.sh: no MemorySanitizer build: the emulator is linked uninstrumented" >&2
  exit 1
fi

# The coverage instrumentation apart from the other flags (C++'s: no host
# code is C).
coverage=() host_cflags=() host_cxxflags=()
is_coverage() { [[ $1 == -fsanitize=fuzzer-no-link || $1 == -fsanitize-coverage=* ]]; }
read -ra flags <<<"${CFLAGS:-}"
for flag in "${flags[@]}"; do is_coverage "$flag" || host_cflags+=("$flag"); done
read -ra flags <<<"${CXXFLAGS:-}"
for flag in "${flags[@]}"; do
  if is_coverage "$flag"; then coverage+=("$flag"); else host_cxxflags+=("$flag"); fi
done

mkdir -p "$WORK" "$OUT"
WORK=$(cd "$WORK" && pwd) OUT=$(cd "$OUT" && pwd)

# The build type None adds no flags of its own to the ones given. The
# image's project is configured during the build, and would take the
# compilers and flags from the environment: they are given here alone.
env -u CC -u CXX -u CFLAGS -u CXXFLAGS \
  cmake -S "$src" -B "$WORK" -G Ninja --no-warn-unused-cli -DKIV_FUZZ=ON -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="${host_cflags[*]}" -DCMAKE_CXX_FLAGS="${host_cxxflags[*]}" \
  -DKIV_FUZZ_COVERAGE="${coverage[*]}" -DKIV_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" \
  -DCMAKE_PROJECT_INCLUDE="$src/.clusterfuzzlite/static-libraries.cmake" >/dev/null
env -u CC -u CXX -u CFLAGS -u CXXFLAGS cmake --build "$WORK" --target "$name"

cp "$WORK/$name" "$WORK/VariablePei.te" "$WORK/VariablePei.map" "$OUT/"
cp "$src/fuzz/dict" "$OUT/$name.dict"
cat >"$OUT/$name.options" <<'OPTIONS'
[libfuzzer]
max_len = 8192
timeout = 10
OPTIONS

# The seeds and the regression inputs side by side in one folder.
seeds=$WORK/seed-corpus
rm -rf "$seeds" "$OUT/${name}_seed_corpus.zip"
mkdir -p "$seeds"
for input in "$src"/fuzz/corpus/*.bin "$src"/fuzz/regressions/*.bin; do
  if [[ -e $seeds/${input##*/} ]]; then
    echo "build.sh: two committed inputs are named ${input##*/}" >&2
    exit 1
  fi
  cp "$input" "$seeds/"
done
(cd "$seeds" && cmake -E tar cf "$OUT/${name}_seed_corpus.zip" --format=zip -- *.bin)
