#!/usr/bin/env bash
# Builds every libFuzzer target (clang 16, ASan + UBSan) in build-fuzz/ and runs each one
# for SECONDS on a scratch copy of its seed corpus; 0 replays each seed corpus once (CI).
#   scripts/fuzz.sh [SECONDS]        default 300 per target
# Environment: FUZZ_BUILD (build dir), FUZZ_JOBS, FUZZ_ONLY (one target name), CC/CXX.
# Crash inputs are kept in <build>/artifacts/. Exit status is non-zero when a target does not
# build or a run finds a crash, leak, timeout or out-of-memory.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
CC=${CC:-clang-16}
CXX=${CXX:-clang++-16}
if ! command -v "$CXX" >/dev/null || ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  ./scripts/install-deps.sh
fi
# clang 16 offers the C++20 concepts libstdc++ 12's <expected> needs but still announces the
# older level, so the macro is raised to what libstdc++ tests for.
flags="-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined"
flags+=" -fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
# -O1 with line tables, as sanitizer builds usually are: quick to build, stacks still readable.
opt="-O1 -gline-tables-only -DNDEBUG"
CC=$CC CXX=$CXX cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXORA_FUZZ=ON \
  -DPIXORA_BUILD_TESTS=OFF -DPIXORA_BUILD_BENCH=OFF -DPIXORA_HEADER_CHECK=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" >/dev/null
cmake --build "$build" -j "$jobs" --target pixora_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$build/artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
while read -r name bin corpus; do
  [ -n "${FUZZ_ONLY:-}" ] && [ "$name" != "$FUZZ_ONLY" ] && continue
  opts=(-timeout=10 -rss_limit_mb=2048 -max_len=40000 "-artifact_prefix=$build/artifacts/$name-")
  if [ "$secs" -eq 0 ]; then
    # Each seed input once, nothing new generated.
    run=("$bin" "${opts[@]}" -runs=0 "$corpus")
  else
    # New inputs go to the scratch copy; the checked-in seeds stay as they are.
    mkdir -p "$work/$name"
    run=("$bin" "${opts[@]}" -max_total_time="$secs" -print_final_stats=1 "$work/$name" "$corpus")
  fi
  echo "== $name ($(find "$corpus" -type f | wc -l) seeds, ${secs}s)"
  log="$work/$name.log"
  if "${run[@]}" >"$log" 2>&1; then
    # The coverage it reached (features and edges), then the count of runs.
    { grep -E '^#[0-9]+.*(DONE|INITED)' "$log" | tail -1; grep -E '^Done' "$log" | tail -1; } || true
  else
    tail -n 60 "$log"
    failed+=("$name")
  fi
done <"$build/fuzz-targets.txt"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets pass"
