# SPDX-License-Identifier: Apache-2.0
"""The record command as a parent application sees it: the event lines, the
files, and the sound in them."""

import statistics
import signal
import time
import unittest

from recorder import (RATE, Recording, RecorderTest, WavFile, loudest_tone, tone_file,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

MIC_TONE = 440
SPEAKER_TONE = 1000


class ProtocolTest(RecorderTest):

    def test_a_recording_of_both_sources(self):
        server = self.start_server()
        mic_tone = tone_file(self.media, MIC_TONE, 2.5)
        speaker_tone = tone_file(self.media, SPEAKER_TONE, 2.5)

        recording = Recording(self.folder, server.env, computer=True)
        started = recording.wait_for("started")
        self.assertIsNotNone(started, recording.events)
        # Let the computer capture settle before anything plays.
        recording.wait_for("level")
        server.play(mic_tone, device="micfeed")
        server.play(speaker_tone, device="speakers")
        time.sleep(3.0)
        stop_sent = time.monotonic()
        recording.write("stop\n")
        status = recording.finish()

        microphone, computer = self.assertStoppedCleanly(
            recording, status, ["microphone.wav", "computer.wav"])
        self.assertEqual(recording.kinds().count("error"), 0, recording.events)

        # "at" is the wall clock of the zero instant: after the launch, before
        # "started" arrived.
        at = started.members["at"] / 1000.0
        arrived_wall = recording.spawned_wall + (started.received - recording.spawned)
        self.assertGreaterEqual(at, recording.spawned_wall - 0.05)
        self.assertLessEqual(at, arrived_wall + 0.05)

        # About ten level lines a second, from about 0.1 s after the start.
        levels = recording.of("level")
        gaps = [b.received - a.received for a, b in zip(levels, levels[1:])]
        self.assertGreater(len(levels), 25)
        self.assertAlmostEqual(statistics.median(gaps), 0.1, delta=0.02)
        self.assertLess(len(levels), (stop_sent - started.received) * 10 + 3)

        # The files span the recording: from the zero instant to the stop.
        self.assertGreater(microphone.frames / RATE, stop_sent - started.received - 0.3)
        self.assertLess(microphone.frames / RATE, stop_sent - recording.spawned + 0.3)

        # The sound played into the microphone is in the microphone file and
        # not in the computer's; the speakers' sound is in the computer file.
        self.assertGreater(loudest_tone(microphone.samples, MIC_TONE), 0.3)
        self.assertLess(loudest_tone(microphone.samples, SPEAKER_TONE), 0.01)
        self.assertGreater(loudest_tone(computer.samples, SPEAKER_TONE), 0.3)
        # And the level lines heard both.
        self.assertGreater(max(float(e.members["microphone"]) for e in levels), 0.2)
        self.assertGreater(max(float(e.members["computer"]) for e in levels), 0.2)

    def test_without_computer_only_the_microphone_is_recorded(self):
        server = self.start_server()
        recording = Recording(self.folder, server.env)
        recording.wait_for("started")
        server.play(tone_file(self.media, SPEAKER_TONE, 1.5), device="speakers")
        time.sleep(1.5)
        recording.write("stop\n")
        status = recording.finish()
        self.assertStoppedCleanly(recording, status, ["microphone.wav"])
        levels = recording.of("level")
        self.assertGreater(len(levels), 5)
        for event in levels:
            self.assertTrue(event.text.endswith(',"computer":0.0000}'), event.text)

    def test_files_stay_valid_while_recording_and_after_a_kill(self):
        server = self.start_server()
        recording = Recording(self.folder, server.env, computer=True)
        started = recording.wait_for("started")
        self.assertIsNotNone(started)
        # After two seconds the header on disk already describes at least a second.
        time.sleep(2.2)
        for name in ["microphone.wav", "computer.wav"]:
            wav = WavFile(self.path(name))
            self.assertEqual(wav.raw[:44], wav.expected_header(), name)
            self.assertGreaterEqual(wav.frames, RATE, name)
            self.assertGreaterEqual(len(wav.raw), 44 + wav.data_size, name)

        time.sleep(0.6)
        killed = time.monotonic()
        recording.signal(signal.SIGKILL)
        recording.finish()
        recorded = killed - started.received
        # A valid file up to the last refresh: at most about a second lost,
        # and for the computer's sound also the half second by which its mix
        # runs behind real time (on PipeWire; less on PulseAudio).
        for name, behind in [("microphone.wav", 0.0), ("computer.wav", 0.5)]:
            wav = WavFile(self.path(name))
            self.assertEqual(wav.raw[:44], wav.expected_header(), name)
            self.assertGreaterEqual(len(wav.raw), 44 + wav.data_size, name)
            self.assertGreaterEqual(wav.frames / RATE, recorded - 1.3 - behind, name)
            self.assertLessEqual(wav.frames / RATE, recorded + 0.2, name)


if __name__ == "__main__":
    unittest.main()
