#!/usr/bin/python3
"""The browser application's views in headless Chromium, as a person works.

webapp_views_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it (see webapp_browser_test.py, whose
panel and browser helpers this uses). The administrator logs in, creates a
customer through the form, finds it by search, opens it, acts as its user
and comes back, makes an API key, removes the customer; names full of
markup are shown as text; axe-core (from the build's locked npm libraries)
checks every view for serious and critical faults. A screenshot of every
view is kept in the output directory. Exit status 77 only when Chromium
cannot be started.
"""
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402

HOSTILE = '<img src=x onerror="window.__qvHostile=1">'
HOSTILE_SCRIPT = '<script>window.__qvHostile=2</script>'


class ViewsTest(base.BrowserTest):
    def __init__(self, panel, browser, out, node_modules):
        super().__init__(panel, browser, out)
        with open(os.path.join(node_modules, "axe-core/axe.min.js"), encoding="utf-8") as f:
            self.axe = f.read()

    # ---- helpers ----

    def go(self, path, ready_css):
        """Follows the menu or a link the way a person does: within the page."""
        self.d.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'))",
                              "/quintovale" + path + "?id=" + urllib.parse.quote(self.session_id()))
        return self.await_css(ready_css)

    def session_id(self):
        return self.d.execute_script("return window.$QV.id")

    def click_menu(self, item):
        """A phone's menu is folded behind its button: a person opens it
        first, and following an item folds it again."""
        toggle = self.find("#nav-toggle")
        folded = toggle.is_displayed()
        if folded:
            assert toggle.get_attribute("aria-expanded") == "false", item
            toggle.click()
        self.find("#nav a[data-item='%s']" % item).click()
        if folded:
            base.await_condition("the menu folded after " + item, lambda: not self.find("#nav").is_displayed()
                                 and self.find("#nav-toggle").get_attribute("aria-expanded") == "false")

    def list_settled(self, css):
        base.await_condition("the list " + css, lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, css + ":not([data-loading])"))

    def rest(self, method, path, body=None):
        """A REST call from the page, with the browser's own session."""
        return self.d.execute_async_script("""
            const [method, path, body, done] = arguments;
            fetch($QV.prefix + '/api/v1/' + path + (path.includes('?') ? '&' : '?') + 'id=' + $QV.id,
                  {method, headers: {'Content-Type': 'application/json', Accept: 'application/json'},
                   body: body === null ? undefined : JSON.stringify(body)})
              .then(async r => done({status: r.status, body: await r.text()}));
        """, method, path, body)

    def await_local_agent(self, *services):
        """The panel's own agent logs in a while after the panel answers (on a
        loaded machine, seconds later): until then a contract on this host
        is refused as on a server that is offline. Its services (a route
        below servers/localhost, such as "mail/smtp") are known once its
        report after the login has been read."""
        def reported():
            answer = self.rest("GET", "servers/localhost")
            if answer["status"] != 200 or json.loads(answer["body"])["data"].get("connected") is not True:
                return False
            return all(self.rest("GET", "servers/localhost/" + s)["status"] == 200 for s in services)
        base.await_condition("the local agent's login and report", reported, 120)

    def contact_count(self):
        answer = self.rest("GET", "contacts")
        assert answer["status"] == 200, answer
        return json.loads(answer["body"])["count"]

    def load_axe(self):
        # Within the application the page stays the same document from view
        # to view: axe-core (half a megabyte through the driver, parsed and
        # compiled each time) is put in once per document, not once per check.
        if not self.d.execute_script("return !!(window.axe && window.axe.run)"):
            self.d.execute_script(self.axe)

    def axe_check(self, name):
        self.load_axe()
        result = self.d.execute_async_script(
            "const done = arguments[0]; axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations))")
        bad = [(v["id"], v["impact"], [n["target"] for n in v["nodes"]][:3]) for v in result
               if v.get("impact") in ("serious", "critical")]
        assert not bad, (name, bad)

    def dark(self, on):
        """The page as a system in dark mode shows it (prefers-color-scheme)."""
        self.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark" if on else "light"}]})

    def contrast_check(self, name):
        """axe-core's colour-contrast rule alone, of any impact."""
        self.load_axe()
        result = self.d.execute_async_script(
            "const done = arguments[0]; axe.run(document, {runOnly: ['color-contrast'], resultTypes: ['violations']})"
            ".then(r => done(r.violations))")
        bad = [(n["target"], n.get("any", [{}])[0].get("message", "")[:160]) for v in result for n in v["nodes"]][:5]
        assert not bad, (name, bad)

    def phone(self):
        """The page as a phone shows it: 390 CSS pixels wide at three device
        pixels each, touch-driven, media queries included. Headless Chromium
        keeps its window at least 500 pixels wide, so a window made smaller
        would be measured at that: the viewport is set through DevTools and
        the width it got is asserted."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", base.PHONE)
        # A document without a viewport of its own (the browser's blank
        # first page) is laid out 980 pixels wide, as on any phone; the
        # panel's pages name theirs.
        got = self.d.execute_script("""
            const own = !!document.querySelector('meta[name=viewport]');
            return [screen.width, devicePixelRatio, own ? document.documentElement.clientWidth : screen.width,
                    own ? matchMedia('(max-width: 390px)').matches : true];""")
        assert got == [base.PHONE["width"], base.PHONE["deviceScaleFactor"], base.PHONE["width"], True], got

    def desk(self, width=1440, height=900):
        """The page as a desk's screen of this size shows it."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def overflowing(self):
        """The page's width beside the viewport's, and the elements that
        reach past its right edge, widest first. What a scrolling box (a
        wide table in its card) holds is that box's business, not the
        page's, and so is a hidden label of one pixel. A phone widens its
        layout viewport to a page wider than its screen and shows it
        zoomed out, hence the inner width as well."""
        return self.d.execute_script("""
            const vw = document.documentElement.clientWidth;
            const scrolls = e => { for (let a = e.parentElement; a && a !== document.body; a = a.parentElement)
                if (getComputedStyle(a).overflowX !== 'visible') return true; return false; };
            const name = e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '')
                + (e.classList.length ? '.' + [...e.classList].join('.') : '');
            const wide = [];
            for (const e of document.body.querySelectorAll('*')) {
                const r = e.getBoundingClientRect();
                if (r.width <= 1 || r.right <= vw + 0.5 || scrolls(e)) continue;
                wide.push([Math.round(r.right), name(e), (e.textContent || '').trim().slice(0, 60)]);
            }
            wide.sort((a, b) => b[0] - a[0]);
            return {page: document.documentElement.scrollWidth, viewport: vw, inner: window.innerWidth,
                    screen: screen.width, wide: wide.slice(0, 5)};""")

    def fits(self, name):
        seen = self.overflowing()
        assert seen["page"] <= seen["viewport"] and not seen["wide"], (name, seen)
        if seen["screen"] == base.PHONE["width"]:
            assert seen["inner"] == base.PHONE["width"], (name, seen)
            self.rows_act_on_screen(name)

    def rows_act_on_screen(self, name):
        """On a phone every control of every row of a list (its actions, its
        links) lies within the screen as the page draws it, before anything
        is scrolled sideways, and is what a finger on its middle touches: a
        list that scrolls in its card would hide it behind the card's edge.
        The page is scrolled only up and down to bring each row into view;
        a toast, which goes by itself, is set aside while it is looked at."""
        missed = self.d.execute_script("""
            const vw = document.documentElement.clientWidth;
            const name = e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '')
                + [...e.attributes].filter(a => a.name.startsWith('data-')).map(a => '[' + a.name + '=' + a.value + ']').join('')
                + ' ' + (e.textContent || e.getAttribute('aria-label') || '').trim().slice(0, 30);
            const sideways = e => { for (let a = e.parentElement; a; a = a.parentElement) if (a.scrollLeft) return true; return false; };
            const missed = [];
            const toasts = document.querySelector('.qv-toasts');
            if (toasts) toasts.style.visibility = 'hidden';
            const controls = document.querySelectorAll(
                'table tbody tr :is(button, a[href], input:not([type=hidden]), select, textarea)');
            // What an open modal dialog (a removal's question) leaves
            // beneath it waits for the answer: only the dialog is at hand.
            const modal = document.querySelector('dialog:modal');
            for (const e of controls) {
                if (!e.getClientRects().length || getComputedStyle(e).visibility !== 'visible'
                    || e.closest('.qv-visually-hidden') || (modal && !modal.contains(e))) continue;
                let r = e.getBoundingClientRect();
                if (r.left < 0 || r.right > vw + 0.5 || sideways(e)) { missed.push([name(e), Math.round(r.left), Math.round(r.right)]); continue; }
                window.scrollTo(0, window.scrollY + r.top - innerHeight / 2);
                r = e.getBoundingClientRect();
                const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                if (!hit || !(hit === e || e.contains(hit)))
                    missed.push([name(e), Math.round(r.left), Math.round(r.right),
                                 hit ? hit.tagName.toLowerCase() + '.' + hit.className : null]);
            }
            window.scrollTo(0, 0);
            if (toasts) toasts.style.visibility = '';
            return {viewport: vw, controls: controls.length, missed: missed.slice(0, 8)};""")
        assert not missed["missed"], (name, missed)

    def on_screen(self, css):
        """Each element of css lies within the screen's width, is the one a
        finger on its middle touches (nothing drawn over it) and shows its
        icons (an icon the font lacks draws nothing: a button of nothing)."""
        found = self.d.execute_script("""
            return [...document.querySelectorAll(arguments[0])].map(e => {
                e.scrollIntoView({block: 'center', behavior: 'instant'});
                const r = e.getBoundingClientRect();
                const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                const touched = !!hit && (hit === e || e.contains(hit));
                const blank = [...e.querySelectorAll('.mdi')].filter(i =>
                    ['none', 'normal', '""'].includes(getComputedStyle(i, '::before').content)).map(i => i.className);
                return [Math.round(r.left), Math.round(r.right), touched,
                        touched || !hit ? null : hit.tagName.toLowerCase() + '.' + hit.className, blank];
            });""", css)
        width = self.d.execute_script("return document.documentElement.clientWidth")
        assert found and all(left >= 0 and right <= width and hit and not blank
                             for left, right, hit, _, blank in found), (css, width, found)

    def english_texts(self):
        """The texts of the page that read as English: words German does
        not have. What is marked as being in another language (an agent's
        own answer, quoted as it came) and code are the data they are."""
        return self.d.execute_script("""
            const english = /\\b(the|and|of|is|are|not|with|this|has|have|your|you|cannot|nothing|yet|here|been|from|for|to|entries|entry|change|remove|add|new|save|none|never|added|edited|deleted|removed|created|changed|enabled|disabled|modified|failed|requested|found|could|invalid|unknown|missing|denied|permitted|allowed|required)\\b/i;
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            const found = [];
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
                const e = n.parentElement;
                const text = n.textContent.trim();
                if (!text || !e || !e.getClientRects().length || e.closest('code, pre, .qv-mono, script, style, option'))
                    continue;
                const marked = e.closest('[lang]');
                if (marked && marked !== document.documentElement && marked.lang !== 'de') continue;
                if (english.test(text)) found.push(text.slice(0, 80));
            }
            const labels = [...document.querySelectorAll('[aria-label], [title], [placeholder]')].flatMap(e =>
                ['aria-label', 'title', 'placeholder'].map(a => e.getAttribute(a)).filter(v => v && english.test(v)));
            return [...new Set(found.concat(labels))];""")

    def view(self, name, path, ready_css):
        self.go(path, ready_css)
        self.axe_check(name)
        self.shot("view-" + name)

    # ---- the checks ----

    def menu_draws_the_pages_navigation(self):
        self.login(base.ADMIN_PASSWORD)
        qv = self.d.execute_script("return window.$QV")
        items = [e.get_attribute("data-item") for e in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]
        assert items == [i["title"] for g in qv["nav"] for i in g["items"]], items
        # Every title is a catalogue key: no menu text is the bare key.
        texts = [e.text.strip() for e in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]
        assert all(t and t != i for t, i in zip(texts, items)), list(zip(texts, items))
        # A menu item is followed within the page: the page data stays.
        self.d.execute_script("window.__qvSamePage = 1")
        self.click_menu("customers")
        self.await_css("#customers #customer-list")
        assert self.d.execute_script("return window.__qvSamePage") == 1
        assert "/quintovale/customers?id=" in self.d.current_url, self.d.current_url
        self.d.back()
        self.await_css("#dashboard[data-ready]")

    def customer_is_created_found_opened_and_removed(self):
        self.go("/customers", "#customers #customer-list")
        self.list_settled("#customer-list")
        self.find("#customer-new").click()
        number = self.await_css("#customer-form-id")
        base.await_condition("the next free number", lambda: number.get_attribute("value"))
        # A refusal is shown at its field, and the password is not kept.
        self.fill("#customer-form-firstName", "Nina")
        self.fill("#customer-form-lastName", "Nord")
        # A login sshd or a mail server would choke on is refused.
        contacts = self.contact_count()
        self.fill("#customer-form-login", "nord; rm")
        self.fill("#customer-form-password", "a long secret 4 nord")
        self.find("#customer-form button[type=submit]").click()
        self.await_css("#customer-form [role=alert]")
        assert self.find("#customer-form-password").get_attribute("value") == ""
        # The contact made for the refused customer went with it.
        base.await_condition("the contacts as before", lambda: self.contact_count() == contacts)
        self.fill("#customer-form-company", "Nord Hosting")
        self.fill("#customer-form-login", "nord")
        self.fill("#customer-form-password", "a long secret 4 nord")
        self.find("#customer-form button[type=submit]").click()
        self.await_css(".qv-toast[data-kind=success]")
        self.list_settled("#customer-list")
        self.await_css("#customer-list tr[data-key]")
        self.fill("#customer-list-search", "Nord Host")
        base.await_condition("the search's answer", lambda: self.find("#customer-list").get_attribute("data-count") == "1"
                             and not self.d.find_elements(self.By.CSS_SELECTOR, "#customer-list[data-loading]"))
        self.fill("#customer-list-search", "no such customer at all")
        base.await_condition("an empty answer", lambda: self.find("#customer-list").get_attribute("data-count") == "0")
        self.fill("#customer-list-search", "Nord")
        base.await_condition("the customer again", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#customer-list tbody a"))
        self.find("#customer-list tbody a").click()
        self.await_css("#customer #customer-user-list tr[data-login=nord]")
        self.axe_check("customer")
        self.shot("view-customer")

    def acting_as_a_user_without_the_panels_right(self):
        # A new customer's user holds no right until a contract gives it
        # one: acting as it is refused in the view, and the tab keeps the
        # administrator's session instead of ending on the login page.
        own = self.session_id()
        self.find("#customer-user-list button[data-act=nord]").click()
        toast = self.await_css(".qv-toast[data-kind=error]")
        assert "nord" in toast.text, toast.text
        assert self.session_id() == own
        assert "/login" not in self.d.current_url
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#acting-bar")
        # The refused session was ended: nothing was left open for it.
        assert self.d.execute_script("return sessionStorage.getItem('qv.returnTo')") is None

    def api_key_is_shown_once(self):
        self.go("/apikeys", "#apikeys #apikey-form")
        self.fill("#apikey-form-name", "deploy")
        self.find("#apikey-form button[type=submit]").click()
        secret = self.await_text("#apikey-value")
        assert len(secret) >= 16, secret
        self.axe_check("apikeys")
        self.shot("view-apikeys")
        self.go("/", "#dashboard[data-ready]")
        self.go("/apikeys", "#apikeys #apikey-list tr[data-key]")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#apikey-value")
        assert secret not in self.d.page_source
        # Nothing of it went into the address or the history.
        assert secret not in self.d.current_url

    def customer_removal_is_confirmed(self):
        self.go("/customers", "#customers #customer-list")
        self.list_settled("#customer-list")
        self.find("#customer-list button[data-remove]").click()
        self.await_css("dialog[open] #confirm-yes")
        self.axe_check("confirm")
        self.click_css("dialog[open] #confirm-yes:not([disabled])")
        self.await_css(".qv-toast[data-kind=success]")
        base.await_condition("the empty list", lambda: self.find("#customer-list").get_attribute("data-count") == "0")

    def markup_in_names_stays_text(self):
        contact = self.rest("POST", "contacts", {"type": "org", "company": HOSTILE, "firstName": HOSTILE_SCRIPT,
                                                 "lastName": "Hostile", "countryCode": "DE"})
        assert contact["status"] in (200, 201), contact
        cid = json.loads(contact["body"])["data"]["id"]
        made = self.rest("POST", "customers", {"id": "666", "contact": cid,
                                               "user": {"login": "hostile", "password": "a long secret 4 hostile",
                                                        "contact": cid}})
        assert made["status"] in (200, 201), made
        for path, ready in (("/customers", "#customer-list tr[data-key='666']"),
                            ("/customers/666", "#customer[data-id='666']"),
                            ("/users", "#user-list tr[data-key]"),
                            ("/search", "#search")):
            self.go(path, ready)
        self.go("/customers", "#customer-list tr[data-key='666']")
        assert HOSTILE in self.find("#customer-list tr[data-key='666']").text
        assert self.d.execute_script("return window.__qvHostile") is None
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#customer-list img")
        self.rest("DELETE", "customers/666")

    def every_view_passes_axe(self):
        for name, path, ready in (("dashboard", "/", "#dashboard[data-ready]"),
                                  ("customers", "/customers", "#customer-list:not([data-loading])"),
                                  ("accounts", "/accounts", "#account-list:not([data-loading])"),
                                  ("users", "/users", "#user-list:not([data-loading])"),
                                  ("search", "/search", "#search"),
                                  ("preferences", "/preferences", "#preferences #prefs-form"),
                                  ("newsletter", "/newsletter", "#newsletter[data-ready] #newsletter-form"),
                                  ("not-found", "/no/such/view", "#not-found")):
            self.view(name, path, ready)
        errors = self.console_errors()
        assert not errors, errors

    def user_is_created_locked_and_removed(self):
        self.go("/users", "#user-list:not([data-loading])")
        # The last login as a person reads a time, not the panel's ISO text.
        users = json.loads(self.rest("GET", "users")["body"])["data"]
        iso = next(u["lastLoginTime"] for u in users if u["login"] == "admin")
        shown = self.await_text("#user-list tr[data-key=admin] td:nth-child(4)")
        assert not re.search(r"\d{4}-\d\d-\d\dT|Z$|[+-]\d\d:?\d\d$", shown) and iso not in shown, (iso, shown)
        minute = iso.split("T")[1][3:5]
        assert re.search(r"\d:%s\b" % minute, shown), (iso, shown)
        self.find("#user-new").click()
        for css, text in (("#user-form-login", "helper"), ("#user-form-firstName", "Hanna"),
                          ("#user-form-lastName", "Helper"), ("#user-form-password", "a long secret 4 helper")):
            self.fill(css, text)
        self.find("#user-form button[type=submit]").click()
        self.await_css("#user-list tr[data-key=helper]")
        self.click_css("#user-list button[data-lock=helper]")
        base.await_condition("the lock", lambda: self.panel.sql(
            "SELECT U_LOCKED FROM USERS WHERE U_LOGIN='helper'") == [(1,)])
        # The panel's own administrator is offered neither.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#user-list button[data-lock=admin]")
        # The list redraws after the lock: the button is looked up in the
        # page at the moment of the click.
        base.await_condition("the removal's confirmation", lambda: self.d.execute_script(
            "const b = document.querySelector('#user-list button[data-remove=helper]'); if (b) b.click();"
            "return !!document.querySelector('dialog[open] #confirm-yes')"))
        self.click_css("dialog[open] #confirm-yes:not([disabled])")
        base.await_condition("the removal", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#user-list tr[data-key=helper]"))

    def accounts_are_paged_sorted_and_searched_by_the_server(self):
        for i in range(30):
            r = self.rest("POST", "accounts", {"name": "pg%02d" % i, "customers": 0})
            assert r["status"] in (200, 201), r
        self.go("/accounts", "#account-list:not([data-loading])")
        names = lambda: self.d.execute_script(  # noqa: E731 - read in one go, the rows redraw meanwhile
            "return [...document.querySelectorAll('#account-list tbody tr[data-key]')].map(r => r.dataset.key)")
        base.await_condition("30 rows", lambda: len(names()) == 30)
        self.d.execute_script("const s = document.querySelector('.qv-pager select'); s.value = '25';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        base.await_condition("a page of 25", lambda: len(names()) == 25 and names()[0] == "pg00")
        # "Next" until the second page shows (a click while the first page
        # still loads is taken by the page being replaced); it stops there.
        base.await_condition("the second page", lambda: self.d.execute_script(
            "const b = [...document.querySelectorAll('.qv-pager button')].pop(); if (!b.disabled) b.click()") or
            names() == ["pg%02d" % i for i in range(25, 30)])
        self.d.execute_script("arguments[0].click()", self.find("#account-list th button.qv-sort"))
        base.await_condition("descending order", lambda: names()[:1] == ["pg29"])
        self.fill("#account-list-search", "pg1")
        base.await_condition("the search", lambda: sorted(names()) == ["pg%02d" % i for i in range(10, 20)])
        self.shot("view-accounts-paged")
        self.a_late_answer_never_replaces_a_newer_search(names)
        # One contract's limits are changed in its form and it is removed.
        self.find("#account-list tbody a").click()
        name = self.await_css("#account[data-name]").get_attribute("data-name")
        self.await_css("#account #account-form")
        self.fill("#account-form-users", "7")
        self.find("#account-form button[type=submit]").click()
        base.await_condition("the saved limit", lambda: json.loads(self.rest("GET", "accounts/" + name)["body"])["data"]["users"] == 7)
        self.axe_check("account")
        self.shot("view-account")
        self.d.execute_script("arguments[0].click()", self.find("#account-remove"))
        self.d.execute_script("arguments[0].click()", self.await_css("dialog[open] #confirm-yes"))
        # The server wants the removal confirmed with what goes along: the
        # second question, and only then is it gone.
        base.await_condition("the list of what goes along", lambda: self.d.execute_script(
            "return !!document.querySelector('dialog[open] .qv-confirm-items, dialog[open] p')"))
        assert self.rest("GET", "accounts/" + name)["status"] == 200
        self.d.execute_script("arguments[0].click()", self.await_css("dialog[open] #confirm-yes:not([disabled])"))
        self.await_css("#accounts #account-list")
        base.await_condition("the removal", lambda: self.rest("GET", "accounts/" + name)["status"] == 404)

    def a_late_answer_never_replaces_a_newer_search(self, names):
        """Typed fast: the answer to "pg0" is held back in the page until
        "pg2" has been answered and drawn. The held request must have been
        aborted, and its rows must not replace the newer ones when it comes
        in at last."""
        self.d.execute_script("""
            const real = window.fetch;
            window.qvHeld = {seen: false, delivered: false, aborted: null, fetch: real};
            window.fetch = (url, init) => {
              const answer = real(url, init);
              if (!/[?&]search=pg0(&|$)/.test(String(url))) return answer;
              window.qvHeld.seen = true;
              return answer.then(r => new Promise(resolve => {
                const wait = setInterval(() => {
                  if (!document.querySelector('#account-list:not([data-loading])') ||
                      document.querySelectorAll('#account-list tbody tr[data-key^="pg2"]').length !== 10) return;
                  clearInterval(wait);
                  window.qvHeld.aborted = !!(init && init.signal && init.signal.aborted);
                  resolve(r);
                  setTimeout(() => { window.qvHeld.delivered = true; }, 0);
                }, 20);
              }), e => { window.qvHeld.aborted = true; window.qvHeld.delivered = true; throw e; });
            };""")
        try:
            self.fill("#account-list-search", "pg0")
            base.await_condition("the held search sent", lambda: self.d.execute_script("return window.qvHeld.seen"))
            self.fill("#account-list-search", "pg2")
            base.await_condition("the held answer delivered", lambda: self.d.execute_script(
                "return window.qvHeld.delivered"))
            # What the list does with the held answer (its body read, then
            # dropped or drawn) runs in the page's next tasks: they have run
            # once a task queued behind them has.
            self.d.execute_async_script("setTimeout(arguments[0], 200)")
            assert self.d.execute_script("return window.qvHeld.aborted") is True
            assert sorted(names()) == ["pg%02d" % i for i in range(20, 30)], names()
            assert self.find("#account-list").get_attribute("data-count") == "10"
            assert self.find("#account-list-search").get_attribute("value") == "pg2"
        finally:
            self.d.execute_script("if (window.qvHeld) { window.fetch = window.qvHeld.fetch; delete window.qvHeld; }")
        self.fill("#account-list-search", "pg1")
        base.await_condition("the search again", lambda: sorted(names()) == ["pg%02d" % i for i in range(10, 20)])

    def a_contracts_services_are_offered_and_raised_later(self):
        form = json.loads(self.rest("GET", "accounts?show=new")["body"])["data"]
        features = form["features"]
        self.go("/accounts", "#account-list:not([data-loading])")
        self.find("#account-new").click()
        self.await_css("#account-new-form")
        # Each service the caller may grant has its part of the form.
        for feature, limit, section in (("webspace", "webspace", "web"), ("mail", "mailaddrs", "mail"),
                                        ("databases", "databases", "db")):
            shown = bool(self.d.find_elements(self.By.CSS_SELECTOR, "[id='account-new-form-%s']" % limit))
            assert shown == (feature in features), (feature, shown)
            if shown:
                self.await_css("[id='account-new-form-section-%s']" % section)
        # A server is asked for once its service is granted, and only from
        # the servers that run it.
        for limit, server, service in (("mailaddrs", "mailserver", "mail"), ("databases", "dbserver", "db")):
            if not self.d.find_elements(self.By.CSS_SELECTOR, "[id='account-new-form-%s']" % limit):
                continue
            css = "[id='account-new-form-%s']" % server
            assert not self.d.find_elements(self.By.CSS_SELECTOR, css), server
            self.fill("[id='account-new-form-%s']" % limit, "3")
            offered = [s["id"] for s in form["servers"] if service in s["services"]]
            if offered:
                choices = [o.get_attribute("value") for o in self.await_css(css).find_elements(self.By.TAG_NAME, "option")]
                assert choices == [""] + offered, choices
        self.axe_check("account-new-services")
        self.shot("view-account-new-services")
        self.find("#new-account button.secondary").click()

        # A contract made with mail and databases on this host has every
        # limit changed on its page afterwards: disk space, mail and
        # databases raised, FTP, cron and shell given.
        r = self.rest("POST", "accounts", {"name": "svc1", "customers": 0, "mailaddrs": 2, "mailboxes": 1,
                                           "mailserver": "localhost", "databases": 1, "dbserver": "localhost"})
        assert r["status"] == 201, r
        self.go("/accounts/svc1", "#account #account-form")
        for name, value in (("mailaddrs", "20"), ("mailboxes", "10"), ("mailquota", "500"), ("databases", "4")):
            self.fill("[id='account-form-%s']" % name, value)
        self.axe_check("account-services")
        self.shot("view-account-services")
        self.find("#account-form button[type=submit]").click()
        base.await_condition("the raised limits", lambda: {k: json.loads(self.rest("GET", "accounts/svc1")["body"])["data"].get(k)
                                                          for k in ("mailaddrs", "mailboxes", "mailquota", "databases")}
                             == {"mailaddrs": 20, "mailboxes": 10, "mailquota": 500, "databases": 4})
        # More mailboxes than addresses is refused at its field.
        self.await_css("#account #account-form")
        self.fill("[id='account-form-mailboxes']", "30")
        self.find("#account-form button[type=submit]").click()
        self.await_css("[id='account-form-mailboxes-error']")
        assert json.loads(self.rest("GET", "accounts/svc1")["body"])["data"]["mailboxes"] == 10
        self.rest("DELETE", "accounts/svc1?confirm=true")

    def acting_as_a_customer_names_the_administrator_in_its_events(self):
        contact = json.loads(self.rest("POST", "contacts", {"type": "person", "firstName": "Ada", "lastName": "Acting",
                                                            "countryCode": "DE"})["body"])["data"]["id"]
        made = self.rest("POST", "customers", {"id": "A77", "contact": contact,
                                               "user": {"login": "ada", "password": "a long secret 4 ada", "contact": contact}})
        assert made["status"] == 201, made
        r = self.rest("POST", "customers/A77/accounts", {"name": "ada1", "customers": 0, "users": 1})
        assert r["status"] == 201, r
        self.go("/customers/A77", "#customer #customer-user-list tr[data-login=ada]")
        self.leaving()
        self.find("#customer-user-list button[data-act=ada]").click()
        self.await_new_page("#acting-bar")
        assert self.d.execute_script("return window.$QV.user.login") == "ada"
        # A change the customer may make itself, made while acting.
        r = self.rest("PATCH", "accounts/ada1", {"comment": "changed while acting"})
        assert r["status"] == 204, r
        # The acting page is the dashboard too: only a new document is the
        # administrator's again.
        self.leaving()
        self.d.execute_script("arguments[0].click()", self.await_css("#acting-bar button"))
        self.await_new_page("#dashboard[data-ready]")
        assert self.d.execute_script("return window.$QV.user.login") == "admin"
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#acting-bar")
        self.go("/customers/A77", "#customer #customer-event-list:not([data-loading])")
        rows = base.await_condition("the acting event", lambda: [r.text for r in self.d.find_elements(
            self.By.CSS_SELECTOR, "#customer-event-list tbody tr") if "ada" in r.text and "admin" in r.text])
        assert "admin" in rows[0], rows
        self.axe_check("customer-events")
        self.shot("view-customer-events")
        self.rest("DELETE", "accounts/ada1?confirm=true")

    def password_change_asks_for_the_current_one(self):
        self.go("/preferences", "#password-form")
        for css, text in (("#password-form-password", "not my password"), ("#password-form-newPassword", "another long pw 1"),
                          ("#password-form-repeat", "another long pw 1")):
            self.fill(css, text)
        # A toast of an earlier check may still cover the button.
        self.d.execute_script("arguments[0].click()", self.find("#password-form button[type=submit]"))
        self.await_css("#password-form [role=alert]")
        for css in ("#password-form-password", "#password-form-newPassword", "#password-form-repeat"):
            assert self.find(css).get_attribute("value") == "", css

    def one_time_codes_are_set_up_and_switched_off(self):
        import base64, hashlib, hmac, struct, time as clock

        def totp(secret, at):
            key = base64.b32decode(secret)
            digest = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
            offset = digest[-1] & 15
            return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7fffffff) % 1000000)

        self.go("/preferences", "#otp #otp-start")
        self.d.execute_script("arguments[0].click()", self.find("#otp-start"))
        secret = self.await_text("#otp-secret")
        assert len(secret) == 16, secret
        # A wrong code is refused at its field, and nothing is switched on.
        self.fill("#otp-form-code", "000000" if totp(secret, clock.time()) != "000000" else "111111")
        self.fill("#otp-form-password", base.ADMIN_PASSWORD)
        self.d.execute_script("arguments[0].click()", self.find("#otp-form button[type=submit]"))
        self.await_css("#otp-form-code-error")
        assert self.panel.sql("SELECT U_OTPTYPE FROM USERS WHERE U_LOGIN='admin'") == [(0,)]
        self.fill("#otp-form-code", totp(secret, clock.time()))
        self.fill("#otp-form-password", base.ADMIN_PASSWORD)
        self.d.execute_script("arguments[0].click()", self.find("#otp-form button[type=submit]"))
        self.await_css("#otp-state[data-enabled='1']")
        assert self.panel.sql("SELECT U_OTPTYPE FROM USERS WHERE U_LOGIN='admin'") != [(0,)]
        assert secret not in self.d.page_source
        self.axe_check("one-time codes")
        # Off again with the password alone, so that the later logins of
        # this run need no code.
        self.fill("#otp-off-form-password", base.ADMIN_PASSWORD)
        self.d.execute_script("arguments[0].click()", self.find("#otp-off-form button[type=submit]"))
        self.await_css("#otp-state[data-enabled='0']")
        assert self.panel.sql("SELECT U_OTPTYPE FROM USERS WHERE U_LOGIN='admin'") == [(0,)]

    def the_push_channel_is_open(self):
        self.await_css("#live-state[data-connected='1']")

    def a_lost_session_leads_to_the_login_once(self):
        # The session ends on the server (a logout in another tab); the next
        # call of a view finds out.
        self.go("/", "#dashboard[data-ready]")
        # The view is followed to in the same turn as the logout's answer:
        # a push that the logout causes may also send the page to the login,
        # and a later address change would only rename that page.
        ended = self.d.execute_async_script("""
            const done = arguments[0];
            fetch($QV.prefix + '/app/logout?id=' + $QV.id, {method: 'POST', headers: {'Content-Type': 'application/json',
                  Accept: 'application/json'}, body: JSON.stringify({id: $QV.id})}).then(r => {
                history.pushState(null, '', $QV.prefix + '/customers?id=' + encodeURIComponent($QV.id));
                dispatchEvent(new PopStateEvent('popstate'));
                done(r.status);
            });""")
        assert ended == 200, ended
        base.await_condition("the login page", lambda: "/login" in self.d.current_url and
                             self.d.find_elements(self.By.ID, "login") and
                             not self.d.find_elements(self.By.CSS_SELECTOR, ".qv-shell"))
        # And it stays there: no loop of redirects between the two pages.
        first = self.d.current_url
        self.d.execute_script("window.__qvStill = 1")
        base.await_condition("a quiet login page", lambda: self.d.execute_script(
            "return performance.getEntriesByType('navigation').length") == 1)
        import time
        time.sleep(1)  # a loop would have navigated again within this second
        assert self.d.execute_script("return window.__qvStill") == 1
        assert self.d.current_url == first
        self.login(base.ADMIN_PASSWORD)

    def a_second_language_is_a_file(self):
        # The catalogue of every language the archive holds has English's keys.
        en = json.loads(self.panel.get("/res/qv/i18n/en.json")[2])
        de = json.loads(self.panel.get("/res/qv/i18n/de.json")[2])
        assert set(en) == set(de), set(en) ^ set(de)
        # The session's language is the one its login sent.
        self.logout()
        self.login(base.ADMIN_PASSWORD, lang="de")
        assert self.d.execute_script("return window.$QV.lang") == "de"
        assert self.find("#nav a[data-item=dashboard]").text.strip() == de["nav.dashboard"]
        assert self.d.execute_script("return document.documentElement.lang") == "de"
        self.shot("view-dashboard-de")
    def domain_records_are_added_refused_and_removed(self):
        r = self.rest("POST", "accounts", {"name": "dom1", "customers": 0})
        assert r["status"] in (200, 201), r
        r = self.rest("POST", "domains", {"account": "dom1", "domain": "x.test"})
        assert r["status"] == 201, r
        self.go("/domains", "#domain-list:not([data-loading])")
        self.await_css("#domain-list tr[data-key='x.test']")
        self.axe_check("domains")
        self.shot("view-domains")
        self.find("#domain-list tr[data-key='x.test'] a").click()
        self.await_css("#domain[data-name='x.test'] #record-list")
        records = lambda: json.loads(self.rest("GET", "domains/x.test")["body"])["data"].get("dns", {}).get("rr", [])  # noqa: E731
        # The form shows the fields of the chosen type only.
        self.find("#record-new").click()
        self.await_css("#record-form-address")
        self.d.execute_script("const s = document.querySelector('#record-type'); s.value = 'MX';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.await_css("#record-form-prio")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#record-form-address")
        self.d.execute_script("const s = document.querySelector('#record-type'); s.value = 'A';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.await_css("#record-form-address")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#record-form-prio")
        # A bad address: the server's text at the address field, nothing stored.
        self.fill("#record-form-host", "www")
        self.fill("#record-form-address", "300.1.2.3")
        self.find("#record-form button[type=submit]").click()
        error = self.await_css("#record-form-address-error")
        assert error.text.strip(), error
        assert self.find("#record-form-address").get_attribute("aria-invalid") == "true"
        assert records() == [], records()
        self.axe_check("domain-record-refused")
        self.fill("#record-form-address", "192.0.2.80")
        self.find("#record-form button[type=submit]").click()
        self.await_css("#record-list tr[data-type=A][data-host=www]")
        assert "192.0.2.80" in self.find("#record-list tr[data-type=A] .qv-record-data").text
        got = records()
        assert [(x["host"], x["type"], x["address"]) for x in got] == [("www", "A", "192.0.2.80")], got
        # A second record keeps the first; removing the first keeps the second.
        self.find("#record-new").click()
        self.d.execute_script("const s = document.querySelector('#record-type'); s.value = 'TXT';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.fill("#record-form-value", "v=spf1 -all")
        self.find("#record-form button[type=submit]").click()
        self.await_css("#record-list tr[data-type=TXT]")
        assert sorted(x["type"] for x in records()) == ["A", "TXT"], records()
        self.axe_check("domain")
        self.shot("view-domain")
        # A change of one record leaves the other as it was.
        # The record list is drawn anew after each answer.
        self.click_css("#record-list tr[data-type=A] button[data-edit]")
        assert self.await_css("#record-form-address").get_attribute("value") == "192.0.2.80"
        self.fill("#record-form-address", "192.0.2.81")
        self.find("#record-form button[type=submit]").click()
        base.await_condition("the changed record", lambda: sorted(
            (x["type"], x.get("address", x.get("value"))) for x in records()) == [("A", "192.0.2.81"), ("TXT", "v=spf1 -all")])
        base.await_condition("the changed row", lambda: "192.0.2.81" in self.find("#record-list tr[data-type=A] .qv-record-data").text)
        self.click_css("#record-list tr[data-type=A] button[data-remove]")
        base.await_condition("the record's removal", lambda: [x["type"] for x in records()] == ["TXT"])
        self.await_css("#record-list tr[data-type=TXT]")
        # The list is drawn again once the answer is in.
        base.await_condition("the removed row", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#record-list tr[data-type=A]"))
        # The domain goes after its confirmation.
        self.click_css("#domain-remove")
        self.click_css("dialog[open] #confirm-yes:not([disabled])")
        base.await_condition("the domain's removal", lambda: self.d.execute_script(
            "const b = document.querySelector('dialog[open] #confirm-yes:not([disabled])'); if (b) b.click();"
            "return !!document.querySelector('#domains #domain-list')"))
        base.await_condition("the domain gone", lambda: self.rest("GET", "domains/x.test")["status"] == 404)
        self.go("/dns/templates", "#template-list:not([data-loading])")
        self.axe_check("dns-templates")
        self.shot("view-dns-templates")


    def servers_show_the_local_host_and_its_services(self):
        self.go("/servers", "#server-list:not([data-loading])")
        # The local agent logs in shortly after the panel starts; the list
        # follows the push of its connection without being reloaded.
        base.await_condition("localhost connected in the list", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#server-list tr[data-key=localhost] [data-connected='1']"))
        self.axe_check("servers")
        self.shot("view-servers")
        self.find("#server-list tr[data-key=localhost] a").click()
        self.await_css("#server[data-id=localhost][data-ready]")
        assert self.find("#server [data-connected]").get_attribute("data-connected") == "1"
        # The service list follows the agent's reports while the test reads
        # it: its rows are read in one go.
        rows = self.d.execute_script("""
            return Object.fromEntries([...document.querySelectorAll('#service-list tbody tr[data-service]')].map(r => [
                r.dataset.service, {managed: r.dataset.managed, switch: !!r.querySelector('[role=switch]'),
                                    note: (r.querySelector('.qv-note') || {}).textContent || ''}]))""")
        for key, path in (("smtp", "mail/smtp"), ("imap", "mail/imap"), ("ftp", "ftp"), ("dns", "dns")):
            assert key in rows, (key, sorted(rows))
            answer = self.rest("GET", "servers/localhost/" + path)
            if answer["status"] == 200:
                managed = json.loads(answer["body"])["data"].get("managed") is True
                assert rows[key]["managed"] == ("1" if managed else "0"), key
            else:
                # A missing or unbuilt service says why instead of a switch.
                assert not rows[key]["switch"], key
                assert rows[key]["note"].strip(), key
        # Web servers and database services come one row each, named as
        # their routes name them; the found addresses are the host's own.
        web = json.loads(self.rest("GET", "servers/localhost/web")["body"])["data"]["webservers"]
        dbs = json.loads(self.rest("GET", "servers/localhost/db")["body"])["data"]
        listed = {"web-" + w["name"] for w in web} | {"db-" + d["id"] for d in dbs}
        assert listed == {k for k in rows if k.startswith(("web-", "db-"))}, (listed, sorted(rows))
        for key in listed:
            managed = next(s for s in web + dbs if key in ("web-" + s.get("name", ""), "db-" + s.get("id", "")))
            assert rows[key]["managed"] == ("1" if managed["managed"] else "0"), key
        self.list_settled("#ip-list")
        ips = json.loads(self.rest("GET", "servers/localhost/ips")["body"])["data"]
        shown = [r.get_attribute("data-key") for r in self.d.find_elements(
            self.By.CSS_SELECTOR, "#ip-list tbody tr[data-key]")]
        assert sorted(shown) == sorted(ip["address"] for ip in ips) and "127.0.0.1" in shown, shown
        self.axe_check("server")
        self.shot("view-server")
        # Switching a managed service off is refused by the panel before
        # anything reaches the host: the refusal's text is shown and the
        # service stays managed.
        errors = self.console_errors()
        assert not errors, errors
        managed = [k for k, r in rows.items() if r["managed"] == "1"]
        if not managed:
            print("no managed service on this host: the switch's refusal is not checked")
            return
        key = managed[0]
        row = "#service-list tr[data-service='%s']" % key
        switch = self.find(row + " [role=switch]")
        assert switch.get_attribute("aria-checked") == "true"
        switch.click()
        alert = self.await_css(row + " .qv-error[role=alert][data-status='400']")
        # The same refusal through REST (again stopped before the host): the
        # view shows the panel's own text, in the session's language.
        path = {"smtp": "mail/smtp", "imap": "mail/imap"}.get(key, key.replace("-", "/", 1))
        again = self.rest("PATCH", "servers/localhost/" + path, {"managed": False})
        assert again["status"] == 400, again

        def leaves(value):
            if isinstance(value, dict):
                return [t for v in value.values() for t in leaves(v)]
            if isinstance(value, list):
                return [t for v in value for t in leaves(v)]
            return [value] if isinstance(value, str) else []
        body = json.loads(again["body"])
        texts = leaves({k: body.get(k) for k in ("detail", "errors")})
        assert texts and any(text in alert.text for text in texts), (alert.text, body)
        assert self.find(row).get_attribute("data-managed") == "1"
        assert not self.d.find_elements(self.By.CSS_SELECTOR, row + " .qv-badge[data-state=pending]")
        assert self.find(row + " [role=switch]").get_attribute("aria-checked") == "true"
        self.axe_check("server-refusal")
        errors = self.console_errors()
        assert not errors, errors

def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: ViewsTest(panel, browser, out, node_modules), [
        ("menu draws the page's navigation", "menu_draws_the_pages_navigation"),
        ("customer is created, found and opened", "customer_is_created_found_opened_and_removed"),
        ("acting as a user without the panel's right", "acting_as_a_user_without_the_panels_right"),
        ("api key is shown once", "api_key_is_shown_once"),
        ("customer removal is confirmed", "customer_removal_is_confirmed"),
        ("markup in names stays text", "markup_in_names_stays_text"),
        ("every view passes axe", "every_view_passes_axe"),
        ("user is created, locked and removed", "user_is_created_locked_and_removed"),
        ("accounts are paged, sorted and searched by the server", "accounts_are_paged_sorted_and_searched_by_the_server"),
        ("a contract's services are offered and raised later", "a_contracts_services_are_offered_and_raised_later"),
        ("acting as a customer names the administrator in its events",
         "acting_as_a_customer_names_the_administrator_in_its_events"),
        ("password change asks for the current one", "password_change_asks_for_the_current_one"),
        ("one-time codes are set up and switched off", "one_time_codes_are_set_up_and_switched_off"),
        ("the push channel is open", "the_push_channel_is_open"),
        ("a lost session leads to the login once", "a_lost_session_leads_to_the_login_once"),
        ("a second language is a file", "a_second_language_is_a_file"),
        ("domain records are added, refused and removed", "domain_records_are_added_refused_and_removed"),
        ("servers show the local host and its services", "servers_show_the_local_host_and_its_services"),
    ])


if __name__ == "__main__":
    sys.exit(main())
