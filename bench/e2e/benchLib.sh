# shellcheck shell=bash
# What the end-to-end benchmarks (bench.sh, hopBench.sh, udpCount.sh) share,
# sourced after they set BENCH_NAME (the script's name for its messages),
# BUILD, ACCEL, P (the namespace prefix), C and G (the client's and the game
# server's namespaces), GAME (the game server's address), SECONDS_PER_RUN and
# IPERF_PORT (the first iperf3 port less one). A script may define
# bench_stop_extra to end what it started itself before the network goes.

# shellcheck source=testbed/accel/scriptChecks.sh
source "$ACCEL/scriptChecks.sh"

# Stops unless run as root with every program given built and iperf3 there.
bench_require() {
  require_root_and_built "$BENCH_NAME" "$@"
  command -v iperf3 >/dev/null || { echo "$BENCH_NAME: iperf3 is missing" >&2; exit 1; }
}

# Ends the processes whose pids the array named $1 holds, and empties it.
stop_pids() {
  local -n pids=$1
  [ "${#pids[@]}" -eq 0 ] && return 0
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

# Ends what the script started, the daemon and the test network; safe to run twice.
bench_teardown() {
  if declare -F bench_stop_extra >/dev/null; then
    bench_stop_extra
  fi
  "$ACCEL/helperd.sh" stop "$P" >/dev/null 2>&1 || true
  # Removes every namespace of the network, and ends by pid whatever still runs in them.
  "$ACCEL/accelnet.sh" down "$P" || true
}

bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  bench_teardown
  rm -rf "$WORK"
  exit "$rc"
}

# Makes WORK (under /tmp, named after $1) and sets the clean-up on exit and interruption.
bench_start() {
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  trap bench_cleanup EXIT
  trap 'echo; echo "$BENCH_NAME: interrupted, cleaning up" >&2; exit 130' INT TERM
}

step() { printf '.. %s\n' "$*" >&2; }
in_c() { ip netns exec "$C" "$@"; }

# Results: R[key] holds a figure or "n/a"; WHY holds the reasons, in order.
declare -A R
WHY=()
na() {
  local reason=$1
  shift
  local key
  for key in "$@"; do R[$key]="n/a"; done
  WHY+=("$reason")
}

daemon_pid() { cat "/tmp/zvaccel-$P/daemon/daemon.pid"; }
relay_pid() { cat "/tmp/zvaccel-$P/pids/relay" 2>/dev/null || echo 0; }

# Starts an acceleration with the start document $1 and the sample divert
# document as helperd.sh wrote it for this daemon (its location database in the
# daemon's own staging directory), and waits up to $2 seconds for the connected
# state and the utun interface up; false on failure, with the reason in
# ACCEL_WHY.
ACCEL_WHY=""
bench_accelerate() {
  local doc=$1 seconds=$2 divert i
  ACCEL_WHY=""
  divert=$("$ACCEL/helperd.sh" paths "$P" | sed -n 's/^divert_document=//p')
  "$ACCEL/helperd.sh" ctl "$P" start "$doc" "$divert" >/dev/null 2>&1 || true
  if ! "$ACCEL/helperd.sh" wait-status "$P" 1 "$seconds"; then
    ACCEL_WHY="the acceleration did not reach the connected state (status 1): $("$ACCEL/helperd.sh" status "$P")"
    return 1
  fi
  for i in $(seq 50); do
    in_c ip -o link show dev utun0 2>/dev/null | grep -q ',UP' && break
    sleep 0.1
  done
  if ! in_c ip -o link show dev utun0 2>/dev/null | grep -q ',UP'; then
    ACCEL_WHY="status 1, but the utun interface is not up"
    return 1
  fi
}

# utime + stime of the processes given, in clock ticks; 0 for one that is gone.
cpu_ticks() {
  local pid stat total=0
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    total=$((total + $(awk '{print $12 + $13}' <<<"$stat")))
  done
  echo "$total"
}

# The time on a CPU, in nanoseconds, of one thread of process $1 (schedstat's
# first field): the first thread named $2 (threads it starts inherit the name,
# so the lowest id of that name), or the process's first thread when no name
# is given; 0 when the process or the thread is gone.
thread_run_ns() {
  local tid
  tid=$(thread_id "$@") || { echo 0; return; }
  awk '{print $1; exit}' "/proc/$1/task/$tid/schedstat" 2>/dev/null || echo 0
}
# The times that thread went to sleep of its own (voluntary_ctxt_switches: one
# per wake-up, not counting the times it was only preempted); 0 when it is gone.
thread_slices() {
  local tid
  tid=$(thread_id "$@") || { echo 0; return; }
  awk '/^voluntary_ctxt_switches:/ {print $2; exit}' "/proc/$1/task/$tid/status" 2>/dev/null || echo 0
}
# The page faults that thread took (minflt, /proc/PID/task/TID/stat: a page
# the kernel had to map in for it, its own or one a system call touched for
# it); 0 when it is gone.
thread_faults() {
  local tid
  tid=$(thread_id "$@") || { echo 0; return; }
  awk '{print $10; exit}' "/proc/$1/task/$tid/stat" 2>/dev/null || echo 0
}
# The id of that thread; fails when there is none.
thread_id() {
  local pid=$1 name=${2:-} task tid first=""
  [ -n "$name" ] || { echo "$pid"; return 0; }
  for task in /proc/"$pid"/task/*; do
    tid=${task##*/}
    if [ "$(cat "$task/comm" 2>/dev/null)" = "$name" ] && { [ -z "$first" ] || [ "$tid" -lt "$first" ]; }; then
      first=$tid
    fi
  done
  [ -n "$first" ] && echo "$first"
}
# The thread of the daemon that runs the engine: the TUN device, the stack and
# every flow's socket are read and written on it alone.
ENGINE_THREAD=tunStart

# One iperf3 run client -> game server ($1: streams, $2: "up" or "down"; the
# server listens on the game server at port IPERF_PORT + 1, and the client
# connects there unless $3 and $4 name another address and port that leads to
# it, a forwarder's). Prints "<Gbit/s> <bytes>", or nothing on failure.
iperf_run() {
  local streams=$1 way=$2 flags=() port out
  IPERF_PORT=$((IPERF_PORT + 1))
  port=$IPERF_PORT
  [ "$way" = down ] && flags+=(-R)
  ip netns exec "$G" timeout $((SECONDS_PER_RUN + 30)) iperf3 -s -1 -p "$port" >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  out=$(in_c timeout $((SECONDS_PER_RUN + 20)) iperf3 -c "${3:-$GAME}" -p "${4:-$port}" -P "$streams" \
    -t "$SECONDS_PER_RUN" -J "${flags[@]}" 2>/dev/null) || true
  wait "$server" 2>/dev/null || true
  python3 -c '
import json, sys
try:
    end = json.loads(sys.stdin.read())["end"]["sum_received"]
    print("%.3g %d" % (end["bits_per_second"] / 1e9, end["bytes"]))
except Exception:
    pass' <<<"$out"
}
