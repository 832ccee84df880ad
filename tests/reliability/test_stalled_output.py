# SPDX-License-Identifier: Apache-2.0
"""A parent that stops reading the recorder's standard output without closing
it (a stalled UI thread, a debugger), through a pipe as small as Linux
allows: the recording keeps its timing, and the parent that comes back gets
whole lines in order."""

import fcntl
import json
import os
import struct
import subprocess
import time
import unittest

from faults import assertWholeWav
from recorder import RATE, RECORDER, RecorderTest, WavFile, \
    wait_for_stopped_servers as tearDownModule  # noqa: F401

STALL = 10.0
PIPE_SIZE = 4096
# The header is rewritten every second; a stalled main loop shows as a gap
# of several seconds (the pipe fills after some 7 s of level lines).
LONGEST_HEADER_GAP = 1.7


def header_frames(path):
    """Frames the header of a WAV file claims, or None before it exists."""
    try:
        with open(path, "rb") as file:
            header = file.read(44)
    except FileNotFoundError:
        return None
    return struct.unpack_from("<I", header, 40)[0] // 2 if len(header) == 44 else None


class StalledOutputTest(RecorderTest):

    def test_a_parent_that_stops_reading_holds_nothing_up(self):
        server = self.start_server()
        read_end, write_end = os.pipe()
        self.assertEqual(fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE), PIPE_SIZE)
        process = subprocess.Popen([RECORDER, "record", "--dir", self.folder],
                                   stdin=subprocess.PIPE, stdout=write_end,
                                   stderr=subprocess.PIPE, env=server.env)
        os.close(write_end)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        # Unbuffered: readline takes exactly the first line and no more.
        output = os.fdopen(read_end, "rb", buffering=0)
        self.addCleanup(output.close)
        self.assertTrue(output.readline().startswith(b'{"event":"started"'))

        # The parent now reads nothing while the header is watched.
        path = self.path("microphone.wav")
        began = time.monotonic()
        changes = [began]
        last = header_frames(path)
        while time.monotonic() - began < STALL:
            time.sleep(0.05)
            frames = header_frames(path)
            if frames != last:
                changes.append(time.monotonic())
                last = frames
        changes.append(time.monotonic())
        gaps = [later - earlier for earlier, later in zip(changes, changes[1:])]
        self.assertLessEqual(max(gaps), LONGEST_HEADER_GAP, gaps)
        self.assertGreater(last, (STALL - 1.5) * RATE)

        # "stop" finishes the file while the parent still reads nothing.
        process.stdin.write(b"stop\n")
        process.stdin.flush()
        asked = time.monotonic()
        finished = None
        while finished is None and time.monotonic() - asked < 3.0:
            time.sleep(0.05)
            wav = WavFile(path)
            if len(wav.raw) == 44 + wav.data_size and wav.raw[:44] == wav.expected_header():
                # Whole now; still the same a moment later means finished.
                time.sleep(0.5)
                if WavFile(path).raw == wav.raw:
                    finished = wav
        self.assertIsNotNone(finished, "the file was not finished while the parent stalled")

        # The parent reads again: whole lines in order, "stopped" last.
        rest = output.read()
        status = process.wait(timeout=10)
        self.assertEqual(status, 0)
        self.assertEqual(process.stderr.read(), b"")
        process.stderr.close()
        process.stdin.close()
        self.assertTrue(rest.endswith(b"\n"), rest[-100:])
        events = [json.loads(line.decode("utf-8")) for line in rest[:-1].split(b"\n")]
        kinds = [event["event"] for event in events]
        self.assertEqual(kinds[-1], "stopped")
        self.assertEqual(set(kinds[:-1]), {"level"})
        # Level lines the pipe had no room for were dropped, not queued.
        self.assertLess(len(kinds) - 1, STALL * 10 * 0.9)
        wav = assertWholeWav(self, path)
        self.assertEqual(wav.raw, finished.raw)
        self.assertEqual(events[-1]["length"], wav.frames * 1000 // RATE)


if __name__ == "__main__":
    unittest.main()
