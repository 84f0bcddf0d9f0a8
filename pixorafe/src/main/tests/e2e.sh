#!/usr/bin/env bash
# The client against the real server, end to end: two data directories sign in to one
# server with `pixorafe login`, save their sessions with a run, A imports pictures and
# pushes them, B pulls them with the server's revisions. Everything runs at LOG_LEVEL=trace
# and no output may hold a token or the password, except login's own token line.
#
#   e2e.sh <pixoraserver> <pixorafe> <sync-probe>
#
# Exit status 77 (skipped) when the server does not serve the sync routes yet.
set -euo pipefail

server_bin=${1:?usage: e2e.sh <pixoraserver> <pixorafe> <sync-probe>}
fe=${2:?}
probe=${3:?}
for tool in sqlite3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../../../../pixoraserver/src/main/tests/e2e_lib.sh"
e2e_begin pixorafe-e2e

# --- 1. the server, with its bootstrap account ---
start_server "$server_bin" server PIXORASERVER_DATA_DIR="$work/server" PIXORASERVER_BOOTSTRAP_USER=admin LOG_LEVEL=trace
url="http://127.0.0.1:$port"
password=$(bootstrap_password server)

# Every client run: the same user, a private key directory for the sealed token, trace logs.
client() {
  env PIXORA_USER=admin XDG_DATA_HOME="$work/xdg" HOME="$work/home" LOG_LEVEL=trace "$@"
}

# --- 2. sign in twice and save each session ---
declare -A token
for d in A B; do
  printf '%s\n' "$password" | client "$fe" login "$url" admin --device "$d" \
    >"$work/login-$d.out" 2>"$work/login-$d.err" || { cat "$work/login-$d.err" >&2; fail "login $d"; continue; }
  token[$d]=$(cat "$work/login-$d.out")
  [ "${#token[$d]}" -ge 32 ] || fail "login $d printed '${token[$d]}'"
  grep -qx "run: pixorafe --server $url --token <token>" "$work/login-$d.err" || fail "login $d hint line"
  status=0
  # Without a display the run saves the session, then its window fails.
  client env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER VISION_MODELS_DIR="$work/no-models" \
    "$fe" --cpu --server "$url" --token "${token[$d]}" --data-dir "$work/$d" \
    >"$work/run-$d.out" 2>"$work/run-$d.err" || status=$?
  [ "$status" -eq 1 ] || fail "run $d: exit status $status"
  grep -q "^error: window backend: " "$work/run-$d.err" || fail "run $d: $(cat "$work/run-$d.err")"
  stored=$(sqlite3 "$work/$d/replica.sqlite" "SELECT value FROM meta WHERE key = 'remote_token'")
  case "$stored" in
    pixora-sealed:v1:*) ;;
    *) fail "run $d stored the token as '$stored'" ;;
  esac
  [ "$(sqlite3 "$work/$d/replica.sqlite" "SELECT value FROM meta WHERE key = 'remote_server'")" = "$url" ] ||
    fail "run $d: remote_server"
done
[ "${token[A]:-x}" != "${token[B]:-x}" ] || fail "both devices got the same token"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }

