#!/usr/bin/env bash
# The app as a gamer's machine runs it, on the client side of an acceleration
# test network (testbed/accel/accelnet.sh): the test service on the client's
# loopback (its world's relay node is the network's), a virtual display with
# the accessibility bus (desktop.sh), the real Trimbly with its own home,
# settings and certificate store, and what the system would give it for the
# daemon: the helper installer behind a pkexec stand-in, and a socket that
# starts the installed daemon on the first connection, as the systemd socket
# unit does.
#   trimblySession.sh start PREFIX BUILD_DIR RUN_DIR [--multi-link]   (the network PREFIX is up)
#       --multi-link: the store's first game has the world's multi-link zone
#       instead of its Europe zone, its nodes on the lines of
#       "accelnet.sh multi-link" (started for hop-account)
#   trimblySession.sh app RUN_DIR                      starts (again) the app, waits for its window
#   trimblySession.sh stop-app RUN_DIR                 ends the app and its page program
#   trimblySession.sh user RUN_DIR STEP [ARGS]         a step of the scripted user
#   trimblySession.sh shot RUN_DIR FILE.png            a picture of the screen
#   trimblySession.sh kill-daemon RUN_DIR              SIGKILL to the running daemon
#   trimblySession.sh relay-account GAME_ID            the NAME:SECRET the relay node must accept
#       for the service's member accelerating that game from this session's
#       machine (for accelnet.sh up --user)
#   trimblySession.sh hop-account                      the NAME:SECRET a hop node must accept
#       (the multi-hop control channel carries the member's own name)
#   trimblySession.sh stop RUN_DIR                     ends all of it (never hangs)
# RUN_DIR holds everything: logs (service.log, requests.jsonl, app.log,
# daemon.log, pkexec.log), pictures/ and the private root the daemon is
# installed below.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cmd="${1:?usage: trimblySession.sh start|app|user|shot|kill-daemon|stop ...}"
shift
PY=/usr/bin/python3
# The machine id the app derives its device serial from (a setting), so that
# the relay node can be told the account before the app runs.
MACHINE_ID=5ad1e0c47f3b4b0e9c2d7a6f18e3b905
MEMBER=alice
MEMBER_SECRET=alice-service-pass

# The engine logs in as member&client type&game id&serial; the serial is the
# app's identifier derived from the machine id (commonTool.cpp).
relay_account() {
  local game="${1:?GAME_ID}" sn
  sn=$("$PY" -c '
import hashlib, hmac, sys
app_id = bytes.fromhex("6a1f3c2e9b7d4e58a0c4d2f17e9b3a65")
b = bytearray(hmac.new(bytes.fromhex(sys.argv[1]), app_id, hashlib.sha256).digest()[:16])
b[6] = (b[6] & 0x0F) | 0x40
b[8] = (b[8] & 0x3F) | 0x80
t = b.hex().upper()
print("-".join((t[0:8], t[8:12], t[12:16], t[16:20], t[20:])))
' "$MACHINE_ID")
  echo "$MEMBER&60&$game&$sn:$MEMBER_SECRET"
}

ns_of() { cat "$1/netns"; }
running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
# Ends the process a pid file names and, with "group", the process group it
# leads (every process here is started with setsid: the app's group holds its
# page program too).
end_pid() {
  local file=$1 group=${2:-} pid target
  running "$file" || { rm -f "$file"; return 0; }
  pid=$(cat "$file")
  target=$pid
  [ -z "$group" ] || target="-$pid"
  kill -TERM -- "$target" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "$target" 2>/dev/null || true
  rm -f "$file"
}

start() {
  local p="${1:?PREFIX}" build="${2:?BUILD_DIR}" run="${3:?RUN_DIR}" multi="${4:-}" ns i
  case "$multi" in
    "" | --multi-link) ;;
    *) echo "trimblySession.sh: unknown option $multi" >&2; exit 2 ;;
  esac
  build="$(cd "$build" && pwd)"
  ns="$p-c"
  ip netns pids "$ns" >/dev/null 2>&1 || { echo "trimblySession.sh: no namespace $ns (accelnet.sh up $p)" >&2; exit 1; }
  mkdir -p "$run/pictures" "$run/home" "$run/data" "$run/config" "$run/desktop"
  run="$(cd "$run" && pwd)"
  echo "$ns" >"$run/netns"
  echo "$build" >"$run/build"

  # The service's world with its relay nodes on this network's relay node
  # (probe echo on 9995), and the store's first game ("Star Legends", 1001)
  # given the fixture game's details and its Europe zone's nodes; with
  # --multi-link its multi-link zone, whose two nodes are the two hop nodes
  # of "accelnet.sh multi-link" (their ports as the world has them).
  "$PY" - "$HERE/../service/world.json" "$run/world.json" "$multi" <<'PY'
import copy, json, sys
world = json.load(open(sys.argv[1]))
multi = sys.argv[3] == "--multi-link"
for node in world["nodes"]:
    if node["id"] in (101, 102, 201, 202):
        node["publicip"] = "10.201.4.2"
        node["udping_port"] = 9995
        for hop in node.get("path", []):
            hop["ip"] = "10.201.4.2"
