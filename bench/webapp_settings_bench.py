#!/usr/bin/python3
"""The panel's CPU time per login page and per application page after a
settings save, against the same pages before any save, in one run (Release
build, not part of CI). Run as root from anywhere:

    bench/webapp_settings_bench.py

The panel runs the way `make run` runs it (run-dev.sh, the development
configuration with log level info, SQLite, the build's qv.res), on plain
HTTP on loopback, as bench/webapp_pages_bench.py starts it. Debian's
headless Chromium logs in through the login form; the pages are then
fetched with its cookie and user agent by one keep-alive client (the page
itself, "Accept-Encoding: gzip", what a browser asks first; the scripts
and styles are the same files before and after).

CPU time is the panel's own: the user and system time of the panel's
process and its descendants (/proc/<pid>/stat, in clock ticks) over LOADS
loads of one page, minus what the panel spends in as long a time without
loads ("idle": its timers and agent, measured over IDLE seconds at the
start of each phase). A phase is ROUNDS rounds of each page, the two pages
in turns. Two phases run before any save (the first only shows how much
the figures drift by themselves from one phase to the next); then the
saves the settings view makes (the reseller colours and the
login notification through /app/settings, a panel switch through
/api/v1/panel, from the page), checked to show on the login page; then
one phase after. Figures: medians of the rounds, and after over the second
phase before (goal at most 1.1).

Environment: ROUNDS (default 7), LOADS (default 4000), IDLE (default 10),
BENCH_DIR (default build-bench).
"""
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_pages_bench as pages  # noqa: E402
from webapp_pages_bench import await_condition, start_browser  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "7"))
LOADS = int(os.environ.get("LOADS", "4000"))
IDLE = float(os.environ.get("IDLE", "10"))
NOTICE = "Maintenance on Sunday from 02:00"
COLOUR = "#224466"


TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


def cpu_ns(pid):
    """The CPU time so far of the panel's processes, user and system, with
    their threads that ended (the process's own account keeps them)."""
    total = 0
    for p in pages.process_tree(pid):
        try:
            with open("/proc/%d/stat" % p, encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass  # a process that ended meanwhile
    return total * TICK_NS


def load_round(session, pid, url, loads):
    """CPU nanoseconds and wall seconds of `loads` loads of url."""
    c0, t0 = cpu_ns(pid), time.monotonic()
    for _ in range(loads):
        r = session.get(url, headers={"Accept-Encoding": "gzip"}, timeout=30)
        if r.status_code != 200:
            raise RuntimeError("%s answered %d" % (url, r.status_code))
    return cpu_ns(pid) - c0, time.monotonic() - t0


def idle_rate(pid, seconds):
    """CPU nanoseconds per second the panel spends without loads."""
    c0 = cpu_ns(pid)
    time.sleep(seconds)
    return (cpu_ns(pid) - c0) / seconds


def measure(session, pid, urls):
    idle = idle_rate(pid, IDLE)
    per_page = {name: [] for name in urls}
    for _ in range(ROUNDS):
        for name, url in urls.items():
            ns, wall = load_round(session, pid, url, LOADS)
            per_page[name].append((ns - idle * wall) / LOADS)
    return per_page, idle


def page_fetch(driver, method, path, body):
    return driver.execute_async_script("""
        const [method, path, body, done] = arguments;
        fetch($QV.prefix + path + (path.includes('?') ? '&' : '?') + 'id=' + $QV.id,
              {method, headers: {'Content-Type': 'application/json', Accept: 'application/json'},
               body: JSON.stringify(body)})
          .then(async r => done({status: r.status, body: await r.text()}));
    """, method, path, body)


def main():
    if os.geteuid() != 0:
        sys.exit("run as root, as `make run` does")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="qvsettingsbench.")
    os.chmod(work, 0o755)
    panel = driver = None
    try:
        program, drivers, resources = pages.build()
        panel = pages.Panel(work, program, drivers, resources)
        pid = panel.process.pid
        driver = start_browser()
        from selenium.webdriver.common.by import By
        login_url = panel.origin + "/quintovale/login"
        driver.get(login_url)
        await_condition("the login form", lambda: driver.find_elements(By.CSS_SELECTOR, "#login"))
        driver.find_element(By.CSS_SELECTOR, "#login").send_keys("admin")
        driver.find_element(By.CSS_SELECTOR, "#password").send_keys(pages.PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#submit").click()
        await_condition("the dashboard", lambda: driver.find_elements(By.CSS_SELECTOR, "#dashboard[data-ready]"))
        app_url = driver.current_url
        session = requests.Session()
        session.headers["User-Agent"] = driver.execute_script("return navigator.userAgent")
        session.cookies.set("id", driver.get_cookie("id")["value"])
        urls = {"login": login_url, "application": app_url}
        for name, url in urls.items():
            ns, wall = load_round(session, pid, url, 200)  # warm: the first loads fill the caches
            print("warm-up %s: %d processes, %.1f us a load, idle %.0f us/s" % (
                name, len(pages.process_tree(pid)), ns / 200 / 1000, idle_rate(pid, 1.0) / 1000))
        assert NOTICE not in session.get(login_url).text

        # Twice before any save: the second is the figure, the first shows
        # how much the panel drifts by itself between two phases.
        first, _ = measure(session, pid, urls)
        before, idle_before = measure(session, pid, urls)

        saves = [
            ("PATCH", "/app/settings", {"colors": {"primaryLight": COLOUR, "secondaryLight": "#654321",
                                                   "primaryDark": "#0a0b0c", "secondaryDark": "#c0b0a0"}}),
            ("PATCH", "/app/settings", {"notification": {"enabled": True, "text": NOTICE}}),
            ("PATCH", "/api/v1/panel", {"sendServerInfo": True}),
        ]
        for method, path, body in saves:
            answer = page_fetch(driver, method, path, body)
            if answer["status"] not in (200, 204):
                raise RuntimeError("%s %s answered %s" % (method, path, answer))
        # The pages show the saves at once.
        login_page = session.get(login_url).text
        if NOTICE not in login_page or COLOUR not in login_page:
            raise RuntimeError("the login page does not show the saved settings")

        after, idle_after = measure(session, pid, urls)

        print("Panel CPU time per page (its processes, idle share taken off), %d loads a round, "
              "median of %d rounds" % (LOADS, ROUNDS))
        print("%-12s %14s %14s %8s" % ("page", "before a save", "after", "ratio"))
        for name in urls:
            b, a = statistics.median(before[name]), statistics.median(after[name])
            print("%-12s %11.1f us %11.1f us %7.2fx  (goal <= 1.1: %s)" % (
                name, b / 1000, a / 1000, a / b, "met" if a / b <= 1.1 else "NOT met"))
        for name in urls:
            f, b = statistics.median(first[name]), statistics.median(before[name])
            print("%-12s drift without a save: %.1f us, then %.1f us (%.2fx)" % (name, f / 1000, b / 1000, b / f))
        print("idle: %.2f ms/s before, %.2f ms/s after" % (idle_before / 1e6, idle_after / 1e6))
        for name in urls:
            print("rounds %-12s before" % name, [round(x / 1000, 1) for x in before[name]],
                  "after", [round(x / 1000, 1) for x in after[name]])
    finally:
        if driver:
            driver.quit()
        if panel:
            panel.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
