#!/bin/sh
# Builds the loopback input's fuzz target with clang and libFuzzer and runs it
# for a while on a copy of the seed corpus kept beside this script.
# usage: runFuzz.sh <clang++> <source root> <work dir> <seconds>
set -eu
CXX="$1"
ROOT="$2"
WORK="$3"
SECONDS_TO_RUN="$4"
mkdir -p "$WORK/corpus"
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" "$ROOT/daemon/rpc/rpcWire.cpp" "$ROOT/tests/rpc/fuzz/rpcFuzz.cpp" -o "$WORK/rpcFuzz"
cp -n "$ROOT"/tests/rpc/fuzz/corpus/* "$WORK/corpus/" 2>/dev/null || true
exec "$WORK/rpcFuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$WORK/corpus"
