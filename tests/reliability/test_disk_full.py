# SPDX-License-Identifier: Apache-2.0
"""A disk that fills up while recording: each file owes one error line, the
recording goes on and stops cleanly, and each file is a valid WAV file of
what reached the disk."""

import errno
import os
import time
import unittest

from faults import assertWholeWav, mount_small_disk
from recorder import (Recording, RecorderTest, loudest_tone, tone_file,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

TONE = 440
# Two files of 32 000 bytes a second fill this in about two seconds.
DISK_KILOBYTES = 128


class DiskFullTest(RecorderTest):

    def test_a_full_disk_costs_one_line_per_file_and_the_recording_goes_on(self):
        server = self.start_server()
        self.folder = mount_small_disk(self, DISK_KILOBYTES)
        server.play(tone_file(self.media, TONE, 8.0), device="micfeed")
        recording = Recording(self.folder, server.env, computer=True)
        self.addCleanup(lambda: recording.process.poll() is None and recording.process.kill())
        self.assertIsNotNone(recording.wait_for("started"))

        deadline = time.monotonic() + 15.0
        while len(recording.of("error")) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertKeepsRecording(recording)
        recording.write("stop\n")
        status = recording.finish()

        self.assertWellFormed(recording)
        self.assertEqual(status, 0, recording.stderr)
        self.assertEqual(recording.stderr, b"")
        kinds = recording.kinds()
        self.assertEqual((kinds[0], kinds[-1], kinds.count("stopped")), ("started", "stopped", 1))
        full = os.strerror(errno.ENOSPC)
        self.assertEqual(
            sorted(event.members["message"] for event in recording.of("error")),
            sorted(f"writing {self.path(name)} failed: {full}"
                   for name in ("microphone.wav", "computer.wav")))

        self.assertFolderHolds(["microphone.wav", "computer.wav"])
        microphone = assertWholeWav(self, self.path("microphone.wav"))
        computer = assertWholeWav(self, self.path("computer.wav"))
        # Together the files took the disk, less what a last partial write
        # or a block of its own could not use.
        used = len(microphone.raw) + len(computer.raw)
        self.assertGreater(used, (DISK_KILOBYTES - 12) * 1024)
        # What reached the disk is the recording, not padding.
        self.assertGreater(loudest_tone(microphone.samples, TONE), 0.3)
        # The timeline went on: "stopped" counts the whole recording, which
        # is longer than what the disk could hold.
        length = recording.of("stopped")[0].members["length"]
        self.assertGreater(length, max(microphone.frames, computer.frames) * 1000 // 16000)


if __name__ == "__main__":
    unittest.main()
