#!/usr/bin/env bash
# The live progress line: with standard error on a terminal, a deploy shows
# one line of how far the uploads got, redrawn in place and erased before
# every line of standard output, so that the screen ends up holding exactly
# the output of a run without it. With standard error on a file nothing of
# it appears anywhere, and standard output stays as it is.
source "$(dirname "$0")/common.sh"

cd "$PROJECT_DIR"
login_and_link --name progress
python3 - <<'EOF'
import os
for i in range(48):
    with open("page%02d.html" % i, "w") as f:
        f.write("<p>page %d</p>\n" % i * 40)
EOF
# Each upload takes a while, so the uploads last several redraws.
emu_post /_emulator/faults '{"kind":"delay","method":"PUT","ms":100,"count":0}' >/dev/null

# Runs kmr on a new pseudo-terminal as standard output and, unless
# STDERR_FILE names a file, standard error. Writes what reached the
# terminal, byte for byte, to $E2E_DIR/pty.raw; sets STATUS.
run_on_pty() {
  STATUS=0
  STDERR_FILE=${STDERR_FILE:-} timeout -k 5 "$KMR_E2E_TIMEOUT" \
    "$E2E_PYTHON" - "$E2E_DIR/pty.raw" "$KMR" "$@" <<'EOF' || STATUS=$?
import os, pty, subprocess, sys
raw, argv = sys.argv[1], sys.argv[2:]
master, slave = pty.openpty()
err = open(os.environ["STDERR_FILE"], "wb") if os.environ["STDERR_FILE"] else slave
kmr = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=err)
os.close(slave)
data = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:  # the terminal is closed once kmr is gone
        break
    if not chunk:
        break
    data += chunk
open(raw, "wb").write(data)
sys.exit(kmr.wait())
EOF
}

# What the terminal shows at the end: carriage return, line feed and
# "erase to the end of the line" applied to what reached it.
screen() {
  "$E2E_PYTHON" - "$E2E_DIR/pty.raw" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read().decode()
lines, line, col = [], [], 0
for token in re.findall(r"\x1b\[K|\r|\n|[^\r\n\x1b]|\x1b", data):
    if token == "\r":
        col = 0
    elif token == "\n":
        lines.append("".join(line))
        line, col = [], 0
    elif token == "\x1b[K":
        del line[col:]
    else:
        line[col:col + 1] = [token]
        col += 1
if line:
    lines.append("".join(line))
print("\n".join(lines))
EOF
}

# The bytes that are neither a drawing of the live line nor its erasing.
without_live_line() {
  "$E2E_PYTHON" - "$E2E_DIR/pty.raw" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read().decode()
live = re.compile(r"\r(hashing|uploading): [0-9a-zA-Z ./,]*\x1b\[K|\r\x1b\[K")
sys.stdout.write(live.sub("", data).replace("\r\n", "\n"))
EOF
}

ready_line="preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"

# Standard error on the terminal: the live line is drawn, and erased.
run_on_pty deploy --prebuilt
expect_status 0
raw=$(cat -v "$E2E_DIR/pty.raw")
grep -q 'uploading: [0-9]*/48 files, .*/s\^\[\[K' <<<"$raw" ||
  fail "no live line of the uploads reached the terminal: $raw"
OUT=$(screen)
expect_out_match "hashed 48 files
uploaded 48 new files, 0 already stored
$ready_line"
OUT=$(without_live_line)
expect_out_match "hashed 48 files
uploaded 48 new files, 0 already stored
$ready_line"

# Standard error in a file: nothing but the output, on either stream.
emu_post /_emulator/storage/drop >/dev/null
STDERR_FILE="$E2E_DIR/stderr.txt" run_on_pty deploy --prebuilt
expect_status 0
[ ! -s "$E2E_DIR/stderr.txt" ] ||
  fail "standard error got: $(cat -v "$E2E_DIR/stderr.txt")"
OUT=$(tr -d '\r' <"$E2E_DIR/pty.raw")
expect_out_match "hashed 48 files
uploaded 48 new files, 0 already stored
$ready_line"

# A failed upload: the line is gone before the error line.
emu_post /_emulator/storage/drop >/dev/null
emu_post /_emulator/faults/reset >/dev/null
emu_post /_emulator/faults '{"kind":"status","method":"PUT","status":403,"count":0}' >/dev/null
run_on_pty deploy --prebuilt
expect_status 1
OUT=$(screen)
expect_out_match "hashed 48 files
error: uploading [^
]+: api error 403: [^
]+"

echo ok
