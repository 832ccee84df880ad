# SPDX-License-Identifier: Apache-2.0
"""Drives one recording through sound-server restarts for bench/restart.sh
and reports whether the two files keep one timeline across them and hold
nothing out of place.

Each life of the server plays its own pair of marker tones (one into the
microphone's feed, which both sources hear, one on the speakers, which only
the computer's sound hears) beside the click a second of the drift bench.
A marker of an earlier life heard after a restart is sound kept from before
the loss and written after it; anything at all between the old server's end
and the new players' start is out of place too.

    restart_bench.py RECORDER WORK SECONDS KIND [RESTARTS]   record, then analyse
    restart_bench.py --analyse FOLDER [KIND]   a kept folder (VINTREL_BENCH_KEEP)
"""

import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

from drift_bench import GOALS, JUMP_GOAL, largest_jump, pair
from record_bench import FIRST_CLICK, RATE, onsets, read_samples, record_with_clicks

# Hz (microphone feed, speakers) per life of the server: 200 Hz apart and a
# kilohertz below the clicks, so that neither a new marker starting nor a
# click leaks into an old marker's measure.
MARKERS = ((300, 500), (700, 900), (1100, 1300))
MARKER_LEVEL = 0.1          # of full scale, each
WINDOW = 320                # frames (20 ms, a whole number of cycles of every marker)
HOP = 80                    # frames; a 25 ms stray fragment covers a whole window
HEARD = 0.4 * MARKER_LEVEL  # a marker this loud in a window is there
FLOOR = 100                 # sample value (-50 dBFS): the private server's outputs are digital silence
GUARD = 0.1                 # s after the stop for the old server to go and its last sound to land
SCAN_AFTER = 2.0            # s after the new players start that old markers are looked for
NAMES = ("microphone.wav", "computer.wav")


def server_script():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                        "pulse-server")


def marker_path(work, life, device):
    return os.path.join(work, f"marker-{life}-{device}.wav")


def make_markers(work, lives, seconds):
    for life in range(lives):
        for device, frequency in zip(("micfeed", "speakers"), MARKERS[life]):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16",
                            marker_path(work, life, device), "synth", str(seconds + 15),
                            "sine", str(frequency), "vol", str(MARKER_LEVEL)], check=True)


def players_of(life):
    """What plays during one life of the server: its markers and the clicks."""
    def play(work, click_path):
        # They say so when their server goes; that is the point, not news.
        return [subprocess.Popen(["paplay", f"--device={device}", path],
                                 stderr=subprocess.DEVNULL)
                for device, path in (("micfeed", marker_path(work, life, "micfeed")),
                                     ("speakers", marker_path(work, life, "speakers")),
                                     ("micfeed", click_path))]
    return play


def restarting(work, restarts, log):
    """The wait of the recording: restarts the server `restarts` times, evenly
    spread, and starts the next life's players against each new server.
    Appends (stopping, answered) wall-clock times per restart to log: when
    the stop was asked for (the server is gone a few milliseconds later,
    though the stop itself may take a second or two to return), and when the
    new server answered, right before its players start: no sound of the new
    life can come before that."""
    server = os.path.join(work, "server")
    click_path = os.path.join(work, "clicks.wav")

    def meanwhile(run, seconds):
        begun = time.monotonic()
        for life in range(1, restarts + 1):
            time.sleep(max(0.0, begun + seconds * life / (restarts + 1) - time.monotonic()))
            stopping = time.time()
            subprocess.run([server_script(), "stop", server], check=True)
            # The players lost their server with it.
            for player in run.players:
                player.kill()
                player.wait()
            subprocess.run([server_script(), "start", server], check=True,
                           stdout=subprocess.DEVNULL)
            answered = time.time()
            run.players = players_of(life)(work, click_path)
            log.append((stopping, answered))
        time.sleep(max(0.0, begun + seconds - time.monotonic()))
    return meanwhile


def marker_level(samples, start, frequency):
    """Amplitude, as a fraction of full scale, of `frequency` in the WINDOW
    frames from `start` (Goertzel)."""
    coefficient = 2.0 * math.cos(2.0 * math.pi * frequency / RATE)
    s1 = s2 = 0.0
    for value in samples[start:start + WINDOW]:
        s1, s2 = value + coefficient * s1 - s2, s1
    power = max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)
    return 2.0 * math.sqrt(power) / WINDOW / 32768.0


