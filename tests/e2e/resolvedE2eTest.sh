#!/usr/bin/env bash
# The acceleration where systemd-resolved owns name resolution, as on most
# desktops: Debian's own systemd-resolved (fetched, never installed:
# testbed/resolved/fetchResolved.sh) runs in the client namespace of the
# acceleration test network, on a system bus of this test's own (a
# dbus-daemon listening at the system bus path inside a mount namespace this
# script makes), with /etc/resolv.conf a link to its stub as desktops have it
# (an overlay on /etc in that mount namespace: the machine's /etc and its
# resolver file are never touched). The uplink has its DNS from a network
# manager (resolvectl dns/domain, as NetworkManager sets it).
#
# Checks: the daemon says at its start that systemd-resolved owns name
# resolution; during the acceleration `resolvectl` shows the tunnel device
# with the tunnel's DNS server and the routing domain "~." as the default
# route, a query from the client namespace to the stub goes into the tunnel
# (the relay node's resolver answers it) and the engine's "local" DNS is the
# uplink's own server; after the stop, and after kill -9 and the restore,
# nothing of it is left in systemd-resolved nor in the daemon's state, and
# the resolver file (the link) is the same throughout.
#
#   resolvedE2eTest.sh SOURCE_DIR BUILD_DIR     (root)
set -euo pipefail
if [ "${ZV_RESOLVED_MOUNTS:-}" != 1 ]; then
  exec unshare --mount --propagation private env ZV_RESOLVED_MOUNTS=1 "$0" "$@"
fi
SRC="$(cd "${1:?usage: resolvedE2eTest.sh SOURCE_DIR BUILD_DIR}" && pwd)"
BUILD="$(cd "${2:?usage: resolvedE2eTest.sh SOURCE_DIR BUILD_DIR}" && pwd)"
ACCEL="$SRC/testbed/accel"
p="rs$(($$ % 100000))"
C="$p-c"
D="/tmp/zvaccel-$p/daemon"
failures=()
fail() { failures+=("$1"); echo "FAIL: $1"; }
ok() { echo "ok: $1"; }

# `./pondrake deps` fetches it (this test's network namespace has no way out).
ROOT="$("$SRC/testbed/resolved/fetchResolved.sh" "$SRC/.cache/systemd-resolved")"
RESOLVED="$ROOT/lib/systemd/systemd-resolved"
RESOLVECTL="$ROOT/usr/bin/resolvectl"

