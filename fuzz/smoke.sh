#!/usr/bin/env bash
# The smoke campaign, on the fuzzer as a fuzzing service builds and runs it:
#
#   smoke.sh SCRATCH [RUNS]
#
# It builds the fuzzer with .clusterfuzzlite/build.sh under the service's
# variables: clang, libFuzzer, SRC (the checkout linked in), WORK and OUT
# under SCRATCH, and the flags of an AddressSanitizer build and of an
# UndefinedBehaviorSanitizer build in one, so that both guard the run at the
# cost of one build. WORK is kept: a later run builds only what changed.
# Then it checks what the script left in OUT and runs the fuzzer from there
# alone, as the service's machines do, with SRC and WORK out of its reach:
# its seed corpus unzipped, its options and dictionary, RUNS executions
# (1,000 unless given) from seed 1, the same work every time. It fails
# unless the fuzzer made them all, from every seed, with every word of the
# dictionary.
set -euo pipefail
scratch=${1:?smoke.sh SCRATCH [RUNS]} runs=${2:-1000}
here=$(cd "$(dirname "$0")/.." && pwd)
name=fuzz_variable_pei

mkdir -p "$scratch/src"
scratch=$(cd "$scratch" && pwd)
export SRC=$scratch/src WORK=$scratch/work OUT=$scratch/out
# A run cut short while they were out of reach.
for dir in "$SRC" "$WORK"; do
  if [[ -d $dir.away ]]; then rm -rf "$dir" && mv "$dir.away" "$dir"; fi
done
ln -sfn "$here" "$SRC/variablepei"
rm -rf "$OUT"
# The compilers and flags as the service's build sets them for these
# sanitizers and libFuzzer.
ubsan=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null
ubsan+=,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable
ubsan+=,vla-bound,vptr
flags=(-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
       -fsanitize=address -fsanitize-address-use-after-scope
       "-fsanitize=$ubsan,unsigned-integer-overflow" "-fno-sanitize-recover=$ubsan"
       -fsanitize=fuzzer-no-link)
export CC=clang CXX=clang++ CFLAGS="${flags[*]}" CXXFLAGS="${flags[*]}"
export SANITIZER=address LIB_FUZZING_ENGINE=-fsanitize=fuzzer
echo "== .clusterfuzzlite/build.sh"
bash "$here/.clusterfuzzlite/build.sh"

fail() { echo "smoke.sh: $*" >&2; exit 1; }
for file in "$name" "${name}_seed_corpus.zip" "$name.dict" "$name.options"; do
  [[ -s $OUT/$file ]] || fail "build.sh left no $file in \$OUT"
done
# The service's machines have the C and C++ runtimes and no other library.
libraries=$(readelf -d "$OUT/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for library in $libraries; do
  case $library in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libstdc++.so.* | \
      libc++.so.* | libgcc_s.so.* | ld-linux*) ;;
    *) fail "the fuzzer needs the shared library $library, which the service's machines lack" ;;
  esac
done

run=$scratch/run
rm -rf "$run"
mkdir -p "$run/seeds" "$run/new" "$run/artifacts"
(cd "$run/seeds" && cmake -E tar xf "$OUT/${name}_seed_corpus.zip")
seeds=$(find "$run/seeds" -type f | wc -l)
words=$(grep -cv '^#\|^$' "$OUT/$name.dict")
mapfile -t options < <(sed -n '/^\[libfuzzer\]/,/^\[/s/^\([a-z_]*\) *= *\(.*\)$/-\1=\2/p' \
                         "$OUT/$name.options")

echo "== $name from \$OUT alone: $runs executions from $seeds seeds"
mv "$SRC" "$SRC.away"
mv "$WORK" "$WORK.away"
trap 'mv "$SRC.away" "$SRC"; mv "$WORK.away" "$WORK"' EXIT
log=$run/log
status=0
(cd "$run" && UBSAN_OPTIONS=silence_unsigned_overflow=1 "$OUT/$name" "${options[@]}" \
  -dict="$OUT/$name.dict" -runs="$runs" -seed=1 \
  -artifact_prefix="$run/artifacts/" -print_final_stats=1 new seeds) >"$log" 2>&1 || status=$?
cat "$log"
((status == 0)) || fail "the fuzzer exited with $status"
grep -q "^Dictionary: $words entries" "$log" || fail "the dictionary's $words words were not all taken"
grep -q "^INFO: seed corpus: files: $seeds " "$log" || fail "the $seeds seeds were not all run"
grep -q "^Done $runs runs" "$log" || fail "the fuzzer did not make its $runs executions"
