# Screen helpers for scripts that drive pixorafe sessions under tmux. The caller sets `sock`
# (its private tmux socket) and defines `die MESSAGE` before sourcing this.

pane() { tmux -L "$sock" capture-pane -p -t "$1"; }

# wait_for SESSION PATTERN [seconds]: until the screen matches the extended regular expression.
wait_for() {
  local s=$1 re=$2 limit=${3:-20}
  local end=$(($(date +%s) + limit))
  while [ "$(date +%s)" -le "$end" ]; do
    pane "$s" | grep -Eq -- "$re" && return 0
    sleep 0.1
  done
  die "$s did not show /$re/ within ${limit} s"
}

keys() { local s=$1; shift; tmux -L "$sock" send-keys -t "$s" "$@"; sleep 0.2; }
