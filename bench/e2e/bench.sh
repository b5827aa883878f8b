#!/usr/bin/env bash
# The data-path benchmark: in the acceleration test network (without the
# impairment device, so the line adds nothing of its own), the same traffic
# direct from the client to the game server and through the helper daemon's
# engine and the relay node, printed side by side in one table:
#   - TCP throughput, one stream and four, each way (iperf3), with the CPU
#     seconds per GB moved (utime + stime from /proc/<pid>/stat) of the daemon
#     and of the relay node (it stands in for the service's node, so its share
#     shows whether the figure is the engine's), beside the same through two
#     bare TCP forwarders (zv-tcp-forward) on the same two hops, once copying
#     each byte through user memory and once splicing it through the kernel:
#     what any relay with two user-space TCP hops costs on the machine at hand;
#   - 64-byte UDP datagrams paced as games send them (one every 2, 8 and
#     33 ms on a fixed schedule, and back to back with one in flight):
#     round-trip p50, p99 and p99.9 with the CPU per second of the two hops
#     (daemon and relay node, or the two forwarders), and the highest rate
#     that holds without a lost echo with 1 flow and with 100, direct, through
#     the UDP tunnel, through KCP sending every datagram twice, and through two
#     bare forwarders (zv-udp-forward) in the places of the engine and the
#     relay node, once sleeping in poll() and once never sleeping: the least a
#     relay with two user-space hops costs on this machine either way;
#   - the daemon's resident memory idle, with 10,000 concurrent UDP flows and
#     with 1,000 TCP flows, each count in a freshly started daemon.
# An accelerated figure that cannot be taken prints "n/a" with the reason.
# Figures only: nothing here passes or fails.
#   bench.sh BUILD_DIR [--only memory|tcp|loss|udp]
#                           (root; ZV_BENCH_PREFIX picks the namespace prefix, default "zvbench";
#                            ZV_BENCH_SECONDS the length of each TCP run, default 5;
#                            ZV_BENCH_BUSY=1 runs one busy loop per core beside the whole run;
#                            --only memory takes the memory figures alone, --only tcp the TCP
#                            throughput rows alone, direct, through the engine and through the
#                            two pairs of bare forwarders, --only loss
#                            64-byte datagrams every 8 ms with 20 % of the packets lost each way
#                            on the uplink (the impairment device), through the UDP tunnel and
#                            through KCP sending every datagram twice: p50 / p99 / p99.9 and the
#                            share of round trips completed, --only udp the UDP rows (paced
#                            round trips, CPU, loss-free rates) through the UDP tunnel and through
#                            the sleeping bare forwarders alone, with their ratios;
#                            ZV_BENCH_STRACE=1 with --only udp counts the client hop's thread's
#                            system calls a round trip under strace -c, which slows that
#                            thread: the run's times are then not figures; ZV_BENCH_PERF=1 samples
#                            that thread with perf record at each pace and prints its functions
#                            and its share in the kernel, the daemon and the C library
#                            to the standard error)
set -euo pipefail
BUILD="$(cd "${1:?usage: bench.sh BUILD_DIR [--only memory|tcp|loss|udp]}" && pwd)"
ONLY=""
if [ "${2:-}" = "--only" ]; then
  ONLY=${3:-}
  case "$ONLY" in
    memory | tcp | loss | udp) ;;
    *) echo "bench.sh: --only takes \"memory\", \"tcp\", \"loss\" or \"udp\"" >&2; exit 2 ;;
  esac
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ACCEL="$ROOT/testbed/accel"
P="${ZV_BENCH_PREFIX:-zvbench}"
SECONDS_PER_RUN="${ZV_BENCH_SECONDS:-5}"
C="$P-c" G="$P-g"
GAME=10.201.2.2
PROBE="$BUILD/testbed/accel/zv-udp-probe"
FLOWGEN="$BUILD/bench/e2e/zv-flowgen"
FORWARD="$BUILD/testbed/accel/zv-udp-forward"
TCPFORWARD="$BUILD/testbed/accel/zv-tcp-forward"
PACED="$BUILD/bench/e2e/zv-paced-probe"
MAX_RATE=400000

