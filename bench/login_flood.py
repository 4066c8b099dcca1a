#!/usr/bin/python3
"""Legitimate logins and session checks while connections from rotating
addresses send wrong passwords, against the same service without the flood
in the same run.

Starts the real program as root in a temporary directory (SQLite in WAL
mode, as `make run` has it), sets the administrator's password, and runs
four rounds of SECONDS each:

  quiet    no flood (the reference);
  unknown  CONNECTIONS threads each send logins of names that do not exist,
           every attempt from a new loopback address 127.x.y.z (x >= 1);
  known    the same with wrong passwords of the administrator's own login;
  dyndns   the same with wrong passwords of a dynamic DNS host's login,
           each as costly to check as a panel password.

In every round one thread logs the administrator in again and again from
127.0.0.1 (a network the account used before the flood), and another checks
a session opened before the round on a kept-alive connection. Prints one
JSON object per round: login and session-check medians and 90th
percentiles, refused logins, the flood's attempts and answers, the server
process's CPU seconds, and the load average; then the ratios of the flood
rounds' medians to the quiet round's. Targets: session check p50 at most
0.05 s and login p50 below 1 s under the flood.

    bench/login_flood.py BUILD_DIR [SECONDS] [CONNECTIONS]

BUILD_DIR holds quintovale/quintovale and drivers/ (a Release build:
`make bench`).
"""
import http.client
import json
import base64
import hashlib
import os
import shutil
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "a long bench password"
DYNDNS_HOST = "home.bench.test"


def dyndns_hash(password):
    """A stored dynamic DNS password hash, as the panel writes one."""
    salt = os.urandom(8)
    key = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 100000, dklen=16)
    return "{PBKDF2}%x$%s$%s" % (100000, base64.b64encode(salt).decode(), base64.b64encode(key).decode())


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libtessel", "tests"))
from testports import free_port  # noqa: E402


class Service:
    def __init__(self, build):
        self.bin = os.path.join(build, "quintovale", "quintovale")
        self.dir = tempfile.mkdtemp(prefix="qvloginflood")
        for d in ("run", "db", "log"):
            os.makedirs(os.path.join(self.dir, d))
        self.port = free_port()
        self.conf = os.path.join(self.dir, "quintovale.conf")
        with open(self.conf, "w") as f:
            f.write("base_path = %s\npid_file = %s/run/quintovale.pid\nlog_file = %s/log/quintovale.log\n"
                    "log_level = warning\nlibrary_path = %s\nuser = root\ngroup = root\ndb_driver = sqlite\n"
                    "db_name = %s/db/panel.db\ndb_options = journal_mode=WAL,create\n"
                    "http_socket = 127.0.0.1:%d\nhttp_ssl_socket = 127.0.0.1:%d\nhttp_access_log = log/access.log\n"
                    "http_ssl_certificate = sslcert.pem\nscreenshot_cache_path = shots\nqvcp_socket =\nqvcp_local = socket:%s/run/quintovale.sock\n"
                    % (self.dir, self.dir, self.dir, os.path.join(build, "drivers"), self.dir, free_port(),
                       self.port, self.dir))
        self.qv("-c", self.conf)
        self.qv("-c", self.conf, "-k", "stop")
        self.wait_stopped()
        subprocess.run([self.bin, "-c", self.conf, "--pwreset"], env={"QVINITPW": PASSWORD}, check=True,
                       stdout=subprocess.DEVNULL)
        # The administrator may hold several sessions: the checked one stays
        # while the same account logs in again.
        db = sqlite3.connect(os.path.join(self.dir, "db", "panel.db"))
        db.execute("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('login.concurrent', 'admin')")
        # A host with a dynamic DNS login, for the flood of guesses.
        db.execute("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'b', 1)")
        db.execute("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES "
                   "(10, 'bench.test', 'bench.test', 7, 0)")
        db.execute("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (101, 10, 'home', 'home')")
        db.execute("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (101, 'router', ?, 60)",
                   (dyndns_hash("router password"),))
        db.commit()
        db.close()
        self.qv("-c", self.conf)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.1)

    def qv(self, *args):
        subprocess.run([self.bin] + list(args), check=True, stdout=subprocess.DEVNULL)

    def pid_file(self):
        return os.path.join(self.dir, "run", "quintovale.pid")

    def wait_stopped(self):
        deadline = time.monotonic() + 60
        while os.path.exists(self.pid_file()) and time.monotonic() < deadline:
            time.sleep(0.1)

    def server_pid(self):
        parent = int(open(self.pid_file()).read().split()[0])
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    stat = open("/proc/%s/stat" % p).read()
                except OSError:
                    continue
                fields = stat[stat.rindex(")") + 2:].split()
                if int(fields[1]) == parent and "server" in open("/proc/%s/cmdline" % p).read():
                    return int(p)
        return None

    def cpu_seconds(self):
        pid = self.server_pid()
        if not pid:
            return 0.0
        stat = open("/proc/%d/stat" % pid).read()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        try:
            self.qv("-c", self.conf, "-k", "stop")
            self.wait_stopped()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


