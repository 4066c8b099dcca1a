#!/usr/bin/python3
"""The login page and the application page of the panel against the same
bytes served by nginx from disk, in Debian's headless Chromium, in one run
(Release build, not part of CI). Run as root from anywhere:

    bench/webapp_pages_bench.py

The panel runs the way `make run` runs it (run-dev.sh, the development
configuration with log level info, SQLite, the build's qv.res), on plain
HTTP on loopback. Chromium logs in through the login form once; then every
resource the two pages loaded (their scripts, style sheets, fonts, images:
everything below the panel's prefix but its "/app/" calls) is fetched once
more with "Accept-Encoding: gzip" and written under nginx's document root
as sent, the compressed copy beside the plain one (gzip_static), together
with the two pages' HTML. nginx (one worker, plain HTTP on loopback,
installed from Debian when missing) then serves that mirror under the same
paths.

Each page is loaded ROUNDS times from each server in turns, with
Chromium's cache switched off, so that every load fetches the page and all
it needs. From the page's navigation timing: "ttfb" is the time from the
start of the navigation to the first byte of the answer (responseStart),
"dcl" the end of DOMContentLoaded (domContentLoadedEventEnd); medians, and
the panel's over nginx's. "weight" is the compressed size of the page and
every resource it loaded (encodedBodySize, the bodies as they travelled),
from the panel's last load; the goal is under 200 KB.

Environment: ROUNDS (default 20), BENCH_DIR (default build-bench).
"""
import glob
import gzip
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import urllib.parse

import requests

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BENCH_DIR", "build-bench"))
ROUNDS = int(os.environ.get("ROUNDS", "20"))
PASSWORD = "a long password for the benchmark"

sys.path.insert(0, os.path.join(ROOT, "quintovale/tests/browser"))
from webapp_browser_test import await_condition, free_port, start_browser  # noqa: E402


