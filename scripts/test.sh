#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs every test: the whole suite under a
# RelWithDebInfo build (then clang-tidy over its sources) and under an ASan+UBSan
# build, the concurrent suites under ThreadSanitizer, then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

# Every C++ file as .clang-format lays it out, with the clang-format install-deps.sh pins: a
# difference fails the run before anything is built.
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

jobs=$(nproc)
build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}
suite() {  # suite <dir>
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$jobs" --timeout 600
}
# With OSTRELD_PRUNE_BUILDS=1 (CI sets it) a tree is removed once its stage has passed, so the
# run needs the disk of one tree at a time rather than of all four.
done_with() {  # done_with <dir>
  if [ "${OSTRELD_PRUNE_BUILDS:-0}" = 1 ]; then
    rm -rf "$1"
  fi
}

# Tests on explicitly: scripts/dev.sh configures build/release with them off, and a cached
# setting would otherwise leave this stage with nothing to run.
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELD_BUILD_TESTS=ON
suite build/release

# clang-tidy with the checks of .clang-tidy over every source file of that build (the public
# headers through them); any finding fails the run. The tests' files are left out: they would
# double its time (about 13 CPU-minutes for both against 7 for the sources alone). The build's
# GCC-only warning options are unknown to clang.
run-clang-tidy-19 -p build/release -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option \
  "^$root/src/"
done_with build/release

build build/asan -DCMAKE_BUILD_TYPE=Debug -DOSTRELD_BUILD_TESTS=ON \
  -DOSTRELD_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite build/asan
done_with build/asan

# ThreadSanitizer: the core, tunnel, yamux, daemon (supervisor, relay session, the real
# `ostreld run` against the Go relay) and stress/fault suites; the runtime runs at 8 worker
# threads (in-process tests too: OSTRELD_TEST_THREADS). Any report
# fails the run: halt_on_error makes a test exit non-zero, and a daemon child with a report exits
# with TSan's status 66, which its test sees. Asio's reference counts use a standalone fence,
# which ThreadSanitizer does not model (false reports on every executor handed between threads);
# without std::atomic they use fully ordered counts it understands.
cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELD_BUILD_TESTS=ON \
  -DOSTRELD_SANITIZE=thread \
  "-DCMAKE_CXX_FLAGS=-Wno-tsan -DBOOST_ASIO_DISABLE_STD_ATOMIC"
cmake --build build/tsan -j "$jobs" --target ostreld_core_tests ostreld_http_tests ostreld_enroll_tests ostreld_tunnel_tests \
  ostreld_yamux_tests ostreld_ostreld_tests ostreld_fault_tests ostreld peer_relay peer_yamuxpeer
OSTRELD_TEST_THREADS=8 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
  -R '^(core|tunnel|yamux|http|enroll|ostreld|fault)$'
done_with build/tsan

# Only the fuzz targets and what they link are built in this tree.
cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DOSTRELD_BUILD_TESTS=OFF -DOSTRELD_BUILD_FUZZ=ON
scripts/run-fuzzers.sh build/fuzz "${OSTRELD_FUZZ_SECONDS:-30}"
done_with build/fuzz

echo "all tests passed"
