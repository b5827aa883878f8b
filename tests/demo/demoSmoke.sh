#!/usr/bin/env bash
# Runs the demonstration with a prefix of its own and checks that it went all
# the way: the acceleration came up and went down, traffic went through the
# relay node and direct as the divert rules say, the stop restored routes,
# addresses and the resolver file, and nothing of the test network is left.
# Any failed step fails the case. Exit 77 (skipped) only when not root.
set -euo pipefail
DEMO="${1:?usage: demoSmoke.sh DEMO_SCRIPT BUILD_DIR}"
BUILD="${2:?usage: demoSmoke.sh DEMO_SCRIPT BUILD_DIR}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for network namespaces"
  exit 77
fi
# A prefix of this run's own: the plain and the sanitizer build's suites (and
# other test runs on the machine) may run the demo at the same time.
P="zvdemo$(($$ % 10000))"
out="$(mktemp /tmp/zvdemo-smoke.XXXXXX)"
trap 'rm -f "$out"' EXIT
rc=0
ZV_DEMO_PREFIX="$P" timeout 180 "$DEMO" "$BUILD" >"$out" 2>&1 || rc=$?
cat "$out"
fail() { echo "FAILED: $*"; exit 1; }
! ip netns list | grep -q "^$P-" || fail "namespaces left behind"
[ ! -e "/tmp/zvaccel-$P" ] || fail "the run directory was left behind"
[ ! -e "/etc/netns/$P-c" ] || fail "the client's resolver directory was left behind"
grep -q '"status":1,"eventName":"CONNECTED"' "$out" || fail "the acceleration never reported CONNECTED"
grep -q '"status":2,"eventName":"IDLE"' "$out" || fail "the stop never reported IDLE"
grep -q '^== routes, addresses and DNS restored$' "$out" || fail "the system was not restored"
grep -q 'latency local [0-9][0-9]* ms' "$out" || fail "no latency report of the engine was shown"
grep -Eq '^TCP +10\.201\.2\.3:80 +local' "$out" || fail "the flow list showed no \"local\" flow"
[ "$rc" -eq 0 ] || fail "demo.sh ended with status $rc"
grep -q '^== every step worked$' "$out" || fail "the demo did not finish"
echo "demo end to end: ok"
