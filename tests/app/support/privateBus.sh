#!/bin/sh
# Runs a command on a private D-Bus session bus of its own (no keyring on it:
# a caller starts its own, see net/keyringSession.sh), with its own XDG
# folders; all end with the command. Also used to list the tests.
set -eu
scratch=$(mktemp -d /tmp/trimbly-bus.XXXXXX)
# The session's own daemons (the keyring) may still be writing there for a
# moment after the bus has gone: try again a few times, and never let the
# clean-up change the command's own exit status.
cleanUp() {
    status=$?
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        rm -rf "$scratch" 2>/dev/null && break
        sleep 0.2
    done
    exit "$status"
}
trap cleanUp EXIT
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- "$@"
