#!/usr/bin/python3
"""Hosting plans in the browser application, in headless Chromium.

webapp_plans_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it (webapp_browser_test.py). The
administrator makes a plan in the plans view and finds it through REST,
sees a refused value at its field, changes a limit, makes a hosting account
on the plan in the account creation form (which offers the caller's plans
and only the limits whose features it may grant), and removes the plan:
the first answer names the account on it and only the confirmation removes
it, or moves its account to another plan. Plan names full of markup are
drawn as text. Last, a reseller sees none of the administrator's plans, is
offered only what its own contract holds and is refused a plan beyond it.
axe-core checks every view and a screenshot of each is kept. The accounts made here have no web
space, mail or databases, so nothing reaches a service of the host.
"""
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402

PLAN = "Starter"

# A form field and the feature of /app/template-features that offers it.
OFFERED = [("customers", "resale"), ("resaleable", "resale"), ("api", "api"), ("subdomains", "subdomains"),
           ("cgi", "cgi"), ("mailaddrs", "mail"), ("databases", "databases"), ("dns", "dns")]


class PlansTest(views.ViewsTest):
    def get_json(self, path):
        answer = self.rest("GET", path)
        assert answer["status"] == 200, (path, answer)
        return json.loads(answer["body"])

    def plan(self, name):
        found = [p for p in self.get_json("templates?search=" + urllib.parse.quote(name))["data"] if p["name"] == name]
        return found[0] if found else None

    def features(self):
        return self.d.execute_async_script("""
            const done = arguments[0];
            fetch($QV.prefix + '/app/template-features?id=' + $QV.id, {headers: {Accept: 'application/json'}})
              .then(async r => done({status: r.status, body: await r.text()}));""")

    def open_new_plan_form(self):
        self.go("/templates", "#templates #plan-list:not([data-loading])")
        self.find("#plan-new").click()
        return self.await_css("#new-plan #plan-new-form, #new-plan #plan-features-error")

    def choose(self, css, value):
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", css, value)

    def submit(self, form):
        self.find("#%s button[type=submit]" % form).click()

    # ---- the checks ----

    def plan_is_created_in_its_form(self):
        self.login(base.ADMIN_PASSWORD)
        # The menu's item leads to the view.
        self.click_menu("templates")
        self.await_css("#templates #plan-list:not([data-loading])")
        answer = self.features()
        assert answer["status"] == 200, answer
        features = json.loads(answer["body"])["data"]
        self.open_new_plan_form()
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#plan-features-error"), \
            self.find("#plan-features-error").text
        # Only what the caller may grant is offered.
        for field, feature in OFFERED:
            shown = bool(self.d.find_elements(self.By.CSS_SELECTOR, "#plan-new-form [name='%s']" % field))
            assert shown == (feature in features), (field, feature, features)
        self.axe_check("new plan form")
        self.shot("plan-new-form")
        self.fill("#plan-new-form-name", PLAN)
        self.fill("#plan-new-form-users", "3")
        self.fill("#plan-new-form-subdomains", "2")
        self.find("#plan-new-form-api").click()
        self.submit("plan-new-form")
        self.await_css("#plan-list:not([data-loading]) tr[data-key='%s']" % PLAN)
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#new-plan")
        made = self.plan(PLAN)
        assert made, self.get_json("templates")
        assert made["users"] == 3 and made["subdomains"] == 2 and made["api"] is True, made
        # What was left at its default is not made part of the plan.
        assert "customers" not in made and "cgi" not in made, made
        assert made["stats"]["accounts"] == 0, made
        self.axe_check("plan list")
        self.shot("plan-list")

    def a_refused_value_is_shown_at_its_field(self):
        self.open_new_plan_form()
        # A value outside the field's rule: its own text at that field,
        # nothing stored.
        self.fill("#plan-new-form-name", "Refused")
        self.fill("#plan-new-form-users", "-2")
        self.submit("plan-new-form")
        error = self.await_css("#plan-new-form-users-error")
        assert error.text.strip() == "Invalid input", error.text
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#plan-new-form-name-error")
        assert self.plan("Refused") is None
        self.axe_check("plan form refused")
        self.shot("plan-new-refused")
        # A name the caller already has: said at the name.
        self.fill("#plan-new-form-name", PLAN)
        self.fill("#plan-new-form-users", "1")
        self.submit("plan-new-form")
        base.await_condition("the name's refusal", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, "#plan-new-form-name-error") and not self.d.find_elements(
            self.By.CSS_SELECTOR, "#plan-new-form-users-error"))
        assert self.find("#plan-new-form-name-error").text.strip() == "Name already in use"
        assert self.get_json("templates?search=" + PLAN)["count"] == 1

    def open_plan(self):
        self.go("/templates", "#plan-list:not([data-loading]) tr[data-key='%s']" % PLAN)
        self.find("#plan-list tr[data-key='%s'] a" % PLAN).click()
        return self.await_css("#template[data-name='%s'] #template-form" % PLAN)

    def a_limit_is_changed(self):
        self.open_plan()
        assert self.find("#template-form-users").get_attribute("value") == "3"
        # A plan for customers stays one: no reseller fields to refuse.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#template-form-customers, #template-form-resaleable")
        self.axe_check("plan page")
        self.shot("plan-page")
        self.fill("#template-form-users", "4")
        self.submit("template-form")
        base.await_condition("the saved limit", lambda: self.plan(PLAN)["users"] == 4)
        # The page draws what the panel stored, and nothing else changed.
        # The form is drawn again from the answer: read in one step.
        base.await_condition("the page's users", lambda: self.d.execute_script(
            "const e = document.querySelector('#template-form-users'); return e && e.value") == "4")
        made = self.plan(PLAN)
        assert made["subdomains"] == 2 and made["api"] is True, made

    def account_is_created_on_the_plan(self):
        self.go("/accounts", "#accounts #account-list:not([data-loading])")
        self.find("#account-new").click()
        self.await_css("#new-account #account-new-form")
        form = self.get_json("accounts?show=new")["data"]
        made = self.plan(PLAN)
        options = [(o.get_attribute("value"), o.text) for o in self.d.find_elements(
            self.By.CSS_SELECTOR, "#account-new-form-templateId option")]
        assert options[1:] == [(p["id"], p["name"] + (" (reseller plan)" if p["resale"] else ""))
                               for p in form["templates"]], (options, form)
        assert made["id"] in [v for v, _ in options], (made, options)
        for field, feature in (("customers", "resale"), ("api", "api"), ("subdomains", "subdomains"),
                               ("databases", "databases"), ("mailaddrs", "mail")):
            shown = bool(self.d.find_elements(self.By.CSS_SELECTOR, "#account-new-form [name='%s']" % field))
            assert shown == (feature in form["features"]), (field, form["features"])
        self.fill("#account-new-form-name", "onplan")
        self.choose("#account-new-form-templateId", made["id"])
        self.axe_check("account form with a plan")
        self.shot("account-form-plan")
        self.submit("account-new-form")
        self.await_css("#account[data-name='onplan']")
        account = self.get_json("accounts/onplan")["data"]
        # Nothing was filled in: the account takes the plan's limits.
        assert account["users"] == 4 and account["subdomains"] == 2 and account["api"] is True, account
        assert "customers" not in account or account["customers"] == 0, account
        assert self.plan(PLAN)["stats"]["accounts"] == 1
        # A changed plan reaches the account on it.
        self.open_plan()
        self.fill("#template-form-subdomains", "5")
        self.submit("template-form")
        base.await_condition("the account following its plan",
                             lambda: self.get_json("accounts/onplan")["data"]["subdomains"] == 5)
        # A reseller plan chosen in the form makes a reseller's account:
        # the form sends no limit of its own that would override the plan.
        resell = self.rest("POST", "templates", {"name": "Resell", "customers": 5, "resaleable": True, "users": 2})
        assert resell["status"] == 201, resell
        self.go("/accounts", "#accounts #account-list:not([data-loading])")
        self.find("#account-new").click()
        self.await_css("#new-account #account-new-form")
        resell_id = [p["id"] for p in self.get_json("accounts?show=new")["data"]["templates"]
                     if p["name"] == "Resell" and p["resale"]][0]
        self.fill("#account-new-form-name", "sells")
        self.choose("#account-new-form-templateId", resell_id)
        self.submit("account-new-form")
        self.await_css("#account[data-name='sells']")
        account = self.get_json("accounts/sells")["data"]
        assert account["customers"] == 5 and account["users"] == 2, account
        # The reseller plan's own page offers its customers.
        self.go("/templates/" + resell_id, "#template[data-name='Resell'] #template-form")
        assert self.find("#template-form-customers").get_attribute("value") == "5"

    def a_lowered_limit_names_the_account_that_uses_more(self):
        # A user works on the account that follows the plan's user limit,
        # as a user given the account's rights would.
        self.panel.sql("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                       "UP_OBJECTID) SELECT U_ID, 2, 3, 1, HC_ID FROM USERS, HOSTINGCONTRACTS "
                       "WHERE U_LOGIN='admin' AND HC_NAME='onplan'")
        self.open_plan()
        self.fill("#template-form-users", "0")
        self.submit("template-form")
        # Said at the field, with the account named, not as a bare object.
        error = self.await_css("#template-form-users-error")
        assert error.text.strip() == "Used beyond this by onplan.", error.text
        assert self.plan(PLAN)["users"] == 4
        assert self.get_json("accounts/onplan")["data"]["users"] == 4
        self.axe_check("plan limit refused")
        self.shot("plan-limit-refused")

    def remove_in_the_dialog(self, name, expected_items):
        self.find("#template-remove").click()
        self.await_css("dialog[open] #confirm-yes")
        self.click_css("dialog[open] #confirm-yes")
        # The first DELETE removes nothing: it names what is on the plan.
        items = self.await_css("dialog[open] .qv-confirm-items li")
        assert items.text == expected_items, items.text
        assert self.plan(name) is not None
        self.axe_check("plan removal confirmation")
        self.shot("plan-removal-" + name)
        self.click_css("dialog[open] #confirm-yes")
        self.await_css("#templates #plan-list:not([data-loading])")
        base.await_condition("the plan gone", lambda: self.plan(name) is None)

    def removal_names_the_account_on_the_plan(self):
        other = self.rest("POST", "templates", {"name": "Other", "users": 8, "subdomains": 6})
        assert other["status"] == 201, other
        made = self.plan(PLAN)
        self.open_plan()
        assert self.find("#template-facts").text.endswith(": 1"), self.find("#template-facts").text
        # Only plans of the same kind may take the accounts over.
        choices = [o.text for o in self.d.find_elements(self.By.CSS_SELECTOR, "#template-move option")]
        assert "Other" in choices and "Resell" not in choices and PLAN not in choices, choices
        self.choose("#template-move", self.plan("Other")["id"])
        self.remove_in_the_dialog(PLAN, "Hosting accounts: onplan")
        assert self.rest("GET", "templates/" + made["id"])["status"] == 404
        # The account follows the plan it was moved to.
        assert self.plan("Other")["stats"]["accounts"] == 1
        account = self.get_json("accounts/onplan")["data"]
        assert account["users"] == 8 and account["subdomains"] == 6, account
        # Removed without a plan to move to: the account keeps what it had
        # from the plan as its own.
        self.go("/templates/" + self.plan("Other")["id"], "#template[data-name='Other'] #template-move")
        self.remove_in_the_dialog("Other", "Hosting accounts: onplan")
        account = self.get_json("accounts/onplan")["data"]
        assert account["users"] == 8 and account["subdomains"] == 6, account
        assert "templateId" not in account, account
        errors = self.console_errors()
        assert not errors, errors

    def markup_in_plan_names_stays_text(self):
        for name in (views.HOSTILE, views.HOSTILE_SCRIPT):
            answer = self.rest("POST", "templates", {"name": name, "users": 1})
            assert answer["status"] == 201, answer
        self.go("/templates", "#plan-list:not([data-loading])")
        base.await_condition("the hostile plans listed", lambda: len(self.d.find_elements(
            self.By.CSS_SELECTOR, "#plan-list tbody a")) >= 2)
        shown = [a.text for a in self.d.find_elements(self.By.CSS_SELECTOR, "#plan-list tbody a")]
        assert views.HOSTILE in shown and views.HOSTILE_SCRIPT in shown, shown
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#plan-list img, #plan-list tbody script")
        self.d.execute_script("arguments[0].click()", [a for a in self.d.find_elements(
            self.By.CSS_SELECTOR, "#plan-list tbody a") if a.text == views.HOSTILE][0])
        self.await_css("#template #template-form")
        assert self.find("#template h1").text == views.HOSTILE
        assert self.find("#template-form-name").get_attribute("value") == views.HOSTILE
        self.go("/accounts", "#accounts #account-list:not([data-loading])")
        self.find("#account-new").click()
        self.await_css("#account-new-form")
        labels = [o.text for o in self.d.find_elements(self.By.CSS_SELECTOR, "#account-new-form-templateId option")]
        assert views.HOSTILE in labels and views.HOSTILE_SCRIPT in labels, labels
        assert self.d.execute_script("return window.__qvHostile === undefined")
        self.axe_check("hostile plan names")
        self.shot("plan-hostile")


    def backup_schedules_are_chosen_for_a_plan(self):
        made = self.rest("POST", "backup/schedules", {"name": "nightly", "coverage": ["web"],
                                                      "intervals": [{"day": "daily", "time": "2:30"}]})
        assert made["status"] == 201, made
        schedule = [s for s in json.loads(self.features()["body"])["data"]["backupPlans"] if s["name"] == "nightly"][0]
        field = "#plan-new-form [name='keep-%s']" % schedule["id"]
        self.open_new_plan_form()
        assert self.find(field).get_attribute("value") == "0"
        self.fill("#plan-new-form-name", "Kept")
        self.fill(field, "3")
        self.submit("plan-new-form")
        self.await_css("#plan-list:not([data-loading]) tr[data-key='Kept']")
        kept = self.get_json("templates/" + self.plan("Kept")["id"])["data"]
        assert kept["backup"]["plans"] == [{"id": schedule["id"], "keep": 3}], kept
        # A change of another field leaves the choice as it is; 0 takes the
        # schedule out of the plan.
        self.go("/templates/" + kept["id"], "#template[data-name='Kept'] #template-form")
        field = "#template-form [name='keep-%s']" % schedule["id"]
        assert self.find(field).get_attribute("value") == "3"
        self.fill("#template-form-users", "2")
        self.submit("template-form")
        base.await_condition("the saved users", lambda: self.plan("Kept")["users"] == 2)
        kept = self.get_json("templates/" + kept["id"])["data"]
        assert kept["backup"]["plans"] == [{"id": schedule["id"], "keep": 3}], kept
        self.fill(field, "0")
        self.submit("template-form")
        base.await_condition("the schedule taken out", lambda: "plans" not in self.get_json(
            "templates/" + kept["id"])["data"].get("backup", {}))
        self.axe_check("plan with backup schedules")
        self.shot("plan-backup-schedules")

    def plans_are_searched_and_paged_by_the_server(self):
        for n in range(30):
            made = self.rest("POST", "templates", {"name": "Paged %02d" % n, "users": 1})
            assert made["status"] == 201, made
        total = self.get_json("templates?count=1")["count"]
        self.go("/templates", "#plan-list:not([data-loading])")
        rows = lambda: self.d.execute_script(  # noqa: E731
            "return [...document.querySelectorAll('#plan-list tbody tr[data-key]')].map(r => r.dataset.key)")
        base.await_condition("every plan on one page", lambda: len(rows()) == total)
        # By name, as the server orders them: the route takes no sort key.
        assert rows() == [p["name"] for p in self.get_json("templates?count=100")["data"]], rows()
        self.choose(".qv-pager select", "25")
        base.await_condition("a page of 25", lambda: len(rows()) == 25)
        first = rows()
        self.d.find_elements(self.By.CSS_SELECTOR, "#plan-list .qv-pager button")[-1].click()
        base.await_condition("the second page", lambda: rows() and rows()[0] not in first)
        assert len(rows()) == total - 25, rows()
        self.fill("#plan-list-search", "Paged 2")
        base.await_condition("the search's rows", lambda: rows() == ["Paged %02d" % n for n in range(20, 30)])
        assert self.find("#plan-list").get_attribute("data-count") == "10"
        errors = self.console_errors()
        assert not errors, errors

    def a_reseller_makes_plans_within_its_contract(self):
        contact = self.rest("POST", "contacts", {"type": "person", "firstName": "Rita", "lastName": "Reseller",
                                                 "email": "rita@example.org", "countryCode": "DE"})
        assert contact["status"] in (200, 201), contact
        cid = json.loads(contact["body"])["data"]["id"]
        made = self.rest("POST", "customers", {"id": "R800", "contact": cid, "user": {
            "login": "rita", "password": "a long secret 4 rita", "contact": cid}})
        assert made["status"] in (200, 201), made
        made = self.rest("POST", "customers/R800/accounts", {"name": "rita1", "customers": 5, "subdomains": 10,
                                                             "extDomains": 10, "users": 10, "api": True})
        assert made["status"] == 201, made
        self.d.get(self.panel.base + "/login")
        self.await_css("#login")
        self.fill("#login", "rita")
        self.fill("#password", "a long secret 4 rita")
        self.find("#submit").click()
        self.await_css("#dashboard[data-ready]")
        self.click_menu("templates")
        self.await_css("#templates #plan-list:not([data-loading])")
        # The administrator's plans are not the reseller's.
        assert self.get_json("templates")["count"] == 0
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#plan-list tbody a")
        self.find("#plan-new").click()
        self.await_css("#new-plan #plan-new-form")
        # What its contract holds is offered, nothing beyond.
        for field, shown in (("subdomains", True), ("extDomains", True), ("api", True), ("users", True),
                             ("cgi", False), ("customers", False), ("php", False)):
            present = bool(self.d.find_elements(self.By.CSS_SELECTOR, "#plan-new-form [name='%s']" % field))
            assert present == shown, (field, present)
        self.axe_check("reseller's new plan form")
        self.shot("reseller-plan-new-form")
        # Above what the contract holds: said, nothing stored.
        self.fill("#plan-new-form-name", "Big")
        self.fill("#plan-new-form-extDomains", "11")
        self.submit("plan-new-form")
        error = self.await_css("#plan-new-form-error")
        assert error.text == "No reseller account available which would support this template.", error.text
        assert self.get_json("templates")["count"] == 0
        self.fill("#plan-new-form-name", "Small")
        self.fill("#plan-new-form-extDomains", "10")
        self.fill("#plan-new-form-subdomains", "5")
        self.submit("plan-new-form")
        self.await_css("#plan-list:not([data-loading]) tr[data-key='Small']")
        small = self.plan("Small")
        assert small["extDomains"] == 10 and small["subdomains"] == 5, small
        self.axe_check("reseller's plans")
        self.shot("reseller-plans")
        errors = self.console_errors()
        assert not errors, errors


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: PlansTest(panel, browser, out, node_modules), [
        ("a plan is created in its form", "plan_is_created_in_its_form"),
        ("a refused value is shown at its field", "a_refused_value_is_shown_at_its_field"),
        ("a limit is changed", "a_limit_is_changed"),
        ("an account is created on the plan", "account_is_created_on_the_plan"),
        ("a lowered limit names the account that uses more", "a_lowered_limit_names_the_account_that_uses_more"),
        ("the removal names the account on the plan", "removal_names_the_account_on_the_plan"),
        ("markup in plan names stays text", "markup_in_plan_names_stays_text"),
        ("backup schedules are chosen for a plan", "backup_schedules_are_chosen_for_a_plan"),
        ("plans are searched and paged by the server", "plans_are_searched_and_paged_by_the_server"),
        ("a reseller makes plans within its contract", "a_reseller_makes_plans_within_its_contract"),
    ])


if __name__ == "__main__":
    sys.exit(main())
