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
until the page shows the agent's answer ("done on the servers") after it
showed the change waiting. The same members go to the second contract by
PATCH, and GET asks until the contract no longer waits for its agent.
Both are timed in the page on its own clock, looking again after a
millisecond, so that neither figure carries the driver's round trips or
its 0.1 s polling step. Figures, ROUNDS rounds in turns, medians: the clicks the
page took (a field typed into counts as one), the time from the save's
click to the agent's answer on the page, and the same for REST; the goal
is a ratio of at most 1.5. Beside them: the time a person spends filling
the fields (not part of the ratio), how often the page read the contract
after the save and whether it drew the form anew.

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
    # The save's click and the wait for the agent's answer on the page run
    # in the page, on its clock: the delivery line shows the change waiting
    # after the click, then done. The page's reads of the contract after
    # the click are counted, and whether the form was drawn anew.
    seconds, reads, redrawn = driver.execute_async_script("""
        const [name, done] = arguments;
        const form = document.querySelector('#account-form');
        let reads = 0, waited = false;
        const fetch0 = window.fetch;
        window.fetch = (url, ...rest) => {
          const get = !rest[0] || !rest[0].method || rest[0].method === 'GET';
          if (get && String(url).split('?')[0].endsWith('/accounts/' + name)) reads++;
          return fetch0(url, ...rest);
        };
        const start = performance.now();
        const check = () => {
          const d = document.querySelector('#account-delivery');
          const state = d && d.dataset.state;
          if (state === 'pending') waited = true;
          if (waited && state === 'done' && document.querySelector('.qv-toast[data-kind=success]')) {
            const seconds = (performance.now() - start) / 1000;
            // Reads the push could still start are counted too.
            setTimeout(() => { window.fetch = fetch0;
              done([seconds, reads, document.querySelector('#account-form') !== form]); }, 300);
            return;
          }
          setTimeout(check, 1);
        };
        form.querySelector('button[type=submit]').click();
        check();
    """, name)
    clicks += 1
    driver.execute_script("document.querySelectorAll('.qv-toast').forEach(t => t.remove())")
    return clicks, filled, seconds, changed, reads, redrawn


def by_rest(driver, name, changed):
    """Seconds from the PATCH to the GET that finds the agent's answer, in
    the page on its clock, asking again at once while it waits."""
    body = {}
    for member, value in changed.items():
        at = body
        keys = member.split(".")
        for k in keys[:-1]:
            at = at.setdefault(k, {})
        at[keys[-1]] = value
    status, seconds = driver.execute_async_script("""
        const [path, body, done] = arguments;
        const url = p => $QV.prefix + '/api/v1/' + p + '?id=' + $QV.id;
        const json = {'Content-Type': 'application/json', Accept: 'application/json'};
        const start = performance.now();
        fetch(url(path), {method: 'PATCH', headers: json, body: JSON.stringify(body)}).then(r => {
          if (r.status !== 204) return done([r.status, 0]);
          const ask = () => fetch(url(path), {headers: json}).then(r => r.json()).then(b => {
            if (!b.data.pending) done([204, (performance.now() - start) / 1000]);
            else setTimeout(ask, 1);
          });
          ask();
        });
    """, "accounts/" + name, body)
    if status != 204:
        raise RuntimeError("PATCH answered %s" % status)
    return seconds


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
        pages.login_admin(driver, panel.origin, 120)
        for name in ("bpage", "brest"):
            status, answer = page_fetch(driver, "POST", "accounts", dict(CONTRACT, name=name))
            if status != 201:
                raise RuntimeError("POST answered %s %s" % (status, answer))
            await_condition("the contract made on its server", lambda: settled(driver, name), 120)

        clicks, fills, pages_s, rests, reads, redrawn = [], [], [], [], [], []
        for i in range(ROUNDS):
            php = "FastCGI" if i % 2 == 0 else "FPM"
            c, filled, done, changed, read, redraw = by_page(driver, By, "bpage", php)
            reads.append(read)
            redrawn.append(redraw)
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
        print("the page's reads of the contract after the save: %s; form drawn anew: %s" % (reads, redrawn))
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
