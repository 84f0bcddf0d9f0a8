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
# the tests still run so one report shows both.
fuzz=0
t0=$SECONDS
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  FUZZ_JOBS=$jobs ./scripts/fuzz.sh 0 || fuzz=$?
fi
t_fuzz=$((SECONDS - t0))
cd build
# Tests that run real servers or real encoders start their own; each finds free ports itself.
status=0
t0=$SECONDS
ctest --output-on-failure -j "$jobs" "$@" || status=$?
echo "times: build ${t_build}s, fuzz targets ${t_fuzz}s, tests $((SECONDS - t0))s on $jobs jobs"
if [ "$fuzz" -ne 0 ]; then
  echo "fuzz targets: FAILED (see the fuzz output above)" >&2
  [ "$status" -eq 0 ] && status=$fuzz
fi
exit "$status"
