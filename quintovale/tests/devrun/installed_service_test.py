#!/usr/bin/python3
"""The installed service, started as docs/host.md says, word for word.

installed_service_test.py <source dir> <build dir>

`cmake --install` places the build into a DESTDIR; the test then runs in
mount, network, PID and IPC namespaces of its own, where that tree lies over
/usr and /etc (overlays whose changes stay in the namespace: the host's own
files are never written), and /var and /run are overlays with the panel's
directories gone, as on a host the panel never ran on. The service user
is taken out of the namespace's /etc, so that the docs' `systemd-sysusers`
makes it. Each command of the docs' block runs as written; a `systemctl`
start is done as systemd does it for the unit's own lines (the directories
of StateDirectory=, RuntimeDirectory=, LogsDirectory=, CacheDirectory=
with the owner of User=/Group= and their mode, taken back recursively when
another owns them, ExecStartPre= with its prefixes, ExecStart= as the
unit's user, Type= and PIDFile=). The administrator then logs in over
HTTPS with the password the docs' `--pwreset` set, and every companion
daemon serves and reads as running where the agent looks on a host
without systemd (its PID file); all of it again after a stop and a second
start, after which each reads as stopped. The end of
the PID namespace ends every process the test started.
"""
import json
import os
import pwd
import grp
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_run_test import await_condition, read  # noqa: E402

ADMIN_PASSWORD = "an installed administrator's password"
UNIT_DIR = "lib/systemd/system"
DIRECTORIES = [("StateDirectory", "/var/lib"), ("RuntimeDirectory", "/run"), ("LogsDirectory", "/var/log"),
               ("CacheDirectory", "/var/cache")]
# What the panel and its daemons keep on a host: gone in the namespace, as
# on a host the panel never ran on.
FRESH = ["/var/lib/quintovale", "/var/log/quintovale", "/var/cache/quintovale", "/var/cache/qvbackup",
         "/run/quintovale", "/run/qvbackup", "/run/qvsam", "/run/qvpolicyd.pid", "/run/qvlogparse.pid",
         "/run/qvlogparse.status", "/var/log/qvbackup.log", "/var/spool/postfix/private/qvsam",
         "/var/spool/postfix/private/qvpolicyd"]
# The daemons beside the panel whose state its agent reports.
COMPANIONS = ["qvbackup", "qvlogparse", "qvpolicyd", "qvsam"]
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}


