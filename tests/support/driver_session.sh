# Shared by the shell suites of the test harness; sourced after $driver and $tmp are set.
# check NAME EXPECTED ACTUAL reports a difference and makes the suite fail ($status);
# start_session ARGS… starts "$driver" ARGS… on two pipes in $tmp (its process id in $pid), and
# ask REQUEST sends one request line and puts the answer line in $answer.
status=0

check() {  # name, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    status=1
  fi
}

start_session() {
  mkfifo "$tmp/in" "$tmp/out"
  "$driver" "$@" < "$tmp/in" > "$tmp/out" &
  pid=$!
  exec 3> "$tmp/in" 4< "$tmp/out"
}

ask() {  # request; the answer line lands in $answer
  printf '%s\n' "$1" >&3
  IFS= read -r answer <&4
}

# The text of a string field of an answer, and the answer with its plan id masked.
field() { printf '%s' "$2" | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
without_id() { printf '%s' "$1" | sed 's/"planId":"[^"]*"/"planId":"ID"/'; }
