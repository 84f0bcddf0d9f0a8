#!/usr/bin/env bash
# HTTP server benchmark: wrk on loopback against build/httplib-serve and against nginx
# (started here on another loopback port with a configuration of its own), both serving
# the same 1 KiB and 1 MiB files over keep-alive connections. Prints requests/s and p99
# latency of each and the ratios.
#
#   bench/http.sh [BUILD_DIR]          (default: build; needs BUILD_DIR/httplib-serve)
#   DURATION=5s ROUNDS=3 CONNECTIONS=64 THREADS=4 bench/http.sh
# The two servers are measured in alternation, ROUNDS times each, and each one's best
# round is reported, so that a burst of other load on the machine hits both alike.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
serve="$build/httplib-serve"
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$serve" ] || { echo "$serve not found: build the httplib-serve target first" >&2; exit 1; }

# Private scratch directory: 0700, ours, removed on exit.
base=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$base/pixora-http-bench.XXXXXX")
chmod 700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/small.bin"
head -c 1048576 /dev/urandom >"$work/www/large.bin"

# A free loopback port (none listening on it now).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
ours_port=$(free_port)
nginx_port=$(free_port)
while [ "$nginx_port" = "$ours_port" ]; do nginx_port=$(free_port); done

# Run as root, nginx would hand its workers to an unprivileged user that cannot read
# the private directory; keep them as the invoking user.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"

cat >"$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10s;
  keepalive_requests 100000000;
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF

"$serve" "$work/www" "$ours_port" 2>"$work/serve.log" &
pids+=($!)
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
wait_port "$ours_port"
wait_port "$nginx_port"

# Both must serve the files byte for byte before their speed means anything.
command -v curl >/dev/null || echo "curl not found: skipping the check of the served bytes" >&2
command -v curl >/dev/null && for f in small.bin large.bin; do
  cmp -s <(curl -s "http://127.0.0.1:$ours_port/$f") "$work/www/$f" || { echo "httplib-serve answers $f wrongly" >&2; exit 1; }
  cmp -s <(curl -s "http://127.0.0.1:$nginx_port/$f") "$work/www/$f" || { echo "nginx answers $f wrongly" >&2; exit 1; }
done

# "<requests/s> <p99 in ms>" of one wrk run (keep-alive: wrk reuses its connections).
measure() {
  local out rps p99 unit
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  read -r p99 unit < <(awk '$1 == "99%" {v=$2; u=v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v); print v, u}' <<<"$out")
  case "$unit" in
    us) p99=$(awk -v v="$p99" 'BEGIN {printf "%.3f", v / 1000}') ;;
    s) p99=$(awk -v v="$p99" 'BEGIN {printf "%.3f", v * 1000}') ;;
  esac
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then grep 'Non-2xx\|Socket errors' <<<"$out" >&2; fi
  echo "$rps $p99"
}

printf 'wrk: %s threads, %s connections, keep-alive, loopback; best of %s alternating runs of %s\n\n' \
  "$threads" "$connections" "$rounds" "$duration"
printf '%-6s %-8s %14s %12s %14s %12s %10s %10s\n' file size "httplib req/s" "p99 ms" "nginx req/s" "p99 ms" "req ratio" "p99 ratio"
# Keeps the round with the higher request rate: "<rps> <p99>".
best() { awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " "); print (x[1] + 0 >= y[1] + 0) ? a : b}'; }
for f in small large; do
  size=$([ $f = small ] && echo 1KiB || echo 1MiB)
  # Warm both (page cache, worker pools), then measure.
  wrk -t"$threads" -c"$connections" -d1s "http://127.0.0.1:$ours_port/$f.bin" >/dev/null
  wrk -t"$threads" -c"$connections" -d1s "http://127.0.0.1:$nginx_port/$f.bin" >/dev/null
  ours="0 0"
  ngx="0 0"
  for _ in $(seq "$rounds"); do
    ours=$(best "$ours" "$(measure "http://127.0.0.1:$ours_port/$f.bin")")
    ngx=$(best "$ngx" "$(measure "http://127.0.0.1:$nginx_port/$f.bin")")
  done
  read -r ours_rps ours_p99 <<<"$ours"
  read -r ngx_rps ngx_p99 <<<"$ngx"
  ratio=$(awk -v a="$ours_rps" -v b="$ngx_rps" 'BEGIN {printf "%.2f", a / b}')
  lratio=$(awk -v a="$ours_p99" -v b="$ngx_p99" 'BEGIN {printf "%.2f", a / b}')
  printf '%-6s %-8s %14s %12s %14s %12s %10s %10s\n' "$f" "$size" "$ours_rps" "$ours_p99" "$ngx_rps" "$ngx_p99" "$ratio" "$lratio"
  target=$([ $f = small ] && echo 0.5 || echo 0.8)
  if awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r >= t)}'; then verdict=met; else verdict="NOT met"; fi
  printf '       %s: request rate is %s of nginx (target %s): %s\n' "$f" "$ratio" "$target" "$verdict"
done
