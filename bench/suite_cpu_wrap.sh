#!/bin/bash
# Runs one test command in a cgroup of its own, so that the CPU of every
# process it starts (servers that detach, clients, helpers) is counted for it
# even after the test has ended. The test build that suite_cpu.sh makes runs
# every test through this script (CMAKE_CROSSCOMPILING_EMULATOR); outside a
# measured run (no QV_SUITE_CPU_DIR) it runs the command as it is.
#
# Per test it leaves in $QV_SUITE_CPU_DIR/cg/<id>/ a cgroup, and beside it
# <id>.cmd (the command, NUL-separated) and <id>.run ("<start ns> <end ns>
# <exit status>"). suite_cpu.sh reads the cgroups' CPU after the whole run:
# a server that a fixture started goes on using CPU until its stop step.
if [ -z "${QV_SUITE_CPU_DIR:-}" ] || [ ! -d "$QV_SUITE_CPU_DIR/cg" ]; then
  exec "$@"
fi
# Listing the cases at build time is not part of the suite.
for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done
# A fixture that ends its servers when the test run is gone watches its
# parent unless told otherwise: that is ctest, not this script.
export QV_FIXTURE_OWNER=${QV_FIXTURE_OWNER:-$PPID}
id=t$$.$(date +%s%N)
cg=$QV_SUITE_CPU_DIR/cg/$id
mkdir "$cg" || exec "$@"
printf '%s\0' "$@" > "$QV_SUITE_CPU_DIR/$id.cmd"
start=$(date +%s%N)
# A command put in the background gets /dev/null as its input unless it is
# given one: the test keeps the input it was given.
exec 3<&0
( echo "$BASHPID" > "$cg/cgroup.procs" && exec "$@" ) <&3 &
child=$!
exec 3<&-
# CTest ends a test that runs past its time with SIGTERM or SIGKILL to this
# script; the test itself is passed what can be passed.
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
while :; do
  wait "$child"
  rc=$?
  # A trapped signal ends wait early with a status above 128; the child may
  # still be running.
  kill -0 "$child" 2>/dev/null || break
done
echo "$start $(date +%s%N) $rc" > "$QV_SUITE_CPU_DIR/$id.run"
exit "$rc"
