# SPDX-License-Identifier: Apache-2.0
# Shared by the scripts in this folder: package installation and the build.

VINTREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages to build the recorder and run it against a private sound server.
# python3 writes the manual page from the README.
VINTREL_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libpulse-dev libavformat-dev
    libavcodec-dev libavutil-dev libswresample-dev libspeexdsp-dev libwebrtc-audio-processing-dev python3)
VINTREL_RUN_PACKAGES=(pulseaudio pulseaudio-utils libspeexdsp1 libwebrtc-audio-processing1)
# The tests also run against PipeWire with its PulseAudio service, with
# mpv as a real media player.
# man-db renders the manual page for its test. swh-plugins holds the LADSPA
# amplifier a filtered output is made of. The echo tests speak with espeak-ng
# and measure with numpy; the echo benchmark compares speexdsp.
VINTREL_TEST_PACKAGES=(libgtest-dev libbenchmark-dev libspeexdsp-dev python3 python3-numpy ffmpeg sox
    espeak-ng locales mpv
    pipewire pipewire-pulse wireplumber dbus swh-plugins
    clang libclang-rt-14-dev man-db)
# What scripts/package needs to make and check the Debian package: CPack
# computes Depends with dpkg-shlibdeps (dpkg-dev), which it runs only when
# file is there; man-db renders the installed manual page.
VINTREL_PACKAGE_PACKAGES=(dpkg-dev file lintian man-db)
# What scripts/try plays into a private server: speech, or a tone when that fails.
VINTREL_DEMO_PACKAGES=(espeak-ng sox)

# The interpreter the Debian packages above install modules for (numpy for
# the echo rig): a python3 earlier on PATH, such as a pyenv one, lacks them.
VINTREL_PYTHON=/usr/bin/python3

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whichever of the named Debian packages are missing, and nothing
# when all are there.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# A locale with a decimal comma, so tests can show that number formats do
# not follow the user's locale.
ensure_comma_locale() {
    locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
    as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
}

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$VINTREL_ROOT" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$VINTREL_PYTHON" "$@" >/dev/null
    ninja -C "$dir" >/dev/null || ninja -C "$dir"
}

# For the benchmarks: the recorder given on their command line, or else a
# build of its own in build/bench. Prints the recorder's path.
bench_recorder() {
    if [ -n "${1:-}" ]; then
        echo "$1"
        return
    fi
    ensure_packages "${VINTREL_BUILD_PACKAGES[@]}"
    configure_and_build "$VINTREL_ROOT/build/bench" -DVINTREL_TESTS=OFF -DVINTREL_SANITIZE=
    echo "$VINTREL_ROOT/build/bench/src/cli/vintrel-recorder"
}

# For the benchmarks that play sox-made sounds into a private sound server
# of VINTREL_SOUND_SERVER's kind (set in $kind): installs what they need,
# makes $work (/tmp/vintrel-bench-NAME.*), starts the server in $work/server
# with PULSE_SERVER exported, and stops it and removes $work on exit.
bench_sound_server() {
    kind=${VINTREL_SOUND_SERVER:-pulseaudio}
    local packages=("${VINTREL_RUN_PACKAGES[@]}" python3 sox)
    [ "$kind" = pipewire ] && packages+=(pipewire pipewire-pulse wireplumber dbus)
    ensure_packages "${packages[@]}"
    work=$(mktemp -d "/tmp/vintrel-bench-$1.XXXXXX")
    trap '"$VINTREL_ROOT/scripts/pulse-server" stop "$work/server"; rm -rf "$work"' EXIT
    "$VINTREL_ROOT/scripts/pulse-server" start "$work/server"
    source "$work/server/env"
}
