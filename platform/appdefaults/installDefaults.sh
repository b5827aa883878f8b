#!/usr/bin/env bash
# Writes the app's deployment defaults for one user:
#   installDefaults.sh SOURCE [USER]
# SOURCE is the deployment's INI file (kApiBaseAddress, kReportBaseAddress,
# kResponseKey, kLogBookKey, ...): it comes with the package or from the
# operator, never from this repository. The copy becomes USER's (default: the
# user who ran sudo, else the caller) ~/.config/Vorel/Trimbly/defaults.ini,
# read-only (0444); the app reads it beside its own settings, whose keys win.
# The files are written as that user, so a root run touches nothing the user
# could not.
set -euo pipefail
SOURCE="${1:?usage: installDefaults.sh SOURCE [USER]}"
TARGET_USER="${2:-${SUDO_USER:-$(id -un)}}"
if [ ! -r "$SOURCE" ]; then
  echo "installDefaults.sh: cannot read $SOURCE" >&2
  exit 1
fi
HOME_DIR="$(getent passwd "$TARGET_USER" | cut -d: -f6)"
if [ -z "$HOME_DIR" ]; then
  echo "installDefaults.sh: no user $TARGET_USER" >&2
  exit 1
fi
if [ "$TARGET_USER" = "$(id -un)" ] && [ -n "${XDG_CONFIG_HOME:-}" ]; then
  DIR="$XDG_CONFIG_HOME/Vorel/Trimbly"
else
  DIR="$HOME_DIR/.config/Vorel/Trimbly"
fi
as_user() {
  if [ "$(id -un)" = "$TARGET_USER" ]; then
    "$@"
  else
    runuser -u "$TARGET_USER" -- "$@"
  fi
}
# The content goes through stdin, so that the user need not read SOURCE.
as_user sh -c '
  set -eu
  umask 077
  mkdir -p "$1"
  chmod 0700 "$1"
  tmp=$(mktemp "$1/.defaults.XXXXXX")
  cat >"$tmp"
  chmod 0444 "$tmp"
  mv -f "$tmp" "$1/defaults.ini"' installDefaults "$DIR" <"$SOURCE"
echo "installDefaults.sh: $DIR/defaults.ini written for $TARGET_USER"
