#!/usr/bin/env bash
# Starts a private Xvfb on a free display number for the tests labelled xvfb.
# Writes the display (":N") to DIR/display and the server's pid to DIR/pid.
set -euo pipefail
dir=$1
mkdir -p "$dir"
# A server left behind by an interrupted run is stopped first.
if [ -f "$dir/pid" ]; then
  kill "$(cat "$dir/pid")" 2>/dev/null || true
fi
rm -f "$dir/display" "$dir/pid" "$dir/displayfd"
: >"$dir/displayfd"
# Every descriptor goes to files, so ctest does not wait on the server's output.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/displayfd" </dev/null >"$dir/xvfb.log" 2>&1 &
pid=$!
echo "$pid" >"$dir/pid"
for _ in $(seq 1 200); do
  if n=$(grep -Eo '^[0-9]+' "$dir/displayfd" 2>/dev/null) && [ -n "$n" ]; then
    echo ":$n" >"$dir/display"
    echo "xvfb: display :$n, pid $pid"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "xvfb: the server ended before it was ready" >&2
    cat "$dir/xvfb.log" >&2 || true
    exit 1
  fi
  sleep 0.05
done
echo "xvfb: no display after 10 s" >&2
kill "$pid" 2>/dev/null || true
exit 1
