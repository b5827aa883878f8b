#!/usr/bin/env bash
# The engine's own work a UDP round trip, counted: in the benchmark's test
# network (no impairment device), the helper daemon runs under valgrind's
# callgrind, its instrumentation switched on only around the paced round trips
# of one flow of zv-paced-probe through the UDP tunnel (64-byte datagrams every
# 2, 8 and 33 ms and back to back; the flow's first second left out), and for
# each pace it prints the round trips counted (the tunnel's sends), the engine
# thread's instructions a round trip, the distinct 64-byte lines of code they
# ran from, and the whole daemon's instructions a round trip. The callgrind files stay
# in the folder given (callgrind_annotate FILE shows them by function).
# A diagnostic, not a figure of speed: the daemon runs many times slower under
# valgrind, and the run's times mean nothing.
#   udpCount.sh BUILD_DIR OUT_DIR [--count N] [--cache]
#       (root; --count the paced round trips counted at each pace, default
#        300, back to back 2 s of them; --cache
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
bench_accelerate "$WORK/tunnel.json" 120 || { echo "udpCount.sh: $ACCEL_WHY" >&2; exit 1; }
PID=$(daemon_pid)
# The valgrind process is the jail's program: the daemon's pid is the one
# whose command line runs valgrind's tool.
VG=$(pgrep -f "callgrind.*com.vorel.Pondrake.helper --settings" | head -n 1)
[ -n "$VG" ] || { echo "udpCount.sh: no daemon under valgrind (pid file $PID)" >&2; exit 1; }
control() { callgrind_control --vgdb-prefix="$LOGS_OUT/vgdb" "$@" "$VG" >/dev/null; }

printf '%-14s %11s %12s %12s %12s\n' pace "round trips" "engine Ir/rt" "code lines" "daemon Ir/rt"
for pace in 2000 8000 33000 0; do
  # One flow for the whole pace, counted from its second second: the flow's
  # setup and first datagrams stay out of the count.
  if [ "$pace" = 0 ]; then
    # More than the flow can carry in its time: the probe is stopped after the count.
    total=$((COUNT * 100))
    window=2
  else
    total=$((COUNT + 2000000 / pace))
    window=$(awk -v n="$COUNT" -v p="$pace" 'BEGIN { printf "%.2f", n * p / 1e6 }')
  fi
  in_c timeout 900 "$PACED" rtt "$GAME" 27015 --count "$total" --interval-us "$pace" --timeout-ms 3000 \
    >"$WORK/probe.out" 2>/dev/null &
  probe=$!
  sleep 1
  control -i on
  control -z
  sleep "$window"
  control --dump="pace $pace"
  control -i off
  kill "$probe" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
  mkdir -p "$OUT/pace-$pace"
  # The files of this dump, one per thread.
  for f in "$LOGS_OUT"/callgrind."$VG".*; do
    [ -e "$f" ] && mv "$f" "$OUT/pace-$pace/"
  done
  python3 - "$OUT/pace-$pace" "$pace" <<'EOF'
import os, sys
folder, pace = sys.argv[1], int(sys.argv[2])
def read(path):
    """Total Ir of a callgrind file, the distinct 64-byte code lines its
    instructions ran from, and the calls of TunnelUdp::send (the round trips)."""
    lines, total, addr, sub, sends = set(), 0, 0, 0, 0
    names, callee = {}, ""
    for raw in open(path, errors="replace"):
        if raw.startswith("summary:") or raw.startswith("totals:"):
            total = int(raw.split()[1])
        elif raw.startswith("cfn=") or raw.startswith("fn="):
            key, _, name = raw.split("=", 1)[1].strip().partition(" ")
            if name:
                names[key] = name
            if raw.startswith("cfn="):
                callee = names.get(key, "")
        elif raw.startswith("calls="):
            sub = 1  # the next cost line is the call's inclusive cost
            if "zvproxy::TunnelUdp::send(" in callee:
                sends += int(raw.split("=", 1)[1].split()[0])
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
    return total, len(lines), sends
best, whole = None, 0
for name in sorted(os.listdir(folder)):
    total, codeLines, sends = read(os.path.join(folder, name))
    whole += total
    if best is None or total > best[0]:
        best = (total, codeLines, sends, name)
n = max(best[2], 1)
label = "back to back" if pace == 0 else "every %d ms" % (pace // 1000)
print("%-14s %11d %12.0f %12d %12.0f   (%s)" % (label, best[2], best[0] / n, best[1], whole / n, best[3]))
EOF
done
