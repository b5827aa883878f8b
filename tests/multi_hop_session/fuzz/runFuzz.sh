#!/bin/sh
# Builds the hop readers' fuzz target with clang and libFuzzer and runs it for a while on the seeds kept
# in the repository (copied, so the run's finds stay out of the source tree).
# usage: runFuzz.sh <clang++> <source root> <generated protobuf dir> <work dir> <seconds>
set -eu
CXX="$1"
ROOT="$2"
GEN="$3"
WORK="$4"
SECONDS_TO_RUN="$5"
mkdir -p "$WORK/corpus"
cp -n "$ROOT"/tests/multi_hop_session/fuzz/corpus/* "$WORK/corpus/" 2>/dev/null || true
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" -isystem "$GEN" -isystem "$GEN/daemon/proto" \
    "$ROOT/daemon/multi_hop_session/hopControlFrame.cpp" "$ROOT/daemon/multi_hop_session/hopUdpHeader.cpp" \
    "$ROOT/daemon/multi_hop_session/hopDataHeader.cpp" "$ROOT/daemon/common/bufferException.cpp" \
    "$GEN/daemon/proto/dataChannel.pb.cc" "$ROOT/tests/multi_hop_session/fuzz/hopWireFuzz.cpp" \
    -lprotobuf-lite -lcrypto -o "$WORK/hopWireFuzz"
exec "$WORK/hopWireFuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$WORK/corpus"
