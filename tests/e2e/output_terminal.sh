#!/usr/bin/env bash
# Values from the service and file names on a terminal: control characters in
# them are shown escaped (ls cells, link, promote and deploy lines, the
# sign-in prompt, error lines with service messages, reason phrases and file
# names), so none can clear the screen, set the title, write the clipboard,
# ring the bell, forge an ls row or reorder text (bidirectional controls).
# Log lines keep their colours, reset after a line that leaves them set.
# Written to a file, every byte stays as received. A status of 100,000 tabs
# formats like any other.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

# kmr with standard output and standard error of the given kinds (file or
# tty; see output_run.py); results as run_kmr leaves them.
run_kinds() { # out_kind err_kind args...
  rm -f "$E2E_DIR/kmr.out" "$E2E_DIR/kmr.err"
  STATUS=0
  timeout -k 5 "$KMR_E2E_TIMEOUT" "$E2E_PYTHON" "$FAULTS_DIR/output_run.py" \
    "$1" "$2" "$E2E_DIR/kmr.out" "$E2E_DIR/kmr.err" "$KMR" "${@:3}" || STATUS=$?
  collect_kmr
}

# The next METHOD request to PATH gets STATUS and the JSON that the Python
# expression EXPR makes of the hostile values v (a dict).
reply_once() { # method path status expr
  "$E2E_PYTHON" - "$@" "$clear" "$title" "$clip" "$c1" "$row" "$bidi" \
    >"$E2E_DIR/fault.json" <<'PY'
import json, sys
method, path, status, expr = sys.argv[1:5]
v = dict(zip(["clear", "title", "clip", "c1", "row", "bidi"], sys.argv[5:]))
print(json.dumps({"kind": "status", "method": method, "path": path,
                  "status": int(status), "body": json.dumps(eval(expr))}))
PY
  emu_curl --fail-with-body -X POST -H 'Content-Type: application/json' \
    --data-binary @"$E2E_DIR/fault.json" "$EMU_URL/_emulator/faults" >/dev/null
}

# Hostile values and how a terminal shows them.
clear=$'\e[2J\e[H'
clear_shown='\x1b[2J\x1b[H'
title=$'\e]0;owned\a'
title_shown='\x1b]0;owned\a'
clip=$'\e]52;c;cm0gLXJmIH4=\a'
clip_shown='\x1b]52;c;cm0gLXJmIH4=\a'
c1=$'\xc2\x9b2J\a'
c1_shown='\u009b2J\a'
row=$'x\nzz9\tproduction\tready\thttps://evil.example'
row_shown='x\nzz9\tproduction\tready\thttps://evil.example'
# Shows as "https://x/exe.jpg" where the override is obeyed.
bidi=$'https://x/\xe2\x80\xaegpj.exe \xe2\x81\xa6\xe2\x81\xa9'
bidi_shown='https://x/\u202egpj.exe \u2066\u2069'

cd "$PROJECT_DIR"
login_and_link --name terminal
id=01HZXAMPLEFULLDEPLOYMENT01

# ls: the row forged by a line feed and tabs in the URL stays in its cell.
ls_reply='[{"id": "'$id'", "short_id": v["clip"], "target": "preview",
           "status": v["title"], "url": v["row"]}]'
reply_once GET /v1/projects/ 200 "$ls_reply"
run_kinds tty tty ls
expect_status 0
expect_out "$(printf '%-26s%-9s%-16s%s\n' ID TARGET STATUS URL \
  "$clip_shown" preview "$title_shown" "$row_shown")"
reply_once GET /v1/projects/ 200 "$ls_reply"
run_kinds file file ls
expect_status 0
expect_out "$(printf '%-22s%-12s%-12s%s\n' ID TARGET STATUS URL \
  "$clip" preview "$title" x zz9 production ready https://evil.example)"

# A status of 100,000 tabs: on a terminal one escaped cell, elsewhere as many
# empty columns.
tabs_reply='[{"id": "'$id'", "short_id": "ab", "target": "t",
             "status": "\t" * 100000, "url": "u"}]'
for kind in tty file; do
  reply_once GET /v1/projects/ 200 "$tabs_reply"
  run_kinds "$kind" file ls
  expect_status 0
  expect_err ""
  [ "$(wc -l <<<"$OUT")" = 2 ] || fail "the table is not two lines"
  [[ "$OUT" == *u ]] || fail "the table does not end with the URL"
done

# promote: the short id the service returned.
reply_once POST /v1/deployments/ 200 '{"id": "'$id'", "short_id": v["c1"]}'
run_kinds tty tty promote "$id"
expect_status 0
expect_out "Production now points at $c1_shown"
reply_once POST /v1/deployments/ 200 '{"id": "'$id'", "short_id": v["c1"]}'
run_kinds file file promote "$id"
expect_out "Production now points at $c1"

# Bidirectional controls are shown escaped too.
reply_once POST /v1/deployments/ 200 '{"id": "'$id'", "short_id": v["bidi"]}'
run_kinds tty tty promote "$id"
expect_status 0
expect_out "Production now points at $bidi_shown"
reply_once POST /v1/deployments/ 200 '{"id": "'$id'", "short_id": v["bidi"]}'
run_kinds file file promote "$id"
expect_out "Production now points at $bidi"

