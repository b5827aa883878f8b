#!/usr/bin/env bash
# Fetches Debian's systemd-resolved package for the tests without installing
# it: installed, the package would take over the machine's /etc/resolv.conf
# (a link to its stub) and enable its service. The package of the installed
# systemd's version is downloaded with apt-get and unpacked into DIR; its
# programs (lib/systemd/systemd-resolved, usr/bin/resolvectl) run from there,
# inside the namespaces a test makes.
#
#   fetchResolved.sh DIR      prints DIR once DIR/lib/systemd/systemd-resolved runs
set -euo pipefail
dir="${1:?usage: fetchResolved.sh DIR}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
resolved="$dir/root/lib/systemd/systemd-resolved"
if [ -x "$resolved" ] && "$resolved" --version >/dev/null 2>&1; then
  echo "$dir/root"
  exit 0
fi
version="$(dpkg-query -W -f='${Version}' systemd 2>/dev/null)" || {
  echo "fetchResolved.sh: systemd is not installed (its libsystemd-shared runs systemd-resolved)" >&2
  exit 1
}
# The same version as the installed systemd: its private library must match.
(cd "$dir" && rm -f systemd-resolved_*.deb &&
  apt-get download -qq -o Acquire::Retries=0 -o Acquire::http::Timeout=15 "systemd-resolved=$version" 2>/dev/null) || {
  echo "fetchResolved.sh: apt-get download systemd-resolved=$version failed (no package index or network?)" >&2
  exit 1
}
rm -rf "$dir/root"
dpkg-deb -x "$dir"/systemd-resolved_*.deb "$dir/root"
"$resolved" --version >/dev/null || { echo "fetchResolved.sh: $resolved does not run" >&2; exit 1; }
echo "$dir/root"
