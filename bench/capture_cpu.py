# SPDX-License-Identifier: Apache-2.0
"""Side-by-side CPU measurements on a running private server (see
capture_cpu.sh): idle, the recorder, and the stock client, each for the same
number of seconds while five playback streams play, in ROUNDS rounds (the
server's own CPU varies by several % of a core from one stretch to the next);
the medians of the rounds are compared. The stock client is one `parec` of the
microphone and one of the output's monitor, as a plain capture of both would
be; VINTREL_BENCH_STOCK=streams makes it one `parec --monitor-stream` per
playback stream instead, as the recorder captures them; VINTREL_BENCH_STOCK=paced
keeps the two captures but asks each for 100 ms pieces, the pace at which a
recorder must take sound in to report levels ten times a second (`parec` by
default takes it in pieces of seconds). The same comparison
in user CPU alone follows: on a virtual machine the kernel's time can swing
several-fold between stretches while the work stays the same.

Beside the CPU, how often the clients wake up: the context switches
(voluntary and not) of all their threads over the stretch but its first and
last second, per second, for the recorder thread by thread."""

import os
import signal
import statistics
import subprocess
import sys
import time

kind, recorder, work, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
TICK = os.sysconf("SC_CLK_TCK")
SETTLE = 3.0  # seconds between stretches, measured by none
STOCK = os.environ.get("VINTREL_BENCH_STOCK", "plain")
# With VINTREL_BENCH_EXCLUDE=1 the recorder leaves out a process that plays
# nothing, as a parent passing its own id does: every program is then
# captured on its own instead of the output whole.
EXCLUDE = (subprocess.Popen(["sleep", "infinity"])
           if os.environ.get("VINTREL_BENCH_EXCLUDE") == "1" else None)
# With VINTREL_BENCH_COMPUTER=0 the recorder records the microphone alone:
# the least it does while it writes a file and reports levels.
COMPUTER = os.environ.get("VINTREL_BENCH_COMPUTER", "1") != "0"


def cpu_seconds(pid, user_only=False):
    """User + system (or user alone) CPU seconds of one process so far."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + (0 if user_only else int(fields[12]))) / TICK


def server_cpu(user_only=False):
    """CPU seconds of every process of the server's process group."""
    with open(os.path.join(work, "server", "pid")) as file:
        group = int(file.read())
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) == group:
                total += cpu_seconds(int(entry), user_only)
        except (OSError, ProcessLookupError):
            pass
    return total


def switches(pid):
    """Context switches so far of each thread of a process, by thread id:
    (name, count)."""
    counts = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/status") as file:
                fields = dict(line.split(":", 1) for line in file if ":" in line)
        except OSError:
            continue
        counts[task] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]) +
                        int(fields["nonvoluntary_ctxt_switches"]))
    return counts


def wakeups(pids, length):
    """Wake-ups a second of the processes' threads over `length` seconds from
    now: the total and, by thread name, each name's."""
    before = {pid: switches(pid) for pid in pids}
    time.sleep(length)
    by_name = {}
    for pid in pids:
        for task, (name, count) in switches(pid).items():
            start = before[pid].get(task, (name, 0))[1]
            by_name[name] = by_name.get(name, 0) + (count - start) / length
    return sum(by_name.values()), by_name


def run(command):
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


players = []
for frequency in (150, 220, 330, 440, 550):
    path = os.path.join(work, f"tone-{frequency}.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", path, "synth",
                    str(int(4 * rounds * seconds + 30)), "sine", str(frequency), "gain", "-26"], check=True)
    players.append(run(["paplay", "--device=speakers", path]))
time.sleep(2)

# The playback streams of the players (not the silent keepers).
streams = []
for line in subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True,
                           check=True).stdout.split("Sink Input #")[1:]:
    if "paplay" in line:
        streams.append(line.split("\n", 1)[0].strip())


def stretch(start):
    """Server CPU, the clients' own CPU and their wake-ups and steady CPU
    over one stretch of `seconds`; then the server's and the clients' user
    CPU alone."""
    # The session manager's work on the streams the last stretch closed
    # belongs to that stretch, not to this one.
    time.sleep(SETTLE)
    before, before_user = server_cpu(), server_cpu(True)
    (own, own_user), (woken, steady) = start()
    after, after_user = server_cpu(), server_cpu(True)
    return after - before, own, woken, steady, after_user - before_user, own_user


def counted_wait(pids):
    """Sleeps for the stretch, counting the wake-ups of `pids` and their CPU
    but in its first and last second (starting and stopping are not the
    steady state): the wake-ups, and the CPU as a fraction of a core."""
    time.sleep(1)
    before = sum(cpu_seconds(pid) for pid in pids)
    woken = wakeups(pids, seconds - 2)
    steady = (sum(cpu_seconds(pid) for pid in pids) - before) / (seconds - 2)
    time.sleep(1)
    return woken, steady


def idle():
    time.sleep(seconds)
    return (0.0, 0.0), ((0.0, {}), 0.0)


