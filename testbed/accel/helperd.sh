#!/usr/bin/env bash
# Runs the helper daemon inside the client namespace of an acceleration test
# network (accelnet.sh), as the app's machine would: its own socket, message
# channel and logs in the network's run directory, the real engine, and
# helperctl against it from the same namespace.
#
#   helperd.sh start PREFIX BUILD_DIR [--engine engine|fake]
#       Starts the daemon and a `helperctl watch` that holds a connection (the
#       daemon quits when its last client leaves) and records every message in
#       <run>/daemon/watch.log. Waits (bounded) for the socket.
#   helperd.sh ctl PREFIX ARGS...      helperctl against this daemon
#   helperd.sh status PREFIX           the stored status record ("" when none)
#   helperd.sh wait-status PREFIX N SECONDS
#       waits until the stored status record has status N; exit 1 on time-out
#   helperd.sh stop PREFIX             stops the acceleration when one runs, lets
#       the holder go and waits for the daemon to quit; TERM, then KILL, only
#       when it does not. Exit 1 when it had to be forced. Never hangs.
#   helperd.sh kill PREFIX             SIGKILL to the daemon and the holder
#   helperd.sh alive PREFIX            exit 0 while the daemon runs
#   helperd.sh paths PREFIX            prints the run directory's paths
# ZV_HELPER_DAEMON, when set, names another daemon executable to run (a
# candidate build); the default is BUILD_DIR's. ZV_HELPER_UNITS, when set, names
# another folder of unit files to hold it to (a diagnostic's, e.g. without the
# system-call filter a run under valgrind cannot live with).
#
#   helperd.sh restore PREFIX          the boot unit's restore (--restore) of
#       this daemon's saved state, held to that unit; its exit status
#   helperd.sh held PREFIX             exit 0 while the running daemon is held
#       to its unit (unitJail.sh --check)
#
# The daemon runs held to its systemd unit (platform/launchd), as
# testbed/unitjail/unitJail.sh applies it from the unit file: the unit's
# capabilities only, no new privileges, the file system read-only but for the
# unit's writable paths, a private /tmp, /dev with the TUN device and the
# pseudo devices only, the unit's system-call filter. Its settings are the
# installed ones (every path where the unit has it); the unit's folders are
# the run directory's, seen by the daemon in their installed places:
# /var/lib/com.vorel.Pondrake.helper is <run>/daemon (the saved system state
# in state/, the divert staging directory in divert/ with the location
# database that the sample divert document <run>/daemon/divert.json names,
# this settings file), /var/log/com.vorel.Pondrake.helper is <run>/daemon/log,
# /run/com.vorel.Pondrake.helper <run>/daemon/run (the socket, the engine's
# management socket), /run/group.com.vorel.Pondrake <run>/daemon/group (the
# message channel). Nothing outside the run directory and the client
# namespace's resolver file is touched.
set -euo pipefail
cmd="${1:?usage: helperd.sh start|ctl|status|wait-status|stop|kill|alive|restore|held|paths PREFIX ...}"
p="${2:?usage: helperd.sh $cmd PREFIX ...}"
shift 2
[[ "$p" =~ ^[a-z0-9]{1,10}$ ]] || { echo "helperd.sh: bad prefix '$p'" >&2; exit 2; }
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
C="$p-c"
STATE="/tmp/zvaccel-$p"
D="$STATE/daemon"
SOCKET="$D/run/helper.sock"
MESSAGES="$D/group/kProxyConfigHelperMessage"
STATE_HERE="$D/state"
STAGING_HERE="$D/divert"
MANAGEMENT_DIR="$D/run/management"
DIVERT_DOC="$D/divert.json"
UNITS="${ZV_HELPER_UNITS:-$HERE/../../platform/launchd}"
JAIL="$HERE/../unitjail/helperJail.sh"

build_dir() {
  [ -f "$STATE/build" ] || { echo "helperd.sh: no network $p is up (accelnet.sh up $p BUILD_DIR)" >&2; exit 1; }
  cat "$STATE/build"
}

