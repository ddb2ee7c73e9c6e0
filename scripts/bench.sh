#!/usr/bin/env bash
# Builds the image and measures its costs: prints the table, writes
# build/bench.csv, the chart docs/bench.png and the cost document
# docs/cost.md, which is the benchmark's own output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
./build/benchmark --csv build/bench.csv --plot docs/bench.png --markdown docs/cost.md
