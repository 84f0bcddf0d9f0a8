# Shared by the end-to-end scripts that run the real server (sourced, not run).
#
#   e2e_begin <name>               private work dir in $work, removed on exit with any server left
#   start_server <bin> <name> [VAR=value...]
#                                  the server on 127.0.0.1 at a free port, stdout and stderr in
#                                  $work/<name>.out/.err; sets $pid and $port once it listens
#   bootstrap_password <name>      the one-time password the first start printed
#   fail <text>                    counts a failure and goes on

e2e_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 700 "$work"
  pid=""
  failures=0
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

start_server() {
  local bin=$1 name=$2; shift 2
  env -u PORT -u PIXORASERVER_PORT -u PIXORASERVER_BLOB_DIR -u PIXORASERVER_ORIGIN \
    PIXORASERVER_PORT=0 PIXORASERVER_LISTEN=127.0.0.1 "$@" "$bin" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  local line=""
  for _ in $(seq 1 200); do
    line=$(grep -m1 '^pixoraserver: listening on ' "$work/$name.err" || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.err" >&2; echo "server ended early" >&2; exit 1; }
    sleep 0.05
  done
  case "$line" in
    "pixoraserver: listening on 127.0.0.1:"*) port=${line##*:} ;;
    *) echo "no listening line: '$line'" >&2; exit 1 ;;
  esac
}

bootstrap_password() {
  local prefix="bootstrap account 'admin' created — one-time password: " out
  out=$(cat "$work/$1.out")
  case "$out" in
    "$prefix"*) printf '%s' "${out#"$prefix"}" ;;
    *) echo "unexpected standard output: $out" >&2; exit 1 ;;
  esac
}
