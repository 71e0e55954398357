#!/usr/bin/env python3
"""Runs a command with chosen kinds of standard output and standard error.

    output_run.py OUT_KIND ERR_KIND OUT_FILE ERR_FILE COMMAND ARGS...

Each KIND is one of
    file    the file OUT_FILE (ERR_FILE)
    tty     a pseudo-terminal in raw mode (bytes pass unchanged); what the
            command writes to it is saved in the file
    gone    a pipe whose reader has already gone (writing fails with EPIPE)
    closed  the descriptor is closed
Standard input is /dev/null. Exits with the command's status, or 128 plus
the number of the signal that ended it.
"""

import os
import select
import signal
import subprocess
import sys
import tty


def main():
    out_kind, err_kind, out_file, err_file = sys.argv[1:5]
    command = sys.argv[5:]
    targets = {}  # descriptor in the child -> the object given to Popen
    readers = {}  # pty master -> file it is saved to
    closed = []
    for fd, kind, path in ((1, out_kind, out_file), (2, err_kind, err_file)):
        if kind == "file":
            targets[fd] = open(path, "wb")
        elif kind == "tty":
            master, slave = os.openpty()
            tty.setraw(slave)
            targets[fd] = slave
            readers[master] = open(path, "wb")
        elif kind == "gone":
            read_end, write_end = os.pipe()
            os.close(read_end)
            targets[fd] = write_end
        elif kind == "closed":
            targets[fd] = subprocess.DEVNULL
            closed.append(fd)
        else:
            sys.exit("unknown kind " + kind)

    def close_chosen():
        # The child's own SIGPIPE handling starts from the default.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        for fd in closed:
            os.close(fd)

    child = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                             stdout=targets[1], stderr=targets[2],
                             preexec_fn=close_chosen)
    for target in targets.values():
        if isinstance(target, int) and target >= 0:
            os.close(target)
        elif hasattr(target, "close"):
            target.close()
    while readers:
        ready, _, _ = select.select(list(readers), [], [])
        for master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every writer has gone
                data = b""
            if data:
                readers[master].write(data)
            else:
                readers.pop(master).close()
                os.close(master)
    status = child.wait()
    sys.exit(128 - status if status < 0 else status)


if __name__ == "__main__":
    main()
