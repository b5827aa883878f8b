#!/usr/bin/env bash
# How soon a game's flow through the relay node answers again when the
# network changes under a running acceleration, in the acceleration test
# network (testbed/accel) with the helper daemon in its client namespace: a
# UDP echo every 20 ms (zv-udp-probe watch), the change made while it runs,
# and the time from the moment the change is in place (the new route, the
# new address, the uplink back) to the first answer to a datagram sent after
# that moment. The cases of tests/e2e/uplinkMoveTest.cpp, each repeated:
#   - the default route moved to a second uplink while the first stays up;
#   - the route moved back to the first;
#   - the uplink's address changed (a new lease in the same subnet);
#   - the old uplink removed, a second one with a default route of its own
#     taking over;
#   - the only uplink down for 5 s and up again (counted from the moment it
#     came back).
# Printed per case: the trials, how many answered again, the worst and the
# median time. Figures only: nothing here passes or fails.
#   uplinkBench.sh BUILD_DIR   (root; ZV_BENCH_PREFIX picks the namespace
#                               prefix, default "zvup"; ZV_UPLINK_TRIALS the
#                               trials per case, default 20)
set -euo pipefail
BUILD="$(cd "${1:?usage: uplinkBench.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ACCEL="$ROOT/testbed/accel"
P="${ZV_BENCH_PREFIX:-zvup}"
TRIALS="${ZV_UPLINK_TRIALS:-20}"
C="$P-c" G="$P-g"
GAME=10.201.2.2
PROBE="$BUILD/testbed/accel/zv-udp-probe"
SECONDS_PER_RUN=0
IPERF_PORT=0
BENCH_NAME=uplinkBench.sh
# shellcheck source=bench/e2e/benchLib.sh
source "$ROOT/bench/e2e/benchLib.sh"
require_root_and_built "$BENCH_NAME" "$PROBE" "$BUILD/daemon/helper/com.vorel.Pondrake.helper"
bench_start zvuplink
WATCH=""
bench_stop_extra() { [ -z "$WATCH" ] || kill "$WATCH" 2>/dev/null || true; }

net() { "$ACCEL/accelnet.sh" "$1" "$P" "${@:2}"; }

# Waits (bounded, in tenths of a second) until the file has a line starting with $2.
wait_line() {
  local file=$1 word=$2 tenths=$3 i
  for i in $(seq "$tenths"); do
    grep -q "^$word" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# One timed change: the echo runs, "$@" (a function and its arguments) changes
# the network, the answer time goes to the named list (-1 when none came).
declare -A TIMES
timed() {
  local list=$1
  shift
  local go="$WORK/go" out="$WORK/watch.out" ms=-1
  rm -f "$go"
  in_c "$PROBE" watch "$GAME" 27015 --interval-ms 20 --seconds 40 --go "$go" >"$out" 2>&1 &
  WATCH=$!
  if wait_line "$out" warm 150; then
    "$@"
    # Counted from here: the new route is in place (the uplink is back).
    touch "$go"
    wait_line "$out" mark 50 || true
    wait "$WATCH" 2>/dev/null || true
    ms=$(sed -n 's/^watch .* again_ms=\(-\?[0-9]*\)$/\1/p' "$out" | tail -1)
  else
    kill "$WATCH" 2>/dev/null || true
    wait "$WATCH" 2>/dev/null || true
  fi
  WATCH=""
  TIMES[$list]="${TIMES[$list]:-} ${ms:--1}"
  step "$list: ${ms:--1} ms"
}

# The down case: counted from the moment the link came back.
down_five() {
  net uplink down
  sleep 5
  net uplink up
}

# Waits until the echo answers again without timing it (between trials).
settled() {
  local i
  for i in $(seq 100); do
    in_c "$PROBE" say "$GAME" 27016 who --timeout-ms 300 >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

accelerate() {
  local divert start="$ACCEL/start.json"
  divert=$("$ACCEL/helperd.sh" paths "$P" | sed -n 's/^divert_document=//p')
  "$ACCEL/helperd.sh" ctl "$P" start "$start" "$divert" >/dev/null 2>&1 || true
  "$ACCEL/helperd.sh" wait-status "$P" 1 20 || { echo "$BENCH_NAME: the acceleration did not connect" >&2; exit 1; }
  settled
}

fresh_network() {
  "$ACCEL/helperd.sh" stop "$P" >/dev/null 2>&1 || true
  net down
  step "the test network"
  net up "$BUILD" >&2
  "$ACCEL/helperd.sh" start "$P" "$BUILD" >&2
  accelerate
}

fresh_network
net second-uplink
for n in $(seq "$TRIALS"); do
  timed "moved to a second uplink" net uplink move c1
  settled
  timed "moved back" net uplink move c0
  settled
done

for n in $(seq "$TRIALS"); do
  if [ $((n % 2)) -eq 1 ]; then
    timed "address changed" net uplink readdress 10.201.1.22
  else
    timed "address changed" net uplink readdress 10.201.1.2
  fi
  settled
done
net uplink restore
settled

for n in $(seq "$TRIALS"); do
  net second-uplink 200
  timed "old uplink removed" net uplink remove
  settled
  net uplink restore
  settled
done

for n in $(seq "$TRIALS"); do
  timed "only uplink down 5 s" down_five
  settled
done

# Worst and median of a list of milliseconds (-1: never answered).
summary() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | awk '
    { v[NR] = $1; if ($1 < 0) lost++ }
    END {
      n = NR; ok = n - lost
      if (ok == 0) { printf "%d\t0\tn/a\tn/a\n", n; exit }
      # the median of the answered ones, the worst with the unanswered first
      split("", a); k = 0
      for (i = 1; i <= n; i++) if (v[i] >= 0) a[++k] = v[i]
      worst = lost > 0 ? "never" : a[k]
      printf "%d\t%d\t%s\t%d\n", n, ok, worst, a[int((k + 1) / 2)]
    }'
}

printf '\nPondrake: a running acceleration follows the network (%s, %s)\n' "$(uname -r)" "$(date -u '+%Y-%m-%d %H:%M')"
printf 'time from the change in place to the first answer of a UDP echo every 20 ms through the relay node\n\n'
printf '%-30s %8s %10s %10s %10s\n' case trials answered "worst ms" "median ms"
for list in "moved to a second uplink" "moved back" "address changed" "old uplink removed" "only uplink down 5 s"; do
  IFS=$'\t' read -r n ok worst median <<<"$(summary "${TIMES[$list]:-}")"
  printf '%-30s %8s %10s %10s %10s\n' "$list" "$n" "$ok" "$worst" "$median"
done
