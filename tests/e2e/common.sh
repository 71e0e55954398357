# Shared harness of the end-to-end scenarios. A scenario is a bash script
# that sources this file, runs the built kmr against the local emulator and
# checks what kmr printed and its exit status.
#
# Sourcing it:
#   - skips the scenario (exit 77) unless KMR and KMR_EMULATOR name the
#     binaries (CTest sets both);
#   - makes a temporary directory $E2E_DIR with HOME inside it (real
#     credentials are never touched) and an empty project directory
#     $PROJECT_DIR;
#   - starts the emulator with --auto-approve over KMR_E2E_SCHEME (http, the
#     default, or https, which also exports SSL_CERT_FILE with its CA), and
#     exports KMR_API_URL and KMR_AUTH_URL to its base URL ($EMU_URL);
#     KMR_E2E_URL_HOST names the host in its URLs (127.0.0.1 by default);
#     set KMR_E2E_NO_START=1 before sourcing to start it yourself;
#   - stops the emulator and removes $E2E_DIR on every exit; a scenario
#     whose emulator does not exit with status 0, or that leaves a process
#     running from $E2E_DIR, then fails. A scenario that sets an EXIT trap
#     of its own ends it with `e2e_cleanup STATUS`.
#
# Helpers:
#   start_emulator [flags]        (re)start with --auto-approve plus flags
#   start_emulator_manual [flags] (re)start without --auto-approve
#   stop_emulator                 SIGTERM, wait; its exit status in $EMU_STATUS
#   run_kmr args...               run kmr in the current directory; stdout,
#                                 stderr and the exit status land in $OUT,
#                                 $ERR and $STATUS (final line feeds dropped)
#   start_kmr args... / stop_kmr [signal]
#                                 run kmr in the background, then send it a
#                                 signal (INT by default) and collect as above
#   expect_status N, expect_out TEXT, expect_err TEXT
#                                 exact comparisons (a diff on failure)
#   expect_out_match ERE, expect_err_match ERE
#                                 the whole output matches the pattern
#   emu_get PATH, emu_post PATH [JSON]
#                                 curl the emulator (control API included);
#                                 print the body, fail on a status of 400 or more
#   emu_curl curl-args...         plain curl with the emulator's CA trusted
#   json_field KEY...             from JSON on stdin, the value at that path
#                                 (strings raw, other values as JSON);
#                                 $E2E_PYTHON runs Python for other checks
#   journal_requests              "METHOD target" per request the emulator
#                                 has seen since the last journal_reset
#   count_requests METHOD PREFIX  how many of those start so
#   journal_reset                 empty the emulator's journal
#   masked_out                    $OUT with the log times as HH:MM:SS.mmm
#   login_and_link [link flags]   kmr login and kmr link in $PROJECT_DIR
#   fail MESSAGE                  end the scenario as failed

set -euo pipefail

if [ -z "${KMR:-}" ] || [ -z "${KMR_EMULATOR:-}" ]; then
  echo "skipped: KMR and KMR_EMULATOR must name the built kmr and emulator" >&2
  exit 77
fi
KMR_E2E_SCHEME=${KMR_E2E_SCHEME:-http}
case "$KMR_E2E_SCHEME" in
  http | https) ;;
  *) echo "KMR_E2E_SCHEME must be http or https, not $KMR_E2E_SCHEME" >&2; exit 2 ;;
esac
# How long one kmr command may run before the scenario gives up on it.
KMR_E2E_TIMEOUT=${KMR_E2E_TIMEOUT:-60}
# The system's Python for JSON: version-manager shims on PATH can take
# seconds to start.
if [ -z "${E2E_PYTHON:-}" ]; then
  E2E_PYTHON=python3
  [ -x /usr/bin/python3 ] && E2E_PYTHON=/usr/bin/python3
fi

E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kmr-e2e.XXXXXX")
export HOME="$E2E_DIR/home"
unset XDG_CACHE_HOME
PROJECT_DIR="$E2E_DIR/project"
mkdir -p "$HOME" "$PROJECT_DIR"
EMU_PID=""
EMU_URL=""
EMU_STATUS=""
KMR_PID=""
OUT=""
ERR=""
STATUS=0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

stop_emulator() {
  EMU_STATUS=""
  if [ -n "$EMU_PID" ]; then
    kill -TERM "$EMU_PID" 2>/dev/null || true
    EMU_STATUS=0
    wait "$EMU_PID" 2>/dev/null || EMU_STATUS=$?
    EMU_PID=""
  fi
}

