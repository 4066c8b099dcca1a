#!/usr/bin/python3
"""The newsletter, the dashboard's news, custom menu sections and the
header's notifications in headless Chromium.

webapp_news_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it. The administrator writes a
newsletter to two customers: a refusal at its field, the count the panel
gives, a test mail and the sending, all received by an SMTP server of the
test's own. Three items of a news feed: a pop-up
closed for the session, one confirmed from its pop-up and one from the
list, read in German on a phone's screen. A custom section's link is in the
menu and opens its signed address in a frame; a server whose agent never
logs in is a notification in the header that leads to the server.
"""
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402
import webapp_roles_test as roles  # noqa: E402

CUSTOMERS = [("N801", "nora", "Nora", "Nachricht"), ("N802", "nick", "Nick", "Leser")]
SENDER = "panel@example.org"
FRAME_PASSWORD = "frame secret of the test"
FAR = "far.example"


class Peer:
    """The page a custom link frames, on loopback, each request kept."""

    def __init__(self):
        self.seen = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                peer.seen.append({"path": self.path, "headers": dict(self.headers)})
                body = b"<!doctype html><html lang=en><title>desk</title><h1 id=desk>Ticket desk</h1></html>"
                kind = "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


TYPES = {"news": 0, "popup": 1, "both": 2}
SEVERITIES = {"info": 0, "warn": 1, "critical": 2}


