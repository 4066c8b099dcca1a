#!/usr/bin/python3
"""`make run`'s own scripts with a private state directory and root.

make_run_test.py <source dir> <build dir>

dev-state.sh writes the state directory, run-dev.sh starts the panel, its
agent and the companion daemons from the build directory, as `make run`
does; the host the agent manages is a private root (QV_LUA_ROOT), with a
Postfix queue directory and mail log of its own. Each program is checked
through what its peers use: the panel's HTTP socket, the agent's log of the
daemons' logins on its service socket (by the processes of this build),
qvpolicyd's Postfix policy socket and qvlogparse's statistics file; the
agent's report offers 127.0.0.1 to web and mail, and its scripts read each
companion daemon as running while it runs and as stopped once ended. Then
the run is ended in each way it may end: Ctrl-C (SIGINT to its process
group), the panel ending alone, a TERM for the script; no process of the
run may be left.
"""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ADMIN_PASSWORD = "a long password for make run"
# The daemons beside the panel whose state the agent reports.
COMPANIONS = ["qvbackup", "qvlogparse", "qvpolicyd", "qvsam"]


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "libtessel", "tests"))
from testports import free_port  # noqa: E402


def await_condition(what, check, seconds=60, explain=lambda: ""):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s\n%s" % (what, explain()))


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def session_processes(sid):
    """The processes of session `sid` (pid -> command)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read("/proc/%s/stat" % entry)
        # The command may hold spaces and parentheses: fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 3 and int(fields[3]) == sid and fields[0] != "Z":
            found[int(entry)] = read("/proc/%s/cmdline" % entry).replace("\0", " ").strip()
    return found


class Run:
    def __init__(self, source, build, base):
        self.source, self.build = source, build
        self.state = os.path.join(base, "var")
        self.root = os.path.join(base, "root")
        self.env = dict(os.environ, QVINITPW=ADMIN_PASSWORD, QV_LUA_PATH=os.path.join(self.state, "lua"),
                        QV_LUA_ROOT=self.root)
        self.env.pop("QV_LUA_JOURNAL", None)

    def prepare(self):
        # Postfix's private directory as Debian's package leaves it: only
        # Postfix's user enters, and qvsam listens there as that user.
        private = os.path.join(self.root, "var/spool/postfix/private")
        os.makedirs(private)
        postfix = pwd.getpwnam("postfix")
        os.chown(private, postfix.pw_uid, postfix.pw_gid)
        os.chmod(private, 0o700)
        os.makedirs(os.path.join(self.root, "var/log"))
        r = subprocess.run(["sh", os.path.join(self.source, "quintovale/conf/dev-state.sh"), self.source,
                            self.build, self.state, str(free_port())],
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert r.returncode == 0, r.stdout.decode(errors="replace")

    def start(self):
        self.log_offset = len(read(self.log_file()))
        self.output = open(os.path.join(os.path.dirname(self.state), "run.out"), "ab")
        # qvbackup's run directory and log are the state directory's: other
        # backup daemons of the suite may run beside it.
        self.process = subprocess.Popen(
            ["sh", os.path.join(self.source, "quintovale/conf/run-dev.sh"),
             os.path.join(self.build, "quintovale/quintovale"), os.path.join(self.state, "quintovale.conf"),
             os.path.join(self.state, "db/quintovale.db"), self.build],
            cwd=self.state, env=self.env, stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT, start_new_session=True)

    def log_file(self):
        return os.path.join(self.state, "log/quintovale.log")

    def explain(self):
        out = [read(os.path.join(os.path.dirname(self.state), "run.out"))[-4000:],
               read(self.log_file())[-6000:]]
        for name in ("qvpolicyd.out", "qvbackup.out", "qvlogparse.out", "qvsam.out"):
            out.append("--- " + name + "\n" + read(os.path.join(self.state, "log", name))[-2000:])
        out.append(read(os.path.join(self.state, "policyd/qvpolicyd.log"))[-2000:])
        return "\n".join(out)

    def alive(self):
        if self.process.poll() is not None:
            raise AssertionError("run-dev.sh ended with status %d\n%s" % (self.process.returncode, self.explain()))
        return True

    def panel_answers(self):
        self.alive()
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.settimeout(5)
                s.connect(os.path.join(self.state, "run/quintovale.http.sock"))
                s.sendall(b"GET /quintovale/login HTTP/1.0\r\nHost: localhost\r\n\r\n")
                head = s.recv(64)
            except OSError:
                return False
        return head.startswith(b"HTTP/1.") and b" 200 " in head

    def logged_in(self, service, program):
        """The process that logged in as `service` since this start is one of `program`."""
        self.alive()
        log = read(self.log_file())[self.log_offset:]
        for pid in re.findall(r"service '%s' logged in \(uid=\d+, pid=(\d+)\)" % service, log):
            try:
                if os.path.realpath("/proc/%s/exe" % pid) == os.path.realpath(program):
                    return True
            except OSError:
                pass
        return False

    def policy_answers(self, path):
        self.alive()
        request = ("request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n"
                   "client_address=127.0.0.1\nsender=someone@example.org\nrecipient=info@example.net\n"
                   "sasl_username=\n\n").encode()
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.settimeout(5)
                s.connect(path)
                s.sendall(request)
                answer = b""
                while not answer.endswith(b"\n\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except OSError:
                return False
        return answer.startswith(b"action=")

    def check_everything_serves(self, first):
        b = self.build
        await_condition("the panel's HTTP socket", self.panel_answers, 180, self.explain)
        await_condition("qvbackup's login", lambda: self.logged_in("backup", b + "/qvbackup/qvbackup"), 60,
                        self.explain)
        assert "starting..." in read(os.path.join(self.state, "log/qvbackup.log")), "qvbackup logs elsewhere"
        assert os.path.isdir(os.path.join(self.state, "run/qvbackup")), "qvbackup has no run directory of its own"
        await_condition("qvpolicyd's login", lambda: self.logged_in("policy", b + "/qvpolicyd/qvpolicyd"), 60,
                        self.explain)
        # Postfix's smtpd asks it in the root's queue directory.
        policy = os.path.join(self.root, "var/spool/postfix/private/qvpolicyd")
        await_condition("qvpolicyd's answer on Postfix's socket", lambda: self.policy_answers(policy), 60,
                        self.explain)
        assert os.stat(policy).st_uid == pwd.getpwnam("postfix").pw_uid, "the socket is not Postfix's"
        if first:
            # The agent's report offers the loopback address to web and mail
            # (an IP group may take it, so that curl --resolve reaches it).
            await_condition("127.0.0.1 among the host's addresses", self.loopback_found, 60, self.explain)
            # qvlogparse follows the root's mail log and writes the counts
            # where the agent reads them (its first write comes ten seconds
            # after its start).
            with open(os.path.join(self.root, "var/log/mail.log"), "a") as f:
                f.write("Dec 29 10:00:00 h postfix/qmgr[7]: A1B2: from=<a@example.org>, size=700, nrcpt=1\n"
                        "Dec 29 10:00:00 h postfix/lmtp[8]: A1B2: to=<info@example.net>, relay=x, status=sent\n"
                        "Dec 29 10:00:00 h postfix/qmgr[7]: A1B2: removed\n")
            stats = os.path.join(self.root, "var/lib/quintovale/smtp.stats")
            await_condition("qvlogparse's statistics",
                            lambda: self.alive() and re.search(r"^info@example\.net 1 700 ", read(stats), re.M),
                            60, lambda: read(stats) + self.explain())
        # Each daemon the run started reads as running where the agent
        # looks, and its PID file is no one else's to write.
        states = self.companion_states()
        run_dir = os.path.join(self.root, "run")
        assert states == {c: "active" for c in COMPANIONS}, "%s (%s: %s)\n%s" % (
            states, run_dir, sorted(os.listdir(run_dir)), self.explain())
        qvsam_pid = os.path.join(self.root, "run/qvsam/qvsam.pid")
        assert os.stat(qvsam_pid).st_mode & 0o022 == 0, "qvsam's PID file is writable by others"

    def companion_states(self):
        """What the agent reads of each companion daemon on this host, which
        no systemd runs: the scripts' own answer, under the run's root."""
        script = os.path.join(os.path.dirname(self.state), "states.lua")
        with open(script, "w") as f:
            # qvlua keeps no QV_LUA_ROOT: the root is set as the module
            # tests set it, before the main script is loaded.
            f.write("QV.quintovale.root = %s\n" % json.dumps(self.root) +
                    "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                    "local services = require('services')\n"
                    "for _, unit in ipairs({%s}) do\n"
                    "    local _, state = services.status(unit .. '.service')\n"
                    "    print('STATE ' .. unit .. ' ' .. tostring(state))\n"
                    "end\n" % ", ".join("'%s'" % c for c in COMPANIONS))
        r = subprocess.run([os.path.join(self.build, "qvlua/qvlua"), script], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return dict(re.findall(r"^STATE (\S+) (\S+)$", r.stdout, re.M)) or {"qvlua": r.stdout}

    def loopback_found(self):
        self.alive()
        try:
            with sqlite3.connect(os.path.join(self.state, "db/quintovale.db"), timeout=30) as c:
                return c.execute("SELECT COUNT(*) FROM IPS JOIN SERVERS ON SRV_ID=IP_SERVERID WHERE "
                                 "SRV_HOSTID='localhost' AND IP_ADDRESS='127.0.0.1' AND IP_FOUND=1").fetchone()[0] == 1
        except sqlite3.Error:
            return False

    def ended(self, how, seconds=60):
        sid = self.process.pid
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            left = session_processes(sid)
            raise AssertionError("run-dev.sh did not end after %s; running: %s\n%s" % (how, left, self.explain()))
        self.output.close()
        # What the script waited for is gone; anything of its session that
        # is still there was left behind.
        left = {}
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            left = session_processes(sid)
            if not left:
                break
            time.sleep(0.1)
        assert not left, "left behind after %s: %s\n%s" % (how, left, self.explain())
        # Ended, each reads as stopped, never as unknown to the host.
        states = self.companion_states()
        assert states == {c: "inactive" for c in COMPANIONS}, "after %s: %s" % (how, states)
        return status


def main():
    source, build = sys.argv[1], sys.argv[2]
    base = tempfile.mkdtemp(prefix="qvmakerun")
    # The daemons' users reach the state directory as they would a checkout.
    os.chmod(base, 0o755)
    run = Run(source, build, base)
    try:
        run.prepare()

        def ctrl_c():
            # At the terminal: SIGINT for every process of the group.
            os.killpg(run.process.pid, signal.SIGINT)

        def panel_ends():
            # The service ending on its own takes the daemons with it.
            panel = int(read(os.path.join(run.state, "run/quintovale.pid")).split()[0])
            assert os.path.realpath("/proc/%d/exe" % panel) == os.path.realpath(build + "/quintovale/quintovale")
            os.kill(panel, signal.SIGTERM)

        def script_terminated():
            # As a service manager or `kill` stops `make run`.
            run.process.terminate()

        for first, (how, end) in enumerate([("Ctrl-C", ctrl_c), ("the panel's end", panel_ends),
                                            ("a TERM for the script", script_terminated)]):
            run.start()
            run.check_everything_serves(first=first == 0)
            end()
            run.ended(how)
    finally:
        # Whatever a failed check left of the run's process group.
        if getattr(run, "process", None):
            try:
                os.killpg(run.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            run.process.wait()
        shutil.rmtree(base, ignore_errors=True)
    print("make run: panel, agent, qvpolicyd, qvbackup and qvlogparse served and ended together")


if __name__ == "__main__":
    main()
