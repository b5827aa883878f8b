#!/usr/bin/env bash
# The demonstration: runs what the engine has so far against local peers only.
# It makes the namespace test network (testbed/netns/netns.sh), starts the
# engine's TUN session inside the client namespace with the engine's own
# TCP/IP stack behind the device, lets the kernel's ping and a TCP and UDP echo
# reach arbitrary routed addresses there, stops, and shows that routes,
# addresses and the resolver file are back as they were. Everything it makes
# is removed at the end, on errors and on Ctrl-C.
#   demo.sh BUILD_DIR      (root; ZV_DEMO_PREFIX picks the namespace prefix, default "zvdemo")
set -euo pipefail
BUILD="${1:?usage: demo.sh BUILD_DIR}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
NETNS_SH="$HERE/netns/netns.sh"
ENGINE="$BUILD/testbed/demo/zv-demo"
PREFIX="${ZV_DEMO_PREFIX:-zvdemo}"
NS="$PREFIX-c"
RESOLVER="/etc/netns/$NS/resolv.conf"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: needs root (network namespaces, TUN devices)" >&2
  exit 1
fi
if [ ! -x "$ENGINE" ]; then
  echo "demo.sh: $ENGINE is not built" >&2
  exit 1
fi

WORK="$(mktemp -d /tmp/zvdemo.XXXXXX)"
LOG="$WORK/engine.log"
engine_pid=""
shown=0

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
    echo STOP >&3 2>/dev/null || true
    exec 3>&- || true
    local i
    for i in $(seq 100); do
      kill -0 "$engine_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  "$NETNS_SH" down "$PREFIX"
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "demo.sh: interrupted, cleaning up"; exit 130' INT TERM

# Starts a step. The engine stops on Ctrl-C too; a tool that handles SIGINT
# itself (ping) keeps bash from seeing it, so an engine that was signalled or
# is gone ends the demo here.
say() {
  if [ -n "$engine_pid" ] && { ! kill -0 "$engine_pid" 2>/dev/null || grep -q '^SIGNAL ' "$LOG"; }; then
    engine_output
    echo "demo.sh: the engine has stopped, ending the demo" >&2
    exit 130
  fi
  printf '\n== %s\n' "$*"
}
# Shows a command, then runs it.
run() {
  local a shown_cmd=""
  for a in "$@"; do
    case "$a" in
      *[[:space:]\"\'\$\&\<\>\|]*) shown_cmd+=" '$a'" ;;
      *) shown_cmd+=" $a" ;;
    esac
  done
  printf '$%s\n' "$shown_cmd"
  "$@"
}
in_ns() { run ip netns exec "$NS" "$@"; }
# Prints the engine's lines that have not been shown yet.
engine_output() {
  [ -f "$LOG" ] || return 0
  local total
  total=$(wc -l <"$LOG")
  if [ "$total" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${total}p" "$LOG" | sed 's/^/  engine| /'
    shown=$total
  fi
}
# Waits (bounded) until the engine prints a line starting with $1.
wait_engine() {
  local i
  for i in $(seq 150); do
    grep -q "^$1" "$LOG" 2>/dev/null && return 0
    kill -0 "$engine_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
snapshot() {
  {
    echo "# ip -o addr"
    ip netns exec "$NS" ip -o addr
    echo "# ip route"
    ip netns exec "$NS" ip route
    echo "# $RESOLVER"
    cat "$RESOLVER"
  } >"$1"
}

echo "Pondrake demo (build at $BUILD)"
say "making the test network (namespaces $PREFIX-c, $PREFIX-r, $PREFIX-h)"
run "$NETNS_SH" up "$PREFIX"
snapshot "$WORK/before"
in_ns ip route
run cat "$RESOLVER"

say "starting the engine in $NS"
mkfifo "$WORK/control"
exec 3<>"$WORK/control"
printf '$ %s\n' "ip netns exec $NS $ENGINE --state $WORK/state"
mkdir -p "$WORK/state"
ip netns exec "$NS" "$ENGINE" --state "$WORK/state" <"$WORK/control" >"$LOG" 2>&1 3>&- &
engine_pid=$!
if ! wait_engine "UP "; then
  engine_output
  echo "demo.sh: the TUN session did not come up" >&2
  exit 1
fi
engine_output

say "the device, its routes and DNS inside $NS"
in_ns ip addr show utun0
in_ns ip route
run cat "$RESOLVER"

say "the kernel's ping to 6.6.6.6, answered by the engine's stack"
in_ns ping -n -c 3 -i 0.3 -W 2 6.6.6.6
engine_output

say "a TCP echo to 1.2.3.4:7, terminated by the engine's stack"
in_ns bash -c 'exec 5<>/dev/tcp/1.2.3.4/7 && echo "hello through the engine" >&5 &&
  read -r -t 5 reply <&5 && echo "TCP echo: $reply"'
engine_output

say "a UDP echo to 9.9.9.9:5000, terminated by the engine's stack"
# A connected UDP socket takes datagrams from its peer only, so the answer came from 9.9.9.9:5000;
# dd reads the one datagram whole (bash's read would take a byte of it and drop the rest).
in_ns bash -c 'exec 6<>/dev/udp/9.9.9.9/5000 && echo "ping over udp" >&6 &&
  reply=$(timeout 5 dd bs=512 count=1 status=none <&6) && echo "UDP echo from 9.9.9.9:5000: $reply"'
engine_output

say "stopping the engine"
echo STOP >&3
engine_rc=0
wait "$engine_pid" || engine_rc=$?
engine_pid=""
exec 3>&-
engine_output
if [ "$engine_rc" -ne 0 ]; then
  echo "demo.sh: the engine ended with status $engine_rc" >&2
  exit 1
fi

say "routes, addresses and resolver file after the stop"
in_ns ip route
run cat "$RESOLVER"
snapshot "$WORK/after"
run diff -u "$WORK/before" "$WORK/after"
echo
echo "== routes, addresses and resolver file restored"
