#!/usr/bin/env bash
# Times each compile: use as the compiler launcher, then read the log.
#
#   TIME_COMPILE_LOG=$PWD/times.log cmake -S . -B build \
#       -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/tools/time-compile.sh
#   cmake --build build -j2 --target velmor velmor-sim
#   tools/time-compile.sh --report times.log
#
# One line per translation unit: start (s since the epoch), wall s, CPU s (user + sys), source.
# TIME_COMPILE_LOG is read at build time (default: compile-times.log in the folder the build
# tool runs the compiler from). The report lists the slowest units, the sums and the longest
# unit against the CPU sum shared by JOBS cores (default 2).
set -uo pipefail

if [ "${1:-}" = "--report" ]; then
    log=${2:?log file}
    top=${TOP:-10}
    jobs=${JOBS:-2}
    sort -t ' ' -k3,3 -g -r "$log" | head -n "$top" |
        awk '{ printf "%7.2f s CPU %7.2f s wall  %s\n", $3, $2, $4 }'
    awk -v jobs="$jobs" '
        { n++; cpu += $3; wall += $2; if ($3 > maxcpu) maxcpu = $3
          if (first == "" || $1 < first) first = $1
          if ($1 + $2 > last) last = $1 + $2 }
        END { printf "%d units: %.1f s CPU, %.1f s of compiles (wall), longest %.1f s CPU, CPU / %d = %.1f s, first start to last end %.1f s\n",
                     n, cpu, wall, maxcpu, jobs, cpu / jobs, last - first }' "$log"
    exit 0
fi

log=${TIME_COMPILE_LOG:-$PWD/compile-times.log}
src=-
prev=
for arg in "$@"; do
    [ "$prev" = "-c" ] && src=$arg
    prev=$arg
done
start=$(date +%s.%N)
TIMEFORMAT='%R %U %S'
# The compiler's own output goes where it would; only the timing goes to the log.
{ time "$@" 2>&3; } 3>&2 2>"$log.$$.t"
status=$?
read -r wall user sys <"$log.$$.t"
rm -f "$log.$$.t"
printf '%s %s %s %s\n' "$start" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$src" >>"$log"
exit $status
