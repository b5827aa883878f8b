#!/usr/bin/env bash
# The engine's own work a UDP round trip, counted: in the benchmark's test
# network (no impairment device), the helper daemon runs under valgrind's
# callgrind, its instrumentation switched on only around the paced round trips
# of zv-paced-probe through the UDP tunnel (64-byte datagrams every 2, 8 and
# 33 ms and back to back), and for each pace it prints the engine thread's
# instructions a round trip, the distinct 64-byte lines of code they ran from,
# and the whole daemon's instructions a round trip. The callgrind files stay
# in the folder given (callgrind_annotate FILE shows them by function).
# A diagnostic, not a figure of speed: the daemon runs many times slower under
# valgrind, and the run's times mean nothing.
#   udpCount.sh BUILD_DIR OUT_DIR [--count N] [--cache]
#       (root; --count the round trips at each pace, default 300; --cache
#        simulates the caches as well (callgrind --cache-sim=yes);
#        ZV_BENCH_PREFIX picks the namespace prefix, default "zvcount")
# valgrind's code generation cannot live with the unit's MemoryDenyWriteExecute
# and its own system calls with the unit's system-call filter: this run holds
# the daemon to a copy of its unit without those lines (and only this run).
set -euo pipefail
BUILD="$(cd "${1:?usage: udpCount.sh BUILD_DIR OUT_DIR [--count N] [--cache]}" && pwd)"
OUT="${2:?usage: udpCount.sh BUILD_DIR OUT_DIR [--count N] [--cache]}"
shift 2
COUNT=300
CACHE=()
while [ $# -gt 0 ]; do
  case "$1" in
    --count) COUNT=${2:?--count N}; shift 2 ;;
    --cache) CACHE=(--cache-sim=yes); shift ;;
    *) echo "udpCount.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ACCEL="$ROOT/testbed/accel"
P="${ZV_BENCH_PREFIX:-zvcount}"
SECONDS_PER_RUN=1
C="$P-c" G="$P-g"
GAME=10.201.2.2
PACED="$BUILD/bench/e2e/zv-paced-probe"
BENCH_NAME=udpCount.sh
IPERF_PORT=5300
# shellcheck source=bench/e2e/benchLib.sh
source "$ROOT/bench/e2e/benchLib.sh"
bench_require "$PACED" "$BUILD/daemon/helper/com.vorel.Pondrake.helper"
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "udpCount.sh: valgrind is missing" >&2; exit 1; }
bench_start zvcount

# The daemon's unit without the lines valgrind cannot live with.
UNITS="$WORK/units"
mkdir -p "$UNITS"
for unit in "$ROOT"/platform/launchd/*.service; do
  grep -Ev '^(MemoryDenyWriteExecute|SystemCallFilter|SystemCallErrorNumber|LockPersonality)=' "$unit" \
    >"$UNITS/${unit##*/}"
done
# The daemon's log folder is the one the unit lets it write that is also seen
# from here: callgrind's files and its control pipes go there.
LOGS_IN=/var/log/com.vorel.Pondrake.helper
LOGS_OUT="/tmp/zvaccel-$P/daemon/log"
cat >"$WORK/daemon.sh" <<EOF
#!/bin/sh
exec valgrind -q --tool=callgrind --instr-atstart=no --separate-threads=yes --dump-instr=yes ${CACHE[*]} \\
  --vgdb=yes --vgdb-prefix=$LOGS_IN/vgdb --callgrind-out-file=$LOGS_IN/callgrind.%p \\
  "$BUILD/daemon/helper/com.vorel.Pondrake.helper" "\$@"
EOF
chmod 0755 "$WORK/daemon.sh"

