# SPDX-License-Identifier: Apache-2.0
"""The sources inside a running recording: exclusion of a process tree, and
device changes and server loss, which the recording lives through."""

import subprocess
import time
import unittest

from recorder import (Recording, RecorderTest, loudest_tone, tone_file,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

KEPT_TONE = 1300
EXCLUDED_TONE = 700
RESTART_FAILED = "the microphone stopped after the audio devices changed: "
COMPUTER_FAILED = "the computer's audio stopped and could not be started again: "


class SourcesTest(RecorderTest):

    def test_the_excluded_process_tree_is_not_recorded(self):
        server = self.start_server()
        kept = tone_file(self.media, KEPT_TONE, 2.0)
        excluded = tone_file(self.media, EXCLUDED_TONE, 2.0)
        # The excluded process plays from a child it starts after the
        # recording began, as a browser's audio service would.
        parent = subprocess.Popen(
            ["sh", "-c", 'read go; paplay --device=speakers "$0"; true', excluded],
            stdin=subprocess.PIPE, env=server.env)
        self.addCleanup(lambda: (parent.poll() is None and parent.kill(), parent.wait()))

        recording = Recording(self.folder, server.env, computer=True, exclude=parent.pid)
        self.assertIsNotNone(recording.wait_for("level"))
        parent.stdin.write(b"go\n")
        parent.stdin.close()
        server.play(kept, device="speakers")
        time.sleep(2.5)
        recording.write("stop\n")
        status = recording.finish()
        _, computer = self.assertStoppedCleanly(recording, status,
                                                ["microphone.wav", "computer.wav"])
        self.assertEqual(recording.of("error"), [])
        self.assertGreater(loudest_tone(computer.samples, KEPT_TONE), 0.3)
        # Until its process is known, the first moments of the new
        # stream may be heard; from a second on, never.
        self.assertLess(loudest_tone(computer.samples, EXCLUDED_TONE, begin=1.0), 0.01)

    def test_the_default_source_changes_while_recording(self):
        server = self.start_server()
        recording = Recording(self.folder, server.env, computer=True)
        self.assertIsNotNone(recording.wait_for("level"))
        # Another real microphone becomes the default: the recording follows
        # it without a word.
        server.pactl("load-module", "module-null-sink", "sink_name=otherfeed")
        server.pactl("load-module", "module-remap-source", "master=otherfeed.monitor",
                     "source_name=othermic")
        server.pactl("set-default-source", "othermic")
        time.sleep(1.0)
        switched = time.monotonic()
        server.play(tone_file(self.media, 440, 1.0), device="otherfeed")
        time.sleep(1.2)
        self.assertEqual(recording.of("error"), [])
        # A monitor is no microphone: one error line, and the recording goes on.
        server.pactl("set-default-source", "speakers.monitor")
        self.assertKeepsRecording(recording)
        recording.write("stop\n")
        status = recording.finish()
        microphone, _ = self.assertStoppedCleanly(recording, status,
                                                  ["microphone.wav", "computer.wav"])
        errors = [event.members["message"] for event in recording.of("error")]
        self.assertEqual(errors, [RESTART_FAILED + "there is no microphone to record from"])
        # The tone played into the new microphone is in the file (a new
        # output may deliver late, so look for it anywhere after the switch).
        begin = switched - recording.of("started")[0].received
        self.assertGreater(loudest_tone(microphone.samples, 440, begin=begin), 0.3)

    def test_the_server_goes_away_while_recording(self):
        errors = self.record_through_server_loss(["microphone.wav", "computer.wav"],
                                                 computer=True)
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(errors[0].startswith(COMPUTER_FAILED), errors)
        self.assertTrue(errors[1].startswith(RESTART_FAILED), errors)


if __name__ == "__main__":
    unittest.main()
