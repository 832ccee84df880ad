# SPDX-License-Identifier: Apache-2.0
"""A room for echo tests: far-end speech played through the speakers, and a
microphone that hears it back later, quieter and reverberant, alone or under
the near end's own speech (espeak-ng voices, sox for the room).

render() writes what a private server plays: `far.wav` for the speakers and
`micfeed.wav` (near end plus echo) for the microphone's feed, started
together; `near.wav` is the near end alone, the key to the files recorded.
measure() turns recorded microphone files into the figures of a canceller.
"""

import os
import subprocess
import time
import wave

import numpy

RATE = 16000

FAR_TEXTS = [
    "Thanks for joining the call today. I would like to go through the quarterly numbers first, "
    "and then we can talk about the plan for the next release.",
    "Our customers asked for a faster export, and we shipped it two weeks ago.",
    "After the update, the servers moved to the new region, and the latency went down by half.",
]
NEAR_TEXTS = [
    "Sounds good to me, please go ahead with the numbers.",
    "I have one question about the export feature before we move on.",
]


class Rig:
    """What render() made: file paths and the schedule, in seconds of the
    played files."""

    def __init__(self, folder, seconds, segments):
        self.far = os.path.join(folder, "far.wav")
        self.micfeed = os.path.join(folder, "micfeed.wav")
        self.near = os.path.join(folder, "near.wav")
        self.seconds = seconds
        # name -> (start, end)
        self.segments = segments


