#!/usr/bin/env bash
# The library browser end to end on solid-colour pictures imported into a fresh data directory.
#   run_e2e.sh window PIXORAFE [front-end flag...]  under a display (the Xvfb fixture): within 20 s
#     every picture's tile shows its own colour; q closes with status 0. A PNG stays on failure.
#     With no flag the program runs with no arguments at all, finding the library through
#     PIXORA_DATA_DIR. EXPECT_RENDERER=gpu|cpu checks which presenter drew.
#   run_e2e.sh tui PIXORAFE   in a private tmux server, 120 × 40: tabs, the day heading, tiles in
#     their colours, "synced"; f marks "fav"; q ends with status 0 and gives the terminal back.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/tile_colours.sh"
mode=$1 bin=$2
shift 2
work=$(mktemp -d)
sock="pixorafe-e2e-$$"
child=
cleanup() {
  [ -n "$child" ] && kill "$child" 2>/dev/null || true
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VISION_MODELS_DIR="$work/no-models" PIXORA_DATA_HOME="$work/home" XDG_DATA_HOME="$work/home"
mkdir -p "$work/pics" "$work/no-models"
mkdir -m 700 "$work/xdg-run"
export XDG_RUNTIME_DIR="$work/xdg-run"
# Colours far from the screens' greys, each a name and its 8-bit RGB.
colours="red:255,0,0 lime:0,255,0 blue:0,0,255 yellow:255,255,0"
for c in $colours; do
  ffmpeg -loglevel error -y -f lavfi -i "color=${c%%:*}:s=320x240" -frames:v 1 "$work/pics/${c%%:*}.jpg"
done
"$bin" import "$work/pics" --data-dir "$work/d" >"$work/import.log" 2>&1 || { cat "$work/import.log"; exit 1; }

# Counts, per colour, the pixels of a raw RGB frame within ±12 of it.
count_colours() {
  python3 - "$1" "$colours" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
want = [tuple(int(v) for v in c.split(':')[1].split(',')) for c in sys.argv[2].split()]
counts = [0] * len(want)
for i in range(0, len(data) - 2, 3 * 3):  # every third pixel is plenty for 100 × 75 tiles
    p = data[i], data[i + 1], data[i + 2]
    for k, w in enumerate(want):
        if all(abs(p[j] - w[j]) <= 12 for j in range(3)):
            counts[k] += 1
print(' '.join(str(c) for c in counts))
PY
}

case "$mode" in
window)
  : "${DISPLAY:?the window test needs a display}"
  # On a busy shared display a window has been seen never to appear; a second start tells that
  # apart from a client that cannot show its library.
  ok=
  for attempt in 1 2; do
    if [ $# -eq 0 ]; then
      PIXORA_DATA_DIR="$work/d" "$bin" >"$work/run.log" 2>&1 &
    else
      "$bin" "$@" --data-dir "$work/d" >"$work/run.log" 2>&1 &
    fi
    child=$!
    for _ in $(seq 1 40); do
      sleep 0.5
      geom=$(xdpyinfo 2>/dev/null | awk '/dimensions:/ && !g {g = $2} END {print g}')
      ffmpeg -loglevel error -y -f x11grab -video_size "$geom" -i "$DISPLAY" -frames:v 1 \
        -f rawvideo -pix_fmt rgb24 "$work/shot.rgb" 2>/dev/null || continue
      read -r -a n <<<"$(count_colours "$work/shot.rgb")"
      ok=1
      for v in "${n[@]}"; do [ "$v" -ge 300 ] || ok=; done
      [ -n "$ok" ] && break
    done
    [ -n "$ok" ] && break
    [ "$attempt" = 1 ] && { echo "attempt 1: no tiles; starting again"; xwininfo -root -tree 2>&1 | sed -n '1,40p'; cat "$work/run.log"; kill -9 "$child" 2>/dev/null; wait "$child" 2>/dev/null; }
  done
  if [ -z "$ok" ]; then
    out="${TMPDIR:-/tmp}/pixorafe-e2e-window-$$.png"
    ffmpeg -loglevel error -y -f x11grab -video_size "$geom" -i "$DISPLAY" -frames:v 1 "$out" || true
    echo "tiles not in their colours within 20 s (pixels per colour: ${n[*]:-none}); screen kept at $out"
    echo "windows on the display:"; xwininfo -root -tree 2>&1 | sed -n '1,40p' || true
    cat "$work/run.log"
    exit 1
  fi
  if [ -n "${EXPECT_RENDERER:-}" ] && ! grep -q "gfx: renderer: $EXPECT_RENDERER" "$work/run.log"; then
    echo "the window was not drawn by the $EXPECT_RENDERER presenter"; cat "$work/run.log"; exit 1
  fi
  # The window shell may have replaced its first window (a presenter falling back): send q to
  # whichever windows of that name still exist.
  for win in $(xdotool search --name '^pixora$'); do
    xdotool key --window "$win" q 2>/dev/null || true
  done
  for _ in $(seq 1 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
  wait "$child" && status=0 || status=$?
  child=
  [ "$status" = 0 ] || { echo "pixorafe ended with $status"; cat "$work/run.log"; exit 1; }
  ;;
tui)
  tmux -L "$sock" new-session -d -x 120 -y 40 -s t \
    "printf 'before-run\n'; env VISION_MODELS_DIR='$VISION_MODELS_DIR' '$bin' --tui --data-dir '$work/d'; echo \"EXIT=\$?\"; sleep 60"
  pane() { tmux -L "$sock" capture-pane -p -t t "$@"; }
  wait_for() {
    for _ in $(seq 1 100); do
      grep -q -- "$1" <<<"$(pane)" && return 0
      sleep 0.2
    done
    echo "not shown: $1"; pane; exit 1
  }
  wait_for "synced"
  for text in timeline albums import settings "4 items"; do wait_for "$text"; done
  grep -Eq '(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]+ [A-Z][a-z]+ [0-9]{4}' <<<"$(pane)" || { echo "no day heading"; pane; exit 1; }
  # The tiles in their own colours (24-bit cell backgrounds), not the grey placeholder.
  sleep 1
  colours_seen=$(pane -e | grep -Eo '48;2;[0-9]+;[0-9]+;[0-9]+' | sort -u | tr '\n' ' ')
  missing=$(missing_tile_colour "$colours_seen") || { echo "no $missing tile among: $colours_seen"; exit 1; }
  tmux -L "$sock" send-keys -t t f
  wait_for "fav"
  tmux -L "$sock" send-keys -t t q
  wait_for "EXIT=0"
  grep -q "before-run" <<<"$(pane)" || { echo "the terminal's screen was not given back"; pane; exit 1; }
  ;;
*)
  echo "usage: run_e2e.sh window|tui PIXORAFE [flags]"; exit 2 ;;
esac
echo "ok: $mode"
