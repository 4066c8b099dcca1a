#!/usr/bin/python3
"""A web space's file manager, editor and terminal in headless Chromium.

webapp_files_test.py <quintovale> <driver dir> <resource dir> <source dir> <output dir> <node_modules> <qvterm dir>

The panel runs as in webapp_browser_test.py (the development configuration,
its own agent on this host). The web space is one of the administrator's
own contracts on the local server whose system user and folder this test
makes (a user of its own, its folder in a private temporary directory), as
the terminal's browser test does: the agent then works as that user on
real files, and nothing of the host's own web server is touched. Files are
chosen in the file input, dropped on the listing, downloaded by Chromium,
renamed, moved, copied, given other permissions and removed, each checked on
disk; names made to look like options, paths or markup stay names; an
upload whose connection is cut halfway (by a proxy of this test between
Chromium and the panel) shows as failed; a text file is changed in the
editor; the terminal shows the web space's user and follows the window's
size. Exit status 77 only when Chromium cannot be started or the test does
not run as root (the agent's user switch needs it).
"""
import hashlib
import json
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webapp_browser_test as base  # noqa: E402
import webapp_views_test as views  # noqa: E402
from webspace_road import FileManagerSteps  # noqa: E402

SKIP = 77
CONTRACT = "web301"


class CuttingProxy:
    """A TCP relay to the panel whose open connections can be cut at once,
    as a network that fails does; new connections are relayed again. What
    the browser sends goes at about 6 MB/s, so that an upload is still on
    its way when the test cuts it, however fast loopback is. Once cut, a
    connection that carries more than a megabyte towards the panel is cut
    too: Chromium sends an upload again by itself when a reused connection
    breaks, and that second try must fail as the network still does.

    Otherwise it relays as a path between two hosts does: one side's end of
    sending reaches the other as that and no more (the panel's refusal of a
    second try ends its sending while the browser still sends, and what the
    browser sends then must still reach the panel, which reads and drops
    it before it closes), and a side that fails fails the other at once."""

    def __init__(self, port):
        self.target = port
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []
        self.cutting = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.open += [client, upstream]
            ended = []
            for a, b, slow in ((client, upstream, True), (upstream, client, False)):
                threading.Thread(target=self._pump, args=(a, b, slow, ended), daemon=True).start()

    def _pump(self, a, b, slow, ended):
        relayed = 0
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                relayed += len(data)
                if slow and self.cutting and relayed > 1 << 20:
                    self._reset([a, b])
                    return
                b.sendall(data)
                if slow:
                    time.sleep(0.01)
            b.shutdown(socket.SHUT_WR)
        except OSError:
            self._reset([a, b])
            return
        with self.lock:
            ended.append(a)
            both = len(ended) == 2
        if both:
            for s in (a, b):
                s.close()

    def cut(self):
        with self.lock:
            self.cutting = True
            cut, self.open = self.open, []
        self._reset(cut)

    @staticmethod
    def _reset(sockets):
        for s in sockets:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                # Wakes a relay waiting to read it: a socket closed under a
                # waiting reader is released, and its reset sent, only when
                # that reader wakes.
                s.shutdown(socket.SHUT_RD)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass

    def close(self):
        self.server.close()
        self.cut()


