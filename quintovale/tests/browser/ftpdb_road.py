#!/usr/bin/python3
"""A web space's FTP account and a database in headless Chromium, from the browser alone.

ftpdb_road.py <settings.json>

Run by the C++ road test (Web/FtpDbBrowserRoad_test.cpp), which starts the
panel with its agent on a private root, Debian's ProFTPD there and the
suite's MariaDB as the host's database server, and makes the contract
through REST. The settings name the panel's address, the login, the
contract, ProFTPD's and MariaDB's loopback ports, the port of the database
tool's sign-on page (served here), the download folder, the file the
results go to, the output directory and the build's node_modules (for
axe-core). Everything a customer does is done in the page: an FTP account
is added in the web space's FTP view and curl uploads with it; a database
is made with its login in the databases view and mysql logs in with it; its
password is changed (the old one is refused, the new one works); its dump
is downloaded and holds the table made through mysql; the database tool's
sign-on hands the tool the login that works; the FTP account and the
database are removed after their confirmation and their logins refused.
Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import gzip
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402
from road_base import eventually  # noqa: E402

# curl's exit status when the server refused the login.
LOGIN_DENIED = 67


class DbTool:
    """The database tool's sign-on page at the server's admin address: it
    takes the token the panel's page posts, binds it to a token of its own
    with the panel, then asks the panel for the database's login, as the
    tool's page does; what it got is kept for the test."""

    def __init__(self, port, panel_base):
        self.panel = panel_base
        self.got = []
        tool = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the server's name
                length = min(int(self.headers.get("Content-Length") or 0), 4096)
                form = urllib.parse.parse_qs(self.rfile.read(length).decode("ascii", "replace"))
                answer = tool.sign_on(self.path, form.get("token", [""])[0])
                page = ("<!doctype html><title>tool</title><p id=signed>%s</p>" % (
                    "signed on as " + answer["username"] if answer.get("username") else "refused")).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def call(self, fields):
        body = urllib.parse.urlencode(fields).encode()
        req = urllib.request.Request(self.panel + "/app/db-sso", data=body, method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            return {"status": e.code, "text": e.read().decode("utf-8", "replace")[:300]}

    def sign_on(self, path, token):
        local = "tool-" + os.urandom(8).hex()
        first = self.call({"token": token, "local_token": local})
        second = self.call({"token": token, "local_token": local, "request": "1"}) if first.get("success") else {}
        self.got.append({"path": path, "token": token, "first": first, "second": second})
        return second

    def close(self):
        self.server.shutdown()


class Road(road_base.Road):
    def __init__(self, settings, browser):
        super().__init__(settings, browser)
        self.work = tempfile.mkdtemp(prefix="qvroadftpdb")
        self.result = {}
        self.tool = DbTool(settings["tool_port"], settings["base"])

    def close(self):
        self.tool.close()
        super().close()

    def save(self):
        with open(self.s["result"], "w", encoding="utf-8") as f:
            json.dump(self.result, f)

    def confirm_removal(self):
        """Confirms a removal's dialog, the second one too where the route
        asks for its confirmation (409), until no dialog is open."""
        def step():
            yes = self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open] #confirm-yes:not([disabled])")
            if yes:
                self.d.execute_script("arguments[0].click()", yes[0])
            return not self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open]")
        base.await_condition("the confirmed removal", step, 60)

    def secret_not_in_page(self, secret):
        """No password is shown back or kept in a field: gone once the page
        has drawn the answer (a loaded machine may take a moment for it)."""
        def kept():
            return self.d.execute_script("""
                const s = arguments[0];
                return document.documentElement.outerHTML.includes(s) ||
                       [...document.querySelectorAll('input')].some(i => i.value.includes(s));""", secret)
        base.await_condition("the password gone from the page", lambda: not kept(), 60)

    # ---- FTP

    def ftp(self, args, login, password):
        return subprocess.run(["/usr/bin/curl", "-sS", "--max-time", "30", "--user", "%s:%s" % (login, password), *args],
                              capture_output=True, text=True, check=False)

    def ftp_url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.s["ftp_port"], path)

    def ftp_rows(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('#ftp-list tbody tr[data-key]')].map(r => r.dataset.key)")

    def ftp_account_uploads(self):
        s = self.s
        self.login_as()
        path = "/webspace/%s/ftp" % urllib.parse.quote(s["account"])
        self.go(path, "#webspace[data-tab=ftp] #ftp-new")
        self.list_settled("#ftp-list")
        before = set(self.ftp_rows())
        self.axe_check("ftp")
        self.shot("road-ftp")
        self.find("#ftp-new").click()
        password = "Ftp road: " + os.urandom(4).hex()
        self.fill("#ftp-form-login", "upload")
        self.fill("#ftp-form-password", password)
        self.fill("#ftp-form-baseDir", "/htdocs")
        self.axe_check("ftp-new")
        self.shot("road-ftp-new")
        self.find("#ftp-form button[type=submit]").click()
        new = base.await_condition("the new FTP account listed", lambda: [
            k for k in self.ftp_rows() if k not in before and k.endswith("upload")])
        login = new[0]
        self.secret_not_in_page(password)
        self.result.update(ftpLogin=login, ftpPassword=password)
        self.save()

        content = "uploaded over FTP %s\n" % os.urandom(4).hex()
        local = os.path.join(self.work, "road-upload.txt")
        with open(local, "w", encoding="utf-8") as f:
            f.write(content)
        put = None

        def uploaded():
            nonlocal put
            put = self.ftp(["-T", local, self.ftp_url("/road-upload.txt")], login, password)
            return put.returncode == 0
        assert eventually(uploaded, 90), (put.returncode, put.stderr)
        self.result["ftpContent"] = content
        self.save()
        listing = self.ftp(["--list-only", self.ftp_url("/")], login, password)
        assert "road-upload.txt" in listing.stdout.split(), listing.stdout
        assert self.ftp(["--list-only", self.ftp_url("/")], login, "wrong").returncode == LOGIN_DENIED, "a wrong password"

    def ftp_account_is_removed(self):
        login, password = self.result["ftpLogin"], self.result["ftpPassword"]
        self.go("/webspace/%s/ftp" % urllib.parse.quote(self.s["account"]), "#webspace[data-tab=ftp] #ftp-new")
        self.list_settled("#ftp-list")
        base.await_condition("the account's remove button", lambda: self.d.execute_script(
            "const b = [...document.querySelectorAll('#ftp-list [data-remove]')].find(b => b.dataset.remove === arguments[0]);"
            "if (b) b.click(); return !!b;", login))
        self.await_css("dialog[open] #confirm-yes")
        self.axe_check("ftp-remove")
        self.shot("road-ftp-remove")
        self.confirm_removal()
        base.await_condition("the account gone from the list", lambda: login not in self.ftp_rows())
        refused = eventually(
            lambda: self.ftp(["--list-only", self.ftp_url("/")], login, password).returncode == LOGIN_DENIED, 90)
        assert refused, "ProFTPD still lets the removed account in"

    # ---- databases

    def mysql(self, login, password, sql, database=None):
        args = ["/usr/bin/mysql", "--no-defaults", "-N", "-B", "--protocol=TCP", "-h", "127.0.0.1",
                "-P", str(self.s["mysql_port"]), "-u", login, "-p" + password]
        if database:
            args.append(database)
        return subprocess.run(args + ["-e", sql], capture_output=True, text=True, check=False)

    def logs_in(self, login, password, database):
        r = self.mysql(login, password, "select 1", database)
        return r.returncode == 0 and r.stdout.strip() == "1"

    def refused(self, login, password, database):
        """MariaDB refuses the login itself (not a server that is away)."""
        return "ERROR 1045 " in self.mysql(login, password, "select 1", database).stderr

    def database_is_made_and_its_password_changed(self):
        s = self.s
        self.go("/databases", "#databases #database-new")
        self.list_settled("#database-list")
        self.axe_check("databases")
        self.shot("road-databases")
        self.find("#database-new").click()
        self.await_css("#database-form")
        self.d.execute_script(
            "const sel = document.getElementById('database-form-account'); if (sel && sel.tagName === 'SELECT') {"
            " sel.value = arguments[0]; sel.dispatchEvent(new Event('change', {bubbles: true})); }", s["account"])
        if self.find("#database-form-account").tag_name != "select":
            self.fill("#database-form-account", s["account"])
        password = "Db road: " + os.urandom(4).hex()
        self.fill("#database-form-name", "shop")
        self.fill("#database-form-login", "admin")
        self.fill("#database-form-password", password)
        self.axe_check("database-new")
        self.shot("road-database-new")
        self.find("#database-form button[type=submit]").click()
        base.await_condition("the form closed", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "#database-form"))
        self.secret_not_in_page(password)
        self.list_settled("#database-list")
        link = base.await_condition("the new database listed", lambda: [
            a.get_attribute("href") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#database-list tbody a")
            if a.text.endswith("shop")])[0]
        db_path = urllib.parse.urlparse(link).path[len("/quintovale"):]
        self.go(db_path, "#database")
        self.database_page_ready(db_path)
        name = self.find("#database h1").text.strip()
        login = self.find("#database-login").text.strip()
        assert name.startswith(s["account"]) and login.startswith(s["account"]), (name, login)
        self.result.update(database=name, dbLogin=login, dbPassword=password, dbPath=db_path)
        self.save()
        assert eventually(lambda: self.logs_in(login, password, name), 90), \
            self.mysql(login, password, "select 1", name).stderr
        made = self.mysql(login, password, "CREATE TABLE road_rows (id INT PRIMARY KEY, v VARCHAR(40)); "
                                            "INSERT INTO road_rows VALUES (1, 'first row'), (2, 'second row')", name)
        assert made.returncode == 0, made.stderr
        self.axe_check("database")
        self.shot("road-database")

        # A new password: the old one is refused, the new one works.
        new = "Db road new: " + os.urandom(4).hex()
        self.fill("#database-edit-password", new)
        self.find("#database-edit button[type=submit]").click()
        base.await_condition("the saved change", lambda: self.d.execute_script(
            "return !document.querySelector('#database-edit-error') && document.querySelectorAll('.qv-toast').length > 0"))
        self.secret_not_in_page(new)
        assert eventually(lambda: self.logs_in(login, new, name), 90), self.mysql(login, new, "select 1", name).stderr
        assert self.refused(login, password, name), self.mysql(login, password, "select 1", name)
        self.result["dbPassword"] = new
        self.save()

    def dump_is_downloaded(self):
        name = self.result["database"]
        folder = self.s["downloads"]
        os.makedirs(folder, exist_ok=True)
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
        self.database_page_ready(self.result["dbPath"])
        main = self.d.current_window_handle
        dump = self.await_css("#database-dump")
        self.shot("road-database-dump")
        dump.click()

        def finished():
            names = os.listdir(folder)
            if any(n.endswith(".crdownload") for n in names):
                return None
            return [n for n in names if n.startswith(name + ".") and n.endswith(".sql.gz")]
        got = base.await_condition("the downloaded dump", finished, 90)
        for handle in self.d.window_handles:
            if handle != main:
                self.d.switch_to.window(handle)
                self.d.close()
        self.d.switch_to.window(main)
        with gzip.open(os.path.join(folder, got[0]), "rt", encoding="utf-8") as f:
            text = f.read()
        assert "CREATE TABLE `road_rows`" in text, text[:400]
        assert "'first row'" in text and "'second row'" in text, text[:400]

    def tool_signs_on(self, tool):
        """The database's sign-on, switched on with its password, hands the
        database tool the database's login, which works."""
        self.database_page_ready(self.result["dbPath"])
        self.await_css("#database-sso-disabled")
        # Switched on without the password: refused at the password's field.
        self.d.execute_script("document.getElementById('database-edit-sso').click()")
        self.find("#database-edit button[type=submit]").click()
        text = self.await_text("#database-edit-password-error")
        assert "Password is required" in text, text
        self.axe_check("database-sso-refused")
        self.fill("#database-edit-password", self.result["dbPassword"])
        if not self.find("#database-edit-sso").is_selected():
            self.d.execute_script("document.getElementById('database-edit-sso').click()")
        self.find("#database-edit button[type=submit]").click()
        self.secret_not_in_page(self.result["dbPassword"])
        self.await_css("#database-sso")
        self.database_page_ready(self.result["dbPath"])
        assert self.logs_in(self.result["dbLogin"], self.result["dbPassword"], self.result["database"])
        self.shot("road-database-sso")
        main = self.d.current_window_handle
        self.await_css("#database-sso").click()
        try:
            got = base.await_condition("the tool's sign-on", lambda: tool.got, 60)
        except AssertionError:
            refused = self.d.find_elements(self.By.CSS_SELECTOR, "#database-sso-error")
            raise AssertionError(("no sign-on reached the tool", refused[0].text if refused else None,
                                  len(self.d.window_handles), self.d.get_log("browser")))
        second = got[-1]["second"]
        assert got[-1]["path"] == "/dbtool/qv-sso.php", got
        assert got[-1]["first"].get("success") is True, got
        assert second.get("username") == self.result["dbLogin"], got
        assert second.get("password") == self.result["dbPassword"], "the tool got another password"
        assert self.logs_in(second["username"], second["password"], self.result["database"])
        base.await_condition("the tool's window", lambda: len(self.d.window_handles) > 1, 60)
        for handle in self.d.window_handles:
            if handle != main:
                self.d.switch_to.window(handle)
                text = base.await_condition("the tool's page", lambda: self.d.execute_script(
                    "const p = document.getElementById('signed'); return p && p.textContent"), 60)
                assert text == "signed on as " + self.result["dbLogin"], text
                self.d.close()
        self.d.switch_to.window(main)
        # The token was good once: it cannot be used again.
        again = tool.call({"token": got[-1]["token"], "local_token": "again", "request": "1"})
        assert again.get("status") == 400, again

    def database_is_removed(self):
        r = self.result
        self.database_page_ready(r["dbPath"])
        self.find("#database-remove").click()
        self.await_css("dialog[open] #confirm-yes")
        self.axe_check("database-remove")
        self.shot("road-database-remove")
        self.confirm_removal()
        self.await_css("#databases")
        refused = eventually(lambda: self.refused(r["dbLogin"], r["dbPassword"], r["database"]), 90)
        assert refused, "MariaDB still lets the removed database's login in"
        errors = self.console_errors()
        assert not errors, errors


def steps(t, _phase):
    t.check("an FTP account uploads", t.ftp_account_uploads)
    t.check("a database is made and its password changed", t.database_is_made_and_its_password_changed)
    if "database" in t.result:
        t.check("the dump is downloaded", t.dump_is_downloaded)
        t.check("the database tool signs on", lambda: t.tool_signs_on(t.tool))
        t.check("the database is removed", t.database_is_removed)
    if "ftpLogin" in t.result:
        t.check("the FTP account is removed", t.ftp_account_is_removed)
    t.save()


if __name__ == "__main__":
    sys.exit(road_base.run_road(Road, steps))
