#!/usr/bin/env bash
# Installs what is missing, builds everything once with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer (the libraries also with
# libFuzzer's coverage, so the fuzz targets link against the same objects as
# the tests; every benchmark too, compiled and linked so that a change that
# breaks one fails here, and never run), runs every test, then runs the fuzz
# targets.
# At the end (also after a failure) it prints each phase's wall time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

phases=()
phase_start=$SECONDS
# end_phase NAME: records the time since the previous phase ended.
end_phase() {
  phases+=("$1 $((SECONDS - phase_start))")
  phase_start=$SECONDS
}
report_phases() {
  echo "phase wall times (s):"
  local p
  for p in "${phases[@]}"; do echo "  $p"; done
  echo "  total $SECONDS"
}
trap report_phases EXIT

bash scripts/setup.sh
end_phase setup

jobs="$(nproc)"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# One tree for the tests, the fuzz targets and the benchmarks.
CC=clang CXX=clang++ cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_FUZZ=ON \
  -DORV_BENCH=ON \
  "${launcher[@]}"
cmake --build build/check -j "$jobs"
end_phase build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Many tests wait on child processes, sockets or fsync, so half again as many
# run at once as there are cores.
ctest --test-dir build/check --output-on-failure -j "$(( (jobs * 3 + 1) / 2 ))" --timeout 900 2>&1 | tee build/check/ctest.log
# A skipped test checked nothing: say how many there were, and which.
skipped="$(grep -c '(Skipped)$' build/check/ctest.log || true)"
echo "$skipped tests skipped"
grep '(Skipped)$' build/check/ctest.log || true
end_phase tests

# Fuzz targets, built above beside the tests: any crash fails the run.
# Each target runs for the full time on its own corpus; as many run at once
# as there are cores. A target's output goes to its log, printed if it fails.
mkdir -p build/check/fuzz/logs
fuzz_one() {
  local target="$1" name
  name="$(basename "$target")"
  mkdir -p "build/check/fuzz/corpus/$name"
  if "$target" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=4096 \
      "build/check/fuzz/corpus/$name" fuzz/seeds >"build/check/fuzz/logs/$name.log" 2>&1; then
    echo "fuzzed $name: $(grep -E '^(#[0-9]+\s+DONE|Done [0-9]+ runs)' "build/check/fuzz/logs/$name.log" | tail -n 1)"
  else
    echo "fuzz target $name found a fault:"
    tail -n 80 "build/check/fuzz/logs/$name.log"
    return 1
  fi
}
export -f fuzz_one
export FUZZ_SECONDS
targets=()
for target in build/check/fuzz/*_fuzz; do
  [ -x "$target" ] && targets+=("$target")
done
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
end_phase fuzz
echo "fuzzing finished without findings (${#targets[@]} targets)"
