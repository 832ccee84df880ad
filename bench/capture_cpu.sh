#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What recording costs the whole machine, against the stock client capturing
# the same: on a private sound server with five playback streams, the CPU
# that a recording with --computer adds (the recorder plus the server's
# increase over idle) beside what `parec` of the microphone plus `parec` of
# the output's monitor adds (default latency; VINTREL_BENCH_STOCK=streams:
# one `parec --monitor-stream` per playback stream instead; =paced: the two
# captures asked for 100 ms pieces), in one run, and
# the ratio of the two. Both servers unless VINTREL_SOUND_SERVER
# names one.
#
#   bench/capture_cpu.sh [path to vintrel-recorder]
#
# VINTREL_BENCH_SECONDS (20) sets the length of each measured stretch and
# VINTREL_BENCH_ROUNDS (3) how many rounds of the three stretches are run;
# the medians are compared. VINTREL_BENCH_EXCLUDE=1 records with
# --exclude-pid of a silent process, so that every program is captured on its
# own rather than the output whole; VINTREL_BENCH_COMPUTER=0 records the
# microphone alone, the least the recorder does.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" "${VINTREL_TEST_PACKAGES[@]}" sox
recorder=$(bench_recorder "${1:-}")
kinds=${VINTREL_SOUND_SERVER:-"pulseaudio pipewire"}

for kind in $kinds; do
    work=$(mktemp -d /tmp/vintrel-bench-capture.XXXXXX)
    VINTREL_SOUND_SERVER=$kind "$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
    (
        source "$work/server/env"
        python3 "$VINTREL_ROOT/bench/capture_cpu.py" "$kind" "$recorder" "$work" \
            "${VINTREL_BENCH_SECONDS:-20}" "${VINTREL_BENCH_ROUNDS:-3}"
    ) || status=1
    VINTREL_SOUND_SERVER=$kind "$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"
    rm -rf "$work"
done
exit ${status:-0}
