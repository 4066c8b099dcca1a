#!/usr/bin/python3
"""WebSocket push fan-out of the panel against the library's own WebSocket
server, in one run (Release build, not part of CI). Run as root from
anywhere:

    bench/ws_push_bench.py

The panel runs as a service does (state in a temporary directory, SQLite,
the service user "nobody", plain HTTP on loopback), with a managed server
"web1" whose agent (the test agent peer, TLS with a client certificate)
stays logged in. SESSIONS browser sessions of the administrator, each with
its WebSocket on "/quintovale/app/ws" (sub-protocol "qvws1"), are opened by
one client that reads them raw through epoll in READERS processes. One service change is
written to the agent, which reports it to the panel; the row "push" is the
time from that write until the last of the WebSockets has the frame
"/service/status/change" (the median of ROUNDS changes, after one to warm
up). The reference is bench/ws_fanout_server.cpp: the same client and
number of WebSockets on the library's WebSocket server alone, which writes
the same frame to every connection when asked over HTTP; "push" is there
the time from the request until the last WebSocket has the frame.

"memory" is the growth of the resident set of the process that holds the
WebSockets (the panel's server process, the reference server) from before
the WebSockets were opened to after, divided by their number. The panel's
sessions were logged in before: their rows and cookies are not counted.

Environment: SESSIONS (default 1000), ROUNDS (default 5), READERS (the
client's reading processes, default 4), BENCH_DIR (the Release build
directory, default build-bench), PERF_DIR (when set, "perf record" with
DWARF call graphs follows the process that holds the WebSockets during the
pushes only, into PERF_DIR/panel.data and PERF_DIR/library.data).
"""
import base64
import os
import pwd
import grp
import resource
import selectors
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import requests
import requests.utils

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BENCH_DIR", "build-bench"))
SESSIONS = int(os.environ.get("SESSIONS", "1000"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
READERS = int(os.environ.get("READERS", "4"))
PASSWORD = "a long benchmark password"
USER_AGENT = requests.utils.default_user_agent()


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libtessel", "tests"))
from testports import free_port  # noqa: E402


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def await_condition(what, check, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def build():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=ON"])
    run(["ninja", "-C", BUILD, "-j3", "quintovale", "qv_agent_peer", "db_sqlite", "tessel"])
    libdir = os.path.join(BUILD, "libtessel")
    server = os.path.join(WORK, "ws_fanout_server")
    run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-I" + os.path.join(ROOT, "libtessel/include"),
         os.path.join(ROOT, "bench/ws_fanout_server.cpp"), "-L" + libdir, "-Wl,-rpath," + libdir, "-ltessel",
         "-lpthread", "-o", server])
    drivers = os.path.dirname(subprocess.run(["find", BUILD, "-name", "db_sqlite*.so", "-print", "-quit"],
                                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip())
    return (os.path.join(BUILD, "quintovale/quintovale"), os.path.join(BUILD, "quintovale/tests/qv_agent_peer"),
            drivers, server)


def pki(directory):
    os.makedirs(directory)

    def openssl(*args):
        run(["openssl"] + list(args))

    def key_and_csr(name, cn):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + cn,
                "-keyout", "%s/%s.key" % (directory, name), "-out", "%s/%s.csr" % (directory, name))
        openssl("x509", "-req", "-in", "%s/%s.csr" % (directory, name), "-CA", directory + "/ca.crt", "-CAkey",
                directory + "/ca.key", "-CAcreateserial", "-days", "2", "-out", "%s/%s.crt" % (directory, name))

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
            "/CN=Bench CA", "-keyout", directory + "/ca.key", "-out", directory + "/ca.crt")
    openssl("x509", "-in", directory + "/ca.crt", "-outform", "DER", "-out", directory + "/ca.der")
    key_and_csr("panel", "panel.example")
    key_and_csr("web1", "web1")


