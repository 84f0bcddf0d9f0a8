#!/usr/bin/env bash
# Builds the many-thread tests with ThreadSanitizer in their own build directory and runs them:
#   - fonts and text: glyph caches, measurement, fallback lookups through the real fc-match,
#     registration, a 16-band text render;
#   - the statistics sampler's real thread beside a busy thread and a UI thread reading the line;
#   - the HTTP server runtime: its figures read while it starts, keep-alive parking, the
#     worker pool growing and shrinking, blocking sections, shutdown under load.
# Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TSAN_BUILD_DIR:-build-tsan}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-error=tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$BUILD" -j"${JOBS:-4}" --target gfx_fallback_tests ui-components_stats_real_tests httplib_tests
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"
"$BUILD/libs/gfx/gfx_fallback_tests" --gtest_filter='Threads.*'
"$BUILD/libs/ui-components/ui-components_stats_real_tests"
"$BUILD/libs/httplib/httplib_tests" --gtest_filter='HttpStartUp.*:HttpKeepAlive.*:HttpPool.*:HttpShutdown.*:HttpBlockingSection.*'
