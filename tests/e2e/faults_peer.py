#!/usr/bin/env python3
"""A misbehaving peer for the fault and security scenarios, on 127.0.0.1.

    faults_peer.py reset PORT_FILE
        accepts connections, reads the start of each request and resets the
        connection (RST), as a broken upload host does.
    faults_peer.py redirect PORT_FILE TARGET_BASE LOG_FILE
        answers every request with 307 and Location TARGET_BASE + path, and
        writes one JSON line per request (method, path, lower-cased header
        names) to LOG_FILE.

It writes its port to PORT_FILE once it listens, and runs until killed.
"""

import http.server
import json
import os
import socket
import struct
import sys


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, path)


def reset(port_file):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    write_port(port_file, server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        conn.settimeout(5)
        try:
            conn.recv(4096)
        except OSError:
            pass
        # SO_LINGER with a zero time makes close() send RST.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
        conn.close()


def redirect(port_file, target, log_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            with open(log_file, "a") as f:
                f.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "headers": sorted(k.lower() for k in self.headers.keys()),
                }) + "\n")
            self.send_response(307)
            self.send_header("Location", target + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_POST = do_PUT = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    write_port(port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "reset":
        reset(sys.argv[2])
    elif mode == "redirect":
        redirect(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)
