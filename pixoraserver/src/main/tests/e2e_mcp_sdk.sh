#!/usr/bin/env bash
# The official MCP SDK's Client against the real server: a library seeded for alice, MCP
# tokens from pixoraserver-mcp-token, then the SDK connects, lists the tools and calls all
# five (a "read" token lists three and is refused the write).
#
#   e2e_mcp_sdk.sh <pixoraserver> <pixoraserver_seed_push> <pixoraserver-mcp-token> <SDK node dir>
set -euo pipefail

bin=${1:?usage: e2e_mcp_sdk.sh <pixoraserver> <seed> <token program> <node dir>}
seed=${2:?}
mint=${3:?}
node_dir=${4:?}
here=$(dirname "${BASH_SOURCE[0]}")

source "$here/e2e_lib.sh"
e2e_begin pixoraserver-e2e-mcp

item() {
  printf '{"table":"items","row":{"id":"%s","owner":"alice","scope":"user/alice","rev":0,"kind":"photo",' "$1"
  printf '"taken_at":%s,"tz_offset_min":null,"filename":"%s.jpg","orig_hash":"%s",' "$2" "$1" "$(printf '1%.0s' {1..64})"
  printf '"avif_hash":null,"mkv_hash":null,"thumb_hash":null,"preview_hash":null,"placehash":"abcd",'
  printf '"width":null,"height":null,"duration_ms":null,"lat":null,"lon":null,"camera":null,"caption":"%s",' "$3"
  printf '"favorite":false,"rotation":0,"deleted_at":null}}'
}
{
  printf '{"schema":1,"scope":"user/alice","changes":['
  printf '{"idem_key":"k1","row":%s},' "$(item p1 1700000100 'Beach day')"
  printf '{"idem_key":"k2","row":%s},' "$(item p2 1700000200 'beaches at dusk')"
  printf '{"idem_key":"k3","row":%s},' "$(item p3 1700000300 'city')"
  printf '{"idem_key":"k4","row":{"table":"albums","row":{"id":"alb1","owner":"alice","title":"Trip",'
  printf '"scope":"user/alice","rev":0,"deleted_at":null}}}'
  printf ']}'
} >"$work/push.json"
"$seed" "$work/data" alice "$work/push.json" || { echo "seeding failed" >&2; exit 1; }

start_server "$bin" server PIXORASERVER_DATA_DIR="$work/data" PIXORASERVER_BOOTSTRAP_USER=alice LOG_LEVEL=debug
write_token=$("$mint" "$work/data" alice read,write)
read_token=$("$mint" "$work/data" alice read)
[[ "$write_token" =~ ^[0-9a-f]{64}$ ]] || fail "token: '$write_token'"
"$mint" "$work/data" nobody read 2>/dev/null && fail "a token for an unknown user"

# The SDK resolves its package from the script's own folder.
cp "$here/mcp_sdk_client.mjs" "$node_dir/pixoraserver_sdk_client.mjs"
run_sdk() {
  node "$node_dir/pixoraserver_sdk_client.mjs" "http://127.0.0.1:$port/mcp" "$1" "$2" >"$work/$2.out" 2>"$work/$2.err" ||
    { cat "$work/$2.err" >&2; fail "SDK client ($2) failed"; }
  cat "$work/$2.out"
}
expect_line() {
  grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line '$2'"
}

run_sdk "$write_token" write
expect_line write 'server pixoraserver 0.2.0'
expect_line write 'capabilities {"tools":{"listChanged":false}}'
expect_line write 'tools search_photos,list_albums,get_photo_info,create_album,add_to_album'
grep -q '^search_photos ok {"items":\[{"camera":null,"caption":"beaches at dusk",.*"id":"p2".*"id":"p1"' "$work/write.out" ||
  fail "write: search"
expect_line write 'list_albums ok [{"id":"alb1","items":0,"scope":"user/alice","title":"Trip"}]'
grep -q '^get_photo_info ok {"camera":null,"caption":"beaches at dusk",.*"id":"p2"' "$work/write.out" || fail "write: info"
grep -qE '^create_album ok \{"album_id":"[0-9a-f-]{36}"\}$' "$work/write.out" || fail "write: create"
expect_line write 'add_to_album ok {"ok":true}'
grep -qE '^list_albums ok \[\{"id":"[0-9a-f-]{36}","items":1,"scope":"user/alice","title":"From the SDK"\},\{"id":"alb1"' \
  "$work/write.out" || fail "write: albums after"

run_sdk "$read_token" read
expect_line read 'tools search_photos,list_albums,get_photo_info'
expect_line read 'create_album error "token lacks the write scope"'

# No token reaches the log.
for t in "$write_token" "$read_token"; do
  grep -qF "$t" "$work/server.err" && fail "a token in the server log"
done

kill "$pid"; wait "$pid" || true; pid=""
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "ok"
