#!/usr/bin/env bash
# Builds the SVG path-data fuzzer with clang and libFuzzer (ASan + UBSan) in its own
# build directory and runs it for SECONDS (default 600).
#   libs/gfx/fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-600}
build=${2:-build-fuzz}
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXORA_FUZZ=ON \
  -DPIXORA_BUILD_TESTS=OFF -DPIXORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target gfx_svg_fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp libs/gfx/fuzz/corpus/* "$corpus"/
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$build"/libs/gfx/gfx_svg_fuzz -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
