# SPDX-License-Identifier: Apache-2.0
"""Drives bench/echo.sh on one private sound server (already started, its
PULSE_SERVER in the environment) and prints one table row per canceller.

    echo_bench.py RECORDER CANCELLERS WORK DELAY

Three passes over the same rig (tests/e2e/echo_rig.py):
  1. the recorder with --cancel-echo, and beside it a second one without the
     option but with --computer (the microphone as it is, and what the
     speakers played on the same timeline), both at once;
  2. the recorder's canceller, WebRTC's in its place and speexdsp alone,
     run by CANCELLERS (bench/EchoCancellers.cpp) offline over the
     microphone and the speakers' monitor as the server gave them during
     that pass (parecord),
     once as they are and once with the near end turned upside down, which
     gives their exact double-talk figure (DT+-);
  3. the server's own module-echo-cancel (aec_method=webrtc) between the
     microphone and the speakers, the far end played into its output.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import echo_rig  # noqa: E402

# The echo path's delay grows by this much before the rig's last part.
JUMP = 0.05
# The cancellers run offline (bench/EchoCancellers.cpp): the recorder's,
# WebRTC's in its place, and speexdsp's filter and preprocessor alone.
OFFLINE = ("recorder", "webrtc", "speex")
GOALS = {"echo": 30.0, "near": 1.0, "double": 15.0, "jump": 25.0, "cpu": 3.0}
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def server_pids():
    """Every process of the private server's process group."""
    pgid = int(open(os.path.join(os.environ["VINTREL_SERVER_DIR"], "pid")).read())
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getpgid(int(entry)) == pgid:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class Recorder:
    def __init__(self, recorder, folder, *options):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.process = subprocess.Popen([recorder, "record", "--dir", folder, *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = []
        self.started = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            text = line.decode()
            if '"level"' not in text:
                self.lines.append(text.strip())
            if '"started"' in text:
                self.started.set()

    def stop(self):
        cpu = cpu_seconds([self.process.pid])
        self.process.stdin.write(b"stop\n")
        self.process.stdin.flush()
        self.process.wait(timeout=20)
        self.reader.join(timeout=5)
        errors = [line for line in self.lines if '"error"' in line]
        if errors:
            print("  " + os.path.basename(self.folder) + ": " + " ".join(errors), file=sys.stderr)
        return cpu


def stream_recorders(folder):
    os.makedirs(folder, exist_ok=True)
    return [subprocess.Popen(["parecord", "--device=" + device, "--rate=16000", "--channels=1",
                              "--format=s16le", "--file-format=wav",
                              os.path.join(folder, name + ".wav")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for device, name in (("mic", "microphone"), ("speakers.monitor", "computer"))]


def align_streams(rig, folder):
    """Cuts the starts of the two captures in `folder`, begun a little
    apart, so that they start at one moment of the rig: the near end's start
    in the microphone and the far end's in the speakers' sound (the rig
    plays both from its time 0, its own players a few milliseconds apart)."""
    paths = {name: os.path.join(folder, name + ".wav") for name in ("microphone", "computer")}
    signals = {name: echo_rig.read(path) for name, path in paths.items()}
    starts = {"microphone": echo_rig.offset(signals["microphone"], echo_rig.read(rig.near)),
              "computer": echo_rig.offset(signals["computer"], echo_rig.read(rig.far))}
    lead = min(starts.values())
    for name, path in paths.items():
        echo_rig.write(path, signals[name][starts[name] - lead:])


def recorder_pass(recorder, rig, work):
    players = echo_rig.Players(rig, os.environ)
    # Both record the computer's sound, so that the difference in CPU is
    # the option's; the second's two files feed the offline cancellers.
    options = ["--computer", "--exclude-pid", str(players.feed)]
    cleaned = Recorder(recorder, os.path.join(work, "cleaned"), "--cancel-echo", *options)
    plain = Recorder(recorder, os.path.join(work, "plain"), *options)
    # The microphone and what the speakers play as the server hands them
    # over, each on its own, for the offline cancellers: the recorder's
    # files are pulled onto the host clock a frame at a time, which the
    # recorder's canceller follows but one run over its files cannot.
    streams = stream_recorders(os.path.join(work, "streams"))
    cleaned.started.wait(10)
    plain.started.wait(10)
    time.sleep(0.5)
    begin = time.monotonic()
    before = cpu_seconds([cleaned.process.pid]), cpu_seconds([plain.process.pid])
    players.play(rig.seconds + 10)
    players.kill()
    time.sleep(0.5)
    elapsed = time.monotonic() - begin
    used = cleaned.stop() - before[0], plain.stop() - before[1]
    for process in streams:
        process.terminate()
        process.wait()
    added = 100.0 * (used[0] - used[1]) / elapsed
    return added


def module_pass(rig, work):
    pids = server_pids()
    players = echo_rig.Players(rig, os.environ, "echo_output")
    module = subprocess.run(
        ["pactl", "load-module", "module-echo-cancel", "aec_method=webrtc", "source_master=mic",
         "sink_master=speakers", "source_name=echo_cancelled", "sink_name=echo_output"],
        check=True, capture_output=True, text=True).stdout.strip()
    time.sleep(1.0)
    paths = {name: os.path.join(work, name + ".wav") for name in ("module", "module-raw")}
    recorders = [subprocess.Popen(["parecord", "--device=" + device, "--rate=16000",
                                   "--channels=1", "--format=s16le", "--file-format=wav", path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for device, path in (("echo_cancelled", paths["module"]),
                                      ("mic", paths["module-raw"]))]
    time.sleep(0.5)
    begin = time.monotonic()
    before = cpu_seconds(server_pids())
    players.play(rig.seconds + 10)
    time.sleep(0.5)
    used = cpu_seconds(server_pids()) - before
    elapsed = time.monotonic() - begin
    for process in recorders:
        process.terminate()
        process.wait()
    subprocess.run(["pactl", "unload-module", module], check=True)
    return paths, used, elapsed, pids


def idle_server_cpu(seconds):
    before = cpu_seconds(server_pids())
    time.sleep(seconds)
    return cpu_seconds(server_pids()) - before


def row(name, figures, cpu):
    def cell(key, unit=""):
        value = figures.get(key)
        return "       -" if value is None else f"{value:8.1f}"
    return (f"{name:<26}{cell('echo')}{cell('near')}{cell('double')}{cell('double exact')}"
            f"{cell('jump')}{cpu:8.2f}")


def main():
    recorder, cancellers, work, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    rig = echo_rig.render(os.path.join(work, "rig"), delay=delay, jump=JUMP)
    added = recorder_pass(recorder, rig, work)
    raw = echo_rig.read(os.path.join(work, "plain", "microphone.wav"))
    results = [("recorder --cancel-echo",
                echo_rig.measure(rig, raw, echo_rig.read(os.path.join(work, "cleaned",
                                                                      "microphone.wav"))),
                added)]
    # The offline cancellers run twice over the server's streams: over the
    # microphone as it came and over it with the near end turned upside
    # down, which gives the near end and the echo each canceller leaves in
    # double talk apart.
    streams = os.path.join(work, "streams")
    align_streams(rig, streams)
    heard = echo_rig.read(os.path.join(streams, "microphone.wav"))
    echo_rig.write(os.path.join(streams, "microphone-inverted.wav"),
                   echo_rig.inverted(heard, echo_rig.read(rig.near)))
    costs = {}
    for suffix, microphone in (("", "microphone.wav"), ("-inverted", "microphone-inverted.wav")):
        offline = subprocess.run(
            [cancellers, os.path.join(streams, microphone), os.path.join(streams, "computer.wav"),
             *(os.path.join(work, f"{name}{suffix}.wav") for name in OFFLINE)],
            check=True, capture_output=True, text=True).stdout
        costs = costs or dict(line.split() for line in offline.splitlines())
    # The echo path in each part, as the server's streams and as the files
    # recorded without the option have it. Only the rig's jump moves it: a
    # loaded machine can stall one of the rig's players (then the figures
    # after it are not the cancellers'), and the recorder can place one file
    # off the other.
    expected = {"far": 0.0, "double": 0.0, "jump": JUMP}
    for what, microphone, played, fault in (
            ("the server's streams (the rig's own)", heard,
             echo_rig.read(os.path.join(streams, "computer.wav")),
             "the rig's players moved {} ms against each other: run it again"),
            ("the recording without the option", raw,
             echo_rig.read(os.path.join(work, "plain", "computer.wav")),
             "computer.wav moved {} ms against microphone.wav")):
        delays = dict(echo_rig.echo_delays(rig, microphone, played))
        print(f"echo path in {what}: " + ", ".join(
            f"{name} {1000 * lag:.0f} ms" for name, lag in delays.items()))
        moved = max(abs(delays[name] - delays["far"] - expected[name]) for name in delays)
        if moved > 0.005:
            print("  " + fault.format(round(1000 * moved)), file=sys.stderr)
    for name in OFFLINE:
        cleaned = echo_rig.read(os.path.join(work, name + ".wav"))
        figures = echo_rig.measure(rig, heard, cleaned)
        figures["double exact"] = echo_rig.double_exact(
            rig, heard, cleaned, echo_rig.read(os.path.join(work, name + "-inverted.wav")))
        results.append((f"offline {name}", figures, 100.0 * float(costs[name])))
    idle = idle_server_cpu(rig.seconds)
    paths, used, elapsed, _ = module_pass(rig, work)
    module_figures = echo_rig.measure(rig, echo_rig.read(paths["module-raw"]),
                                      echo_rig.read(paths["module"]))
    results.append(("module-echo-cancel webrtc", module_figures,
                    100.0 * (used / elapsed - idle / rig.seconds)))
    print(f"{'':<26}{'echo dB':>8}{'near dB':>8}{'DT dB':>8}{'DT+- dB':>8}{'jump dB':>8}"
          f"{'CPU %':>8}")
    for name, figures, cpu in results:
        print(row(name, figures, cpu))
    print(f"{'goal':<26}{'>=30':>8}{'+-1':>8}{'>=15':>8}{'>=15':>8}{'>=25':>8}{'<=3':>8}")


if __name__ == "__main__":
    main()