BENCH_NAME=bench.sh
IPERF_PORT=5300
# shellcheck source=bench/e2e/benchLib.sh
source "$ROOT/bench/e2e/benchLib.sh"
bench_require "$PROBE" "$PACED" "$FLOWGEN" "$FORWARD" "$TCPFORWARD" "$BUILD/daemon/helper/com.vorel.Pondrake.helper"
bench_start zvbench
# The bare forwarders' pids while they run.
FORWARDERS=()
stop_forwarders() { stop_pids FORWARDERS; }
# The busy loops of ZV_BENCH_BUSY=1, one per core, while the benchmark runs.
BUSY=()
bench_stop_extra() {
  stop_forwarders
  stop_pids BUSY
}
if [ "${ZV_BENCH_BUSY:-0}" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    BUSY+=($!)
  done
fi
# What the headers say of the busy loops.
busy_note() { [ "${#BUSY[@]}" -eq 0 ] || echo ", ${#BUSY[@]} busy loops beside it"; }

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$(daemon_pid)/status"; }

# True once every output file given says "ready" (a forwarder's first line), within 5 s.
forwarders_ready() {
  local i
  for i in $(seq 50); do
    [ "$(cat "$@" 2>/dev/null | grep -c '^ready')" = "$#" ] && return 0
    sleep 0.1
  done
  return 1
}

# The processes whose CPU a TCP cell shows per GB moved (the hop in the
# client's namespace, then the one in the relay node's); none for the direct path.
TCP_PIDS=()
# One TCP cell: $1 the column, $2 the streams, $3 "up" or "down"; $4 $5 the
# address and port the client connects to, where that is not the game server
# itself (the first of two forwarders).
tcp_row() {
  local column=$1 streams=$2 way=$3 before=() after=() result pid i
  local key="tcp$streams$way.$column"
  for pid in "${TCP_PIDS[@]}"; do before+=("$(cpu_ticks "$pid")"); done
  result=$(iperf_run "$streams" "$way" "${@:4}")
  if [ -z "$result" ]; then
    R[$key]="n/a"
    WHY+=("TCP $streams stream(s) $way ($column): iperf3 did not finish")
    return
  fi
  read -r gbits bytes <<<"$result"
  R[$key]="$gbits"
  [ "${#TCP_PIDS[@]}" -eq 2 ] || return 0
  for i in 0 1; do after+=("$(cpu_ticks "${TCP_PIDS[$i]}")"); done
  R[$key]="$gbits ($(awk -v t=$((after[0] - before[0])) -v r=$((after[1] - before[1])) \
    -v hz="$(getconf CLK_TCK)" -v b="$bytes" \
    'BEGIN { if (b > 0) printf "%.2f, relay %.2f s/GB", t / hz / (b / 1e9), r / hz / (b / 1e9); else printf "-" }'))"
}

# Two bare TCP forwarders (zv-tcp-forward) on the tunnel's two user-space hops,
# the client's namespace and the relay node's, for each TCP case: $1 is "copy"
# (each byte read into the forwarder and written out again, as a relay that
# touches the bytes must) or "splice" (the bytes never leave the kernel). Each
# case has a pair of its own, since each iperf3 run has a port of its own.
tcp_forwarded_rows() {
  local mode=$1 c streams way front flag=()
  [ "$mode" = splice ] && flag=(--splice)
  for c in "${TCP_CASES[@]}"; do
    read -r streams way <<<"$c"
    front=$((IPERF_PORT + 2001))
    rm -f "$WORK"/tcpfwd-*.out
    ip netns exec "$C" "$TCPFORWARD" 10.201.1.2 "$front" 10.201.4.2 "$front" "${flag[@]}" \
      >"$WORK/tcpfwd-c.out" 2>&1 &
    FORWARDERS+=($!)
    ip netns exec "$P-n" "$TCPFORWARD" 10.201.4.2 "$front" "$GAME" $((IPERF_PORT + 1)) "${flag[@]}" \
      >"$WORK/tcpfwd-n.out" 2>&1 &
    FORWARDERS+=($!)
    if forwarders_ready "$WORK/tcpfwd-c.out" "$WORK/tcpfwd-n.out"; then
      TCP_PIDS=("${FORWARDERS[@]}")
      tcp_row "fwd$mode" "$streams" "$way" 10.201.1.2 "$front"
      TCP_PIDS=()
    else
      na "TCP $streams stream(s) $way (forwarders, $mode): they did not start ($(cat "$WORK"/tcpfwd-*.out \
        2>/dev/null | tr '\n' ' '))" "tcp$streams$way.fwd$mode"
    fi
    stop_forwarders
  done
}

# The paces a game sends at, in microseconds between datagrams (0: back to
# back, one in flight), and the round trips counted at each: at least 1000, so
# that p99.9 is a datagram of its own and not the slowest one.
PACES=(2000 8000 33000 0)
declare -A PACE_COUNT=([0]=5000 [2000]=2000 [8000]=1000 [33000]=1000)
pace_name() { if [ "$1" = 0 ]; then echo "back to back"; else echo "every $(($1 / 1000)) ms"; fi; }

# The processes whose CPU a column shows (the hop in the client's namespace
# first, then the one in the relay node's), as pids; none for the direct path.
CPU_PIDS=()
# utime + stime of each of CPU_PIDS, space-separated.
cpu_all() {
  local pid out=()
  for pid in "${CPU_PIDS[@]}"; do out+=("$(cpu_ticks "$pid")"); done
  echo "${out[*]}"
}
# "A + B" percent of a core from two cpu_all readings over $3 seconds.
cpu_share() {
  awk -v a="$1" -v b="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    n = split(a, x, " "); split(b, y, " ");
    for (i = 1; i <= n; i++) printf "%s%.1f", (i > 1 ? " + " : ""), (y[i] - x[i]) / hz / s * 100;
  }'
}

