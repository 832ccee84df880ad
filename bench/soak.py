# SPDX-License-Identifier: Apache-2.0
"""The soak run behind bench/soak.sh: drives one long recording through
playback churn, default-source switches and one server restart, samples the
recorder's memory, then checks the outcome and prints the figures.

    python3 soak.py SECONDS      (VINTREL_RECORDER names the binary)
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from recorder import (PULSE_SERVER_SCRIPT, RATE, PulseServer, Recording,  # noqa: E402
                      WavFile, loudest_tone, tone_amplitude, tone_file)

KEPT_TONES = (500, 800, 1300)
EXCLUDED_TONE = 3150
AMPLITUDE = 0.2
# Below -40 dBFS the excluded tone counts as absent.
ABSENT = 0.01
PLAY_EVERY = 3.0
EXCLUDED_EVERY = 5.0
SWITCH_EVERY = 30.0
SAMPLE_EVERY = 10.0
RSS_GROWTH_LIMIT_KB = 2048
RESTART_FAILED = "the microphone stopped after the audio devices changed: "
COMPUTER_FAILED = "the computer's audio stopped and could not be started again: "


def rss_kilobytes(pid):
    """Resident memory in kB: all of it, and the part that is the process's
    own heap and stacks (the rest is library code and the sound server's
    shared-memory pool, which fills up to its fixed size as blocks are used)."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon"):
                fields[name] = int(value.split()[0])
    return fields.get("VmRSS", 0), fields.get("RssAnon", 0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def kill_and_restart(server):
    """Kills the server outright, as a crash would, and starts a new one in
    its place (same socket, fresh state)."""
    with open(os.path.join(server.dir, "pid")) as pid_file:
        os.killpg(int(pid_file.read()), signal.SIGKILL)
    subprocess.run([PULSE_SERVER_SCRIPT, "stop", server.dir], check=True)
    time.sleep(2.0)
    subprocess.run([PULSE_SERVER_SCRIPT, "start", server.dir], check=True,
                   stdout=subprocess.DEVNULL)


def excluded_windows(samples, frequency, window=RATE // 4):
    """Amplitudes of `frequency` in consecutive quarter seconds."""
    return [tone_amplitude(samples[start:start + window], frequency)
            for start in range(0, max(len(samples) - window, 0) + 1, window)]


def main():
    seconds = float(sys.argv[1])
    kill_at = 0.85 * seconds
    media = tempfile.mkdtemp(prefix="vintrel-soak-media-")
    folder = tempfile.mkdtemp(prefix="vintrel-soak-")
    server = PulseServer()
    failures = []
    try:
        # A second real microphone to switch to.
        server.pactl("load-module", "module-null-sink", "sink_name=micfeed2")
        server.pactl("load-module", "module-remap-source", "master=micfeed2.monitor",
                     "source_name=mic2")
        kept = [tone_file(media, f, 2.0, amplitude=AMPLITUDE, rate=16000) for f in KEPT_TONES]
        excluded = tone_file(media, EXCLUDED_TONE, 1.5, amplitude=AMPLITUDE, rate=16000)
        # The excluded tree: a shell that starts a new player for each line.
        excluded_parent = subprocess.Popen(
            ["sh", "-c", 'while read f; do paplay --device=speakers "$f"; done'],
            stdin=subprocess.PIPE, env=server.env, stderr=subprocess.DEVNULL)

        recording = Recording(folder, server.env, computer=True, exclude=excluded_parent.pid)
        if recording.wait_for("started") is None:
            raise SystemExit("the recording did not start")
        began = time.monotonic()
        pid = recording.process.pid
        samples = []        # (seconds, (RSS kB, anonymous RSS kB))
        died_at = None
        next_play = next_excluded = next_sample = 0.0
        next_switch = SWITCH_EVERY
        plays = excluded_plays = switches = 0
        killed_at = None
        players = []
        devices = ("speakers", "micfeed", "micfeed2")
        while True:
            now = time.monotonic() - began
            if now >= seconds:
                break
            if recording.process.poll() is not None:
                died_at = now
                break
            if now >= next_sample:
                samples.append((now, rss_kilobytes(pid)))
                next_sample += SAMPLE_EVERY
            if now >= next_play:
                players.append(server.play(kept[plays % len(kept)],
                                           device=devices[plays % len(devices)]))
                plays += 1
                next_play += PLAY_EVERY
            if now >= next_excluded:
                excluded_parent.stdin.write((excluded + "\n").encode())
                excluded_parent.stdin.flush()
                excluded_plays += 1
                next_excluded += EXCLUDED_EVERY
            if killed_at is None and now >= next_switch:
                server.pactl("set-default-source", "mic2" if switches % 2 == 0 else "mic")
                switches += 1
                next_switch += SWITCH_EVERY
            if killed_at is None and now >= kill_at:
                killed_at = now
                kill_at_monotonic = time.monotonic()
                kill_and_restart(server)
            server.players = [p for p in server.players if p.poll() is None]
            time.sleep(0.05)

        cpu = cpu_seconds(pid) if died_at is None else float("nan")
        stop_sent = time.monotonic()
        recording.write("stop\n")
        status = recording.finish(timeout=30)
        excluded_parent.stdin.close()
        excluded_parent.wait()

        # -- checks --
        if died_at is not None:
            failures.append(f"the recorder died after {died_at:.0f} s")
        if status != 0:
            failures.append(f"exit status {status}: {recording.stderr[-500:]!r}")
        kinds = recording.kinds()
        if recording.bad_lines:
            failures.append(f"bad lines: {recording.bad_lines[:3]}")
        if not kinds or kinds[0] != "started" or kinds[-1] != "stopped" or kinds.count("stopped") != 1:
            failures.append(f"lines out of order: first {kinds[:1]}, last {kinds[-1:]}")
        errors = recording.of("error")
        messages = sorted(event.members["message"] for event in errors)
        owed = len(messages) == 2 and messages[0].startswith(COMPUTER_FAILED) \
            and messages[1].startswith(RESTART_FAILED)
        if not owed:
            failures.append(f"error lines are not the two owed by the server's loss: {messages}")
        early = [e.text for e in errors if killed_at is None or e.received < kill_at_monotonic]
        if early:
            failures.append(f"error lines before the server was killed: {early}")
        microphone = WavFile(os.path.join(folder, "microphone.wav"))
        computer = WavFile(os.path.join(folder, "computer.wav"))
        for name, wav in (("microphone", microphone), ("computer", computer)):
            if wav.raw[:44] != wav.expected_header() or len(wav.raw) != 44 + wav.data_size:
                failures.append(f"{name}.wav is not a whole WAV file")
        if microphone.frames != computer.frames:
            failures.append(f"lengths differ: {microphone.frames} / {computer.frames} frames")
        stopped = recording.of("stopped")
        length_ms = stopped[0].members["length"] if stopped else -1
        # Neither source comes back after the server's loss, so the files
        # end where it was killed.
        if killed_at is not None and microphone.frames < (killed_at - 5.0) * RATE:
            failures.append(f"files end at {microphone.frames / RATE:.1f} s,"
                            f" before the server was killed at {killed_at:.1f} s")
        amplitudes = excluded_windows(computer.samples, EXCLUDED_TONE)
        heard = [i / 4 for i, a in enumerate(amplitudes) if a >= ABSENT]
        if heard:
            failures.append(f"the excluded tone is heard in {len(heard)} quarter seconds,"
                            f" first at {heard[:5]} s")
        kept_heard = [loudest_tone(computer.samples, f, end=min(60.0, kill_at)) for f in KEPT_TONES]
        if min(kept_heard) < AMPLITUDE / 2:
            failures.append(f"kept tones missing from computer.wav: {kept_heard}")
        settled = [kb for t, kb in samples if 60.0 <= t < 180.0] or [kb for _, kb in samples[:3]]
        late = [kb for t, kb in samples if killed_at is not None and killed_at - 120 <= t < killed_at] \
            or [kb for _, kb in samples[-3:]]
        growth = [max(kb[i] for kb in late) - max(kb[i] for kb in settled) for i in (0, 1)]
        if growth[1] > RSS_GROWTH_LIMIT_KB:
            failures.append(f"the recorder's own memory grew by {growth[1]} kB")

        print(f"soak: {seconds:.0f} s recorded, server killed at "
              f"{killed_at if killed_at is None else round(killed_at)} s")
        print(f"  playback streams started: {plays} kept, {excluded_plays} excluded;"
              f" default source switched {switches} times")
        print(f"  recorder: exit status {status}, {len(recording.of('level'))} level lines,"
              f" stop answered in {(recording.events[-1].received - stop_sent) * 1000:.0f} ms,"
              f" CPU {cpu:.1f} s ({100 * cpu / seconds:.1f} % of one core)")
        print(f"  error lines: {messages}")
        print(f"  files: {microphone.frames} frames each ({microphone.frames / RATE:.1f} s),"
              f" 'stopped' length {length_ms} ms")
        print(f"  excluded tone {EXCLUDED_TONE} Hz: loudest quarter second"
              f" {max(amplitudes, default=0):.5f} (absent below {ABSENT});"
              f" kept tones before the kill: {', '.join(f'{a:.3f}' for a in kept_heard)}")
        print("  RSS kB every 10 s: " + " ".join(str(kb[0]) for _, kb in samples))
        print("  of it anonymous:   " + " ".join(str(kb[1]) for _, kb in samples))
        print(f"  growth, the last 2 min before the kill against minutes 1-3:"
              f" RSS {growth[0]} kB, anonymous {growth[1]} kB")
    finally:
        for player in server.players:
            if player.poll() is None:
                player.kill()
        server.stop(wait=True)
        subprocess.run(["rm", "-rf", media, folder])
    if failures:
        print("soak FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
