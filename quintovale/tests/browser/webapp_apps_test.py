#!/usr/bin/python3
"""A web space's applications in headless Chromium.

webapp_apps_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <agent_peer>

The panel runs as in webapp_browser_test.py, with its agents' TLS port open
and its application catalogue taken from a repository the test serves over
HTTPS on loopback (a CA made here, named in the catalogue's settings): the
panel's own update after its start fills the catalogue and fetches the icons.
A second server's agent is agent_peer, which prints every command the panel
sends and sends the answers the test writes, as the real agent would answer:
the installer's variables, the download, the database, the installation
and the removal. A contract with web space and databases on that server is
made through REST.

In the browser the person sees the catalogue (icon, title, description,
release day), installs with the form made from the installer's variables
(a refusal at its field first), follows the installation's state until it
is installed, sees a failed one with the agent's reason as text, and removes
one after a confirmation; on a phone in German too. axe-core runs in each
state of the view; screenshots are kept. Exit status 77 only when Chromium
cannot be started.
"""
import http.server
import json
import os
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_roles_test as roles  # noqa: E402

FAR = "web2"
ACCOUNT = "shop"
DOMAIN = "shop.test"
INSTALLER = "wiki-1.0.qvi"
HOSTILE_REASON = "<b>no such installer</b> & <img src=x onerror=alert(1)>"
PASSWORD = "the wiki's admin password"
VARS = [
    {"name": "ADMIN_USER", "type": "text", "regex": "^[a-z]{3,16}$", "title": "Administrator's login",
     "description": "Three to sixteen lower-case letters.", "default": "admin"},
    {"name": "ADMIN_PASSWORD", "type": "password", "regex": "^.{8,}$", "title": "Administrator's password",
     "description": "", "default": ""},
    {"name": "SITE", "type": "text", "regex": "^[a-z0-9.-]+$", "title": "Address of the site",
     "description": "", "default": "###DOMAIN###"},
]


def png(size):
    """A plain square PNG of one colour, so that the page can tell an icon
    that loaded from a broken one."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + b"\x20\x80\xc0" * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Pki:
    """A CA with the panel's agent-port certificate, the second server's
    client certificate and the repository's server certificate."""
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qvappspki")
        d = self.dir
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=Applications test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
        openssl("x509", "-in", d + "/ca.pem", "-outform", "DER", "-out", d + "/ca.der")
        for name, cn, ip in (("panel", "127.0.0.2", "127.0.0.2"), (FAR, FAR, None), ("repo", "127.0.0.1", "127.0.0.1")):
            openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                    "/CN=" + cn, "-keyout", "%s/%s.key" % (d, name), "-out", "%s/%s.csr" % (d, name))
            extra = []
            if ip:
                with open("%s/%s.ext" % (d, name), "w", encoding="utf-8") as f:
                    f.write("subjectAltName=IP:%s\n" % ip)
                extra = ["-extfile", "%s/%s.ext" % (d, name)]
            openssl("x509", "-req", "-in", "%s/%s.csr" % (d, name), "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-days", "2", "-out", "%s/%s.pem" % (d, name), *extra)

    def path(self, name):
        return os.path.join(self.dir, name)


