#!/usr/bin/python3
"""A hosting contract's page with every service opened and saved in
Debian's headless Chromium, against the same changes sent by REST, in one
run (not part of CI). Run as root from anywhere:

    bench/contract_form_bench.py

The panel runs the way `make run` runs it (bench/webapp_pages_bench.py's
Panel: run-dev.sh, SQLite, the build's qv.res) with its local agent; the
agent records its Lua calls (QV_LUA_JOURNAL) instead of configuring this
host, and answers as if it had done them, so that the figures are the
panel's, the page's and the agent's round trip, not Apache's.

Two contracts with web space, mail and databases on the local server are
made by REST. On the first one's page Chromium changes every number of the
contract's form (each service: web space, FTP, cron jobs, backups, mail,
databases, DNS, users) by one, switches the PHP mode, saves, and waits
until the page shows the agent's answer ("done on the servers"). The same
members go to the second contract by PATCH, and GET asks until the
contract no longer waits for its agent. Figures, ROUNDS rounds in turns,
medians: the clicks the page took (a field typed into counts as one),
the time from the save's click to the agent's answer on the page, and the
same for REST; the goal is a ratio of at most 1.5. The time a person
spends filling the fields is printed beside it, not part of the ratio.

Environment: ROUNDS (default 5), BENCH_DIR (default build-bench).
"""
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_pages_bench as pages  # noqa: E402
from webapp_pages_bench import await_condition, start_browser  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
CONTRACT = {"customers": 0, "webspace": 100, "webserver": "localhost", "ftpAccounts": 1, "cronjobs": 1,
            "mailaddrs": 5, "mailboxes": 2, "mailquota": 100, "mailserver": "localhost",
            "databases": 1, "dbserver": "localhost", "subdomains": 2, "users": 1, "php": "FPM"}


def page_fetch(driver, method, path, body=None):
    answer = driver.execute_async_script("""
        const [method, path, body, done] = arguments;
        fetch($QV.prefix + '/api/v1/' + path + (path.includes('?') ? '&' : '?') + 'id=' + $QV.id,
              {method, headers: {'Content-Type': 'application/json', Accept: 'application/json'},
               body: body === null ? undefined : JSON.stringify(body)})
          .then(async r => done({status: r.status, body: await r.text()}));
    """, method, path, body)
    return answer["status"], json.loads(answer["body"]) if answer["body"] else None


def settled(driver, name):
    status, body = page_fetch(driver, "GET", "accounts/" + name)
    return status == 200 and not body["data"].get("pending")


def by_page(driver, By, name, php):
    """Clicks, seconds filling, seconds from the save to the agent's answer,
    and the members the page changed."""
    driver.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'))",
                          "/quintovale/accounts/%s?id=%s" % (name, driver.execute_script("return $QV.id")))
    await_condition("the contract's form", lambda: driver.find_elements(By.CSS_SELECTOR, "#account #account-form"))
    await_condition("the delivery done", lambda: driver.find_elements(By.CSS_SELECTOR, "#account-delivery[data-state=done]"), 60)
    clicks, changed = 0, {}
    start = time.monotonic()
    for field in driver.find_elements(By.CSS_SELECTOR, "#account-form input[type=number]"):
        member = field.get_attribute("name")
        value = int(field.get_attribute("value") or 0) + 1
        field.click()
        field.clear()
        field.send_keys(str(value))
        clicks += 1
        changed[member] = value
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.CSS_SELECTOR, "[id='account-form-php']")).select_by_value(php)
    clicks += 2
    changed["php"] = php
    filled = time.monotonic() - start
    # The form the page draws from the contract read after the save is a
    # new element: the one filled in is marked.
    driver.execute_script("document.querySelector('#account-form').__filled = true")
    driver.find_element(By.CSS_SELECTOR, "#account-form button[type=submit]").click()
    clicks += 1
    saved = time.monotonic()
    # The page shows the contract as read after the save, and the agent's
    # answer to it.
    await_condition("the agent's answer on the page", lambda: driver.execute_script("""
        const f = document.querySelector('#account-form');
        const d = document.querySelector('#account-delivery');
        const t = document.querySelector('.qv-toast[data-kind=success]');
        return !!t && !!f && !f.__filled && !!d && d.dataset.state === 'done'"""), 120)
    done = time.monotonic() - saved
    driver.execute_script("document.querySelectorAll('.qv-toast').forEach(t => t.remove())")
    return clicks, filled, done, changed


