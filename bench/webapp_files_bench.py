#!/usr/bin/python3
"""The file manager of a web space in Debian's headless Chromium against the
same routes without a browser, in one run (Release build, not part of CI).
Run as root from anywhere:

    bench/webapp_files_bench.py

The panel runs as `make run` runs it (the development configuration with
its own agent, SQLite, the build's qv.res); the web space is a system user
and folder this run makes, as the file manager's browser test does
(quintovale/tests/browser/webapp_files_test.py, whose set-up this uses).

Figures, medians of ROUNDS:
- "listing": a folder of FILES files, from the click that opens it in the
  file manager to the view holding its first page of rows drawn, against
  the listing route's answer alone (curl, the same session);
- "upload": a file of UPLOAD_MB MiB chosen in the file manager's upload,
  from the file input's change to the row saying done (the panel's 204),
  against `curl -X POST -T` of the same file to the same route; the ratio
  is curl's time over the browser's (the browser's throughput over
  curl's), goal at least 0.8; a bare XMLHttpRequest of the same File
  from the same page without the view; the same XMLHttpRequest to a bare
  sink on loopback (a page of its own origin, the body read and dropped),
  the browser's own ceiling without the panel; and the CPU time and read
  and write calls of each panel process during each kind of upload.

- "terminal echo": one key typed in the terminal view (its keyboard
  events) until xterm has drawn the shell's echo, against one byte sent
  over a bare WebSocket of the same page to a second terminal until its
  echo arrives; medians of ECHOES.

Environment: ROUNDS (default 5), FILES (default 10000), UPLOAD_MB (default
200), ECHOES (default 30), BENCH_DIR (default build-bench).
"""
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "quintovale/tests/browser"))
import webapp_pages_bench as pages  # noqa: E402
import webapp_browser_test as harness  # noqa: E402
from webapp_files_test import CONTRACT, FilesTest  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
FILES = int(os.environ.get("FILES", "10000"))
UPLOAD_MB = int(os.environ.get("UPLOAD_MB", "200"))
ECHOES = int(os.environ.get("ECHOES", "30"))

# Clicks the folder's button and answers the milliseconds until the view
# shows that folder's rows, not busy.
OPEN_FOLDER = """
const [name, want, done] = arguments;
const row = [...document.querySelectorAll('#files-table tbody tr')].find(r => r.dataset.name === name);
const t0 = performance.now();
row.querySelector('td button.qv-link').click();
(function wait() {
  const m = document.querySelector('#files'), t = document.querySelector('#files-table');
  if (m && t && m.dataset.path === want && !t.hasAttribute('aria-busy') && t.tBodies[0].rows.length >= 100)
    done(performance.now() - t0);
  else requestAnimationFrame(wait);
})();
"""

# Starts timing at the file input's change (before the view takes it) and
# stops when the upload's row says done or failed.
WATCH_UPLOAD = """
const name = arguments[0];
window.__up = {t0: null, t1: null, state: null};
const input = document.querySelector('#files-upload-input');
input.addEventListener('change', () => { window.__up.t0 = performance.now(); }, {capture: true, once: true});
new MutationObserver((list, obs) => {
  const li = [...document.querySelectorAll('#files-uploads li')].find(l => l.dataset.name === name);
  if (li && (li.dataset.state === 'done' || li.dataset.state === 'failed')) {
    window.__up.t1 = performance.now();
    window.__up.state = li.dataset.state;
    obs.disconnect();
  }
}).observe(document.querySelector('#files'), {subtree: true, childList: true, attributes: true});
"""


# The browser's own floor: a bare XMLHttpRequest of the same File to the
# same route from an input of its own, without the view.
BARE_INPUT = """
const i = document.createElement('input');
i.type = 'file'; i.id = 'bench-input'; document.body.appendChild(i);
"""
BARE_SEND = """
const [url, done] = arguments;
const file = document.querySelector('#bench-input').files[0];
const xhr = new XMLHttpRequest();
xhr.open('POST', url);
xhr.setRequestHeader('Content-Type', 'application/octet-stream');
const t0 = performance.now();
xhr.onloadend = () => done([xhr.status, performance.now() - t0]);
xhr.send(file);
"""