class Repository:
    """The application repository: its document, the installer package and
    the icons, served over HTTPS on a free loopback port."""
    def __init__(self, pki):
        self.root = tempfile.mkdtemp(prefix="qvappsrepo")
        os.makedirs(self.root + "/qv3")
        with open(self.root + "/qv3/" + INSTALLER, "wb") as f:
            f.write(b"installer package\n")
        with open(self.root + "/qv3/wiki.png", "wb") as f:
            f.write(png(48))
        root = self.root

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                p = os.path.normpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
                body, status = b"", 404
                if p.startswith(root + "/") and os.path.isfile(p):
                    with open(p, "rb") as f:
                        body, status = f.read(), 200
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki.path("repo.pem"), pki.path("repo.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.write_document()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def write_document(self):
        doc = {"version": 1, "quintovale": {"version": "3.4.0", "int": 30400},
               "repo": [{"id": 1, "rev": 1, "name": "wiki", "icon": "wiki.png"}],
               "versions": [{"id": 10, "rev": 1, "appid": 1, "version_str": "1.0", "version_major": 1,
                             "version_minor": 0, "inst_name": INSTALLER, "inst_sha1": "0" * 40, "inst_version": 1,
                             "release_date": "2026-01-02 00:00:00", "rq_php_min": ""}],
               "texts": [{"rev": 1, "appid": 1, "lang": "en", "title": "Wiki",
                          "desc_short": "Pages that everyone <em>edits</em>."},
                         {"rev": 1, "appid": 1, "lang": "de", "title": "Wissenssammlung",
                          "desc_short": "Seiten, die alle bearbeiten."}]}
        with open(self.root + "/qv3/repo-v3.json", "w", encoding="utf-8") as f:
            json.dump(doc, f)

    def url(self):
        return self.base + "/qv3/repo-v3.json"

    def stop(self):
        self.server.shutdown()
        shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    """agent_peer logged in as the second server: every packet the panel
    sends is kept, and answers are written to it as lines."""
    def __init__(self, program, port, pki):
        self.lines = []
        self.cond = threading.Condition()
        self.process = subprocess.Popen(
            [program, "127.0.0.2:%d" % port, FAR, "--hold", "--stdin", "--timeout", "900",
             "--ca", pki.path("ca.der"), "--cert", pki.path(FAR + ".pem"), "--key", pki.path(FAR + ".key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def awaits(self, cmd, since=0, seconds=60):
        """The first packet cmd from the line `since` on: (data, task id)."""
        def found():
            for line in self.lines[since:]:
                name, _, rest = line.partition(" ")
                if name != cmd:
                    continue
                task = 0
                if " task=" in rest:
                    rest, _, t = rest.rpartition(" task=")
                    task = int(t)
                return json.loads(rest), task
            return None
        with self.cond:
            if not self.cond.wait_for(found, seconds):
                raise AssertionError("the panel sent no %s; it sent:\n%s" % (cmd, "\n".join(self.lines[-20:])))
            return found()

    def says(self, cmd, data, task=0):
        self.process.stdin.write("%s %s%s\n" % (cmd, json.dumps(data), " task=%d" % task if task else ""))
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class AppsTest(roles.RolesTest):
    def __init__(self, panel, browser, out, node_modules, agent_peer):
        super().__init__(panel, browser, out, node_modules)
        self.agent_peer = agent_peer
        self.agent = None

    # ---- helpers ----

    def api(self, method, path, body=None):
        r = self.rest(method, path, body)
        return r["status"], (json.loads(r["body"]) if r["body"] else None)

    def apps_tab(self, ready):
        return self.go("/webspace/%s/apps" % ACCOUNT, "#webspace[data-tab=apps] #apps[data-ready] " + ready)

    def field(self, name):
        return "#app-install-form-" + name

    def row(self, name):
        return "#apps-installed li[data-app='%s']" % name

    def app_id(self, name):
        return self.panel.sql("SELECT APP_ID FROM APPS WHERE APP_NAME=?", (name,))[0][0]

    def open_form(self, since):
        """The install form of the wiki, after the agent answered the
        panel's question for its installer's variables."""
        self.find("#apps-catalogue button[data-install=wiki]").click()
        self.await_css("#app-install #app-install-asking")
        asked, task = self.agent.awaits("wai.getvars.request", since)
        assert asked["name"] == INSTALLER and asked["user"], asked
        assert task, asked
        self.agent.says("wai.getvars.response", {"status": True, "data": {"name": INSTALLER, "vars": VARS}}, task)
        return self.await_css("#app-install-form")

    def submit(self):
        for close in self.d.find_elements(self.By.CSS_SELECTOR, ".qv-toast button"):
            try:
                close.click()
            except Exception:  # noqa: BLE001 - a toast that left by itself meanwhile
                pass
        self.find("#app-install-form button[type=submit]").click()

    def state_of(self, name):
        rows = self.d.find_elements(self.By.CSS_SELECTOR, self.row(name))
        return rows[0].get_attribute("data-state") if rows else None

    # ---- the checks ----

    def a_contract_on_the_second_server(self):
        self.login(base.ADMIN_PASSWORD)
        status, body = self.api("POST", "servers", {"id": FAR, "description": "applications"})
        assert status in (200, 201), (status, body)
        self.agent = Agent(self.agent_peer, self.panel.qvcp_port, self.panel.pki)
        self.agent.awaits("AUTH_OK")
        sid = self.panel.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=?", (FAR,))[0][0]
        # What the server's agent reports of its web and database servers
        # is written beside it: agent_peer reports nothing.
        self.panel.sql("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_TYPE, WS_FOUND, WS_MANAGED) "
                       "VALUES (?, 'apache', 0, 1, 1)", (sid,))
        self.panel.sql("INSERT INTO IPS (IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (?, 4, '198.51.100.7', 1)",
                       (sid,))
        self.panel.sql("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) SELECT WS_ID, IP_ID FROM WEBSERVERS, IPS "
                       "WHERE WS_SERVERID=? AND IP_SERVERID=WS_SERVERID", (sid,))
        # An IP group belongs to a web server (IG_SERVERID is its WS_ID), not
        # to the server: the two ids only agree when the panel host's own
        # web server was reported before this one's row was written.
        self.panel.sql("INSERT INTO IPGROUPS (IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) "
                       "SELECT 'default', 0, WS_ID, 1 FROM WEBSERVERS WHERE WS_SERVERID=?", (sid,))
        self.panel.sql("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) SELECT IG_ID, IP_ID FROM IPGROUPS, WEBSERVERS, IPS "
                       "WHERE WS_SERVERID=? AND IG_SERVERID=WS_ID AND IP_SERVERID=WS_SERVERID", (sid,))
        self.panel.sql("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST, DBS_SSO) "
                       "VALUES (?, 1, 1, 'mysql', 'localhost', 1)", (sid,))
        status, body = self.api("POST", "accounts", {
            "name": ACCOUNT, "webspace": 100, "webserver": FAR, "customers": 0, "databases": 5, "dbserver": FAR,
            "apps": 5, "php": "FPM"})
        assert status == 201, (status, body)
        status, body = self.api("POST", "domains", {"account": ACCOUNT, "domain": DOMAIN,
                                                    "web": {"enabled": True, "type": "webspace", "target": "htdocs"}})
        assert status == 201, (status, body)

    def the_catalogue_comes_from_the_repository(self):
        self.desk()
        # The panel's own update soon after its start.
        base.await_condition("the catalogue", lambda: json.loads(self.rest("GET", "apps")["body"]).get("data"), 90)
        entry = self.apps_tab("#apps-catalogue li[data-catalogue=wiki]")
        assert "Wiki" in entry.text, entry.text
        # The repository's markup is text.
        assert "Pages that everyone <em>edits</em>." in entry.text, entry.text
        assert not entry.find_elements(self.By.CSS_SELECTOR, "em")
        assert self.find("#apps-none")
        base.await_condition("the icon", lambda: self.d.execute_script(
            "const i = document.querySelector('#apps-catalogue li[data-catalogue=wiki] img');"
            "return i && i.complete && i.naturalWidth === 48"))
        self.axe_check("apps-catalogue")
        self.shot("apps-catalogue")

    def an_installation_is_refused_at_its_field_then_runs_to_its_end(self):
        form = self.open_form(0)
        # The installer's own words, not its variables' names.
        labels = [e.text for e in form.find_elements(self.By.CSS_SELECTOR, "label")]
        assert "Administrator's login" in labels and "Address of the site" in labels, labels
        assert not any("ADMIN_USER" in x for x in labels), labels
        assert self.find(self.field("var-ADMIN_USER")).get_attribute("value") == "admin"
        assert self.find(self.field("var-SITE")).get_attribute("value") == ""
        assert self.find(self.field("var-ADMIN_PASSWORD")).get_attribute("type") == "password"
        hosts = [o.get_attribute("value") for o in self.d.find_elements(self.By.CSS_SELECTOR,
                                                                         self.field("domain") + " option")]
        assert DOMAIN in hosts, hosts
        self.fill(self.field("name"), "mywiki")
        self.fill(self.field("var-ADMIN_USER"), "Admin 1")
        self.fill(self.field("var-ADMIN_PASSWORD"), PASSWORD)
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", self.field("domain"), DOMAIN)
        self.submit()
        refusal = self.await_text(self.field("var-ADMIN_USER") + "-error")
        assert refusal == "Invalid input", refusal
        assert not self.panel.sql("SELECT APP_ID FROM APPS")
        # The password was emptied with the refused submit.
        assert self.find(self.field("var-ADMIN_PASSWORD")).get_attribute("value") == ""
        self.axe_check("apps-install-refused")
        self.shot("apps-install-refused")

        since = self.agent.mark()
        self.fill(self.field("var-ADMIN_USER"), "wikiadmin")
        self.fill(self.field("var-ADMIN_PASSWORD"), PASSWORD)
        self.submit()
        self.await_css(self.row("mywiki"))
        assert PASSWORD not in self.d.page_source
        app = self.app_id("mywiki")
        download, _ = self.agent.awaits("wai.download.request", since)
        assert download["appid"] == app, download
        created, _ = self.agent.awaits("QV.db.add", since)
        base.await_condition("the download shown", lambda: self.state_of("mywiki") in ("none", "downloading"))
        assert self.find(self.row("mywiki") + " .qv-badge").text.strip() in ("Waiting to start", "Downloading")
        self.shot("apps-downloading")
        self.agent.says("wai.download.response", {"status": True, "appid": app})
        self.agent.says("QV.db.add.status", {"server": "mysql", "name": created["name"], "status": True, "msg": ""})
        installing, _ = self.agent.awaits("wai.install.request", since)
        assert installing["appid"] == app, installing
        base.await_condition("installing shown", lambda: self.state_of("mywiki") == "installing")
        assert self.find(self.row("mywiki") + " .qv-badge").text.strip() == "Installing"
        self.agent.says("wai.install.response", {"status": True, "appid": app, "forward_url": "https://shop.test/",
                                                 "admin_url": "https://shop.test/wiki-admin/"})
        base.await_condition("installed shown", lambda: self.state_of("mywiki") == "done", 90)
        row = self.find(self.row("mywiki"))
        assert "Installed" in row.text and DOMAIN in row.text, row.text
        links = [a.get_attribute("href") for a in row.find_elements(self.By.CSS_SELECTOR, "a")]
        assert links == ["https://shop.test/", "https://shop.test/wiki-admin/"], links
        # The password reached the installer and is shown nowhere since.
        assert installing["vars"]["ADMIN_PASSWORD"] == PASSWORD, installing
        assert installing["vars"]["SITE"] == DOMAIN, installing
        assert PASSWORD not in self.rest("GET", "accounts/%s/apps" % ACCOUNT)["body"]
        self.axe_check("apps-installed")
        self.shot("apps-installed")

    def a_failed_installation_says_why_as_text(self):
        self.apps_tab(self.row("mywiki"))
        since = self.agent.mark()
        self.open_form(since)
        self.fill(self.field("name"), "second")
        self.fill(self.field("var-ADMIN_PASSWORD"), PASSWORD)
        self.submit()
        self.await_css(self.row("second"))
        app = self.app_id("second")
        self.agent.awaits("wai.download.request", since)
        self.agent.says("wai.download.response", {"status": False, "appid": app, "detail": HOSTILE_REASON})
        base.await_condition("the failure shown", lambda: self.state_of("second") == "error", 90)
        reason = self.find(self.row("second") + " [data-reason]")
        assert reason.text == "Reason: " + HOSTILE_REASON, reason.text
        assert not reason.find_elements(self.By.CSS_SELECTOR, "b, img")
        assert self.find(self.row("second") + " .qv-badge").text.strip() == "Failed"
        self.axe_check("apps-failed")
        self.shot("apps-failed")

    def an_installation_is_removed_after_its_confirmation(self):
        self.apps_tab(self.row("mywiki"))
        app = self.app_id("mywiki")
        self.find(self.row("mywiki") + " button[data-remove]").click()
        dialog = self.await_css("dialog[open]")
        assert DOMAIN in dialog.text, dialog.text
        # Cancelled first: nothing is removed.
        dialog.find_element(self.By.CSS_SELECTOR, "button.secondary").click()
        base.await_condition("the dialog closed", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open]"))
        assert self.panel.sql("SELECT APP_STATUS FROM APPS WHERE APP_ID=?", (app,)) == [(10,)]
        since = self.agent.mark()
        self.find(self.row("mywiki") + " button[data-remove]").click()
        self.click_css("dialog[open] #confirm-yes")
        base.await_condition("removal shown", lambda: self.state_of("mywiki") in ("uninstalling", "removing database"))
        assert not self.d.find_elements(self.By.CSS_SELECTOR, self.row("mywiki") + " button[data-remove]")
        uninstall, _ = self.agent.awaits("wai.uninstall.request", since)
        assert uninstall["appid"] == app, uninstall
        self.agent.says("wai.uninstall.response", {"status": True, "appid": app})
        base.await_condition("the installation gone", lambda: self.state_of("mywiki") is None
                             and self.d.find_elements(self.By.CSS_SELECTOR, self.row("second")), 90)
        assert not self.panel.sql("SELECT APP_ID FROM APPS WHERE APP_ID=?", (app,))

    def the_view_fits_a_phone_and_speaks_german(self):
        self.logout()
        self.phone()
        try:
            self.login(base.ADMIN_PASSWORD, expect_app=False, lang="de")
            self.await_css("#dashboard")
            entry = self.apps_tab("#apps-catalogue li[data-catalogue=wiki]")
            assert self.find("#webspace-tabs a[data-tab=apps]").text == "Anwendungen"
            assert "Wissenssammlung" in entry.text and "Seiten, die alle bearbeiten." in entry.text, entry.text
            assert self.find(self.row("second") + " .qv-badge").text.strip() == "Fehlgeschlagen"
            assert self.find(self.row("second") + " [data-reason]").text == "Grund: " + HOSTILE_REASON
            self.fits("apps-phone")
            self.axe_check("apps-phone")
            self.shot("apps-phone-de")
            since = self.agent.mark()
            self.find("#apps-catalogue button[data-install=wiki]").click()
            self.await_css("#app-install #app-install-asking")
            _, task = self.agent.awaits("wai.getvars.request", since)
            # The server's failure in the person's words.
            self.agent.says("wai.getvars.response", {"status": False, "detail": "installer broken"}, task)
            refused = self.await_text("#app-install-refused")
            assert refused == "Der Webserver konnte die Installation dieser Anwendung nicht vorbereiten.", refused
            self.fits("apps-phone-refused")
            self.shot("apps-phone-refused-de")
        finally:
            self.desk()


def main():
    program, drivers, resources, source, out, node_modules, agent_peer = sys.argv[1:8]
    pki = Pki()
    repo = Repository(pki)
    qvcp_port, data_port = base.free_port(), base.free_port()

    def prepare(panel):
        """The agents' TLS port, and the catalogue's repository in the
        database before the panel's first update after its start."""
        panel.qvcp_port, panel.pki = qvcp_port, pki
        with open(os.path.join(panel.state, "qvcp.pem"), "w", encoding="utf-8") as f:
            for name in ("panel.pem", "panel.key"):
                with open(pki.path(name), encoding="utf-8") as part:
                    f.write(part.read())
        shutil.copy(pki.path("ca.pem"), os.path.join(panel.state, "qvcp-ca.pem"))
        subprocess.run([panel.program, "-c", panel.conf], env=panel.env, check=True, capture_output=True)
        subprocess.run([panel.program, "-c", panel.conf, "-k", "stop"], env=panel.env, check=True, capture_output=True)
        panel.sql("INSERT INTO APPREPOSOURCE (AS_URL) VALUES (?)", (repo.url(),))
        for key, value in (("apps.repo.baseUrl", repo.base), ("apps.repo.caFile", pki.path("ca.pem"))):
            panel.sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES (?, ?)", (key, value))

    tests = []

    def make(panel, browser):
        tests.append(AppsTest(panel, browser, out, node_modules, agent_peer))
        return tests[0]

    def after():
        if tests and tests[0].agent:
            tests[0].agent.stop()
        repo.stop()
        shutil.rmtree(pki.dir, ignore_errors=True)

    return base.run_checks(program, drivers, resources, source, out, make, [
        ("a contract on the second server", "a_contract_on_the_second_server"),
        ("the catalogue comes from the repository", "the_catalogue_comes_from_the_repository"),
        ("an installation is refused at its field, then runs to its end",
         "an_installation_is_refused_at_its_field_then_runs_to_its_end"),
        ("a failed installation says why, as text", "a_failed_installation_says_why_as_text"),
        ("an installation is removed after its confirmation", "an_installation_is_removed_after_its_confirmation"),
        ("the view fits a phone and speaks German", "the_view_fits_a_phone_and_speaks_german"),
    ], gate_on_first=True, after=after, panel_options={
        "conf": {"qvcp_socket": "127.0.0.2:%d" % qvcp_port, "qvcp_data_port_offset": str(data_port - qvcp_port)}, "prepare": prepare})


if __name__ == "__main__":
    sys.exit(main())
