#!/usr/bin/env python3
"""A reader of the REST API beside clients that make customers with users.

Reads a JSON document on standard input:
  {"port": 8080, "key": "...", "prefix": "M", "makers": 8, "perMaker": 5,
   "quietReads": 200}
and talks plain HTTP to 127.0.0.1:port below /quintovale/api/v1 with the
API key. It makes one customer to read, then times the reader's GETs (the
customer, then /panel, in turn) first alone, then while `makers` clients
each make `perMaker` customers with a user and password, one after the
other, each on a keep-alive connection of its own. Prints one JSON
document: the reader's figures alone and under the makers (milliseconds),
the makers' rate, every refused request, and for each customer made the
number of the reader's GETs that began and ended while it was being made.
"""

import http.client
import json
import statistics
import sys
import threading
import time

BASE = "/quintovale/api/v1"


class Api:
    def __init__(self, port, key):
        self.port = port
        self.key = key
        self.conn = None

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + self.key, "Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                self.conn.request(method, BASE + path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read().decode("utf-8", "replace")
                return r.status, text
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        raise RuntimeError("unreachable")


def make_customer(api, cid, refused):
    status, text = api.call("POST", "/contacts", {"type": "person", "firstName": "Load", "lastName": cid,
                                                  "countryCode": "DE"})
    if status != 201:
        refused.append({"what": "contact " + cid, "status": status, "body": text[:300]})
        return None
    contact = json.loads(text)["data"]["id"]
    start = time.monotonic()
    status, text = api.call("POST", "/customers", {"id": cid, "contact": contact,
                                                   "user": {"login": cid.lower(), "password": "Load!Secret42",
                                                            "contact": contact}})
    end = time.monotonic()
    if status != 201:
        refused.append({"what": "customer " + cid, "status": status, "body": text[:300]})
        return None
    return (start, end)


def figures(samples):
    ms = sorted(1000.0 * (e - s) for s, e, _ in samples)
    if not ms:
        return {"n": 0}
    return {"n": len(ms), "p50": statistics.median(ms), "p99": ms[min(len(ms) - 1, int(0.99 * len(ms)))],
            "max": ms[-1]}


def main():
    ask = json.load(sys.stdin)
    port, key, prefix = ask["port"], ask["key"], ask.get("prefix", "M")
    refused = []
    reader = Api(port, key)
    target = prefix + "READ"
    if make_customer(reader, target, refused) is None:
        print(json.dumps({"refused": refused}))
        return
    paths = ["/customers/" + target, "/panel"]

    def read_once(i, into):
        path = paths[i % len(paths)]
        s = time.monotonic()
        status, text = reader.call("GET", path)
        e = time.monotonic()
        if status != 200:
            refused.append({"what": "GET " + path, "status": status, "body": text[:300]})
        into.append((s, e, path))

    quiet = []
    for i in range(ask.get("quietReads", 200)):
        read_once(i, quiet)

    made = []
    made_lock = threading.Lock()
    done = threading.Event()

    def maker(n):
        api = Api(port, key)
        for k in range(ask.get("perMaker", 5)):
            interval = make_customer(api, "%s%02d%03d" % (prefix, n, k), refused)
            if interval:
                with made_lock:
                    made.append(interval)

    loaded = []

    def read_while_making():
        i = 0
        while not done.is_set():
            read_once(i, loaded)
            i += 1

    makers = [threading.Thread(target=maker, args=(n,)) for n in range(ask.get("makers", 8))]
    reading = threading.Thread(target=read_while_making)
    reading.start()
    t0 = time.monotonic()
    for m in makers:
        m.start()
    for m in makers:
        m.join()
    seconds = time.monotonic() - t0
    done.set()
    reading.join()

    inside = [sum(1 for s, e, _ in loaded if s >= ms and e <= me) for ms, me in made]
    out = {
        "quiet": {p: figures([x for x in quiet if x[2] == p]) for p in paths},
        "loaded": {p: figures([x for x in loaded if x[2] == p]) for p in paths},
        "made": len(made),
        "madePerSecond": len(made) / seconds if seconds > 0 else 0,
        "readsInsideEachSave": inside,
        "refused": refused,
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
