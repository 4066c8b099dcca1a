#!/usr/bin/python3
"""What the suite may not leave changed on the host it runs on.

host_state.py snapshot <state file> [path...]
host_state.py check <state file>

`snapshot` records every name below the paths (the host's users and groups,
its Postfix, Apache and PHP configuration, its web root, the service's state
directory and what the agent's system steps write, and /dev/null, unless
others are given) with its kind, mode, owners, size and a hash of its
content or link target, and fails at once when /dev/null is not the null
device; `check` compares the host with it and fails naming each difference:
a user or group added or removed by its name, a file by its path (the
product's own service users may be added, see PRODUCT_USERS). The
suite's first test takes the snapshot and its last one checks it, so a test
that leaves a user or writes the host's configuration fails the run by name.
The state file is in QV_TEST_STATE_DIR when that is set, as the other
fixtures' are: two runs at once each compare with their own start.
"""
import hashlib
import json
import os
import stat
import sys

# /dev/null is among them: a program that removes or replaces it breaks
# every later test that reads or writes it, far from the cause. So are the
# service's default state directory and what the web server's system steps
# write (the cron access list, the error logs' rotation and directory): a
# test whose panel keeps a default path, or whose agent runs the real
# scripts without a root of its own, writes the host's.
PATHS = ["/etc/passwd", "/etc/group", "/etc/postfix", "/etc/apache2", "/etc/php", "/var/www", "/var/lib/quintovale",
         "/etc/cron.allow", "/etc/logrotate.d", "/var/log/apache2/quintovale", "/dev/null"]

# The product's own service users (and their groups): qvpolicyd and the
# backup daemon's local storages work as "quintovale", Dovecot's mailboxes
# belong to "vmail". The product makes each the first time a host needs it
# and keeps it, as an installation would, with no home in a test's root. A
# run's tests share them while they run beside one another, so no single
# test can remove them: the suite's first run on a host may add them, and
# no other name.
PRODUCT_USERS = {"quintovale", "vmail"}


def entry_kind(path):
    """The user database's files are compared entry by entry, by name."""
    return {"passwd": "user", "group": "group"}.get(os.path.basename(path))


def state_file(path):
    run_dir = os.environ.get("QV_TEST_STATE_DIR")
    if not run_dir:
        return path
    os.makedirs(run_dir, exist_ok=True)
    return os.path.join(run_dir, os.path.basename(path))


def describe(path):
    st = os.lstat(path)
    facts = {"mode": "%o" % st.st_mode, "owner": "%d:%d" % (st.st_uid, st.st_gid)}
    if stat.S_ISLNK(st.st_mode):
        facts["target"] = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        facts["size"] = st.st_size
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 16), b""):
                h.update(block)
        facts["sha256"] = h.hexdigest()
    return facts


def walk(top):
    out = {}
    if not os.path.lexists(top):
        return out
    out[top] = describe(top)
    if os.path.isdir(top) and not os.path.islink(top):
        for parent, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(parent, name)
                try:
                    out[path] = describe(path)
                except FileNotFoundError:
                    pass
    return out


def entries(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return {line.split(":", 1)[0]: line for line in f.read().splitlines() if line and ":" in line}
    except FileNotFoundError:
        return {}


def take(paths):
    return {"paths": paths, "files": {p: f for top in paths for p, f in walk(top).items()},
            "entries": {p: entries(p) for p in paths if entry_kind(p)}}


def not_the_null_device():
    """What /dev/null is instead, or None when it is the null device."""
    try:
        st = os.lstat("/dev/null")
    except FileNotFoundError:
        return "missing"
    if not stat.S_ISCHR(st.st_mode) or st.st_rdev != os.makedev(1, 3):
        return "a %s" % ("regular file" if stat.S_ISREG(st.st_mode) else "file of mode %o" % st.st_mode)
    return None


def differences(before, after):
    out = []
    for path, old in before["entries"].items():
        kind, new = entry_kind(path), after["entries"].get(path, {})
        out += ["%s %s added to %s" % (kind, n, path) for n in sorted(new.keys() - old.keys() - PRODUCT_USERS)]
        out += ["%s %s removed from %s" % (kind, n, path) for n in sorted(old.keys() - new.keys())]
        out += ["%s %s changed in %s" % (kind, n, path) for n in sorted(old.keys() & new.keys()) if old[n] != new[n]]
    old, new = before["files"], after["files"]
    for p in sorted(old.keys() | new.keys()):
        if p not in old:
            out.append("%s added" % p)
        elif p not in new:
            out.append("%s removed" % p)
        else:
            # The entries said what changed in the user database's content.
            keys = ("mode", "owner") if p in before["entries"] else old[p].keys() | new[p].keys()
            changed = [k for k in sorted(keys) if old[p].get(k) != new[p].get(k)]
            if changed:
                out.append("%s changed (%s)" % (p, ", ".join(changed)))
    return out


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("snapshot", "check"):
        sys.exit(__doc__)
    path = state_file(sys.argv[2])
    if sys.argv[1] == "snapshot":
        broken = not_the_null_device()
        if broken:
            sys.exit("/dev/null is %s, not the null device: every test that reads or writes it would fail. "
                     "Make it again (mknod -m 666 /dev/null c 1 3) and run the suite." % broken)
        with open(path + ".new", "w", encoding="utf-8") as f:
            json.dump(take(sys.argv[3:] or PATHS), f)
        os.replace(path + ".new", path)
        return
    try:
        with open(path, encoding="utf-8") as f:
            before = json.load(f)
    except FileNotFoundError:
        sys.exit("no snapshot in %s: the check runs after host_state_snapshot" % path)
    found = differences(before, take(before["paths"]))
    if found:
        print("The suite left the host changed:")
        for line in found:
            print("  " + line)
        sys.exit(1)
    print("the host is as the suite found it (%d names)" % len(before["files"]))


if __name__ == "__main__":
    main()
