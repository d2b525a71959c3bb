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
if [ ! -f dev/config.toml ]; then
  cat > dev/config.toml <<TOML
relay_url = "mock://dev"
data_dir = "$root/dev/data"
identity_path = "$root/dev/identity.pem"
audit_log_path = "$root/dev/data/audit.jsonl"
dev = true
auto_update = false
TOML
fi
exec build/release/bin/ostreld --config dev/config.toml status
