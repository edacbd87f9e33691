#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz/) and runs them one after the other
# (all of targets.cmake, or those named), each for SECONDS (default 60) with its dictionary
# (TARGET.dict, else wire.dict), starting from a copy of its committed corpus; new inputs go
# to build-fuzz/runs/<target>/new. Exits non-zero when any target crashed or broke a property.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
#
# FUZZ_BUILD sets the build folder, FUZZ_MAX_LEN the longest generated input (4096);
# FUZZ_BUILD_ONLY=1 builds the targets and stops.
set -euo pipefail

seconds=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
max_len=${FUZZ_MAX_LEN:-4096}
targets=("$@")

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Every target of targets.cmake, as the configured project lists them.
[ ${#targets[@]} -eq 0 ] && mapfile -t targets <"$build/targets.txt"
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

failed=0
summary=()
for t in "${targets[@]}"; do
    work=$build/runs/$t
    rm -rf "$work"
    mkdir -p "$work/seeds" "$work/new" "$work/artifacts" "$work/replay-artifacts"
    cp -R "$here/corpus/$t/." "$work/seeds/"
    echo "== $t: ${seconds}s"
    # The committed inputs at their full length first: the run below caps the length, so a
    # long reproducer in the corpus would go unnoticed there.
    replayed=0
    "$build/fuzz_$t" -runs=0 -artifact_prefix="$work/replay-artifacts/" "$work/seeds" \
        >"$work/replay.log" 2>&1 || replayed=$?
    # A target with a dictionary of its own (session_file: JSON) uses it.
    dict=$here/wire.dict
    [ -f "$here/$t.dict" ] && dict=$here/$t.dict
    status=0
    "$build/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
        -dict="$dict" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/new" "$work/seeds" >"$work/fuzz.log" 2>&1 || status=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" | tail -n 1)
    found=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o \
        -name 'timeout-*' -o -name 'oom-*' \) | sort)
    result=""
    if [ $replayed -ne 0 ]; then
        failed=1
        result="COMMITTED CORPUS CRASHES (exit $replayed), log: $work/replay.log; "
        grep -m 1 -E 'property violated|ERROR: |runtime error' "$work/replay.log" || true
    fi
    if [ $status -ne 0 ] || [ -n "$found" ]; then
        failed=1
        result+="CRASH (exit $status) ${found:-no artifact}, log: $work/fuzz.log"
        grep -m 3 -E 'property violated|ERROR: |runtime error' "$work/fuzz.log" || true
    else
        result+="no crash"
    fi
    summary+=("$(printf '%-14s %12s %10s  %s' "$t" "${execs:--}" "${rate:--}" "$result")")
done

echo
printf '%-14s %12s %10s  %s\n' target executions exec/s result
printf '%s\n' "${summary[@]}"
exit $failed