W="$(mktemp -d /tmp/zvresolved.XXXXXX)"
mount -t tmpfs tmpfs "$W"
cleanup() {
  "$ACCEL/helperd.sh" kill "$p" >/dev/null 2>&1 || true
  "$ACCEL/accelnet.sh" down "$p" >/dev/null 2>&1 || true
  [ -n "${RESOLVED_PID:-}" ] && kill "$RESOLVED_PID" 2>/dev/null || true
  [ -n "${BUS_PID:-}" ] && kill "$BUS_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# /etc as a desktop with systemd-resolved has it, in this mount namespace only.
mkdir -p "$W/upper" "$W/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$W/upper,workdir=$W/work" /etc
grep -q '^systemd-resolve:' /etc/group || echo 'systemd-resolve:x:991:' >>/etc/group
grep -q '^systemd-resolve:' /etc/passwd ||
  echo 'systemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin' >>/etc/passwd
rm -f /etc/resolv.conf
ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
LINK="$(readlink /etc/resolv.conf)"
mkdir -p /run/dbus /run/systemd
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/systemd/resolved.conf.d
printf '[Resolve]\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\nFallbackDNS=\nCache=no\n' \
  >/run/systemd/resolved.conf.d/zvtest.conf
cat >"$W/bus.conf" <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
unset DBUS_SYSTEM_BUS_ADDRESS
dbus-daemon --config-file="$W/bus.conf" --nofork --nopidfile --nosyslog >"$W/bus.log" 2>&1 &
BUS_PID=$!

"$ACCEL/accelnet.sh" up "$p" "$BUILD" --plain >/dev/null
# The client's resolver is systemd-resolved's, not a file of the network's.
rm -f "/etc/netns/$C/resolv.conf"
setsid ip netns exec "$C" "$RESOLVED" >"$W/resolved.log" 2>&1 </dev/null &
RESOLVED_PID=$!
ctl() { ip netns exec "$C" timeout 10 "$RESOLVECTL" "$@"; }
for i in $(seq 100); do
  ctl status >/dev/null 2>&1 && break
  sleep 0.1
done
ctl dns c0 10.201.2.53
ctl domain c0 zvaccel.example
# What systemd-resolved holds, without the counters that change as it works.
# (Its columns are aligned to the widest label shown, which those change too.)
resolved_state() {
  ctl status --no-pager 2>&1 | grep -v -e 'Current DNS Server' -e 'Current Scopes' | sed -E 's/^ +//; s/ +/ /g'
}
state_files() { ls -A "$D/state" 2>/dev/null || true; }
before="$(resolved_state)"
grep -q "resolv.conf mode: stub" <<<"$before" || { echo "systemd-resolved is not in stub mode:"; echo "$before"; exit 1; }

accelerate() {
  "$ACCEL/helperd.sh" start "$p" "$BUILD"
  "$ACCEL/helperd.sh" ctl "$p" start "$ACCEL/start.json" "$D/divert.json" >/dev/null
  "$ACCEL/helperd.sh" wait-status "$p" 1 60 || { fail "the acceleration did not connect"; return 1; }
}

during_checks() {
  local dns domains query params
  dns="$(ctl dns utun0 2>&1 || true)"
  domains="$(ctl domain utun0 2>&1 || true)"
  [[ "$dns" == *"8.8.8.8"* ]] && ok "resolvectl: utun0 has the tunnel's DNS server ($dns)" ||
    fail "resolvectl dns utun0: $dns"
  [[ "$domains" == *"~."* ]] && ok "resolvectl: utun0 routes every name (~.)" || fail "resolvectl domain utun0: $domains"
  ctl status utun0 --no-pager | grep -q '+DefaultRoute' && ok "utun0 is a default route for names" ||
    fail "utun0 is not a default route: $(ctl status utun0 --no-pager 2>&1)"
  query="$(ip netns exec "$C" dig +short +tries=2 +time=3 @127.0.0.53 whoami.example 2>&1 || true)"
  [ "$query" = 10.201.2.202 ] && ok "a query to the stub went into the tunnel (the relay node's resolver answered)" ||
    fail "dig @127.0.0.53 whoami.example: '$query' (10.201.2.202 through the tunnel, 10.201.2.201 around it)"
  params="$("$ACCEL/helperd.sh" ctl "$p" message kAccConfigParamsNotification 2>/dev/null || true)"
  # (The divert document travels as text inside the message: its quotes are escaped.)
  grep -qF 'localdnsserver\": \"10.201.2.53\"' <<<"$params" &&
    ok "the engine's local DNS is the uplink's own server" || fail "the engine's local DNS: $params"
  [ "$(readlink /etc/resolv.conf)" = "$LINK" ] && ok "the resolver file is the same link" ||
    fail "the resolver file changed: $(ls -l /etc/resolv.conf)"
}

after_checks() {
  local how=$1 now
  now="$(resolved_state)"
  [ "$now" = "$before" ] && ok "$how: systemd-resolved holds what it held before" ||
    fail "$how: systemd-resolved differs: $(diff <(echo "$before") <(echo "$now"))"
  [ -z "$(state_files)" ] && ok "$how: no saved state left" || fail "$how: state left: $(state_files)"
  [ "$(readlink /etc/resolv.conf)" = "$LINK" ] && ok "$how: the resolver file is the same link" ||
    fail "$how: the resolver file changed: $(ls -l /etc/resolv.conf)"
}

echo "== stop"
if accelerate; then
  grep -q "DNS: systemd-resolved (org.freedesktop.resolve1 on the system bus; /etc/resolv.conf is its stub file)" \
    "$D/daemon.log" && ok "the daemon says at its start who owns name resolution" ||
    fail "the daemon's start log does not name systemd-resolved: $(grep 'DNS:' "$D/daemon.log" || true)"
  during_checks
fi
"$ACCEL/helperd.sh" stop "$p" >/dev/null 2>&1 || fail "the daemon did not stop by itself"
after_checks "after the stop"

echo "== kill -9, then the restore"
if accelerate; then
  during_checks
fi
"$ACCEL/helperd.sh" kill "$p" >/dev/null 2>&1
"$ACCEL/helperd.sh" restore "$p" && ok "the restore ran, held to its unit" || fail "the restore exited $?"
after_checks "after kill -9 and the restore"

if [ "${#failures[@]}" -ne 0 ]; then
  echo "systemd-resolved's log:"
  tail -n 30 "$W/resolved.log" | sed 's/^/  | /'
  echo "the daemon's log:"
  grep -i -e dns -e error "$D/daemon.log" | tail -n 30 | sed 's/^/  | /'
  echo "${#failures[@]} check(s) failed"
  exit 1
fi
echo "every check passed"
