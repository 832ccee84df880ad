# SPDX-License-Identifier: Apache-2.0
"""What the end-to-end tests share: a private sound server per test, the
recorder run as a parent application runs it, strict checks of its event
lines, and readers for the WAV files it leaves."""

import array
import json
import math
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

SOURCE_DIR = os.environ.get(
    "VINTREL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
RECORDER = os.environ.get(
    "VINTREL_RECORDER",
    os.path.join(SOURCE_DIR, "build", "record", "src", "cli", "vintrel-recorder"))
PULSE_SERVER_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "pulse-server")

RATE = 16000

# Servers are stopped in the background (a stop takes a while) and waited for
# before the test process ends, so none is ever left running: every test
# module imports wait_for_stopped_servers as its tearDownModule.
_stopping = []


def wait_for_stopped_servers():
    while _stopping:
        _stopping.pop().wait()


class PulseServer:
    """A private PulseAudio: "speakers" (the default output), "micfeed" (an
    output whose sound becomes the microphone) and "mic" (the default
    source)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vintrel-e2e-server-")
        self.running = False
        subprocess.run([PULSE_SERVER_SCRIPT, "start", self.dir], check=True,
                       stdout=subprocess.DEVNULL)
        self.running = True
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.dir, "native"),
                        HOME=os.path.join(self.dir, "home"))
        self.players = []

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True,
                              text=True).stdout

    def remove_microphone(self):
        """Unloads the module that makes "mic", however this server makes it."""
        with open(os.path.join(self.dir, "microphone-module")) as file:
            self.pactl("unload-module", file.read().strip())

    def play(self, path, device="speakers", env=None):
        """Starts a player of `path` on `device`; it is ended with the server."""
        player = subprocess.Popen(["paplay", "--device=" + device, path], env=env or self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.players.append(player)
        return player

    def stop(self, wait=False):
        for player in self.players:
            if player.poll() is None:
                player.kill()
            player.wait()
        self.players = []
        if not self.running:
            return
        self.running = False
        stopper = subprocess.Popen(
            f'"{PULSE_SERVER_SCRIPT}" stop "{self.dir}"; rm -rf "{self.dir}"', shell=True)
        if wait:
            stopper.wait()
        else:
            _stopping.append(stopper)


def write_wav(path, samples, rate):
    """Writes 16-bit samples (an array of "h") as a mono WAV file."""
    if sys.byteorder != "little":
        samples = array.array("h", samples)
        samples.byteswap()
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.tobytes())
    return path


def tone_file(folder, frequency, seconds, amplitude=0.5, rate=44100, name=None):
    """A mono 16-bit WAV file holding a sine tone."""
    path = os.path.join(folder, name or f"tone-{frequency}.wav")
    samples = array.array("h", (
        int(round(amplitude * 32767 * math.sin(2 * math.pi * frequency * i / rate)))
        for i in range(int(seconds * rate))))
    return write_wav(path, samples, rate)


LEVEL_LINE = re.compile(r'\{"event":"level","microphone":([01]\.\d{4}),"computer":([01]\.\d{4})\}')
STARTED_LINE = re.compile(r'\{"event":"started","at":(-?\d+)\}')
STOPPED_LINE = re.compile(r'\{"event":"stopped","length":(\d+)\}')


def _reject_constant(name):
    raise ValueError("not a JSON number: " + name)


def _ordered_pairs(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key")
    return pairs


class Event:
    """One event line as received: its text, its members in order, and the
    monotonic time it arrived."""

    def __init__(self, text, received):
        self.text = text
        self.received = received
        pairs = json.loads(text, object_pairs_hook=_ordered_pairs, parse_constant=_reject_constant)
        if not isinstance(pairs, list):
            raise ValueError("not a JSON object: " + text)
        if not all(isinstance(value, (str, int, float)) for _, value in pairs):
            raise ValueError("not a flat JSON object: " + text)
        self.keys = [key for key, _ in pairs]
        self.members = dict(pairs)
        self.kind = self.members.get("event")

    def __repr__(self):
        return self.text


class Recording:
    """The recorder run the way a parent application runs it: lines read as
    they come, "stop" written on standard input, signals sent to it."""

    def __init__(self, folder, env, computer=False, exclude=None, stdin=subprocess.PIPE,
                 cancel_echo=False):
        arguments = [RECORDER, "record", "--dir", folder]
        if computer:
            arguments.append("--computer")
        if cancel_echo:
            arguments.append("--cancel-echo")
        if exclude is not None:
            arguments += ["--exclude-pid", str(exclude)]
        self.spawned = time.monotonic()
        self.spawned_wall = time.time()
        self.process = subprocess.Popen(arguments, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.events = []
        self.bad_lines = []
        self._arrivals = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.stderr = b""

    def _read(self):
        for raw in self.process.stdout:
            received = time.monotonic()
            text = raw.decode("utf-8")
            try:
                if not text.endswith("\n"):
                    raise ValueError("line without a line feed")
                event = Event(text[:-1], received)
            except ValueError as error:
                self.bad_lines.append((text, str(error)))
                continue
            self.events.append(event)
            self._arrivals.put(event)
        self._arrivals.put(None)

    def wait_for(self, kind, timeout=10.0):
        """The next line of `kind` (lines of other kinds are passed over), or
        None when the output ends or the time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self._arrivals.get(timeout=left)
            except queue.Empty:
                return None
            if event is None:
                self._arrivals.put(None)
                return None
            if event.kind == kind:
                return event

    def write(self, text):
        self.process.stdin.write(text.encode("utf-8"))
        self.process.stdin.flush()

    def close_input(self):
        self.process.stdin.close()

    def signal(self, number):
        self.process.send_signal(number)

    def finish(self, timeout=10.0):
        """Waits for the process to end (killing it after `timeout`) and
        returns its exit status."""
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._reader.join(timeout=5)
        self.stderr = self.process.stderr.read()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream and not stream.closed:
                stream.close()
        return status

    def kinds(self):
        return [event.kind for event in self.events]

    def of(self, kind):
        return [event for event in self.events if event.kind == kind]


