#!/usr/bin/env bash
# The multi-hop rows of the data-path benchmark: in the acceleration test
# network (accelnet.sh --plain, no impairment device), one stream of TCP each
# way (iperf3) and 64-byte UDP round trips (p50, p99; one in flight, the middle
# of three runs of 5000) direct, through the single relay node's tunnel and
# through a chain of two test hop nodes (testbed/hop-node), all in one run so
# the three compare.
#
# The chain stands where the relay node stands: the relay node is stopped,
# hop 1 takes its address and ports (10.201.4.2, control 2080, TCP data 2081,
# UDP data 2082) in the relay node's namespace, and hop 2, the chain's exit,
# listens on that namespace's loopback (control 4080, TCP 4081, UDP 4082) and
# opens the flows to the game server. The daemon logs in through both hops and
# carries every flow along the chain. Next to each TCP figure: the daemon's
# CPU seconds per GB moved, and the relay node's (single node) or both hop
# nodes' together (two hops).
# Figures only: nothing here passes or fails. A figure that cannot be taken
# prints "n/a" with the reason.
#   hopBench.sh BUILD_DIR   (root; ZV_HOPBENCH_PREFIX picks the namespace prefix, default "zvhopb";
#                            ZV_BENCH_SECONDS the length of each TCP run, default 5)
set -euo pipefail
BUILD="$(cd "${1:?usage: hopBench.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ACCEL="$ROOT/testbed/accel"
P="${ZV_HOPBENCH_PREFIX:-zvhopb}"
SECONDS_PER_RUN="${ZV_BENCH_SECONDS:-5}"
C="$P-c" G="$P-g" N="$P-n"
GAME=10.201.2.2
RELAY_IP=10.201.4.2
PROBE="$BUILD/testbed/accel/zv-udp-probe"
HOP_NODE="$BUILD/testbed/hop-node/hop-node"

BENCH_NAME=hopBench.sh
IPERF_PORT=5400
# shellcheck source=bench/e2e/benchLib.sh
source "$ROOT/bench/e2e/benchLib.sh"
bench_require "$PROBE" "$HOP_NODE" "$BUILD/daemon/helper/com.vorel.Pondrake.helper"
bench_start zvhopbench
# The hop nodes' pids while they run (ip netns exec becomes the program).
HOPS=()
stop_hops() { stop_pids HOPS; }
bench_stop_extra() { stop_hops; }

# The processes beside the daemon that carry the path of a column.
node_pids() {
  case "$1" in
    tunnel) relay_pid ;;
    hops) echo "${HOPS[@]}" ;;
  esac
}

# $1: the column (direct, tunnel, hops), $2: "up" or "down".
tcp_row() {
  local column=$1 way=$2 before after nodes_before nodes_after result gbits bytes label
  local key="tcp$way.$column" nodes=()
  if [ "$column" != direct ]; then
    read -r -a nodes <<<"$(node_pids "$column")"
    before=$(cpu_ticks "$(daemon_pid)")
    nodes_before=$(cpu_ticks "${nodes[@]}")
  fi
  result=$(iperf_run 1 "$way")
  if [ -z "$result" ]; then
    na "TCP 1 stream $way ($column): iperf3 did not finish" "$key"
    return
  fi
  read -r gbits bytes <<<"$result"
  R[$key]="$gbits"
  if [ "$column" != direct ]; then
    after=$(cpu_ticks "$(daemon_pid)")
    nodes_after=$(cpu_ticks "${nodes[@]}")
    label=relay
    [ "$column" = hops ] && label=hops
    R[$key]="$gbits ($(awk -v t=$((after - before)) -v r=$((nodes_after - nodes_before)) \
      -v hz="$(getconf CLK_TCK)" -v b="$bytes" -v l="$label" \
      'BEGIN { if (b > 0) printf "%.2f, %s %.2f s/GB", t / hz / (b / 1e9), l, r / hz / (b / 1e9); else printf "-" }'))"
  fi
}

# $1: the column. Three runs of 5000 round trips to the game server's echo;
# the figures are the middle run's of each percentile, so one run disturbed by
# the shared machine does not stand.
udp_rows() {
  local column=$1 line run p50s=() p99s=()
  for run in 1 2 3; do
    line=$(in_c timeout 60 "$PROBE" rtt "$GAME" 27015 --count 5000 --interval-ms 0 --timeout-ms 500 2>/dev/null) ||
      true
    [[ "$line" == rtt* ]] || break
    p50s+=("$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$line")")
    p99s+=("$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$line")")
    [[ "$line" == *" loss=0.0000 "* ]] || WHY+=("UDP round trip ($column, run $run): $line")
  done
  if [ "${#p50s[@]}" -eq 3 ]; then
    R[p50.$column]=$(printf '%s\n' "${p50s[@]}" | sort -n | sed -n 2p)
    R[p99.$column]=$(printf '%s\n' "${p99s[@]}" | sort -n | sed -n 2p)
  else
    na "UDP round trip ($column): no echo came back" "p50.$column" "p99.$column"
  fi
}

# Starts an acceleration with the document given; true when it is ready to
# carry traffic. On failure, the reason is in ACCEL_WHY.
accelerate() {
  bench_accelerate "$1" 30 || return 1
  local conns
  conns=$(in_c ss -tnH dst "$RELAY_IP")
  if [ -z "$conns" ]; then
    ACCEL_WHY="status 1, but the client holds no connection to $RELAY_IP (the control session dropped)"
    return 1
  fi
  if grep -qv '%c0:' <<<"$conns"; then
    ACCEL_WHY="the daemon's connections to $RELAY_IP are not bound to the uplink (no socket-protect hook)"
    return 1
  fi
  local seen
  seen=$(in_c curl -s -m 5 "http://$GAME/whoami" 2>/dev/null) || true
  if [ "$seen" != "$RELAY_IP" ]; then
    ACCEL_WHY="a request through the accelerator did not come from $RELAY_IP (got '${seen:-nothing}')"
    return 1
  fi
  return 0
}

