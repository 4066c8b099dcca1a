#!/usr/bin/python3
"""A server's IP addresses in the browser application, in Chromium: which
found addresses each web server listens on, the IP groups made of them, and
the NAT address of an address.

webapp_servers_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it, with its local agent on this
machine's root (webapp_browser_test.py). On that host the addresses are only
chosen for a web server the panel does not manage: the panel stores the
choice and sends the host nothing. Whatever would reach an agent is tried on
a second server added through REST whose agent never logs in (what that
agent would have reported is written beside it): the panel refuses the
change of its web server before anything is stored, and keeps an IP group
with its configuration waiting for the agent.
"""
import ipaddress
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
from webapp_mail_test import HostingViewsTest  # noqa: E402

FAR = "far1"


class ServersTest(HostingViewsTest):
    def offered(self, server, sw):
        """The addresses the web server may listen on, as the route gives them:
        its own ones, then the others the server has."""
        detail = self.data("servers/%s/web/%s" % (server, sw))
        own = [ip["address"] for ip in detail["ips"]]
        return own, own + [ip["address"] for ip in detail["otherIps"] if ip["address"] not in own]

    def shown(self, sw):
        return [e.get_attribute("data-address") for e in self.d.find_elements(
            self.By.CSS_SELECTOR, "#webips-%s [data-address]" % sw)]

    def box(self, sw, address):
        return "#webips-%s [data-address='%s'] input[type=checkbox]" % (sw, address)

    def checked(self, sw):
        return self.d.execute_script(
            "return [...document.querySelectorAll(arguments[0])].filter(i => i.checked).map(i => i.value)",
            "#webips-%s input[type=checkbox]" % sw)

    def group_ips(self, server, sw, name):
        return [ip["address"] for ip in self.data("servers/%s/web/%s/ipgroups/%s" % (server, sw, name))["ips"]]

    def far_server(self):
        """A second server the agent of which never logs in: a managed Apache
        on it listening on one address, a second address free, and an NGINX
        that holds a third."""
        if not self.panel.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=?", (FAR,)):
            # Added as the administrator adds one; what its agent would
            # report is written beside it.
            answer = self.rest("POST", "servers", {"id": FAR, "description": "no agent"})
            assert answer["status"] in (200, 201), answer
            sid = self.panel.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=?", (FAR,))[0][0]
            for sw in ("apache", "nginx"):
                self.panel.sql("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_TYPE, WS_FOUND, WS_MANAGED) "
                               "VALUES (?, ?, ?, 1, ?)", (sid, sw, 0 if sw == "apache" else 2, 1 if sw == "apache" else 0))
            for version, address in ((4, "198.51.100.10"), (6, "2001:db8::10"), (4, "198.51.100.20")):
                self.panel.sql("INSERT INTO IPS (IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (?, ?, ?, 1)",
                               (sid, version, address))
            for sw, address in (("apache", "198.51.100.10"), ("nginx", "198.51.100.20")):
                self.panel.sql("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) SELECT WS_ID, IP_ID FROM WEBSERVERS, IPS "
                               "WHERE WS_SERVERID=? AND WS_NAME=? AND IP_SERVERID=WS_SERVERID AND IP_ADDRESS=?",
                               (sid, sw, address))
        return self.panel.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=?", (FAR,))[0][0]

    # ---- the checks ----

    def a_web_servers_addresses_are_chosen_and_given_back(self):
        self.login(base.ADMIN_PASSWORD)
        web = self.data("servers/localhost/web")["webservers"]
        if not web:
            print("no web server found on this host: its addresses are not chosen here")
            return
        ws = next((w for w in web if w["name"] == "apache"), web[0])
        sw = ws["name"]
        if ws["managed"]:
            # Its addresses would be sent to the host's own web server.
            print("the web server of this host is managed: its addresses are not changed from this test")
            return
        own, offered = self.offered("localhost", sw)
        assert own == [], own
        self.go("/servers/localhost", "#server[data-id=localhost] #webips-%s" % sw)
        assert self.shown(sw) == offered, (self.shown(sw), offered)
        assert self.checked(sw) == []
        # An address the outside world reaches, the loopback one if none.
        addresses = [a for a in offered if not ipaddress.ip_address(a).is_loopback] or offered
        address = addresses[0]
        # Before the web server listens on it, no IP group may hold it.
        self.js_click("button[data-new-ipgroup='%s']" % sw)
        self.fill(self.field("ipgroup-form", "name"), "shop-ips")
        self.paste(self.field("ipgroup-form", "ips"), address)
        self.submit("ipgroup-form")
        error = self.await_css("#ipgroup-form-error")
        assert address in error.text, error.text
        self.js_click("#ipgroup-form ~ .qv-actions button")
        # Chosen in the view: stored, the web server still not managed.
        self.js_click(self.box(sw, address))
        self.submit("webips-" + sw)
        self.await_css(".qv-toast[data-kind=success]")
        base.await_condition("the address stored", lambda: self.offered("localhost", sw)[0] == [address])
        detail = self.data("servers/localhost/web/" + sw)
        assert detail["managed"] is False, detail
        base.await_condition("the address checked", lambda: self.checked(sw) == [address])
        self.axe_check("server-web-addresses")
        self.shot("view-server-web-addresses")
        # Now an IP group of the web server takes it. (This host's web
        # server is not managed, so the server's list of its groups leaves
        # the group out: the group is seen through its own route.)
        self.js_click("button[data-new-ipgroup='%s']" % sw)
        self.fill(self.field("ipgroup-form", "name"), "shop-ips")
        self.paste(self.field("ipgroup-form", "ips"), address)
        self.submit("ipgroup-form")
        base.await_condition("the group stored", lambda: self.rest(
            "GET", "servers/localhost/web/%s/ipgroups/shop-ips" % sw)["status"] == 200)
        assert self.group_ips("localhost", sw, "shop-ips") == [address]
        # Given back: the web server no longer listens on it, and the address
        # leaves the web server's groups with it.
        self.js_click(self.box(sw, address))
        self.submit("webips-" + sw)
        base.await_condition("the address given back", lambda: self.offered("localhost", sw)[0] == [])
        assert self.group_ips("localhost", sw, "shop-ips") == []
        base.await_condition("the address unchecked", lambda: self.checked(sw) == [])
        assert self.shown(sw) == offered, (self.shown(sw), offered)
        for group in [g["name"] for g in self.data("servers/localhost/web")["webservers"][0]["ipGroups"]] + ["shop-ips"]:
            self.rest("DELETE", "servers/localhost/web/%s/ipgroups/%s" % (sw, group))
        errors = self.console_errors()
        assert not errors, errors

    def a_server_without_its_agent_refuses_the_change(self):
        sid = self.far_server()
        self.go("/servers/" + FAR, "#server[data-id=%s] #webips-apache" % FAR)
        # Its own address checked, the free one not, and the one NGINX holds
        # shown but not to be taken.
        own, offered = self.offered(FAR, "apache")
        assert own == ["198.51.100.10"] and sorted(offered) == sorted(["198.51.100.10", "2001:db8::10", "198.51.100.20"]), offered
        assert self.shown("apache") == offered, self.shown("apache")
        assert self.checked("apache") == ["198.51.100.10"]
        taken = self.find("#webips-apache [data-address='198.51.100.20']")
        assert taken.get_attribute("data-taken") == "1"
        assert not self.find(self.box("apache", "198.51.100.20")).is_enabled()
        assert self.find(self.box("apache", "2001:db8::10")).is_enabled()
        assert self.find("#webaddresses-offline").text.strip()
        self.js_click(self.box("apache", "198.51.100.10"))
        self.js_click(self.box("apache", "2001:db8::10"))
        self.submit("webips-apache")
        alert = self.await_css("#webips-apache-error[data-status='503']")
        answer = self.rest("PATCH", "servers/%s/web/apache" % FAR, {"ips": ["2001:db8::10"]})
        assert answer["status"] == 503, answer
        assert self.body(answer)["detail"] in alert.text, (alert.text, answer)
        assert alert.text.startswith("The agent of this server is not connected:"), alert.text
        # Nothing stored; the choice stays in the form to be sent again.
        assert [r[0] for r in self.panel.sql(
            "SELECT IP_ADDRESS FROM WEBSERVERIPS, WEBSERVERS, IPS WHERE WI_WEBSERVERID=WS_ID AND WI_IPID=IP_ID AND "
            "WS_SERVERID=? AND WS_NAME='apache'", (sid,))] == ["198.51.100.10"]
        assert self.offered(FAR, "apache")[0] == ["198.51.100.10"]
        assert self.checked("apache") == ["2001:db8::10"]
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#webips-apache .qv-badge[data-state=pending]")
        self.axe_check("server-web-addresses-refused")
        self.shot("view-server-web-addresses-refused")

    def an_ip_group_keeps_its_addresses_through_its_form(self):
        self.far_server()
        self.go("/servers/" + FAR, "#server[data-id=%s] #ipgroups [data-webserver=apache]" % FAR)
        self.js_click("button[data-new-ipgroup=apache]")
        # The form names the addresses the web server listens on.
        hint = self.await_css("[id='ipgroup-form-ips'] ~ .qv-hint")
        assert "198.51.100.10" in hint.text and "Object" not in hint.text, hint.text
        # Apache serves the hosts under each web space's own user, without
        # HTTP/2: the switch says so where it is offered.
        h2 = self.await_css("[id='ipgroup-form-http2'] ~ .qv-hint")
        assert h2.text.startswith("HTTP/2 is not served:"), h2.text
        self.fill(self.field("ipgroup-form", "name"), "far-ips")
        self.paste(self.field("ipgroup-form", "ips"), "198.51.100.10")
        self.submit("ipgroup-form")
        # Stored by the panel; its configuration waits for the agent.
        base.await_condition("the group stored", lambda: self.rest(
            "GET", "servers/%s/web/apache/ipgroups/far-ips" % FAR)["status"] == 200)
        assert self.group_ips(FAR, "apache", "far-ips") == ["198.51.100.10"]
        row = "#ipgroup-list-apache tr[data-key=far-ips]"
        base.await_condition("the group's address in its row", lambda: [r.find_elements(self.By.TAG_NAME, "td")[2].text
            for r in self.d.find_elements(self.By.CSS_SELECTOR, row)] == ["198.51.100.10"])
        settings = self.d.find_element(self.By.CSS_SELECTOR, row).find_elements(self.By.TAG_NAME, "td")[3].text
        assert "HTTP/2 asked for, not served" in settings, settings
        # Its form starts from its addresses, and a change of another
        # setting keeps them.
        self.js_click(row + " button[data-edit]")
        assert self.value(self.field("ipgroup-form", "ips")) == "198.51.100.10"
        self.js_click(self.field("ipgroup-form", "http2"))
        self.submit("ipgroup-form")
        base.await_condition("HTTP/2 off", lambda: self.data(
            "servers/%s/web/apache/ipgroups/far-ips" % FAR)["http2"] is False)
        assert self.group_ips(FAR, "apache", "far-ips") == ["198.51.100.10"]
        self.axe_check("server-ipgroups")
        self.shot("view-server-ipgroups")
        self.js_click(row + " button[data-remove]")
        self.js_click("dialog[open] #confirm-yes")
        base.await_condition("the group's removal", lambda: self.rest(
            "GET", "servers/%s/web/apache/ipgroups/far-ips" % FAR)["status"] == 404)
        base.await_condition("the row gone", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, row))

    def a_nat_address_is_refused_at_its_field_then_kept(self):
        sid = self.far_server()
        self.go("/servers/" + FAR, "#server[data-id=%s] #ip-list tbody tr[data-key='198.51.100.10']" % FAR)
        self.list_settled("#ip-list")
        self.js_click("#ip-list button[data-edit-nat='198.51.100.10']")
        field = self.field("nat-form", "natAddress")
        for bad in ("300.1.2.3", "<b>x</b>"):
            self.fill(field, bad)
            self.submit("nat-form")
            error = self.await_css(self.field("nat-form", "natAddress-error"))
            base.await_condition("the refusal of " + bad, lambda: bad in self.find(
                self.field("nat-form", "natAddress-error")).text)
            assert self.find(field).get_attribute("aria-invalid") == "true"
            assert not self.d.find_elements(self.By.CSS_SELECTOR, "#nat-editor b"), error.text
            assert self.panel.sql("SELECT IP_NAT FROM IPS WHERE IP_SERVERID=? AND IP_ADDRESS='198.51.100.10'",
                                  (sid,))[0][0] is None
        self.axe_check("server-nat-refused")
        self.fill(field, "203.0.113.7")
        self.submit("nat-form")
        row = "#ip-list tbody tr[data-key='198.51.100.10'] .qv-nat"
        base.await_condition("the NAT address in the list", lambda: self.find(row).text.strip() == "203.0.113.7")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#nat-editor")
        listed = {ip["address"]: ip.get("natAddress") for ip in self.data("servers/%s/ips" % FAR)}
        assert listed == {"198.51.100.10": "203.0.113.7", "2001:db8::10": None, "198.51.100.20": None}, listed
        # Opened again, the form starts from what is stored.
        self.js_click("#ip-list button[data-edit-nat='198.51.100.10']")
        assert self.value(field) == "203.0.113.7"
        self.js_click("#nat-editor .qv-actions button.secondary")
        self.axe_check("server-nat")
        errors = self.console_errors()
        assert not errors, errors


    def the_server_pages_fit_a_desk_and_a_phone(self):
        # The page itself never scrolls sideways; a wide table scrolls in
        # its own box. The widest elements are named when the page does not fit.
        try:
            for width in (1440, base.PHONE["width"]):
                self.phone() if width < 600 else self.desk()
                for path, ready in (("/servers/localhost", "#server[data-id=localhost][data-ready]"),
                                    ("/servers", "#server-list:not([data-loading])"),
                                    ("/", "#dashboard[data-ready]")):
                    self.go(path, ready)
                    base.await_condition("the page drawn", lambda: self.d.execute_script(
                        "return document.readyState") == "complete")
                    self.fits("%s at %d" % (path, width))
                self.shot("view-server-%d" % width)
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: ServersTest(panel, browser, out, node_modules), [
        ("a web server's addresses are chosen and given back", "a_web_servers_addresses_are_chosen_and_given_back"),
        ("a server without its agent refuses the change", "a_server_without_its_agent_refuses_the_change"),
        ("an IP group keeps its addresses through its form", "an_ip_group_keeps_its_addresses_through_its_form"),
        ("a NAT address is refused at its field, then kept", "a_nat_address_is_refused_at_its_field_then_kept"),
        ("the server pages fit a desk and a phone", "the_server_pages_fit_a_desk_and_a_phone"),
    ])


if __name__ == "__main__":
    sys.exit(main())
