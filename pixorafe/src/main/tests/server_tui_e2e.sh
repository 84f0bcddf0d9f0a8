#!/usr/bin/env bash
# Two clients and the real server on 127.0.0.1, each client in the console front end of a private
# tmux server (120 × 40), driven by keys and SGR mouse clicks as a person would:
#   - A (local user "ann") imports four solid-colour pictures; in the viewer, Tab and Enter on
#     "add to album" open the picker and Escape closes only the picker; a search then shows one;
#   - clicks on "settings" and "connect to a server…" open the sign-in dialog; Escape closes it and
#     the settings stay; a password sign-in as the bootstrap account asks about the whole library
#     (4 items, not the 1 the search shows); "stay local" returns to the sign-in; signing in again and "upload & connect"
#     connects A;
#   - B, empty (local user "bob"), signs in through the same dialog and connects at once, then
#     shows A's pictures in their colours (thumbnails fetched from the server);
#   - f on A shows "fav" on B within 5 s; a tag added on B shows in A's viewer;
#   - with the server stopped, an edit on A shows "sync failed" and stays queued; after a restart
#     on the same port, A's next edit carries both edits to B.
# No screen ever shows the password. Each step's screens are kept in $CAPTURES (default: ./captures
# beside the test), and printed when a step fails.
#
#   server_tui_e2e.sh <pixoraserver> <pixorafe>
set -euo pipefail
server_bin=${1:?usage: server_tui_e2e.sh <pixoraserver> <pixorafe>}
fe=${2:?}
for tool in sqlite3 ffmpeg tmux python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../../../../pixoraserver/src/main/tests/e2e_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/tile_colours.sh"
e2e_begin pixorafe-server-tui
sock="pixorafe-server-e2e-$$"
captures=${CAPTURES:-$PWD/captures}
rm -rf "$captures"
mkdir -p "$captures"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; e2e_cleanup' EXIT

# The clients' environment: no vision models (detection stays idle), a private key directory for
# the sealed tokens.
mkdir -p "$work/no-models" "$work/pics"
client_env="VISION_MODELS_DIR=$work/no-models XDG_DATA_HOME=$work/xdg HOME=$work/home"

# --- the server with its bootstrap account ---
start_server "$server_bin" server PIXORASERVER_DATA_DIR="$work/server" PIXORASERVER_BOOTSTRAP_USER=admin
url="http://127.0.0.1:$port"
password=$(bootstrap_password server)