# Log lines keep their colours, but a line that leaves colours or attributes
# set (here hidden text) is followed by a reset, so the next line and the
# shell prompt stay visible; bidirectional controls are escaped. Written to
# a file, every byte stays as received.
"$E2E_PYTHON" - "$id" "$bidi" >"$E2E_DIR/fault.json" <<'PY'
import json, sys
id, bidi = sys.argv[1:3]
lines = ["\x1b[1;31mbuild failed\x1b[8m", "\x1b[32mok\x1b[0m", bidi]
body = "".join("event: log\ndata: %s\nid: %d\n\n" % (json.dumps({"t": 0, "m": m}), n)
               for n, m in enumerate(lines, 1))
body += 'event: end\ndata: {"status": "failed"}\n\n'
print(json.dumps({"kind": "status", "method": "GET",
                  "path": "/v1/deployments/%s/logs" % id, "status": 200,
                  "body": body, "count": 2}))
PY
emu_curl --fail-with-body -X POST -H 'Content-Type: application/json' \
  --data-binary @"$E2E_DIR/fault.json" "$EMU_URL/_emulator/faults" >/dev/null
run_kinds tty tty logs "$id"
expect_status 0
expect_text stdout "$(masked_out)" "HH:MM:SS.mmm  "$'\e[1;31mbuild failed\e[8m\e[0m'"
HH:MM:SS.mmm  "$'\e[32mok\e[0m'"
HH:MM:SS.mmm  $bidi_shown"
run_kinds file file logs "$id"
expect_status 0
expect_text stdout "$(masked_out)" "HH:MM:SS.mmm  "$'\e[1;31mbuild failed\e[8m'"
HH:MM:SS.mmm  "$'\e[32mok\e[0m'"
HH:MM:SS.mmm  $bidi"

# link: the new project's slug, then the values of the link file it wrote.
mkdir "$E2E_DIR/other" && cd "$E2E_DIR/other"
reply_once POST /v1/projects 200 '{"id": "p" + v["clear"], "slug": v["title"]}'
run_kinds tty tty link
expect_status 0
expect_out "Linked to new project $title_shown."
run_kinds tty tty link
expect_out "Already linked to $title_shown (p$clear_shown)."
run_kinds file file link
expect_out "Already linked to $title (p$clear)."
cd "$PROJECT_DIR"

# The sign-in prompt; the denied sign-in then saves nothing.
prompt_reply='{"device_code": "dc", "user_code": v["clear"],
               "verification_uri": "https://x.example/?" + v["clip"],
               "expires_in": 600, "interval": 1}'
for kind in tty file; do
  reply_once POST /api/auth/device/code 200 "$prompt_reply"
  reply_once POST /api/auth/device/token 400 '{"error": "access_denied"}'
  run_kinds "$kind" "$kind" login
  expect_status 1
  expect_err "error: login was denied"
  if [ "$kind" = tty ]; then
    shown_clip=$clip_shown shown_clear=$clear_shown
  else
    shown_clip=$clip shown_clear=$clear
  fi
  expect_out "Open https://x.example/?$shown_clip
and confirm the code: $shown_clear

Waiting for approval..."
done

# Error lines: the service's message, a file name.
reply_once GET /v1/projects/ 400 '{"error": v["row"]}'
run_kinds file tty ls
expect_status 1
expect_err "error: api error 400: $row_shown"
reply_once GET /v1/projects/ 400 '{"error": v["row"]}'
run_kinds tty file ls
expect_err "error: api error 400: $row"
run_kinds file tty deploy --prebuilt "no$title"
expect_status 1
expect_err "error: reading no$title_shown: lstat no$title_shown: no such file or directory"
run_kinds tty file deploy --prebuilt "no$title"
expect_err "error: reading no$title: lstat no$title: no such file or directory"
# The marks and separators that reorder or break a line are escaped too; on
# a terminal that does not read UTF-8, so is every character holding a byte
# 0x80 to 0x9F (a Latin-1 terminal takes the second byte of U+00DD as OSC).
reply_once GET /v1/projects/ 400 '{"error": "no\u200e\u200f\u061c\u2028\u2029"}'
run_kinds file tty ls
expect_err 'error: api error 400: no\u200e\u200f\u061c\u2028\u2029'
latin='{"error": "no\u00dd0;x\u00e9"}'
reply_once GET /v1/projects/ 400 "$latin"
LC_ALL=C run_kinds file tty ls
expect_err $'error: api error 400: no\\u00dd0;x\xc3\xa9'
reply_once GET /v1/projects/ 400 "$latin"
LC_ALL=C.UTF-8 run_kinds file tty ls
expect_err $'error: api error 400: no\xc3\x9d0;x\xc3\xa9'

# A reason phrase, from a peer that answers every request with it.
port_file="$E2E_DIR/peer.port"
"$E2E_PYTHON" "$FAULTS_DIR/output_peer.py" "$port_file" 502 \
  "Bad ${title}Gateway" '' >>"$E2E_DIR/peer.log" 2>&1 &
PEER_PID=$!
for _ in $(seq 200); do
  [ -s "$port_file" ] && break
  sleep 0.05
done
[ -s "$port_file" ] || fail "the peer did not start"
printf '{"api_url": "http://127.0.0.1:%s", "auth_url": "x", "key": "k"}' \
  "$(cat "$port_file")" >"$HOME/.config/kelmora/auth.json"
run_kinds file tty ls
expect_status 1
expect_err "error: api error 502: 502 Bad ${title_shown}Gateway"
run_kinds file file ls
expect_err "error: api error 502: 502 Bad ${title}Gateway"