class FilesTest(views.ViewsTest, FileManagerSteps):
    def __init__(self, panel, browser, out, node_modules):
        super().__init__(panel, browser, out, node_modules)
        self.user = "qvbf%d" % (os.getpid() % 100000)
        self.space = tempfile.mkdtemp(prefix="qvbfspace")
        os.chmod(self.space, 0o755)
        self.home = os.path.join(self.space, "home")
        self.work = tempfile.mkdtemp(prefix="qvbfwork")
        self.downloads = tempfile.mkdtemp(prefix="qvbfdown")
        self.ready = False

    # ---- the web space ----

    def make_web_space(self):
        subprocess.run(["useradd", "-M", "-U", "-d", self.home, "-s", "/bin/sh", self.user], check=True)
        os.mkdir(self.home, 0o750)
        for d in ("htdocs", "tmp"):
            os.mkdir(os.path.join(self.home, d), 0o755)
        pw = pwd.getpwnam(self.user)
        for root, dirs, _ in os.walk(self.home):
            os.chown(root, pw.pw_uid, pw.pw_gid)
        p = self.panel
        if not p.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'"):
            p.sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('localhost', 1)")
        server = p.sql("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'")[0][0]
        p.sql("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, HC_PATH, "
              "HC_GROUPNAME, HC_SHELLACCESS) VALUES (301, 1, ?, ?, ?, ?, ?, 3)",
              (CONTRACT, server, server, self.home, self.user))
        p.sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (301, ?, 0)", (self.user,))
        # Seeing the contract, its web space (the file manager), its FTP
        # right (commands and the terminal) and its terminal.
        for permission in (0, 3, 5, 17):
            p.sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                  "CP_OBJECTID, CP_NEG) VALUES (1, 2, ?, 1, 301, 0)", (permission,))

    def remove_web_space(self):
        # userdel refuses a user whose processes (its PHP pool, a shell of
        # the terminal) are still ending: they are ended and it is asked
        # again, so that the host is left as it was found.
        deadline = time.monotonic() + 30
        while subprocess.run(["userdel", self.user], capture_output=True).returncode == 8 and time.monotonic() < deadline:
            subprocess.run(["pkill", "-KILL", "-u", self.user], capture_output=True)
            base.await_condition("the web space's processes to end",
                                 lambda: subprocess.run(["pgrep", "-u", self.user], capture_output=True).returncode == 1)
        subprocess.run(["groupdel", self.user], check=False, capture_output=True)
        for d in (self.space, self.work, self.downloads):
            shutil.rmtree(d, ignore_errors=True)

    def place(self, rel, content, mode=0o644):
        """A file as the web space's user would have left it."""
        path = os.path.join(self.home, rel)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        pw = pwd.getpwnam(self.user)
        os.chown(path, pw.pw_uid, pw.pw_gid)
        os.chmod(path, mode)
        return path

    def local(self, name, content):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def start(self):
        if not self.ready:
            self.make_web_space()
            self.login(base.ADMIN_PASSWORD)
            self.ready = True
        self.open_files(CONTRACT)
        self.await_agent()

    def await_agent(self):
        # The panel's own agent logs in shortly after the panel starts; the
        # listing says "Server not connected" until then.
        for _ in range(120):
            err = self.d.find_elements(self.By.CSS_SELECTOR, "#files-error")
            if not err:
                return
            assert "not connected" in err[0].text, err[0].text
            self.d.execute_async_script("setTimeout(arguments[0], 500)")
            self.find("#files-refresh").click()
            self.listing_settled()
        raise AssertionError("the panel's agent never connected")

    def refresh_listing(self, *names):
        """The listing fetched again after files were placed beside the
        browser: the click only asks for it, the table is busy once the
        page takes it up, so the placed names are what says it is done."""
        self.find("#files-refresh").click()
        base.await_condition("the listing with " + ", ".join(map(repr, names)), lambda: self.d.execute_script(
            "const t = document.querySelector('#files #files-table');"
            "if (!t || t.hasAttribute('aria-busy')) return false;"
            "const shown = new Set([...t.querySelectorAll('tbody tr[data-name]')].map(r => r.dataset.name));"
            "return arguments[0].every(n => shown.has(n))", list(names)))

    # ---- the checks ----

    def files_are_uploaded_listed_and_downloaded(self):
        self.start()
        blob = os.urandom(5 * 1024 * 1024 + 3)
        big = self.local("data one.bin", blob)
        small = self.local("notes.txt", b"first line\n")
        self.upload([big, small])
        assert {"data one.bin", "notes.txt"} <= set(self.names()), self.names()
        for name, content in (("data one.bin", blob), ("notes.txt", b"first line\n")):
            path = os.path.join(self.home, name)
            with open(path, "rb") as f:
                assert f.read() == content, name
            assert os.stat(path).st_uid == pwd.getpwnam(self.user).pw_uid, name
        # The download is a link to the route, saved by Chromium itself.
        link = self.d.execute_script("""
            const row = [...document.querySelectorAll('#files-table tbody tr')].find(r => r.dataset.name === 'data one.bin');
            return row.querySelector('a[data-action=download]').getAttribute('href');""")
        assert "/api/v1/webspace/%s/files/download?" % CONTRACT in link and not link.startswith("blob:"), link
        assert urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["path"] == ["/data one.bin"], link
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})
        self.row_action("data one.bin", "download")
        saved = os.path.join(self.downloads, "data one.bin")
        base.await_condition("the saved download", lambda: os.path.exists(saved) and os.path.getsize(saved) == len(blob))
        with open(saved, "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(blob).digest()
        self.axe_check("files")
        self.shot("view-files")

    def a_dropped_file_is_uploaded(self):
        self.start()
        self.d.execute_script("""
            const dt = new DataTransfer();
            dt.items.add(new File(['dropped text\\n'], 'dropped.txt', {type: 'text/plain'}));
            const zone = document.querySelector('#files-drop');
            zone.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));
            zone.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));""")
        base.await_condition("the dropped upload", lambda: self.d.execute_script(
            "const li = [...document.querySelectorAll('#files-uploads li')].find(l => l.dataset.name === 'dropped.txt');"
            "return li && li.dataset.state === 'done'"))
        base.await_condition("the dropped file listed", lambda: "dropped.txt" in self.names())
        with open(os.path.join(self.home, "dropped.txt"), encoding="utf-8") as f:
            assert f.read() == "dropped text\n"

    def a_refused_or_cut_upload_is_failed(self):
        self.start()
        # A folder its user may not write: the agent refuses, the row says so.
        locked = os.path.join(self.home, "locked")
        os.mkdir(locked)
        pw = pwd.getpwnam(self.user)
        os.chown(locked, pw.pw_uid, pw.pw_gid)
        os.chmod(locked, 0o555)
        self.refresh_listing("locked")
        self.enter("locked")
        self.upload([self.local("refused.txt", b"x" * 1000)], expect="failed")
        assert not os.path.exists(os.path.join(locked, "refused.txt"))
        text = self.d.execute_script(
            "return [...document.querySelectorAll('#files-uploads li')].find(l => l.dataset.name === 'refused.txt').textContent")
        # The agent's refusal of the user's write, as the panel passes it on.
        assert "Access denied" in text, text
        # The same page through a relay that fails halfway through a large
        # upload: the browser loses the connection, and the row says failed.
        proxy = CuttingProxy(self.panel.port)
        try:
            sid = self.session_id()
            self.d.get("http://localhost:%d/quintovale/webspace/%s/files?id=%s" % (proxy.port, CONTRACT, urllib.parse.quote(sid)))
            self.listing_settled()
            big = self.local("cut.bin", os.urandom(48 * 1024 * 1024))
            self.find("#files-upload-input").send_keys(big)
            base.await_condition("bytes on their way", lambda: self.d.execute_script(
                "const li = [...document.querySelectorAll('#files-uploads li')].find(l => l.dataset.name === 'cut.bin');"
                "const p = li && li.querySelector('progress'); return p && p.value > 0 && li.dataset.state === 'sending'"))
            proxy.cut()
            state = base.await_condition("the cut upload's end", lambda: self.d.execute_script(
                "const li = [...document.querySelectorAll('#files-uploads li')].find(l => l.dataset.name === 'cut.bin');"
                "return li && (li.dataset.state === 'done' || li.dataset.state === 'failed') && [li.dataset.state, li.textContent]"), 120)
            assert state[0] == "failed", state
            self.shot("files-cut-upload")
            base.await_condition("no partial file", lambda: not os.path.exists(os.path.join(self.home, "cut.bin")))
        finally:
            proxy.close()
            os.chmod(locked, 0o755)
        self.d.get(self.panel.base + "/webspace/%s/files?id=%s" % (CONTRACT, urllib.parse.quote(sid)))
        self.listing_settled()

    def folders_and_files_are_changed_in_place(self):
        self.start()
        self.place("report.txt", "report\n")
        self.refresh_listing("report.txt")
        self.find("#files-mkdir").click()
        self.prompt("docs")
        base.await_condition("the new folder", lambda: "docs" in self.names())
        assert os.path.isdir(os.path.join(self.home, "docs"))
        self.row_action("report.txt", "rename")
        self.prompt("renamed.txt")
        base.await_condition("the renamed file", lambda: "renamed.txt" in self.names() and "report.txt" not in self.names())
        self.row_action("renamed.txt", "copy")
        self.prompt("/docs")
        base.await_condition("the copy", lambda: os.path.exists(os.path.join(self.home, "docs/renamed.txt")))
        assert os.path.exists(os.path.join(self.home, "renamed.txt"))
        self.row_action("renamed.txt", "perms")
        self.prompt("0600")
        base.await_condition("the new mode", lambda: stat.S_IMODE(os.stat(os.path.join(self.home, "renamed.txt")).st_mode) == 0o600)
        self.row_action("renamed.txt", "perms")
        self.prompt("rwx")
        assert "octal" in self.prompt_error().lower()
        self.close_prompt()
        # A typed folder with a trailing slash names the same folder.
        self.row_action("renamed.txt", "move")
        self.prompt("htdocs/")
        base.await_condition("the moved file", lambda: "renamed.txt" not in self.names())
        with open(os.path.join(self.home, "htdocs/renamed.txt"), encoding="utf-8") as f:
            assert f.read() == "report\n"
        assert stat.S_IMODE(os.stat(os.path.join(self.home, "htdocs/renamed.txt")).st_mode) == 0o600
        self.enter("docs")
        assert self.names() == ["renamed.txt"], self.names()
        self.find("#files-crumbs li:first-child button").click()
        self.listing_settled()
        base.await_condition("the root again", lambda: "docs" in self.names())
        # A folder goes with everything in it, after its confirmation only.
        self.row_action("docs", "remove")
        self.await_css("dialog[open] #confirm-yes")
        assert os.path.isdir(os.path.join(self.home, "docs"))
        self.d.execute_script("document.querySelector('dialog[open] .qv-button.secondary').click()")
        assert os.path.isdir(os.path.join(self.home, "docs"))
        self.row_action("docs", "remove")
        self.axe_check("files-remove")
        self.confirm()
        base.await_condition("the removed folder", lambda: not os.path.exists(os.path.join(self.home, "docs")))
        base.await_condition("the folder gone from the list", lambda: "docs" not in self.names())

    def names_stay_names(self):
        self.start()
        hostile = ["-rf", "a\nb.txt", '<img src=x onerror="window.__qvHostile=1">', "..hidden", "keep me"]
        for name in hostile:
            self.place(name, "content of %r\n" % name)
        outside = os.path.join(self.space, "escape.txt")
        self.refresh_listing(*hostile)
        shown = self.d.execute_script(
            "return [...document.querySelectorAll('#files-table tbody tr')].find(r => r.dataset.name === 'a\\nb.txt').cells[0].textContent")
        assert "a\u240ab.txt" in shown, repr(shown)
        assert self.d.execute_script("return window.__qvHostile === undefined")
        # Typed names that would be paths are refused at the field and
        # nothing is sent.
        for typed in ("../escape.txt", "sub/inner", "..", "."):
            self.row_action("keep me", "rename")
            self.prompt(typed)
            assert self.prompt_error(), typed
            self.close_prompt()
        self.row_action("keep me", "move")
        self.prompt("/../..")
        assert self.prompt_error()
        self.close_prompt()
        assert os.path.exists(os.path.join(self.home, "keep me")) and not os.path.exists(outside)
        # "-rf" is the one file of that name, nothing more.
        self.row_action("-rf", "remove")
        self.confirm()
        base.await_condition("-rf removed", lambda: "-rf" not in self.names())
        assert not os.path.exists(os.path.join(self.home, "-rf"))
        for name in hostile[1:]:
            assert os.path.exists(os.path.join(self.home, name)), name
        # The agent takes no path with a line break: the removal is
        # refused and says so, and the file stays.
        self.row_action("a\nb.txt", "remove")
        self.confirm()
        text = self.await_text("dialog[open] p")
        assert text, text
        self.d.execute_script("document.querySelector('dialog[open] .qv-button.secondary').click()")
        assert os.path.exists(os.path.join(self.home, "a\nb.txt"))
        # The markup name is downloaded under its own name.
        link = self.d.execute_script("""
            const row = [...document.querySelectorAll('#files-table tbody tr')].find(r => r.dataset.name.startsWith('<img'));
            return row.querySelector('a[data-action=download]').getAttribute('href');""")
        assert urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["path"] == ["/" + hostile[2]], link
        self.shot("files-hostile-names")
        assert self.d.execute_script("return window.__qvHostile === undefined")

    def the_file_manager_fits_a_phone(self):
        """On a phone every row's actions are on the screen, Remove among
        them, and a tap on it removes the file."""
        self.start()
        long_name = "quarterly-report-of-the-second-half-of-the-year-2026-final.txt"
        self.place(long_name, "report\n")
        self.place("small.txt", "small\n")
        self.refresh_listing(long_name, "small.txt")
        self.phone()
        try:
            self.listing_settled()
            self.fits("files-phone")
            # The notes of the changes before (they pass in seconds) lie over
            # the list for as long as they are there.
            base.await_condition("the notes passed", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, ".qv-toast"))
            self.on_screen("#files-table tbody tr[data-name] [data-action]")
            self.on_screen("#files-upload, #files-mkdir, #files-refresh")
            self.axe_check("files-phone")
            self.shot("view-files-phone")
            row = [r for r in self.d.find_elements(self.By.CSS_SELECTOR, "#files-table tbody tr[data-name]")
                   if r.get_attribute("data-name") == long_name][0]
            # A real tap: Selenium refuses a click on what lies off screen or
            # under another element.
            row.find_element(self.By.CSS_SELECTOR, "[data-action=remove]").click()
            self.await_css("dialog[open] #confirm-yes")
            self.fits("files-phone-remove")
            self.confirm()
            base.await_condition("the file removed", lambda: not os.path.exists(os.path.join(self.home, long_name)))
            base.await_condition("the file gone from the list", lambda: long_name not in self.names())
            # Its note passes before the next step clicks the bar it lies over.
            base.await_condition("the note passed", lambda: not self.d.find_elements(self.By.CSS_SELECTOR, ".qv-toast"))
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def the_provider_works_in_its_customers_files(self):
        """The contract becomes a customer's: the administrator opens it
        from the list of contracts, and its file manager (acting as the
        customer's main user) lists, downloads and removes the files."""
        self.start()
        contact = self.rest("POST", "contacts", {"type": "person", "firstName": "Fiona", "lastName": "Files",
                                                 "email": "fiona@example.org", "countryCode": "DE"})
        assert contact["status"] in (200, 201), contact
        cid = json.loads(contact["body"])["data"]["id"]
        made = self.rest("POST", "customers", {"id": "F900", "contact": cid, "user": {
            "login": "fiona", "password": "a long secret 4 fiona", "contact": cid}})
        assert made["status"] in (200, 201), made
        customer = self.panel.sql("SELECT CUST_ID FROM CUSTOMERS WHERE CUST_CID='F900'")[0][0]
        # The contract as the customer's, with the rights on it its owner
        # holds.
        self.panel.sql("UPDATE HOSTINGCONTRACTS SET HC_CUSTOMERID=? WHERE HC_ID=301", (customer,))
        for permission in (0, 3, 5, 17):
            self.panel.sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                           "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (?, 2, ?, 1, 301, 0)", (customer, permission))
        content = b"the customer's own\n"
        self.place("theirs.txt", content)
        self.place("gone.txt", "to be removed\n")
        self.go("/accounts", "#account-list tr[data-key='%s'] a" % CONTRACT)
        self.list_settled("#account-list")
        self.find("#account-list tr[data-key='%s'] a" % CONTRACT).click()
        self.await_css("#account[data-name='%s'] #account-files" % CONTRACT).click()
        self.await_css("#files[data-account='%s'] #files-table:not([aria-busy])" % CONTRACT)
        assert "as=fiona" in self.d.current_url, self.d.current_url
        base.await_condition("the customer's files", lambda: {"theirs.txt", "gone.txt"} <= set(self.names()))
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#files-error")
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})
        self.row_action("theirs.txt", "download")
        saved = os.path.join(self.downloads, "theirs.txt")
        base.await_condition("the saved download", lambda: os.path.exists(saved) and os.path.getsize(saved) == len(content))
        with open(saved, "rb") as f:
            assert f.read() == content
        self.row_action("gone.txt", "remove")
        self.confirm()
        base.await_condition("the file removed", lambda: not os.path.exists(os.path.join(self.home, "gone.txt")))
        self.axe_check("files-acting")
        self.shot("view-files-acting")
        errors = self.console_errors()
        assert not errors, errors
        # Back as the administrator's own, for the checks after this one.
        self.panel.sql("UPDATE HOSTINGCONTRACTS SET HC_CUSTOMERID=1 WHERE HC_ID=301")
        self.open_files(CONTRACT)
        self.listing_settled()

    def a_text_file_is_edited_in_place(self):
        self.start()
        self.place("htdocs/page.php", "<?php echo 1;\n")
        self.place("htdocs/image.bin", b"\xff\xfe\x00binary")
        self.enter("htdocs")
        self.edit("page.php", "<?php echo 'changed';")
        with open(os.path.join(self.home, "htdocs/page.php"), encoding="utf-8") as f:
            assert f.read().strip() == "<?php echo 'changed';", "the saved text"
        # CodeMirror's own styles hold under the page's policy.
        assert self.d.execute_script("return getComputedStyle(document.querySelector('#editor .cm-editor')).display") == "flex"
        assert not self.csp_refusals(), self.csp_refusals()
        self.axe_check("editor")
        self.shot("view-editor")
        # Changes not saved are asked about before they are dropped.
        content = self.find("#editor .cm-content")
        content.click()
        content.send_keys(" // more")
        self.find("#editor-close").click()
        self.await_css("dialog[open] #confirm-yes")
        self.confirm()
        self.listing_settled()
        with open(os.path.join(self.home, "htdocs/page.php"), encoding="utf-8") as f:
            assert "more" not in f.read()
        # A file that is not UTF-8 text is not opened as text.
        self.row_action("image.bin", "edit")
        assert "UTF-8" in self.await_text("#editor-error")
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#editor .cm-editor")
        self.find("#editor-close").click()
        self.listing_settled()

    def a_large_folder_is_paged_sorted_and_searched(self):
        self.start()
        many = os.path.join(self.home, "many")
        os.mkdir(many)
        pw = pwd.getpwnam(self.user)
        os.chown(many, pw.pw_uid, pw.pw_gid)
        for i in range(150):
            path = os.path.join(many, "f%03d.txt" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write("x" * i)
            os.chown(path, pw.pw_uid, pw.pw_gid)
        self.refresh_listing("many")
        self.enter("many")
        assert self.names() == ["f%03d.txt" % i for i in range(100)], self.names()[:3]
        assert self.find("#files-count").text.startswith("150")
        self.d.execute_script("[...document.querySelectorAll('#files .qv-pager button')].pop().click()")
        base.await_condition("the second page", lambda: self.names() == ["f%03d.txt" % i for i in range(100, 150)])
        # Sorted by size, largest first: a new order starts on page one.
        self.d.execute_script("[...document.querySelectorAll('#files-table th button.qv-sort')][1].click()")
        self.d.execute_script("[...document.querySelectorAll('#files-table th button.qv-sort')][1].click()")
        base.await_condition("largest first", lambda: self.names()[:2] == ["f149.txt", "f148.txt"])
        self.fill("#files-filter", "f07")
        base.await_condition("the search", lambda: sorted(self.names()) == ["f%03d.txt" % i for i in range(70, 80)])
        self.fill("#files-filter", "")
        self.find("#files-crumbs li:first-child button").click()
        self.listing_settled()

    def the_terminal_runs_as_the_web_space_user(self):
        self.start()
        self.open_terminal(CONTRACT)
        # xterm's style sheet and its own rules hold under the page's policy.
        assert self.d.execute_script(
            "return getComputedStyle(document.querySelector('#terminal-box .xterm-helper-textarea')).position") == "absolute"
        self.type_in_terminal("id -un; stty size; echo mark-$((1+1))\n")
        screen = self.await_terminal("mark-2")
        lines = [line.strip() for line in screen.splitlines()]
        assert self.user in lines, screen
        before = [line for line in lines if line.count(" ") == 1 and line.replace(" ", "").isdigit()]
        assert before, screen
        self.axe_check("terminal")
        self.shot("view-terminal")
        # A narrower window gives the shell fewer columns.
        size = self.d.get_window_size()
        width = "return document.querySelector('#terminal-box .xterm-screen').getBoundingClientRect().width"
        wide = self.d.execute_script(width)
        # Below the phone width the menu folds away: the content keeps the
        # window's width, so the window shrinks well past that.
        self.d.set_window_size(600, size["height"])
        try:
            base.await_condition("the terminal's new width", lambda: self.d.execute_script(width) < wide - 100)
            self.type_in_terminal("clear; stty size; echo mark-$((2+2))\n")
            screen = self.await_terminal("mark-4")
            after = [line.strip() for line in screen.splitlines()
                     if line.strip().count(" ") == 1 and line.strip().replace(" ", "").isdigit()]
            assert after and int(after[-1].split()[1]) < int(before[-1].split()[1]), (before, after)
        finally:
            self.d.set_window_size(size["width"], size["height"])
        assert not self.csp_refusals(), self.csp_refusals()
        self.type_in_terminal("exit\n")
        self.await_css("#terminal[data-step='closed']")


def main():
    program, drivers, resources, source, out, node_modules, qvterm_dir = sys.argv[1:8]
    return base.run_checks(program, drivers, resources, source, out,
                           lambda panel, browser: FilesTest(panel, browser, out, node_modules), [
        ("files are uploaded, listed and downloaded", "files_are_uploaded_listed_and_downloaded"),
        ("a dropped file is uploaded", "a_dropped_file_is_uploaded"),
        ("a refused or cut upload is failed", "a_refused_or_cut_upload_is_failed"),
        ("folders and files are changed in place", "folders_and_files_are_changed_in_place"),
        ("names stay names", "names_stay_names"),
        ("the file manager fits a phone", "the_file_manager_fits_a_phone"),
        ("the provider works in its customer's files", "the_provider_works_in_its_customers_files"),
        ("a text file is edited in place", "a_text_file_is_edited_in_place"),
        ("a large folder is paged, sorted and searched", "a_large_folder_is_paged_sorted_and_searched"),
        ("the terminal runs as the web space's user", "the_terminal_runs_as_the_web_space_user"),
    ], qvterm_dir=qvterm_dir, needs_root="the agent's user switch needs root",
        cleanup=lambda t: t.remove_web_space())


if __name__ == "__main__":
    sys.exit(main())
