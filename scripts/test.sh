#!/usr/bin/env bash
# Builds everything and runs every test through ctest, then the fuzzer's
# smoke campaign in its own clang build (build-fuzz/, see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/fuzz.sh --smoke
