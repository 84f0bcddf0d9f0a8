#!/usr/bin/env bash
# pixoraserver-mcp-token on a real library: a token comes out only for a known user and for
# the scopes the MCP endpoint knows; anything else is refused and stores nothing.
#
#   e2e_mcp_token.sh <pixoraserver> <pixoraserver-mcp-token>
set -euo pipefail

bin=${1:?usage: e2e_mcp_token.sh <pixoraserver> <token program>}
mint=${2:?}
command -v sqlite3 >/dev/null || { echo "sqlite3 not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_begin pixoraserver-e2e-mcp-token

# The library with its bootstrap account, then the server is stopped.
start_server "$bin" server PIXORASERVER_DATA_DIR="$work/data" PIXORASERVER_BOOTSTRAP_USER=alice
kill -TERM "$pid"
wait "$pid" || fail "server exit status $?"
pid=""

tokens() { sqlite3 "$work/data/pixora.sqlite" "SELECT COUNT(*) FROM device_tokens WHERE kind = 'mcp'"; }

# Scopes the endpoint reads as the operator meant: accepted.
for scopes in read read,write; do
  out=$("$mint" "$work/data" alice "$scopes") || fail "scopes '$scopes': refused"
  [[ "$out" =~ ^[0-9a-f]{64}$ ]] || fail "scopes '$scopes': printed '$out'"
done
[ "$(tokens)" = 2 ] || fail "tokens stored: $(tokens)"

# Scopes that would silently give less (or other) than asked: refused, nothing stored.
for scopes in "read, write" "read,wirte" "write" "" "admin" "read,write,admin" "READ"; do
  status=0
  "$mint" "$work/data" alice "$scopes" >"$work/mint.out" 2>"$work/mint.err" || status=$?
  [ "$status" -eq 2 ] || fail "scopes '$scopes': exit status $status"
  [ ! -s "$work/mint.out" ] || fail "scopes '$scopes': printed $(cat "$work/mint.out")"
  grep -qxF "error: scopes must be \"read\" or \"read,write\": $scopes" "$work/mint.err" ||
    fail "scopes '$scopes': $(cat "$work/mint.err")"
done
[ "$(tokens)" = 2 ] || fail "tokens stored after refusals: $(tokens)"

# Standard output that takes nothing: a failure, and no live token that nobody holds.
status=0
"$mint" "$work/data" alice read >/dev/full 2>"$work/mint.err" || status=$?
[ "$status" -eq 1 ] || fail "unwritable output: exit status $status"
grep -qxF "error: the token could not be written to standard output" "$work/mint.err" ||
  fail "unwritable output: $(cat "$work/mint.err")"
live=$(sqlite3 "$work/data/pixora.sqlite" "SELECT COUNT(*) FROM device_tokens WHERE kind = 'mcp' AND revoked_at IS NULL")
[ "$live" = 2 ] || fail "live tokens after unwritable output: $live"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all mcp-token checks passed"
