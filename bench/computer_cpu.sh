#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the computer-audio capture costs: the recorder's whole-process CPU
# time, recording with and without --computer for VINTREL_BENCH_SECONDS (20)
# seconds each while five playback streams play on a private sound server.
# The difference is the playback capture (five monitor captures, the mix and the
# computer track).
#
#   bench/computer_cpu.sh [path to vintrel-recorder]
#
# Without a path it builds and uses build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" python3 sox
recorder=$(bench_recorder "${1:-}")

work=$(mktemp -d /tmp/vintrel-bench-computer.XXXXXX)
players=()
cleanup() {
    for player in "${players[@]}"; do kill "$player" 2>/dev/null || true; done
    "$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"
    rm -rf "$work"
}
trap cleanup EXIT
"$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
source "$work/server/env"

seconds=${VINTREL_BENCH_SECONDS:-20}
for frequency in 150 220 330 440 550; do
    sox -n -r 44100 -c 2 "$work/tone-$frequency.wav" synth $((2 * seconds + 30)) sine $frequency gain -26
    paplay --device=speakers "$work/tone-$frequency.wav" &
    players+=($!)
done
sleep 1

# CPU seconds (user + system) of one recording of $seconds seconds.
cpu_of() {
    local folder=$work/recording-$1
    shift
    mkdir -p "$folder"
    python3 - "$recorder" "$folder" "$seconds" "$@" <<'PY'
import os, subprocess, sys, time
recorder, folder, seconds, extra = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
process = subprocess.Popen([recorder, "record", "--dir", folder, *extra],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
time.sleep(seconds)
process.stdin.write(b"stop\n")
process.stdin.flush()
_, status, usage = os.wait4(process.pid, 0)
print(f"{usage.ru_utime + usage.ru_stime:.3f}")
PY
}

alone=$(cpu_of microphone)
both=$(cpu_of computer --computer)
python3 - "$alone" "$both" "$seconds" <<'PY'
import sys
alone, both, seconds = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"recorder CPU with 5 playback streams, {seconds:.0f} s each (whole process, user + system):")
print(f"  microphone only:         {alone:6.2f} s  = {100 * alone / seconds:5.2f} % of one core")
print(f"  with --computer:         {both:6.2f} s  = {100 * both / seconds:5.2f} % of one core")
print(f"  the capture (difference): {both - alone:6.2f} s  = {100 * (both - alone) / seconds:5.2f} % of one core")
PY
