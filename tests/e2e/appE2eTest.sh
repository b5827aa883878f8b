#!/usr/bin/env bash
# The app end to end on the acceleration test network, scripted as a person
# uses it (testbed/desktop: a virtual display, the accessibility bus, real X
# input), one case per run:
#   appE2eTest.sh SOURCE_DIR BUILD_DIR CASE
#     sign-in       the service's page refuses a wrong password and shows why,
#                   the member's own signs in; the store then lists the games
#     tcp-udp       a game accelerated from its chooser with nothing installed:
#                   the app installs the daemon (pkexec stand-in), "on", a TCP
#                   request and the UDP echo through the relay node, the line on
#                   the page, stop, routes and DNS as they were
#     daemon-killed the daemon killed while the game runs: the app says so, the
#                   network comes back (the units' restart and restore), the
#                   next press ("Try again") works and carries the game again
#     sign-out      signing out while the game runs: the quality report reaches the
#                   service, the acceleration stops, routes and DNS come back, the
#                   window shows the sign-in button
#     forced-offline the relay node puts the member off line while the game
#                   runs: the app shows the forced-offline alert, the page goes
#                   off, the quality report (closed as forced off line) and
#                   the daemon's log book reach the service (the try, settled
#                   when the line came up, is not reported again),
#                   routes and DNS come back, the alert's "Try again" works
#     uplink-moved  a second uplink comes up beside the client's first and the
#                   default route moves to it while the game runs: the daemon
#                   follows the route, the app hears the line being restored
#                   and the page says it is restored, the page stays on (or
#                   says the line is lost) and the game's TCP and UDP go
#                   through the relay node again, the same when the route
#                   moves back; then the line goes silent
#                   (every packet to the relay node lost): the page says the
#                   line is lost and shows no figure of it, and says it is
#                   restored when the line answers again; stop, routes and
#                   DNS as they were
#     multi-link    the game's multi-link zone, its two nodes test hop nodes on
#                   their own addresses in front of one exit node: its
#                   two-node choice in the chooser, "on" with the page's
#                   two-line panel, both lines logged in, the game's UDP echo
#                   sent over both lines and arriving once, TCP and UDP
#                   through the exit node, stop, routes and DNS as they were
# Exit 0 passed, 1 failed, 77 skipped (with the reason: not root, a tool
# missing, or the app lacking the screen the case needs).
# ZV_KEEP_RUN=1 keeps the run directory (the app's, the service's and the
# daemon's logs) for a look after the run.
set -uo pipefail
SRC="$(cd "${1:?usage: appE2eTest.sh SOURCE_DIR BUILD_DIR CASE}" && pwd)"
BUILD="$(cd "${2:?BUILD_DIR}" && pwd)"
CASE="${3:?CASE}"
ACCEL="$SRC/testbed/accel"
SESSION="$SRC/testbed/desktop/trimblySession.sh"
PROBE="$BUILD/testbed/accel/zv-udp-probe"
RELAY=10.201.4.2

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, the daemon's TUN device)"
for tool in Xvfb xdotool xwd pnmtopng certutil dbus-daemon; do
  command -v "$tool" >/dev/null || skip "$tool missing (./pondrake deps installs it)"
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi missing (./pondrake deps installs it)"

# One prefix per case and run, so that cases (and other checkouts' runs of
# them) may run side by side.
case "$CASE" in
  sign-in) P=zes ;;
  tcp-udp) P=zet ;;
  daemon-killed) P=zek ;;
  sign-out) P=zeo ;;
  forced-offline) P=zef ;;
  uplink-moved) P=zeu ;;
  multi-link) P=zem ;;
  *) echo "appE2eTest.sh: unknown case $CASE" >&2; exit 2 ;;
esac
P="$P$(($$ % 100000))"
C="$P-c"
RUN="$(mktemp -d /tmp/zvappe2e.XXXXXX)"
chmod 0755 "$RUN"
# A loaded machine (and the sanitizer build) is slow: every wait is generous.
export TRIMBLY_USER_WAIT=60

