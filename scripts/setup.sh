#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine: installs every package the build, the tests and a run need,
# then builds the module into build/.   Usage: scripts/setup.sh [--bench]
#   --bench  also installs what the benchmarks compare against (PyTorch, OpenBLAS, libdeflate,
#            Google Benchmark, hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config git
  octave liboctave-dev                                     # the host of the MEX module
  libgtest-dev libgmock-dev googletest                     # C++ tests
  clang libclang-rt-14-dev                                 # libFuzzer harness replays
  libflatbuffers-dev flatbuffers-compiler                  # model file schema
  libdnnl-dev                                              # CPU convolutions
  ocl-icd-opencl-dev opencl-c-headers opencl-clhpp-headers pocl-opencl-icd clinfo
  zlib1g zlib1g-dev gzip pigz                              # system zlib; test data
  curl python3 python3-nibabel                             # downloads; test servers; scan fixture
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbenchmark-dev python3-torch libopenblas-dev libdeflate-dev hyperfine)
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
echo "setup: built build/mex/zorpize.mex"
