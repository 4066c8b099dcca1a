#!/usr/bin/python3
"""The extension programs in the settings view, in headless Chromium.

webapp_extensions_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it, with an extension directory of
the test's own holding the site builder of the test tree
(tests/extensions/pagesmith). The administrator finds it in the settings
view, makes a configuration from the form the program's rules draw (a
refusal at its field first), reads it back without its passwords, changes
it without retyping them and removes it, on a desk's screen and in German
on a phone's. axe-core runs in the view; screenshots are kept. Exit status
77 only when Chromium cannot be started.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_roles_test as roles  # noqa: E402

FTP_PASSWORD = "the publishing password"
TOKEN = "Tok3nTok3nTok3nTok3n"
CARD = "#extension-pagesmith"


class ExtensionsTest(roles.RolesTest):
    def state(self):
        path = os.path.join(LIBEXEC, "extensions/.pagesmith-state/state.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def settings(self):
        self.go("/settings", "#settings-extensions[data-ready] %s[data-ready]" % CARD)

    def field(self, name):
        return "#extension-form-pagesmith-" + name.replace(".", "\\.")

    # ---- the checks ----

    def the_administrator_logs_in(self):
        self.login(base.ADMIN_PASSWORD)

    def a_configuration_is_made_read_changed_and_removed(self):
        self.desk()
        self.settings()
        card = self.find(CARD)
        assert "Pagesmith builds web sites" in card.text, card.text
        self.find(CARD + "-add").click()
        self.await_css("#extension-form-pagesmith")
        # The form is the program's rules: the field it fills itself is
        # not asked for, the plan's seats only for the plan that has them.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, self.field("tenantId"))
        assert not self.d.find_elements(self.By.CSS_SELECTOR, self.field("proSeats"))
        self.fill(self.field("_configName"), "main")
        self.fill(self.field("apiUrl"), "http://insecure.example/")
        self.fill(self.field("apiToken"), TOKEN)
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = 'pro';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", self.field("plan"))
        self.await_css(self.field("proSeats"))
        self.fill(self.field("proSeats"), "3")
        self.fill(self.field("publish.host"), "ftp.example.net")
        self.fill(self.field("publish.username"), "builder")
        self.fill(self.field("publish.password"), FTP_PASSWORD)
        self.find("#extension-form-pagesmith button[type=submit]").click()
        refusal = self.await_text(self.field("apiUrl") + "-error")
        assert refusal == "Invalid input", refusal
        self.axe_check("extensions-refused")
        self.shot("extensions-refused")
        self.fill(self.field("apiUrl"), "https://partner.pagesmith.example/")
        # The refused submit emptied the secret fields: they are typed again.
        self.fill(self.field("apiToken"), TOKEN)
        self.fill(self.field("publish.password"), FTP_PASSWORD)
        self.find("#extension-form-pagesmith button[type=submit]").click()
        self.await_css(CARD + "-configs li[data-config='main']")
        tenant = next(iter(self.state()["tenants"].values()))
        assert tenant["global"]["publish"]["password"] == FTP_PASSWORD, tenant
        assert tenant["global"]["proSeats"] == "3", tenant

        # Changed without retyping the passwords: the stored ones stay.
        self.find(CARD + "-configs li[data-config='main'] [data-action=edit]").click()
        host = self.await_css(self.field("publish.host"))
        base.await_condition("the stored values", lambda: host.get_attribute("value") == "ftp.example.net")
        assert self.find(self.field("publish.password")).get_attribute("value") == ""
        assert self.find(self.field("apiToken")).get_attribute("value") == ""
        assert FTP_PASSWORD not in self.d.page_source and TOKEN not in self.d.page_source
        self.axe_check("extensions-edit")
        self.shot("extensions-edit")
        self.fill(self.field("publish.host"), "ftp2.example.net")
        self.find("#extension-form-pagesmith button[type=submit]").click()
        base.await_condition("the form closed", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#extension-form-pagesmith"))
        tenant = next(iter(self.state()["tenants"].values()))
        assert tenant["global"]["publish"] == {"host": "ftp2.example.net", "username": "builder",
                                               "password": FTP_PASSWORD}, tenant
        assert tenant["global"]["apiToken"] == TOKEN, tenant

        self.find(CARD + "-configs li[data-config='main'] [data-action=remove]").click()
        self.click_css("dialog[open] #confirm-yes")
        self.await_css(CARD + "-none")
        assert self.state()["tenants"] == {}, self.state()

    def the_view_fits_a_phone_and_speaks_german(self):
        self.logout()
        self.phone()
        try:
            self.login(base.ADMIN_PASSWORD, expect_app=False, lang="de")
            self.await_css("#dashboard")
            self.settings()
            assert self.find("#settings-extensions-title").text == "Erweiterungen"
            self.find(CARD + "-add").click()
            self.await_css("#extension-form-pagesmith")
            assert "Anmeldename" in self.find("#extension-form-pagesmith").text
            self.fits("extensions-phone")
            self.axe_check("extensions-phone")
            self.shot("extensions-phone-de")
        finally:
            self.desk()


LIBEXEC = tempfile.mkdtemp(prefix="qvextlib")


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    os.makedirs(os.path.join(LIBEXEC, "extensions"))
    target = os.path.join(LIBEXEC, "extensions/pagesmith")
    shutil.copy(os.path.join(source, "quintovale/tests/extensions/pagesmith"), target)
    os.chmod(target, 0o755)
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: ExtensionsTest(panel, browser, out, node_modules), [
        ("the administrator logs in", "the_administrator_logs_in"),
        ("a configuration is made, read, changed and removed", "a_configuration_is_made_read_changed_and_removed"),
        ("the view fits a phone and speaks German", "the_view_fits_a_phone_and_speaks_german"),
    ], qvterm_dir=LIBEXEC, gate_on_first=True, after=lambda: shutil.rmtree(LIBEXEC, ignore_errors=True))


if __name__ == "__main__":
    sys.exit(main())
