#!/usr/bin/env python3
"""The figures of one bench/suite_cpu.sh run.

    suite_cpu_summary.py <run-dir> <build-dir> [--top N] [--compare OLD.tsv]
    suite_cpu_summary.py --compare OLD.tsv NEW.tsv

Reads each test's cgroup (CPU of everything the test started), names the
test from CTest's own list of its commands, writes <run-dir>/tests.tsv and
prints the costliest tests, the totals per test program and the sum of the
tests against the run's CPU and wall time. Removes the cgroups that are
empty; one whose processes still run is named and left in place. With
--compare, the totals per test program of an earlier run beside this one's.
"""
import argparse
import json
import os
import subprocess
import sys
from collections import defaultdict

INTERPRETERS = {"python3", "python", "sh", "bash", "perl"}


def usage_usec(cgroup):
    with open(os.path.join(cgroup, "cpu.stat")) as f:
        for line in f:
            key, value = line.split()
            if key == "usage_usec":
                return int(value)
    return 0


def program_of(argv):
    """The test program: the executable, or the script an interpreter runs."""
    first = os.path.basename(argv[0])
    if first.rstrip("0123456789.") in INTERPRETERS and len(argv) > 1:
        return os.path.basename(argv[1])
    return first


def ctest_names(build):
    """Command (as a tuple, without the launcher) -> CTest name."""
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build,
                         capture_output=True, text=True, check=True).stdout
    names = {}
    for t in json.loads(out).get("tests", []):
        cmd = t.get("command") or []
        if cmd and cmd[0].endswith("suite_cpu_wrap.sh"):
            cmd = cmd[1:]
        names[tuple(cmd)] = t["name"]
    return names


def read_run(run, build):
    cg_dir = os.path.join(run, "cg")
    names = ctest_names(build)
    rows = []
    left = []
    for entry in sorted(os.listdir(run)):
        if not entry.endswith(".cmd"):
            continue
        tid = entry[:-4]
        with open(os.path.join(run, entry), "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        cgroup = os.path.join(cg_dir, tid)
        if not os.path.isdir(cgroup):
            continue
        usec = usage_usec(cgroup)
        wall, rc = 0.0, "?"
        try:
            with open(os.path.join(run, tid + ".run")) as f:
                start, end, rc = f.read().split()
                wall = (int(end) - int(start)) / 1e9
        except (OSError, ValueError):
            pass
        name = names.get(tuple(argv))
        if name is None:
            name = " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(argv))
        with open(os.path.join(cgroup, "cgroup.procs")) as f:
            pids = f.read().split()
        if pids:
            comms = []
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/comm") as c:
                        comms.append(f"{pid}:{c.read().strip()}")
                except OSError:
                    pass
            left.append((name, cgroup, comms))
        else:
            os.rmdir(cgroup)
        rows.append({"name": name, "program": program_of(argv), "usec": usec,
                     "wall": wall, "rc": rc})
    return rows, left


def write_tsv(path, rows):
    with open(path, "w") as f:
        f.write("name\tprogram\tcpu_s\twall_s\tstatus\n")
        for r in rows:
            f.write(f"{r['name']}\t{r['program']}\t{r['usec'] / 1e6:.3f}\t{r['wall']:.3f}\t{r['rc']}\n")


def read_tsv(path):
    rows = []
    with open(path) as f:
        next(f)
        for line in f:
            name, program, cpu, wall, rc = line.rstrip("\n").split("\t")
            rows.append({"name": name, "program": program, "usec": float(cpu) * 1e6,
                         "wall": float(wall), "rc": rc})
    return rows


def per_program(rows):
    totals = defaultdict(lambda: [0.0, 0, 0.0])
    for r in rows:
        t = totals[r["program"]]
        t[0] += r["usec"] / 1e6
        t[1] += 1
        t[2] += r["wall"]
    return totals


def compare(old_rows, new_rows):
    old, new = per_program(old_rows), per_program(new_rows)
    print(f"{'program':44} {'before s':>9} {'after s':>9} {'change':>8}  cases before/after")
    keys = sorted(set(old) | set(new), key=lambda k: -max(old.get(k, [0])[0], new.get(k, [0])[0]))
    for k in keys:
        o, n = old.get(k, [0.0, 0, 0.0]), new.get(k, [0.0, 0, 0.0])
        change = f"{(n[0] - o[0]) / o[0] * 100:+.0f}%" if o[0] else "new"
        print(f"{k:44} {o[0]:9.1f} {n[0]:9.1f} {change:>8}  {o[1]}/{n[1]}")
    so = sum(r["usec"] for r in old_rows) / 1e6
    sn = sum(r["usec"] for r in new_rows) / 1e6
    print(f"{'all tests':44} {so:9.1f} {sn:9.1f} {(sn - so) / so * 100 if so else 0:+7.0f}%  "
          f"{len(old_rows)}/{len(new_rows)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("run")
    p.add_argument("build", nargs="?")
    p.add_argument("--top", type=int, default=40)
    p.add_argument("--compare")
    a = p.parse_args()
    if a.build is None:
        if not a.compare:
            p.error("a build directory, or --compare OLD.tsv NEW.tsv")
        compare(read_tsv(a.compare), read_tsv(a.run))
        return
    rows, left = read_run(a.run, a.build)
    write_tsv(os.path.join(a.run, "tests.tsv"), rows)
    info = {}
    with open(os.path.join(a.run, "run.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            info[key] = value
    root = os.path.realpath(os.path.join(a.run, "cg"))
    run_cpu = usage_usec(root) / 1e6
    wall = (int(info.get("end", 0)) - int(info.get("start", 0))) / 1e9
    tests_cpu = sum(r["usec"] for r in rows) / 1e6

    print(f"== {len(rows)} tests, ctest {info.get('ctest_args', '')} on CPUs {info.get('cpus', '?')}")
    print(f"load at start {info.get('load_start')}, at end {info.get('load_end')}")
    print(f"run: {wall:.0f} s wall, {run_cpu / 60:.1f} CPU-min (ctest, the launchers and every test); "
          f"tests: {tests_cpu / 60:.1f} CPU-min, {tests_cpu / wall if wall else 0:.1f} cores on average")
    print(f"\n-- the {a.top} costliest tests (CPU of the test and all it started)")
    print(f"{'CPU s':>8} {'wall s':>7}  test  [program]")
    for r in sorted(rows, key=lambda r: -r["usec"])[:a.top]:
        print(f"{r['usec'] / 1e6:8.1f} {r['wall']:7.1f}  {r['name']}  [{r['program']}]")
    print("\n-- per test program")
    print(f"{'CPU s':>8} {'share':>6} {'cases':>6} {'wall s':>8}  program")
    for k, (cpu, n, w) in sorted(per_program(rows).items(), key=lambda kv: -kv[1][0]):
        print(f"{cpu:8.1f} {cpu / tests_cpu * 100 if tests_cpu else 0:5.1f}% {n:6} {w:8.1f}  {k}")
    if left:
        print("\n-- processes still running after their test ended (cgroup kept):")
        for name, cgroup, comms in left:
            print(f"{name}: {' '.join(comms)}  ({cgroup})")
    else:
        try:
            os.rmdir(root)
            os.unlink(os.path.join(a.run, "cg"))
        except OSError:
            pass
    if a.compare:
        print()
        compare(read_tsv(a.compare), rows)


if __name__ == "__main__":
    sys.exit(main())
