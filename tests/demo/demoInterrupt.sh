#!/usr/bin/env bash
# Ctrl-C during the demonstration: the demo is interrupted (SIGINT to its
# process group, as a terminal sends it) once while the test network and the
# daemon come up and once mid-acceleration, and each time it must end at once
# and leave nothing behind: no namespace, no process, no run directory, no
# resolver file of the client. Exit 77 (skipped) when not root.
#   demoInterrupt.sh DEMO_SCRIPT BUILD_DIR [STEP STEP]   (the steps to interrupt at; 1 and 8 by default)
set -euo pipefail
DEMO="${1:?usage: demoInterrupt.sh DEMO_SCRIPT BUILD_DIR}"
BUILD="${2:?usage: demoInterrupt.sh DEMO_SCRIPT BUILD_DIR}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for network namespaces"
  exit 77
fi
P="zvdemi$(($$ % 10000))"
out="$(mktemp /tmp/zvdemo-interrupt.XXXXXX)"
trap 'rm -f "$out"' EXIT
fail() {
  echo "FAILED: $*"
  sed 's/^/  | /' "$out"
  exit 1
}
# Job control: the demo runs in a process group of its own that takes SIGINT.
set -m

# interrupt_at STEP: runs the demo until its output shows "== STEP.", then
# sends SIGINT and checks the clean-up.
interrupt_at() {
  local step=$1 pid rc=0 i
  : >"$out"
  ZV_DEMO_PREFIX="$P" timeout 180 "$DEMO" "$BUILD" >"$out" 2>&1 &
  pid=$!
  for i in $(seq 1200); do
    grep -q "^== $step\\. " "$out" && break
    kill -0 "$pid" 2>/dev/null || fail "the demo ended before step $step"
    sleep 0.1
  done
  grep -q "^== $step\\. " "$out" || fail "the demo never reached step $step"
  # Ctrl-C, again each second while the demo runs on (a step's program that
  # takes the signal itself leaves it to the next one, as at a terminal).
  for i in $(seq 30); do
    kill -INT -- "-$pid" 2>/dev/null || true
    for _ in $(seq 10); do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$pid" || rc=$?
  [ "$rc" -ne 0 ] || fail "the interrupted demo ended with status 0"
  grep -Eq "(demo|appDemo)\.sh: interrupted, cleaning up" "$out" || fail "the demo did not say it was interrupted"
  ! grep -q "^== every step worked" "$out" || fail "the demo ran to its end"
  ! ip netns list | grep -q "^$P-" || fail "namespaces left behind after step $step"
  [ ! -e "/tmp/zvaccel-$P" ] || fail "the run directory was left behind after step $step"
  [ ! -e "/etc/netns/$P-c" ] || fail "the client's resolver directory was left behind after step $step"
  ! pgrep -f "zvaccel-$P" >/dev/null || fail "processes left behind after step $step: $(pgrep -af "zvaccel-$P")"
  # The app demo's own run directory (the display, the service, the app).
  local run
  run=$(sed -n 's/.*run directory \(\/tmp\/zvappdemo\.[A-Za-z0-9]*\).*/\1/p' "$out" | head -n1)
  if [ -n "$run" ]; then
    [ ! -e "$run" ] || fail "the app demo's run directory $run was left behind after step $step"
    ! pgrep -f "$run" >/dev/null || fail "processes left behind after step $step: $(pgrep -af "$run")"
  fi
  echo "interrupted at step $step (status $rc): clean"
}

interrupt_at "${3:-1}"
interrupt_at "${4:-8}"
echo "demo interrupted: ok"
