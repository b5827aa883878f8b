#!/usr/bin/env bash
# The multi-link row of the benchmark: game UDP (64 bytes every 2 ms) through
# two entry nodes at once, each entry's path losing 20 % each way, against the
# same flow through one of those links alone; delivery ratio of the echoes and
# p50/p99 round trip. On loopback addresses (127.0.0.1 to 127.0.0.4), so it
# needs no root. Figures only.
#   multiLinkBench.sh BUILD_DIR [loss percent] [datagrams] [interval ms]
set -euo pipefail
BUILD="$(cd "${1:?usage: multiLinkBench.sh BUILD_DIR}" && pwd)"
shift
TOOL="$BUILD/bench/multilink/zv-multilink-bench"
[ -x "$TOOL" ] || { echo "multiLinkBench.sh: $TOOL is not built" >&2; exit 1; }
echo "== multi-link"
"$TOOL" "${1:-20}" "${2:-2000}" "${3:-2}"
