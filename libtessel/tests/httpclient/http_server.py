#!/usr/bin/python3
"""HTTP(S) peer of the HTTP client and crash-report tests.

Binds 127.0.0.1 on a free port and prints the port on its first output line.
Every request is appended to <dir>/requests.jsonl before it is answered.
Lines on standard input: "release <key>" lets the requests waiting in
/hold/<key> go on; end of input stops the server.
"""

import argparse
import base64
import gzip
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

events = {}
events_lock = threading.Lock()
record_lock = threading.Lock()


def event(key):
    with events_lock:
        return events.setdefault(key, threading.Event())


RAW = {
    # A folded header line after X-Long.
    "continuation": b"HTTP/1.1 200 OK\r\nX-Long: part1\r\n\tpart2 more\r\nContent-Length: 2\r\n\r\nok",
    # A status line of a version the client does not know.
    "http3": b"HTTP/3 200 OK\r\nContent-Length: 2\r\n\r\nok",
    # A header line without a colon.
    "nocolon": b"HTTP/1.1 200 OK\r\nThis line has no colon\r\nContent-Length: 2\r\n\r\nok",
    # A status code that is no number.
    "badcode": b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok",
    # A reason phrase with a colon.
    "colonreason": b"HTTP/1.1 403 Denied: see docs\r\nContent-Length: 2\r\n\r\nok",
    # No blank after the status code: libcurl takes it, the grammar does not.
    "nospace": b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
    "links": (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              b"Link: <a>;rel=\"up\"\r\nLink: <b>; rel=index\r\nSet-Cookie: x=1\r\nSet-Cookie: y=2\r\n"
              b"Content-Length: 2\r\n\r\n{}"),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "body_b64": base64.b64encode(body[:65536]).decode(),
        }
        with record_lock:
            with open(os.path.join(self.server.record_dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", headers=(), reason=None):
        self.send_response(status, reason)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command not in ("HEAD", "OPTIONS"):
            self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = parse_qs(url.query)
        head = parts[0] if parts else ""

        if head == "echo":
            doc = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body_len": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
            }
            self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        elif head == "status":
            code = int(parts[1])
            self.answer(code, ("status %d" % code).encode(), [("X-Test", "yes")])
        elif head == "collect":
            self.answer(int(parts[1]), b"collected body", [("Content-Type", "text/plain")])
        elif head == "redirect":
            n = int(parts[1])
            if n > 0:
                self.answer(302, b"", [("Location", "/redirect/%d" % (n - 1))])
            else:
                self.answer(200, b"done")
        elif head == "goto":
            self.answer(302, b"", [("Location", query["url"][0])])
        elif head == "big":
            n = int(parts[1])
            pattern = bytes(range(251))
            data = (pattern * (n // 251 + 1))[:n]
            self.answer(200, data, [("Content-Type", "application/octet-stream")])
        elif head == "gzip":
            self.answer(200, gzip.compress(b"hello gzip " * 100),
                        [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        elif head == "hold":
            event(parts[1]).wait()
            self.answer(200, b"released")
        elif head == "release":
            event(parts[1]).set()
            self.answer(200, b"ok")
        elif head == "never":
            event("never-set").wait()
        elif head == "setcookie":
            cookies = [("Set-Cookie", "%s=%s; Path=/" % (k, v[0])) for k, v in query.items()]
            self.answer(200, b"ok", cookies)
        elif head == "cookie-redirect":
            self.answer(302, b"", [("Set-Cookie", "jar=full; Path=/"), ("Location", "/echo")])
        elif head == "raw":
            self.wfile.write(RAW[parts[1]])
            self.wfile.flush()
            self.close_connection = True
        elif head == "reset":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
            self.wfile.flush()
            self.close_connection = True
            # Closed with a reset, before the server's usual orderly shutdown
            # could send a FIN first.
            sock = self.connection
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        else:
            self.answer(404, b"not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()

    server = ThreadingHTTPServer((args.bind, 0), Handler)
    server.daemon_threads = True
    server.record_dir = args.dir
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "release":
            event(words[1]).set()
    server.shutdown()


if __name__ == "__main__":
    main()
