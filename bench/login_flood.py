#!/usr/bin/python3
"""Legitimate logins and session checks while 50 connections send wrong
passwords for unknown names from rotating addresses.

Runs against a service already started (make run, or any configuration
with "http_proxy_ip_from = 127.0.0.1" and "http_proxy_ip_header =
X-Forwarded-For", so that each attempt comes from its own address and no
address block ends the flood early):

    bench/login_flood.py HTTPS_PORT 'the admin password' SECONDS

Prints one JSON object: legitimate logins made, their median seconds, how
many were refused (503 while every hash slot was busy), session checks made
and their median seconds. Targets: session check p50 below 0.05 s, login
p50 below 1 s.
"""
import json, ssl, sys, threading, time, http.client, statistics
port = int(sys.argv[1]); password = sys.argv[2]; dur = float(sys.argv[3])
ctx = ssl._create_unverified_context()
stop = time.monotonic() + dur
def post(c, path, body, headers):
    h = {"Content-Type": "application/json"}; h.update(headers)
    c.request("POST", path, body=json.dumps(body), headers=h); r = c.getresponse(); return r.status, r.read(), r.getheader("Set-Cookie", "")
def attacker(n):
    i = 0
    while time.monotonic() < stop:
        try:
            c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
            post(c, "/quintovale/app/login", {"login": "nosuch%d" % i, "passwd": "wrong"},
                 {"X-Forwarded-For": "10.%d.%d.%d" % (n, (i >> 8) & 255, i & 255)}); c.close()
        except Exception: pass
        i += 1
threads = [threading.Thread(target=attacker, args=(n,)) for n in range(50)]
for t in threads: t.start()
time.sleep(1)
logins, checks, busy = [], [], 0
k = 0
while time.monotonic() < stop - 1:
    k += 1
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    t0 = time.monotonic()
    st, body, cookie = post(c, "/quintovale/app/login", {"login": "admin", "passwd": password, "auth": {"confirm": True}}, {"X-Forwarded-For": "192.0.2.%d" % (k % 200 + 1)})
    logins.append(time.monotonic() - t0)
    if st != 200: busy += 1; continue
    sid = json.loads(body).get("id"); ck = cookie.split(";")[0].split("=")[1] if cookie else ""
    for _ in range(5):
        t0 = time.monotonic()
        c.request("GET", "/quintovale/app/session?id=" + str(sid), headers={"Cookie": "id=" + ck, "x-session-options": "notouch", "X-Forwarded-For": "192.0.2.%d" % (k % 200 + 1)})
        r = c.getresponse(); r.read(); checks.append(time.monotonic() - t0)
    c.close()
for t in threads: t.join()
print(json.dumps({"logins": len(logins), "login_p50": statistics.median(logins) if logins else None, "refused_logins": busy,
                  "checks": len(checks), "check_p50": statistics.median(checks) if checks else None}))
