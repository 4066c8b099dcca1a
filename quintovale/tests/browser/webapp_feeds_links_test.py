#!/usr/bin/python3
"""News feeds and the own menu sections with their links in the settings
view, in headless Chromium.

webapp_feeds_links_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it, trusting the CA of a feed server
of the test's own (HTTPS on loopback). The administrator adds a news feed
in the settings view (a plain-http address refused at its field first),
fetches it now and sees its news imported, fetches it again once the
server hands out RSS and sees in its row (and on its form) that, when and
why it failed; a feed whose server cannot be reached says the transfer's
own reason there. The feed is changed and removed. A menu section with a link is added; the link appears in the
menu and opens its page in the frame, is renamed without retyping its
password (the signed address still checks with it), and goes with its
section. Then the view on a phone's screen and in German, the refusal in
German too. axe-core runs in every view; screenshots are kept. Exit status
77 only when Chromium cannot be started.
"""
import hashlib
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402

FRAME_PASSWORD = "signing secret of the test"
FEED = (b'[{"id": "maintenance-1", "type": "news", "severity": "info", "displayStart": "2020-01-01T00:00:00Z",'
        b' "confirmable": false, "inherit": false, "userFilter": {"admins": true, "serverAdmins": true,'
        b' "endCustomers": true, "resellers": true}, "content": {"*": {"title": "Maintenance",'
        b' "text": "Tuesday, 8:00 to 9:00"}}}]')
RSS = b'<?xml version="1.0"?><rss version="2.0"><channel><title>news</title></channel></rss>'


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Peers:
    """A CA with the certificate of 127.0.0.1; the feed server (HTTPS,
    its document switchable) and the page a link frames (HTTP), each
    request kept."""
    def __init__(self):
        self.dir = d = tempfile.mkdtemp(prefix="qvfeedpki")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=Feed test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                "/CN=127.0.0.1", "-keyout", d + "/feed.key", "-out", d + "/feed.csr")
        with open(d + "/feed.ext", "w", encoding="utf-8") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", d + "/feed.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                "-CAcreateserial", "-days", "2", "-out", d + "/feed.pem", "-extfile", d + "/feed.ext")
        self.document = FEED
        self.seen = []
        peers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                peers.seen.append(self.path)
                if self.path.startswith("/desk"):
                    body, kind = b"<!doctype html><html lang=en><title>desk</title><h1 id=desk>Desk</h1></html>", \
                        "text/html"
                else:
                    body, kind = peers.document, "application/json"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.feed = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(d + "/feed.pem", d + "/feed.key")
        self.feed.socket = context.wrap_socket(self.feed.socket, server_side=True)
        self.feed_url = "https://127.0.0.1:%d/feed.json" % self.feed.server_address[1]
        self.page = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.desk_url = "http://127.0.0.1:%d/desk" % self.page.server_address[1]
        for server in (self.feed, self.page):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        for server in (self.feed, self.page):
            server.shutdown()
            server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


