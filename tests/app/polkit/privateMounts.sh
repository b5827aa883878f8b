#!/bin/sh
# Runs a command in a mount namespace of its own (mounts made there go away
# with it and never reach the machine). Also used to list the tests. Without
# root the command runs as it is (its tests skip).
set -eu
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  # The namespace the command leaves, for it to check that it did.
  ZV_OUTER_MOUNT_NS=$(stat -L -c %i /proc/self/ns/mnt)
  export ZV_OUTER_MOUNT_NS
  exec unshare --mount --propagation private -- "$@"
fi
exec "$@"
