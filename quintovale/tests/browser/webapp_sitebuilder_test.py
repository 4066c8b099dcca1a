#!/usr/bin/python3
"""A web space's site-builder sites in headless Chromium, as a person works.

webapp_sitebuilder_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <stock packages dir>

The panel runs as in webapp_webspace_test.py, with its own agent writing
below a private root that holds Debian's Apache and PHP-FPM, and with an
extension directory of the test's own holding the site builder of the test
tree (tests/extensions/pagesmith). Through REST the administrator
configures the builder and makes a contract that may have one site, with a
zone and its "www" host. In the browser alone the person makes a site on
that host, sees it go from being set up to ready (the agent makes its
deploy account, the builder the site), opens it in the builder's editor at
the address the builder handed out, sees the plan's limit reached, reads
the view in German on a phone, and removes the site. axe-core runs in each
state; screenshots are kept. Exit status 77 only when Chromium cannot be
started or the test does not run as root (the agent's user switch needs it).
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import webapp_browser_test as base  # noqa: E402
import webapp_webspace_test as webspace  # noqa: E402
import stock_package  # noqa: E402

HOST = "www.builder.test"
EDITOR = "https://partner.pagesmith.example/editor/"
CONFIG = {"apiUrl": "https://partner.pagesmith.example/", "apiToken": "Tok3nTok3nTok3nTok3n", "plan": "basic",
          "publish": {"host": "ftp.example.net", "username": "builder", "password": "the publishing password"}}


class SitebuilderTest(webspace.WebspaceTest):
    def __init__(self, panel, browser, out, node_modules, name, root, libexec):
        super().__init__(panel, browser, out, node_modules, name, root)
        self.libexec = libexec

    def builder(self):
        path = os.path.join(self.libexec, "extensions/.pagesmith-state/state.json")
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"tenants": {}, "log": []}

    def builder_sites(self):
        return {k: v for t in self.builder()["tenants"].values() for k, v in t["sites"].items()}

    def row(self, state=None):
        css = "#sitebuilder-list li[data-key='%s']" % HOST
        return css + ("[data-state='%s']" % state if state else "")

    def view(self):
        return self.tab("sitebuilder", "#sitebuilder[data-ready]")

    # ---- the checks ----

    def contract_with_the_builder(self):
        self.login(base.ADMIN_PASSWORD)
        # The host's web server, handed to the panel with its loopback
        # address: its IP group "default" serves the contract's hosts.
        def offered():
            status, body = self.api("GET", "servers/localhost/web/apache")
            return status == 200 and any(ip.get("address") == "127.0.0.1" and ip.get("available")
                                         for ip in body["data"].get("otherIps", []))
        base.await_condition("the web server's loopback address", offered)
        status, body = self.api("PATCH", "servers/localhost/web/apache", {"managed": True, "ips": ["127.0.0.1"]})
        assert status == 204, (status, body)
        base.await_condition("the builder found at start", lambda: self.api("GET", "panel/extensions/pagesmith")[0] == 200)
        status, body = self.api("POST", "panel/extensions/pagesmith", {"name": "shop", "config": CONFIG})
        assert status == 201, (status, body)
        status, body = self.api("POST", "accounts", {
            "name": self.name, "webspace": 100, "webserver": "localhost", "customers": 0, "ftpAccounts": 3,
            "sitebuilder": {"software": "shop", "sites": 1}})
        assert status == 201, (status, body)
        base.await_condition("the web space's user", lambda: subprocess.run(
            ["id", "-u", self.name], capture_output=True).returncode == 0 and os.path.isdir(self.home + "/htdocs"))
        status, body = self.api("POST", "domains", {"account": self.name, "domain": "builder.test", "www": True})
        assert status == 201, (status, body)

    def a_site_is_made_and_opened_in_the_builder(self):
        self.desk()
        self.view()
        assert self.find("#sitebuilder-none").text == "No site-builder site yet."
        self.axe_check("sitebuilder-empty")
        self.press("#sitebuilder-new")
        self.await_css("#sitebuilder-form")
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", "#sitebuilder-form select", HOST)
        self.submit("sitebuilder-form")
        self.await_css(self.row())
        # Ready once the agent made the deploy account and the builder the
        # site; the state is a word, not the route's.
        ready = self.await_css(self.row("ready"), 90)
        assert "Ready" in ready.text and "Ok" not in ready.text.split(), ready.text
        sites = self.builder_sites()
        assert len(sites) == 1, self.builder()
        site_id = next(iter(sites))
        login = next(iter(sites.values()))["object"]["config"]["ftpaccount"]["login"]
        assert pwd.getpwnam(self.name) and login in (webspace.host_file(self.root + "/etc/quintovale/ftpd.passwd") or ""), login
        # The plan allows one site: no second is offered.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#sitebuilder-new")
        assert "allows no further" in self.find("#sitebuilder-why").text
        self.axe_check("sitebuilder-ready")
        self.shot("sitebuilder-ready")

        # Opened in a window of its own at the address the builder handed
        # out for this visit.
        before = set(self.d.window_handles)
        self.press(self.row() + " button[data-open]")
        base.await_condition("the editor's window", lambda: len(set(self.d.window_handles) - before) == 1)
        main = self.d.current_window_handle
        self.d.switch_to.window(next(iter(set(self.d.window_handles) - before)))
        token = base.await_condition("the editor's token", lambda: self.builder_sites()[site_id].get("editorToken"))
        expected = "%s%s?token=%s" % (EDITOR, site_id, token)
        base.await_condition("the editor's address", lambda: self.d.execute_script(
            "return window.location.href") in (expected, "chrome-error://chromewebdata/") and
            self.d.current_url == expected)
        assert self.d.execute_script("return window.opener") is None
        self.d.close()
        self.d.switch_to.window(main)

        # The host's web mode says where it now serves from.
        self.tab("subdomains", "#subdomain-list tr[data-host='%s']" % HOST)
        assert "Site builder" in self.find("#subdomain-list tr[data-host='%s']" % HOST).text

    def the_view_fits_a_phone_and_speaks_german(self):
        self.logout()
        self.phone()
        try:
            self.login(base.ADMIN_PASSWORD, expect_app=False, lang="de")
            self.await_css("#dashboard")
            self.view()
            assert self.find("#sitebuilder-title").text == "Website-Baukasten"
            assert "Bereit" in self.await_css(self.row("ready")).text
            assert self.find(self.row() + " button[data-open]").text.strip() == "Im Website-Baukasten öffnen"
            self.fits("sitebuilder-phone")
            self.axe_check("sitebuilder-phone")
            self.shot("sitebuilder-phone-de")
            self.logout()
        finally:
            self.desk()
        self.login(base.ADMIN_PASSWORD)

    def the_site_is_removed(self):
        self.view()
        self.await_css(self.row("ready"))
        self.press(self.row() + " button[data-remove]")
        self.click_css("dialog[open] #confirm-yes")
        # Gone from the list once the builder dropped it and the agent its
        # deploy account; the host no longer points at it.
        base.await_condition("the site's removal", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, self.row()), 90)
        assert self.builder_sites() == {}, self.builder()
        status, body = self.api("GET", "accounts/%s/buildersites" % self.name)
        assert status == 200 and body["data"] == [], (status, body)
        self.await_css("#sitebuilder-new")
        self.axe_check("sitebuilder-removed")


def main():
    program, drivers, resources, source, out, node_modules, packages = sys.argv[1:8]
    name = "qvsb%d" % (os.getpid() % 100000)
    if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
        print("SKIP: a user %s exists already" % name)
        return base.SKIP
    if os.geteuid() != 0:
        print("SKIP: the agent makes system users only as root")
        return base.SKIP
    root = tempfile.mkdtemp(prefix="qvsbroot")
    libexec = tempfile.mkdtemp(prefix="qvsblib")
    extensions = os.path.join(libexec, "extensions")
    os.makedirs(extensions)
    shutil.copy(os.path.join(source, "quintovale/tests/extensions/pagesmith"), extensions + "/pagesmith")
    os.chmod(extensions + "/pagesmith", 0o755)
    # The builder keeps its state next to itself, as whichever user the
    # panel runs its programs as.
    os.chmod(libexec, 0o755)
    nobody = pwd.getpwnam("nobody")
    os.chown(extensions, nobody.pw_uid, nobody.pw_gid)
    plain, tls = base.free_port(), base.free_port()
    stock_package.stock_web(root, packages, plain, tls)
    os.environ["QV_LUA_ROOT"] = root
    os.environ["QV_LUA_PORTS"] = "80=%d,443=%d" % (plain, tls)

    def make(panel, browser):
        t = SitebuilderTest(panel, browser, out, node_modules, name, root, libexec)
        t.removed = False
        return t

    def remove(t):
        if not t.removed:
            t.remove_contract()

    def after():
        stock_package.stop_stock_web(root)
        if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
            webspace.forced_cleanup(name)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(libexec, ignore_errors=True)

    try:
        return base.run_checks(program, drivers, resources, source, out, make, [
            ("a contract with the site builder", "contract_with_the_builder"),
            ("a site is made and opened in the builder", "a_site_is_made_and_opened_in_the_builder"),
            ("the view fits a phone and speaks German", "the_view_fits_a_phone_and_speaks_german"),
            ("the site is removed", "the_site_is_removed"),
        ], qvterm_dir=libexec, needs_root="the agent makes system users only as root", gate_on_first=True,
            cleanup=remove, after=after)
    finally:
        if os.path.isdir(root):
            after()


if __name__ == "__main__":
    sys.exit(main())
