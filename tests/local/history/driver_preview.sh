#!/bin/sh
# history_preview through the test harness's "local" verb on a fixture Codex home: the exact changes,
# statistics and warnings, the archived logs left out on request, the same answer twice, a cancel of the
# plan, the database failures, and no file touched. Runs against temporary folders only.
set -u
driver="$1"
tmp=$(mktemp -d)
trap 'exec 3>&- 4<&-; kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
mkdir -p "$tmp/user" "$tmp/data"
export HOME="$tmp/user"
unset CODEX_HOME
. "$(dirname "$0")/../../support/driver_session.sh"

meta() {  # id, provider
  printf '{"type":"session_meta","payload":{"id":"%s","model_provider":"%s"}}' "$1" "$2"
}

# The fixture home.
H="$tmp/codex"
mkdir -p "$H/sessions/2025/05/01" "$H/sessions/2025/05/02" "$H/sessions/2025/05/03" "$H/archived_sessions/2025" "$H/sub"
{ meta s-a " openai"; printf '\r\n\n{"type":"response_item","payload":{"text":"hi"}}\n   \n'; } > "$H/sessions/2025/05/01/rollout-a.jsonl"
{ meta s-b OpenAI; printf '\n'; meta s-b2 openai; printf '\n'; } > "$H/sessions/2025/05/02/rollout-b.jsonl"
{ meta s-bad custom; printf '\n{broken\n'; } > "$H/sessions/2025/05/03/rollout-bad.jsonl"
meta s-old custom > "$H/archived_sessions/2025/old.jsonl"
ln -s "$H/sessions/2025/05/01/rollout-a.jsonl" "$H/sessions/link.jsonl"
printf 'not a log\n' > "$H/sessions/notes.txt"
sqlite3 "$H/state_5.sqlite" "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);
  INSERT INTO threads VALUES ('s-a','custom'),('s-b','OpenAI'),('s-old','custom'),('s-x','custom'),('s-bad','custom');
  CREATE TABLE local_thread_catalog(id TEXT, model_provider TEXT);
  INSERT INTO local_thread_catalog VALUES ('s-a','x'),('s-b','openai');"
sqlite3 "$H/sub/state_9.sqlite" "CREATE TABLE other(x);"
before=$(find "$H" -type f | sort | xargs sha256sum)

# One harness for the whole conversation: the plan id of an answer goes into the next request.
start_session local --data-dir "$tmp/data"

after_text='session_meta.payload.model_provider → openai; all message bytes preserved'
change() {  # path, records
  printf '{"after":"%s","before":"%s non-OpenAI session_meta records","kind":"update","path":"%s"}' "$after_text" "$2" "$1"
}
database() {  # path, rows
  printf '{"after":"model_provider → openai","before":"%s provider rows","kind":"database","path":"%s"}' "$2" "$1"
}
warnings="\"Skipped symbolic link: $H/sessions/link.jsonl\",\"Skipped invalid JSONL file: $H/sessions/2025/05/03/rollout-bad.jsonl\",\"Some files were skipped; this plan does not claim complete migration coverage\""

expected_all="{\"ok\":{\"agentId\":\"codex-desktop\",\"changes\":[$(change "$H/archived_sessions/2025/old.jsonl" 1),$(change "$H/sessions/2025/05/01/rollout-a.jsonl" 1),$(change "$H/sessions/2025/05/02/rollout-b.jsonl" 1),$(database "$H/state_5.sqlite" 4)],\"home\":\"$H\",\"kind\":\"history\",\"planId\":\"ID\",\"stats\":{\"candidateSessions\":3,\"changedFiles\":3,\"scannedFiles\":4,\"skippedFiles\":2,\"sqliteRows\":4},\"warnings\":[$warnings]}}"
expected_active="{\"ok\":{\"agentId\":\"codex-desktop\",\"changes\":[$(change "$H/sessions/2025/05/01/rollout-a.jsonl" 1),$(change "$H/sessions/2025/05/02/rollout-b.jsonl" 1),$(database "$H/state_5.sqlite" 3)],\"home\":\"$H\",\"kind\":\"history\",\"planId\":\"ID\",\"stats\":{\"candidateSessions\":2,\"changedFiles\":2,\"scannedFiles\":3,\"skippedFiles\":2,\"sqliteRows\":3},\"warnings\":[$warnings]}}"

