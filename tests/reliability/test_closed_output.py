# SPDX-License-Identifier: Apache-2.0
"""A parent that closes the recorder's standard output while it records: the
recording goes on, and each way of stopping still finishes both files."""

import signal
import subprocess
import time
import unittest

from faults import assertWholeWav
from recorder import (RATE, RECORDER, RecorderTest, loudest_tone, tone_file,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

TONE = 660
STOPS = {
    "stop line": lambda process: (process.stdin.write(b"stop\n"), process.stdin.flush()),
    "end of input": lambda process: process.stdin.close(),
    "SIGTERM": lambda process: process.send_signal(signal.SIGTERM),
    "SIGINT": lambda process: process.send_signal(signal.SIGINT),
}


class ClosedOutputTest(RecorderTest):

    def test_the_recording_outlives_its_closed_output(self):
        server = self.start_server()
        tone = tone_file(self.media, TONE, 3.0)
        for name, stop in STOPS.items():
            with self.subTest(name):
                folder = self.new_folder()
                process = subprocess.Popen([RECORDER, "record", "--dir", folder, "--computer"],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=server.env)
                self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                self.assertTrue(process.stdout.readline().startswith(b'{"event":"started"'))
                # Timed from the started line: starting the process can take
                # a good part of a second on a busy machine.
                started = time.monotonic()
                process.stdout.readline()
                process.stdout.close()
                closed = time.monotonic() - started

                # Sound that comes after the close still reaches the files.
                server.play(tone, device="micfeed")
                time.sleep(2.0)
                self.assertIsNone(process.poll(), "the recorder ended with its output")
                stopped = time.monotonic() - started
                stop(process)
                try:
                    status = process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    status = process.wait()
                self.assertEqual(status, 0)
                self.assertEqual(process.stderr.read(), b"")
                process.stderr.close()
                if not process.stdin.closed:
                    process.stdin.close()

                microphone = assertWholeWav(self, f"{folder}/microphone.wav")
                computer = assertWholeWav(self, f"{folder}/computer.wav")
                self.assertEqual(microphone.frames, computer.frames)
                self.assertGreater(microphone.frames, (stopped - 0.5) * RATE)
                self.assertGreater(loudest_tone(microphone.samples, TONE, begin=closed), 0.3)


if __name__ == "__main__":
    unittest.main()
