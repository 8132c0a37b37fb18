#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then runs the fuzz targets.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs="$(nproc)"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON "${launcher[@]}"
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 2>&1 | tee build/asan/ctest.log
# A skipped test checked nothing: say how many there were, and which.
skipped="$(grep -c '(Skipped)$' build/asan/ctest.log || true)"
echo "$skipped tests skipped"
grep '(Skipped)$' build/asan/ctest.log || true

# Fuzz targets: clang's libFuzzer with AddressSanitizer; any crash fails the run.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_FUZZ=ON -DORV_TESTS=OFF "${launcher[@]}"
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  corpus="build/fuzz/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  "$target" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=4096 "$corpus" fuzz/seeds
done
echo "fuzzing finished without findings"
