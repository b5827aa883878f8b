#!/usr/bin/env bash
# The demonstration: one acceleration of a sample game from start to stop,
# against local peers only. It makes the acceleration test network
# (testbed/accel/accelnet.sh: client, router, impairment hop, relay node,
# game server with its resolvers), starts the helper daemon in the client
# namespace (testbed/accel/helperd.sh), accelerates with `helperctl start` and
# the sample game's documents, and shows what happens: the status changes, the
# relay node's side, the line's delay and loss, the flows, a request through
# the tunnel, a "local" domain going direct, the UDP game echo; then
# `helperctl stop`, and the routes and DNS back as they were.
# A step that fails is reported with its reason and the demo goes on; every
# wait has a time-out. Everything it made is removed at the end, on errors
# and on Ctrl-C.
#   demo.sh BUILD_DIR      (root; ZV_DEMO_PREFIX picks the namespace prefix, default "zvdemo")
# Exit status: 0 when every step worked; 3 when only steps that carry traffic
# through the engine failed (the acceleration itself came up and went down
# cleanly); 1 when any other step failed.
set -euo pipefail
BUILD="$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ACCEL="$HERE/accel"
P="${ZV_DEMO_PREFIX:-zvdemo}"
C="$P-c"
RESOLVER="/etc/netns/$C/resolv.conf"
HELPERCTL="$BUILD/testbed/helperctl/helperctl"
PROBE="$BUILD/testbed/accel/zv-udp-probe"
CONSOLE="$BUILD/testbed/management-console/pondrake-console"
RELAY=10.201.4.2
CLIENT=10.201.1.2

# shellcheck source=testbed/accel/scriptChecks.sh
source "$ACCEL/scriptChecks.sh"
require_root_and_built demo.sh "$HELPERCTL" "$PROBE" "$BUILD/daemon/helper/com.vorel.Pondrake.helper"

WORK="$(mktemp -d /tmp/zvdemo.XXXXXX)"
STATE="/tmp/zvaccel-$P"
WATCH_LOG="$STATE/daemon/watch.log"
RELAY_LOG="$STATE/logs/relay.log"
FAILED=()
TRAFFIC_FAILED=()
network_up=0