def alive(pid):
    """Whether the process runs: a forking daemon's parent is the namespace's
    first process, which does not reap it, so an ended one stays a zombie."""
    state = read("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()
    return bool(state) and state[0] not in ("Z", "X")


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError("%s: exit %d\n%s" % (" ".join(args), r.returncode, r.stdout))
    return r.stdout


def docs_commands(source):
    """The command block of docs/host.md's "Installed as a service"."""
    text = read(os.path.join(source, "docs/host.md"))
    section = text.split("## Installed as a service", 1)[1].split("\n## ", 1)[0]
    block = section.split("Then:\n\n", 1)[1]
    commands = []
    for line in block.split("\n"):
        if not line.startswith("    "):
            break
        command = line.split("#", 1)[0].strip()
        if command:
            commands.append(shlex.split(command))
    assert commands, "docs/host.md names no commands for an installed service"
    return commands


def parse_unit(path):
    """The [Service] lines of a unit: key -> list of values, in order."""
    keys = {}
    section = None
    for line in read(path).split("\n"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            keys.setdefault(key, []).append(value)
    return keys


def ids_of(unit):
    user = unit.get("User", ["root"])[-1]
    entry = pwd.getpwnam(user)
    gid = grp.getgrnam(unit["Group"][-1]).gr_gid if "Group" in unit else entry.pw_gid
    return entry.pw_uid, gid


def chown_tree(top, uid, gid):
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(base, name), uid, gid)
    os.lchown(top, uid, gid)


class Host:
    def __init__(self, tmp, source):
        self.tmp, self.source = tmp, source
        self.dest = os.path.join(tmp, "root")
        self.logs = os.path.join(tmp, "ns/out")
        self.daemons = {}

    def mount_namespace(self):
        ns = os.path.join(self.tmp, "ns")
        os.makedirs(ns)
        # The upper layers on a tmpfs of the namespace: nothing of them
        # outlives it.
        run(["mount", "-t", "tmpfs", "qvinstalled", ns])
        os.makedirs(self.logs)
        for top, lowers in [("/usr", self.dest + "/usr:/usr"), ("/etc", self.dest + "/etc:/etc"),
                            ("/var", "/var"), ("/run", "/run")]:
            name = top.strip("/")
            upper, work = os.path.join(ns, "up", name), os.path.join(ns, "work", name)
            os.makedirs(upper)
            os.makedirs(work)
            run(["mount", "-t", "overlay", "qvinstalled", "-o",
                 "lowerdir=%s,upperdir=%s,workdir=%s" % (lowers, upper, work), top])
        for path in FRESH:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
        # The service user comes from the docs' systemd-sysusers.
        for table in ("passwd", "group", "shadow", "gshadow"):
            path = "/etc/" + table
            if os.path.exists(path):
                lines = [l for l in read(path).splitlines(True) if not l.startswith("quintovale:")]
                with open(path, "w") as f:
                    f.write("".join(lines))
        run(["ip", "link", "set", "lo", "up"])
        # qvlogparse follows the mail log Debian's syslog writes.
        open("/var/log/mail.log", "a").close()

    def unit(self, name):
        path = os.path.join(self.dest, UNIT_DIR, name if name.endswith(".service") else name + ".service")
        assert os.path.exists(path), "the docs start %s, which the installation does not place" % name
        return parse_unit(path)

    def directories(self, unit):
        """As systemd lays out the unit's directories before its start."""
        uid, gid = ids_of(unit)
        for key, base in DIRECTORIES:
            mode = int(unit.get(key + "Mode", ["0755"])[-1], 8)
            for value in unit.get(key, []):
                for name in value.split():
                    path = os.path.join(base, name)
                    if not os.path.isdir(path):
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        os.mkdir(path)
                        os.chmod(path, mode)
                    st = os.stat(path)
                    # A directory another user owns is taken back, all of it.
                    if st.st_uid != uid or st.st_gid != gid:
                        chown_tree(path, uid, gid)

    def as_user(self, unit, command):
        uid, gid = ids_of(unit)
        if uid == 0:
            return command
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--init-groups", "--"] + command

    def start(self, name):
        name = name if name.endswith(".service") else name + ".service"
        unit = self.unit(name)
        self.directories(unit)
        for line in unit.get("ExecStartPre", []):
            prefix = re.match(r"^[-+@!:]*", line).group(0)
            command = shlex.split(line[len(prefix):])
            if "+" not in prefix:
                command = self.as_user(unit, command)
            r = subprocess.run(command, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            assert r.returncode == 0 or "-" in prefix, "%s: ExecStartPre %s: %s" % (name, line, r.stdout)
        [line] = unit["ExecStart"]
        command = self.as_user(unit, shlex.split(line.lstrip("-+@!:")))
        out = open(os.path.join(self.logs, name + ".out"), "ab")
        kind = unit.get("Type", ["simple"])[-1]
        process = subprocess.Popen(command, env=ENV, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   cwd="/")
        if kind == "forking":
            status = process.wait(120)
            assert status == 0, "%s: ExecStart exited %d\n%s" % (name, status, self.explain())
            pid_file = unit["PIDFile"][-1]
            pid = await_condition(name + "'s PID file " + pid_file, lambda: self.live_pid(pid_file), 60, self.explain)
        else:
            pid = process.pid
        self.daemons[name] = (pid, process)

    @staticmethod
    def live_pid(pid_file):
        text = read(pid_file).strip()
        return int(text) if text.isdigit() and alive(int(text)) else None

    def running(self, name):
        pid, process = self.daemons[name]
        if process.poll() is not None and process.pid == pid:
            raise AssertionError("%s ended with status %d\n%s" % (name, process.returncode, self.explain()))
        return alive(pid)

    def stop_all(self):
        for name, (pid, process) in reversed(list(self.daemons.items())):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            process.wait(60)
            await_condition(name + "'s end", lambda: not alive(pid), 60, self.explain)
        self.daemons = {}

    def docs(self, commands):
        """Each command as the docs write it; systemctl as systemd would."""
        for command in commands:
            program = command[0]
            if program == "systemctl" and command[1] == "daemon-reload":
                continue
            if program == "systemctl" and command[1:3] == ["enable", "--now"]:
                for name in command[3:]:
                    self.start(name)
                continue
            assert program in ("systemd-sysusers", "quintovale"), "a step the test does not know: %s" % command
            env = dict(ENV, QVINITPW=ADMIN_PASSWORD)
            r = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
            assert r.returncode == 0, "%s: exit %d\n%s" % (" ".join(command), r.returncode, r.stdout)

    def explain(self):
        out = []
        for name in sorted(os.listdir(self.logs)):
            out.append("--- %s\n%s" % (name, read(os.path.join(self.logs, name))[-3000:]))
        for path in ("/var/log/quintovale/quintovale.log", "/var/log/qvbackup.log"):
            out.append("--- %s\n%s" % (path, read(path)[-4000:]))
        return "\n".join(out)

    def login(self):
        # Confirmed: the first start's session outlives its stop.
        answers = []

        def logged_in():
            r = subprocess.run(["curl", "-sk", "-m", "20", "-H", "Content-Type: application/json", "-d",
                                json.dumps({"login": "admin", "passwd": ADMIN_PASSWORD, "auth": {"confirm": True}}),
                                "https://127.0.0.1:8443/quintovale/app/login"], stdout=subprocess.PIPE, text=True)
            answers.append(r.stdout)
            self.running("quintovale.service")
            try:
                session = json.loads(r.stdout)
            except ValueError:
                return None
            return session.get("id") or session.get("data", {}).get("id")
        await_condition("the administrator's login over HTTPS", logged_in, 180,
                        lambda: (answers[-1] if answers else "") + "\n" + self.explain())

    def logged_in(self, service, program):
        log = read("/var/log/quintovale/quintovale.log")[self.log_offset:]
        for pid in re.findall(r"service '%s' logged in \(uid=\d+, pid=(\d+)\)" % service, log):
            try:
                if os.path.realpath("/proc/%s/exe" % pid) == program:
                    return True
            except OSError:
                pass
        return False

    @staticmethod
    def companion_states():
        """What the installed agent's scripts read of each companion daemon
        here, where no systemd runs: the PID files the units place."""
        script = os.path.join("/run", "qvinstalled-states.lua")
        with open(script, "w") as f:
            f.write("dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                    "for _, unit in ipairs({%s}) do\n"
                    "    local _, state = require('services').status(unit .. '.service')\n"
                    "    print('STATE ' .. unit .. ' ' .. tostring(state))\n"
                    "end\n" % ", ".join("'%s'" % c for c in COMPANIONS))
        out = run(["/usr/bin/qvlua", script], env=ENV)
        os.unlink(script)
        return dict(re.findall(r"^STATE (\S+) (\S+)$", out, re.M)) or {"qvlua": out}

    def check_serving(self, first):
        self.login()
        # The state directory is written by the service user's group, sticky
        # (root's files in it are not the user's to move); the policy
        # daemon's database directory is the user's.
        state = os.stat("/var/lib/quintovale")
        assert (state.st_uid, grp.getgrgid(state.st_gid).gr_name, state.st_mode & 0o7777) == \
            (0, "quintovale", 0o1775), "the state directory: %o" % state.st_mode
        owner = pwd.getpwuid(os.stat("/var/lib/quintovale/policyd").st_uid).pw_name
        assert owner == "quintovale", "/var/lib/quintovale/policyd is %s's, not the service user's" % owner
        # What the agent keeps there as root, the service user can neither
        # rename nor remove.
        user = pwd.getpwnam("quintovale")

        def roots_kept():
            return [n for n in os.listdir("/var/lib/quintovale") if os.lstat("/var/lib/quintovale/" + n).st_uid == 0]
        # The agent's first files come with its start's system step, which
        # may end after the panel already answers a login.
        roots = await_condition("the agent's files in the state directory", roots_kept, 60,
                                lambda: "%s\n%s" % (os.listdir("/var/lib/quintovale"), self.explain()))
        for name in roots:
            path = "/var/lib/quintovale/" + name
            for attempt in (["mv", path, path + ".moved"], ["rm", "-rf", path]):
                r = subprocess.run(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                                    "--init-groups", "--"] + attempt, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
                assert r.returncode != 0 and os.path.lexists(path), "the service user could %s" % " ".join(attempt)
        await_condition("qvbackup's login", lambda: self.logged_in("backup", "/usr/sbin/qvbackup"), 120, self.explain)
        await_condition("qvpolicyd's login", lambda: self.logged_in("policy", "/usr/sbin/qvpolicyd"), 120,
                        self.explain)
        for name in ("qvpolicyd.service", "qvlogparse.service", "qvsam.service"):
            assert self.running(name), name + " is not running\n" + self.explain()
        await_condition("qvsam's socket", lambda: os.path.exists("/var/spool/postfix/private/qvsam"), 60,
                        self.explain)
        states = self.companion_states()
        assert states == {c: "active" for c in COMPANIONS}, "%s\n%s" % (states, self.explain())
        if first:
            # qvlogparse writes its counts into the panel's state directory
            # (its first write comes ten seconds after its start).
            with open("/var/log/mail.log", "a") as f:
                f.write("Dec 29 10:00:00 h postfix/qmgr[7]: A1B2: from=<a@example.org>, size=700, nrcpt=1\n"
                        "Dec 29 10:00:00 h postfix/lmtp[8]: A1B2: to=<info@example.net>, relay=x, status=sent\n"
                        "Dec 29 10:00:00 h postfix/qmgr[7]: A1B2: removed\n")
            await_condition("qvlogparse's statistics", lambda: re.search(
                r"^info@example\.net 1 700 ", read("/var/lib/quintovale/smtp.stats"), re.M), 60, self.explain)

    def road(self):
        self.mount_namespace()
        commands = docs_commands(self.source)
        self.log_offset = 0
        self.docs(commands)
        self.check_serving(first=True)
        # A second start finds what the first left: systemd lays out the
        # directories again and the service must still serve.
        started = [n for c in commands if c[:3] == ["systemctl", "enable", "--now"] for n in c[3:]]
        self.stop_all()
        self.log_offset = len(read("/var/log/quintovale/quintovale.log"))
        for name in started:
            self.start(name)
        self.check_serving(first=False)
        self.stop_all()
        states = self.companion_states()
        assert states == {c: "inactive" for c in COMPANIONS}, "after the stop: %s" % states


def inside(tmp, source):
    host = Host(tmp, source)
    try:
        host.road()
    except BaseException:
        sys.stdout.flush()
        raise
    print("installed service: the docs' order gives a running panel, an administrator login and its daemons")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
        return
    source, build = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="qvinstalled")
    try:
        r = subprocess.run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=os.path.join(tmp, "root")),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert r.returncode == 0, "cmake --install failed:\n" + r.stdout
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", "--ipc", "--pid", "--fork",
                            "--mount-proc", sys.executable, os.path.abspath(__file__), "--inside", tmp, source])
        sys.exit(r.returncode)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
