#!/usr/bin/python3
"""The README's newcomer road on `make run`'s configuration.

newcomer_test.py <source dir> <build dir>

dev-state.sh and run-dev.sh start the panel, its agent and the companion
daemons as `make run` does; the host the agent manages is a private root
holding copies of Debian's own Apache and PHP-FPM configuration (paths and
ports moved there, nothing enabled, nothing running) and Debian's BIND
(moved the same way, running). Then the README's
steps, with curl alone: the administrator logs in and makes an API key,
switches the web server's management on with the loopback address the
agent offers, makes a customer, a contract with web space and a zone whose
hosts serve it; a PHP page of the web space answers over HTTP as the
contract's user. Then a tar storage on the disk, the backup service
managed with it, an own contract that keeps backups: its web space backed
up, damaged and restored is `diff -r` equal to what it was. Last, DNS on
the single server: its name server managed, a template with it as primary
and the host under a second name as external secondary, a zone of the own
contract and a record that dig gets from the name server.
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from make_run_test import ADMIN_PASSWORD, Run, await_condition, free_port, read  # noqa: E402
import stock_package  # noqa: E402


class Newcomer(Run):
    def __init__(self, source, build, base):
        super().__init__(source, build, base)
        self.panel_port = free_port()
        self.plain, self.tls = free_port(), free_port()
        self.dns, self.rndc = free_port(), free_port()
        # The scripts reach the services on the ports moved here.
        self.env["QV_LUA_PORTS"] = "80=%d,443=%d,53=%d,953=%d" % (self.plain, self.tls, self.dns, self.rndc)
        self.named = None
        self.key = os.urandom(20).hex()
        # Where the C++ fixtures keep the packages' files too.
        self.packages = os.path.join(build, "quintovale/tests/stock-packages")

    def prepare(self):
        r = self.root
        os.makedirs(os.path.join(r, "var/spool/postfix/private"))
        os.makedirs(os.path.join(r, "var/log"))
        # Debian's Apache and PHP-FPM as the packages install them, moved
        # under the root. Never the host's live /etc: `make run` configures it.
        stock_package.stock_web(r, self.packages, self.plain, self.tls)
        self.stock_named()
        res = subprocess.run(["sh", os.path.join(self.source, "quintovale/conf/dev-state.sh"), self.source,
                              self.build, self.state, str(self.panel_port)],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert res.returncode == 0, res.stdout.decode(errors="replace")

    def stock_named(self):
        """Debian's /etc/bind under the root, on a free loopback port with a
        control channel and key of its own (the host's key is not copied);
        the rest (recursion, default zones) as the package has it. In the
        foreground as the package's unit runs it."""
        r = self.root
        for d in ("etc/bind", "var/cache/bind", "var/lib/bind", "run/named", "var/log/named"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        for d in ("var/cache/bind", "var/lib/bind", "run/named", "var/log/named"):
            shutil.chown(os.path.join(r, d), "bind", "bind")
        bind = stock_package.unpacked("bind9", self.packages) + "/etc/bind"
        for e in os.listdir(bind):
            if e != "rndc.key":
                subprocess.run(["cp", "-a", os.path.join(bind, e), os.path.join(r, "etc/bind")], check=True)
        subprocess.run(["rndc-confgen", "-a", "-c", r + "/etc/bind/rndc.key", "-u", "bind"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stock_package.relocate(r + "/etc/bind/named.conf",
                 [('include "/etc/bind/named.conf.options";',
                   'include "%s/etc/bind/named.conf.options";\ninclude "%s/etc/bind/rndc.key";\n'
                   'controls { inet 127.0.0.1 port %d allow { 127.0.0.1; } keys { "rndc-key"; }; };'
                   % (r, r, self.rndc)),
                  ('include "/etc/bind/named.conf.local";', 'include "%s/etc/bind/named.conf.local";' % r),
                  ('include "/etc/bind/named.conf.default-zones";',
                   'include "%s/etc/bind/named.conf.default-zones";' % r)])
        stock_package.relocate(r + "/etc/bind/named.conf.options",
                 [('directory "/var/cache/bind";',
                   'directory "%s/var/cache/bind";\n\tpid-file "%s/run/named/named.pid";\n'
                   '\tsession-keyfile "%s/run/named/session.key";\n\tbindkeys-file "%s/etc/bind/bind.keys";\n'
                   '\tlisten-on port %d { 127.0.0.1; };' % (r, r, r, r, self.dns)),
                  ("listen-on-v6 { any; };", "listen-on-v6 port %d { ::1; };" % self.dns)])
        stock_package.relocate(r + "/etc/bind/named.conf.default-zones", [('file "/etc/bind/', 'file "%s/etc/bind/' % r)])
        subprocess.run(["named-checkconf", r + "/etc/bind/named.conf"], check=True)
        self.named = subprocess.Popen(["/usr/sbin/named", "-f", "-u", "bind", "-c", r + "/etc/bind/named.conf",
                                       "-L", r + "/var/log/named/named.log"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Any answer, REFUSED included, tells that it serves.
        await_condition("named", lambda: "status:" in self.dig("version.bind", "TXT", "CH"), 60,
                        lambda: read(r + "/var/log/named/named.log"))

    def dig(self, *args):
        return subprocess.run(["dig", "@127.0.0.1", "-p", str(self.dns), "+time=2", "+tries=1", "+norec"]
                              + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode(
                                  errors="replace")

    def stop_stock(self):
        if self.named:
            self.named.terminate()
            self.named.wait(30)
        for pid_file in ("run/apache2/apache2.pid", "run/php/php8.2-fpm.pid"):
            pid = read(os.path.join(self.root, pid_file)).strip()
            if pid.isdigit():
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    continue
                await_condition(pid_file + " gone", lambda: not os.path.exists("/proc/" + pid), 30)

    def web_explain(self, resolve, url):
        """What the web server and the pools say, for a page that does not
        come: the client's view of the exchange, their logs and listeners."""
        r = self.root
        out = [self.curl("-v", "-m", "10", "--resolve", resolve, url)[-3000:]]
        for log in ("var/log/apache2/error.log", "var/log/php/php8.2-fpm.log"):
            out.append("--- " + log + "\n" + read(os.path.join(r, log))[-4000:])
        out.append(subprocess.run(["ss", "-ltnp"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                   .stdout.decode(errors="replace"))
        ps = subprocess.run(["ps", "-eo", "pid,ppid,user,stat,etime,args"], stdout=subprocess.PIPE).stdout.decode(
            errors="replace").splitlines()
        out.append("\n".join(line for line in ps if r in line or "php-fpm: pool" in line))
        return "\n".join(out) + "\n" + self.explain()

    def curl(self, *args):
        return subprocess.run(["curl", "-sk", "-m", "60"] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT).stdout.decode(errors="replace")

    def api(self, method, path, body=None, headers=()):
        """The README's api(): the body as JSON and the status code."""
        args = ["-X", method, "-H", "Authorization: Bearer " + self.key, "-H", "Accept: application/json",
                "-H", "Content-Type: application/json", "-w", "\n%{http_code}"]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["-d", json.dumps(body)]
        out = self.curl(*(args + ["https://127.0.0.1:%d/quintovale/api/v1%s" % (self.panel_port, path)]))
        text, _, code = out.rpartition("\n")
        try:
            doc = json.loads(text) if text.strip() else None
        except ValueError:
            doc = text
        return doc, int(code) if code.isdigit() else 0

    def api_location(self, method, path, body):
        """A creation: the path of its Location header and the status code."""
        out = self.curl("-X", method, "-H", "Authorization: Bearer " + self.key, "-H", "Accept: application/json",
                        "-H", "Content-Type: application/json", "-D", "-", "-o", "/dev/null", "-d", json.dumps(body),
                        "https://127.0.0.1:%d/quintovale/api/v1%s" % (self.panel_port, path))
        code, location = 0, ""
        for line in out.splitlines():
            if line.startswith("HTTP/"):
                code = int(line.split()[1])
            elif line.lower().startswith("location:"):
                location = line.split(":", 1)[1].strip()
        return location or out, code

    def api_key(self):
        base = "https://127.0.0.1:%d/quintovale/app" % self.panel_port
        cookies = os.path.join(self.state, "cookies")
        answers = []

        def logged_in():
            # The HTTPS listener may answer a moment after the HTTP socket.
            answers.append(self.curl("-c", cookies, "-H", "Content-Type: application/json", "-d",
                                     json.dumps({"login": "admin", "passwd": ADMIN_PASSWORD}), base + "/login"))
            try:
                session = json.loads(answers[-1])
            except ValueError:
                return None
            return session.get("id") or session.get("data", {}).get("id")
        sid = await_condition("the administrator's login", logged_in, 60,
                              lambda: (answers[-1] if answers else "") + self.explain())
        made = self.curl("-b", cookies, "-H", "Content-Type: application/json", "-w", "\n%{http_code}", "-d",
                         json.dumps({"name": "newcomer", "key": self.key, "perms": 15}), base + "/apikeys?id=" + sid)
        assert made.rsplit("\n", 1)[-1].startswith("2"), "no API key: " + made


def check(cond, what, run):
    if not cond:
        raise AssertionError(what + "\n" + run.explain())


def main():
    source, build = sys.argv[1], sys.argv[2]
    base = tempfile.mkdtemp(prefix="qvnewcomer")
    os.chmod(base, 0o755)
    run = Newcomer(source, build, base)
    contract = "nc%d" % (os.getpid() % 100000)
    own = "nco%d" % (os.getpid() % 100000)
    try:
        run.prepare()
        run.start()
        await_condition("the panel's HTTP socket", run.panel_answers, 180, run.explain)
        run.api_key()

        def offered():
            doc, code = run.api("GET", "/servers/localhost/web/apache")
            if code != 200:
                return False
            return any(ip.get("address") == "127.0.0.1" and ip.get("available")
                       for ip in doc["data"].get("otherIps", []))
        await_condition("the agent's report of Apache with 127.0.0.1", offered, 120, run.explain)
        doc, code = run.api("PATCH", "/servers/localhost/web/apache", {"managed": True, "ips": ["127.0.0.1"]})
        check(code == 204, "managing the web server: %d %s" % (code, doc), run)
        doc, code = run.api("POST", "/contacts", {"type": "person", "firstName": "Ada", "lastName": "Example",
                                                  "email": "ada@example.org", "countryCode": "DE"})
        check(code == 201, "contact: %d %s" % (code, doc), run)
        contact = doc["data"]["id"]
        doc, code = run.api("POST", "/customers", {"id": "C100", "contact": contact,
                                                   "user": {"login": "ada" + contract, "password": "Ada!Secret42",
                                                            "contact": contact}})
        check(code == 201, "customer: %d %s" % (code, doc), run)
        doc, code = run.api("POST", "/customers/C100/accounts",
                            {"name": contract, "webspace": 100, "webserver": "localhost", "php": "FPM"})
        check(code == 201, "contract: %d %s" % (code, doc), run)
        home = os.path.join(run.root, "var/www", contract)
        await_condition("the contract's web space", lambda: os.path.isdir(home + "/htdocs"), 120, run.explain)
        doc, code = run.api("POST", "/customers/C100/domains",
                            {"account": contract, "domain": "site.test", "www": True,
                             "web": {"enabled": True, "type": "webspace", "target": "htdocs"}})
        check(code == 201, "zone: %d %s" % (code, doc), run)
        # The README names no step that puts a page there (its FTP road
        # would): written as the contract's user.
        subprocess.run(["runuser", "-u", contract, "--", "sh", "-c",
                        "echo '<?php echo posix_getpwuid(posix_geteuid())[\"name\"], \"\\n\";' > \"$1\"", "sh",
                        home + "/htdocs/index.php"], check=True)
        url = "http://www.site.test:%d/" % run.plain
        resolve = "www.site.test:%d:127.0.0.1" % run.plain
        await_condition("the PHP page as the contract's user",
                        lambda: run.curl("--resolve", resolve, url) == contract + "\n", 120,
                        lambda: run.web_explain(resolve, url))

        # Backups: a tar storage on the host's disk that the daemon's user
        # may write, the backup service managed with it as default, an own
        # contract that keeps backups, a backup of its web space.
        store = os.path.join(base, "store")
        os.mkdir(store, 0o700)
        shutil.chown(store, "quintovale", "quintovale")
        doc, code = run.api_location("POST", "/servers/localhost/backup/storage",
                                     {"type": "tar", "description": "disk", "path": store})
        check(code == 201, "storage: %d %s" % (code, doc), run)
        storage = doc[doc.find("/servers/"):]
        await_condition("the storage's status ok",
                        lambda: (run.api("GET", storage)[0] or {}).get("data", {}).get("status") == "ok", 60,
                        run.explain)
        doc, code = run.api("PATCH", "/servers/localhost/backup",
                            {"managed": True, "defaultStorage": storage[storage.rfind("/") + 1:]})
        check(code == 204, "backup service: %d %s" % (code, doc), run)
        doc, code = run.api("POST", "/accounts", {"name": own, "webspace": 100, "webserver": "localhost",
                                                  "backup": {"count": 5}})
        check(code == 201, "own contract: %d %s" % (code, doc), run)
        site = os.path.join(run.root, "var/www", own, "htdocs")
        await_condition("the own contract's web space", lambda: os.path.isdir(site), 120, run.explain)
        subprocess.run(["runuser", "-u", own, "--", "sh", "-c", "echo kept > \"$1/index.html\" && "
                        "mkdir \"$1/sub\" && echo deeper > \"$1/sub/page.html\"", "sh", site], check=True)
        copy = os.path.join(base, "site-copy")
        subprocess.run(["cp", "-a", site, copy], check=True)
        doc, code = run.api_location("POST", "/backup/web/" + own, {})
        check(code == 201, "backup: %d %s" % (code, doc), run)
        job = doc[doc.find("/backup/jobs/"):]
        await_condition("the backup finished",
                        lambda: (run.api("GET", job)[0] or {}).get("data", {}).get("status") == "finished", 180,
                        lambda: str(run.api("GET", job)) + run.explain())
        # Damaged, then restored from the job (a step the README does not
        # show).
        shutil.rmtree(os.path.join(site, "sub"))
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("defaced\n")
        doc, code = run.api("POST", job, {})
        check(code == 204, "restore: %d %s" % (code, doc), run)

        def same():
            return subprocess.run(["diff", "-r", "--no-dereference", copy, site], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        await_condition("the restored web space diff -r equal", same, 180, run.explain)

        # DNS on the one server: its name server managed, a template with
        # it as primary and the same host under a second name as external
        # secondary, a zone of the own contract with a record.
        await_condition("the agent's report of the name server",
                        lambda: run.api("GET", "/servers/localhost/dns")[1] == 200, 120, run.explain)
        doc, code = run.api("PATCH", "/servers/localhost/dns", {"managed": True})
        check(code == 204, "managing the name server: %d %s" % (code, doc), run)
        doc, code = run.api("POST", "/dns/ext-servers", {"name": "ns2.provider.test", "ips": ["127.0.0.1"],
                                                         "tsig": {"enabled": False}})
        check(code == 201, "external secondary: %d %s" % (code, doc), run)
        doc, code = run.api("POST", "/dns/templates", {
            "name": "single",
            "primary": {"id": "localhost", "name": "ns1.provider.test", "ttl": 3600, "hidden": False},
            "secondaries": [{"id": "ns2.provider.test", "name": "ns2.provider.test", "ttl": 3600,
                             "external": True}],
            "soa": {"email": "hostmaster@provider.test", "refresh": 7200, "retry": 900, "expire": 1209600,
                    "negativeTtl": 300, "ttl": 3600}})
        check(code == 201, "template: %d %s" % (code, doc), run)
        doc, code = run.api("POST", "/domains", {"account": own, "domain": "shop.test", "dnsTemplate": "single"})
        check(code == 201, "DNS zone: %d %s" % (code, doc), run)
        # Its records change once the name server holds the zone (the
        # README's order): a change sent before waits for a later push.
        await_condition("the zone on the name server", lambda: " aa" in run.dig("shop.test", "SOA"), 120,
                        lambda: run.dig("shop.test", "SOA") + run.explain())
        # One query may go unanswered within dig's two seconds on a loaded
        # machine: an empty answer is asked again, a wrong one is not.
        ns = await_condition("the zone's name servers",
                             lambda: sorted(run.dig("+short", "shop.test", "NS").split()), 60, run.explain)
        check(ns == ["ns1.provider.test.", "ns2.provider.test."], "the zone's name servers: %s" % ns, run)
        doc, code = run.api("PATCH", "/domains/shop.test",
                            {"dns": {"rr": [{"host": "www", "type": "A", "ttl": 300, "address": "192.0.2.80"}]}})
        check(code == 204, "record: %d %s" % (code, doc), run)
        await_condition("dig's answer for www.shop.test",
                        lambda: run.dig("+short", "www.shop.test", "A") == "192.0.2.80\n", 240,
                        lambda: str(run.api("GET", "/domains/shop.test")) + run.dig("shop.test", "SOA")
                        + read(run.root + "/var/log/named/named.log")[-3000:] + run.explain())

        os.killpg(run.process.pid, signal.SIGINT)
        run.ended("Ctrl-C")
    finally:
        if getattr(run, "process", None):
            try:
                os.killpg(run.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            run.process.wait()
        run.stop_stock()
        for user in (contract, own):
            for _ in range(50):
                try:
                    pwd.getpwnam(user)
                except KeyError:
                    break
                subprocess.run(["userdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.1)
            subprocess.run(["groupdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(base, ignore_errors=True)
    print("newcomer: a PHP page served, a backup restored and a zone answered through REST alone on make run's "
          "configuration")


if __name__ == "__main__":
    main()
