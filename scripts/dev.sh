#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds ostreld and shows it working on a dev configuration
# kept under dev/ in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELD_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target ostreld_exe

mkdir -p dev
# Written once; an edited dev/config.toml is kept. A file from an older layout (without the
# required `mode` key) is replaced.
if [ ! -f dev/config.toml ] || ! grep -q '^mode = ' dev/config.toml; then
  cat > dev/config.toml <<TOML
mode = "userspace"
relay_url = "mock://dev"
dev = true
heartbeat_interval_secs = 15
auto_update = false
data_dir = "$root/dev/data"
identity_path = "$root/dev/identity.pem"
audit_log_path = "$root/dev/data/audit.jsonl"
max_workspaces = 4
per_ws_cpus = 1
per_ws_mem_bytes = 536870912
TOML
fi
build/release/bin/ostreld --config dev/config.toml status

# The daemon in the foreground on the in-process dev relay: no network, no enrollment. Each
# heartbeat shows as a DEBUG line and lands in dev/data/audit.jsonl. Ctrl-C (SIGINT) stops it
# cleanly ("supervisor shut down cleanly"); OSTREL_LOG overrides the log filter.
export OSTREL_LOG="${OSTREL_LOG:-info,ostreld::supervisor=debug,ostreld::dev_relay=debug}"
exec build/release/bin/ostreld --config dev/config.toml run --dev
