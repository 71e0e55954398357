#!/usr/bin/env bash
# Two journeys through a troubled build log: a stream that drops twice and is
# resumed each time after the last line printed, so the log appears once and
# whole; and a second Ctrl+C while a cancelled kmr logs is still winding down,
# which must not end the process early.
KMR_E2E_NO_START=1
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"
start_emulator --build-ms 300

cd "$PROJECT_DIR"
login_and_link --name journeys
printf '<h1>Hello</h1>\n' >index.html
printf 'console.log("hi")\n' >app.js
run_kmr deploy
expect_status 0
short=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
[ -n "$short" ] || fail "no queued line in: $OUT"

# The whole log, read without faults.
run_kmr logs "$short"
expect_status 0
whole=$(masked_out)
[ "$(grep -c '^HH:MM:SS.mmm  ' <<<"$whole")" -ge 3 ] || fail "a short build log: $whole"

# Two drops after three events each (the first connection also carries two
# status events): three connections, the later two resuming
# from the id of the last line printed before their drop.
fault '{"kind":"drop_stream","path":"/v1/deployments/","after":3,"count":2}'
journal_reset
run_kmr logs "$short"
expect_status 0
expect_err ""
expect_text "build log" "$(masked_out)" "$whole"
logs_requests=$(journal_requests | grep '^GET /v1/deployments/.*/logs' || true)
[ "$(wc -l <<<"$logs_requests")" = 3 ] || fail "want three connections: $logs_requests"
[ "$(grep -c 'from=' <<<"$logs_requests")" = 2 ] ||
  fail "the second and third connections must resume: $logs_requests"
[[ "$(sed -n 1p <<<"$logs_requests")" != *from=* ]] ||
  fail "the first connection must not resume: $logs_requests"

# Every connection breaks at once, so kmr sleeps between them. The first
# Ctrl+C cancels; a second one during the same sleep is absorbed, and kmr
# still ends through its own error path.
calm
fault '{"kind":"drop_stream","path":"/v1/deployments/","after":0,"count":0}'
journal_reset
start_kmr logs "$short"
wait_for_request GET /v1/deployments/
kill -INT "$KMR_PID"
sleep 0.3
stop_kmr INT
expect_status 1
expect_err "error: context canceled"
expect_out ""
