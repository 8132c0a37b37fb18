#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then fetches the
# pinned third-party sources. Does nothing slow when everything is present.
# With --node it installs only what building the node program needs and
# fetches nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang ccache mold pkg-config
  libssl-dev libboost-dev libexpat1-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 nodejs npm
)
node_only=0
if [ "${1:-}" = "--node" ]; then
  node_only=1
  packages=(cmake ninja-build g++ ccache mold pkg-config libssl-dev libboost-dev libexpat1-dev libutf8proc-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # A tool that is already on the PATH from elsewhere (npm, node) counts as present.
    case "$p" in
      npm|nodejs) command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$node_only" = 1 ] && exit 0

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for step in "$here"/setup.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
exit 0
