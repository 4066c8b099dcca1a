#!/usr/bin/python3
"""Every object at every depth of the customer tree, in Chromium.

webapp_roles_depths_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <packages>

The panel starts as `make run` starts it (webapp_browser_test.py). The
administrator has contracts of its own, a reseller (a customer of its own)
and the reseller's customer, each with a domain, a mailbox and a
database, stored through REST. The administrator opens each object of
each depth as a person reaches it, from its list and from the search, and
follows every link of its customer's contract page. Each contract's page
offers only what the administrator may do there as it acts (its own and
its reseller's to change, move and remove; the reseller's customer's, sold
by the reseller, only to read), every offered action works at a desk's and
a phone's width, and the panel refuses what is not offered. A domain
with a mailbox is removed from its page at each depth, the page asking
what becomes of the mailbox, and the mailbox fares as chosen. Each contract
has a web space on this host, which the panel's agent makes (its system
user, its home with the layout's folders); their agent fails their
databases (no database server runs here), which changes nothing of what
their pages must show. The agent writes below a private root that holds
Debian's Apache, PHP-FPM and MariaDB configuration as their packages
install them, so that the host offers web spaces and databases; the whole
script runs in a mount namespace whose /etc is its own
(webapp_browser_test.private_etc), so that the web spaces' users never
reach the machine's user database.
"""
import json
import os
import pwd
import shutil
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import stock_package  # noqa: E402
import webapp_browser_test as base  # noqa: E402
import webapp_roles_test as roles  # noqa: E402

RESELLER, CUSTOMER = roles.RESELLER, roles.CUSTOMER
# What every contract holds besides: a web space on this host, which the
# agent makes as it would for a provider's customer (a contract below the
# reseller contract keeps that one's server). The rights to mail and
# databases come to the customer's users with a contract made with them.
SERVICES = {"webspace": 20, "webserver": "localhost", "mailaddrs": 4, "mailboxes": 2, "mailquota": 50,
            "mailserver": "localhost", "databases": 2, "dbserver": "localhost"}
# The contracts of the tree that have a web space of their own, each with
# its system user, and their customers' main users (a reseller contract's
# web space is what its contracts may share out among them).
CONTRACTS = (("deep0", None), ("rosa2", RESELLER["login"]), (CUSTOMER["contract"], CUSTOMER["login"]))
# The customer's contract whose page's links are followed: the reseller's
# own hosting.
LINKED = "rosa2"


