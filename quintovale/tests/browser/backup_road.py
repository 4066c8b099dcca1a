#!/usr/bin/python3
"""A web space backed up and restored in headless Chromium, from the browser alone.

backup_road.py <settings.json> backup|restore

Run by the C++ road test (Web/BackupBrowserRoad_test.cpp), which starts the
panel with its agent, the backup daemon and an sshd on loopback as the
storage host, and makes the contract with its site. The settings name the
panel's address, the login, the contract, the page to delete, the storage
(host, port, login, private key, repository and its password), the host
key's fingerprint, a schedule's name, the output directory and the build's
node_modules (for axe-core).

"backup": the server's backup service is switched on in the backups view,
the borg storage over SSH is made there (its secrets emptied from the form
and never in the page), its host key confirmed after the fingerprint was
compared, a backup of the web space started and followed until done, and
the page deleted in the file manager.
"restore": the backup is opened, restored and the restore followed until
done; a schedule is added; the storage is removed after the confirmation
that names the backups and the server it takes along.

Exit status 0 when every step held, 1 otherwise, 77 when Chromium cannot
be started.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402
import webapp_mail_test as hosting  # noqa: E402
import webspace_road as webspace  # noqa: E402

SERVER = ".qv-backup-server[data-server=localhost]"


class Road(road_base.Road, hosting.HostingViewsTest, webspace.FileManagerSteps):
    def storages(self):
        return self.go("/backup", "#backup-storages[data-ready] %s table" % SERVER)

    def storage_rows(self):
        return self.d.find_elements(self.By.CSS_SELECTOR, SERVER + " tbody tr[data-key]")

    def job_row(self):
        """The state of the contract's job in the job list (None while not listed)."""
        return self.d.execute_script("""
            const row = [...document.querySelectorAll('#backup-job-list tbody tr[data-key]')]
              .find(r => [...r.querySelectorAll('a')].some(a => a.textContent === arguments[0]));
            if (!row) return null;
            const done = row.querySelector('[data-state]');
            const going = row.querySelector('[data-job-state]');
            return done ? done.dataset.state + ' ' + done.textContent : going ? 'pending ' + going.dataset.jobState : 'unknown';
            """, self.s["account"])

    # ---- backup ----

    def the_storage_is_made_over_ssh(self):
        st = self.s["storage"]
        self.login_as()
        self.storages()
        # The backup service of the server, switched on as an administrator
        # does before the first storage.
        if self.d.find_elements(self.By.CSS_SELECTOR, "button[data-manage-backup=localhost]"):
            self.js_click("button[data-manage-backup=localhost]")
            base.await_condition("the backup service on", lambda: not self.d.find_elements(
                self.By.CSS_SELECTOR, "button[data-manage-backup=localhost]"))
        assert not self.storage_rows(), [r.text for r in self.storage_rows()]
        self.js_click("button[data-new-storage=localhost]")
        self.select("#storage-type", "borg")
        form = "storage-form"
        self.await_css(self.field(form, "password"))
        self.fill(self.field(form, "description"), "road")
        self.fill(self.field(form, "host"), st["host"])
        self.fill(self.field(form, "port"), str(st["port"]))
        self.fill(self.field(form, "path"), st["path"])
        self.fill(self.field(form, "password"), st["password"])
        self.fill(self.field(form, "auth.user"), st["user"])
        self.paste(self.field(form, "auth.key"), st["key"])
        self.axe_check("backup-storage-new")
        self.shot("road-backup-storage-new")
        self.submit(form)
        base.await_condition("the storage listed", self.storage_rows)
        # Nothing secret is kept in the page once sent.
        source = self.d.page_source
        for secret in (st["password"], st["key"].splitlines()[1], json.dumps(st["password"])[1:-1]):
            assert secret not in source, secret[:12]

        # The daemon met the host's key: shown with its fingerprint, not
        # trusted until confirmed.
        row = self.await_css(SERVER + " tbody tr[data-key] [data-hostkey=unconfirmed]", 90)
        shown = self.find(SERVER + " .qv-fingerprint").text
        assert self.s["fingerprint"] in shown, (self.s["fingerprint"], shown)
        self.axe_check("backup-hostkey")
        self.js_click(SERVER + " button[data-confirm-hostkey]")
        dialog = self.await_css("dialog[open]")
        assert self.s["fingerprint"] in dialog.text, dialog.text
        self.shot("road-backup-hostkey")
        self.js_click("dialog[open] #confirm-yes")
        self.await_css(SERVER + " [data-hostkey=confirmed]")
        # Initialised with the key trusted; the service's first ready
        # storage is its default.
        base.await_condition("the storage ready", lambda: self.d.find_elements(
            self.By.CSS_SELECTOR, SERVER + " tbody tr[data-status=ok]"), 120)
        self.await_css(SERVER + " tbody tr[data-status=ok] .qv-badge.done")
        assert row is not None
        self.axe_check("backup-storage-ok")
        self.shot("road-backup-storage-ok")

    def a_backup_is_started_and_followed(self):
        self.go("/backup", "#backup #backup-job-list:not([data-loading])")
        assert self.job_row() is None, self.job_row()
        self.js_click("#backup-new")
        form = "backup-form"
        self.await_css(self.field(form, "account"))
        self.select(self.field(form, "kind"), "web")
        self.select(self.field(form, "account"), self.s["account"])
        self.axe_check("backup-new")
        self.submit(form)
        # The job shows as under way, then done, without the person asking
        # the page again.
        states = []

        def settled():
            state = self.job_row()
            if state and (not states or states[-1] != state):
                states.append(state)
            return state if state and state.split()[0] in ("done", "failed") else None
        end = base.await_condition("the backup done", settled, 180)
        assert end.startswith("done"), (end, states)
        assert states[0].startswith("pending"), states
        # The sizes the daemon reported: the site's 300 KB of data.
        row = self.d.execute_script("""
            return [...document.querySelectorAll('#backup-job-list tbody tr[data-key]')]
              .find(r => [...r.querySelectorAll('a')].some(a => a.textContent === arguments[0])).textContent""",
                                    self.s["account"])
        assert " KB / " in row, row
        self.axe_check("backup-done")
        self.shot("road-backup-done")

    def the_page_is_deleted_in_the_file_manager(self):
        name = self.s["file"]
        self.open_files(self.s["account"])
        self.enter("htdocs")
        base.await_condition(name + " listed", lambda: name in self.names())
        self.row_action(name, "remove")
        self.await_css("dialog[open] #confirm-yes")
        self.confirm()
        base.await_condition("the deletion", lambda: name not in self.names())
        self.shot("road-backup-deleted")
        errors = self.console_errors()
        assert not errors, errors

    # ---- restore ----

    def the_backup_is_restored_and_followed(self):
        self.login_as()
        self.go("/backup", "#backup #backup-job-list:not([data-loading])")
        base.await_condition("the job listed", self.job_row)
        assert self.job_row().startswith("done"), self.job_row()
        self.d.execute_script("""
            [...document.querySelectorAll('#backup-job-list tbody tr[data-key] a')]
              .find(a => a.textContent === arguments[0]).click()""", self.s["account"])
        self.await_css("#backup-job[data-status=finished] #restore-list .qv-empty")
        assert self.find("#restore-what").text, "what a web space's restore brings back"
        self.submit("restore-form")

        def restored():
            state = self.d.execute_script(
                "const r = document.querySelector('#restore-list tbody tr[data-key]');"
                "if (!r) return null; const s = r.querySelector('[data-state]');"
                "return s ? s.dataset.state + ' ' + s.textContent : null")
            return state if state and state.split()[0] in ("done", "failed") else None
        end = base.await_condition("the restore done", restored, 180)
        assert end.startswith("done"), end
        self.axe_check("backup-restore-done")
        self.shot("road-backup-restore-done")

    def a_schedule_is_added(self):
        self.go("/backup", "#backup #schedule-list:not([data-loading])")
        self.js_click("#schedule-new")
        form = "schedule-form"
        self.fill(self.field(form, "name"), self.s["schedule"])
        self.paste(self.field(form, "time"), "02:45")
        self.select(self.field(form, "day"), "sunday")
        self.submit(form)
        row = self.await_css("#schedule-list tr[data-key='%s']" % self.s["schedule"])
        assert "02:45" in row.text, row.text
        self.axe_check("backup-schedule")
        self.shot("road-backup-schedule")

    def the_storage_is_removed_after_its_confirmation(self):
        self.storages()
        rows = self.storage_rows()
        assert len(rows) == 1, [r.text for r in rows]
        self.js_click(SERVER + " tbody tr[data-key] button[data-remove]")
        self.js_click("dialog[open] #confirm-yes")
        # The server answers what goes along: the web space's backup, and
        # the server whose default storage it is.
        items = base.await_condition("what the removal takes along", lambda: [
            e.text for e in self.d.find_elements(self.By.CSS_SELECTOR, "dialog[open] .qv-confirm-items li")])
        assert any(self.s["account"] in i for i in items), items
        assert any("localhost" in i for i in items), items
        assert len(self.storage_rows()) == 1, "nothing is removed before the confirmation"
        self.axe_check("backup-storage-remove")
        self.shot("road-backup-storage-remove")
        self.js_click("dialog[open] #confirm-yes:not([disabled])")
        base.await_condition("the storage's removal", lambda: not self.storage_rows()
                             and self.d.find_elements(self.By.CSS_SELECTOR, SERVER + " tbody .qv-empty"))
        errors = self.console_errors()
        assert not errors, errors


def steps(t, phase):
    # A later step builds on this one.
    road_base.run_in_turn(t, {
        "backup": [("the storage is made over SSH", t.the_storage_is_made_over_ssh),
                   ("a backup is started and followed", t.a_backup_is_started_and_followed),
                   ("the page is deleted in the file manager", t.the_page_is_deleted_in_the_file_manager),
                   ("the person logs out", t.log_out)],
        "restore": [("the backup is restored and followed", t.the_backup_is_restored_and_followed),
                    ("a schedule is added", t.a_schedule_is_added),
                    ("the storage is removed after its confirmation",
                     t.the_storage_is_removed_after_its_confirmation)],
    }[phase])


if __name__ == "__main__":
    sys.exit(road_base.run_road(Road, steps, first="backup"))
