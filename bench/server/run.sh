#!/usr/bin/env bash
# Server benchmark: wrk on loopback against the real pixoraserver, each case beside a
# reference that does the same work without HTTP in the same run.
#   bearer: POST /api/auth/revoke of an unknown hash with a live token (one token lookup and
#           one revoke statement per request) against the same two SQLite statements in a
#           C++ loop on as many threads as wrk has connections;
#   login:  password sign-in of 16 users at concurrency 16 against 16 threads calling
#           argon2_verify on a hash of the same parameters; with the server's peak RSS.
#
#   bench/server/run.sh [BUILD_DIR]     (default: build; needs pixoraserver and bench_server)
#   DURATION=5 ROUNDS=3 CONNECTIONS=16 bench/server/run.sh
# The cases alternate with their references ROUNDS times; the best round of each is kept.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
server="$build/pixoraserver"
helper="$build/bench/server/bench_server"
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-16}

command -v wrk >/dev/null || { echo "wrk not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
for f in "$server" "$helper"; do
  [ -x "$f" ] || { echo "$f not found: build the pixoraserver and bench_server targets first" >&2; exit 1; }
done

base=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$base/pixora-server-bench.XXXXXX")
chmod 700 "$work"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

token=$("$helper" setup "$work/data")

PIXORASERVER_PORT=0 PIXORASERVER_LISTEN=127.0.0.1 PIXORASERVER_DATA_DIR="$work/data" LOG_LEVEL=warn \
  "$server" >"$work/server.out" 2>"$work/server.err" &
pid=$!
port=""
for _ in $(seq 1 200); do
  line=$(grep -m1 '^pixoraserver: listening on ' "$work/server.err" || true)
  if [ -n "$line" ]; then port=${line##*:}; break; fi
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/server.err" >&2; echo "server did not start" >&2; exit 1; }

cat >"$work/bearer.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"token_hash":"$(printf '0%.0s' $(seq 1 64))"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$work/login.lua" <<'LUA'
-- One user per thread (and one connection per thread): no two sign-ins of a name overlap.
local counter = 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end
function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = string.format('{"username":"bench%02d","password":"bench-password-%02d","device_name":"bench"}',
                           id % 16, id % 16)
end
LUA

# wrk_rate <threads> <connections> <script>: requests/s; warns on non-2xx answers.
wrk_rate() {
  local out
  out=$(wrk -t"$1" -c"$2" -d"${duration}s" -s "$3" "http://127.0.0.1:$port/api/auth/${4}")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $(grep Non-2xx <<<"$out")" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0) ? b : a }'; }

bearer_ours=0; bearer_ref=0; login_ours=0; login_ref=0; ref_rss=0
wrk_threads=$((connections < 4 ? connections : 4))
for _ in $(seq 1 "$rounds"); do
  bearer_ours=$(best "$bearer_ours" "$(wrk_rate "$wrk_threads" "$connections" "$work/bearer.lua" revoke)")
  read -r rate _ < <("$helper" bearer "$work/data" "$token" "$connections" "$duration")
  bearer_ref=$(best "$bearer_ref" "$rate")
  login_ours=$(best "$login_ours" "$(wrk_rate 16 16 "$work/login.lua" login)")
  read -r rate rss < <("$helper" argon2 16 "$duration")
  login_ref=$(best "$login_ref" "$rate")
  ref_rss=$rss
done
server_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-44s %12s %12s %7s\n' case pixoraserver reference ratio
printf '%-44s %12.0f %12.0f %7s   (target >= 0.80)\n' "bearer requests/s (c=$connections)" \
  "$bearer_ours" "$bearer_ref" "$(ratio "$bearer_ours" "$bearer_ref")"
printf '%-44s %12.1f %12.1f %7s   (target >= 0.90)\n' "password sign-ins/s (c=16)" \
  "$login_ours" "$login_ref" "$(ratio "$login_ours" "$login_ref")"
printf '%-44s %12s %12s %7s\n' "peak RSS KiB (server / argon2 threads)" "$server_rss" "$ref_rss" \
  "$(ratio "$server_rss" "$ref_rss")"
