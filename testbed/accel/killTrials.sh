#!/usr/bin/env bash
# Kills the helper daemon (SIGKILL) at moments spread over the start of an
# acceleration, on the acceleration test network (accelnet.sh), and checks
# after each kill that what the killed run changed is put back: the client's
# resolver file byte for byte, no saved state or temporary copy left, and a
# stored status that says idle. Odd trials restore with `--restore` (the boot
# unit's way, held to that unit; its exit status must be 0), even ones by starting the daemon
# again (systemd's restart). Half the kills are spread evenly from the start
# request to a little past "CONNECTED"; the other half come 0 to 9 ms after
# the daemon rewrote the resolver file.
#
#   killTrials.sh PREFIX BUILD_DIR [TRIALS]     (root; TRIALS defaults to 100)
#
# Prints one line per trial and "N/TRIALS restored byte for byte"; exit 1 when
# any trial was not restored. Brings the network up and takes it down itself.
set -euo pipefail
p="${1:?usage: killTrials.sh PREFIX BUILD_DIR [TRIALS]}"
build="$(cd "${2:?usage: killTrials.sh PREFIX BUILD_DIR [TRIALS]}" && pwd)"
trials="${3:-100}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
NET="$HERE/accelnet.sh"
HD="$HERE/helperd.sh"
C="$p-c"
RESOLV="/etc/netns/$C/resolv.conf"
D="/tmp/zvaccel-$p/daemon"
START_DOC="$HERE/start.json"

cleanup() {
  "$HD" kill "$p" >/dev/null 2>&1 || true
  "$NET" down "$p" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$NET" up "$p" "$build" --plain >/dev/null
ORIG="$(mktemp)"
cp "$RESOLV" "$ORIG"

now_ms() { date +%s%3N; }

# How long a start takes here, from the request to "CONNECTED".
"$HD" start "$p" "$build"
t0=$(now_ms)
"$HD" ctl "$p" start "$START_DOC" "$D/divert.json" >/dev/null
"$HD" wait-status "$p" 1 60 || { echo "killTrials.sh: the acceleration did not connect" >&2; exit 1; }
connect_ms=$(($(now_ms) - t0))
"$HD" stop "$p" >/dev/null 2>&1 || true
cmp -s "$RESOLV" "$ORIG" || { echo "killTrials.sh: a plain stop did not restore the resolver" >&2; exit 1; }
echo "a start takes about $connect_ms ms to \"CONNECTED\""

restored=0
for i in $(seq 1 "$trials"); do
  "$HD" start "$p" "$build"
  "$HD" ctl "$p" start "$START_DOC" "$D/divert.json" >/dev/null
  if [ $((i % 4)) -lt 2 ]; then
    # Evenly over the start and 30 % past it.
    delay=$((connect_ms * 13 * i / (10 * trials)))
    how="at $delay ms"
    sleep "$(awk -v ms="$delay" 'BEGIN { printf "%.3f", ms / 1000 }')"
  else
    # Just after the resolver file was rewritten.
    extra=$((i % 10))
    how="$extra ms after the resolver rewrite"
    end=$(($(now_ms) + connect_ms * 2 + 2000))
    while cmp -s "$RESOLV" "$ORIG" && [ "$(now_ms)" -lt "$end" ]; do :; done
    sleep "0.00$extra"
  fi
  "$HD" kill "$p" >/dev/null 2>&1
  if [ $((i % 2)) -eq 1 ]; then
    way="--restore"
    "$HD" restore "$p" || way="--restore FAILED (exit $?)"
  else
    way="restart"
    "$HD" start "$p" "$build"
    "$HD" stop "$p" >/dev/null 2>&1 || true
  fi
  problems=""
  cmp -s "$RESOLV" "$ORIG" || problems+=" resolver-changed"
  [ -z "$(ls -A "$D/state" 2>/dev/null)" ] || problems+=" state-left($(ls "$D/state" | tr '\n' ' '))"
  ! ls "/etc/netns/$C" | grep -q zvtmp || problems+=" temporary-copy-left"
  record="$(cat "$D/group/kProxyConfigHelperMessage/kAccStatusChangeMessageNotification.archive" 2>/dev/null || true)"
  [ -z "$record" ] || grep -q '"status":2[,}]' <<<"$record" || problems+=" status:$record"
  case "$way" in *FAILED*) problems+=" $way" ;; esac
  if [ -z "$problems" ]; then
    restored=$((restored + 1))
    echo "trial $i: killed $how, $way: restored"
  else
    echo "trial $i: killed $how, $way:$problems"
    cp "$ORIG" "$RESOLV"
    rm -rf "${D:?}/state"
  fi
done
rm -f "$ORIG"
echo "$restored/$trials restored byte for byte"
[ "$restored" -eq "$trials" ]
