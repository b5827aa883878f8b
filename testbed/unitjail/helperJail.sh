#!/usr/bin/env bash
# The helper daemon of a test, held to one of its systemd units (unitJail.sh)
# with the test's daemon folder in the places the unit gives the daemon:
#   DIR           as /var/lib/com.vorel.Pondrake.helper (the saved state in
#                 state/, the divert staging folder divert/, helper.json)
#   DIR/log       as /var/log/com.vorel.Pondrake.helper
#   DIR/run       as /run/com.vorel.Pondrake.helper (the socket, management/)
#   DIR/group     as /run/group.com.vorel.Pondrake (the message channel)
# so that the daemon runs with the installed paths and only the unit's rights.
#
#   helperJail.sh run UNIT_FILE DIR BUILD_DIR DAEMON [ARGS...]
#       runs DAEMON --settings /var/lib/com.vorel.Pondrake.helper/helper.json
#       ARGS in this process (exec: a socket-activated daemon keeps its id)
#   helperJail.sh settings ENGINE
#       prints the settings file DIR/helper.json must hold: the installed
#       paths, the engine ENGINE, the log on standard error, no cache flush
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
STATE=/var/lib/com.vorel.Pondrake.helper
RUN=/run/com.vorel.Pondrake.helper
GROUP=/run/group.com.vorel.Pondrake
LOGS=/var/log/com.vorel.Pondrake.helper

case "${1:-}" in
  run)
    unit="${2:?usage: helperJail.sh run UNIT_FILE DIR BUILD_DIR DAEMON [ARGS...]}"
    dir="${3:?DIR}" build="${4:?BUILD_DIR}" daemon="${5:?DAEMON}"
    shift 5
    more=()
    # A daemon the unit's private /tmp would hide (installed there by a test).
    case "$daemon" in /tmp/* | /home/* | /root/*) more+=(--see "$daemon") ;; esac
    # The sanitizer build's leak check needs ptrace().
    ! grep -qx 'ZV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null || more+=(--sanitizer)
    exec "$HERE/unitJail.sh" "$unit" --filter "$build/testbed/unitjail/zv-unit-seccomp" \
      --at "$STATE=$dir" --at "$LOGS=$dir/log" --at "$RUN=$dir/run" --at "$GROUP=$dir/group" "${more[@]}" \
      -- "$daemon" --settings "$STATE/helper.json" "$@"
    ;;
  settings)
    cat <<EOF
{
  "socket_path": "$RUN/helper.sock",
  "container_dir": "$GROUP",
  "message_dir": "$GROUP/kProxyConfigHelperMessage",
  "state_dir": "$STATE/state",
  "divert_dir": "$STATE/divert",
  "log_dir": "$LOGS",
  "management_dir": "$RUN/management",
  "resolver_path": "/etc/resolv.conf",
  "flush_dns_cache": false,
  "engine": "${2:?usage: helperJail.sh settings ENGINE}",
  "log_stderr": true,
  "quit_stop_seconds": 20
}
EOF
    ;;
  *)
    echo "usage: helperJail.sh run UNIT_FILE DIR BUILD_DIR DAEMON [ARGS...] | settings ENGINE" >&2
    exit 2
    ;;
esac
