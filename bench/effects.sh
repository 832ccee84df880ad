#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The computer's sound with an effects program between the players and the
# speakers: on a private PipeWire, EasyEffects runs headless with an effect
# on every output stream (it moves each player onto its own output and plays
# the processed mix on into the speakers). Two players play sines, 440 Hz
# (excluded by process id) and 2000 Hz; prints each one's level in
# computer.wav against how loud it was played (0 dB: heard once) and exits
# with 1 unless the kept one is within 1 dB of once and the excluded one at
# least 50 dB below it.
#
#   bench/effects.sh [path to vintrel-recorder|""] [seconds]
#
# Without a path it builds and uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" "${VINTREL_TEST_PACKAGES[@]}" sox easyeffects xvfb \
    xauth dbus
recorder=$(bench_recorder "${1:-}")
seconds=${2:-8}

work=$(mktemp -d /tmp/vintrel-bench-effects.XXXXXX)
effects=
cleanup() {
    [ -n "$effects" ] && kill -- "-$effects" 2>/dev/null
    VINTREL_SOUND_SERVER=pipewire "$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "${VINTREL_BENCH_KEEP:-}" ] && trap 'cp -r "$work/rec" "$work/events" "$work/effects.log" "$VINTREL_BENCH_KEEP"/; cleanup' EXIT
VINTREL_SOUND_SERVER=pipewire "$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
source "$work/server/env"

# EasyEffects keeps its settings in dconf and needs a display and a session
# bus of its own; a limiter on the outputs, on every output stream.
mkdir -p "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export XDG_RUNTIME_DIR=$work/server/runtime
setsid dbus-run-session -- sh -c '
    gsettings set com.github.wwmm.easyeffects.streamoutputs plugins "[\"limiter#0\"]"
    gsettings set com.github.wwmm.easyeffects process-all-outputs true
    exec xvfb-run -a easyeffects --gapplication-service' >"$work/effects.log" 2>&1 &
effects=$!
for _ in $(seq 200); do
    pactl list short sinks | grep -q easyeffects_sink && break
    sleep 0.1
done
pactl list short sinks | grep -q easyeffects_sink || {
    echo "EasyEffects did not start:" >&2
    cat "$work/effects.log" >&2
    exit 1
}

total=$((seconds + 4))
sox -n -r 48000 -c 2 "$work/excluded.wav" synth "$total" sine 440 vol 0.25
sox -n -r 48000 -c 2 "$work/kept.wav" synth "$total" sine 2000 vol 0.25
paplay "$work/excluded.wav" &
excluded=$!
paplay "$work/kept.wav" &
kept=$!
sleep 2
echo "== the outputs, and the streams with the output each plays on"
pactl list short sinks | cut -f1,2
pactl list short sink-inputs | cut -f1,2
mkdir "$work/rec"
(sleep "$seconds"; echo stop) |
    "$recorder" record --dir "$work/rec" --computer --exclude-pid "$excluded" >"$work/events" 2>&1
kill "$excluded" "$kept" 2>/dev/null || true
"$VINTREL_PYTHON" - "$work/rec/computer.wav" <<'PY'
import sys, wave
import numpy
with wave.open(sys.argv[1]) as file:
    rate = file.getframerate()
    samples = numpy.frombuffer(file.readframes(file.getnframes()), "<i2") / 32768.0
samples = samples[rate:len(samples) - rate // 2]  # past the start and the stop
window = numpy.hanning(len(samples))
def level(frequency):
    # The sine's amplitude against the 0.25 it was played at, in dB.
    phase = numpy.exp(-2j * numpy.pi * frequency * numpy.arange(len(samples)) / rate)
    amplitude = 2 * abs(numpy.sum(samples * window * phase)) / numpy.sum(window)
    return 20 * numpy.log10(max(amplitude / 0.25, 1e-9))
kept, excluded = level(2000), level(440)
print(f"kept player (2000 Hz):     {kept:+7.2f} dB (0 dB: heard once)")
print(f"excluded player (440 Hz):  {excluded:+7.2f} dB, {kept - excluded:.1f} dB below the kept one")
sys.exit(0 if abs(kept) <= 1 and kept - excluded >= 50 else 1)
PY
