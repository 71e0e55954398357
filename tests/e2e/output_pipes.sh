#!/usr/bin/env bash
# Output that goes nowhere. A standard stream whose reader has gone does not
# end kmr: every command runs to its own end with its own status (ls reports
# its table's failed write as its error). Standard descriptors that are closed
# at start are opened on /dev/null, so no file or connection kmr opens takes
# their place.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

# kmr with standard output and standard error of the given kinds (file, tty,
# gone, closed; see output_run.py); results as run_kmr leaves them.
run_kinds() { # out_kind err_kind args...
  rm -f "$E2E_DIR/kmr.out" "$E2E_DIR/kmr.err"
  touch "$E2E_DIR/kmr.out" "$E2E_DIR/kmr.err"
  STATUS=0
  timeout -k 5 "$KMR_E2E_TIMEOUT" "$E2E_PYTHON" "$FAULTS_DIR/output_run.py" \
    "$1" "$2" "$E2E_DIR/kmr.out" "$E2E_DIR/kmr.err" "$KMR" "${@:3}" || STATUS=$?
  collect_kmr
}

cd "$PROJECT_DIR"
login_and_link --name pipes
mkdir site
printf '<h1>pipes</h1>\n' >site/index.html
run_kmr deploy --prebuilt site
expect_status 0
short=$(sed -n 's|^preview deployment ready: .*/d/\([^/]*\)/$|\1|p' <<<"$OUT")
[ -n "$short" ] || fail "no short id in: $OUT"

# out kind | err kind | status | standard error | command
cases=(
  "gone|file|0||version"
  "file|gone|2||"
  "file|gone|2||nope"
  "gone|file|1|error: writing the table: write error|ls"
  "gone|file|0||logs $short"
  "gone|file|0||promote $short"
)
for c in "${cases[@]}"; do
  IFS='|' read -r out_kind err_kind want_status want_err command <<<"$c"
  echo "case: $c" >&2
  journal_reset
  # shellcheck disable=SC2086 # the command is split into its words
  run_kinds "$out_kind" "$err_kind" $command
  expect_status "$want_status"
  expect_err "$want_err"
done
# A deploy whose progress lines go nowhere still deploys.
journal_reset
run_kinds gone gone deploy --prebuilt site
expect_status 0
[ "$(count_requests POST /v1/projects/)" = 1 ] || fail "the deployment was not created"

# Closed descriptors: while ls waits for its reply, each one that was closed
# is /dev/null, not a file or socket kmr opened.
if [ -d /proc/self/fd ]; then
  for closed in "0" "1" "2" "1 2" "0 1 2"; do
    echo "closed: $closed" >&2
    calm
    fault '{"kind":"hang","method":"GET","path":"/v1/projects/"}'
    journal_reset
    redirections=""
    for fd in $closed; do redirections+=" $fd>&-"; done
    eval "\"\$KMR\" ls >\"\$E2E_DIR/kmr.out\" 2>\"\$E2E_DIR/kmr.err\" $redirections &"
    KMR_PID=$!
    wait_for_request GET /v1/projects/
    for fd in $closed; do
      target=$(readlink "/proc/$KMR_PID/fd/$fd" || true)
      [ "$target" = /dev/null ] || fail "descriptor $fd is ${target:-closed}, not /dev/null"
    done
    kill -INT "$KMR_PID"
    wait "$KMR_PID" || true
    KMR_PID=""
  done
fi
