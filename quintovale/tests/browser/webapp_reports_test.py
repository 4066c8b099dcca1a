#!/usr/bin/python3
"""Statistics charts and the reports view in headless Chromium.

webapp_reports_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules>

The panel starts as `make run` starts it, with its own agent's statistics
minute shortened to a second, so that the real agent's figures of this
machine's /proc arrive while the test waits. A server's processor, load and
network charts draw and their figure tables say exactly what REST answers;
a web space's traffic (back-dated slots written into its archive) and disk
in use likewise; the reports view's tables equal the report routes'
answers. axe-core in each view, a screenshot of each, and no console error
(a chart refused by the page's Content-Security-Policy would be one).
"""
import datetime
import json
import os
import sys
import time
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402
import webapp_roles_test as roles  # noqa: E402

CPU_KEYS = ["user", "sys", "nice", "wait", "irq", "sirq", "steal", "guest", "idle"]
RESELLER = {"number": "R710", "login": "rita", "password": "a long secret 4 rita", "contract": "rita1"}
# Each list report with the key that names its rows.
LISTS = {"all-customers": "id", "customer-accounts": "account", "customer-domains": "domain", "own-domains": "domain",
         "locked-own-accounts": "account", "locked-customer-accounts": "account", "servers": "id"}


class ReportsTest(views.ViewsTest):
    traffic_made = False

    def get_json(self, path):
        answer = self.rest("GET", path)
        body = json.loads(answer["body"]) if answer["body"] else None
        return answer["status"], body

    def table_of(self, chart):
        """The figure table of a chart: {x: {key: value}} from its cells."""
        return self.d.execute_script("""
            const out = {};
            for (const tr of document.querySelectorAll(arguments[0] + ' details tbody tr')) {
              const row = {};
              for (const td of tr.querySelectorAll('td[data-key]'))
                row[td.dataset.key] = td.dataset.value === undefined ? null : Number(td.dataset.value);
              out[tr.dataset.x] = row;
            }
            return out;""", chart)

    def top_rows(self):
        return self.d.execute_script("""
            return [...document.querySelectorAll('#report-top-table tbody tr[data-account]')].map(tr => [
              tr.dataset.account,
              Object.fromEntries([...tr.querySelectorAll('td[data-key]')].map(td => [td.dataset.key, Number(td.dataset.value)]))]);""")

    def assert_list_reports(self):
        """Each list report: one row per element of its answer, named by
        the element's first key, in the answer's order; the usage totals
        cell by cell."""
        for name in LISTS:
            status, body = self.get_json("reports/" + name)
            section = "#report-%s[data-ready]" % name
            self.await_css(section)
            assert status == 200, (name, status, body)
            shown = [r.get_attribute("data-row") for r in self.d.find_elements(self.By.CSS_SELECTOR, section + " tbody tr")]
            assert shown == [str(e[LISTS[name]]) for e in body["data"]], (name, shown, body)
            if not shown:
                self.find(section + " .qv-empty")
        status, body = self.get_json("stats")
        assert status == 200, body
        self.await_css("#report-totals[data-ready]")
        for group, totals in body.items():
            for key, value in totals.items():
                cell = self.find("#report-totals td[data-key='%s.%s']" % (group, key))
                assert float(cell.get_attribute("data-value")) == value and cell.text.strip(), (group, key, value)
        return body

    def shot_of(self, css, name):
        """A screenshot of one part of the page, scrolled into view."""
        element = self.find(css)
        self.d.execute_script("arguments[0].scrollIntoView()", element)
        element.screenshot(os.path.join(self.out, "part-" + name + ".png"))

    def await_drawn(self, chart):
        # uPlot draws into a canvas of its own inside the chart's picture.
        return self.await_css(chart + " .qv-chart-drawing[role=img] canvas", 60)

    def assert_table_is(self, chart, points, keys):
        """The chart's table holds every figure point of the answer, each
        with the answer's values; gap points (a time alone) are left out."""
        expected = {str(p["ts"]): {k: p.get(k) for k in keys} for p in points if len(p) > 1}
        shown = self.table_of(chart)
        assert shown == expected, (chart, shown, expected)

    def series(self, path):
        status, body = self.get_json(path)
        # Archives are made with their first report: none yet is a 404.
        if status == 404:
            return []
        assert status == 200, (path, status, body)
        return body["data"]["data"]

    # ---- the checks ----

    def the_administrator_logs_in(self):
        self.login(base.ADMIN_PASSWORD)

    def server_charts_equal_the_agents_figures(self):
        # The one-minute archive's first slot comes with the first report
        # of the next minute, and is shown once its (rounded) minute has
        # come: up to two minutes after the start.
        base.await_condition("the local agent's processor figures", lambda: any(
            len(p) > 1 for p in (self.get_json("servers/localhost/stats/cpu")[1] or {}).get("data", {}).get("data", [])),
            180)
        details = self.get_json("servers/localhost")[1]["data"]
        names = []
        for card in details.get("network", []):
            names.append(card["name"])
            names += [a["ifName"] for a in card.get("ipv4", []) + card.get("ipv6", []) if "ifName" in a]
        names = list(dict.fromkeys(names))
        assert "lo" in names, details.get("network")

        for attempt in range(3):
            # What the view asks is read from the page's resource timings,
            # a buffer of some hundred entries: it starts empty here.
            self.d.execute_script("performance.clearResourceTimings()")
            self.go("/servers/localhost", "#server-stats[data-ready][data-range=hour]")
            # A new minute's slot between the view's request and ours would
            # differ by that one point: then the view is asked once more.
            cpu = self.series("servers/localhost/stats/cpu")
            if self.table_of("#chart-cpu") == {str(p["ts"]): {k: p.get(k) for k in CPU_KEYS} for p in cpu if len(p) > 1}:
                break
        self.await_drawn("#chart-cpu")
        self.assert_table_is("#chart-cpu", cpu, CPU_KEYS)
        shares = [p for p in cpu if len(p) > 1]
        assert shares and all(abs(sum(p[k] for k in CPU_KEYS) - 100) < 0.1 for p in shares), shares
        # Load: the share of time not idle, point by point.
        self.await_drawn("#chart-load")
        busy = self.table_of("#chart-load")
        assert sorted(busy) == sorted(str(p["ts"]) for p in shares), busy
        assert all(abs(busy[str(p["ts"])]["busy"] - (100 - p["idle"])) < 0.006 for p in shares), (busy, shares)
        # Every interface the server reported has its network chart, its
        # table equal to the interface's series; the loopback, whose
        # traffic the agent does not measure, has none, and is not asked.
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#chart-net-lo"), "a chart of the loopback"
        asked = self.d.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name).filter(n => n.includes('/stats/net/'))")
        assert not [n for n in asked if "/stats/net/lo?" in n or n.endswith("/stats/net/lo")], asked
        names.remove("lo")
        assert all(any("/stats/net/%s?" % urllib.parse.quote(n) in a for a in asked) for n in names), (names, asked)
        for name in names:
            chart = "#chart-net-" + "".join(c if c.isalnum() or c in "_-" else "_" for c in name)
            self.await_css(chart)
            points = self.series("servers/localhost/stats/net/" + name)
            self.assert_table_is(chart, points, ["in", "out"])
            if any(len(p) > 1 for p in points):
                self.await_drawn(chart)
        # The summary beside the drawing names the highest share.
        summary = self.find("#chart-cpu .qv-chart-summary").text
        assert "idle" in summary.lower(), summary
        self.axe_check("server-charts")
        self.shot("view-server-charts")
        self.shot_of("#server-stats", "server-charts")

        # The day's series from the coarser ring, when chosen.
        self.d.execute_script("const s = document.getElementById('server-stats-range'); s.value = 'day';"
                              "s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.await_css("#server-stats[data-ready][data-range=day] #chart-cpu")
        base.await_condition("the day's figures", lambda: self.table_of("#chart-cpu") == {
            str(p["ts"]): {k: p.get(k) for k in CPU_KEYS} for p in self.series("servers/localhost/stats/cpu?range=day")
            if len(p) > 1})
        errors = self.console_errors()
        assert not errors, errors

    def make_traffic(self):
        """Two web spaces with back-dated five-minute slots of traffic in
        their archives, and one with its disk in use measured."""
        if ReportsTest.traffic_made:
            return ReportsTest.traffic_made
        made = {}
        for name, scale, webspace in (("rvbig", 1000, 200), ("rvsmall", 10, 0)):
            r = self.rest("POST", "accounts", {"name": name, "customers": 0})
            assert r["status"] in (200, 201), r
            made[name] = self.write_traffic(name, scale, webspace)
        ReportsTest.traffic_made = made
        return made

    def write_traffic(self, name, scale, webspace=0):
        now = int(time.time())
        slot = now - now % 300
        (contract,), = self.panel.sql("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME=?", (name,))
        with self.panel.db() as c:
            # A web space made through REST needs a web server, which
            # would configure this machine's own Apache: its limit and
            # the owner's right to it go into the rows alone, nothing is
            # sent to the agent.
            if webspace:
                c.execute("UPDATE HOSTINGCONTRACTS SET HC_WEBSPACE=? WHERE HC_ID=?", (webspace, contract))
                c.execute("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                          "CP_OBJECTTYPE, CP_OBJECTID) SELECT HC_CUSTOMERID, 2, 3, 1, HC_ID FROM HOSTINGCONTRACTS "
                          "WHERE HC_ID=?", (contract,))
            self.last_slot = slot
            archive = c.execute(
                "INSERT INTO RRA_TRAFFIC (RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_SLOTPOS, "
                "RRA_LASTTS) VALUES (?, 300, 96, 0, 0, 6, ?)", (contract, slot)).lastrowid
            # Six slots of the last half hour, one of them empty (a gap
            # the chart shows as such and the table leaves out).
            for i in range(6):
                ts = slot - (5 - i) * 300
                values = (None, None, None) if i == 2 else (scale * (i + 1) * 7, scale * (i + 1), (i + 1) * scale // 10)
                c.execute("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, "
                          "RRD_VALUE2, RRD_VALUE3) VALUES (?, ?, ?, ?, ?, ?)", (archive, i, ts) + values)
            if webspace:
                # 50 MB (in kilobytes) in 321 files, as the disk report leaves it.
                c.execute("INSERT INTO RRA_WEBSPACE (RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, "
                          "RRA_SLOTPOS, RRA_LASTTS, RRA_VALUE1, RRA_VALUE2) VALUES (?, 900, 96, 0, 0, 0, ?, ?, ?)",
                          (contract, now, 50 * 1024, 321))
        return contract

    def webspace_traffic_and_disk_are_drawn(self):
        self.make_traffic()
        self.go("/accounts/rvbig", "#account[data-name=rvbig] #webspace-stats[data-ready]")
        self.await_drawn("#chart-traffic")
        points = self.series("webspace/rvbig/traffic")
        assert len([p for p in points if len(p) > 1]) == 5, points
        self.assert_table_is("#chart-traffic", points, ["out", "in"])
        self.assert_table_is("#chart-hits", points, ["hits"])
        # The disk: what the account's own answer says, against its limit.
        account = self.get_json("accounts/rvbig")[1]["data"]
        disk = self.find("#webspace-disk")
        assert disk.get_attribute("data-used-mb") == str(account["usage"]["webspaceUsed"]) == "50", account.get("usage")
        assert disk.get_attribute("data-limit-mb") == "200"
        assert "50" in disk.text and "200" in disk.text and "25" in disk.text, disk.text
        assert "321" in disk.text, disk.text
        self.axe_check("webspace-charts")
        self.shot("view-webspace-charts")
        self.shot_of("#webspace-stats", "webspace-charts")
        # A slot that arrives while the view is open is drawn within the
        # agents' minute, without a reload.
        contract = ReportsTest.traffic_made["rvbig"]
        with self.panel.db() as c:
            (archive,), = c.execute("SELECT RRA_ID FROM RRA_TRAFFIC WHERE RRA_CONTRACTID=? AND RRA_STEP=300",
                                    (contract,)).fetchall()
            # Newer than the archive's last slot: five seconds after a slot's
            # start "five seconds ago" was that slot's own time.
            (last,), = c.execute("SELECT MAX(RRD_TIMESTAMP) FROM RRD_TRAFFIC WHERE RRD_ARCHIVEID=?",
                                 (archive,)).fetchall()
            c.execute("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, "
                      "RRD_VALUE3) VALUES (?, 7, ?, 77777, 7777, 777)",
                      (archive, max(int(time.time()) - 5, last + 1)))
        after = self.series("webspace/rvbig/traffic")
        assert after != points, after
        expected = {str(p["ts"]): {"out": p.get("out"), "in": p.get("in")} for p in after if len(p) > 1}
        base.await_condition("the new slot in the open view", lambda: self.table_of("#chart-traffic") == expected, 90)
        # A web space that served nothing yet says so in the person's words
        # instead of drawing empty charts or showing the route's refusal.
        r = self.rest("POST", "accounts", {"name": "rvquiet", "customers": 0})
        assert r["status"] in (200, 201), r
        assert self.rest("GET", "webspace/rvquiet/traffic")["status"] == 404
        self.go("/accounts/rvquiet", "#account[data-name=rvquiet] #webspace-stats[data-ready]")
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webapp", "i18n", "en.json"),
                  encoding="utf-8") as f:
            quiet = json.load(f)["charts.noTraffic"]
        assert self.find("#webspace-stats #webspace-traffic-none[role=status]").text == quiet
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#webspace-stats #chart-traffic, #webspace-stats canvas")
        assert "RRD" not in self.find("#webspace-stats").text
        errors = self.console_errors()
        assert not errors, errors

    def reports_view_equals_its_answers(self):
        self.make_traffic()
        self.go("/", "#nav")
        self.click_menu("reports")
        self.await_css("#reports[data-ready] #report-top-accounts[data-ready][data-kind=traffic]")
        status, overview = self.get_json("reports/overview")
        assert status == 200, overview
        o = overview["data"]
        expected = {k: o[k] for k in ("customers", "resellers", "endCustomers", "domains", "databases") if k in o}
        if "webspace" in o:
            expected.update(webspaceBytes=o["webspace"]["bytes"], webspaceFiles=o["webspace"]["files"])
        if "traffic" in o:
            expected.update(trafficBytes=o["traffic"]["bytes"], trafficHits=o["traffic"]["hits"])
        shown = self.d.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('#report-overview-figures dd')]"
            ".map(d => [d.dataset.key, Number(d.dataset.value)]))")
        assert shown == expected and expected.get("webspaceBytes") == 50 * 1024 * 1024, (shown, expected)

        for kind in ("traffic", "hits", "mails"):
            if kind != "traffic":
                # The render that names the new kind must not still show the
                # table of the kind before as its own.
                ready_when_named = self.d.execute_async_script(
                    "const kind = arguments[0], done = arguments[arguments.length - 1];"
                    "const section = document.getElementById('report-top-accounts');"
                    "const seen = new MutationObserver(() => { if (section.dataset.kind === kind) {"
                    "  seen.disconnect(); done(section.dataset.ready || null); } });"
                    "seen.observe(section, {attributes: true});"
                    "const s = document.getElementById('report-top-kind'); s.value = kind;"
                    "s.dispatchEvent(new Event('change', {bubbles: true}))", kind)
                assert ready_when_named is None, (kind, self.top_rows())
                self.await_css("#report-top-accounts[data-ready][data-kind=%s]" % kind)
            status, top = self.get_json("reports/top-accounts/" + kind)
            assert status == 200, top
            rows = self.top_rows()
            assert rows == [[a["account"], {k: a[k] for k in ("traffic", "hits", "mails", "percent")}]
                            for a in top["data"]["accounts"]], (kind, rows, top)
            others = self.d.find_elements(self.By.CSS_SELECTOR, "#report-top-others td[data-key=others]")
            assert [int(e.get_attribute("data-value")) for e in others] == (
                [top["data"]["others"]] if "others" in top["data"] else []), kind
            if kind in ("traffic", "hits"):
                # The back-dated slots rank the big web space first.
                assert [r[0] for r in rows][:2] == ["rvbig", "rvsmall"], (kind, rows)
                self.await_drawn("#chart-top")
                self.shot_of("#report-top-accounts", "report-top-" + kind)
                bars = self.table_of("#chart-top")
                assert [v[kind] for _, v in sorted(bars.items(), key=lambda i: int(i[0]))] == \
                    [a[kind] for a in top["data"]["accounts"]] + ([top["data"]["others"]] if "others" in top["data"] else [])
            else:
                assert not self.d.find_elements(self.By.CSS_SELECTOR, "#chart-top"), "mails drawn without figures"
        self.shot("view-reports")

        self.assert_list_reports()
        self.axe_check("reports")
        errors = self.console_errors()
        assert not errors, errors

    def a_reseller_sees_only_its_subtree(self):
        """A reseller's reports hold its own customers' figures and nothing
        of the provider's other contracts; the provider's hold them all."""
        self.make_traffic()
        roles.RolesTest.make_customer(self, RESELLER["number"], RESELLER["login"], RESELLER["password"], "Rosa", "Reseller")
        r = self.rest("POST", "customers/%s/accounts" % RESELLER["number"],
                      {"name": RESELLER["contract"], "customers": 10, "users": 5})
        assert r["status"] in (200, 201), r
        self.write_traffic(RESELLER["contract"], 100)
        self.logout()
        roles.RolesTest.login_as(self, RESELLER["login"], RESELLER["password"])
        self.go("/reports", "#reports[data-ready] #report-top-accounts[data-ready]")
        status, overview = self.get_json("reports/overview")
        assert status == 200, overview
        shown = self.d.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('#report-overview-figures dd')]"
            ".map(d => [d.dataset.key, Number(d.dataset.value)]))")
        # Its subtree has no sub-customer yet; its own contract's traffic
        # is the month's, without the provider's web spaces: in the month's
        # first half hour (in the reseller's zone), its earlier slots are
        # the last month's.
        assert shown.get("customers") == overview["data"].get("customers") == 0, (shown, overview)
        # A user without a zone of its own is given the login's default.
        (zone,), = self.panel.sql("SELECT TZ_NAME FROM USERS LEFT JOIN TIMEZONES ON TZ_ID=U_TIMEZONE WHERE U_LOGIN=?",
                                  (RESELLER["login"],))
        local = datetime.datetime.fromtimestamp(time.time(), zoneinfo.ZoneInfo(zone or "Europe/Berlin"))
        month = local.replace(day=1, hour=0, minute=0, second=0, microsecond=0).timestamp()
        expected = sum(100 * 8 * (i + 1) for i in (0, 1, 3, 4, 5) if self.last_slot - (5 - i) * 300 >= month)
        assert shown.get("trafficBytes") == overview["data"]["traffic"]["bytes"] == expected, (shown, expected)
        assert "webspaceBytes" not in shown, shown
        status, top = self.get_json("reports/top-accounts/traffic")
        assert status == 200, (status, top)
        assert [r[0] for r in self.top_rows()] == [a["account"] for a in top["data"]["accounts"]] == [RESELLER["contract"]]
        page = self.find("#reports").text
        assert "rvbig" not in page and "rvsmall" not in page, page
        self.axe_check("reseller-reports")
        self.shot("view-reseller-reports")
        self.logout()
        self.login(base.ADMIN_PASSWORD)
        self.go("/reports", "#reports[data-ready] #report-top-accounts[data-ready][data-kind=traffic]")
        status, top = self.get_json("reports/top-accounts/traffic")
        assert [r[0] for r in self.top_rows()] == [a["account"] for a in top["data"]["accounts"]] == \
            ["rvbig", RESELLER["contract"], "rvsmall"], top
        # The reseller is the provider's customer now: its row and its
        # contract's are in the lists, its contract in the totals.
        self.assert_list_reports()
        assert self.d.find_elements(self.By.CSS_SELECTOR, "#report-all-customers tr[data-row='%s']" % RESELLER["number"])
        assert self.d.find_elements(self.By.CSS_SELECTOR,
                                    "#report-customer-accounts tr[data-row='%s']" % RESELLER["contract"])
        self.shot_of("#report-customer-accounts", "report-customer-accounts")
        self.axe_check("reports-with-customers")
        errors = self.console_errors()
        assert not errors, errors


def main():
    program, drivers, resources, source, out, node_modules = sys.argv[1:7]
    # The panel's own agent reports every second instead of every minute.
    os.environ["QV_STATS_INTERVAL"] = "1"
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: ReportsTest(panel, browser, out, node_modules), [
        ("the administrator logs in", "the_administrator_logs_in"),
        ("a server's charts equal the agent's figures", "server_charts_equal_the_agents_figures"),
        ("a web space's traffic and disk are drawn", "webspace_traffic_and_disk_are_drawn"),
        ("the reports view equals its answers", "reports_view_equals_its_answers"),
        ("a reseller sees only its subtree", "a_reseller_sees_only_its_subtree"),
    ])


if __name__ == "__main__":
    sys.exit(main())