# The thread on the client hop whose time on a CPU a column shows per round
# trip (schedstat): "PID" for a forwarder's one thread, "PID NAME" for the
# daemon's engine thread; empty for the direct path.
RUN_THREAD=""

# $1: the column; $2 $3: where the probe sends (default: the game server's echo).
# Paced round trips at every pace, then the highest rate without loss with 1
# and with 100 flows.
udp_rows() {
  local column=$1 host=${2:-$GAME} port=${3:-27015} pace line before after seconds flows
  local run_before run_after slices_before slices_after faults_before faults_after received tracer="" tid
  for pace in "${PACES[@]}"; do
    if [ "${ZV_BENCH_STRACE:-0}" = 1 ] && [ -n "$RUN_THREAD" ]; then
      # shellcheck disable=SC2086
      tid=$(thread_id $RUN_THREAD)
      strace -c -q -U calls,syscall -p "$tid" -o "$WORK/strace.$column.$pace" &
      tracer=$!
      sleep 0.5
    elif [ "${ZV_BENCH_PERF:-0}" = 1 ] && [ -n "$RUN_THREAD" ]; then
      # shellcheck disable=SC2086
      tid=$(thread_id $RUN_THREAD)
      perf record -q -t "$tid" -o "$WORK/perf.$column.$pace" >/dev/null 2>&1 &
      tracer=$!
      sleep 0.5
    fi
    before=$(cpu_all)
    # shellcheck disable=SC2086
    [ -z "$RUN_THREAD" ] || { run_before=$(thread_run_ns $RUN_THREAD); slices_before=$(thread_slices $RUN_THREAD)
      faults_before=$(thread_faults $RUN_THREAD); }
    line=$(in_c timeout 120 "$PACED" rtt "$host" "$port" --count "${PACE_COUNT[$pace]}" --interval-us "$pace" \
      2>/dev/null) || true
    after=$(cpu_all)
    # shellcheck disable=SC2086
    [ -z "$RUN_THREAD" ] || { run_after=$(thread_run_ns $RUN_THREAD); slices_after=$(thread_slices $RUN_THREAD)
      faults_after=$(thread_faults $RUN_THREAD); }
    if [ -n "$tracer" ]; then
      kill -INT "$tracer" 2>/dev/null || true
      wait "$tracer" 2>/dev/null || true
      tracer=""
      if [ -s "$WORK/perf.$column.$pace" ]; then
        echo "perf, $column, $(pace_name "$pace"): the client hop's thread's samples by function" >&2
        perf report -q -i "$WORK/perf.$column.$pace" --no-children --sort dso,sym --percent-limit 0.7 --stdio \
          2>/dev/null | sed -n '1,40p' >&2
        echo "perf, $column, $(pace_name "$pace"): the same samples by object (kernel, daemon, C library)" >&2
        perf report -q -i "$WORK/perf.$column.$pace" --no-children --sort dso --stdio 2>/dev/null | sed -n '1,12p' >&2
      fi
    fi
    if [[ "$line" != rtt* ]] || [[ "$line" == *" received=0 "* ]]; then
      na "UDP every $pace us ($column): no echo came back" "rtt$pace.$column" "cpu$pace.$column"
      continue
    fi
    R[rtt$pace.$column]=$(sed -n 's/.*p50_us=\([0-9]*\) p99_us=\([0-9]*\) p999_us=\([0-9]*\).*/\1 \/ \2 \/ \3/p' <<<"$line")
    R[p50_$pace.$column]=$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$line")
    R[p99_$pace.$column]=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$line")
    seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")
    [ "${#CPU_PIDS[@]}" -eq 0 ] || R[cpu$pace.$column]=$(cpu_share "$before" "$after" "$seconds")
    received=$(sed -n 's/.* received=\([0-9]*\).*/\1/p' <<<"$line")
    if [ -n "$RUN_THREAD" ] && [ "${received:-0}" -gt 0 ] && [ "$run_after" -gt "$run_before" ]; then
      R[run$pace.$column]=$(awk -v a="$run_before" -v b="$run_after" -v n="$received" \
        'BEGIN { printf "%.1f", (b - a) / n / 1000 }')
      R[wake$pace.$column]=$(awk -v a="$slices_before" -v b="$slices_after" -v n="$received" \
        'BEGIN { printf "%.2f", (b - a) / n }')
      R[flt$pace.$column]=$(awk -v a="$faults_before" -v b="$faults_after" -v n="$received" \
        'BEGIN { printf "%.3f", (b - a) / n }')
      [ ! -s "$WORK/strace.$column.$pace" ] ||
        R[calls$pace.$column]=$(awk -v n="$received" '$2 ~ /^[a-z_0-9]+$/ && $2 != "total" && $1 ~ /^[0-9]+$/ {
            printf "%s%s %.2f", sep, $2, $1 / n; sep = ", " }' "$WORK/strace.$column.$pace")
    fi
    [[ "$line" == *" loss=0.0000 "* ]] || WHY+=("UDP $(pace_name "$pace") ($column): $line")
  done
  for flows in 1 100; do
    line=$(in_c timeout 180 "$PACED" rate "$host" "$port" --flows "$flows" --seconds 1 --start 2000 \
      --max "$MAX_RATE" 2>/dev/null) || true
    if [[ "$line" == rate* ]]; then
      R[pps$flows.$column]=${line#rate pps=}
      # The probe stops at its highest rate: the path held more.
      [ "${R[pps$flows.$column]}" != "$MAX_RATE" ] || R[pps$flows.$column]="$MAX_RATE+"
    else
      na "UDP rate with $flows flow(s) ($column): the probe did not finish" "pps$flows.$column"
    fi
  done
}
# The keys a UDP column fills, for na().
udp_keys() {
  local pace
  for pace in "${PACES[@]}"; do echo "rtt$pace.$1 cpu$pace.$1 run$pace.$1 wake$pace.$1 flt$pace.$1"; done
  echo "pps1.$1 pps100.$1"
}

# Starts an acceleration with the document given; true when it is ready to
# carry traffic. On failure, the reason is in ACCEL_WHY.
accelerate() {
  bench_accelerate "$1" 20 || return 1
  if grep -q "no data process delegator" "/tmp/zvaccel-$P/daemon/daemon.log"; then
    ACCEL_WHY="the engine has no data plane (the daemon logged \"no data process delegator\")"
    return 1
  fi
  local relay
  relay=$(in_c ss -tnH dst 10.201.4.2)
  if [ -z "$relay" ]; then
    ACCEL_WHY="status 1, but the client holds no connection to the relay node (the control session dropped)"
    return 1
  fi
  if grep -qv '%c0:' <<<"$relay"; then
    ACCEL_WHY="the daemon's relay connections are not bound to the uplink (no socket-protect hook), so they would loop through utun0"
    return 1
  fi
  local seen
  seen=$(in_c curl -s -m 5 "http://$GAME/whoami" 2>/dev/null) || true
  if [ "$seen" != 10.201.4.2 ]; then
    ACCEL_WHY="a request through the tunnel did not come from the relay node (got '${seen:-nothing}')"
    return 1
  fi
  return 0
}

stop_acceleration() {
  "$ACCEL/helperd.sh" ctl "$P" stop >/dev/null 2>&1 || true
  "$ACCEL/helperd.sh" wait-status "$P" 2 20 || true
}

if [ "$ONLY" = loss ]; then
  step "making the test network $P (with the impairment device, no loss yet)"
  "$ACCEL/accelnet.sh" up "$P" "$BUILD" >&2
else
  step "making the test network $P (no impairment device)"
  "$ACCEL/accelnet.sh" up "$P" "$BUILD" --plain >&2
fi
"$ACCEL/helperd.sh" start "$P" "$BUILD" >&2
python3 - "$ACCEL/start.json" "$WORK" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
# The engine's own default level: the sample documents log at debug for the demo.
doc["custom_profile"].setdefault("zvproxy_config", {})["log_level"] = "info"
json.dump(doc, open(sys.argv[2] + "/tunnel.json", "w"))
game = doc["custom_profile"]["zvproxy_game_config"]
game["enableKcp"] = True
game["kcpDupRulers"] = {"fixedDup": 2}
json.dump(doc, open(sys.argv[2] + "/kcp.json", "w"))
EOF

# The two bare forwarders in the places of the engine and the relay node; $1
# is passed on to each ("--sleep" or nothing).
bare_forwarders() {
  local ns listen_ip listen_port to_ip to_port
  rm -f "$WORK"/forward-*.out
  while read -r ns listen_ip listen_port to_ip to_port; do
    ip netns exec "$ns" "$FORWARD" "$listen_ip" "$listen_port" "$to_ip" "$to_port" ${1:+"$1"} \
      >"$WORK/forward-$ns.out" 2>&1 &
    FORWARDERS+=($!)
  done <<LIST
$C 10.201.1.2 27100 10.201.4.2 27101
$P-n 10.201.4.2 27101 $GAME 27015
LIST
  forwarders_ready "$WORK/forward-$C.out" "$WORK/forward-$P-n.out"
}

# The targets, each a ratio within this run: a figure through the engine over
# the same figure of the two bare forwarders at the same pace.
ratio() {
  local a=${R[$1]:-} b=${R[$2]:-}
  if [[ "$a" =~ ^[0-9]+$ ]] && [[ "$b" =~ ^[0-9]+$ ]] && [ "$b" -gt 0 ]; then
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'
  else
    echo "-"
  fi
}
# The ratio of two cells' first numbers (a TCP cell's Gbit/s, a thread's
# microseconds a round trip).
num_ratio() {
  local a=${R[$1]:-} b=${R[$2]:-}
  a=${a%% *} b=${b%% *}
  if [[ "$a" =~ ^[0-9.]+$ ]] && [[ "$b" =~ ^[0-9.]+$ ]]; then
    awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'
  else
    echo "-"
  fi
}
if [ "$ONLY" = udp ]; then
  step "two bare forwarders (sleep): UDP"
  if bare_forwarders --sleep; then
    CPU_PIDS=("${FORWARDERS[@]}")
    RUN_THREAD="${FORWARDERS[0]}"
    udp_rows baresleep 10.201.1.2 27100
    RUN_THREAD=""
  else
    na "two bare forwarders (sleep): they did not start" $(udp_keys baresleep)
  fi
  stop_forwarders
  step "through the accelerator: UDP tunnel"
  if accelerate "$WORK/tunnel.json"; then
    CPU_PIDS=("$(daemon_pid)" "$(relay_pid)")
    RUN_THREAD="$(daemon_pid) $ENGINE_THREAD"
    udp_rows tunnel
    RUN_THREAD=""
  else
    na "through the accelerator: $ACCEL_WHY" $(udp_keys tunnel)
  fi
  CPU_PIDS=()
  stop_acceleration
  echo
  echo "UDP, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)$(busy_note), $(date '+%Y-%m-%d %H:%M')"
  printf '%-40s %-22s %s\n' "measure" "UDP tunnel" "2 fwd, sleeping"
  for pace in "${PACES[@]}"; do
    printf '%-40s %-22s %s\n' "$(pace_name "$pace"): p50 / p99 / p99.9, us" "${R[rtt$pace.tunnel]:--}" \
      "${R[rtt$pace.baresleep]:--}" "  CPU, % of a core (client hop + node)" "${R[cpu$pace.tunnel]:--}" \
      "${R[cpu$pace.baresleep]:--}" "  client hop's thread, us a round trip" "${R[run$pace.tunnel]:--}" \
      "${R[run$pace.baresleep]:--}" "  client hop's thread, wake-ups a trip" "${R[wake$pace.tunnel]:--}" \
      "${R[wake$pace.baresleep]:--}" "  client hop's thread, page faults a trip" "${R[flt$pace.tunnel]:--}" \
      "${R[flt$pace.baresleep]:--}"
  done
  for pace in "${PACES[@]}"; do
    for column in tunnel baresleep; do
      [ -z "${R[calls$pace.$column]:-}" ] ||
        echo "  $(pace_name "$pace"), $column: system calls a round trip (under strace: times above not to be used): ${R[calls$pace.$column]}"
    done
  done
  for flows in 1 100; do
    printf '%-40s %-22s %s\n' "rate without loss, $flows flow(s), pps" "${R[pps$flows.tunnel]:--}" \
      "${R[pps$flows.baresleep]:--}"
  done
  for pace in "${PACES[@]}"; do
    printf '  %-14s tunnel / sleeping fwd: p50 %s, p99 %s, client hop thread a round trip %s\n' \
      "$(pace_name "$pace")" "$(ratio "p50_$pace.tunnel" "p50_$pace.baresleep")" \
      "$(ratio "p99_$pace.tunnel" "p99_$pace.baresleep")" "$(num_ratio "run$pace.tunnel" "run$pace.baresleep")"
  done
  for reason in "${WHY[@]}"; do echo "note: $reason"; done
  exit 0
fi

TCP_CASES=("1 up" "1 down" "4 up" "4 down")
if [ -z "$ONLY" ]; then
  step "direct: TCP"
  for c in "${TCP_CASES[@]}"; do
    read -r streams way <<<"$c"
    tcp_row direct "$streams" "$way"
  done
  for mode in copy splice; do
    step "two bare forwarders ($mode): TCP"
    tcp_forwarded_rows "$mode"
  done
  step "direct: UDP"
  CPU_PIDS=()
  udp_rows direct

  # Two bare forwarders, one in the client's namespace, where the engine runs,
  # and one in the relay node's: the datagrams take the tunnel's hops. $1: "" to
  # spin, "--sleep" to wait in poll() for each datagram.
  for mode in sleep spin; do
    step "two bare forwarders ($mode): UDP"
    if bare_forwarders "$([ "$mode" = sleep ] && echo --sleep)"; then
      CPU_PIDS=("${FORWARDERS[@]}")
      RUN_THREAD="${FORWARDERS[0]}"
      udp_rows "bare$mode" 10.201.1.2 27100
      RUN_THREAD=""
    else
      # shellcheck disable=SC2046
      na "two bare forwarders ($mode): they did not start ($(cat "$WORK"/forward-*.out 2>/dev/null | tr '\n' ' '))" \
        $(udp_keys "bare$mode")
    fi
    stop_forwarders
    CPU_PIDS=()
  done

  step "through the accelerator: UDP tunnel and TCP"
  if accelerate "$WORK/tunnel.json"; then
    # UDP first: the flows the TCP runs leave closing behind would be in its figures.
    CPU_PIDS=("$(daemon_pid)" "$(relay_pid)")
    RUN_THREAD="$(daemon_pid) $ENGINE_THREAD"
    udp_rows tunnel
    RUN_THREAD=""
    CPU_PIDS=()
    TCP_PIDS=("$(daemon_pid)" "$(relay_pid)")
    for c in "${TCP_CASES[@]}"; do
      read -r streams way <<<"$c"
      tcp_row tunnel "$streams" "$way"
    done
    TCP_PIDS=()
  else
    keys=()
    for c in "${TCP_CASES[@]}"; do
      read -r streams way <<<"$c"
      keys+=("tcp$streams$way.tunnel")
    done
    # shellcheck disable=SC2046
    na "through the accelerator: $ACCEL_WHY" "${keys[@]}" $(udp_keys tunnel)
  fi
  stop_acceleration

  step "through the accelerator: KCP, every datagram sent twice"
  if accelerate "$WORK/kcp.json"; then
    CPU_PIDS=("$(daemon_pid)" "$(relay_pid)")
    RUN_THREAD="$(daemon_pid) $ENGINE_THREAD"
    udp_rows kcp
    RUN_THREAD=""
    CPU_PIDS=()
  else
    # shellcheck disable=SC2046
    na "through KCP: $ACCEL_WHY" $(udp_keys kcp)
  fi
  stop_acceleration
fi

# The TCP rows: direct, through the engine and through the two pairs of bare
# forwarders, then each TCP target's ratio (the engine's figure over the
# direct path's and over the copying forwarders').
tcp_table() {
  local c streams way
  printf '%-42s %-8s %-30s %-30s %s\n' "TCP, Gbit/s (CPU s/GB: client hop, relay)" "direct" "through the engine" \
    "2 fwd, copying" "2 fwd, splice"
  for c in "${TCP_CASES[@]}"; do
    read -r streams way <<<"$c"
    printf '%-42s %-8s %-30s %-30s %s\n' "TCP $streams stream$([ "$streams" = 1 ] || echo s) $way" \
      "$(v "tcp$streams$way.direct")" "$(v "tcp$streams$way.tunnel")" "$(v "tcp$streams$way.fwdcopy")" \
      "$(v "tcp$streams$way.fwdsplice")"
  done
  echo "TCP through the engine against the direct path and the copying forwarders (Gbit/s ratios):"
  for c in "${TCP_CASES[@]}"; do
    read -r streams way <<<"$c"
    printf '  %-16s direct %s, copying fwd %s\n' "$streams stream$([ "$streams" = 1 ] || echo s) $way" \
      "$(num_ratio "tcp$streams$way.tunnel" "tcp$streams$way.direct")" \
      "$(num_ratio "tcp$streams$way.tunnel" "tcp$streams$way.fwdcopy")"
  done
}
v() { echo "${R[$1]:--}"; }

if [ "$ONLY" = tcp ]; then
  for c in "${TCP_CASES[@]}"; do
    read -r streams way <<<"$c"
    tcp_row direct "$streams" "$way"
  done
  for mode in copy splice; do
    step "two bare forwarders ($mode): TCP"
    tcp_forwarded_rows "$mode"
  done
  step "through the accelerator: TCP"
  if accelerate "$WORK/tunnel.json"; then
    TCP_PIDS=("$(daemon_pid)" "$(relay_pid)")
    for c in "${TCP_CASES[@]}"; do
      read -r streams way <<<"$c"
      tcp_row tunnel "$streams" "$way"
    done
    TCP_PIDS=()
  else
    WHY+=("through the accelerator: $ACCEL_WHY")
  fi
  stop_acceleration
  echo
  echo "TCP, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)$(busy_note), $(date '+%Y-%m-%d %H:%M')"
  tcp_table
  for reason in "${WHY[@]}"; do echo "note: $reason"; done
  exit 0
fi

if [ "$ONLY" = loss ]; then
  LOSS=0.2
  LOSS_COUNT=2000
  for column in tunnel kcp; do
    step "$column with $LOSS of the packets lost each way"
    if accelerate "$WORK/$column.json"; then
      # The loss comes on once the acceleration is up: its control session is no part of the figure.
      "$ACCEL/accelnet.sh" impair "$P" loss "$LOSS" >/dev/null
      line=$(in_c timeout 120 "$PACED" rtt "$GAME" 27015 --count "$LOSS_COUNT" --interval-us 8000 \
        2>/dev/null) || true
      "$ACCEL/accelnet.sh" impair "$P" loss 0 >/dev/null
      if [[ "$line" == rtt* ]] && [[ "$line" != *" received=0 "* ]]; then
        R[loss.$column]="$(sed -n 's/.*p50_us=\([0-9]*\) p99_us=\([0-9]*\) p999_us=\([0-9]*\).*/\1 \/ \2 \/ \3/p' <<<"$line")"
        R[delivery.$column]="$(sed -n 's/.*sent=\([0-9]*\) received=\([0-9]*\).*/\2 \1/p' <<<"$line" |
          awk '{ printf "%.1f %%", ($2 > 0 ? 100 * $1 / $2 : 0) }')"
      else
        na "$column at $LOSS loss: no echo came back" "loss.$column" "delivery.$column"
      fi
    else
      na "$column at $LOSS loss: $ACCEL_WHY" "loss.$column" "delivery.$column"
    fi
    stop_acceleration
  done
  echo
  echo "UDP at 20 % loss each way, 64-byte datagrams every 8 ms ($LOSS_COUNT round trips), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)$(busy_note), $(date '+%Y-%m-%d %H:%M')"
  printf '%-40s %-22s %s\n' "measure" "UDP tunnel" "KCP, sent twice" \
    "p50 / p99 / p99.9, us" "${R[loss.tunnel]:--}" "${R[loss.kcp]:--}" \
    "round trips completed" "${R[delivery.tunnel]:--}" "${R[delivery.kcp]:--}"
  for reason in "${WHY[@]}"; do echo "note: $reason"; done
  exit 0
