#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail

PACKAGES=(
  clang lld            # the image: freestanding i686 compiler and the PE linker
  llvm                 # llvm-objcopy and llvm-objdump: the QEMU platform's flat image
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
# Installed without their recommended packages, which the build does not use
# (QEMU's display, disk tools and other firmware).
LEAN_PACKAGES=(
  qemu-system-x86      # qemu-system-i386: the boots of the QEMU PC platform (platform/qemu-pc)
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=() missing_lean=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${LEAN_PACKAGES[@]}"; do installed "$p" || missing_lean+=("$p"); done
if ((${#missing[@]} + ${#missing_lean[@]})); then
  echo "Installing: ${missing[*]} ${missing_lean[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  fi
  if ((${#missing_lean[@]})); then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      "${missing_lean[@]}"
  fi
fi
