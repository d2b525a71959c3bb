#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs every test: the whole suite under a
# RelWithDebInfo build and under an ASan+UBSan build, then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)
build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}
suite() {  # suite <dir>
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite build/release

build build/asan -DCMAKE_BUILD_TYPE=Debug -DOSTRELD_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite build/asan

# Only the fuzz targets and what they link are built in this tree.
cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DOSTRELD_BUILD_TESTS=OFF -DOSTRELD_BUILD_FUZZ=ON
scripts/run-fuzzers.sh build/fuzz "${OSTRELD_FUZZ_SECONDS:-30}"

echo "all tests passed"
