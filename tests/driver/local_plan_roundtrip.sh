#!/bin/sh
# One harness process serves a conversation: each answer is flushed at once, so the plan id of a preview
# can be read and sent back in the next request; the plan lives as long as the process.
set -u
driver="$1"
tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -p "$tmp/home/.codex/sessions/2026/01/01" "$tmp/data"
printf '%s\n' '{"timestamp":"t","type":"session_meta","payload":{"id":"a","model_provider":"other"}}' \
  > "$tmp/home/.codex/sessions/2026/01/01/rollout-a.jsonl"
# A stand-in for lsof that finds no open file.
mkdir -p "$tmp/tools"
printf '#!/bin/sh\nexit 1\n' > "$tmp/tools/lsof"
chmod +x "$tmp/tools/lsof"
printf '{"home": "%s", "lsof": "%s"}\n' "$tmp/home" "$tmp/tools/lsof" > "$tmp/platform.json"
export HOME="$tmp/home"
unset CODEX_HOME
status=0

wait_lines() {  # count: waits at most 10 s for that many answer lines
  i=0
  while [ "$(wc -l < "$tmp/out" | tr -d ' ')" -lt "$1" ]; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then echo "FAIL no answer line $1 within 10 s"; exit 1; fi
    sleep 0.05
  done
}

mkfifo "$tmp/in"
: > "$tmp/out"
"$driver" local --data-dir "$tmp/data" --platform "$tmp/platform.json" < "$tmp/in" > "$tmp/out" &
pid=$!
exec 3> "$tmp/in"

# A preview without a home gets the default Codex home of the platform file's user.
echo '{"operation":"history_preview","payload":{}}' >&3
wait_lines 1
first=$(sed -n 1p "$tmp/out")
plan=$(printf '%s' "$first" | sed -n 's/.*"planId":"\([0-9a-f-]*\)".*/\1/p')
if [ -z "$plan" ]; then echo "FAIL preview answered: $first"; status=1; fi
case "$first" in
  *"\"home\":\"$tmp/home/.codex\""*) ;;
  *) echo "FAIL preview home: $first"; status=1 ;;
esac

echo '{"operation":"connection_cancel","payload":{"planId":"'"$plan"'"}}' >&3
wait_lines 2
echo '{"operation":"connection_cancel","payload":{"planId":"'"$plan"'"}}' >&3
exec 3>&-
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || { echo "FAIL exit status $rc"; status=1; }
expected2='{"ok":{"cancelled":true,"planId":"'"$plan"'"}}'
expected3='{"ok":{"cancelled":false,"planId":"'"$plan"'"}}'
[ "$(sed -n 2p "$tmp/out")" = "$expected2" ] || { echo "FAIL first cancel: $(sed -n 2p "$tmp/out")"; status=1; }
[ "$(sed -n 3p "$tmp/out")" = "$expected3" ] || { echo "FAIL second cancel: $(sed -n 3p "$tmp/out")"; status=1; }
exit $status