class NewsTest(roles.RolesTest):
    def __init__(self, panel, browser, out, node_modules):
        super().__init__(panel, browser, out, node_modules)
        self.peer = Peer()
        self.sink = None
        self.received = []

    def rest_json(self, method, path, body=None):
        answer = self.rest(method, path, body)
        return answer["status"], (json.loads(answer["body"]) if answer["body"] else None)

    def start_sink(self):
        from aiosmtpd.controller import Controller
        received = self.received

        class Sink:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                if address.startswith("refused@"):
                    return "550 5.1.1 no such mailbox"
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                received.append({"to": list(envelope.rcpt_tos), "from": envelope.mail_from,
                                 "data": envelope.content.decode("utf-8", "replace")})
                return "250 OK"

        port = base.free_port()
        self.sink = Controller(Sink(), hostname="127.0.0.1", port=port)
        self.sink.start()
        return port

    def stop(self):
        if self.sink:
            self.sink.stop()
        self.peer.stop()

    def outcome(self, kind):
        return self.await_css("#newsletter-outcome[data-kind=%s]" % kind)

    def close_popups(self):
        """The feed's pop-ups of the news check greet every later login."""
        self.await_css("#news[data-ready]")
        # The dialog is drawn with the list and opened just after it: its
        # element, not its open state, says whether one is coming.
        while self.d.find_elements(self.By.CSS_SELECTOR, "#news-popup"):
            shown = self.find("#news-popup").get_attribute("data-news")
            self.await_css("#news-popup[open]")
            self.find("#news-popup-close").click()
            base.await_condition("the pop-up closed", lambda: not self.d.find_elements(
                self.By.CSS_SELECTOR, "#news-popup[data-news='%s']" % shown))

    def rcpts(self):
        return sorted(r for m in self.received for r in m["to"])

    def put_news(self, feed, key, kind, severity, confirmable, contents):
        """An item as the feed's import stores it (for every user group,
        shown since 5 March 2024): the fetch itself speaks only HTTPS to
        hosts outside this machine, which a test on loopback cannot be."""
        self.panel.sql("INSERT INTO NEWS (N_FEEDID, N_KEY, N_START, N_TYPE, N_SEVERITY, N_CONFIRMABLE, N_INHERIT, "
                       "N_USERFILTER) VALUES (?, ?, '2024-03-05 10:00:00', ?, ?, ?, 1, 15)",
                       (feed, key, TYPES[kind], SEVERITIES[severity], 1 if confirmable else 0))
        nid = self.panel.sql("SELECT N_ID FROM NEWS WHERE N_FEEDID=? AND N_KEY=?", (feed, key))[0][0]
        for language, (title, text) in contents.items():
            self.panel.sql("INSERT INTO NEWSCONTENT (NC_NEWSID, NC_LANGUAGE, NC_TITLE, NC_TEXT) VALUES (?, ?, ?, ?)",
                           (nid, language, title, text))

    # ---- the checks ----

    def the_administrator_logs_in(self):
        self.login(base.ADMIN_PASSWORD)

    def a_newsletter_is_counted_tested_and_sent(self):
        port = self.start_sink()
        status, body = self.rest_json("PATCH", "panel/mail/settings", {
            "method": "smtp", "name": "Panel", "address": SENDER,
            "smtp": {"server": "127.0.0.1", "port": port, "encryption": "none"}})
        assert status in (200, 204), (status, body)
        for number, login, first, last in CUSTOMERS:
            self.make_customer(number, login, "a long secret for " + login, first, last)
        self.d.refresh()
        self.await_css("#dashboard[data-ready]")
        self.click_menu("newsletter")
        self.await_css("#newsletter[data-ready] #newsletter-form")
        # The form starts from the sender of the panel's mails.
        assert self.find("#newsletter-senderAddress").get_attribute("value") == SENDER
        assert self.find("#newsletter-senderName").get_attribute("value") == "Panel"

        # Nothing written yet: the refusal stands at the fields, in words.
        self.find("#newsletter-preview").click()
        subject_error = self.await_text("#newsletter-subject-error")
        assert subject_error and "subject" not in subject_error.lower(), subject_error
        self.await_css("#newsletter-message-error")
        assert not self.received

        subject = "Maintenance " + views.HOSTILE
        self.fill("#newsletter-subject", subject)
        self.fill("#newsletter-message", "Dear ###NAME###,\n\nthe servers rest on Sunday.")
        self.find("#newsletter-preview").click()
        counted = self.outcome("info").text
        status, preview = self.rest_json("POST", "massmail", {
            "senderName": "Panel", "senderAddress": SENDER, "subject": subject, "message": "x",
            "recipient": {"allContractingParties": True, "allOtherUsers": False}, "filter": {}})
        assert status == 200 and preview["data"]["recipients"] == len(CUSTOMERS), (status, preview)
        assert str(len(CUSTOMERS)) in counted, counted
        assert not self.received, self.received

        # A test mail without an address is refused at its field.
        self.find("#newsletter-test").click()
        self.await_text("#newsletter-recipient\\.address-error")
        # The mail server's refusal of the test mail is said as such, not
        # as a refusal of the form.
        en = json.loads(self.panel.get("/res/qv/i18n/en.json")[2])
        self.fill("#newsletter-recipient\\.address", "refused@example.org")
        self.find("#newsletter-test").click()
        assert self.outcome("error").text == en["newsletter.testRefused"]
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#newsletter-error, .qv-field-error")
        assert not self.received, self.received
        self.fill("#newsletter-recipient\\.address", "tester@example.org")
        self.find("#newsletter-test").click()
        assert "tester@example.org" in self.outcome("done").text
        assert self.rcpts() == ["tester@example.org"], self.received
        self.axe_check("newsletter")
        self.shot("view-newsletter")

        # Sending asks first, naming the count and the subject as text.
        self.find("#newsletter-send").click()
        dialog = self.await_css("dialog[open] #confirm-yes")
        text = self.find("dialog[open]").text
        assert str(len(CUSTOMERS)) in text and views.HOSTILE in text, text
        self.axe_check("newsletter-confirm")
        dialog.click()
        assert str(len(CUSTOMERS)) in self.outcome("done").text
        wanted = sorted(["tester@example.org", SENDER] + [login + "@example.org" for _, login, _, _ in CUSTOMERS])
        base.await_condition("the newsletter and its report at the sink", lambda: self.rcpts() == wanted, 90)
        personal = [m for m in self.received if "nora@example.org" in m["to"]][0]
        assert "Nora" in personal["data"], personal["data"][:2000]
        assert self.d.execute_script("return window.__qvHostile") is None
        errors = self.console_errors()
        assert not errors, errors

    def news_are_popped_up_confirmed_and_read_in_german_on_a_phone(self):
        status, body = self.rest_json("POST", "newsfeed", {"name": "testfeed", "url": "https://news.invalid/feed.json",
                                                           "enabled": True, "refreshInterval": 900})
        assert status == 201, (status, body)
        feed = self.panel.sql("SELECT NF_ID FROM NEWSFEEDS WHERE NF_KEY='testfeed'")[0][0]
        self.put_news(feed, "listed", "news", "critical", True, {
            "en": (views.HOSTILE, "first line\nsecond line"), "de": ("Wartung am Sonntag", "erste Zeile\nzweite Zeile")})
        self.put_news(feed, "popup", "popup", "warn", False, {
            "en": ("Popup only", "Shown once a session"), "de": ("Nur als Hinweis", "Einmal je Sitzung")})
        self.put_news(feed, "both", "both", "info", True, {
            "en": ("Both ways", "In the list and popped up"), "de": ("Beides", "In der Liste und als Hinweis")})

        self.logout()
        de = json.loads(self.panel.get("/res/qv/i18n/de.json")[2])
        self.phone()
        try:
            self.login(base.ADMIN_PASSWORD, expect_app=False, lang="de")
            self.await_css("#dashboard[data-ready] #news[data-ready]")
            status, mine = self.rest_json("GET", "news")
            ids = {i["title"]: i["id"] for i in mine["data"]}
            assert set(ids) == {"Wartung am Sonntag", "Nur als Hinweis", "Beides"}, ids

            # The pop-ups, one at a time: the one asking for nothing is
            # closed, the other confirmed from its dialog.
            popped = []
            for _ in range(2):
                dialog = self.await_css("#news-popup[open]")
                news_id = dialog.get_attribute("data-news")
                popped.append(news_id)
                self.fits("news-popup")
                self.axe_check("news-popup")
                if news_id == ids["Beides"]:
                    assert self.find("#news-popup [data-severity]").text.strip() == de["news.severity.info"]
                    self.find("#news-popup-confirm").click()
                else:
                    assert self.find("#news-popup-title").text == "Nur als Hinweis"
                    self.find("#news-popup-close").click()
                base.await_condition("the pop-up " + news_id + " gone", lambda: not self.d.find_elements(
                    self.By.CSS_SELECTOR, "#news-popup[data-news='%s']" % news_id))
            assert sorted(popped) == sorted([ids["Beides"], ids["Nur als Hinweis"]]), popped
            assert [i["id"] for i in self.rest_json("GET", "news")[1]["data"]] and \
                ids["Beides"] not in [i["id"] for i in self.rest_json("GET", "news")[1]["data"]]

            # The list: the pop-up-only item is not in it; the feed's text
            # keeps its lines and its words, the severity said in German.
            listed = [e.get_attribute("data-news") for e in self.d.find_elements(self.By.CSS_SELECTOR, "#news [data-news]")]
            assert listed == [ids["Wartung am Sonntag"]], (listed, ids)
            item = "#news [data-news='%s']" % ids["Wartung am Sonntag"]
            assert self.find(item + " .qv-news-text").text == "erste Zeile\nzweite Zeile"
            assert self.find(item + " [data-severity=critical]").text.strip() == de["news.severity.critical"]
            assert self.find(item + " time").text.strip() and "2024" in self.find(item + " time").text
            self.fits("dashboard-news")
            self.axe_check("dashboard-news")
            self.shot("view-dashboard-news-de-phone")
            self.find(item + " button[data-confirm]").click()
            base.await_condition("the confirmed item gone", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, item))
            left = [i["title"] for i in self.rest_json("GET", "news")[1]["data"]]
            assert left == ["Nur als Hinweis"], left

            # Again in this session: the closed pop-up stays closed, the
            # list is empty and says so.
            self.d.refresh()
            self.await_css("#dashboard[data-ready] #news[data-ready]")
            assert self.find("#news .qv-empty").text == de["news.none"]
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#news-popup")
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.logout()
        self.login(base.ADMIN_PASSWORD)
        # The English item shows its markup as text, never as markup.
        self.put_news(feed, "markup", "news", "info", False, {"*": (views.HOSTILE, views.HOSTILE_SCRIPT)})
        self.d.refresh()
        self.await_css("#news[data-ready] [data-news]")
        # A new session: the pop-up closed in the last one shows again.
        assert self.await_css("#news-popup[open] #news-popup-title").text == "Popup only"
        self.find("#news-popup-close").click()
        assert views.HOSTILE in self.find("#news").text and views.HOSTILE_SCRIPT in self.find("#news").text
        assert self.d.execute_script("return window.__qvHostile") is None
        errors = self.console_errors()
        assert not errors, errors

    def a_custom_sections_link_opens_in_its_frame(self):
        # The administrator of a new panel holds the custom links' right and
        # makes its section itself.
        assert "custom-links" in self.d.execute_script("return window.$QV.perm")
        status, body = self.rest_json("POST", "customlinks", {"title": "Partner tools", "uri": "tools", "sortOrder": 1})
        assert status == 201, (status, body)
        desk = "http://127.0.0.1:%d/desk" % self.peer.port
        status, body = self.rest_json("POST", "customlinks/tools", {
            "title": "Ticket desk", "uri": "tickets", "icon": "mdi-lifebuoy", "url": desk,
            "password": FRAME_PASSWORD, "sortOrder": 1})
        assert status == 201, (status, body)
        self.d.refresh()
        self.await_css("#dashboard[data-ready]")
        self.close_popups()
        heading = self.find("#nav h2[data-section='Partner tools']")
        assert heading.get_attribute("textContent").strip() == "Partner tools"
        group = self.find("#" + heading.get_attribute("id") + " ~ a[data-item='Ticket desk']")
        assert group.text.strip() == "Ticket desk"
        self.peer.seen.clear()
        self.click_menu("Ticket desk")
        frame = self.await_css("#frame iframe")
        src = frame.get_attribute("src")
        assert src.startswith(desk + "?"), src
        base.await_condition("the framed page's request", lambda: any(
            s["path"].startswith("/desk") for s in self.peer.seen))
        request = [s for s in self.peer.seen if s["path"].startswith("/desk")][0]
        query = urllib.parse.parse_qs(urllib.parse.urlparse(request["path"]).query)
        sid, ts, chk = query["sid"][0], query["ts"][0], query["chk"][0]
        # Over the link's password too: who saw one signed address cannot
        # sign another without it.
        assert chk == hashlib.sha1((ts + sid + FRAME_PASSWORD).encode()).hexdigest(), query
        # The page's own address carries the session: the framed page is
        # told nothing of it, neither in its address nor as the referrer.
        session = self.session_id()
        assert session not in request["path"], request["path"]
        assert "Referer" not in request["headers"], request["headers"]
        self.d.switch_to.frame(frame)
        try:
            assert self.await_css("#desk").text == "Ticket desk"
        finally:
            self.d.switch_to.default_content()
        self.axe_check("custom-link")
        self.shot("view-custom-link")
        errors = self.console_errors()
        assert not errors, errors
        self.logout()
        self.login(base.ADMIN_PASSWORD)

    def a_server_without_its_agent_is_a_notification(self):
        status, body = self.rest_json("POST", "servers", {"id": FAR, "description": "no agent"})
        assert status in (200, 201), (status, body)
        self.d.refresh()
        self.await_css("#dashboard[data-ready]")
        self.close_popups()
        notes = self.d.execute_script("return window.$QV.notifications")
        ours = [n for n in notes if n.get("key") == "server/%s/notConnected" % FAR]
        assert len(ours) == 1 and ours[0]["class"] == "server", notes
        toggle = self.find("#notify-toggle")
        assert toggle.find_element(self.By.CSS_SELECTOR, ".qv-notify-count").text == str(len(notes))
        for width in (1440, base.PHONE["width"]):
            self.phone() if width < 600 else self.desk()
            try:
                self.find("#notify-toggle").click()
                entry = self.await_css("#notify-panel li[data-key='server/%s/notConnected']" % FAR)
                assert ours[0]["title"] in entry.text and ours[0]["hint"] in entry.text and FAR in entry.text, entry.text
                if width < 600:
                    self.fits("notifications")
                self.axe_check("notifications-%d" % width)
                self.shot("view-notifications-%d" % width)
                entry.find_element(self.By.CSS_SELECTOR, "a").click()
                self.await_css("#server[data-id='%s']" % FAR)
                assert not self.d.find_elements(self.By.CSS_SELECTOR, "#notify-panel")
            finally:
                self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        errors = self.console_errors()
        assert not errors, errors


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: NewsTest(panel, browser, out, node_modules), [
        ("the administrator logs in", "the_administrator_logs_in"),
        ("a newsletter is counted, tested and sent", "a_newsletter_is_counted_tested_and_sent"),
        ("news are popped up, confirmed and read in German on a phone",
         "news_are_popped_up_confirmed_and_read_in_german_on_a_phone"),
        ("a custom section's link opens in its frame", "a_custom_sections_link_opens_in_its_frame"),
        ("a server without its agent is a notification", "a_server_without_its_agent_is_a_notification"),
    ], gate_on_first=True, cleanup=lambda t: t.stop())


if __name__ == "__main__":
    sys.exit(main())
