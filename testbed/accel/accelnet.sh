#!/usr/bin/env bash
# The acceleration test network: five namespaces joined by veth pairs made
# inside them (nothing appears in the host's own namespace), with their
# services running.
#
#   <p>-c  client       c0 10.201.1.2/24, default via 10.201.1.1; its own resolver
#                       file /etc/netns/<p>-c/resolv.conf (nameserver 10.201.2.53).
#                       The daemon runs here (helperd.sh).
#   <p>-r  router       rc 10.201.1.1, rg 10.201.2.1, ri 10.201.3.1; 10.201.4.0/24
#                       via the hop. The direct path from the client to the game
#                       server runs through it alone.
#   <p>-i  hop          i0 10.201.3.2, in 10.201.4.1, forwarding. Client <-> relay
#                       node packets are routed through the TUN device of
#                       zv-accel-hop (testbed/impair ImpairTun), which applies
#                       loss and delay set at run time ("impair" below).
#   <p>-n  relay node   n0 10.201.4.2, default via the hop: zv-accel-relay (control
#                       ports 2080,7025,9999,2099, TCP data 2081, UDP data 2082,
#                       DNS masquerade 5353 to 10.201.2.54), probe echo on
#                       9993,9995,9997 and 127.0.0.1:9995.
#   <p>-g  game server  g0 10.201.2.2 (the game, "game.example"), .3 (a service
#                       under the "local"-routed domain, "direct.lan.example"),
#                       .4 (a server the geolocation rule sends direct,
#                       "near.example"), .53 the client's resolver and .54 the
#                       relay node's resolver (dnsmasq each); zv-accel-game:
#                       HTTP 80, UDP echo 27015, UDP who-am-i 27016, TCP echo 7007.
#                       "whoami.example" and "whoami.lan.example" answer
#                       10.201.2.201 from the client's resolver and 10.201.2.202
#                       from the relay node's, so a lookup shows its path.
#
# Usage (root):
#   accelnet.sh up PREFIX BUILD_DIR [--plain] [--loss X] [--delay MS] [--heartbeat INTERVAL:MAX]
#                  [--user NAME:SECRET]...
#       --user: one more account the relay node accepts (name as the engine
#       sends it: member&client type&game id&sn), besides the sample game's.
#       --plain: no impairment device on the hop (plain kernel forwarding;
#       the benchmark's setting). --heartbeat: the keep-alive the relay node
#       offers the engine (seconds between heartbeats and how many may go
#       unanswered; the node's default 15:3), kept for restart-relay; a short
#       one lets a session notice a restarted node sooner. Removes what an
#       earlier run with the same prefix left first, and everything it made
#       when a step fails.
#   accelnet.sh down PREFIX           never fails
#   accelnet.sh impair PREFIX COMMAND...   e.g. "loss 0.05", "delay 20", "clear", "show";
#       it acts on c0's packets (10.201.1.0/24), not on a second uplink's
#   accelnet.sh restart-relay PREFIX  stops the relay node and starts it again
#   accelnet.sh stop-relay PREFIX | start-relay PREFIX
#   accelnet.sh relay PREFIX COMMAND...  a run-time command to the relay node's
#       control side, e.g. "terminate 1 signed in elsewhere" (every member
#       forced off line), "withhold on", "drop"; prints its answer
#   accelnet.sh uplink PREFIX down|up  the client's uplink c0 goes down (the
#       kernel drops its routes, the default route with them) or comes back
#       up with its default route via 10.201.1.1 as "up" made it
#   accelnet.sh second-uplink PREFIX [METRIC]  a second uplink beside c0, as
#       Ethernet plugged in beside Wi-Fi: c1 10.201.5.2/24 to the router's rd
#       10.201.5.1; with METRIC it also gets a default route of that metric
#       (below c0's, which keeps the default route while it is there)
#   accelnet.sh uplink PREFIX move c0|c1  the default route moves to that uplink
#       (the other one stays up)
#   accelnet.sh uplink PREFIX readdress ADDRESS  c0 gets another address in
#       10.201.1.0/24 (a new DHCP lease): the old one goes, the default route
#       via 10.201.1.1 is set again
#   accelnet.sh uplink PREFIX remove  c0 goes away (a USB adapter pulled out)
#   accelnet.sh uplink PREFIX restore  c0 back as "up" made it (made again
#       when it was removed), c1 and its routes gone
#   accelnet.sh state PREFIX          prints the run directory (logs: <dir>/logs)
#   accelnet.sh multi-link PREFIX NAME:SECRET  the two lines of a multi-link zone:
#       test hop nodes (testbed/hop-node) in the relay node's namespace on
#       addresses of their own (the engine keeps one line per address),
#       accepting only that account: one entry node a line, each with a
#       probe echo beside it for the app's node and port probes, and one exit
#       node behind both, the last hop to the game server, where the copies
#       the lines carry meet and are sent on once:
#         line 1  10.201.4.21  control 2180, TCP data 2181, UDP data 2182, probes 9995, 9999
#         line 2  10.201.4.22  control 3080, TCP data 3081, UDP data 3082, probes 9995, 8888
#         exit    10.201.4.23  control 4080, TCP data 4081, UDP data 4082
#       Each node logs its logins and flows (hop-1.log, hop-2.log,
#       hop-exit.log); ended at "down".
# PREFIX: 1 to 10 lower-case letters and digits. Every process it starts runs
# inside one of its namespaces and is ended by pid at "down".
set -Eeuo pipefail
cmd="${1:?usage: accelnet.sh up|down|impair|restart-relay|state PREFIX ...}"
p="${2:?usage: accelnet.sh $cmd PREFIX ...}"
shift 2
[[ "$p" =~ ^[a-z0-9]{1,10}$ ]] || { echo "accelnet.sh: bad prefix '$p'" >&2; exit 2; }
C="$p-c" R="$p-r" I="$p-i" N="$p-n" G="$p-g"
ALL=("$C" "$R" "$I" "$N" "$G")
STATE="/tmp/zvaccel-$p"
LOGS="$STATE/logs"
PIDS="$STATE/pids"

