#!/usr/bin/env bash
# A desktop for the app where no screen is: Xvfb, a private D-Bus session bus
# with the accessibility bus on it (at-spi2-core, started on demand), and the
# tools a scripted user needs (xdotool for real X input, xwd for pictures).
#   desktop.sh start DIR [NETNS]   starts the display and the bus (in NETNS when
#       given); DIR/desktop.env then holds DISPLAY and DBUS_SESSION_BUS_ADDRESS
#   desktop.sh run DIR COMMAND...  runs COMMAND on that desktop (in its NETNS)
#   desktop.sh shot DIR FILE.png   a picture of the whole screen
#   desktop.sh stop DIR            ends the display, the bus and what they started
# Nothing outside DIR (and the X socket of the display it picks) is touched.
set -euo pipefail
cmd="${1:?usage: desktop.sh start|run|shot|stop DIR ...}"
dir="${2:?usage: desktop.sh $cmd DIR ...}"
shift 2

# Runs a command in the desktop's namespace in place of this shell (so that a
# process started in the background is the command itself, and its pid the
# one to end).
exec_in_ns() {
  local ns
  ns=$(cat "$dir/netns" 2>/dev/null || true)
  if [ -n "$ns" ]; then
    exec ip netns exec "$ns" "$@"
  fi
  exec "$@"
}
in_ns() { (exec_in_ns "$@"); }

with_env() {
  # shellcheck disable=SC1091
  set -a && . "$dir/desktop.env" && set +a
  exec_in_ns "$@"
}

start() {
  local ns="${1:-}" n i
  for tool in Xvfb xwd xwdtopnm pnmtopng xdotool dbus-daemon; do
    command -v "$tool" >/dev/null || { echo "desktop.sh: $tool missing (Debian packages xvfb, x11-apps, netpbm, xdotool, dbus-daemon)" >&2; exit 1; }
  done
  mkdir -p "$dir/run"
  chmod 700 "$dir/run"
  printf '%s' "$ns" >"$dir/netns"
  # Xvfb picks a display number no other X server holds and writes it to
  # descriptor 3 once it listens (desktops may start side by side).
  : >"$dir/display"
  exec_in_ns setsid Xvfb -displayfd 3 -screen 0 1060x680x24 -nolisten tcp -noreset \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 </dev/null &
  echo $! >"$dir/xvfb.pid"
  for i in $(seq 150); do
    [ -s "$dir/display" ] && break
    kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || { echo "desktop.sh: Xvfb ended:" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
    sleep 0.1
  done
  n=$(tr -dc 0-9 <"$dir/display")
  [ -n "$n" ] || { echo "desktop.sh: Xvfb made no display within 15 s" >&2; exit 1; }
  HOME="$dir/run" XDG_RUNTIME_DIR="$dir/run" in_ns dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
    3>"$dir/bus.address" 4>"$dir/bus.pid" </dev/null >/dev/null 2>&1
  for i in $(seq 50); do
    [ -s "$dir/bus.address" ] && [ -s "$dir/bus.pid" ] && break
    sleep 0.1
  done
  {
    echo "DISPLAY=:$n"
    echo "DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus.address")"
    echo "XDG_RUNTIME_DIR=$dir/run"
    # Qt widgets show themselves on the accessibility bus without a screen
    # reader asking first.
    echo "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"
    echo "QT_ACCESSIBILITY=1"
    echo "NO_AT_BRIDGE=0"
  } >"$dir/desktop.env"
}

stop() {
  local pid
  # The bus's children (the accessibility bus and its registry) go with it.
  if [ -s "$dir/bus.pid" ]; then
    pid=$(head -n1 "$dir/bus.pid")
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  fi
  if [ -s "$dir/xvfb.pid" ]; then
    pid=$(cat "$dir/xvfb.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/bus.pid" "$dir/xvfb.pid"
}

case "$cmd" in
  start) start "$@" ;;
  run) with_env "$@" ;;
  shot)
    out="${1:?usage: desktop.sh shot DIR FILE.png}"
    with_env sh -c 'xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmtopng >"$1"' shot "$out"
    ;;
  stop) stop ;;
  *) echo "desktop.sh: unknown command $cmd" >&2; exit 2 ;;
esac
