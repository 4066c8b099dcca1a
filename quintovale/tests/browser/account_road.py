#!/usr/bin/python3
"""A hosting account made in headless Chromium, from the browser alone.

account_road.py <settings.json> <phase>

Run by the C++ road test (Web/WebspaceBrowserRoad_test.cpp), which starts the
panel with its agent on a private root and Debian's Apache with PHP-FPM
there, not yet managed. The phases are the steps between which the test
looks at the host itself:

  switch   as the administrator, the web server's management is switched on
           in the server's page (the test then asks Apache's TLS port for
           the panel's default certificate);
  create   with the agent held, the account is made from the creation form
           with web space on the local server and shows as pending;
  finish   with the agent going on, the account shows as done (the test then
           finds its system user), and a cron job is added in the web
           space's cron view (the test then reads the crontab the agent
           wrote).

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402
import webspace_road as road  # noqa: E402


class AccountRoad(road.Road):
    def login_while_the_agent_is_away(self):
        # The dashboard waits for the server's facts, which the agent gives:
        # the page itself is enough here.
        self.login_as("#dashboard")

    def web_management_is_switched_on(self):
        self.login_as()
        self.go("/servers/localhost", "#server[data-ready]")
        row = "#service-list tr[data-service='web-apache']"
        self.await_css(row + "[data-managed='0']")
        self.axe_check("server-services")
        self.shot("road-web-unmanaged")
        self.find(row + " button[role=switch]").click()
        # The switch answers once the agent took the change; the page reads
        # the services again and shows it managed, or shows the refusal.
        state = base.await_condition("the switch's answer", lambda: self.d.execute_script("""
            const r = document.querySelector(arguments[0]);
            if (!r) return null;
            const e = r.querySelector('.qv-error');
            if (e) return 'refused: ' + e.textContent;
            return r.dataset.managed === '1' ? 'managed' : null;""", row), 90)
        assert state == "managed", state
        assert self.find(row + " button[role=switch]").get_attribute("aria-checked") == "true"
        self.shot("road-web-managed")

    def account_is_made_and_pending(self):
        s = self.s
        self.login_while_the_agent_is_away()
        self.go("/accounts", "#accounts")
        self.find("#account-new").click()
        self.await_css("#account-new-form")
        self.fill("#account-new-form-name", s["account"])
        from selenium.webdriver.support.ui import Select
        Select(self.find("#account-new-form-templateId")).select_by_visible_text(s["plan"])
        self.fill("#account-new-form-webspace", "100")
        # The web server is asked for once the contract has web space.
        self.await_css("#account-new-form-webserver")
        server = Select(self.find("#account-new-form-webserver"))
        choices = [o.get_attribute("value") for o in server.options]
        assert "localhost" in choices, choices
        server.select_by_value("localhost")
        self.axe_check("account-new")
        self.shot("road-account-new")
        self.find("#account-new-form button[type=submit]").click()
        self.await_css("#account[data-name='%s']" % s["account"])
        # The agent is held: the contract waits for its answer.
        self.await_css("#account-delivery[data-state='pending']")
        self.shot("road-account-pending")
        self.go("/accounts", "#accounts")
        self.list_settled("#account-list")
        pending = self.d.execute_script("""
            const row = [...document.querySelectorAll('#account-list tbody tr')].find(r => r.textContent.includes(arguments[0]));
            return row ? !!row.querySelector('.qv-badge[data-state=pending]') : null;""", s["account"])
        assert pending is True, pending
        self.axe_check("accounts-pending")

    def account_is_done_and_gets_a_cron_job(self):
        s = self.s
        self.login_as()
        self.go("/accounts/%s" % urllib.parse.quote(s["account"]), "#account")
        # The agent's answer arrives as a push; the page shows it unasked.
        self.await_css("#account-delivery[data-state='done']", 120)
        self.shot("road-account-done")

        self.go("/webspace/%s/cron" % urllib.parse.quote(s["account"]), "#webspace[data-tab=cron] #cron-new")
        self.find("#cron-new").click()
        self.await_css("#cron-form")
        self.fill("#cron-form-min", "17")
        self.fill("#cron-form-hour", "3")
        self.fill("#cron-form-cmd", s["cron"])
        self.fill("#cron-form-description", "road job")
        self.find("#cron-form button[type=submit]").click()
        base.await_condition("the new job", lambda: self.d.execute_script(
            "return [...document.querySelectorAll('#cron-list tbody tr')].some(r => r.textContent.includes(arguments[0]))",
            s["cron"]))
        error = self.d.find_elements(self.By.CSS_SELECTOR, "#cron-form-error")
        assert not error, error[0].text
        self.axe_check("cron")
        self.shot("road-cron")
        errors = self.console_errors()
        assert not errors, errors


def steps(t, phase):
    t.check(*{
        "switch": ("the web server's management is switched on", t.web_management_is_switched_on),
        "create": ("an account is made and pending", t.account_is_made_and_pending),
        "finish": ("the account is done and gets a cron job", t.account_is_done_and_gets_a_cron_job),
    }[phase])
    # The next phase's browser logs in anew: this session ends here, as
    # a person's does.
    t.check("the logout", t.log_out)


if __name__ == "__main__":
    sys.exit(road_base.run_road(AccountRoad, steps, first="switch"))
