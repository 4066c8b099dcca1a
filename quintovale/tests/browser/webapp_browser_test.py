#!/usr/bin/python3
"""The browser application in headless Chromium against the real panel.

webapp_browser_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir>

Starts the panel the way `make run` does (run-dev.sh, the development
configuration, SQLite, the administrator's password from QVINITPW), with its
state in a temporary directory and plain HTTP on a free loopback port, and
drives Debian's Chromium through chromedriver. A screenshot of every page
is kept in the output directory, named after the page. Exit status 77 (a
skip) only when Chromium cannot be started.
"""
import base64
import datetime
import glob
import hashlib
import http.client
import json
import random
import re
import os
import sqlite3
import threading
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77
# A phone as the browser checks see it (DevTools' device metrics).
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}
ADMIN_PASSWORD = "a long password for the browser"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "libtessel", "tests"))
from testports import free_port  # noqa: E402


def await_condition(what, check, seconds=60):
    """Polls check until it answers something true. An element the page drew
    again between finding and reading it counts as "not yet": on a loaded
    machine a view's redraw lands in the middle of a check."""
    from selenium.common.exceptions import StaleElementReferenceException
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            result = check()
        except StaleElementReferenceException:
            result = None
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Panel:
    """conf: configuration lines of the test's own ({key: value}, each
    replacing the development configuration's line of that key); prepare(panel)
    runs once the state directory and configuration are there, before the
    panel starts."""
    def __init__(self, program, drivers, resources, source, qvterm_dir=None, conf=None, prepare=None):
        conf_lines = conf
        self.state = tempfile.mkdtemp(prefix="qvbrowser")
        self.port = free_port()
        self.tls_port = free_port()
        for d in ("run", "log", "db", "lua", "htdocs"):
            os.makedirs(os.path.join(self.state, d))
        with open(os.path.join(source, "quintovale/conf/dev.conf.in"), encoding="utf-8") as f:
            conf = f.read()
        conf = (conf.replace("@STATE@", self.state).replace("@PORT@", str(self.tls_port))
                .replace("@LIBDIR@", drivers).replace("@RESDIR@", resources))
        if qvterm_dir:
            conf = conf.replace("@QVTERMDIR@", qvterm_dir)
        own = dict(conf_lines or {})
        lines = []
        for line in conf.splitlines():
            key = line.split("=", 1)[0].strip()
            if key in own:
                line = "%s = %s" % (key, own.pop(key))
            elif line.startswith("http_socket"):
                line = "http_socket = 127.0.0.1:%d" % self.port
            elif line.startswith("log_level"):
                line = "log_level = debug"
            lines.append(line)
        lines += ["%s = %s" % kv for kv in own.items()]
        self.conf = os.path.join(self.state, "quintovale.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        # The main script with the service modules it loads from beside it.
        for script in glob.glob(os.path.join(source, "quintovale/lua/*.lua")):
            shutil.copy(script, os.path.join(self.state, "lua"))
        # The agent runs the real scripts: what they write for the host goes
        # below a root of the panel's own unless the test gave one, never
        # into this host's /etc and /var.
        env = dict(os.environ, QVINITPW=ADMIN_PASSWORD, QV_LUA_PATH=os.path.join(self.state, "lua"))
        if not env.get("QV_LUA_ROOT"):
            env["QV_LUA_ROOT"] = os.path.join(self.state, "root")
            os.makedirs(env["QV_LUA_ROOT"])
        self.program, self.env = program, env
        if prepare:
            prepare(self)
        self.output = open(os.path.join(self.state, "run.out"), "wb")
        self.process = subprocess.Popen(
            ["sh", os.path.join(source, "quintovale/conf/run-dev.sh"), program, self.conf,
             os.path.join(self.state, "db/quintovale.db")],
            cwd=self.state, env=env, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        self.base = "http://localhost:%d/quintovale" % self.port
        # run-dev.sh starts the service once to make the database, sets the
        # password and then execs the service in the foreground: only that
        # last start is the one to test.
        program_path = os.path.realpath(program)
        await_condition("the service in the foreground", lambda: self._exe() == program_path, 180)
        await_condition("the panel's login page", self._answers, 120)

    def _exe(self):
        if self.process.poll() is not None:
            raise AssertionError("the panel ended with status %d:\n%s" % (self.process.returncode, self.log()))
        try:
            return os.path.realpath(os.readlink("/proc/%d/exe" % self.process.pid))
        except OSError:
            return None

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError("the panel ended with status %d:\n%s" % (self.process.returncode, self.log()))
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/quintovale/login" % self.port, timeout=5) as r:
                return r.status == 200
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def log(self):
        out = []
        for name in ("run.out", "log/quintovale.log"):
            try:
                with open(os.path.join(self.state, name), encoding="utf-8", errors="replace") as f:
                    out.append(f.read()[-6000:])
            except OSError:
                pass
        return "\n".join(out)

    def get(self, path, headers=None):
        request = urllib.request.Request("http://127.0.0.1:%d/quintovale%s" % (self.port, path), headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def db(self):
        return sqlite3.connect(os.path.join(self.state, "db/quintovale.db"), timeout=30)

    def sql(self, statement, params=()):
        with self.db() as c:
            return c.execute(statement, params).fetchall()

    def forget_attempts(self):
        # As the end of the counting window would: the reset checks of one
        # run would otherwise block the test's own address.
        self.sql("DELETE FROM IPLOG")
        self.sql("DELETE FROM IPBLOCK")

    def post(self, path, body, source="127.0.0.1", method="POST"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60, source_address=(source, 0))
        try:
            c.request(method, "/quintovale" + path, None if body is None else json.dumps(body),
                      {"Content-Type": "application/json", "Accept": "application/json"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def stop(self):
        # The foreground service stops on SIGINT as on Ctrl-C.
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        shutil.rmtree(self.state, ignore_errors=True)


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    # The panel listens on 127.0.0.1 only, on a port found free there; for
    # "localhost" Chromium tries ::1 first, where another test's server may
    # hold the same port and answer in the panel's place.
    options.add_argument("--host-resolver-rules=MAP localhost 127.0.0.1")
    profile = tempfile.mkdtemp(prefix="qvchrome")
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,860",
                "--no-first-run", "--disable-extensions", "--user-data-dir=" + profile):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                  options=options)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    # The profile goes with the browser: each run would otherwise leave one
    # in the host's temporary directory.
    quit_browser = driver.quit

    def quit_and_remove_profile():
        try:
            quit_browser()
        finally:
            shutil.rmtree(profile, ignore_errors=True)
    driver.quit = quit_and_remove_profile
    # A page's own fetch (the checks' REST calls) waits for the panel, which
    # answers slowly on a loaded machine: WebDriver's 30 s for a script
    # would end the check first.
    driver.set_script_timeout(90)
    return driver


class BrowserTest:
    def __init__(self, panel, browser, out):
        from selenium.webdriver.common.by import By
        self.By = By
        self.panel = panel
        self.d = browser
        self.out = out
        self.failures = []

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.out, name + ".png"))

    def find(self, css):
        return self.d.find_element(self.By.CSS_SELECTOR, css)

    # A view's element often comes after a REST round trip, a reload or the
    # agent's answer: on a loaded machine that takes longer than half a
    # minute now and then, and a wait ends as soon as the element is there.
    def await_css(self, css, seconds=60):
        return await_condition(css, lambda: self.d.find_elements(self.By.CSS_SELECTOR, css), seconds)[0]

    def click_css(self, css, seconds=60):
        """Clicks the element once it is drawn and enabled, by the page's own
        click (a toast may cover it). It is looked for and clicked in one
        script: a list drawn anew after an earlier answer replaces the
        element found a moment before, and the click would then go to one
        no longer there. A disabled button (a dialog's while its request is
        under way) would take the click and do nothing."""
        await_condition("a click on " + css, lambda: self.d.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "if (!e || e.disabled) return false; e.click(); return true;", css), seconds)

    def leaving(self):
        """Marks the document shown now, before a click that loads a whole
        page (acting as a user and back): the wait after it is for a
        document without the mark, never for what the page being left
        already shows."""
        self.d.execute_script("window.__qvLeft = true")

    def await_new_page(self, css, seconds=60):
        """css on a document other than the one leaving() marked."""
        from selenium.common.exceptions import WebDriverException

        def arrived():
            try:
                if self.d.execute_script("return !!window.__qvLeft || document.readyState === 'loading'"):
                    return None
                return self.d.find_elements(self.By.CSS_SELECTOR, css)
            except WebDriverException:
                # The old document goes away under the look.
                return None
        return await_condition("a new page with " + css, arrived, seconds)[0]

    def await_text(self, css, seconds=60):
        return await_condition("text of " + css, lambda: [e.text for e in self.d.find_elements(
            self.By.CSS_SELECTOR, css) if e.text], seconds)[0]

    def console_errors(self):
        # Refused API calls show as failed resource loads; they are the
        # expected answers, not faults of the page.
        return [e["message"] for e in self.d.get_log("browser")
                if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]

    def check(self, name, fn):
        try:
            fn()
            print("ok  ", name)
        except Exception:  # noqa: BLE001 - every failure is reported, the run goes on
            self.failures.append(name)
            print("FAIL", name)
            traceback.print_exc()
            try:
                self.shot("failed-" + name)
            except Exception:  # noqa: BLE001
                pass

    def fill(self, css, text):
        # A redraw of the view while the keys are typed may put the old value
        # back in front of the new one (clear() sends no input event, so the
        # view's state still holds the old text): the field is read back and
        # typed again a few times. A field may also hold less than was typed
        # by design (a length limit, a colour field's own form), which the
        # test then checks itself.
        # A field drawn anew between finding and typing (the view redrawn
        # with a saved answer) is found again and typed again.
        from selenium.common.exceptions import StaleElementReferenceException
        text = str(text)
        for _ in range(3):
            try:
                e = self.find(css)
                e.clear()
                e.send_keys(text)
                if self.find(css).get_attribute("value") == text:
                    return
            except StaleElementReferenceException:
                continue

    def login(self, password, expect_app=True, lang=None):
        """Logs in as the administrator; `lang` is the language the login
        page is asked for (the session's)."""
        self.d.get(self.panel.base + "/login" + ("?lang=" + lang if lang else ""))
        self.await_css("#login")
        self.fill("#login", "admin")
        self.fill("#password", password)
        self.find("#submit").click()
        if expect_app:
            self.await_css("#dashboard[data-ready]")

    def logout(self):
        self.find("#logout").click()
        await_condition("the login page after logout", lambda: "/login" in self.d.current_url and
                        self.d.find_elements(self.By.ID, "login"))

    # ---- the checks ----

    def login_page_shell(self):
        status, headers, body = self.panel.get("/login")
        assert status == 200, status
        page = body.decode()
        csp = headers["Content-Security-Policy"]
        nonce = page.split('nonce="')[1].split('"')[0]
        assert len(nonce) == 12, nonce
        assert "'nonce-%s'" % nonce in csp.split("script-src")[1].split(";")[0], csp
        assert "'nonce-%s'" % nonce in csp.split("style-src")[1].split(";")[0], csp
        assert headers["Referrer-Policy"] == "same-origin"
        assert '"cspNonce":"%s"' % nonce in page
        self.d.get(self.panel.base + "/login")
        self.await_css("#login")
        assert self.d.execute_script("return Object.isFrozen(window.$QV) && window.$QV.prefix") == "/quintovale"
        assert self.d.title == "Quintovale - Login"
        errors = self.console_errors()
        assert not errors, errors
        self.shot("login")

    def wrong_password(self):
        self.login("not the password", expect_app=False)
        assert self.await_text("#error") == "Unknown user or invalid password", self.find("#error").text
        self.shot("login-error")

    def password_login(self):
        self.login(ADMIN_PASSWORD)
        assert "/quintovale/?id=" in self.d.current_url, self.d.current_url
        assert self.find("#user-name").text, "no user shown"
        groups = [e.get_attribute("data-group") for e in self.d.find_elements(self.By.CSS_SELECTOR, "#nav h2")]
        items = [e.get_attribute("data-item") for e in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]
        qv = self.d.execute_script("return window.$QV")
        expected = [i["title"] for g in qv["nav"] for i in g["items"]]
        assert items == expected, (items, expected)
        assert groups[:2] == ["management", "hosting"], groups
        assert "dashboard" in items and "accounts" in items, items
        # The navigation of the page equals the endpoint's.
        perm = self.d.execute_async_script(
            "const done = arguments[0]; fetch($QV.prefix + '/app/perm?id=' + $QV.id).then(r => r.json()).then(done)")
        assert perm["success"] is True and perm["data"]["nav"] == qv["nav"], perm
        self.await_css("#get-started")
        errors = self.console_errors()
        assert not errors, errors
        self.shot("application")

    def log_in_browser(self, browser, password):
        """The administrator's login in another browser, proceeding past the
        question about the session already open."""
        browser.get(self.panel.base + "/login")
        await_condition("the login form", lambda: browser.find_elements(self.By.ID, "login"))
        for css, text in (("#login", "admin"), ("#password", password)):
            browser.find_element(self.By.CSS_SELECTOR, css).send_keys(text)
        browser.find_element(self.By.ID, "submit").click()
        await_condition("the question about the open session", lambda: browser.find_element(
            self.By.ID, "notice").text)
        browser.find_element(self.By.ID, "submit").click()
        await_condition("the application", lambda: browser.find_elements(self.By.CSS_SELECTOR, "#dashboard[data-ready]"))

    def ended_page_leaves(self, browser):
        """A page of an ended session: the login page with the reason, at
        once when the panel closes the session's live connection, else at
        the page's next request (a click in its menu, made while the page
        is still there)."""
        from selenium.common.exceptions import WebDriverException

        def landed():
            if "/login" in browser.current_url and browser.find_elements(self.By.ID, "session-ended"):
                return True
            try:
                for link in browser.find_elements(self.By.CSS_SELECTOR, "#nav a[data-item='accounts']"):
                    link.click()
            except WebDriverException:
                # The page went away under the click.
                pass
            return False
        await_condition("the login page with the reason", landed)
        return browser.find_element(self.By.ID, "session-ended").text

    def ended_sessions_say_why(self):
        """A login in a second browser ends the first one's session; the
        first page, at its next request, lands on the login page that says
        so with the address of the new login, in English here and in German
        in a browser that asks for German. A reload of the login page says
        it no more."""
        second = start_browser()
        try:
            second.execute_cdp_cmd("Network.setUserAgentOverride", {
                "userAgent": second.execute_script("return navigator.userAgent"), "acceptLanguage": "de-DE,de"})
            self.log_in_browser(second, ADMIN_PASSWORD)
            text = self.ended_page_leaves(self.d)
            assert text == "Your session was ended by a login from 127.0.0.1.", text
            self.shot("login-session-ended")
            self.d.refresh()
            self.await_css("#login")
            assert not self.d.find_elements(self.By.ID, "session-ended")

            self.log_in_browser(self.d, ADMIN_PASSWORD)
            text = self.ended_page_leaves(second)
            assert text == "Ihre Sitzung wurde durch eine Anmeldung von 127.0.0.1 beendet.", text
            assert second.execute_script("return document.documentElement.lang") == "de"
            second.save_screenshot(os.path.join(self.out, "login-session-ended-de.png"))
        finally:
            second.quit()

    def login_page_speaks_the_browsers_language(self):
        """A browser that asks for German gets the login page in German, no
        English left on it; one that asks for English gets English."""
        application = self.d.current_url
        cdp = {"userAgent": self.d.execute_script("return navigator.userAgent")}
        # Words German does not have ("Passkey" it has).
        english_words = re.compile(r"\b(the|and|of|is|not|with|this|your|you|log|password|forgot|help|"
                                   r"privacy)\b", re.I)
        try:
            self.d.execute_cdp_cmd("Network.setUserAgentOverride", dict(cdp, acceptLanguage="de-DE,de;q=0.9,en;q=0.5"))
            self.d.get(self.panel.base + "/login")
            self.await_css("#login")
            assert self.d.execute_script("return document.documentElement.lang") == "de"
            texts = self.d.execute_script("""
                return [...document.querySelectorAll('#app *')].filter(e => e.children.length === 0 &&
                    e.getClientRects().length).map(e => e.textContent.trim()).filter(t => t);""")
            left = [t for t in texts if t != "Quintovale" and english_words.search(t)]
            assert not left, left
            assert self.find("label[for=password]").text == "Passwort", texts
            assert self.find("#submit").text == "Anmelden", texts
            self.shot("login-de")
            # The panel's own refusal on it is German too.
            self.fill("#login", "admin")
            self.fill("#password", "not the password")
            self.find("#submit").click()
            error = self.await_text("#error")
            assert not english_words.search(error), error
            self.d.execute_cdp_cmd("Network.setUserAgentOverride", dict(cdp, acceptLanguage="en"))
            self.d.get(self.panel.base + "/login")
            self.await_css("#login")
            assert self.find("#submit").text == "Log in"
        finally:
            self.d.execute_cdp_cmd("Network.setUserAgentOverride", dict(cdp, acceptLanguage="en"))
            self.panel.forget_attempts()
            # The session of the login before is still open: the checks
            # after this one go on in it.
            self.d.get(application)
            self.await_css("#dashboard[data-ready]")

    def resources(self):
        status, headers, body = self.panel.get("/login")
        page = body.decode()
        digest = page.split("css/login.css?")[1].split('"')[0]
        assert len(digest) == 10, digest
        status, headers, body = self.panel.get("/res/qv/js/index.js", {"Accept-Encoding": "gzip"})
        assert status == 200, status
        assert headers.get("Content-Encoding") == "gzip", headers
        assert "Expires" in headers and "ETag" in headers, headers
        status, _, _ = self.panel.get("/res/qv/_ApiDocumentation.json")
        assert status == 404, status
        status, _, _ = self.panel.get("/res/QV/js/index.js")
        assert status in (400, 404), status

    def register_security_key(self):
        self.d.execute_cdp_cmd("WebAuthn.enable", {"enableUI": False})
        self.authenticator = self.d.execute_cdp_cmd("WebAuthn.addVirtualAuthenticator", {"options": {
            "protocol": "ctap2", "transport": "usb", "hasResidentKey": True, "hasUserVerification": True,
            "isUserVerified": True, "automaticPresenceSimulation": True}})["authenticatorId"]
        self.await_css("#security-keys #no-keys")
        self.fill("#key-name", "Test key")
        self.fill("#key-password", ADMIN_PASSWORD)
        self.find("#key-add").click()
        self.await_css("#key-list li[data-name='Test key']")
        # The view forgets a password once it was sent: asked again.
        assert self.find("#key-password").get_attribute("value") == ""
        self.find("#key-required").click()
        self.fill("#key-password", ADMIN_PASSWORD)
        self.find("#key-save").click()
        self.await_css("#key-saved")
        self.shot("security-keys")
        self.logout()
        self.shot("logged-out")

    def security_key_second_factor(self):
        self.login(ADMIN_PASSWORD)
        assert "/quintovale/?id=" in self.d.current_url
        self.logout()

    def passkey_login(self):
        self.d.get(self.panel.base + "/login")
        self.await_css("#passkey").click()
        self.await_css("#dashboard[data-ready]")
        self.shot("application-passkey")
        self.logout()

    def reset_answers_alike(self):
        self.panel.forget_attempts()
        known = self.panel.post("/app/login/reset", {"login": "admin"}, "127.0.0.3")
        unknown = self.panel.post("/app/login/reset", {"login": "no-such-login"}, "127.0.0.4")
        assert known == unknown and known[0] == 200 and json.loads(known[1]) == {"success": True}, (known, unknown)
        # The token is stored as a PBKDF2 digest, never as the code itself.
        stored = self.panel.sql("SELECT PW_CODE FROM PWRECOVER")
        assert stored and all(row[0].startswith("{PBKDF2}") for row in stored), stored

    def resets_do_not_block(self):
        # Reset requests from many addresses at once; a request of another
        # client to a job-queue endpoint is answered while they all wait.
        self.panel.forget_attempts()
        done = []
        lock = threading.Lock()

        def reset(n):
            status, _ = self.panel.post("/app/login/reset", {"login": "nobody-%d" % n}, "127.0.0.%d" % (10 + n))
            with lock:
                done.append((time.monotonic(), status))

        threads = [threading.Thread(target=reset, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        # The resets are queued before the probe is sent.
        await_condition("the resets to reach the panel", lambda: self.panel.sql(
            "SELECT COUNT(*) FROM IPLOG")[0][0] >= 16)
        start = time.monotonic()
        status, body = self.panel.post("/app/session", None, "127.0.0.2", "GET")
        answered = time.monotonic()
        for t in threads:
            t.join()
        assert status == 401, (status, body)
        assert all(s == 200 for _, s in done), done
        first_reset = min(t for t, _ in done)
        print("     concurrent request answered in %.0f ms while 16 resets waited" % ((answered - start) * 1000))
        assert answered < first_reset, "the probe waited for a reset"

    def make_code(self, age_seconds=0, user=1):
        token = base64.b32encode(os.urandom(30)).decode()[:36]
        salt = os.urandom(8)
        key = hashlib.pbkdf2_hmac("sha1", token.encode(), salt, 1000, 16)
        stored = "{PBKDF2}3e8$%s$%s" % (base64.b64encode(salt).decode(), base64.b64encode(key).decode())
        when = int(time.time()) - age_seconds
        ts = datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        self.panel.sql("INSERT INTO PWRECOVER (PW_TS, PW_USERID, PW_CODE) VALUES (?, ?, ?)", (ts, user, stored))
        return "%d-%s" % (when, token)

    def reset_confirmation(self):
        global ADMIN_PASSWORD
        self.panel.forget_attempts()
        expired = self.make_code(age_seconds=61 * 60)
        status, body = self.panel.post("/app/login/reset", {"code": expired, "password": "never set this one"})
        assert status == 400 and b"Invalid or expired token" in body, (status, body)
        for bad in ("no-hyphen-at-all", "12ab-x", "1-", "-" + "x" * 36, "9" * 30 + "-" + "y" * 36):
            status, body = self.panel.post("/app/login/reset", {"code": bad})
            assert status == 400 and b"Invalid or expired token" in body, (bad, status, body)
            self.panel.forget_attempts()
        code = self.make_code()
        self.d.get(self.panel.base + "/login/reset?code=" + code)
        self.await_css("#reset-form[data-ready] #password")
        new_password = "a new long password for the browser"
        # The user has a security key: the change asks the key first.
        self.fill("#password", new_password)
        self.find("#submit").click()
        self.await_css("#to-login")
        self.shot("password-reset-done")
        ADMIN_PASSWORD = new_password
        # Used once: the same link is refused.
        status, body = self.panel.post("/app/login/reset", {"code": code, "password": "another long password"})
        assert status == 400 and b"Invalid or expired token" in body, (status, body)
        self.login(ADMIN_PASSWORD)
        self.logout()

    def api_documentation(self):
        self.login(ADMIN_PASSWORD)
        doc = self.d.execute_async_script(
            "const done = arguments[0]; fetch($QV.prefix + '/app/apidoc?id=' + $QV.id)"
            ".then(r => r.json()).then(done)")
        # The document itself: every operation the administrator may call,
        # those it calls for a customer's contract included.
        assert "success" not in doc and "openapi" in doc, doc.keys()
        paths = doc["paths"]
        assert "/accounts" in paths and "/accounts/{account}" in paths, sorted(paths)
        for kept in ("/customers", "/servers", "/users", "/databases", "/domains", "/mailboxes"):
            assert kept in paths, (kept, sorted(paths))
        # What a reader calls a route by: its summary, its rights, its body's
        # members.
        for path, item in paths.items():
            for method, op in item.items():
                assert op.get("summary") and ("x-rights" in op), (method, path)
        members = paths["/accounts"]["post"]["requestBody"]["content"]["application/json"]["schema"]["properties"]
        assert "name" in members and "php" in members, sorted(members)
        self.logout()

    def onboarding(self):
        # A fresh panel: the administrator has no password yet.
        self.panel.forget_attempts()
        self.panel.sql("UPDATE USERS SET U_PASSWORD='' WHERE U_ID=1")
        c = http.client.HTTPConnection("127.0.0.1", self.panel.port, timeout=60)
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        c.request("POST", "/quintovale/app/onboarding/session", json.dumps({"lang": "en"}), headers)
        r = c.getresponse()
        body = json.loads(r.read())
        assert r.status == 200, body
        data = body["data"]
        assert len(data["code"]) == 9 and data["code"].isdigit() and data["authorized"] is False, data
        cookie = r.getheader("Set-Cookie").split(";")[0]
        headers["Cookie"] = cookie
        c.request("POST", "/quintovale/app/onboarding/otp",
                  json.dumps({"id": data["id"], "secret": "JBSWY3DPEHPK3PXP", "code": "000000"}), headers)
        r = c.getresponse()
        assert r.status == 200 and json.loads(r.read()) == {"success": False}
        c.request("POST", "/quintovale/app/onboarding/otp", json.dumps({"id": data["id"], "secret": 5}), headers)
        r = c.getresponse()
        assert r.status == 400 and b"Bad input." in r.read()
        # Not confirmed on the command line: the first visitor cannot set
        # the panel's administrator.
        c.request("POST", "/quintovale/app/onboarding/save", json.dumps({"id": data["id"], "password": "x" * 12}),
                  headers)
        r = c.getresponse()
        answer = r.read()
        assert r.status == 401, (r.status, answer)
        assert self.panel.sql("SELECT U_PASSWORD FROM USERS WHERE U_ID=1")[0][0] == ""
        # The login page announces the pending set-up.
        self.d.get(self.panel.base + "/login")
        self.await_css("#onboarding")
        assert self.d.execute_script("return window.$QV.onboarding") is True
        self.shot("login-onboarding")
        c.close()

    def attempts_block(self):
        self.panel.forget_attempts()
        answers = [self.panel.post("/app/login/reset", {"login": "x%d" % n}, "127.0.0.5")[0] for n in range(6)]
        assert answers[:5] == [200] * 5 and answers[5] == 401, answers

    def reset_page(self):
        self.panel.forget_attempts()
        self.d.get(self.panel.base + "/login/reset")
        self.await_css("#reset-form")
        self.fill("#login", "nobody-here")
        self.find("#submit").click()
        assert "reset link" in self.await_text("#notice", 60)
        self.shot("password-reset")


def run_checks(program, drivers, resources, source, out, make_test, checks, qvterm_dir=None, needs_root=None,
               gate_on_first=False, cleanup=None, after=None, panel_options=None):
    """Starts Chromium and the panel, runs the named checks of the test that
    make_test(panel, browser) builds, in order, and answers the exit status:
    SKIP when Chromium cannot be started, or when needs_root (its reason) is
    given and this is not root. With gate_on_first the later checks run only
    when the first passed (it makes what they work on). cleanup(test) runs
    while the browser and the panel are still there, after() once both are
    gone. panel_options go to Panel (its conf and prepare)."""
    os.makedirs(out, exist_ok=True)
    # The screenshots are this run's only.
    for name in os.listdir(out):
        if name.endswith(".png"):
            os.remove(os.path.join(out, name))
    if needs_root and os.geteuid() != 0:
        print("SKIP: %s" % needs_root)
        return SKIP
    try:
        browser = start_browser()
    except Exception as e:  # noqa: BLE001 - any start failure means no browser here
        print("SKIP: Chromium cannot be started: %s" % e)
        return SKIP
    panel = None
    t = None
    try:
        panel = Panel(program, drivers, resources, source, qvterm_dir, **(panel_options or {}))
        t = make_test(panel, browser)
        for i, (name, method) in enumerate(checks):
            if gate_on_first and i > 0 and t.failures:
                break
            t.check(name, getattr(t, method))
        if t.failures:
            print("failed:", ", ".join(t.failures))
            print(panel.log())
            return 1
        print("screenshots in", out)
        return 0
    finally:
        if t and cleanup:
            try:
                cleanup(t)
            except Exception as e:  # noqa: BLE001 - what after() does still follows
                print("cleanup failed:", e)
        browser.quit()
        if panel:
            panel.stop()
        if after:
            after()


# Set for a script that private_etc() started again in a mount namespace of
# its own: the directory that keeps what its /etc gained there.
PRIVATE_ETC = "QV_TEST_PRIVATE_ETC"
# What the users and groups of a private /etc must never reach: the
# machine's user database, and the places where a home would land (the web
# root whole, as the suite's host check holds it; of /home its names, since
# the homes of the machine's own people change on a desk while it runs).
MACHINE_USER_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")
MACHINE_WEB_ROOT = ["/var/www"]


def write_private_id_range(upper_etc):
    """Puts into the upper layer of a private /etc a login.defs whose users
    and groups get numbers no other /etc hands out: useradd gives the next
    free number of its own copy, so a user made there would otherwise share
    its number with the next one the machine or another test's /etc makes,
    and the machine's process lists and file owners, which go by the number,
    would mix them. 100 numbers at random between 100,000 and 2,000,000:
    above every range a machine hands out, below what an archive header
    holds."""
    first = 100000 + random.randrange(19000) * 100
    keep = []
    with open("/etc/login.defs") as f:
        for line in f:
            words = line.split()
            if not words or words[0] not in ("UID_MIN", "UID_MAX", "GID_MIN", "GID_MAX"):
                keep.append(line if line.endswith("\n") else line + "\n")
    keep.append("UID_MIN %d\nUID_MAX %d\nGID_MIN %d\nGID_MAX %d\n" % (first, first + 99, first, first + 99))
    with open(os.path.join(upper_etc, "login.defs"), "w") as f:
        f.writelines(keep)


def private_etc(main):
    """Runs main() in a mount namespace of its own whose /etc is an overlay,
    for a script whose panel has its agent make real web spaces: the system
    users and groups useradd writes there are the namespace's alone and go
    with it, and a run killed half-way leaves none on the machine. The
    script is run again under unshare for it (every process it starts, the
    panel, its agent and the daemons the agent starts, inherits the
    namespace); the first run then answers main's exit status, or a failure
    naming each user or group made in the namespace that is in the
    machine's user database, each home added to or removed from the
    machine's /home and each change of its /var/www. SKIP when not root
    (useradd and the mounts need it)."""
    own = os.environ.get(PRIVATE_ETC)
    if own:
        subprocess.run(["mount", "-t", "overlay", "qvprivateetc", "-o",
                        "lowerdir=/etc,upperdir=%s/upper,workdir=%s/work" % (own, own), "/etc"], check=True)
        # The user database is copied up now and kept as it was: what the
        # namespace's holds beyond it at the end is exactly what was made
        # there, whatever the machine's gains meanwhile.
        for path in MACHINE_USER_FILES:
            if os.path.exists(path):
                open(path, "a").close()
        keep_user_files(os.path.join(own, "start"))
        try:
            return main()
        finally:
            keep_user_files(os.path.join(own, "end"))
    if os.geteuid() != 0:
        print("SKIP: the agent makes system users only as root")
        return SKIP
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
    import host_state
    own = tempfile.mkdtemp(prefix="qvetc")
    try:
        for d in ("upper", "work", "start", "end"):
            os.makedirs(os.path.join(own, d))
        write_private_id_range(os.path.join(own, "upper"))
        web_root, homes = host_state.take(MACHINE_WEB_ROOT), names_in("/home")
        status = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                 os.path.abspath(sys.argv[0])] + sys.argv[1:],
                                env=dict(os.environ, **{PRIVATE_ETC: own})).returncode
        # The machine's files are not compared whole: other cases of the
        # suite running beside this one add and remove users of their own
        # meanwhile. What must not be there is every name made here.
        made = set()
        for path in MACHINE_USER_FILES:
            name = os.path.basename(path)
            made |= (host_state.entries(os.path.join(own, "end", name)).keys()
                     - host_state.entries(os.path.join(own, "start", name)).keys())
        leaks = ["%s reached the machine's %s" % (name, path) for path in MACHINE_USER_FILES
                 for name in sorted(made & host_state.entries(path).keys())]
        leaks += host_state.differences(web_root, host_state.take(MACHINE_WEB_ROOT))
        leaks += ["/home/%s added" % n for n in sorted(names_in("/home") - homes)]
        leaks += ["/home/%s removed" % n for n in sorted(homes - names_in("/home"))]
        print("     made in the private /etc: %s" % (", ".join(sorted(made)) or "no name"))
        for leak in leaks:
            print("FAIL", leak)
        return 1 if leaks else status
    finally:
        shutil.rmtree(own, ignore_errors=True)


def keep_user_files(directory):
    for path in MACHINE_USER_FILES:
        if os.path.exists(path):
            shutil.copy(path, directory)


def names_in(directory):
    try:
        return set(os.listdir(directory))
    except FileNotFoundError:
        return set()


def main():
    program, drivers, resources, source, out = sys.argv[1:6]
    return run_checks(program, drivers, resources, source, out, lambda panel, browser: BrowserTest(panel, browser, out), [
        ("login page shell", "login_page_shell"),
        ("wrong password", "wrong_password"),
        ("password login", "password_login"),
        ("ended sessions say why", "ended_sessions_say_why"),
        ("the login page speaks the browser's language", "login_page_speaks_the_browsers_language"),
        ("resources", "resources"),
        ("register security key", "register_security_key"),
        ("security key as second factor", "security_key_second_factor"),
        ("passkey login", "passkey_login"),
        ("password reset page", "reset_page"),
        ("reset answers alike", "reset_answers_alike"),
        ("resets do not block other requests", "resets_do_not_block"),
        ("reset confirmation", "reset_confirmation"),
        ("api documentation", "api_documentation"),
        ("reset attempts block", "attempts_block"),
        ("onboarding", "onboarding"),
    ])


if __name__ == "__main__":
    sys.exit(main())
