# Shared by the server benchmarks (sourced, not run).
#
# bench_setup NAME PROGRAM...
#   checks that wrk is installed and every PROGRAM is built, and makes a private work directory
#   ($work) that is removed, with the server stopped, on every way out.
# bench_start_server
#   starts $server on the library in $work/data, listening on 127.0.0.1 at a free port; sets
#   $pid and $port.
#
# CLIENT_CPUS (a taskset list, e.g. 4-5): wrk runs on those cores only, so that the load
# generator's own work is not charged to the server, whose reference (a C++ loop) has no
# client to pay for. The script itself, the server and the references keep the cores the
# script was started on (e.g. taskset -c 0-3 env CLIENT_CPUS=4-5 bench/server/run.sh).
if [ -n "${CLIENT_CPUS:-}" ]; then
  wrk() { taskset -c "$CLIENT_CPUS" wrk "$@"; }
fi

bench_setup() {
  local name=$1
  shift
  type -P wrk >/dev/null || { echo "wrk not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "$f not found: build it first" >&2; exit 1; }
  done
  local base=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}
  work=$(mktemp -d "$base/pixora-$name.XXXXXX")
  chmod 700 "$work"
  pid=""
  trap bench_cleanup EXIT INT TERM
}

bench_cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

bench_start_server() {
  PIXORASERVER_PORT=0 PIXORASERVER_LISTEN=127.0.0.1 PIXORASERVER_DATA_DIR="$work/data" LOG_LEVEL=warn \
    "$server" >"$work/server.out" 2>"$work/server.err" &
  pid=$!
  port=""
  local line
  for _ in $(seq 1 200); do
    line=$(grep -m1 '^pixoraserver: listening on ' "$work/server.err" || true)
    if [ -n "$line" ]; then port=${line##*:}; break; fi
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/server.err" >&2; echo "server did not start" >&2; exit 1; }
}
