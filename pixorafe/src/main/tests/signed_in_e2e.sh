#!/usr/bin/env bash
# Two clients signed in to one real server on 127.0.0.1, as a user drives them:
#   1. B imports three pictures by the command line: they reach the server (the server's
#      "earlier" items for A);
#   2. A imports four by the command line: the server holds all seven items and every blob of
#      A's, A holds B's three as well, and A's pull cursors are the server's revisions;
#   3. with the server stopped, A imports one more: "1 imported; not yet on the server: …",
#      exit status 0, the item waits in A's outbox;
#   4. both clients run in the console front end (tmux); still without the server, B marks an
#      item a favourite: the screen shows it at once, and "sync failed";
#   5. the server starts again on its port; with no further key pressed, within 60 s both
#      clients and the server hold the same items with the same favourites and both status
#      lines say "synced";
#   6. a kill -9 of an import while it encodes leaves no child of it running 1 s later.
#
#   signed_in_e2e.sh <pixoraserver> <pixorafe>
set -euo pipefail
server_bin=${1:?usage: signed_in_e2e.sh <pixoraserver> <pixorafe>}
fe=${2:?}
for tool in sqlite3 ffmpeg tmux; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../../../../pixoraserver/src/main/tests/e2e_lib.sh"
e2e_begin pixorafe-signed-in
sock="pixorafe-signed-in-$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; e2e_cleanup' EXIT
mkdir -p "$work/no-models"

client() {
  env PIXORA_USER=admin VISION_MODELS_DIR="$work/no-models" XDG_DATA_HOME="$work/xdg" HOME="$work/home" "$@"
}
die() {
  echo "FAIL: $*" >&2
  for s in a b; do
    tmux -L "$sock" has-session -t "$s" 2>/dev/null || continue
    echo "--- screen $s:" >&2
    tmux -L "$sock" capture-pane -p -t "$s" >&2
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
live_items() { sqlite3 "$1" "SELECT id || ' ' || favorite FROM items WHERE deleted_at IS NULL ORDER BY id"; }
picture() {  # picture NAME COLOUR
  ffmpeg -loglevel error -y -f lavfi -i "color=$2:s=160x120" -frames:v 1 "$1"
}

# --- the server, both sign-ins, both sessions saved ---
start_server "$server_bin" server PIXORASERVER_DATA_DIR="$work/server" PIXORASERVER_BOOTSTRAP_USER=admin
url="http://127.0.0.1:$port"
password=$(bootstrap_password server)
for d in A B; do
  printf '%s\n' "$password" | client "$fe" login "$url" admin --device "$d" >"$work/login-$d.out" 2>"$work/login-$d.err" ||
    die "login $d: $(cat "$work/login-$d.err")"
  status=0
  # Without a display the run saves the session, then its window fails.
  client env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$fe" --cpu --server "$url" \
    --token "$(cat "$work/login-$d.out")" --data-dir "$work/$d" >"$work/run-$d.out" 2>"$work/run-$d.err" || status=$?
  [ "$status" -eq 1 ] || die "run $d: exit status $status"
done

# --- 1. B's three pictures reach the server by the command line ---
mkdir -p "$work/pics-b" "$work/pics-a" "$work/pics-late"
for c in navy teal olive; do picture "$work/pics-b/$c.png" "$c"; done
client "$fe" import "$work/pics-b" --data-dir "$work/B" >"$work/import-b.out" 2>"$work/import-b.err" ||
  die "import B: $(cat "$work/import-b.err")"
grep -qx "done: 3 imported, 0 skipped, 0 failed" "$work/import-b.out" || die "import B: $(cat "$work/import-b.out")"
[ "$(sqlite3 "$work/server/pixora.sqlite" "SELECT COUNT(*) FROM items")" -eq 3 ] || die "the server lacks B's items"

# --- 2. A's four: the server holds every item and blob; A holds the server's earlier three ---
for c in red lime blue yellow; do picture "$work/pics-a/$c.png" "$c"; done
client "$fe" import "$work/pics-a" --data-dir "$work/A" >"$work/import-a.out" 2>"$work/import-a.err" ||
  die "import A: $(cat "$work/import-a.err")"
grep -qx "done: 4 imported, 0 skipped, 0 failed" "$work/import-a.out" || die "import A: $(cat "$work/import-a.out")"
[ "$(sqlite3 "$work/server/pixora.sqlite" "SELECT COUNT(*) FROM items")" -eq 7 ] || die "the server holds not 7 items"
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM items")" -eq 7 ] || die "A lacks the server's earlier items"
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM outbox")" -eq 0 ] || die "A's outbox is not empty"
for h in $(sqlite3 "$work/A/replica.sqlite" \
  "SELECT orig_hash FROM items WHERE owner = 'admin' UNION SELECT thumb_hash FROM items WHERE thumb_hash IS NOT NULL
   UNION SELECT preview_hash FROM items WHERE preview_hash IS NOT NULL"); do
  [ -n "$(find "$work/server" -name "$h" -type f)" ] || die "the server lacks blob $h"
done
server_rev=$(sqlite3 "$work/server/pixora.sqlite" "SELECT MAX(rev) FROM items WHERE scope = 'user/admin'")
a_cursor=$(sqlite3 "$work/A/replica.sqlite" "SELECT last_rev FROM cursors WHERE scope = 'user/admin' AND table_name = 'items'")
[ "$a_cursor" = "$server_rev" ] || die "A's items cursor is $a_cursor, the server's revision $server_rev"
echo "$(date +%T) command-line imports: 7 items and their blobs on the server and on A"

# --- 3. the server stopped: A's import keeps its item for later and says why ---
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
picture "$work/pics-late/maroon.png" maroon
status=0
client "$fe" import "$work/pics-late" --data-dir "$work/A" >"$work/import-late.out" 2>"$work/import-late.err" || status=$?
[ "$status" -eq 0 ] || die "the offline import ended with $status: $(cat "$work/import-late.err")"
grep -q "^1 imported; not yet on the server: offline: " "$work/import-late.out" ||
  die "offline import said: $(cat "$work/import-late.out")"
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM outbox")" -ge 1 ] || die "A's late item is not queued"

