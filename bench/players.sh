#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whether the computer's sound lands where the microphone hears it while real
# media players play: on a private sound server, mpv and a headless Chromium
# (whose Web Audio asks the graph for short periods) or Firefox play quiet tones on the
# speakers while a click a second goes into the microphone's feed; prints the
# computer-minus-microphone offset of the clicks and exits with 1 when one
# is over 5 ms. Both servers unless VINTREL_SOUND_SERVER names one.
#
#   bench/players.sh [path to vintrel-recorder|""] [seconds] [player ...]
#
# Players: mpv, chromium, firefox (mpv and chromium by default). Without a path it builds and
# uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" "${VINTREL_TEST_PACKAGES[@]}" sox mpv chromium firefox-esr
recorder=$(bench_recorder "${1:-}")
seconds=${2:-20}
shift $(($# > 2 ? 2 : $#))
kinds=${VINTREL_SOUND_SERVER:-"pulseaudio pipewire"}

for kind in $kinds; do
    work=$(mktemp -d /tmp/vintrel-bench-players.XXXXXX)
    VINTREL_SOUND_SERVER=$kind "$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
    (
        source "$work/server/env"
        PYTHONPATH="$VINTREL_ROOT/bench" python3 "$VINTREL_ROOT/bench/players_bench.py" \
            "$recorder" "$work" "$seconds" "$kind" "$@"
    ) || status=1
    VINTREL_SOUND_SERVER=$kind "$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"
    rm -rf "$work"
done
exit ${status:-0}
