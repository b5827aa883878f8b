# Sourced by netns.sh and uplinks.sh, the two test networks of three namespaces: their command line
# (up PREFIX | down PREFIX, the prefix at most 10 lower-case letters and digits), the namespaces'
# names <prefix>-c, <prefix>-r and <prefix>-h in C, R and H, and the run of the command. The sourcing
# script defines make_links (what "up" builds once the namespaces exist) and may define
# remove_extra (what "down" removes besides the namespaces).
set -eEuo pipefail
script="$(basename "$0")"
cmd="${1:?usage: $script up|down PREFIX}"
p="${2:?usage: $script up|down PREFIX}"
[[ "$p" =~ ^[a-z0-9]{1,10}$ ]] || { echo "$script: bad prefix '$p'" >&2; exit 2; }
C="$p-c" R="$p-r" H="$p-h"

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Never fails.
down() {
  local ns
  for ns in "$C" "$R" "$H"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  if declare -F remove_extra >/dev/null; then
    remove_extra
  fi
}

# Removes whatever an earlier run with the same prefix left, and everything it made when any step fails
# (errtrace: also a step inside a function).
up() {
  down
  trap 'down' ERR
  ip netns add "$C"
  ip netns add "$R"
  ip netns add "$H"
  make_links
  trap - ERR
}

run_command() {
  case "$cmd" in
    up) up ;;
    down) down ;;
    *) echo "$script: unknown command $cmd" >&2; exit 2 ;;
  esac
}
