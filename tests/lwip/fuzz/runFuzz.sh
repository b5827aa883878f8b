#!/bin/sh
# Builds the stack's packet-input fuzz target with clang and libFuzzer and runs it for a while.
# usage: runFuzz.sh <clang++> <source root> <work dir> <seconds>
set -eu
CXX="$1"
ROOT="$2"
WORK="$3"
SECONDS_TO_RUN="$4"
mkdir -p "$WORK/corpus"
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" "$ROOT"/daemon/lwip/core/*.cpp "$ROOT/tests/lwip/fuzz/stackFuzz.cpp" -o "$WORK/stackFuzz"
# A few seeds: a SYN, a UDP datagram, an echo request, a fragment, timers.
if [ ! -e "$WORK/corpus/seed-syn" ]; then
    printf '\001\000\024\000\001\000\120\000\000\000\001\000\000\000\000\120\002\020\000\000\000\000\000' > "$WORK/corpus/seed-syn"
    printf '\002\000\012\023\210\000\065\000\012\000\000hi' > "$WORK/corpus/seed-udp"
    printf '\003\000\010\010\000\000\000\000\001\000\001' > "$WORK/corpus/seed-icmp"
    printf '\004\000\014\040\000\023\210\000\065\000\020\000\000abcd\005\000\000' > "$WORK/corpus/seed-frag"
fi
exec "$WORK/stackFuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$WORK/corpus"
