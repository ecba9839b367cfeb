#!/bin/sh
# The "local" verb of the test harness: one answer line per request, errors in the system's own text,
# exit status 0 at the end of input. Runs against a temporary home and data directory only.
set -u
driver="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data"
export HOME="$tmp/home"
unset CODEX_HOME WORKBUDDY_CONFIG_DIR DSH_HOME
. "$(dirname "$0")/../support/driver_session.sh"

# The exact answer to an unknown operation.
out=$(echo '{"operation":"nope","payload":{}}' | "$driver" local --data-dir "$tmp/data")
check "unknown operation" '{"error":"unknown_operation: Unsupported local operation"}' "$out"

# Several requests in one run, each answered on its own line in order; a blank line is skipped.
printf '%s\n' \
  '{"operation":"connection_apply","payload":{"planId":"   "}}' \
  '' \
  'not json' \
  '{"payload":{}}' \
  '{"operation":"connection_preview","payload":{"agentId":"no-such-client"}}' \
  '{"operation":"connection_preview","payload":{}}' \
  '{"operation":"history_restore","payload":{"backupId":7}}' \
  '{"operation":"Detect","payload":{"agentId":"codex-cli"}}' \
  '{"operation":"backups_list","payload":{}}' \
  '{"operation":"connection_cancel","payload":{"planId":" not-registered "}}' \
  > "$tmp/requests"
"$driver" local --data-dir "$tmp/data" < "$tmp/requests" > "$tmp/answers"
rc=$?
check "exit status at end of input" 0 "$rc"
check "answer count" 9 "$(wc -l < "$tmp/answers" | tr -d ' ')"
check "blank plan id" '{"error":"invalid_input: planId is required"}' "$(sed -n 1p "$tmp/answers")"
case "$(sed -n 2p "$tmp/answers")" in
  '{"error":"invalid_input: '*) ;;
  *) check "line that is not JSON" '{"error":"invalid_input: …"}' "$(sed -n 2p "$tmp/answers")" ;;
esac
check "missing operation" '{"error":"invalid_input: operation is required"}' "$(sed -n 3p "$tmp/answers")"
check "installed-client guard before a preview" '{"error":"unsupported_agent: Unknown client"}' \
  "$(sed -n 4p "$tmp/answers")"
check "preview without agentId" '{"error":"invalid_input: agentId is required"}' "$(sed -n 5p "$tmp/answers")"
check "backup id that is not text" '{"error":"invalid_input: backupId is required"}' "$(sed -n 6p "$tmp/answers")"
check "operation names are exact" '{"error":"unknown_operation: Unsupported local operation"}' \
  "$(sed -n 7p "$tmp/answers")"
check "no backups yet" '{"ok":[]}' "$(sed -n 8p "$tmp/answers")"
check "cancel of an unknown plan" '{"ok":{"cancelled":false,"planId":" not-registered "}}' "$(sed -n 9p "$tmp/answers")"

# Argument errors stop the harness itself.
"$driver" local < /dev/null > /dev/null 2>&1
check "missing --data-dir" 2 "$?"
"$driver" local --data-dir "$tmp/data" --bogus x < /dev/null > /dev/null 2>&1
check "unknown option" 2 "$?"
"$driver" local --data-dir "$tmp/data" --platform "$tmp/absent.json" < /dev/null > /dev/null 2>&1
check "unreadable platform file" 2 "$?"
"$driver" nope < /dev/null > /dev/null 2>&1
check "unknown verb" 2 "$?"
echo '{"home":"'"$tmp/home"'","lsof":"/nonexistent/lsof"}' > "$tmp/platform.json"
out=$(echo '{"operation":"nope"}' | "$driver" local --data-dir "$tmp/data" --platform "$tmp/platform.json")
check "platform file accepted" '{"error":"unknown_operation: Unsupported local operation"}' "$out"

exit $status
