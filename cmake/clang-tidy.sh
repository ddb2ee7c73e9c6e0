#!/bin/sh
# The clang_tidy test: clang-tidy, with the .clang-tidy beside the sources,
# over every source under SOURCE_DIR in the compile database of BUILD_DIR;
# any warning fails it, and so does a database without such a source, which
# would check nothing.
#   clang-tidy.sh RUN_CLANG_TIDY CLANG_TIDY BUILD_DIR SOURCE_DIR
set -eu
run=$1 tidy=$2 build=$3 sources=$4
if ! grep -qF "\"file\": \"$sources/" "$build/compile_commands.json"; then
  echo "clang-tidy.sh: no source of $sources in $build/compile_commands.json" >&2
  exit 1
fi
exec "$run" -quiet -clang-tidy-binary "$tidy" -p "$build" "$sources/"
