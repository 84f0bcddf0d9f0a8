#!/usr/bin/env bash
# Installs what is missing, builds the whole tree in Release, builds the fuzz targets and replays
# their seed corpora, and runs every test (arguments go to ctest, e.g. `./test.sh -L json`).
# SKIP_FUZZ=1 leaves the fuzz targets out.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
t0=$SECONDS
cmake --build build -j "$jobs"
t_build=$((SECONDS - t0))
# A fuzz target that no longer compiles, or that crashes on its own corpus, fails the run;
# the tests still run so one report shows both. The fuzz build and replays run beside the tests
# at a lower priority: many tests wait on servers, timers and child programs, and the fuzz build
# takes up those idle cores without slowing the tests down. Its output follows the tests'.
fuzz=0
fuzz_pid=""
fuzz_dir=$(mktemp -d)
trap 'rm -rf "$fuzz_dir"' EXIT
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  (
    t0=$SECONDS
    status=0
    FUZZ_JOBS=$jobs nice -n 10 ./scripts/fuzz.sh 0 >"$fuzz_dir/log" 2>&1 || status=$?
    echo "$((SECONDS - t0))" >"$fuzz_dir/seconds"
    exit "$status"
  ) &
  fuzz_pid=$!
fi
cd build
# Tests that run real servers or real encoders start their own; each finds free ports itself.
status=0
t0=$SECONDS
ctest --output-on-failure -j "$jobs" "$@" || status=$?
t_tests=$((SECONDS - t0))
t_fuzz=0
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || fuzz=$?
  echo "---- fuzz targets"
  cat "$fuzz_dir/log"
  t_fuzz=$(cat "$fuzz_dir/seconds" 2>/dev/null || echo 0)
fi
echo "times: build ${t_build}s, fuzz targets ${t_fuzz}s, tests ${t_tests}s on $jobs jobs"
if [ "$fuzz" -ne 0 ]; then
  echo "fuzz targets: FAILED (see the fuzz output above)" >&2
  [ "$status" -eq 0 ] && status=$fuzz
fi
exit "$status"
