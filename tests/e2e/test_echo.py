# SPDX-License-Identifier: Apache-2.0
"""record --cancel-echo against a private server whose microphone hears the
speakers: the echo is taken out, the near end's own speech is kept, both
files stay on one timeline, and a lost reference is said once."""

import os
import time
import unittest

import echo_rig
from recorder import (Recording, RecorderTest, WavFile, loudest_tone, tone_file,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

PIPEWIRE = os.environ.get("VINTREL_SOUND_SERVER", "pulseaudio") == "pipewire"

ECHO_KEPT = "the echo of the computer's audio is not removed: "
MICROPHONE_STOPPED = "the microphone stopped after the audio devices changed: "


class EchoTest(RecorderTest):

    def test_the_echo_is_removed_and_the_near_end_kept(self):
        rig = echo_rig.render(self.media, short=True)
        self.start_server()
        players = echo_rig.Players(rig, self.server.env)
        self.addCleanup(players.kill)
        plain_folder = self.folder
        cleaned_folder = self.new_folder()
        exclude = str(players.feed)
        plain = Recording(plain_folder, self.server.env, computer=True, exclude=exclude)
        cleaned = Recording(cleaned_folder, self.server.env, computer=True, exclude=exclude,
                            cancel_echo=True)
        self.assertIsNotNone(plain.wait_for("started"))
        self.assertIsNotNone(cleaned.wait_for("started"))
        time.sleep(0.5)
        players.play(rig.seconds + 10)
        time.sleep(0.5)
        for recording in (plain, cleaned):
            recording.write("stop\n")
        statuses = [recording.finish() for recording in (plain, cleaned)]
        self.assertStoppedCleanly(cleaned, statuses[1], ["microphone.wav", "computer.wav"])
        self.assertEqual(cleaned.of("error"), [])
        self.assertEqual(statuses[0], 0)
        raw = echo_rig.read(f"{plain_folder}/microphone.wav")
        figures = echo_rig.measure(rig, raw, echo_rig.read(self.path("microphone.wav")),
                                   settle=3.0)
        self.assertGreater(figures["echo each second"], 20.0, figures)
        self.assertLess(abs(figures["near"]), 1.5, figures)
        # The computer's sound itself is left as it was.
        self.assertGreater(max(abs(s) for s in WavFile(self.path("computer.wav")).samples), 3000)

    def test_the_server_goes_away(self):
        errors = self.record_through_server_loss(["microphone.wav"], cancel_echo=True)
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(errors[0].startswith(ECHO_KEPT + "the connection to the sound server"),
                        errors)
        self.assertTrue(errors[1].startswith(MICROPHONE_STOPPED), errors)

    @unittest.skipIf(PIPEWIRE, "the private PipeWire's microphone is linked to its feed, which "
                     "the server does not name")
    def test_a_microphone_made_of_the_output_is_left_as_it_is(self):
        # The default output is the one whose monitor the microphone is
        # made of: everything it hears would go as echo.
        server = self.start_server()
        server.pactl("set-default-sink", "micfeed")
        recording = Recording(self.folder, server.env, cancel_echo=True)
        self.assertIsNotNone(recording.wait_for("started"))
        server.play(tone_file(self.media, 440, 3.0), device="micfeed")
        time.sleep(2.0)
        recording.write("stop\n")
        status = recording.finish()
        self.assertStoppedCleanly(recording, status, ["microphone.wav"])
        self.assertEqual([event.members["message"] for event in recording.of("error")],
                         [ECHO_KEPT + "the microphone records the output itself"])
        samples = WavFile(self.path("microphone.wav")).samples
        self.assertGreater(loudest_tone(samples, 440), 0.3)


if __name__ == "__main__":
    unittest.main()
