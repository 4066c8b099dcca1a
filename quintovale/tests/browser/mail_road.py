#!/usr/bin/python3
"""A customer's mail in headless Chromium, from the browser alone.

mail_road.py <settings.json> <phase>

Run by the C++ road test (Web/MailBrowserRoad_test.cpp), which starts the
panel with its agent on a private root, Debian's Postfix and Dovecot there
and qvpolicyd beside the agent, makes the mail services managed, and makes
the customer with its contract and its domain through REST. The settings
name the panel's address, the customer's login and password, the domain,
Postfix's SMTP and Dovecot's IMAP ports, the output directory and the
build's node_modules (for axe-core). The customer's steps are done in the
page; what they did is proven with smtplib and imaplib against the daemons.

  domain  the domain's mail is switched on in the domains view;
  create  with the agent held, a mailbox is made in the mail view with a
          password and a quota and shows as pending, Postfix refuses its
          address; the agent is let go on (its process id is in the
          settings) and the page, left open, shows the mailbox done;
  day     with the agent going on, the mailbox shows as done and takes a
          mail that imaplib reads with its login, its quota bar shows the
          use; a second mailbox is made, the first one gets an alias and a
          forward to the second (mail to the alias lands in both); its
          password is changed (the old one no longer logs in, the new one
          does); the mail client profile is downloaded and names the
          servers and ports the view shows; the alias is removed and then
          the mailbox after its confirmation, and Postfix refuses both
          addresses; the second mailbox gets an automatic reply whose last
          day is taken in the time zone of the person's preferences (one
          far from the server's);
  filters the administrator opens the server's page: each mail filter
          names the software its agent found or says it is not installed,
          the quota warnings are switched on, and greylisting, whose
          daemon does not run here, is refused with the agent's reason and
          switched off again; the page fits a phone and speaks German there.

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import imaplib
import json
import os
import signal
import smtplib
import sys
import urllib.parse
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402
from road_base import eventually  # noqa: E402

PASSWORD = "Info!Secret4242"
NEW_PASSWORD = "Info!Changed4242"
COPY_PASSWORD = "Copy!Secret4242"
# Thirteen hours ahead of UTC in the southern summer (twelve in winter): a
# day's end there is late morning of the same day in UTC, so a day read
# in the browser's or the server's zone is the wrong instant.
ZONE = "Pacific/Auckland"


class MailRoad(road_base.Road):
    # The first mailbox's phase holds the agent: the page itself is enough.
    DASHBOARD = "#dashboard"


    def switch_mail_on(self, switch):
        """Mail switched on at the apex row, and the row's answer awaited."""
        self.js_click(switch)
        state = base.await_condition("the mail switch's answer", lambda: self.d.execute_script("""
            const r = document.querySelector("#domain-host-list tr[data-host='']");
            if (!r) return null;
            const e = r.querySelector('.qv-error');
            if (e) return 'refused: ' + e.textContent;
            const b = r.querySelector('button[data-mail-switch]');
            return b && b.getAttribute('aria-checked') === 'true' ? 'on' : null;"""), 60)
        assert state == "on", state
    def __init__(self, settings, browser):
        super().__init__(settings, browser)
        self.domain = settings["domain"]

    def address(self, local):
        return local + "@" + self.domain

    # ---- the services' own clients ----

    def send(self, to, marker):
        """One mail from outside to the road's Postfix: "SENT" or the refusal."""
        try:
            with smtplib.SMTP("127.0.0.1", self.s["smtp"], timeout=30) as s:
                s.ehlo("client.qvtest.example")
                s.sendmail("peer@client.test", [to],
                           "From: peer@client.test\r\nTo: %s\r\nSubject: road\r\n\r\n%s\r\n" % (to, marker))
            return "SENT"
        except smtplib.SMTPRecipientsRefused as e:
            code, text = list(e.recipients.values())[0]
            return "REFUSED %d %s" % (code, text.decode(errors="replace"))
        except smtplib.SMTPResponseException as e:
            return "REFUSED %d %s" % (e.smtp_code, e.smtp_error.decode(errors="replace"))

    def count(self, login, password, marker):
        """The mails of the INBOX holding the marker, or None when the login is refused."""
        m = imaplib.IMAP4("127.0.0.1", self.s["imap"], timeout=30)
        try:
            try:
                m.login(login, password)
            except imaplib.IMAP4.error:
                return None
            m.select("INBOX")
            _, ids = m.search(None, "ALL")
            found = 0
            for i in ids[0].split():
                _, msg = m.fetch(i, "(RFC822)")
                found += marker.encode() in msg[0][1]
            return found
        finally:
            try:
                m.logout()
            except Exception:  # noqa: BLE001 - a refused login may have ended the session
                pass

    def delivered(self, login, password, marker):
        found = eventually(lambda: self.count(login, password, marker) == 1, 60)
        assert found, (login, marker, self.count(login, password, marker))

    # ---- the page ----

    def js_click(self, css):
        self.click_css(css)

    def field(self, form, name):
        return "[id='%s-%s']" % (form, name)

    def row(self, local):
        return "#mailbox-list tr[data-key='%s']" % self.address(local)

    def new_mailbox(self, local, password, quota):
        self.go("/mail", "#mailbox-list:not([data-loading])")
        self.js_click("#mailbox-new")
        form = "mailbox-form"
        domain = self.await_css(self.field(form, "domain"))
        # The domain of the managed mail service is offered, not typed.
        assert domain.tag_name == "select", domain.tag_name
        from selenium.webdriver.support.ui import Select
        Select(domain).select_by_value(self.domain)
        self.fill(self.field(form, "name"), local)
        self.fill(self.field(form, "password"), password)
        self.fill(self.field(form, "quotaSize"), str(quota))
        return form

    def mailbox_done(self, local):
        """The list shows the mailbox without a pending state, once the agent answered."""
        self.go("/mail", "#mailbox-list:not([data-loading])")
        row = self.row(local)
        self.await_css(row)
        state = base.await_condition("the agent's answer for " + local, lambda: self.d.execute_script("""
            const r = document.querySelector(arguments[0]);
            if (!r) return null;
            if (r.querySelector('.qv-badge[data-state=failed]')) return 'failed: ' + r.textContent;
            return r.querySelector('.qv-badge[data-state=pending]') ? null : 'done';""", row), 120)
        assert state == "done", state

    def open_mailbox(self, local):
        self.go("/mail/" + urllib.parse.quote(self.address(local)),
                "#mailbox[data-address='%s'] #mailbox-edit" % self.address(local))

    def mailbox_settled(self, local):
        """The mailbox's page after a change: stored and taken by the agent."""
        def settled():
            self.open_mailbox(local)
            return self.d.execute_script("""
                const m = document.querySelector('#mailbox');
                return m && !m.querySelector('#mailbox-state .qv-badge') && m.dataset.status""")
        state = eventually(settled, 90)
        assert state, self.find("#mailbox-state").text

    def submit_edit(self):
        # A toast stays a few seconds, across views too: one of an earlier
        # step is no answer to this one, and what follows would read the
        # page before the change was stored.
        self.d.execute_script("document.querySelectorAll('.qv-toast button').forEach(b => b.click())")
        base.await_condition("the earlier toasts gone",
                             lambda: not self.d.find_elements(self.By.CSS_SELECTOR, ".qv-toast"))
        self.js_click("#mailbox-edit button[type=submit]")
        base.await_condition("the answer", lambda: self.d.execute_script(
            "return !!document.querySelector('.qv-toast, #mailbox-edit-error, #mailbox-edit .qv-field-error')"))
        refused = self.d.find_elements(self.By.CSS_SELECTOR, "#mailbox-edit-error, #mailbox-edit .qv-field-error")
        assert not refused, [e.text for e in refused]

    # ---- the phases ----

    def domain_mail_is_switched_on(self):
        self.login_as()
        self.go("/domains/" + urllib.parse.quote(self.domain), "#domain[data-name='%s'] #domain-host-list" % self.domain)
        switch = "#domain-host-list tr[data-host=''] button[data-mail-switch]"
        assert self.await_css(switch).get_attribute("aria-checked") == "false"
        self.axe_check("domain-mail-off")
        self.shot("road-domain-mail-off")
        self.switch_mail_on(switch)
        self.axe_check("domain-mail-on")
        self.shot("road-domain-mail-on")

    def a_record_is_added_beside_the_panels_own(self):
        # With mail on, the zone holds the records the panel writes for it
        # (the clients' configuration names): they are shown, and a record
        # of the customer's own is saved beside them.
        self.go("/domains/" + urllib.parse.quote(self.domain), "#domain[data-name='%s'] #record-list" % self.domain)
        listed = json.loads(self.rest("GET", "domains/" + self.domain)["body"])["data"].get("dns", {}).get("rr", [])
        theirs = len([r for r in listed if not r.get("editable")])
        # The page shows exactly the panel's records the zone lists.
        base.await_condition("the panel's records", lambda: len(self.d.find_elements(
            self.By.CSS_SELECTOR, "#record-list tr[data-panel='1']")) == theirs, 60)
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#record-list tr[data-panel='1'] button"), \
            "a record of the panel offered for a change"
        panel = len(self.d.find_elements(self.By.CSS_SELECTOR, "#record-list tr[data-panel='1']"))
        self.find("#record-new").click()
        self.d.execute_script("const s = document.querySelector('#record-type'); s.value = 'TXT';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.await_css("#record-form-value")
        self.fill("#record-form-value", "road-verification=42")
        self.js_click("#record-form button[type=submit]")
        said = base.await_condition("the record's answer", lambda: self.d.execute_script("""
            if (document.querySelector("#record-list tr[data-type=TXT]:not([data-panel])")) return 'saved';
            const e = document.querySelector('#record-form [role=alert]');
            return e && e.textContent.trim() ? 'refused: ' + e.textContent : null;"""), 60)
        assert said == "saved", said
        stored = json.loads(self.rest("GET", "domains/" + self.domain)["body"])["data"]["dns"]["rr"]
        assert [r.get("value") for r in stored if r["type"] == "TXT" and r.get("editable")] == ["road-verification=42"], stored
        assert len([r for r in stored if not r.get("editable")]) == panel, stored
        # Its removal leaves the panel's records.
        self.js_click("#record-list tr[data-type=TXT]:not([data-panel]) button[data-remove]")
        base.await_condition("the record's removal", lambda: not [
            r for r in json.loads(self.rest("GET", "domains/" + self.domain)["body"])["data"].get("dns", {}).get("rr", [])
            if r.get("editable")], 60)
        # The zone's answer can come before the list drawn anew after it.
        base.await_condition("the panel's records kept", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#record-list tr[data-type=TXT]:not([data-panel])") and len(self.d.find_elements(
                self.By.CSS_SELECTOR, "#record-list tr[data-panel='1']")) == panel)
        self.axe_check("domain-records-with-mail")
        self.shot("road-domain-records-with-mail")

    def mailbox_is_made_and_pending(self):
        self.login_as()
        form = self.new_mailbox("info", PASSWORD, 50)
        self.axe_check("mail-new")
        self.shot("road-mail-new")
        self.js_click("#%s button[type=submit]" % form)
        row = self.row("info")
        self.await_css(row)
        # The agent is held: the mailbox waits for its answer, and Postfix
        # does not take mail for it yet.
        self.await_css(row + " .qv-badge[data-state=pending]")
        assert PASSWORD not in self.d.page_source
        self.axe_check("mail-pending")
        self.shot("road-mail-pending")
        held = self.send(self.address("info"), "held")
        assert held.startswith("REFUSED 5"), held
        # The agent goes on; the page, left as it is, shows the mailbox done
        # once the agent answered.
        os.kill(self.s["agent"], signal.SIGCONT)
        state = base.await_condition("the agent's answer in the open page", lambda: self.d.execute_script("""
            const r = document.querySelector(arguments[0]);
            if (!r) return null;
            if (r.querySelector('.qv-badge[data-state=failed]')) return 'failed: ' + r.textContent;
            return r.querySelector('.qv-badge[data-state=pending]') ? null : 'done';""", row), 60)
        assert state == "done", state
        self.shot("road-mail-done")

    def mailbox_takes_mail(self):
        self.login_as()
        self.mailbox_done("info")
        self.axe_check("mail")
        self.shot("road-mail-list")
        info = self.address("info")
        assert self.send(info, "road-first") == "SENT"
        self.delivered(info, PASSWORD, "road-first")
        # The panel asks for the mailboxes' sizes; the page shows the use.
        def used():
            self.open_mailbox("info")
            return self.d.execute_script(
                "const m = document.querySelector('#mailbox-quota meter'); return m && Number(m.value) > 0 && m.value")
        value = eventually(used, 60)
        assert value, self.find("#mailbox-quota").text
        # A mail of a few hundred bytes is a small part of one MB: the bar
        # compares megabytes with megabytes.
        assert 0 < float(value) < 1, (value, self.find("#mailbox-quota").text)
        assert self.find("#mailbox-quota meter").get_attribute("max") == "50"
        # The contract sets no hourly limit of its own: the server's is none.
        assert "-1" not in self.find("#mailbox-limit").text, self.find("#mailbox-limit").text
        self.axe_check("mailbox")
        self.shot("road-mailbox-quota")

    def alias_and_forward_deliver(self):
        # The forward's target: a second mailbox made in the view.
        form = self.new_mailbox("copy", COPY_PASSWORD, 20)
        self.js_click("#%s button[type=submit]" % form)
        # The form's answer first: a page loaded before the mailbox is
        # stored lists it only once something makes the list ask again.
        self.await_css(self.row("copy"))
        self.mailbox_done("copy")
        self.open_mailbox("info")
        edit = "mailbox-edit"
        self.fill(self.field(edit, "aliases"), "contact")
        self.js_click(self.field(edit, "forward.enabled"))
        self.fill(self.field(edit, "forward.addresses"), self.address("copy"))
        self.submit_edit()
        self.mailbox_settled("info")
        assert self.await_text("#mailbox-aliases") == "contact"
        assert self.await_text("#mailbox-forwards") == self.address("copy")
        self.axe_check("mailbox-forward")
        self.shot("road-mailbox-forward")
        sent = eventually(lambda: (lambda r: r if r == "SENT" else None)(self.send(self.address("contact"), "road-alias")))
        assert sent, self.send(self.address("contact"), "road-alias")
        self.delivered(self.address("info"), PASSWORD, "road-alias")
        self.delivered(self.address("copy"), COPY_PASSWORD, "road-alias")

    def password_is_changed(self):
        info = self.address("info")
        self.open_mailbox("info")
        self.fill(self.field("mailbox-edit", "password"), NEW_PASSWORD)
        self.submit_edit()
        # Write-only: emptied after the answer, never shown back.
        assert self.d.execute_script(
            "const f = document.querySelector(\"[id='mailbox-edit-password']\"); return f ? f.value : ''") == ""
        assert NEW_PASSWORD not in self.d.page_source
        self.mailbox_settled("info")
        changed = eventually(lambda: self.count(info, PASSWORD, "road-first") is None, 60)
        assert changed, "the old password still logs in"
        assert self.count(info, NEW_PASSWORD, "road-first") == 1

    def client_profile_names_the_servers(self):
        self.open_mailbox("info")
        rows = {r.get_attribute("data-protocol"): r.find_elements(self.By.CSS_SELECTOR, "td")
                for r in self.d.find_elements(self.By.CSS_SELECTOR, "#mail-client-settings tbody tr")}
        assert set(rows) == {"IMAP", "POP3", "SMTP"}, rows
        imap_host, imap_ports = rows["IMAP"][0].text, rows["IMAP"][1].text
        smtp_host, smtp_ports = rows["SMTP"][0].text, rows["SMTP"][1].text
        assert imap_host and smtp_host, (imap_host, smtp_host)
        assert "993" in imap_ports and "587" in smtp_ports, (imap_ports, smtp_ports)
        assert self.find("#mail-client-login").text == self.address("info")
        # A new mailbox has the clients' automatic configuration off; the
        # customer switches it on in the form.
        self.await_css("#mail-profile-off")
        from selenium.webdriver.support.ui import Select
        Select(self.find(self.field("mailbox-edit", "autoConfig"))).select_by_value("imap-pop3")
        self.submit_edit()
        self.mailbox_settled("info")
        self.await_css("#mail-profile")
        self.axe_check("mail-client")
        self.shot("road-mail-client")
        # Downloaded as a person does: the link, into the output folder.
        name = self.address("info").replace("@", "_") + ".mobileconfig"
        target = os.path.join(self.s["out"], name)
        if os.path.exists(target):
            os.remove(target)
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": os.path.abspath(self.s["out"])})
        self.js_click("#mail-profile")
        assert eventually(lambda: os.path.exists(target), 60), os.listdir(self.s["out"])
        with open(target, "rb") as f:
            profile = f.read()
        for key, value in (("IncomingMailServerHostName", "<string>%s</string>" % imap_host),
                           ("OutgoingMailServerHostName", "<string>%s</string>" % smtp_host),
                           ("IncomingMailServerPortNumber", "<integer>993</integer>"),
                           ("OutgoingMailServerPortNumber", "<integer>587</integer>"),
                           ("EmailAddress", "<string>%s</string>" % self.address("info"))):
            at = profile.find(("<key>%s</key>" % key).encode())
            assert at >= 0 and profile[at:at + 200].split(b"\n")[1].strip() == value.encode(), (key, value, profile)
        assert NEW_PASSWORD.encode() not in profile

    def preferences(self, change=None):
        """The person's preferences, or the status of a change of them."""
        return self.d.execute_async_script("""
            const [change, done] = arguments;
            fetch($QV.prefix + '/app/preferences?id=' + $QV.id, change ? {method: 'PATCH', headers: {
                'Content-Type': 'application/json', Accept: 'application/json'}, body: JSON.stringify(change)}
                : {headers: {Accept: 'application/json'}})
              .then(async r => done(change ? r.status : (await r.json()).data));""", change)

    def autoreply_ends_in_the_persons_zone(self):
        # The person's zone is that of their preferences, which the page
        # brings: loaded anew after the change.
        before = self.preferences().get("timezone")
        assert self.preferences({"timezone": ZONE}) in (200, 204)
        try:
            self.d.get(self.s["base"] + "/mail/" + urllib.parse.quote(self.address("copy")) + "?id="
                       + urllib.parse.quote(self.session_id()))
            self.await_css("#mailbox[data-address='%s'] #mailbox-edit" % self.address("copy"))
            edit = "mailbox-edit"
            day = (date.today() + timedelta(days=12)).isoformat()
            self.js_click(self.field(edit, "autoreply.enabled"))
            self.fill(self.field(edit, "autoreply.subject"), "Away <b>until</b> later")
            self.fill(self.field(edit, "autoreply.text"), "Back soon.\nAsk info@ meanwhile.")
            # A date input takes the day as the browser's own value.
            self.d.execute_script("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                                  "e.dispatchEvent(new Event('input', {bubbles: true}))", self.field(edit, "autoreply.end"), day)
            self.submit_edit()
            self.mailbox_settled("copy")
            stored = json.loads(self.rest("GET", "mailboxes/" + self.address("copy"))["body"])["data"]["autoreply"]
            assert stored["enabled"] is True and stored["subject"] == "Away <b>until</b> later", stored
            assert stored["text"] == "Back soon.\nAsk info@ meanwhile.", stored
            end = datetime.fromisoformat(stored["end"].replace("Z", "+00:00"))
            wanted = datetime.fromisoformat(day + "T23:59:59").replace(tzinfo=ZoneInfo(ZONE))
            assert end == wanted, (stored["end"], wanted.isoformat())
            # The form gives the same day back, the facts the end in the zone.
            assert self.d.execute_script("return document.querySelector(arguments[0]).value",
                                         self.field(edit, "autoreply.end")) == day
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#mailbox b")
            fact = self.await_text("#mailbox-autoreply")
            # 23:59 there, where UTC's clock shows the late morning.
            assert str(int(day[8:])) in fact and ("11:59" in fact or "23:59" in fact), (fact, day)
            self.axe_check("mailbox-autoreply")
            self.shot("road-mailbox-autoreply")
        finally:
            self.preferences({"timezone": before})

    def filter_row(self, key):
        return "#mail-filter-list tr[data-filter=%s]" % key

    def the_server_shows_its_filters(self):
        self.s["login"], self.s["password"] = "admin", self.s["admin_password"]
        self.login_as()
        self.go("/servers/localhost", "#server[data-ready] #mail-filter-list")
        smtp = json.loads(self.rest("GET", "servers/localhost/mail/smtp")["body"])["data"]
        for key in ("antivirus", "spamfilter", "greylisting", "srs"):
            row = self.find(self.filter_row(key))
            switch = row.find_element(self.By.CSS_SELECTOR, "button[role=switch]")
            found = smtp.get(key, {}).get("name")
            if found:
                shown = row.find_element(self.By.CSS_SELECTOR, ".qv-filter-software").text
                assert shown == " ".join(filter(None, [found, smtp[key].get("version")])), (key, shown, smtp[key])
                assert switch.is_enabled(), key
            else:
                # Nothing to switch on: the switch is off and says why.
                assert not switch.is_enabled(), key
                reason = row.find_element(self.By.CSS_SELECTOR, ".qv-note")
                assert reason.text and switch.get_attribute("aria-describedby") == reason.get_attribute("id"), key
        # The agent of this road found the filters the host has installed.
        assert smtp["greylisting"]["name"] == "Postgrey", smtp
        self.axe_check("server-mail-filters")
        self.d.execute_script("document.querySelector('#mail-filters').scrollIntoView()")
        self.shot("road-server-mail-filters")

    def quota_warnings_are_switched_on(self):
        row = self.filter_row("quotaWarning")
        assert self.find(row).get_attribute("data-on") == "0"
        self.js_click(row + " button[role=switch]")
        self.await_css(row + "[data-on='1']", 60)
        imap = json.loads(self.rest("GET", "servers/localhost/mail/imap")["body"])["data"]
        assert imap["quotaWarning"] is True, imap

    def greylisting_is_refused_with_the_agents_reason(self):
        row = self.filter_row("greylisting")
        self.js_click(row + " button[role=switch]")
        alert = self.await_css("#mail-filter-refusal-greylisting", 60)
        assert "postgrey does not answer" in alert.text, alert.text
        assert alert.get_attribute("data-status") == "409", alert.get_attribute("data-status")
        self.axe_check("server-mail-filter-refused")
        self.d.execute_script("document.querySelector('#mail-filters').scrollIntoView()")
        self.shot("road-server-mail-filter-refused")
        # The panel keeps the switch as asked for while the agent refuses
        # it; a later visit still says so, with the agent's reason, and
        # never shows the filter as in effect.
        base.await_condition("the refused switch as stored", lambda: self.find(row).get_attribute("data-on") == "1", 60)
        self.go("/servers/localhost", "#server[data-ready] #mail-filter-list")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#mail-filter-refusal-greylisting")
        notice = self.await_css("#mail-filters-smtp-refused", 60)
        assert "refused" in notice.text and "postgrey does not answer" in notice.text, notice.text
        assert self.find(row).get_attribute("data-effect") == "refused"
        assert self.find("#mail-filter-effect-greylisting").text == "Switched on, not in effect"
        self.axe_check("server-mail-filter-refused-later")
        # Switched off again, the agent takes the configuration.
        self.js_click(row + " button[role=switch]")
        self.await_css(row + "[data-on='0']", 60)
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#mail-filter-refusal-greylisting")
        base.await_condition("the refusal gone", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#mail-filters-smtp-refused"), 60)
        smtp = json.loads(self.rest("GET", "servers/localhost/mail/smtp")["body"])["data"]
        assert smtp["greylisting"]["enabled"] is False, smtp

    def the_filters_fit_a_phone_in_german(self):
        self.log_out()
        self.phone()
        try:
            self.d.get(self.s["base"] + "/login?lang=de")
            self.await_css("#login")
            self.fill("#login", "admin")
            self.fill("#password", self.s["admin_password"])
            self.find("#submit").click()
            self.await_css(self.DASHBOARD)
            self.go("/servers/localhost", "#server[data-ready] #mail-filter-list")
            assert self.find("#server-mail-filters").text == "Mailfilter"
            assert "Greylisting" in self.find(self.filter_row("greylisting")).text
            # A refusal reads in German, the agent's reason too; the
            # quota warning switched on before is no SMTP filter and
            # carries no such state.
            refused = self.rest("PATCH", "servers/localhost/mail/smtp", {"greylisting": {"enabled": True}})
            assert refused["status"] == 409, refused
            self.go("/servers/localhost", "#server[data-ready] #mail-filter-list")
            notice = self.await_css("#mail-filters-smtp-refused", 60).text
            assert "abgelehnt" in notice and "postgrey antwortet nicht unter" in notice, notice
            assert self.find("#mail-filter-effect-greylisting").text == "Eingeschaltet, nicht wirksam"
            self.fits("server-mail-filters-phone")
            self.axe_check("server-mail-filters-phone")
            self.d.execute_script("document.querySelector('#mail-filters').scrollIntoView()")
            self.shot("road-server-mail-filters-phone-de")
            taken = self.rest("PATCH", "servers/localhost/mail/smtp", {"greylisting": {"enabled": False}})
            assert taken["status"] == 204, taken
        finally:
            self.desk()

    def alias_and_mailbox_are_removed(self):
        self.open_mailbox("info")
        # Emptied as a person does, with the keys (the page sees their input).
        from selenium.webdriver.common.keys import Keys
        aliases = self.find(self.field("mailbox-edit", "aliases"))
        aliases.send_keys(Keys.CONTROL, "a")
        aliases.send_keys(Keys.DELETE)
        self.submit_edit()
        self.mailbox_settled("info")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#mailbox-aliases")
        refused = eventually(lambda: self.send(self.address("contact"), "gone").startswith("REFUSED 550 "), 60)
        assert refused, self.send(self.address("contact"), "gone")
        assert self.send(self.address("info"), "still") == "SENT"

        self.js_click("#mailbox-remove")
        self.await_css("dialog[open] #confirm-yes")
        self.axe_check("mailbox-remove")
        self.shot("road-mailbox-remove")
        self.d.execute_script("arguments[0].click()", self.await_css("dialog[open] #confirm-yes:not([disabled])"))
        self.await_css("#mail #mailbox-list")
        # Gone from the list once both services answered.
        gone = eventually(lambda: self.go("/mail", "#mailbox-list:not([data-loading])") and not self.d.find_elements(
            self.By.CSS_SELECTOR, self.row("info")), 90)
        assert gone, self.find("#mailbox-list").text
        assert self.d.find_elements(self.By.CSS_SELECTOR, self.row("copy"))
        refused = eventually(lambda: self.send(self.address("info"), "gone").startswith("REFUSED 550 "), 60)
        assert refused, self.send(self.address("info"), "gone")
        errors = self.console_errors()
        assert not errors, errors


def steps(t, phase):
    if phase == "domain":
        road_base.run_in_turn(t, [("the domain's mail is switched on", t.domain_mail_is_switched_on),
                                  ("a record is added beside the panel's own", t.a_record_is_added_beside_the_panels_own)])
    elif phase == "create":
        t.check("a mailbox is made and pending", t.mailbox_is_made_and_pending)
    elif phase == "filters":
        road_base.run_in_turn(t, [("the server shows its filters", t.the_server_shows_its_filters),
                                  ("the quota warnings are switched on", t.quota_warnings_are_switched_on),
                                  ("greylisting is refused with the agent's reason",
                                   t.greylisting_is_refused_with_the_agents_reason),
                                  ("the filters fit a phone in German", t.the_filters_fit_a_phone_in_german)])
    else:
        # Each step needs the one before.
        road_base.run_in_turn(t, [("the mailbox takes mail", t.mailbox_takes_mail),
                                  ("an alias and a forward deliver", t.alias_and_forward_deliver),
                                  ("the password is changed", t.password_is_changed),
                                  ("the client profile names the servers", t.client_profile_names_the_servers),
                                  ("the alias and the mailbox are removed", t.alias_and_mailbox_are_removed),
                                  ("the automatic reply ends in the person's zone", t.autoreply_ends_in_the_persons_zone)])
    if not t.failures:
        t.check("the logout", t.log_out)


if __name__ == "__main__":
    sys.exit(road_base.run_road(MailRoad, steps, first="domain", leftovers=(".png", ".mobileconfig")))
