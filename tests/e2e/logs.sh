#!/usr/bin/env bash
# Looking at deployments as a user does: kmr ls, kmr logs (build log, by short
# and full id, across a dropped stream, of a failed build), kmr logs --runtime,
# kmr promote, their usage errors, and Ctrl+C while following either log.
KMR_E2E_NO_START=1
source "$(dirname "$0")/common.sh"
start_emulator --build-ms 300 --runtime-interval-ms 100

cd "$PROJECT_DIR"
login_and_link --name site
key=$(json_field key <"$HOME/.config/kelmora/auth.json")
project=$(json_field project_id <.kelmora/project.json)

# The project's deployments as the service lists them: "short full" lines.
deployments() {
  emu_curl -H "Authorization: Bearer $key" \
    "$EMU_URL/v1/projects/$project/deployments" | python3 -c '
import json, sys
for d in json.load(sys.stdin):
    print(d["short_id"], d["id"])'
}
full_id() { deployments | awk -v s="$1" '$1 == s { print $2; exit }'; }
build_log="HH:MM:SS.mmm  Cloning 2 source files
HH:MM:SS.mmm  Installing dependencies
HH:MM:SS.mmm  Running the build command
HH:MM:SS.mmm  Build finished: 2 files"

printf '<h1>Hello</h1>\n' >index.html
printf 'console.log("hi")\n' >app.js

# Nothing deployed yet: the header alone; words after ls are ignored.
run_kmr ls extra --words
expect_status 0
expect_err ""
expect_out "ID  TARGET  STATUS  URL"

run_kmr deploy
expect_status 0
first=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
run_kmr deploy --prebuilt
expect_status 0
second=$(deployments | awk -v f="$first" '$1 != f { print $1; exit }')
[[ "$first" =~ ^[0-9a-z]{7}$ && "$second" =~ ^[0-9a-z]{7}$ ]] ||
  fail "short ids: '$first' '$second'"
first_full=$(full_id "$first")

# The table in the service's order, columns as wide as their widest cell.
want_table="ID       TARGET   STATUS  URL"
while read -r short _; do
  want_table+=$'\n'"$short  preview  ready   $EMU_URL/d/$short/"
done < <(deployments)
run_kmr ls
expect_status 0
expect_err ""
expect_out "$want_table"

# The build log by short id and by full id; a log always ends with status 0.
for id in "$first" "$first_full"; do
  run_kmr logs "$id"
  expect_status 0
  expect_err ""
  expect_text stdout "$(masked_out)" "$build_log"
done

# A stream that breaks off after two events is resumed after the last line.
emu_post /_emulator/faults \
  "{\"kind\":\"drop_stream\",\"path\":\"/v1/deployments/$first_full/logs\",\"after\":4}" >/dev/null
journal_reset
run_kmr logs "$first_full"
expect_status 0
expect_text stdout "$(masked_out)" "$build_log"
targets=$(emu_get /_emulator/journal | python3 -c '
import json, sys
print(" ".join(r["target"].split("/")[-1] for r in json.load(sys.stdin)["requests"]))')
[ "$targets" = "logs logs?from=2" ] || fail "stream requests: $targets"

# A failed build still ends `kmr logs` well.
emu_post /_emulator/faults '{"kind":"fail_build"}' >/dev/null
run_kmr deploy
expect_status 1
expect_err "error: deployment failed"
failed=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
run_kmr logs "$failed"
expect_status 0
expect_err ""

# Usage errors come before anything else.
run_kmr logs
expect_status 1
expect_err "error: usage: kmr logs [--runtime [--tail N]] <deployment id>"
run_kmr logs "$first" --runtime
expect_status 1
expect_err "error: usage: kmr logs [--runtime [--tail N]] <deployment id>"
run_kmr logs nope
expect_status 1
expect_err 'error: no deployment "nope" in this project'
run_kmr logs 01ABCDEFGHJKMNPQRSTVWXYZ00
expect_status 1
expect_err "error: api error 404: 404 Not Found"

# What the application prints, starting with the last two lines, until
# Ctrl+C: then quietly, with status 0.
journal_reset
start_kmr logs --runtime --tail 2 "$first"
for _ in $(seq 200); do
  [ "$(wc -l <"$E2E_DIR/kmr.out")" -ge 5 ] && break
  sleep 0.05
done
stop_kmr INT
expect_status 0
expect_err ""
line='[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  (Listening on port 8080|GET /[a-z./]* 200 [0-9]+ms)'
expect_out_match "($line
){4,}$line"
first_target=$(emu_get /_emulator/journal | python3 -c '
import json, sys
print([r["target"] for r in json.load(sys.stdin)["requests"] if "runtime-logs" in r["target"]][0])')
[ "$first_target" = "/v1/deployments/$first_full/runtime-logs?tail=2" ] ||
  fail "runtime request: $first_target"

# Ctrl+C while following a build log is an error of its own.
emu_post /_emulator/faults \
  "{\"kind\":\"hang\",\"path\":\"/v1/deployments/$first_full/logs\"}" >/dev/null
emu_post /_emulator/journal/reset >/dev/null
start_kmr logs "$first"
# Interrupted once the stream is open (a slow start must not turn this into
# an interrupted lookup).
for _ in $(seq 200); do
  emu_get /_emulator/journal | grep -q "/v1/deployments/$first_full/logs" && break
  sleep 0.05
done
sleep 0.2
stop_kmr INT
expect_status 1
expect_out ""
expect_err "error: context canceled"
emu_post /_emulator/faults/reset >/dev/null

# Promote by short id; the message names the deployment the service returned.
run_kmr promote "$second"
expect_status 0
expect_err ""
expect_out "Production now points at $second"
run_kmr promote
expect_status 1
expect_err "error: usage: kmr promote <deployment id>"
run_kmr promote "$first" "$second"
expect_status 1
expect_err "error: usage: kmr promote <deployment id>"
run_kmr promote --help
expect_status 1
expect_err 'error: no deployment "--help" in this project'
echo ok
