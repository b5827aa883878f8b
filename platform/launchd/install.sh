#!/usr/bin/env bash
# Installs the helper daemon as a socket-activated systemd service:
#   install.sh BUILD_DIR [DESTDIR]
# creates the group pondrake, copies the daemon and its units, writes a default
# settings file when there is none, and enables the socket (when systemd runs).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:?usage: install.sh BUILD_DIR [DESTDIR]}"
DEST="${2:-}"
DAEMON="$(find "$BUILD" -type f -name com.vorel.Pondrake.helper -perm -u+x | head -n1)"
if [ -z "$DAEMON" ]; then
  echo "install.sh: com.vorel.Pondrake.helper not built under $BUILD" >&2
  exit 1
fi
if [ -z "$DEST" ] && ! getent group pondrake >/dev/null; then
  groupadd --system pondrake
fi
install -D -m 0755 -o root -g root "$DAEMON" "$DEST/usr/local/libexec/com.vorel.Pondrake.helper"
install -D -m 0644 "$HERE/com.vorel.Pondrake.helper.socket" "$DEST/etc/systemd/system/com.vorel.Pondrake.helper.socket"
install -D -m 0644 "$HERE/com.vorel.Pondrake.helper.service" "$DEST/etc/systemd/system/com.vorel.Pondrake.helper.service"
install -D -m 0644 "$HERE/com.vorel.Pondrake.helper-restore.service" \
  "$DEST/etc/systemd/system/com.vorel.Pondrake.helper-restore.service"
SETTINGS="$DEST/etc/com.vorel.Pondrake.helper/helper.json"
if [ ! -e "$SETTINGS" ]; then
  install -d -m 0755 "$(dirname "$SETTINGS")"
  cat >"$SETTINGS" <<'JSON'
{
  "socket_path": "/run/com.vorel.Pondrake.helper/helper.sock",
  "container_dir": "/run/group.com.vorel.Pondrake",
  "message_dir": "/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage",
  "state_dir": "/var/lib/com.vorel.Pondrake.helper/state",
  "divert_dir": "/var/lib/com.vorel.Pondrake.helper/divert",
  "log_dir": "/var/log/com.vorel.Pondrake.helper",
  "management_dir": "/run/com.vorel.Pondrake.helper/management",
  "resolver_path": "/etc/resolv.conf",
  "authorised_client": "/usr/local/bin/Trimbly",
  "group": "pondrake"
}
JSON
  chmod 0644 "$SETTINGS"
fi
if [ -z "$DEST" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now com.vorel.Pondrake.helper.socket
  systemctl enable com.vorel.Pondrake.helper-restore.service
else
  echo "install.sh: systemd is not running here; units installed, not enabled"
fi
