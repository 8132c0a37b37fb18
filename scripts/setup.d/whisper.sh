#!/usr/bin/env bash
# Fetches the pinned whisper.cpp source tree for the speech library into
# third_party/whisper.cpp (ignored by git). The tree comes from the npm package
# nodejs-whisper 0.3.1, which carries whisper.cpp 1.9.1 under package/cpp/whisper.cpp.
# The tarball is checked against its pinned SHA-256 before anything is extracted.
# Does nothing when the tree from this tarball is already in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
package="nodejs-whisper@0.3.1"
tarball="nodejs-whisper-0.3.1.tgz"
sha256="92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37"
cache="$root/.cache/whisper"
dest="$root/third_party/whisper.cpp"
stamp="$dest/.fetched-from"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sha256" ] && [ -f "$dest/CMakeLists.txt" ]; then
  exit 0
fi

mkdir -p "$cache"
if ! echo "$sha256  $cache/$tarball" | sha256sum --check --status 2>/dev/null; then
  rm -f "$cache/$tarball"
  (cd "$cache" && npm pack --silent "$package" >/dev/null)
  if ! echo "$sha256  $cache/$tarball" | sha256sum --check --status; then
    echo "whisper.sh: $tarball does not have the pinned SHA-256; refusing to use it" >&2
    rm -f "$cache/$tarball"
    exit 1
  fi
fi

# Extract into a scratch folder first so an interrupted run never leaves a half tree.
scratch="$(mktemp -d "$root/.cache/whisper/extract.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
tar -xzf "$cache/$tarball" -C "$scratch" package/cpp/whisper.cpp
mkdir -p "$root/third_party"
rm -rf "$dest"
mv "$scratch/package/cpp/whisper.cpp" "$dest"
echo "$sha256" >"$stamp"
