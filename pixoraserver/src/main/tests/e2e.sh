#!/usr/bin/env bash
# The server program end to end: starts the real binary on 127.0.0.1 with a private data
# directory, signs in with the bootstrap password and checks the answers byte for byte,
# then checks that no log line (at trace level) carries a password or a token.
#
#   e2e.sh <path to pixoraserver>
set -euo pipefail

bin=${1:?usage: e2e.sh <pixoraserver binary>}
command -v curl >/dev/null || { echo "curl not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v sha256sum >/dev/null || { echo "sha256sum not found" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_begin pixoraserver-e2e

port=""
# start <name> [VAR=value...]: the server on the data directory at trace level.
start() {
  local name=$1; shift
  start_server "$bin" "$name" PIXORASERVER_DATA_DIR="$work/data" LOG_LEVEL=trace "$@"
}

# stop: SIGTERM, and the exit status must be 0.
stop() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exit status after SIGTERM: $status"
}

# call <method> <path> <body> [token] -> sets code and body
code=""; body=""
call() {
  local auth=()
  [ -n "${4:-}" ] && auth=(-H "Authorization: Bearer $4")
  code=$(curl -sS -o "$work/body" -w '%{http_code}' -X "$1" "${auth[@]}" \
    -H 'Content-Type: application/json' --data-binary "$3" "http://127.0.0.1:$port$2")
  body=$(cat "$work/body")
}

# expect <what> <code> <exact body>
expect() {
  [ "$code" = "$2" ] || fail "$1: status $code, wanted $2"
  [ "$body" = "$3" ] || fail "$1: body '$body', wanted '$3'"
}

# --- first start: the bootstrap account ---
start first PIXORASERVER_BOOTSTRAP_USER=admin
prefix="bootstrap account 'admin' created — one-time password: "
out=$(cat "$work/first.out")
case "$out" in
  "$prefix"*) password=${out#"$prefix"} ;;
  *) echo "unexpected standard output: $out" >&2; exit 1 ;;
