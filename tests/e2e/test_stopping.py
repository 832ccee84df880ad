# SPDX-License-Identifier: Apache-2.0
"""Every way a parent can end a recording, and the lines that must not end it."""

import signal
import subprocess
import time
import unittest

from recorder import (Recording, RecorderTest,
                      wait_for_stopped_servers as tearDownModule)  # noqa: F401


def write(text):
    return lambda recording: recording.write(text)


def send(number):
    return lambda recording: recording.signal(number)


def both(*actions):
    def act(recording):
        for action in actions:
            action(recording)
    return act


STOPS = [
    ("stop", write("stop\n")),
    ("leading spaces, trailing tab", write("  stop\t\n")),
    ("carriage return and line feed", write("stop\r\n")),
    ("no-break space", write("\u00a0stop\u2003\n")),
    ("after other lines", write("hello\n\nstop\n")),
    ("end of input", lambda recording: recording.close_input()),
    ("SIGINT", send(signal.SIGINT)),
    ("SIGTERM", send(signal.SIGTERM)),
    ("SIGHUP", send(signal.SIGHUP)),
    # A second request while the first is handled does nothing more.
    ("stop twice and a signal", both(write("stop\nstop\n"), send(signal.SIGTERM))),
    ("two signals", both(send(signal.SIGINT), send(signal.SIGHUP))),
]

NOT_STOPS = [
    ("capitals", "STOP\n"),
    ("another word after it", "stop now\n"),
    ("empty line", "\n"),
    ("a stop without its line end yet", "stop"),
]


class StoppingTest(RecorderTest):

    def test_each_way_to_stop_stops_once(self):
        server = self.start_server()
        for name, action in STOPS:
            with self.subTest(name):
                self.new_folder()
                recording = Recording(self.folder, server.env)
                # Once a level line came, the handlers are in place.
                self.assertIsNotNone(recording.wait_for("level"), recording.events)
                action(recording)
                status = recording.finish()
                self.assertStoppedCleanly(recording, status, ["microphone.wav"])

    def test_other_lines_do_not_stop(self):
        server = self.start_server()
        for name, text in NOT_STOPS:
            with self.subTest(name):
                self.new_folder()
                recording = Recording(self.folder, server.env)
                self.assertIsNotNone(recording.wait_for("level"))
                recording.write(text)
                time.sleep(0.5)
                self.assertIsNone(recording.process.poll())
                self.assertNotIn("stopped", recording.kinds())
                recording.write("\nstop\n")
                status = recording.finish()
                self.assertStoppedCleanly(recording, status, ["microphone.wav"])

    def test_input_ended_from_the_start(self):
        server = self.start_server()
        recording = Recording(self.folder, server.env, stdin=subprocess.DEVNULL)
        status = recording.finish()
        self.assertStoppedCleanly(recording, status, ["microphone.wav"])


if __name__ == "__main__":
    unittest.main()
