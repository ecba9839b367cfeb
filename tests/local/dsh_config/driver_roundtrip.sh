#!/bin/sh
# A harness connection through the test harness's "local" verb, on a copy of the fixture home: the
# preview shows every file hidden, an apply waits for nothing while the harness holds a lock file (no
# backup is made), the apply writes under lock files that are gone afterwards, and a restore merges a
# profile patch that the user changed since. Runs against temporary folders only.
set -u
driver="$1"
fixture="$2"
tmp=$(mktemp -d)
trap 'exec 3>&- 4<&-; kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
mkdir -p "$tmp/user" "$tmp/data" "$tmp/bin"
export HOME="$tmp/user"
unset DSH_HOME
. "$(dirname "$0")/../../support/driver_session.sh"

H="$tmp/home"
cp -R "$fixture/home" "$H"
original=$(cd "$H" && find . -type f | sort | xargs sha256sum)
web_before=$(cat "$H/profiles/web/cordis.patch.yml")
credentials_before=$(cat "$H/.credentials.yaml")

# An installed command-line client, so that the installed-client guard lets the preview through.
printf '#!/bin/sh\necho "dsh 1.4.0"\n' > "$tmp/bin/dsh"
chmod +x "$tmp/bin/dsh"
printf '{"home":"%s","searchPath":"%s","cliDirs":["%s"],"applicationDirs":[]}\n' "$tmp/user" "$tmp/bin" "$tmp/bin" > "$tmp/platform.json"

start_session local --data-dir "$tmp/data" --platform "$tmp/platform.json"
locks_left() { find "$H" -name '*.lock' | sort | tr '\n' ' '; }

hidden='(configuration contents hidden)'
change() {  # kind, before, path
  printf '{"after":"%s","before":"%s","kind":"%s","path":"%s"}' "$hidden" "$2" "$1" "$H/$3"
}
expected="{\"ok\":{\"agentId\":\"deepseek-harness\",\"changes\":[$(change update "$hidden" profiles/web/cordis.patch.yml),$(change create '(new file)' profiles/desktop/cordis.patch.yml),$(change update "$hidden" profiles/headless/cordis.patch.yml),$(change update "$hidden" .credentials.yaml)],\"home\":\"$H\",\"kind\":\"connection\",\"planId\":\"ID\",\"stats\":{\"candidateSessions\":0,\"changedFiles\":4,\"scannedFiles\":0,\"skippedFiles\":0,\"sqliteRows\":0},\"warnings\":[]}}"

preview="{\"operation\":\"connection_preview\",\"payload\":{\"agentId\":\"deepseek-harness\",\"home\":\"$H\",\"apiKey\":\"sk-driver-secret\",\"model\":\"deepseek-chat\",\"models\":[\"deepseek-chat\",\"deepseek-reasoner\"],\"modelLabels\":{\"deepseek-chat\":\"DeepSeek Chat\"}}}"
ask "$preview"
check "preview" "$expected" "$(without_id "$answer")"
case "$answer" in *sk-driver-secret*) check "preview hides the key" "no key" "$answer" ;; esac
plan=$(field planId "$answer")
check "preview wrote nothing" "$original" "$(cd "$H" && find . -type f | sort | xargs sha256sum)"

# While the harness saves its configuration, the apply stops before any backup.
printf '999\n' > "$H/profiles/headless/cordis.patch.yml.lock"
ask "{\"operation\":\"connection_apply\",\"payload\":{\"planId\":\"$plan\"}}"
check "apply while the harness holds a lock" '{"error":"operation_busy: DeepSeek Harness is saving this configuration"}' "$answer"
check "no backup made" "" "$(ls "$tmp/data/native-backups" 2>/dev/null)"
check "only the harness's lock file is left" "$H/profiles/headless/cordis.patch.yml.lock " "$(locks_left)"
rm "$H/profiles/headless/cordis.patch.yml.lock"

ask "{\"operation\":\"connection_apply\",\"payload\":{\"planId\":\"$plan\"}}"
backup=$(field backupId "$answer")
case "$answer" in
  '{"ok":'*'"changedFiles":4'*) ;;
  *) check "apply" '{"ok":{…"changedFiles":4…}}' "$answer" ;;
esac
check "no lock file after the apply" "" "$(locks_left)"
check "the key is stored" "version: 1
refs:
  GITHUB_TOKEN: gh-fixture
  ZEPTU_DSH_API_KEY: sk-driver-secret
records: {}" "$(cat "$H/.credentials.yaml")"
check "headless profile" "- id: tools
  enabled:
  - shell
- id: llm-pi-ai
  config:
    providers:
      zeptu:
        displayName: Zeptu
        apiKeyEnv: ZEPTU_DSH_API_KEY
        api: openai-completions
        baseURL: $(sed -n 's/.*baseURL: //p' "$H/profiles/web/cordis.patch.yml")
        models:
        - id: deepseek-chat
          name: DeepSeek Chat
        - id: deepseek-reasoner
- disabled: false
  id: credentials" "$(cat "$H/profiles/headless/cordis.patch.yml")"