CTX = ssl._create_unverified_context()


def connect(port, source="127.0.0.1"):
    return http.client.HTTPSConnection("127.0.0.1", port, context=CTX, timeout=60, source_address=(source, 0))


def post(c, path, body):
    c.request("POST", path, body=json.dumps(body),
              headers={"Content-Type": "application/json", "Accept": "application/json"})
    r = c.getresponse()
    return r.status, r.read(), r.getheader("Set-Cookie", "")


def login(port):
    c = connect(port)
    t0 = time.monotonic()
    st, body, cookie = post(c, "/quintovale/app/login",
                            {"login": "admin", "passwd": PASSWORD, "auth": {"confirm": True}})
    elapsed = time.monotonic() - t0
    c.close()
    doc = json.loads(body) if body else {}
    return st, elapsed, doc.get("id"), cookie.split(";")[0].split("=", 1)[1] if cookie else ""


def pct(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def round_(service, kind, seconds, connections):
    port = service.port
    st, _, sid, cookie = login(port)
    if st != 200 or not sid:
        raise SystemExit("the administrator's login failed: %d" % st)
    stop = time.monotonic() + seconds
    flood = {"attempts": 0, "answers": {}}
    lock = threading.Lock()

    def attacker(n):
        i = 0
        while time.monotonic() < stop:
            i += 1
            source = "127.%d.%d.%d" % (1 + (n * 5 + i // 65536) % 254, (i >> 8) & 255, i & 255 or 1)
            name = "admin" if kind == "known" else "nosuch%d-%d" % (n, i)
            try:
                c = connect(port, source)
                if kind == "dyndns":
                    auth = base64.b64encode(b"router:wrong %d" % i).decode()
                    c.request("GET", "/quintovale/api/v1/dyndns/update?hostname=%s&myip=nochg" % DYNDNS_HOST,
                              headers={"Authorization": "Basic " + auth})
                    r = c.getresponse()
                    status, body = r.status, r.read()
                    detail = body.decode(errors="replace").strip()[:60]
                else:
                    status, body, _ = post(c, "/quintovale/app/login", {"login": name, "passwd": "wrong"})
                    try:
                        detail = json.loads(body).get("detail", "")
                    except ValueError:
                        detail = ""
                c.close()
                key = "%d %s" % (status, detail)
            except Exception as e:  # a refused or reset connection is an answer too
                key = type(e).__name__
            with lock:
                flood["attempts"] += 1
                flood["answers"][key] = flood["answers"].get(key, 0) + 1

    checks, logins, refused = [], [], 0

    def checker():
        c = connect(port)
        while time.monotonic() < stop:
            t0 = time.monotonic()
            c.request("GET", "/quintovale/app/session?id=" + sid,
                      headers={"Cookie": "id=" + cookie, "x-session-options": "notouch"})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit("session check answered %d" % r.status)
            checks.append(time.monotonic() - t0)
            time.sleep(0.01)
        c.close()

    threads = [threading.Thread(target=attacker, args=(n,)) for n in range(connections if kind != "quiet" else 0)]
    cpu0 = service.cpu_seconds()
    for t in threads:
        t.start()
    time.sleep(1 if threads else 0)
    ct = threading.Thread(target=checker)
    ct.start()
    while time.monotonic() < stop - 1:
        st, elapsed, _, _ = login(port)
        logins.append(elapsed)
        if st != 200:
            refused += 1
    ct.join()
    for t in threads:
        t.join()
    return {"round": kind, "logins": len(logins), "login_p50": statistics.median(logins) if logins else None,
            "login_p90": pct(logins, 0.9), "refused_logins": refused, "checks": len(checks),
            "check_p50": statistics.median(checks) if checks else None, "check_p90": pct(checks, 0.9),
            "flood": flood, "server_cpu_s": round(service.cpu_seconds() - cpu0, 2), "loadavg": os.getloadavg()}


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    if os.geteuid() != 0:
        raise SystemExit("the program runs only as root")
    service = Service(build)
    try:
        rounds = [round_(service, kind, seconds, connections) for kind in ("quiet", "unknown", "known", "dyndns")]
    finally:
        service.stop()
    for r in rounds:
        print(json.dumps(r))
    quiet = rounds[0]
    print(json.dumps({r["round"] + "_ratio": {"login_p50": r["login_p50"] / quiet["login_p50"],
                                              "check_p50": r["check_p50"] / quiet["check_p50"]}
                      for r in rounds[1:] if r["login_p50"] and r["check_p50"]}))


if __name__ == "__main__":
    main()