# Whether a process runs (a zombie waiting for its reaper does not).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
pid_alive() { [ -f "$1" ] && running "$(cat "$1")"; }

ctl() {
  local build
  build=$(build_dir)
  ip netns exec "$C" "$build/testbed/helperctl/helperctl" --socket "$SOCKET" --messages "$MESSAGES" \
    --timeout 20 "$@"
}

status_record() { ctl message kAccStatusChangeMessageNotification 2>/dev/null || true; }

wait_status() {
  local want=$1 seconds=$2 end
  end=$((SECONDS + seconds))
  while [ "$SECONDS" -le "$end" ]; do
    pid_alive "$D/daemon.pid" || return 1
    status_record | grep -q "\"status\":$want[,}]" && return 0
    sleep 0.2
  done
  return 1
}

start() {
  local build engine=engine
  build="${1:?usage: helperd.sh start PREFIX BUILD_DIR [--engine NAME]}"
  shift
  [ "${1:-}" = "--engine" ] && engine="${2:?}"
  build="$(cd "$build" && pwd)"
  [ "$(build_dir)" = "$build" ] || { echo "helperd.sh: network $p was made from $(build_dir)" >&2; exit 1; }
  local daemon="${ZV_HELPER_DAEMON:-$build/daemon/helper/com.vorel.Pondrake.helper}"
  # The engine stand-in is only in the test build of the daemon.
  [ "$engine" != fake ] || daemon="${ZV_HELPER_DAEMON:-$build/testbed/fake-engine/zv-helper-fake-engine}"
  [ -x "$daemon" ] || { echo "helperd.sh: $daemon is not built" >&2; exit 1; }
  if pid_alive "$D/daemon.pid"; then
    echo "helperd.sh: the daemon of $p runs already (pid $(cat "$D/daemon.pid"))" >&2
    exit 1
  fi
  mkdir -p "$D/run" "$D/group" "$D/log" "$MESSAGES" "$STATE_HERE" "$STAGING_HERE"
  chmod 0755 "$D" "$D/run"
  chmod 0750 "$MESSAGES"
  # (A state folder a test made read-only keeps the mode it has.)
  local folder
  for folder in "$STATE_HERE" "$STAGING_HERE"; do
    [ "$(stat -c %a "$folder")" = 700 ] || chmod 0700 "$folder"
  done
  cp "$build/testbed/accel/zvaccel-geo.mmdb" "$STAGING_HERE/zvaccel-geo.mmdb"
  # The sample divert document names the location database in the staging
  # directory's installed place, where the daemon sees this one.
  cp "$HERE/divert.json" "$DIVERT_DOC"
  "$JAIL" settings "$engine" >"$D/helper.json"
  rm -f "$SOCKET"
  echo "== daemon start $(date '+%H:%M:%S')" >>"$D/daemon.log"
  # The unit gives it room for many descriptors (10,000 concurrent flows need
  # more than the usual 1024).
  setsid ip netns exec "$C" "$JAIL" run "$UNITS/com.vorel.Pondrake.helper.service" "$D" "$build" "$daemon" \
    >>"$D/daemon.log" 2>&1 </dev/null &
  echo $! >"$D/daemon.pid"
  local i
  for i in $(seq 100); do
    [ -S "$SOCKET" ] && break
    if ! pid_alive "$D/daemon.pid"; then
      echo "helperd.sh: the daemon ended at once:" >&2
      tail -n 20 "$D/daemon.log" | sed 's/^/  | /' >&2
      exit 1
    fi
    sleep 0.1
  done
  if [ ! -S "$SOCKET" ]; then
    echo "helperd.sh: the daemon made no socket within 10 s" >&2
    kill -KILL "$(cat "$D/daemon.pid")" 2>/dev/null || true
    exit 1
  fi
  echo "== watch start $(date '+%H:%M:%S')" >>"$D/watch.log"
  setsid ip netns exec "$C" "$build/testbed/helperctl/helperctl" --socket "$SOCKET" --messages "$MESSAGES" \
    watch >>"$D/watch.log" 2>&1 </dev/null &
  echo $! >"$D/watch.pid"
  for i in $(seq 100); do
    grep -q "helperctl: watching" "$D/watch.log" && return 0
    pid_alive "$D/watch.pid" || break
    sleep 0.1
  done
  echo "helperd.sh: helperctl watch did not connect:" >&2
  tail -n 5 "$D/watch.log" | sed 's/^/  | /' >&2
  exit 1
}

