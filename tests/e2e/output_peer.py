#!/usr/bin/env python3
"""A plain HTTP peer on 127.0.0.1 that gives every request the same answer.

    output_peer.py PORT_FILE STATUS REASON BODY

Every request (without a body) gets "HTTP/1.1 STATUS REASON", a JSON content
type and BODY; REASON may hold any byte a server might send. The port is
written to PORT_FILE once the peer listens; it runs until killed.
"""

import os
import socket
import sys
import threading


def serve(conn, answer):
    with conn:
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
            while b"\r\n\r\n" in data:
                data = data[data.index(b"\r\n\r\n") + 4:]
                conn.sendall(answer)


def main():
    port_file, status, reason, body = sys.argv[1:5]
    body_bytes = body.encode()
    answer = (b"HTTP/1.1 " + status.encode() + b" " +
              reason.encode("utf-8", "surrogateescape") +
              b"\r\nContent-Type: application/json\r\nContent-Length: " +
              str(len(body_bytes)).encode() + b"\r\n\r\n" + body_bytes)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(tmp, port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, answer), daemon=True).start()


if __name__ == "__main__":
    main()
