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


def relocate(path, moves):
    """Each of `moves` (old, new) replaced in the file; a text that is not
    there is the package's change, not a silent no-op."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for old, new in moves:
        assert old in text, "%s holds no %r" % (path, old)
        text = text.replace(old, new)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def init_script(root, name, start):
    """The root's init script that the agent runs to start a daemon that is
    not running."""
    os.makedirs(os.path.join(root, "etc/init.d"), exist_ok=True)
    path = os.path.join(root, "etc/init.d", name)
    with open(path, "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\n[ "$1" = start ] || exit 3\n%s\n' % start)
    os.chmod(path, 0o755)


def stock_database_config(root, packages):
    """The host's database server as Debian installs it and nobody manages:
    mariadb-common's configuration where the agent looks below `root` (its
    QV_LUA_ROOT). `packages` as for stock_web."""
    os.makedirs(os.path.join(root, "etc/mysql"))
    shutil.copy(os.path.join(unpacked("mariadb-common", packages), "etc/mysql/mariadb.cnf"),
                os.path.join(root, "etc/mysql/my.cnf"))


def stock_web(root, packages, plain, tls):
    """Debian's Apache and PHP-FPM as their packages install them, moved
    under `root` (the agent's QV_LUA_ROOT): Apache with what its postinst
    enables (the few modules a web space needs beyond them stay off,
    enabling them is the agent's work) on loopback at `plain` and `tls`,
    PHP-FPM with the package's pool; their run, lock and log directories
    below the root, each started by the root's init script. `packages` is
    where the unpacked packages are kept (StockPackage.h's directory)."""
    r = root
    for d in ("run/apache2", "run/lock/apache2", "run/php", "var/log/apache2", "var/log/php",
              "etc/php/8.2/fpm/pool.d", "home", "var/www"):
        os.makedirs(os.path.join(r, d), exist_ok=True)
    for d in ("", "etc", "run", "var", "var/log", "home", "var/www"):
        os.chmod(os.path.join(r, d), 0o755)
    apache = unpacked("apache2", packages)
    shutil.copytree(apache + "/etc/apache2", os.path.join(r, "etc/apache2"), symlinks=True, dirs_exist_ok=True)
    # mpm-itk, which serves a web space as its own user, is a package of
    # its own: its module's file beside the others, not enabled.
    shutil.copytree(unpacked("libapache2-mpm-itk", packages) + "/etc/apache2", os.path.join(r, "etc/apache2"),
                    symlinks=True, dirs_exist_ok=True)
    enable_apache_defaults(apache, os.path.join(r, "etc/apache2"), os.path.join(r, "var/lib/apache2"))
    relocate(os.path.join(r, "etc/apache2/envvars"),
             [("/var/run/apache2", r + "/run/apache2"), ("/var/lock/apache2", r + "/run/lock/apache2"),
              ("/var/log/apache2", r + "/var/log/apache2")])
    relocate(os.path.join(r, "etc/apache2/ports.conf"),
             [("Listen 80\n", "Listen 127.0.0.1:%d\n" % plain), ("Listen 443\n", "Listen 127.0.0.1:%d\n" % tls)])
    init_script(r, "apache2", '. "%s/etc/apache2/envvars" && exec /usr/sbin/apache2 -d "%s/etc/apache2" -k start'
                % (r, r))
    fpm = "/etc/php/8.2/fpm"
    php_fpm = unpacked("php8.2-fpm", packages)
    for f in ("/php-fpm.conf", "/pool.d/www.conf"):
        shutil.copyfile(php_fpm + fpm + f, r + fpm + f)
    # The postinst installs php.ini from the production template that
    # php8.2-common keeps in /usr/lib.
    shutil.copyfile("/usr/lib/php/8.2/php.ini-production", r + fpm + "/php.ini")
    relocate(r + fpm + "/php-fpm.conf",
             [("/run/php/php8.2-fpm.pid", r + "/run/php/php8.2-fpm.pid"),
              ("/var/log/php8.2-fpm.log", r + "/var/log/php/php8.2-fpm.log"),
              ("include=/etc/php/8.2/fpm/pool.d/", "include=" + r + "/etc/php/8.2/fpm/pool.d/")])
    relocate(r + fpm + "/pool.d/www.conf", [("/run/php/php8.2-fpm.sock", r + "/run/php/php8.2-fpm.sock")])
    init_script(r, "php8.2-fpm", 'exec /usr/sbin/php-fpm8.2 --fpm-config "%s%s/php-fpm.conf" -c "%s%s/php.ini"'
                % (r, fpm, r, fpm))


def stop_stock_web(root, seconds=30):
    """Ends the Apache and PHP-FPM that the agent started from stock_web's
    configuration, by their PID files under the root, and waits for them."""
    import signal
    import time
    for pid_file in ("run/apache2/apache2.pid", "run/php/php8.2-fpm.pid"):
        try:
            with open(os.path.join(root, pid_file), encoding="utf-8") as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            continue
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
