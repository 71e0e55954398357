#!/usr/bin/env bash
# The live progress line: with standard error on a terminal, a deploy shows
# one line of how far the uploads got, redrawn in place and erased before
# every line of standard output, so that the screen ends up holding exactly
# the output of a run without it. On a terminal of known width the line is
# cut to one column less, so it never wraps into a second row, and a resize
# is followed at the next drawing. With standard error on a file nothing of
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
# terminal, byte for byte, to $E2E_DIR/pty.raw; sets STATUS. PTY_COLUMNS
# gives the terminal a width (else it tells none); PTY_RESIZE_TO resizes it
# once the first drawing of the uploads has arrived, and the offset in
# pty.raw where that happened goes to pty.raw.resized.
run_on_pty() {
  STATUS=0
  STDERR_FILE=${STDERR_FILE:-} PTY_COLUMNS=${PTY_COLUMNS:-} \
    PTY_RESIZE_TO=${PTY_RESIZE_TO:-} timeout -k 5 "$KMR_E2E_TIMEOUT" \
    "$E2E_PYTHON" - "$E2E_DIR/pty.raw" "$KMR" "$@" <<'EOF' || STATUS=$?
import fcntl, os, pty, struct, subprocess, sys, termios
raw, argv = sys.argv[1], sys.argv[2:]
master, slave = pty.openpty()
def resize(columns):
    size = struct.pack("HHHH", 24, columns, 0, 0)
    fcntl.ioctl(master, termios.TIOCSWINSZ, size)
if os.environ["PTY_COLUMNS"]:
    resize(int(os.environ["PTY_COLUMNS"]))
resize_to = os.environ["PTY_RESIZE_TO"]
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
    if resize_to and b"\ruploading" in data:
        resize(int(resize_to))
        open(raw + ".resized", "w").write(str(len(data)))
        resize_to = ""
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

# The bytes that are neither a drawing of the live line (whole, or cut to a
# narrow terminal) nor its erasing.
without_live_line() {
  "$E2E_PYTHON" - "$E2E_DIR/pty.raw" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read().decode()
live = re.compile(r"\r(hashing|uploading)[0-9a-zA-Z :./,]*\x1b\[K|\r\x1b\[K")
sys.stdout.write(live.sub("", data).replace("\r\n", "\n"))
EOF
}

# Checks pty.raw from a terminal COLUMNS ($1) wide: every drawing of the live
# line (carriage return, text, erase to the end of the line) is at most
# COLUMNS-1 wide, and the screen, with the terminal's automatic wrap at the
# last column, ends up exactly as the output alone leaves it: no row of the
# live line remains. Prints the widest drawing.
check_fits() {
  "$E2E_PYTHON" - "$E2E_DIR/pty.raw" "$1" <<'EOF'
import re, sys, unicodedata
data = open(sys.argv[1], "rb").read().decode()
columns = int(sys.argv[2])
drawing = re.compile(r"\r([^\r\n\x1b]*)\x1b\[K")

def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)

def screen(text):
    rows, row, col, pending = [[]], 0, 0, False
    for token in re.findall(r"\x1b\[K|\r|\n|[^\r\n\x1b]|\x1b", text):
        if token == "\r":
            col, pending = 0, False
        elif token == "\n":
            row, col, pending = row + 1, 0, False
            rows.append([])
        elif token == "\x1b[K":
            del rows[row][col:]
            pending = False
        else:
            if pending:  # the last character filled the last column
                row, col, pending = row + 1, 0, False
                rows.append([])
            rows[row][col:col + 1] = [token]
            if col == columns - 1:
                pending = True
            else:
                col += 1
    return ["".join(r) for r in rows]

widest = max([width(m.group(1)) for m in drawing.finditer(data)] + [0])
if widest > columns - 1:
    sys.exit("a drawing %d columns wide on a terminal of %d" % (widest, columns))
shown, output = screen(data), screen(drawing.sub("", data))
if shown != output:
    sys.exit("the screen holds more than the output:\n%r\nnot\n%r" % (shown, output))
print(widest)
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

# Terminals of a known width: the line is cut to fit and leaves nothing.
for columns in 10 40 80; do
  emu_post /_emulator/storage/drop >/dev/null
  PTY_COLUMNS=$columns run_on_pty deploy --prebuilt
  expect_status 0
  widest=$(check_fits "$columns") || fail "at $columns columns: $widest"
  # Narrower terminals get the line cut to their width less one.
  [ "$columns" = 80 ] || [ "$widest" = $((columns - 1)) ] ||
    fail "at $columns columns the widest drawing took $widest"
  OUT=$(without_live_line)
  expect_out_match "hashed 48 files
uploaded 48 new files, 0 already stored
$ready_line"
done

# A resize while the line is shown: the next drawings fit the new width.
# Uploads slow enough for several drawings after the resize.
emu_post /_emulator/storage/drop >/dev/null
emu_post /_emulator/faults/reset >/dev/null
emu_post /_emulator/faults '{"kind":"delay","method":"PUT","ms":400,"count":0}' >/dev/null
PTY_COLUMNS=80 PTY_RESIZE_TO=20 run_on_pty deploy --prebuilt
expect_status 0
why=$("$E2E_PYTHON" - "$E2E_DIR/pty.raw" "$(cat "$E2E_DIR/pty.raw.resized")" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read().decode()
after = re.findall(r"\r([^\r\n\x1b]+)\x1b\[K", data[int(sys.argv[2]):])
# Drawings already on their way when the terminal shrank may be wide; once
# one fits the new width, all later ones do, cut to 19 columns.
fitting = [i for i, text in enumerate(after) if len(text) <= 19]
if not fitting:
    print("no drawing after the resize fits 20 columns: %r" % after)
elif any(len(text) != 19 for text in after[fitting[0]:]):
    print("drawings after the resize not cut to 19 columns: %r" % after)
EOF
)
[ -z "$why" ] || fail "$why"
emu_post /_emulator/faults/reset >/dev/null
emu_post /_emulator/faults '{"kind":"delay","method":"PUT","ms":100,"count":0}' >/dev/null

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
