#!/usr/bin/python3
"""A hosting account's domain and subdomain made in headless Chromium, from
the browser alone.

domain_road.py <settings.json>

Run by the C++ road test (Web/WebspaceBrowserRoad_test.cpp), which starts the
panel with its agent on a private root, Debian's Apache with PHP-FPM there
with its management switched on, and a provider's plan. In the page: the
account is made from the creation form and shows as done; a domain is added
to it in the domains view with its web on the web space's "htdocs" and its
"www" host beside it; a subdomain "shop" is added in the web space's
subdomains view on the folder "shop"; an index.php is uploaded into each
folder in the file manager and curl gets each from Apache by its Host (the
domain's also by its "www" host); the subdomain's web mode becomes a redirect
and curl sees Apache's Location; the subdomain is removed after its
confirmation and Apache no longer serves it as that site.

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import json
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import account_road  # noqa: E402
import road_base  # noqa: E402
import webspace_road as road  # noqa: E402
REDIRECT = "https://example.org/moved-shop/"


def head(host, port, path="/"):
    """Apache's status and Location for a host (no redirect followed)."""
    r = subprocess.run(["/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "20", "--resolve",
                        "%s:%d:127.0.0.1" % (host, port), "-w", "%{http_code} %{redirect_url}",
                        "http://%s:%d%s" % (host, port, path)], capture_output=True, text=True, check=False)
    code, _, location = r.stdout.partition(" ")
    return code, location.strip()