class DepthsTest(roles.RolesTest):
    def the_customer_tree(self):
        """The reseller with its reseller contract, and the reseller's
        customer with its contract, which the reseller made."""
        self.login(base.ADMIN_PASSWORD)
        self.await_local_agent("mail/smtp")
        made = self.rest("POST", "accounts", {"name": "deep0", "customers": 0, **SERVICES})
        assert made["status"] == 201, made
        self.make_customer(RESELLER["number"], RESELLER["login"], RESELLER["password"], "Rosa", "Reseller")
        made = self.rest("POST", "customers/%s/accounts" % RESELLER["number"], {
            "name": RESELLER["contract"], "customers": 10, "users": 5, "api": True, "comment": "reseller contract",
            **SERVICES})
        assert made["status"] == 201, made
        # The reseller's own hosting (its reseller contract resells).
        made = self.rest("POST", "customers/%s/accounts" % RESELLER["number"], {
            "name": "rosa2", "customers": 0, **SERVICES})
        assert made["status"] == 201, made
        contact = self.rest_as(RESELLER["login"], "POST", "contacts", {
            "type": "person", "firstName": "Carl", "lastName": "Kunde", "email": CUSTOMER["login"] + "@example.org",
            "countryCode": "DE"})
        assert contact["status"] in (200, 201), contact
        cid = json.loads(contact["body"])["data"]["id"]
        made = self.rest_as(RESELLER["login"], "POST", "customers", {
            "id": CUSTOMER["number"], "contact": cid,
            "user": {"login": CUSTOMER["login"], "password": CUSTOMER["password"], "contact": cid}})
        assert made["status"] in (200, 201), made
        made = self.rest_as(RESELLER["login"], "POST", "customers/%s/accounts" % CUSTOMER["number"], {
            "name": CUSTOMER["contract"], "users": 2, "resellerAccount": RESELLER["contract"],
            **{k: v // 2 for k, v in SERVICES.items() if isinstance(v, int)}})
        assert made["status"] == 201, made

    @property
    def root(self):
        # The agent's root, which main() gives the panel's environment.
        return os.environ["QV_LUA_ROOT"]

    def home(self, contract):
        return self.root + "/var/www/" + contract

    def the_agent_makes_every_web_space(self):
        """Each contract's web space as the panel's agent makes it: its
        system user (in the namespace's own /etc), its home below the
        agent's root with the layout's folders, owned by that user, and the
        path the agent answered stored for the contract."""
        def made(contract, owner):
            try:
                user = pwd.getpwnam(contract)
            except KeyError:
                return False
            # The folder is the user's once the agent handed it over, a
            # moment after making it.
            htdocs = os.path.join(self.home(contract), "htdocs")
            if user.pw_dir != self.home(contract) or not os.path.isdir(htdocs) or \
                    os.stat(htdocs).st_uid != user.pw_uid:
                return False
            answer = self.rest_as(owner, "GET", "accounts/" + contract)
            return answer["status"] == 200 and json.loads(answer["body"])["data"].get("path") == self.home(contract)
        for contract, owner in CONTRACTS:
            base.await_condition("the web space of " + contract + " made by the agent", lambda: made(contract, owner),
                                 120)

    def shows_the_web_space_the_agent_made(self, link, contract):
        """The page a link of the contract's page led to, where it is one of
        the web space's: the folder the agent made, and the files it lists
        there (the layout's folders)."""
        if link == "account-webspace":
            path = self.await_css("#webspace[data-name='%s'] #webspace-facts [data-fact=path]" % contract)
            assert path.text == self.home(contract), (link, path.text)
        elif link == "account-files":
            self.await_css("#files[data-account='%s'] #files-table tr[data-name=htdocs]" % contract)
            listed = self.d.execute_script(
                "return [...document.querySelectorAll('#files-table tr[data-name]')].map(r => r.dataset.name)")
            assert {"htdocs", "logs", "tmp"} <= set(listed), (link, listed)
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#files-error"), link

    def rest_as(self, login, method, path, body=None):
        """A REST call from the page acting as another user (the header
        the application's own acting client sends), or as the caller."""
        if not login:
            return self.rest(method, path, body)
        return self.d.execute_async_script("""
            const [login, method, path, body, done] = arguments;
            fetch($QV.prefix + '/api/v1/' + path + (path.includes('?') ? '&' : '?') + 'id=' + $QV.id,
                  {method, headers: {'Content-Type': 'application/json', Accept: 'application/json', 'X-User-Name': login},
                   body: body === null ? undefined : JSON.stringify(body)})
              .then(async r => done({status: r.status, body: await r.text()}));
        """, login, method, path, body)

    def opened(self, what, page_css):
        """The page a click led to: the object's own (never a refusal or
        the page for an unknown path), once all of its data is drawn."""
        self.await_css(page_css)
        self.settle()
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#not-found"), what
        refused = [e.text for e in self.d.find_elements(
            self.By.CSS_SELECTOR, "#content main > .qv-error, #content main > [role=alert]")]
        assert not refused, (what, refused)

    def open_from_list(self, what, view, list_css, link_xpath, page_css):
        self.go(view, list_css)
        self.list_settled(list_css)
        link = base.await_condition(what + " in its list", lambda: self.d.find_elements(self.By.XPATH, link_xpath))[0]
        link.click()
        self.opened(what, page_css)

    def every_object_opens_at_every_depth_of_the_customer_tree(self):
        """The administrator's own objects, its reseller's (a customer of its
        own) and the reseller's customer's: each contract, web space,
        domain, mailbox and database opens from its list (each contract,
        domain and mailbox from the search too), with the object on the
        page and nothing refused. The objects are stored through REST;
        their agent fails them on this host (no database server runs),
        which changes nothing of what their pages must show."""
        # (depth, contract, its customer's main user, who places its domain
        # and through which route)
        depths = [("own", "deep0", None, None, "domains"),
                  ("reseller's", "rosa2", RESELLER["login"], None,
                   "customers/%s/domains" % RESELLER["number"]),
                  ("reseller's customer's", CUSTOMER["contract"], CUSTOMER["login"], RESELLER["login"],
                   "customers/%s/domains" % CUSTOMER["number"])]
        for depth, contract, login, seller, route in depths:
            domain = contract + ".deep.test"
            made = self.rest_as(seller, "POST", route, {"account": contract, "domain": domain})
            assert made["status"] == 201, (depth, made)
            made = self.rest_as(login, "PATCH", "domains/" + domain, {"mail": {"enabled": True}})
            assert made["status"] == 204, (depth, made)
            made = self.rest_as(login, "POST", "mailboxes", {"name": "box", "domain": domain, "mailbox": True,
                                                            "password": "Box!Secret4242"})
            assert made["status"] == 201, (depth, made)
            made = self.rest_as(login, "POST", "databases", {"account": contract, "name": contract + "db",
                                                            "login": contract + "u", "password": "Db!Secret4242"})
            assert made["status"] == 201, (depth, made)
        for depth, contract, login, _, _ in depths:
            domain = contract + ".deep.test"
            what = "the %s " % depth
            self.open_from_list(what + "contract", "/accounts", "#account-list",
                                "//div[@id='account-list']//tr[@data-key='%s']//a" % contract,
                                "#account[data-name='%s']" % contract)
            self.open_from_list(what + "web space", "/webspace", "#webspace-list",
                                "//div[@id='webspace-list']//tr[@data-key='%s']//a" % contract,
                                "#webspace[data-name='%s']" % contract)
            self.open_from_list(what + "domain", "/domains", "#domain-list",
                                "//div[@id='domain-list']//tr[@data-key='%s']//a" % domain,
                                "#domain[data-name='%s']" % domain)
            self.open_from_list(what + "mailbox", "/mail", "#mailbox-list",
                                "//div[@id='mailbox-list']//tr[@data-key='box@%s']//a" % domain,
                                "#mailbox[data-address='box@%s']" % domain)
            self.open_from_list(what + "database", "/databases", "#database-list",
                                "//div[@id='database-list']//tbody/tr[td[normalize-space()='%s']]//a" % contract,
                                "#database[data-id]")
            assert contract + "db" in self.find("#database").text, (depth, self.find("#database").text)
            # The search finds each, and each match opens its page.
            for text, name, page in ((contract, contract, "#account[data-name='%s']" % contract),
                                     (domain, domain, "#domain[data-name='%s']" % domain),
                                     ("box@" + domain, "box@" + domain, "#mailbox[data-address='box@%s']" % domain)):
                self.go("/search", "#search #search-text")
                self.fill("#search-text", text)
                self.find("#search form button[type=submit]").click()
                match = "#search[data-ready][data-query='%s'] #search-results li[data-name='%s'] a" % (text, name)
                self.await_css(match)
                self.find(match).click()
                self.opened("%s%s found by the search" % (what, name), page)
        errors = self.console_errors()
        assert not errors, errors

    def every_link_of_a_customers_contract_acts_as_the_customer(self):
        """Each link of the page of a customer's contract (the web space,
        its files and terminal, its mailboxes and databases) lands on a
        working page, and one that opens the customer's web space acts as
        the customer's user."""
        page = "/accounts/%s" % LINKED
        self.open_from_list("the reseller's own contract", "/accounts", "#account-list",
                            "//div[@id='account-list']//tr[@data-key='%s']//a" % LINKED,
                            "#account[data-name='%s'] #account-form" % LINKED)
        back = self.d.current_url
        # Each link by its id, or by its address as the page wrote it.
        links = self.d.execute_script(
            "return [...document.querySelectorAll('#account a[href]')].map(a => a.id || a.getAttribute('href'))")
        assert "account-webspace" in links and "account-files" in links, links
        for link in links:
            self.d.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'))",
                                  back)
            self.opened(page, "#account[data-name='%s'] #account-form" % LINKED)
            target = self.find("#account a[href='%s']" % link) if link.startswith("/") else self.find("#" + link)
            to = urllib.parse.urlsplit(target.get_attribute("href"))
            acts = urllib.parse.parse_qs(to.query).get("as")
            target.click()
            # The page the link leads to, not the contract's still drawn.
            base.await_condition("the page of " + link, lambda: self.d.execute_script(
                "const m = document.querySelector('#content main'); return !!m && m.id !== 'account'"))
            self.opened(link, "#content main")
            self.shows_the_web_space_the_agent_made(link, LINKED)
            if to.path.startswith("/quintovale/webspace/"):
                assert acts == [RESELLER["login"]], (link, to)
                assert RESELLER["login"] in self.find("#acting-for").text, link
            self.shot("administrator-customer-contract-" + link.split("?")[0].rsplit("/", 1)[-1])
        errors = self.console_errors()
        assert not errors, errors

    def every_link_of_a_customers_contract_on_a_phone(self):
        """The same links on a phone's screen (the viewport DevTools sets),
        each reached and each landing on the web space the agent made; the
        screenshots kept beside the desk's."""
        shot = self.shot
        self.shot = lambda name: shot(name + "-phone")
        self.phone()
        try:
            self.every_link_of_a_customers_contract_acts_as_the_customer()
        finally:
            self.shot = shot
            self.desk()


    # ---- a contract's page offers only what its caller may do there ----

    def contract_page_offers(self):
        """What the contract's page offers: its limits to change or only to
        read, the move, the removal and the mail lock."""
        return self.d.execute_script("""
            const form = document.querySelector('#account-form');
            const q = s => !!document.querySelector(s);
            return {limits: !form ? null : form.querySelector('button[type=submit]') ? 'change' : 'read',
                    fieldsOpen: [...document.querySelectorAll('#account-form input, #account-form select')]
                        .filter(e => !e.disabled).length,
                    move: q('#move-form'), remove: q('#account-remove'), mailLock: q('#account-mail-lock')};""")

    def no_refusal_on(self, what):
        """Nothing on the page says the panel refused: no form's error, no
        field's, no error toast, no refusal in the contract's page."""
        refused = self.d.execute_script("""
            return [...document.querySelectorAll('#account .qv-error, #account .qv-field-error, #account [role=alert],'
                + ' .qv-toast[data-kind=error], dialog[open] .qv-error')].map(e => e.textContent.trim())""")
        assert not refused, (what, refused)

    def await_toast(self, text):
        base.await_condition("the toast " + text, lambda: any(
            e.text.strip() == text for e in self.d.find_elements(self.By.CSS_SELECTOR, ".qv-toast[data-kind=success]")))

    def contract_column(self, contract, column):
        return self.panel.sql("SELECT %s FROM HOSTINGCONTRACTS WHERE HC_NAME=? AND HC_DELETED=0" % column,
                              (contract,))[0][0]

    def reachable(self, css):
        """The control is on the screen and a finger's for it; a toast,
        which goes by itself, set aside while it is looked at."""
        self.d.execute_script("const t = document.querySelector('.qv-toasts'); if (t) t.style.visibility = 'hidden'")
        try:
            self.on_screen(css)
        finally:
            self.d.execute_script("const t = document.querySelector('.qv-toasts'); if (t) t.style.visibility = ''")

    def open_contract(self, what, contract):
        """The contract's page from the list, as a person opens it; by the
        page's own click, as a toast of the last action may lie over it."""
        self.go("/accounts", "#account-list")
        self.list_settled("#account-list")
        self.click_css("#account-list tr[data-key='%s'] a" % contract)
        self.opened(what, "#account[data-name='%s'] #account-form" % contract)

    def use_every_offered_action(self, what, contract, customer_number):
        """Each action the page offers is used as a person does, and none
        ends in a refusal: the limits saved with one more database, the
        move to where the contract already is, the removal asked and then
        left, the mail lock switched and back."""
        offers = self.contract_page_offers()
        if offers["limits"] == "change":
            before = self.contract_column(contract, "HC_DATABASES")
            self.fill("#account-form-databases", str(before + 1))
            self.reachable("#account-form button[type=submit]")
            self.click_css("#account-form button[type=submit]")
            self.await_toast("Saved.")
            base.await_condition(what + ": the limit stored", lambda: self.contract_column(
                contract, "HC_DATABASES") == before + 1)
            self.no_refusal_on(what + ", its limits saved")
        if offers["move"]:
            stays = self.contract_column(contract, "HC_CUSTOMERID")
            self.fill("#move-form-customer", customer_number or "")
            self.reachable("#move-form button[type=submit]")
            self.click_css("#move-form button[type=submit]")
            self.await_toast("%s was moved." % contract)
            self.no_refusal_on(what + ", moved")
            assert self.contract_column(contract, "HC_CUSTOMERID") == stays, what
            self.settle()
        if offers["remove"]:
            self.reachable("#account-remove")
            self.click_css("#account-remove")
            self.click_css("dialog[open] #confirm-yes")
            # The panel asks for the confirmation that would remove it, with
            # what goes along: no refusal, and nothing removed yet.
            said = base.await_condition(what + ": the removal's confirmation", lambda: [
                p.text for p in self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open] p")
                if p.text and p.text != "Removed objects cannot be brought back."])[0]
            assert said == "Deletion of this object requires confirmation", (what, said)
            self.no_refusal_on(what + ", its removal asked")
            self.click_css("dialog[open] button.secondary")
            base.await_condition(what + ": the dialog closed", lambda: not self.d.find_elements(
                self.By.CSS_SELECTOR, "dialog[open]"))
            assert self.contract_column(contract, "HC_DELETED") == 0, what
        if offers["mailLock"]:
            locked = self.d.find_element(self.By.ID, "account-mail-lock").get_attribute("data-locked")
            said = ["The mail of %s is being locked." % contract, "The mail of %s is being unlocked." % contract]
            if locked == "1":
                said.reverse()
            self.reachable("#account-mail-lock button")
            self.click_css("#account-mail-lock button")
            self.await_toast(said[0])
            self.no_refusal_on(what + ", its mail lock switched")
            # Back as it was, once the agent answered.
            base.await_condition(what + ": the lock's state", lambda: self.d.find_elements(
                self.By.CSS_SELECTOR, "#account-mail-lock:not([data-locked='%s']) button:not([disabled])" % locked))
            self.click_css("#account-mail-lock button")
            self.await_toast(said[1])
            self.no_refusal_on(what + ", its mail lock switched back")

    def each_contracts_page_offers_only_what_its_caller_may_do_there(self):
        """The contract of each depth as the administrator opens it from
        the list: its own and its reseller's are its to change, move and
        remove; the reseller's customer's it opens acting as that customer,
        whose contract the reseller sold, so it may read its limits and do
        none of these. Every action the page offers works, and what it does
        not offer the panel refuses too; at a desk's and a phone's width."""
        # (depth, contract, the number of its customer, what the page offers)
        owner = {"limits": "change", "move": True, "remove": True}
        holder = {"limits": "read", "fieldsOpen": 0, "move": False, "remove": False, "mailLock": False}
        depths = [("own", "deep0", None, owner),
                  ("reseller's", "rosa2", RESELLER["number"], owner),
                  ("reseller's customer's", CUSTOMER["contract"], CUSTOMER["number"], holder)]
        try:
            for width in ("desk", "phone"):
                getattr(self, width)()
                for depth, contract, number, expected in depths:
                    what = "the %s contract at a %s's width" % (depth, width)
                    self.open_contract(what, contract)
                    offers = self.contract_page_offers()
                    assert {k: offers[k] for k in expected} == expected, (what, offers)
                    self.fits("contract-" + contract + "-" + width)
                    self.use_every_offered_action(what, contract, number)
                    self.shot("administrator-contract-%s-%s" % (contract, width))
        finally:
            self.desk()
        # What the page does not offer the acting customer, the panel
        # refuses it as well, and the contract stays its seller's.
        seller = self.contract_column(CUSTOMER["contract"], "HC_OWNERID")
        for method, path, body in (("PATCH", "accounts/%s/move" % CUSTOMER["contract"], {"target": "own"}),
                                   ("DELETE", "accounts/%s?confirm=true" % CUSTOMER["contract"], None),
                                   ("PATCH", "accounts/%s" % CUSTOMER["contract"], {"databases": 9})):
            answer = self.rest_as(CUSTOMER["login"], method, path, body)
            assert answer["status"] in (400, 401), (method, path, answer)
        assert self.contract_column(CUSTOMER["contract"], "HC_OWNERID") == seller
        assert self.contract_column(CUSTOMER["contract"], "HC_DELETED") == 0
        errors = self.console_errors()
        assert not errors, errors


    # ---- a domain with mailboxes is removed from its page ----

    def mailbox_of(self, domain):
        """The stored state of box@domain: None once gone, else whether it
        still names a host, and its status bits."""
        rows = self.panel.sql("SELECT MB_SUBDOMAINID, MB_STATUS FROM MAILBOXES WHERE MB_NAME='box' AND MB_DOMAIN=?",
                              (domain,))
        return None if not rows else {"host": rows[0][0], "status": rows[0][1]}

    def remove_domain_from_its_page(self, what, domain, mail_action):
        """The domain's removal as a person asks for it on its page: where
        the domain has mailboxes the dialog asks what becomes of them and
        the choice is taken; one without offers no such choice. The list
        the removal leads to no longer shows the domain."""
        self.open_from_list(what, "/domains", "#domain-list",
                            "//div[@id='domain-list']//tr[@data-key='%s']//a" % domain,
                            "#domain[data-name='%s']" % domain)
        self.reachable("#domain-remove")
        self.click_css("#domain-remove")
        self.await_css("dialog[open] #confirm-yes")
        offered = [e.get_attribute("value") for e in self.d.find_elements(
            self.By.CSS_SELECTOR, "dialog[open] #domain-mail-action input[type=radio]")]
        if mail_action is None:
            assert offered == [], (what, offered)
        else:
            assert offered == ["park", "delete"], (what, offered)
            choice = "dialog[open] #domain-mail-action input[value=%s]" % mail_action
            self.reachable(choice)
            self.click_css(choice)
            assert self.find(choice).is_selected(), what
            self.shot("domain-removal-" + domain)
        self.reachable("dialog[open] #confirm-yes")
        self.click_css("dialog[open] #confirm-yes")
        # The list the removal leads to, which the domain's page never shows.
        self.await_css("#domain-list")
        self.await_toast("%s was removed." % domain)
        self.list_settled("#domain-list")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#domain-list tr[data-key='%s']" % domain), what
        assert not self.panel.sql("SELECT D_ID FROM DOMAINS WHERE D_NAME=?", (domain,)), what

    def a_domain_with_mailboxes_is_removed_at_every_depth(self):
        """A domain with a mailbox of each depth's contract is removed from
        its page at a desk's and a phone's width, each mail action at each
        width: a parked mailbox stays, on no host; a deleted one is marked
        for its mail server or already gone. A domain without mailboxes is
        removed as before, without the question."""
        depths = [("own", "deep0", None, None, "domains"),
                  ("reseller's", "rosa2", RESELLER["login"], None, "customers/%s/domains" % RESELLER["number"]),
                  ("reseller's customer's", CUSTOMER["contract"], CUSTOMER["login"], RESELLER["login"],
                   "customers/%s/domains" % CUSTOMER["number"])]
        # Room for the mailboxes made here beside the tree's own: a parked
        # one still counts against its contract.
        # Each raised by whoever sold it, the reseller contract before the
        # contract made from it.
        unlimited = {"mailboxes": -1, "mailaddrs": -1}
        for seller, path in ((None, "accounts/deep0"), (None, "customers/%s/accounts/%s" % (RESELLER["number"], RESELLER["contract"])),
                             (None, "customers/%s/accounts/rosa2" % RESELLER["number"]),
                             (RESELLER["login"], "customers/%s/accounts/%s" % (CUSTOMER["number"], CUSTOMER["contract"]))):
            raised = self.rest_as(seller, "PATCH", path, unlimited)
            assert raised["status"] in (200, 204), (path, raised)
        try:
            for width, actions in (("desk", ("park", "delete", "park")), ("phone", ("delete", "park", "delete"))):
                getattr(self, width)()
                for (depth, contract, login, seller, route), action in zip(depths, actions):
                    what = "the %s domain with a mailbox at a %s's width, its mailbox to %s" % (depth, width, action)
                    domain = "rm%s-%s.test" % (width, contract)
                    made = self.rest_as(seller, "POST", route, {"account": contract, "domain": domain})
                    assert made["status"] == 201, (what, made)
                    made = self.rest_as(login, "PATCH", "domains/" + domain, {"mail": {"enabled": True}})
                    assert made["status"] == 204, (what, made)
                    made = self.rest_as(login, "POST", "mailboxes", {"name": "box", "domain": domain, "mailbox": True,
                                                                    "password": "Box!Secret4242"})
                    assert made["status"] == 201, (what, made)
                    self.remove_domain_from_its_page(what, domain, action)
                    box = self.mailbox_of(domain)
                    if action == "park":
                        assert box and box["host"] is None and box["status"] & 8 and not box["status"] & 4, (what, box)
                    else:
                        assert box is None or (box["host"] is None and box["status"] & 4), (what, box)
                    self.shot("domain-removed-%s-%s" % (contract, width))
                plain = "plain%s.test" % width
                made = self.rest("POST", "domains", {"account": "deep0", "domain": plain})
                assert made["status"] == 201, made
                self.remove_domain_from_its_page("the domain without mailboxes at a %s's width" % width, plain, None)
        finally:
            self.desk()
        errors = self.console_errors()
        assert not errors, errors


def main():
    return base.private_etc(lambda: with_the_agents_root(*sys.argv[1:8]))


def with_the_agents_root(program, drivers, resources, source, out, node_modules, packages):
    root = tempfile.mkdtemp(prefix="qvdepthsroot")
    plain, tls = base.free_port(), base.free_port()
    stock_package.stock_web(root, packages, plain, tls)
    stock_package.stock_database_config(root, packages)
    # The panel keeps these of its environment for its agent; the scripts
    # reach the web server on the ports moved here.
    os.environ["QV_LUA_ROOT"] = root
    os.environ["QV_LUA_PORTS"] = "80=%d,443=%d" % (plain, tls)
    try:
        return checks(program, drivers, resources, source, out, node_modules)
    finally:
        # The web server the agent started from the root's init scripts
        # outlives the panel: it ends before its root goes.
        stock_package.stop_stock_web(root)
        shutil.rmtree(root, ignore_errors=True)


def checks(program, drivers, resources, source, out, node_modules):
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: DepthsTest(panel, browser, out, node_modules), [
        ("the customer tree", "the_customer_tree"),
        ("the agent makes every web space", "the_agent_makes_every_web_space"),
        ("every object opens at every depth of the customer tree",
         "every_object_opens_at_every_depth_of_the_customer_tree"),
        ("every link of a customer's contract acts as the customer",
         "every_link_of_a_customers_contract_acts_as_the_customer"),
        ("every link of a customer's contract on a phone", "every_link_of_a_customers_contract_on_a_phone"),
        ("each contract's page offers only what its caller may do there",
         "each_contracts_page_offers_only_what_its_caller_may_do_there"),
        ("a domain with mailboxes is removed at every depth", "a_domain_with_mailboxes_is_removed_at_every_depth"),
    ], gate_on_first=True)


if __name__ == "__main__":
    sys.exit(main())
