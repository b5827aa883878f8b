#!/bin/sh
# The game page's press-to-on benchmark (root): in a private D-Bus session
# with its own keyring for the member's secrets, as the app tests run.
# Usage: bench/app/gamePageAccel.sh [BUILD_DIR]
set -eu
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../../build}"
QT_QPA_PLATFORM=offscreen exec "$HERE/../../tests/app/net/keyringSession.sh" \
  "$BUILD/bench/app/bench_app_gamePageAccel" --gtest_filter=PageAccelBench.PressToOn
