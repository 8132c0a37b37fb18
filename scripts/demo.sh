#!/usr/bin/env bash
# Runs a local demo node in the foreground: installs what is missing, builds
# the node program, provisions a demo private directory under build/ when
# none exists, and serves it until Ctrl-C (or SIGTERM).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/demo"
dir="$root/build/demo-node"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF >/dev/null
cmake --build "$build" --target orvande

if [ ! -e "$dir" ]; then
  "$build/securetransport/cmd/orvande/orvande" -provision -directory "$dir" -device demo-device -network demo-network
fi

echo "serving $dir/broker.sock (Ctrl-C stops the node)"
exec "$build/securetransport/cmd/orvande/orvande" -directory "$dir"
