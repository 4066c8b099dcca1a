#!/usr/bin/python3
"""The browser application as the administrator, a reseller and a customer.

webapp_roles_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it (webapp_browser_test.py). The
administrator follows the services of the panel's own host on the
dashboard while its agent goes away and comes back, creates hosting
accounts in the creation form, and through them a reseller; the reseller
makes a customer of its own. Each of the three logs in, finds the menu its
rights give, opens every view of it (screenshot and axe-core in each),
makes an API key, searches and logs out; the reseller and the customer
register a security key and log in with it alone; the administrator and
the reseller act as a customer's user and come back. Last, markup in every
name and comment a client can store is drawn as text in every view.
Nothing here reconfigures a service of the host: the contracts have no web
space, mail or databases, and the local agent is only restarted.
"""
import datetime
import json
import os
import re
import sys
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

RESELLER = {"number": "R500", "login": "rosa", "password": "a long secret 4 rosa", "contract": "rosa1"}
CUSTOMER = {"number": "C600", "login": "carl", "password": "a long secret 4 carl", "contract": "carl1"}

# The navigation's items and the pairs (module, permission) that show them,
# in the order the menu lists them; "any" of the pairs, or "all" of them.
MENU = [
    ("management", "dashboard", None),
    ("management", "settings", ("any", [(1, 8), (2, 10)])),
    ("management", "users", ("any", [(1, 6)])),
    ("management", "customers", ("any", [(1, 7)])),
    ("management", "newsletter", ("any", [(1, 7)])),
    ("management", "reports", ("any", [(1, 10)])),
    ("hosting", "accounts", None),
    ("hosting", "webspace", ("any", [(2, 3)])),
    ("hosting", "domains", ("any", [(2, 3), (2, 7), (2, 8)])),
    ("hosting", "databases", ("any", [(2, 6)])),
    ("hosting", "mail", ("any", [(2, 7)])),
    ("hosting", "templates", ("any", [(2, 2)])),
    ("hosting", "tlsCertificates", ("any", [(2, 12)])),
    ("hosting", "phpSettings", ("any", [(2, 13)])),
    ("servers", "servers", ("any", [(3, 1)])),
    ("servers", "backup", ("all", [(3, 1), (1, 8)])),
    ("servers", "dnsManagement", ("all", [(3, 1), (3, 8)])),
]
TOKENS = [("api", [(1, 2)]), ("password", [(1, 4)]), ("quintovale", [(1, 8)]), ("custom-links", [(6, 1)]),
          ("newsfeeds", [(1, 9)]), ("accounts", [(2, 10), (3, 3)]), ("servers", [(3, 3)]), ("customers", [(1, 7)])]

# What each role holds. The administrator of a new installation: every
# global right of the panel (custom menu links among them), plans, servers
# and their DNS templates, certificates and its own PHP template; the rights of a web space, mail,
# databases and zones come only with a contract that has them. A contract
# without a plan gives its customer the panel's login, its own password and
# language, the event log, and for the features it has: the REST API
# ("api"), users ("users" other than 1); a reseller contract ("customers")
# adds sub-customers, their contracts and plans, reselling, settings and
# reports.
CONTRACT = {(1, 1), (1, 3), (1, 4), (1, 5), (1, 2), (1, 6)}
RIGHTS = {
    "administrator": {(1, p) for p in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12)} | {(2, 1), (2, 2), (2, 10), (2, 12), (2, 13)}
    | {(3, p) for p in (1, 3, 8)} | {(6, 1)},
    "reseller": CONTRACT | {(2, 1), (2, 2), (2, 10), (1, 7), (1, 9), (1, 10)},
    "customer": CONTRACT,
}

HOSTILE = '<img src=x onerror="window.__qvHostile=1;alert(1);fetch(\'/qv-marker-img\')">'
HOSTILE_SCRIPT = "<script>window.__qvHostile=2;alert(2);fetch('/qv-marker-script')</script>"


def shown(rule, held):
    if rule is None:
        return True
    kind, pairs = rule
    return any(p in held for p in pairs) if kind == "any" else all(p in held for p in pairs)


def expected_menu(held):
    """The menu's groups and items for the rights held, in the menu's order."""
    groups = []
    for group, item, rule in MENU:
        if shown(rule, held):
            if not groups or groups[-1][0] != group:
                groups.append((group, []))
            groups[-1][1].append(item)
    return groups


def expected_tokens(held):
    return [token for token, pairs in TOKENS if any(p in held for p in pairs)]


