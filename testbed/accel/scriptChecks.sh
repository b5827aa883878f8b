# shellcheck shell=bash
# The checks a script of the acceleration test network makes before it starts.

# Stops unless run as root with every program given built ($1: the script's
# name for its messages).
require_root_and_built() {
  local name=$1 tool
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "$name: needs root (network namespaces, TUN devices)" >&2
    exit 1
  fi
  for tool in "$@"; do
    [ -x "$tool" ] || { echo "$name: $tool is not built" >&2; exit 1; }
  done
}
