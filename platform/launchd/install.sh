#!/usr/bin/env bash
# Installs the helper daemon as a socket-activated systemd service:
#   install.sh BUILD_DIR [DESTDIR]
# creates the group pondrake, copies the daemon and its units, the app's helper
# installer with the daemon copy it installs and its polkit action, writes a
# default settings file when there is none, and enables the socket (when
# systemd runs).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:?usage: install.sh BUILD_DIR [DESTDIR]}"
DEST="${2:-}"
DAEMON="$(find "$BUILD" -type f -name com.vorel.Pondrake.helper -perm -u+x -not -path '*/platform/blessing/*' | head -n1)"
if [ -z "$DAEMON" ]; then
  echo "install.sh: com.vorel.Pondrake.helper not built under $BUILD" >&2
  exit 1
fi
INSTALLER="$BUILD/platform/blessing/pondrake-helper-installer"
CARRIED="$BUILD/platform/blessing/com.vorel.Pondrake.helper"
for f in "$INSTALLER" "$CARRIED"; do
  if [ ! -x "$f" ]; then
    echo "install.sh: $f not built" >&2
    exit 1
  fi
done
if [ -z "$DEST" ] && ! getent group pondrake >/dev/null; then
  groupadd --system pondrake
fi
install -D -m 0755 -o root -g root "$DAEMON" "$DEST/usr/local/libexec/com.vorel.Pondrake.helper"
install -D -m 0644 "$HERE/com.vorel.Pondrake.helper.socket" "$DEST/etc/systemd/system/com.vorel.Pondrake.helper.socket"
install -D -m 0644 "$HERE/com.vorel.Pondrake.helper.service" "$DEST/etc/systemd/system/com.vorel.Pondrake.helper.service"
install -D -m 0644 "$HERE/com.vorel.Pondrake.helper-restore.service" \
  "$DEST/etc/systemd/system/com.vorel.Pondrake.helper-restore.service"
# The one installer path: the app runs pkexec with it and the polkit action's
# exec.path names it (pkexec compares the two as given).
install -D -m 0755 -o root -g root "$INSTALLER" "$DEST/usr/lib/trimbly/pondrake-helper-installer"
install -D -m 0755 -o root -g root "$CARRIED" "$DEST/usr/lib/trimbly/com.vorel.Pondrake.helper"
install -D -m 0644 -o root -g root "$HERE/../blessing/com.vorel.Pondrake.helper.install.policy" \
  "$DEST/usr/share/polkit-1/actions/com.vorel.Pondrake.helper.install.policy"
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