# Ends the scenario with status $1 (default: that of the last command),
# stopping whatever it started first.
e2e_cleanup() {
  local status=${1:-$?}
  trap - EXIT INT TERM
  if [ -n "$KMR_PID" ]; then
    kill -KILL "$KMR_PID" 2>/dev/null || true
    wait "$KMR_PID" 2>/dev/null || true
  fi
  stop_emulator
  # An emulator that crashed or failed its own checks fails the scenario.
  if [ "$status" -eq 0 ] && [ -n "$EMU_STATUS" ] && [ "$EMU_STATUS" -ne 0 ]; then
    echo "FAIL: the emulator exited with status $EMU_STATUS" >&2
    status=1
  fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -s "$E2E_DIR/emulator.log" ]; then
    echo "--- emulator log (last lines) ---" >&2
    tail -n 20 "$E2E_DIR/emulator.log" >&2
  fi
  # Anything still running from this scenario's directory (an emulator or
  # peer started where the harness did not see it) is stopped, and fails
  # the scenario.
  local left
  left=$(pgrep -f -- "$E2E_DIR/" || true)
  if [ -n "$left" ]; then
    echo "FAIL: processes left behind: $(ps -o args= -p "${left//$'\n'/,}" || true)" >&2
    kill -KILL $left 2>/dev/null || true
    if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
      status=1
    fi
  fi
  rm -rf "$E2E_DIR"
  exit "$status"
}
trap e2e_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_emulator_manual() {
  stop_emulator
  local url_file="$E2E_DIR/emulator.url"
  local args=(--port 0 --url-file "$url_file")
  rm -f "$url_file"
  if [ -n "${KMR_E2E_URL_HOST:-}" ]; then
    args+=(--url-host "$KMR_E2E_URL_HOST")
  fi
  if [ "$KMR_E2E_SCHEME" = https ]; then
    args+=(--tls --ca-file "$E2E_DIR/ca.pem")
    export SSL_CERT_FILE="$E2E_DIR/ca.pem"
  fi
  "$KMR_EMULATOR" "${args[@]}" "$@" >>"$E2E_DIR/emulator.log" 2>&1 &
  EMU_PID=$!
  local tries
  for tries in $(seq 200); do
    [ -s "$url_file" ] && break
    if ! kill -0 "$EMU_PID" 2>/dev/null; then
      EMU_PID=""
      cat "$E2E_DIR/emulator.log" >&2
      fail "the emulator did not start"
    fi
    sleep 0.05
  done
  [ -s "$url_file" ] || fail "the emulator wrote no URL within 10 seconds"
  EMU_URL=$(head -n 1 "$url_file")
  export KMR_API_URL="$EMU_URL" KMR_AUTH_URL="$EMU_URL"
}

start_emulator() {
  start_emulator_manual --auto-approve "$@"
}

collect_kmr() {
  OUT=$(cat "$E2E_DIR/kmr.out")
  ERR=$(cat "$E2E_DIR/kmr.err")
}

run_kmr() {
  STATUS=0
  timeout -k 5 "$KMR_E2E_TIMEOUT" "$KMR" "$@" >"$E2E_DIR/kmr.out" \
    2>"$E2E_DIR/kmr.err" </dev/null || STATUS=$?
  collect_kmr
}

start_kmr() {
  # Emptied here, not by the background shell's redirection, so that nobody
  # waiting for output can read the previous run's.
  : >"$E2E_DIR/kmr.out"
  : >"$E2E_DIR/kmr.err"
  "$KMR" "$@" >"$E2E_DIR/kmr.out" 2>"$E2E_DIR/kmr.err" </dev/null &
  KMR_PID=$!
}

stop_kmr() {
  [ -n "$KMR_PID" ] || fail "stop_kmr without start_kmr"
  kill -"${1:-INT}" "$KMR_PID" 2>/dev/null || true
  STATUS=0
  wait "$KMR_PID" || STATUS=$?
  KMR_PID=""
  collect_kmr
}

show_kmr() {
  printf -- '--- status %s\n--- stdout\n%s\n--- stderr\n%s\n' "$STATUS" "$OUT" "$ERR" >&2
}

expect_status() {
  if [ "$STATUS" != "$1" ]; then
    show_kmr
    fail "exit status $STATUS, want $1"
  fi
}

expect_text() { # name actual want
  if [ "$2" != "$3" ]; then
    echo "--- $1 differs (- want, + got)" >&2
    diff -u <(printf '%s\n' "$3") <(printf '%s\n' "$2") | tail -n +3 >&2 || true
    fail "unexpected $1"
  fi
}

expect_out() { expect_text stdout "$OUT" "$1"; }
expect_err() { expect_text stderr "$ERR" "$1"; }

expect_match() { # name actual ERE
  if ! [[ "$2" =~ ^($3)$ ]]; then
    printf -- '--- %s\n%s\n--- does not match\n%s\n' "$1" "$2" "$3" >&2
    fail "unexpected $1"
  fi
}

expect_out_match() { expect_match stdout "$OUT" "$1"; }
expect_err_match() { expect_match stderr "$ERR" "$1"; }

emu_curl() {
  local tls=()
  if [ "$KMR_E2E_SCHEME" = https ]; then
    tls=(--cacert "$SSL_CERT_FILE")
  fi
  curl -sS --noproxy '*' --max-time 30 "${tls[@]}" "$@"
}

emu_get() {
  emu_curl --fail-with-body "$EMU_URL$1"
}

emu_post() {
  emu_curl --fail-with-body -X POST -H 'Content-Type: application/json' \
    --data-binary "${2:-}" "$EMU_URL$1"
}

json_field() {
  "$E2E_PYTHON" -c '
import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1:]:
    value = value[int(key)] if isinstance(value, list) else value[key]
print(value if isinstance(value, str) else json.dumps(value))
' "$@"
}

journal_reset() { emu_post /_emulator/journal/reset >/dev/null; }

journal_requests() {
  emu_get /_emulator/journal | "$E2E_PYTHON" -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    print(r["method"], r["target"])'
}

count_requests() {
  journal_requests | { grep -c "^$1 $2" || true; }
}

masked_out() {
  sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  /HH:MM:SS.mmm  /' <<<"$OUT"
}

login_and_link() {
  local here=$PWD
  cd "$PROJECT_DIR"
  run_kmr login
  expect_status 0
  run_kmr link "$@"
  expect_status 0
  cd "$here"
}

if [ "${KMR_E2E_NO_START:-}" != 1 ]; then
  start_emulator
fi
