#!/usr/bin/env bash
# The demonstration as a gamer lives it: the real Trimbly on a virtual
# display in the client namespace of the acceleration test network, driven by
# a scripted user with real pointer and key events (testbed/desktop): the
# update window, sign-in on the service's own page, the game store, the game's
# page, its zone and node, accelerate, "on", the line, the game's traffic
# through the relay node, stop. Each step prints what the window shows and
# what the daemon and the relay node did, and leaves a picture of the screen
# in the run directory. At the end: the routes and DNS as they were, and
# everything it made removed (also on errors and Ctrl-C).
#   appDemo.sh BUILD_DIR   (root; ZV_DEMO_PREFIX picks the namespace prefix, default "zvapp";
#                           ZV_DEMO_KEEP=DIR copies the run directory, pictures and logs, to DIR)
# Exit status: 0 when every step worked, 4 when the app lacks a screen a step
# needs (the steps it could do worked), 1 when a step failed.
set -euo pipefail
BUILD="$(cd "${1:?usage: appDemo.sh BUILD_DIR}" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ACCEL="$HERE/accel"
SESSION="$HERE/desktop/trimblySession.sh"
P="${ZV_DEMO_PREFIX:-zvapp}"
C="$P-c"
RESOLVER="/etc/netns/$C/resolv.conf"
PROBE="$BUILD/testbed/accel/zv-udp-probe"
RELAY=10.201.4.2
STATE="/tmp/zvaccel-$P"
RELAY_LOG="$STATE/logs/relay.log"
# The member of the test service's world.
EMAIL=alice@example.test
PASSWORD=alice-service-pass
GAME="Star Legends"
GAME_ID=1001
NODE="Frankfurt 1"

# shellcheck source=testbed/accel/scriptChecks.sh
source "$ACCEL/scriptChecks.sh"
require_root_and_built appDemo.sh "$BUILD/app/Trimbly" "$BUILD/app/trimbly-webpage" \
  "$BUILD/testbed/service/zv-test-service" "$BUILD/platform/blessing/pondrake-helper-installer" "$PROBE"