def process_tree(pid):
    """The process and its descendants (the panel forks its agent and
    helpers; which of them serves a page is not assumed)."""
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat, encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def build():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=ON"])
    run(["ninja", "-C", BUILD, "-j3", "quintovale", "db_sqlite", "qvres"])
    drivers = os.path.dirname(subprocess.run(["find", BUILD, "-name", "db_sqlite*.so", "-print", "-quit"],
                                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip())
    return os.path.join(BUILD, "quintovale/quintovale"), drivers, os.path.join(BUILD, "quintovale/res")


def nginx_binary():
    for path in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if path and os.path.exists(path):
            return path
    run(["apt-get", "update", "-qq"])
    run(["apt-get", "install", "-y", "-qq", "nginx-light"], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return "/usr/sbin/nginx"


class Panel:
    def __init__(self, work, program, drivers, resources):
        self.state = os.path.join(work, "panel")
        for d in ("run", "log", "db", "lua", "htdocs"):
            os.makedirs(os.path.join(self.state, d))
        self.port = free_port()
        with open(os.path.join(ROOT, "quintovale/conf/dev.conf.in"), encoding="utf-8") as f:
            conf = f.read()
        conf = (conf.replace("@STATE@", self.state).replace("@PORT@", str(free_port()))
                .replace("@LIBDIR@", drivers).replace("@RESDIR@", resources))
        conf = "\n".join("http_socket = 127.0.0.1:%d" % self.port if line.startswith("http_socket") else line
                         for line in conf.splitlines()) + "\n"
        self.conf = os.path.join(self.state, "quintovale.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(conf)
        # The main script requires the service modules beside it.
        for script in os.listdir(os.path.join(ROOT, "quintovale/lua")):
            if script.endswith(".lua"):
                shutil.copy(os.path.join(ROOT, "quintovale/lua", script), os.path.join(self.state, "lua"))
        # What the agent's scripts write for the host goes below a root of
        # the benchmark's own.
        root = os.path.join(self.state, "root")
        os.makedirs(root)
        env = dict(os.environ, QVINITPW=PASSWORD, QV_LUA_PATH=os.path.join(self.state, "lua"), QV_LUA_ROOT=root)
        self.output = open(os.path.join(self.state, "run.out"), "wb")
        self.process = subprocess.Popen(
            ["sh", os.path.join(ROOT, "quintovale/conf/run-dev.sh"), program, self.conf,
             os.path.join(self.state, "db/quintovale.db")],
            cwd=self.state, env=env, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        self.origin = "http://127.0.0.1:%d" % self.port
        program_path = os.path.realpath(program)
        await_condition("the service in the foreground", lambda: self._exe() == program_path, 180)
        await_condition("the login page", self._answers, 120)

    def _exe(self):
        if self.process.poll() is not None:
            raise RuntimeError("the panel ended with status %d" % self.process.returncode)
        try:
            return os.path.realpath(os.readlink("/proc/%d/exe" % self.process.pid))
        except OSError:
            return None

    def _answers(self):
        try:
            return requests.get(self.origin + "/quintovale/login", timeout=5).status_code == 200
        except requests.RequestException:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def login_admin(driver, origin, dashboard_seconds=60):
    """Logs the administrator in through the login form, as a person does,
    and waits for the dashboard."""
    from selenium.webdriver.common.by import By
    driver.get(origin + "/quintovale/login")
    await_condition("the login form", lambda: driver.find_elements(By.CSS_SELECTOR, "#login"))
    driver.find_element(By.CSS_SELECTOR, "#login").send_keys("admin")
    driver.find_element(By.CSS_SELECTOR, "#password").send_keys(PASSWORD)
    driver.find_element(By.CSS_SELECTOR, "#submit").click()
    await_condition("the dashboard", lambda: driver.find_elements(By.CSS_SELECTOR, "#dashboard[data-ready]"),
                    dashboard_seconds)


def timings(driver, url):
    driver.get(url)
    await_condition("the load of " + url,
                    lambda: driver.execute_script("return document.readyState") == "complete", 60)
    nav = driver.execute_script("return performance.getEntriesByType('navigation')[0].toJSON()")
    resources = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.toJSON())")
    return nav, resources


def static_resources(nav, resources, origin):
    """The URLs below the panel's prefix that a page loaded, but its API
    calls."""
    out = []
    for r in resources:
        u = urllib.parse.urlsplit(r["name"])
        if "%s://%s" % (u.scheme, u.netloc) != origin:
            continue
        if u.path.startswith("/quintovale/") and not u.path.startswith("/quintovale/app/"):
            out.append(r)
    return out


def mirror(session, url, target):
    """Writes the answer to url as the panel sent it: the compressed bytes
    to target.gz (when compressed) and the plain ones to target."""
    r = session.get(url, headers={"Accept-Encoding": "gzip"}, stream=True, timeout=30)
    r.raise_for_status()
    raw = r.raw.read(decode_content=False)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if r.headers.get("Content-Encoding") == "gzip":
        with open(target + ".gz", "wb") as f:
            f.write(raw)
        raw = gzip.decompress(raw)
    with open(target, "wb") as f:
        f.write(raw)


def main():
    if os.geteuid() != 0:
        sys.exit("run as root, as `make run` does")
    # A stop by signal still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="qvpagesbench.")
    os.chmod(work, 0o755)
    panel = nginx = driver = None
    try:
        program, drivers, resources = build()
        nginx_path = nginx_binary()
        panel = Panel(work, program, drivers, resources)
        driver = start_browser()
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})

        # The application page's address comes from a login through the
        # form, as a person gets it.
        from selenium.webdriver.common.by import By
        login_url = panel.origin + "/quintovale/login"
        driver.get(login_url)
        await_condition("the login form", lambda: driver.find_elements(By.CSS_SELECTOR, "#login"))
        driver.find_element(By.CSS_SELECTOR, "#login").send_keys("admin")
        driver.find_element(By.CSS_SELECTOR, "#password").send_keys(PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#submit").click()
        await_condition("the dashboard", lambda: driver.find_elements(By.CSS_SELECTOR, "#dashboard[data-ready]"))
        app_url = driver.current_url
        app_path = urllib.parse.urlsplit(app_url)
        cookie = driver.get_cookie("id")["value"]
        agent = driver.execute_script("return navigator.userAgent")

        # The mirror: both pages and everything they loaded.
        www = os.path.join(work, "www")
        session = requests.Session()
        session.headers["User-Agent"] = agent
        session.cookies.set("id", cookie)
        pages = {"login": (login_url, "/quintovale/login"),
                 "application": (app_url, app_path.path + ("?" + app_path.query if app_path.query else ""))}
        for name, (url, _) in pages.items():
            nav, loaded = timings(driver, url)
            for r in static_resources(nav, loaded, panel.origin):
                path = urllib.parse.urlsplit(r["name"]).path
                mirror(session, r["name"], os.path.join(www, path.lstrip("/")))
            mirror(session, url, os.path.join(work, "html", name + ".html"))

        nginx_port = free_port()
        html = os.path.join(work, "html")
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write("""worker_processes 1;
daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 1024; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    gzip_static on;
    server {
        listen 127.0.0.1:%(p)d;
        root %(w)s/www;
        location = /quintovale/login { default_type text/html; alias %(h)s/login.html; }
        location = /quintovale/ { default_type text/html; alias %(h)s/application.html; }
    }
}
""" % {"w": work, "p": nginx_port, "h": html})
        nginx = subprocess.Popen([nginx_path, "-c", os.path.join(work, "nginx.conf"), "-p", work],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        nginx_origin = "http://127.0.0.1:%d" % nginx_port
        await_condition("nginx", lambda: _answers(nginx_origin + "/quintovale/login"))

        # What a page loads late (the icon) may have escaped the first
        # pass: a few loads from nginx fetch what it lacks from the panel.
        for name, (url, path) in pages.items():
            for _ in range(3):
                nav, loaded = timings(driver, nginx_origin + path)
                missing = [urllib.parse.urlsplit(r["name"]).path for r in static_resources(nav, loaded, nginx_origin)
                           if r.get("responseStatus", 200) >=400]
                if not missing:
                    break
                for p in missing:
                    mirror(session, panel.origin + p, os.path.join(www, p.lstrip("/")))

        results = {}
        weight = {}
        for name, (url, path) in pages.items():
            ours, theirs = {"ttfb": [], "dcl": []}, {"ttfb": [], "dcl": []}
            for _ in range(ROUNDS):
                for target, into in ((url, ours), (nginx_origin + path, theirs)):
                    nav, loaded = timings(driver, target)
                    into["ttfb"].append(nav["responseStart"])
                    into["dcl"].append(nav["domContentLoadedEventEnd"])
                    if into is ours:
                        statics = static_resources(nav, loaded, panel.origin)
                        weight[name] = (nav["encodedBodySize"] + sum(r["encodedBodySize"] for r in statics),
                                        nav["decodedBodySize"] + sum(r["decodedBodySize"] for r in statics),
                                        len(statics),
                                        [(nav["encodedBodySize"], "the page")] + sorted(
                                            ((r["encodedBodySize"], urllib.parse.urlsplit(r["name"]).path)
                                             for r in statics), reverse=True))
                    else:
                        missing = [r["name"] for r in static_resources(nav, loaded, nginx_origin)
                                   if r.get("responseStatus", 200) >= 400]
                        if missing:
                            raise RuntimeError("nginx lacks %s" % missing)
            results[name] = (ours, theirs)

        print("Pages in headless Chromium, plain HTTP on loopback, cache off, median of %d loads" % ROUNDS)
        print("%-12s %-5s %11s %11s %8s" % ("page", "row", "panel", "nginx", "ratio"))
        for name, (ours, theirs) in results.items():
            for row in ("ttfb", "dcl"):
                a, b = statistics.median(ours[row]), statistics.median(theirs[row])
                print("%-12s %-5s %8.2f ms %8.2f ms %7.2fx" % (name, row, a, b, a / b if b else float("nan")))
        for name, (compressed, plain, count, parts) in weight.items():
            print("%-12s weight %7.1f KB compressed (%.1f KB plain), page and %d resources; goal < 200 KB: %s" % (
                name, compressed / 1000, plain / 1000, count, "met" if compressed < 200000 else "NOT met"))
            for size, what in parts:
                print("%-12s   %7.1f KB %s" % ("", size / 1000, what))
    finally:
        if driver:
            driver.quit()
        if nginx and nginx.poll() is None:
            nginx.send_signal(signal.SIGTERM)
            nginx.wait(30)
        if panel:
            panel.stop()
        shutil.rmtree(work, ignore_errors=True)


def _answers(url):
    try:
        return requests.get(url, timeout=5).status_code == 200
    except requests.RequestException:
        return False


if __name__ == "__main__":
    main()
