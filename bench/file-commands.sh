#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of the file commands against ffmpeg doing the same work, side by
# side: `convert` of a long 48 kHz stereo WAV and a long 44.1 kHz MP3 against
# ffmpeg's default resampler and against ffmpeg with soxr, and `encode` of a
# long 16 kHz mono WAV against ffmpeg's AAC encoder at 32 kbit/s. Reports the
# best wall time of VINTREL_BENCH_REPEAT (3) runs, the time ratios, the ratio
# of the best CPU times (user + system, steadier on a busy machine), and the
# peak memory (maximum resident set) of each; then the recorder's peak memory
# for one-minute inputs, to show it does not grow with the input's length, and
# at start-up, which is what its shared libraries alone take.
#
#   bench/file-commands.sh [path to vintrel-recorder]
#
# Without a path it builds and uses build/bench. Inputs are made once in
# VINTREL_BENCH_FILES (/tmp/vintrel-bench-files) and kept for later runs;
# VINTREL_BENCH_MINUTES (60) sets their length.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages ffmpeg time
recorder=$(bench_recorder "${1:-}")

minutes=${VINTREL_BENCH_MINUTES:-60}
repeat=${VINTREL_BENCH_REPEAT:-3}
files=${VINTREL_BENCH_FILES:-/tmp/vintrel-bench-files}
mkdir -p "$files"
out=$(mktemp -d /tmp/vintrel-bench-out.XXXXXX)
trap 'rm -rf "$out"' EXIT

# make <file> <seconds> <ffmpeg output options...>: pink noise, the same on
# every channel, made only when the file is not there yet.
make_input() {
    local file=$1 seconds=$2
    shift 2
    [ -s "$file" ] && return 0
    echo "making $file" >&2
    ffmpeg -nostdin -v error -y -f lavfi \
        -i "anoisesrc=color=pink:amplitude=0.25:sample_rate=48000:duration=$seconds" "$@" "$file.part.${file##*.}"
    mv "$file.part.${file##*.}" "$file"
}
inputs() { # <minutes> <suffix>
    local seconds=$(($1 * 60))
    make_input "$files/wav48-$2.wav" "$seconds" -ac 2 -ar 48000 -c:a pcm_s16le
    make_input "$files/mp3-$2.mp3" "$seconds" -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k
    make_input "$files/wav16-$2.wav" "$seconds" -ac 1 -ar 16000 -c:a pcm_s16le
}
inputs "$minutes" "${minutes}m"
inputs 1 1m

# measure <command...>: prints "<best seconds> <peak kB> <best CPU seconds>"
# over the runs.
measure() {
    local best="" cpu="" peak=0 run seconds kilobytes user system
    for ((run = 0; run < repeat; run++)); do
        /usr/bin/time -f "%e %M %U %S" -o "$out/time" "$@" >/dev/null 2>"$out/stderr" || {
            echo "failed: $*" >&2
            cat "$out/stderr" >&2
            return 1
        }
        read -r seconds kilobytes user system <"$out/time"
        if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$seconds
        fi
        user=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
        if [ -z "$cpu" ] || awk -v a="$user" -v b="$cpu" 'BEGIN { exit !(a < b) }'; then
            cpu=$user
        fi
        [ "$kilobytes" -gt "$peak" ] && peak=$kilobytes
        rm -f "$out"/*.wav "$out"/*.m4a
    done
    echo "$best $peak $cpu"
}

row() { # <label> <ours: seconds kB cpu> <peer: seconds kB cpu>
    awk -v label="$1" -v s="$2" -v m="$3" -v c="$4" -v ps="$5" -v pm="$6" -v pc="$7" 'BEGIN {
        printf "%-56s %7.2f %7.2f %6.2f %6.2f %8.1f %8.1f\n", label, s, ps, s / ps, c / pc, m / 1024, pm / 1024 }'
}

echo "recorder: $recorder"
echo "inputs: $minutes min, best of $repeat runs"
printf "%-56s %7s %7s %6s %6s %8s %8s\n" "" "ours s" "peer s" "ratio" "cpu" "ours MB" "peer MB"

wav48=$files/wav48-${minutes}m.wav
mp3=$files/mp3-${minutes}m.mp3
wav16=$files/wav16-${minutes}m.wav
for input in "$wav48" "$mp3"; do
    case $input in
    *.wav) name="48 kHz stereo WAV" ;;
    *) name="44.1 kHz stereo MP3" ;;
    esac
    read -r ours oursKB oursCPU < <(measure "$recorder" convert "$input" "$out/ours.wav")
    read -r plain plainKB plainCPU < <(measure ffmpeg -nostdin -v error -y -i "$input" \
        -ar 16000 -ac 1 -c:a pcm_s16le "$out/peer.wav")
    read -r soxr soxrKB soxrCPU < <(measure ffmpeg -nostdin -v error -y -i "$input" \
        -ar 16000 -ac 1 -af aresample=resampler=soxr -c:a pcm_s16le "$out/peer.wav")
    row "convert $name / ffmpeg default resampler" "$ours" "$oursKB" "$oursCPU" "$plain" "$plainKB" "$plainCPU"
    row "convert $name / ffmpeg soxr" "$ours" "$oursKB" "$oursCPU" "$soxr" "$soxrKB" "$soxrCPU"
done
read -r ours oursKB oursCPU < <(measure "$recorder" encode "$wav16" "$out/ours.m4a")
read -r peer peerKB peerCPU < <(measure ffmpeg -nostdin -v error -y -i "$wav16" -c:a aac -b:a 32k "$out/peer.m4a")
row "encode 16 kHz mono WAV / ffmpeg aac 32k" "$ours" "$oursKB" "$oursCPU" "$peer" "$peerKB" "$peerCPU"

echo
echo "recorder peak memory, MB:        1 min   $minutes min"
for job in "convert wav48 wav" "convert mp3 mp3" "encode wav16 wav"; do
    read -r command kind extension <<<"$job"
    target=$out/ours.$([ "$command" = encode ] && echo m4a || echo wav)
    read -r _ short _ < <(repeat=1 measure "$recorder" "$command" "$files/$kind-1m.$extension" "$target")
    read -r _ long _ < <(repeat=1 measure "$recorder" "$command" "$files/$kind-${minutes}m.$extension" "$target")
    awk -v label="$command $kind" -v a="$short" -v b="$long" \
        'BEGIN { printf "  %-28s %8.1f %8.1f\n", label, a / 1024, b / 1024 }'
done
# A command that fails at once: only the shared libraries are loaded.
/usr/bin/time -f "%M" -o "$out/time" "$recorder" convert "$out/missing" "$out/x.wav" 2>/dev/null || true
tail -n 1 "$out/time" | awk '{ printf "  %-28s %8.1f\n", "start-up (libraries only)", $1 / 1024 }'
