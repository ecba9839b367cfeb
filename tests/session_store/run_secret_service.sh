#!/bin/sh
# Runs the Secret Service suite against a service of its own on a session bus of its own, with HOME and the
# XDG folders in a temporary folder, so that the user's keyring is never touched. Every step has a
# deadline, and the service is always stopped.
#
#   run_secret_service.sh TEST-BINARY
#     a gnome-keyring with an unlocked default collection: the first run covers the unlocked collection;
#     the collection is then locked through the service's Lock method and the locked cases run.
#   run_secret_service.sh --without-default TEST-BINARY FAKE-SERVICE
#     first no service at all; then the small fake service of the tests, which has no default
#     collection: sign-in with a dismissed and an accepted creation prompt, then a restore by a second
#     process; then a fresh fake service whose answers are not to be trusted (another collection, prompts
#     that stay open) and one that creates the collection at once.
set -u

gd() { timeout -k 2 10 gdbus call --session "$@"; }
bus() { gd --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$1" "$2"; }

# Waits for the service ($1, its process) to own the service name; asking the service itself earlier
# would make the bus start a second one by activation.
wait_for_name() {
  i=0
  until bus NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    if [ $i -ge 100 ] || ! kill -0 "$1" 2>/dev/null; then
      echo "the Secret Service did not start" >&2
      cat "$ZEPTU_WORK/daemon.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

if [ "${1:-}" = "--inside-bus" ]; then
  mode=$2
  binary=$3
  if [ "$mode" = without-default ]; then
    # First with no Secret Service on the bus at all.
    ZEPTU_NO_SECRET_SERVICE=1 timeout -k 5 60 "$binary" --gtest_filter='SecretServiceAbsent.*' || exit 1
  fi
  daemon=
  owner=
  stop() {
    [ -n "$daemon" ] || return 0
    kill "$daemon" 2>/dev/null
    if [ -n "$owner" ] && [ "$owner" != "$daemon" ]; then kill "$owner" 2>/dev/null; fi
    wait "$daemon" 2>/dev/null
    daemon=
    owner=
  }
  start() {
    if [ "$mode" = keyring ]; then
      printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$ZEPTU_WORK/daemon.log" 2>&1 &
    else
      timeout -k 2 140 /usr/bin/python3 "$1" --answers "$ZEPTU_PROMPT_ANSWER" --log "$ZEPTU_PROMPT_LOG" \
        >"$ZEPTU_WORK/daemon.log" 2>&1 &
    fi
    daemon=$!
    wait_for_name "$daemon" || return 1
    owner=$(bus GetConnectionUnixProcessID org.freedesktop.secrets | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
  }
  trap stop EXIT
  trap 'exit 1' INT TERM HUP

  start "${4:-}" || exit 1

  if [ "$mode" = without-default ]; then
    # The second run is a new process: the restart of the application, with the service still running.
    timeout -k 5 60 "$binary" --gtest_filter='SecretServiceWithoutDefault.*' || exit 1
    timeout -k 5 60 "$binary" --gtest_filter='SecretServiceWithoutDefaultRestart.*' || exit 1
    # A fresh service for the answers that must not be trusted; its prompts stay open for one second.
    stop
    # The bus sees the old owner go before the new one may take the name.
    i=0
    while bus NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    : >"$ZEPTU_PROMPT_LOG"
    start "$4" || exit 1
    ZEPTU_TEST_PROMPT_SECONDS=1 timeout -k 5 60 "$binary" --gtest_filter='SecretServiceOddAnswers.*' || exit 1
    exit 0
  fi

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

  timeout -k 5 60 "$binary" --gtest_filter='SecretService.*' || exit 1
  gd --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
     --method org.freedesktop.Secret.Service.Lock "['$collection']" >/dev/null || exit 1
  timeout -k 5 60 "$binary" --gtest_filter='SecretServiceLocked.*' || exit 1
  exit 0
fi

mode=keyring
fake=
if [ "${1:-}" = "--without-default" ]; then
  mode=without-default
  fake=${3:?usage: run_secret_service.sh --without-default TEST-BINARY FAKE-SERVICE}
fi
[ "$mode" = keyring ] || shift
binary=${1:?usage: run_secret_service.sh [--without-default] TEST-BINARY [FAKE-SERVICE]}

tools="dbus-run-session gdbus timeout"
[ "$mode" = keyring ] && tools="$tools gnome-keyring-daemon"
for tool in $tools; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_secret_service.sh: $tool is missing (see scripts/packages.txt)" >&2
    exit 1
  fi
done
if [ "$mode" = without-default ] &&
   ! timeout -k 2 20 /usr/bin/python3 -c 'import dbus, dbus.service, dbus.mainloop.glib; from gi.repository import GLib' \
     >/dev/null 2>&1; then
  # Where the packages are installed (scripts/setup, and so on CI) the suite must run.
  echo "run_secret_service.sh: the fake service needs /usr/bin/python3 with python3-dbus and python3-gi" \
       "(see scripts/packages.txt)" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi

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
if [ "$mode" = without-default ]; then
  # The tests choose the answer of the fake service's next prompt and read what it was asked.
  ZEPTU_PROMPT_ANSWER="$work/prompt-answer" ZEPTU_PROMPT_LOG="$work/prompt.log"
  export ZEPTU_PROMPT_ANSWER ZEPTU_PROMPT_LOG
  : >"$ZEPTU_PROMPT_LOG"
fi
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

if [ "$mode" = without-default ]; then
  # A bus that activates nothing: should the fake service fail, no installed service takes its place.
  cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  set -- --config-file="$work/bus.conf"
else
  set --
fi
timeout -k 5 150 dbus-run-session "$@" -- sh "$0" --inside-bus "$mode" "$binary" "$fake"
status=$?
exit $status
