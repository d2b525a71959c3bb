#!/usr/bin/env bash
# Builds the tunnel benchmark (RelWithDebInfo) in build/bench with the Go test peers (tests on,
# so tests/peers is part of the tree) and runs it: direct TCP, the daemon's data path through a
# WebSocket relay over ws:// and wss:// and through the Go relay, the Go tunnel, socat, `ssh -L`
# (OpenSSH is installed first when it is missing), round trips, curl through a real
# `ostreld run`, and the daemon's memory.
# Usage: scripts/bench.sh [MiB per case, default 1024] [runs per case, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."

# The SSH row runs `ssh -L` into an sshd of the bench's own; sshd is in sbin, often off PATH.
have() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || [ -x "/sbin/$1" ]; }
if ! have ssh || ! have sshd || ! have ssh-keygen; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "installing: openssh-server openssh-client (for the SSH row)"
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y openssh-server openssh-client
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELD_BUILD_BENCH=ON \
  -DOSTRELD_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j "${OSTRELD_BENCH_JOBS:-2}" --target tunnel_bench
build/bench/bin/tunnel_bench "${1:-1024}" "${2:-3}"
