#!/usr/bin/env bash
# Who reads which blob, end to end: the real server on 127.0.0.1 and curl. Alice uploads a
# photo and shares it in an album with carol and dave; bob, carol and dave then try every
# way in, and each cell of the table (caller × request) must answer exactly as written.
# Among them the two ways a hash alone used to open a blob: naming someone else's hash in an
# item of one's own, and doing so after being removed from the album.
#
#   e2e_access.sh <path to pixoraserver>
set -euo pipefail

bin=${1:?usage: e2e_access.sh <pixoraserver binary>}
command -v curl >/dev/null || { echo "curl not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v sha256sum >/dev/null || { echo "sha256sum not found" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_begin pixoraserver-e2e-access

start_server "$bin" server PIXORASERVER_DATA_DIR="$work/data" PIXORASERVER_BOOTSTRAP_USER=admin
admin_password=$(bootstrap_password server)

# call <method> <path> <body file or text> [token] -> sets code and body
code=""; body=""
call() {
  local auth=() data=(--data-binary "$3")
  [ -n "${4:-}" ] && auth=(-H "Authorization: Bearer $4")
  [ -f "$3" ] && data=(--data-binary "@$3")
  code=$(curl -sS -o "$work/body" -w '%{http_code}' -X "$1" "${auth[@]}" \
    -H 'Content-Type: application/json' "${data[@]}" "http://127.0.0.1:$port$2")
  body=$(tr -d '\0' <"$work/body")
}
sign_in() {
  call POST /api/auth/login "{\"username\":\"$1\",\"password\":\"$2\",\"device_name\":\"e2e\"}"
  [ "$code" = 200 ] || { echo "sign-in of $1: $code $body" >&2; exit 1; }
  printf '%s' "${body:10:64}"
}
# new_user <name> -> prints a token of the new account
new_user() {
  call POST /api/admin/users "{\"username\":\"$1\"}" "$admin_token"
  [[ "$body" =~ \"password\":\"([^\"]{24})\" ]] || { echo "create $1: $code $body" >&2; exit 1; }
  sign_in "$1" "${BASH_REMATCH[1]}"
}
# push_item <user> <token> <item id> [more changes] -> the push answer must accept everything
push_item() {
  local row
  row=$(printf '{"id":"%s","owner":"%s","scope":"user/%s","rev":0,"kind":"photo","taken_at":1700000000,' "$3" "$1" "$1")
  row+=$(printf '"tz_offset_min":null,"filename":"p.jpg","orig_hash":"%s","avif_hash":null,"mkv_hash":null,' "$hash")
  row+='"thumb_hash":null,"preview_hash":null,"placehash":"abcd","width":null,"height":null,"duration_ms":null,'
  row+='"lat":null,"lon":null,"camera":null,"caption":null,"favorite":false,"rotation":0,"deleted_at":null}'
  call POST /api/sync/push "{\"schema\":1,\"scope\":\"user/$1\",\"changes\":[{\"idem_key\":\"k1\",\"row\":{\"table\":\"items\",\"row\":$row}}${4:-}]}" "$2"
  [ "$code" = 200 ] && [[ "$body" == *'"rejected":[]}' ]] || fail "push of $3 by $1: $code $body"
}

admin_token=$(sign_in admin "$admin_password")
alice=$(new_user alice); bob=$(new_user bob); carol=$(new_user carol); dave=$(new_user dave)

# --- alice's photo: uploaded, in her album "a1", shared with carol and dave as viewers ---
head -c 70000 /dev/urandom >"$work/photo"
hash=$(sha256sum "$work/photo" | cut -d' ' -f1)
call PUT "/api/blobs/$hash?class=orig&offset=0&done=1" "$work/photo" "$alice"
[ "$body" = '{"done":true}' ] || fail "alice's upload: $code $body"
entry='{"idem_key":"k2","row":{"table":"albums","row":{"id":"a1","owner":"alice","title":"Trip","scope":"user/alice","rev":0,"deleted_at":null}}},'
entry+='{"idem_key":"k3","row":{"table":"album_items","row":{"album_id":"a1","item_id":"p1","added_by":"alice","added_at":1700000100,"scope":"user/alice","rev":0,"deleted_at":null}}}'
push_item alice "$alice" p1 ",$entry"
call POST /api/albums/a1/share '' "$alice"
[ "$code" = 200 ] || fail "share: $code $body"
for member in "$carol" "$dave"; do
  call POST /api/albums/a1/invite '{"role":"viewer"}' "$alice"
  invite=${body:10:64}
  call POST "/api/invites/$invite/redeem" '' "$member"
  [ "$code" = 200 ] || fail "redeem: $code $body"
done

no_such='{"code":"not_found","message":"no such blob"}'
# cell <what> <token> <expected status>: GET of alice's photo; 200 must carry her bytes
cell() {
  call GET "/api/blobs/$hash" '' "$2"
  [ "$code" = "$3" ] || { fail "$1: status $code, wanted $3"; return; }
  if [ "$3" = 200 ]; then
    cmp -s "$work/body" "$work/photo" || fail "$1: not alice's bytes"
  elif [ "$3" = 404 ]; then
    [ "$body" = "$no_such" ] || fail "$1: body '$body'"
  fi
}

cell "alice reads her photo" "$alice" 200
cell "carol, a member, reads it" "$carol" 200
cell "dave, a member, reads it" "$dave" 200
cell "bob, a stranger, does not" "$bob" 404
cell "no token" "" 401

# --- the hash claim: bob names alice's hash in an item of his own ---
push_item bob "$bob" b1
cell "bob after naming alice's hash" "$bob" 404
# ... and stages junk under it, then commits it and commits nothing: neither is possession
call PUT "/api/blobs/$hash?class=orig&offset=0&done=1" "junk" "$bob"
[ "$code" = 400 ] || fail "bob's junk commit: $code $body"
call PUT "/api/blobs/$hash?class=orig&offset=0&done=1" "" "$bob"
[ "$code" = 404 ] || fail "bob's empty commit: $code $body"
cell "bob after committing junk" "$bob" 404

# --- the revoked member: carol is removed, then names the hash herself ---
call POST /api/albums/a1/revoke '{"username":"carol"}' "$alice"
[ "$code" = 200 ] || fail "revoke carol: $code $body"
cell "carol after the revoke" "$carol" 404
push_item carol "$carol" c1
cell "carol after naming the hash" "$carol" 404
cell "dave, still a member" "$dave" 200
cell "alice still" "$alice" 200

# --- the owner cannot leave her album ownerless ---
call POST /api/albums/a1/revoke '{"username":"alice"}' "$alice"
[ "$code" = 400 ] && [ "$body" = '{"code":"invalid_request","message":"the album owner cannot revoke their own membership"}' ] ||
  fail "alice revokes herself: $code $body"
cell "dave after alice's refused self-revoke" "$dave" 200

# --- bob sends the real bytes: that is possession, and his item reads it ---
call PUT "/api/blobs/$hash?class=orig&offset=0&done=1" "$work/photo" "$bob"
[ "$body" = '{"done":true}' ] || fail "bob's real upload: $code $body"
cell "bob after uploading the bytes" "$bob" 200

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all access checks passed"
