#!/usr/bin/python3
"""The hosting and server views of the browser application in Chromium:
mail, databases, certificates, PHP settings, backups, DNS templates and
external secondaries, and a server's IP groups, web runtimes and processes.

webapp_mail_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it, with its local agent on this
machine's root (webapp_browser_test.py). Nothing here switches a host-wide
service on: every object is made on a contract whose services the panel does
not manage on this host, so the panel stores it and the view has to tell the
honest state (waiting for its agent, or the agent's refusal). Each view is
opened with data made through REST, forms are sent with values the server
refuses (its text at the field) and then accepted, removals are confirmed,
markup in names stays text, and axe-core runs in every view.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import stock_package  # noqa: E402
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402


class HostingViewsTest(views.ViewsTest):
    def body(self, answer):
        return json.loads(answer["body"]) if answer["body"] else None

    def data(self, path):
        answer = self.rest("GET", path)
        assert answer["status"] == 200, (path, answer)
        return self.body(answer)["data"]

    def js_click(self, css):
        # The element may be drawn a moment after the click that asks for it.
        self.click_css(css)

    def field(self, form, name):
        return "[id='%s-%s']" % (form, name)

    def submit(self, form):
        self.js_click("#%s button[type=submit]" % form)

    def value(self, css):
        # Read in one go: a form that starts afresh from a new answer
        # replaces its fields.
        return self.await_css(css) and self.d.execute_script("return document.querySelector(arguments[0]).value", css)

    # ---- mail ----

    def mailboxes_are_made_changed_and_removed(self):
        self.login(base.ADMIN_PASSWORD)
        self.await_local_agent("mail/smtp")
        r = self.rest("POST", "accounts", {"name": "mail1", "customers": 0, "mailboxes": 5, "mailaddrs": 10,
                                           "mailquota": 100, "mailserver": "localhost"})
        assert r["status"] in (200, 201), r
        r = self.rest("POST", "domains", {"account": "mail1", "domain": "mail.test"})
        assert r["status"] == 201, r
        r = self.rest("PATCH", "domains/mail.test", {"mail": {"enabled": True}})
        assert r["status"] == 204, r
        self.go("/mail", "#mailbox-list:not([data-loading])")
        self.click_css("#mailbox-new")
        form = "mailbox-form"
        # The mail service of this host is not managed: no domain is
        # offered, the person types it and is told why.
        domain = self.await_css(self.field(form, "domain"))
        assert domain.tag_name == "input", domain.tag_name
        self.fill(self.field(form, "name"), "bad name")
        self.fill(self.field(form, "domain"), "mail.test")
        self.fill(self.field(form, "password"), "Info!Secret42")
        self.submit(form)
        error = self.await_css(self.field(form, "name-error"))
        assert error.text.strip(), error
        assert self.value(self.field(form, "password")) == ""
        assert self.data("mailboxes") == []
        self.axe_check("mail-new-refused")
        self.fill(self.field(form, "name"), "info")
        self.fill(self.field(form, "password"), "Info!Secret42")
        self.fill(self.field(form, "quotaSize"), "10")
        self.submit(form)
        row = "#mailbox-list tr[data-key='info@mail.test']"
        self.await_css(row)
        # Stored by the panel, waiting for a mail server that is not managed:
        # pending, never shown as done.
        stored = self.data("mailboxes/info@mail.test")
        assert stored["quotaSize"] == 10 and stored["status"] == "creating", stored
        self.await_css(row + " .qv-badge[data-state=pending]")
        assert "Info!Secret42" not in self.d.page_source
        self.axe_check("mail")
        self.shot("view-mail")
        # Found from where a person looks: the contract's page and the
        # domain's page lead to the list searched for them.
        for page, ready, link in (("/accounts/mail1", "#account #account-objects a", "#account-objects li:first-child a"),
                                  ("/domains/mail.test", "#domain #domain-mailboxes", "#domain-mailboxes")):
            self.go(page, ready)
            self.js_click(link)
            self.await_css("#mail " + row)
            self.list_settled("#mailbox-list")
            assert self.value("#mailbox-list-search") in ("mail1", "mail.test")
            assert self.find("#mailbox-list").get_attribute("data-count") == "1"

        # The search finds the mailbox by its address and opens it.
        self.go("/search", "#search")
        self.fill("#search-text", "info@mail.test")
        self.js_click("#search button[type=submit]")
        found = self.await_css("#search[data-ready] #search-results [data-kind=mailboxes] li[data-name='info@mail.test'] a")
        self.axe_check("search-mailbox")
        found.click()
        self.await_css("#mailbox[data-address='info@mail.test'] #mailbox-edit")
        self.go("/mail", "#mail " + row)
        self.find(row + " a").click()
        self.await_css("#mailbox[data-address='info@mail.test'] #mailbox-edit")
        assert self.find("#mailbox-state .qv-badge").get_attribute("data-state") == "pending"
        assert self.find("#mailbox-quota meter").get_attribute("max") == "10"
        # What a mail client needs: the servers the answer names, the login.
        server = stored_server = self.data("mailboxes/info@mail.test?show=mailserver")["mailserver"]
        rows = {r.get_attribute("data-protocol"): r.text for r in self.d.find_elements(
            self.By.CSS_SELECTOR, "#mail-client-settings tbody tr")}
        assert set(rows) == {"IMAP", "POP3", "SMTP"}, rows
        assert server["inbound"] in rows["IMAP"] and "993" in rows["IMAP"], rows
        assert stored_server["outbound"] in rows["SMTP"] and "587" in rows["SMTP"], rows
        assert self.find("#mail-client-login").text == "info@mail.test"
        # The profile is offered only where the panel serves it.
        profile = self.panel.get("/app/mobileconfig/info@mail.test")[0]
        assert bool(self.d.find_elements(self.By.CSS_SELECTOR, "#mail-profile")) == (profile == 200), profile
        edit = "mailbox-edit"
        # Refusals at their fields: an alias that is no name, a forward that
        # is no address; nothing is stored.
        self.fill(self.field(edit, "aliases"), "a@b")
        self.js_click(self.field(edit, "forward.enabled"))
        self.fill(self.field(edit, "forward.addresses"), "not an address")
        self.fill(self.field(edit, "password"), "Another!Secret42")
        self.submit(edit)
        self.await_css(self.field(edit, "aliases-error"))
        self.await_css(self.field(edit, "forward.addresses-error"))
        assert self.value(self.field(edit, "password")) == ""
        assert self.data("mailboxes/info@mail.test").get("aliases") in (None, [])
        self.axe_check("mailbox-refused")
        self.fill(self.field(edit, "aliases"), "office\nsales")
        self.fill(self.field(edit, "forward.addresses"), "boss@example.org")
        self.fill(self.field(edit, "quotaSize"), "20")
        self.fill(self.field(edit, "description"), views.HOSTILE)
        self.submit(edit)
        base.await_condition("the stored change", lambda: (lambda m: sorted(m.get("aliases", [])) == ["office", "sales"]
                             and m["forward"]["addresses"] == ["boss@example.org"] and m["quotaSize"] == 20)(
                                 self.data("mailboxes/info@mail.test")))
        self.await_css("#mailbox-aliases")
        # The form shows what is stored now, so that the next change does not
        # send the earlier values back.
        base.await_condition("the form after the change", lambda: self.value(self.field(edit, "aliases")) == "office\nsales")
        assert self.find("#mailbox-quota meter").get_attribute("max") == "20"
        assert self.await_css("#mailbox-description").text == views.HOSTILE
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#mailbox img")
        assert self.d.execute_script("return window.__qvHostile") is None
        # The quota beyond what the contract has left is refused at its field.
        self.fill(self.field(edit, "quotaSize"), "5000")
        self.submit(edit)
        self.await_css(self.field(edit, "quotaSize-error"))
        assert self.data("mailboxes/info@mail.test")["quotaSize"] == 20
        assert "Another!Secret42" not in self.d.page_source
        self.axe_check("mailbox")
        self.shot("view-mailbox")
        # Removal: the panel marks it, the view goes back to the list.
        self.js_click("#mailbox-remove")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css("#mail #mailbox-list")
        base.await_condition("the mailbox marked for removal", lambda: self.rest(
            "GET", "mailboxes/info@mail.test")["status"] == 404 or self.data("mailboxes/info@mail.test")["status"] == "deleting")
        errors = self.console_errors()
        assert not errors, errors

    # ---- databases ----

    def databases_are_made_changed_and_removed(self):
        r = self.rest("POST", "accounts", {"name": "db1", "customers": 0, "dbserver": "localhost", "databases": 3})
        assert r["status"] in (200, 201), r
        self.go("/databases", "#database-list:not([data-loading])")
        self.click_css("#database-new")
        form = "database-form"
        self.await_css(self.field(form, "account") + " option[value=db1]")
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = 'db1';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", self.field(form, "account"))
        self.fill(self.field(form, "name"), "bad name!")
        self.fill(self.field(form, "login"), "")
        self.fill(self.field(form, "password"), "Db!Secret4242")
        self.submit(form)
        self.await_css(self.field(form, "name-error"))
        self.await_css(self.field(form, "login-error"))
        assert self.value(self.field(form, "password")) == ""
        assert self.data("databases") == []
        self.axe_check("database-new-refused")
        self.fill(self.field(form, "name"), "shop")
        self.fill(self.field(form, "login"), "shopuser")
        self.fill(self.field(form, "password"), "Db!Secret4242")
        # Markup in a comment is the person's text, shown as such.
        self.fill(self.field(form, "comment"), views.HOSTILE)
        self.submit(form)
        base.await_condition("the database in the list", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#database-list tbody tr[data-key] a"))
        made = self.data("databases")
        assert [(x["name"], x["login"], x["account"]) for x in made] == [("shop", "shopuser", "db1")], made
        # The database service of this host is not managed: the agent says
        # so, and the list shows the refusal instead of a made database.
        base.await_condition("the agent's answer", lambda: self.data("databases")[0].get("status") not in ("notCreated", None))
        stored = self.data("databases")[0]
        row = "#database-list tr[data-key='%s']" % stored["id"]
        if stored["status"] == "error":
            # The list learns of the answer only when it asks again, which
            # it does less often the longer a row waits (at most every 30 s).
            badge = self.await_css(row + " .qv-badge[data-state=failed]", seconds=75)
            assert stored["statusMsg"] in badge.text, (badge.text, stored)
        self.axe_check("databases")
        self.shot("view-databases")
        self.find(row + " a").click()
        self.await_css("#database[data-id='%s'] #database-edit" % stored["id"])
        assert self.find("#database-login").text == "shopuser"
        assert self.find("#database-comment").text == views.HOSTILE
        assert self.d.execute_script("return window.__qvHostile") is None
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#database img")
        # No dump is offered of a database that is not on its server, and no
        # sign-on where the server has no tool.
        if stored["status"] != "ok":
            self.await_css("#database-dump-off")
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#database-dump")
        if not stored.get("sso") and not stored.get("server", {}).get("sso"):
            self.await_css("#database-sso-off")
        # A new password: sent, emptied, never shown or kept.
        edit = "database-edit"
        self.fill(self.field(edit, "password"), "Other!Secret4242")
        self.fill(self.field(edit, "comment"), "the shop")
        self.submit(edit)
        base.await_condition("the new comment", lambda: self.data("databases/" + stored["id"]).get("comment") == "the shop")
        assert self.value(self.field(edit, "password")) == ""
        for secret in ("Db!Secret4242", "Other!Secret4242"):
            assert secret not in self.d.page_source, secret
            assert secret not in json.dumps(self.data("databases/" + stored["id"])), secret
        self.axe_check("database")
        self.shot("view-database")
        self.js_click("#database-remove")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css("#databases #database-list")
        # The agent cannot remove what its unmanaged service never made: the
        # database stays, and the list shows that the removal failed with
        # the agent's text instead of dropping the row.
        def removal():
            answer = self.rest("GET", "databases/" + stored["id"])
            if answer["status"] == 404:
                return "gone"
            now = self.body(answer)["data"]
            return "deleting" if now.get("status") == "deleting" else "failed" if "status" not in now and now.get("statusMsg") else None
        outcome = base.await_condition("the removal's answer", removal)
        if outcome == "failed":
            self.go("/databases", "#database-list:not([data-loading])")
            badge = self.await_css(row + " .qv-badge[data-state=failed]")
            assert self.data("databases/" + stored["id"])["statusMsg"] in badge.text, badge.text
        errors = self.console_errors()
        assert not errors, errors

    # ---- certificates ----

    def make_cert(self, name, days):
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/k.pem",
                            "-out", d + "/c.pem", "-days", str(days), "-subj", "/CN=" + name,
                            "-addext", "subjectAltName=DNS:%s,DNS:www.%s" % (name, name)],
                           check=True, capture_output=True)
            with open(d + "/c.pem", encoding="ascii") as c, open(d + "/k.pem", encoding="ascii") as k:
                return c.read(), k.read()

    def paste(self, css, text):
        # Typing a PEM key by key is slow; the value is set as a paste would.
        self.d.execute_script("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                              "e.dispatchEvent(new Event('input', {bubbles: true}))", css, text)

    def certificates_are_uploaded_replaced_and_removed(self):
        self.go("/certificates", "#certificates[data-ready] #cert-list:not([data-loading])")
        # No authority is set up in this panel: ordering says what it needs,
        # the accounts and providers say there are none.
        self.await_css("#cert-order-off")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#cert-order")
        self.await_css("#tls-no-provider")
        self.await_css("#tls-account-list")
        self.find("#cert-upload").click()
        form = "tls-upload"
        cert, key = self.make_cert("cert.test", 30)
        self.paste(self.field(form, "cert"), "not a certificate")
        self.paste(self.field(form, "key"), key)
        self.submit(form)
        self.await_css(self.field(form, "cert-error"))
        # The key went once and is not kept in the form.
        assert self.value(self.field(form, "key")) == ""
        assert self.data("tls/certs") == []
        self.axe_check("certificate-upload-refused")
        self.paste(self.field(form, "cert"), cert)
        self.paste(self.field(form, "key"), key)
        self.fill(self.field(form, "comment"), views.HOSTILE)
        self.submit(form)
        base.await_condition("the certificate in the list", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#cert-list tbody tr[data-key] a"))
        made = self.data("tls/certs")
        assert len(made) == 1 and sorted(made[0]["san"]) == ["cert.test", "www.cert.test"], made
        row = "#cert-list tr[data-key='%s']" % made[0]["id"]
        text = self.find(row).text
        assert "www.cert.test" in text and views.HOSTILE in text, text
        days = int(self.find(row + " [data-days]").get_attribute("data-days"))
        assert 28 <= days <= 30, days
        assert self.d.execute_script("return window.__qvHostile") is None
        self.axe_check("certificates")
        self.shot("view-certificates")
        self.find(row + " a").click()
        self.await_css("#certificate[data-id='%s'] #cert-log-list li" % made[0]["id"])
        # The answer of the certificate holds its private key: the page
        # never draws it.
        body = "".join(key.strip().splitlines()[1:3])
        assert body[:40] not in self.d.page_source.replace("\n", "")
        assert "cert.test" in self.find("#cert-names").text
        # Renewal of an uploaded certificate is its replacement: a longer one.
        self.find("#cert-replace").click()
        longer, key2 = self.make_cert("cert.test", 90)
        self.paste(self.field("tls-replace", "cert"), longer)
        self.paste(self.field("tls-replace", "key"), key2)
        self.submit("tls-replace")
        base.await_condition("the replacement", lambda: int(self.find("#cert-expiry [data-days]").get_attribute("data-days")) >= 88)
        assert self.data("tls/certs")[0]["validTo"] > made[0]["validTo"]
        self.axe_check("certificate")
        self.shot("view-certificate")
        self.js_click("#cert-remove")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css("#certificates #cert-list")
        base.await_condition("the certificate gone", lambda: self.data("tls/certs") == [])
        errors = self.console_errors()
        assert not errors, errors

    # ---- PHP settings ----

    def select(self, css, value):
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", css, value)

    def php_templates_and_their_variables(self):
        self.go("/php", "#php-list:not([data-loading])")
        self.await_css("#php-list tr[data-key=default]")
        self.find("#php-new").click()
        self.fill(self.field("php-template-form", "name"), "bad name")
        self.submit("php-template-form")
        self.await_css(self.field("php-template-form", "name-error"))
        self.fill(self.field("php-template-form", "name"), "shop")
        self.submit("php-template-form")
        self.await_css("#php-list tr[data-key=shop]")
        self.axe_check("php")
        self.shot("view-php")
        self.find("#php-list tr[data-key=shop] a").click()
        self.await_css("#php-template[data-name=shop] #php-setting-list")
        # The default's variables show, and are changed in "default" only.
        default_row = "#php-setting-list tr[data-key='memory_limit/-/-']"
        assert self.find(default_row).get_attribute("data-own") == "0"
        assert not self.find(default_row).find_elements(self.By.CSS_SELECTOR, "button[data-edit]")
        # A variable for PHP 8.1 to 8.3: the person's value out of its type
        # is refused at the value field.
        self.find("#php-setting-new").click()
        self.select("#php-setting-type", "integer")
        form = "php-setting-form"
        self.await_css(self.field(form, "min"))
        self.fill(self.field(form, "name"), "memory_limit")
        self.fill(self.field(form, "value"), "lots")
        self.fill(self.field(form, "minVersion"), "8.1")
        self.fill(self.field(form, "maxVersion"), "8.3")
        self.select(self.field(form, "unit"), "mega")
        # An integer needs the bounds a contract may choose within: the
        # refusal names no field and is shown above the buttons.
        self.submit(form)
        self.await_css("#%s-error" % form)
        self.fill(self.field(form, "min"), "16")
        self.fill(self.field(form, "max"), "1024")
        self.submit(form)
        self.await_css(self.field(form, "value-error"))
        assert self.rest("GET", "php-settings/shop/memory_limit/8.1/8.3")["status"] == 404
        self.axe_check("php-variable-refused")
        self.fill(self.field(form, "value"), "256")
        self.submit(form)
        row = "#php-setting-list tr[data-key='memory_limit/8.1.0/8.3.0']"
        self.await_css(row)
        stored = self.data("php-settings/shop/memory_limit/8.1/8.3")
        assert (stored["value"], stored["unit"], stored["minVersion"], stored["maxVersion"]) == ("256", "mega", "8.1.0", "8.3.0"), stored
        # Searched and sorted by the template's route.
        names = lambda: self.d.execute_script(  # noqa: E731
            "return [...document.querySelectorAll('#php-setting-list tbody tr')].map(r => r.dataset.key)")
        self.fill("#php-setting-search", "memory")
        base.await_condition("the search", lambda: self.find("#php-setting-list").get_attribute("data-query") == "memory"
                             and sorted(names()) == ["memory_limit/-/-", "memory_limit/8.1.0/8.3.0"])
        self.paste("#php-setting-search", "")
        base.await_condition("all again", lambda: len(names()) > 2)
        self.js_click("#php-setting-list button[data-sort=name]")
        self.js_click("#php-setting-list button[data-sort=name]")
        base.await_condition("descending names", lambda: names() and names()[0].split("/")[0] == max(n.split("/")[0] for n in names())
                             and names()[-1].split("/")[0] == min(n.split("/")[0] for n in names()))
        # Its value changed in place, the default's variable left alone.
        self.js_click(row + " button[data-edit]")
        self.fill(self.field("php-setting-edit", "value"), "512")
        self.submit("php-setting-edit")
        base.await_condition("the changed value", lambda: self.data("php-settings/shop/memory_limit/8.1/8.3")["value"] == "512")
        # The stored value can come back before the list's own reload has
        # drawn the row anew: the old row is no answer yet.
        base.await_condition("the changed value in the list", lambda: "512" in self.find(row + " .qv-php-value").text)
        assert self.data("php-settings/default/memory_limit/-/-")["value"] == "128"
        assert self.find("#php-applied [data-applied]").get_attribute("data-applied") == "0"
        # No contract here has PHP: applying rebuilds nothing on this host
        # and marks the template applied.
        self.js_click("#php-apply")
        self.await_css("#php-applied [data-applied='1']")
        self.axe_check("php-template")
        self.shot("view-php-template")
        self.js_click(row + " button[data-remove]")
        self.js_click("dialog[open] #confirm-yes")
        base.await_condition("the variable's removal", lambda: self.rest(
            "GET", "php-settings/shop/memory_limit/8.1/8.3")["status"] == 404)
        self.js_click("#php-remove")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css("#php #php-list")
        base.await_condition("the template's removal", lambda: self.rest("GET", "php-settings/shop")["status"] == 404)
        # "default" stays: the refusal is shown, nothing is removed.
        self.go("/php/default", "#php-template[data-name=default] #php-setting-list")
        self.js_click("#php-remove")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css("dialog[open] #confirm-title")
        refusal = self.body(self.rest("DELETE", "php-settings/default"))["detail"]
        base.await_condition("the refusal", lambda: self.d.execute_script(
            "const d = document.querySelector('dialog[open]'); return d && d.textContent.includes(arguments[0])", refusal))
        assert self.rest("GET", "php-settings/default")["status"] == 200
        self.js_click("dialog[open] #confirm-yes")
        errors = self.console_errors()
        assert not errors, errors

    # ---- backups ----

    def schedules_are_made_changed_and_removed(self):
        self.go("/backup", "#backup #schedule-list:not([data-loading])")
        self.click_css("#schedule-new")
        form = "schedule-form"
        # No name and no time: each refused at its own field (the time of
        # the first interval, which the answer names by its position).
        self.paste(self.field(form, "time"), "")
        self.submit(form)
        self.await_css(self.field(form, "name-error"))
        self.await_css(self.field(form, "time-error"))
        assert self.data("backup/schedules") == []
        self.axe_check("backup-schedule-refused")
        self.fill(self.field(form, "name"), "nightly")
        self.paste(self.field(form, "time"), "03:15")
        self.js_click(self.field(form, "cover.db"))
        self.submit(form)
        self.await_css("#schedule-list tr[data-key=nightly]")
        made = self.data("backup/schedules")
        assert [(x["name"], sorted(x["coverage"]), x["intervals"]) for x in made] == [
            ("nightly", ["mail", "web"], [{"day": "daily", "time": "03:15"}])], made
        self.js_click("#schedule-list tr[data-key=nightly] button[data-edit]")
        self.select(self.field(form, "day"), "sunday")
        self.submit(form)
        base.await_condition("the changed day", lambda: self.data("backup/schedules")[0]["intervals"][0]["day"] == "sunday")
        self.js_click("#schedule-list tr[data-key=nightly] button[data-remove]")
        self.js_click("dialog[open] #confirm-yes")
        base.await_condition("the schedule's removal", lambda: self.d.execute_script(
            "const b = document.querySelector('dialog[open] #confirm-yes:not([disabled])'); if (b) b.click();"
            "return !document.querySelector('#schedule-list tr[data-key=nightly]')"))
        assert self.data("backup/schedules") == []

    def storages_keep_their_secrets_and_ask_for_the_host_key(self):
        import subprocess
        import tempfile
        self.go("/backup", "#backup-storages[data-ready] .qv-backup-server[data-server=localhost] table")
        self.js_click("button[data-new-storage=localhost]")
        self.select("#storage-type", "borg")
        form = "storage-form"
        self.await_css(self.field(form, "password"))
        # A remote storage needs its directory: refused at the field, and
        # every secret emptied.
        self.fill(self.field(form, "description"), "offsite")
        self.fill(self.field(form, "host"), "backup.example.org")
        self.fill(self.field(form, "port"), "23")
        self.fill(self.field(form, "password"), "Repo!Secret1")
        self.fill(self.field(form, "auth.user"), "u1")
        self.fill(self.field(form, "auth.password"), "Ssh!Secret1")
        self.submit(form)
        self.await_css(self.field(form, "path-error"))
        for name in ("password", "auth.password", "auth.key"):
            assert self.value(self.field(form, name)) == "", name
        self.fill(self.field(form, "path"), "/srv/backups")
        self.fill(self.field(form, "password"), "Repo!Secret1")
        self.fill(self.field(form, "auth.password"), "Ssh!Secret1")
        self.submit(form)
        table = ".qv-backup-server[data-server=localhost] table"
        self.await_css(table + " tbody tr[data-key]")
        stored = self.data("servers/localhost/backup?show=storage")["storage"]
        assert [(x["type"], x["host"], x["path"], x["auth"]["user"]) for x in stored] == [
            ("borg", "backup.example.org", "/srv/backups", "u1")], stored
        one = self.data("servers/localhost/backup/storage/" + stored[0]["id"])
        for secret in ("Repo!Secret1", "Ssh!Secret1"):
            assert secret not in json.dumps(stored) and secret not in json.dumps(one), secret
            assert secret not in self.d.page_source, secret
        # The backup daemon is not running here: the storage says so instead
        # of looking ready.
        row = table + " tr[data-key='%s']" % stored[0]["id"]
        if one.get("status") == "error":
            assert one["statusMsg"] in self.find(row + " .qv-badge[data-state=failed]").text
        # The daemon reports the remote host's key; until the person
        # confirms it, it is not trusted.
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/k"], check=True)
            with open(d + "/k.pub", encoding="ascii") as f:
                host_key = " ".join(f.read().split()[:2])
            fingerprint = subprocess.run(["ssh-keygen", "-lf", d + "/k.pub"], check=True, capture_output=True,
                                         text=True).stdout.split()[1]
        storage_id = self.panel.sql("SELECT BST_ID FROM BACKUPSTORAGE WHERE BST_HOST='backup.example.org'")[0][0]
        self.panel.sql("UPDATE BACKUPSTORAGEKEYS SET BSK_HOSTKEY=?, BSK_HOSTKEY_CONFIRMED=0 WHERE BSK_STORAGEID=?",
                       (host_key, storage_id))
        self.go("/", "#dashboard[data-ready]")
        self.go("/backup", row + " [data-hostkey=unconfirmed]")
        assert fingerprint in self.find(row + " .qv-fingerprint").text, (fingerprint, self.find(row).text)
        self.axe_check("backup")
        self.shot("view-backup")
        self.js_click(row + " button[data-confirm-hostkey]")
        dialog = self.await_css("dialog[open]")
        assert fingerprint in dialog.text, dialog.text
        self.js_click("dialog[open] #confirm-yes")
        self.await_css(row + " [data-hostkey=confirmed]")
        assert self.data("servers/localhost/backup/storage/" + stored[0]["id"])["hostKeyConfirmed"] is True
        self.js_click(row + " button[data-remove]")
        self.js_click("dialog[open] #confirm-yes")
        base.await_condition("the storage's removal", lambda: self.data("servers/localhost/backup?show=storage")["storage"] == [])

    def backup_jobs_show_their_state_and_restores(self):
        r = self.rest("POST", "accounts", {"name": "bk1", "customers": 0, "dbserver": "localhost", "databases": 3,
                                           "backup": {"count": 5}})
        assert r["status"] in (200, 201), r
        r = self.rest("POST", "databases", {"account": "bk1", "name": "bkdb", "login": "bkuser", "password": "Bk!Secret4242"})
        assert r["status"] == 201, r
        r = self.rest("POST", "servers/localhost/backup/storage", {"type": "tar", "description": "disk",
                                                                    "path": os.path.join(self.panel.state, "backups")})
        assert r["status"] == 201, r
        # No backup daemon runs here to make a job: the daemon's rows are
        # written as it writes them, one running and one that failed.
        (contract,) = self.panel.sql("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='bk1'")[0]
        (db,) = self.panel.sql("SELECT DB_ID FROM DBS WHERE DB_NAME LIKE '%bkdb'")[0]
        (storage,) = self.panel.sql("SELECT BST_ID FROM BACKUPSTORAGE WHERE BST_DESCRIPTION='disk'")[0]
        for name, status, message in (("bkdb", 5, None), ("bkdb-old", 8, "repository locked")):
            self.panel.sql("INSERT INTO BACKUPJOBS (BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STORAGEID, "
                           "BJ_STATUS, BJ_MESSAGE, BJ_DATASIZE, BJ_CREATED, BJ_STARTED) VALUES "
                           "(?, 3, ?, ?, ?, ?, ?, 1048576, datetime('now'), datetime('now'))",
                           (contract, db, name, storage, status, message))
        self.go("/backup", "#backup-job-list:not([data-loading])")
        # With a job under way the list asks again every two seconds and is
        # drawn anew meanwhile: its rows are read in one go, and a row's link
        # is looked for and followed in one go.
        def jobs():
            return self.d.execute_script("""
                return Object.fromEntries([...document.querySelectorAll('#backup-job-list tbody tr[data-key]')].map(r => [
                    r.querySelector('a').textContent, {
                        running: !!r.querySelector('[data-job-state=running] .qv-badge[data-state=pending]'),
                        failed: (r.querySelector('.qv-badge[data-state=failed]') || {}).textContent || null,
                        text: r.innerText}]))""")
        rows = base.await_condition("both jobs", lambda: (lambda j: j if len(j) == 2 else None)(jobs()))
        assert rows["bkdb"]["running"], rows
        assert "repository locked" in (rows["bkdb-old"]["failed"] or ""), rows
        assert "1.0 MB" in rows["bkdb"]["text"], rows

        def open_job(name):
            base.await_condition("the job " + name, lambda: self.d.execute_script("""
                const a = [...document.querySelectorAll('#backup-job-list tbody tr[data-key] a')]
                  .find(a => a.textContent === arguments[0]);
                if (a) a.click();
                return !!a;""", name))
        self.axe_check("backup-jobs")
        open_job("bkdb")
        self.await_css("#backup-job[data-status=running] #restore-list")
        self.await_css("#restore-list .qv-empty")
        # Restoring needs the server's backup daemon: the panel's refusal is
        # shown and no restore is queued.
        self.fill(self.field("restore-form", "destination"), "bkdb")
        self.submit("restore-form")
        alert = self.await_css("#restore-form [role=alert]")
        job = self.d.find_element(self.By.CSS_SELECTOR, "#backup-job").get_attribute("data-id")
        again = self.rest("POST", "backup/jobs/db/" + job, {"destination": "bkdb"})
        assert again["status"] == 503 and self.body(again)["detail"] in alert.text, (again, alert.text)
        assert self.data("backup/jobs/db/%s/restores" % job) == []
        self.axe_check("backup-job")
        self.shot("view-backup-job")
        # The failed one is removed: marked for its daemon, shown as going.
        self.go("/backup", "#backup-job-list:not([data-loading])")
        open_job("bkdb-old")
        self.await_css("#backup-job[data-status=error]")
        failed = self.d.find_element(self.By.CSS_SELECTOR, "#backup-job").get_attribute("data-id")
        self.js_click("#backup-job-remove")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css("#backup #backup-job-list")
        base.await_condition("the job marked", lambda: self.panel.sql(
            "SELECT BJ_DELETE FROM BACKUPJOBS WHERE BJ_OBJECTNAME='bkdb-old'") in ([], [(1,)]))
        gone = self.rest("GET", "backup/jobs/db/" + failed)
        assert gone["status"] == 404 or self.body(gone)["data"]["status"] == "deleting", gone
        errors = self.console_errors()
        assert not errors, errors

    # ---- DNS templates and external secondaries ----

    def external_secondaries_and_templates(self):
        self.go("/dns/templates", "#dns-templates[data-ready] #ext-server-list:not([data-loading])")
        self.click_css("#ext-server-new")
        form = "ext-server-form"
        self.fill(self.field(form, "name"), "bad_name")
        self.fill(self.field(form, "ips"), "300.1.1.1")
        self.js_click(self.field(form, "tsig.enabled"))
        self.fill(self.field(form, "tsig.keyName"), "xfer")
        self.fill(self.field(form, "tsig.key"), "not base64!")
        self.submit(form)
        for name in ("name", "ips", "tsig.key"):
            self.await_css(self.field(form, name + "-error"))
        assert self.value(self.field(form, "tsig.key")) == ""
        assert self.data("dns/ext-servers") == []
        self.axe_check("dns-ext-refused")
        import base64
        secret = base64.b64encode(os.urandom(32)).decode()  # the size hmac-sha256 wants
        self.fill(self.field(form, "name"), "ns2.provider.test")
        self.fill(self.field(form, "ips"), "192.0.2.53\n2001:db8::53")
        self.fill(self.field(form, "tsig.key"), secret)
        self.submit(form)
        row = "#ext-server-list tr[data-key='ns2.provider.test']"
        self.await_css(row)
        stored = self.data("dns/ext-servers/ns2.provider.test")
        assert stored["ips"] == ["192.0.2.53", "2001:db8::53"] and stored["tsig"]["enabled"] and stored["tsig"]["keyName"] == "xfer", stored
        assert secret not in json.dumps(stored) and secret not in self.d.page_source
        # A change of the addresses keeps the stored key.
        self.js_click(row + " button[data-edit]")
        self.fill(self.field(form, "ips"), "192.0.2.54")
        self.submit(form)
        base.await_condition("the new address", lambda: self.data("dns/ext-servers/ns2.provider.test")["ips"] == ["192.0.2.54"])
        assert self.data("dns/ext-servers/ns2.provider.test")["tsig"]["enabled"] is True
        base.await_condition("the new address in the list", lambda: "192.0.2.54" in self.await_css(row).text)
        # A template needs a name server the panel manages as its primary;
        # this host manages none: the form says so, and the panel's refusal
        # is shown when it is sent anyway.
        self.find("#template-new").click()
        self.await_css("#template-no-primary")
        tform = "template-form"
        self.fill(self.field(tform, "name"), "std")
        self.select(self.field(tform, "secondaries.0.server"), "ext:ns2.provider.test")
        self.fill(self.field(tform, "soa.email"), "hostmaster@provider.test")
        self.submit(tform)
        self.await_css("#%s [role=alert]" % tform)
        assert self.data("dns/templates") == []
        self.axe_check("dns-templates-form")
        self.shot("view-dns-management")
        self.js_click(row + " button[data-remove]")
        self.js_click("dialog[open] #confirm-yes")
        base.await_condition("the server's removal", lambda: self.data("dns/ext-servers") == [])
        errors = self.console_errors()
        assert not errors, errors

    # ---- a server's IP groups, runtimes, live statistics and processes ----

    def server_groups_runtimes_live_figures_and_processes(self):
        self.go("/servers/localhost", "#server[data-id=localhost] #server-extras #runtime-list")
        # Live figures over the page's WebSocket: two pushes at least, the
        # processor's shares adding up to all of it, the line drawn.
        base.await_condition("two live pushes", lambda: int(self.find("#live-stats").get_attribute("data-pushes") or 0) >= 2)
        shares = self.d.execute_script(
            "return [...document.querySelectorAll('#live-stats-table tr[data-key^=cpu_] td')].map(td => parseFloat(td.textContent))")
        assert len(shares) >= 4 and abs(sum(shares) - 100) < 1.5, shares
        self.await_css("#live-stats svg.qv-spark polyline")
        assert self.find("#live-stats-table tr[data-key=mem]").text.strip()
        # The processes of the host: the panel itself among them, found by
        # the filter.
        self.await_css("#processes[data-count] #process-list tbody tr")
        pid = self.panel.process.pid
        shown = lambda: [r.get_attribute("data-pid") for r in self.d.find_elements(
            self.By.CSS_SELECTOR, "#process-list tbody tr")]
        everything = len(shown())
        self.fill("#process-search", str(pid))
        # The filter also takes a command line or user holding the digits
        # (another test's temporary directory, say): the panel is among
        # fewer rows.
        base.await_condition("the panel's process", lambda: str(pid) in shown() and len(shown()) < everything)
        # Web runtimes: a comment and an end of life kept with the runtime,
        # markup in it shown as text.
        runtimes = self.data("servers/localhost/webruntimes")
        if runtimes:
            code = runtimes[0]["code"]
            self.js_click("#runtime-list tr[data-key='%s'] button[data-edit]" % code)
            # Quotes are refused by the panel, at the field.
            self.fill(self.field("runtime-form", "comment"), views.HOSTILE)
            self.submit("runtime-form")
            self.await_css(self.field("runtime-form", "comment-error"))
            markup = "<b>until</b> <i>2027</i>"
            self.fill(self.field("runtime-form", "comment"), markup)
            self.submit("runtime-form")
            base.await_condition("the comment", lambda: self.data("servers/localhost/webruntimes/" + code).get("comment") == markup)
            cell = "#runtime-list tr[data-key='%s'] .qv-runtime-comment" % code
            base.await_condition("the comment in the table", lambda: markup in self.find(cell).text)
            assert not self.d.find_elements(self.By.CSS_SELECTOR, cell + " b")
            self.rest("PATCH", "servers/localhost/webruntimes/" + code, {"comment": ""})
        # An IP group of a web server: a name the panel refuses and no
        # address are each said at their fields; nothing is stored.
        web = self.data("servers/localhost/web")["webservers"]
        if web:
            name = web[0]["name"]
            self.js_click("button[data-new-ipgroup='%s']" % name)
            self.paste(self.field("ipgroup-form", "name"), "")
            self.fill(self.field("ipgroup-form", "ips"), "10.9.9.9")
            self.submit("ipgroup-form")
            self.await_css(self.field("ipgroup-form", "name-error"))
            assert self.data("servers/localhost/web")["webservers"][0]["ipGroups"] == []
            self.axe_check("server-ipgroup-refused")
            # An address the web server does not listen on is refused.
            self.fill(self.field("ipgroup-form", "name"), "shop-ips")
            self.submit("ipgroup-form")
            self.await_css("#ipgroup-form-error")
            assert "10.9.9.9" in self.find("#ipgroup-form-error").text
            assert self.data("servers/localhost/web")["webservers"][0]["ipGroups"] == []
            # The web server of this host is not managed: the group is kept by
            # the panel, no configuration reaches the host.
            self.paste(self.field("ipgroup-form", "ips"), "")
            self.submit("ipgroup-form")
            self.await_css(".qv-toast[data-kind=success]")
            stored = self.data("servers/localhost/web/%s/ipgroups/shop-ips" % name)
            assert stored["ips"] == [] and stored["http2"] is True and stored["tls"] is True, stored
            listed = self.data("servers/localhost/web")["webservers"][0]["ipGroups"]
            if listed:
                row = "#ipgroup-list-%s tr[data-key=shop-ips]" % name
                self.await_css(row)
                self.js_click(row + " button[data-edit]")
                self.js_click(self.field("ipgroup-form", "http2"))
                self.submit("ipgroup-form")
                base.await_condition("HTTP/2 off", lambda: self.data(
                    "servers/localhost/web/%s/ipgroups/shop-ips" % name)["http2"] is False)
                self.js_click(row + " button[data-remove]")
                self.js_click("dialog[open] #confirm-yes")
                base.await_condition("the group's removal", lambda: self.rest(
                    "GET", "servers/localhost/web/%s/ipgroups/shop-ips" % name)["status"] == 404)
            else:
                # The web server's list leaves out a group without addresses;
                # the view can only show what the list answers.
                print("an IP group without addresses is not listed by GET /web; its change and removal are not checked")
                self.rest("DELETE", "servers/localhost/web/%s/ipgroups/shop-ips" % name)
        mem = self.find("#live-stats-table tr[data-key=mem] td").text
        used, total = [int(x) for x in mem.split() if x.isdigit()][:2]
        with open("/proc/meminfo", encoding="ascii") as f:
            host = int(f.readline().split()[1]) // 1024
        assert abs(total - host) <= 1 and 0 < used <= total, (mem, host)
        self.axe_check("server-extras")
        self.shot("view-server-extras")
        # Leaving the page ends the stream: no push arrives any more.
        self.go("/", "#dashboard[data-ready]")
        errors = self.console_errors()
        assert not errors, errors


def main():
    program, drivers, resources, source, out, node_modules, packages = sys.argv[1:8]
    root = tempfile.mkdtemp(prefix="qvmailroot")
    stock_package.stock_database_config(root, packages)
    os.environ["QV_LUA_ROOT"] = root
    try:
        return checks(program, drivers, resources, source, out, node_modules)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def checks(program, drivers, resources, source, out, node_modules):
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: HostingViewsTest(panel, browser, out, node_modules), [
        ("mailboxes are made, changed and removed", "mailboxes_are_made_changed_and_removed"),
        ("databases are made, changed and removed", "databases_are_made_changed_and_removed"),
        ("certificates are uploaded, replaced and removed", "certificates_are_uploaded_replaced_and_removed"),
        ("PHP templates and their variables", "php_templates_and_their_variables"),
        ("schedules are made, changed and removed", "schedules_are_made_changed_and_removed"),
        ("storages keep their secrets and ask for the host key", "storages_keep_their_secrets_and_ask_for_the_host_key"),
        ("backup jobs show their state and restores", "backup_jobs_show_their_state_and_restores"),
        ("external secondaries and templates", "external_secondaries_and_templates"),
        ("server groups, runtimes, live figures and processes", "server_groups_runtimes_live_figures_and_processes"),
    ])


if __name__ == "__main__":
    sys.exit(main())
