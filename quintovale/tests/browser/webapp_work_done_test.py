#!/usr/bin/python3
"""A customer's page follows the server's work on what it changed, in Chromium.

webapp_work_done_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <qvterm dir> <stock packages dir>

The panel runs as in webapp_webspace_test.py, with its own agent on this
host writing below a private root that holds Debian's Apache and PHP-FPM.
The administrator makes a customer with a contract with web space through
REST; the customer logs in and, in the browser alone, makes a cron job at
a desk's width and an FTP account on a phone (its viewport set through
DevTools), then removes the account from its row there. The agent is held
(SIGSTOP) while each change is saved, so that its row is seen "Pending"
first; once the agent goes on and answers, the row shows its plain state
and the toast says the work is done, without the page being loaded again,
and no toast still says that the server carries it out. Exit status 77 only
when Chromium cannot be started or the test does not run as root.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import webapp_browser_test as base  # noqa: E402
import webapp_roles_test as roles  # noqa: E402
import webapp_webspace_test as webspace  # noqa: E402
import stock_package  # noqa: E402

EN = webspace.EN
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
        self.login(base.ADMIN_PASSWORD)
        self.await_local_agent()
        self.make_customer(CUSTOMER["number"], CUSTOMER["login"], CUSTOMER["password"], "Wanda", "Webspace")
        status, body = self.api("POST", "customers/%s/accounts" % CUSTOMER["number"], {
            "name": self.name, "webspace": 100, "webserver": "localhost", "customers": 0,
            "cronjobs": 5, "ftpAccounts": 3, "shell": "scponly"})
        assert status == 201, (status, body)
        base.await_condition("the web space's user", lambda: subprocess.run(
            ["id", "-u", self.name], capture_output=True).returncode == 0 and os.path.isdir(self.home + "/htdocs"))
        self.logout()
        self.login_as(CUSTOMER["login"], CUSTOMER["password"])

    def cron_job_leaves_pending_at_a_desk(self):
        self.desk()
        self.tab("cron", "#cron-list:not([data-loading])")
        self.stays_loaded()
        with self.AgentHeld(self):
            self.press("#cron-new")
            self.await_css("#cron-form")
            self.fill("#cron-form-min", "9")
            self.fill("#cron-form-cmd", "echo qv-work-done")
            self.fill("#cron-form-description", "work done")
            self.submit("cron-form")
            job = base.await_condition("the job stored", lambda: next(
                (j for j in self.api("GET", "webspace/%s/cron" % self.name)[1]["data"] if j["cmd"] == "echo qv-work-done"),
                None))
            self.follows_to_done("#cron-list", job["id"], EN["webspace.created"])
            self.shot("work-done-cron-pending")
        self.done_without_reload("#cron-list", job["id"])
        assert "9 * * * * echo qv-work-done" in self.crontab(), self.crontab()
        self.shot("work-done-cron-done")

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
        # The removal from the row's own button on the phone follows the
        # same way: the row goes once the agent removed the login.
        removed = EN["webspace.removed"].replace("{name}", login)
        with self.AgentHeld(self):
            self.press("#ftp-list button[data-remove='%s']" % login)
            self.click_css("dialog[open] #confirm-yes:not([disabled])")
            base.await_condition("the removal's toast", lambda: removed in self.toast_texts())
        self.done_without_reload("#ftp-list", login, gone=True)
        assert removed not in self.toast_texts(), self.toast_texts()
        self.shot("work-done-ftp-removed-phone")
        self.desk()

    def remove_contract(self):
        # The customer may not remove its contract: the administrator does,
        # as the customer's provider.
        self.d.delete_all_cookies()
        self.login(base.ADMIN_PASSWORD)
        status, body = self.api("DELETE", "customers/%s/accounts/%s?confirm=true" % (CUSTOMER["number"], self.name))
        assert status in (200, 204, 404), (status, body)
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
        ], qvterm_dir=qvterm_dir, needs_root="the agent makes system users only as root", gate_on_first=True,
            cleanup=remove, after=after)
    finally:
        if os.path.isdir(root):
            after()


if __name__ == "__main__":
    sys.exit(main())