stop_acceleration() {
  "$ACCEL/helperd.sh" ctl "$P" stop >/dev/null 2>&1 || true
  "$ACCEL/helperd.sh" wait-status "$P" 2 20 || true
}

# The chain of two hop nodes in the relay node's namespace, in its place:
# the exit first, so that hop 1 finds its next hop listening. They offer the
# relay node's keep-alive (a heartbeat every 15 s, 3 may go unanswered), not
# the hop node's short one for tests, so both paths keep their sessions alike
# on a loaded machine.
HOP_HEARTBEAT=15 HOP_MAX_MISSES=3
start_hops() {
  local id listen control tcp udp next i
  while read -r id listen control tcp udp next; do
    local args=(--listen "$listen" --control "$control" --tcp "$tcp" --udp "$udp" --id "$id"
      --user zvdemo-player --password zvdemo-pass-2048 --dns-masq 5353 --dns 10.201.2.54:53
      --heartbeat "$HOP_HEARTBEAT" --max-misses "$HOP_MAX_MISSES")
    [ "$next" = - ] || args+=(--next 127.0.0.1 --next-control "$next" --next-tcp $((next + 1))
      --next-udp $((next + 2)))
    ip netns exec "$N" "$HOP_NODE" "${args[@]}" >"$WORK/hop-$id.out" 2>&1 </dev/null &
    HOPS+=($!)
    for i in $(seq 100); do
      grep -q '^hop-node ' "$WORK/hop-$id.out" && break
      kill -0 "${HOPS[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '^hop-node ' "$WORK/hop-$id.out" || return 1
  done <<LIST
2 127.0.0.1 4080 4081 4082 -
1 $RELAY_IP 2080 2081 2082 4080
LIST
}

step "making the test network $P (no impairment device)"
"$ACCEL/accelnet.sh" up "$P" "$BUILD" --plain >&2
"$ACCEL/helperd.sh" start "$P" "$BUILD" >&2
python3 - "$ACCEL/start.json" "$WORK" "$RELAY_IP" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
# The engine's own default level: the sample documents log at debug for the demo.
doc["custom_profile"].setdefault("zvproxy_config", {})["log_level"] = "info"
json.dump(doc, open(sys.argv[2] + "/tunnel.json", "w"))
# The same document with a path of two hops: hop 1 at the relay node's address,
# hop 2 behind it on that namespace's loopback.
relay = sys.argv[3]
doc["multiLink"] = [{"server": relay, "path": [
    {"ip": relay, "tcp_port": [2080], "udp_port": [2082]},
    {"ip": "127.0.0.1", "tcp_port": [4081], "udp_port": [4082]}]}]
json.dump(doc, open(sys.argv[2] + "/hops.json", "w"))
EOF

step "direct: UDP and TCP"
udp_rows direct
tcp_row direct up
tcp_row direct down

# The rows of a column through the accelerator ($1: the column, $2: the start
# document, $3: what its notes are headed with).
accelerated_rows() {
  local column=$1
  if accelerate "$2"; then
    # UDP first: the flows the TCP runs leave closing behind would be in its figures.
    udp_rows "$column"
    tcp_row "$column" up
    tcp_row "$column" down
  else
    na "$3: $ACCEL_WHY" "tcpup.$column" "tcpdown.$column" "p50.$column" "p99.$column"
  fi
}

step "through the accelerator and the relay node"
accelerated_rows tunnel "$WORK/tunnel.json" "single node"
stop_acceleration

step "through the accelerator and a chain of two hop nodes"
"$ACCEL/accelnet.sh" stop-relay "$P"
if ! start_hops; then
  na "two hops: the hop nodes did not start ($(cat "$WORK"/hop-*.out 2>/dev/null | tr '\n' ' '))" \
    tcpup.hops tcpdown.hops p50.hops p99.hops
else
  accelerated_rows hops "$WORK/hops.json" "two hops"
fi
stop_acceleration
for f in "$WORK"/hop-*.out; do
  grep -v '^hop-node [0-9]* control ' "$f" | sed "s|^|note: $(basename "$f" .out): |" | head -n 5 >&2 || true
done

v() { echo "${R[$1]:--}"; }
row() { printf '%-46s %-12s %-30s %s\n' "$1" "$2" "$3" "${4:-}"; }
echo
echo "Pondrake multi-hop rows: $(nproc) cores, $(uname -r), MTU 1500, $(date '+%Y-%m-%d %H:%M')"
row "measure" "direct" "accelerated (tunnel)" "two hops (hop-node chain)"
row "-------" "------" "--------------------" "-------------------------"
for way in up down; do
  row "TCP 1 stream $way, Gbit/s (daemon, nodes CPU)" "$(v "tcp$way.direct")" "$(v "tcp$way.tunnel")" \
    "$(v "tcp$way.hops")"
done
row "UDP 64 B round trip p50, us" "$(v p50.direct)" "$(v p50.tunnel)" "$(v p50.hops)"
row "UDP 64 B round trip p99, us" "$(v p99.direct)" "$(v p99.tunnel)" "$(v p99.hops)"
if [ "${#WHY[@]}" -gt 0 ]; then
  echo
  for reason in "${WHY[@]}"; do echo "note: $reason"; done
fi