# One key typed into the terminal view's xterm (as its keyboard events)
# until xterm has drawn its echo: milliseconds.
KEY_TO_SCREEN = """
const done = arguments[0];
const area = document.querySelector('#terminal-box .xterm-helper-textarea');
const rows = document.querySelector('#terminal-box .xterm-rows');
const count = () => (rows.textContent.match(/x/g) || []).length;
const before = count();
const obs = new MutationObserver(() => {
  if (count() > before) { obs.disconnect(); done(performance.now() - t0); }
});
obs.observe(rows, {subtree: true, childList: true, characterData: true});
const t0 = performance.now();
for (const type of ['keydown', 'keypress'])
  area.dispatchEvent(new KeyboardEvent(type, {key: 'x', code: 'KeyX', keyCode: type === 'keypress' ? 120 : 88,
                                              charCode: type === 'keypress' ? 120 : 0, bubbles: true, cancelable: true}));
area.dispatchEvent(new KeyboardEvent('keyup', {key: 'x', code: 'KeyX', keyCode: 88, bubbles: true}));
"""

# A second terminal on a bare WebSocket of the page: its start, then one
# byte sent per call until its echo arrives, without xterm: milliseconds.
BARE_TERMINAL = """
const [contract, done] = arguments;
const name = 'webspace-' + contract;
const ws = new WebSocket('ws://' + location.host + $QV.prefix + '/app/ws?id=' + encodeURIComponent($QV.id), 'qvws1');
window.__bare = {ws, id: null, wait: null, name};
ws.onopen = () => ws.send(JSON.stringify({cmd: '/term/' + name + '/new', data: {context: 'webspace', name: contract}}));
ws.onmessage = e => {
  const m = JSON.parse(e.data);
  const b = window.__bare;
  if (m.cmd === '/term/' + name + '/new/response') {
    const data = typeof m.data === 'string' ? JSON.parse(m.data) : m.data;
    b.id = data.id;
    setTimeout(() => done(true), 1000);
  } else if (b.wait && m.cmd.endsWith('/output') && Array.isArray(m.data) && m.data.includes(121)) {
    const w = b.wait; b.wait = null; w();
  }
};
"""
BARE_ECHO = """
const done = arguments[0];
const b = window.__bare;
const t0 = performance.now();
b.wait = () => done(performance.now() - t0);
b.ws.send(JSON.stringify({cmd: '/term/' + b.name + '/' + b.id + '/input', data: 'y'}));
"""


# A bare HTTP sink on loopback: GET / answers a page with a file input, POST
# reads the body (Content-Length) into a reused buffer and answers 204 (and
# says "100 Continue" first when asked, as curl -T does).
# Chromium's XMLHttpRequest of the same File to it is the browser's own
# ceiling without the panel.
SINK_PAGE = (b"<!doctype html><html><head><title>sink</title></head><body>"
             b"<input type=file id=sink-input></body></html>")


def sink_serve(conn):
    buf = memoryview(bytearray(1 << 20))
    with conn:
        pending = b""
        while True:
            while b"\r\n\r\n" not in pending:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                pending += chunk
            head, pending = pending.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
                elif line.lower().replace(" ", "") == "expect:100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            left = length - len(pending)
            pending = b""
            while left > 0:
                n = conn.recv_into(buf, min(left, len(buf)))
                if not n:
                    return
                left -= n
            if lines[0].startswith("GET"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(SINK_PAGE)
                             + SINK_PAGE)
            else:
                conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")


def start_sink():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=sink_serve, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return server


def process_figures(pids):
    """{pid: (name, CPU seconds, read calls, write calls)} of the processes."""
    out = {}
    for p in pids:
        try:
            with open("/proc/%d/stat" % p, encoding="ascii", errors="replace") as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            with open("/proc/%d/cmdline" % p, "rb") as f:
                cmd = f.read().split(b"\0")[0].decode(errors="replace")
            io = {}
            with open("/proc/%d/io" % p, encoding="ascii") as f:
                for line in f:
                    k, v = line.split(":")
                    io[k] = int(v)
            out[p] = (cmd.rsplit(" ", 1)[-1] if "[" in cmd else name,
                      (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), io["syscr"], io["syscw"])
        except (OSError, ValueError):
            pass
    return out