cleanup() {
  local rc=$?
  # A second Ctrl-C (or one that lands now) must not cut the clean-up short:
  # the shell and the clean-up's commands ignore it from here on.
  trap - EXIT
  trap '' INT TERM
  if [ "$network_up" -eq 1 ]; then
    "$ACCEL/helperd.sh" stop "$P" >/dev/null 2>&1 || true
    "$ACCEL/accelnet.sh" down "$P" || true
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
DEMO_NAME=demo.sh
# shellcheck source=testbed/demoSteps.sh
source "$HERE/demoSteps.sh"
# A failed step that carries traffic through the engine.
traffic_fail() {
  echo "   !! step $step_no failed: $*"
  TRAFFIC_FAILED+=("step $step_no: $*")
}
show_command() {
  local a shown=""
  for a in "$@"; do
    case "$a" in
      *[[:space:]\"\'\$\&\<\>\|]*) shown+=" '$a'" ;;
      *) shown+=" $a" ;;
    esac
  done
  printf '$%s\n' "$shown"
}
# Shows a command, then runs it.
run() {
  show_command "$@"
  "$@"
}
# Shows a command, then runs it without showing its output.
run_quiet() {
  show_command "$@"
  "$@" >/dev/null
}
in_c() { run ip netns exec "$C" "$@"; }
# capture NAME COMMAND...: shows and runs a command in the client namespace,
# shows its output and keeps it in NAME.
capture() {
  local name=$1 out
  shift
  show_command ip netns exec "$C" "$@"
  out=$(ip netns exec "$C" "$@" 2>&1) || true
  [ -z "$out" ] || printf '%s\n' "$out"
  printf -v "$name" '%s' "$out"
}
ctl() { "$ACCEL/helperd.sh" ctl "$P" "$@"; }
show_ctl() {
  printf '$ helperctl%s\n' "$(printf ' %s' "$@")"
  ctl "$@"
}

# The watch log's status, latency and upload messages: status and upload
# records as they are, latency reports boiled down to the two lines' delay and
# loss ("n/a": the round's probe was lost, or answered in under 1 ms, which
# the engine reports as no value).
watch_format() {
  python3 -c '
import json, sys
for line in sys.stdin:
    line = line.rstrip("\n")
    head, _, body = line.partition("kAccPingResultNotification ")
    if not body:
        print(line)
        continue
    try:
        data = json.loads(body)["data"]
        parts = []
        for name in ("local", "tunnel"):
            d = data[name]
            delay = d["delay"]["value"]
            parts.append("%s %s, loss %s %%" % (name, "n/a" if delay < 0 else "%s ms" % delay,
                                                d["pack_loss"]["value"]))
        print("latency " + "; ".join(parts) + " (DELAY_DETECTION_CURRENT)")
    except Exception:
        print(line)
'
}
show_watch() {
  show_new "$WATCH_LOG" watch 'kAccStatusChange|kAccPingResult|kAccUploadData|helperctl:' watch_format
}

# Waits (bounded) for the stored status record to have status $1.
wait_status() { "$ACCEL/helperd.sh" wait-status "$P" "$1" "$2"; }

echo "Pondrake demo (build at $BUILD)"
say "the test network: client, router, impairment hop, relay node and game server"
network_up=1
run "$ACCEL/accelnet.sh" up "$P" "$BUILD"
cat <<EOF
  $P-c  client       10.201.1.2, resolver 10.201.2.53; the daemon runs here
  $P-r  router       the direct path to the game server
  $P-i  hop          loss and delay between the client and the relay node
  $P-n  relay node   $RELAY: control ports 2080,7025,9999,2099, TCP data 2081, UDP data 2082
  $P-g  game server  game.example 10.201.2.2, direct.lan.example 10.201.2.3 ("local"
                     domain), near.example 10.201.2.4 (a server at home, by geolocation)
EOF
snapshot "$WORK/before"
in_c ip route
run cat "$RESOLVER"

say "before the acceleration: the game server sees the client itself"
capture seen curl -sS -m 5 http://game.example/whoami
[ "$seen" = "$CLIENT" ] || fail "the game server did not see the client itself"

say "the helper daemon in $C"
if ! run "$ACCEL/helperd.sh" start "$P" "$BUILD"; then
  fail "the daemon did not start"
fi
run "$ACCEL/helperd.sh" paths "$P" | sed -n 's/^\(settings\|socket\|daemon_log\|state\|staging\|management\)=/  \1: /p'
DIVERT_DOC=$("$ACCEL/helperd.sh" paths "$P" | sed -n 's/^divert_document=//p')
show_ctl version || fail "helperctl version got no answer"

say "helperctl start with the sample game's documents"
# The sample divert document, naming the location database in this daemon's
# staging directory.
show_ctl start "$ACCEL/start.json" "$DIVERT_DOC" || fail "the start request got no answer"
if wait_status 1 20; then
  show_watch
else
  show_watch
  fail "the acceleration did not reach status 1 (connected) within 20 s: $("$ACCEL/helperd.sh" status "$P")"
fi
ip_link=$(ip netns exec "$C" ip -br link show dev utun0 2>/dev/null || true)
[ -n "$ip_link" ] && echo "  $ip_link" || fail "no utun0 interface in $C"
# What the daemon added to the divert document it handed the engine at
# "CONNECTED": the uplink's address and the DNS servers from before the start.
printf '$ helperctl message kAccConfigParamsNotification   (its "local" part)\n'
local_part=$(ctl message kAccConfigParamsNotification 2>/dev/null | python3 -c '
import json, sys
text = json.load(sys.stdin)["message"]
doc = json.loads(text[text.index(":") + 1:])
print(json.dumps(doc["local"]))
' 2>/dev/null || true)
echo "  ${local_part:-(none)}"
grep -q '"localdnsserver": "10.201.2.53"' <<<"$local_part" ||
  fail "the divert document does not carry the client's own DNS server 10.201.2.53"

say "the relay node: the control session logged in"
show_new "$RELAY_LOG" relay
grep -q "login 4 ok" "$RELAY_LOG" || fail "the relay node saw no login"
relay_conns=$(ip netns exec "$C" ss -tnH dst "$RELAY" 2>/dev/null || true)
[ -z "$relay_conns" ] || echo "$relay_conns" | sed 's/^/  client| /'
if [ -z "$relay_conns" ]; then
  traffic_fail "the client holds no connection to the relay node any more (the control session dropped after its login)"
elif grep -qv '%c0:' <<<"$relay_conns"; then
  traffic_fail "the daemon's relay connections are not bound to the uplink c0 (no socket-protect hook): their packets follow utun0's routes back into the engine"
fi

say "the client's routes and DNS during the acceleration"
in_c ip route
run cat "$RESOLVER"

say "the line: 10 ms each way and 15 % loss on the hop (measured on c0), and as the engine reports it"
show_watch
run_quiet "$ACCEL/accelnet.sh" impair "$P" delay 10
run_quiet "$ACCEL/accelnet.sh" impair "$P" loss 0.15
in_c "$PROBE" rtt "$RELAY" 9995 --count 100 --interval-ms 5 --timeout-ms 200 --device c0 || true
# The engine probes both lines every 3 s and reports each round: wait (up to
# 24 s) for a report with the line's delay and one with a loss, then show them.
seen_delay=0 seen_loss=0
for i in $(seq 120); do
  reports=$(grep kAccPingResultNotification "$WATCH_LOG" 2>/dev/null | tail -n 8 | watch_format || true)
  grep -Eq 'local [0-9]{2,} ms' <<<"$reports" && seen_delay=1
  grep -Eq 'local [^;]*loss [1-9]' <<<"$reports" && seen_loss=1
  [ "$seen_delay" -eq 1 ] && [ "$seen_loss" -eq 1 ] && break
  sleep 0.2
done
show_watch
echo "  (n/a: that round's probe was lost, or answered in under 1 ms)"
[ "$seen_delay" -eq 1 ] || traffic_fail "the engine's latency reports did not show the line's 20 ms round trip"
[ "$seen_loss" -eq 1 ] || echo "  (no probe of the engine happened to be lost this time)"
run_quiet "$ACCEL/accelnet.sh" impair "$P" clear

say "a request through the tunnel: the game server sees the relay node"
capture seen curl -sS -m 8 http://game.example/whoami
show_new "$STATE/logs/game.log" game
[ "$seen" = "$RELAY" ] || traffic_fail "expected the relay node's address $RELAY, got '${seen:-nothing}'"

say "a \"local\" domain goes direct: the game server sees the client"
capture seen curl -sS -m 8 http://direct.lan.example/whoami
show_new "$STATE/logs/game.log" game
[ "$seen" = "$CLIENT" ] || traffic_fail "expected the client's own address $CLIENT, got '${seen:-nothing}'"
echo "  (and a server the geolocation rule places at home, by its address:)"
capture seen curl -sS -m 8 http://10.201.2.4/whoami
show_new "$STATE/logs/game.log" game
[ "$seen" = "$CLIENT" ] || traffic_fail "the geolocation rule: expected $CLIENT, got '${seen:-nothing}'"

say "the UDP game echo through the tunnel"
capture seen "$PROBE" say 10.201.2.2 27016 who
if [[ "$seen" == "$RELAY:"* ]]; then
  in_c "$PROBE" rtt 10.201.2.2 27015 --count 200 --interval-ms 2 --timeout-ms 300 || traffic_fail "no game echo came back"
else
  traffic_fail "the game's datagrams did not come from the relay node"
fi
show_new "$RELAY_LOG" relay

say "the flows with their outTags (the engine's management console)"
management=$("$ACCEL/helperd.sh" paths "$P" | sed -n 's/^management=//p')
capture flows "$CONSOLE" --socket "$management" list
if ! grep -q 'Dst Address' <<<"$flows"; then
  fail "the console got no answer from the engine's management socket"
else
  grep -Eq '^TCP +10\.201\.2\.2:80 +tunnel' <<<"$flows" || traffic_fail "no \"tunnel\" flow to game.example:80 in the list"
  grep -Eq '^TCP +10\.201\.2\.3:80 +local' <<<"$flows" || traffic_fail "no \"local\" flow to direct.lan.example:80 in the list"
  grep -Eq '^UDP +10\.201\.2\.2:27015 +tunnel' <<<"$flows" || traffic_fail "no \"tunnel\" flow of the game's datagrams in the list"
fi

say "helperctl stop"
if ! "$ACCEL/helperd.sh" alive "$P"; then
  fail "the daemon has ended during the acceleration; its log ends with:"
  tail -n 5 "$STATE/daemon/daemon.log" | cut -c1-160 | sed 's/^/  daemon| /'
fi
show_ctl stop || fail "the stop request got no answer"
if wait_status 2 20; then
  show_watch
else
  show_watch
  fail "the acceleration did not reach status 2 (off) within 20 s"
fi

say "routes, addresses and DNS after the stop"
in_c ip route
run cat "$RESOLVER"
snapshot "$WORK/after"
if run diff -u "$WORK/before" "$WORK/after"; then
  echo
  echo "== routes, addresses and DNS restored"
else
  fail "the system differs from before the acceleration"
fi

total=$((${#FAILED[@]} + ${#TRAFFIC_FAILED[@]}))
if [ "$total" -gt 0 ]; then
  echo
  echo "== $total step(s) failed:"
  [ "${#FAILED[@]}" -eq 0 ] || printf '   %s\n' "${FAILED[@]}"
  [ "${#TRAFFIC_FAILED[@]}" -eq 0 ] || printf '   %s (traffic through the engine)\n' "${TRAFFIC_FAILED[@]}"
  [ "${#FAILED[@]}" -eq 0 ] && exit 3
  exit 1
fi
echo
echo "== every step worked"
