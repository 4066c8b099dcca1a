#!/usr/bin/python3
"""The settings view and the first-run page in headless Chromium.

webapp_settings_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it (webapp_browser_test.py). The
administrator changes its reseller settings through the settings view: the
numbering and the colours are seen through the endpoint and the colours on
the page without a reload, a colour that is no colour is refused at its
field, a PNG logo is uploaded and shown while a file that is no PNG is
refused, and markup in the login page's notification stays text. Then the
administrator's password is taken away, as on a fresh panel, and the
first-run page is completed: its code confirmed with `quintovale --init` on
the command line, the dialog saved, and the administrator logs in with the
new password. axe-core runs in every view; a screenshot of each is kept.
Exit status 77 only when Chromium cannot be started.
"""
import base64
import hashlib
import hmac
import json
import os
import pty
import select
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402

NEW_PASSWORD = "the first-run password of the browser"


def png(width, height, rgb):
    """A small real PNG image of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def run_on_terminal(command, typed, seconds=60):
    """Runs command on a terminal of its own (the first-run confirmation
    asks on one only), types the text and answers (status, output)."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    finally:
        os.close(slave)
    # The terminal keeps what is typed until the program reads its line.
    os.write(master, typed.encode())
    output = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], seconds)
            if not ready:
                process.kill()
                raise AssertionError("no end of %s: %r" % (command, output))
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone with the program
                break
            if not chunk:
                break
            output += chunk
    finally:
        os.close(master)
    return process.wait(seconds), output.decode(errors="replace")


def totp(secret, at):
    """The one-time code an authenticator makes from a Base32 secret."""
    key = base64.b32decode(secret)
    digest = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = digest[-1] & 15
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7fffffff) % 1000000)


def by_id(element_id):
    # The form's ids hold the dotted field names.
    return "[id='%s']" % element_id