fixture = next(g for g in world["games"] if g["id"] == 9001)
game = copy.deepcopy(fixture)
game["id"] = 1001
game["name"] = "Star Legends"
zone = copy.deepcopy(fixture["zone_info"][0])
zone["acct_id"] = 10010
zone["second_zone"] = []
zone["second_zone_id"] = 0
game["zone_info"] = [zone]
world["games"].append(game)
world["zoneNodes"]["10010"] = [101]
if multi:
    # Each line's path: its own entry node, then the exit node both share.
    lines = {201: ("10.201.4.21", 2180), 202: ("10.201.4.22", 3080)}
    exit_hop = {"ip": "10.201.4.23", "tcp_port": [4080], "udp_port": [4082], "desDelay": 4}
    for node in world["nodes"]:
        if node["id"] in lines:
            address, control = lines[node["id"]]
            node["publicip"] = address
            node["path"] = [dict(node["path"][0], ip=address, tcp_port=[control]), exit_hop]
            node["des"] = node["des"] + [exit_hop["desDelay"]]
    zone = copy.deepcopy(next(z for z in fixture["zone_info"] if z["multilink"] == 1))
    game["zone_info"] = [zone]
    game["catalogue_zones"] = True
    world["multiLink"]["paths"] = world["multiLink"]["paths"][:1]
    # The areas' ping targets are the lines themselves, inside the test
    # network; no split flow, so that the game's traffic takes the lines, as
    # with the Europe zone.
    for extra in game["zone_extra_info"]:
        if extra["multilink"] == 1:
            extra["ping_ip_list"] = [a for a, _ in lines.values()]
            extra["split_flow_flag"] = ""
json.dump(world, open(sys.argv[2], "w"), indent=1)
PY
  ip netns exec "$ns" setsid "$build/testbed/service/zv-test-service" --certs "$run/certs" \
    --world "$run/world.json" --app-settings "$run/Trimbly.ini" --log "$run/requests.jsonl" \
    >"$run/service.log" 2>&1 </dev/null &
  echo $! >"$run/service.pid"
  for i in $(seq 150); do
    grep -q '^report ' "$run/service.log" 2>/dev/null && break
    running "$run/service.pid" || { echo "trimblySession.sh: the test service ended:" >&2; cat "$run/service.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^report ' "$run/service.log" || { echo "trimblySession.sh: the test service did not start" >&2; exit 1; }

  # The page program trusts the test CA through its own certificate store.
  mkdir -p "$run/home/.pki/nssdb"
  certutil -N -d "sql:$run/home/.pki/nssdb" --empty-password
  certutil -A -d "sql:$run/home/.pki/nssdb" -n trimbly-test-ca -t C,, -i "$run/certs/ca.pem"

  # The daemon: installed by the app below a private root, started by the
  # socket on the first connection, with every path in the run directory.
  local d="$run/daemon"
  mkdir -p "$d/run" "$d/group/kProxyConfigHelperMessage" "$d/state" "$d/divert" "$d/log" "$run/install"
  chmod 0755 "$d" "$d/run"
  chmod 0750 "$d/group/kProxyConfigHelperMessage"
  chmod 0700 "$d/state" "$d/divert"
  cp "$build/testbed/accel/zvaccel-geo.mmdb" "$d/divert/zvaccel-geo.mmdb"
  # The daemon runs held to the units the installer wrote, with the
  # installed paths (helperJail.sh: $d in the unit's folders).
  "$HERE/../unitjail/helperJail.sh" settings engine >"$d/helper.json"
  # pkexec as polkit would let the app's one action through: only the
  # installer path the action names, logged, run as root.
  cat >"$run/pkexec" <<SH
#!/bin/sh
echo "pkexec \$(date +%H:%M:%S): \$*" >>"$run/pkexec.log"
[ "\$1" = "$build/platform/blessing/pondrake-helper-installer" ] || { echo "pkexec: not authorised: \$1" >>"$run/pkexec.log"; exit 127; }
PKEXEC_UID=0 "\$@"
rc=\$?
echo "pkexec \$(date +%H:%M:%S): the installer exited \$rc" >>"$run/pkexec.log"
# On a machine with systemd the installer enables the socket before it
# returns; here the activator stands in for the unit: wait for its socket.
if [ "\$1" = "$build/platform/blessing/pondrake-helper-installer" ] && [ "\$2" = install ] && [ \$rc -eq 0 ]; then
  i=0
  while [ ! -S "$d/run/helper.sock" ] && [ \$i -lt 100 ]; do sleep 0.05; i=\$((i + 1)); done
fi
exit \$rc
SH
  chmod 0755 "$run/pkexec"
  cat >>"$run/Trimbly.ini" <<INI
kHelperSocketPath=$d/run/helper.sock
kHelperMessageDir=$d/group/kProxyConfigHelperMessage
kHelperInstalledPath=$run/install/usr/local/libexec/com.vorel.Pondrake.helper
kHelperBundledPath=$build/platform/blessing/com.vorel.Pondrake.helper
kHelperInstallerPath=$build/platform/blessing/pondrake-helper-installer
kHelperInstallRoot=$run/install
kHelperInstallElevation=pkexec
kHelperPkexecPath=$run/pkexec
kMachineIdFile=$run/machine-id
INI
  echo "$MACHINE_ID" >"$run/machine-id"
  # The units' stand-in: the socket listens once the daemon is installed
  # (the pkexec stand-in waits for it, as the installer enables the socket
  # before it returns), and the first connection starts the daemon with the
  # listener handed over, held to the service unit the installer wrote; again
  # after it ends. A daemon that died of a signal is started again after a
  # second to put the network back, as Restart=on-abnormal and the daemon's
  # start-up restore do (held to the restore unit).
  ip netns exec "$ns" setsid bash -c '
    units="$4/etc/systemd/system"
    while :; do
      if [ -x "$1" ] && [ -f "$units/com.vorel.Pondrake.helper.service" ]; then
        echo "== socket listening $(date +%H:%M:%S)"
        systemd-socket-activate -l "$2" "$5" run "$units/com.vorel.Pondrake.helper.service" "$3" "$6" "$1"
        rc=$?
        if [ "$rc" -gt 128 ]; then
          echo "== the daemon died of signal $((rc - 128)) $(date +%H:%M:%S); restarted to restore the network"
          sleep 1
          "$5" run "$units/com.vorel.Pondrake.helper-restore.service" "$3" "$6" "$1" --restore
          echo "== restore run ended with $? $(date +%H:%M:%S)"
        fi
      fi
      sleep 0.05
    done' activate "$run/install/usr/local/libexec/com.vorel.Pondrake.helper" "$d/run/helper.sock" \
    "$d" "$run/install" "$HERE/../unitjail/helperJail.sh" "$build" >>"$run/daemon.log" 2>&1 </dev/null &
  echo $! >"$run/activate.pid"

  "$HERE/desktop.sh" start "$run/desktop" "$ns"
  app "$run"
}

