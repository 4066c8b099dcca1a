#!/usr/bin/env python3
"""The systemd units `make install` places, checked by systemd's own reader.

check-units.py <build dir>: installs the build into a temporary DESTDIR
(`cmake --install`), points each unit's absolute program paths at that tree
and runs `systemd-analyze verify` over the units against this host's
systemd, so that a unit that systemd would refuse, or whose program the
installation does not place, fails. Then a second install over the first
must keep a configuration an administrator changed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

UNITS = ["quintovale.service", "qvpolicyd.service", "qvbackup.service", "qvlogparse.service", "qvsam.service"]


def install(build, dest):
    env = dict(os.environ, DESTDIR=dest)
    run = subprocess.run(["cmake", "--install", build], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("cmake --install failed:\n" + run.stdout + run.stderr)


def main():
    build = sys.argv[1]
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        sys.exit("systemd-analyze not found (Debian: systemd)")
    failed = False
    with tempfile.TemporaryDirectory(prefix="qvunits-") as tmp:
        dest = os.path.join(tmp, "root")
        install(build, dest)
        checked = os.path.join(tmp, "units")
        os.mkdir(checked)
        for unit in UNITS:
            path = os.path.join(dest, "lib/systemd/system", unit)
            if not os.path.exists(path):
                print("not installed:", unit)
                failed = True
                continue
            text = open(path).read()
            # Each program of ours the unit starts must be one the
            # installation placed; systemd checks that it is executable.
            for program in re.findall(r"^Exec\w*=[+\-@!:]*(/\S+)", text, re.M):
                if program.startswith(("/usr/sbin/", "/usr/bin/", "/usr/lib/quintovale/")) and \
                        os.path.basename(program).startswith(("quintovale", "qv")):
                    if not os.access(dest + program, os.X_OK):
                        print(unit + ": " + program + " is not installed")
                        failed = True
                    text = text.replace(program, dest + program)
            with open(os.path.join(checked, unit), "w") as f:
                f.write(text)
        run = subprocess.run([analyze, "verify", "--man=no"] + [os.path.join(checked, u) for u in UNITS
                                                             if os.path.exists(os.path.join(checked, u))],
                             capture_output=True, text=True)
        out = (run.stdout + run.stderr).strip()
        if run.returncode != 0 or out:
            print("systemd-analyze verify:\n" + out)
            failed = True
        for conf in ["quintovale.conf", "qvpolicyd.conf", "qvlogparse.conf"]:
            if not os.path.exists(os.path.join(dest, "etc/quintovale", conf)):
                print("not installed: /etc/quintovale/" + conf)
                failed = True
        mine = os.path.join(dest, "etc/quintovale/quintovale.conf")
        with open(mine, "a") as f:
            f.write("# the administrator's own line\n")
        install(build, dest)
        if "# the administrator's own line" not in open(mine).read():
            print("a second install replaced the administrator's quintovale.conf")
            failed = True
    if failed:
        sys.exit(1)
    print("units verified:", ", ".join(UNITS))


if __name__ == "__main__":
    main()
