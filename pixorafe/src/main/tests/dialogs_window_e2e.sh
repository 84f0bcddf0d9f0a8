#!/usr/bin/env bash
# The dialogs in the window, driven by keys and clicks as a person would, against the real
# server on 127.0.0.1 (under a display: the Xvfb fixture). Four solid-colour pictures imported
# into a fresh local library:
#   - Enter opens the viewer on a picture (its colour fills much of the screen); Tab then Enter on
#     "add to album" open the picker, whose scrim darkens the screen clearly and dims the picture;
#     Escape closes only the picker (the viewer's screen again, within a small tolerance); Escape
#     closes the viewer (the timeline's tiles in their colours again);
#   - a click on the "settings" tab, then on "connect to a server…", opens the sign-in dialog
#     (the settings' labels darken under its scrim); Escape closes it and the settings stay;
#   - a password sign-in as the bootstrap account, typed into the dialog, shows the adoption
#     dialog and saves no session; "stay local" returns to the filled sign-in card, still with no
#     session; "sign in" and "upload & connect" save the session (never the password) and upload
#     the four pictures; the connected settings differ from the local ones;
#   - q ends the program with status 0.
# Clicks are placed from the window's corner (the window opens at 960 × 720). Every step's screen
# is kept as a PNG in $CAPTURES (default: ./captures-dialogs-window beside the test); a failing
# step names the folder.
#
#   dialogs_window_e2e.sh <pixoraserver> <pixorafe> [front-end flag...]
set -euo pipefail
server_bin=${1:?usage: dialogs_window_e2e.sh <pixoraserver> <pixorafe> [front-end flag...]}
bin=${2:?}
shift 2
: "${DISPLAY:?the window test needs a display}"
for tool in ffmpeg xdotool xdpyinfo python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
source "$(dirname "${BASH_SOURCE[0]}")/../../../../pixoraserver/src/main/tests/e2e_lib.sh"
e2e_begin pixorafe-dialogs-window
child=
trap '[ -n "$child" ] && kill "$child" 2>/dev/null; e2e_cleanup' EXIT
captures=${CAPTURES:-$PWD/captures-dialogs-window}
rm -rf "$captures"
mkdir -p "$captures"
# No vision models (detection stays idle), a private key directory for the sealed token.
export VISION_MODELS_DIR="$work/no-models" PIXORA_DATA_HOME="$work/home" XDG_DATA_HOME="$work/home" HOME="$work/home"
mkdir -p "$work/pics" "$work/no-models" "$work/home"
mkdir -m 700 "$work/xdg-run"
export XDG_RUNTIME_DIR="$work/xdg-run"
for c in red lime blue yellow; do
  ffmpeg -loglevel error -y -f lavfi -i "color=$c:s=320x240" -frames:v 1 "$work/pics/$c.jpg"
done
"$bin" import "$work/pics" --data-dir "$work/d" >"$work/import.log" 2>&1 || { cat "$work/import.log"; exit 1; }
start_server "$server_bin" server PIXORASERVER_DATA_DIR="$work/server" PIXORASERVER_BOOTSTRAP_USER=admin
url="http://127.0.0.1:$port"
password=$(bootstrap_password server)

