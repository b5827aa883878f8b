#!/bin/sh
# Runs one fuzz target for a bounded time over its seed corpus; inputs it finds
# go to the work directory (the repository's seeds stay as they are).
# usage: runFuzz.sh <fuzz target> <seed dir> <work dir> <seconds> [libFuzzer flags...]
set -eu
TARGET="$1"
SEEDS="$2"
WORK="$3"
SECONDS_TO_RUN="$4"
shift 4
if [ ! -x "$TARGET" ]; then
    echo "runFuzz: $TARGET was not built (the clang build in <build>/fuzz)" >&2
    exit 1
fi
mkdir -p "$WORK/corpus" "$WORK/artifacts"
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
UBSAN_OPTIONS="$UBSAN_OPTIONS:suppressions=$(dirname "$0")/fuzzUbsan.supp"
export UBSAN_OPTIONS
exec "$TARGET" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$WORK/artifacts/" "$@" "$WORK/corpus" "$SEEDS"
