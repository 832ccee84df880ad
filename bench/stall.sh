#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whether the main queue goes on while the sound server stalls in the middle
# of an open: on a private PulseAudio, the default source changes (so the
# microphone opens anew) and the server is stopped a few milliseconds later
# for three seconds; the level lines, which the main queue writes ten times
# a second, must not pause. Prints the longest pause of each round, marks
# the rounds whose open the stall caught (their line says "Timeout"), and
# exits with 1 when such a round paused for more than half a second.
#
#   bench/stall.sh [path to vintrel-recorder|""] [rounds]
#
# Without a path it builds and uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" "${VINTREL_TEST_PACKAGES[@]}"
recorder=$(bench_recorder "${1:-}")
rounds=${2:-12}

work=$(mktemp -d /tmp/vintrel-bench-stall.XXXXXX)
trap 'VINTREL_SOUND_SERVER=pulseaudio "$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"; rm -rf "$work"' EXIT
VINTREL_SOUND_SERVER=pulseaudio "$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
source "$work/server/env"
python3 "$VINTREL_ROOT/bench/stall_bench.py" "$recorder" "$work" "$rounds"
