#!/usr/bin/env bash
# Stops the Xvfb that xvfb-start.sh started, by its pid.
set -uo pipefail
dir=$1
[ -f "$dir/pid" ] || exit 0
pid=$(cat "$dir/pid")
kill "$pid" 2>/dev/null || true
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -9 "$pid" 2>/dev/null || true
rm -f "$dir/pid" "$dir/display" "$dir/displayfd"
exit 0