class DomainRoad(account_road.AccountRoad):
    def account_is_made(self):
        s = self.s
        self.login_as()
        self.go("/accounts", "#accounts")
        self.find("#account-new").click()
        self.await_css("#account-new-form")
        self.fill("#account-new-form-name", s["account"])
        from selenium.webdriver.support.ui import Select
        Select(self.find("#account-new-form-templateId")).select_by_visible_text(s["plan"])
        self.fill("#account-new-form-webspace", "100")
        # The web server is asked for once the contract has web space.
        self.await_css("#account-new-form-webserver")
        Select(self.find("#account-new-form-webserver")).select_by_value("localhost")
        self.find("#account-new-form button[type=submit]").click()
        self.await_css("#account[data-name='%s']" % s["account"])
        self.await_css("#account-delivery[data-state='done']", 120)

    def domain_is_added(self):
        s = self.s
        # From the web space's subdomains, which leads to the domains view's
        # form for this account.
        self.go("/webspace/%s/subdomains" % urllib.parse.quote(s["account"]), "#webspace[data-tab=subdomains] #subdomain-list")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-new"), "a host offered without a domain"
        self.find("#subdomain-new-domain").click()
        self.await_css("#domain-new-form")
        assert self.find("#domain-new-form-account").get_attribute("value") == s["account"]
        assert self.find("#domain-new-form-web").is_selected()
        assert self.find("#domain-new-form-target").get_attribute("value") == "htdocs"
        # A name the route refuses is shown at its field, and nothing is
        # made of it.
        self.fill("#domain-new-form-domain", "no_such..name")
        self.find("#domain-new-form button[type=submit]").click()
        said = self.await_text("#domain-new-form-domain-error")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#domain-new-form-error"), said
        assert json.loads(self.rest("GET", "domains")["body"])["count"] == 0, "a refused domain was made"
        self.axe_check("domain-new-refused")
        self.fill("#domain-new-form-domain", s["domain"])
        # The "www" host is a choice of its own, off unless asked for.
        assert not self.find("#domain-new-form-www").is_selected()
        self.find("#domain-new-form-www").click()
        self.axe_check("domain-new")
        self.shot("road-domain-new")
        self.find("#domain-new-form button[type=submit]").click()
        self.await_css("#domain[data-name='%s'] #domain-host-list tr[data-host='']" % s["domain"])
        for host in ("", "www"):
            web = self.find("#domain-host-list tr[data-host='%s'] td:nth-child(2)" % host).text
            assert web == "on", (host, web)
        self.axe_check("domain")
        self.shot("road-domain")

    def subdomain_is_added(self):
        s = self.s
        shop = "shop." + s["domain"]
        self.go("/webspace/%s/subdomains" % urllib.parse.quote(s["account"]),
                "#webspace[data-tab=subdomains] #subdomain-list tr[data-host='%s']" % s["domain"])
        self.find("#subdomain-new").click()
        self.await_css("#subdomain-new-form")
        assert self.find("#subdomain-new-form-domain").get_attribute("value") == s["domain"]
        assert self.find("#subdomain-new-form-enabled").is_selected()
        self.fill("#subdomain-new-form-target", "shop")
        # A host name the route refuses is shown at its field.
        self.fill("#subdomain-new-form-host", "sh op")
        self.find("#subdomain-new-form button[type=submit]").click()
        said = self.await_text("#subdomain-new-form-host-error")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-new-form-error"), said
        self.fill("#subdomain-new-form-host", "shop")
        self.axe_check("subdomain-new")
        self.shot("road-subdomain-new")
        self.find("#subdomain-new-form button[type=submit]").click()
        self.await_css("#subdomain-list tr[data-host='%s']" % shop)
        self.axe_check("subdomains")
        self.shot("road-subdomains")

    def pages_are_uploaded_and_served(self):
        s = self.s
        shop = "shop." + s["domain"]
        self.open_files(s["account"])
        if "shop" not in self.names():
            self.find("#files-mkdir").click()
            self.prompt("shop")
            base.await_condition("the folder shop", lambda: "shop" in self.names())
        self.enter("shop")
        page = os.path.join(self.work, "index.php")
        with open(page, "w", encoding="utf-8") as f:
            f.write("<?php echo 'shop-', 6 * 7, \"\\n\";\n")
        self.upload([page])
        base.await_condition("index.php listed", lambda: "index.php" in self.names())
        served = road_base.eventually(lambda: road.curl(shop, s["port"]) == ("200", "shop-42"), 90)
        assert served, road.curl(shop, s["port"])
        self.axe_check("files-shop")
        self.shot("road-files-shop")

        self.open_files(s["account"])
        self.enter("htdocs")
        with open(page, "w", encoding="utf-8") as f:
            f.write("<?php echo 'apex-', 6 * 7, \"\\n\";\n")
        self.upload([page])
        base.await_condition("index.php listed", lambda: "index.php" in self.names())
        served = road_base.eventually(lambda: road.curl(s["domain"], s["port"]) == ("200", "apex-42"), 90)
        assert served, road.curl(s["domain"], s["port"])
        # The "www" host asked for with the domain serves the same site.
        www = "www." + s["domain"]
        assert road.curl(www, s["port"]) == ("200", "apex-42"), road.curl(www, s["port"])
        # Each host keeps its own folder.
        assert road.curl(shop, s["port"]) == ("200", "shop-42"), road.curl(shop, s["port"])
        assert not self.csp_refusals(), self.csp_refusals()

    def subdomain_becomes_a_redirect(self):
        s = self.s
        shop = "shop." + s["domain"]
        self.go("/webspace/%s/subdomains" % urllib.parse.quote(s["account"]),
                "#webspace[data-tab=subdomains] #subdomain-list tr[data-host='%s']" % shop)
        self.find("#subdomain-list button[data-edit='%s']" % shop).click()
        self.await_css("#subdomain-form")
        assert self.find("#subdomain-form-enabled").is_selected()
        assert self.find("#subdomain-form-target").get_attribute("value") == "shop"
        from selenium.webdriver.support.ui import Select
        Select(self.find("#subdomain-form-type")).select_by_value("redirect_301")
        self.fill("#subdomain-form-target", REDIRECT)
        self.find("#subdomain-form button[type=submit]").click()
        base.await_condition("the form closed", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-form"))
        # The list is read again after the change.
        base.await_condition("the redirect listed", lambda: self.d.execute_script(
            "const r = document.querySelector(arguments[0]); return r && r.textContent.includes(arguments[1])",
            "#subdomain-list tr[data-host='%s']" % shop, REDIRECT))
        moved = road_base.eventually(lambda: head(shop, s["port"]) == ("301", REDIRECT), 90)
        assert moved, head(shop, s["port"])
        # The domain's own host is untouched.
        assert road.curl(s["domain"], s["port"]) == ("200", "apex-42"), road.curl(s["domain"], s["port"])
        self.axe_check("subdomain-redirect")
        self.shot("road-subdomain-redirect")

    def subdomain_is_removed(self):
        s = self.s
        shop = "shop." + s["domain"]
        self.find("#subdomain-list button[data-remove='%s']" % shop).click()
        self.await_css("dialog[open] #confirm-yes")
        self.axe_check("subdomain-remove")
        self.shot("road-subdomain-remove")
        # The apex has no removal here: a domain is removed in its own page.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#subdomain-list button[data-remove='%s']" % s["domain"])
        self.confirm()
        # The list drawn anew after the removal: the apex's row is in it
        # (a list still loading shows neither).
        base.await_condition("the row gone, the apex's kept", lambda: not self.d.find_elements(
            self.By.CSS_SELECTOR, "#subdomain-list tr[data-host='%s']" % shop) and self.d.find_elements(
                self.By.CSS_SELECTOR, "#subdomain-list tr[data-host='%s']" % s["domain"]), 60)
        # Apache's answer for a name it has no site for: neither the
        # redirect nor the shop's page.
        gone = road_base.eventually(lambda: head(shop, s["port"])[0] not in ("301", "000"), 90)
        assert gone, head(shop, s["port"])
        assert road.curl(shop, s["port"]) != ("200", "shop-42"), road.curl(shop, s["port"])
        assert road.curl(s["domain"], s["port"]) == ("200", "apex-42"), road.curl(s["domain"], s["port"])
        errors = self.console_errors()
        assert not errors, errors


def steps(t, _phase):
    road_base.run_in_turn(t, [
        ("the account is made", t.account_is_made),
        ("a domain is added", t.domain_is_added),
        ("a subdomain is added", t.subdomain_is_added),
        ("the pages are uploaded and served", t.pages_are_uploaded_and_served),
        ("the subdomain becomes a redirect", t.subdomain_becomes_a_redirect),
        ("the subdomain is removed", t.subdomain_is_removed),
    ])


if __name__ == "__main__":
    sys.exit(road_base.run_road(DomainRoad, steps))
