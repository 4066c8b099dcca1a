"""The files a Debian package installs, as the package holds them, for the
Python fixtures: the same copy that StockPackage.h keeps, under the same
lock, so that a C++ fixture and a Python one beside it unpack a package once.
Never the host's live /etc, which the product configures on a host that runs
it.
"""
import fcntl
import re
import os
import shutil
import subprocess


def unpacked(name, base):
    """The directory in `base` holding the unpacked package `name` of the
    installed version (its files below "etc", "usr", ..., its maintainer
    scripts below "DEBIAN"), taken from Debian's archive cache or fetched with
    apt-get download."""
    installed = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", name],
                               capture_output=True, text=True)
    if installed.returncode != 0 or " " not in installed.stdout:
        raise RuntimeError("package %s is not installed: %s" % (name, installed.stderr))
    version, arch = installed.stdout.split(" ", 1)
    # Debian's names of package files write the epoch's colon as %3a.
    file_version = version.replace(":", "%3a", 1)
    target = os.path.join(base, "%s_%s" % (name, file_version))
    if os.path.isdir(target):
        return target
    os.makedirs(base, exist_ok=True)
    with open(os.path.join(base, ".lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(target):
            return target
        work = target + ".new"
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        deb = "/var/cache/apt/archives/%s_%s_%s.deb" % (name, file_version, arch)
        if not os.path.exists(deb):
            got = subprocess.run(["apt-get", "download", "-q", "%s=%s" % (name, version)], cwd=work,
                                 capture_output=True, text=True)
            deb = os.path.join(work, "%s_%s_%s.deb" % (name, file_version, arch))
            if got.returncode != 0 or not os.path.exists(deb):
                raise RuntimeError("apt-get download %s=%s: %s%s" % (name, version, got.stdout, got.stderr))
        for step in (["dpkg-deb", "-x", deb, work + "/files"], ["dpkg-deb", "-e", deb, work + "/files/DEBIAN"]):
            r = subprocess.run(step, capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("%s: %s" % (" ".join(step), r.stderr))
        os.rename(work + "/files", target)
        shutil.rmtree(work, ignore_errors=True)
    return target


def enable_apache_defaults(package, confdir, state_dir):
    """What apache2's postinst enables on a fresh install (its default MPM,
    modules and configurations, and the default site), enabled in the copy
    at `confdir` with Debian's own a2enmod, a2enconf and a2ensite."""
    with open(os.path.join(package, "DEBIAN/postinst"), encoding="utf-8") as f:
        postinst = f.read()

    def words(start):
        at = postinst.find(start)
        if at < 0:
            raise RuntimeError("apache2's postinst holds no " + start)
        end = postinst.find("; do", at)
        return [w for w in postinst[at + len(start):end].split() if w != "\\"]

    mpm = re.search(r"a2enmod -m -q (mpm_[a-z]+)", postinst)
    if not mpm:
        raise RuntimeError("apache2's postinst names no default MPM")
    os.makedirs(state_dir, exist_ok=True)
    env = dict(os.environ, APACHE_CONFDIR=confdir, APACHE_STATE_DIRECTORY=state_dir)
    for program, names in (("a2enmod", [mpm.group(1)] + words("for module in")), ("a2enconf", words("for conf in")),
                           ("a2ensite", ["000-default"])):
        for n in names:
            r = subprocess.run(["/usr/sbin/" + program, "-q", n], env=env, capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("%s %s: %s%s" % (program, n, r.stdout, r.stderr))
