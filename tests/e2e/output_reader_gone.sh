#!/usr/bin/env bash
# A reader that stops reading: `kmr logs ID | head -n 1`. Once head has its
# line and has gone, kmr logs stops following (the runtime log has no end of
# its own, the build log here runs for half a minute) and ends with status 0
# and nothing on standard error. kmr deploy, whose output goes the same way,
# still follows its build to the end to learn the outcome.
KMR_E2E_NO_START=1
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"
start_emulator --build-ms 30000

# Longest a `kmr logs ... | head -n 1` may take; the logs followed here run
# for longer.
LIMIT=20

# Runs `kmr ARGS | head -n 1`, head's line in $OUT, kmr's standard error in
# $ERR, kmr's status in $STATUS and the seconds it took in $ELAPSED.
through_head() { # args...
  local start=$SECONDS
  STATUS=0
  timeout -k 5 "$KMR_E2E_TIMEOUT" bash -c \
    'err=$1; shift; "$@" 2>"$err" | head -n 1; exit "${PIPESTATUS[0]}"' \
    _ "$E2E_DIR/kmr.err" "$KMR" "$@" >"$E2E_DIR/kmr.out" </dev/null ||
    STATUS=$?
  ELAPSED=$((SECONDS - start))
  collect_kmr
}

expect_stopped_by_head() {
  expect_status 0
  expect_err ""
  [ -n "$OUT" ] || fail "head got no line"
  [ "$ELAPSED" -le "$LIMIT" ] || fail "kmr logs took $ELAPSED s after head had gone"
}

cd "$PROJECT_DIR"
login_and_link --name reader
mkdir site
printf '<h1>reader</h1>\n' >site/index.html
printf 'console.log("hi")\n' >site/app.js

# What the running application prints, through head.
run_kmr deploy --prebuilt site
expect_status 0
short=$(sed -n 's|^preview deployment ready: .*/d/\([^/]*\)/$|\1|p' <<<"$OUT")
[ -n "$short" ] || fail "no short id in: $OUT"
through_head logs --runtime "$short"
expect_stopped_by_head
[[ "$OUT" == *"Listening on port 8080" ]] || fail "unexpected first line: $OUT"

# A source deployment whose output goes to a reader that leaves after the
# first line; it builds for 30 seconds.
(
  "$KMR" deploy site 2>"$E2E_DIR/deploy.err" </dev/null | head -n 1 >"$E2E_DIR/deploy.out"
  echo "${PIPESTATUS[0]}" >"$E2E_DIR/deploy.status"
) &
DEPLOY_PID=$!
building=""
for _ in $(seq 400); do
  run_kmr ls
  building=$(awk '$3 == "queued" || $3 == "building" { print $1; exit }' <<<"$OUT")
  [ -n "$building" ] && break
  sleep 0.05
done
[ -n "$building" ] || fail "no deployment is building: $OUT"

# Its build log, through head.
through_head logs "$building"
expect_stopped_by_head

# The deploy followed its build to the end all the same.
wait "$DEPLOY_PID" || true
[ "$(cat "$E2E_DIR/deploy.status")" = 0 ] ||
  fail "kmr deploy ended with status $(cat "$E2E_DIR/deploy.status"): $(cat "$E2E_DIR/deploy.err")"
[ ! -s "$E2E_DIR/deploy.err" ] || fail "kmr deploy wrote: $(cat "$E2E_DIR/deploy.err")"
[ "$(cat "$E2E_DIR/deploy.out")" = "hashed 2 files" ] ||
  fail "head got: $(cat "$E2E_DIR/deploy.out")"
run_kmr ls
grep -q "^$building .* ready " <<<"$OUT" || fail "the deployment is not ready: $OUT"
