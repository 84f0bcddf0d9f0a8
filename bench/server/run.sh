#!/usr/bin/env bash
# Server benchmark: wrk on loopback against the real pixoraserver, each case beside a
# reference that does the same work without HTTP in the same run.
#   bearer: POST /api/auth/revoke of another live token of the same user, a different one each
#           request, as a user signs a device out (the token check of the caller's bearer, the
#           look-up of the token and its revocation) against the same calls in a C++ loop on as
#           many threads as wrk has connections, revoking tokens of the same kind; the tokens
#           are made live again before each case. Beside it, for the cost of the HTTP path: the
#           revoke of an unknown hash (token check and one look-up, no write) against the same
#           calls, and an unknown route (no token check, no handler: HTTP alone);
#   login:  password sign-in of 16 users at concurrency 16 against 16 threads calling
#           argon2_verify on a hash of the same parameters; with the server's peak RSS.
#   push:   POST /api/sync/push of one new item per request (unique ids and idem keys) against
#           the same store calls (token lookup, push) in a C++ loop;
#   changes: POST /api/sync/changes of a 500-row page against the same token lookup and pull
#           (with the answer written as JSON) in a C++ loop;
#   p99 of push and changes while 0, 8, 15 and 24 notify polls of another user wait (every
#           push wakes them; they look and wait again);
#   wake:   p50/p99 from a push to the answers of 100 waiting polls (25 per user, 4 users);
#   blobs:  GET /api/blobs/{hash} of a 100 MiB and a 16 KiB blob against nginx serving the
#           same files (sendfile on), MB/s and requests/s;
#   slow:   GETs of the 16 KiB blob, 20 a second, while 200 uploads trickle a body byte every
#           5 s (most with a garbage token) and 32 pace 1.5 KB/s into a 16 MiB body, against
#           the same GETs alone: how many are answered, and their p99.
#
#   bench/server/run.sh [BUILD_DIR]     (default: build; needs pixoraserver and bench_server)
#   DURATION=5 ROUNDS=3 CONNECTIONS=16 bench/server/run.sh
#   CASES="auth polls" bench/server/run.sh   (any of auth sync polls wake blobs slow; default all)
# The cases alternate with their references ROUNDS times; the best round of each is kept, and
# the sign-in and revoke cases also print their figures and ratios over the rounds as min-max.
#   REVOKE_TOKENS=N: live tokens made for the revoke case (default 100000 per second of DURATION)
#   CLIENT_CPUS=LIST: wrk on those cores, apart from the server and the references (which run
#           on the cores the script was given): taskset -c 0-3 env CLIENT_CPUS=4-5 bench/server/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
server="$build/pixoraserver"
helper="$build/bench/server/bench_server"
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-16}
cases=" ${CASES:-auth sync polls wake blobs slow} "
want() { [[ $cases == *" $1 "* ]]; }

# shellcheck source=bench/lib/server.sh
. bench/lib/server.sh
bench_setup server-bench "$server" "$helper"

read -r token token1 token2 token3 token4 big small < <("$helper" setup "$work/data")
revoke_tokens=${REVOKE_TOKENS:-$((100000 * duration))}
want auth && "$helper" tokens "$work/data" "$revoke_tokens" >/dev/null

bench_start_server

cat >"$work/bearer.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"token_hash":"$(printf '0%.0s' $(seq 1 64))"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$work/revoke.lua" <<LUA
-- Thread t of T revokes the tokens t, t + T, t + 2T, ... of the ones "tokens" made live
-- (args: T and their count); past the last, an unknown hash, with a warning.
local counter = 0
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
function init(args)
  threads = tonumber(args[1])
  pool = tonumber(args[2])
  n = tid - threads