class RolesTest(views.ViewsTest):
    # ---- helpers ----

    def login_as(self, login, password):
        self.d.get(self.panel.base + "/login")
        self.await_css("#login")
        self.fill("#login", login)
        self.fill("#password", password)
        self.find("#submit").click()
        self.await_css("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == login

    def drawn_menu(self):
        return self.d.execute_script("""
            return [...document.querySelectorAll('#nav .qv-nav-group')].map(g => [
                g.querySelector('h2').dataset.group || g.querySelector('h2').textContent.trim(),
                [...g.querySelectorAll('a')].map(a => a.dataset.item)]);""")

    def settle(self):
        """The view drawn with all of its data: nothing loading any more."""
        base.await_condition("the view's data", lambda: self.d.execute_script(
            "const m = document.querySelector('#content main');"
            "return !!m && !m.matches('[aria-busy=true]') && !document.querySelector("
            "'#content [data-loading], #content [aria-busy=true]')"))

    def open_every_view(self, role):
        """Every item of the menu, as a person clicks it, on a desktop's
        screen and on a phone's: its view (never the page for an unknown
        path), its screenshot and axe-core; on the phone every view fits
        the screen's width."""
        items = [a.get_attribute("data-item") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]
        # What the views ask the panel and it refuses for want of a right:
        # a view asks only for what its user may use. The page stays one
        # document from view to view, so one watch sees them all.
        self.d.execute_script("""
            window.__qvRefused = [];
            const plain = window.fetch;
            window.fetch = async (...args) => {
                const answer = await plain(...args);
                if (answer.status === 401 || answer.status === 403)
                    window.__qvRefused.push(answer.status + ' ' + String(args[0]).split('?')[0] + ' in '
                        + location.pathname);
                return answer;
            };""")
        try:
            for screen, width in (("", 1440), ("-phone", base.PHONE["width"])):
                self.phone() if screen else self.desk()
                if screen:
                    self.menu_by_keyboard()
                for item in items:
                    self.click_menu(item)
                    base.await_condition("the menu item %s active" % item, lambda: self.d.find_elements(
                        self.By.CSS_SELECTOR, "#nav a.active[data-item='%s']" % item))
                    self.settle()
                    assert not self.d.find_elements(self.By.CSS_SELECTOR, "#not-found"), (role, item)
                    self.walked("%s/%s%s" % (role, item, screen), width)
                for name, path in (("preferences", "/preferences"), ("apikeys", "/apikeys"), ("search", "/search")):
                    self.go(path, "#content main")
                    self.settle()
                    self.walked("%s/%s%s" % (role, name, screen), width)
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        refused = self.d.execute_script("return window.__qvRefused")
        assert refused == [], (role, sorted(set(refused)))
        errors = self.console_errors()
        assert not errors, (role, errors)

    def menu_by_keyboard(self):
        """The folded menu opens from its button by the keyboard onto its
        first item, the others follow in the tab order, and Escape folds it
        back onto the button."""
        from selenium.webdriver.common.keys import Keys
        toggle = self.find("#nav-toggle")
        self.d.execute_script("arguments[0].focus()", toggle)
        toggle.send_keys(Keys.ENTER)
        base.await_condition("the menu open", lambda: self.find("#nav").is_displayed())
        assert toggle.get_attribute("aria-expanded") == "true"
        items = [a.get_attribute("data-item") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]
        base.await_condition("the first item focused", lambda: self.d.switch_to.active_element.get_attribute(
            "data-item") == items[0])
        self.d.switch_to.active_element.send_keys(Keys.TAB)
        focused = self.d.switch_to.active_element
        assert focused.get_attribute("data-item") == items[1], focused.get_attribute("outerHTML")[:120]
        focused.send_keys(Keys.ESCAPE)
        base.await_condition("the menu folded", lambda: not self.find("#nav").is_displayed())
        assert self.d.switch_to.active_element == toggle
        assert toggle.get_attribute("aria-expanded") == "false"

    def walked(self, name, width):
        if width < 600:
            self.fits(name)
        self.axe_check(name)
        self.shot(name.replace("/", "-"))
        # The same view on a system in dark mode: its colours switch in
        # place, and every text keeps its contrast.
        self.dark(True)
        try:
            self.contrast_check(name + " (dark)")
            self.shot(name.replace("/", "-") + "-dark")
        finally:
            self.dark(False)

    def login_page_in_the_dark(self):
        """The login page, with the reason of an ended session on it, in dark
        mode on a desktop's screen and a phone's: every text keeps its
        contrast."""
        self.logout()
        try:
            self.dark(True)
            for width in (1440, base.PHONE["width"]):
                self.phone() if width < 600 else self.desk()
                self.d.get(self.panel.base + "/login?ended=administrator")
                self.await_css("#login")
                self.await_css("#session-ended")
                self.contrast_check("login page (dark, %d)" % width)
                self.axe_check("login page (dark, %d)" % width)
                self.shot("login-dark-%d" % width)
        finally:
            self.dark(False)
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.login(base.ADMIN_PASSWORD)

    def german_pages_hold_no_english(self):
        """The administrator in German, every view of the menu: no text of
        the page's own or of the server's is left in English."""
        self.logout()
        self.d.get(self.panel.base + "/login?lang=de")
        self.await_css("#login")
        left = {}
        if self.english_texts():
            left["login"] = self.english_texts()
        self.fill("#login", "admin")
        self.fill("#password", base.ADMIN_PASSWORD)
        self.find("#submit").click()
        self.await_css("#dashboard[data-ready]")
        assert self.d.execute_script("return document.documentElement.lang") == "de"
        items = [a.get_attribute("data-item") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]
        for item in items:
            self.click_menu(item)
            base.await_condition("the menu item %s active" % item, lambda: self.d.find_elements(
                self.By.CSS_SELECTOR, "#nav a.active[data-item='%s']" % item))
            self.settle()
            self.shot("de-" + item)
            if self.english_texts():
                left[item] = self.english_texts()
        for name, path in (("preferences", "/preferences"), ("apikeys", "/apikeys"), ("search", "/search"),
                           ("customer", "/customers/" + RESELLER["number"]),
                           # A refusal without a text of its own: the status's description.
                           ("no customer", "/customers/NOPE")):
            self.go(path, "#content main")
            self.settle()
            self.shot("de-" + name.replace(" ", "-"))
            if self.english_texts():
                left[name] = self.english_texts()
        self.logout()
        self.login(base.ADMIN_PASSWORD)
        assert not left, left

    def check_menu(self, role):
        held = RIGHTS[role]
        drawn = self.drawn_menu()
        assert drawn == [[g, items] for g, items in expected_menu(held)], (role, drawn, expected_menu(held))
        perm = self.d.execute_script("return window.$QV.perm")
        assert perm == expected_tokens(held), (role, perm, expected_tokens(held))
        # The page's menu is the endpoint's, which refreshes it.
        answer = self.d.execute_async_script(
            "const done = arguments[0]; fetch($QV.prefix + '/app/perm?id=' + $QV.id).then(r => r.json()).then(done)")
        assert answer["data"]["nav"] == self.d.execute_script("return window.$QV.nav"), role

    def make_key(self, role):
        self.go("/apikeys", "#apikeys #apikey-form")
        self.fill("#apikey-form-name", role + " key")
        self.find("#apikey-form button[type=submit]").click()
        secret = self.await_text("#apikey-value")
        # The key works for the REST API: the browser drew it, the panel
        # stored what it was given.
        status, _, body = self.panel.get("/api/v1/accounts", {"Authorization": "Bearer " + secret,
                                                              "Accept": "application/json"})
        assert status == 200, (role, status, body)
        self.go("/", "#dashboard[data-ready]")
        self.go("/apikeys", "#apikeys #apikey-list tr[data-key]")
        assert secret not in self.d.page_source and secret not in self.d.current_url

    def add_security_key(self, role, login, password):
        """A security key of Chromium's virtual authenticator registered on
        the dashboard; after a logout it logs the same user in alone."""
        if not getattr(self, "authenticator", None):
            self.d.execute_cdp_cmd("WebAuthn.enable", {"enableUI": False})
            self.authenticator = self.d.execute_cdp_cmd("WebAuthn.addVirtualAuthenticator", {"options": {
                "protocol": "ctap2", "transport": "usb", "hasResidentKey": True, "hasUserVerification": True,
                "isUserVerified": True, "automaticPresenceSimulation": True}})["authenticatorId"]
        self.go("/", "#dashboard[data-ready] #security-keys #key-form")
        self.await_css("#security-keys #no-keys")
        self.fill("#key-name", role + " key")
        self.fill("#key-password", password)
        self.find("#key-add").click()
        self.await_css("#key-list li[data-name='%s key']" % role)
        assert self.find("#key-password").get_attribute("value") == ""
        self.shot(role + "-security-key")
        self.logout()
        # Only this user's key is offered to the passkey login now: the
        # authenticator's other credentials belong to other users.
        for credential in self.d.execute_cdp_cmd("WebAuthn.getCredentials",
                                                 {"authenticatorId": self.authenticator})["credentials"]:
            if credential.get("userName") not in (None, "", login):
                self.d.execute_cdp_cmd("WebAuthn.removeCredential", {"authenticatorId": self.authenticator,
                                                                     "credentialId": credential["credentialId"]})
        self.d.get(self.panel.base + "/login")
        self.await_css("#passkey").click()
        self.await_css("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == login

    def search_for(self, text, expect):
        self.go("/search", "#search #search-text")
        self.fill("#search-text", text)
        self.find("#search form button[type=submit]").click()
        # The answer for this text: the matches of one before it are not.
        ready = "#search[data-ready][data-query='%s']" % text
        base.await_condition("the search's answer for " + text, lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, ready + " #search-results section, " + ready + " .qv-empty"))
        names = [li.get_attribute("data-name") for li in self.d.find_elements(
            self.By.CSS_SELECTOR, "#search-results li[data-name]")]
        assert expect in names, (text, expect, names)
        # A match opens its own view, with the contract's form (a contract
        # below the caller is read below its customer, not refused).
        self.find("#search-results li[data-name='%s'] a" % expect).click()
        self.await_css("#account[data-name='%s'] #account-form" % expect)

    def act_as_and_back(self, customer, login, own):
        self.go("/customers/" + customer, "#customer #customer-user-list button[data-act='%s']" % login)
        self.leaving()
        self.find("#customer-user-list button[data-act='%s']" % login).click()
        self.await_new_page("#acting-bar")
        self.await_css("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == login
        assert self.d.execute_script("return window.$QV.user.admin.login") == own
        # The acting user's menu, not the one who acts.
        self.check_menu("customer")
        self.shot("acting-as-" + login)
        self.axe_check("acting as " + login)
        self.leaving()
        self.find("#acting-back").click()
        self.await_new_page("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == own
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#acting-bar")

    def make_customer(self, number, login, password, first="Carl", last="Kunde"):
        contact = self.rest("POST", "contacts", {"type": "person", "firstName": first, "lastName": last,
                                                 "email": login + "@example.org", "countryCode": "DE"})
        assert contact["status"] in (200, 201), contact
        cid = json.loads(contact["body"])["data"]["id"]
        made = self.rest("POST", "customers", {"id": number, "contact": cid,
                                               "user": {"login": login, "password": password, "contact": cid}})
        assert made["status"] in (200, 201), made
        return cid

    def client_child(self):
        """The panel's agent process (the supervisor's child that is no
        HTTP server), found by the supervisor's children."""
        supervisor = self.panel.process.pid
        with open("/proc/%d/task/%d/children" % (supervisor, supervisor)) as f:
            children = [int(p) for p in f.read().split()]
        for pid in children:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if "client" in cmdline:
                return pid
        raise AssertionError("no agent among the panel's children %r" % children)

    # ---- the checks ----

    def dashboard_follows_the_services_of_the_servers(self):
        self.login(base.ADMIN_PASSWORD)
        self.d.execute_script("window.__qvSamePage = 1")
        row = "#dash-services .qv-dash-server[data-server=localhost]"
        base.await_condition("localhost connected on the dashboard", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, row + "[data-connected='1']"))
        self.await_css("#dash-services[data-ready] .qv-dash-server[data-server=localhost] tr[data-service]")
        # Every service of the host as its own route answers it. The card
        # follows the agent's reports while the test reads it: its rows are
        # read in one go.
        rows = self.d.execute_script("""
            return Object.fromEntries([...document.querySelectorAll(arguments[0] + ' tr[data-service]')].map(r => {
                const badge = r.querySelector('[data-managed]');
                return [r.dataset.service, {managed: badge ? badge.dataset.managed : null,
                    units: [...r.querySelectorAll('[data-unit]')].map(b => [b.dataset.unit, b.dataset.state]),
                    note: (r.querySelector('.qv-note') || {}).textContent || ''}];
            }))""", row)
        for key, path in (("smtp", "mail/smtp"), ("imap", "mail/imap"), ("ftp", "ftp"), ("dns", "dns")):
            assert key in rows, (key, sorted(rows))
            answer = self.rest("GET", "servers/localhost/" + path)
            if answer["status"] == 200:
                data = json.loads(answer["body"])["data"]
                managed = "1" if data.get("managed") is True else "0"
                assert rows[key]["managed"] == managed, (key, rows[key])
                units = sorted([u.get("unit") or u.get("name"), u.get("status")] for u in data.get("services") or [])
                drawn = sorted(rows[key]["units"])
                assert drawn == units, (key, drawn, units)
            else:
                assert rows[key]["managed"] is None and rows[key]["note"].strip(), (key, rows[key])
        web = json.loads(self.rest("GET", "servers/localhost/web")["body"])["data"]["webservers"]
        assert {"web-" + w["name"] for w in web} <= set(rows), (web, sorted(rows))
        self.axe_check("dashboard with services")
        self.d.execute_script("document.getElementById('dash-services').scrollIntoView()")
        self.shot("administrator-dashboard-services")
        # The agent goes away and comes back: the panel pushes both, and the
        # dashboard follows without being loaded again.
        agent = self.client_child()
        os.kill(agent, 2)
        base.await_condition("localhost shown as gone", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, row + "[data-connected='0']"), 60)
        self.shot("administrator-dashboard-agent-gone")
        base.await_condition("localhost shown as back", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, row + "[data-connected='1']"), 120)
        assert self.client_child() != agent
        assert self.d.execute_script("return window.__qvSamePage") == 1
        errors = self.console_errors()
        assert not errors, errors

    def the_dashboard_tells_of_its_server_in_the_persons_time(self):
        """The dashboard's server card speaks of the server, not of its
        object's fields, and its times are in the zone of the person's
        preferences rather than the browser's (UTC here)."""
        prefs = self.d.execute_async_script(
            "const done = arguments[0]; fetch($QV.prefix + '/app/preferences?show=timezones&id=' + $QV.id,"
            " {headers: {Accept: 'application/json'}}).then(r => r.json()).then(done)")["data"]
        before = prefs.get("timezone")

        def set_zone(zone):
            return self.d.execute_async_script("""
                const [zone, done] = arguments;
                fetch($QV.prefix + '/app/preferences?id=' + $QV.id, {method: 'PATCH', headers: {
                    'Content-Type': 'application/json', Accept: 'application/json'}, body: JSON.stringify({timezone: zone})})
                  .then(r => done(r.status));""", zone)
        # Chosen in the preferences' form, as a person does.
        self.go("/preferences", "#preferences #prefs-form")
        Select(self.find("#prefs-form-timezone")).select_by_value("Asia/Tokyo")
        self.find("#prefs-form button[type=submit]").click()
        self.await_css(".qv-toast[data-kind=success]")
        # A toast of an earlier step may still be shown: the stored zone is
        # what says the save is done.
        base.await_condition("the stored zone", lambda: self.d.execute_async_script(
            "const done = arguments[0]; fetch($QV.prefix + '/app/preferences?id=' + $QV.id,"
            " {headers: {Accept: 'application/json'}}).then(r => r.json()).then(done)")["data"]["timezone"] == "Asia/Tokyo")
        # The page brings the zone: the dashboard loaded anew.
        dashboard = self.panel.base + "/?id=" + urllib.parse.quote(self.session_id())
        try:
            self.d.get(dashboard)
            self.await_css("#dashboard[data-ready] #server dd")
            facts = dict(zip([e.text for e in self.d.find_elements(self.By.CSS_SELECTOR, "#server dt")],
                             [e.text for e in self.d.find_elements(self.By.CSS_SELECTOR, "#server dd")]))
            raw = [k for k in facts if re.fullmatch(r"[a-z]+([A-Z][a-z]*)+|[a-z]+[0-9]*", k)]
            assert not raw, facts
            server = self.d.execute_async_script(
                "const done = arguments[0]; fetch($QV.prefix + '/app/dashboard?id=' + $QV.id,"
                " {headers: {Accept: 'application/json'}}).then(r => r.json()).then(done)")["data"]["server"]
            since = datetime.datetime.fromisoformat(server["connectTs"].replace("Z", "+00:00"))
            there = since.astimezone(zoneinfo.ZoneInfo("Asia/Tokyo"))
            shown = facts["Connection"]
            # The hour as the language writes it: "2:43 PM" is 14:43.
            clock = re.search(r"(\d{1,2}):(\d{2})\s*([AP]M)?", shown)
            assert clock, shown
            hour = int(clock.group(1)) % 12 + (12 if clock.group(3) == "PM" else 0) if clock.group(3) \
                else int(clock.group(1))
            assert (hour, int(clock.group(2))) == (there.hour, there.minute), (shown, server["connectTs"])
            self.shot("administrator-dashboard-tokyo")
        finally:
            set_zone(before)
            self.d.get(dashboard)
            self.await_css("#dashboard[data-ready]")

    def hosting_account_is_created_in_its_form(self):
        self.go("/accounts", "#accounts #account-list:not([data-loading])")
        self.find("#account-new").click()
        form = json.loads(self.rest("GET", "accounts?show=new")["body"])
        self.await_css("#new-account #account-new-form, #new-account #account-new-error")
        if self.d.find_elements(self.By.CSS_SELECTOR, "#account-new-error"):
            # The form's choices were refused: the panel's text says why.
            raise AssertionError("the creation form's choices were refused: " +
                                 self.find("#account-new-error").text)
        # The proposed name, the caller's plans and the servers with web
        # service it may use are the choices of the form.
        assert self.find("#account-new-form-name").get_attribute("value") == form["data"]["name"], form
        plans = [o.get_attribute("value") for o in self.d.find_elements(
            self.By.CSS_SELECTOR, "#account-new-form-templateId option")]
        assert plans == [""] + [p["id"] for p in form["data"]["templates"]], (plans, form)
        # A web server is asked for once web space is granted, from the
        # servers with web service the caller may use.
        def servers():
            return [o.get_attribute("value") for o in self.d.find_elements(
                self.By.CSS_SELECTOR, "#account-new-form-webserver option")]
        assert servers() == [], (servers(), form)
        web = [s["id"] for s in form["data"]["servers"] if "web" in s["services"]]
        if self.d.find_elements(self.By.CSS_SELECTOR, "#account-new-form-webspace"):
            self.fill("#account-new-form-webspace", "10")
            # The form draws the server's field after the typed input.
            try:
                base.await_condition("the web servers offered", lambda: servers() == ([""] + web if web else []) or None)
            except AssertionError:
                raise AssertionError((servers(), form))
            self.fill("#account-new-form-webspace", "")
        self.axe_check("account form")
        self.shot("administrator-account-form")
        # A name the system could not take is refused at its field.
        self.fill("#account-new-form-name", "Bad Name!")
        self.find("#account-new-form button[type=submit]").click()
        error = self.await_css("#account-new-form-name-error")
        assert error.text.strip(), error
        assert self.rest("GET", "accounts/" + urllib.parse.quote("Bad Name!"))["status"] in (400, 404)
        self.axe_check("account form refused")
        # The reseller's contract, for a customer made through REST.
        self.make_customer(RESELLER["number"], RESELLER["login"], RESELLER["password"], "Rosa", "Reseller")
        self.fill("#account-new-form-name", RESELLER["contract"])
        self.fill("#account-new-form-customer", RESELLER["number"])
        self.fill("#account-new-form-customers", "10")
        self.fill("#account-new-form-users", "5")
        self.find("#account-new-form-api").click()
        self.fill("#account-new-form-comment", "reseller contract")
        self.find("#account-new-form button[type=submit]").click()
        self.await_css("#account[data-name='%s']" % RESELLER["contract"])
        made = json.loads(self.rest("GET", "customers/%s/accounts/%s" % (RESELLER["number"], RESELLER["contract"]))["body"])
        assert made["data"]["customers"] == 10 and made["data"]["api"] is True, made
        # A contract without web space, mail or databases has nothing for
        # an agent to do: it is done at once, not pending for ever.
        delivery = self.await_css("#account-delivery")
        assert delivery.get_attribute("data-state") == "done", delivery.get_attribute("data-state")
        assert made["data"]["pending"] is False, made
        self.axe_check("account created")
        self.shot("administrator-account-created")

    def administrator_views(self):
        self.go("/", "#dashboard[data-ready]")
        self.open_every_view("administrator")

    def reseller_makes_its_customer(self):
        self.logout()
        self.login_as(RESELLER["login"], RESELLER["password"])
        self.make_customer(CUSTOMER["number"], CUSTOMER["login"], CUSTOMER["password"])
        # The reseller's own creation form places the contract.
        self.go("/accounts", "#accounts #account-list:not([data-loading])")
        self.find("#account-new").click()
        self.await_css("#new-account #account-new-form")
        self.fill("#account-new-form-name", CUSTOMER["contract"])
        self.fill("#account-new-form-customer", CUSTOMER["number"])
        self.fill("#account-new-form-users", "2")
        self.find("#account-new-form-api").click()
        self.find("#account-new-form button[type=submit]").click()
        self.await_css("#account[data-name='%s']" % CUSTOMER["contract"])
        self.shot("reseller-account-created")
        answer = self.rest("GET", "customers/%s/accounts/%s" % (CUSTOMER["number"], CUSTOMER["contract"]))
        assert answer["status"] == 200, answer

    def change_the_customers_limit(self):
        """The customer's contract, found on the customer's page, gets
        another limit in its own form."""
        self.go("/customers/" + CUSTOMER["number"], "#customer-account-list tr[data-key='%s'] a" % CUSTOMER["contract"])
        self.list_settled("#customer-account-list")
        self.axe_check("reseller/customer page")
        self.shot("reseller-customer")
        self.find("#customer-account-list tr[data-key='%s'] a" % CUSTOMER["contract"]).click()
        self.await_css("#account[data-name='%s'] #account-form" % CUSTOMER["contract"])
        assert self.find("#account-delivery").get_attribute("data-state") == "done"
        path = "customers/%s/accounts/%s" % (CUSTOMER["number"], CUSTOMER["contract"])
        assert json.loads(self.rest("GET", path)["body"])["data"]["users"] == 2
        self.fill("#account-form-users", "3")
        self.find("#account-form button[type=submit]").click()
        base.await_condition("the changed limit", lambda: json.loads(self.rest("GET", path)["body"])["data"]["users"] == 3)
        self.await_css(".qv-toast[data-kind=success]")
        self.axe_check("reseller/customer's account")
        self.shot("reseller-customer-account")

    def menus_follow_the_rights_of_each_role(self):
        self.logout()
        for role, login, password in (("administrator", "admin", base.ADMIN_PASSWORD),
                                      ("reseller", RESELLER["login"], RESELLER["password"]),
                                      ("customer", CUSTOMER["login"], CUSTOMER["password"])):
            self.login_as(login, password)
            self.check_menu(role)
            self.logout()

    def reseller_day(self):
        self.login_as(RESELLER["login"], RESELLER["password"])
        self.open_every_view("reseller")
        self.act_as_and_back(CUSTOMER["number"], CUSTOMER["login"], RESELLER["login"])
        self.change_the_customers_limit()
        self.make_key("reseller")
        self.search_for(CUSTOMER["contract"], CUSTOMER["contract"])
        self.add_security_key("reseller", RESELLER["login"], RESELLER["password"])
        # Its own list of databases holds none: its contracts have none, and
        # its customers' databases come with the list over its customers.
        own = self.rest("GET", "databases")
        assert own["status"] == 200 and json.loads(own["body"])["count"] == 0, own
        # A right of its customer's contract is refused with the way a
        # person in the browser takes, not with a REST client's headers.
        refused = self.rest("GET", "webspace/" + CUSTOMER["contract"] + "/ftp")
        assert refused["status"] == 401, refused
        detail = json.loads(refused["body"])["detail"]
        assert "act as its user" in detail and "X-Customer-ID" not in detail, detail
        # Another reseller's or the provider's objects are not its own.
        assert self.rest("GET", "customers/" + RESELLER["number"])["status"] in (401, 403, 404)
        self.logout()

    def customer_day(self):
        self.login_as(CUSTOMER["login"], CUSTOMER["password"])
        self.open_every_view("customer")
        self.go("/accounts", "#account-list tr[data-key='%s']" % CUSTOMER["contract"])
        assert [r.get_attribute("data-key") for r in self.d.find_elements(
            self.By.CSS_SELECTOR, "#account-list tbody tr[data-key]")] == [CUSTOMER["contract"]]
        assert self.find("#account-list-count").text == "1 entry", self.find("#account-list-count").text
        self.make_key("customer")
        self.search_for(CUSTOMER["contract"], CUSTOMER["contract"])
        self.add_security_key("customer", CUSTOMER["login"], CUSTOMER["password"])
        # What the menu leaves out is refused by the panel too.
        for path in ("customers", "servers"):
            assert self.rest("GET", path)["status"] in (401, 403), path
        self.logout()

    def administrator_acts_as_the_resellers_user(self):
        self.act_as_and_back_as_reseller()
        self.make_key("administrator")
        self.search_for("reseller contract", RESELLER["contract"])

    def act_as_and_back_as_reseller(self):
        self.go("/customers/" + RESELLER["number"],
                "#customer #customer-user-list button[data-act='%s']" % RESELLER["login"])
        self.leaving()
        self.find("#customer-user-list button[data-act='%s']" % RESELLER["login"]).click()
        self.await_new_page("#acting-bar")
        self.await_css("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == RESELLER["login"]
        self.check_menu("reseller")
        self.leaving()
        self.find("#acting-back").click()
        self.await_new_page("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == "admin"
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#acting-bar")

    def markup_in_every_name_stays_text(self):
        self.login(base.ADMIN_PASSWORD)
        cid = json.loads(self.rest("POST", "contacts", {
            "type": "org", "company": HOSTILE, "firstName": HOSTILE_SCRIPT, "lastName": "Hostile " + HOSTILE,
            "email": "hostile@example.org", "countryCode": "DE"})["body"])["data"]["id"]
        made = self.rest("POST", "customers", {"id": "666", "contact": cid, "user": {
            "login": "hostile", "password": "a long secret 4 hostile", "contact": cid}})
        assert made["status"] in (200, 201), made
        made = self.rest("POST", "customers/666/accounts", {"name": "hostile1", "comment": HOSTILE, "customers": 0})
        assert made["status"] in (200, 201), made
        # A user of the administrator's own customer, with a contact of
        # markup in its names.
        own = json.loads(self.rest("POST", "contacts", {
            "type": "person", "firstName": HOSTILE, "lastName": HOSTILE_SCRIPT, "email": "h@example.org",
            "countryCode": "DE"})["body"])["data"]["id"]
        made = self.rest("POST", "users", {"login": "hostileuser", "contact": own,
                                           "password": "a long secret 4 hostileuser"})
        assert made["status"] in (200, 201), made
        made = self.rest("POST", "accounts", {"name": "hostdom", "comment": HOSTILE_SCRIPT, "customers": 0})
        assert made["status"] in (200, 201), made
        made = self.rest("POST", "domains", {"account": "hostdom", "domain": "hostile.test"})
        assert made["status"] == 201, made
        made = self.rest("PATCH", "domains/hostile.test", {"dns": {"rr": [
            {"host": "", "type": "TXT", "ttl": 300, "value": HOSTILE}, {"host": "w", "type": "TXT", "ttl": 300,
                                                                       "value": HOSTILE_SCRIPT}]}})
        assert made["status"] in (200, 204), made
        # An API key's name, typed in its view.
        self.go("/apikeys", "#apikeys #apikey-form")
        self.fill("#apikey-form-name", HOSTILE[:60])
        self.find("#apikey-form button[type=submit]").click()
        self.await_css("#apikey-value, #apikey-form [role=alert]")
        for path, ready, shows in (
                ("/", "#dashboard[data-ready]", None),
                ("/customers", "#customer-list tr[data-key='666']", "#customer-list tr[data-key='666']"),
                ("/customers/666", "#customer[data-id='666']", "#customer h1"),
                ("/accounts", "#account-list tr[data-key=hostdom]", None),
                ("/accounts/hostile1?customer=666", "#account[data-name=hostile1]", "#account-comment"),
                ("/accounts/hostdom", "#account[data-name=hostdom]", "#account-comment"),
                ("/users", "#user-list tr[data-key=hostileuser]", "#user-list tr[data-key=hostileuser]"),
                ("/apikeys", "#apikey-list", None),
                ("/search?q=host", "#search-results li", None),
                ("/preferences", "#preferences", None),
                ("/domains", "#domain-list tr[data-key='hostile.test']", None),
                ("/domains/hostile.test", "#domain[data-name='hostile.test'] #record-list tr[data-type=TXT]",
                 "#record-list"),
                ("/dns/templates", "#template-list", None),
                ("/servers", "#server-list tr[data-key=localhost]", None),
                ("/servers/localhost", "#server[data-ready]", None),
                ("/newsletter", "#newsletter[data-ready] #newsletter-form", None)):
            if "?" in path:
                view, query = path.split("?", 1)
                self.d.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'))",
                                      "/quintovale" + view + "?" + query + "&id=" + urllib.parse.quote(self.session_id()))
                self.await_css(ready)
            else:
                self.go(path, ready)
            self.settle()
            if shows:
                text = self.find(shows).text
                assert "<img src=x" in text or "<script>" in text, (path, text)
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#content img, #content script"), path
            assert self.d.execute_script("return window.__qvHostile") is None, path
            self.shot("hostile-" + (path.strip("/").replace("/", "-").split("?")[0] or "dashboard"))
        # No dialog opened and no marker request reached the panel.
        try:
            alert = self.d.switch_to.alert
            raise AssertionError("a dialog opened: " + alert.text)
        except base_no_alert():
            pass
        with open(os.path.join(self.panel.state, "log/access.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        assert "qv-marker" not in log, [line for line in log.splitlines() if "qv-marker" in line]
        errors = self.console_errors()
        assert not errors, errors


    def a_customers_contract_is_granted_more_from_the_list(self):
        """The administrator opens a customer's contract from the list of
        contracts and grants it a limit it did not hold: the form offers
        the administrator's choices, the save is the administrator's own,
        and the web space's tools open acting as the customer's user."""
        self.go("/accounts", "#account-list tr[data-key='%s'] a" % RESELLER["contract"])
        self.list_settled("#account-list")
        link = self.find("#account-list tr[data-key='%s'] a" % RESELLER["contract"])
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(link.get_attribute("href")).query)
        assert query.get("customer") == [RESELLER["number"]], query
        path = "customers/%s/accounts/%s" % (RESELLER["number"], RESELLER["contract"])
        assert json.loads(self.rest("GET", path)["body"])["data"].get("subdomains") in (None, 0)
        link.click()
        self.await_css("#account[data-name='%s'] #account-form-subdomains" % RESELLER["contract"])
        files = urllib.parse.parse_qs(urllib.parse.urlsplit(self.find("#account-files").get_attribute("href")).query)
        assert files.get("as") == [RESELLER["login"]], files
        self.fill("#account-form-subdomains", "4")
        self.find("#account-form button[type=submit]").click()
        self.await_css(".qv-toast[data-kind=success]")
        base.await_condition("the granted limit", lambda: json.loads(
            self.rest("GET", path)["body"])["data"].get("subdomains") == 4)
        self.axe_check("administrator/customer's account")
        self.shot("administrator-customer-account-granted")
        errors = self.console_errors()
        assert not errors, errors

    def a_customers_web_space_is_found_in_the_web_spaces(self):
        """The administrator's "Web spaces" holds the web spaces of the
        customers below it, each with its customer; one opens acting as
        the customer's user, its tabs stay with that user, and what they
        ask is answered (not refused as the administrator's own)."""
        self.go("/webspace", "#webspaces #webspace-list")
        self.list_settled("#webspace-list")
        row = self.await_css("#webspace-list tr[data-key='%s']" % RESELLER["contract"])
        assert RESELLER["number"] in row.text, row.text
        link = row.find_element(self.By.CSS_SELECTOR, "a")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(link.get_attribute("href")).query)
        assert query.get("as") == [RESELLER["login"]], query
        self.axe_check("administrator/web spaces")
        link.click()
        self.await_css("#webspace[data-name='%s'][data-tab=overview] #webspace-facts" % RESELLER["contract"])
        self.list_settled("#webspace-domains")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#webspace .qv-error, #webspace [role=alert]")
        cron = self.find("#webspace-tabs a[data-tab=cron]")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(cron.get_attribute("href")).query)
        assert query.get("as") == [RESELLER["login"]], query
        assert RESELLER["login"] in self.find("#acting-for").text
        # The tab asks as the customer's user too: what the contract lacks
        # is refused as for that user, with no word of acting for one.
        cron.click()
        self.await_css("#webspace[data-tab=cron] #cron-list:not([data-loading])")
        assert RESELLER["login"] in self.find("#acting-for").text
        refusals = [e.text for e in self.d.find_elements(self.By.CSS_SELECTOR, "#webspace .qv-error")]
        assert not any("customer" in text for text in refusals), refusals
        self.shot("administrator-customer-webspace")
        errors = self.console_errors()
        assert not errors, errors

