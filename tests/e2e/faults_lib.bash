# Helpers of the fault and security scenarios, sourced after common.sh (the
# .bash name keeps CTest from running this file as a scenario).
#
#   fault JSON                  add a fault (or an array of them)
#   calm                        remove every fault
#   storm METHOD PATH [STATUS]  every request to PATH answers STATUS (503)
#                               with {"error": "storm over PATH"}
#   wait_for_out ERE [SECONDS]  until the background kmr's stdout matches
#   wait_for_request METHOD PREFIX [SECONDS]
#                               until the emulator has seen such a request
#   start_peer MODE ARGS...     tests/e2e/faults_peer.py; sets PEER_PORT
#   stop_peer
#   tree_digest DIR             one line per file: its SHA-256 and path
#   whole_uploads HASH          the PUTs of HASH since the last journal_reset
#                               whose whole body (Content-Length) arrived

FAULTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEER_PID=""

fault() { emu_post /_emulator/faults "$1" >/dev/null; }
calm() { emu_post /_emulator/faults/reset >/dev/null; }

storm() {
  fault "{\"kind\":\"status\",\"method\":\"$1\",\"path\":\"$2\",\"status\":${3:-503},\"error\":\"storm over $2\",\"count\":0}"
}

wait_for_out() {
  local deadline=$((SECONDS + ${2:-20}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if grep -Eq "$1" "$E2E_DIR/kmr.out" 2>/dev/null; then
      return
    fi
    sleep 0.05
  done
  cat "$E2E_DIR/kmr.out" "$E2E_DIR/kmr.err" >&2 || true
  fail "kmr printed nothing matching $1 within ${2:-20} seconds"
}

wait_for_request() {
  local deadline=$((SECONDS + ${3:-20}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$(count_requests "$1" "$2")" -gt 0 ]; then
      return
    fi
    sleep 0.05
  done
  fail "no $1 $2 reached the emulator within ${3:-20} seconds"
}

start_peer() {
  local port_file="$E2E_DIR/peer.port"
  rm -f "$port_file"
  python3 "$FAULTS_DIR/faults_peer.py" "$1" "$port_file" "${@:2}" \
    >>"$E2E_DIR/peer.log" 2>&1 &
  PEER_PID=$!
  local tries
  for tries in $(seq 200); do
    [ -s "$port_file" ] && break
    sleep 0.05
  done
  [ -s "$port_file" ] || fail "the peer did not start"
  PEER_PORT=$(cat "$port_file")
}

stop_peer() {
  if [ -n "$PEER_PID" ]; then
    kill "$PEER_PID" 2>/dev/null || true
    wait "$PEER_PID" 2>/dev/null || true
    PEER_PID=""
  fi
}

tree_digest() {
  (cd "$1" && find . -type f ! -path './.kelmora/*' -print0 | sort -z |
    xargs -0 -r sha256sum)
}

# The peer goes with the rest of the scenario, whatever the way out.
# (The status is passed on as an argument: under `set -e` a command that
# fails inside the trap would end the shell before the clean-up.)
trap 'faults_status=$?; stop_peer; e2e_cleanup "$faults_status"' EXIT

whole_uploads() {
  emu_get /_emulator/journal | "$E2E_PYTHON" -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    length = r["headers"].get("content-length")
    if (r["method"] == "PUT" and sys.argv[1] in r["target"] and
            length is not None and r["body_length"] == int(length)):
        print(r["method"], r["target"])' "$1"
}