def figures_delta(before, after):
    return {p: (after[p][0], after[p][1] - before[p][1], after[p][2] - before[p][2], after[p][3] - before[p][3])
            for p in after if p in before}


def curl_session(d):
    cookies = "; ".join("%s=%s" % (c["name"], c["value"]) for c in d.get_cookies())
    return ["-H", "Cookie: " + cookies, "-A", d.execute_script("return navigator.userAgent")]


def curl_time(args):
    r = subprocess.run(["/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"] + args,
                       check=True, capture_output=True, text=True)
    code, seconds = r.stdout.split()
    return code, float(seconds) * 1000


def main():
    program, drivers, resources = pages.build()
    subprocess.run(["ninja", "-C", pages.BUILD, "-j3", "qvterm"], check=True, stdout=subprocess.DEVNULL)
    node_modules = os.path.join(pages.BUILD, "quintovale/webapp/npm/node_modules")
    out = tempfile.mkdtemp(prefix="qvfilesbench")
    browser = harness.start_browser()
    panel = harness.Panel(program, drivers, resources, ROOT, os.path.join(pages.BUILD, "qvterm"))
    t = FilesTest(panel, browser, out, node_modules)
    try:
        t.start()
        d = t.d
        sid = t.session_id()
        pw = pwd.getpwnam(t.user)
        big = os.path.join(t.home, "many")
        os.mkdir(big)
        for i in range(FILES):
            with open(os.path.join(big, "file-%05d.txt" % i), "w") as f:
                f.write("x")
        for root, dirs, files in os.walk(big):
            for n in dirs + files:
                os.chown(os.path.join(root, n), pw.pw_uid, pw.pw_gid)
        os.chown(big, pw.pw_uid, pw.pw_gid)
        origin = "http://127.0.0.1:%d/quintovale" % panel.port
        route = origin + "/api/v1/webspace/%s/files" % CONTRACT
        session = curl_session(d)

        view, plain = [], []
        for _ in range(ROUNDS):
            t.find("#files-crumbs li:first-child button").click()
            t.listing_settled()
            harness.await_condition("the root", lambda: "many" in t.names())
            view.append(d.execute_async_script(OPEN_FOLDER, "many", "/many"))
            assert len(t.names()) == 100, len(t.names())
            code, ms = curl_time(session + [route + "?" + urllib.parse.urlencode({"path": "/many", "id": sid})])
            assert code == "200", code
            plain.append(ms)
        t.find("#files-crumbs li:first-child button").click()
        t.listing_settled()

        source = os.path.join(t.work, "upload.bin")
        with open(source, "wb") as f:
            for _ in range(UPLOAD_MB):
                f.write(os.urandom(1024 * 1024))
        size = os.path.getsize(source)
        target = os.path.join(t.home, "upload.bin")
        browser_ms, curl_ms, bare_ms, sink_ms = [], [], [], []
        procs = {"browser": [], "curl": []}
        tree = pages.process_tree(panel.process.pid)
        sink = start_sink()
        sink_url = "http://127.0.0.1:%d/" % sink.getsockname()[1]
        app_window = d.current_window_handle
        for _ in range(ROUNDS):
            d.execute_script(WATCH_UPLOAD, "upload.bin")
            f0 = process_figures(tree)
            t.find("#files-upload-input").send_keys(source)
            harness.await_condition("the upload", lambda: d.execute_script("return window.__up.state"), 600)
            procs["browser"].append(figures_delta(f0, process_figures(tree)))
            up = d.execute_script("return window.__up")
            assert up["state"] == "done", up
            browser_ms.append(up["t1"] - up["t0"])
            assert os.path.getsize(target) == size
            os.remove(target)
            f0 = process_figures(tree)
            code, ms = curl_time(session + ["-X", "POST", "-H", "Content-Type: application/octet-stream", "-T", source,
                                            route + "/upload?" + urllib.parse.urlencode({"path": "/upload.bin", "id": sid})])
            procs["curl"].append(figures_delta(f0, process_figures(tree)))
            assert code == "204", code
            curl_ms.append(ms)
            assert os.path.getsize(target) == size
            os.remove(target)
            # The same File from Chromium to the bare sink, in a tab of its
            # own origin.
            d.switch_to.new_window("tab")
            d.get(sink_url)
            d.find_element(t.By.CSS_SELECTOR, "#sink-input").send_keys(source)
            status, ms = d.execute_async_script(BARE_SEND.replace("#bench-input", "#sink-input"), sink_url + "upload")
            assert status == 204, status
            sink_ms.append(ms)
            d.close()
            d.switch_to.window(app_window)
            d.execute_script(BARE_INPUT)
            d.find_element(t.By.CSS_SELECTOR, "#bench-input").send_keys(source)
            status, ms = d.execute_async_script(BARE_SEND, "/quintovale/api/v1/webspace/%s/files/upload?" % CONTRACT + urllib.parse.urlencode(
                {"path": "/upload.bin", "id": sid}))
            assert status == 204, status
            bare_ms.append(ms)
            d.execute_script("document.querySelector('#bench-input').remove()")
            os.remove(target)
            time.sleep(1)

        # The terminal's echo: a key typed in the view to its echo drawn,
        # against the same echo over a bare WebSocket.
        t.open_terminal(CONTRACT)
        t.await_terminal("$")
        typed = [d.execute_async_script(KEY_TO_SCREEN) for _ in range(ECHOES)]
        assert d.execute_async_script(BARE_TERMINAL, CONTRACT)
        bare_echo = [d.execute_async_script(BARE_ECHO) for _ in range(ECHOES)]

        lv, lp = statistics.median(view), statistics.median(plain)
        ub, uc = statistics.median(browser_ms), statistics.median(curl_ms)
        print("listing of %d files: view %.0f ms, route alone %.0f ms, ratio %.2f" % (FILES, lv, lp, lv / lp))
        print("upload of %d MiB: browser %.0f ms (%.0f MiB/s), curl -T %.0f ms (%.0f MiB/s), ratio %.2f (goal >= 0.8)" % (
            UPLOAD_MB, ub, UPLOAD_MB / (ub / 1000), uc, UPLOAD_MB / (uc / 1000), uc / ub))
        ubare = statistics.median(bare_ms)
        print("bare XMLHttpRequest of the same file: %.0f ms (%.0f MiB/s), curl's over it %.2f" % (
            ubare, UPLOAD_MB / (ubare / 1000), uc / ubare))
        usink = statistics.median(sink_ms)
        print("Chromium's XMLHttpRequest of the same file to a bare loopback sink: %.0f ms (%.0f MiB/s); "
              "curl -T through the panel over it %.2f" % (usink, UPLOAD_MB / (usink / 1000), uc / usink))
        for how in ("browser", "curl"):
            rows = {}
            for delta in procs[how]:
                for name, cpu, reads, writes in delta.values():
                    r = rows.setdefault(name, [[], [], []])
                    r[0].append(cpu)
                    r[1].append(reads)
                    r[2].append(writes)
            for name, (cpu, reads, writes) in sorted(rows.items()):
                print("  %-7s upload, panel process %-10s CPU %.0f ms, %d read calls, %d write calls (medians)" % (
                    how, name, statistics.median(cpu) * 1000, statistics.median(reads), statistics.median(writes)))
        te, we = statistics.median(typed), statistics.median(bare_echo)
        print("terminal echo: key to screen %.1f ms, WebSocket round trip alone %.1f ms, ratio %.2f (%d keys)" % (
            te, we, te / we, ECHOES))
        print("rounds:", ROUNDS, "view", [round(x) for x in view], "route", [round(x) for x in plain])
        print("upload browser", [round(x) for x in browser_ms], "curl", [round(x) for x in curl_ms],
              "bare", [round(x) for x in bare_ms], "sink", [round(x) for x in sink_ms])
        return 0
    finally:
        browser.quit()
        t.remove_web_space()
        panel.stop()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
