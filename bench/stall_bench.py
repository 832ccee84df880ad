# SPDX-License-Identifier: Apache-2.0
"""The rounds of bench/stall.sh: RECORDER WORK ROUNDS, with the private
server's environment set and its process id in WORK/server/pid."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

STALL = 3.0
# How long after the change has reached the server it is stopped, round by
# round: the microphone's new open takes a few milliseconds.
DELAYS = [0.001, 0.002, 0.003, 0.004, 0.006, 0.008]
LIMIT = 0.5


def one_round(recorder, work, server, delay, source):
    folder = tempfile.mkdtemp(prefix="round-", dir=work)
    process = subprocess.Popen([recorder, "record", "--dir", folder], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = []

    def read():
        for raw in process.stdout:
            lines.append((time.monotonic(), raw.decode("utf-8", "replace")))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(1.0)
    change = subprocess.Popen(["pactl", "set-default-source", source])
    while change.poll() is None:
        time.sleep(0.0002)
    time.sleep(delay)
    os.killpg(server, signal.SIGSTOP)
    stalled = time.monotonic()
    time.sleep(STALL)
    os.killpg(server, signal.SIGCONT)
    time.sleep(1.5)
    process.stdin.write(b"stop\n")
    process.stdin.flush()
    process.wait(timeout=20)
    reader.join(timeout=5)
    levels = [at for at, line in lines if '"event":"level"' in line]
    pause = max((b - a for a, b in zip(levels, levels[1:]) if b > stalled - 0.2), default=0.0)
    caught = any('"event":"error"' in line and "Timeout" in line for at, line in lines)
    return pause, caught


def main():
    recorder, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(os.path.join(work, "server", "pid")) as file:
        server = int(file.read())
    subprocess.run(["pactl", "load-module", "module-remap-source", "master=micfeed.monitor",
                    "source_name=mic2"], check=True, capture_output=True)
    pauses = []
    caught_pauses = []
    for number in range(rounds):
        delay = DELAYS[number % len(DELAYS)]
        pause, caught = one_round(recorder, work, server, delay, "mic2" if number % 2 == 0 else "mic")
        pauses.append(pause)
        if caught:
            caught_pauses.append(pause)
        print(f"round {number}: stopped {delay * 1000:.0f} ms after the change, longest pause "
              f"between level lines {pause * 1000:.0f} ms{', the open was caught' if caught else ''}")
    print(f"longest pause {max(pauses) * 1000:.0f} ms; "
          f"{len(caught_pauses)} of {rounds} rounds caught an open"
          + (f", their longest pause {max(caught_pauses) * 1000:.0f} ms" if caught_pauses else ""))
    return 1 if any(pause > LIMIT for pause in caught_pauses) else 0


if __name__ == "__main__":
    sys.exit(main())
