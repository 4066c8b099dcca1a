#!/usr/bin/python3
"""Contracts made through REST while an administrator's page is open in
Debian's headless Chromium, against the same contracts made with no page
open, in one run (Release build). Run as root from anywhere:

    bench/contract_page_bench.py

Each turn starts a fresh panel as `make run` runs it (see
webapp_pages_bench.py), logs the administrator in through the login form
and then makes CONTRACTS contracts one after another through
POST /api/v1/accounts with that session. In the turn "page" the dashboard
stays open, its WebSocket connected, so every rights push it gets makes it
fetch /app/perm as a person's page does; in the turn "none" the browser
has left the application (about:blank) before the first contract.

Figures: the wall time of each turn and their ratio (goal <= 1.1); per
turn the rate of the first and of the last tenth of the contracts and the
last's time over the first's (goal <= 1.2: a contract costs no more when
10,000 exist); and how often the page fetched /app/perm (from the access
log).

Environment: CONTRACTS (default 10000), BENCH_DIR (default build-bench).
"""
import os
import signal
import sys
import tempfile
import time

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_pages_bench as pages  # noqa: E402
from webapp_pages_bench import start_browser  # noqa: E402

CONTRACTS = int(os.environ.get("CONTRACTS", "10000"))


def login(driver, panel):
    pages.login_admin(driver, panel.origin)
    return (driver.execute_script("return window.$QV.id"), driver.get_cookie("id")["value"],
            driver.execute_script("return navigator.userAgent"))


def perm_fetches(panel):
    count = 0
    for name in ("access.log", "log/access.log"):
        path = os.path.join(panel.state, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                count += sum(1 for line in f if "/app/perm" in line)
    return count


def turn(work, build, driver, page_open):
    panel = pages.Panel(work, *build)
    try:
        session_id, cookie, agent = login(driver, panel)
        if not page_open:
            driver.get("about:blank")
        s = requests.Session()
        s.cookies.set("id", cookie)
        s.headers["User-Agent"] = agent
        url = panel.origin + "/quintovale/api/v1/accounts?id=" + session_id
        tenth = max(1, CONTRACTS // 10)
        marks = []
        start = time.perf_counter()
        for i in range(CONTRACTS):
            r = s.post(url, json={"name": "p%05d" % i, "customers": 0}, headers={"Accept": "application/json"},
                       timeout=120)
            if r.status_code not in (200, 201):
                raise RuntimeError("contract %d: %d %s" % (i, r.status_code, r.text[:200]))
            if (i + 1) % tenth == 0:
                marks.append(time.perf_counter())
        wall = time.perf_counter() - start
        # The page's last refresh may still run; it belongs to this turn.
        time.sleep(0.5 if page_open else 0)
        first = marks[0] - start
        last = marks[-1] - marks[-2] if len(marks) > 1 else first
        return {"wall": wall, "first": first, "last": last, "tenth": tenth, "perm": perm_fetches(panel)}
    finally:
        panel.stop()


def main():
    if os.geteuid() != 0:
        sys.exit("run as root, as `make run` does")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    build = pages.build()
    driver = start_browser()
    try:
        results = {}
        for name, page_open in (("none", False), ("page", True)):
            work = tempfile.mkdtemp(prefix="qvcontractpage.")
            os.chmod(work, 0o755)
            results[name] = turn(work, build, driver, page_open)
    finally:
        driver.quit()
    for name, r in results.items():
        print("%-5s %d contracts in %.1f s; first tenth %.0f/s, last tenth %.0f/s, last/first time %.2f; "
              "/app/perm fetched %d times" % (name, CONTRACTS, r["wall"], r["tenth"] / r["first"],
                                             r["tenth"] / r["last"], r["last"] / r["first"], r["perm"]))
    print("ratio page/none %.2f (goal <= 1.1)" % (results["page"]["wall"] / results["none"]["wall"]))


if __name__ == "__main__":
    main()
