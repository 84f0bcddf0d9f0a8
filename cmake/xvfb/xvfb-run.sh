#!/usr/bin/env bash
# Runs a command on an Xvfb of its own (a free display number, stopped when the command ends), so
# no test meets a display that an earlier one left in some state. SDL on X11.
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
fd=$(mktemp "$dir/displayfd.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd" </dev/null >"$fd.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$fd" "$fd.log"' EXIT
n=
for _ in $(seq 1 200); do
  n=$(grep -Eo '^[0-9]+' "$fd" 2>/dev/null || true)
  [ -n "$n" ] && break
  kill -0 "$server" 2>/dev/null || { echo "xvfb: the server ended before it was ready" >&2; cat "$fd.log" >&2; exit 1; }
  sleep 0.05
done
[ -n "$n" ] || { echo "xvfb: no display after 10 s" >&2; exit 1; }
export DISPLAY=":$n"
export SDL_VIDEODRIVER=x11
"$@"
