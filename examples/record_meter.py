#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A small parent application for vintrel-recorder: it starts a recording,
shows a live level meter for the microphone and the computer's audio, and
stops the recording when you press Enter (or Ctrl-C).

    examples/record_meter.py [--computer] [--exclude-pid PID] [--recorder PATH] FOLDER

Only the Python standard library is used.
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import threading

METER_WIDTH = 24
FLOOR_DB = -60.0


def default_recorder():
    here = os.path.dirname(os.path.abspath(__file__))
    for build in ("release", "try", "record"):
        candidate = os.path.join(here, "..", "build", build, "src", "cli", "vintrel-recorder")
        if os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return shutil.which("vintrel-recorder") or "vintrel-recorder"


def meter(level):
    """A bar for an RMS level on a decibel scale from -60 dBFS to 0."""
    db = 20.0 * math.log10(level) if level > 0 else FLOOR_DB
    filled = round(METER_WIDTH * (max(db, FLOOR_DB) - FLOOR_DB) / -FLOOR_DB)
    return "#" * filled + "." * (METER_WIDTH - filled) + f" {max(db, FLOOR_DB):6.1f} dB"


class Recorder:
    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.started = threading.Event()
        self.ended = threading.Event()
        self.stopped = None
        self.errors = []
        self.interactive = sys.stdout.isatty()
        threading.Thread(target=self.read_events, daemon=True).start()

    def read_events(self):
        # One JSON object per line, in the order the recorder wrote them.
        for raw in self.process.stdout:
            event = json.loads(raw)
            kind = event.get("event")
            if kind == "started":
                self.started.set()
                print(f"recording (press Enter to stop); sample 0 is at {event['at']} ms")
            elif kind == "level":
                line = (f"mic {meter(event['microphone'])}   "
                        f"computer {meter(event['computer'])}")
                print("\r" + line if self.interactive else line, end="" if self.interactive else "\n",
                      flush=True)
            elif kind == "error":
                self.errors.append(event["message"])
                print(("\n" if self.interactive else "") + "error: " + event["message"], flush=True)
            elif kind == "stopped":
                self.stopped = event
        self.started.set()
        self.ended.set()

    def stop(self):
        # "stop" on its own line ends the recording; closing standard input
        # would do the same.
        try:
            self.process.stdin.write(b"stop\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--computer", action="store_true", help="record the computer's audio too")
    parser.add_argument("--exclude-pid", type=int, help="leave out this process tree's sound")
    parser.add_argument("--recorder", default=default_recorder())
    options = parser.parse_args()

    command = [options.recorder, "record", "--dir", options.folder]
    if options.computer:
        command.append("--computer")
    if options.exclude_pid is not None:
        command += ["--exclude-pid", str(options.exclude_pid)]
    recorder = Recorder(command)

    recorder.started.wait()
    if not recorder.ended.is_set():
        try:
            # Enter stops; so does the end of our own input.
            threading.Thread(target=lambda: (sys.stdin.readline(), recorder.stop()),
                             daemon=True).start()
            recorder.ended.wait()
        except KeyboardInterrupt:
            recorder.stop()
            recorder.ended.wait()
    status = recorder.process.wait()
    if recorder.interactive:
        print()
    if status != 0 or recorder.stopped is None:
        print(f"the recorder ended with status {status}", file=sys.stderr)
        return 1
    print(f"stopped after {recorder.stopped['length'] / 1000:.3f} s; files in {options.folder}:")
    for name in ("microphone.wav", "computer.wav"):
        path = os.path.join(options.folder, name)
        if os.path.exists(path):
            print(f"  {name}  {os.path.getsize(path)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
