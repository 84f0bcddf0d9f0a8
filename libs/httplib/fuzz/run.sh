#!/usr/bin/env bash
# Builds the httplib fuzzers with clang and libFuzzer (ASan + UBSan) in their own build
# directory and runs each for SECONDS (default 300) on a copy of its corpus.
#   libs/httplib/fuzz/run.sh [SECONDS] [BUILD_DIR]
#   TARGETS="multipart" libs/httplib/fuzz/run.sh 180     (request, multipart; default both)
# clang 14 cannot use libstdc++ 12's <expected> (it lacks conditionally trivial special
# members), so clang 16 is used, with the concepts feature macro raised to what
# libstdc++ tests for.
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-300}
build=${2:-build-fuzz}
CC=${CC:-clang-16}
CXX=${CXX:-clang++-16}
if ! command -v "$CXX" >/dev/null || ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  # Debian's clang 16 and its libFuzzer runtime; only this fuzz run needs them.
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
flags="-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
CC=$CC CXX=$CXX cmake -S "${SRC:-.}" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXORA_FUZZ=ON \
  -DPIXORA_BUILD_TESTS=OFF -DPIXORA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
targets=${TARGETS:-request multipart}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in $targets; do
  case $t in
    request) seeds=libs/httplib/fuzz/corpus ;;
    multipart) seeds=libs/httplib/fuzz/corpus_multipart ;;
    *) echo "unknown fuzz target: $t" >&2; exit 2 ;;
  esac
  cmake --build "$build" -j4 --target "httplib_${t}_fuzz"
  mkdir -p "$work/$t"
  cp "$seeds"/* "$work/$t"/
  "$build/libs/httplib/httplib_${t}_fuzz" -max_total_time="$secs" -max_len=40000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work/$t"
done