RELAY_IP="10.201.4.2"
RELAY_USER="zvdemo-player&60&2048&7F3B2A10-5C4D-4E6F-8A9B-0C1D2E3F4A5B"
RELAY_SECRET="zvdemo-pass-2048"

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Whether a process runs (a zombie waiting for its reaper does not).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Starts a service in a namespace, detached, with its output in logs/NAME.log;
# the pid (ip netns exec replaces itself with the program) goes to pids/NAME.
start_service() {
  local name=$1 ns=$2
  shift 2
  : >"$LOGS/$name.log"
  setsid ip netns exec "$ns" "$@" >>"$LOGS/$name.log" 2>&1 </dev/null &
  echo $! >"$PIDS/$name"
}

# Waits (bounded) until a service's log has a line starting with $2.
wait_ready() {
  local name=$1 word=$2 i pid
  pid=$(cat "$PIDS/$name")
  for i in $(seq 100); do
    grep -q "^$word" "$LOGS/$name.log" 2>/dev/null && return 0
    running "$pid" || break
    sleep 0.1
  done
  echo "accelnet.sh: $name did not start:" >&2
  sed 's/^/  | /' "$LOGS/$name.log" >&2 || true
  return 1
}

# Ends services by their recorded pids: TERM to all, then KILL to whatever
# still runs after 3 s.
stop_services() {
  local name pid pids=() i
  for name in "$@"; do
    [ -f "$PIDS/$name" ] || continue
    pid=$(cat "$PIDS/$name")
    rm -f "$PIDS/$name"
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  for i in $(seq 30); do
    local left=()
    for pid in "${pids[@]}"; do
      running "$pid" && left+=("$pid")
    done
    [ "${#left[@]}" -eq 0 ] && return 0
    pids=("${left[@]}")
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
}

