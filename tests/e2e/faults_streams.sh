#!/usr/bin/env bash
# Log streams that break: cut between events, ended in the middle of a line
# or of an event, a line of 2 MiB, and a stream that never holds. kmr prints
# no line it did not get whole, resumes after the last line it printed, and
# gives up with "log stream kept failing" after six connections.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

cd "$PROJECT_DIR"
login_and_link --name streams
printf '<h1>streams</h1>\n' >index.html
run_kmr deploy
expect_status 0
short=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
journal_reset
run_kmr logs "$short"
id=$(journal_requests | sed -n 's|^GET /v1/deployments/\([^/]*\)/logs$|\1|p')
[ "${#id}" = 26 ] || fail "no deployment id"
build_log=$(masked_out | sed -n '/^HH:MM:SS.mmm  /p')
[ "$(wc -l <<<"$build_log")" -ge 3 ] || fail "the build log is too short for these cases"
rest_of_log=$(sed 1d <<<"$build_log") # every line after the one with id 1

# A scripted reply (once) on the stream at PATH, its body read from stdin;
# then the real stream.
script_stream() { # path
  python3 -c 'import json, sys; print(json.dumps({"kind": "status",
    "method": "GET", "path": sys.argv[1], "status": 200,
    "body": sys.stdin.read()}))' "$1" >"$E2E_DIR/fault.json"
  emu_curl --fail-with-body -X POST -H 'Content-Type: application/json' \
    --data-binary @"$E2E_DIR/fault.json" "$EMU_URL/_emulator/faults" >/dev/null
}
first='event: log
data: {"t":1700000000123,"s":"stdout","m":"scripted first line"}
id: 1

'
expect_resumed_log() { # what the cut connection printed before the rest
  expect_status 0
  expect_err ""
  expect_text "build log" "$(masked_out)" "$1
$rest_of_log"
  [[ "$OUT" != *never* ]] || fail "a line that never arrived whole was printed"
  expect_text requests "$(journal_requests | grep '^GET /v1/deployments/')" \
    "GET /v1/deployments/$id/logs
GET /v1/deployments/$id/logs?from=1"
}

# Ended in the middle of a line.
printf '%sevent: log\ndata: {"t":1700000000124,"s":"stdout","m":"never printed' "$first" |
  script_stream "/v1/deployments/$id/logs"
journal_reset
run_kmr logs "$short"
expect_resumed_log "HH:MM:SS.mmm  scripted first line"

# Ended in the middle of an event: its closing blank line never came.
printf '%sevent: log\ndata: {"t":1700000000124,"s":"stdout","m":"never printed"}\nid: 2\n' "$first" |
  script_stream "/v1/deployments/$id/logs"
journal_reset
run_kmr logs "$short"
expect_resumed_log "HH:MM:SS.mmm  scripted first line"

# A line of 2 MiB ends that connection; nothing of it is printed.
{
  printf '%sevent: log\ndata: {"t":1,"m":"never ' "$first"
  head -c 2097152 /dev/zero | tr '\0' x
  printf '"}\n\n'
} | script_stream "/v1/deployments/$id/logs"
journal_reset
run_kmr logs "$short"
expect_resumed_log "HH:MM:SS.mmm  scripted first line"

# Cut between events (the connection closes without its last chunk) after
# two events: the log is printed once, whole, over two connections.
fault "{\"kind\":\"drop_stream\",\"path\":\"/v1/deployments/$id/logs\",\"after\":2}"
journal_reset
run_kmr logs "$short"
expect_status 0
expect_text "build log" "$(masked_out)" "$build_log"
[ "$(count_requests GET "/v1/deployments/$id/logs")" = 2 ] || fail "want two connections"

# The runtime log: cut in the middle of a line, resumed after the last line
# printed, followed until Ctrl+C (which ends it quietly).
printf '%sevent: log\ndata: {"t":1700000000124,"s":"stdout","m":"never printed' "$first" |
  script_stream "/v1/deployments/$id/runtime-logs"
journal_reset
start_kmr logs --runtime "$short"
wait_for_out 'scripted first line'
wait_for_request GET "/v1/deployments/$id/runtime-logs?from=1"
stop_kmr INT
expect_status 0
expect_err ""
[[ "$OUT" != *never* ]] || fail "a runtime line that never arrived whole was printed"
[ "$(head -n 1 <<<"$OUT" | cut -c13-)" = "  scripted first line" ] ||
  fail "the runtime log does not start with the scripted line"

# A stream that breaks at once, every time: six connections, 1+2+3+4+5
# seconds apart, then the error.
fault "{\"kind\":\"drop_stream\",\"path\":\"/v1/deployments/$id/logs\",\"after\":0,\"count\":0}"
journal_reset
run_kmr logs "$short"
expect_status 1
expect_out ""
expect_err_match "error: log stream kept failing: (Get \"[^\"]+\": )?unexpected EOF"
[ "$(count_requests GET "/v1/deployments/$id/logs")" = 6 ] || fail "want six connections"
