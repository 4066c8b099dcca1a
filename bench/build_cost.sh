#!/bin/bash
# The CPU cost of a clean `make test` by part of the tree.
#
#   bench/build_cost.sh [commit] [jobs] [--suite]
#
# Clones <commit> (default HEAD) of this repository into a fresh directory,
# configures it as `make test` does (tests on, default build type), builds
# it with <jobs> jobs (default 3) and ccache off, and prints the CPU time
# (user + sys) of configure, build and, with --suite, the whole test suite
# (and apart from it the suite's MariaDB server, which it does not count),
# then the build's CPU by part (test units, panel, libtessel, other
# programs, their links) and its slowest steps, plus the lines of C++ of the
# tree to give the cost per thousand lines. CPU time is the figure: wall time
# depends on what else the machine runs (the load average is printed).
# The clone stays in $QV_BUILD_COST_DIR (default a new directory under /tmp)
# for a look at build/.ninja_log or build/build_steps.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && git rev-parse --show-toplevel)
commit=${1:-HEAD}
jobs=${2:-3}
suite=${3:-}
dir=${QV_BUILD_COST_DIR:-$(mktemp -d /tmp/qv-build-cost.XXXXXX)}
export CCACHE_DISABLE=1

git clone -q --no-checkout "$repo" "$dir/src"
git -C "$dir/src" checkout -q "$(git -C "$repo" rev-parse "$commit")"
# Every compile and link step goes through a launcher that logs its CPU
# time; set from outside the tree so that any commit can be measured.
cp "$here/build_cpu_of.sh" "$dir/cpu_of.sh"
steps=$dir/src/build/build_steps.log
cat > "$dir/launch.cmake" <<CMAKE
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "$dir/cpu_of.sh $steps")
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "$dir/cpu_of.sh $steps")
CMAKE

cpu() { # <label> <command...>: runs the command, prints its CPU and wall time
  local label=$1; shift
  local t0 t1 u1 s1 me=$BASHPID
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  # Children's CPU of this shell, in clock ticks.
  read -r u1 s1 < <(awk '{print $16, $17}' /proc/$me/stat)
  awk -v l="$label" -v t0="$t0" -v t1="$t1" -v u="$u1" -v s="$s1" -v hz="$(getconf CLK_TCK)" \
    -v la="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "%-10s %7.1f s wall %8.1f CPU-min (user %.1f, sys %.1f min)  load %s\n", l, t1 - t0, (u + s) / hz / 60, u / hz / 60, s / hz / 60, la }' \
    >> "$dir/times.txt"
}

cd "$dir/src"
: > "$dir/times.txt"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$dir/times.txt"
cpu configure cmake -S . -B build -G Ninja -DQV_BUILD_TESTS=ON -DCMAKE_PROJECT_INCLUDE="$dir/launch.cmake" > "$dir/configure.log"
# The children's times are cumulative: each step is measured in a subshell
# of its own.
( cpu build ninja -C build -j "$jobs" > "$dir/build.log" ) || { tail -30 "$dir/build.log"; exit 1; }
if [ "$suite" = "--suite" ]; then
  ( cd build && cpu suite ctest -j "$jobs" --output-on-failure > "$dir/suite.log" ) || tail -30 "$dir/suite.log"
  # The suite's MariaDB server is no child of ctest once its starter has
  # ended, so the suite's CPU above leaves it out; its stop step says it.
  server=$(sed -n 's/^mariadb fixture: the server used \([0-9.]*\) s of CPU$/\1/p' \
    build/Testing/Temporary/LastTest.log 2>/dev/null | tail -1)
  if [ -n "$server" ]; then
    awk -v s="$server" 'BEGIN { printf "%-10s %8.1f CPU-min (the MariaDB server of the suite, not in its figure)\n", "mariadbd", s / 60 }' \
      >> "$dir/times.txt"
  fi
fi
lines=$(git ls-files '*.cpp' '*.h' '*.hpp' '*.c' | xargs cat | wc -l)
echo "== $(git log -1 --format='%h %cs %s' | cut -c1-80)"
cat "$dir/times.txt"
echo "C/C++ lines in the tree: $lines"
python3 "$here/build_cost_summary.py" "$steps" --by-target --top 20
awk -v l="$lines" '{ c += $1 + $2 } END { printf "build CPU per 1000 lines: %.1f s\n", c / l * 1000 }' "$steps"
echo "clone: $dir"
