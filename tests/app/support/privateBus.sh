#!/bin/sh
# Runs a command on a private D-Bus session bus of its own (no keyring on it:
# a caller starts its own, see net/keyringSession.sh), with its own XDG
# folders; all end with the command. Also used to list the tests.
set -eu
scratch=$(mktemp -d /tmp/trimbly-bus.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- "$@"