def runs(spans, join=RATE // 100):
    """Merges (start, end) spans closer than `join` frames."""
    merged = []
    for start, end in sorted(spans):
        if merged and start - merged[-1][1] <= join:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def loud_spans(samples, begin, end):
    return runs((i, i + 1) for i in range(max(begin, 0), min(end, len(samples)))
                if abs(samples[i]) > FLOOR)


def old_markers(samples, begin, end, frequencies):
    """Spans between `begin` and `end` where a marker of an earlier life is
    heard, with the loudest level of each."""
    found = []
    for start in range(max(begin, 0), min(end, len(samples)) - WINDOW + 1, HOP):
        level, frequency = max((marker_level(samples, start, f), f) for f in frequencies)
        if level > HEARD:
            found.append((start, start + WINDOW, level, frequency))
    spans = runs((start, end) for start, end, _, _ in found)
    return [(start, end, max((l, f) for s, e, l, f in found if start <= s and e <= end))
            for start, end in spans]


def loudest_old_marker(samples, begin, end, frequencies):
    """The loudest earlier-life marker level between `begin` and `end`, to
    show how far below HEARD a clean run stays."""
    return max((marker_level(samples, start, f)
                for start in range(max(begin, 0), min(end, len(samples)) - WINDOW + 1, HOP)
                for f in frequencies), default=0.0)


def ms(frames):
    return frames * 1000.0 / RATE


def analyse(folder, kind):
    """Prints the report of a recording folder holding the two files and
    restarts.json; True when every goal is met."""
    goal = GOALS.get(kind, GOALS["pulseaudio"])
    with open(os.path.join(folder, "restarts.json")) as file:
        timing = json.load(file)
    zero = timing["at"] / 1000.0

    def position(wall):
        return int(round((wall - zero) * RATE))

    restarts = [(position(times[0]), position(times[1])) for times in timing["restarts"]]
    samples = {name: read_samples(os.path.join(folder, name)) for name in NAMES}
    length = min(len(found) for found in samples.values())
    clicks = {name: onsets(samples[name]) for name in NAMES}
    microphone, computer = clicks[NAMES[0]], clicks[NAMES[1]]
    pairs = pair(microphone, computer)
    print(f"clicks: {len(microphone)} in microphone.wav, {len(computer)} in computer.wav, "
          f"{len(pairs)} paired; {len(restarts)} restarts")

    # One life runs from its players' start to the next stop.
    starts = [0] + [answered for _, answered in restarts]
    ends = [lost for lost, _ in restarts] + [length]
    met = True
    medians = []
    print(f"computer minus microphone per life of the server, ms (goal within +-{goal:.0f}, "
          f"jump <= {JUMP_GOAL:.0f}):")
    print("   life        span s    clicks   median      min      max   largest jump")
    for life, (start, end) in enumerate(zip(starts, ends)):
        within = [(at, offset) for at, offset in pairs if start <= at < end]
        expected = max(int((end - start) / RATE) - 2, 1)
        if not within:
            print(f"  {life:5d}  {start / RATE:6.1f}-{end / RATE:<6.1f} {0:6d}   "
                  f"no click in both files   <- missed (about {expected} played)")
            met = False
            medians.append(float("nan"))
            continue
        offsets = [offset for _, offset in within]
        jump, signed, jump_at = largest_jump(within)
        flags = []
        if max(abs(v) for v in offsets) > goal:
            flags.append("offset beyond the goal")
        if jump > JUMP_GOAL:
            flags.append("jump beyond the goal")
        if len(within) < expected / 2:
            flags.append(f"few clicks (about {expected} played)")
        met = met and not flags
        medians.append(statistics.median(offsets))
        print(f"  {life:5d}  {start / RATE:6.1f}-{end / RATE:<6.1f} {len(within):6d} "
              f"{medians[-1]:+8.2f} {min(offsets):+8.2f} {max(offsets):+8.2f}   "
              f"{signed:+.2f} at {jump_at:.1f} s" + ("   <- " + ", ".join(flags) if flags else ""))

    # A new stream may be placed a few milliseconds off at first, as much as
    # the two files may differ.
    early = int(goal / 1000 * RATE)
    for index, (lost, playing) in enumerate(restarts, 1):
        print(f"restart {index}: server stopped at {lost / RATE:.2f} s, answered again "
              f"{ms(playing - lost):.0f} ms later, when the new players started; median offset "
              f"{medians[index - 1]:+.2f} -> {medians[index]:+.2f} ms")
        frequencies = [f for life in MARKERS[:index] for f in life]
        quiet_from = lost + int(GUARD * RATE)
        scan_end = min(playing + int(SCAN_AFTER * RATE), ends[index])
        for name in NAMES:
            found = samples[name]
            last = next((i for i in range(quiet_from - 1, lost - RATE, -1)
                         if abs(found[i]) > FLOOR), None)
            back = next((i for i in range(playing, ends[index]) if abs(found[i]) > FLOOR), None)
            # The new click track is silent for its first FIRST_CLICK seconds:
            # a click earlier than that after its player started is placed
            # before it was played, whatever the gap shows (and by more than
            # that: the player takes a moment to start).
            click = next((i for i in clicks[name] if i >= quiet_from), None)
            soon = click is not None and click - playing < FIRST_CLICK * RATE - early
            stray = [(start, end, "sound while nothing played")
                     for start, end in loud_spans(found, quiet_from, playing - early)]
            stray += [(start, end, f"the {frequency} Hz marker of an earlier life at {level:.3f}")
                      for start, end, (level, frequency)
                      in old_markers(found, quiet_from, scan_end, frequencies)]
            loudest = loudest_old_marker(found, quiet_from, scan_end, frequencies)
            print(f"  {name}: last old sound "
                  + (f"{ms(last - lost):+.0f} ms from the stop" if last is not None else "none")
                  + ", sound again "
                  + (f"{ms(back - playing):.0f} ms after the new players started"
                     if back is not None else "never")
                  + ", first click "
                  + (f"{ms(click - playing):.0f} ms after" if click is not None else "never")
                  + f" (played {FIRST_CLICK * 1000:.0f} ms after)"
                  + ("   <- placed early" if soon else "")
                  + f"; loudest earlier marker after the loss {loudest:.3f} "
                  f"(heard above {HEARD:.3f})")
            for start, end, what in sorted(stray):
                # A marker's span is that of the windows that heard it, up to
                # a window longer than the sound itself.
                print(f"    out of place: {what}, in {start / RATE:.3f}-{end / RATE:.3f} s "
                      f"({ms(end - start):.0f} ms, {ms(start - lost):+.0f} ms from the stop)")
            met = met and not stray and not soon
    print("all goals met" if met else "some goal missed")
    return met


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--analyse":
        kind = sys.argv[3] if len(sys.argv) > 3 else "pulseaudio"
        return 0 if analyse(sys.argv[2], kind) else 1
    recorder, work, seconds, kind = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    restarts = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    if not 1 <= restarts < len(MARKERS):
        print(f"restarts: 1 to {len(MARKERS) - 1}", file=sys.stderr)
        return 2
    print(f"sound server: {kind}")
    make_markers(work, restarts + 1, seconds)
    log = []
    run = record_with_clicks(recorder, work, seconds, play=players_of(0),
                             meanwhile=restarting(work, restarts, log))
    errors = [line.strip() for line in run.lines if '"error"' in line]
    print(f"recorded {seconds:.0f} s through {restarts} restarts (exit status {run.status}, "
          f"{len(errors)} error lines)")
    for error in errors:
        print("  " + error)
    at = next(json.loads(line)["at"] for line in run.lines if '"started"' in line)
    with open(os.path.join(run.folder, "restarts.json"), "w") as file:
        json.dump({"at": at, "restarts": log}, file)
    keep = os.environ.get("VINTREL_BENCH_KEEP")
    if keep:
        os.makedirs(keep, exist_ok=True)
        for name in NAMES + ("restarts.json",):
            shutil.copy(os.path.join(run.folder, name), os.path.join(keep, name))
    met = analyse(run.folder, kind)
    return 0 if met and run.status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
