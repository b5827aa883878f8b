#!/bin/sh
# Runs a command inside a private D-Bus session with its own, unlocked
# gnome-keyring (secrets component only) whose files live in a temporary
# folder; both go away with the command. Also used to list the tests.
set -eu
scratch=$(mktemp -d /tmp/trimbly-keyring.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# dbus-run-session ends the session bus (and so the keyring daemon) when the
# command ends.
dbus-run-session -- sh -c '
  printf "%s" "trimbly-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3
  exec "$@"' keyring "$@"
