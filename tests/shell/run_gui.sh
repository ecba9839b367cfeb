#!/usr/bin/env bash
# run_gui.sh WIDTHxHEIGHT COMMAND...: runs one GUI test on its own X server (of that screen size) and its
# own session bus, so that GUI tests can run in parallel; everything is bounded and cleaned up.
set -euo pipefail
size=$1
shift
work=$(mktemp -d)
cleanup() {
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp -noreset 9>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "run_gui: the X server did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
status=0
timeout -k 5 150 dbus-run-session -- "$@" || status=$?
if [ "$status" -ne 0 ]; then echo "run_gui: the test ended with status $status" >&2; fi
exit "$status"
