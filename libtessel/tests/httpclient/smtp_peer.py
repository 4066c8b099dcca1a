#!/usr/bin/python3
"""Scripted SMTP peer of the mail transport tests.

Binds 127.0.0.1 on a free port and prints the port on its first output line.
Every client line is appended to <dir>/smtp-lines.log as it arrives (with
"tls" or "plain" in front); every accepted mail goes to <dir>/smtp.jsonl.
End of standard input stops the peer.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys
import threading

lock = threading.Lock()


class Session:
    def __init__(self, sock, args, tls_ctx):
        self.sock = sock
        self.args = args
        self.tls_ctx = tls_ctx
        self.tls = False
        self.buf = b""
        self.user = None
        self.mail_from = None
        self.rcpts = []

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        self.bare_lf = not line.endswith(b"\r")
        return line.rstrip(b"\r")

    def log_line(self, line):
        with lock:
            with open(os.path.join(self.args.dir, "smtp-lines.log"), "ab") as f:
                f.write((b"tls " if self.tls else b"plain ") + line + b"\n")

    def starttls(self):
        self.sock = self.tls_ctx.wrap_socket(self.sock, server_side=True)
        self.tls = True
        self.buf = b""

    def check_login(self, user, password):
        self.user = user
        if user == self.args.user and password == self.args.password:
            self.send("235 2.7.0 Authentication successful")
        else:
            self.send("535 5.7.8 Authentication credentials invalid")

    def b64line(self):
        line = self.readline()
        if line is None:
            return None
        self.log_line(line)
        return base64.b64decode(line).decode()

    def run(self):
        if self.args.mode == "implicit":
            self.starttls()
        self.send("220 peer ESMTP ready")
        while True:
            line = self.readline()
            if line is None:
                return
            self.log_line(line)
            text = line.decode(errors="replace")
            verb = text.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                caps = ["peer"]
                if self.args.mode == "starttls" and not self.tls:
                    caps.append("STARTTLS")
                if self.args.auth:
                    caps.append("AUTH PLAIN LOGIN")
                caps.append("8BITMIME")
                for c in caps[:-1]:
                    self.send("250-" + c)
                self.send("250 " + caps[-1])
            elif verb == "STARTTLS":
                self.send("220 2.0.0 Ready to start TLS")
                self.starttls()
            elif text.upper().startswith("AUTH LOGIN"):
                self.send("334 VXNlcm5hbWU6")
                user = self.b64line()
                self.send("334 UGFzc3dvcmQ6")
                password = self.b64line()
                self.check_login(user, password)
            elif text.upper().startswith("AUTH PLAIN"):
                words = text.split()
                if len(words) > 2:
                    blob = base64.b64decode(words[2]).decode()
                else:
                    self.send("334 ")
                    blob = self.b64line()
                _, user, password = blob.split("\0")
                self.check_login(user, password)
            elif verb == "MAIL":
                self.mail_from = text.split(":", 1)[1].strip()
                self.rcpts = []
                self.send("250 2.1.0 Ok")
            elif verb == "RCPT":
                rcpt = text.split(":", 1)[1].strip().strip("<>")
                if rcpt in self.args.reject:
                    self.send("550 5.1.1 <%s>: Recipient address rejected: User unknown" % rcpt)
                else:
                    self.rcpts.append(rcpt)
                    self.send("250 2.1.5 Ok")
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>")
                data = b""
                bare_lf = False
                while True:
                    dl = self.readline()
                    if dl is None:
                        return
                    bare_lf = bare_lf or self.bare_lf or b"\r" in dl
                    if dl == b".":
                        break
                    if dl.startswith(b"."):
                        dl = dl[1:]
                    data += dl + b"\r\n"
                entry = {"from": self.mail_from, "rcpts": self.rcpts, "tls": self.tls, "user": self.user,
                         "data_b64": base64.b64encode(data).decode(), "bare_line_end": bare_lf}
                with lock:
                    with open(os.path.join(self.args.dir, "smtp.jsonl"), "a") as f:
                        f.write(json.dumps(entry) + "\n")
                self.send("250 2.0.0 Ok: queued")
            elif verb in ("RSET", "NOOP"):
                self.send("250 2.0.0 Ok")
            elif verb == "QUIT":
                self.send("221 2.0.0 Bye")
                return
            else:
                self.send("500 5.5.2 Error: command not recognized")


def serve(conn, args, tls_ctx):
    try:
        Session(conn, args, tls_ctx).run()
    except (OSError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", choices=["plain", "starttls", "implicit"], default="plain")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--auth", action="store_true")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--reject", action="append", default=[])
    args = ap.parse_args()

    tls_ctx = None
    if args.tls:
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(args.tls[0], args.tls[1])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, args, tls_ctx), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    for _ in sys.stdin:
        pass


if __name__ == "__main__":
    main()
