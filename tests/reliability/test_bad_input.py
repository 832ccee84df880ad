# SPDX-License-Identifier: Apache-2.0
"""WAV files with absurd formats given to convert and encode: each ends with
exit status 0 and a whole output, or exit status 1 with one diagnostic that
names the file concerned and no output left behind."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from faults import assertWholeWav
from recorder import RECORDER

SAMPLES = b"\x00\x10" * 1600


def wav(rate=16000, channels=1, bits=16, tag=1, data=SAMPLES, data_size=None):
    align = channels * bits // 8
    size = len(data) if data_size is None else data_size
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", (size + 36) & 0xFFFFFFFF, b"WAVE",
                         b"fmt ", 16, tag, channels & 0xFFFF, rate & 0xFFFFFFFF,
                         (rate * align) & 0xFFFFFFFF, align & 0xFFFF, bits, b"data",
                         size & 0xFFFFFFFF)
    return header + data


# name: (file bytes, whether the commands must refuse it)
INPUTS = {
    "rate 0": (wav(rate=0), True),
    "negative rate": (wav(rate=-16000), True),
    # Every byte would become thousands of output samples.
    "rate 1 Hz": (wav(rate=1), True),
    "rate 999 Hz": (wav(rate=999), True),
    "0 channels": (wav(channels=0), True),
    "5000 channels": (wav(channels=5000, data=bytes(5000 * 2 * 4)), True),
    "65535 channels": (wav(channels=65535, data=bytes(65535 * 2 * 2)), True),
    "0 bits per sample": (wav(bits=0), True),
    "cut inside the header": (wav()[:30], True),
    "only a RIFF tag": (b"RIFF", True),
    "empty file": (b"", True),
    # A header that promises 24 hours and brings a tenth of a second: what
    # is there is converted, nothing more.
    "enormous data size": (wav(data_size=0xFFFFFFF0), False),
    "data cut mid-sample": (wav(data=SAMPLES + b"\x01"), False),
}


class BadInputTest(unittest.TestCase):

    def run_command(self, command, data, output):
        folder = tempfile.mkdtemp(prefix="vintrel-bad-input-")
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(folder, "input.wav")
        with open(source, "wb") as file:
            file.write(data)
        target = os.path.join(folder, output)
        result = subprocess.run([RECORDER, command, source, target], capture_output=True,
                                timeout=60)
        return result, source, target

    def test_absurd_inputs(self):
        for command, output in (("convert", "out.wav"), ("encode", "out.m4a")):
            for name, (data, refused) in INPUTS.items():
                with self.subTest(command=command, input=name):
                    result, source, target = self.run_command(command, data, output)
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(result.returncode, (0, 1))
                    if refused:
                        self.assertEqual(result.returncode, 1)
                    if result.returncode == 1:
                        lines = result.stderr.decode().splitlines(keepends=True)
                        self.assertEqual(len(lines), 1, lines)
                        self.assertTrue(lines[0].startswith("vintrel-recorder: "), lines)
                        self.assertTrue(source in lines[0] or target in lines[0], lines)
                        self.assertFalse(os.path.exists(target), lines)
                        continue
                    self.assertEqual(result.stderr, b"")
                    if command == "convert":
                        converted = assertWholeWav(self, target)
                        self.assertEqual(converted.frames, 1600)
                    else:
                        self.assertGreater(os.path.getsize(target), 0)


if __name__ == "__main__":
    unittest.main()
