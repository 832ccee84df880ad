#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the fuzzers' seed corpus into DIR: a few hundredths of a second of
# tone in each kind of file the tests make (WAV in several sample formats,
# FLAC, MP3, AAC in MPEG-4, Opus and Vorbis in Ogg). Kept tiny, so that
# mutations reach every header field quickly; made on the spot, so no binary
# lives in the repository.
#   make-corpus.sh DIR
set -euo pipefail
dir=${1:?usage: make-corpus.sh DIR}
mkdir -p "$dir"

tone() { # seconds rate channels
    echo "-f lavfi -i aevalsrc=0.5*sin(2*PI*1000*t):s=$2:d=$1 -ac $3"
}

make() { # name seconds rate channels [encoder options...]
    local name=$1 seconds=$2 rate=$3 channels=$4
    shift 4
    # shellcheck disable=SC2046
    if ! ffmpeg -nostdin -loglevel error -y $(tone "$seconds" "$rate" "$channels") "$@" \
        "$dir/$name" 2>"$dir/.ffmpeg.err"; then
        echo "make-corpus: no $name: $(head -c 300 "$dir/.ffmpeg.err")" >&2
    fi
}

make s16-48k-stereo.wav 0.02 48000 2 -c:a pcm_s16le
make u8-8k-mono.wav 0.05 8000 1 -c:a pcm_u8
make s24-96k-mono.wav 0.01 96000 1 -c:a pcm_s24le
make s32-44k-stereo.wav 0.01 44100 2 -c:a pcm_s32le
make f32-16k-8ch.wav 0.01 16000 8 -c:a pcm_f32le
make f64-22k-mono.wav 0.02 22050 1 -c:a pcm_f64le
make alaw-8k-mono.wav 0.05 8000 1 -c:a pcm_alaw
make s16-16k-mono.w64 0.05 16000 1 -c:a pcm_s16le -f w64
make 44k-mono.mp3 0.1 44100 1 -c:a libmp3lame -b:a 32k
make 48k-stereo.m4a 0.05 48000 2 -c:a aac -b:a 32k -f ipod
make 48k-mono.opus 0.05 48000 1 -c:a libopus -b:a 16k -f ogg
make 44k-mono.ogg 0.1 44100 1 -c:a libvorbis -q:a 0
rm -f "$dir/.ffmpeg.err"
# FLAC from sox (ffmpeg's pads its header by 8 kB), and WAV from a second
# maker, whose headers differ in small ways.
if command -v sox >/dev/null; then
    sox -n -r 96000 -b 24 -c 2 "$dir/s24-96k-stereo.flac" synth 0.01 sine 1000 2>/dev/null || true
    sox -n -r 11025 -b 16 -c 1 "$dir/sox-11k-mono.wav" synth 0.05 sine 440 2>/dev/null || true
    sox -n -r 32000 -e floating-point -b 32 -c 2 "$dir/sox-f32-32k.wav" synth 0.02 sine 440 \
        2>/dev/null || true
fi
ls "$dir" | wc -l
