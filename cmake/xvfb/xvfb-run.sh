#!/usr/bin/env bash
# Runs a command on the fixture's Xvfb: DISPLAY from DIR/display, SDL on X11.
set -euo pipefail
dir=$1
shift
if [ ! -s "$dir/display" ]; then
  echo "xvfb: no server running (the fixture gfx_xvfb starts it: run through ctest)" >&2
  exit 1
fi
DISPLAY=$(cat "$dir/display")
export DISPLAY
export SDL_VIDEODRIVER=x11
exec "$@"
