#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of record --cancel-echo on a rig with a real echo (see
# tests/e2e/echo_rig.py), on PulseAudio and then on PipeWire: for the
# recorder, for its canceller, WebRTC's in its place and speexdsp alone run
# offline over the same microphone, and for the server's own
# module-echo-cancel (webrtc), side by side, it prints the echo's
# attenuation where the far end speaks alone, the near end's level against
# the microphone as it is, the near end over what is left of the echo in
# double talk (gain over the microphone as it is), the attenuation 2 to 4 s
# after the echo's delay grew by 50 ms, and the CPU added in % of one core.
#
#   bench/echo.sh [build folder with vintrel-recorder and echo_cancellers]
#
# VINTREL_ECHO_KEEP=1 keeps the recordings (the folder is printed);
# VINTREL_ECHO_DELAY sets the echo path's delay in seconds (0.12); without a
# build folder it builds build/bench.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" python3 python3-numpy sox espeak-ng libspeexdsp-dev \
    pipewire pipewire-pulse wireplumber dbus
build=${1:-}
if [ -z "$build" ]; then
    ensure_packages "${VINTREL_BUILD_PACKAGES[@]}" libbenchmark-dev
    build=$VINTREL_ROOT/build/bench
    configure_and_build "$build" -DVINTREL_TESTS=OFF -DVINTREL_SANITIZE= -DVINTREL_BENCH=ON
fi

work=$(mktemp -d /tmp/vintrel-bench-echo.XXXXXX)
[ -z "${VINTREL_ECHO_KEEP:-}" ] || echo "recordings in $work"
trap 'for kind in pulseaudio pipewire; do
          "$VINTREL_ROOT/scripts/pulse-server" stop "$work/$kind/server"; done
      [ -n "${VINTREL_ECHO_KEEP:-}" ] || rm -rf "$work"' EXIT
for kind in ${VINTREL_ECHO_SERVERS:-pulseaudio pipewire}; do
    echo "== $kind"
    mkdir -p "$work/$kind"
    VINTREL_SOUND_SERVER=$kind "$VINTREL_ROOT/scripts/pulse-server" start "$work/$kind/server"
    (
        source "$work/$kind/server/env"
        export VINTREL_SERVER_DIR=$work/$kind/server
        "$VINTREL_PYTHON" "$VINTREL_ROOT/bench/echo_bench.py" "$build/src/cli/vintrel-recorder" \
            "$build/bench/echo_cancellers" "$work/$kind" "${VINTREL_ECHO_DELAY:-0.12}"
    )
    "$VINTREL_ROOT/scripts/pulse-server" stop "$work/$kind/server"
done
