#!/usr/bin/env bash
# The app's rows, with the real Trimbly on a virtual display in the client
# namespace of an acceleration test network (testbed/desktop), as the demo
# runs it:
#   - launch to the main window shown: exec to the window's first painted
#     frame on the X display, p50 and the slowest of 10 launches;
#   - the first press (the chooser's, the daemon installed on the way) and
#     the game page's accelerate press to "on" (p50 of 10);
#   - the app's and the daemon's resident memory and CPU over 60 s while a
#     game runs (a UDP echo every 16 ms through the tunnel);
#   - the game page's own press-to-on benchmark (bench/app/gamePageAccel.sh).
# A figure that cannot be taken prints "n/a" with the reason. Figures only.
#   appBench.sh BUILD_DIR   (root; ZV_BENCH_APP_SECONDS the length of the CPU run, default 60)
set -euo pipefail
BUILD="$(cd "${1:?usage: appBench.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ACCEL="$ROOT/testbed/accel"
SESSION="$ROOT/testbed/desktop/trimblySession.sh"
P=zvbapp
RUN_SECONDS="${ZV_BENCH_APP_SECONDS:-60}"
LAUNCHES=10

for tool in Xvfb xdotool certutil; do
  command -v "$tool" >/dev/null || { echo "appBench.sh: $tool missing (./pondrake deps)"; exit 1; }
done
RUN="$(mktemp -d /tmp/zvappbench.XXXXXX)"
chmod 0755 "$RUN"
cleanup() {
  [ ! -f "$RUN/game.pid" ] || kill "$(cat "$RUN/game.pid")" 2>/dev/null || true
  "$SESSION" stop "$RUN/session" >/dev/null 2>&1 || true
  "$ACCEL/accelnet.sh" down "$P" >/dev/null 2>&1 || true
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
user() { "$SESSION" user "$RUN/session" "$@" >/dev/null; }
ms_now() { echo $(($(date +%s%N) / 1000000)); }
# p50 and the highest of a list of numbers.
p50_max() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%d (slowest %d)", v[int((NR + 1) / 2)], v[NR]; else print "n/a" }'; }
# resident MB and CPU % of one core over $2 seconds of the pids in $1.
rss_mb() { awk '/^VmRSS/ { print int($2 / 1024) }' "/proc/$1/status" 2>/dev/null || echo "?"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

"$ACCEL/accelnet.sh" up "$P" "$BUILD" --plain --user "$("$SESSION" relay-account 1001)" >/dev/null
"$SESSION" start "$P" "$BUILD" "$RUN/session" >/dev/null

launch=()
for i in $(seq "$LAUNCHES"); do
  "$SESSION" stop-app "$RUN/session"
  t0=$(ms_now)
  "$SESSION" app "$RUN/session"
  launch+=($(($(ms_now) - t0)))
done
LAUNCH_ROW=$(printf '%s\n' "${launch[@]}" | p50_max)

user dismiss-update 30 || true
user sign-in alice@example.test alice-service-pass
user click "Game store" "list item"
user wait "Star Legends"
FIRST_ROW="n/a: a click on a game opens no zone and node chooser in this build of the app"
PRESS_ROW="n/a: no game page"
DAEMON_ROW="n/a: no game runs"
WHILE="signed in, the store shown, no game"
user click "Star Legends"
if user present "Accelerate with this node" 20; then
  user click "Frankfurt 1"
  t0=$(ms_now)
  user click "Accelerate with this node"
  user wait "Stop acceleration" 120
  FIRST_ROW=$(($(ms_now) - t0))
  on=()
  for i in $(seq 10); do
    user click "Stop acceleration"
    user wait-gone "Stop acceleration" 60
    t0=$(ms_now)
    user click "Accelerate"
    user wait "Stop acceleration" 120
    on+=($(($(ms_now) - t0)))
  done
  PRESS_ROW=$(printf '%s\n' "${on[@]}" | p50_max)
  # The game's traffic while the figures are taken: a UDP echo every 16 ms.
  ip netns exec "$P-c" "$BUILD/testbed/accel/zv-udp-probe" rtt 10.201.2.2 27015 --count $((RUN_SECONDS * 62)) \
    --interval-ms 16 --timeout-ms 300 >/dev/null 2>&1 &
  echo $! >"$RUN/game.pid"
  WHILE="a game accelerated, a UDP echo every 16 ms"
fi

app=$(cat "$RUN/session/app.pid")
daemon=$("$SESSION" daemon-pids "$RUN/session" | head -n1)
clk=$(getconf CLK_TCK)
a0=$(cpu_ticks "$app")
[ -z "$daemon" ] || d0=$(cpu_ticks "$daemon")
sleep "$RUN_SECONDS"
a1=$(cpu_ticks "$app")
APP_ROW="$(rss_mb "$app") MB, CPU $(awk -v t=$((a1 - a0)) -v c="$clk" -v s="$RUN_SECONDS" 'BEGIN { printf "%.1f", t * 100 / c / s }') %"
if [ -n "$daemon" ]; then
  d1=$(cpu_ticks "$daemon")
  DAEMON_ROW="$(rss_mb "$daemon") MB, CPU $(awk -v t=$((d1 - d0)) -v c="$clk" -v s="$RUN_SECONDS" 'BEGIN { printf "%.1f", t * 100 / c / s }') %"
fi

# The echo is done with: stopped here, so that its end prints nothing.
if [ -f "$RUN/game.pid" ]; then
  kill "$(cat "$RUN/game.pid")" 2>/dev/null || true
  wait "$(cat "$RUN/game.pid")" 2>/dev/null || true
fi

row() { printf "%-58s %s\n" "$@"; }
echo "The app (Trimbly on Xvfb in the client namespace, load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
row "launch to the main window shown, ms, p50 of $LAUNCHES" "$LAUNCH_ROW"
row "first press to \"on\" (the daemon installed on the way), ms" "$FIRST_ROW"
row "accelerate press to \"on\", ms, p50 of 10" "$PRESS_ROW"
row "app memory and CPU over ${RUN_SECONDS} s" "$APP_ROW ($WHILE)"
row "daemon memory and CPU over ${RUN_SECONDS} s" "$DAEMON_ROW"

# The same press measured inside the page alone (no X display, no scripted
# user between the press and the page's state), with the start chain's pause
# and without it: the game page's own benchmark.
"$SESSION" stop "$RUN/session" >/dev/null 2>&1 || true
"$ACCEL/accelnet.sh" down "$P" >/dev/null 2>&1 || true
if [ -x "$BUILD/bench/app/bench_app_gamePageAccel" ]; then
  figures=$("$ROOT/bench/app/gamePageAccel.sh" "$BUILD" 2>/dev/null |
    sed -n 's/^\(bench: \)\{0,1\}\(press on accelerate.*p50.*\)/\2/p' || true)
  if [ -n "$figures" ]; then
    while IFS= read -r line; do row "the game page alone: ${line%%:*}" "${line#*: }"; done <<<"$figures"
  else
    row "the game page alone" "n/a: bench/app/gamePageAccel.sh printed no figure"
  fi
else
  row "the game page alone" "n/a: bench_app_gamePageAccel is not built (ZV_BENCH=OFF)"
fi
