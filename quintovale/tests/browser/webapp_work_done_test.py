#!/usr/bin/python3
"""A customer's page follows the server's work on what it changed, in Chromium.

webapp_work_done_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <qvterm dir> <stock packages dir>

The panel runs as in webapp_webspace_test.py, with its own agent on this
host writing below a private root that holds Debian's Apache and PHP-FPM.
Through REST the administrator makes a reseller with a reseller contract,
and the reseller a customer with a contract with web space on this host.
The customer logs in and, in the browser alone, makes a cron job at a
desk's width and an FTP account on a phone (its viewport set through
DevTools), changes the account and removes it from its row there; an SSH
key, which the panel answers once the agent wrote it, is said done at
once; a crontab the agent cannot write shows as failed with the agent's
reason, in its row and its toast. The reseller and the administrator each
make a cron job acting for the customer's user. The agent is held
(SIGSTOP) while each change is saved, so that its row is seen "Pending"
first; once the agent goes on and answers, the row shows its plain state
and the toast says the work is done, without the page being loaded again,
and no toast still says that the server carries it out. Exit status 77 only
when Chromium cannot be started or the test does not run as root.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import webapp_browser_test as base  # noqa: E402
import webapp_roles_depths_test as depths  # noqa: E402
import webapp_roles_test as roles  # noqa: E402
import webapp_webspace_test as webspace  # noqa: E402
import stock_package  # noqa: E402

EN = webspace.EN
RESELLER = {"number": "R710", "login": "rhea", "password": "a long secret 4 rhea", "contract": "rhea1"}
CUSTOMER = {"number": "C710", "login": "wanda", "password": "a long secret 4 wanda"}


class WorkDoneTest(webspace.WebspaceTest, roles.RolesTest):
    # ---- helpers ----

    class AgentHeld:
        """The panel's agent stopped while the block runs: what the panel
        sends it waits in its socket until it goes on."""
        def __init__(self, test):
            self.pid = test.client_child()

        def __enter__(self):
            os.kill(self.pid, signal.SIGSTOP)
            return self

        def __exit__(self, *exc):
            os.kill(self.pid, signal.SIGCONT)
            return False

    def toast_texts(self):
        return self.d.execute_script("return [...document.querySelectorAll('.qv-toast')].map(t => t.textContent.trim())")

    def row_state(self, list_css, key):
        """The row's delivery badge ("pending", "failed"), "" once it shows
        its plain state, None while the row is not drawn; read in one
        script, as the list is drawn anew after each answer."""
        return self.d.execute_script("""
            const row = document.querySelector(arguments[0] + " tr[data-key='" + CSS.escape(arguments[1]) + "']");
            if (!row) return null;
            const badge = row.querySelector('[data-state]');
            return badge ? badge.dataset.state : '';""", list_css, key)

    def stays_loaded(self):
        """A mark of this page load: a reload or a navigation to a new
        document takes it away."""
        self.d.execute_script("window.__qvSameLoad = true")

    def still_loaded(self):
        assert self.d.execute_script("return window.__qvSameLoad === true"), "the page was loaded again"

    def follows_to_done(self, list_css, key, under_way):
        """The row waits for the held agent, its toast says so; the agent
        goes on: the row's state and the toast follow on the same page."""
        base.await_condition("the row pending", lambda: self.row_state(list_css, key) == "pending")
        assert under_way in self.toast_texts(), self.toast_texts()

    def done_without_reload(self, list_css, key, gone=False):
        if gone:
            base.await_condition("the row gone", lambda: self.row_state(list_css, key) is None)
        else:
            base.await_condition("the row's plain state", lambda: self.row_state(list_css, key) == "")
        base.await_condition("the toast that says it is done",
                             lambda: EN["webspace.carriedOut"] in self.toast_texts())
        assert not any(EN["webspace.created"] in x for x in self.toast_texts()), self.toast_texts()
        self.still_loaded()

    # ---- the checks ----

    def customer_with_a_web_space(self):
        """The administrator's reseller with a reseller contract, and the
        reseller's customer with a contract with web space on this host,
        which the reseller made."""
        self.login(base.ADMIN_PASSWORD)
        self.await_local_agent()
        self.make_customer(RESELLER["number"], RESELLER["login"], RESELLER["password"], "Rhea", "Reseller")
        made = self.rest("POST", "customers/%s/accounts" % RESELLER["number"], {
            "name": RESELLER["contract"], "customers": 10, "users": 5, "webspace": 500, "webserver": "localhost",
            "cronjobs": 10, "ftpAccounts": 6, "shell": "scponly"})
        assert made["status"] == 201, made
        contact = self.rest_as(RESELLER["login"], "POST", "contacts", {
            "type": "person", "firstName": "Wanda", "lastName": "Webspace", "email": CUSTOMER["login"] + "@example.org",
            "countryCode": "DE"})
        assert contact["status"] in (200, 201), contact
        cid = json.loads(contact["body"])["data"]["id"]
        made = self.rest_as(RESELLER["login"], "POST", "customers", {
            "id": CUSTOMER["number"], "contact": cid,
            "user": {"login": CUSTOMER["login"], "password": CUSTOMER["password"], "contact": cid}})
        assert made["status"] in (200, 201), made
        made = self.rest_as(RESELLER["login"], "POST", "customers/%s/accounts" % CUSTOMER["number"], {
            "name": self.name, "webspace": 100, "webserver": "localhost", "resellerAccount": RESELLER["contract"],
            "cronjobs": 5, "ftpAccounts": 3, "shell": "scponly"})
        assert made["status"] == 201, made
        base.await_condition("the web space's user", lambda: subprocess.run(
            ["id", "-u", self.name], capture_output=True).returncode == 0 and os.path.isdir(self.home + "/htdocs"))
        self.logout()
        self.login_as(CUSTOMER["login"], CUSTOMER["password"])

    rest_as = depths.DepthsTest.rest_as

    def as_administrator(self):
        if self.d.execute_script("return window.$QV && $QV.user ? $QV.user.login : null") == "admin":
            return
        self.d.delete_all_cookies()
        self.login(base.ADMIN_PASSWORD)

    def key_of_row_with(self, list_css, text):
        """The key of the list's row that shows the text, read in one
        script; None while there is none."""
        return self.d.execute_script("""
            const row = [...document.querySelectorAll(arguments[0] + ' tbody tr[data-key]')]
                .find(r => r.textContent.includes(arguments[1]));
            return row ? row.dataset.key : null;""", list_css, text)

    def cron_job_followed(self, command, acting=None):
        """A cron job made in the cron view, as the page's user or acting
        for the customer's user, followed until the agent wrote it."""
        self.desk()
        query = "?id=" + urllib.parse.quote(self.session_id()) + ("&as=" + urllib.parse.quote(acting) if acting else "")
        self.d.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'))",
                              "/quintovale/webspace/%s/cron%s" % (self.name, query))
        self.await_css("#webspace[data-tab='cron'] #cron-list:not([data-loading])")
        if acting:
            assert acting in self.find("#acting-for").text
        self.stays_loaded()
        with self.AgentHeld(self):
            self.press("#cron-new")
            self.await_css("#cron-form")
            self.fill("#cron-form-min", "9")
            self.fill("#cron-form-cmd", command)
            self.submit("cron-form")
            key = base.await_condition("the job's row", lambda: self.key_of_row_with("#cron-list", command))
            self.follows_to_done("#cron-list", key, EN["webspace.created"])
            self.shot("work-done-cron-pending" + ("-acting" if acting else ""))
        self.done_without_reload("#cron-list", key)
        assert "9 * * * * " + command in self.crontab(), self.crontab()
        self.shot("work-done-cron-done" + ("-acting" if acting else ""))

    def cron_job_leaves_pending_at_a_desk(self):
        self.cron_job_followed("echo qv-work-done")

    def ssh_key_is_said_done_when_answered(self):
        """The panel answers a key's addition once the agent wrote it: the
        toast says it is done, never that the server still carries it out."""
        self.desk()
        self.tab("ssh", "#ssh-list:not([data-loading])")
        self.press("#ssh-new")
        self.await_css("#ssh-form")
        self.fill("#ssh-form-key", webspace.KEY + " work done")
        self.submit("ssh-form")
        base.await_condition("the key's toast", lambda: EN["webspace.carriedOut"] in self.toast_texts())
        assert not any(EN["webspace.created"] in x for x in self.toast_texts()), self.toast_texts()
        assert webspace.KEY in (webspace.host_file(self.home + "/.ssh/authorized_keys") or "")
        self.await_css("#ssh-list tr[data-key]")

    def refused_cron_job_says_why(self):
        """The agent cannot write the crontab (its spool folder is a file
        for the while): the row and the toast say it failed, with the
        agent's reason, as plainly as a success."""
        self.desk()
        self.tab("cron", "#cron-list:not([data-loading])")
        self.stays_loaded()
        spool = self.root + "/var/spool/cron/crontabs"
        aside = spool + ".aside"
        os.rename(spool, aside)
        try:
            with open(spool, "w", encoding="utf-8") as f:
                f.write("not a folder\n")
            with self.AgentHeld(self):
                self.press("#cron-new")
                self.await_css("#cron-form")
                self.fill("#cron-form-cmd", "echo qv-work-refused")
                self.submit("cron-form")
                key = base.await_condition("the job's row", lambda: self.key_of_row_with("#cron-list", "echo qv-work-refused"))
                self.follows_to_done("#cron-list", key, EN["webspace.created"])
            base.await_condition("the row failed", lambda: self.row_state("#cron-list", key) == "failed")
            said = self.d.execute_script(
                "return document.querySelector(\"#cron-list tr[data-key='\" + CSS.escape(arguments[0]) + \"'] .qv-badge\")"
                ".textContent.trim()", key)
            reason = said.split(": ", 1)[1] if ": " in said else ""
            assert reason, said
            refused = EN["webspace.refused"].replace("{reason}", reason)
            base.await_condition("the toast that says why", lambda: refused in self.toast_texts())
            assert self.d.find_element(self.By.CSS_SELECTOR, ".qv-toast[data-kind=error]").text.strip() == refused
            assert not any(EN["webspace.created"] in x for x in self.toast_texts()), self.toast_texts()
            self.still_loaded()
            self.shot("work-done-cron-refused")
        finally:
            os.remove(spool)
            os.rename(aside, spool)

    def reseller_acting_for_its_customer_sees_its_work_done(self):
        """The customer's reseller, acting for the customer's user in the
        same view."""
        self.d.delete_all_cookies()
        self.login_as(RESELLER["login"], RESELLER["password"])
        self.cron_job_followed("echo qv-reseller-done", acting=CUSTOMER["login"])

    def provider_acting_for_the_customer_sees_its_work_done(self):
        """The administrator, the customer's provider, acting for the
        customer's user in the same view."""
        self.as_administrator()
        self.cron_job_followed("echo qv-provider-done", acting=CUSTOMER["login"])

    def ftp_account_leaves_pending_on_a_phone(self):
        self.phone()
        self.tab("ftp", "#ftp-list:not([data-loading])")
        self.stays_loaded()
        with self.AgentHeld(self):
            self.press("#ftp-new")
            self.await_css("#ftp-form")
            self.fill("#ftp-form-login", "phoneftp")
            self.fill("#ftp-form-password", "Phone pass: 1")
            self.submit("ftp-form")
            # The login as the panel keeps it, with the web space's prefix.
            login = base.await_condition("the account stored", lambda: next(
                (f["login"] for f in self.api("GET", "webspace/%s/ftp" % self.name)[1]["data"]
                 if f["login"].endswith("phoneftp")), None))
            self.follows_to_done("#ftp-list", login, EN["webspace.created"])
            self.fits("ftp-pending")
            self.shot("work-done-ftp-pending-phone")
        self.done_without_reload("#ftp-list", login)
        self.fits("ftp-done")
        # A change from the row's own button follows the same way.
        with self.AgentHeld(self):
            self.press("#ftp-list button[data-edit='%s']" % login)
            self.await_css("#ftp-form")
            self.fill("#ftp-form-baseDir", "/htdocs")
            self.submit("ftp-form")
            self.follows_to_done("#ftp-list", login, EN["state.saved"])
        self.done_without_reload("#ftp-list", login)
        # The row's own actions are reached on the phone: its removal goes
        # on the same page.
        self.press("#ftp-list button[data-remove='%s']" % login)
        self.click_css("dialog[open] #confirm-yes:not([disabled])")
        base.await_condition("the row gone", lambda: self.row_state("#ftp-list", login) is None)
        self.still_loaded()
        self.shot("work-done-ftp-removed-phone")
        self.desk()

    def remove_contract(self):
        # The customer may not remove its contract: the administrator does,
        # as the customer's provider.
        self.as_administrator()
        answer = self.rest_as(RESELLER["login"], "DELETE", "customers/%s/accounts/%s?confirm=true" % (
            CUSTOMER["number"], self.name))
        assert answer["status"] in (200, 204, 404), answer
        base.await_condition("the web space's user gone", lambda: subprocess.run(
            ["id", "-u", self.name], capture_output=True).returncode != 0, 60)
        self.removed = True


