#!/usr/bin/python3
"""host_state.py on a small tree of its own: an unchanged tree passes, and
each kind of change the suite could leave is named."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_state.py")


def own_env():
    env = dict(os.environ)
    env.pop("QV_TEST_STATE_DIR", None)
    return env


def run(*args):
    return subprocess.run([sys.executable, SCRIPT] + list(args), capture_output=True, text=True, env=own_env())


class HostState(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.state = os.path.join(self.root, "state.json")
        self.passwd = os.path.join(self.root, "passwd")
        self.conf = os.path.join(self.root, "apache2")
        os.makedirs(os.path.join(self.conf, "sites-enabled"))
        self.write(self.passwd, "root:x:0:0:root:/root:/bin/sh\nweb1:x:1000:1000::/var/www/web1:/bin/sh\n")
        self.write(os.path.join(self.conf, "ports.conf"), "Listen 80\n")
        self.write(os.path.join(self.conf, "apache2.conf"), "Include ports.conf\n")
        os.symlink("../sites-available/000-default.conf", os.path.join(self.conf, "sites-enabled/000-default.conf"))
        self.assertEqual(run("snapshot", self.state, self.passwd, self.conf).returncode, 0)

    def tearDown(self):
        self.dir.cleanup()

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def check(self):
        r = run("check", self.state)
        return r.returncode, r.stdout + r.stderr

    def test_an_unchanged_host_passes(self):
        status, out = self.check()
        self.assertEqual(status, 0, out)

    def test_each_change_is_named(self):
        # One row per change: what the test does, what the check must say.
        cases = [
            ("a user left behind", lambda: self.write(self.passwd, open(self.passwd).read() +
                                                      "k100web:x:1001:1001::/tmp/gone/k100web:/usr/sbin/nologin\n"),
             "user k100web added to {r}/passwd"),
            ("a user taken away", lambda: self.write(self.passwd, "root:x:0:0:root:/root:/bin/sh\n"),
             "user web1 removed from {r}/passwd"),
            ("a user's home moved", lambda: self.write(self.passwd, open(self.passwd).read().replace(
                "/var/www/web1", "/tmp/x")), "user web1 changed in {r}/passwd"),
            ("a map written", lambda: os.makedirs(os.path.join(self.conf, "quintovale")),
             "{r}/apache2/quintovale added"),
            ("a file's content, same size", lambda: self.write(os.path.join(self.conf, "ports.conf"), "Listen 81\n"),
             "{r}/apache2/ports.conf changed (sha256)"),
            ("a file's mode", lambda: os.chmod(os.path.join(self.conf, "apache2.conf"), 0o600),
             "{r}/apache2/apache2.conf changed (mode)"),
            ("a file removed", lambda: os.remove(os.path.join(self.conf, "apache2.conf")),
             "{r}/apache2/apache2.conf removed"),
            ("a link pointed elsewhere", lambda: (os.remove(os.path.join(self.conf, "sites-enabled/000-default.conf")),
                                                 os.symlink("/tmp/x", os.path.join(
                                                     self.conf, "sites-enabled/000-default.conf"))),
             "{r}/apache2/sites-enabled/000-default.conf changed (target)"),
        ]
        for what, change, said in cases:
            with self.subTest(what):
                self.setUp()
                change()
                status, out = self.check()
                self.assertEqual(status, 1, out)
                self.assertIn(said.format(r=self.root), out)
                self.tearDown()

    def test_the_products_own_service_users_may_be_added(self):
        self.write(self.passwd, open(self.passwd).read() +
                   "vmail:x:998:998::/var/mail:/usr/sbin/nologin\nquintovale:x:997:997::/nonexistent:/usr/sbin/nologin\n")
        status, out = self.check()
        self.assertEqual(status, 0, out)
        # Only added: one of them taken away or changed is still named.
        self.setUp()
        self.write(self.passwd, open(self.passwd).read() + "vmail:x:998:998::/var/mail:/usr/sbin/nologin\n")
        run("snapshot", self.state, self.passwd, self.conf)
        self.write(self.passwd, open(self.passwd).read().replace("/var/mail", "/tmp/gone"))
        status, out = self.check()
        self.assertEqual(status, 1, out)
        self.assertIn("user vmail changed in %s/passwd" % self.root, out)

    def test_a_check_without_snapshot_fails(self):
        os.remove(self.state)
        status, out = self.check()
        self.assertNotEqual(status, 0)
        self.assertIn("no snapshot", out)

    def test_a_snapshot_on_a_host_whose_null_device_is_gone_fails(self):
        # A regular file bound over /dev/null in a mount namespace of its
        # own: what a removed device leaves after the next "> /dev/null".
        fake = os.path.join(self.root, "null")
        self.write(fake, "")
        r = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            'mount --bind "$1" /dev/null && exec "$2" "$3" snapshot "$4" "$5"', "sh", fake,
                            sys.executable, SCRIPT, self.state + ".2", self.passwd],
                           capture_output=True, text=True, env=own_env())
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("/dev/null is a regular file, not the null device", r.stderr)
        self.assertFalse(os.path.exists(self.state + ".2"))
        self.assertTrue(os.path.exists("/dev/null") and os.stat("/dev/null").st_rdev == os.makedev(1, 3))


if __name__ == "__main__":
    unittest.main()
