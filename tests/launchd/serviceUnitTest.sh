#!/usr/bin/env bash
# The helper's systemd units and the jail that holds the tests' daemons to
# them, one case per run:
#   serviceUnitTest.sh SOURCE_DIR BUILD_DIR CASE
#     exposure  both install routes (install.sh, the app's helper installer)
#               install units that `systemd-analyze security --offline=yes`
#               scores at most 3.0; the scores are printed
#     jail      a program held to the installed service unit has only what
#               the unit leaves it: its capabilities, no new privileges, the
#               file system read-only but for the unit's writable paths, a
#               private /tmp, no home folders, /dev with the TUN device and the
#               pseudo devices, the address families and system calls the unit
#               allows; a unit with a directive the jail does not know is
#               refused
#     peer      the daemon held to its unit takes a client that is not root
#               (in the group pondrake, running the authorised executable)
#               and refuses others; with CAP_SYS_PTRACE taken out of the unit
#               it cannot tell that client's executable and refuses it too
# Exit 0 passed, 1 failed, 77 skipped (not root, a tool missing).
set -uo pipefail
SRC="$(cd "${1:?usage: serviceUnitTest.sh SOURCE_DIR BUILD_DIR CASE}" && pwd)"
BUILD="$(cd "${2:?BUILD_DIR}" && pwd)"
CASE="${3:?CASE}"
JAIL="$SRC/testbed/unitjail/unitJail.sh"
FILTER="$BUILD/testbed/unitjail/zv-unit-seccomp"
UNITS="$SRC/platform/launchd"
SERVICE=com.vorel.Pondrake.helper.service
RESTORE=com.vorel.Pondrake.helper-restore.service

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a mount namespace, the capability bounding set)"
command -v systemd-analyze >/dev/null || skip "systemd-analyze missing (Debian package systemd)"
[ -x "$FILTER" ] || { echo "FAILED: $FILTER is not built (libseccomp-dev: ./pondrake deps)"; exit 1; }

WORK="$(mktemp -d /tmp/zvunit.XXXXXX)"
chmod 0755 "$WORK"
DAEMON_PID=""
cleanup() {
  [ -z "$DAEMON_PID" ] || kill -KILL "$DAEMON_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$SRC/tests/support/check.sh"

# Both install routes, below WORK/sh and WORK/app.
install_both() {
  "$UNITS/install.sh" "$BUILD" "$WORK/sh" >/dev/null || { echo "FAILED: install.sh"; exit 1; }
  "$BUILD/platform/blessing/pondrake-helper-installer" --root "$WORK/app" install >/dev/null 2>&1 ||
    { echo "FAILED: the app's helper installer"; exit 1; }
}

exposure_of() {
  systemd-analyze security --offline=yes --no-pager "$1" 2>&1 | tee "$WORK/analysis" >&2
  sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$WORK/analysis"
}
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a + 0 <= b + 0) }'; }

case_exposure() {
  install_both
  local root unit score
  for root in sh app; do
    for unit in "$SERVICE" "$RESTORE"; do
      score="$(exposure_of "$WORK/$root/etc/systemd/system/$unit")"
      echo "exposure of $unit as $([ "$root" = sh ] && echo install.sh || echo "the app's helper installer") installs it: $score"
      check "$unit ($root route) scores at most 3.0 (scored ${score:-nothing})" at_most "$score" 3.0
      check "$unit ($root route) is the repository's" cmp -s "$WORK/$root/etc/systemd/system/$unit" "$UNITS/$unit"
    done
  done
}

# Runs a shell command held to a unit, with WORK/state as its state folder.
in_jail() {
  local unit=$1
  shift
  "$JAIL" "$unit" --filter "$FILTER" --at /var/lib/com.vorel.Pondrake.helper="$WORK/state" \
    --at /var/log/com.vorel.Pondrake.helper="$WORK/log" --at /run/com.vorel.Pondrake.helper="$WORK/run" \
    --at /run/group.com.vorel.Pondrake="$WORK/group" -- /bin/bash -c "$*"
}