class Players:
    """The rig's two players, ready before any recorder starts, so that the
    microphone's feed (a playback stream too) can be left out of a
    recording of the computer's sound by its process id (`feed`). The far
    end starts first and the microphone's feed once the far end's stream
    is there, so that the echo never comes before its sound; both keep a
    fifth of a second in hand, so that a busy machine does not move one
    against the other."""

    def __init__(self, rig, env, far_device="speakers"):
        self.env = env
        self.players = [
            subprocess.Popen(["sh", "-c", 'read go && exec paplay --latency-msec=200 "$0" "$1"',
                              "--device=" + device, path], stdin=subprocess.PIPE, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for device, path in ((far_device, rig.far), ("micfeed", rig.micfeed))]
        self.feed = self.players[1].pid

    def _inputs(self):
        return subprocess.run(["pactl", "list", "short", "sink-inputs"], env=self.env,
                              capture_output=True, text=True).stdout.count("\n")

    def play(self, timeout):
        before = self._inputs()
        self.players[0].stdin.write(b"go\n")
        self.players[0].stdin.flush()
        deadline = time.monotonic() + 5
        while self._inputs() <= before and time.monotonic() < deadline:
            time.sleep(0.01)
        self.players[1].stdin.write(b"go\n")
        self.players[1].stdin.flush()
        for player in self.players:
            player.wait(timeout=timeout)

    def kill(self):
        for player in self.players:
            if player.poll() is None:
                player.kill()
            player.wait()
            player.stdin.close()


def read(path):
    """Samples of a 16-bit mono WAV file as floats (full scale 1.0)."""
    with wave.open(path, "rb") as file:
        data = file.readframes(file.getnframes())
    return numpy.frombuffer(data, dtype="<i2").astype(numpy.float64) / 32768.0


def write(path, samples):
    data = numpy.clip(numpy.round(samples * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(RATE)
        file.writeframes(data.tobytes())


def _sox(*args):
    subprocess.run(["sox", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def speech(folder, name, text, voice):
    """`text` spoken by an espeak-ng voice, at RATE."""
    raw = os.path.join(folder, name + "-voice.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "165", "-w", raw, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(folder, name + ".wav")
    _sox(raw, "-r", str(RATE), "-c", "1", "-b", "16", path, "norm", "-3")
    return read(path)


def render(folder, delay=0.12, jump=0.05, loss=6.0, short=False):
    """The played files: far-end speech alone, near end alone, both
    together, and far end alone again after the echo's delay grew by
    `jump` seconds. The echo is the far end through a reverberant room,
    `loss` dB quieter, `delay` seconds late. `short` leaves out the last
    two parts (for quick tests)."""
    os.makedirs(folder, exist_ok=True)
    far_parts = [speech(folder, f"far{i}", text, "en-us")
                 for i, text in enumerate(FAR_TEXTS[:1] if short else FAR_TEXTS)]
    near_parts = [speech(folder, f"near{i}", text, "en-gb+f3")
                  for i, text in enumerate(NEAR_TEXTS[:1] if short else NEAR_TEXTS)]
    segments = {}
    at = 0.5
    schedule = []  # (track, samples, start)

    def place(name, pieces):
        nonlocal at
        length = max(len(samples) for _, samples in pieces) / RATE
        for track, samples in pieces:
            schedule.append((track, samples, at))
        segments[name] = (at, at + length)
        at += length + 1.0

    place("far", [("far", far_parts[0])])
    place("near", [("near", near_parts[0])])
    if not short:
        place("double", [("far", far_parts[1]), ("near", near_parts[1])])
        place("jump", [("far", far_parts[2])])
    seconds = at
    total = int(seconds * RATE)
    tracks = {"far": numpy.zeros(total), "near": numpy.zeros(total)}
    for track, samples, start in schedule:
        first = int(start * RATE)
        tracks[track][first:first + len(samples)] += samples

    # The room: reverberation on what the speakers play.
    dry = os.path.join(folder, "far-dry.wav")
    wet = os.path.join(folder, "far-room.wav")
    write(dry, tracks["far"])
    _sox(dry, wet, "reverb", "60", "50", "70", "gain", f"-{loss}")
    room = read(wet)[:total]
    room = numpy.pad(room, (0, total - len(room)))
    echo = numpy.zeros(total)
    # The path's delay jumps between the double talk and the last part.
    change = int(segments["jump"][0] * RATE - 0.5 * RATE) if "jump" in segments else total
    late = int(round(delay * RATE))
    echo[late:change] = room[:change - late]
    later = int(round((delay + jump) * RATE))
    echo[change:] = room[change - later:total - later]

    rig = Rig(folder, seconds, segments)
    write(rig.far, tracks["far"])
    write(rig.near, tracks["near"])
    write(rig.micfeed, tracks["near"] + echo)
    return rig


def offset(recorded, reference):
    """Where `reference` starts in `recorded`, in samples (cross-correlation)."""
    size = 1
    while size < len(recorded) + len(reference):
        size *= 2
    spectrum = numpy.fft.rfft(recorded, size) * numpy.conj(numpy.fft.rfft(reference, size))
    correlation = numpy.fft.irfft(spectrum, size)
    lag = int(numpy.argmax(correlation))
    return lag if lag < size // 2 else lag - size


def echo_delays(rig, heard, played):
    """How late the microphone (`heard`) hears what the speakers played
    (`played`, on the same timeline), in seconds, in the parts where the
    far end speaks: [(part, delay)]."""
    delays = []
    at = offset(played, read(rig.far))
    for name in ("far", "double", "jump"):
        if name not in rig.segments:
            continue
        start, end = rig.segments[name]
        first, last = at + int(start * RATE), at + int(end * RATE)
        lag = offset(heard[first:last + RATE], played[first:last])
        delays.append((name, lag / RATE))
    return delays


def _power(samples):
    return float(numpy.mean(samples ** 2)) + 1e-20


def _db(ratio):
    return 10.0 * numpy.log10(ratio)


REACH = 320


def _near_lags(samples, at, near, start, end, block):
    """The near end's lag in `samples` for each `block` from `start` to
    `end` (seconds of the rig), within REACH samples of `at` (a recording
    pulled onto the host clock moves against its source by a few samples a
    second): [(first, lag)], `first` in samples of the rig, `lag` into
    near[first - REACH:]."""
    lags = []
    for first in range(int(start * RATE), int(end * RATE) - block, block):
        if at + first - REACH < 0 or at + first + block + REACH > len(samples) or first < REACH:
            continue
        part = samples[at + first:at + first + block]
        own = near[first - REACH:first + block + REACH]
        if len(own) < block + 2 * REACH:
            continue
        correlation = numpy.correlate(own, part, mode="valid")
        lags.append((first, int(numpy.argmax(numpy.abs(correlation)))))
    return lags


def _near_fit(samples, at, near, first, lag, size, taps):
    """The near end's part of `size` samples of `samples` from rig sample
    `first` on: near around `lag` through a `taps` long filter, fitted
    (least squares) to them. Returns (part, fit)."""
    half = taps // 2
    part = samples[at + first:at + first + size]
    columns = numpy.stack([near[first - REACH + lag + k:first - REACH + lag + k + size]
                           for k in range(-half, half + 1)], axis=1)
    if len(columns) < size or not numpy.any(columns):
        return part, numpy.zeros(size)
    return part, columns @ numpy.linalg.lstsq(columns, part, rcond=None)[0]


def _near_over_rest(samples, at, near, start, end):
    """Power of the near end in `samples` over the power of everything else,
    between `start` and `end`. The near end's lag is found for each fifth
    of a second (a recording follows its source's clock by single samples);
    within that its sound is fitted for each ten milliseconds (the
    canceller's frame), through a filter of a millisecond either side, so
    that a suppressor turning the near end down or colouring it from one
    frame to the next does not count as echo. The rest is corrected for what
    such a fit takes out of any signal by chance."""
    block, frame, taps = RATE // 5, RATE // 100, 33
    fitted = rest = 1e-20
    for first, lag in _near_lags(samples, at, near, start, end, block):
        lag = min(max(lag, taps // 2), 2 * REACH - taps // 2)
        for sub in range(first, first + block, frame):
            part, fit = _near_fit(samples, at, near, sub, lag, frame, taps)
            fitted += float(numpy.sum(fit ** 2))
            rest += float(numpy.sum((part - fit) ** 2)) * frame / (frame - taps)
    return fitted / rest


def near_as_recorded(samples, near):
    """The near end's part of a microphone recorded without a canceller
    (where it is the rig's near end as played), found block by block."""
    at = offset(samples, near)
    block = RATE // 5
    out = numpy.zeros(len(samples))
    for first, lag in _near_lags(samples, at, near, 0, len(near) / RATE, block):
        lag = min(max(lag, 2), 2 * REACH - 2)
        _, fit = _near_fit(samples, at, near, first, lag, block, 5)
        out[at + first:at + first + block] = fit
    return out


def inverted(raw, near):
    """`raw` with its near end turned upside down: processed beside `raw`,
    half the difference of the two results is what a canceller made of the
    near end and half their sum what it left of the echo, however it
    treats them, so long as it treats both the same."""
    own = near_as_recorded(raw, near)
    return raw - 2 * own


def double_exact(rig, raw, plus, minus):
    """In double talk, near end over echo after a canceller that gave `plus`
    for the microphone `raw` and `minus` for inverted(raw), less the same
    before it (dB). All three on one timeline."""
    own = near_as_recorded(raw, read(rig.near))
    echo = raw - own
    size = min(len(plus), len(minus), len(raw))
    near_after = (plus[:size] - minus[:size]) / 2
    echo_after = (plus[:size] + minus[:size]) / 2
    start, end = rig.segments["double"]
    at = offset(raw, read(rig.near))
    part = slice(max(0, at + int(start * RATE)), at + int(end * RATE))
    return _db(_power(near_after[part]) / _power(echo_after[part])) - _db(
        _power(own[part]) / _power(echo[part]))


def measure(rig, raw, cleaned, settle=3.0):
    """Figures of a canceller, from the microphone as recorded without it
    (`raw`) and with it (`cleaned`), each a sample array on its own
    timeline:
      echo       attenuation of the echo where only the far end speaks,
                 after `settle` seconds of it (dB)
      echo each second
                 the same, the median of its seconds (dB)
      near       near-end-only level with, less without (dB)
      double     in double talk, near end over what is left of the echo,
                 with less without (dB)
      jump       attenuation 2 to 4 s after the echo's delay jumped (dB)
    Missing parts of a short rig give None."""
    near = read(rig.near)
    figures = {}
    at_raw = offset(raw, near)
    at_cleaned = offset(cleaned, near)

    def window(samples, at, start, end):
        first = max(0, at + int(start * RATE))
        return samples[first:max(first, at + int(end * RATE))]

    def attenuation(start, end):
        return _db(_power(window(raw, at_raw, start, end)) /
                   _power(window(cleaned, at_cleaned, start, end)))

    far_start, far_end = rig.segments["far"]
    figures["echo"] = attenuation(far_start + settle, far_end)
    # Second by second, the middle value: one second where a busy machine
    # moved the rig's own players against each other does not decide it.
    figures["echo each second"] = float(numpy.median([
        attenuation(start, start + 1.0)
        for start in numpy.arange(far_start + settle, far_end - 1.0, 1.0)]))
    near_start, near_end = rig.segments["near"]
    figures["near"] = _db(_power(window(cleaned, at_cleaned, near_start, near_end)) /
                          _power(window(raw, at_raw, near_start, near_end)))
    figures["double"] = None
    figures["jump"] = None
    if "double" in rig.segments:
        start, end = rig.segments["double"]
        figures["double"] = _db(_near_over_rest(cleaned, at_cleaned, near, start, end) /
                                _near_over_rest(raw, at_raw, near, start, end))
    if "jump" in rig.segments:
        start, _ = rig.segments["jump"]
        figures["jump"] = attenuation(start + 2.0, start + 4.0)
    return figures
