#!/usr/bin/python3
"""The hosting-account list view with 10,000 contracts against the same rows
as a static HTML table served by nginx, in Debian's headless Chromium, in
one run (Release build, not part of CI). Run as root from anywhere:

    bench/webapp_list_bench.py

The panel runs as `make run` runs it (see webapp_pages_bench.py); 10,000
contracts are made through the REST API. The reference is the same JSON the
list route answers, drawn by the server side into one static HTML table
(all 10,000 rows, and a second page with the search's rows), served by
nginx from disk with gzip_static.

Figures, medians of ROUNDS loads each (cache off):
- "first rows": from the start of the navigation to the list view (or the
  static page) holding 100 drawn rows;
- "search": from typing the search text to the view showing the search's
  answer, against loading the static page of the same rows (both waited
  for in the page, at every change and frame);
- "weight": the compressed bytes of the application's scripts and styles
  (fonts apart), goal under 300 KB;
- "cold": the application page's first load with an empty cache.

Environment: ROUNDS (default 10), CONTRACTS (default 10000), BENCH_DIR.
"""
import concurrent.futures
import gzip
import html
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_pages_bench as pages  # noqa: E402
from webapp_pages_bench import await_condition, start_browser  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "10"))
CONTRACTS = int(os.environ.get("CONTRACTS", "10000"))
SEARCH = "w0999"


def seed(origin, cookie, session_id, agent):
    s = requests.Session()
    s.cookies.set("id", cookie)
    # The session is the browser's: it is bound to its user agent.
    s.headers["User-Agent"] = agent
    url = origin + "/quintovale/api/v1/accounts?id=" + session_id

    def make(i):
        r = s.post(url, json={"name": "w%05d" % i, "customers": 0}, headers={"Accept": "application/json"}, timeout=60)
        if r.status_code not in (200, 201):
            raise RuntimeError("contract %d: %d %s" % (i, r.status_code, r.text[:200]))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(make, range(CONTRACTS)))
    rows = s.get(url + "&count=0", headers={"Accept": "application/json"}, timeout=120).json()["data"]
    return rows


def table(rows, title):
    body = "".join("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>" % (
        html.escape(r["name"]), html.escape(str(r.get("php", ""))), r.get("users", ""),
        html.escape(", ".join("%s: %s" % kv for kv in sorted((r.get("status") or {}).items()))))
        for r in rows)
    return ("<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>%s</title></head><body>"
            "<table id=account-list><thead><tr><th>Name<th>PHP<th>Users<th>State</thead><tbody>%s</tbody></table>"
            "</body></html>" % (title, body)).encode()


def write_static(www, rows):
    os.makedirs(www)
    for name, data in (("all.html", table(rows, "all")),
                       ("search.html", table([r for r in rows if SEARCH in r["name"]], "search"))):
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
        with open(os.path.join(www, name + ".gz"), "wb") as f:
            f.write(gzip.compress(data, 6))