geom=$(xdpyinfo | awk '/dimensions:/ && !g {g = $2} END {print g}')
step=0
strip="0 1 0 1"
die() {
  echo "FAIL: $*" >&2
  echo "screens of every step: $captures" >&2
  [ -f "$work/run.log" ] && cat "$work/run.log" >&2
  exit 1
}
grab() {  # grab FILE.rgb: the whole screen as raw RGB
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "$geom" -i "$DISPLAY" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 "$1" 2>/dev/null
}
# stats FILE.rgb [REFERENCE.rgb|- [OUT.png]]: "brightness red lime blue yellow difference strip": the mean of
# (R+G+B)/3 over the screen, sampled pixels within ±12 of each colour, the mean absolute
# difference per channel from the reference (0 without one), and the mean brightness of $strip ("x0 x1 y0 y1",
# the left column of the window's content, where the settings' labels are).
stats() {
  python3 - "$geom" "$strip" "$@" <<'PY'
import sys
w = int(sys.argv[1].split('x')[0])
x0, x1, y0, y1 = (int(v) for v in sys.argv[2].split())
data = open(sys.argv[3], 'rb').read()
ref = open(sys.argv[4], 'rb').read() if len(sys.argv) > 4 and sys.argv[4] != '-' else None
want = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
counts = [0] * 4
diff = 0
step = 3 * 13  # every 13th pixel: plenty for tiles of 100 x 75 and for whole-screen means
for i in range(0, len(data) - 2, step):
    p = data[i], data[i + 1], data[i + 2]
    for k, c in enumerate(want):
        if abs(p[0] - c[0]) <= 12 and abs(p[1] - c[1]) <= 12 and abs(p[2] - c[2]) <= 12:
            counts[k] += 1
    if ref is not None:
        diff += abs(p[0] - ref[i]) + abs(p[1] - ref[i + 1]) + abs(p[2] - ref[i + 2])
samples = len(range(0, len(data) - 2, step))
strip = sum(sum(data[3 * (y * w + x0):3 * (y * w + x1)]) for y in range(y0, y1))
if len(sys.argv) > 5:  # the screen as a PNG, for the step's capture
    import struct, zlib
    h = len(data) // (3 * w)
    raw = b''.join(b'\0' + data[3 * w * y:3 * w * (y + 1)] for y in range(h))
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    with open(sys.argv[5], 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b''))
print('%.2f %s %.3f %.2f' % (sum(data) / len(data), ' '.join(str(c) for c in counts), diff / (3 * samples),
                             strip / (3 * (x1 - x0) * (y1 - y0))))
PY
}
# settle NAME [REFERENCE-NAME]: grabs until two screens 0.3 s apart agree (transitions over),
# keeps it as $work/NAME.rgb and $captures/NN-NAME.png, sets S to its stats and D to its
# difference from REFERENCE-NAME's screen.
settle() {
  local name=$1 prev="$work/settle-prev.rgb" cur="$work/settle-cur.rgb"
  step=$((step + 1)) step_name=$name
  grab "$prev" || die "no screen grabbed at $name"
  for _ in $(seq 1 30); do
    sleep 0.3
    grab "$cur" || continue
    cmp -s "$cur" "$prev" && break
    # A text field's caret blinks: a screen that differs by next to nothing has settled too.
    read -r -a S <<<"$(stats "$cur" "$prev")"
    mv "$cur" "$prev"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 0.05 else 1)" "${S[5]}" && break
  done
  mv "$prev" "$work/$name.rgb"
  local ref=-
  [ -n "${2:-}" ] && ref="$work/$2.rgb"
  read -r -a S <<<"$(stats "$work/$name.rgb" "$ref" "$captures/$(printf '%02d' "$step")-$name.png")"
  D=${S[5]}
  echo "$(date +%T) step $step: $name: brightness ${S[0]} (left strip ${S[6]}), red ${S[1]} lime ${S[2]} blue ${S[3]} yellow ${S[4]}"
}
# click DX DY: a left click at that offset from the window's corner, the pointer then moved off
# the window so that no hover shows in the screens.
click() {
  xdotool mousemove --sync $((wx + $1)) $((wy + $2)) click 1
  sleep 0.3
  xdotool mousemove --sync 2 2
}
# wait_change NAME SECONDS: until the screen differs clearly from NAME's (a server's answer shown).
wait_change() {
  local end=$(($(date +%s) + $2))
  while [ "$(date +%s)" -le "$end" ]; do
    grab "$work/change.rgb" || continue
    read -r -a S <<<"$(stats "$work/change.rgb" "$work/$1.rgb")"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 2.0 else 1)" "${S[5]}" && return 0
    sleep 0.2
  done
  die "the screen did not change from $1's within $2 s"
}
check() {  # check 'python expression' message
  python3 -c "import sys; sys.exit(0 if ($1) else 1)" || die "$2"
}
key() { xdotool key "$@"; sleep 0.3; }
type_text() { xdotool type --delay 20 "$1"; sleep 0.3; }