fi

# Memory: each count of flows in a daemon of its own, freshly started, so that
# neither the traffic above nor the other count's flows (a UDP flow lingers
# until it has been idle for 30 s) are in the figure.
fresh_acceleration() {
  stop_acceleration
  "$ACCEL/helperd.sh" stop "$P" >/dev/null 2>&1 || true
  if ! "$ACCEL/helperd.sh" start "$P" "$BUILD" >/dev/null 2>&1; then
    ACCEL_WHY="the daemon did not start again"
    return 1
  fi
  accelerate "$WORK/tunnel.json"
}
# $1: udp or tcp, $2: the count; the resident memory once every flow was answered.
flows_rss() {
  local kind=$1 count=$2 out="$WORK/$1flows.out" gen i expect
  expect="ready udp=$count tcp=0"
  [ "$kind" = tcp ] && expect="ready udp=0 tcp=$count"
  in_c timeout 120 "$FLOWGEN" "$GAME" "--$kind" "$count" --hold 8 >"$out" 2>&1 &
  gen=$!
  for i in $(seq 600); do grep -q "^ready" "$out" && break; sleep 0.1; done
  sleep 2
  if grep -q "^$expect\$" "$out"; then
    R[rss.$kind]=$(rss_mb)
  else
    R[rss.$kind]="n/a"
    WHY+=("$count ${kind^^} flows: $(head -n 1 "$out" 2>/dev/null || echo "the generator did not start")")
  fi
  wait "$gen" 2>/dev/null || true
}
step "memory: 10,000 UDP flows (a fresh daemon)"
if fresh_acceleration; then
  R[rss.idle]=$(rss_mb)
  flows_rss udp 10000
