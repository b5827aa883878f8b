#!/bin/sh
# Runs the start-stall benchmark on a private session bus with the slow
# keyring stand-in:  startStall.sh BUILD_DIR [DELAY_MS]
set -eu
BUILD="${1:?usage: startStall.sh BUILD_DIR [DELAY_MS]}"
DELAY="${2:-500}"
scratch=$(mktemp -d /tmp/trimbly-stall.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
QT_QPA_PLATFORM=offscreen dbus-run-session -- "$BUILD/bench/app/bench_app_startStall" --delay-ms "$DELAY"
