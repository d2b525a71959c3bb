#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo) in build/bench and runs the tunnel measurements.
# Usage: scripts/bench.sh [MiB per case, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELD_BUILD_BENCH=ON \
  -DOSTRELD_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "${OSTRELD_BENCH_JOBS:-2}" --target tunnel_bench
build/bench/bin/tunnel_bench "${1:-1024}"
