# SPDX-License-Identifier: Apache-2.0
"""What the capture of both sources promises over a whole recording, on a real
private server: no hole in the computer's sound when excluded processes start
playing, files that hold the sound up to the stop, and sources that come back
after the server restarts or a microphone returns. Each test prints the
figure it judges."""

import os
import subprocess
import time
import unittest

from recorder import (PULSE_SERVER_SCRIPT, RATE, Recording, RecorderTest, WavFile,
                      tone_amplitude, tone_file,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

PIPEWIRE = os.environ.get("VINTREL_SOUND_SERVER", "pulseaudio") == "pipewire"


def quiet_runs(samples, begin, end, threshold=0.05):
    """The longest stretch, in milliseconds, of 1 ms windows whose loudness
    (root mean square) is under `threshold` of full scale, between sample
    `begin` and `end`."""
    window = RATE // 1000
    longest = current = 0
    limit = threshold * 32768
    for start in range(begin, end - window + 1, window):
        chunk = samples[start:start + window]
        rms = (sum(x * x for x in chunk) / window) ** 0.5
        if rms < limit:
            current += 1
            longest = max(longest, current)
        else:
            current = 0
    return longest


def loud_span(samples, threshold=0.1):
    """First and one past the last sample louder than `threshold`."""
    limit = threshold * 32768
    loud = [i for i in range(0, len(samples)) if abs(samples[i]) > limit]
    return (loud[0], loud[-1] + 1) if loud else (0, 0)


def trailing_silence_ms(samples, threshold=0.05):
    """Milliseconds at the end of a file after its last loud 1 ms window."""
    window = RATE // 1000
    limit = threshold * 32768
    end = len(samples)
    while end >= window:
        chunk = samples[end - window:end]
        if (sum(x * x for x in chunk) / window) ** 0.5 >= limit:
            break
        end -= window
    return (len(samples) - end) * 1000 / RATE


class CaptureTest(RecorderTest):

    def record(self, server, **options):
        recording = Recording(self.folder, server.env, **options)
        self.addCleanup(lambda: recording.process.poll() is None and recording.finish(1))
        self.assertIsNotNone(recording.wait_for("started"), recording.events)
        return recording

    def stop(self, recording):
        asked = time.monotonic()
        asked_wall = time.time()
        recording.write("stop\n")
        stopped = recording.wait_for("stopped")
        self.assertIsNotNone(stopped, recording.events)
        self.assertEqual(recording.finish(), 0, recording.stderr)
        return asked, asked_wall, stopped

    def test_excluded_players_starting_leave_no_hole(self):
        server = self.start_server()
        steady = tone_file(self.media, 440, 9.0, amplitude=0.3)
        excluded = tone_file(self.media, 1000, 2.0, amplitude=0.3)
        server.play(steady)
        time.sleep(0.5)
        # A shell of the excluded tree starts three players 1.5 s apart.
        shell = subprocess.Popen(
            ["sh", "-c", f'sleep 1; for i in 1 2 3; do paplay "{excluded}" & sleep 1.5; done; wait'],
            env=server.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.kill)
        recording = self.record(server, computer=True, exclude=shell.pid)
        time.sleep(6.5)
        self.stop(recording)
        self.assertEqual(recording.of("error"), [])
        samples = WavFile(self.path("computer.wav")).samples
        first, last = loud_span(samples)
        self.assertGreater(last - first, 5 * RATE, "the steady tone was not heard")
        inner = (first + RATE // 5, last - RATE // 5)
        drop = quiet_runs(samples, *inner)
        heard = tone_amplitude(samples[inner[0]:inner[1]], 440)
        left_out = tone_amplitude(samples[inner[0]:inner[1]], 1000)
        under = 20 * __import__("math").log10(max(left_out, 1e-9) / heard)
        print(f"longest drop of the steady tone: {drop} ms; excluded tone {under:.1f} dB under it")
        self.assertLessEqual(drop, 20)
        self.assertLessEqual(under, -50)

    def test_every_program_playing_is_heard_throughout(self):
        # PipeWire's PulseAudio service has been seen to starve all but the
        # first couple of monitor streams that share one connection: some
        # programs then went missing from the mix for seconds at a time.
        server = self.start_server()
        frequencies = (300, 500, 700, 900, 1100)
        for frequency in frequencies:
            server.play(tone_file(self.media, frequency, 9.0, amplitude=0.08))
        time.sleep(0.5)
        recording = self.record(server, computer=True)
        time.sleep(5.0)
        self.stop(recording)
        self.assertEqual(recording.of("error"), [])
        samples = WavFile(self.path("computer.wav")).samples
        window = RATE // 4
        # The first half second is the captures' start, the end the stop's.
        starts = range(RATE // 2, len(samples) - window - RATE // 4, window)
        self.assertGreater(len(starts), 12, "the recording is too short")
        weakest = {}
        for frequency in frequencies:
            levels = [tone_amplitude(samples[start:start + window], frequency) for start in starts]
            weakest[frequency] = min(levels) / 0.08
        print("weakest quarter second of each program, against its level: " +
              ", ".join(f"{frequency} Hz {share:.2f}" for frequency, share in weakest.items()))
        for frequency, share in weakest.items():
            self.assertGreater(share, 0.7, f"the {frequency} Hz program went missing")

    def test_the_files_hold_the_sound_up_to_the_stop(self):
        server = self.start_server()
        voice = tone_file(self.media, 550, 10.0, amplitude=0.4, name="voice.wav")
        music = tone_file(self.media, 440, 10.0, amplitude=0.4, name="music.wav")
        server.play(voice, device="micfeed")
        server.play(music)
        time.sleep(0.5)
        recording = self.record(server, computer=True)
        time.sleep(3.0)
        asked, asked_wall, stopped = self.stop(recording)
        at = recording.of("started")[0].members["at"]
        length = stopped.members["length"]
        early = asked_wall * 1000 - (at + length)
        took = (stopped.received - asked) * 1000
        limit = 60 if PIPEWIRE else 30
        for name in ("microphone.wav", "computer.wav"):
            samples = WavFile(self.path(name)).samples
            silence = trailing_silence_ms(samples)
            print(f"{name}: trailing silence {silence:.0f} ms")
            self.assertLessEqual(silence, limit, name)
        print(f"files end {early:.0f} ms before the stop request; stop to stopped {took:.0f} ms")
        self.assertLessEqual(early, 100)
        self.assertLessEqual(took, 100)

    def restart(self, server):
        subprocess.run([PULSE_SERVER_SCRIPT, "stop", server.dir], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([PULSE_SERVER_SCRIPT, "start", server.dir], check=True,
                       stdout=subprocess.DEVNULL)

    def test_both_sources_record_again_after_the_server_restarts(self):
        server = self.start_server()
        voice = tone_file(self.media, 550, 6.0, amplitude=0.4, name="voice.wav")
        music = tone_file(self.media, 440, 6.0, amplitude=0.4, name="music.wav")
        recording = self.record(server, computer=True)
        time.sleep(1.0)
        self.restart(server)
        answered = time.time()
        server.play(voice, device="micfeed")
        server.play(music)
        time.sleep(3.0)
        self.stop(recording)
        messages = sorted(event.members["message"] for event in recording.of("error"))
        self.assertEqual(len(messages), 2, messages)
        self.assertTrue(messages[0].startswith(
            "the computer's audio stopped and could not be started again: "), messages)
        self.assertTrue(messages[1].startswith(
            "the microphone stopped after the audio devices changed: "), messages)
        at = recording.of("started")[0].members["at"] / 1000
        for name, frequency in (("microphone.wav", 550), ("computer.wav", 440)):
            samples = WavFile(self.path(name)).samples
            first, last = loud_span(samples)
            self.assertGreater(last - first, RATE, name + " holds no sound after the restart")
            back = at + first / RATE - answered
            print(f"{name}: sound again {back * 1000:.0f} ms after the server answered")
            self.assertLess(back, 1.0, name)
            self.assertGreater(tone_amplitude(samples[last - RATE:last], frequency), 0.3, name)

    def test_a_microphone_that_returns_is_recorded_again(self):
        server = self.start_server()
        voice = tone_file(self.media, 550, 8.0, amplitude=0.4, name="voice.wav")
        server.play(voice, device="micfeed")
        recording = self.record(server)
        time.sleep(1.0)
        server.remove_microphone()
        server.pactl("set-default-source", "speakers.monitor")
        self.assertIsNotNone(recording.wait_for("error", 3.0), recording.events)
        time.sleep(1.0)
        server.pactl("load-module", "module-remap-source", "master=micfeed.monitor",
                     "source_name=mic2")
        server.pactl("set-default-source", "mic2")
        time.sleep(2.5)
        asked, asked_wall, stopped = self.stop(recording)
        self.assertEqual([event.members["message"] for event in recording.of("error")],
                         ["the microphone stopped after the audio devices changed: "
                          "there is no microphone to record from"])
        # Between the loss and the new microphone the meter reads nothing.
        kinds = recording.events
        lost = next(i for i, event in enumerate(kinds) if event.kind == "error")
        gone = [event for event in kinds[lost + 1:lost + 8] if event.kind == "level"]
        self.assertTrue(gone)
        self.assertEqual([event.members["microphone"] for event in gone], [0.0] * len(gone))
        samples = WavFile(self.path("microphone.wav")).samples
        self.assertGreater(tone_amplitude(samples[-RATE:], 550), 0.3, "the microphone did not return")
        at = recording.of("started")[0].members["at"]
        self.assertLessEqual(asked_wall * 1000 - (at + stopped.members["length"]), 100)


if __name__ == "__main__":
    unittest.main()
