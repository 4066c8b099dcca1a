#!/usr/bin/python3
"""A hostile client of the panel for tests: a list of raw HTTPS requests,
sent one after the other on fresh connections, each answered with its
status, its "detail" (the error answer's text) and the seconds it took.

Standard input: {"port": N, "requests": [{"method", "path", "body" (the
bytes in hexadecimal, so that any byte can be sent),
"type" (content type, default JSON), "headers" (object)}...]}.
With "parallel": true every request has a connection and a thread of its
own; all connect first, then all send at once, except that a request with
"afterSent": true sends only once every other request has been sent.
Standard output: a JSON array, one object per request: "status", "detail",
"text" (the first 200 bytes of the body, as text), "seconds", "ended"
(seconds from the common start to its answer), or
"error" when no answer came. Certificates are not verified: the service
under test makes its own self-signed one.
"""
import http.client
import json
import os
import ssl
import sys
import threading
import time


def exchange(port, ctx, r, t0, connected=None, go=None, sent=None):
    headers = {"Accept": "application/json", "Content-Type": r.get("type", "application/json")}
    headers.update(r.get("headers", {}))
    body = bytes.fromhex(r.get("body", ""))
    start = time.monotonic()
    try:
        c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=120)
        c.connect()
        if connected:
            connected.wait()
            go.wait()
            start = time.monotonic()
        c.request(r.get("method", "POST"), r["path"], body=body, headers=headers)
        if sent:
            sent.release()
        a = c.getresponse()
        text = a.read()
        c.close()
    except (OSError, http.client.HTTPException, threading.BrokenBarrierError) as e:
        if connected:
            connected.abort()
        if sent:
            sent.release()
        return {"error": str(e), "seconds": time.monotonic() - start}
    try:
        parsed = json.loads(text)
        detail = parsed.get("detail", "") if isinstance(parsed, dict) else ""
    except ValueError:
        detail = ""
    now = time.monotonic()
    return {"status": a.status, "detail": detail, "text": text[:200].decode("utf-8", "replace"),
            "seconds": now - start, "ended": now - t0,
            "frameOptions": a.getheader("X-Frame-Options", "")}


def parallel(req, ctx):
    rs = req["requests"]
    later = [i for i, r in enumerate(rs) if r.get("afterSent")]
    first = [i for i in range(len(rs)) if i not in later]
    out = [None] * len(rs)
    connected = threading.Barrier(len(rs), timeout=60)
    sent = threading.Semaphore(0)
    first_go, later_go = threading.Event(), threading.Event()
    t0 = time.monotonic()

    def run(i, go):
        out[i] = exchange(req["port"], ctx, rs[i], t0, connected, go, sent)

    threads = [threading.Thread(target=run, args=(i, later_go if i in later else first_go)) for i in range(len(rs))]
    for t in threads:
        t.start()
    first_go.set()
    for _ in first:
        sent.acquire()
    later_go.set()
    for t in threads:
        t.join()
    return out


def main():
    req = json.load(sys.stdin)
    ctx = ssl._create_unverified_context()
    if req.get("parallel"):
        print(json.dumps(parallel(req, ctx)), flush=True)
        # The answers are out. The interpreter's own teardown after sixty
        # threads' TLS connections once died in glibc's heap check on a
        # loaded host ("malloc_consolidate(): unaligned fastbin chunk"),
        # which turned a whole run into unreadable output: it is skipped.
        os._exit(0)
    t0 = time.monotonic()
    print(json.dumps([exchange(req["port"], ctx, r, t0) for r in req["requests"]]))


if __name__ == "__main__":
    main()
