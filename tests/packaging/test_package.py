# SPDX-License-Identifier: Apache-2.0
"""The Debian package as a user gets it: scripts/package makes it and lintian
finds no error in it; its control data and file list are what a Debian
system expects; and a copy unpacked with `dpkg -x` (also moved to another
prefix, or reached through a symbolic link), like a `cmake --install` into a
prefix, runs check, convert and encode without the build folder.

    VINTREL_PACKAGE_BUILD=build/release python3 -m unittest -v test_package

VINTREL_PACKAGE_BUILD names a plain build folder to make the package from;
without it scripts/package builds its own."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

SOURCE_DIR = os.environ.get(
    "VINTREL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import recorder  # noqa: E402

BUILD = os.environ.get("VINTREL_PACKAGE_BUILD", "")
LIBRARY = "libvintrel-file-commands.so"

work = None
package = None
packaging_output = ""
server = None


def setUpModule():
    global work, package, packaging_output, server
    work = tempfile.mkdtemp(prefix="vintrel-package-test-")
    command = [os.path.join(SOURCE_DIR, "scripts", "package"), "--out", work]
    if BUILD:
        command += ["--build", BUILD]
    made = subprocess.run(command, capture_output=True, text=True)
    packaging_output = made.stdout
    # What lintian said belongs in the log of every run.
    sys.stderr.write(made.stdout + made.stderr)
    if made.returncode != 0:
        raise RuntimeError("scripts/package failed")
    package = made.stdout.strip().splitlines()[-1]
    server = recorder.PulseServer()


def tearDownModule():
    if server:
        server.stop(wait=True)
    recorder.wait_for_stopped_servers()
    if work:
        shutil.rmtree(work, ignore_errors=True)


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(vintrel-recorder VERSION ([0-9.]+)", cmake.read()).group(1)


def unpack(name):
    """A fresh copy of the package's files under a folder of its own."""
    root = os.path.join(work, name)
    subprocess.run(["dpkg", "-x", package, root], check=True)
    return root


def private_library(root):
    """The one place the library lies in an unpacked package."""
    found = [os.path.join(folder, LIBRARY) for folder, _, files in os.walk(root)
             if LIBRARY in files]
    assert len(found) == 1, found
    return found[0]


class Package(unittest.TestCase):
    def test_lintian_finds_no_error(self):
        self.assertIn("== lintian", packaging_output)
        errors = [line for line in packaging_output.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [])

    def test_control_data(self):
        fields = {}
        for field in ("Package", "Version", "Architecture", "Section", "Depends", "Description"):
            fields[field] = subprocess.run(["dpkg-deb", "-f", package, field], check=True,
                                           capture_output=True, text=True).stdout.strip()
        self.assertEqual(fields["Package"], "vintrel-recorder")
        self.assertEqual(fields["Version"], project_version())
        self.assertEqual(os.path.basename(package),
                         f"vintrel-recorder_{project_version()}_{fields['Architecture']}.deb")
        self.assertEqual(fields["Section"], "sound")
        # Computed from the binaries, so each library family is there.
        for library in ("libpulse0", "libavformat", "libavcodec", "libswresample", "libc6"):
            with self.subTest(depends=library):
                self.assertIn(library, fields["Depends"])
        summary, *extended = fields["Description"].splitlines()
        self.assertLessEqual(len(summary), 80)
        self.assertGreater(len(extended), 3)

    def test_files_lie_only_in_the_package_places(self):
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True,
                                 text=True).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        doc = "usr/share/doc/vintrel-recorder/"
        expected = {
            "usr/bin/vintrel-recorder": "-rwxr-xr-x",
            "usr/share/man/man1/vintrel-recorder.1.gz": "-rw-r--r--",
            doc + "README.md": "-rw-r--r--",
            doc + "copyright": "-rw-r--r--",
            doc + "changelog.gz": "-rw-r--r--",
            doc + "examples/record_meter.py": "-rwxr-xr-x",
        }
        library = [path for path in files if path.endswith("/" + LIBRARY)]
        self.assertEqual(len(library), 1, files)
        self.assertRegex(library[0], r"^usr/lib/([a-z0-9_]+-linux-gnu[a-z0-9_]*/)?vintrel-recorder/")
        self.assertEqual(files.pop(library[0]), "-rw-r--r--")
        self.assertEqual(files, expected)

    def test_the_installed_manual_page_renders_without_a_warning(self):
        root = unpack("manual")
        page = os.path.join(root, "usr", "share", "man", "man1", "vintrel-recorder.1.gz")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        self.assertIn("OUTPUT PROTOCOL", shown.stdout)
        self.assertIn("libvintrel-file-commands.so", shown.stdout)


