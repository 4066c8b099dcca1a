#!/usr/bin/python3
"""A reseller's branding in headless Chromium against the real panel.

reseller_branding_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir>

The administrator saves a logo (PNG and an SVG that carries a script) and
theme colours through the settings endpoint from the browser; the login
page shows them at once, a reseller's own logo and colours reach the page
of its customer, and the uploaded SVG, opened on its own from the panel's
origin, runs none of its script. Exit status 77 (a skip) only when Chromium
cannot be started.
"""
import base64
import json
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webapp_browser_test import ADMIN_PASSWORD, BrowserTest, await_condition, run_checks  # noqa: E402



def make_png(width, height, rgb):
    """A PNG image of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PNG = make_png(4, 2, (200, 30, 10))
# Its script, were it run, would leave its mark in the title and in the
# storage of the panel's origin.
SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20" viewBox="0 0 40 20">'
       b'<script>document.title="svg script ran";localStorage.setItem("svgRan","1")</script>'
       b'<rect width="40" height="20" fill="#3366cc"/></svg>')


class BrandingTest(BrowserTest):
    def settings(self, method, body=None):
        """A request of the logged-in page to the settings endpoint."""
        return self.d.execute_async_script(
            "const [method, body, done] = arguments;"
            "fetch($QV.prefix + '/app/settings?id=' + $QV.id, {method, headers: {'Content-Type': 'application/json'},"
            " body: body === null ? undefined : JSON.stringify(body)})"
            ".then(async r => done({status: r.status, text: await r.text()}), e => done({status: 0, text: String(e)}))",
            method, body)

    def theme_colour(self, name):
        return self.d.execute_script(
            "return getComputedStyle(document.documentElement).getPropertyValue(arguments[0]).trim()", name)

    def admin_branding(self):
        self.login(ADMIN_PASSWORD)
        answer = self.settings("PATCH", {
            "customLogo": True, "loginLogo": True,
            "logoData": base64.b64encode(PNG).decode(), "logoDataSvg": base64.b64encode(SVG).decode(),
            "colors": {"primaryLight": "#aa2200", "secondaryLight": "#00aa22"}})
        assert answer["status"] == 204, answer
        read = self.settings("GET")
        data = json.loads(read["text"])["data"]
        self.svg = data["customLogo"]
        assert self.svg.startswith("logo") and self.svg.endswith(".svg"), data
        # Not served a colour that is no colour: refused, nothing kept.
        refused = self.settings("PATCH", {"colors": {"primaryLight": "red;}body{display:none"}})
        assert refused["status"] == 400, refused
        self.logout()

        # The login page of the same process shows the change, no restart.
        self.d.get(self.panel.base + "/login")
        logo = self.await_css("img.qv-logo")
        assert logo.get_attribute("src").endswith("/static/" + self.svg), logo.get_attribute("src")
        await_condition("the logo drawn", lambda: self.d.execute_script(
            "const i = document.querySelector('img.qv-logo'); return i.complete && i.naturalWidth > 0"))
        assert self.theme_colour("--qv-light-primary") == "#aa2200", self.theme_colour("--qv-light-primary")
        assert self.theme_colour("--qv-light-secondary") == "#00aa22"
        self.shot("login-branded")

    def svg_script_does_not_run(self):
        self.d.execute_script("localStorage.removeItem('svgRan')")
        self.d.get(self.panel.base + "/static/" + self.svg)
        # The document is the SVG itself, drawn, and its script did nothing.
        await_condition("the SVG document", lambda: self.d.execute_script(
            "return document.documentElement && document.documentElement.localName === 'svg'"))
        time.sleep(0.5)  # a script that ran would have run by the load
        assert self.d.title != "svg script ran", self.d.title
        assert self.d.execute_script("return localStorage.getItem('svgRan')") is None
        blocked = [e["message"] for e in self.d.get_log("browser") if "Content Security Policy" in e["message"]]
        assert blocked, "no script was refused by the policy"
        self.shot("svg-opened")

    def customer_sees_reseller_branding(self):
        # A reseller (customer 2) with a customer of its own (customer 3),
        # whose main user logs in; the reseller's settings row holds its own
        # logo and colours, as its settings save would leave them.
        p = self.panel
        hashed = p.sql("SELECT U_PASSWORD FROM USERS WHERE U_ID=1")[0][0]
        right = p.sql("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1")[0][0]
        p.sql("UPDATE CUSTOMERS SET CUST_IDRIGHT=? WHERE CUST_ID=1", (right + 4,))
        p.sql("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) "
              "VALUES (2, 'R1', 1, ?, ?, 2)", (right, right + 3))
        p.sql("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) "
              "VALUES (3, 'C1', 2, ?, ?, 3)", (right + 1, right + 2))
        p.sql("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_FIRSTNAME, CON_LASTNAME) VALUES (30, 3, 'Cy', 'Customer')")
        p.sql("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID) VALUES (30, 3, 'cust1', ?, 30)",
              (hashed,))
        p.sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (3, 1, 1, 0)")
        p.sql("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (30, 0, 0)")
        logo = "logoResellerAB.png"
        with open(os.path.join(p.state, "htdocs", logo), "wb") as f:
            f.write(PNG)
        p.sql("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO, RES_COLOR_PRIMARY_LIGHT, RES_COLOR_PRIMARY_DARK) "
              "VALUES (2, ?, '#117733', '#223344')", (logo,))

        self.d.get(self.panel.base + "/login")
        self.await_css("#login")
        self.fill("#login", "cust1")
        self.fill("#password", ADMIN_PASSWORD)
        self.find("#submit").click()
        await_condition("the customer's page", lambda: "/quintovale/?id=" in self.d.current_url)
        qv = await_condition("the page data", lambda: self.d.execute_script("return window.$QV"))
        assert qv.get("logo") == logo, qv.get("logo")
        assert qv.get("colors", {}).get("light.primary") == "#117733", qv.get("colors")
        await_condition("the reseller's colour", lambda: self.theme_colour("--qv-light-primary") == "#117733")
        self.shot("customer-branded")


def main():
    program, drivers, resources, source, out = sys.argv[1:6]
    return run_checks(program, drivers, resources, source, out, lambda panel, browser: BrandingTest(panel, browser, out), [
        ("administrator's branding on the login page", "admin_branding"),
        ("an uploaded SVG runs no script", "svg_script_does_not_run"),
        ("a customer sees its reseller's branding", "customer_sees_reseller_branding"),
    ])


if __name__ == "__main__":
    sys.exit(main())
