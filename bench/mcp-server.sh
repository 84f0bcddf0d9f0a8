#!/usr/bin/env bash
# MCP endpoint benchmark: wrk on loopback against the real pixoraserver over a library of
# 100,000 items, POST /mcp "tools/call" of search_photos (text "beach", kind photo, limit 50)
# against POST /api/sync/changes of a 50-row items page: same server, same device token,
# same run, 1 and 16 connections. Also times the bare search query in-process (no HTTP, no
# token lookup) as the tool runs it (the text judged row by row on the items read newest
# first) and through the full-text index, and the index's part alone. Prints requests/s,
# p99 and the ratios.
#
#   bench/mcp-server.sh [BUILD_DIR]       (default: build; needs pixoraserver and bench_mcp_server)
#   DURATION=10 ROUNDS=1 ITEMS=100000 bench/mcp-server.sh
# Target: search at >= 0.8x the changes endpoint at 1 connection; 16 connections are shown
# apart. (The token lookup writes a token's last use at most once a second, so requests do not
# queue for the database's write lock.)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
server="$build/pixoraserver"
helper="$build/bench/mcp-server/bench_mcp_server"
duration=${DURATION:-10}
rounds=${ROUNDS:-1}
items=${ITEMS:-100000}

# shellcheck source=bench/lib/server.sh
. bench/lib/server.sh
bench_setup mcp-bench "$server" "$helper"

echo "seeding $items items ..." >&2
token=$("$helper" setup "$work/data" "$items")

bench_start_server

cat >"$work/search.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_photos","arguments":{"text":"beach","kind":"photo","limit":50}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$work/changes.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"schema":1,"scope":"user/bench","table":"items","since_rev":0,"limit":50}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

# Both answers checked once before measuring.
search_body=$(curl -sS -H "Authorization: Bearer $token" --data-binary @<(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$work/search.lua") \
  "http://127.0.0.1:$port/mcp")
[ "$(grep -o '\\"id\\": ' <<<"$search_body" | wc -l)" -eq 50 ] || { echo "search answer: ${search_body:0:300}" >&2; exit 1; }
changes_body=$(curl -sS -H "Authorization: Bearer $token" --data-binary @<(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$work/changes.lua") \
  "http://127.0.0.1:$port/api/sync/changes")
[ "$(grep -o '"table":"items"' <<<"$changes_body" | wc -l)" -eq 50 ] || { echo "changes answer: ${changes_body:0:300}" >&2; exit 1; }

# wrk_run <threads> <connections> <script> <path>: the whole wrk output (with --latency).
wrk_run() {
  local out
  out=$(wrk -t"$1" -c"$2" -d"${duration}s" --timeout 60s --latency -s "$3" "http://127.0.0.1:$port$4")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $4: $(grep Non-2xx <<<"$out")" >&2; fi
  echo "$out"
}
rate_of() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99_of() {  # in ms
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
        else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' <<<"$1"
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

declare -A rate p99
for c in 1 16; do
  t=$((c < 4 ? c : 4))
  for k in search changes; do rate[$k$c]=0; p99[$k$c]=""; done
  for _ in $(seq 1 "$rounds"); do
    for k in search changes; do
      path=/mcp; [ "$k" = changes ] && path=/api/sync/changes
      out=$(wrk_run "$t" "$c" "$work/$k.lua" "$path")
      r=$(rate_of "$out")
      if [ "$(best "${rate[$k$c]}" "$r")" = "$r" ]; then rate[$k$c]=$r; p99[$k$c]=$(p99_of "$out"); fi
    done
  done
done
read -r sql_rate sql_p99 _ < <("$helper" sql "$work/data" "$duration")
read -r idx_rate idx_p99 _ < <("$helper" sql "$work/data" "$duration" index)
read -r fts_rate fts_p99 fts_rows < <("$helper" sql-fts "$work/data" "$duration")

printf '%-46s %12s %10s %12s %10s %8s\n' case "search/s" "p99 ms" "changes/s" "p99 ms" ratio
for c in 1 16; do
  note=""; [ "$c" = 1 ] && note="  (target >= 0.80)"
  [ "$c" = 16 ] && note="  (reported apart)"
  printf '%-46s %12.1f %10s %12.1f %10s %8s%s\n' "POST /mcp search vs 50-row changes (c=$c)" \
    "${rate[search$c]}" "${p99[search$c]}" "${rate[changes$c]}" "${p99[changes$c]}" \
    "$(ratio "${rate[search$c]}" "${rate[changes$c]}")" "$note"
done
printf '%-46s %12.1f %10s %12s %10s %8s\n' "bare search query in-process (1 thread)" "$sql_rate" "$sql_p99" "" "" \
  "$(ratio "${rate[search1]}" "$sql_rate")"
printf '%-46s %12.1f %10s %12s %10s %8s\n' "the same through the full-text index" "$idx_rate" "$idx_p99" "" "" \
  "$(ratio "$sql_rate" "$idx_rate")"
printf '%-46s %12.1f %10s %12s %10s %8s\n' "the index's part alone ($fts_rows matches)" "$fts_rate" "$fts_p99" "" "" \
  "$(ratio "$idx_rate" "$fts_rate")"
echo "(ratios of the last three lines: HTTP search at c=1 against the bare query; the bare query against"
echo " the same through the index; that against the index's part alone)"
