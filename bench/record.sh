#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of a long recording against a private sound server: five playback
# streams on the speakers and clicks spoken into the microphone, recorded with
# --computer for VINTREL_BENCH_SECONDS (60) seconds. Reports the recorder's CPU
# time per minute of recording, its peak memory, the time from "stop" to the
# "stopped" line, and how far apart the two files place the same clicks.
#
#   bench/record.sh [path to vintrel-recorder]
#
# Without a path it builds and uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" python3 sox
recorder=$(bench_recorder "${1:-}")

work=$(mktemp -d /tmp/vintrel-bench-record.XXXXXX)
trap '"$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"; rm -rf "$work"' EXIT
"$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
source "$work/server/env"

seconds=${VINTREL_BENCH_SECONDS:-60}
# Five quiet tones that outlast the recording; the clicks stand out over them.
for frequency in 150 220 330 440 550; do
    sox -n -r 44100 -c 2 "$work/tone-$frequency.wav" synth $((seconds + 15)) sine $frequency gain -26
done
python3 "$VINTREL_ROOT/bench/record_bench.py" "$recorder" "$work" "$seconds"