def installed_copies():
    """(name, path of the executable) for each way the installed files can
    be laid out on a machine."""
    copies = []
    root = unpack("unpacked")
    copies.append(("unpacked with dpkg -x", os.path.join(root, "usr", "bin", "vintrel-recorder")))
    # The whole /usr tree moved under another prefix.
    moved = unpack("moved")
    os.makedirs(os.path.join(moved, "opt"))
    os.rename(os.path.join(moved, "usr"), os.path.join(moved, "opt", "vintrel"))
    copies.append(("moved to another prefix",
                   os.path.join(moved, "opt", "vintrel", "bin", "vintrel-recorder")))
    # What `ln -s /usr/bin/vintrel-recorder ~/bin/` gives.
    linked = os.path.join(work, "linked", "bin")
    os.makedirs(linked)
    os.symlink(copies[0][1], os.path.join(linked, "vintrel-recorder"))
    copies.append(("through a symbolic link", os.path.join(linked, "vintrel-recorder")))
    # The build the package came from, installed into a prefix by CMake.
    prefix = os.path.join(work, "cmake-install")
    subprocess.run(["cmake", "--install", BUILD or os.path.join(SOURCE_DIR, "build", "package"),
                    "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    copies.append(("cmake --install into a prefix",
                   os.path.join(prefix, "bin", "vintrel-recorder")))
    return copies


class InstalledCopy(unittest.TestCase):
    """The installed layout at work, away from the build folder."""

    @classmethod
    def setUpClass(cls):
        cls.copies = installed_copies()
        cls.folder = tempfile.mkdtemp(prefix="inputs-", dir=work)
        # A stereo MP3 at 44.1 kHz: convert must resample and mix it down.
        cls.mp3 = os.path.join(cls.folder, "tone.mp3")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=1.5", "-ac", "2",
                        cls.mp3], check=True)

    def run_copy(self, executable, *arguments, env=None):
        return subprocess.run([executable, *arguments], capture_output=True, text=True,
                              env=env or server.env, timeout=60)

    def test_check(self):
        for name, executable in self.copies:
            with self.subTest(copy=name):
                result = self.run_copy(executable, "check")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                line = json.loads(result.stdout)
                self.assertEqual(list(line), ["microphone", "computer", "os"])
                self.assertEqual(line["microphone"], "granted")

    def test_convert_then_encode(self):
        for n, (name, executable) in enumerate(self.copies):
            with self.subTest(copy=name):
                wav = os.path.join(self.folder, f"converted-{n}.wav")
                m4a = os.path.join(self.folder, f"encoded-{n}.m4a")
                result = self.run_copy(executable, "convert", self.mp3, wav)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                with wave.open(wav) as converted:
                    self.assertEqual((converted.getframerate(), converted.getnchannels(),
                                      converted.getsampwidth()), (16000, 1, 2))
                    self.assertAlmostEqual(converted.getnframes() / 16000, 1.5, delta=0.1)
                result = self.run_copy(executable, "encode", wav, m4a)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                probe = subprocess.run(
                    ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate",
                     "-of", "csv=p=0", m4a], capture_output=True, text=True, check=True)
                self.assertEqual(probe.stdout.strip(), "aac,16000")

    def test_a_missing_library_fails_with_one_clear_message(self):
        root = unpack("without-library")
        library = private_library(root)
        os.remove(library)
        executable = os.path.join(root, "usr", "bin", "vintrel-recorder")
        wav = recorder.tone_file(self.folder, 440, 0.5, rate=16000, name="short.wav")
        for command, output in (("encode", "out.m4a"), ("convert", "out.wav")):
            with self.subTest(command=command):
                target = os.path.join(self.folder, output)
                result = self.run_copy(executable, command, wav, target)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(
                    result.stderr,
                    f"vintrel-recorder: cannot load the file commands: {library}: "
                    "cannot open shared object file: No such file or directory\n")
                self.assertFalse(os.path.exists(target))
        # The other commands never needed it.
        result = self.run_copy(executable, "check")
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
