# SPDX-License-Identifier: Apache-2.0
"""Real media players on a real private server: whatever graph period a
player asks for, the computer's sound lands where the microphone hears it.
Each test prints the figure it judges."""

import array
import math
import os
import shutil
import statistics
import subprocess
import time
import unittest

from recorder import (RATE, Recording, RecorderTest, write_wav,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

CLICK_EVERY = 0.5  # seconds
PLAYER_RATE = 48000


def click_file(path, count):
    """Silence with a 4 ms burst of 2 kHz every CLICK_EVERY seconds."""
    samples = array.array("h", bytes(2 * int((count + 1) * CLICK_EVERY * PLAYER_RATE)))
    burst = array.array("h", (int(0.8 * 32767 * math.sin(2 * math.pi * 2000 * i / PLAYER_RATE))
                              for i in range(int(0.004 * PLAYER_RATE))))
    for click in range(count):
        start = int((click + 0.5) * CLICK_EVERY * PLAYER_RATE)
        samples[start:start + len(burst)] = burst
    write_wav(path, samples, PLAYER_RATE)


def onsets(samples):
    """Where clicks begin: a sharp rise after a quiet spell."""
    found = []
    quiet_until = 0
    for i in range(1, len(samples)):
        if i >= quiet_until and abs(samples[i] - samples[i - 1]) > 0.33 * 32768:
            found.append(i)
            quiet_until = i + int(0.25 * RATE)
    return found


def offsets_ms(microphone, computer):
    """Computer minus microphone, in ms, for each click both heard."""
    offsets = []
    for position in microphone:
        nearest = min(computer, key=lambda other: abs(other - position), default=None)
        if nearest is not None and abs(nearest - position) < 0.2 * RATE:
            offsets.append((nearest - position) * 1000 / RATE)
    return offsets


@unittest.skipUnless(shutil.which("mpv"), "mpv is not installed")
class PlayersTest(RecorderTest):

    def test_clicks_land_together_while_a_media_player_plays(self):
        # mpv asks the output for a period of its own; the clicks go into the
        # microphone's feed, where both sources hear them.
        server = self.start_server()
        music = os.path.join(self.media, "music.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", music, "synth", "30", "sine", "220",
                        "gain", "-26"], check=True)
        player = subprocess.Popen(["mpv", "--no-video", "--no-terminal", "--ao=pulse", music],
                                  env=server.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (player.poll() is None and player.kill(), player.wait()))
        clicks = os.path.join(self.media, "clicks.wav")
        click_file(clicks, 16)
        time.sleep(1.0)
        recording = Recording(self.folder, server.env, computer=True)
        self.addCleanup(lambda: recording.process.poll() is None and recording.finish(1))
        self.assertIsNotNone(recording.wait_for("started"), recording.events)
        time.sleep(0.5)
        server.play(clicks, device="micfeed").wait()
        time.sleep(0.3)
        recording.write("stop\n")
        status = recording.finish()
        microphone, computer = self.assertStoppedCleanly(recording, status,
                                                         ["microphone.wav", "computer.wav"])
        heard = offsets_ms(onsets(microphone.samples), onsets(computer.samples))
        self.assertGreaterEqual(len(heard), 14, "the clicks were not heard by both sources")
        print(f"computer minus microphone: median {statistics.median(heard):+.1f} ms, "
              f"from {min(heard):+.1f} to {max(heard):+.1f} ms")
        # Sources read in pieces of a tenth of a second; the clicks of one
        # piece share its error. The clicks' stream is new: on PipeWire its
        # graph period is read off its first counts, which on a loaded
        # machine can all come late and show a multiple of it, so its first
        # second may land a period off (a known fault) before the later
        # counts put it right. After that, one click of a piece placed a
        # cycle off may stray.
        self.assertLessEqual(abs(statistics.median(heard)), 5.0)
        first_second = int(1 / CLICK_EVERY)
        strays = [offset for offset in heard[first_second:] if abs(offset) > 10.0]
        self.assertLessEqual(len(strays), 1, heard)


if __name__ == "__main__":
    unittest.main()
