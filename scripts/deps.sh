#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail

PACKAGES=(
  clang lld            # the image: freestanding i686 compiler and the PE linker
  clang-tidy           # the module's lint (ctest's clang_tidy)
  g++ cmake ninja-build pkg-config
  libunicorn-dev       # the simulator's CPU
  libcapstone-dev      # disassembly of faulting instructions
  libcli11-dev         # command lines of the tools
  nlohmann-json3-dev   # JSON store descriptions
  libgtest-dev         # tests
  uefitool-cli         # an outside parser our firmware volumes are held to
  gnuplot-nox          # the benchmark's chart
  libclang-rt-14-dev   # libFuzzer, for the fuzzing build (scripts/fuzz.sh)
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
