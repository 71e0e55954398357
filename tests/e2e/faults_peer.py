#!/usr/bin/env python3
"""A misbehaving peer for the fault and security scenarios, on 127.0.0.1.

    faults_peer.py reset PORT_FILE
        accepts connections, reads the start of each request and resets the
        connection (RST), as a broken upload host does.
    faults_peer.py redirect PORT_FILE TARGET_BASE LOG_FILE
        answers every request with 307 and Location TARGET_BASE + path, and
        writes one JSON line per request (method, path, lower-cased header
        names) to LOG_FILE.

    faults_peer.py relay PORT_FILE TARGET_PORT RULES
        relays plain HTTP/1.1 connections to 127.0.0.1:TARGET_PORT, pairing
        each reply with its request, and cuts chosen replies: RULES is a JSON
        list of {"request": "METHOD /path-prefix", "after": N} (N bytes of
        the reply from its status line) or {..., "into_body": N} (N bytes of
        its body), each used "count" times (1). At the cut the client's
        connection is reset (RST) and the server's closed. One line per cut
        goes to standard output.

It writes its port to PORT_FILE once it listens, and runs until killed.
"""

import http.server
import json
import os
import socket
import struct
import sys
import threading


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


class Rules:
    def __init__(self, text):
        self.rules = json.loads(text)
        self.lock = threading.Lock()

    def take(self, request_line):
        """The cut for the reply to `request_line`, as (kind, bytes), or None."""
        with self.lock:
            for rule in self.rules:
                if rule.get("count", 1) > 0 and request_line.startswith(rule["request"]):
                    rule["count"] = rule.get("count", 1) - 1
                    if "into_body" in rule:
                        return ("body", rule["into_body"])
                    return ("reply", rule["after"])
        return None


def head_length(data):
    """The length of the head at the start of `data` and its Content-Length,
    or None while the head is not complete."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return end + 4, length


def relay_connection(client, target_port, rules):
    server = socket.create_connection(("127.0.0.1", target_port))
    requests = []  # request lines whose replies have not begun
    ready = threading.Condition()
    done = threading.Event()

    def upstream():
        buf = b""
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
                buf += data
                while True:
                    head = head_length(buf)
                    if head is None or len(buf) < head[0] + head[1]:
                        break
                    line = buf[:buf.find(b"\r\n")].decode("latin-1")
                    with ready:
                        requests.append(line)
                        ready.notify()
                    buf = buf[head[0] + head[1]:]
        except OSError:
            pass
        done.set()
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def next_request():
        with ready:
            while not requests:
                if not ready.wait(timeout=30):
                    return ""
            return requests.pop(0)

    def cut(line, sent):
        print("cut", line, "after", sent, flush=True)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                          struct.pack("ii", 1, 0))
        # The other thread's read is ended first: a socket still being read
        # is not closed, and no reset would go out.
        client.shutdown(socket.SHUT_RD)
        done.wait(timeout=5)
        client.close()
        server.close()

    threading.Thread(target=upstream, daemon=True).start()
    buf = b""
    try:
        while True:
            # One reply: its head, then its body of Content-Length bytes.
            line = None
            rule = None
            while True:
                head = head_length(buf)
                if head is not None:
                    break
                data = server.recv(65536)
                if not data:
                    client.sendall(buf)
                    client.close()
                    return
                buf += data
            line = next_request()
            rule = rules.take(line)
            whole = head[0] + head[1]
            while len(buf) < whole:
                data = server.recv(65536)
                if not data:
                    break
                buf += data
            reply, buf = buf[:whole], buf[whole:]
            if rule is not None:
                at = rule[1] if rule[0] == "reply" else head[0] + rule[1]
                client.sendall(reply[:at])
                cut(line, at)
                return
            client.sendall(reply)
    except OSError:
        pass
    finally:
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass


def relay(port_file, target_port, rules_text):
    rules = Rules(rules_text)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    write_port(port_file, listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=relay_connection,
                         args=(conn, int(target_port), rules),
                         daemon=True).start()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "reset":
        reset(sys.argv[2])
    elif mode == "redirect":
        redirect(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "relay":
        relay(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)