# No output may hold the password or a token, except login's token line (and the server's
# own announcement of the bootstrap password).
check_secrets() {
  for f in "$work"/*.err "$work"/*.out; do
    case "$(basename "$f")" in login-*.out | server.out) continue ;; esac
    for secret in "$password" "${token[A]}" "${token[B]}"; do
      if grep -qF -- "$secret" "$f"; then fail "$(basename "$f") holds a secret"; fi
    done
  done
}

# --- 3. A imports small pictures and pushes them ---
mkdir -p "$work/pics"
ffmpeg -loglevel error -f lavfi -i color=c=red:s=64x48 -frames:v 1 "$work/pics/red.png"
ffmpeg -loglevel error -f lavfi -i color=c=blue:s=48x64 -frames:v 1 "$work/pics/blue.png"
client "$fe" import "$work/pics" --data-dir "$work/A" >"$work/import.out" 2>"$work/import.err" ||
  { cat "$work/import.err" >&2; fail "import"; }
grep -qx "done: 2 imported, 0 skipped, 0 failed" "$work/import.out" || fail "import: $(cat "$work/import.out")"
client "$probe" "$work/A" adopt admin >"$work/adopt.out" 2>"$work/adopt.err" || fail "adopt: $(cat "$work/adopt.err")"

status=0
client "$probe" "$work/A" pass >"$work/pass-A.out" 2>"$work/pass-A.err" || status=$?
if [ "$status" -ne 0 ] && grep -q '^error: server: http 501$' "$work/pass-A.err"; then
  check_secrets
  [ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
  echo "SKIP: the server answers 501 to the sync routes (not implemented yet); sign-in and the saved sessions passed" >&2
  exit 77
fi
[ "$status" -eq 0 ] || fail "pass A: $(cat "$work/pass-A.err")"

# --- 4. B pulls A's rows with the server's revisions ---
client "$probe" "$work/B" pass >"$work/pass-B.out" 2>"$work/pass-B.err" || fail "pass B: $(cat "$work/pass-B.err")"
[ "$(wc -l <"$work/pass-A.out")" -eq 2 ] || fail "A holds $(wc -l <"$work/pass-A.out") items after its pass"
if ! diff "$work/pass-A.out" "$work/pass-B.out" >&2; then fail "B's items differ from A's"; fi
while read -r id scope rev; do
  [ "$scope" = "user/admin" ] || fail "item $id in scope $scope"
  [ "$rev" -gt 0 ] || fail "item $id has revision $rev"
done <"$work/pass-B.out"

# --- 5. B's change notification wakes within a second of A's edits ---
id=$(head -n1 "$work/pass-B.out" | cut -d' ' -f1)
for edit in "favorite $id" "tag $id holiday"; do
  client "$probe" "$work/B" wait >"$work/wait-B.out" 2>"$work/wait-B.err" &
  waiter=$!
  sleep 0.5
  # shellcheck disable=SC2086
  client "$probe" "$work/A" $edit >"$work/edit-A.out" 2>"$work/edit-A.err" || fail "A $edit: $(cat "$work/edit-A.err")"
  t0=$(date +%s%N)
  for _ in $(seq 1 100); do kill -0 "$waiter" 2>/dev/null || break; sleep 0.02; done
  if kill -0 "$waiter" 2>/dev/null; then
    kill "$waiter" 2>/dev/null || true
    fail "B's wait did not return after A's $edit"
  fi
  wait "$waiter" || fail "B wait: $(cat "$work/wait-B.err")"
  waited_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  [ "$waited_ms" -le 1000 ] || fail "B's wait returned ${waited_ms} ms after A's $edit"
  grep -q '^changed user/admin ' "$work/wait-B.out" || fail "B wait printed: $(cat "$work/wait-B.out")"
  client "$probe" "$work/B" pass >/dev/null 2>"$work/pass-B2.err" || fail "pass B after $edit"
done

# --- 6. A uploads its blobs; B fetches every thumb, preview and original ---
client "$probe" "$work/A" queue >"$work/queue-A.out" 2>"$work/queue-A.err" || fail "queue A: $(cat "$work/queue-A.err")"
client "$probe" "$work/A" upload >"$work/upload-A.out" 2>"$work/upload-A.err" || fail "upload A: $(cat "$work/upload-A.err")"
[ "$(sqlite3 "$work/A/replica.sqlite" "SELECT COUNT(*) FROM upload_queue WHERE state = 'pending'")" -eq 0 ] ||
  fail "A still has pending uploads"
client "$probe" "$work/B" fetch >"$work/fetch-B.out" 2>"$work/fetch-B.err" || fail "fetch B: $(cat "$work/fetch-B.err")"
[ "$(wc -l <"$work/fetch-B.out")" -ge 4 ] || fail "fetch B printed $(wc -l <"$work/fetch-B.out") lines"
while read -r cls name sha; do
  [ "$name" = "$sha" ] || fail "B's $cls $name has SHA-256 $sha"
done <"$work/fetch-B.out"
# With the server gone, thumbs and previews still come from B's own disk.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
client "$probe" "$work/B" fetch >"$work/fetch-B2.out" 2>"$work/fetch-B2.err" || true
grep -v '^orig ' "$work/fetch-B.out" >"$work/cached-1" || true
grep -v '^orig ' "$work/fetch-B2.out" >"$work/cached-2" || true
[ -s "$work/cached-1" ] || fail "B fetched no thumb or preview"
if ! diff "$work/cached-1" "$work/cached-2" >&2; then fail "B's cached blobs differ without the server"; fi

check_secrets

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "pixorafe e2e: all checks passed"
