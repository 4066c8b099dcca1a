"""What every browser road script shares: the page's road with its login,
its logout and its Content-Security-Policy watch, one wait for what the
host shows a while after the page, and the run of a script from the C++
road test.

A road script is run as `<script>.py <settings.json> [<phase>]`. The
settings name at least the panel's address ("base"), the login ("login",
"password"), the output directory for the screenshots ("out") and the
build's node_modules ("node_modules", for axe-core). The script's exit
status is 0 when every step held, 1 otherwise, 77 when Chromium cannot be
started.
"""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402

SKIP = 77

# Reports what the page's Content-Security-Policy refused, from the moment
# it is installed.
CSP_WATCH = """
window.__csp = window.__csp || [];
if (!window.__cspWatch) {
  window.__cspWatch = true;
  document.addEventListener('securitypolicyviolation',
    e => window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sample || '')));
}
"""


def eventually(check, seconds=60):
    """The first true value of check(), or its last value after `seconds`:
    for what the host (a daemon, a file) shows some time after the page."""
    end = time.time() + seconds
    while True:
        value = check()
        if value or time.time() > end:
            return value
        time.sleep(0.2)


class CspWatch:
    """The page's refusals by its Content-Security-Policy; mixed into a
    BrowserTest. A page keeps its watch until it is loaded anew."""

    def watch_csp(self):
        self.d.execute_script(CSP_WATCH)

    def csp_refusals(self):
        return self.d.execute_script("return window.__csp || []")


class Road(CspWatch, views.ViewsTest):
    """A person's road through the panel's pages with the settings of the
    C++ test (self.s)."""

    # What the dashboard shows once it is ready: the server's facts, which
    # the agent gives. A road that holds the agent logs in on the page
    # itself ("#dashboard").
    DASHBOARD = "#dashboard[data-ready]"

    def __init__(self, settings, browser):
        panel = type("RoadPanel", (), {"base": settings["base"]})()
        super().__init__(panel, browser, settings["out"], settings["node_modules"])
        self.s = settings
        # A road's own files (made by the road, removed by close()).
        self.work = None

    def login_as(self, dashboard=None):
        self.d.get(self.s["base"] + "/login")
        self.await_css("#login")
        self.fill("#login", self.s["login"])
        self.fill("#password", self.s["password"])
        self.find("#submit").click()
        self.await_css(dashboard or self.DASHBOARD)

    def database_page_ready(self, db_path):
        """The database's page once its server's agent made it."""
        def ready():
            if self.d.find_elements(self.By.CSS_SELECTOR, "#database[data-status=ok]"):
                return True
            # Read again, as a person reloads a page that says pending.
            self.go(db_path, "#database")
            return False
        base.await_condition("the database made", ready, 90)

    def log_out(self):
        # The next phase's browser logs in anew: a session left open would
        # be asked about first.
        self.find("#logout").click()
        self.await_css("#login")

    def close(self):
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)


def run_road(make, steps, first=None, leftovers=(".png",)):
    """Runs a road script: `make(settings, browser)` makes the road,
    `steps(road, phase)` takes its steps (phase None for a script without
    phases). The run of the phase `first` (every run where first is None)
    removes the files a run before left in the output directory (by their
    endings), so that what is there is this run's only. Returns the exit
    status."""
    with open(sys.argv[1], encoding="utf-8") as f:
        settings = json.load(f)
    phase = sys.argv[2] if len(sys.argv) > 2 else None
    os.makedirs(settings["out"], exist_ok=True)
    if first is None or phase == first:
        for name in os.listdir(settings["out"]):
            if name.endswith(tuple(leftovers)):
                os.remove(os.path.join(settings["out"], name))
    try:
        browser = base.start_browser()
    except Exception as e:  # noqa: BLE001 - any start failure means no browser here
        print("SKIP: Chromium cannot be started: %s" % e)
        return SKIP
    road = None
    try:
        road = make(settings, browser)
        steps(road, phase)
        if road.failures:
            print("failed:", ", ".join(road.failures))
            return 1
        return 0
    finally:
        browser.quit()
        if road:
            road.close()


def run_in_turn(road, steps):
    """Takes (name, step) in turn; a step builds on the one before, so the
    first failure ends the road."""
    for name, step in steps:
        road.check(name, step)
        if road.failures:
            break