def main():
    program, drivers, resources, source, out, node_modules, qvterm_dir, packages = sys.argv[1:9]
    name = "qvwd%d" % (os.getpid() % 100000)
    if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
        print("SKIP: a user %s exists already" % name)
        return base.SKIP
    if os.geteuid() != 0:
        print("SKIP: the agent makes system users only as root")
        return base.SKIP
    root = tempfile.mkdtemp(prefix="qvwdroot")
    plain, tls = base.free_port(), base.free_port()
    stock_package.stock_web(root, packages, plain, tls)
    os.environ["QV_LUA_ROOT"] = root
    os.environ["QV_LUA_PORTS"] = "80=%d,443=%d" % (plain, tls)

    def make(panel, browser):
        t = WorkDoneTest(panel, browser, out, node_modules, name, root)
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

    try:
        return base.run_checks(program, drivers, resources, source, out, make, [
            ("a customer with a web space", "customer_with_a_web_space"),
            ("a cron job leaves pending at a desk", "cron_job_leaves_pending_at_a_desk"),
            ("an FTP account leaves pending on a phone", "ftp_account_leaves_pending_on_a_phone"),
            ("an SSH key is said done when answered", "ssh_key_is_said_done_when_answered"),
            ("a refused cron job says why", "refused_cron_job_says_why"),
            ("the reseller acting for its customer sees its work done",
             "reseller_acting_for_its_customer_sees_its_work_done"),
            ("the provider acting for the customer sees its work done",
             "provider_acting_for_the_customer_sees_its_work_done"),
        ], qvterm_dir=qvterm_dir, needs_root="the agent makes system users only as root", gate_on_first=True,
            cleanup=remove, after=after)
    finally:
        if os.path.isdir(root):
            after()


if __name__ == "__main__":
    sys.exit(main())