# --- 4. both clients in the console; B's favourite while the server is down ---
for s in a b; do
  d=$(echo "$s" | tr a-z A-Z)
  tmux -L "$sock" new-session -d -x 120 -y 40 -s "$s" \
    "env PIXORA_USER=admin VISION_MODELS_DIR='$work/no-models' XDG_DATA_HOME='$work/xdg' HOME='$work/home' '$fe' --tui --data-dir '$work/$d'; echo \"EXIT=\$?\"; sleep 120"
done
wait_for a "8 items"
wait_for b "3 items"
keys b Enter
wait_for b "1 / 3"
t_key=$(date +%s%N)
keys b f
wait_for b "· fav" 10  # a stalled UI thread would miss this by far; a loaded machine may take a moment
key_ms=$(( ($(date +%s%N) - t_key) / 1000000 ))
wait_for b "sync failed" 15
wait_for a "sync failed" 30
[ "$(sqlite3 "$work/B/replica.sqlite" "SELECT COUNT(*) FROM outbox")" -ge 1 ] || die "B's favourite is not queued"
echo "$(date +%T) offline: B shows its favourite ${key_ms} ms after the key (one frame plus the capture), both say sync failed"

# --- 5. the server back on its port: everything meets within 60 s, no key pressed ---
start_server "$server_bin" server2 PIXORASERVER_DATA_DIR="$work/server" PIXORASERVER_BOOTSTRAP_USER=admin \
  PIXORASERVER_PORT="${url##*:}"
[ "http://127.0.0.1:$port" = "$url" ] || die "the server came back on another port ($port)"
t0=$(date +%s)
met=""
while [ $(($(date +%s) - t0)) -le 60 ]; do
  s_items=$(live_items "$work/server/pixora.sqlite")
  if [ "$(echo "$s_items" | wc -l)" -eq 8 ] && [ "$s_items" = "$(live_items "$work/A/replica.sqlite")" ] &&
    [ "$s_items" = "$(live_items "$work/B/replica.sqlite")" ] && echo "$s_items" | grep -q ' 1$' &&
    pane a | grep -q "synced" && pane b | grep -q "synced"; then
    met=$(($(date +%s) - t0))
    break
  fi
  sleep 0.5
done
[ -n "$met" ] || {
  echo "server:"; live_items "$work/server/pixora.sqlite"; echo "A:"; live_items "$work/A/replica.sqlite"
  echo "B:"; live_items "$work/B/replica.sqlite"; die "the clients and the server did not meet within 60 s"
}
for d in A B; do
  [ "$(sqlite3 "$work/$d/replica.sqlite" "SELECT COUNT(*) FROM outbox")" -eq 0 ] || die "$d's outbox is not empty"
done
echo "$(date +%T) server back: server, A and B hold the same 8 items and favourites, both synced, after ${met} s"
for s in a b; do
  pane "$s" | grep -q "1 / " && keys "$s" Escape
  keys "$s" q
  wait_for "$s" "EXIT=0"
done

# --- 6. a killed import leaves no encoder behind ---
mkdir -p "$work/pics-big"
for i in 1 2 3 4 5 6; do
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=4000x3000" -frames:v 1 "$work/pics-big/big$i.png"
done
# env execs the program: $! is the import itself.
env PIXORA_USER=admin VISION_MODELS_DIR="$work/no-models" XDG_DATA_HOME="$work/xdg" HOME="$work/home" \
  "$fe" import "$work/pics-big" --data-dir "$work/C" >"$work/import-c.out" 2>&1 &
importer=$!
children=""
for _ in $(seq 1 600); do
  children=$(pgrep -P "$importer" -x ffmpeg || true)
  [ -n "$children" ] && break
  kill -0 "$importer" 2>/dev/null || break
  sleep 0.05
done
[ -n "$children" ] || die "the import started no child to watch"
kill -9 "$importer"
wait "$importer" 2>/dev/null || true
sleep 1
for c in $children; do
  state=$(awk '{print $3}' "/proc/$c/stat" 2>/dev/null || echo gone)
  case "$state" in gone | Z | X) ;; *) die "child $c ($(cat "/proc/$c/comm" 2>/dev/null)) of the killed import still runs" ;; esac
done
echo "$(date +%T) kill -9 of an import mid-encode: its $(echo "$children" | wc -w) child(ren) ended with it"
echo "ok: signed-in imports, offline edits and the server's return"
