#!/usr/bin/env bash
# Shared albums, invitations and user administration end to end: seeds the administrator's
# album into a private data directory, starts the real server on 127.0.0.1 at
# LOG_LEVEL=debug and walks through creating, sharing, inviting, redeeming, resetting,
# revoking and deleting with curl, comparing the answers byte for byte. Then no log line
# may carry an invitation token, a one-time password or a bearer token.
#
#   e2e_share.sh <path to pixoraserver> <path to pixoraserver_seed_push>
set -euo pipefail

bin=${1:?usage: e2e_share.sh <pixoraserver binary> <seed binary>}
seed=${2:?usage: e2e_share.sh <pixoraserver binary> <seed binary>}
command -v curl >/dev/null || { echo "curl not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_begin pixoraserver-e2e-share

# --- the administrator's album with two photos, in "user/admin" ---
item() {
  printf '{"table":"items","row":{"id":"%s","owner":"admin","scope":"user/admin","rev":0,"kind":"photo",' "$1"
  printf '"taken_at":1700000000,"tz_offset_min":null,"filename":"%s.jpg","orig_hash":"%s",' "$1" "$2"
  printf '"avif_hash":null,"mkv_hash":null,"thumb_hash":null,"preview_hash":null,"placehash":"abcd",'
  printf '"width":null,"height":null,"duration_ms":null,"lat":null,"lon":null,"camera":null,"caption":null,'
  printf '"favorite":false,"rotation":0,"deleted_at":null}}'
}
entry() {
  printf '{"table":"album_items","row":{"album_id":"alb1","item_id":"%s","added_by":"admin",' "$1"
  printf '"added_at":1700000100,"scope":"user/admin","rev":0,"deleted_at":null}}'
}
{
  printf '{"schema":1,"scope":"user/admin","changes":['
  printf '{"idem_key":"k1","row":%s},' "$(item p1 "$(printf '1%.0s' {1..64})")"
  printf '{"idem_key":"k2","row":%s},' "$(item p2 "$(printf '2%.0s' {1..64})")"
  printf '{"idem_key":"k3","row":{"table":"albums","row":{"id":"alb1","owner":"admin","title":"Trip",'
  printf '"scope":"user/admin","rev":0,"deleted_at":null}}},'
  printf '{"idem_key":"k4","row":%s},' "$(entry p1)"
  printf '{"idem_key":"k5","row":%s}' "$(entry p2)"
  printf ']}'
} >"$work/push.json"
"$seed" "$work/data" admin "$work/push.json" || { echo "seeding failed" >&2; exit 1; }

# --- start with the bootstrap administrator ---
start_server "$bin" server PIXORASERVER_DATA_DIR="$work/data" PIXORASERVER_BOOTSTRAP_USER=admin LOG_LEVEL=debug
admin_password=$(bootstrap_password server)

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
# sign_in <name> <password> -> sets token
token=""
sign_in() {
  call POST /api/auth/login "{\"username\":\"$1\",\"password\":\"$2\",\"device_name\":\"e2e\"}"
  [ "$code" = 200 ] || fail "sign-in of $1: $code $body"
  token=${body:10:64}
}
# one-time password answer for <name> -> sets password
password=""
password_answer() {
  [ "$code" = 200 ] || fail "$2: status $code ($body)"
  if [[ "$body" =~ ^\{\"password\":\"([abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789]{24})\",\"username\":\"$1\"\}$ ]]; then
    password=${BASH_REMATCH[1]}
  else
    fail "$2: body '$body'"
    password=""
  fi
}

sign_in admin "$admin_password"
admin_token=$token

# --- the administrator creates alice, who signs in with her one-time password ---
call POST /api/admin/users '{"username":"alice"}' "$admin_token"
password_answer alice "create alice"
alice_password=$password
call POST /api/admin/users '{"username":"alice"}' "$admin_token"
expect "create alice again" 400 '{"code":"invalid_request","message":"username already exists"}'
sign_in alice "$alice_password"
alice_token=$token

call GET /api/admin/users '' "$alice_token"
expect "alice lists users" 403 '{"code":"forbidden","message":"admin only"}'
call GET /api/admin/users '' "$admin_token"
[ "$code" = 200 ] || fail "list users: $code"
[[ "$body" =~ ^\{\"users\":\[\{\"created_at\":[0-9]+,\"is_admin\":true,\"username\":\"admin\"\},\{\"created_at\":[0-9]+,\"is_admin\":false,\"username\":\"alice\"\}\]\}$ ]] ||
  fail "list users: body '$body'"

# --- share, invite as viewer, redeem ---
call POST /api/albums/alb1/invite '{"role":"viewer"}' "$admin_token"
expect "invite before sharing" 403 '{"code":"forbidden","message":"only the album owner can invite"}'
call POST /api/albums/alb1/share '' "$alice_token"
expect "alice shares the admin's album" 403 '{"code":"forbidden","message":"only the album owner can share it"}'
call POST /api/albums/alb1/share '' "$admin_token"
expect "share" 200 '{"scope":"album/alb1"}'
call POST /api/albums/alb1/invite '{"role":"Viewer"}' "$admin_token"
expect "invite with a capital" 400 '{"code":"invalid_request","message":"bad invite role"}'
call POST /api/albums/alb1/invite '{"role":"viewer"}' "$admin_token"
[[ "$body" =~ ^\{\"token\":\"[0-9a-f]{64}\"\}$ ]] || fail "invite: $code '$body'"
invite=${body:10:64}
call POST "/api/invites/$invite/redeem" '' "$alice_token"
expect "redeem" 200 '{"album_id":"alb1","scope":"album/alb1"}'
call POST "/api/invites/$invite/redeem" '' "$alice_token"
expect "redeem again" 403 '{"code":"forbidden","message":"invite is no longer valid"}'
call POST "/api/invites/${invite^^}/redeem" '' "$alice_token"
expect "redeem in upper case" 404 '{"code":"not_found","message":"invite"}'
call POST /api/albums/alb1/revoke '{"username":"admin"}' "$alice_token"
expect "a viewer revokes" 403 '{"code":"forbidden","message":"only the album owner can revoke"}'

# --- reset alice's password: the old one fails, the new one signs in, her token lives ---
call POST /api/admin/users/alice/reset '' "$admin_token"
password_answer alice "reset alice"
alice_password2=$password
sign_in alice "$alice_password2"
alice_token2=$token
call POST /api/auth/login "{\"username\":\"alice\",\"password\":\"$alice_password\",\"device_name\":\"e2e\"}"
expect "old password" 401 '{"code":"unauthorized","message":"bad credentials"}'
call POST /api/auth/revoke '{}' "$alice_token"
expect "alice's token after the reset" 400 '{"code":"invalid_request","message":"bad revoke body"}'

# --- revoke alice from the album, then delete her ---
call POST /api/albums/alb1/revoke '' "$admin_token"
expect "revoke without a body" 400 '{"code":"invalid_request","message":"bad revoke body"}'
call POST /api/albums/alb1/revoke '{"username":"alice"}' "$admin_token"
expect "revoke alice" 200 '{"ok":true}'
call DELETE /api/admin/users/admin '' "$admin_token"
expect "delete oneself" 400 '{"code":"invalid_request","message":"cannot delete your own account"}'
call DELETE /api/admin/users/alice '' "$admin_token"
expect "delete alice" 200 '{"deleted":"alice"}'
call DELETE /api/admin/users/alice '' "$admin_token"
expect "delete alice again" 404 '{"code":"not_found","message":"user"}'
for t in "$alice_token" "$alice_token2"; do
  call POST /api/auth/revoke '{}' "$t"
  expect "alice's token after deletion" 401 '{"code":"unauthorized","message":"unknown or revoked token"}'
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status after SIGTERM: $status"

# --- no secret in any log line ---
grep -q '"level":"debug"' "$work/server.err" || fail "no debug lines logged at LOG_LEVEL=debug"
grep -q '/api/invites/' "$work/server.err" || fail "the redeem requests were not logged"
for secret in "$invite" "${invite^^}" "$alice_password" "$alice_password2" "$admin_password" \
  "$admin_token" "$alice_token" "$alice_token2"; do
  if grep -qF -- "$secret" "$work/server.err"; then fail "a log line carries a secret"; fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all shared-album and administration checks passed"