build_dir() {
  [ -f "$STATE/build" ] || { echo "accelnet.sh: no network $p is up" >&2; exit 1; }
  cat "$STATE/build"
}

start_relay() {
  local build extra=()
  build=$(build_dir)
  if [ -s "$STATE/relay-heartbeat" ]; then
    extra=(--heartbeat "$(cat "$STATE/relay-heartbeat")")
  fi
  local user
  if [ -s "$STATE/relay-users" ]; then
    while IFS= read -r user; do
      [ -z "$user" ] || extra+=(--user "$user")
    done <"$STATE/relay-users"
  fi
  start_service relay "$N" "$build/testbed/accel/zv-accel-relay" --bind "$RELAY_IP" \
    --user "$RELAY_USER:$RELAY_SECRET" --tcp-port 2081 --udp-port 2082 \
    --dns-port 5353 --dns-upstream 10.201.2.54:53 "${extra[@]}"
  wait_ready relay "ready "
}

down() {
  local name ns pid names=()
  if [ -d "$PIDS" ]; then
    for name in "$PIDS"/*; do
      [ -e "$name" ] && names+=("$(basename "$name")")
    done
    stop_services "${names[@]}"
  fi
  # Whatever still runs inside these namespaces was started there by this
  # network's users (the daemon, tools): end it by pid before the namespace goes.
  for ns in "${ALL[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  for ns in "${ALL[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$C"
  if [ "${ZV_ACCEL_KEEP:-0}" != 1 ]; then
    rm -rf "$STATE"
  fi
}

up() {
  local build="" plain=0 loss=0 delay=0 heartbeat="" users=()
  build="${1:?usage: accelnet.sh up PREFIX BUILD_DIR [--plain] [--loss X] [--delay MS] [--heartbeat I:M] [--user N:S]}"
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --plain) plain=1 ;;
      --loss) loss="${2:?}"; shift ;;
      --delay) delay="${2:?}"; shift ;;
      --heartbeat)
        heartbeat="${2:?}"
        [[ "$heartbeat" =~ ^[0-9]{1,4}:[0-9]{1,3}$ ]] || { echo "accelnet.sh: bad --heartbeat $heartbeat" >&2; exit 2; }
        shift
        ;;
      --user) users+=("${2:?}"); shift ;;
      *) echo "accelnet.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
  build="$(cd "$build" && pwd)"
  local tool
  for tool in testbed/accel/zv-accel-relay testbed/accel/zv-accel-hop testbed/accel/zv-accel-game \
    testbed/probe-responder/probeResponder; do
    [ -x "$build/$tool" ] || { echo "accelnet.sh: $build/$tool is not built" >&2; exit 1; }
  done
  command -v dnsmasq >/dev/null || { echo "accelnet.sh: dnsmasq is missing" >&2; exit 1; }

  down
  trap 'echo "accelnet.sh: set-up failed, removing the network" >&2; down' ERR
  mkdir -p "$LOGS" "$PIDS" "$STATE/www"
  echo "$build" >"$STATE/build"
  printf '%s' "$heartbeat" >"$STATE/relay-heartbeat"
  : >"$STATE/relay-users"
  [ "${#users[@]}" -eq 0 ] || printf '%s\n' "${users[@]}" >"$STATE/relay-users"
  local ns
  for ns in "${ALL[@]}"; do
    ip netns add "$ns"
    in_ns "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
    in_ns "$ns" sysctl -q -w net.ipv6.conf.default.disable_ipv6=1
    in_ns "$ns" ip link set lo up
  done
  mkdir -p "/etc/netns/$C"
  printf '# test resolver of %s\nnameserver 10.201.2.53\nsearch zvaccel.example\noptions ndots:1\n' "$C" \
    >"/etc/netns/$C/resolv.conf"

  in_ns "$C" ip link add c0 type veth peer name rc netns "$R"
  in_ns "$R" ip link add rg type veth peer name g0 netns "$G"
  in_ns "$R" ip link add ri type veth peer name i0 netns "$I"
  in_ns "$I" ip link add in type veth peer name n0 netns "$N"

  in_ns "$C" ip addr add 10.201.1.2/24 dev c0
  in_ns "$C" ip link set c0 up
  in_ns "$C" ip route add default via 10.201.1.1

  in_ns "$R" ip addr add 10.201.1.1/24 dev rc
  in_ns "$R" ip addr add 10.201.2.1/24 dev rg
  in_ns "$R" ip addr add 10.201.3.1/24 dev ri
  for dev in rc rg ri; do in_ns "$R" ip link set "$dev" up; done
  in_ns "$R" ip route add 10.201.4.0/24 via 10.201.3.2
  in_ns "$R" sysctl -q -w net.ipv4.ip_forward=1

  local a
  for a in 2 3 4 53 54; do in_ns "$G" ip addr add "10.201.2.$a/24" dev g0; done
  in_ns "$G" ip link set g0 up
  in_ns "$G" ip route add default via 10.201.2.1

  in_ns "$I" ip addr add 10.201.3.2/24 dev i0
  in_ns "$I" ip addr add 10.201.4.1/24 dev in
  in_ns "$I" ip link set i0 up
  in_ns "$I" ip link set in up
  in_ns "$I" ip route add default via 10.201.3.1
  in_ns "$I" sysctl -q -w net.ipv4.ip_forward=1

  in_ns "$N" ip addr add "$RELAY_IP/24" dev n0
  in_ns "$N" ip link set n0 up
  in_ns "$N" ip route add default via 10.201.4.1

  # The game server and its two resolvers.
  start_service game "$G" "$build/testbed/accel/zv-accel-game" --root "$STATE/www"
  local records=(--host-record=game.example,10.201.2.2 --host-record=www.game.example,10.201.2.2
    --host-record=direct.lan.example,10.201.2.3 --host-record=near.example,10.201.2.4)
  local resolver
  for resolver in home:53:201 relay:54:202; do
    IFS=: read -r name last answer <<<"$resolver"
    start_service "dns-$name" "$G" dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll \
      --bind-interfaces --listen-address="10.201.2.$last" --port=53 --pid-file= --conf-file=/dev/null \
      --user=root --log-queries --log-facility=- "${records[@]}" \
      --host-record=whoami.example,"10.201.2.$answer" --host-record=whoami.lan.example,"10.201.2.$answer"
  done

  # The relay node and the echo services of its probes.
  start_relay
  start_service probe-direct "$N" "$build/testbed/probe-responder/probeResponder" "$RELAY_IP" 9993 9995 9997
  start_service probe-tunnel "$N" "$build/testbed/probe-responder/probeResponder" 127.0.0.1 9995

  # The impairment device and the routing through it: what the client sends
  # to the relay node, and what the relay node sends back to the client.
  if [ "$plain" -eq 0 ]; then
    start_service hop "$I" "$build/testbed/accel/zv-accel-hop" --device imp0 --client-net 10.201.1.0/24 \
      --control 7999 --loss "$loss" --delay "$delay"
    wait_ready hop "ready "
    local dev
    for dev in all default i0 in imp0; do
      in_ns "$I" sysctl -q -w "net.ipv4.conf.$dev.rp_filter=0"
    done
    in_ns "$I" ip route add default dev imp0 table 100
    in_ns "$I" ip rule add iif i0 from 10.201.1.0/24 to "$RELAY_IP/32" lookup 100 pref 1000
    in_ns "$I" ip rule add iif in from "$RELAY_IP/32" to 10.201.1.0/24 lookup 100 pref 1001
  fi

  wait_ready game "ready "
  wait_ready dns-home dnsmasq
  wait_ready dns-relay dnsmasq
  wait_ready probe-direct ready
  wait_ready probe-tunnel ready
  # dnsmasq and the probe echo say nothing useful when ready: ask them.
  local i
  for i in $(seq 50); do
    if in_ns "$C" dig +short +time=1 +tries=1 @10.201.2.53 game.example 2>/dev/null | grep -q 10.201.2.2 &&
      in_ns "$N" dig +short +time=1 +tries=1 @10.201.2.54 game.example 2>/dev/null | grep -q 10.201.2.2; then
      break
    fi
    [ "$i" -lt 50 ] || { echo "accelnet.sh: the resolvers do not answer" >&2; false; }
    sleep 0.1
  done
  trap - ERR
}

impair() {
  local build answer
  build=$(build_dir)
  [ -f "$PIDS/hop" ] || { echo "accelnet.sh: network $p has no impairment hop (--plain)" >&2; exit 1; }
  answer=$(in_ns "$I" "$build/testbed/accel/zv-udp-probe" say 127.0.0.1 7999 "$*" --timeout-ms 3000)
  echo "$answer"
  [[ "$answer" == ok* ]]
}

second_uplink() {
  build_dir >/dev/null
  local metric="${1:-}"
  [ -z "$metric" ] || [[ "$metric" =~ ^[0-9]{1,5}$ ]] || { echo "accelnet.sh: bad metric $metric" >&2; exit 2; }
  in_ns "$C" ip link add c1 type veth peer name rd netns "$R"
  in_ns "$R" ip addr add 10.201.5.1/24 dev rd
  in_ns "$R" ip link set rd up
  in_ns "$C" ip addr add 10.201.5.2/24 dev c1
  in_ns "$C" ip link set c1 up
  [ -z "$metric" ] || in_ns "$C" ip route add default via 10.201.5.1 dev c1 metric "$metric"
}

# c0 and its peer rc in the router, as "up" made them.
make_c0() {
  in_ns "$C" ip link add c0 type veth peer name rc netns "$R"
  in_ns "$C" ip addr add 10.201.1.2/24 dev c0
  in_ns "$C" ip link set c0 up
  in_ns "$R" ip addr add 10.201.1.1/24 dev rc
  in_ns "$R" ip link set rc up
}

uplink() {
  build_dir >/dev/null
  case "${1:-}" in
    move)
      case "${2:-}" in
        c0) in_ns "$C" ip route replace default via 10.201.1.1 dev c0 ;;
        c1) in_ns "$C" ip route replace default via 10.201.5.1 dev c1 ;;
        *) echo "usage: accelnet.sh uplink PREFIX move c0|c1" >&2; exit 2 ;;
      esac
      ;;
    readdress)
      local address="${2:-}"
      [[ "$address" =~ ^10\.201\.1\.([0-9]{1,3})$ ]] || { echo "accelnet.sh: $address is not in 10.201.1.0/24" >&2; exit 2; }
      # The old lease goes first (the kernel would take a second address in
      # the same subnet with the first), then the new one with its route.
      local a
      for a in $(in_ns "$C" ip -o -4 addr show dev c0 | awk '{print $4}'); do
        in_ns "$C" ip addr del "$a" dev c0
      done
      in_ns "$C" ip addr add "$address/24" dev c0
      in_ns "$C" ip route replace default via 10.201.1.1 dev c0
      ;;
    remove) in_ns "$C" ip link del c0 ;;
    restore)
      in_ns "$C" ip link del c1 2>/dev/null || true
      if ! in_ns "$C" ip link show c0 >/dev/null 2>&1; then
        make_c0
      else
        local a
        for a in $(in_ns "$C" ip -o -4 addr show dev c0 | awk '{print $4}'); do
          [ "$a" = 10.201.1.2/24 ] || in_ns "$C" ip addr del "$a" dev c0
        done
        in_ns "$C" ip addr replace 10.201.1.2/24 dev c0
        in_ns "$C" ip link set c0 up
      fi
      in_ns "$C" ip route replace default via 10.201.1.1 dev c0
      ;;
    down) in_ns "$C" ip link set c0 down ;;
    up)
      in_ns "$C" ip link set c0 up
      # The link's own subnet route comes back with it; the default route
      # went with the link and is the user's (or DHCP's) to set again.
      local i
      for i in $(seq 20); do
        in_ns "$C" ip route replace default via 10.201.1.1 dev c0 2>/dev/null && return 0
        sleep 0.1
      done
      in_ns "$C" ip route replace default via 10.201.1.1 dev c0
      ;;
    *) echo "usage: accelnet.sh uplink PREFIX down|up" >&2; exit 2 ;;
  esac
}

relay_command() {
  local build answer
  build=$(build_dir)
  answer=$(in_ns "$N" "$build/testbed/accel/zv-udp-probe" say 127.0.0.1 7998 "$*" --timeout-ms 3000)
  echo "$answer"
  [[ "$answer" == ok* ]]
}

# The line table of multi_link: address, control, TCP and UDP data ports, the
# port the app's UDP port check probes; then the exit node's address and ports.
MULTI_LINES=("10.201.4.21 2180 2181 2182 9999" "10.201.4.22 3080 3081 3082 8888")
MULTI_EXIT="10.201.4.23 4080 4081 4082"

multi_link() {
  local account="${1:?usage: accelnet.sh multi-link PREFIX NAME:SECRET}" build n=0 line
  [[ "$account" == *:* ]] || { echo "accelnet.sh: the account is NAME:SECRET" >&2; exit 2; }
  build=$(build_dir)
  local hop="$build/testbed/hop-node/hop-node"
  [ -x "$hop" ] || { echo "accelnet.sh: $hop is not built" >&2; exit 1; }
  local login=(--user "${account%%:*}" --password "${account#*:}" --dns-masq 5353 --dns 10.201.2.54:53)
  local exit_address exit_control exit_tcp exit_udp
  read -r exit_address exit_control exit_tcp exit_udp <<<"$MULTI_EXIT"
  # The hop ids are the nodes' places on their path: every entry is hop 1,
  # the exit hop 2, the last hop whose success completes a line's login.
  in_ns "$N" ip addr replace "$exit_address/24" dev n0
  start_service hop-exit "$N" "$hop" --listen "$exit_address" --control "$exit_control" \
    --tcp "$exit_tcp" --udp "$exit_udp" --id 2 "${login[@]}"
  wait_ready hop-exit "hop-node 2 control"
  for line in "${MULTI_LINES[@]}"; do
    local address control tcp udp probe
    read -r address control tcp udp probe <<<"$line"
    n=$((n + 1))
    in_ns "$N" ip addr replace "$address/24" dev n0
    start_service "hop-$n" "$N" "$hop" --listen "$address" --control "$control" --tcp "$tcp" --udp "$udp" \
      --id 1 --next "$exit_address" --next-control "$exit_control" --next-tcp "$exit_tcp" \
      --next-udp "$exit_udp" "${login[@]}"
    start_service "hop-$n-probe" "$N" "$build/testbed/probe-responder/probeResponder" "$address" 9995 "$probe"
    wait_ready "hop-$n" "hop-node 1 control"
    wait_ready "hop-$n-probe" ready
  done
}

case "$cmd" in
  up) up "$@" ;;
  multi-link) multi_link "$@" ;;
  down) down ;;
  impair) impair "$@" ;;
  relay) relay_command "$@" ;;
  uplink) uplink "$@" ;;
  second-uplink) second_uplink "$@" ;;
  restart-relay) stop_services relay; start_relay ;;
  stop-relay) stop_services relay ;;
  start-relay) start_relay ;;
  state) echo "$STATE" ;;
  *) echo "accelnet.sh: unknown command $cmd" >&2; exit 2 ;;
esac
