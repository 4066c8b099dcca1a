#!/usr/bin/python3
"""The web space of a hosting account in headless Chromium, as a person works.

webapp_webspace_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <qvterm dir> <stock packages dir>

The panel runs as in webapp_browser_test.py, with its own agent on this
host, whose scripts write below a private root (QV_LUA_ROOT) holding
Debian's Apache and PHP-FPM as their packages install them: nothing of the
host's configuration is written. A contract with web space on the local
server is made through REST, so the agent makes a real system user with its
home below the root's /var/www. In the
browser alone the person opens every part of the web space, makes, changes
and removes a cron job, an FTP account, a protected folder with its login
and an SSH key; the test sees each result through REST and, where the agent
writes a file of its own for it (the crontab, the folder logins' password
file, authorized_keys), in that file. Refused fields are shown at their
fields, passwords are never left in the page, markup in names stays text,
axe-core finds no serious fault in any view. The contract is removed at the
end, and with it what the agent made. Exit status 77 only when Chromium
cannot be started or the test does not run as root (the agent's user
switch needs it).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402
import stock_package  # noqa: E402

SKIP = 77
HOSTILE = views.HOSTILE
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webapp", "i18n", "en.json"),
          encoding="utf-8") as _f:
    EN = json.load(_f)
KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJyFC+4T8Pzf3NBVRcbLVo3Fz7PIHPlmGvT4Gj3yVdkV"


def host_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


class WebspaceTest(views.ViewsTest):
    def __init__(self, panel, browser, out, node_modules, name, root):
        super().__init__(panel, browser, out, node_modules)
        self.name = name
        # The agent's root: every file it writes lies below it.
        self.root = root
        self.home = root + "/var/www/" + name

    # ---- helpers ----

    def api(self, method, path, body=None):
        r = self.rest(method, path, body)
        return r["status"], (json.loads(r["body"]) if r["body"] else None)

    def tab(self, tab, ready):
        path = "/webspace/" + self.name + ("" if tab == "overview" else "/" + tab)
        return self.go(path, "#webspace[data-tab='%s'] %s" % (tab, ready))

    def crontab(self):
        return host_file(self.root + "/var/spool/cron/crontabs/" + self.name) or ""

    def submit(self, form):
        self.press("#%s button[type=submit]" % form)

    def press(self, css):
        # The toasts of earlier steps are dismissed first, as a person
        # would, where they cover the button.
        from selenium.common.exceptions import ElementClickInterceptedException
        self.d.execute_script("document.querySelectorAll('.qv-toast button').forEach(b => b.click())")

        # The button may be drawn a moment after the view (its list's
        # answer), and drawn anew between finding and pressing it; a toast
        # of this step may still slide over it.
        def pressed():
            found = self.d.find_elements(self.By.CSS_SELECTOR, css)
            if not found:
                return False
            self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", found[0])
            try:
                found[0].click()
            except ElementClickInterceptedException:
                self.d.execute_script("document.querySelectorAll('.qv-toast button').forEach(b => b.click())")
                return False
            return True
        base.await_condition("a press on " + css, pressed)

    def confirm_removal(self, list_css, key):
        self.press("%s button[data-remove='%s']" % (list_css, key))
        self.click_css("dialog[open] #confirm-yes:not([disabled])")
        base.await_condition("the row's removal", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "%s tr[data-key='%s']" % (list_css, key)))

    def no_markup_ran(self):
        assert self.d.execute_script("return window.__qvHostile") is None
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#webspace img")

    # ---- the checks ----

    def contract_with_web_space(self):
        self.login(base.ADMIN_PASSWORD)
        self.await_local_agent()
        status, body = self.api("POST", "accounts", {
            "name": self.name, "webspace": 100, "webserver": "localhost", "customers": 0,
            "cronjobs": 5, "ftpAccounts": 3, "shell": "scponly", "php": "FPM"})
        assert status == 201, (status, body)
        base.await_condition("the web space's user", lambda: subprocess.run(
            ["id", "-u", self.name], capture_output=True).returncode == 0 and os.path.isdir(self.home + "/htdocs"))

    def the_webspace_is_listed_and_opened(self):
        self.go("/webspace", "#webspaces #webspace-list")
        self.list_settled("#webspace-list")
        self.axe_check("webspaces")
        self.shot("view-webspaces")
        self.find("#webspace-list tr[data-key='%s'] a" % self.name).click()
        self.await_css("#webspace[data-tab=overview] #webspace-facts")
        assert self.find("#webspace-facts [data-fact=path]").text == self.home
        assert self.find("#webspace-facts [data-fact=cronjobs]").text == "5"
        state = json.loads(self.rest("GET", "accounts/" + self.name)["body"])["data"]["status"]["webspace"]
        assert state == "active" and self.find("#webspace-facts [data-fact=state]").text == "active", state
        # The contract's page leads here too.
        self.go("/accounts/" + self.name, "#account #account-webspace")
        self.find("#account-webspace").click()
        self.await_css("#webspace[data-tab=overview][data-name='%s']" % self.name)

    def a_web_space_says_in_german_why_its_limit_is_not_enforced(self):
        """The web space's overview in German, for a host whose file system
        has quotas switched off: the agent's reason (the C library's text)
        is in the person's words too, and the page holds no English."""
        contract = self.name
        # What the agent stores for such a host, once its web space is made.
        self.panel.sql("UPDATE ACCOUNTS SET AC_STATUS=0, AC_STATUSMSG=? WHERE AC_TYPE=0 AND AC_CONTRACTID="
                       "(SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME=? AND HC_DELETED=0)",
                       ("the size limit is not enforced on this server: No such process", contract))
        self.logout()
        self.login(base.ADMIN_PASSWORD, lang="de")
        try:
            self.go("/webspace/" + contract, "#webspace[data-name='%s'] #webspace-facts [data-fact=unenforced]" % contract)
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#webspace-facts [data-fact=unenforced] [lang=en]")
            self.list_settled("#webspace-domains")
            note = self.find("#webspace-facts [data-fact=unenforced]").text
            de = json.loads(self.panel.get("/res/qv/i18n/de.json")[2])
            assert de["webspace.unenforcedWhy.off"] in note, note
            left = self.english_texts()
            assert not left, left
            self.shot("de-webspace-unenforced")
        finally:
            self.logout()
            self.login(base.ADMIN_PASSWORD)

    def every_part_opens_and_passes_axe(self):
        for tab, ready in (("overview", "#webspace-domains:not([data-loading])"),
                           ("subdomains", "#subdomain-list"),
                           ("cron", "#cron-list:not([data-loading])"),
                           ("ftp", "#ftp-list:not([data-loading])"),
                           ("protect", "#protect-dir-list:not([data-loading])"),
                           ("ssh", "#ssh-list:not([data-loading])"),
                           ("php", "#php-form"),
                           ("processes", "#process-list:not([data-loading])"),
                           ("logs", "#log-files[data-count]")):
            self.tab(tab, ready)
            links = [a.get_attribute("data-tab") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#webspace-tabs a")]
            # A shell of scponly and no applications: their tabs would only
            # be refused.
            assert "files" in links and "terminal" not in links and "apps" not in links, links
            assert self.find("#webspace-tabs a[aria-current=page]").get_attribute("data-tab") == tab
            self.axe_check("webspace-" + tab)
            self.shot("view-webspace-" + tab)
        errors = self.console_errors()
        assert not errors, errors

    def subdomain_web_mode_is_refused_without_ip_group(self):
        # This host's web server is not managed, so the contract has no IP
        # group to serve a host from: the domain's hosts are listed with
        # their web off, and switching one on is refused at the IP group's
        # field with the panel's text, nothing stored.
        domain = self.name + ".test"
        status, body = self.api("POST", "domains", {"account": self.name, "domain": domain, "www": True})
        assert status == 201, (status, body)
        self.tab("subdomains", "#subdomain-list tr[data-host='www.%s']" % domain)
        assert self.find("#subdomain-list tr[data-host='%s']" % domain)
        self.find("#subdomain-list button[data-edit='www.%s']" % domain).click()
        self.await_css("#subdomain-form")
        assert self.find("#subdomain-form-enabled").is_selected() is False
        self.find("#subdomain-form-enabled").click()
        self.d.execute_script("const s = document.getElementById('subdomain-form-type'); s.value = 'redirect_301';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.fill("#subdomain-form-target", "https://example.org/")
        self.submit("subdomain-form")
        alert = self.await_text("#subdomain-form-ipGroup-error")
        answer = self.rest("PATCH", "domains/%s/www" % domain, {"web": {"enabled": True, "type": "redirect_301",
                                                                         "target": "https://example.org/"}})
        assert answer["status"] == 400, answer
        texts = [v for v in json.loads(answer["body"])["detail"].get("ipGroup", {}).values()]
        assert texts and all(text in alert for text in texts), (alert, answer)
        web = self.api("GET", "domains/%s/www" % domain)[1]["data"].get("web", {})
        assert not web.get("enabled"), web
        self.axe_check("subdomains-refused")
        self.shot("webspace-subdomains-refused")

    def cron_job_is_made_refused_changed_and_removed(self):
        self.tab("cron", "#cron-list:not([data-loading])")
        self.find("#cron-new").click()
        self.await_css("#cron-form")
        # A minute cron would not read is refused at its field; nothing is kept.
        self.fill("#cron-form-min", "5; rm")
        self.fill("#cron-form-cmd", "echo qv-browser-job")
        self.fill("#cron-form-description", HOSTILE)
        self.submit("cron-form")
        assert self.await_text("#cron-form-min-error")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#cron-form-cmd-error")
        self.axe_check("cron-refused")
        self.shot("webspace-cron-refused")
        status, body = self.api("GET", "webspace/%s/cron" % self.name)
        assert status == 200 and body["count"] == 0, body
        self.fill("#cron-form-min", "7")
        self.submit("cron-form")
        self.await_css(".qv-toast[data-kind=success]")
        row = self.await_css("#cron-list tbody tr[data-key]")
        assert HOSTILE in row.text, row.text
        self.no_markup_ran()
        status, body = self.api("GET", "webspace/%s/cron" % self.name)
        job = body["data"][0]
        assert (job["min"], job["hour"], job["cmd"], job["description"], job["active"]) == \
            ("7", "*", "echo qv-browser-job", HOSTILE, True), job
        # The agent writes the user's crontab.
        base.await_condition("the crontab", lambda: "7 * * * * echo qv-browser-job" in self.crontab())
        # The job is named by what it is for, never by the panel's id of it.
        edit = self.find("#cron-list button[data-edit='%s']" % job["id"])
        assert HOSTILE in edit.get_attribute("aria-label") and job["id"] not in edit.get_attribute("aria-label"), \
            edit.get_attribute("aria-label")
        # A change sends only what changed and reaches the crontab.
        self.press("#cron-list button[data-edit='%s']" % job["id"])
        self.await_css("#cron-form")
        heading = self.find("#cron-form-heading").text
        assert job["id"] not in heading, heading
        assert self.find("#cron-form-cmd").get_attribute("value") == "echo qv-browser-job"
        self.fill("#cron-form-hour", "3")
        self.submit("cron-form")
        base.await_condition("the changed job", lambda: self.api("GET", "webspace/%s/cron/%s" % (self.name, job["id"]))[1]
                             ["data"]["hour"] == "3")
        base.await_condition("the changed crontab", lambda: "7 3 * * * echo qv-browser-job" in self.crontab())
        # A used-up limit is said as a limit, not as a right withheld.
        status, body = self.api("PATCH", "accounts/" + self.name, {"cronjobs": 1})
        assert status in (200, 204), (status, body)
        self.tab("cron", "#cron-list:not([data-loading])")
        self.find("#cron-new").click()
        self.await_css("#cron-form")
        self.fill("#cron-form-cmd", "echo one-too-many")
        self.submit("cron-form")
        said = self.await_text("#cron-form-error")
        assert said == EN["webspace.cron.limitReached"].replace("{limit}", "1"), said
        assert self.api("GET", "webspace/%s/cron" % self.name)[1]["count"] == 1
        self.shot("webspace-cron-limit")
        self.press("#cron-cancel")
        status, body = self.api("PATCH", "accounts/" + self.name, {"cronjobs": 5})
        assert status in (200, 204), (status, body)
        self.confirm_removal("#cron-list", job["id"])
        assert self.api("GET", "webspace/%s/cron" % self.name)[1]["count"] == 0
        base.await_condition("the job gone from the crontab", lambda: "qv-browser-job" not in self.crontab())

    def ftp_account_is_made_changed_and_removed(self):
        self.tab("ftp", "#ftp-list:not([data-loading])")
        # The web space's own user is listed and can be neither changed nor removed.
        own = self.await_css("#ftp-list tr[data-key='%s']" % self.name)
        assert not own.find_elements(self.By.CSS_SELECTOR, "button[data-remove], button[data-edit]")
        self.find("#ftp-new").click()
        self.await_css("#ftp-form")
        self.fill("#ftp-form-login", "up load")
        self.fill("#ftp-form-password", "Upload pass: 1")
        self.fill("#ftp-form-baseDir", "/htdocs")
        self.submit("ftp-form")
        assert self.await_text("#ftp-form-login-error")
        # The password was sent once and is not kept in the page.
        assert self.find("#ftp-form-password").get_attribute("value") == ""
        self.fill("#ftp-form-login", "upload")
        self.fill("#ftp-form-password", "Upload pass: 1")
        self.submit("ftp-form")
        self.await_css(".qv-toast[data-kind=success]")
        self.await_css("#ftp-list tr[data-key='upload']")
        assert "Upload pass: 1" not in self.d.page_source
        status, body = self.api("GET", "webspace/%s/ftp/upload" % self.name)
        assert status == 200 and body["data"]["baseDir"] == "/htdocs", body
        assert "password" not in body["data"], body
        # The agent keeps the login in the FTP server's user file, with a
        # hash, its home inside the web space.
        users = self.root + "/etc/quintovale/ftpd.passwd"

        def line():
            return next((x for x in (host_file(users) or "").splitlines() if x.startswith("upload:")), None)
        entry = base.await_condition("the FTP server's user file", line).split(":")
        assert "Upload pass: 1" not in ":".join(entry) and entry[1].startswith("$"), entry
        assert entry[5] == self.home + "/htdocs", entry
        # A new folder; the empty password field leaves the password alone.
        self.press("#ftp-list button[data-edit='upload']")
        self.await_css("#ftp-form")
        assert self.find("#ftp-form-password").get_attribute("value") == ""
        self.fill("#ftp-form-baseDir", "/htdocs/in")
        self.submit("ftp-form")
        base.await_condition("the new folder", lambda: self.api("GET", "webspace/%s/ftp/upload" % self.name)[1]
                             ["data"]["baseDir"] == "/htdocs/in")
        changed = self.api("GET", "webspace/%s/ftp/upload" % self.name)[1]["data"]
        assert changed.get("lastPasswordChange") == body["data"].get("lastPasswordChange"), (changed, body)
        moved = base.await_condition("the new home in the user file", lambda: (lambda x: x if x and x.split(":")[5] ==
                                     self.home + "/htdocs/in" else None)(line())).split(":")
        assert moved[1] == entry[1], (moved, entry)
        self.confirm_removal("#ftp-list", "upload")
        base.await_condition("the account's removal", lambda: "upload" not in [
            f["login"] for f in self.api("GET", "webspace/%s/ftp" % self.name)[1]["data"]])
        base.await_condition("the login gone from the user file", lambda: line() is None)

    def protected_folder_with_its_login(self):
        passwd = self.root + "/etc/apache2/quintovale/passwd/%s/users" % self.name
        self.tab("protect", "#protect-dir-list:not([data-loading])")
        self.find("#protect-user-new").click()
        self.await_css("#protect-user-form")
        self.fill("#protect-user-form-user", "bob")
        self.fill("#protect-user-form-password", "secret pass 1")
        self.submit("protect-user-form")
        self.await_css("#protect-user-list tr[data-key='bob']")
        assert "secret pass 1" not in self.d.page_source
        # The agent writes the web server's password file with a hash only.
        text = base.await_condition("the password file", lambda: (lambda s: s if s and "bob:" in s else None)(host_file(passwd)))
        assert "secret pass 1" not in text, text
        # No folder, and a title the web server's configuration would not
        # take (it goes into a quoted AuthName): each refused at its field.
        self.find("#protect-dir-new").click()
        self.await_css("#protect-dir-form")
        self.fill("#protect-dir-form-title", HOSTILE)
        self.submit("protect-dir-form")
        assert self.await_text("#protect-dir-form-path-error")
        assert self.await_text("#protect-dir-form-title-error")
        self.no_markup_ran()
        assert self.api("GET", "webspace/%s/protect/directories" % self.name)[1]["data"] == []
        self.fill("#protect-dir-form-path", "/htdocs/private")
        self.fill("#protect-dir-form-title", "Private")
        self.press("#protect-dir-form input[name='user:bob']")
        self.submit("protect-dir-form")
        row = self.await_css("#protect-dir-list tr[data-key='/htdocs/private']")
        assert "Private" in row.text and "bob" in row.text, row.text
        status, body = self.api("GET", "webspace/%s/protect/directories" % self.name)
        assert body["data"] == [{"path": "/htdocs/private", "title": "Private", "users": ["bob"]}], body
        self.axe_check("protect")
        self.shot("webspace-protect")
        # The title changes, the login is taken off.
        self.press("#protect-dir-list button[data-edit='/htdocs/private']")
        self.await_css("#protect-dir-form")
        self.fill("#protect-dir-form-title", "Members")
        self.press("#protect-dir-form input[name='user:bob']")
        self.submit("protect-dir-form")
        def changed():
            dirs = self.api("GET", "webspace/%s/protect/directories" % self.name)[1]["data"]
            return [(d["path"], d["title"], d.get("users", [])) for d in dirs] == [("/htdocs/private", "Members", [])]
        base.await_condition("the changed folder", changed)
        self.confirm_removal("#protect-dir-list", "/htdocs/private")
        assert self.api("GET", "webspace/%s/protect/directories" % self.name)[1]["data"] == []
        self.confirm_removal("#protect-user-list", "bob")
        assert self.api("GET", "webspace/%s/protect/users" % self.name)[1]["data"] == []
        base.await_condition("bob gone from the password file", lambda: "bob:" not in (host_file(passwd) or ""))
        # The web server's configuration went to the agent with each folder
        # change: once it answered, the page says so without a reload.
        base.await_condition("the agent's answer", lambda: self.api("GET", "accounts/" + self.name)[1]["data"]
                             ["pending"] is False)
        base.await_condition("the page without the pending mark", lambda: self.find(
            "#webspace").get_attribute("data-pending") == "0")

    def ssh_key_is_added_refused_and_removed(self):
        keys = self.home + "/.ssh/authorized_keys"
        self.tab("ssh", "#ssh-list:not([data-loading])")
        self.find("#ssh-new").click()
        self.await_css("#ssh-form")
        self.fill("#ssh-form-key", "ssh-foo AAAA")
        self.submit("ssh-form")
        assert self.await_text("#ssh-form-key-error")
        self.fill("#ssh-form-key", KEY + " " + HOSTILE)
        self.submit("ssh-form")
        row = self.await_css("#ssh-list tr[data-key]")
        assert HOSTILE in row.text, row.text
        self.no_markup_ran()
        status, body = self.api("GET", "webspace/%s/ssh" % self.name)
        assert status == 200 and [(k["key"], k["comment"]) for k in body["data"]] == [(KEY, HOSTILE)], body
        # The agent writes the user's file a while after the panel stored the key.
        base.await_condition("the key in the user's file", lambda: KEY in (host_file(keys) or ""))
        self.axe_check("ssh")
        ident = body["data"][0]["identifier"]
        self.confirm_removal("#ssh-list", ident)
        assert self.api("GET", "webspace/%s/ssh" % self.name)[0] == 204
        base.await_condition("the key gone from the user's file", lambda: KEY not in (host_file(keys) or ""))

    def php_value_is_refused_outside_its_bounds_and_applied(self):
        self.tab("php", "#php-form")
        label = self.find("#php-form label[for^='php-form-v']")
        fields = {e.text: e.get_attribute("for") for e in self.d.find_elements(self.By.CSS_SELECTOR, "#php-form label")}
        assert label and "memory_limit" in fields, fields
        field = fields["memory_limit"]
        before = [s for s in self.api("GET", "accounts/%s?show=phpSettings" % self.name)[1]["data"]["phpSettings"]
                  if s["name"] == "memory_limit"]
        self.fill("#" + field, "99999")
        self.submit("php-form")
        assert self.await_text("#%s-error" % field)
        after = [s for s in self.api("GET", "accounts/%s?show=phpSettings" % self.name)[1]["data"]["phpSettings"]
                 if s["name"] == "memory_limit"]
        assert before == after, (before, after)
        self.axe_check("php-refused")
        self.shot("webspace-php-refused")
        # A value within the bounds is stored as the contract's own.
        self.fill("#" + field, "256")
        self.submit("php-form")
        self.await_css(".qv-toast[data-kind=success]")
        base.await_condition("the contract's own value", lambda: [
            (s["value"], s.get("differing")) for s in self.api("GET", "accounts/%s?show=phpSettings" % self.name)[1]
            ["data"]["phpSettings"] if s["name"] == "memory_limit"] == [("256", True)])
        # The form shows what is stored now, not what it was opened with.
        base.await_condition("the stored value in the form", lambda: self.find("#" + field).get_attribute("value") == "256")
        self.go("/webspace/%s/php" % self.name, "#php-form")
        base.await_condition("the stored value after a reload",
                             lambda: self.find("#" + field).get_attribute("value") == "256")

    def process_is_listed_and_ended(self):
        # A process of the web space's user, started beside the panel.
        sleeper = subprocess.Popen(["runuser", "-u", self.name, "--", "sleep", "300"])
        try:
            pid = base.await_condition("the user's sleep", lambda: subprocess.run(
                ["pgrep", "-u", self.name, "-x", "sleep"], capture_output=True, text=True).stdout.split())[0]
            self.tab("processes", "#process-list:not([data-loading])")

            # The list is drawn again while the test reads it (each refresh):
            # the row is read, and its button pressed, in one step each. Each
            # refresh asks the agent again, which takes a while when the
            # machine is loaded; what the view last showed is kept to say
            # why, should the process never appear.
            shown = {}

            def listed():
                self.press("#proc-refresh")
                self.list_settled("#process-list")
                shown["view"] = self.find("section[aria-labelledby=proc-title]").text
                rows = self.d.find_elements(self.By.CSS_SELECTOR, "#process-list tr[data-pid='%s']" % pid)
                return rows and rows[0].text
            try:
                text = base.await_condition("the process in the list", listed)
            except AssertionError as e:
                raise AssertionError("%s (pid %s); the view showed: %r" % (e, pid, shown.get("view"))) from None
            assert "sleep 300" in text and self.name in text, text
            base.await_condition("the process's end button", lambda: self.d.execute_script(
                "const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); return true;",
                "#process-list button[data-kill='%s']" % pid))
            self.click_css("dialog[open] #confirm-yes:not([disabled])")
            base.await_condition("the process's end", lambda: sleeper.poll() is not None, 60)
            base.await_condition("the list without it", lambda: not self.d.find_elements(
                self.By.CSS_SELECTOR, "#process-list tr[data-pid='%s']" % pid))
        finally:
            if sleeper.poll() is None:
                subprocess.run(["pkill", "-KILL", "-u", self.name, "-x", "sleep"], capture_output=True)
                sleeper.kill()
                sleeper.wait()

    def log_file_is_listed_and_followed(self):
        logs = self.home + "/logs"

        def append(line):
            subprocess.run(["runuser", "-u", self.name, "--", "sh", "-c", 'printf "%%s\\n" "$1" >> %s/access.log' % logs,
                            "sh", line], check=True)
        append("first line <b>bold</b>")
        self.tab("logs", "#log-files[data-count]")
        self.await_css("#log-files button[data-log='access.log']").click()
        # Opened, the log's end is shown and followed as it grows.
        text = base.await_condition("the log's content", lambda: self.find("#log-view").text)
        assert "first line <b>bold</b>" in text, text
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#log-view b")
        assert self.find("#log-view").get_attribute("data-live") == "1"
        append("second line")
        base.await_condition("the followed line", lambda: "second line" in self.find("#log-view").text, 60)
        # Stopped, and followed again from the file's end: nothing is shown
        # twice.
        self.press("#log-follow")
        base.await_condition("the stop", lambda: self.find("#log-view").get_attribute("data-live") == "0")
        append("third line")
        self.press("#log-follow")
        base.await_condition("following again", lambda: self.find("#log-view").get_attribute("data-live") == "1")
        # The stream is open once the agent has sought the end: the fourth
        # line is written until it shows.
        base.await_condition("the line after the restart", lambda: append("fourth line") or
                             "fourth line" in self.find("#log-view").text, 60)
        shown = self.find("#log-view").text
        assert shown.count("first line") == 1 and shown.count("second line") == 1, shown
        self.axe_check("logs")
        self.shot("webspace-logs")

    def contract_is_removed_with_what_it_made(self):
        self.remove_contract()
        assert subprocess.run(["id", "-u", self.name], capture_output=True).returncode != 0
        base.await_condition("the web space's folder gone", lambda: not os.path.exists(self.home))
        base.await_condition("the folder logins' password files gone", lambda: not os.path.exists(
            self.root + "/etc/apache2/quintovale/passwd/" + self.name))
        base.await_condition("the crontab gone", lambda: self.crontab() == "")

    def remove_contract(self):
        status, body = self.api("DELETE", "accounts/%s?confirm=true" % self.name)
        assert status in (200, 204, 404), (status, body)
        base.await_condition("the web space's user gone", lambda: subprocess.run(
            ["id", "-u", self.name], capture_output=True).returncode != 0, 60)
        self.removed = True


def forced_cleanup(name):
    """The contract could not be removed through the panel (the panel ended
    first): its system user and processes by hand. Its files all lie below
    the private root, which goes as a whole."""
    subprocess.run(["pkill", "-KILL", "-u", name], capture_output=True)
    subprocess.run(["userdel", name], capture_output=True)
    subprocess.run(["groupdel", name], capture_output=True)


def main():
    program, drivers, resources, source, out, node_modules, qvterm_dir, packages = sys.argv[1:9]
    name = "qvws%d" % (os.getpid() % 100000)
    if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
        print("SKIP: a user %s exists already" % name)
        return base.SKIP
    if os.geteuid() != 0:
        print("SKIP: the agent makes system users only as root")
        return base.SKIP
    root = tempfile.mkdtemp(prefix="qvwsroot")
    plain, tls = base.free_port(), base.free_port()
    stock_package.stock_web(root, packages, plain, tls)
    # The panel keeps these of its environment for its agent; the scripts
    # reach the web server on the ports moved here.
    os.environ["QV_LUA_ROOT"] = root
    os.environ["QV_LUA_PORTS"] = "80=%d,443=%d" % (plain, tls)

    def make(panel, browser):
        t = WebspaceTest(panel, browser, out, node_modules, name, root)
        t.removed = False
        return t

    def remove(t):
        if not t.removed:
            t.remove_contract()

    def after():
        stock_package.stop_stock_web(root)
        if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
            forced_cleanup(name)
        shutil.rmtree(root, ignore_errors=True)

    try:
        return base.run_checks(program, drivers, resources, source, out, make, [
            ("a contract with web space", "contract_with_web_space"),
            ("the web space is listed and opened", "the_webspace_is_listed_and_opened"),
            ("a web space says in German why its limit is not enforced",
             "a_web_space_says_in_german_why_its_limit_is_not_enforced"),
            ("every part opens and passes axe", "every_part_opens_and_passes_axe"),
            ("subdomain's web mode is refused without an IP group", "subdomain_web_mode_is_refused_without_ip_group"),
            ("cron job is made, refused, changed and removed", "cron_job_is_made_refused_changed_and_removed"),
            ("FTP account is made, changed and removed", "ftp_account_is_made_changed_and_removed"),
            ("protected folder with its login", "protected_folder_with_its_login"),
            ("SSH key is added, refused and removed", "ssh_key_is_added_refused_and_removed"),
            ("PHP value is refused outside its bounds and applied", "php_value_is_refused_outside_its_bounds_and_applied"),
            ("process is listed and ended", "process_is_listed_and_ended"),
            ("log file is listed and followed", "log_file_is_listed_and_followed"),
            ("contract is removed with what it made", "contract_is_removed_with_what_it_made"),
        ], qvterm_dir=qvterm_dir, needs_root="the agent makes system users only as root", gate_on_first=True,
            cleanup=remove, after=after)
    finally:
        # after() runs only once the browser started.
        if os.path.isdir(root):
            after()


if __name__ == "__main__":
    sys.exit(main())
