#!/usr/bin/env bash
# Runs the demonstration with a prefix of its own and checks that it went all
# the way: the stack answered ping, TCP and UDP, and the stop restored routes,
# addresses and the resolver file. Exit 77 (skipped) when not root.
set -euo pipefail
DEMO="${1:?usage: demoSmoke.sh DEMO_SCRIPT BUILD_DIR}"
BUILD="${2:?usage: demoSmoke.sh DEMO_SCRIPT BUILD_DIR}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for network namespaces"
  exit 77
fi
out="$(mktemp /tmp/zvdemo-smoke.XXXXXX)"
trap 'rm -f "$out"' EXIT
rc=0
ZV_DEMO_PREFIX=zvdemotest timeout 80 "$DEMO" "$BUILD" >"$out" 2>&1 || rc=$?
cat "$out"
fail() { echo "FAILED: $*"; exit 1; }
[ "$rc" -eq 0 ] || fail "demo.sh ended with status $rc"
grep -q '^3 packets transmitted, 3 received' "$out" || fail "ping was not answered"
grep -q '^TCP echo: hello through the engine$' "$out" || fail "no TCP echo"
grep -q '^UDP echo from 9.9.9.9:5000: ping over udp$' "$out" || fail "no UDP echo"
grep -q 'engine| UP utun0 10.10.10.2 10.10.10.1$' "$out" || fail "the TUN session did not report its device"
[ "$(grep -v '^$' "$out" | tail -n 1)" = "== routes, addresses and resolver file restored" ] ||
  fail "the demo does not end with restored"
! ip netns list | grep -q '^zvdemotest-' || fail "namespaces left behind"
echo "demo end to end: ok"
