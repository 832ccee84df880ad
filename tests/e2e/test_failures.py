# SPDX-License-Identifier: Apache-2.0
"""Start-up failures: one error line, exit status 1, and nothing left behind."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from recorder import (RecorderTest, run_to_end,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401

NO_SERVER = dict(os.environ, PULSE_SERVER="unix:/nonexistent/vintrel/native")


class FailureTest(RecorderTest):

    def test_a_folder_that_is_not_there(self):
        regular = self.path("a file")
        with open(regular, "w") as file:
            file.write("not a folder")
        cases = [
            ("missing", self.path("missing")),
            ("regular file", regular),
            ("inside a regular file", os.path.join(regular, "below")),
        ]
        for name, folder in cases:
            with self.subTest(name):
                recording, status = run_to_end(folder, NO_SERVER)
                self.assertSingleError(recording, status,
                                       message="the folder " + folder + " does not exist")
                self.assertFolderHolds(["a file"])
        # A name whose bytes are not UTF-8 (Latin-1 "café"), as the parent
        # passes it: the line stays valid UTF-8 for a strict reader.
        with self.subTest("not UTF-8"):
            folder = self.path(os.fsdecode(b"caf\xe9"))
            recording, status = run_to_end(folder, NO_SERVER)
            self.assertSingleError(
                recording, status,
                message="the folder " + self.path("caf\ufffd") + " does not exist")

    def test_no_sound_server(self):
        # The connection's own reason, not a missing microphone.
        recording, status = run_to_end(self.folder, NO_SERVER)
        self.assertSingleError(recording, status,
                               message="the microphone could not be opened: Connection refused")
        self.assertFolderHolds([])

    def test_a_sound_server_without_a_microphone(self):
        server = self.start_server()
        # Without its only real source the server falls back to a monitor,
        # which is what is played, not a microphone.
        server.remove_microphone()
        server.pactl("set-default-source", "speakers.monitor")
        recording, status = run_to_end(self.folder, server.env)
        self.assertSingleError(
            recording, status,
            message="the microphone could not be opened: there is no microphone to record from")
        self.assertFolderHolds([])

    def test_a_folder_that_cannot_be_written(self):
        server = self.start_server()
        folders = ["/sys"]
        # A read-only mount, where the kernel lets us make one.
        readonly = tempfile.mkdtemp(prefix="vintrel-e2e-readonly-")
        self.addCleanup(shutil.rmtree, readonly, True)
        mounted = subprocess.run(["mount", "--bind", "-o", "ro", readonly, readonly],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", readonly], capture_output=True)
            folders.append(readonly)
        for folder in folders:
            with self.subTest(folder):
                path = os.path.join(folder, "microphone.wav")
                recording, status = run_to_end(folder, server.env)
                self.assertSingleError(recording, status,
                                       pattern="^cannot write " + path + ": [A-Z].+$")
                self.assertFalse(os.path.exists(path))

    @unittest.skipUnless(os.getuid() == 0, "needs root to run a server as another user")
    def test_a_sound_server_that_refuses_access(self):
        server = RefusingServer()
        self.addCleanup(server.stop)
        recording, status = run_to_end(self.folder, server.env)
        self.assertSingleError(
            recording, status,
            message="Corvane may not use the microphone. Allow it in System Settings, "
                    "Privacy & Security, Microphone.")
        self.assertFolderHolds([])


class RefusingServer:
    """A sound server that takes only clients with its cookie; run as another
    user, so that our own user's credentials do not let us in either."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vintrel-e2e-refusing-")
        os.chmod(self.dir, 0o755)
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        for folder in (os.path.join(home, ".config", "pulse"), runtime):
            os.makedirs(folder)
        for folder in (home, os.path.join(home, ".config"), os.path.join(home, ".config", "pulse"),
                       runtime, self.dir):
            os.chown(folder, 65534, 65534)
        socket = os.path.join(self.dir, "native")
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "pulseaudio",
             "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
             "--log-target=file:" + os.path.join(self.dir, "log"),
             "-L", "module-native-protocol-unix auth-anonymous=0 auth-cookie-enabled=1 socket="
             + socket, "-L", "module-null-sink sink_name=speakers"],
            env=dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cookie = os.path.join(self.dir, "wrong-cookie")
        with open(cookie, "wb") as file:
            file.write(os.urandom(256))
        self.env = dict(os.environ, PULSE_SERVER="unix:" + socket, PULSE_COOKIE=cookie)
        for _ in range(100):
            if os.path.exists(socket):
                break
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, True)


if __name__ == "__main__":
    unittest.main()