esac
[ ${#password} -eq 24 ] || fail "one-time password length ${#password}"

call POST /api/auth/login "{\"username\":\"admin\",\"password\":\"$password\",\"device_name\":\"e2e\"}"
[ "$code" = 200 ] || fail "login status $code"
[[ "$body" =~ ^\{\"token\":\"[0-9a-f]{64}\"\}$ ]] || fail "login body '$body'"
token=${body:10:64}

call POST /api/auth/login '{"username":"admin","password":"wrong password","device_name":"e2e"}'
expect "wrong password" 401 '{"code":"unauthorized","message":"bad credentials"}'
t0=$(date +%s%N)
call POST /api/auth/login "{\"username\":\"admin\",\"password\":\"$password\",\"device_name\":\"e2e\"}"
t1=$(date +%s%N)
expect "attempt during back-off" 429 '{"code":"rate_limited","message":"too many attempts"}'
[ $(((t1 - t0) / 1000000)) -lt 2000 ] || fail "the attempt after the failure took over 2 s"

call POST /api/auth/password "{\"old_password\":\"$password\",\"new_password\":\"1234567\"}" "$token"
expect "7-byte password" 400 '{"code":"invalid_request","message":"new password: 8 chars minimum"}'

sleep 2.1  # the failure above holds the name for 2 s
new_password=$'\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'  # four 2-byte characters
call POST /api/auth/password "{\"old_password\":\"$password\",\"new_password\":\"$new_password\"}" "$token"
expect "password change" 200 '{"changed":true}'

call POST /api/auth/login "{\"username\":\"admin\",\"password\":\"$new_password\",\"device_name\":\"e2e\"}"
[ "$code" = 200 ] || fail "login with the new password: $code $body"
token2=${body:10:64}

hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
call POST /api/auth/revoke "{\"token_hash\":\"$hash\"}" "$token"
expect "revoke own token" 200 '{"ok":true}'
call POST /api/auth/revoke "{\"token_hash\":\"$hash\"}" "$token"
expect "revoked token" 401 '{"code":"unauthorized","message":"unknown or revoked token"}'
call POST /api/auth/revoke '{}' "$token2"
expect "second token still live" 400 '{"code":"invalid_request","message":"bad revoke body"}'

stop

# --- no secret in any log line ---
grep -q '"level":"debug"' "$work/first.err" || fail "no debug lines logged at LOG_LEVEL=trace"
grep -q '"message":"bootstrap account created"' "$work/first.err" || fail "no bootstrap log entry"
for secret in "$password" "$new_password" "$token" "$token2"; do
  if grep -qF -- "$secret" "$work/first.err"; then fail "a log line carries a secret"; fi
done

# --- restart: the account exists, nothing is printed ---
start second PIXORASERVER_BOOTSTRAP_USER=admin
call POST /api/auth/login "{\"username\":\"admin\",\"password\":\"$new_password\",\"device_name\":\"e2e\"}"
[ "$code" = 200 ] || fail "login after restart: $code $body"
stop
[ ! -s "$work/second.out" ] || fail "restart printed: $(cat "$work/second.out")"

# --- a bad bootstrap name ends the start ---
status=0
env -u PORT PIXORASERVER_PORT=0 PIXORASERVER_LISTEN=127.0.0.1 PIXORASERVER_DATA_DIR="$work/data2" \
  PIXORASERVER_BOOTSTRAP_USER=Alice "$bin" >"$work/bad.out" 2>"$work/bad.err" || status=$?
[ "$status" -eq 1 ] || fail "bad bootstrap name: exit status $status"
[ ! -s "$work/bad.out" ] || fail "bad bootstrap name printed: $(cat "$work/bad.out")"
grep -qxF 'error: bootstrap user Alice: invalid: username: 1-32 chars of a-z 0-9 - _ .' "$work/bad.err" ||
  fail "bad bootstrap name: $(cat "$work/bad.err")"

# --- a port that was set but is no port number ends the start ---
# (PIXORASERVER_PORT first; PORT only counts when PIXORASERVER_PORT is not set.)
while IFS='|' read -r own fallback text; do
  status=0
  env -u PORT -u PIXORASERVER_PORT ${own:+PIXORASERVER_PORT=$own} ${fallback:+PORT=$fallback} \
    PIXORASERVER_LISTEN=127.0.0.1 PIXORASERVER_DATA_DIR="$work/data3" timeout 10 "$bin" >"$work/port.out" 2>"$work/port.err" ||
    status=$?
  [ "$status" -eq 1 ] || fail "port '$own' '$fallback': exit status $status"
  grep -qxF "error: $text" "$work/port.err" || fail "port '$own' '$fallback': $(cat "$work/port.err")"
  grep -q 'listening on' "$work/port.err" && fail "port '$own' '$fallback': the server listened"
done <<'CASES'
70000||PIXORASERVER_PORT is not a port number (0 to 65535): 70000
8080x|9000|PIXORASERVER_PORT is not a port number (0 to 65535): 8080x
-1||PIXORASERVER_PORT is not a port number (0 to 65535): -1
|http|PORT is not a port number (0 to 65535): http
CASES

# --- a directory, origin or bootstrap name that is not UTF-8 ends the start: read as unset, it
# would serve the library of the default data directory, keep blobs elsewhere or skip the account ---
for name in PIXORASERVER_DATA_DIR PIXORASERVER_BLOB_DIR PIXORASERVER_ORIGIN PIXORASERVER_BOOTSTRAP_USER; do
  status=0
  env -u PORT -u XDG_DATA_HOME -u STATE_DIRECTORY PIXORASERVER_PORT=0 PIXORASERVER_LISTEN=127.0.0.1 \
    PIXORASERVER_DATA_DIR="$work/data3" HOME="$work/home" "$name=$work/caf$(printf '\351')" \
    timeout 10 "$bin" >"$work/utf8.out" 2>"$work/utf8.err" || status=$?
  [ "$status" -eq 1 ] || fail "$name not UTF-8: exit status $status"
  grep -qxF "error: $name is not valid UTF-8" "$work/utf8.err" || fail "$name not UTF-8: $(cat "$work/utf8.err")"
done
[ ! -e "$work/home" ] || fail "a start with a value that is not UTF-8 made the default data directory"

# --- an origin that no browser sends ends the start (passkeys would refuse every request) ---
for origin in "https://photos.example.com/" "https://photos.example.com/app" "photos.example.com" \
  "https://photos.example.com?x" "https://user@photos.example.com" "https://" ""; do
  status=0
  env -u PORT PIXORASERVER_PORT=0 PIXORASERVER_ORIGIN="$origin" PIXORASERVER_LISTEN=127.0.0.1 \
    PIXORASERVER_DATA_DIR="$work/data3" timeout 10 "$bin" >"$work/origin.out" 2>"$work/origin.err" || status=$?
  [ "$status" -eq 1 ] || fail "origin '$origin': exit status $status"
  grep -qxF "error: PIXORASERVER_ORIGIN is not an origin (scheme://host or scheme://host:port): $origin" \
    "$work/origin.err" || fail "origin '$origin': $(cat "$work/origin.err")"
done
for origin in "https://photos.example.com" "http://localhost:8080" "https://[::1]:8443"; do
  start origin PIXORASERVER_ORIGIN="$origin"
  stop
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all end-to-end checks passed"