end_pid() {
  local file=$1 signal=$2 seconds=$3 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  running "$pid" || { rm -f "$file"; return 0; }
  [ "$signal" = none ] || kill "-$signal" "$pid" 2>/dev/null || true
  for i in $(seq $((seconds * 10))); do
    running "$pid" || { rm -f "$file"; return 0; }
    sleep 0.1
  done
  return 1
}

stop() {
  local forced=0
  if pid_alive "$D/daemon.pid"; then
    # An acceleration runs (or starts, or stops) unless nothing was ever
    # stored or the last record is "off" (2).
    local record
    record=$(status_record)
    if [ -n "$record" ] && ! grep -q '"status":2[,}]' <<<"$record"; then
      ctl stop >/dev/null 2>&1 || true
      wait_status 2 20 || true
    fi
  fi
  end_pid "$D/watch.pid" TERM 3 || end_pid "$D/watch.pid" KILL 2 || true
  # With no client left the daemon quits within a run-loop slice.
  if ! end_pid "$D/daemon.pid" none 10; then
    forced=1
    echo "helperd.sh: the daemon did not quit after its last client left; sending TERM" >&2
    end_pid "$D/daemon.pid" TERM 25 || end_pid "$D/daemon.pid" KILL 2 || true
  fi
  return "$forced"
}

case "$cmd" in
  start) start "$@" ;;
  ctl) ctl "$@" ;;
  status) status_record ;;
  wait-status) wait_status "${1:?status}" "${2:?seconds}" ;;
  stop) stop ;;
  kill)
    end_pid "$D/daemon.pid" KILL 5 || true
    end_pid "$D/watch.pid" KILL 5 || true
    ;;
  alive) pid_alive "$D/daemon.pid" ;;
  restore)
    ! pid_alive "$D/daemon.pid" || { echo "helperd.sh: the daemon of $p runs (pid $(cat "$D/daemon.pid"))" >&2; exit 1; }
    build=$(build_dir)
    echo "== restore $(date '+%H:%M:%S')" >>"$D/daemon.log"
    ip netns exec "$C" "$JAIL" run "$UNITS/com.vorel.Pondrake.helper-restore.service" "$D" "$build" \
      "${ZV_HELPER_DAEMON:-$build/daemon/helper/com.vorel.Pondrake.helper}" --restore >>"$D/daemon.log" 2>&1 </dev/null
    ;;
  held)
    pid_alive "$D/daemon.pid" || { echo "helperd.sh: the daemon of $p does not run" >&2; exit 1; }
    "$HERE/../unitjail/unitJail.sh" "$UNITS/com.vorel.Pondrake.helper.service" --check "$(cat "$D/daemon.pid")"
    ;;
  paths)
    echo "run=$D"
    echo "settings=$D/helper.json"
    echo "socket=$SOCKET"
    echo "messages=$MESSAGES"
    echo "daemon_log=$D/daemon.log"
    echo "watch_log=$D/watch.log"
    echo "management=$MANAGEMENT_DIR/management.sock"
    echo "state=$STATE_HERE"
    echo "staging=$STAGING_HERE"
    echo "divert_document=$DIVERT_DOC"
    echo "tun_log_dir=$D/log"
    ;;
  *) echo "helperd.sh: unknown command $cmd" >&2; exit 2 ;;
esac
