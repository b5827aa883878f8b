#!/bin/sh
# Runs a command inside a private D-Bus session (support/privateBus.sh) with
# its own, unlocked gnome-keyring (secrets component only) whose files live
# in that session's temporary folder; both go away with the command. Also
# used to list the tests.
set -eu
exec "$(dirname "$0")/../support/privateBus.sh" sh -c '
  printf "%s" "trimbly-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3
  exec "$@"' keyring "$@"