else
  na "memory with UDP flows: $ACCEL_WHY" rss.idle rss.udp
fi
step "memory: 1,000 TCP flows (a fresh daemon)"
if fresh_acceleration; then
  flows_rss tcp 1000
else
  na "memory with TCP flows: $ACCEL_WHY" rss.tcp
fi
stop_acceleration

if [ "$ONLY" = memory ]; then
  echo
  printf '%-46s %s\n' "daemon memory idle (fresh), MB" "$(v rss.idle)" \
    "daemon memory, 10,000 UDP flows, MB" "$(v rss.udp)" "daemon memory, 1,000 TCP flows, MB" "$(v rss.tcp)"
  for reason in "${WHY[@]}"; do echo "note: $reason"; done
  exit 0
fi
COLUMNS_UDP=(direct tunnel kcp baresleep barespin)
row() { printf '%-40s %-20s %-20s %-20s %-20s %s\n' "$@"; }
udp_row() {
  local label=$1 key=$2 column cells=()
  for column in "${COLUMNS_UDP[@]}"; do cells+=("$(v "$key.$column")"); done
  row "$label" "${cells[@]}"
}
echo
echo "Pondrake data-path benchmark: $(nproc) cores, $(uname -r), MTU 1500, load $(cut -d' ' -f1-3 /proc/loadavg)$(busy_note), $(date '+%Y-%m-%d %H:%M')"
echo
echo "UDP, 64-byte datagrams to an echo server, one flow"
row "measure" "direct" "UDP tunnel" "KCP, sent twice" "2 fwd, sleeping" "2 fwd, spinning"
row "-------" "------" "----------" "---------------" "---------------" "---------------"
for pace in "${PACES[@]}"; do
  udp_row "$(pace_name "$pace"): p50 / p99 / p99.9, us" "rtt$pace"
  udp_row "  CPU, % of a core (client hop + node)" "cpu$pace"
  udp_row "  client hop's thread, us a round trip" "run$pace"
  udp_row "  client hop's thread, wake-ups a trip" "wake$pace"
  udp_row "  client hop's thread, page faults a trip" "flt$pace"
