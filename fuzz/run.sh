#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the file-command fuzzers with clang (build/fuzz) and runs each on a
# seed corpus made on the spot, with a fixed seed, for SECONDS (25 by
# default). Any crash, hang, sanitizer report or broken promise fails the
# run; what it found is kept in the work folder it names.
#   fuzz/run.sh [SECONDS] [WORK_DIR]
# WORK_DIR keeps the grown corpus between runs (a temporary folder, removed
# after a clean run, when not given). VINTREL_FUZZ_TARGETS picks targets.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

seconds=${1:-25}
work=${2:-}
targets=${VINTREL_FUZZ_TARGETS:-"convert encode"}
build=$VINTREL_ROOT/build/fuzz

CC=clang CXX=clang++ cmake -S "$VINTREL_ROOT" -B "$build" -G Ninja -DVINTREL_FUZZ=ON \
    -DVINTREL_SANITIZE=address,undefined -DVINTREL_TESTS=OFF >/dev/null
fuzzers=()
for target in $targets; do fuzzers+=("fuzz_$target"); done
ninja -C "$build" "${fuzzers[@]}" >/dev/null || ninja -C "$build" "${fuzzers[@]}"

keep=yes
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/vintrel-fuzz-run.XXXXXX)
    keep=no
fi
mkdir -p "$work/seeds"
[ -n "$(ls -A "$work/seeds")" ] || "$VINTREL_ROOT/fuzz/make-corpus.sh" "$work/seeds" >/dev/null

# Leaks count as findings; a report stops the run at once.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
set +e
for target in $targets; do
    mkdir -p "$work/corpus-$target" "$work/findings-$target"
    log=$work/$target.log
    "$build/fuzz/fuzz_$target" -seed=1 -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=3072 -max_len=16384 -print_final_stats=1 \
        -artifact_prefix="$work/findings-$target/" \
        "$work/corpus-$target" "$work/seeds" >"$log" 2>&1
    result=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    corpus=$(ls "$work/corpus-$target" | wc -l)
    echo "fuzz $target: exit $result, ${runs:-?} executions in ${seconds} s, corpus $corpus," \
        "findings $(ls "$work/findings-$target" | wc -l)"
    if [ $result -ne 0 ]; then
        status=1
        grep -E -m 20 'ERROR|SUMMARY|broken promise|Test unit written' "$log"
        echo "fuzz $target: full log in $log"
    fi
done
if [ $status -eq 0 ] && [ $keep = no ]; then rm -rf "$work"; fi
exit $status