case "$(sed -n 's/.*baseURL: //p' "$H/profiles/web/cordis.patch.yml")" in
  https://*/v1) ;;
  *) check "base URL of the OpenAI protocol" "https://…/v1" "$(sed -n 's/.*baseURL: //p' "$H/profiles/web/cordis.patch.yml")" ;;
esac

# The same preview again has nothing to change; its apply is refused.
ask "$preview"
check "second preview" '"changes":[]' "$(printf '%s' "$answer" | grep -o '"changes":\[\]')"
ask "{\"operation\":\"connection_apply\",\"payload\":{\"planId\":\"$(field planId "$answer")\"}}"
check "empty apply" '{"error":"empty_import: No changes to apply"}' "$answer"
check "no lock file after the refused apply" "" "$(locks_left)"

# The user adds an item to the web profile; the restore takes the route out and keeps the item.
printf -- '- id: added\n  value: 1\n' >> "$H/profiles/web/cordis.patch.yml"
printf '1\n' > "$H/.credentials.yaml.lock"
ask "{\"operation\":\"connection_restore\",\"payload\":{\"backupId\":\"$backup\"}}"
check "restore while the harness holds a lock" '{"error":"operation_busy: DeepSeek Harness is saving this configuration"}' "$answer"
rm "$H/.credentials.yaml.lock"
ask "{\"operation\":\"connection_restore\",\"payload\":{\"backupId\":\"$backup\"}}"
check "restore" "{\"ok\":{\"backupId\":\"$backup\",\"restartRequired\":true,\"restored\":true,\"stats\":{\"candidateSessions\":0,\"changedFiles\":4,\"scannedFiles\":0,\"skippedFiles\":0,\"sqliteRows\":0}}}" "$answer"
check "web profile merged" "$web_before
- id: added
  value: 1" "$(cat "$H/profiles/web/cordis.patch.yml")"
check "credential file put back" "$credentials_before" "$(cat "$H/.credentials.yaml")"
check "desktop profile that the connection created is gone" "no" "$([ -e "$H/profiles/desktop/cordis.patch.yml" ] && echo yes || echo no)"
check "headless profile put back" "$(cat "$fixture/home/profiles/headless/cordis.patch.yml")" "$(cat "$H/profiles/headless/cordis.patch.yml")"
check "no lock file after the restore" "" "$(locks_left)"

exec 3>&-
wait "$pid"
check "harness exit status" 0 "$?"

# In a build with fault points: the lock files exist while the apply writes, and a failed write rolls
# the change back without leaving one behind.
H="$tmp/home2"
cp -R "$fixture/home" "$H"
original=$(cd "$H" && find . -type f | sort | xargs sha256sum)
preview="{\"operation\":\"connection_preview\",\"payload\":{\"agentId\":\"deepseek-harness\",\"home\":\"$H\",\"apiKey\":\"sk-driver-secret\",\"model\":\"deepseek-chat\"}}"
ZEPTU_FAULT_PAUSE=apply_file_write:0 ZEPTU_FAULT_REACHED="$tmp/reached" ZEPTU_FAULT_RELEASE="$tmp/release" \
  ZEPTU_FAULT_FAIL=apply_file_written:1 \
  "$driver" local --data-dir "$tmp/data" --platform "$tmp/platform.json" < "$tmp/in" > "$tmp/out" &
pid=$!
exec 3> "$tmp/in" 4< "$tmp/out"
ask "$preview"
plan=$(field planId "$answer")
printf '{"operation":"connection_apply","payload":{"planId":"%s"}}\n' "$plan" >&3
# The answer is read in the background, so that the wait below ends at the pause point or, in a build
# without fault points, at the answer, however slowly a loaded machine gets there. A fixed wait that runs
# out before the pause point is reached would leave the apply paused for the point's 30 seconds.
( IFS= read -r line <&4; printf '%s\n' "$line" > "$tmp/answer.part"; mv "$tmp/answer.part" "$tmp/answer" ) &
reader=$!
waited=0
while [ ! -e "$tmp/reached" ] && [ ! -e "$tmp/answer" ] && [ "$waited" -lt 250 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
if [ -e "$tmp/reached" ]; then
  check "lock files while the apply writes" "$H/.credentials.yaml.lock $H/cordis.patch.yml.lock $H/profiles/desktop/cordis.patch.yml.lock $H/profiles/headless/cordis.patch.yml.lock $H/profiles/web/cordis.patch.yml.lock " "$(locks_left)"
  touch "$tmp/release"
  wait "$reader"
  answer=$(cat "$tmp/answer")
  check "apply with a failed write" '{"error":"operation_rolled_back: write_failed: Injected fault at apply_file_written; backupId=' "${answer%%backupId=*}backupId="
  check "no lock file after the rollback" "" "$(locks_left)"
  check "rollback restored every file" "$original" "$(cd "$H" && find . -type f | sort | xargs sha256sum)"
else
  wait "$reader"
  echo "fault points are not compiled in; the rollback checks are skipped"
fi
exec 3>&-
wait "$pid"
check "second harness exit status" 0 "$?"

[ "$status" -eq 0 ] && echo "harness connection through the test harness: all checks passed"
exit $status
