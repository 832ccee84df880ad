# SPDX-License-Identifier: Apache-2.0
"""convert and encode stopped part-way, by a signal or a full disk: nothing
is left under the output's name but a complete result, and a file already
there stays whole. The output is written under a hidden temporary name in
its own folder and renamed over the output only when complete."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from faults import mount_small_disk
from recorder import RECORDER

KEEP = b"an earlier result, to be kept whole"
# Long enough that each command runs for a good part of a second or more.
MINUTES = 6
# (command, input made by ffmpeg, output name)
COMMANDS = {
    "convert": (["-ac", "2", "-ar", "48000", "-c:a", "flac"], "input.flac", "out.wav"),
    "encode": (["-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"], "input.wav", "out.m4a"),
}


def make_input(folder, options, name):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"anoisesrc=color=pink:amplitude=0.25:sample_rate=48000:duration={MINUTES * 60}",
                    *options, path], check=True)
    return path


class FileCommandFaultsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if shutil.which("ffmpeg") is None:
            raise unittest.SkipTest("ffmpeg is missing")
        cls.inputs = tempfile.mkdtemp(prefix="vintrel-inputs-")
        cls.input = {command: make_input(cls.inputs, options, name)
                     for command, (options, name, _) in COMMANDS.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.inputs, True)

    def output_folder(self):
        folder = tempfile.mkdtemp(prefix="vintrel-out-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def wait_until_writing(self, process, folder, name):
        """Waits until the hidden temporary file holds some output."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            for entry in os.listdir(folder):
                if entry.startswith("." + name) and os.path.getsize(os.path.join(folder, entry)) > 65536:
                    return
            time.sleep(0.005)
        self.fail(f"no temporary output appeared (exit status {process.poll()})")

    def test_a_stopped_run_leaves_the_earlier_output_whole_and_nothing_else(self):
        for command, (_, _, name) in COMMANDS.items():
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
                with self.subTest(command=command, signal=number.name):
                    folder = self.output_folder()
                    output = os.path.join(folder, name)
                    with open(output, "wb") as file:
                        file.write(KEEP)
                    process = subprocess.Popen([RECORDER, command, self.input[command], output],
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                    self.wait_until_writing(process, folder, name)
                    process.send_signal(number)
                    out, err = process.communicate(timeout=30)

                    # Ended by the signal itself, as without the clean-up.
                    self.assertEqual(process.returncode, -number)
                    self.assertEqual((out, err), (b"", b""))
                    with open(output, "rb") as file:
                        self.assertEqual(file.read(), KEEP)
                    left = sorted(set(os.listdir(folder)) - {name})
                    if number == signal.SIGKILL:
                        # Nothing can clean up after SIGKILL: a hidden
                        # temporary file at most.
                        self.assertLessEqual(len(left), 1, left)
                        self.assertTrue(all(entry.startswith(".") for entry in left), left)
                    else:
                        self.assertEqual(left, [])

    def test_a_full_disk_names_its_cause_and_leaves_the_earlier_output_whole(self):
        folder = mount_small_disk(self, 512)
        expected = {
            "convert": "cannot write {}: No space left on device\n",
            "encode": "encoding {} failed ('wht?'): No space left on device\n",
        }
        for command, (_, _, name) in COMMANDS.items():
            with self.subTest(command=command):
                output = os.path.join(folder, name)
                with open(output, "wb") as file:
                    file.write(KEEP)
                result = subprocess.run([RECORDER, command, self.input[command], output],
                                        capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(),
                                 "vintrel-recorder: " + expected[command].format(output))
                self.assertEqual(sorted(os.listdir(folder)), [name])
                with open(output, "rb") as file:
                    self.assertEqual(file.read(), KEEP)
                os.unlink(output)


if __name__ == "__main__":
    unittest.main()
