#!/usr/bin/env bash
# Builds the image and runs its main job in the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/peisim --image build/VariablePei.te --map build/VariablePei.map "$@"
