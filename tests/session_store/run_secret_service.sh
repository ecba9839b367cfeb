#!/bin/sh
# Runs the Secret Service suite against a gnome-keyring of its own on a session bus of its own, with
# HOME and the XDG folders in a temporary folder, so that the user's keyring is never touched. The first
# run covers the unlocked collection; the collection is then locked through the service's Lock method and
# the locked cases run. Every step has a deadline, and the daemon is always stopped.
set -u

if [ "${1:-}" = "--inside-bus" ]; then
  binary=$2
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$ZEPTU_WORK/daemon.log" 2>&1 &
  daemon=$!
  owner=
  stop() {
    kill "$daemon" 2>/dev/null
    if [ -n "$owner" ] && [ "$owner" != "$daemon" ]; then kill "$owner" 2>/dev/null; fi
    wait "$daemon" 2>/dev/null
  }
  trap stop EXIT
  trap 'exit 1' INT TERM HUP

  gd() { timeout -k 2 10 gdbus call --session "$@"; }
  bus() { gd --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$1" "$2"; }
  # Wait for the daemon to own the service name; asking the service itself earlier would make the bus
  # start a second daemon by activation.
  i=0
  until bus NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    if [ $i -ge 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
      echo "gnome-keyring-daemon did not start" >&2
      cat "$ZEPTU_WORK/daemon.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  owner=$(bus GetConnectionUnixProcessID org.freedesktop.secrets | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')

  collection=
  i=0
  while [ $i -lt 100 ]; do
    reply=$(gd --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
               --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null)
    collection=$(printf '%s' "$reply" | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")
    if [ -n "$collection" ] && [ "$collection" != "/" ]; then break; fi
    collection=
    sleep 0.1
    i=$((i + 1))
  done
  if [ -z "$collection" ]; then
    echo "gnome-keyring-daemon did not offer a default collection" >&2
    cat "$ZEPTU_WORK/daemon.log" >&2
    exit 1
  fi

  timeout -k 5 60 "$binary" --gtest_filter='-SecretServiceLocked.*' || exit 1
  gd --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
     --method org.freedesktop.Secret.Service.Lock "['$collection']" >/dev/null || exit 1
  timeout -k 5 60 "$binary" --gtest_filter='SecretServiceLocked.*' || exit 1
  exit 0
fi

binary=${1:?usage: run_secret_service.sh TEST-BINARY}
for tool in dbus-run-session gnome-keyring-daemon gdbus timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_secret_service.sh: $tool is missing (see scripts/packages.txt)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zeptu-secret-service.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime" "$work/app"
chmod 700 "$work/runtime"
HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
XDG_RUNTIME_DIR="$work/runtime"
export HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
ZEPTU_PRIVATE_SECRET_SERVICE=1 ZEPTU_SECRET_SERVICE_DIR="$work/app" ZEPTU_WORK="$work"
export ZEPTU_PRIVATE_SECRET_SERVICE ZEPTU_SECRET_SERVICE_DIR ZEPTU_WORK
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

timeout -k 5 150 dbus-run-session -- sh "$0" --inside-bus "$binary"
status=$?
exit $status
