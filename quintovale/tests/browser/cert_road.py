#!/usr/bin/python3
"""Certificates in headless Chromium, from the browser alone.

cert_road.py <settings.json> <phase>

Run by the C++ road test (Web/CertBrowserRoad_test.cpp), which starts the
panel with its agent on a private root, Debian's Apache there and Debian's
pebble as the certificate authority, and makes the administrator's contract
with its site through REST. The settings name the panel's address, the
login, the site's host, a name pebble refuses, a certificate with its key
and its renewal (made with openssl by the test), the output directory and
the build's node_modules (for axe-core). The phases, each a fresh browser:

account  the administrator registers a TLS account at pebble in the
         certificates view; the view then offers ordering;
order    (the agent held by the test) a certificate for the host is ordered;
         the list and its page show it pending, neither issued nor failed;
issued   (the agent running again) the list shows it issued with its expiry
         and its names, its page the issuer and the host it is served for;
         its automatic renewal is switched off;
refused  an order for the name pebble's policy refuses shows pebble's text
         as its failure;
upload   a certificate is uploaded with its key, listed with its name and
         expiry, replaced by its renewal (the expiry moves), and removed
         after the confirmation;
host     a new host of the site is made in the web space with the TLS
         product chosen by its name; its page says the certificate is being
         ordered, then issued; on a phone, in German, it says so in German.

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402

# The certificate rows of the list as the page shows them: name, names,
# state (data-cert-state), the state's text, the expiry's days left.
ROWS = """
return [...document.querySelectorAll('#cert-list tbody tr[data-key]')].map(r => {
  const cells = r.querySelectorAll('td');
  const state = r.querySelector('[data-cert-state]');
  const days = r.querySelector('[data-days]');
  return {key: r.dataset.key, name: cells[0].textContent.trim(), names: cells[1].textContent.trim(),
          issuer: cells[2].textContent.trim(), state: state ? state.dataset.certState : null,
          text: state ? state.textContent.trim() : '', days: days ? Number(days.dataset.days) : null};
});
"""


class Road(road_base.Road):
    # The dashboard waits for the server's facts, which the agent gives
    # (held in one phase): the page itself is enough.
    DASHBOARD = "#dashboard"

    def open_certificates(self):
        self.go("/certificates", "#certificates[data-ready] #cert-list:not([data-loading])")
        self.watch_csp()

    def rows(self):
        return self.d.execute_script(ROWS)

    def row(self, name):
        return next((r for r in self.rows() if r["name"] == name), None)

    def await_row(self, what, name, fits, seconds=60):
        try:
            return base.await_condition(what, lambda: (lambda r: r if r and fits(r) else None)(self.row(name)), seconds)
        except AssertionError:
            raise AssertionError((what, self.rows()))

    def type_into(self, element_id, text):
        # Ids of nested fields hold a dot; the element is found by its id.
        e = self.d.execute_script("return document.getElementById(arguments[0])", element_id)
        assert e is not None, element_id
        e.clear()
        e.send_keys(text)

    def tick(self, element_id):
        e = self.d.execute_script("return document.getElementById(arguments[0])", element_id)
        assert e is not None, element_id
        if not e.is_selected():
            e.click()

    def submit(self, form):
        self.find("#%s button[type=submit]" % form).click()

    def order(self, name):
        self.open_certificates()
        self.find("#cert-order").click()
        self.await_css("#tls-order")
        self.type_into("tls-order-newCsr.commonName", name)
        self.tick("tls-order-skipDnsCheck")
        self.axe_check("cert-order")
        self.shot("road-cert-order")
        self.submit("tls-order")
        # The form closes with the order taken; a refusal would stay in it.
        base.await_condition("the order taken", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "#tls-order"))

    def open_detail(self, name):
        link = base.await_condition("the link of " + name, lambda: next(
            (a for a in self.d.find_elements(self.By.CSS_SELECTOR, "#cert-list tbody tr[data-key] td:first-child a")
             if a.text.strip() == name), None))
        link.click()
        self.await_css("#certificate #cert-facts")

    # ---- the phases ----

    def account(self):
        self.login_as()
        self.open_certificates()
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#cert-order"), "ordering without an account"
        self.await_css("#cert-order-off")
        self.await_css("#tls-provider-list li[data-provider=pebble]")
        self.find("#tls-account-new").click()
        self.await_css("#tls-account-form")
        # The module's form: the terms (ticked by its default) and the
        # account's contact addresses.
        terms = self.d.execute_script("return document.getElementById('tls-account-form-params.termsOfServiceAgreed')")
        assert terms is not None and terms.get_attribute("type") == "checkbox", self.find("#tls-account-form").text
        assert terms.is_selected(), "the terms' default"
        self.type_into("tls-account-form-params.contact", "certs@%s" % self.s["host"])
        self.fill("#tls-account-form-comment", "road account")
        self.axe_check("cert-account")
        self.submit("tls-account-form")
        base.await_condition("the registered account", lambda: self.d.execute_script(
            "return [...document.querySelectorAll('#tls-account-list tbody tr[data-key]')]"
            ".some(r => r.textContent.includes('road account'))"), 60)
        self.await_css("#cert-order")
        cells = self.d.execute_script(
            "const r = [...document.querySelectorAll('#tls-account-list tbody tr[data-key]')]"
            ".find(r => r.textContent.includes('road account'));"
            "return [...r.querySelectorAll('td')].map(c => c.textContent.trim())")
        assert cells[0] == "pebble", cells
        self.shot("road-cert-account")

    def order_pending(self):
        self.login_as()
        self.order(self.s["host"])
        row = self.await_row("the order listed", self.s["host"], lambda r: r["state"] is not None)
        assert row["state"] == "pending", row
        self.axe_check("cert-pending")
        self.shot("road-cert-pending")
        # Its page: ordered, its job under way, nothing failed.
        self.open_detail(self.s["host"])
        state = self.await_text("#cert-state")
        assert self.d.find_elements(self.By.CSS_SELECTOR, "#cert-state [data-state=pending]"), state
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#cert-state [data-state=failed]"), state
        assert not self.find("#cert-expiry").text.strip(), "an expiry before the certificate"
        # Back in the list, it is still pending: the held agent keeps the
        # challenge from being published.
        self.open_certificates()
        row = self.row(self.s["host"])
        assert row and row["state"] == "pending", self.rows()
        assert not self.csp_refusals(), self.csp_refusals()

    def issued(self):
        self.login_as()
        self.open_certificates()
        # The list asks again by itself while the order is pending.
        row = self.await_row("the certificate issued", self.s["host"], lambda r: r["state"] == "issued", 150)
        assert "Pebble" in row["issuer"], row
        assert row["days"] is not None and row["days"] > 0, row
        assert self.s["host"] in row["names"].split(", "), row
        self.axe_check("cert-issued")
        self.shot("road-cert-issued")
        self.open_detail(self.s["host"])
        assert self.s["host"] in self.find("#cert-names").text, self.find("#cert-names").text
        assert self.find("#cert-expiry [data-days]"), "no expiry"
        # The host its web server serves it for.
        used = self.await_css("#cert-hosts[data-ready]").text
        assert used.split(", ") == [self.s["host"]], used
        assert "Pebble" in self.find("#cert-issuer").text, self.find("#cert-issuer").text
        self.await_css("#cert-state [data-cert-state=issued]")
        log = self.find("#cert-log-list").text
        assert log.strip(), "the certificate's log is empty"
        self.axe_check("cert-detail")
        self.shot("road-cert-detail")
        # Its automatic renewal, switched off in the page.
        assert self.find("#cert-renew").get_attribute("aria-checked") == "true"
        self.find("#cert-renew").click()
        base.await_condition("the renewal switched off", lambda: self.d.execute_script(
            "const b = document.querySelector('#cert-renew'); return b && b.getAttribute('aria-checked') === 'false'"))
        # The facts are those of the certificate read again after the change.
        try:
            base.await_condition("the renewal off in the facts", lambda: self.find("#cert-autorenew").text == "off")
        except AssertionError:
            raise AssertionError(self.find("#cert-autorenew").text)
        assert not self.csp_refusals(), self.csp_refusals()

    def refused(self):
        self.login_as()
        name = self.s["refused"]
        self.order(name)
        row = self.await_row("the refusal", name, lambda r: r["state"] == "error", 120)
        # Pebble's own words for a name its policy forbids.
        assert "forbidden by policy" in row["text"], row
        assert row["days"] is None, row
        self.open_detail(name)
        self.await_css("#cert-state [data-state=failed]")
        assert "forbidden by policy" in self.find("#cert-state").text, self.find("#cert-state").text
        self.axe_check("cert-refused")
        self.shot("road-cert-refused")

    def upload(self):
        self.login_as()
        self.open_certificates()
        up = self.s["upload"]
        self.find("#cert-upload").click()
        self.await_css("#tls-upload")
        self.fill("#tls-upload-comment", "road upload")
        self.fill("#tls-upload-cert", up["cert"])
        self.fill("#tls-upload-key", up["key"])
        self.axe_check("cert-upload")
        self.shot("road-cert-upload")
        self.submit("tls-upload")
        base.await_condition("the upload taken", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "#tls-upload"))
        row = self.await_row("the uploaded certificate", up["name"], lambda r: r["days"] is not None)
        assert 28 <= row["days"] <= 30 and row["state"] == "issued", row

        # Renewed by a new certificate for the same name and key of its own.
        self.open_detail(up["name"])
        assert self.find("#cert-comment").text == "road upload"
        self.find("#cert-replace").click()
        self.await_css("#tls-replace")
        self.fill("#tls-replace-cert", self.s["renewal"]["cert"])
        self.fill("#tls-replace-key", self.s["renewal"]["key"])
        self.submit("tls-replace")
        base.await_condition("the renewal shown", lambda: self.d.execute_script(
            "const e = document.querySelector('#cert-expiry [data-days]'); return e && Number(e.dataset.days) >= 88"))
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#tls-replace"), "the form stays open"
        self.shot("road-cert-replaced")

        assert self.await_css("#cert-hosts[data-ready]").text != up["name"], "served for a host of nobody's"
        self.find("#cert-remove").click()
        self.await_css("dialog[open] #confirm-yes")
        self.axe_check("cert-remove")
        self.shot("road-cert-remove")
        self.d.execute_script("arguments[0].click()", self.await_css("dialog[open] #confirm-yes:not([disabled])"))
        self.await_css("#certificates #cert-list:not([data-loading])")
        base.await_condition("the removal", lambda: self.row(up["name"]) is None)
        assert not self.csp_refusals(), self.csp_refusals()

    def open_hosts(self):
        self.go("/webspace/" + self.s["contract"] + "/subdomains",
                "#webspace[data-tab='subdomains'] #subdomain-list")

    def host_state(self, fqdn):
        """The host's certificate state on its page: (data-tls-state, text)."""
        self.open_hosts()
        # A page open already is closed first, so that it is read anew.
        self.d.execute_script("document.querySelectorAll('#subdomain-form-cancel').forEach(b => b.click())")
        base.await_condition("the host's page closed",
                             lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-form"))
        # The list's rows come with its answer, a while after the view.
        self.click_css("#subdomain-list button[data-edit='%s']" % fqdn)
        e = self.await_css("#subdomain-tls-state")
        return e.get_attribute("data-tls-state"), e.text.strip()

    def host(self):
        from selenium.webdriver.support.ui import Select
        self.login_as()
        fqdn = self.s["newHost"] + "." + self.s["host"]
        self.open_hosts()
        self.find("#subdomain-new").click()
        product = Select(self.await_css("#subdomain-new-form-tlsProduct"))
        # The products by their names; none chosen orders nothing.
        offered = [o.text for o in product.options]
        assert offered == ["No order", self.s["productName"]], offered
        assert product.first_selected_option.text == "No order", offered
        self.fill("#subdomain-new-form-host", self.s["newHost"])
        Select(self.find("#subdomain-new-form-domain")).select_by_value(self.s["host"])
        self.fill("#subdomain-new-form-target", "htdocs")
        product.select_by_visible_text(self.s["productName"])
        self.axe_check("host-tls-new")
        self.shot("road-host-tls-new")
        self.submit("subdomain-new-form")
        base.await_condition("the host made", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-new-form"))
        self.await_css("#subdomain-list tr[data-host='%s']" % fqdn)
        # Its page reads the order back: under way (or, on a quick
        # authority, already done), then issued, as a person looks again.
        # Under way it may also say what the order waits for (on a loaded
        # machine, the web server's taking of the contract's configuration).
        state, text = self.host_state(fqdn)
        assert state == "issued" or (state == "pending" and text.split(":")[0] == "Being ordered"), (state, text)
        assert self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-form-tlsProduct"), "no product to change to"
        self.axe_check("host-tls-state")
        self.shot("road-host-tls-state")
        seen = base.await_condition("the host's certificate issued", lambda: (
            lambda st: st if st[0] == "issued" else None)(self.host_state(fqdn)), 150)
        assert seen[1].startswith("Issued, valid until "), seen
        assert not self.csp_refusals(), self.csp_refusals()
        # On a phone, in German.
        self.log_out()
        self.phone()
        try:
            self.d.get(self.s["base"] + "/login?lang=de")
            self.await_css("#login")
            self.fill("#login", self.s["login"])
            self.fill("#password", self.s["password"])
            self.find("#submit").click()
            self.await_css(self.DASHBOARD)
            state, text = self.host_state(fqdn)
            assert state == "issued" and text.startswith("Ausgestellt, gültig bis "), (state, text)
            labels = self.d.execute_script(
                "return [...document.querySelectorAll('#subdomain-form label')].map(l => l.textContent.trim())")
            assert "Zertifikat bestellen über" in labels, labels
            Select(self.find("#subdomain-form-tlsProduct")).select_by_visible_text(self.s["productName"])
            self.fits("host-tls-phone")
            self.axe_check("host-tls-phone")
            self.shot("road-host-tls-phone-de")
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def steps(t, phase):
    t.check(phase, {"account": t.account, "order": t.order_pending, "issued": t.issued, "refused": t.refused,
                    "upload": t.upload, "host": t.host}[phase])
    t.check("the logout", t.log_out)
    errors = t.console_errors()
    if errors:
        print("console errors:", errors)
        t.failures.append("console")


if __name__ == "__main__":
    sys.exit(road_base.run_road(Road, steps, first="account"))