def start_nginx(nginx_path, work, www):
    port = pages.free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("""daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/nginx.err;
events { worker_connections 256; }
http { access_log off; gzip_static on; default_type text/html;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
  server { listen 127.0.0.1:%d; root %s; } }
""" % (work, work, work, work, work, work, work, port, www))
    proc = subprocess.Popen([nginx_path, "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    origin = "http://127.0.0.1:%d" % port

    def up():
        try:
            return requests.get(origin + "/all.html", timeout=5).status_code == 200
        except requests.RequestException:
            return False
    await_condition("nginx", up, 30)
    return proc, origin


ROWS_DRAWN = "document.querySelectorAll('#account-list tbody tr').length"
SEARCH_DRAWN = ("(() => { const l = document.querySelector('#account-list'); return !!l && !l.hasAttribute('data-loading') && "
                "l.getAttribute('data-count') !== null && [...l.querySelectorAll('tbody tr')].length > 0 && "
                "[...l.querySelectorAll('tbody tr')].every(r => r.textContent.includes('%s')); })()" % SEARCH)


def await_in_page(driver, what, condition, seconds=60):
    """Waits until the page's condition (a JavaScript expression) holds,
    checked in the page at every change of its document and every frame:
    a poll from here every 100 ms would add up to 100 ms to the side that
    is not drawn at once, which for the search is the view itself."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            # The condition is put into the script's text: the panel's
            # page allows no eval.
            if driver.execute_async_script("""
                const [ms, done] = arguments;
                const holds = () => { try { return !!(%s); } catch (e) { return false; } };
                if (holds()) return done(true);
                const end = performance.now() + ms;
                const observer = new MutationObserver(check);
                function check() {
                  if (holds()) { observer.disconnect(); done(true); }
                  else if (performance.now() > end) { observer.disconnect(); done(false); }
                  else requestAnimationFrame(check);
                }
                observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
                requestAnimationFrame(check);""" % condition, 5000):
                return
        except Exception:  # noqa: BLE001 - a navigation ends the script; the next round asks the new page
            pass
    raise AssertionError("timed out waiting for " + what)


def first_rows(driver, url):
    driver.get("about:blank")
    start = time.perf_counter()
    driver.get(url)
    await_in_page(driver, "100 rows", ROWS_DRAWN + " >= 100")
    return time.perf_counter() - start


def app_search(driver, By):
    box = driver.find_element(By.CSS_SELECTOR, "#account-list-search")
    box.clear()
    await_condition("the full list", lambda: driver.execute_script("return " + ROWS_DRAWN) >= 100, 60)
    start = time.perf_counter()
    box.send_keys(SEARCH)
    await_in_page(driver, "the search's rows", SEARCH_DRAWN)
    return time.perf_counter() - start


def static_search(driver, url):
    driver.get("about:blank")
    start = time.perf_counter()
    driver.get(url)
    await_in_page(driver, "the search page", ROWS_DRAWN + " > 0")
    return time.perf_counter() - start


def main():
    if os.geteuid() != 0:
        sys.exit("run as root, as `make run` does")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="qvlistbench.")
    os.chmod(work, 0o755)
    panel = nginx = driver = None
    try:
        program, drivers, resources = pages.build()
        nginx_path = pages.nginx_binary()
        panel = pages.Panel(work, program, drivers, resources)
        driver = start_browser()
        from selenium.webdriver.common.by import By
        pages.login_admin(driver, panel.origin)
        session_id = driver.execute_script("return window.$QV.id")
        cookie = driver.get_cookie("id")["value"]

        t0 = time.perf_counter()
        rows = seed(panel.origin, cookie, session_id, driver.execute_script("return navigator.userAgent"))
        print("seeded %d contracts in %.1f s" % (len(rows), time.perf_counter() - t0))
        www = os.path.join(work, "www")
        write_static(www, rows)
        nginx, static_origin = start_nginx(nginx_path, work, www)

        # The cold load: nothing cached yet for the application's files.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.clearBrowserCache", {})
        list_url = panel.origin + "/quintovale/accounts?id=" + session_id
        cold = first_rows(driver, list_url)
        resources_loaded = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.toJSON())")
        weight = sum(r.get("encodedBodySize", 0) for r in resources_loaded
                     if "/res/qv/" in r["name"] and "/fonts/" not in r["name"])

        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        app_first, static_first, app_find, static_find = [], [], [], []
        for _ in range(ROUNDS):
            app_first.append(first_rows(driver, list_url))
            app_find.append(app_search(driver, By))
            static_first.append(first_rows(driver, static_origin + "/all.html"))
            static_find.append(static_search(driver, static_origin + "/search.html"))

        def ms(values):
            return statistics.median(values) * 1000

        def spread(values):
            return "%.0f-%.0f" % (min(values) * 1000, max(values) * 1000)
        print("contracts: %d, rounds: %d" % (len(rows), ROUNDS))
        print("first rows: panel %.0f ms, nginx %.0f ms, ratio %.2f (goal <= 1.5)" % (
            ms(app_first), ms(static_first), ms(app_first) / ms(static_first)))
        print("search:     panel %.0f ms (%s), nginx %.0f ms (%s), ratio %.2f (rounds %s) (goal <= 1.5)" % (
            ms(app_find), spread(app_find), ms(static_find), spread(static_find), ms(app_find) / ms(static_find),
            "-".join("%.2f" % r for r in (min(a / b for a, b in zip(app_find, static_find)),
                                          max(a / b for a, b in zip(app_find, static_find))))))
        print("load: %.2f %.2f %.2f" % os.getloadavg())
        print("weight of scripts and styles: %.1f KB compressed (goal <= 300 KB)" % (weight / 1024))
        print("cold first load to 100 rows: %.0f ms" % (cold * 1000))
    finally:
        if driver:
            driver.quit()
        if nginx:
            nginx.terminate()
            nginx.wait()
        if panel:
            panel.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
