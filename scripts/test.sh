#!/usr/bin/env bash
# Builds and runs every test: the release build (C++ suites and the module in octave-cli) and a
# sanitizer build (address and undefined behaviour) of the pure C++ suites.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORP_SANITIZE=ON -DZORP_WERROR=ON
cmake --build build-asan -j "$jobs"
# PoCL and LLVM leak at kernel compilation: suppressed for those libraries only (scripts/lsan.supp).
# PoCL loads every compiled kernel as a shared library; once a process has loaded enough of them,
# the leak checker's walk over the dynamic thread-local storage it tracks crashes at exit, so that
# tracking is off (static thread-local storage is still scanned).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "test: all suites passed"
