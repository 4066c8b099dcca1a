#!/usr/bin/python3
"""One benchmark program once at its smallest size, as the suite runs it.

smoke_run.py <benchmark program> [its arguments...]

Each benchmark of the program runs in its first registered form (the
smallest of a range comes first) for one iteration, with QV_BENCH_SMOKE set
so that the program shrinks its own sizes (BenchSmoke.h). The run fails when
the program fails, when a benchmark reports an error (the library itself
only prints it and ends well), or when a benchmark listed never reported:
a benchmark that no longer reaches its peers is seen the day it breaks.
Its figures are not looked at.
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def first_of_each(names):
    seen, out = set(), []
    for name in names:
        family = name.split("/", 1)[0]
        if family not in seen:
            seen.add(family)
            out.append(name)
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program, args = sys.argv[1], sys.argv[2:]
    env = dict(os.environ, QV_BENCH_SMOKE="1")
    listed = subprocess.run([program, "--benchmark_list_tests"] + args, env=env, capture_output=True, text=True)
    if listed.returncode != 0:
        sys.exit("%s does not list its benchmarks:\n%s%s" % (program, listed.stdout, listed.stderr))
    chosen = first_of_each([n for n in listed.stdout.splitlines() if n.strip()])
    if not chosen:
        sys.exit("%s lists no benchmark" % program)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run([program, "--benchmark_filter=^(%s)$" % "|".join(re.escape(n) for n in chosen),
                              "--benchmark_min_time=0.000000001", "--benchmark_out_format=json",
                              "--benchmark_out=" + out.name] + args, env=env)
        if run.returncode != 0:
            sys.exit("%s ended with status %d" % (program, run.returncode))
        with open(out.name, encoding="utf-8") as f:
            text = f.read()
    try:
        reported = json.loads(text).get("benchmarks", [])
    except ValueError:
        sys.exit("%s wrote no readable results: %r" % (program, text[:200]))
    failed = ["%s: %s" % (b.get("name"), b.get("error_message", "")) for b in reported if b.get("error_occurred")]
    names = {b.get("run_name", b.get("name")) for b in reported}
    missing = [n for n in chosen if n not in names]
    if failed or missing:
        sys.exit("\n".join(["failed: " + f for f in failed] + ["never reported: " + m for m in missing]))
    print("%d benchmarks of %s ran once" % (len(chosen), os.path.basename(program)))


if __name__ == "__main__":
    main()