for tool in Xvfb xdotool xwd pnmtopng certutil; do
  command -v "$tool" >/dev/null || { echo "appDemo.sh: $tool missing (./pondrake deps installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
  { echo "appDemo.sh: python3-pyatspi missing (./pondrake deps installs it)" >&2; exit 1; }

RUN="$(mktemp -d /tmp/zvappdemo.XXXXXX)"
chmod 0755 "$RUN"
FAILED=()
MISSING=()
network_up=0
session_up=0

cleanup() {
  local rc=$?
  trap - EXIT
  trap '' INT TERM
  [ "$session_up" -eq 0 ] || "$SESSION" stop "$RUN/session" >/dev/null 2>&1 || true
  [ "$network_up" -eq 0 ] || "$ACCEL/accelnet.sh" down "$P" >/dev/null 2>&1 || true
  if [ -n "${ZV_DEMO_KEEP:-}" ]; then
    mkdir -p "$ZV_DEMO_KEEP"
    cp -r "$RUN/." "$ZV_DEMO_KEEP/" 2>/dev/null || true
    echo "appDemo.sh: pictures and logs kept in $ZV_DEMO_KEEP"
  fi
  rm -rf "$RUN"
  exit "$rc"
}
trap cleanup EXIT
DEMO_NAME=appDemo.sh
# shellcheck source=testbed/demoSteps.sh
source "$HERE/demoSteps.sh"
missing() {
  echo "   -- not in this build: $*"
  MISSING+=("step $step_no: $*")
}
user() { "$SESSION" user "$RUN/session" "$@"; }
shows() { user shows "$1"; }

# What the daemon, the relay node, the installer and the service saw since
# the last step.
show_sides() {
  show_new "$RUN/session/pkexec.log" pkexec
  show_new "$RUN/session/daemon.log" daemon '^== |^status:|\[error\]|installer:'
  show_new "$RELAY_LOG" relay
}
# The service's request log boiled down to method, path and status.
requests_format() {
  /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    try:
        r = json.loads(line)
        print("%s %s %s %s" % (r.get("host", "?"), r.get("method", "?"), r.get("path", "?"), r.get("status", "?")))
    except Exception:
        pass
'
}
show_requests() { show_new "$RUN/session/requests.jsonl" service . requests_format; }

echo "Pondrake demo: the Trimbly app on the test network (build at $BUILD, run directory $RUN)"
say "the test network: client, router, impairment hop, relay node $RELAY and game server"
network_up=1
# The relay node accepts the member's account for the game from this machine.
"$ACCEL/accelnet.sh" up "$P" "$BUILD" --user "$("$SESSION" relay-account "$GAME_ID")"
snapshot "$RUN/before"
echo "  routes and DNS of the client $C before anything runs:"
ip netns exec "$C" ip route | sed 's/^/  | /'
sed 's/^/  | /' "$RESOLVER"

say "the service, a virtual display and the app, in the client namespace"
session_up=1
if ! "$SESSION" start "$P" "$BUILD" "$RUN/session"; then
  fail "the app did not start"
  exit 1
fi
sed 's/^/  service| /' "$RUN/session/service.log"
sed -n 's/^DISPLAY=/  display| Xvfb /p' "$RUN/session/desktop/desktop.env"
grep 'main window painted' "$RUN/session/app.log" | sed 's/^/  app| /'
user dismiss-update 30 || true
shows "main window" || fail "the main window is not on the accessibility bus"

say "sign in on the service's page: e-mail, password, \"Sign in\""
if user sign-in "$EMAIL" "$PASSWORD"; then
  shows "signed in"
else
  fail "the sign-in did not complete"
fi
show_requests

say "the game store"
# The filter bar's chips by their names: another tag, then back to the first.
if user click "Game store" "list item" && user click "Shooter" && user click "Popular" && user wait "$GAME"; then
  shows "game store"
else
  fail "the game store shows no games"
fi

say "search a game"
if user present "Search games" 3; then
  user click "Search games" && user type "Legends" && user key Return && user wait "$GAME" && shows "search" ||
    fail "the search found nothing"
else
  missing "the main window has no search field (its place is an empty frame)"
fi

say "open the game: the zone and node chooser, nodes ranked by measured delay"
chooser=0
# The tile's own accelerate button, by its name: no zone chosen yet, so the chooser opens.
if user click "Boost $GAME" && user present "Accelerate with this node" 20; then
  chooser=1
  user wait "$NODE" 30 || fail "the chooser lists no node $NODE"
  shows "zone and node chooser"
else
  missing "the game's accelerate button opens neither its page nor the chooser"
  shows "after the click"
fi

if [ "$chooser" -eq 1 ]; then
  say "choose zone Europe and node $NODE, accelerate: the app installs the daemon (pkexec), the socket starts it, the relay node sees the login"
  user click "Europe" && user click "$NODE" && user click "Accelerate with this node" || fail "the chooser did not take the choice"
  if user wait "Stop acceleration" 90; then
    shows "on"
  else
    fail "the app never showed the acceleration on"
  fi
  show_sides
  echo "  routes and DNS during the acceleration:"
  ip netns exec "$C" ip route | sed 's/^/  | /' | head -n 6
  echo "  | ..."
  sed 's/^/  | /' "$RESOLVER"

  say "the line quality as the window shows it"
  user line || fail "the window shows no line quality"

  say "the game's traffic: a UDP echo and a TCP request through the relay node"
  seen=$(ip netns exec "$C" "$PROBE" say 10.201.2.2 27016 who 2>&1 || true)
  echo "  udp| the game server saw the datagrams from $seen"
  [[ "$seen" == "$RELAY:"* ]] || fail "the game's datagrams did not come through the relay node"
  ip netns exec "$C" "$PROBE" rtt 10.201.2.2 27015 --count 200 --interval-ms 2 --timeout-ms 300 | sed 's/^/  udp| /' ||
    fail "no game echo came back"
  seen=$(ip netns exec "$C" curl -sS -m 8 http://game.example/whoami 2>&1 || true)
  echo "  tcp| the game server saw the request from $seen"
  [ "$seen" = "$RELAY" ] || fail "the request did not come through the relay node"
  sleep 2.5  # the relay node reports its counters every 2 s
  show_sides
  user line || true
  shows "traffic"

  say "stop: the daemon puts the network back, the app reports the line's quality to the service"
  show_requests >/dev/null
  if user click "Stop acceleration" && user wait-gone "Stop acceleration" 60; then
    shows "stopped"
  else
    fail "the acceleration did not stop"
  fi
  # The quality report leaves a second after the stop.
  for _ in $(seq 50); do
    grep -q '/client/acct_quality' "$RUN/session/requests.jsonl" && break
    sleep 0.2
  done
  show_sides
  show_requests
  grep -q '/client/acct_quality' "$RUN/session/requests.jsonl" || fail "the service got no quality report"
fi

say "routes, addresses and DNS at the end"
ip netns exec "$C" ip route | sed 's/^/  | /'
sed 's/^/  | /' "$RESOLVER"
snapshot "$RUN/after"
if diff -u "$RUN/before" "$RUN/after" | sed 's/^/  | /'; then
  echo "  routes, addresses and DNS as they were"
else
  fail "the system differs from before"
fi
echo
echo "== pictures of the window: $(ls "$RUN/session/pictures" | wc -l) in $RUN/session/pictures (ZV_DEMO_KEEP=DIR keeps them)"
if [ "${#FAILED[@]}" -gt 0 ]; then
  echo "== ${#FAILED[@]} step(s) failed:"
  printf '   %s\n' "${FAILED[@]}"
  exit 1
fi
if [ "${#MISSING[@]}" -gt 0 ]; then
  echo "== the app lacks what ${#MISSING[@]} step(s) need; every other step worked:"
  printf '   %s\n' "${MISSING[@]}"
  exit 4
fi
echo "== every step worked"
