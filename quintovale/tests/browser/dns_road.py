#!/usr/bin/python3
"""A zone's records added, changed and removed in headless Chromium, from
the browser alone, each step asked of named with dig.

dns_road.py <settings.json>

Run by the C++ road test (Web/DnsBrowserRoad_test.cpp), which starts the
panel with its agent on a private root and Debian's BIND 9 there, managed,
with the zone made on a template whose primary it is. In the page the
administrator opens the zone, adds one record of every type the form offers,
changes each, changes two right one after the other while the page's
requests are slow, and removes each; after every step dig asks named
(without recursion) what it serves for the record's name.

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402

# How long each of the page's requests takes while changes follow each
# other quickly: well beyond the time the next change takes to be made.
SLOW_MS = 3000

TLSA_KEY = "0c72ac70b745ac19998811b131d662c9ac69dbdbe7cb23e5b514b56664c5d3d6"
SSHFP_KEY = "123456789abcdef67890123456789abcdef67890"

# type, host, the form's fields first and changed, and what dig +short says
# for each (named's own spelling: upper-case hex, quoted text, dots).
RECORDS = [
    ("A", "www", {"address": "192.0.2.10"}, {"address": "192.0.2.11"}, "192.0.2.10", "192.0.2.11"),
    ("AAAA", "www", {"address": "2001:db8::10"}, {"address": "2001:db8::11"}, "2001:db8::10", "2001:db8::11"),
    ("CNAME", "shop", {"serverName": "www.example.org"}, {"serverName": "web.example.org"},
     "www.example.org.", "web.example.org."),
    ("MX", "", {"prio": 10, "serverName": "mx1.example.org"}, {"prio": 20, "serverName": "mx2.example.org"},
     "10 mx1.example.org.", "20 mx2.example.org."),
    ("TXT", "txt", {"value": "road first"}, {"value": "road second"}, '"road first"', '"road second"'),
    ("SRV", "_sip._tcp", {"prio": 10, "weight": 5, "port": 5060, "serverName": "sip.example.org"},
     {"prio": 20, "weight": 6, "port": 5061, "serverName": "sip.example.org"},
     "10 5 5060 sip.example.org.", "20 6 5061 sip.example.org."),
    ("CAA", "", {"tag": "issue", "value": "ca.test"}, {"tag": "issue", "value": "other-ca.test"},
     '0 issue "ca.test"', '0 issue "other-ca.test"'),
    ("TLSA", "_443._tcp.www", {"usage": 3, "selector": 1, "matchingType": 1, "key": TLSA_KEY},
     {"usage": 2, "selector": 1, "matchingType": 1, "key": TLSA_KEY},
     "3 1 1 " + TLSA_KEY.upper(), "2 1 1 " + TLSA_KEY.upper()),
    ("SSHFP", "ssh", {"algorithm": 1, "hashType": 1, "fingerprint": SSHFP_KEY},
     {"algorithm": 4, "hashType": 1, "fingerprint": SSHFP_KEY},
     "1 1 " + SSHFP_KEY.upper(), "4 1 " + SSHFP_KEY.upper()),
    ("PTR", "ptr", {"serverName": "host.example.org"}, {"serverName": "other.example.org"},
     "host.example.org.", "other.example.org."),
    ("NS", "deleg", {"serverName": "ns.example.org"}, {"serverName": "ns2.example.org"},
     "ns.example.org.", "ns2.example.org."),
]


class DnsRoad(road_base.Road):
    DASHBOARD = "#dashboard"

    def name(self, host):
        return (host + "." if host else "") + self.s["zone"]

    def dig(self, host, rtype):
        """What named serves itself for the name: the answer, or for a
        delegation (NS below the apex) the referral's servers."""
        section = "+authority" if rtype == "NS" and host else "+answer"
        r = subprocess.run(["/usr/bin/dig", "@" + self.s["dns"], "-p", str(self.s["dnsPort"]), "+time=5", "+tries=1",
                            "+norec", "+nosplit", "+noall", section, self.name(host), rtype],
                           capture_output=True, text=True, check=False)
        lines = [line.split(None, 4) for line in r.stdout.splitlines() if line and not line.startswith(";")]
        return sorted(parts[4] for parts in lines if len(parts) == 5 and parts[3] == rtype)

    def served(self, host, rtype, want):
        got = road_base.eventually(lambda: self.dig(host, rtype) == want, 60)
        assert got, (host, rtype, want, self.dig(host, rtype))

    def row(self, rtype, host):
        return "#record-list tr[data-type='%s'][data-host='%s']:not([data-panel])" % (rtype, host)

    def fill_record(self, values):
        for field, value in values.items():
            self.fill("#record-form-" + field, str(value))
        self.js_click("#record-form button[type=submit]")
        said = base.await_condition("the record's answer", lambda: self.d.execute_script("""
            if (!document.querySelector('#record-form')) return 'closed';
            const e = document.querySelector('#record-form [role=alert]');
            return e && e.textContent.trim() ? 'refused: ' + e.textContent : null;"""), 60)
        assert said == "closed", said

    def js_click(self, css):
        # The record list is drawn anew after each answer.
        self.click_css(css)

    def open_zone(self):
        self.login_as()
        self.go("/domains/" + urllib.parse.quote(self.s["zone"]), "#domain[data-name='%s'] #record-list" % self.s["zone"])

    def records_are_added(self):
        self.open_zone()
        for rtype, host, first, _, said, _ in RECORDS:
            self.js_click("#record-new")
            self.await_css("#record-type")
            self.d.execute_script("const s = document.querySelector('#record-type'); s.value = arguments[0];"
                                  "s.dispatchEvent(new Event('change', {bubbles: true}))", rtype)
            self.await_css("#record-form-" + next(iter(first)))
            self.fill("#record-form-host", host)
            self.fill("#record-form-ttl", "300")
            self.fill_record(first)
            self.await_css(self.row(rtype, host))
            self.served(host, rtype, [said])
        self.axe_check("dns-added")
        self.shot("road-dns-added")

    def change(self, rtype, host, values):
        self.js_click(self.row(rtype, host) + " button[data-edit]")
        self.await_css("#record-form-" + next(iter(values)))
        self.fill_record(values)

    def records_are_changed(self):
        for rtype, host, _, second, _, said in RECORDS:
            self.change(rtype, host, second)
            self.served(host, rtype, [said])
        # A change of one record left every other as it was.
        for rtype, host, _, _, _, said in RECORDS:
            assert self.dig(host, rtype) == [said], (rtype, host, self.dig(host, rtype))
        self.axe_check("dns-changed")
        self.shot("road-dns-changed")

    def quick_changes_keep_each_other(self):
        """Two records changed one right after the other while the panel's
        answers are slow in coming: named serves both. The page sends the
        whole list with each change; sent from the list as it was before
        the first change, the second put the first record back."""
        quick = [r for r in RECORDS if r[0] in ("MX", "TXT")]
        conditions = {"offline": False, "downloadThroughput": -1, "uploadThroughput": -1}
        self.d.execute_cdp_cmd("Network.enable", {})
        self.d.execute_cdp_cmd("Network.emulateNetworkConditions", dict(conditions, latency=SLOW_MS))
        try:
            for rtype, host, first, *_ in quick:
                self.change(rtype, host, first)
        finally:
            self.d.execute_cdp_cmd("Network.emulateNetworkConditions", dict(conditions, latency=0))
            self.d.execute_cdp_cmd("Network.disable", {})
        for rtype, host, _, _, said, _ in quick:
            self.served(host, rtype, [said])

    def records_are_removed(self):
        for rtype, host, *_ in RECORDS:
            self.js_click(self.row(rtype, host) + " button[data-remove]")
            base.await_condition("the row gone", lambda: not self.d.find_elements(
                self.By.CSS_SELECTOR, self.row(rtype, host)), 60)
            self.served(host, rtype, [])
        self.shot("road-dns-removed")
        errors = self.console_errors()
        assert not errors, errors


def steps(t, _phase):
    road_base.run_in_turn(t, [
        ("records of every type are added", t.records_are_added),
        ("each record is changed", t.records_are_changed),
        ("quick changes keep each other", t.quick_changes_keep_each_other),
        ("each record is removed", t.records_are_removed),
    ])


if __name__ == "__main__":
    sys.exit(road_base.run_road(DnsRoad, steps))