step=0
keep() {  # keep both screens of this step
  step=$((step + 1))
  echo "$(date +%T) step $step: $1"
  for s in a b; do
    tmux -L "$sock" has-session -t "$s" 2>/dev/null || continue
    pane "$s" >"$captures/$(printf '%02d' "$step")-$s-$1.txt"
  done
}
die() {
  echo "FAIL: $*" >&2
  for s in a b; do
    tmux -L "$sock" has-session -t "$s" 2>/dev/null || continue
    echo "--- screen $s:" >&2
    pane "$s" >&2
  done
  echo "screens of every step: $captures" >&2
  exit 1
}
wait_gone() {
  local s=$1 re=$2 limit=${3:-20}
  local end=$(($(date +%s) + limit))
  while [ "$(date +%s)" -le "$end" ]; do
    pane "$s" | grep -Eq -- "$re" || return 0
    sleep 0.1
  done
  die "$s still shows /$re/ after ${limit} s"
}
source "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
type_text() { tmux -L "$sock" send-keys -t "$1" -l "$2"; sleep 0.2; }
# where SESSION TEXT: the column and row of the middle of the first TEXT on screen, if any.
where() {
  pane "$1" | python3 -c '
import sys
t = sys.argv[1]
for y, line in enumerate(sys.stdin.read().split("\n")):
    x = line.find(t)
    if x >= 0:
        print(x + len(t) // 2 + 1, y + 1)
        break
' "$2"
}
# click SESSION TEXT: an SGR mouse press and release on the middle of the first TEXT on screen,
# once it has stayed in one place on three screens a tenth of a second apart, longer than a
# dialog's entrance lasts. An opening dialog is drawn sliding up into place while its buttons
# already take clicks where it comes to rest: a click aimed at a button in passing lands a row or
# two below it and does nothing.
click() {
  local s=$1 text=$2 pos last="" same=0 x y seq hex
  local end=$(($(date +%s) + 20))
  while true; do
    pos=$(where "$s" "$text")
    if [ -n "$pos" ] && [ "$pos" = "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 2 ] && break
    last=$pos
    [ "$(date +%s)" -le "$end" ] || die "no '$text' at rest on $s's screen to click"
    sleep 0.1
  done
  x=${pos% *} y=${pos#* }
  for seq in "$(printf '\033[<0;%d;%dM' "$x" "$y")" "$(printf '\033[<0;%d;%dm' "$x" "$y")"; do
    hex=$(printf '%s' "$seq" | od -An -tx1 | tr -s ' \n' ' ')
    # shellcheck disable=SC2086
    tmux -L "$sock" send-keys -t "$s" -H $hex
  done
  sleep 0.3
}
start_client() {  # start_client SESSION LOCAL-USER DATA-DIR
  local cmd="env $client_env PIXORA_USER=$2 '$fe' --tui --data-dir '$3'; echo \"EXIT=\$?\"; sleep 120"
  tmux -L "$sock" new-session -d -x 120 -y 40 -s "$1" "$cmd"
  wait_for "$1" "synced"
}
# The sign-in dialog from the settings: fill the server, the account and the password, Enter.
sign_in() {
  local s=$1
  click "$s" "connect to a server"
  wait_for "$s" "connect this library to your pixoraserver"
  keys "$s" Tab
  type_text "$s" "$url"
  keys "$s" Tab End BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace
  type_text "$s" admin
  keys "$s" Tab
  type_text "$s" "$password"
  keys "$s" Enter
}
# All four pictures' colours among the screen's 24-bit cell backgrounds.
tiles_in_colour() {
  missing_tile_colour "$(tmux -L "$sock" capture-pane -e -p -t "$1" | grep -Eo '48;2;[0-9]+;[0-9]+;[0-9]+' | sort -u | tr '\n' ' ')" >/dev/null
}

# --- A: a local library of four pictures ---
for c in red lime blue yellow; do
  ffmpeg -loglevel error -y -f lavfi -i "color=$c:s=320x240" -frames:v 1 "$work/pics/$c.jpg"
done
env $client_env PIXORA_USER=ann "$fe" import "$work/pics" --data-dir "$work/A" >"$work/import.out" 2>&1 ||
  { cat "$work/import.out" >&2; exit 1; }
start_client a ann "$work/A"
wait_for a "4 items"
keep a-started

# The viewer: Tab then Enter on "add to album" opens the picker; Escape closes only the picker.
keys a Enter
wait_for a "1 / 4"
keys a Tab
keys a Enter
wait_for a "add to album.*esc close"
keep picker-open
keys a Escape
wait_gone a "esc close"
wait_for a "1 / 4"
keep picker-closed
keys a Escape
wait_gone a "1 / 4"

# A search that shows one of the four pictures: the adoption below still counts the whole library.
keys a Tab
type_text a red
wait_for a "1 matches"
keep searched

# Clicks on "settings" and "connect to a server…" open the sign-in dialog; Escape closes it.
click a settings
wait_for a "connect to a server"
click a "connect to a server"
wait_for a "connect this library to your pixoraserver"
wait_for a "https://photos.example.org"
keep sign-in-open
keys a Escape
wait_gone a "connect this library to your pixoraserver"
wait_for a "connect to a server"
wait_for a "local library \(this device\)"
keep sign-in-closed

# A password sign-in asks about the whole library; "stay local" returns to the sign-in.
sign_in a
wait_for a "upload this library\?"
wait_for a "connect it to $url as admin"
wait_for a "this library \(4 items\) uploads"
keep adoption
click a "stay local"
wait_gone a "upload this library\?"
wait_for a "connect this library to your pixoraserver"
keep stayed-local
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM meta WHERE key = 'remote_token'")" = 0 ] ||
  die "staying local saved a session"
click a "sign in  "
wait_for a "upload this library\?"
click a "upload & connect"
wait_for a "mode +server · $url"
wait_for a "synced"
keep a-connected
pane a | grep -qF -- "$password" && die "A's screen shows the password"

# --- B: empty, signs in and connects at once, then shows A's pictures ---
start_client b bob "$work/B"
click b settings
sign_in b
wait_for b "mode +server · $url"
pane b | grep -q "upload this library" && die "an empty library was asked about adoption"
click b timeline
wait_for b "4 items" 30
end=$(($(date +%s) + 60))
until tiles_in_colour b; do
  [ "$(date +%s)" -le "$end" ] || die "B does not show A's pictures in their colours"
  sleep 0.5
done
keep b-thumbnails
pane b | grep -qF -- "$password" && die "B's screen shows the password"

# --- f on A → "fav" on B within 5 s ---
# The search cleared, a click on the first tile opens A's viewer on the item B shows first.
click a timeline
click a "red"
keys a End BSpace BSpace BSpace
wait_gone a "1 matches"
wait_for a "4 items"
click a "▀▀▀▀"
wait_for a "1 / 4"
keys a f
wait_for a "· fav"
wait_for b "fav" 5
keep favourite

# --- a tag on B (the table with the lowest revision counter) shows in A's viewer ---
keys b Enter
wait_for b "1 / 4"
keys b Tab
keys b Tab
type_text b holiday
keys b Enter
wait_for b "holiday ×"
wait_for a "holiday ×" 10
keep tag

# --- the server stops: A's edit fails and stays queued; after the restart both reach B ---
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
keys a f
wait_for a "sync failed" 10
wait_gone a "· fav" 1
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM outbox")" -ge 1 ] || die "A's edit was not kept queued"
keep server-stopped
start_server "$server_bin" server2 PIXORASERVER_DATA_DIR="$work/server" PIXORASERVER_BOOTSTRAP_USER=admin \
  PIXORASERVER_PORT="${url##*:}"
[ "http://127.0.0.1:$port" = "$url" ] || die "the server came back on another port ($port)"
keys a r
wait_for a "rot 90"
wait_for a "synced" 30
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM outbox")" = 0 ] || die "A's queue was not emptied"
wait_for b "rot 90" 90
wait_gone b "· fav" 10
keep server-restarted

# Out of the viewers (B's tag field first gives up the focus), then q ends both with status 0.
for s in a b; do
  for _ in 1 2 3; do
    pane "$s" | grep -q "1 / 4" || break
    keys "$s" Escape
    sleep 0.3
  done
  wait_gone "$s" "1 / 4"
  keys "$s" q
done
wait_for a "EXIT=0"
wait_for b "EXIT=0"
echo "ok: server and two console clients"
