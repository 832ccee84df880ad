#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whether the two files stay on one timeline over a long recording: records
# with --computer on a private sound server for VINTREL_BENCH_SECONDS (600)
# seconds, or the number of seconds given after the recorder's path, while
# five quiet tones play on the speakers and a click a second is played into
# the microphone, where both sources hear it. Prints the computer-minus-
# microphone offset of the clicks per 30 s window (median, min, max), the
# largest jump between consecutive clicks, and the drift rate; exits with 1
# when an offset leaves the goal (5 ms on PulseAudio, 15 ms on PipeWire) or a
# jump exceeds 1 ms.
#
#   bench/drift.sh [path to vintrel-recorder|""] [seconds]
#   VINTREL_SOUND_SERVER=pipewire bench/drift.sh
#
# Without a path it builds and uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

recorder=$(bench_recorder "${1:-}")
seconds=${2:-${VINTREL_BENCH_SECONDS:-600}}
bench_sound_server drift

for frequency in 150 220 330 440 550; do
    sox -n -r 44100 -c 2 "$work/tone-$frequency.wav" synth $((seconds + 15)) sine $frequency gain -26
done
python3 "$VINTREL_ROOT/bench/drift_bench.py" "$recorder" "$work" "$seconds" "$kind"