def closed_port():
    """A loopback port nothing listens on (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FeedsLinksTest(views.ViewsTest):
    def __init__(self, panel, browser, out, node_modules, peers):
        super().__init__(panel, browser, out, node_modules)
        self.peers = peers

    def settings(self):
        self.d.execute_script("const m = document.getElementById('settings'); if (m) m.dataset.stale = '1'")
        self.go("/settings", "#settings:not([data-stale]) #newsfeeds-list:not([data-loading])")
        self.list_settled("#customlinks-sections-list")

    def submit(self, form):
        self.find("#%s button[type=submit]" % form).click()

    def row(self, table, key):
        return "#%s-list tr[data-key='%s']" % (table, key)

    def remove(self, table, key):
        self.click_css("%s [data-remove='%s']" % (self.row(table, key), key))
        self.click_css("dialog[open] #confirm-yes")
        base.await_condition("%s gone from %s" % (key, table), lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, self.row(table, key)))

    def own_feeds(self):
        # A new panel comes with the maker's feed, which the test leaves be.
        return self.panel.sql("SELECT NF_KEY, NF_URL, NF_ENABLED, NF_REFRESH FROM NEWSFEEDS WHERE NF_ID<>1")

    def feed_state(self, key):
        return self.find(self.row("newsfeeds", key) + " [data-state]")

    def refresh(self, key, state, reaches_server=True):
        """Fetches the feed now, as the person does, and waits for the row
        to show the outcome."""
        before = len(self.peers.seen)
        self.find("[data-refresh='%s']" % key).click()
        base.await_condition("the feed %s %s" % (key, state), lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, self.row("newsfeeds", key) + " [data-state='%s']" % state))
        if reaches_server:
            assert len(self.peers.seen) > before, self.peers.seen

    def stored_failure(self, key):
        return self.panel.sql("SELECT NF_LAST_ERROR_MSG FROM NEWSFEEDS WHERE NF_KEY=?", (key,))[0][0]

    def said_in_row(self, key, lead, recorded_prefix):
        """The row says plainly that and why the last fetch failed, shown
        without a click: the reason in the person's language, with what the
        panel recorded from outside (the transfer's or the reader's own
        words) after it."""
        state = self.find(self.row("newsfeeds", key) + " [data-state='failed']")
        reason = self.find(self.row("newsfeeds", key) + " [data-reason]")
        assert reason.is_displayed(), key
        stored = self.stored_failure(key)
        assert stored.startswith(recorded_prefix) and len(stored) > len(recorded_prefix), stored
        assert reason.text == lead + stored[len(recorded_prefix):], (reason.text, stored)
        assert not self.d.find_elements(self.By.CSS_SELECTOR, self.row("newsfeeds", key) + " details")
        return state.text

    def menu_items(self):
        return [a.get_attribute("data-item") for a in self.d.find_elements(self.By.CSS_SELECTOR, "#nav a")]

    def navigation(self):
        """The menu's data as the panel gives it now."""
        return self.d.execute_async_script("""
            const done = arguments[0];
            fetch($QV.prefix + '/app/perm?id=' + $QV.id, {headers: {Accept: 'application/json'}})
              .then(r => r.json()).then(b => done(b.data));
        """)

    # ---- the checks ----

    def the_administrator_logs_in(self):
        self.desk()
        self.login(base.ADMIN_PASSWORD)

    def a_feed_is_refused_added_fetched_changed_and_removed(self):
        self.settings()
        self.find("#newsfeeds-new").click()
        self.fill("#newsfeeds-form-name", "partner")
        self.fill("#newsfeeds-form-url", "http://news.example.org/feed.json")
        self.submit("newsfeeds-form")
        refusal = self.await_text("#newsfeeds-form-url-error")
        assert refusal == "Only https:// addresses are fetched", refusal
        assert self.own_feeds() == []
        self.axe_check("newsfeeds-refused")
        self.shot("newsfeeds-refused")

        self.fill("#newsfeeds-form-url", self.peers.feed_url)
        self.submit("newsfeeds-form")
        self.await_css(self.row("newsfeeds", "partner"))
        assert self.feed_state("partner").get_attribute("data-state") == "never"
        assert self.own_feeds() == [("partner", self.peers.feed_url, 1, 900)], self.own_feeds()

        self.refresh("partner", "fetched")
        feed = self.panel.sql("SELECT NF_ID FROM NEWSFEEDS WHERE NF_KEY='partner'")[0][0]
        assert self.panel.sql("SELECT COUNT(*) FROM NEWS WHERE N_FEEDID=?", (feed,))[0][0] == 1

        # A document that is no feed: the failure shows with its reason, and
        # the news of the last good fetch stay.
        self.peers.document = RSS
        self.refresh("partner", "failed")
        said = self.said_in_row("partner", "The address did not answer with a news feed document (a JSON list of "
                                "news): ", "Failed to parse Newsfeed JSON: ")
        assert said.startswith("The last fetch failed on "), said
        assert self.panel.sql("SELECT COUNT(*) FROM NEWS WHERE N_FEEDID=?", (feed,))[0][0] == 1

        # A server that cannot be reached: the transfer's own reason, in the
        # row where the person looks.
        made = self.rest("POST", "newsfeed", {"name": "gone", "url": "https://127.0.0.1:%d/feed.json" % closed_port(),
                                              "enabled": True})
        assert made["status"] == 201, made
        self.settings()
        self.refresh("gone", "failed", reaches_server=False)
        self.said_in_row("gone", "The server of the feed could not be reached: ", "Fetch failed: ")
        self.axe_check("newsfeeds-failed")
        self.shot("newsfeeds-failed")
        self.remove("newsfeeds", "gone")

        # The feed's own form says the same.
        self.find("[data-edit='partner']").click()
        name = self.await_css("#newsfeeds-form-name")
        assert name.get_attribute("value") == "partner"
        on_form = self.find("#newsfeeds-form-state [data-reason]").text
        assert on_form == self.find(self.row("newsfeeds", "partner") + " [data-reason]").text, on_form
        assert "The last fetch failed on " in self.find("#newsfeeds-form-state").text
        self.fill("#newsfeeds-form-name", "partner-news")
        self.fill("#newsfeeds-form-refreshInterval", "1800")
        self.find("#newsfeeds-form-enabled").click()
        self.submit("newsfeeds-form")
        self.await_css(self.row("newsfeeds", "partner-news"))
        assert not self.d.find_elements(self.By.CSS_SELECTOR, self.row("newsfeeds", "partner"))
        assert self.own_feeds() == [("partner-news", self.peers.feed_url, 0, 1800)]

        self.remove("newsfeeds", "partner-news")
        assert self.own_feeds() == []
        errors = self.console_errors()
        assert not errors, errors

    def a_section_and_its_link_are_added_shown_changed_and_removed(self):
        self.settings()
        self.find("#customlinks-sections-new").click()
        self.fill("#customlinks-sections-form-title", "Partner tools")
        self.fill("#customlinks-sections-form-uri", "tools")
        self.submit("customlinks-sections-form")
        self.await_css(self.row("customlinks-sections", "tools"))
        # A section without a link is not in the menu.
        assert "Partner tools" not in self.d.find_element(self.By.ID, "nav").text

        self.find("[data-links='tools']").click()
        self.await_css("#customlinks-links[data-section='tools'] #customlinks-links-list:not([data-loading])")
        self.find("#customlinks-links-new").click()
        self.fill("#customlinks-links-form-title", "Ticket desk")
        self.fill("#customlinks-links-form-uri", "tickets")
        self.fill("#customlinks-links-form-url", "javascript:alert(1)")
        self.d.execute_script("const s = document.querySelector(arguments[0]); s.value = 'mdi-lifebuoy';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))", "#customlinks-links-form-icon")
        self.fill("#customlinks-links-form-password", FRAME_PASSWORD)
        self.submit("customlinks-links-form")
        assert self.await_text("#customlinks-links-form-url-error") == "Invalid input"
        self.fill("#customlinks-links-form-url", self.peers.desk_url)
        # The refused submit emptied the password: it is typed again.
        self.fill("#customlinks-links-form-password", FRAME_PASSWORD)
        self.submit("customlinks-links-form")
        self.await_css(self.row("customlinks-links", "tickets"))
        self.await_css("[data-links='tools']")
        base.await_condition("the link in the menu", lambda: "Ticket desk" in self.menu_items())
        self.axe_check("customlinks")
        self.shot("customlinks")

        # Where it is shown: the menu opens its page in the frame.
        self.find("#nav a[data-item='Ticket desk']").click()
        frame = self.await_css("#frame iframe")
        assert frame.get_attribute("src").startswith(self.peers.desk_url + "?"), frame.get_attribute("src")
        self.d.switch_to.frame(frame)
        try:
            assert self.await_css("#desk").text == "Desk"
        finally:
            self.d.switch_to.default_content()

        # Renamed with the password left empty: the stored one still signs.
        self.settings()
        self.find("[data-links='tools']").click()
        self.await_css(self.row("customlinks-links", "tickets"))
        self.find("[data-edit='tickets']").click()
        title = self.await_css("#customlinks-links-form-title")
        assert title.get_attribute("value") == "Ticket desk"
        assert self.find("#customlinks-links-form-password").get_attribute("value") == ""
        assert FRAME_PASSWORD not in self.d.page_source
        self.fill("#customlinks-links-form-title", "Help desk")
        self.submit("customlinks-links-form")
        base.await_condition("the renamed link in the menu", lambda: "Help desk" in self.menu_items()
                             and "Ticket desk" not in self.menu_items())
        items = [i for g in self.navigation()["nav"] for i in g["items"] if i["title"] == "Help desk"]
        assert len(items) == 1, items
        query = urllib.parse.parse_qs(urllib.parse.urlparse(items[0]["url"]).query)
        sid, ts, chk = query["sid"][0], query["ts"][0], query["chk"][0]
        assert chk == hashlib.sha1((ts + sid + FRAME_PASSWORD).encode()).hexdigest(), query

        self.remove("customlinks-links", "tickets")
        base.await_condition("the link gone from the menu", lambda: "Help desk" not in self.menu_items())
        self.remove("customlinks-sections", "tools")
        assert self.panel.sql("SELECT COUNT(*) FROM CUSTOMLINKS")[0][0] == 0
        errors = self.console_errors()
        assert not errors, errors

    def the_views_fit_a_phone_and_speak_german(self):
        # Rows to measure: a feed with its long address, a section with a link.
        for method, path, body in (
                ("POST", "newsfeed", {"name": "phone", "url": self.peers.feed_url, "enabled": True}),
                ("POST", "customlinks", {"title": "Werkzeuge", "uri": "werkzeuge", "sortOrder": 1}),
                ("POST", "customlinks/werkzeuge", {"title": "Tickets", "uri": "tickets", "icon": "mdi-lifebuoy",
                                                   "url": self.peers.desk_url, "password": FRAME_PASSWORD,
                                                   "sortOrder": 1})):
            answer = self.rest(method, path, body)
            assert answer["status"] == 201, answer
        self.logout()
        self.phone()
        try:
            self.login(base.ADMIN_PASSWORD, expect_app=False, lang="de")
            self.await_css("#dashboard")
            self.settings()
            assert self.find("#newsfeeds-title").text == "Newsfeeds"
            assert self.find("#customlinks-sections-title").text == "Eigene Menübereiche"
            self.await_css(self.row("newsfeeds", "phone"))
            assert self.feed_state("phone").text == "Noch nicht abgerufen"
            # The feed server still hands out RSS: the failure in German.
            self.refresh("phone", "failed")
            said = self.said_in_row("phone", "Die Adresse lieferte kein Newsfeed-Dokument (eine JSON-Liste von "
                                    "Neuigkeiten): ", "Failed to parse Newsfeed JSON: ")
            assert said.startswith("Der letzte Abruf ist am "), said
            self.on_screen(self.row("newsfeeds", "phone") + " [data-reason]")
            self.find("[data-links='werkzeuge']").click()
            self.await_css(self.row("customlinks-links", "tickets"))
            self.fits("customlinks-phone")
            self.on_screen("#customlinks-links-list [data-remove]")
            self.axe_check("customlinks-phone")
            self.shot("customlinks-phone-de")

            self.find("#newsfeeds-new").click()
            self.fill("#newsfeeds-form-name", "klartext")
            self.fill("#newsfeeds-form-url", "http://news.example.org/feed.json")
            self.submit("newsfeeds-form")
            refusal = self.await_text("#newsfeeds-form-url-error")
            assert refusal == "Es werden nur https://-Adressen abgerufen", refusal
            self.fits("newsfeeds-phone")
            self.on_screen("#newsfeeds-list [data-refresh], #newsfeeds-list [data-remove]")
            self.axe_check("newsfeeds-phone")
            self.shot("newsfeeds-phone-de")
        finally:
            self.desk()


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    peers = Peers()

    def prepare(panel):
        """The feed server's CA, in the database before the panel starts;
        the panel's own refresh passes put off past the test's end, so that
        only the person's fetches reach the feed server."""
        subprocess.run([panel.program, "-c", panel.conf], env=panel.env, check=True, capture_output=True)
        subprocess.run([panel.program, "-c", panel.conf, "-k", "stop"], env=panel.env, check=True, capture_output=True)
        for key, value in (("news.caFile", peers.dir + "/ca.pem"), ("news.firstRefresh", "86400"),
                           ("news.refreshInterval", "86400")):
            panel.sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES (?, ?)", (key, value))

    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: FeedsLinksTest(panel, browser, out, node_modules, peers), [
        ("the administrator logs in", "the_administrator_logs_in"),
        ("a feed is refused, added, fetched, changed and removed", "a_feed_is_refused_added_fetched_changed_and_removed"),
        ("a section and its link are added, shown, changed and removed",
         "a_section_and_its_link_are_added_shown_changed_and_removed"),
        ("the views fit a phone and speak German", "the_views_fit_a_phone_and_speak_german"),
    ], gate_on_first=True, after=peers.stop, panel_options={"prepare": prepare})


if __name__ == "__main__":
    sys.exit(main())