def base_no_alert():
    from selenium.common.exceptions import NoAlertPresentException
    return NoAlertPresentException


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: RolesTest(panel, browser, out, node_modules), [
        ("the dashboard follows the services of the servers", "dashboard_follows_the_services_of_the_servers"),
        ("the dashboard tells of its server in the person's time",
         "the_dashboard_tells_of_its_server_in_the_persons_time"),
        ("a hosting account is created in its form", "hosting_account_is_created_in_its_form"),
        ("the administrator's views", "administrator_views"),
        ("the administrator acts as the reseller's user", "administrator_acts_as_the_resellers_user"),
        ("the login page in the dark", "login_page_in_the_dark"),
        ("German pages hold no English", "german_pages_hold_no_english"),
        ("the reseller makes its customer", "reseller_makes_its_customer"),
        ("the menus follow the rights of each role", "menus_follow_the_rights_of_each_role"),
        ("the reseller's day", "reseller_day"),
        ("the customer's day", "customer_day"),
        ("markup in every name stays text", "markup_in_every_name_stays_text"),
        ("a customer's contract is granted more from the list", "a_customers_contract_is_granted_more_from_the_list"),
        ("a customer's web space is found in the web spaces", "a_customers_web_space_is_found_in_the_web_spaces"),
    ])


if __name__ == "__main__":
    sys.exit(main())
