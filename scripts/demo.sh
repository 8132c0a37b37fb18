#!/usr/bin/env bash
# Runs a local demo node in the foreground: installs what building the node
# needs, builds only the node program (through ccache when it is installed),
# provisions a demo private directory under build/ when none exists, and
# serves it until Ctrl-C (or SIGTERM). "serving" is printed once the socket
# answers.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/demo"
dir="$root/build/demo-node"
node="$build/securetransport/cmd/orvande/orvande"
sock="$dir/broker.sock"

echo "demo: installing missing packages"
bash "$root/scripts/setup.sh" --node

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "demo: configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF -DORV_SPEECH=OFF \
  "${launcher[@]}" >/dev/null
echo "demo: building the node program (progress below)"
cmake --build "$build" --target orvande

if [ ! -e "$dir" ]; then
  echo "demo: provisioning $dir"
  "$node" -provision -directory "$dir" -device demo-device -network demo-network
fi

# Whether the socket answers a status request.
answers() {
  python3 - "$sock" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(b'{"op":"status"}\n')
sys.exit(0 if s.makefile().readline().startswith("{") else 1)
PY
}

if answers; then
  echo "demo: a node already serves $sock" >&2
  exit 1
fi
"$node" -directory "$dir" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
until answers && kill -0 "$pid" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null; then
    # The node ended before serving (its code is on standard error).
    set +e
    wait "$pid"
    exit $?
  fi
  sleep 0.2
done
echo "serving $sock (Ctrl-C stops the node)"
echo "status: python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.connect(\"$sock\"); s.sendall(b\"{\\\"op\\\":\\\"status\\\"}\\n\"); print(s.makefile().readline(), end=\"\")'"
set +e
while true; do
  wait "$pid"
  status=$?
  # A signal to this script interrupts wait; the node then stops on its own.
  kill -0 "$pid" 2>/dev/null || exit "$status"
done