def recording():
    folder = os.path.join(work, "recording")
    os.makedirs(folder, exist_ok=True)
    command = [recorder, "record", "--dir", folder] + (["--computer"] if COMPUTER else [])
    if EXCLUDE:
        command += ["--exclude-pid", str(EXCLUDE.pid)]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    counted = counted_wait([process.pid])
    process.stdin.write(b"stop\n")
    process.stdin.flush()
    _, _, usage = os.wait4(process.pid, 0)
    return (usage.ru_utime + usage.ru_stime, usage.ru_utime), counted


def stock():
    clients = [run(["parec", "--device=mic", "--raw"])]
    if STOCK == "paced":
        clients = [run(["parec", "--device=mic", "--raw", "--latency-msec=100"]),
                   run(["parec", "--raw", "--device=speakers.monitor", "--latency-msec=100"])]
    elif STOCK == "streams":
        for stream in streams:
            clients.append(run(["parec", "--raw", "--device=speakers.monitor",
                                "--monitor-stream=" + stream]))
    else:
        clients.append(run(["parec", "--raw", "--device=speakers.monitor"]))
    counted = counted_wait([client.pid for client in clients])
    own = (sum(cpu_seconds(client.pid) for client in clients),
           sum(cpu_seconds(client.pid, True) for client in clients))
    for client in clients:
        client.send_signal(signal.SIGTERM)
        client.wait()
    return own, counted


measured = []
recorder_wakeups = []
stock_wakeups = []
steady = []
user = []
for _ in range(rounds):
    base, _, _, _, base_user, _ = stretch(idle)
    (recorder_server, recorder_own, recorder_woken, recorder_steady, recorder_server_user,
     recorder_own_user) = stretch(recording)
    stock_server, stock_own, stock_woken, stock_steady, stock_server_user, stock_own_user = \
        stretch(stock)
    measured.append((base, recorder_own, recorder_server - base, stock_own, stock_server - base))
    user.append((recorder_own_user + recorder_server_user - base_user,
                 stock_own_user + stock_server_user - base_user))
    recorder_wakeups.append(recorder_woken)
    stock_wakeups.append(stock_woken)
    steady.append((recorder_steady, stock_steady))
for player in players:
    player.kill()
    player.wait()
if EXCLUDE:
    EXCLUDE.kill()
    EXCLUDE.wait()

base, recorder_own, recorder_server, stock_own, stock_server = (
    statistics.median(values) for values in zip(*measured))
ours = recorder_own + recorder_server
theirs = stock_own + stock_server
print(f"{kind}: {len(streams)} playback streams, {seconds:.0f} s per stretch, median of {rounds} "
      f"round(s){', a silent process excluded' if EXCLUDE else ''} (% of one core; the server alone with the players: {100 * base / seconds:.2f} %)")
if rounds > 1:
    # The server's own swings, which every difference below carries.
    print("  the server alone with the players, round by round: " +
          " ".join(f"{100 * values[0] / seconds:.2f}" for values in measured) + " %")
print(f"  recorder{' --computer' if COMPUTER else ', microphone alone'}: {100 * recorder_own / seconds:6.2f} % own + "
      f"{100 * recorder_server / seconds:6.2f} % server = {100 * ours / seconds:6.2f} %")
stock_name = {"streams": f"parec x{len(streams) + 1}",
              "paced": "parec mic + monitor, 100 ms"}.get(STOCK, "parec mic + monitor")
print(f"  {stock_name + ':':19} {100 * stock_own / seconds:6.2f} % own + "
      f"{100 * stock_server / seconds:6.2f} % server = {100 * theirs / seconds:6.2f} %")
print(f"  ratio recorder / stock: {ours / theirs:.2f}" if theirs > 0 else "  ratio: stock added nothing")
if rounds > 1:
    ratios = [(r_own + r_server) / (s_own + s_server)
              for _, r_own, r_server, s_own, s_server in measured if s_own + s_server > 0]
    print("  ratio per round: " + " ".join(f"{ratio:.2f}" for ratio in ratios))

# On a virtual machine the kernel's time around every switch can swing
# several-fold from one stretch to the next (the hypervisor's interrupt
# enabling), with the server's work unchanged: user time alone does not.
recorder_user, stock_user = (statistics.median(values) for values in zip(*user))
print(f"  user CPU alone, clients + server over idle: recorder {100 * recorder_user / seconds:.2f} %, "
      f"{stock_name} {100 * stock_user / seconds:.2f} %" +
      (f", ratio {recorder_user / stock_user:.2f}" if stock_user > 0 else ""))
recorder_steady, stock_steady = (statistics.median(values) for values in zip(*steady))
print(f"  own CPU but the first and last second (start and stop left out): recorder "
      f"{100 * recorder_steady:.2f} %, {stock_name} {100 * stock_steady:.2f} %")
woken = statistics.median(total for total, _ in recorder_wakeups)
names = sorted({name for _, by_name in recorder_wakeups for name in by_name})
per_thread = " ".join(
    f"{name} {statistics.median(by_name.get(name, 0) for _, by_name in recorder_wakeups):.0f}"
    for name in names)
print(f"  recorder wake-ups: {woken:.0f}/s ({per_thread})")
print(f"  {stock_name} wake-ups: {statistics.median(total for total, _ in stock_wakeups):.0f}/s")
