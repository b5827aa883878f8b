#!/usr/bin/env bash
# Fails when two of our static libraries define the same external symbol: the
# linker keeps whichever it meets first, so a class defined twice under one
# name (with two layouts) links silently and breaks at run time.
#   oneDefinition.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: oneDefinition.sh BUILD_DIR}"
mapfile -t libs < <(find "$build/daemon" "$build/platform" -name 'libzv_*.a' | sort)
[ "${#libs[@]}" -gt 1 ] || { echo "no libraries under $build" >&2; exit 1; }
dups=$(for lib in "${libs[@]}"; do
  nm -C --defined-only -g "$lib" 2>/dev/null |
    awk -v lib="$(basename "$lib")" 'NF >= 3 && $2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print $0 "\t" lib }'
done | sort -u | awk -F'\t' '{ n[$1]++; where[$1] = where[$1] " " $2 } END { for (s in n) if (n[s] > 1) print s " :" where[s] }' | sort)
if [ -n "$dups" ]; then
  echo "symbols defined in more than one library:"
  echo "$dups"
  exit 1
fi
echo "${#libs[@]} libraries, every external symbol defined once"
