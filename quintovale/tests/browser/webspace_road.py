#!/usr/bin/python3
"""A customer's web space in headless Chromium, from the browser alone.

webspace_road.py <settings.json>

Run by the C++ road test (Web/WebspaceBrowserRoad_test.cpp), which starts the
panel with its agent on a private root and Debian's Apache with PHP-FPM
there, and makes the customer, the contract and its domain through REST. The
settings name the panel's address, the login, the contract, its system user,
the site's host and Apache's port, the output directory and the build's
node_modules (for axe-core). Everything here is done in the page: an
index.php is uploaded in the file manager and curl then gets it from
Apache; it is changed in the editor and curl gets the change; a file is
removed after its confirmation; a page printing PHP's memory_limit is
served with the value set in the PHP view; its folder, protected in the
protection view, answers 401 without the login and 200 with it; the terminal
runs `id -un` and shows the web space's user. Exit status 0 when every step held, 1 otherwise, 77 when
Chromium cannot be started.

The class FileManagerSteps holds the steps a person takes in the file
manager, the editor and the terminal; webapp_files_test.py uses them too.
"""
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402
from road_base import eventually  # noqa: E402


class FileManagerSteps(road_base.CspWatch):
    """The file manager's steps; mixed into a ViewsTest."""

    def open_files(self, account):
        self.go("/webspace/%s/files" % urllib.parse.quote(account), "#files #files-table:not([aria-busy])")
        self.watch_csp()

    def listing_settled(self):
        self.await_css("#files #files-table:not([aria-busy])")

    def names(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('#files-table tbody tr[data-name]')].map(r => r.dataset.name)")

    # The row actions that answer with a dialog (a prompt or a confirmation).
    DIALOG_ACTIONS = ("rename", "copy", "move", "perms", "remove")

    def row_action(self, name, action):
        """Clicks a row's button, the row found by its name as the page holds it
        (once the listing, which a change before may be fetching again, is there).
        A click that lands on a row the listing's redraw then replaces opens
        nothing: an action that answers with a dialog is clicked again until
        its dialog is open. The dialog of an action before must have closed
        first: a change's dialog stays until the panel's answer is taken up,
        which may come after its effect is already on the disk."""
        base.await_condition("no dialog open before " + action,
                             lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open]"))
        def click():
            done = self.d.execute_script("""
                const [name, action] = arguments;
                const row = [...document.querySelectorAll('#files-table tbody tr[data-name]')].find(r => r.dataset.name === name);
                const b = row && row.querySelector('[data-action="' + action + '"]');
                if (!b) return false;
                b.click();
                return true;""", name, action)
            if not done or action not in self.DIALOG_ACTIONS:
                return done
            try:
                return base.await_condition("the dialog of " + action,
                                            lambda: self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open]"), 10)
            except AssertionError:
                return False
        try:
            base.await_condition("the row %r" % name, click, 60)
        except AssertionError:
            raise AssertionError((name, action, self.names()))

    def enter(self, name):
        before = self.d.execute_script("return document.querySelector('#files').dataset.path")
        want = before.rstrip("/") + "/" + name
        # The row's button may be drawn a moment after its name (a listing
        # that a change before is still fetching again).
        def click():
            return self.d.execute_script("""
                const row = [...document.querySelectorAll('#files-table tbody tr[data-name]')].find(r => r.dataset.name === arguments[0]);
                const b = row && row.querySelector('td button.qv-link');
                if (b) b.click();
                return !!b;""", name)
        try:
            base.await_condition("the folder's button " + name, click)
        except AssertionError:
            raise AssertionError((name, self.names()))
        base.await_condition("the folder " + name, lambda: self.d.execute_script(
            "const m = document.querySelector('#files'); const t = document.querySelector('#files-table');"
            "return m && t && m.dataset.path === arguments[0] && !t.hasAttribute('aria-busy')", want))

    def upload(self, paths, expect="done"):
        """Chooses files in the upload's file input, as a person does in the dialog."""
        self.find("#files-upload-input").send_keys("\n".join(paths))
        for p in paths:
            name = os.path.basename(p)
            state = base.await_condition("the upload of " + name, lambda: self.d.execute_script("""
                const li = [...document.querySelectorAll('#files-uploads li')].filter(l => l.dataset.name === arguments[0]).pop();
                return li && (li.dataset.state === 'done' || li.dataset.state === 'failed') ? li.dataset.state : null;""", name), 120)
            assert state == expect, (name, state, self.d.find_element(self.By.CSS_SELECTOR, "#files-uploads").text)
        self.listing_settled()

    def prompt(self, value):
        field = self.await_css("dialog[open] #prompt-value")
        field.clear()
        field.send_keys(value)
        self.find("dialog[open] #prompt-ok").click()

    def prompt_error(self):
        return self.await_text("dialog[open] #prompt-error")

    def close_prompt(self):
        self.d.execute_script("document.querySelector('dialog[open] .qv-button.secondary').click()")

    def confirm(self):
        self.d.execute_script("arguments[0].click()", self.await_css("dialog[open] #confirm-yes:not([disabled])"))

    def edit(self, name, text):
        """Opens a file in the editor, replaces its text by typing, saves."""
        self.row_action(name, "edit")
        content = self.await_css("#editor[data-step='ready'] .cm-content")
        content.click()
        from selenium.webdriver.common.keys import Keys
        content.send_keys(Keys.CONTROL, "a")
        content.send_keys(Keys.DELETE)
        content.send_keys(text)
        base.await_condition("the typed text", lambda: self.d.execute_script(
            "return document.querySelector('#editor .cm-content').innerText.replace(/\\u00a0/g, ' ')").strip() == text.strip())
        self.find("#editor-save").click()
        base.await_condition("the save", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#editor[data-step='ready']:not([data-changed])"))

    def close_editor(self):
        self.find("#editor-close").click()
        self.listing_settled()

    def open_terminal(self, account):
        self.go("/webspace/%s/terminal" % urllib.parse.quote(account), "#terminal")
        self.watch_csp()
        # The panel's agent may still be logging in: a start before that
        # is refused and tried again from a new view.
        for _ in range(60):
            step = base.await_condition("the terminal's start", lambda: self.d.execute_script(
                "const m = document.querySelector('#terminal'); return m && m.dataset.step !== 'connecting' && m.dataset.step"))
            if step == "open":
                return
            text = self.d.execute_script("const e = document.querySelector('#terminal-error'); return e && e.textContent")
            assert text and "not connected" in text, (step, text)
            time.sleep(0.5)
            self.go("/accounts", "#accounts")
            self.go("/webspace/%s/terminal" % urllib.parse.quote(account), "#terminal")
        raise AssertionError("the terminal never opened")

    def terminal_text(self):
        return self.d.execute_script("const r = document.querySelector('#terminal-box .xterm-rows'); return r ? r.innerText : ''")

    def type_in_terminal(self, text):
        self.find("#terminal-box .xterm-helper-textarea").send_keys(text)

    def await_terminal(self, marker, seconds=60):
        return base.await_condition("%r on the terminal" % marker, lambda: (
            lambda s: s if marker in s else None)(self.terminal_text().replace("\u00a0", " ")), seconds)


def curl(host, port, path="/", login=None):
    auth = ["-u", "%s:%s" % login] if login else []
    r = subprocess.run(["/usr/bin/curl", "-s", "-m", "20", "--resolve", "%s:%d:127.0.0.1" % (host, port), *auth,
                        "-w", "\n%{http_code}", "http://%s:%d%s" % (host, port, path)],
                       capture_output=True, text=True, check=False)
    body, _, code = r.stdout.rpartition("\n")
    return code, body.strip()


class Road(road_base.Road, FileManagerSteps):
    def __init__(self, settings, browser):
        super().__init__(settings, browser)
        self.work = tempfile.mkdtemp(prefix="qvroadfiles")

    def site_from_the_file_manager(self):
        s = self.s
        self.login_as()
        # From the contract's page, as a person goes there.
        self.go("/accounts/%s" % s["account"], "#account #account-files")
        self.find("#account-files").click()
        self.await_css("#files #files-table:not([aria-busy])")
        self.watch_csp()
        self.enter("htdocs")
        page = os.path.join(self.work, "index.php")
        with open(page, "w", encoding="utf-8") as f:
            f.write("<?php echo 'road-', 6 * 7, \"\\n\";\n")
        self.upload([page])
        # The listing the upload fetches again may still be drawing.
        base.await_condition("index.php listed", lambda: "index.php" in self.names())
        served = eventually(lambda: curl(s["host"], s["port"]) == ("200", "road-42"))
        assert served, curl(s["host"], s["port"])
        self.axe_check("files")
        self.shot("road-files")

        self.edit("index.php", "<?php echo 'edited-', 7 * 7, \"\\n\";")
        self.axe_check("editor")
        self.shot("road-editor")
        served = eventually(lambda: curl(s["host"], s["port"]) == ("200", "edited-49"))
        assert served, curl(s["host"], s["port"])
        self.close_editor()

        spare = os.path.join(self.work, "old.html")
        with open(spare, "w", encoding="utf-8") as f:
            f.write("old\n")
        self.upload([spare])
        assert curl(s["host"], s["port"], "/old.html") == ("200", "old"), curl(s["host"], s["port"], "/old.html")
        self.row_action("old.html", "remove")
        self.await_css("dialog[open] #confirm-yes")
        self.shot("road-remove-confirm")
        self.confirm()
        base.await_condition("the removal", lambda: "old.html" not in self.names())
        assert curl(s["host"], s["port"], "/old.html")[0] == "404", curl(s["host"], s["port"], "/old.html")
        assert not self.csp_refusals(), self.csp_refusals()

    def php_limit_is_changed_and_served(self):
        # A folder of its own with a page that prints the limit PHP-FPM runs
        # it with, uploaded in the file manager; the limit changed in the
        # web space's PHP view; curl sees the new one from Apache.
        s = self.s
        self.open_files(s["account"])
        self.enter("htdocs")
        self.find("#files-mkdir").click()
        self.prompt("private")
        base.await_condition("the new folder", lambda: "private" in self.names())
        self.enter("private")
        page = os.path.join(self.work, "index.php")
        with open(page, "w", encoding="utf-8") as f:
            f.write("<?php echo 'limit=', ini_get('memory_limit'), \"\\n\";\n")
        self.upload([page])
        code, body = eventually(lambda: (lambda r: r if r[0] == "200" else None)(curl(s["host"], s["port"], "/private/")))
        assert body.startswith("limit="), (code, body)
        before = body[len("limit="):]
        want = "160M" if before != "160M" else "192M"

        self.go("/webspace/%s/php" % urllib.parse.quote(s["account"]), "#webspace[data-tab=php] #php-form")
        field = self.d.execute_script("""
            const l = [...document.querySelectorAll('#php-form label')].find(l => l.textContent.trim() === 'memory_limit');
            return l ? document.getElementById(l.htmlFor) : null;""")
        assert field is not None, self.find("#php-form").text
        self.axe_check("php")
        self.shot("road-php")
        kind = field.get_attribute("type")
        field.clear()
        # A number field holds the value in the setting's unit (megabytes).
        field.send_keys(want[:-1] if kind == "number" else want)
        self.find("#php-form button[type=submit]").click()
        base.await_condition("the applied settings", lambda: self.d.execute_script(
            "return !document.querySelector('#php-form-error') && [...document.querySelectorAll('.qv-toast')].length > 0"))
        served = eventually(lambda: curl(s["host"], s["port"], "/private/") == ("200", "limit=" + want), 90)
        refused = self.d.find_elements(self.By.CSS_SELECTOR, "#php-form .qv-error, #php-form .qv-field-error")
        assert served, (before, curl(s["host"], s["port"], "/private/"), [e.text for e in refused])

    def directory_is_protected_by_a_login(self):
        s = self.s
        self.go("/webspace/%s/protect" % urllib.parse.quote(s["account"]), "#webspace[data-tab=protect] #protect-user-new")
        self.find("#protect-user-new").click()
        self.fill("#protect-user-form-user", "reader")
        self.fill("#protect-user-form-password", "Read!Secret42")
        self.find("#protect-user-form button[type=submit]").click()
        base.await_condition("the login", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#protect-user-list tr[data-key='reader']"))
        # The directory's form offers each login as a box, once the logins
        # are read again.
        self.find("#protect-dir-new").click()
        base.await_condition("the login's box", lambda: self.d.execute_script(
            "return !!document.getElementById('protect-dir-form-user:reader')"))
        self.fill("#protect-dir-form-path", "/htdocs/private")
        self.fill("#protect-dir-form-title", "Road private")
        self.d.execute_script("document.getElementById('protect-dir-form-user:reader').click()")
        self.find("#protect-dir-form button[type=submit]").click()
        base.await_condition("the directory", lambda: self.d.execute_script(
            "return [...document.querySelectorAll('#protect-dir-list tbody tr')].some(r => r.textContent.includes('/htdocs/private'))"))
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#protect-user-form-password"), "the form stays open"
        self.axe_check("protect")
        self.shot("road-protect")
        url = "/private/"
        shut = eventually(lambda: curl(s["host"], s["port"], url)[0] == "401", 90)
        assert shut, curl(s["host"], s["port"], url)
        assert curl(s["host"], s["port"], url, ("reader", "wrong"))[0] == "401"
        code, body = curl(s["host"], s["port"], url, ("reader", "Read!Secret42"))
        assert code == "200" and body.startswith("limit="), (code, body)
        assert curl(s["host"], s["port"])[0] == "200", "the rest of the site stays open"

    def terminal_shows_the_web_spaces_user(self):
        s = self.s
        self.open_terminal(s["account"])
        self.type_in_terminal("id -un; echo road-$((40+2))\n")
        screen = self.await_terminal("road-42")
        lines = [line.strip() for line in screen.splitlines()]
        assert s["user"] in lines, screen
        self.axe_check("terminal")
        self.shot("road-terminal")
        assert not self.csp_refusals(), self.csp_refusals()


    def server_units_are_shown_and_steered(self):
        # The web server's unit as the agent reported it, running; a restart
        # accepted; its log asked for (the private root keeps no journal).
        self.go("/servers/localhost", "#server[data-ready]")
        unit = "#service-list li.qv-unit[data-unit]"
        base.await_condition("the web server's unit running", lambda: self.d.execute_script(
            "return [...document.querySelectorAll(arguments[0])].some(u => u.dataset.state === 'active')", unit), 90)
        self.axe_check("server-units")
        self.shot("road-server-units")
        self.d.execute_script(
            "const u = [...document.querySelectorAll(arguments[0])].find(u => u.dataset.state === 'active');"
            "u.querySelector('[data-action=restart]').click();", unit)
        self.await_css(".qv-toast, [role=status]")
        # The unit's buttons stay disabled while the restart is answered (the
        # status awaited above may be its pending mark), and the unit may be
        # drawn anew as its state changes: the log is asked for again until
        # it, or its refusal, shows.
        base.await_condition("the log or its refusal", lambda: self.d.execute_script(
            "if (document.querySelector('#service-list .qv-log, #service-list .qv-unit .qv-error')) return true;"
            "const u = [...document.querySelectorAll(arguments[0])].find(u => u.dataset.state === 'active');"
            "const b = u && u.querySelector('button:not([data-action])');"
            "if (b && !b.disabled) b.click();"
            "return false;", unit))
        errors = self.console_errors()
        assert not errors, errors


def steps(t, _phase):
    t.check("a site from the file manager", t.site_from_the_file_manager)
    t.check("the PHP limit is changed and served", t.php_limit_is_changed_and_served)
    t.check("a directory is protected by a login", t.directory_is_protected_by_a_login)
    t.check("the terminal shows the web space's user", t.terminal_shows_the_web_spaces_user)
    t.check("the server's units are shown and steered", t.server_units_are_shown_and_steered)


if __name__ == "__main__":
    sys.exit(road_base.run_road(Road, steps))