app() {
  local run="${1:?RUN_DIR}" build
  build=$(cat "$run/build")
  end_pid "$run/app.pid" group
  # Each start waits for its own mark; the earlier runs' lines are kept aside.
  [ ! -s "$run/app.log" ] || cat "$run/app.log" >>"$run/app-earlier.log"
  : >"$run/app.log"
  (
    export HOME="$run/home" XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config"
    export PONDRAKE_APP_SETTINGS="$run/Trimbly.ini" TRIMBLY_REPORT_START=1
    # The page program (Qt WebEngine, run as root) shows its page on the
    # accessibility bus too.
    export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--force-renderer-accessibility"
    exec setsid "$HERE/desktop.sh" run "$run/desktop" "$build/app/Trimbly"
  ) >>"$run/app.log" 2>&1 </dev/null &
  echo $! >"$run/app.pid"
  local i
  for i in $(seq 3000); do
    grep -q 'main window painted' "$run/app.log" && return 0
    running "$run/app.pid" || { echo "trimblySession.sh: the app ended:" >&2; tail -n 20 "$run/app.log" >&2; exit 1; }
    sleep 0.01
  done
  echo "trimblySession.sh: the app showed no main window within 30 s" >&2
  exit 1
}

user() {
  local run="${1:?RUN_DIR}"
  shift
  TRIMBLY_PICTURES="$run/pictures" "$HERE/desktop.sh" run "$run/desktop" "$PY" "$HERE/trimblyUser.py" "$@"
}

stop() {
  local run="${1:?RUN_DIR}" pid
  end_pid "$run/app.pid" group
  # The app's page program and anything else it started on the display.
  [ -d "$run/desktop" ] && "$HERE/desktop.sh" stop "$run/desktop" || true
  end_pid "$run/activate.pid" group
  kill_daemon "$run"
  end_pid "$run/service.pid" group
}

# The daemon is the program the activator started, found by its executable.
daemon_pids() {
  local run="$1" exe p
  exe="$run/install/usr/local/libexec/com.vorel.Pondrake.helper"
  # The same file even where the daemon's own mount namespace shows it.
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$exe" ] && echo "${p#/proc/}"
  done
  return 0
}
kill_daemon() {
  local run="$1" pid
  for pid in $(daemon_pids "$run"); do kill -KILL "$pid" 2>/dev/null || true; done
}

case "$cmd" in
  start) start "$@" ;;
  app) app "$@" ;;
  stop-app) end_pid "${1:?RUN_DIR}/app.pid" group ;;
  user) user "$@" ;;
  shot) "$HERE/desktop.sh" shot "${1:?RUN_DIR}/desktop" "${2:?FILE}" ;;
  daemon-pids) daemon_pids "${1:?RUN_DIR}" ;;
  relay-account) relay_account "$@" ;;
  hop-account) echo "$MEMBER:$MEMBER_SECRET" ;;
  kill-daemon) kill_daemon "${1:?RUN_DIR}" ;;
  stop) stop "$@" ;;
  *) echo "trimblySession.sh: unknown command $cmd" >&2; exit 2 ;;
esac