done
udp_row "rate without loss, 1 flow, pps" pps1
udp_row "rate without loss, 100 flows, pps" pps100

echo
echo "UDP tunnel / KCP against the bare forwarders at the same pace (p50 and p99 ratios):"
for pace in "${PACES[@]}"; do
  printf '  %-14s tunnel p50 %s (sleeping fwd) %s (spinning fwd), p99 %s / %s; KCP p50 %s / %s, p99 %s / %s\n' \
    "$(pace_name "$pace")" \
    "$(ratio "p50_$pace.tunnel" "p50_$pace.baresleep")" "$(ratio "p50_$pace.tunnel" "p50_$pace.barespin")" \
    "$(ratio "p99_$pace.tunnel" "p99_$pace.baresleep")" "$(ratio "p99_$pace.tunnel" "p99_$pace.barespin")" \
    "$(ratio "p50_$pace.kcp" "p50_$pace.baresleep")" "$(ratio "p50_$pace.kcp" "p50_$pace.barespin")" \
    "$(ratio "p99_$pace.kcp" "p99_$pace.baresleep")" "$(ratio "p99_$pace.kcp" "p99_$pace.barespin")"
done
echo "The client hop's thread on a CPU a round trip (schedstat: the engine's thread, the first forwarder)"
echo "against the sleeping forwarder's on the same hop:"
for pace in "${PACES[@]}"; do
  printf '  %-14s tunnel %s, KCP %s\n' "$(pace_name "$pace")" \
    "$(num_ratio "run$pace.tunnel" "run$pace.baresleep")" "$(num_ratio "run$pace.kcp" "run$pace.baresleep")"
