#!/bin/sh
# The app's start as a person launches it, against the test service on
# loopback, on the offscreen platform, in a private session bus:
#   appStart.sh BUILD_DIR [RUNS]
# Prints, per run, the time from exec to the main window's first painted
# frame (the app's own mark, TRIMBLY_REPORT_START), then for the last run the
# resident memory after the start has settled (5 s) and the CPU time the app
# used over 20 s of rest with its window hidden (offscreen: nothing shown).
# Targets: first frame <= 300 ms on an idle machine, memory at rest <= 80 MB,
# idle CPU near zero (no timer faster than 1 Hz).
set -eu
BUILD="${1:?usage: appStart.sh BUILD_DIR [RUNS]}"
RUNS="${2:-5}"
scratch=$(mktemp -d /tmp/trimbly-start.XXXXXX)
svc=""
cleanup() {
  [ -n "$svc" ] && kill "$svc" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
"$BUILD/testbed/service/zv-test-service" --certs "$scratch/certs" --app-settings "$scratch/Trimbly.ini" \
  >"$scratch/service.log" 2>&1 &
svc=$!
i=0
while ! grep -q '^api ' "$scratch/service.log" 2>/dev/null; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "appStart: the test service did not start" >&2; exit 1; }
  sleep 0.1
done
export PONDRAKE_APP_SETTINGS="$scratch/Trimbly.ini" TRIMBLY_REPORT_START=1 QT_QPA_PLATFORM=offscreen
clk=$(getconf CLK_TCK)
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
run=1
while [ "$run" -le "$RUNS" ]; do
  start=$(date +%s%N)
  "$BUILD/app/Trimbly" 2>"$scratch/app.log" &
  app=$!
  while ! grep -q 'main window painted' "$scratch/app.log" 2>/dev/null; do
    kill -0 "$app" 2>/dev/null || { echo "appStart: the app ended early" >&2; cat "$scratch/app.log" >&2; exit 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  inner=$(sed -n 's/.*painted \([0-9]*\) ms after main.*/\1/p' "$scratch/app.log")
  echo "run $run: first frame $(( (end - start) / 1000000 )) ms after exec ($inner ms after main)"
  if [ "$run" -eq "$RUNS" ]; then
    sleep 5
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$app/status")
    cpu0=$(awk '{print $14 + $15}' "/proc/$app/stat")
    sleep 20
    cpu1=$(awk '{print $14 + $15}' "/proc/$app/stat")
    echo "memory at rest: $((rss / 1024)) MB"
    echo "CPU over 20 s at rest: $(( (cpu1 - cpu0) * 1000 / clk )) ms"
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  : >"$scratch/app.log"
  run=$((run + 1))
done