cleanup() {
  "$SESSION" stop "$RUN/session" >/dev/null 2>&1 || true
  "$ACCEL/accelnet.sh" down "$P" >/dev/null 2>&1 || true
  [ "${ZV_KEEP_RUN:-0}" = 1 ] || rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

source "$SRC/tests/support/check.sh"
must() {
  local what=$1
  shift
  "$@" || { echo "FAILED: $what"; echo "--- app log"; tail -n 30 "$RUN/session/app.log"; exit 1; }
  echo "ok: $what"
}
user() { "$SESSION" user "$RUN/session" "$@"; }
snapshot() {
  { ip netns exec "$C" ip -o addr; ip netns exec "$C" ip route; cat "/etc/netns/$C/resolv.conf"; } >"$1"
}

must "the test network is up" "$ACCEL/accelnet.sh" up "$P" "$BUILD" --user "$("$SESSION" relay-account 1001)"
session_options=()
if [ "$CASE" = multi-link ]; then
  must "the multi-link zone's hop nodes are up" "$ACCEL/accelnet.sh" multi-link "$P" "$("$SESSION" hop-account)"
  session_options=(--multi-link)
fi
snapshot "$RUN/before"
must "the service, the display and the app start" "$SESSION" start "$P" "$BUILD" "$RUN/session" "${session_options[@]}"
user dismiss-update 40 >/dev/null || true

sign_in() { user sign-in alice@example.test alice-service-pass; }
held_to_unit() {
  local pids pid
  pids="$("$SESSION" daemon-pids "$RUN/session")"
  [ -n "$pids" ] || { echo "no daemon runs"; return 1; }
  for pid in $pids; do
    "$SRC/testbed/unitjail/unitJail.sh" "$RUN/session/install/etc/systemd/system/com.vorel.Pondrake.helper.service" \
      --check "$pid" || return 1
  done
}
# Opens the store's first game by its tile's accelerate button: its zone and
# node chooser; skips the case when the app opens nothing.
open_game() {
  user click "Game store" "list item" >/dev/null && user click "Popular" >/dev/null &&
    user wait "Star Legends" >/dev/null || return 1
  user click "Boost Star Legends" >/dev/null
  user present "Accelerate with this node" 20 || skip "a click on a game opens no zone and node chooser in this build"
}
# From the chooser: its zone and node, accelerate, until the page shows it on.
accelerate_on() {
  user click "Europe" >/dev/null && user click "Frankfurt 1" >/dev/null &&
    user click "Accelerate with this node" >/dev/null && user wait "Stop acceleration" 120 >/dev/null
}
stop_acceleration() {
  user click "Stop acceleration" >/dev/null && user wait-gone "Stop acceleration" 60 >/dev/null
}
# The failure alert's own button starts the same game again, until on.
try_again() {
  user click "Try again" >/dev/null && user wait "Stop acceleration" 120 >/dev/null
}
through_relay() {
  local udp tcp
  udp=$(ip netns exec "$C" "$PROBE" say 10.201.2.2 27016 who 2>&1 || true)
  tcp=$(ip netns exec "$C" curl -sS -m 10 http://game.example/whoami 2>&1 || true)
  echo "  udp seen from: $udp; tcp seen from: $tcp"
  [[ "$udp" == "$RELAY:"* ]] && [ "$tcp" = "$RELAY" ]
}
# wait_log FILE PATTERN SECONDS: until a line of FILE matches.
wait_log() {
  local i
  for i in $(seq $(($3 * 5))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
# matching PATH CHECK: how many requests to PATH the service logged whose
# JSON body passes the Python expression CHECK on it (named j).
matching() {
  /usr/bin/python3 - "$RUN/session/requests.jsonl" "$1" "$2" <<'PY'
import json, sys
log, path, check = sys.argv[1:]
count = 0
try:
    lines = open(log, encoding="utf-8").read().splitlines()
except OSError:
    lines = []
for line in lines:
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("path") != path:
        continue
    try:
        count += bool(eval(check, {"j": r.get("json")}))
    except Exception:
        pass
print(count)
PY
}
# reported PATH CHECK SECONDS [BEFORE]: until there are more such requests
# than BEFORE (0).
reported() {
  local i
  for i in $(seq $(($3 * 5))); do
    [ "$(matching "$1" "$2")" -gt "${4:-0}" ] && return 0
    sleep 0.2
  done
  echo "  no request to $1 with $2; the service saw:"
  grep -o '"path":"[^"]*"' "$RUN/session/requests.jsonl" | sort | uniq -c | sed 's/^/  /'
  return 1
}
# through_relay_again SECONDS: until TCP and UDP go through the relay node
# (its connections come back on their own time after the uplink did).
through_relay_again() {
  local i
  for i in $(seq $(($1 / 3))); do
    through_relay && return 0
    sleep 3
  done
  return 1
}
# The packets each multi-link line's hop node took in on its TCP and UDP data
# ports (a counter in the relay node's namespace), as "LINE1 LINE2".
N="$P-n"
HOPS="/tmp/zvaccel-$P/logs"
line_counters_on() {
  ip netns exec "$N" nft -f - <<'NFT'
table inet zvmultilink {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 10.201.4.21 meta l4proto { tcp, udp } th dport { 2181, 2182 } counter
    ip daddr 10.201.4.22 meta l4proto { tcp, udp } th dport { 3081, 3082 } counter
  }
}
NFT
}
line_counts() {
  ip netns exec "$N" nft list chain inet zvmultilink input |
    awk '/counter packets/ { for (i = 1; i <= NF; i++) if ($i == "packets") printf "%s ", $(i + 1) }'
}
# TCP and UDP reach the game server from the relay node's namespace, and the
# exit node opened the TCP flow (not the relay node on the same address).
through_exit() {
  through_relay && grep -q "tcp flow .* to 10.201.2.2:80: connected" "$HOPS/hop-exit.log"
}
# One datagram to the game's UDP echo: its answer arrives once, and both
# lines' hop nodes carried it.
echo_once_over_both_lines() {
  local before after answers
  read -r -a before <<<"$(line_counts)"
  answers=$(ip netns exec "$C" /usr/bin/python3 - <<'PY'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
word = b"multi-link %d" % time.monotonic_ns()
got = 0
# The first datagram of a flow may go before the lines carry it: ask again
# until one answer came, then count what else arrives for that last one.
for attempt in range(20):
    s.sendto(word + b" %d" % attempt, ("10.201.2.2", 27015))
    end = time.monotonic() + (4 if got else 1)
    while time.monotonic() < end:
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            continue
        if data == word + b" %d" % attempt:
            got += 1
    if got:
        break
print(got)
PY
)
  read -r -a after <<<"$(line_counts)"
  echo "  answers: $answers; line packets before: ${before[*]}, after: ${after[*]}"
  [ "$answers" = 1 ] && [ "${after[0]:-0}" -gt "${before[0]:-0}" ] && [ "${after[1]:-0}" -gt "${before[1]:-0}" ]
}
# watch_restored: the page's "Connection restored" is said for a few
# seconds only, so the watch for it starts before the change that brings it
# (once an earlier one is gone), and the change waits until the watch has
# looked once (starting it takes seconds on a loaded machine, longer than the
# text may stay); restored_said: it was seen.
watch_restored() {
  user wait-gone "Connection restored" 20 >/dev/null
  user watch "Connection restored" 60 >"$RUN/restored-watch" 2>&1 &
  restored_watch=$!
  wait_log "$RUN/restored-watch" "watching for" 30 || true
}
restored_said() {
  wait "$restored_watch" || { sed 's/^/  /' "$RUN/restored-watch"; return 1; }
}
# The line panel's delay and loss of a dead line are "--", not a figure (they
# change with the page's next probe).
dead_line_figures() {
  local i shown
  for i in $(seq 10); do
    shown=$(user line 2>&1 || true)
    if grep -q 'delay -- ms' <<<"$shown" && grep -q 'Packet loss -- %' <<<"$shown"; then
      echo "$shown"
      return 0
    fi
    sleep 1
  done
  echo "$shown"
  return 1
}
restored() {
  local i
  for i in $(seq 150); do
    snapshot "$RUN/now"
    cmp -s "$RUN/before" "$RUN/now" && return 0
    sleep 0.2
  done
  diff -u "$RUN/before" "$RUN/now"
  return 1
}

case "$CASE" in
  sign-in)
    user click "Sign in / Register" >/dev/null
    must "the page shows its form" user wait "E-mail" 60
    # A wrong password: the page says so and the app stays signed out.
    user click "E-mail" >/dev/null && user type alice@example.test
    user click "Password" >/dev/null && user type not-her-password
    user click "Sign in" "push button" >/dev/null
    check "the page refuses a wrong password and says why" user wait "Wrong e-mail or password." 30
    check "the app is still signed out" user wait "Sign in / Register" 5
    # A fresh start of the app, then her own password.
    "$SESSION" app "$RUN/session" >/dev/null
    user dismiss-update 40 >/dev/null || true
    check "the member signs in with her own password" sign_in
    check "the window shows her name" user wait "Ally" 30
    check "the store lists the games" sh -c "'$SESSION' user '$RUN/session' click 'Game store' 'list item' &&
      '$SESSION' user '$RUN/session' wait 'Star Legends'"
    check "the service saw the page's own bridge checks" grep -q '"page_check"' "$RUN/session/requests.jsonl"
    ;;
  tcp-udp)
    must "signed in" sign_in
    check "nothing is installed before the first press" test ! -e "$RUN/session/install/usr/local/libexec/com.vorel.Pondrake.helper"
    open_game
    check "accelerate reaches on" accelerate_on
    check "pkexec ran the app's installer" grep -q "pondrake-helper-installer install" "$RUN/session/pkexec.log"
    check "the daemon is installed where the app looks" test -x "$RUN/session/install/usr/local/libexec/com.vorel.Pondrake.helper"
    check "the daemon runs held to the service unit the installer wrote" held_to_unit
    check "the relay node saw the member's login" grep -q "login 4 ok" "/tmp/zvaccel-$P/logs/relay.log"
    check "TCP and UDP go through the relay node" through_relay
    check "the page shows the line's delay" user line
    check "stop" stop_acceleration
    check "routes and DNS as they were" restored
    ;;
  daemon-killed)
    must "signed in" sign_in
    open_game
    must "accelerate reaches on" accelerate_on
    "$SESSION" kill-daemon "$RUN/session"
    check "the app says the acceleration failed" user wait "Acceleration failed" 90
    check "the page no longer shows it on" user wait-gone "Stop acceleration" 30
    check "routes and DNS restored" restored
    check "the next press works" try_again
    check "TCP and UDP go through the relay node" through_relay
    check "stop" stop_acceleration
    check "routes and DNS as they were" restored
    ;;
  sign-out)
    must "signed in" sign_in
    open_game
    must "accelerate reaches on" accelerate_on
    check "sign-out from the account popover" user sign-out Ally
    check "the window shows the sign-in button" user wait "Sign in / Register" 30
    check "the daemon stopped the acceleration" wait_log "$RUN/session/daemon.log" '"eventName":"IDLE"' 60
    check "the service got the line's quality report" wait_log "$RUN/session/requests.jsonl" '/client/acct_quality' 30
    check "the service got the sign-out" wait_log "$RUN/session/requests.jsonl" '/member/action/logout' 30
    check "routes and DNS as they were" restored
    ;;
  forced-offline)
    must "signed in" sign_in
    open_game
    must "accelerate reaches on" accelerate_on
    check "TCP and UDP go through the relay node" through_relay
    uploads=$(matching /api/common_bll/v1/external/all_log/action/upload True)
    must "the relay node puts the member off line" "$ACCEL/accelnet.sh" relay "$P" terminate 1 signed in elsewhere
    check "the daemon reports the forced logout" wait_log "$RUN/session/daemon.log" '"eventName":"FORCE_OFFLINE"' 60
    check "the app shows the forced-offline alert" user wait "You were taken offline" 60
    check "the alert says why" user wait-contains "signed in on another device" 10
    check "the page no longer shows it on" user wait-gone "Stop acceleration" 30
    check "the service got the quality report, closed as forced off line" \
      reported /api/data_report/client/acct_quality 'j["close_way"] == {"code": 3, "name": "FORCE_OFFLINE"}' 30
    # The try was settled when the line came up: its one report says so, and
    # the forced logout of a running session adds no failed try.
    check "the try was reported once, as a success" \
      test "$(matching /api/data_report/client/submit_try_acct True)" = 1 -a \
      "$(matching /api/data_report/client/submit_try_acct 'j["is_success"] == 1')" = 1
    check "the service got the daemon's log book" \
      reported /api/common_bll/v1/external/all_log/action/upload True 30 "$uploads"
    check "routes and DNS restored" restored
    check "the next press works" try_again
    check "TCP and UDP go through the relay node again" through_relay
    check "stop" stop_acceleration
    check "routes and DNS as they were" restored
    ;;
  uplink-moved)
    must "signed in" sign_in
    open_game
    must "accelerate reaches on" accelerate_on
    check "TCP and UDP go through the relay node" through_relay
    must "a second uplink comes up beside the first" "$ACCEL/accelnet.sh" second-uplink "$P"
    watch_restored
    must "the default route moves to it" "$ACCEL/accelnet.sh" uplink "$P" move c1
    check "the daemon follows the default route" wait_log "$RUN/session/daemon.log" "uplink moved from c0" 30
    check "the app hears the line being restored" wait_log "$RUN/session/app.log" "eventName: NETWORK_CHANGED" 30
    check "the page says the line is restored" restored_said
    check "the page stays on, or says the line is lost" sh -c "'$SESSION' user '$RUN/session' wait 'Stop acceleration' 10 ||
      '$SESSION' user '$RUN/session' wait 'Connection lost' 10"
    check "TCP and UDP go through the relay node again" through_relay_again 60
    check "the page still shows it on afterwards" user wait "Stop acceleration" 10
    # Back on the first uplink, whose packets to the relay node pass the
    # impairment device, the line goes silent under the connected status.
    watch_restored
    must "the default route moves back" "$ACCEL/accelnet.sh" uplink "$P" move c0
    check "the daemon follows it back" wait_log "$RUN/session/daemon.log" "uplink moved from c1" 30
    check "the page says the line is restored" restored_said
    check "TCP and UDP go through the relay node again" through_relay_again 60
    must "every packet between the client and the relay node lost" "$ACCEL/accelnet.sh" impair "$P" loss 1
    check "the page says the line is lost" user wait "Connection lost" 30
    check "the page shows no figure of the dead line" dead_line_figures
    check "the page stays on" user wait "Stop acceleration" 10
    watch_restored
    must "the line answers again" "$ACCEL/accelnet.sh" impair "$P" clear
    check "the page says the line is restored" restored_said
    check "TCP and UDP go through the relay node again" through_relay_again 30
    check "stop" stop_acceleration
    must "the test's own uplink undone" "$ACCEL/accelnet.sh" uplink "$P" restore
    check "routes and DNS as they were" restored
    ;;
  multi-link)
    must "signed in" sign_in
    open_game
    must "the line counters are set" line_counters_on
    user click "Japan multi-link" >/dev/null
    check "the chooser lists the zone's two nodes" sh -c "'$SESSION' user '$RUN/session' wait 'Tokyo A' 60 &&
      '$SESSION' user '$RUN/session' wait 'Tokyo B' 10"
    user click "Tokyo A" >/dev/null
    check "accelerate reaches on" sh -c "'$SESSION' user '$RUN/session' click 'Accelerate with this node' &&
      '$SESSION' user '$RUN/session' wait 'Stop acceleration' 120"
    check "the page shows its two lines" sh -c "'$SESSION' user '$RUN/session' wait 'Line 1' 30 &&
      '$SESSION' user '$RUN/session' wait 'Line 2' 10"
    # The second line carries flows made after its own login completed.
    check "the engine's second line is up" wait_log "$RUN/session/daemon.log" \
      'MULTI_LINK_AREA_TRYACC_EVENT.*"eventName":"AUTH_SUCCESS","errorCode":0,"address":"10.201.4.22"' 30
    check "both lines logged in through the exit node" sh -c "grep -q 'login first of .* ok' '$HOPS/hop-1.log' &&
      grep -q 'login first of .* ok' '$HOPS/hop-2.log'"
    check "the UDP echo goes over both lines and arrives once" echo_once_over_both_lines
    check "TCP and UDP go through the exit node" through_exit
    check "stop" stop_acceleration
    check "routes and DNS as they were" restored
    ;;
esac
# In the sanitizer build a fault the app, its page program, the service or
# the daemon met is in their logs, even when the screen looked right.
sanitizer_clean() {
  ! grep -s -E "ERROR: AddressSanitizer|runtime error:" "$RUN"/session/*.log "/tmp/zvaccel-$P"/logs/*.log
}
check "no sanitizer report in the logs" sanitizer_clean
[ "$failures" -eq 0 ] || { echo "--- app log"; tail -n 30 "$RUN/session/app.log"; exit 1; }
echo "passed: $CASE"
