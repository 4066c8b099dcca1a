#!/bin/bash
# Runs one build step (compiler or linker command) and appends its CPU time
# to the log named first: "<user s> <sys s> <output>". Used by build_cost.sh
# as the build's rule launcher; the step's exit status is passed on.
log=$1
shift
"$@"
rc=$?
out=
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
# The second line of `times` is the CPU time of this shell's children: the
# one step that ran.
read -r _ _ cu cs < <(times | tr '\n' ' ')
tosec() { local v=${1%s}; local m=${v%%m*}; local s=${v#*m}; echo "$m $s" | awk '{printf "%.3f", $1 * 60 + $2}'; }
printf '%s %s %s\n' "$(tosec "$cu")" "$(tosec "$cs")" "${out:-?}" >> "$log"
exit $rc
