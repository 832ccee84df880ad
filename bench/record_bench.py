# SPDX-License-Identifier: Apache-2.0
"""Drives one long recording for bench/record.sh and reports its figures."""

import array
import math
import os
import statistics
import subprocess
import sys
import threading
import time

RATE = 16000
CLICK_EVERY = 1.0          # seconds between clicks
CLICK_LENGTH = 0.004       # seconds of a 2 kHz burst
FIRST_CLICK = 0.5          # seconds into the click track
PLAYER_RATE = 44100
GOALS = {"cpu": 2.0, "memory": 25.0, "stop": 100.0, "alignment": 20.0}


def click_track(path, seconds):
    """A WAV file of silence with a short loud burst every CLICK_EVERY seconds."""
    import wave
    frames = int(seconds * PLAYER_RATE)
    samples = array.array("h", bytes(2 * frames))
    burst = [int(0.8 * 32767 * math.sin(2 * math.pi * 2000 * i / PLAYER_RATE))
             for i in range(int(CLICK_LENGTH * PLAYER_RATE))]
    start = int(FIRST_CLICK * PLAYER_RATE)
    while start + len(burst) < frames:
        samples[start:start + len(burst)] = array.array("h", burst)
        start += int(CLICK_EVERY * PLAYER_RATE)
    if sys.byteorder != "little":
        samples.byteswap()
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(PLAYER_RATE)
        out.writeframes(samples.tobytes())


def read_samples(path):
    with open(path, "rb") as file:
        raw = file.read()
    samples = array.array("h")
    samples.frombytes(raw[44:44 + (len(raw) - 44) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def onsets(samples):
    """Sample positions where a click begins: the first sample of a sharp
    rise (first difference above a third of full scale) after a quiet spell."""
    found = []
    threshold = 0.33 * 32768
    quiet_until = 0
    for i in range(1, len(samples)):
        if i >= quiet_until and abs(samples[i] - samples[i - 1]) > threshold:
            found.append(i)
            quiet_until = i + int(0.5 * RATE)
    return found


def paired_offsets_ms(first, second):
    """For each onset in `first`, the distance to the nearest onset in
    `second`, in milliseconds, when one lies within 200 ms."""
    offsets = []
    j = 0
    for position in first:
        while j + 1 < len(second) and abs(second[j + 1] - position) <= abs(second[j] - position):
            j += 1
        if second and abs(second[j] - position) <= 0.2 * RATE:
            offsets.append((second[j] - position) * 1000.0 / RATE)
    return offsets


class Run:
    """What one recording left: its folder, its output lines, how it ended,
    and the players that were still playing into it."""
    folder = lines = status = usage = peak_kb = stop_sent = stopped_at = None
    players = ()


def start_players(work, click_path):
    """The tone-* files of `work` on the speakers and one click stream into
    the microphone: the computer capture hears the same stream, so both files
    hold every click at the same moment."""
    players = [subprocess.Popen(["paplay", "--device=speakers", os.path.join(work, name)])
               for name in sorted(os.listdir(work)) if name.startswith("tone-")]
    players.append(subprocess.Popen(["paplay", "--device=micfeed", click_path]))
    return players


def record_with_clicks(recorder, work, seconds, play=start_players, meanwhile=None):
    """Records `seconds` of the computer's sound and the microphone while
    `play(work, click path)` plays (by default the tone-* files of `work` to
    the speakers and a click a second into the microphone), then stops the
    recorder the way a parent does. `meanwhile(run, seconds)`, when given,
    takes the place of the wait, and may replace the players in run.players."""
    run = Run()
    run.folder = os.path.join(work, "recording")
    os.mkdir(run.folder)
    click_path = os.path.join(work, "clicks.wav")
    click_track(click_path, seconds + 15)

    process = subprocess.Popen([recorder, "record", "--dir", run.folder, "--computer"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    run.lines = []
    stopped_at = []
    started = threading.Event()

    def read():
        for raw in process.stdout:
            run.lines.append(raw.decode())
            if b'"started"' in raw:
                started.set()
            if b'"stopped"' in raw:
                stopped_at.append(time.monotonic())
        started.set()

    reader = threading.Thread(target=read)
    reader.start()
    started.wait()
    run.players = play(work, click_path)
    if meanwhile:
        meanwhile(run, seconds)
    else:
        time.sleep(seconds)
    # The peak since exec; the rusage of a child spawned by Python would also
    # count the pages it had before exec.
    with open(f"/proc/{process.pid}/status") as status_file:
        run.peak_kb = next(int(line.split()[1]) for line in status_file
                           if line.startswith("VmHWM:"))
    run.stop_sent = time.monotonic()
    process.stdin.write(b"stop\n")
    process.stdin.flush()
    _, status, run.usage = os.wait4(process.pid, 0)
    run.status = os.waitstatus_to_exitcode(status)
    reader.join()
    for player in run.players:
        player.kill()
        player.wait()
    run.stopped_at = stopped_at[0] if stopped_at else None
    return run


def main():
    recorder, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    run = record_with_clicks(recorder, work, seconds)
    folder, lines, usage, peak_kb = run.folder, run.lines, run.usage, run.peak_kb

    errors = [line.strip() for line in lines if '"error"' in line]
    cpu_seconds = usage.ru_utime + usage.ru_stime
    cpu_percent = 100.0 * cpu_seconds / seconds
    memory_mb = peak_kb / 1024.0
    stop_ms = ((run.stopped_at - run.stop_sent) * 1000.0 if run.stopped_at is not None
               else float("nan"))

    microphone = onsets(read_samples(os.path.join(folder, "microphone.wav")))
    computer = onsets(read_samples(os.path.join(folder, "computer.wav")))
    offsets = paired_offsets_ms(microphone, computer)
    worst = max((abs(offset) for offset in offsets), default=float("nan"))

    print(f"recorded {seconds:.0f} s with 5 playback streams and clicks into the microphone "
          f"(exit status {run.status}, {len(errors)} error lines)")
    for error in errors:
        print("  " + error)
    print(f"cpu:       {cpu_seconds:.2f} s for {seconds:.0f} s = {cpu_percent:.2f}% of one core "
          f"({cpu_seconds * 60 / seconds:.2f} s per minute of recording)   goal < {GOALS['cpu']}%")
    print(f"memory:    {memory_mb:.1f} MB peak resident (VmHWM) before the stop   goal < {GOALS['memory']} MB")
    print(f"stop:      {stop_ms:.1f} ms from \"stop\" to \"stopped\"   goal < {GOALS['stop']} ms")
    if offsets:
        print(f"alignment: {len(offsets)} clicks found in both files (of {len(microphone)} and "
              f"{len(computer)}); computer minus microphone: median "
              f"{statistics.median(offsets):+.1f} ms, worst {worst:.1f} ms   "
              f"goal < {GOALS['alignment']} ms")
    else:
        print(f"alignment: no click found in both files ({len(microphone)} in the microphone, "
              f"{len(computer)} in the computer file)")
    met = (cpu_percent < GOALS["cpu"] and memory_mb < GOALS["memory"] and stop_ms < GOALS["stop"]
           and offsets and worst < GOALS["alignment"])
    print("all goals met" if met else "some goal missed")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