# --- the window with its tiles ---
# On a busy shared display a window has been seen never to appear; a second start tells that
# apart from a client that cannot show its library.
ok=
for attempt in 1 2; do
  env PIXORA_USER=ann "$bin" "$@" --data-dir "$work/d" >"$work/run.log" 2>&1 &
  child=$!
  for _ in $(seq 1 40); do
    sleep 0.5
    grab "$work/shot.rgb" || continue
    read -r -a n <<<"$(stats "$work/shot.rgb")"
    ok=1
    for v in "${n[@]:1:4}"; do [ "$v" -ge 300 ] || ok=; done
    [ -n "$ok" ] && break
  done
  [ -n "$ok" ] && break
  [ "$attempt" = 1 ] && { echo "attempt 1: no tiles; starting again"; cat "$work/run.log"; kill -9 "$child" 2>/dev/null; wait "$child" 2>/dev/null || true; }
done
[ -n "$ok" ] || die "tiles not in their colours within 20 s (pixels per colour: ${n[*]:1:4})"
# Keys go to the focused window; clicks are placed from the window's corner.
win=$(xdotool search --name '^pixora$' | tail -1)
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
eval "$(xdotool getwindowgeometry --shell "$win")"
wx=$X wy=$Y
strip="$((wx + 5)) $((wx + 235)) $((wy + 50)) $((wy + HEIGHT - 40))"
xdotool mousemove --sync 2 2
settle timeline
timeline=("${S[@]}")

# --- the viewer: the first picture large ---
key Return
settle viewer
viewer=("${S[@]}")
# One colour now covers far more of the screen than any tile did.
check "max(${viewer[1]}, ${viewer[2]}, ${viewer[3]}, ${viewer[4]}) > 4 * max(${timeline[1]}, ${timeline[2]}, ${timeline[3]}, ${timeline[4]})" \
  "Enter did not open the viewer on a picture (colours ${viewer[*]:1:4} vs the timeline's ${timeline[*]:1:4})"

# --- the album picker: Tab to "add to album", Enter; the scrim darkens the viewer ---
key Tab
key Return
settle picker-open
picker=("${S[@]}")
check "${picker[0]} < 0.8 * ${viewer[0]}" \
  "the picker's scrim did not darken the screen (brightness ${picker[0]} vs ${viewer[0]})"
check "max(${picker[1]}, ${picker[2]}, ${picker[3]}, ${picker[4]}) < 0.2 * max(${viewer[1]}, ${viewer[2]}, ${viewer[3]}, ${viewer[4]})" \
  "the picture's colour shows undimmed under the picker (${picker[*]:1:4} vs ${viewer[*]:1:4})"

# --- Escape closes only the picker: the viewer is back as it was ---
key Escape
settle picker-closed viewer
d=$D
check "$d < 2.0" "after Escape the screen is not the viewer's (mean difference $d per channel)"

# --- Escape closes the viewer: the timeline again ---
key Escape
settle viewer-closed timeline
back=("${S[@]}")
for k in 1 2 3 4; do
  check "${back[$k]} >= 300" "the timeline's tiles are not back in their colours (${back[*]:1:4})"
done
d=$D
check "$d < 4.0" "after closing the viewer the screen is far from the first timeline (mean difference $d)"

# --- settings: a click on its tab; the timeline's tiles go ---
click 325 17
settle settings
settings=("${S[@]}")
check "max(${settings[1]}, ${settings[2]}, ${settings[3]}, ${settings[4]}) < 50" \
  "a click on the settings tab left the timeline showing (${settings[*]:1:4})"