case_jail() {
  install_both
  local unit="$WORK/app/etc/systemd/system/$SERVICE"
  mkdir -p "$WORK/state" "$WORK/log" "$WORK/run" "$WORK/group"
  echo "left in the test's /tmp" >/tmp/zvunit-outside.$$
  local out
  out="$(in_jail "$unit" '
    status() { sed -n "s/^$1:[[:space:]]*//p" /proc/self/status; }
    echo "bounding=$(status CapBnd) effective=$(status CapEff) nnp=$(status NoNewPrivs) seccomp=$(status Seccomp)"
    for p in /etc/zvunit /usr/zvunit /var/zvunit /run/zvunit; do : 2>/dev/null >"$p" && echo "wrote $p"; done
    for p in /var/lib/com.vorel.Pondrake.helper /var/log/com.vorel.Pondrake.helper \
      /run/com.vorel.Pondrake.helper /run/group.com.vorel.Pondrake /tmp; do
      : >"$p/zvunit" && echo "writable $p"
    done
    : >>/etc/resolv.conf && echo "writable /etc/resolv.conf"
    echo "tmp holds: $(ls -A /tmp | grep -v "^zvunit$" | tr "\n" " ")"
    ls /root /home >/dev/null 2>&1 && echo "home readable"
    shopt -s globstar
    echo "devices: $(for f in /dev/**; do [ -c "$f" ] && [ ! -L "$f" ] && echo "$f"; done | sort | tr "\n" " ")"
    echo "umask $(umask)"
    python3 -c "
import errno, socket
for name in (\"AF_PACKET\", \"AF_BLUETOOTH\", \"AF_UNIX\", \"AF_NETLINK\", \"AF_INET\", \"AF_INET6\"):
    family = getattr(socket, name)
    try:
        socket.socket(family, socket.SOCK_RAW if family in (socket.AF_PACKET, socket.AF_NETLINK) else socket.SOCK_DGRAM).close()
        print(\"family\", name, \"open\")
    except OSError as e:
        print(\"family\", name, errno.errorcode.get(e.errno, e.errno))
"
    python3 -c "
import ctypes, mmap
libc = ctypes.CDLL(None, use_errno=True)
if libc.ptrace(0, 0, 0, 0) == 0:
    print(\"traced\")
try:
    mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    print(\"mapped writable code\")
except OSError:
    pass
"
    setarch -R true 2>/dev/null && echo "changed the personality"
    unshare --net true 2>/dev/null && echo "made a namespace"
    mount -t tmpfs tmpfs /tmp 2>/dev/null && echo "mounted"
    hostname zvunit 2>/dev/null && echo "renamed the host"
    date -s "2001-01-01" >/dev/null 2>&1 && echo "set the clock"
    : >/tmp/suid && chmod u+s /tmp/suid 2>/dev/null && echo "made a set-user-id file"
    true')"
  echo "$out"
  rm -f /tmp/zvunit-outside.$$
  # What the unit says, read here on its own: capability N is bit N of the
  # mask /proc shows (setpriv lists them in that order).
  local caps want=0 n=0 c
  caps=" $(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | sed 's/CAP_//g' | tr '[:upper:]' '[:lower:]') "
  for c in $(setpriv --list-caps); do
    [[ "$caps" != *" $c "* ]] || want=$((want | (1 << n)))
    n=$((n + 1))
  done
  want="$(printf '%016x' "$want")"
  check "the capability bounding set is the unit's ($caps= $want)" grep -q "bounding=$want " <<<"$out"
  check "the effective set is no wider" grep -q "effective=$want " <<<"$out"
  check "no new privileges, system calls filtered" grep -q "nnp=1 seccomp=2" <<<"$out"
  check "nothing written outside the writable paths" bash -c '! grep -q "^wrote " <<<"$1"' _ "$out"
  for p in /var/lib/com.vorel.Pondrake.helper /var/log/com.vorel.Pondrake.helper /run/com.vorel.Pondrake.helper \
    /run/group.com.vorel.Pondrake /tmp /etc/resolv.conf; do
    check "$p is writable" grep -qx "writable $p" <<<"$out"
  done
  check "the written state is the test's folder" test -e "$WORK/state/zvunit"
  check "a private, empty /tmp" grep -qx "tmp holds: " <<<"$out"
  check "/root and /home hidden" bash -c '! grep -q "home readable" <<<"$1"' _ "$out"
  check "/dev holds the TUN device and the pseudo devices only" \
    grep -qx "devices: /dev/full /dev/net/tun /dev/null /dev/random /dev/urandom /dev/zero " <<<"$out"
  check "the unit's umask" grep -qx "umask 0077" <<<"$out"
  for f in AF_UNIX AF_NETLINK AF_INET AF_INET6; do check "$f sockets open" grep -qx "family $f open" <<<"$out"; done
  for f in AF_PACKET AF_BLUETOOTH; do
    check "$f sockets refused" grep -qx "family $f EAFNOSUPPORT" <<<"$out"
  done
  for what in "traced" "mapped writable code" "changed the personality" "made a namespace" "mounted" \
    "renamed the host" "set the clock" "made a set-user-id file"; do
    check "not $what" bash -c '! grep -qx "$2" <<<"$1"' _ "$out" "$what"
  done

  sed 's/^ProtectHome=yes$/&\nIPAddressDeny=any/' "$unit" >"$WORK/unknown.service"
  "$JAIL" "$WORK/unknown.service" --filter "$FILTER" -- /bin/true 2>"$WORK/refusal"
  local rc=$?
  check "a unit with a directive the jail cannot apply is refused (exit $rc: $(cat "$WORK/refusal"))" \
    bash -c '[ "$1" = 2 ] && grep -q "IPAddressDeny" "$2"' _ "$rc" "$WORK/refusal"
}

# The daemon (engine "none") held to UNIT in WORK/d, admitting HELPERCTL.
start_daemon() {
  local unit=$1 d="$WORK/d"
  rm -rf "$d"
  mkdir -p "$d/run" "$d/group" "$d/log" "$d/state" "$d/divert"
  chmod 0755 "$d" "$d/run"
  "$SRC/testbed/unitjail/helperJail.sh" settings none |
    sed "s|^}|  ,\"authorised_client\": \"$BUILD/testbed/helperctl/helperctl\"\n}|" >"$d/helper.json"
  "$SRC/testbed/unitjail/helperJail.sh" run "$unit" "$d" "$BUILD" "$BUILD/daemon/helper/com.vorel.Pondrake.helper" \
    >"$WORK/daemon.log" 2>&1 </dev/null &
  DAEMON_PID=$!
  local i
  for i in $(seq 100); do
    [ -S "$d/run/helper.sock" ] && return 0
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the daemon did not start:"
  cat "$WORK/daemon.log"
  return 1
}
stop_daemon() {
  kill -TERM "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}
# helperctl version as nobody with the given supplementary groups, from PROGRAM.
as_nobody() {
  local program=$1 groups=(--clear-groups)
  [ -z "$2" ] || groups=(--groups "$2")
  setpriv --reuid=65534 --regid=65534 "${groups[@]}" -- "$program" --socket "$WORK/d/run/helper.sock" --messages "$WORK/d/group/kProxyConfigHelperMessage" \
    --timeout 5 version 2>&1
}

case_peer() {
  local unit="$UNITS/$SERVICE" gid
  start_daemon "$unit" || { echo "FAILED: the daemon held to its unit starts"; exit 1; }
  gid="$(stat -c %g "$WORK/d/run/helper.sock")"
  check "the socket is given to the jail's group pondrake without CAP_CHOWN (gid $gid)" \
    bash -c '[ "$1" != 0 ] && [ "$(stat -c %a "$2")" = 660 ]' _ "$gid" "$WORK/d/run/helper.sock"
  cp "$BUILD/testbed/helperctl/helperctl" "$WORK/other-client"
  chmod 0755 "$WORK/other-client"
  local out
  out="$(as_nobody "$BUILD/testbed/helperctl/helperctl" "$gid")"
  check "the authorised client, not root, in the group, is served: $out" grep -q "0.0.11" <<<"$out"
  out="$(as_nobody "$WORK/other-client" "$gid")"
  check "another program in the group is refused" bash -c '! grep -q "0.0.11" <<<"$1"' _ "$out"
  out="$(as_nobody "$BUILD/testbed/helperctl/helperctl" "")"
  check "the authorised client outside the group is refused" bash -c '! grep -q "0.0.11" <<<"$1"' _ "$out"
  stop_daemon
  check "the daemon logged the refusals" grep -q "is not the authorised client" "$WORK/daemon.log"

  sed 's/^CapabilityBoundingSet=.*/CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW/' "$unit" >"$WORK/$SERVICE"
  start_daemon "$WORK/$SERVICE" || { echo "FAILED: the daemon held to the narrower unit starts"; exit 1; }
  out="$(as_nobody "$BUILD/testbed/helperctl/helperctl" "$gid")"
  check "without CAP_SYS_PTRACE the authorised client is refused (the right is needed)" \
    bash -c '! grep -q "0.0.11" <<<"$1"' _ "$out"
  stop_daemon
  check "because its executable cannot be read" grep -q "executable of pid [0-9]* unknown" "$WORK/daemon.log"
}

case "$CASE" in
  exposure) case_exposure ;;
  jail) case_jail ;;
  peer) case_peer ;;
  *) echo "serviceUnitTest.sh: unknown case $CASE" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "passed"