step "making the test network $P (no impairment device)"
"$ACCEL/accelnet.sh" up "$P" "$BUILD" --plain >&2
ZV_HELPER_DAEMON="$WORK/daemon.sh" ZV_HELPER_UNITS="$UNITS" "$ACCEL/helperd.sh" start "$P" "$BUILD" >&2
python3 - "$ACCEL/start.json" "$WORK" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["custom_profile"].setdefault("zvproxy_config", {})["log_level"] = "info"
json.dump(doc, open(sys.argv[2] + "/tunnel.json", "w"))
EOF
divert=$("$ACCEL/helperd.sh" paths "$P" | sed -n 's/^divert_document=//p')
"$ACCEL/helperd.sh" ctl "$P" start "$WORK/tunnel.json" "$divert" >/dev/null 2>&1 || true
"$ACCEL/helperd.sh" wait-status "$P" 1 120 || { echo "udpCount.sh: the acceleration did not start" >&2; exit 1; }
for _ in $(seq 100); do
  in_c ip -o link show dev utun0 2>/dev/null | grep -q ',UP' && break
  sleep 0.1
done
PID=$(daemon_pid)
# The valgrind process is the jail's program: the daemon's pid is the one
# whose command line runs valgrind's tool.
VG=$(pgrep -f "callgrind.*com.vorel.Pondrake.helper --settings" | head -n 1)
[ -n "$VG" ] || { echo "udpCount.sh: no daemon under valgrind (pid file $PID)" >&2; exit 1; }
control() { callgrind_control --vgdb-prefix="$LOGS_OUT/vgdb" "$@" "$VG" >/dev/null; }

step "warming the flow up"
in_c "$PACED" rtt "$GAME" 27015 --count 100 --interval-us 2000 --timeout-ms 3000 >/dev/null 2>&1 || true

printf '%-14s %10s %12s %12s %12s\n' pace received "engine Ir/rt" "code lines" "daemon Ir/rt"
for pace in 2000 8000 33000 0; do
  control -i on
  control -z
  line=$(in_c timeout 600 "$PACED" rtt "$GAME" 27015 --count "$COUNT" --interval-us "$pace" \
    --timeout-ms 3000 2>/dev/null) || true
  control --dump="pace $pace"
  control -i off
  received=$(sed -n 's/.* received=\([0-9]*\).*/\1/p' <<<"$line")
  mkdir -p "$OUT/pace-$pace"
  # The files of this dump, one per thread.
  for f in "$LOGS_OUT"/callgrind."$VG".*; do
    [ -e "$f" ] && mv "$f" "$OUT/pace-$pace/"
  done
  python3 - "$OUT/pace-$pace" "${received:-0}" "$pace" <<'EOF'
import os, re, sys
folder, received, pace = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def read(path):
    """Total Ir of a callgrind file and the distinct 64-byte code lines its instructions ran from."""
    lines, total, addr, sub = set(), 0, 0, 0
    events = None
    for raw in open(path, errors="replace"):
        if raw.startswith("events:"):
            events = raw.split()[1:]
        elif raw.startswith("summary:") or raw.startswith("totals:"):
            total = int(raw.split()[1])
        elif raw.startswith("calls="):
            sub = 1  # the next cost line is the call's inclusive cost
        elif raw[:1] in "0123456789+-*" or raw.startswith("0x"):
            tok = raw.split()[0]
            if tok.startswith("0x"):
                addr = int(tok, 16)
            elif tok[0] in "+-":
                addr += int(tok)
            elif tok != "*":
                addr = int(tok)
            if sub:
                sub = 0
                continue
            lines.add(addr >> 6)
    return total, len(lines)
best, whole = None, 0
for name in sorted(os.listdir(folder)):
    total, codeLines = read(os.path.join(folder, name))
    whole += total
    if best is None or total > best[0]:
        best = (total, codeLines, name)
n = max(received, 1)
label = "back to back" if pace == 0 else "every %d ms" % (pace // 1000)
print("%-14s %10d %12.0f %12d %12.0f   (%s)" % (label, received, best[0] / n, best[1], whole / n, best[2]))
EOF
done
