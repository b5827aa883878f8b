#!/usr/bin/env bash
# The demonstration: runs what the engine has so far against local peers only.
set -euo pipefail
BUILD="${1:?usage: demo.sh BUILD_DIR}"
echo "Pondrake demo: build at $BUILD"
found=0
for tool in "$BUILD"/daemon/*/zv-*-demo; do
  [ -x "$tool" ] || continue
  found=1
  echo "== running $(basename "$tool")"
  "$tool"
done
[ "$found" = 1 ] || echo "no demonstration programs built yet"
