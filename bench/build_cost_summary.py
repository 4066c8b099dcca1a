#!/usr/bin/env python3
"""Sums the per-step CPU log written by build_cpu_of.sh by part of the tree.

usage: build_cost_summary.py <steps.log> [--top N] [--by-target]
"""
import collections
import re
import sys


def part_of(out):
    test = "/tests/" in out or out.startswith("tests/") or "qv_test_" in out
    link = not re.search(r"\.(o|gch|pch)$", out)
    if out.startswith("bench/"):
        kind = "benchmarks"
    elif test:
        kind = "test units"
    elif out.startswith("libtessel/") or "/tessel.dir/" in out or out.startswith("libqvsystemd/"):
        kind = "libtessel"
    elif out.startswith("quintovale/") or out.startswith("drivers/"):
        kind = "panel"
    else:
        kind = "other programs"
    return kind + (" (links)" if link else "")


def target_of(out):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", out)
    return m.group(1) if m else out


def main():
    args = sys.argv[1:]
    top = 15
    by_target = "--by-target" in args
    if "--top" in args:
        top = int(args[args.index("--top") + 1])
    # A step run again (a build resumed after a change) counts once, as its
    # last run.
    last = {}
    with open(args[0]) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3:
                last[parts[2]] = float(parts[0]) + float(parts[1])
    steps = [(cpu, out) for out, cpu in last.items()]
    total = sum(c for c, _ in steps)
    sums = collections.defaultdict(lambda: [0, 0.0])
    for cpu, out in steps:
        s = sums[part_of(out)]
        s[0] += 1
        s[1] += cpu
    print(f"{'part':<28}{'steps':>7}{'CPU min':>10}{'share':>8}")
    for name, (n, cpu) in sorted(sums.items(), key=lambda kv: -kv[1][1]):
        print(f"{name:<28}{n:>7}{cpu / 60:>10.1f}{100 * cpu / total:>7.0f}%")
    print(f"{'all steps':<28}{len(steps):>7}{total / 60:>10.1f}")
    if by_target:
        t = collections.defaultdict(lambda: [0, 0.0])
        for cpu, out in steps:
            s = t[target_of(out)]
            s[0] += 1
            s[1] += cpu
        print(f"\n{'target':<40}{'steps':>7}{'CPU min':>10}")
        for name, (n, cpu) in sorted(t.items(), key=lambda kv: -kv[1][1])[:top]:
            print(f"{name:<40}{n:>7}{cpu / 60:>10.1f}")
    print(f"\nslowest {top} steps (CPU s):")
    for cpu, out in sorted(steps, reverse=True)[:top]:
        print(f"{cpu:8.1f}  {out}")


if __name__ == "__main__":
    main()