# --- a click on "connect to a server…" opens the sign-in dialog; its scrim darkens the labels ---
click 80 270
settle sign-in-open settings
signin=("${S[@]}")
check "${signin[6]} < 0.8 * ${settings[6]}" \
  "no sign-in dialog over the settings (left strip ${signin[6]} vs ${settings[6]})"
d=$D
check "$d > 3.0" "the sign-in dialog did not show (mean difference $d from the settings)"

# --- Escape closes it: the settings as they were ---
key Escape
settle sign-in-closed settings
d=$D
check "$d < 1.5" "after Escape the screen is not the settings' (mean difference $d per channel)"

# --- a password sign-in as the bootstrap account: the adoption dialog, and nothing saved yet ---
click 80 270
key Tab
type_text "$url"
key Tab End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
type_text admin
key Tab
type_text "$password"
settle sign-in-filled
filled=("${S[@]}")
key Return
# The adoption dialog replaces the card: a different, smaller panel over the still dimmed settings.
wait_change sign-in-filled 20
settle adoption sign-in-filled
adoption=("${S[@]}")
check "$D > 2.0" "the sign-in did not lead to the adoption dialog"
check "${adoption[6]} < 0.8 * ${settings[6]}" \
  "no dialog over the settings after the sign-in (left strip ${adoption[6]} vs ${settings[6]})"
tokens() { sqlite3 "$work/d/replica.sqlite" "SELECT COUNT(*) FROM meta WHERE key = 'remote_token'"; }
[ "$(tokens)" = 0 ] || die "the sign-in saved a session before the library's upload was decided"

# --- "stay local" returns to the sign-in card, still filled; no session saved ---
click 530 333
settle stayed-local sign-in-filled
d=$D
check "$d < 1.5" "\"stay local\" did not return to the filled sign-in card (mean difference $d)"
[ "$(tokens)" = 0 ] || die "staying local saved a session"

# --- a click on "sign in" and then on "upload & connect" connect the library: the four pictures
# upload ---
click 650 635
wait_change sign-in-filled 20
settle adoption-again adoption
d=$D
check "$d < 1.5" "signing in again did not show the adoption dialog (mean difference $d)"
click 660 333
for _ in $(seq 1 150); do [ "$(tokens)" = 1 ] && break; sleep 0.2; done
[ "$(tokens)" = 1 ] || die "\"upload & connect\" saved no session"
sqlite3 "$work/d/replica.sqlite" "SELECT value FROM meta WHERE key = 'remote_token'" | grep -qF -- "$password" &&
  die "the saved session holds the password"
q() { sqlite3 "$work/d/replica.sqlite" "$1"; }
uploaded() {
  [ "$(q "SELECT COUNT(*) FROM outbox")" = 0 ] &&
    [ "$(q "SELECT COUNT(*) FROM upload_queue")" -ge 4 ] &&
    [ "$(q "SELECT COUNT(*) FROM upload_queue WHERE state = 'pending'")" = 0 ]
}
for _ in $(seq 1 300); do uploaded && break; sleep 0.2; done
uploaded || die "the library's upload did not finish within 60 s (outbox $(q "SELECT COUNT(*) FROM outbox"), \
upload queue: $(q "SELECT state || ' ' || COUNT(*) FROM upload_queue GROUP BY state" | tr '\n' ' '))"
settle connected settings
connected=("${S[@]}")
check "${connected[6]} > 0.9 * ${settings[6]}" \
  "a dialog still covers the settings after connecting (left strip ${connected[6]} vs ${settings[6]})"
d=$D
check "$d > 0.5" "the settings look as before the sign-in (mean difference $d): not connected?"
grep -qF -- "$password" "$work/run.log" && die "the program's output shows the password"

# --- q ends with status 0 ---
key q
for _ in $(seq 1 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
wait "$child" && status=0 || status=$?
child=
[ "$status" = 0 ] || die "pixorafe ended with $status"
echo "ok: dialogs in the window ($captures)"
