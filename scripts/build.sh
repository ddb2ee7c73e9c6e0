#!/usr/bin/env bash
# Configures and builds everything in build/ at the repository root. It
# installs nothing: scripts/deps.sh does (run.sh and test.sh call it first).
# Arguments go to the configure step, e.g. -DKIV_WERROR=ON; KIV_TARGETS, a
# list of targets, builds only those (and what they need).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for target in ${KIV_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build build "${targets[@]}"
