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
# This shell's children's CPU time (fields cutime and cstime, in clock
# ticks): the one step that ran.
read -r cu cs < <(awk '{print $16, $17}' /proc/$$/stat)
hz=$(getconf CLK_TCK)
awk -v u="$cu" -v s="$cs" -v hz="$hz" -v o="${out:-?}" 'BEGIN { printf "%.2f %.2f %s\n", u / hz, s / hz, o }' >> "$log"
exit $rc