done
echo
tcp_table
echo
trow() { printf '%-46s %s\n' "$@"; }
trow "daemon memory idle (fresh), MB" "$(v rss.idle)"
trow "daemon memory, 10,000 UDP flows, MB" "$(v rss.udp)"
trow "daemon memory, 1,000 TCP flows, MB" "$(v rss.tcp)"
echo
echo "Paths: direct = the client's namespace straight to the game server; UDP tunnel = the game's datagrams"
echo "through utun0 (a TUN device with the virtio-net header: segmentation and checksum offload; transmit"
echo "queue 4096) into the engine, over the uplink to the relay node in UDP tunnel framing, and on from there;"
echo "KCP = the same over the KCP transport, every datagram sent twice (fixedDup 2); 2 fwd = two bare"
echo "forwarders (zv-udp-forward) on the tunnel's two user-space hops (client namespace, relay node), no TUN"
echo "device, either waiting in poll() for each datagram (sleeping, as a relay that does not spin) or never"
echo "sleeping (spinning, a core each). The relay node and the engine's thread sleep between datagrams."
echo "Paced rows: one datagram every N ms on a fixed schedule (a game's way), or the next as soon as the last"
echo "was answered; CPU is per second of the run, in % of one core."
echo "TCP through the engine: 256 KiB window with window scaling and the TUN device's segmentation and"
echo "checksum offload, the Linux device's own way (a 5840-byte window without scaling: 0.3-0.9 Gbit/s);"
echo "the tunnel scrambles every byte, both ways. 2 fwd (TCP) = two bare forwarders (zv-tcp-forward) on the"
echo "same two hops, one thread each: copying reads each byte into the forwarder and writes it out again (the"
echo "least a relay that touches the bytes costs), splice moves them through a pipe in the kernel (the least"
echo "any user-space hop costs). CPU s/GB: the client hop's (the daemon, or the first forwarder) and the"
echo "relay node's (or the second forwarder's) per GB moved."
if [ "${#WHY[@]}" -gt 0 ]; then
  echo
  for reason in "${WHY[@]}"; do echo "note: $reason"; done
fi

# ---- more rows -------------------------------------------------------------
# Further benchmark scripts of this directory (hop nodes, several links) run
# here, after the table above, each printing rows of its own.
# This run's own test network goes first, so the scripts below measure on a
# quiet machine with networks of their own.
bench_teardown >/dev/null 2>&1
EXTRA_RC=0
for script in hopBench.sh multiLinkBench.sh appBench.sh; do
  echo
  "$ROOT/bench/e2e/$script" "$BUILD" || { echo "note: $script failed (exit $?)"; EXTRA_RC=1; }
done
exit "$EXTRA_RC"