class SettingsTest(views.ViewsTest):
    def __init__(self, panel, browser, out, node_modules, program):
        super().__init__(panel, browser, out, node_modules)
        self.program = program
        # The logos it hands the browser lie with its screenshots, not in
        # the host's temporary directory.
        self.files = os.path.join(out, "files")
        os.makedirs(self.files, exist_ok=True)

    def settings(self):
        """The endpoint's answer, asked with the browser's own session."""
        answer = self.d.execute_async_script("""
            const done = arguments[0];
            fetch($QV.prefix + '/app/settings?id=' + $QV.id, {headers: {Accept: 'application/json'}})
              .then(async r => done({status: r.status, body: await r.text()}));
        """)
        assert answer["status"] == 200, answer
        return json.loads(answer["body"])["data"]

    def page_colour(self, name):
        return self.d.execute_script(
            "return getComputedStyle(document.documentElement).getPropertyValue(arguments[0]).trim()", name)

    def submit(self, form):
        self.find("#%s button[type=submit]" % form).click()

    def open_settings(self):
        # The view before may be this one: only the new one counts.
        self.d.execute_script("const m = document.getElementById('settings'); if (m) m.dataset.stale = '1'")
        self.go("/settings", "#settings:not([data-stale]) #settings-reseller[data-ready]")

    def version(self):
        return int(self.find("#settings-reseller").get_attribute("data-version"))

    def save(self, form):
        """Submits a form that is to be saved; returns when the view shows
        the settings read back after it."""
        before = self.version()
        self.submit(form)
        base.await_condition("the settings read back", lambda: self.version() > before)

    # ---- the checks ----

    def reseller_settings_are_saved_and_applied_at_once(self):
        self.login(base.ADMIN_PASSWORD)
        self.open_settings()
        self.axe_check("settings")
        self.shot("view-settings")
        for field, value in (("colors.primaryLight", "#123456"), ("colors.secondaryLight", "#654321"),
                             ("colors.primaryDark", "#0a0b0c"), ("colors.secondaryDark", "#c0b0a0")):
            self.fill(by_id("settings-colours-form-" + field), value)
        self.save("settings-colours-form")
        # On this page, without a reload.
        assert self.page_colour("--qv-light-primary") == "#123456", self.page_colour("--qv-light-primary")
        assert self.page_colour("--qv-dark-secondary") == "#c0b0a0"
        colors = self.settings()["colors"]
        assert colors == {"primaryLight": "#123456", "secondaryLight": "#654321", "primaryDark": "#0a0b0c",
                          "secondaryDark": "#c0b0a0"}, colors
        # A page loaded afresh draws them from the server.
        self.d.refresh()
        self.await_css("#settings-reseller[data-ready]")
        assert self.d.execute_script("return window.$QV.colors")["light.primary"] == "#123456"
        assert self.page_colour("--qv-light-primary") == "#123456"
        swatch = self.find("#settings-swatches [data-colour=primaryLight]").value_of_css_property("background-color")
        assert swatch == "rgba(18, 52, 86, 1)", swatch

        self.fill(by_id("settings-numbering-form-customerId.start"), "5000")
        self.fill(by_id("settings-numbering-form-customerId.increment"), "7")
        self.fill(by_id("settings-numbering-form-account.prefix"), "web")
        self.fill(by_id("settings-numbering-form-databasePrefix"), "db%c")
        self.save("settings-numbering-form")
        s = self.settings()
        assert s["customerId"]["start"] == 5000 and s["customerId"]["increment"] == 7, s["customerId"]
        assert s["account"]["prefix"] == "web" and s["databasePrefix"] == "db%c", s
        # The form shows what was stored.
        self.await_css("#settings-numbering-form")
        assert self.find(by_id("settings-numbering-form-account.prefix")).get_attribute("value") == "web"

    def a_colour_that_is_no_colour_is_refused_at_its_field(self):
        self.open_settings()
        before = self.settings()["colors"]
        # Seven characters at most, as the field takes them.
        for wrong in ("#12345g", "red;}*{", "#abc", "12345678"):
            self.fill(by_id("settings-colours-form-colors.secondaryDark"), wrong)
            self.submit("settings-colours-form")
            error = self.await_text(by_id("settings-colours-form-colors.secondaryDark-error"))
            assert "Invalid input" in error, (wrong, error)
            field = self.find(by_id("settings-colours-form-colors.secondaryDark"))
            assert field.get_attribute("aria-invalid") == "true"
            # Nothing stored, and nothing of it reached the page's style.
            assert self.settings()["colors"] == before, (wrong, self.settings()["colors"])
            assert self.page_colour("--qv-dark-secondary") == before["secondaryDark"]
        # The other fields' refusals are not invented.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, by_id("settings-colours-form-colors.primaryLight-error"))
        self.axe_check("settings-refused-colour")
        self.shot("view-settings-refused-colour")

    def a_png_logo_is_shown_and_other_files_are_refused(self):
        self.open_settings()
        assert self.d.find_elements(self.By.ID, "settings-logo-none")
        fake = os.path.join(self.files, "logo.png")
        with open(fake, "wb") as f:
            f.write(b"<html><script>window.__qvHostile=3</script></html>")
        self.find("#settings-logoData").send_keys(fake)
        self.submit("settings-logo-form")
        error = self.await_text("#settings-logoData-error")
        assert error == "Logo is not a PNG image", error
        assert not self.settings()["customLogo"]

        real = os.path.join(self.files, "real.png")
        with open(real, "wb") as f:
            f.write(png(40, 20, (200, 30, 30)))
        self.find("#settings-logoData").send_keys(real)
        self.save("settings-logo-form")
        image = self.await_css("#settings-logo-image")
        name = self.settings()["customLogo"]
        assert name.startswith("logo") and name.endswith(".png"), name
        assert image.get_attribute("src").endswith("/static/" + name), image.get_attribute("src")
        base.await_condition("the logo drawn", lambda: self.d.execute_script(
            "const i = document.getElementById('settings-logo-image'); return i.complete && i.naturalWidth === 40"))
        status, headers, body = self.panel.get("/static/" + name)
        assert status == 200 and body == png(40, 20, (200, 30, 30)), status
        assert self.d.execute_script("return window.__qvHostile") is None
        self.axe_check("settings-logo")
        self.shot("view-settings-logo")

        # With an SVG beside the PNG the pages take the SVG; a script in it
        # runs nowhere, not even when the file is opened on its own.
        svg = os.path.join(self.files, "logo.svg")
        with open(svg, "w", encoding="utf-8") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">'
                    '<script>window.__qvHostile=4</script><rect width="40" height="20" fill="#1e1e1e"/></svg>')
        self.find("#settings-logoData").send_keys(real)
        self.find("#settings-logoDataSvg").send_keys(svg)
        self.save("settings-logo-form")
        svg_name = self.settings()["customLogo"]
        assert svg_name.endswith(".svg") and svg_name[:-4] != name[:-4], (svg_name, name)
        assert self.await_css("#settings-logo-image").get_attribute("src").endswith("/static/" + svg_name)
        application = self.d.current_url
        self.d.get(self.panel.base + "/static/" + svg_name)
        assert self.d.execute_script("return window.__qvHostile") is None
        self.d.get(application)
        self.await_css("#settings-reseller[data-ready]")
        name = svg_name

        # A later refusal keeps the logo there is.
        self.find("#settings-logoData").send_keys(fake)
        self.submit("settings-logo-form")
        assert self.await_text("#settings-logoData-error") == "Logo is not a PNG image"
        assert self.settings()["customLogo"] == name

    def markup_in_the_notification_stays_text(self):
        self.open_settings()
        text = views.HOSTILE + " " + views.HOSTILE_SCRIPT
        self.find(by_id("settings-notification-form-notification.enabled")).click()
        # The logo of the check before goes onto the login page as well.
        self.find("#settings-notification-form-loginLogo").click()
        self.fill(by_id("settings-notification-form-notification.text"), text)
        self.save("settings-notification-form")
        s = self.settings()
        assert s["notification"] == {"enabled": True, "text": text}, s["notification"]
        assert s["loginLogo"] is True, s
        area = self.await_css(by_id("settings-notification-form-notification.text"))
        assert area.get_attribute("value") == text
        # The login page shows it at once, as text.
        application = self.d.current_url
        self.d.get(self.panel.base + "/login")
        logo = self.await_css(".qv-login img.qv-logo")
        assert logo.get_attribute("src").endswith("/static/" + s["customLogo"]), logo.get_attribute("src")
        banner = self.await_css("#notification")
        assert banner.text == text, banner.text
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#notification img, #notification script")
        assert self.d.execute_script("return window.__qvHostile") is None
        self.shot("login-notification")
        # Back in the application with the same session.
        self.d.get(application)
        self.await_css("#settings-reseller[data-ready]")

    def into_application(self):
        """After the login's submit: the application, confirming first that
        another open session of the user ends when the login asks."""
        from selenium.common.exceptions import WebDriverException

        def state():
            # The login page goes away under the look when the login is taken.
            try:
                if self.d.find_elements(self.By.CSS_SELECTOR, "#dashboard[data-ready]"):
                    return "in"
                asked = self.d.execute_script(
                    "const b = document.querySelector('#login-form #submit');"
                    "return !!b && b.textContent === 'Proceed'")
            except WebDriverException:
                return None
            return "asked" if asked else None
        if base.await_condition("the application or the question", state) == "asked":
            self.find("#login-form #submit").click()
        self.await_css("#dashboard[data-ready]")

    def rest_json(self, method, path, body=None):
        answer = self.rest(method, path, body)
        assert 200 <= answer["status"] < 300, (method, path, answer)
        return json.loads(answer["body"]) if answer["body"] else None

    def choose(self, css, value):
        from selenium.webdriver.support.ui import Select
        Select(self.find(css)).select_by_value(value)

    def section_version(self, css):
        return int(self.find(css).get_attribute("data-version"))

    def save_section(self, section, form):
        before = self.section_version(section)
        self.submit(form)
        base.await_condition("the section read back", lambda: self.section_version(section) > before)

    def panel_switches_are_saved(self):
        self.open_settings()
        self.await_css("#settings-panel-form")
        panel = self.rest_json("GET", "panel")
        assert self.find("#settings-panel-facts [data-fact=version]").text == panel["version"], panel
        assert panel["sendServerInfo"] is False, panel
        self.find("#settings-panel-form-sendServerInfo").click()
        self.save_section("#settings-panel", "settings-panel-form")
        panel = self.rest_json("GET", "panel")
        assert panel["sendServerInfo"] is True and panel["maintenance"] is False, panel
        assert self.find("#settings-panel-form-sendServerInfo").is_selected()

    def mail_settings_send_a_test_and_never_show_the_password(self):
        from aiosmtpd.controller import Controller
        received = []

        class Sink:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope)
                return "250 OK"

        port = base.free_port()
        sink = Controller(Sink(), hostname="127.0.0.1", port=port)
        sink.start()
        try:
            self.open_settings()
            self.await_css("#settings-mail-form")
            self.choose("#settings-mail-method-choice", "smtp")
            self.await_css(by_id("settings-mail-form-smtp.server"))
            self.fill("#settings-mail-form-address", "not an address")
            self.fill(by_id("settings-mail-form-smtp.server"), "127.0.0.1")
            self.fill(by_id("settings-mail-form-smtp.port"), str(port))
            self.choose(by_id("settings-mail-form-smtp.encryption"), "none")
            self.submit("settings-mail-form")
            assert self.await_text("#settings-mail-form-address-error") == "Invalid input"
            assert self.rest_json("GET", "panel/mail/settings")["data"]["method"] == "sendmail"

            self.fill("#settings-mail-form-address", "panel@example.org")
            self.fill("#settings-mail-form-name", views.HOSTILE)
            self.save_section("#settings-mail", "settings-mail-form")
            stored = self.rest_json("GET", "panel/mail/settings")["data"]
            assert stored["method"] == "smtp" and stored["smtp"]["server"] == "127.0.0.1", stored
            assert stored["smtp"]["port"] == port and stored["name"] == views.HOSTILE, stored
            assert self.find("#settings-mail-form-name").get_attribute("value") == views.HOSTILE

            self.fill("#settings-mail-test-form-recipient", "someone@example.org")
            self.submit("settings-mail-test-form")
            base.await_condition("the test mail at the sink", lambda: received, 60)
            assert received[0].rcpt_tos == ["someone@example.org"], received[0].rcpt_tos
            assert b"test e-mail" in received[0].content, received[0].content[:400]
            self.axe_check("settings-mail")
            self.shot("view-settings-mail")

            secret = "smtp secret of the browser test"
            self.fill(by_id("settings-mail-form-smtp.login"), "panel")
            self.fill(by_id("settings-mail-form-smtp.password"), secret)
            self.save_section("#settings-mail", "settings-mail-form")
            stored = self.rest_json("GET", "panel/mail/settings")
            assert secret not in json.dumps(stored) and "password" not in stored["data"]["smtp"], stored
            assert self.find(by_id("settings-mail-form-smtp.password")).get_attribute("value") == ""
            assert secret not in self.d.page_source
            column = self.panel.sql("SELECT RES_SMTP_PASSWORD FROM RESELLERS WHERE RES_CUSTOMERID=1")[0][0]
            assert column and secret not in column, column
            # Saved again with the field left empty: the stored one stays.
            self.fill(by_id("settings-mail-form-smtp.port"), str(port + 1))
            self.save_section("#settings-mail", "settings-mail-form")
            assert self.panel.sql("SELECT RES_SMTP_PASSWORD FROM RESELLERS WHERE RES_CUSTOMERID=1")[0][0] == column
            assert self.d.execute_script("return window.__qvHostile") is None
        finally:
            sink.stop()

    def a_mail_template_is_changed_as_text(self):
        self.open_settings()
        templates = self.rest_json("GET", "panel/mail/templates")["data"]
        assert templates, templates
        first = templates[0]["id"]
        self.await_css("#settings-template-choice")
        self.choose("#settings-template-choice", first)
        self.choose("#settings-template-language", "de")
        self.await_css("#settings-template[data-language=de] #settings-template-form")
        subject = "Betreff " + views.HOSTILE
        self.fill("#settings-template-form-subject", subject)
        self.fill("#settings-template-form-message", "Hallo " + views.HOSTILE_SCRIPT)
        if not self.find("#settings-template-form-enabled").is_selected():
            self.find("#settings-template-form-enabled").click()
        before = self.section_version("#settings-template")
        self.submit("settings-template-form")
        base.await_condition("the template read back", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#settings-template[data-version='%d']" % (before + 1)))
        stored = self.rest_json("GET", "panel/mail/templates/%s/de" % first)["data"]
        assert stored["subject"] == subject and stored["enabled"] is True, stored
        assert stored["message"] == "Hallo " + views.HOSTILE_SCRIPT, stored
        # The English version is another one.
        assert self.rest_json("GET", "panel/mail/templates/%s/en" % first)["data"].get("subject") != subject
        assert self.find("#settings-template-form-subject").get_attribute("value") == subject
        assert self.d.execute_script("return window.__qvHostile") is None
        self.axe_check("settings-templates")
        self.shot("view-settings-templates")

    def a_reseller_edits_its_own_settings_only(self):
        admin_colours = self.settings()["colors"]
        contact = self.rest_json("POST", "contacts", {"type": "person", "firstName": "Rosa", "lastName": "Reseller",
                                                      "email": "rosa@example.org", "countryCode": "DE"})
        self.rest_json("POST", "customers", {"id": "R700", "contact": contact["data"]["id"],
                                             "user": {"login": "rosa7", "password": "a long secret 4 rosa7",
                                                      "contact": contact["data"]["id"]}})
        self.rest_json("POST", "customers/R700/accounts", {"name": "rosa7a", "customers": 10})
        self.logout()
        self.d.get(self.panel.base + "/login")
        self.await_css("#login")
        self.fill("#login", "rosa7")
        self.fill("#password", "a long secret 4 rosa7")
        self.find("#submit").click()
        self.await_css("#dashboard[data-ready]")
        self.open_settings()
        self.await_css("#settings-mail-form")
        # Neither the panel's switches nor the login page are a reseller's.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#settings-panel, #settings-notification-form")
        assert self.settings().get("admin") is None
        self.fill(by_id("settings-colours-form-colors.primaryLight"), "#224466")
        self.save("settings-colours-form")
        assert self.page_colour("--qv-light-primary") == "#224466"
        assert self.settings()["colors"]["primaryLight"] == "#224466"
        # A member only the administrator may change is refused.
        answer = self.d.execute_async_script("""
            const done = arguments[0];
            fetch($QV.prefix + '/app/settings?id=' + $QV.id, {method: 'PATCH',
                  headers: {'Content-Type': 'application/json', Accept: 'application/json'},
                  body: JSON.stringify({notification: {enabled: true, text: 'from a reseller'}})})
              .then(async r => done({status: r.status, body: await r.text()}));""")
        assert answer["status"] == 400 and "Not permitted" in answer["body"], answer
        self.axe_check("settings-reseller")
        self.shot("view-settings-reseller")
        self.logout()
        self.login(base.ADMIN_PASSWORD, expect_app=False)
        self.into_application()
        assert self.settings()["colors"] == admin_colours
        assert self.settings()["notification"]["text"] != "from a reseller"

    def first_run_page_sets_the_administrator(self):
        # As on a fresh panel: the administrator has no password yet.
        self.panel.forget_attempts()
        self.panel.sql("UPDATE USERS SET U_PASSWORD='' WHERE U_ID=1")
        self.d.delete_all_cookies()
        self.d.get(self.panel.base + "/login/onboarding")
        self.await_css("#onboarding-confirm[data-ready]")
        code = self.find("#onboarding-code").text
        assert len(code) == 9 and code.isdigit(), code
        self.axe_check("onboarding")
        self.shot("onboarding-code")

        # Going on before the code is confirmed: the panel refuses the save.
        self.find("#onboarding-proceed").click()
        self.fill("#onboarding-password", NEW_PASSWORD)
        self.fill("#onboarding-repeat", NEW_PASSWORD)
        self.submit("onboarding-form")
        assert self.await_text("#error") == "Not permitted"
        assert self.find("#onboarding-password").get_attribute("value") == ""
        assert self.panel.sql("SELECT U_PASSWORD FROM USERS WHERE U_ID=1")[0][0] == ""

        # Root confirms it on the server's command line; the page hears it.
        self.d.execute_script("document.getElementById('onboarding-form').hidden = true")
        status, output = run_on_terminal([self.program, "-c", self.panel.conf, "--init"], code + "\n")
        assert status == 0 and "Confirmation successful" in output, (status, output)
        base.await_condition("the confirmation push", lambda: self.d.execute_script(
            "return !document.getElementById('onboarding-form').hidden"))

        self.fill("#onboarding-password", NEW_PASSWORD)
        self.fill("#onboarding-repeat", NEW_PASSWORD + "x")
        self.submit("onboarding-form")
        assert self.await_text("#onboarding-repeat-error") == "The passwords differ."
        # A login the user object refuses is shown at its field.
        self.fill("#onboarding-login", "no spaces allowed")
        self.fill("#onboarding-password", NEW_PASSWORD)
        self.fill("#onboarding-repeat", NEW_PASSWORD)
        self.submit("onboarding-form")
        assert self.await_text("#onboarding-login-error")
        assert self.find("#onboarding-login").get_attribute("aria-invalid") == "true"
        assert self.panel.sql("SELECT U_PASSWORD FROM USERS WHERE U_ID=1")[0][0] == ""
        self.axe_check("onboarding-refused")
        self.shot("onboarding-form")

        self.fill("#onboarding-login", "admin")
        self.fill("#onboarding-firstName", views.HOSTILE)
        self.fill("#onboarding-lastName", "Root")
        self.fill("#onboarding-email", "root@example.org")
        self.find("#onboarding-allowServerInfo").click()
        # One-time codes from the start: a code that does not fit is refused
        # at its field before anything is stored.
        self.find("#onboarding-otp").click()
        secret = self.await_text("#onboarding-otp-secret")
        assert len(secret) == 16, secret
        self.fill("#onboarding-otpCode", "000000" if totp(secret, time.time()) != "000000" else "111111")
        self.fill("#onboarding-password", NEW_PASSWORD)
        self.fill("#onboarding-repeat", NEW_PASSWORD)
        self.submit("onboarding-form")
        assert self.await_text("#onboarding-otpCode-error") == "The code does not fit the secret."
        assert self.panel.sql("SELECT U_PASSWORD FROM USERS WHERE U_ID=1")[0][0] == ""
        self.fill("#onboarding-otpCode", totp(secret, time.time()))
        self.fill("#onboarding-otpDescription", "phone")
        self.fill("#onboarding-password", NEW_PASSWORD)
        self.fill("#onboarding-repeat", NEW_PASSWORD)
        self.submit("onboarding-form")
        # The session became the administrator's.
        self.await_css("#dashboard[data-ready]", 60)
        assert self.panel.sql("SELECT U_PASSWORD FROM USERS WHERE U_ID=1")[0][0] != ""
        assert self.panel.sql("SELECT U_OTPTYPE, U_OTPDESC FROM USERS WHERE U_ID=1")[0] == (1, "phone")
        assert self.d.execute_script("return window.__qvHostile") is None
        self.logout()

        # The panel is set up: the page says so, and the new password logs in.
        self.d.get(self.panel.base + "/login/onboarding")
        assert "Not in onboarding mode." in self.await_text("#onboarding-refused")
        self.login(base.ADMIN_PASSWORD, expect_app=False)
        assert self.await_text("#error") == "Unknown user or invalid password"
        self.login(NEW_PASSWORD, expect_app=False)
        # The login asks for the code of the authenticator set up above.
        base.await_condition("the code asked", lambda: self.find("#otp").is_displayed())
        self.fill("#otp", totp(secret, time.time()))
        self.find("#submit").click()
        # The administrator's session of the first checks is still open:
        # the login asks before it ends that one.
        self.into_application()
        assert self.d.execute_script("return window.$QV.user.login") == "admin"


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: SettingsTest(panel, browser, out, node_modules, program), [
        ("reseller settings are saved and applied at once", "reseller_settings_are_saved_and_applied_at_once"),
        ("a colour that is no colour is refused at its field", "a_colour_that_is_no_colour_is_refused_at_its_field"),
        ("a PNG logo is shown and other files are refused", "a_png_logo_is_shown_and_other_files_are_refused"),
        ("markup in the notification stays text", "markup_in_the_notification_stays_text"),
        ("panel switches are saved", "panel_switches_are_saved"),
        ("mail settings send a test and never show the password",
         "mail_settings_send_a_test_and_never_show_the_password"),
        ("a mail template is changed as text", "a_mail_template_is_changed_as_text"),
        ("a reseller edits its own settings only", "a_reseller_edits_its_own_settings_only"),
        # Last: it changes the administrator's password.
        ("the first-run page sets the administrator", "first_run_page_sets_the_administrator"),
    ])


if __name__ == "__main__":
    sys.exit(main())
