# SPDX-License-Identifier: Apache-2.0
"""What the fault tests share beyond the end-to-end helpers: a recording
folder on a small file system of its own, and a check that a WAV file holds
exactly what its header says."""

import os
import subprocess
import tempfile

from recorder import RATE, WavFile


def mount_small_disk(test, kilobytes):
    """A fresh folder on a tmpfs of `kilobytes`, unmounted at the end of the
    test; the test is skipped where mounting is not permitted."""
    folder = tempfile.mkdtemp(prefix="vintrel-disk-")
    test.addCleanup(os.rmdir, folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kilobytes}k,mode=0755",
                              "tmpfs", folder], capture_output=True, text=True)
    if mounted.returncode != 0:
        test.skipTest("a small file system cannot be mounted here: "
                      + (mounted.stderr.strip() or f"mount exited {mounted.returncode}"))
    test.addCleanup(subprocess.run, ["umount", "-l", folder], check=True)
    return folder


def assertWholeWav(test, path):
    """The file is a recorder WAV file whose header describes exactly the
    samples it holds; returns it."""
    wav = WavFile(path)
    test.assertGreaterEqual(len(wav.raw), 44, path)
    test.assertEqual(wav.raw[:44], wav.expected_header(), path)
    test.assertEqual(len(wav.raw), 44 + wav.data_size, path)
    test.assertEqual(wav.data_size % 2, 0, path)
    return wav


def seconds(wav):
    return wav.frames / RATE
