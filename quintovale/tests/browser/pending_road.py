#!/usr/bin/python3
"""What an agent refused, as the web space views show it in headless Chromium.

pending_road.py <settings.json>

Run by the C++ test (Agents/AgentRefusals_test.cpp), whose agent peers
refused the contract's web configuration, an FTP account and a crontab with
texts of their own. From the browser alone the administrator finds each of
them marked failed with the agent's text: the web space list, the web
space's page, its FTP and cron views and the contract's page. Markup in a
text stays text. Exit status 0 when every step held, 1 otherwise, 77 when
Chromium cannot be started.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webspace_road as road  # noqa: E402


class PendingRoad(road.Road):
    def login_without_facts(self):
        # The agent peers report no facts for the dashboard to wait for.
        self.d.get(self.s["base"] + "/login")
        self.await_css("#login")
        self.fill("#login", self.s["login"])
        self.fill("#password", self.s["password"])
        self.find("#submit").click()
        self.await_css("#dashboard")

    def failed_text(self, css):
        badge = self.await_css(css + " .qv-badge.failed")
        # The text is the badge's own, not markup the page made of it.
        assert not badge.find_elements(self.By.CSS_SELECTOR, "b, script, img"), badge.get_attribute("innerHTML")
        return badge.text

    def refusals_are_shown_with_the_agents_text(self):
        s = self.s
        name = s["account"]
        self.login_without_facts()
        self.go("/webspace", "#webspace-list tr[data-key='%s']" % name)
        assert s["webText"] in self.failed_text("#webspace-list tr[data-key='%s']" % name)
        self.axe_check("webspace-list")
        self.shot("pending-webspace-list")

        self.go("/webspace/" + name, "#webspace[data-delivery='failed']")
        assert s["webText"] in self.failed_text("#webspace h1")
        self.shot("pending-webspace")

        self.go("/webspace/%s/ftp" % name, "#ftp-list tr[data-key='%s']" % s["ftpLogin"])
        text = self.failed_text("#ftp-list tr[data-key='%s']" % s["ftpLogin"])
        assert s["ftpText"] in text, text
        # The contract's own system account is not refused.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#ftp-list tr[data-key='%s'] .qv-badge" % name)
        self.axe_check("pending-ftp")
        self.shot("pending-ftp")

        self.go("/webspace/%s/cron" % name, "#cron-list tbody tr[data-key]")
        text = self.failed_text("#cron-list tbody tr[data-key]")
        assert s["cronText"] in text, text
        self.shot("pending-cron")

        self.go("/accounts/" + name, "#account #account-delivery[data-state='failed']")
        assert s["webText"] in self.failed_text("#account-delivery")
        self.axe_check("pending-account")
        self.shot("pending-account")


    def known_refusals_read_german_on_a_german_page(self):
        """The administrator logged in in German: the refusal the agent is
        known to say reads German, with the part it filled in as it came;
        one the panel does not know stays as the agent said it."""
        s = self.s
        name = s["account"]
        self.log_out()
        self.d.get(s["base"] + "/login?lang=de")
        self.await_css("#login")
        self.fill("#login", s["login"])
        self.fill("#password", s["password"])
        self.find("#submit").click()
        self.await_css("#dashboard")
        assert self.d.execute_script("return document.documentElement.lang") == "de"
        self.go("/webspace/%s/cron" % name, "#cron-list tbody tr[data-key]")
        text = self.failed_text("#cron-list tbody tr[data-key]")
        assert s["cronTextDe"] in text and s["cronText"] not in text, text
        assert text.startswith("Fehlgeschlagen"), text
        self.shot("pending-cron-de")
        self.go("/webspace/%s/ftp" % name, "#ftp-list tr[data-key='%s']" % s["ftpLogin"])
        text = self.failed_text("#ftp-list tr[data-key='%s']" % s["ftpLogin"])
        assert s["ftpText"] in text, text


def steps(t, _phase):
    t.check("refusals are shown with the agent's text", t.refusals_are_shown_with_the_agents_text)
    t.check("known refusals read German on a German page", t.known_refusals_read_german_on_a_german_page)


if __name__ == "__main__":
    sys.exit(road_base.run_road(PendingRoad, steps))