class Panel:
    def __init__(self, program, drivers):
        self.program = program
        self.state = os.path.join(WORK, "panel")
        for d in ("", "db", "run"):
            os.makedirs(os.path.join(self.state, d), exist_ok=True)
        os.chown(os.path.join(self.state, "db"), pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
        os.chmod(os.path.join(self.state, "db"), 0o750)
        pki(os.path.join(self.state, "pki"))
        with open(os.path.join(self.state, "qvcp.pem"), "w") as out:
            for part in ("panel.crt", "panel.key"):
                with open(os.path.join(self.state, "pki", part)) as f:
                    out.write(f.read())
        self.http = free_port()
        self.qvcp = free_port()
        s = self.state
        self.conf = os.path.join(s, "quintovale.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "base_path = " + s, "pid_file = %s/run/quintovale.pid" % s, "log_file = %s/quintovale.log" % s,
                "log_level = info", "library_path = " + drivers, "user = nobody", "group = nogroup",
                "db_driver = sqlite", "db_name = %s/db/panel.db" % s, "db_options = create",
                "http_socket = 127.0.0.1:%d" % self.http, "http_ssl_socket = 127.0.0.1:%d" % free_port(),
                "http_access_log = access.log", "http_ssl_certificate = sslcert.pem",
                "http_max_connections = %d" % (SESSIONS * 2 + 100),
                "qvcp_local = socket:%s/run/quintovale.sock" % s, "qvcp_socket = 127.0.0.2:%d" % self.qvcp,
                "qvcp_data_port_offset = %d" % (free_port() - self.qvcp), "qvcp_ssl_certificate = qvcp.pem",
                "qvcp_ssl_ca = %s/pki/ca.crt" % s]) + "\n")

    def log(self):
        try:
            with open(os.path.join(self.state, "quintovale.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self):
        r = subprocess.run([self.program, "-c", self.conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        if r.returncode != 0:
            raise RuntimeError("the panel did not start (%d): %s\n%s" % (r.returncode, r.stdout, self.log()[-4000:]))
        await_condition("the panel's login page", lambda: _answers("http://127.0.0.1:%d/quintovale/login" % self.http))

    def stop(self):
        try:
            with open(os.path.join(self.state, "run/quintovale.pid")) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return
        subprocess.run([self.program, "-c", self.conf, "-k", "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        await_condition("the panel's stop", lambda: not os.path.exists("/proc/%d" % pid))

    def sql(self, statement):
        with sqlite3.connect(os.path.join(self.state, "db/panel.db"), timeout=30) as c:
            c.execute(statement)

    def server_process(self):
        with open(os.path.join(self.state, "run/quintovale.pid")) as f:
            supervisor = int(f.read().strip())
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    title = f.read()
            except (OSError, IndexError, ValueError):
                continue
            if parent == supervisor and b"[server]" in title:
                return int(entry)
        raise RuntimeError("no server process below %d" % supervisor)


def login(port, count):
    """count sessions of the administrator: (id, cookie) pairs."""
    out = []
    lock = threading.Lock()

    def worker(n):
        http = requests.Session()
        for _ in range(n):
            r = http.post("http://127.0.0.1:%d/quintovale/app/login" % port,
                          json={"login": "admin", "passwd": PASSWORD}, headers={"Accept": "application/json"})
            r.raise_for_status()
            cookie = r.cookies.get("id")
            http.cookies.clear()
            with lock:
                out.append((r.json()["id"], cookie))

    threads = [threading.Thread(target=worker, args=(count // 4 + (1 if i < count % 4 else 0),)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if len(out) != count:
        raise RuntimeError("only %d of %d logins" % (len(out), count))
    return out


def open_websocket(port, path, headers):
    """A WebSocket opened by hand on a blocking socket: the upgrade with
    the sub-protocol "qvws1"; the socket and the bytes that followed the
    answer's head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    head = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
            "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: qvws1"]
    head += ["%s: %s" % item for item in headers.items()]
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = sock.recv(4096)
        if not data:
            raise RuntimeError("upgrade of %s closed: %r" % (path, answer))
        answer += data
    status, rest = answer.split(b"\r\n\r\n", 1)
    if b" 101 " not in status.split(b"\r\n", 1)[0] + b" ":
        raise RuntimeError("upgrade of %s refused: %r" % (path, status[:200]))
    return sock, rest


def read_until_marked(sockets, buffers, selector, marker, deadline):
    """Reads the sockets until each one's bytes held the marker; the time
    the last one did."""
    arrived = {}
    while len(arrived) < len(sockets):
        if time.perf_counter() > deadline:
            raise RuntimeError("only %d of %d WebSockets got %s" % (len(arrived), len(sockets), marker))
        for key, _ in selector.select(1.0):
            sock = key.fileobj
            data = sock.recv(65536)
            if not data:
                raise RuntimeError("a WebSocket was closed by the server")
            buffers[sock] += data
            if sock not in arrived and marker in buffers[sock]:
                arrived[sock] = time.perf_counter()
            buffers[sock] = buffers[sock][-len(marker):]
    return max(arrived.values())


def reader(sockets, buffers, commands, answers):
    """A reading process: for every marker read from commands, reads its
    share of the WebSockets until each has it and answers with the time
    (the system's monotonic clock, the same in every process)."""
    selector = selectors.DefaultSelector()
    for sock in sockets:
        selector.register(sock, selectors.EVENT_READ)
    with os.fdopen(commands, "r") as inp, os.fdopen(answers, "w") as out:
        for line in inp:
            marker = line.strip().encode()
            try:
                last = read_until_marked(sockets, buffers, selector, marker, time.perf_counter() + 120)
                out.write("%r\n" % last)
            except RuntimeError as e:
                out.write("error %s\n" % e)
            out.flush()


def profiler(process, name):
    """perf following the process during the pushes, when PERF_DIR asks."""
    directory = os.environ.get("PERF_DIR")
    if not directory:
        return None
    os.makedirs(directory, exist_ok=True)
    perf = subprocess.Popen(["perf", "record", "-F", "4999", "--call-graph", "dwarf,32768", "-p", str(process),
                             "-o", os.path.join(directory, name + ".data")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # perf writes its header before it samples.
    time.sleep(1.0)
    return perf


def measure(port, targets, trigger, process, name):
    """Opens the WebSockets, then triggers ROUNDS + 1 pushes; returns the
    fan-out times (s, the warm-up dropped) and the memory per WebSocket
    (KiB).

    The client must not be what is measured: a WebSocket library parsing
    1,000 frames in one Python thread takes longer than a server writing
    them. So the sockets are read raw through epoll by READERS processes,
    and a WebSocket has the push once its bytes hold the marker (server
    frames are not masked)."""
    before = rss_kib(process)
    sockets = []
    buffers = {}
    for path, headers in targets:
        sock, rest = open_websocket(port, path, headers)
        sock.setblocking(False)
        sockets.append(sock)
        buffers[sock] = rest
    # Every upgrade has been answered; give the server a moment to finish
    # the work it does after the answer.
    time.sleep(1.0)
    after = rss_kib(process)

    readers = []
    for i in range(READERS):
        share = sockets[i::READERS]
        commands_r, commands_w = os.pipe()
        answers_r, answers_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(commands_w)
            os.close(answers_r)
            # The earlier readers' ends: held here, their readers would never
            # see the end of their commands.
            for _, commands, answers in readers:
                os.close(commands.fileno())
                os.close(answers.fileno())
            try:
                reader(share, {sock: buffers[sock] for sock in share}, commands_r, answers_w)
            finally:
                os._exit(0)
        os.close(commands_r)
        os.close(answers_w)
        readers.append((pid, os.fdopen(commands_w, "w"), os.fdopen(answers_r, "r")))
    results = []
    perf = profiler(process, name)
    try:
        for n in range(ROUNDS + 1):
            marker = "bench-%d-%d.service" % (os.getpid(), n)
            for _, commands, _ in readers:
                commands.write(marker + "\n")
                commands.flush()
            start = time.perf_counter()
            trigger(marker)
            lasts = []
            for _, _, answers in readers:
                line = answers.readline().strip()
                if not line or line.startswith("error"):
                    raise RuntimeError("a reader failed: " + line)
                lasts.append(float(line))
            if n > 0:
                results.append(max(lasts) - start)
    finally:
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        for pid, commands, answers in readers:
            commands.close()
            answers.close()
            os.waitpid(pid, 0)
        for sock in sockets:
            sock.close()
    return results, (after - before) / len(sockets)


def main():
    global WORK
    if os.geteuid() != 0:
        sys.exit("run as root: the panel starts as root and becomes nobody")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A stop by signal still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    WORK = tempfile.mkdtemp(prefix="qvwsbench.")
    os.chmod(WORK, 0o755)
    children = []
    panel = None
    try:
        program, peer, drivers, reference_server = build()

        # The reference: the library's WebSocket server alone.
        port = free_port()
        ref = subprocess.Popen([reference_server, str(port)])
        children.append(ref)
        await_condition("the reference server", lambda: _connects(port))
        ref_targets = [("/quintovale/app/ws", {"User-Agent": USER_AGENT})] * SESSIONS

        # One kept-alive connection for the requests, opened beforehand like
        # the agent's: the trigger is one write, as on the panel's side.
        control = socket.create_connection(("127.0.0.1", port))

        def ref_trigger(marker):
            control.sendall(("GET /fanout?name=%s HTTP/1.1\r\nHost: bench\r\n\r\n" % marker).encode())

        ref_times, ref_memory = measure(port, ref_targets, ref_trigger, ref.pid, "library")
        control.close()

        # The panel.
        panel = Panel(program, drivers)
        panel.start()
        panel.stop()
        panel.sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web1', 1)")
        panel.sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                  "CP_OBJECTID, CP_NEG) SELECT 1, 3, 3, 2, SRV_ID, 0 FROM SERVERS WHERE SRV_HOSTID='web1'")
        # Every session of the administrator stays: a new login would end
        # the others.
        panel.sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('login.concurrent', 'admin')")
        run([program, "-c", panel.conf, "--pwreset"], env=dict(os.environ, QVINITPW=PASSWORD))
        panel.start()
        agent_out = open(os.path.join(WORK, "agent.out"), "w")
        pk = os.path.join(panel.state, "pki")
        agent = subprocess.Popen([peer, "127.0.0.2:%d" % panel.qvcp, "web1", "--hold", "--stdin", "--timeout", "3600",
                                  "--ca", pk + "/ca.der", "--cert", pk + "/web1.crt", "--key", pk + "/web1.key"],
                                 stdin=subprocess.PIPE, stdout=agent_out, stderr=subprocess.STDOUT, text=True)
        children.append(agent)
        await_condition("the agent's login", lambda: "AUTH_OK" in open(os.path.join(WORK, "agent.out")).read())

        started = time.perf_counter()
        sessions = login(panel.http, SESSIONS)
        login_seconds = time.perf_counter() - started
        panel_targets = [("/quintovale/app/ws?id=" + sid, {"User-Agent": USER_AGENT, "Cookie": "id=" + cookie})
                         for sid, cookie in sessions]

        def panel_trigger(marker):
            agent.stdin.write('systemd.unit.status.change {"name":"%s","status":"active"}\n' % marker)
            agent.stdin.flush()

        panel_times, panel_memory = measure(panel.http, panel_targets, panel_trigger, panel.server_process(),
                                              "panel")

        ref_push = statistics.median(ref_times)
        panel_push = statistics.median(panel_times)
        print("WebSocket push fan-out, %d WebSockets, median of %d pushes (%d logins took %.1f s)" % (
            SESSIONS, ROUNDS, SESSIONS, login_seconds))
        print("%-8s %14s %14s %8s" % ("row", "panel", "library", "ratio"))
        print("%-8s %11.2f ms %11.2f ms %7.2fx" % ("push", panel_push * 1000, ref_push * 1000, panel_push / ref_push))
        print("%-8s %10.1f KiB %10.1f KiB %7.2fx" % ("memory", panel_memory, ref_memory,
                                                   panel_memory / ref_memory if ref_memory > 0 else float("nan")))
        print("pushes (ms): panel %s; library %s" % (" ".join("%.1f" % (t * 1000) for t in panel_times),
                                                     " ".join("%.1f" % (t * 1000) for t in ref_times)))
    finally:
        if panel:
            panel.stop()
        for c in children:
            if c.poll() is None:
                c.send_signal(signal.SIGTERM)
                try:
                    c.wait(30)
                except subprocess.TimeoutExpired:
                    c.kill()
        shutil.rmtree(WORK, ignore_errors=True)


def _answers(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


def _connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
