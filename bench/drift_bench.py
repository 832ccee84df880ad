# SPDX-License-Identifier: Apache-2.0
"""Drives one long recording for bench/drift.sh and reports how the two
files' clocks hold together: the computer-minus-microphone offset of the
same clicks per 30 s window, the largest jump between consecutive clicks
(and in which file it happened), and the drift rate.

    drift_bench.py RECORDER WORK SECONDS KIND   record, then analyse
    drift_bench.py --analyse MICROPHONE.wav COMPUTER.wav [KIND]
"""

import os
import shutil
import statistics
import sys

from record_bench import RATE, onsets, read_samples, record_with_clicks

WINDOW = 30.0               # seconds per line of the report
PAIR_WITHIN = 0.45          # seconds; clicks come once a second
GOALS = {"pulseaudio": 5.0, "pipewire": 15.0}   # ms, |computer - microphone|
JUMP_GOAL = 1.0             # ms between consecutive clicks


def pair(microphone, computer):
    """(microphone onset, offset in ms) for every microphone click that has a
    computer click within PAIR_WITHIN seconds."""
    pairs = []
    j = 0
    for position in microphone:
        while j + 1 < len(computer) and abs(computer[j + 1] - position) <= abs(computer[j] - position):
            j += 1
        if computer and abs(computer[j] - position) <= PAIR_WITHIN * RATE:
            pairs.append((position, (computer[j] - position) * 1000.0 / RATE))
    return pairs


def largest_jump(pairs):
    """The largest change of offset between consecutive clicks about a second
    apart: (size in ms, signed change in ms, where in s)."""
    jumps = []
    for (a, first), (b, second) in zip(pairs, pairs[1:]):
        if abs(b - a - RATE) < 0.2 * RATE:
            jumps.append((abs(second - first), second - first, b / RATE))
    return max(jumps, default=(0.0, 0.0, 0.0))


def interval_jump(found):
    """The largest departure, in ms, of one click interval of a file from the
    median interval (clicks about a second apart only), where it happened (s),
    and the median interval in frames."""
    intervals = [(b - a, b) for a, b in zip(found, found[1:]) if abs(b - a - RATE) < 0.2 * RATE]
    if not intervals:
        return float("nan"), 0.0, float("nan")
    median = statistics.median(length for length, _ in intervals)
    length, at = max(intervals, key=lambda item: abs(item[0] - median))
    return (length - median) * 1000.0 / RATE, at / RATE, median


def slope_ppm(pairs):
    """Least-squares drift of the offset, in ms per s x 1000 (ppm)."""
    if len(pairs) < 2:
        return float("nan")
    xs = [position / RATE for position, _ in pairs]
    ys = [offset for _, offset in pairs]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    return sxy / sxx * 1000.0 if sxx else float("nan")


def analyse(microphone_path, computer_path, kind, seconds=None):
    """Prints the report; True when every goal is met."""
    goal = GOALS.get(kind, GOALS["pulseaudio"])
    microphone = onsets(read_samples(microphone_path))
    computer = onsets(read_samples(computer_path))
    pairs = pair(microphone, computer)
    expected = int(seconds) - 2 if seconds else len(microphone)
    print(f"clicks: {len(microphone)} in microphone.wav, {len(computer)} in computer.wav, "
          f"{len(pairs)} paired (about {expected} played)")
    if not pairs:
        print("no click found in both files")
        return False

    print(f"computer minus microphone per {WINDOW:.0f} s window, ms (goal within +-{goal:.0f}):")
    print("   window       clicks   median      min      max")
    windows = {}
    for position, offset in pairs:
        windows.setdefault(int(position / RATE // WINDOW), []).append(offset)
    for index in sorted(windows):
        values = windows[index]
        flag = "" if max(abs(v) for v in values) <= goal else "   <- beyond the goal"
        print(f"  {index * WINDOW:5.0f}-{(index + 1) * WINDOW:<5.0f} s {len(values):6d} "
              f"{statistics.median(values):+8.2f} {min(values):+8.2f} {max(values):+8.2f}{flag}")

    jump, signed, jump_at = largest_jump(pairs)
    offsets = [offset for _, offset in pairs]
    worst = max(offsets, key=abs)
    drift = slope_ppm(pairs)
    print(f"overall: median {statistics.median(offsets):+.2f} ms, worst {worst:+.2f} ms, "
          f"drift {drift:+.1f} ppm (computer against microphone)")
    print(f"largest jump between consecutive clicks: {signed:+.2f} ms at {jump_at:.0f} s "
          f"(goal <= {JUMP_GOAL:.0f} ms)")
    for name, found in (("microphone.wav", microphone), ("computer.wav", computer)):
        step, at, median = interval_jump(found)
        print(f"  {name}: median click interval {median:.1f} frames "
              f"({(median / RATE - 1) * 1e6:+.0f} ppm against 1 s), "
              f"largest departure {step:+.2f} ms at {at:.0f} s")

    met = (max(abs(v) for v in offsets) <= goal and jump <= JUMP_GOAL
           and len(pairs) >= 0.9 * expected)
    print("all goals met" if met else "some goal missed")
    return met


def record(recorder, work, seconds):
    """Records for `seconds` with tones and clicks playing; returns the folder
    and whether the recording ended cleanly."""
    run = record_with_clicks(recorder, work, seconds)
    folder, lines, status = run.folder, run.lines, run.status
    errors = [line.strip() for line in lines if '"error"' in line]
    print(f"recorded {seconds:.0f} s with 5 playback streams and a click a second into the "
          f"microphone (exit status {status}, {len(errors)} error lines)")
    for error in errors:
        print("  " + error)
    return folder, status == 0 and not errors


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--analyse":
        kind = sys.argv[4] if len(sys.argv) > 4 else "pulseaudio"
        return 0 if analyse(sys.argv[2], sys.argv[3], kind) else 1
    recorder, work, seconds, kind = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    print(f"sound server: {kind}")
    folder, clean = record(recorder, work, seconds)
    keep = os.environ.get("VINTREL_BENCH_KEEP")
    if keep:
        os.makedirs(keep, exist_ok=True)
        for name in ("microphone.wav", "computer.wav"):
            shutil.copy(os.path.join(folder, name), os.path.join(keep, name))
    met = analyse(os.path.join(folder, "microphone.wav"), os.path.join(folder, "computer.wav"),
                  kind, seconds)
    return 0 if met and clean else 1


if __name__ == "__main__":
    sys.exit(main())