def run_to_end(folder, env, stdin_text="", timeout=20.0, **options):
    """Runs a recording whose standard input holds `stdin_text` and then ends."""
    recording = Recording(folder, env, **options)
    if stdin_text:
        recording.write(stdin_text)
    recording.close_input()
    status = recording.finish(timeout)
    return recording, status


class WavFile:
    """A recorder WAV file read from disk: its header fields and samples."""

    HEADER = struct.Struct("<4sI4s4sIHHIIHH4sI")

    def __init__(self, path):
        with open(path, "rb") as file:
            self.raw = file.read()
        fields = self.HEADER.unpack_from(self.raw) if len(self.raw) >= 44 else None
        self.fields = fields
        self.data_size = fields[12] if fields else 0
        self.frames = self.data_size // 2
        samples = array.array("h")
        samples.frombytes(self.raw[44:44 + self.data_size - self.data_size % 2])
        if sys.byteorder != "little":
            samples.byteswap()
        self.samples = samples

    def expected_header(self):
        return self.HEADER.pack(b"RIFF", self.data_size + 36, b"WAVE", b"fmt ", 16, 1, 1, RATE,
                                RATE * 2, 2, 16, b"data", self.data_size)


def tone_amplitude(samples, frequency, rate=RATE):
    """Amplitude (full scale 1.0) of the sine at `frequency` in `samples`
    (Goertzel)."""
    n = len(samples)
    if n == 0:
        return 0.0
    coefficient = 2.0 * math.cos(2.0 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / n / 32768.0


def loudest_tone(samples, frequency, begin=0.0, end=None):
    """The largest amplitude of the sine at `frequency` in any quarter second
    of `samples` between `begin` and `end` seconds: a tone that is there is
    found even when it starts late or a drop-out breaks it."""
    window = RATE // 4
    last = len(samples) if end is None else min(len(samples), int(end * RATE))
    starts = range(int(begin * RATE), max(int(begin * RATE), last - window) + 1, RATE // 10)
    return max((tone_amplitude(samples[start:start + window], frequency) for start in starts),
               default=0.0)


class RecorderTest(unittest.TestCase):
    """A fresh folder, and a private sound server on request, for each test."""

    def setUp(self):
        self.new_folder()
        # Sounds to play live apart from the recording folder.
        self.media = tempfile.mkdtemp(prefix="vintrel-e2e-media-")
        self.addCleanup(shutil.rmtree, self.media, True)
        self.server = None

    def new_folder(self):
        """A fresh, empty recording folder."""
        self.folder = tempfile.mkdtemp(prefix="vintrel-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        return self.folder

    def start_server(self):
        self.server = PulseServer()
        self.addCleanup(self.server.stop)
        return self.server

    def path(self, name):
        return os.path.join(self.folder, name)

    def assertFolderHolds(self, names):
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(names))

    def assertWellFormed(self, recording):
        """Every line is a strict JSON object of a known form."""
        self.assertEqual(recording.bad_lines, [])
        forms = {"started": STARTED_LINE, "level": LEVEL_LINE, "stopped": STOPPED_LINE}
        for event in recording.events:
            if event.kind in forms:
                self.assertRegex(event.text, "^" + forms[event.kind].pattern + "$")
            else:
                self.assertEqual(event.keys, ["event", "message"], event.text)
                self.assertEqual(event.kind, "error")
                self.assertIsInstance(event.members["message"], str)

    def assertKeepsRecording(self, recording, settle=1.0):
        """After `settle` seconds, level lines still come and the process runs."""
        time.sleep(settle)
        before = len(recording.of("level"))
        time.sleep(0.5)
        self.assertGreater(len(recording.of("level")), before + 2)
        self.assertIsNone(recording.process.poll())

    def record_through_server_loss(self, names, **options):
        """Records on a private server that goes away a second in; the
        recording must go on and stop cleanly with the named files. Returns
        its error messages, sorted (each source owes one, in whichever order
        they notice)."""
        server = self.start_server()
        recording = Recording(self.folder, server.env, **options)
        self.assertIsNotNone(recording.wait_for("level"))
        time.sleep(1.0)
        server.stop(wait=True)
        self.assertKeepsRecording(recording)
        recording.write("stop\n")
        status = recording.finish()
        self.assertStoppedCleanly(recording, status, names)
        return sorted(event.members["message"] for event in recording.of("error"))

    def assertSingleError(self, recording, status, message=None, pattern=None):
        """A fatal start-up failure: one error line, exit status 1, nothing on
        standard error."""
        self.assertWellFormed(recording)
        self.assertEqual(recording.kinds(), ["error"], recording.events)
        text = recording.events[0].members["message"]
        if message is not None:
            self.assertEqual(text, message)
        if pattern is not None:
            self.assertRegex(text, pattern)
        self.assertEqual(status, 1)
        self.assertEqual(recording.stderr, b"")

    def assertStoppedCleanly(self, recording, status, names):
        """A finished recording: "started" first, "stopped" last and once,
        exit status 0, and the named files of one common length that matches
        the "stopped" line."""
        self.assertWellFormed(recording)
        self.assertEqual(status, 0, recording.stderr)
        self.assertEqual(recording.stderr, b"")
        kinds = recording.kinds()
        self.assertEqual(kinds[0], "started", kinds)
        self.assertEqual(kinds[-1], "stopped", kinds)
        self.assertEqual(kinds.count("stopped"), 1)
        self.assertFolderHolds(names)
        files = [WavFile(self.path(name)) for name in names]
        for name, wav in zip(names, files):
            self.assertEqual(wav.raw[:44], wav.expected_header(), name)
            self.assertEqual(len(wav.raw), 44 + wav.data_size, name)
        self.assertEqual(len({wav.frames for wav in files}), 1, [wav.frames for wav in files])
        length = recording.of("stopped")[0].members["length"]
        self.assertEqual(length, files[0].frames * 1000 // RATE)
        return files
