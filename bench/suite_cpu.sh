#!/bin/bash
# Where the test suite's CPU goes, counting what every test starts.
#
#   bench/suite_cpu.sh <build-dir> [ctest arguments...]
#   e.g. taskset -c 2-14 bench/suite_cpu.sh build-cpu -j 10
#
# The build directory is configured (when new) with the tests on and every
# test command run through suite_cpu_wrap.sh, which puts each test in a
# cgroup (v2) of its own: the CPU of a test then includes the servers, clients
# and helpers it starts, also those that detach from it (a daemon's fork, the
# suite's MariaDB server that a fixture step starts and another stops). A
# build made without the wrapper is refused: its figures would leave those
# out. The directory is built, the suite is run once with the given ctest
# arguments, and suite_cpu_summary.py prints the costliest tests, the totals
# per test program and the sum of the tests against the run's own CPU and
# wall time. Needs root (cgroup directories).
#
# The figures stay in $QV_SUITE_CPU_OUT (default a new directory under /tmp):
# tests.tsv there is one line per test; `suite_cpu_summary.py --compare
# OLD/tests.tsv` puts two runs side by side per test program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { sed -n '2,/^set/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 2; }
build=$1
shift
wrapper=$here/suite_cpu_wrap.sh
cg2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ -n "$cg2" ] || { echo "suite_cpu: no cgroup v2 hierarchy is mounted" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DQV_BUILD_TESTS=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$wrapper" > /dev/null
fi
grep -qx "CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=$wrapper" "$build/CMakeCache.txt" || {
  echo "suite_cpu: $build runs its tests without $wrapper; use a build directory of its own" >&2
  exit 1
}
cmake --build "$build" -j "${QV_JOBS:-5}" > /dev/null

run=${QV_SUITE_CPU_OUT:-$(mktemp -d /tmp/qv-suite-cpu.XXXXXX)}
mkdir -p "$run"
run=$(cd "$run" && pwd)
root=$cg2/qvsuite.$(basename "$run").$$
mkdir "$root"
ln -sfn "$root" "$run/cg"
export QV_SUITE_CPU_DIR=$run
# This shell and ctest count in the run's cgroup, each test in one below it.
echo $$ > "$root/cgroup.procs"
leave() { echo $$ > "$cg2/cgroup.procs" 2>/dev/null || true; }
trap leave EXIT
{
  echo "start $(date +%s%N)"
  echo "load_start $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "cpus $(taskset -pc $$ | sed 's/.*: //')"
  echo "ctest_args $*"
} > "$run/run.txt"
status=0
( cd "$build" && ctest "$@" > "$run/ctest.log" 2>&1 ) || status=$?
{
  echo "end $(date +%s%N)"
  echo "load_end $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "ctest_status $status"
} >> "$run/run.txt"
leave
# A test's processes still running after it ended go on counting: wait a
# little for them, then name those left.
for _ in $(seq 30); do
  grep -q '^populated 1' "$root"/t*/cgroup.events 2>/dev/null || break
  sleep 1
done
python3 "$here/suite_cpu_summary.py" "$run" "$build"
tail -3 "$run/ctest.log"
echo "figures: $run"
