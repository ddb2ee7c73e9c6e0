#!/usr/bin/env bash
# Builds everything and runs every test through ctest, then the fuzzer's
# smoke campaign in its own clang build (build-fuzz/, see scripts/fuzz.sh).
# The host code must build without a warning: here they are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh -DKIV_WERROR=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/fuzz.sh --smoke
