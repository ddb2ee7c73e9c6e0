#!/usr/bin/env bash
# Builds the image and prints its costs: a table, build/bench.csv and the
# chart build/bench.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
./build/benchmark --csv build/bench.csv --plot build/bench.png