end
function request()
  n = n + threads
  local hash = string.rep("0", 64)
  if n < pool then hash = string.format("%064x", n)
  elseif n < pool + threads then io.stderr:write("warning: wrk revoked every live token: make more\\n") end
  return wrk.format("POST", "/api/auth/revoke",
                    {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"},
                    '{"token_hash":"' .. hash .. '"}')
end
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

cat >"$work/push.lua" <<LUA
-- One new item per request; ids unique per run (args[1]), thread and request.
local counter = 0
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
function init(args)
  prefix = args[1] or "w"
  n = 0
end
function request()
  n = n + 1
  local id = string.format("%s-%d-%d", prefix, tid, n)
  local body = string.format('{"schema":1,"scope":"user/bench00","changes":[{"idem_key":"%s","row":{"table":"items","row":{"id":"%s","owner":"bench00","scope":"user/bench00","rev":0,"kind":"photo","taken_at":1700000000,"orig_hash":"$(printf '1%.0s' $(seq 1 64))","placehash":"abcd"}}}]}', id, id)
  return wrk.format("POST", "/api/sync/push",
                    {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"}, body)
end
LUA
cat >"$work/changes.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"schema":1,"scope":"user/bench00","table":"items","since_rev":0,"limit":500}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$work/get.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA

# wrk_rate <threads> <connections> <script>: requests/s; warns on non-2xx answers.
wrk_rate() {
  local out
  out=$(wrk -t"$1" -c"$2" -d"${duration}s" -s "$3" "http://127.0.0.1:$port/api/auth/${4}")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $(grep Non-2xx <<<"$out")" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
# round <case> <ours> <reference>: one round's figures, on stderr.
round() { awk -v c="$1" -v a="$2" -v b="$3" 'BEGIN { printf "round: %s %s / %s = %.2f\n", c, a, b, (b > 0 ? a / b : 0) }' >&2; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0) ? b : a }'; }

# range <figures...>: "min-max".
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
# ratios <ours...> -- <references...>: each round's ratio.
ratios() {
  local -a a=() b=()
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  for i in "${!a[@]}"; do awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN { printf "%.2f\n", (y > 0 ? x / y : 0) }'; done
}

bearer_ours=0; bearer_ref=0; login_ours=0; login_ref=0; ref_rss=0
r_bearer=(); r_bearer_ref=(); r_unknown=(); r_unknown_ref=(); r_floor=(); r_login=(); r_login_ref=()
wrk_threads=$((connections < 4 ? connections : 4))
want auth && for _ in $(seq 1 "$rounds"); do
  ours=$(wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" -s "$work/revoke.lua" \
           "http://127.0.0.1:$port/api/auth/revoke" -- "$wrk_threads" "$revoke_tokens" | awk '/^Requests\/sec:/ {print $2}')
  revoked=$("$helper" tokens "$work/data" "$revoke_tokens")
  read -r rate _ < <("$helper" bearer "$work/data" "$token" "$connections" "$duration" "$revoke_tokens")
  ref_revoked=$("$helper" tokens "$work/data" "$revoke_tokens")
  echo "round: revoked by the server $revoked, by the reference $ref_revoked (of $revoke_tokens)" >&2
  round "bearer" "$ours" "$rate"
  r_bearer+=("$ours"); r_bearer_ref+=("$rate")
  bearer_ours=$(best "$bearer_ours" "$ours")
  bearer_ref=$(best "$bearer_ref" "$rate")
  ours=$(wrk_rate "$wrk_threads" "$connections" "$work/bearer.lua" revoke)
  read -r rate _ < <("$helper" bearer "$work/data" "$token" "$connections" "$duration")
  round "bearer, unknown hash" "$ours" "$rate"
  r_unknown+=("$ours"); r_unknown_ref+=("$rate")
  floor=$(wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" -s "$work/get.lua" \
            "http://127.0.0.1:$port/api/no-such-route" | awk '/^Requests\/sec:/ {print $2}')
  round "unknown route (HTTP alone) / unknown-hash reference" "$floor" "$rate"
  r_floor+=("$floor")
  read -r cpu0 < <(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$(wrk -t16 -c16 -d"${duration}s" -s "$work/login.lua" "http://127.0.0.1:$port/api/auth/login")
  read -r cpu1 < <(awk '{print $14 + $15}' "/proc/$pid/stat")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $(grep Non-2xx <<<"$out")" >&2; fi
  ours=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/ requests in / {print $1}' <<<"$out")
  read -r rate rss ref_ms < <("$helper" argon2 16 "$duration")
  read -r rate_cores _ cores_ms < <("$helper" argon2 "$(nproc)" "$duration")
  # CPU time per sign-in (the whole server's) and per verification: which of them had the
  # cores to themselves shows here, not in the rates.
  awk -v a="$cpu0" -v b="$cpu1" -v n="$n" -v t="$(getconf CLK_TCK)" -v r="$ref_ms" -v k="$rate_cores" -v c="$(nproc)" -v m="$cores_ms" \
    'BEGIN { printf "round: CPU ms per sign-in %.1f, per argon2_verify %.1f (16 threads), %.1f (%d threads: %s/s)\n", (n > 0 ? (b - a) * 1000 / t / n : 0), r, m, c, k }' >&2
  round "sign-in" "$ours" "$rate"
  r_login+=("$ours"); r_login_ref+=("$rate")
  login_ours=$(best "$login_ours" "$ours")
  login_ref=$(best "$login_ref" "$rate")
  ref_rss=$rss
done
server_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
if want auth; then
  printf '%-44s %24s %24s %12s\n' "over $rounds rounds (min-max)" pixoraserver reference ratio
  printf '%-44s %24s %24s %12s\n' "revoke of a live token/s (c=$connections)" "$(range "${r_bearer[@]}")" \
    "$(range "${r_bearer_ref[@]}")" "$(range $(ratios "${r_bearer[@]}" -- "${r_bearer_ref[@]}"))"
  printf '%-44s %24s %24s %12s\n' "revoke of an unknown hash/s (c=$connections)" "$(range "${r_unknown[@]}")" \
    "$(range "${r_unknown_ref[@]}")" "$(range $(ratios "${r_unknown[@]}" -- "${r_unknown_ref[@]}"))"
  printf '%-44s %24s %24s %12s\n' "unknown route/s, HTTP alone (ref: unknown hash)" "$(range "${r_floor[@]}")" \
    "$(range "${r_unknown_ref[@]}")" "$(range $(ratios "${r_floor[@]}" -- "${r_unknown_ref[@]}"))"
  printf '%-44s %24s %24s %12s\n' "password sign-ins/s (c=16)" "$(range "${r_login[@]}")" \
    "$(range "${r_login_ref[@]}")" "$(range $(ratios "${r_login[@]}" -- "${r_login_ref[@]}"))"
fi

# wrk_run <threads> <connections> <script> <url> [args...]: the whole wrk output (with --latency).
wrk_run() {
  local t=$1 c=$2 script=$3 url=$4
  shift 4
  local out
  out=$(wrk -t"$t" -c"$c" -d"${duration}s" --latency -s "$script" "$url" -- "$@")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $url: $(grep Non-2xx <<<"$out")" >&2; fi
  echo "$out"
}
rate_of() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99_of() {  # in ms
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
        else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' <<<"$1"
}

push_ours=0; push_ref=0; changes_ours=0; changes_ref=0
want sync && for r in $(seq 1 "$rounds"); do
  push_ours=$(best "$push_ours" "$(rate_of "$(wrk_run "$wrk_threads" "$connections" "$work/push.lua" \
    "http://127.0.0.1:$port/api/sync/push" "w$r")")")
  read -r rate _ < <("$helper" push "$work/data" "$token" "$connections" "$duration")
  push_ref=$(best "$push_ref" "$rate")
  changes_ours=$(best "$changes_ours" "$(rate_of "$(wrk_run "$wrk_threads" "$connections" "$work/changes.lua" \
    "http://127.0.0.1:$port/api/sync/changes")")")
  read -r rate _ < <("$helper" changes "$work/data" "$token" "$connections" "$duration")
  changes_ref=$(best "$changes_ref" "$rate")
done

# p99 with waiting polls: bench04 watches its own scope, which never moves; every push
# wakes its polls, which look and wait again (and poll anew after their 25 s). A poll whose
# client has gone keeps its place until its wait ends, so the wake case below uses other users.
declare -A p99_push p99_changes
pollers=()
stop_pollers() {
  for p in "${pollers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pollers[@]}"; do wait "$p" 2>/dev/null || true; done
  pollers=()
}
trap 'stop_pollers; bench_cleanup' EXIT INT TERM
want polls && for k in 0 8 15 24; do
  stop_pollers
  for _ in $(seq 1 "$k"); do
    # The loop ends its poll in flight when stopped, so the next case starts without it.
    (c=""; trap '[ -n "$c" ] && kill "$c" 2>/dev/null; exit 0' TERM
     while :; do
       curl -s -o /dev/null -H "Authorization: Bearer $token4" \
         "http://127.0.0.1:$port/api/sync/notify?scopes=user/bench04&cursors=0" &
       c=$!
       wait "$c" || sleep 0.1
     done) &
    pollers+=($!)
  done
  sleep 1
  p99_push[$k]=$(p99_of "$(wrk_run "$wrk_threads" "$connections" "$work/push.lua" \
    "http://127.0.0.1:$port/api/sync/push" "p$k")")
  p99_changes[$k]=$(p99_of "$(wrk_run "$wrk_threads" "$connections" "$work/changes.lua" \
    "http://127.0.0.1:$port/api/sync/changes")")
done
stop_pollers

wake_p50=-; wake_p99=-
want wake && read -r wake_p50 wake_p99 < <("$helper" wake "$port" 5 "$token" "$token1" "$token2" "$token3")

# Blob downloads against nginx serving the same files.
big_ours=0; big_ref=0; small_ours=0; small_ref=0
if want blobs; then
nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/data/blobs/orig;
    default_type application/octet-stream;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
npid=$!
trap 'stop_pollers; kill $npid 2>/dev/null || true; bench_cleanup' EXIT INT TERM
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/$small" && break; sleep 0.05; done
for _ in $(seq 1 "$rounds"); do
  big_ours=$(best "$big_ours" "$(rate_of "$(wrk_run 4 4 "$work/get.lua" "http://127.0.0.1:$port/api/blobs/$big")")")
  big_ref=$(best "$big_ref" "$(rate_of "$(wrk_run 4 4 "$work/get.lua" "http://127.0.0.1:$nport/$big")")")
  small_ours=$(best "$small_ours" "$(rate_of "$(wrk_run "$wrk_threads" "$connections" "$work/get.lua" \
    "http://127.0.0.1:$port/api/blobs/$small")")")
  small_ref=$(best "$small_ref" "$(rate_of "$(wrk_run "$wrk_threads" "$connections" "$work/get.lua" \
    "http://127.0.0.1:$nport/$small")")")
done
kill "$npid" 2>/dev/null || true
fi

# Blob GETs alone and while 200 slow and 32 paced uploads hold connections open.
slow_ok=0 slow_sent=0 slow_p99=- slow_ref_ok=0 slow_ref_sent=0 slow_ref_p99=-
want slow && read -r slow_ref_ok slow_ref_sent slow_ref_p99 slow_ok slow_sent slow_p99 < <("$helper" slow "$port" "$token" "$small" "$duration")
mbps() { awk -v r="$1" 'BEGIN { printf "%.0f", r * 104857600 / 1000000 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-44s %12s %12s %7s\n' case pixoraserver reference ratio
printf '%-44s %12.0f %12.0f %7s   (target >= 0.80)\n' "bearer revokes/s (c=$connections)" \
  "$bearer_ours" "$bearer_ref" "$(ratio "$bearer_ours" "$bearer_ref")"
printf '%-44s %12.1f %12.1f %7s   (target >= 0.90)\n' "password sign-ins/s (c=16)" \
  "$login_ours" "$login_ref" "$(ratio "$login_ours" "$login_ref")"
printf '%-44s %12s %12s %7s\n' "peak RSS KiB (server / argon2 threads)" "$server_rss" "$ref_rss" \
  "$(ratio "$server_rss" "$ref_rss")"
printf '%-44s %12.0f %12.0f %7s   (target >= 0.70)\n' "push of one item/s (c=$connections)" \
  "$push_ours" "$push_ref" "$(ratio "$push_ours" "$push_ref")"
printf '%-44s %12.0f %12.0f %7s   (target >= 0.50)\n' "500-row changes pages/s (c=$connections)" \
  "$changes_ours" "$changes_ref" "$(ratio "$changes_ours" "$changes_ref")"
for k in 0 8 15 24; do
  printf '%-44s %12s %12s\n' "p99 ms push / changes, $k waiting polls" "${p99_push[$k]:--}" "${p99_changes[$k]:--}"
done
printf '%-44s %12s %12s %7s   (target p99 < 100 ms)\n' "wake latency ms p50 / p99 (100 polls)" "$wake_p50" "$wake_p99" ""
printf '%-44s %12s %12s %7s   (target >= 0.90)\n' "blob GET 100 MiB MB/s (c=4; ref nginx)" \
  "$(mbps "$big_ours")" "$(mbps "$big_ref")" "$(ratio "$big_ours" "$big_ref")"
printf '%-44s %12.0f %12.0f %7s   (target >= 0.40)\n' "blob GET 16 KiB requests/s (c=$connections; nginx)" \
  "$small_ours" "$small_ref" "$(ratio "$small_ours" "$small_ref")"
printf '%-44s %12s %12s %7s   (target: all answered, p99 < 100 ms)\n' "GETs answered / p99 ms, slow uploads (ref alone)" \
  "$slow_ok/$slow_sent $slow_p99" "$slow_ref_ok/$slow_ref_sent $slow_ref_p99" ""