def by_rest(driver, name, changed):
    start = time.monotonic()
    body = {}
    for member, value in changed.items():
        at = body
        keys = member.split(".")
        for k in keys[:-1]:
            at = at.setdefault(k, {})
        at[keys[-1]] = value
    status, answer = page_fetch(driver, "PATCH", "accounts/" + name, body)
    if status != 204:
        raise RuntimeError("PATCH answered %s %s" % (status, answer))
    await_condition("the agent's answer by REST", lambda: settled(driver, name), 120)
    return time.monotonic() - start


def main():
    if os.geteuid() != 0:
        sys.exit("run as root, as `make run` does")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="qvcontractbench.")
    os.chmod(work, 0o755)
    # The agent records what it would configure on this host.
    os.environ["QV_LUA_JOURNAL"] = os.path.join(work, "lua-journal")
    panel = driver = None
    try:
        program, drivers, resources = pages.build()
        panel = pages.Panel(work, program, drivers, resources)
        driver = start_browser()
        from selenium.webdriver.common.by import By
        driver.get(panel.origin + "/quintovale/login")
        await_condition("the login form", lambda: driver.find_elements(By.CSS_SELECTOR, "#login"))
        driver.find_element(By.CSS_SELECTOR, "#login").send_keys("admin")
        driver.find_element(By.CSS_SELECTOR, "#password").send_keys(pages.PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#submit").click()
        await_condition("the dashboard", lambda: driver.find_elements(By.CSS_SELECTOR, "#dashboard[data-ready]"), 120)
        for name in ("bpage", "brest"):
            status, answer = page_fetch(driver, "POST", "accounts", dict(CONTRACT, name=name))
            if status != 201:
                raise RuntimeError("POST answered %s %s" % (status, answer))
            await_condition("the contract made on its server", lambda: settled(driver, name), 120)

        clicks, fills, pages_s, rests = [], [], [], []
        for i in range(ROUNDS):
            php = "FastCGI" if i % 2 == 0 else "FPM"
            c, filled, done, changed = by_page(driver, By, "bpage", php)
            clicks.append(c)
            fills.append(filled)
            pages_s.append(done)
            rests.append(by_rest(driver, "brest", changed))
            status, a = page_fetch(driver, "GET", "accounts/bpage")
            status, b = page_fetch(driver, "GET", "accounts/brest")
            for member in changed:
                if member in a["data"] and a["data"].get(member) != b["data"].get(member):
                    raise RuntimeError("%s differs: page %s, REST %s" % (member, a["data"].get(member), b["data"].get(member)))

        page, rest = statistics.median(pages_s), statistics.median(rests)
        print("A contract's page with every service changed and saved, against the same PATCH; median of %d rounds"
              % ROUNDS)
        print("clicks to done:             %d (fields changed: %d)" % (statistics.median(clicks), len(changed)))
        print("filling the form:           %.2f s (not part of the ratio)" % statistics.median(fills))
        print("save to the agent's answer: page %.3f s, REST %.3f s" % (page, rest))
        print("ratio page/REST: %.2f (goal <= 1.5: %s)" % (page / rest, "met" if page / rest <= 1.5 else "NOT met"))
        print("rounds: page", [round(x, 3) for x in pages_s], "REST", [round(x, 3) for x in rests])
    finally:
        if driver:
            driver.quit()
        if panel:
            panel.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
