# The demos' shared parts (sourced by demo.sh and appDemo.sh, after their
# clean-up trap on EXIT): Ctrl-C and unexpected failures, the numbered steps
# with their failures, new lines of a log since the last look, and a snapshot
# of the client's addresses, routes and DNS. Needs DEMO_NAME, FAILED (an
# array), C (the client namespace) and RESOLVER (its resolver file).

# Ctrl-C reaches every process of the demo's group at once (and `timeout`
# passes it on once more): the first one ends the demo, later ones change
# nothing.
interrupted=0
on_interrupt() {
  [ "$interrupted" -eq 0 ] || return 0
  interrupted=1
  echo
  echo "$DEMO_NAME: interrupted, cleaning up"
  exit 130
}
trap on_interrupt INT TERM
# A command the demo does not expect to fail ends it (set -e); say which.
trap 'echo "$DEMO_NAME: stopped: \"$BASH_COMMAND\" failed (line $LINENO), cleaning up"' ERR

step_no=0
say() {
  step_no=$((step_no + 1))
  printf '\n== %d. %s\n' "$step_no" "$*"
}
fail() {
  echo "   !! step $step_no failed: $*"
  FAILED+=("step $step_no: $*")
}

# New lines of a log since the last look, with a prefix; $3 filters them and
# $4, when given, is a command that reformats them (it reads the lines and
# writes what to show). Runs in the calling shell, so the position is kept.
declare -A SEEN
show_new() {
  local file=$1 prefix=$2 filter=${3:-.} format=${4:-cat} total from
  [ -f "$file" ] || return 0
  total=$(wc -l <"$file")
  from=${SEEN[$file]:-0}
  if [ "$total" -gt "$from" ]; then
    sed -n "$((from + 1)),${total}p" "$file" | { grep -E -- "$filter" || true; } | $format |
      cut -c1-160 | sed "s/^/  $prefix| /" || true
    SEEN[$file]=$total
  fi
}

snapshot() {
  {
    echo "# ip -o addr"
    ip netns exec "$C" ip -o addr
    echo "# ip route"
    ip netns exec "$C" ip route
    echo "# $RESOLVER"
    cat "$RESOLVER"
  } >"$1"
}
