# SPDX-License-Identifier: Apache-2.0
"""Drives one recording for bench/players.sh: real media players (mpv, and a
headless Chromium and Firefox playing a Web Audio tone; Chromium asks the
graph for short periods, Firefox buffers on its own) play quiet tones on the speakers while a click a second is played
into the microphone's feed, where both sources hear it. Reports the
computer-minus-microphone offset of the clicks.

    players_bench.py RECORDER WORK SECONDS KIND [PLAYER ...]

PLAYER is mpv, chromium or firefox (mpv and chromium by default)."""

import os
import shutil
import statistics
import subprocess
import sys
import time

from record_bench import RATE, click_track, onsets, paired_offsets_ms, read_samples

GOAL = 5.0  # ms, |computer - microphone|

PAGE = """<!doctype html><html><body><script>
const context = new AudioContext({latencyHint: "interactive"});
const tone = context.createOscillator();
const gain = context.createGain();
tone.frequency.value = 330;
gain.gain.value = 0.05;
tone.connect(gain).connect(context.destination);
tone.start();
setInterval(() => { if (context.state !== "running") context.resume(); }, 200);
</script></body></html>
"""


def start_player(name, work, seconds):
    """A running player of a quiet tone on the default output."""
    quiet = subprocess.DEVNULL
    if name == "mpv":
        tone = os.path.join(work, "mpv-tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", str(seconds + 30),
                        "sine", "220", "gain", "-26"], check=True)
        return subprocess.Popen(["mpv", "--no-video", "--no-terminal", "--ao=pulse", tone],
                                stdin=quiet, stdout=quiet, stderr=quiet)
    if name not in ("chromium", "firefox"):
        raise SystemExit(f"unknown player {name}")
    page = os.path.join(work, "tone.html")
    with open(page, "w") as file:
        file.write(PAGE)
    profile = os.path.join(work, name + "-profile")
    shutil.rmtree(profile, ignore_errors=True)
    if name == "chromium":
        return subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--autoplay-policy=no-user-gesture-required",
             "--user-data-dir=" + profile, "file://" + page],
            stdin=quiet, stdout=quiet, stderr=quiet, start_new_session=True)
    os.makedirs(profile)
    # Firefox: plays without a gesture, and stays off the network.
    with open(os.path.join(profile, "user.js"), "w") as file:
        for pref, value in [("media.autoplay.default", "0"),
                            ("media.autoplay.blocking_policy", "0"),
                            ("browser.shell.checkDefaultBrowser", "false"),
                            ("datareporting.policy.dataSubmissionEnabled", "false"),
                            ("app.update.enabled", "false"),
                            ("network.connectivity-service.enabled", "false")]:
            file.write(f'user_pref("{pref}", {value});\n')
    return subprocess.Popen(
        ["firefox-esr", "--headless", "--no-remote", "--profile", profile, "file://" + page],
        stdin=quiet, stdout=quiet, stderr=quiet, start_new_session=True)


def playback_streams():
    listing = subprocess.run(["pactl", "list", "short", "sink-inputs"], capture_output=True,
                             text=True, check=True).stdout
    return len(listing.splitlines())


def main():
    recorder, work, seconds, kind = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    names = sys.argv[5:] or ["mpv", "chromium"]
    before = playback_streams()
    players = [start_player(name, work, seconds) for name in names]
    for _ in range(200):
        if playback_streams() >= before + len(names):
            break
        time.sleep(0.1)
    playing = playback_streams() - before

    folder = os.path.join(work, "recording")
    os.makedirs(folder, exist_ok=True)
    clicks = os.path.join(work, "clicks.wav")
    click_track(clicks, seconds + 5)
    process = subprocess.Popen([recorder, "record", "--dir", folder, "--computer"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    time.sleep(1.0)
    clicker = subprocess.Popen(["paplay", "--device=micfeed", clicks])
    time.sleep(seconds)
    process.stdin.write(b"stop\n")
    process.stdin.flush()
    process.wait()
    clicker.kill()
    clicker.wait()
    for player in players:
        try:
            os.killpg(player.pid, 9) if player.args[0] != "mpv" else player.kill()
        except ProcessLookupError:
            pass
        player.wait()

    microphone = onsets(read_samples(os.path.join(folder, "microphone.wav")))
    computer = onsets(read_samples(os.path.join(folder, "computer.wav")))
    offsets = paired_offsets_ms(microphone, computer)
    print(f"{kind}: {' + '.join(names)} playing ({playing} playback streams), {seconds:.0f} s, "
          f"{len(offsets)} clicks in both files (of {len(microphone)} and {len(computer)})")
    if not offsets:
        print("  no click found in both files")
        return 1
    worst = max(abs(offset) for offset in offsets)
    print(f"  computer minus microphone: median {statistics.median(offsets):+.1f} ms, "
          f"min {min(offsets):+.1f}, max {max(offsets):+.1f}, worst {worst:.1f} ms   "
          f"goal <= {GOAL} ms")
    return 0 if worst <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
