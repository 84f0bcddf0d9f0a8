#!/usr/bin/env bash
# Sync and blobs end to end: the real server on 127.0.0.1 with a private data directory,
# driven with curl: push and pull, a notify long poll woken by a push (its delay printed),
# a chunked upload with a wrong offset in between, a ranged download, and a stop while a
# poll waits.
#
#   e2e_sync.sh <path to pixoraserver>
set -euo pipefail

bin=${1:?usage: e2e_sync.sh <pixoraserver binary>}
command -v curl >/dev/null || { echo "curl not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v sha256sum >/dev/null || { echo "sha256sum not found" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_begin pixoraserver-e2e-sync

start_server "$bin" server PIXORASERVER_DATA_DIR="$work/data" PIXORASERVER_BOOTSTRAP_USER=admin
base="http://127.0.0.1:$port"
password=$(bootstrap_password server)

# call <method> <path> <body> -> code and body (with the bearer token once there is one)
code=""; body=""; token=""
call() {
  local auth=()
  [ -n "$token" ] && auth=(-H "Authorization: Bearer $token")
  code=$(curl -sS -o "$work/body" -w '%{http_code}' -X "$1" "${auth[@]}" --data-binary "$3" "$base$2")
  body=$(cat "$work/body")
}
expect() {
  [ "$code" = "$2" ] || fail "$1: status $code, wanted $2"
  [ "$body" = "$3" ] || fail "$1: body '$body', wanted '$3'"
}

call POST /api/auth/login "{\"username\":\"admin\",\"password\":\"$password\",\"device_name\":\"e2e\"}"
[ "$code" = 200 ] || { echo "login: $code $body" >&2; exit 1; }
token=${body:10:64}

# The blob first, so that the pushed item can name it.
head -c $((3 * 1048576)) /dev/urandom >"$work/blob"
hash=$(sha256sum "$work/blob" | cut -d' ' -f1)

item() {  # id owner
  printf '{"table":"items","row":{"id":"%s","owner":"%s","scope":"user/admin","rev":0,"kind":"photo","taken_at":1700000000,"orig_hash":"%s","placehash":"abcd"}}' "$1" "$2" "$hash"
}

# --- push: one accepted, one rejected (an owner other than the pusher); pull ---
call POST /api/sync/push "{\"schema\":1,\"scope\":\"user/admin\",\"changes\":[{\"idem_key\":\"k1\",\"row\":$(item i1 admin)},{\"idem_key\":\"k2\",\"row\":$(item i2 bob)}]}"
expect "push" 200 '{"accepted":[{"idem_key":"k1","rev":1}],"rejected":[{"idem_key":"k2","reason":"invalid"}]}'
call POST /api/sync/changes '{"schema":1,"scope":"user/admin","table":"items","since_rev":0,"limit":100}'
[ "$code" = 200 ] || fail "pull: status $code"
[[ "$body" == '{"high_rev":1,"rows":[{"row":{'*'"id":"i1"'*'"table":"items"}]}' ]] || fail "pull: body '$body'"
call POST /api/sync/push '{"schema":2,"scope":"user/admin","changes":[]}'
expect "old client" 426 '{"code":"schema_mismatch","message":"client sync schema 2 != server 1; update the app"}'

# --- a notify long poll woken by a push ---
call GET "/api/sync/notify?scopes=user/admin&cursors=-1" ""
[[ "$body" =~ ^\{\"updated\":\[\{\"high_rev\":([0-9]+), ]] || fail "notify -1: '$body'"
rev=${BASH_REMATCH[1]}
curl -sS -o "$work/notify" -H "Authorization: Bearer $token" "$base/api/sync/notify?scopes=user/admin&cursors=$rev" &
poll=$!
push3="{\"schema\":1,\"scope\":\"user/admin\",\"changes\":[{\"idem_key\":\"k3\",\"row\":$(item i3 admin)}]}"
sleep 0.5
t0=$(date +%s%N)
call POST /api/sync/push "$push3"
wait "$poll"
t1=$(date +%s%N)
delay_ms=$(((t1 - t0) / 1000000))
echo "notify answered ${delay_ms} ms after the push was sent"
[ "$delay_ms" -le 1000 ] || fail "notify took ${delay_ms} ms after the push"
got=$(cat "$work/notify")
[ "$got" = "{\"updated\":[{\"high_rev\":$((rev + 1)),\"scope\":\"user/admin\"}]}" ] || fail "notify: '$got'"

# --- upload in 1 MiB chunks, a wrong offset in between ---
split -b 1048576 -d -a 1 "$work/blob" "$work/chunk"
put() {  # query file
  code=$(curl -sS -o "$work/body" -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
    --data-binary "@$2" "$base/api/blobs/$hash$1")
  body=$(cat "$work/body")
}
put "?class=orig&offset=0" "$work/chunk0"
expect "chunk 1" 200 '{"staged":1048576}'
put "?class=orig&offset=0" "$work/chunk1"
expect "wrong offset" 200 '{"staged":1048576}'
put "?class=orig&offset=1048576" "$work/chunk1"
expect "chunk 2" 200 '{"staged":2097152}'
put "?class=orig&offset=2097152" "$work/chunk2"
expect "chunk 3" 200 '{"staged":3145728}'
: >"$work/empty"
put "?class=orig&offset=3145728&done=1" "$work/empty"
expect "commit" 200 '{"done":true}'

# --- download, whole and from 1 MiB on ---
code=$(curl -sS -o "$work/got" -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/blobs/$hash")
[ "$code" = 200 ] || fail "download: status $code"
cmp -s "$work/got" "$work/blob" || fail "download: bytes differ"
code=$(curl -sS -o "$work/got" -D "$work/head" -w '%{http_code}' -H "Authorization: Bearer $token" \
  -H 'Range: bytes=1048576-' "$base/api/blobs/$hash")
[ "$code" = 206 ] || fail "ranged download: status $code"
grep -qi $'^Content-Range: bytes 1048576-3145727/3145728\r$' "$work/head" || fail "ranged download: $(cat "$work/head")"
tail -c +1048577 "$work/blob" >"$work/tail"
cmp -s "$work/got" "$work/tail" || fail "ranged download: bytes differ"

# --- stop while a poll waits: it answers with no news, the server ends with 0 ---
curl -sS -o "$work/notify" -H "Authorization: Bearer $token" \
  "$base/api/sync/notify?scopes=user/admin&cursors=$((rev + 1))" &
poll=$!
sleep 0.5
t0=$(date +%s%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
wait "$poll" || fail "the waiting poll got no answer at shutdown"
t1=$(date +%s%N)
[ "$status" -eq 0 ] || fail "exit status after SIGTERM: $status"
[ "$(cat "$work/notify")" = '{"updated":[]}' ] || fail "poll at shutdown: '$(cat "$work/notify")'"
[ $(((t1 - t0) / 1000000)) -lt 3000 ] || fail "stopping with a waiting poll took over 3 s"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all sync and blob end-to-end checks passed"
