#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whether a sound-server restart leaves the two files on one timeline with
# nothing out of place: records with --computer on a private sound server for
# VINTREL_BENCH_SECONDS (40) seconds, or the number of seconds given after the
# recorder's path, while a click a second plays into the microphone's feed
# (both sources hear it), and restarts the server VINTREL_BENCH_RESTARTS (2,
# at most 2) times, evenly spread: stopped and started again on the same
# socket, with the players started anew against the new server. Each life of
# the server plays its own marker tones, one into the microphone's feed and
# one on the speakers.
#
# Prints, per life of the server, the computer-minus-microphone offset of the
# clicks (median, min, max) and the largest jump between consecutive clicks
# (the gap itself left out); per restart and file, when sound came back and
# anything out of place: sound between the old server's end and the new
# players' start, a first click placed before its player could play it
# (both by more than the offset goal), or a marker of an earlier life in the
# two seconds after the new players started (sound kept from before the loss
# and written after it). The recorder's error lines about the lost server
# are expected. Exits with 1 when an offset leaves the goal (5 ms on
# PulseAudio, 15 ms on PipeWire), a jump exceeds 1 ms, a life has too few
# clicks in both files, or anything is out of place. VINTREL_BENCH_KEEP=DIR
# keeps the two files and the restart times; bench/restart_bench.py
# --analyse DIR [KIND] reads them again.
#
#   bench/restart.sh [path to vintrel-recorder|""] [seconds]
#   VINTREL_SOUND_SERVER=pipewire bench/restart.sh
#
# Without a path it builds and uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

recorder=$(bench_recorder "${1:-}")
seconds=${2:-${VINTREL_BENCH_SECONDS:-40}}
bench_sound_server restart

python3 "$VINTREL_ROOT/bench/restart_bench.py" "$recorder" "$work" "$seconds" "$kind" \
    "${VINTREL_BENCH_RESTARTS:-2}"
