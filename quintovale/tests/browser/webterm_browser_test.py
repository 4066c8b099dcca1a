#!/usr/bin/python3
"""A web-space terminal from headless Chromium through the real panel and agent.

webterm_browser_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <qvterm dir>

The panel runs as in webapp_browser_test.py (the development configuration,
its own agent on the same host), with the terminal program as built. The
browser application has no terminal page: the logged-in page opens the
WebSocket the application uses (/app/ws with its session) from the
browser's own JavaScript and speaks the terminal commands on it. A system
user made for the test is the web space's user: typing `id -un` shows that
user, and a file only root may read stays closed. Exit status 77 (a skip)
only when Chromium cannot be started.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import webapp_browser_test as app

SKIP = 77

OPEN_SOCKET = """
const t = window.__term = {open: false, closed: null, msgs: [], screen: ""};
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host +
                         $QV.prefix + "/app/ws?id=" + encodeURIComponent($QV.id), ["qvws1"]);
ws.onopen = () => { t.open = true; };
ws.onclose = (e) => { t.closed = e.code; };
ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    t.msgs.push(m);
    if (m.cmd && m.cmd.endsWith("/output") && Array.isArray(m.data))
        t.screen += String.fromCharCode(...m.data);
};
window.__termWs = ws;
"""


class TerminalTest(app.BrowserTest):
    def __init__(self, panel, browser, out):
        super().__init__(panel, browser, out)
        self.login_name = "qvbt%d" % (os.getpid() % 100000)
        self.space = tempfile.mkdtemp(prefix="qvbtspace")
        os.chmod(self.space, 0o755)
        self.home = os.path.join(self.space, "home")
        self.secret = os.path.join(self.space, "root-only")

    def make_user(self):
        subprocess.run(["useradd", "-M", "-U", "-d", self.home, "-s", "/bin/sh", self.login_name], check=True)
        os.mkdir(self.home, 0o750)
        pw = subprocess.run(["id", "-u", self.login_name], check=True, capture_output=True, text=True)
        gr = subprocess.run(["id", "-g", self.login_name], check=True, capture_output=True, text=True)
        os.chown(self.home, int(pw.stdout), int(gr.stdout))
        with open(self.secret, "w", encoding="utf-8") as f:
            f.write("root's own\n")
        os.chmod(self.secret, 0o600)

    def remove_user(self):
        subprocess.run(["userdel", self.login_name], check=False, capture_output=True)
        subprocess.run(["groupdel", self.login_name], check=False, capture_output=True)
        shutil.rmtree(self.space, ignore_errors=True)

    def web_space(self):
        # The rows an administrator's contract on the panel host has: the
        # web space on the local server, its system user, and the right to
        # see it, to run commands in it and to open its terminal.
        p = self.panel
        if not p.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'"):
            p.sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('localhost', 1)")
        server = p.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'")[0][0]
        p.sql("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, HC_PATH, "
              "HC_GROUPNAME, HC_SHELLACCESS) VALUES (300, 1, 'web300', ?, ?, ?, 'web300', 3)",
              (server, server, self.home))
        p.sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (300, ?, 0)", (self.login_name,))
        for permission in (0, 5, 17):
            p.sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                  "CP_OBJECTID, CP_NEG) VALUES (1, 2, ?, 1, 300, 0)", (permission,))

    def term(self):
        return self.d.execute_script("return window.__term")

    def send(self, message):
        self.d.execute_script("window.__termWs.send(JSON.stringify(arguments[0]))", message)

    def start_terminal(self):
        # The panel's own agent logs in shortly after the panel starts: a
        # start before that is answered "Server not connected".
        for _ in range(120):
            before = len(self.term()["msgs"])
            self.send({"cmd": "/term/webspace-web300/new", "data": {"context": "webspace", "name": "web300"}})
            answer = app.await_condition("the start's answer", lambda: [
                m for m in self.term()["msgs"][before:] if m.get("cmd") == "/term/webspace-web300/new/response"])[0]
            if answer["data"].get("success"):
                return answer["data"]["id"]
            assert answer["data"].get("detail") == "Server not connected", answer
            self.d.execute_async_script("setTimeout(arguments[0], 500)")
        raise AssertionError("the panel's agent never connected")

    def terminal_as_web_space_user(self):
        self.make_user()
        self.web_space()
        self.login(app.ADMIN_PASSWORD)
        self.d.execute_script(OPEN_SOCKET)
        app.await_condition("the WebSocket", lambda: self.term()["open"] or self.term()["closed"] is not None)
        assert self.term()["open"], self.term()
        terminal = self.start_terminal()
        prefix = "/term/webspace-web300/%s/" % terminal
        self.send({"cmd": prefix + "input", "data": "id -un; cat %s; echo done-$((1+1))\n" % self.secret})
        screen = app.await_condition("the shell's answer",
                                     lambda: (lambda s: s if "done-2" in s else None)(self.term()["screen"]))
        # A line of its own: after the typed line's echo, or after the
        # prompt when the echo came before the shell was up.
        assert any(("%s%s\r\n" % (before, self.login_name)) in screen for before in ("\r\n", "$ ")), screen
        assert "%s: Permission denied" % self.secret in screen, screen
        assert "root's own" not in screen, screen
        self.d.execute_script("""
            const pre = document.createElement('pre');
            pre.id = 'terminal-screen';
            pre.textContent = window.__term.screen;
            document.body.prepend(pre);""")
        self.shot("web-space-terminal")
        self.send({"cmd": prefix + "input", "data": "exit 0\n"})
        app.await_condition("the terminal's end", lambda: any(
            m.get("cmd") == prefix + "closed" for m in self.term()["msgs"]))


def main():
    program, drivers, resources, source, out, qvterm_dir = sys.argv[1:7]
    return app.run_checks(program, drivers, resources, source, out,
                          lambda panel, browser: TerminalTest(panel, browser, out), [
        ("web-space terminal as the web space's user", "terminal_as_web_space_user"),
    ], qvterm_dir=qvterm_dir, needs_root="the terminal's user switch needs root", cleanup=lambda t: t.remove_user())


if __name__ == "__main__":
    sys.exit(main())
