#!/usr/bin/env bash
# Builds the three Markdown fuzzers (inline parse + render, math, sanitizer) with clang,
# libFuzzer, ASan and UBSan in their own build directory, seeds them with the examples of
# npm commonmark-spec 0.31.2 and runs them side by side for SECONDS each (default 600).
#   [TARGETS="inline math sanitize"] content/md-parser/fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-600}
build=${2:-build-fuzz-md}
if ! command -v npm >/dev/null || ! command -v clang++ >/dev/null || ! pkg-config --exists libxml-2.0; then
  # Only this fuzz run needs them: the seeds come through npm, libxml2 reads the sanitizer's output.
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y -qq --no-install-recommends npm clang libxml2-dev
fi
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPIXORA_FUZZ=ON -DPIXORA_BUILD_TESTS=OFF -DPIXORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target md_inline_fuzz md_math_fuzz md_sanitize_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent commonmark-spec@0.31.2 >/dev/null && tar xzf commonmark-spec-0.31.2.tgz)
echo "588280df96c211f7ce9db0b7943ded34ac4b8ba321e2fdf9c03d188ec0f01fea  $work/commonmark-spec-0.31.2.tgz" | sha256sum -c - >/dev/null
mkdir -p "$work/seeds"
node -e '
  const fs = require("fs");
  const tests = require(process.argv[1]).tests;
  tests.forEach((t, i) => fs.writeFileSync(process.argv[2] + "/ex" + i, t.markdown));
  // Math, raw HTML and link seeds beside the spec examples.
  ["x^2 + y^2 = r^2", "sum(x_k, k, n) = int(f(x), a, b)", "[[1,2],[3,4]]", "lim(x -> 0, sin(x)/x)",
   "f'\''(x) = binom(n, k)", "a → b ⇒ c ≤ d", "<a href=\"https://x\" title=\"t\">x</a>",
   "<img src=x onerror=alert(1)>", "<!-- c --><div class=x>", "$x^2$ and $$y$$ [[Page|p]] ~~s~~"]
    .forEach((t, i) => fs.writeFileSync(process.argv[2] + "/extra" + i, t));
' "$work/package" "$work/seeds"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
read -r -a targets <<<"${TARGETS:-inline math sanitize}"
pids=()
for f in "${targets[@]}"; do
  mkdir -p "$work/corpus-$f"
  cp "$work/seeds"/* "$work/corpus-$f"/
  "$build/content/md-parser/md_${f}_fuzz" -artifact_prefix="$PWD/$build/" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work/corpus-$f" >"$work/$f.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  f=${targets[$i]}
  if ! wait "${pids[$i]}"; then status=1; echo "md_${f}_fuzz FAILED"; tail -40 "$work/$f.log"; fi
  grep -E "^stat::number_of_executed_units|^Done" "$work/$f.log" | sed "s/^/md_${f}_fuzz: /" || true
done
exit $status