ask "{\"operation\":\"history_preview\",\"payload\":{\"home\":\"$H\"}}"
first="$answer"
check "preview of every log" "$expected_all" "$(without_id "$first")"
id=$(field planId "$first")
case "$id" in
  ????????-????-4???-????-????????????) ;;
  *) check "plan id is a version-4 UUID" "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx" "$id" ;;
esac

ask "{\"operation\":\"history_preview\",\"payload\":{\"home\":\"$H\",\"includeArchived\":true}}"
second="$answer"
check "the same home previews the same" "$(without_id "$first")" "$(without_id "$second")"

ask "{\"operation\":\"history_preview\",\"payload\":{\"home\":\"$H\",\"includeArchived\":false}}"
check "archived logs left out" "$expected_active" "$(without_id "$answer")"

ask "{\"operation\":\"connection_cancel\",\"payload\":{\"planId\":\"$id\"}}"
check "cancel of the plan" "{\"ok\":{\"cancelled\":true,\"planId\":\"$id\"}}" "$answer"
ask "{\"operation\":\"connection_cancel\",\"payload\":{\"planId\":\"$id\"}}"
check "second cancel" "{\"ok\":{\"cancelled\":false,\"planId\":\"$id\"}}" "$answer"

# Database failures end the preview, even when no log has a candidate.
mkdir -p "$tmp/none" "$tmp/cols"
sqlite3 "$tmp/none/state_1.sqlite" "CREATE TABLE other(id TEXT, model_provider TEXT);"
sqlite3 "$tmp/cols/state_1.sqlite" "CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT);"
ask "{\"operation\":\"history_preview\",\"payload\":{\"home\":\"$tmp/none\"}}"
check "no thread table" '{"error":"unsupported_schema: Codex state database has no supported thread table"}' "$answer"
ask "{\"operation\":\"history_preview\",\"payload\":{\"home\":\"$tmp/cols\"}}"
check "missing columns" '{"error":"unsupported_schema: threads has no supported id/model_provider columns"}' "$answer"

# The plan carries out as previewed: exactly the record lines change, and the thread rows with them.
A="$tmp/applied"
mkdir -p "$A/sessions"
{ meta s-1 custom; printf '\r\n{"type":"response_item","payload":{"text":"kept \\u00e9"}}\n\n'; meta s-2 " openai"; } > "$A/sessions/one.jsonl"
sqlite3 "$A/state_5.sqlite" "PRAGMA journal_mode=WAL; CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);
  INSERT INTO threads VALUES ('s-1','custom'),('s-2',' openai'),('s-3','custom');" > /dev/null
ask "{\"operation\":\"history_preview\",\"payload\":{\"home\":\"$A\"}}"
applied_id=$(field planId "$answer")
ask "{\"operation\":\"history_apply\",\"payload\":{\"planId\":\"$applied_id\"}}"
case "$answer" in
  '{"ok":'*) ;;
  *) check "apply of the history plan" '{"ok":…}' "$answer" ;;
esac
expected_log=$(printf '{"payload":{"id":"s-1","model_provider":"openai"},"type":"session_meta"}\r\n{"type":"response_item","payload":{"text":"kept \\u00e9"}}\n\n{"payload":{"id":"s-2","model_provider":"openai"},"type":"session_meta"}' | od -An -c)
check "patched log bytes" "$expected_log" "$(od -An -c "$A/sessions/one.jsonl")"
check "thread rows" "s-1|openai s-2|openai s-3|custom" \
  "$(sqlite3 "$A/state_5.sqlite" "SELECT id || '|' || model_provider FROM threads ORDER BY id" | tr '\n' ' ' | sed 's/ $//')"

exec 3>&-
wait "$pid"
check "harness exit status" 0 "$?"
check "no file changed" "$before" "$(find "$H" -type f | sort | xargs sha256sum)"

[ "$status" -eq 0 ] && echo "history preview through the harness: all checks passed"
exit $status
