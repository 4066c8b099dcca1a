#!/usr/bin/python3
"""A hosting provider's day in headless Chromium, from the browser alone.

provider_day_road.py <settings.json> <phase>

Run by the C++ road test (Web/ProviderDayBrowserRoad_test.cpp), which starts
the panel with its agent on a private root, Debian's Apache with PHP-FPM,
Postfix and Dovecot there and the suite's MariaDB as the host's database
server, hands those services to the panel through REST and checks the host
with the services' own clients between the phases. The settings name the
panel's address, the administrator's login, the customers, contracts,
domains and logins the road makes, the file the results go to, the output
directory and the build's node_modules (for axe-core).

  contract  as the administrator: a customer in the customers view, then
            its one contract with web space (the local server, PHP), mail
            and databases in the one creation form; acting as the
            customer's user, its domain with web and mail, a mailbox and a
            database with its login;
  limits    the contract's web space and mailbox limits raised in its own
            page; acting as the customer, one mailbox more than the old
            limit is made and one past the new limit is refused;
  reseller  a reseller plan in the plans view, a reseller with a contract
            on it; the reseller logs in and makes its customer with a
            contract holding web space and mail, and acting as that
            customer its domain and a mailbox;
  find      as the administrator, the reseller's customer's mailbox found
            in the mail view's list over the customer tree, opened as that
            customer's user, its password changed; the customer's events,
            on its reseller's page, name the administrator.

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_road  # noqa: E402
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402


class ProviderDay(mail_road.MailRoad):
    def __init__(self, settings, browser):
        # The mail road's steps work on one domain, which each step here
        # names itself.
        super().__init__(dict(settings, domain=""), browser)
        self.result = {}
        if os.path.exists(settings["result"]):
            with open(settings["result"], encoding="utf-8") as f:
                self.result = json.load(f)

    def save(self):
        with open(self.s["result"], "w", encoding="utf-8") as f:
            json.dump(self.result, f)

    def login_with(self, login, password):
        self.d.get(self.s["base"] + "/login")
        self.await_css("#login")
        self.fill("#login", login)
        self.fill("#password", password)
        self.find("#submit").click()
        self.await_css(self.DASHBOARD)

    def choose(self, css, value):
        from selenium.webdriver.support.ui import Select
        Select(self.await_css(css)).select_by_value(value)

    def refusal(self, form):
        return [e.text for e in self.d.find_elements(
            self.By.CSS_SELECTOR, "#%s-error, #%s .qv-field-error" % (form, form)) if e.text.strip()]

    # ---- the administrator's and the reseller's forms ----

    def customer_is_made(self, c):
        self.go("/customers", "#customers #customer-list:not([data-loading])")
        self.find("#customer-new").click()
        self.await_css("#customer-form")
        for field in ("id", "firstName", "lastName", "login", "password"):
            self.fill("#customer-form-" + field, c[field])
        self.shot("road-customer-new-" + c["id"])
        self.find("#customer-form button[type=submit]").click()
        base.await_condition("the customer " + c["id"] + " listed", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#customer-list tbody tr[data-key='%s']" % c["id"]) or self.refusal("customer-form"))
        assert not self.refusal("customer-form"), self.refusal("customer-form")

    def contract_is_made(self, number, name, limits, servers, plan=None):
        """One creation form: the contract's name and customer, its plan,
        the services' limits and, where the form asks, their servers."""
        self.go("/accounts", "#accounts #account-list:not([data-loading])")
        self.find("#account-new").click()
        self.await_css("#new-account #account-new-form")
        self.fill("#account-new-form-name", name)
        self.fill("#account-new-form-customer", number)
        if plan:
            plans = json.loads(self.rest("GET", "accounts?show=new")["body"])["data"]["templates"]
            self.choose("#account-new-form-templateId", [p["id"] for p in plans if p["name"] == plan][0])
        for field, value in limits:
            if field == "php":
                self.choose("#account-new-form-php", value)
            else:
                self.fill("#account-new-form-" + field, str(value))
        for field in servers:
            self.choose("#account-new-form-" + field, "localhost")
        self.axe_check("account-new-" + name)
        self.shot("road-account-new-" + number)
        self.find("#account-new-form button[type=submit]").click()
        base.await_condition("the contract's page", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#account[data-name='%s']" % name) or self.refusal("account-new-form"))
        assert not self.refusal("account-new-form"), self.refusal("account-new-form")
        self.await_css("#account-delivery[data-state='done']", 120)

    def act_as(self, number, login):
        self.go("/customers/" + number, "#customer #customer-user-list button[data-act='%s']" % login)
        self.leaving()
        self.find("#customer-user-list button[data-act='%s']" % login).click()
        self.await_new_page("#acting-bar")
        bar = self.await_text("#acting-bar")
        assert login in bar or "working as" in bar, bar

    def act_back(self):
        self.leaving()
        self.find("#acting-back").click()
        self.await_new_page("#dashboard")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#acting-bar")

    def domain_with_mail(self, account, domain):
        """The contract's domain with its web on the web space, and its
        mail switched on in the domain's page."""
        self.domain = domain
        self.go("/domains", "#domains #domain-new")
        self.find("#domain-new").click()
        self.await_css("#domain-new-form")
        self.fill("#domain-new-form-domain", domain)
        if self.find("#domain-new-form-account").get_attribute("value") != account:
            self.fill("#domain-new-form-account", account)
        self.find("#domain-new-form button[type=submit]").click()
        self.await_css("#domain[data-name='%s'] #domain-host-list tr[data-host='']" % domain, 60)
        switch = "#domain-host-list tr[data-host=''] button[data-mail-switch]"
        self.switch_mail_on(switch)

    def mailbox_made(self, local, password):
        form = self.new_mailbox(local, password, 50)
        self.js_click("#%s button[type=submit]" % form)
        # The form's answer first: a list loaded before the mailbox is
        # stored shows it only once something makes the list ask again.
        self.await_css(self.row(local))
        self.mailbox_done(local)

    def mailbox_refused(self, local, password):
        form = self.new_mailbox(local, password, 50)
        self.js_click("#%s button[type=submit]" % form)
        said = base.await_condition("the refusal of " + local, lambda: self.refusal(form), 60)
        self.axe_check("mailbox-refused")
        self.shot("road-mailbox-refused")
        self.go("/mail", "#mailbox-list:not([data-loading])")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, self.row(local)), "a refused mailbox is listed"
        return said

    def database_made(self, account, password):
        self.go("/databases", "#databases #database-new")
        self.find("#database-new").click()
        self.await_css("#database-form")
        if self.find("#database-form-account").tag_name == "select":
            self.choose("#database-form-account", account)
        else:
            self.fill("#database-form-account", account)
        self.fill("#database-form-name", "shop")
        self.fill("#database-form-login", "admin")
        self.fill("#database-form-password", password)
        self.find("#database-form button[type=submit]").click()
        base.await_condition("the form closed", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#database-form") or self.refusal("database-form"))
        assert not self.refusal("database-form"), self.refusal("database-form")
        self.list_settled("#database-list")
        link = base.await_condition("the new database listed", lambda: [
            a.get_attribute("href") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#database-list tbody a")
            if a.text.endswith("shop")])[0]
        db_path = urllib.parse.urlparse(link).path[len("/quintovale"):]
        self.database_page_ready(db_path)
        self.result.update(database=self.find("#database h1").text.strip(),
                           dbLogin=self.find("#database-login").text.strip())
        self.save()

    # ---- the phases ----

    def customer_with_one_contract(self):
        s = self.s
        c = s["customer"]
        self.login_as()
        self.customer_is_made(c)
        self.contract_is_made(c["id"], c["contract"], [
            ("webspace", 100), ("php", "FPM"), ("mailaddrs", 10), ("mailboxes", 1), ("mailquota", 500),
            ("databases", 2), ("extDomains", 1)], ["webserver", "mailserver", "dbserver"])
        self.shot("road-contract")
        self.act_as(c["id"], c["login"])
        self.domain_with_mail(c["contract"], c["domain"])
        self.mailbox_made("info", c["mailPassword"])
        self.database_made(c["contract"], c["dbPassword"])
        self.shot("road-customer-objects")
        self.act_back()

    def limits_are_raised(self):
        s = self.s
        c = s["customer"]
        self.login_as()
        self.go("/customers/" + c["id"], "#customer-account-list tr[data-key='%s'] a" % c["contract"])
        self.find("#customer-account-list tr[data-key='%s'] a" % c["contract"]).click()
        self.await_css("#account[data-name='%s'] #account-form" % c["contract"])
        assert self.find("#account-form-mailboxes").get_attribute("value") == "1"
        # The contract holds its servers: its page asks for none again.
        stored = json.loads(self.rest("GET", "customers/%s/accounts/%s" % (c["id"], c["contract"]))["body"])["data"]
        asked = [e.get_attribute("id") for e in self.d.find_elements(
            self.By.CSS_SELECTOR, "#account-form-webserver, #account-form-mailserver, #account-form-dbserver")]
        assert not asked, (asked, {k: stored.get(k) for k in ("webserver", "mailserver", "dbserver", "databases")})
        self.fill("#account-form-webspace", "200")
        self.fill("#account-form-mailboxes", "2")
        self.axe_check("account-limits")
        self.shot("road-account-limits")
        self.find("#account-form button[type=submit]").click()
        self.await_css(".qv-toast[data-kind=success]")
        assert not self.refusal("account-form"), self.refusal("account-form")
        self.await_css("#account-delivery[data-state='done']", 120)
        # The raised limits as the page reads them again.
        self.d.refresh()
        self.await_css("#account[data-name='%s'] #account-form" % c["contract"])
        assert self.find("#account-form-mailboxes").get_attribute("value") == "2"
        assert self.find("#account-form-webspace").get_attribute("value") == "200"
        self.act_as(c["id"], c["login"])
        self.domain = c["domain"]
        self.mailbox_made("second", c["mailPassword"])
        self.result["refused"] = self.mailbox_refused("third", c["mailPassword"])
        self.save()
        # The web space says whether its server enforces the new size.
        self.go("/webspace/" + urllib.parse.quote(c["contract"]), "#webspace [data-fact=webspace]")
        self.result["webspaceFact"] = self.await_text("#webspace [data-fact=webspace]")
        self.save()
        self.shot("road-webspace-limit")
        self.act_back()

    def reseller_and_its_customer(self):
        s = self.s
        r = s["reseller"]
        self.login_as()
        self.go("/templates", "#templates #plan-list:not([data-loading])")
        self.find("#plan-new").click()
        self.await_css("#new-plan #plan-new-form")
        self.fill("#plan-new-form-name", r["plan"])
        for field, value in (("customers", 5), ("webspace", 500), ("mailaddrs", 20), ("mailboxes", 10),
                             ("mailquota", 1000), ("users", 3), ("extDomains", 5)):
            self.fill("#plan-new-form-" + field, str(value))
        self.choose("#plan-new-form-php", "FPM")
        if not self.find("#plan-new-form-resaleable").is_selected():
            self.find("#plan-new-form-resaleable").click()
        self.axe_check("reseller-plan")
        self.shot("road-reseller-plan")
        self.find("#plan-new-form button[type=submit]").click()
        base.await_condition("the plan listed", lambda: [p for p in json.loads(self.rest(
            "GET", "accounts?show=new")["body"])["data"]["templates"] if p["name"] == r["plan"]] or
            self.refusal("plan-new-form"), 60)
        assert not self.refusal("plan-new-form"), self.refusal("plan-new-form")
        self.customer_is_made(r)
        self.contract_is_made(r["id"], r["contract"], [], ["webserver", "mailserver"], plan=r["plan"])
        self.log_out()

        c = s["resold"]
        self.login_with(r["login"], r["password"])
        self.customer_is_made(c)
        self.contract_is_made(c["id"], c["contract"], [("webspace", 100), ("php", "FPM"), ("mailaddrs", 5),
                                                       ("mailboxes", 2), ("mailquota", 200),
                                                       ("extDomains", 1)], [])
        self.act_as(c["id"], c["login"])
        self.domain_with_mail(c["contract"], c["domain"])
        self.mailbox_made("box", c["mailPassword"])
        self.shot("road-resold-objects")
        self.act_back()

    def mailbox_is_found_and_its_password_changed(self):
        s = self.s
        c = s["resold"]
        address = "box@" + c["domain"]
        self.login_as()
        self.go("/mail", "#mail #mailbox-list:not([data-loading])")
        row = "#mailbox-list tr[data-key='%s']" % address
        self.await_css(row)
        shown = self.find(row).text
        assert c["id"] in shown, shown
        self.axe_check("mail-customers")
        self.shot("road-mail-customers")
        link = self.find(row + " a")
        assert "as=" + urllib.parse.quote(c["login"]) in link.get_attribute("href"), link.get_attribute("href")
        link.click()
        self.await_css("#mailbox[data-address='%s'] #mailbox-edit" % address)
        acting = self.await_text("#acting-for")
        assert c["login"] in acting, acting
        self.fill("[id='mailbox-edit-password']", c["newPassword"])
        self.submit_edit()
        assert c["newPassword"] not in self.d.page_source
        self.axe_check("mailbox-as-customer")
        self.shot("road-mailbox-as-customer")
        # The change is booked to the customer's user, made by the
        # administrator, as the customer's events say; its page is its
        # reseller's, which the administrator opens acting as the reseller.
        self.act_as(s["reseller"]["id"], s["reseller"]["login"])
        self.go("/customers/" + c["id"], "#customer #customer-event-list:not([data-loading])")
        actor = "%s (by %s)" % (c["login"], self.s["login"])
        said = base.await_condition("the event naming the administrator", lambda: [
            r.text for r in self.d.find_elements(self.By.CSS_SELECTOR, "#customer-event-list tbody tr")
            if actor in r.text], 60)
        assert said, said
        self.axe_check("customer-events")
        self.shot("road-customer-events")
        self.act_back()
        self.result["changed"] = True
        self.save()
        errors = self.console_errors()
        assert not errors, errors


def steps(t, phase):
    t.check(*{
        "contract": ("a customer with one contract holding every service", t.customer_with_one_contract),
        "limits": ("the contract's limits are raised", t.limits_are_raised),
        "reseller": ("a reseller and its customer", t.reseller_and_its_customer),
        "find": ("the reseller's customer's mailbox is found and changed", t.mailbox_is_found_and_its_password_changed),
    }[phase])
    t.save()
    if not t.failures:
        t.check("the logout", t.log_out)


if __name__ == "__main__":
    sys.exit(road_base.run_road(ProviderDay, steps, first="contract"))
