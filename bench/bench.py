#!/usr/bin/env python3
"""The helper's benchmarks, on both builds in one run, printed as one table.

bench/run builds what this needs and then runs it; see bench/README.md for what each figure
means. Every figure is a ratio or a distribution taken in this one run, on this machine, at
this time: nothing here passes or fails on time, the table only says which targets the figures
meet.

The programs under test come from build/native/bin and build/win32/bin; the launcher
(bench_launch) runs natively. The Windows build runs under Wine in its own prefix,
build/bench-wineprefix. Everything a run leaves is under build/bench/.

With --against, the helper and the converter of an earlier commit, which bench/run builds in a
folder of its own under build/, run in alternating rounds with this work tree's, and the table
sets each figure of the two side by side (against_table).
"""

import argparse
import csv
import datetime
import fcntl
import os
import random
import re
import select
import struct
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import termios
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "bench")
WINE_PREFIX = os.path.join(ROOT, "build", "bench-wineprefix")
# Windows programs run under the Wine loader that this host can start, which scripts/windows-host
# names (bench/run passes it on), with the environment that the project's Wine wrapper gives
# them. Not through the wrapper itself: its shell and its check of the host take 100 ms and more
# before every program, which a start of the converter from inside Wine does not pay, and which
# would hide the helper's own start. Wine's tools (reg, the version) go through the wrapper.
WINE = os.path.join(ROOT, "scripts", "wine")
WINE_LOADER = os.environ.get("TW_WINE_LOADER") or WINE
# Other work goes on in the build trees while the bench runs, and a program relinked halfway
# would spoil the comparison: every program is copied once, at the start, and run from there.
LAUNCH = os.path.join(WORK, "bench_launch")

# What the converter does in each session. The flood's messages alternate between progress and
# operation lines (converter/README.md, "flood").
FLOOD_MESSAGES = 100000
# The flood of lines with a percentage each: every message an operation and its progress, sent
# as fast as they go (a pace no pipe keeps up with), each line this many characters long.
SEND_MESSAGES, SEND_PER_SECOND, SEND_LINE = 100000, 100000000, 40
RATE_MESSAGES, RATE_PER_SECOND = 4000, 200  # 20 s
# The heavy profile: 200-character lines, each with its progress, ten times the pace.
HEAVY_MESSAGES, HEAVY_PER_SECOND, HEAVY_LINE = 40000, 2000, 200  # 20 s
# Rounds of each of the two, every round the helper and the bare reader once.
PACED_ROUNDS = 3
IDLE_MILLISECONDS = 10000
# Lone messages: each after a pause longer than a frame, so that each comes after a quiet spell.
LONE_MESSAGES = 30
LONE_PAUSES_MS = (100, 400)

# Every figure of every round, for the CSV beside the table: one row per round (and per mode of
# a measurement that runs several programs each round).
CSV_COLUMNS = ["build", "measurement", "round", "mode", "figure", "value", "unit"]
ROUND_ROWS = []


def record_round(build, measurement, round_number, mode, figure, value, unit):
    # Against an earlier commit, a measurement runs once in each of the alternating rounds with
    # rounds of its own inside: the row's round is then "<alternating round>.<its own round>".
    if build.round is not None:
        round_number = f"{build.round}.{round_number}"
    ROUND_ROWS.append([build.label, measurement, round_number, mode, figure, f"{value:.6g}", unit])


def log(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, share):
    """The nearest-rank percentile: the smallest value with at least that share at or below it."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, -(-int(share * 1000) * len(ordered) // 1000))
    return ordered[min(rank, len(ordered)) - 1]


class Build:
    """One build under test: where its programs are and how they are started."""

    def __init__(self, name, plan, tree=None, commit=None, label=None):
        """tree: the source tree of an earlier commit, built with the same presets, whose helper
        and converter are run instead of this work tree's (the bare reader and the empty
        program stay the bench's own, the same programs on both sides); commit names it.
        label: how the progress and the CSV name the build, when not by its name alone."""
        self.name = name
        self.plan = plan
        self.wine = name in ("win32", "win64")
        suffix = ".exe" if self.wine else ""
        self.built = os.path.join(ROOT, "build", name, "bin")
        self.under_test = os.path.join(tree or ROOT, "build", name, "bin")
        # Where the progress, the errors and the CSV name the build.
        self.label = label or (f"{name} {commit}" if commit else name)
        # The alternating round that runs now, when there are such (record_round).
        self.round = None
        self.dir = os.path.join(WORK, f"{name}-{commit}" if commit else name)
        self.home = os.path.join(self.dir, "home")
        bin_dir = os.path.join(self.dir, "bin")
        self.helper = os.path.join(bin_dir, "Tavrenwick_Cons" + suffix)
        self.bare = os.path.join(bin_dir, "bench_bare_reader" + suffix)
        self.empty = os.path.join(bin_dir, "bench_empty" + suffix)
        self.converter_program = os.path.join(self.home, "Tavrenwick" + suffix)
        self.runs = 0

    def program_path(self, unix_path):
        """A path as the build's programs name it: Wine's drive Z: is the root."""
        return "Z:" + unix_path.replace("/", "\\") if self.wine else unix_path

    def command(self, program, arguments):
        return ([WINE_LOADER] if self.wine else []) + [program] + arguments

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TAVRENWICK_", "WINE", "TMUX"))
               and k not in ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
        env["TAVRENWICK_TIMES"] = "1"
        if self.wine:
            env["WINEPREFIX"] = WINE_PREFIX
            env["WINEDEBUG"] = "-all"
            # No browser or runtime engine is to be offered when the prefix is made.
            env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
            # As scripts/wine: without a 32-bit loader, Wine is told that the 64-bit one starts
            # every process, and which server goes with it.
            if self.name == "win64" and os.environ.get("TW_WINE_LOADER"):
                env["WINELOADER"] = os.environ["TW_WINE_LOADER"]
                env["WINESERVER"] = os.environ["TW_WINESERVER"]
        else:
            env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        return env

    def prepare(self, sessions):
        """A converter home of the bench's own, with its sessions, named in the settings."""
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.home, "sessions"))
        os.makedirs(os.path.dirname(self.helper))
        for program in (self.bare, self.empty):
            shutil.copy2(os.path.join(self.built, os.path.basename(program)), program)
        for program in (self.helper, self.converter_program):
            shutil.copy2(os.path.join(self.under_test, os.path.basename(program)), program)
        for name, script in sessions.items():
            with open(os.path.join(self.home, "sessions", name + ".tws"), "w") as f:
                f.write(script)
        if self.wine:
            self.select()
        else:
            config = os.path.join(self.dir, "config", "Corvantic")
            os.makedirs(config)
            with open(os.path.join(config, "HKCU.reg"), "w") as f:
                f.write("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\n"
                        f"\"HomeDir\"=\"{self.home}/\"\n")

    def select(self):
        """Under Wine the settings are the bench prefix's registry, one for every build that
        runs there: the home named in it is this build's from now on. Natively each build has
        settings of its own."""
        if self.wine:
            home = self.program_path(self.home) + "\\"
            subprocess.run([WINE, "reg", "add", r"HKCU\Software\Corvantic\Quellmarsh\Common",
                            "/v", "HomeDir", "/t", "REG_SZ", "/d", home, "/f"],
                           env=self.environment(), check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def new_run_dir(self, label):
        self.runs += 1
        path = os.path.join(self.dir, "runs", f"{self.runs:03d}-{label}")
        os.makedirs(path)
        return path


def read_pairs(path):
    """'key value' lines; a key seen more than once keeps its last value."""
    pairs = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                pairs[key] = value
    except FileNotFoundError:
        pass
    return pairs


def read_times(path):
    """The converter's 'time <event> <ns>' lines: event to a list of nanoseconds."""
    times = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "time":
                    times.setdefault(parts[1], []).append(int(parts[2]))
    except FileNotFoundError:
        pass
    return times


class Tmux:
    """A tmux server of the bench's own, one window of 80 columns by 30 rows."""

    count = 0

    def __init__(self, script, env):
        Tmux.count += 1
        self.socket = f"tw-bench-{os.getpid()}-{Tmux.count}"
        env = {k: v for k, v in env.items() if not k.startswith("TMUX")}
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-s", "bench", "-x", "80", "-y", "30", "/bin/bash", script],
                       env=env, check=True)

    def press_ctrl_c(self):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "-t", "bench", "C-c"], check=False)

    def close(self):
        # The server is ours alone; it is gone already when the pane's program has ended. A
        # server that ends with its last pane leaves its socket file behind; that goes too.
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        path = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}",
                            self.socket)
        try:
            os.unlink(path)
        except OSError:
            pass


def shell_script(path, env, body):
    lines = ["#!/bin/bash"]
    lines += [f"export {k}={shlex.quote(v)}" for k, v in sorted(env.items())]
    lines += body
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def wait_for(predicate, limit, step=0.02):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def run_once(build, program, arguments, terminal, label, limit, extra_env=None):
    """One run of a program under the launcher: with its output to /dev/null, or in a tmux
    pane. Gives the launcher's result and the converter's time stamps. extra_env: variables
    set for this run only."""
    run_dir = build.new_run_dir(label)
    record = os.path.join(run_dir, "record.txt")
    ready = os.path.join(run_dir, "ready.txt")
    result = os.path.join(run_dir, "result.txt")
    env = build.environment()
    env.update(extra_env or {})
    env["TAVRENWICK_RECORD"] = build.program_path(record)
    env["TAVRENWICK_READY"] = build.program_path(ready)
    command = [LAUNCH, "--result", result, "--ready", ready]
    if not terminal:
        command += ["--stdout", "/dev/null"]
    command += ["--"] + build.command(program, arguments)
    stderr_path = os.path.join(run_dir, "stderr.txt")
    if terminal:
        script = os.path.join(run_dir, "run.sh")
        shell_script(script, env, [
            f"cd {shlex.quote(run_dir)} || exit 1",
            "exec " + " ".join(shlex.quote(c) for c in command) + " 2>" + shlex.quote(stderr_path)])
        pane = Tmux(script, env)
        try:
            finished = wait_for(lambda: os.path.exists(result), limit)
        finally:
            pane.close()
    else:
        with open(stderr_path, "w") as err:
            try:
                subprocess.run(command, env=env, cwd=run_dir, stdin=subprocess.DEVNULL,
                               stderr=err, timeout=limit)
                finished = True
            except subprocess.TimeoutExpired:
                finished = False
    if not finished:
        raise RuntimeError(f"{build.label} {label}: no result within {limit} s ({run_dir})")
    outcome = {k: int(v) for k, v in read_pairs(result).items()}
    outcome["times"] = read_times(record)
    outcome["dir"] = run_dir
    return outcome


def session(name):
    return ["/Session:" + name]


# The control sequences a terminal takes without showing anything: CSI (ESC [ ... final byte),
# OSC (ESC ] ... BEL, or ESC and a backslash), and ESC with one more character.
CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[^\[\]]")


def run_on_pty(build, program, arguments, label, limit):
    """One run of a program whose standard input and output are a pseudo-terminal that the
    bench holds: the program (under Wine, Wine's console) sees a terminal of 80 columns by 30
    rows, and the bench reads everything it draws, taking the wall clock as each read returns.
    Gives the pieces as (nanoseconds, bytes) and the converter's time stamps."""
    run_dir = build.new_run_dir(label)
    record = os.path.join(run_dir, "record.txt")
    env = build.environment()
    env["TAVRENWICK_RECORD"] = build.program_path(record)
    env["TERM"] = "xterm"
    master, slave = os.openpty()
    pieces = []
    try:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 80, 0, 0))

        def take_terminal():
            # A session of its own with the pty as its controlling terminal, as a shell's
            # program in a terminal window has.
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        with open(os.path.join(run_dir, "stderr.txt"), "w") as err:
            process = subprocess.Popen(build.command(program, arguments), env=env, cwd=run_dir,
                                       stdin=slave, stdout=slave, stderr=err,
                                       preexec_fn=take_terminal)
        os.close(slave)
        slave = -1
        poller = select.poll()
        poller.register(master, select.POLLIN)
        deadline = time.monotonic() + limit
        while True:
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise RuntimeError(f"{build.label} {label}: no end within {limit} s ({run_dir})")
            # Once the program has ended, what it drew last is read and then the pty is done.
            ended = process.poll() is not None
            if not poller.poll(100 if ended else 500):
                if ended:
                    break
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: no one holds the terminal any more
                break
            arrived = time.time_ns()
            if not data:
                break
            pieces.append((arrived, data))
        process.wait()
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    with open(os.path.join(run_dir, "terminal.bin"), "wb") as f:
        f.write(b"".join(data for _, data in pieces))
    return pieces, read_times(record), run_dir


def shown_text(pieces):
    """What the pieces show, control sequences left out, and for each of its bytes the moment
    the piece that brought it arrived."""
    raw = b"".join(data for _, data in pieces)
    moments = []
    for arrived, data in pieces:
        moments.extend([arrived] * len(data))
    text = bytearray()
    shown_moments = []
    position = 0
    for match in CONTROL_SEQUENCE.finditer(raw):
        text += raw[position:match.start()]
        shown_moments += moments[position:match.start()]
        position = match.end()
    text += raw[position:]
    shown_moments += moments[position:]
    return bytes(text), shown_moments


# ------------------------------------------------------------------------------------------
# The measurements. Each takes a build and gives a dict of figures.

def measure_drain(build):
    """The converter floods; its own stamps time the flood from the first write to the last.

    A native flood is over in a fraction of a second, so one slow moment of the shared machine
    moves one run a lot. The runs go round by round, every mode once a round, and each ratio is
    taken within its round (the helper in the terminal against the helper redirected and the
    bare reader run just after it); the table gives the median of those ratios and their
    range."""
    modes = [("helper-terminal", build.helper, True),
             ("helper-redirected", build.helper, False),
             ("bare", build.bare, False)]
    rates = {mode: [] for mode, _, _ in modes}
    ratios = {"helper-terminal": [], "helper-redirected": [], "terminal-to-redirected": []}
    for round_number in range(build.plan["drain_rounds"]):
        this_round = {}
        for mode, program, terminal in modes:
            if terminal and round_number >= build.plan["drain_terminal_rounds"]:
                continue
            out = run_once(build, program, session("Bench Flood"), terminal, "drain-" + mode,
                           build.plan["drain_limit"])
            t = out["times"]
            if "flood-begin" not in t or "flood-end" not in t:
                raise RuntimeError(f"{build.label} drain {mode}: no flood stamps in {out['dir']}")
            seconds = (t["flood-end"][0] - t["flood-begin"][0]) / 1e9
            this_round[mode] = FLOOD_MESSAGES / seconds
            rates[mode].append(this_round[mode])
            record_round(build, "drain", round_number + 1, mode, "rate", this_round[mode], "msg/s")
            log(f"  {build.label} drain {round_number + 1}: {mode:18} "
                f"{FLOOD_MESSAGES / seconds:12,.0f} msg/s ({seconds:.2f} s)")
        for mode in ("helper-terminal", "helper-redirected"):
            if mode in this_round:
                ratios[mode].append(this_round[mode] / this_round["bare"])
                record_round(build, "drain", round_number + 1, mode, "ratio-to-bare",
                             ratios[mode][-1], "")
        # What the terminal costs the helper: the same helper, the same round, output redirected.
        if "helper-terminal" in this_round:
            ratios["terminal-to-redirected"].append(
                this_round["helper-terminal"] / this_round["helper-redirected"])
            record_round(build, "drain", round_number + 1, "helper-terminal",
                         "ratio-to-redirected", ratios["terminal-to-redirected"][-1], "")
    figures = {f"drain_{mode}": median(values) for mode, values in rates.items()}
    figures["drain_rounds"] = build.plan["drain_rounds"]
    figures["drain_terminal_rounds"] = build.plan["drain_terminal_rounds"]
    for key, mode in (("drain_terminal_ratio", "helper-terminal"),
                      ("drain_redirected_ratio", "helper-redirected"),
                      ("drain_terminal_to_redirected", "terminal-to-redirected")):
        figures[key] = median(ratios[mode])
        figures[key + "_range"] = (min(ratios[mode]), max(ratios[mode]))
    return figures


def measure_send(build):
    """The converter sends operations with a percentage each as fast as they go; its own
    stamps time the send from the first write to the last. Round by round, the helper in the
    terminal and then redirected, and the ratio of the two send times taken within its round:
    how much longer a converter takes to send its flood when the helper shows it on a terminal.
    The table gives the median of the ratios and their range."""
    modes = [("helper-terminal", True), ("helper-redirected", False)]
    times = {mode: [] for mode, _ in modes}
    ratios = []
    for round_number in range(build.plan["drain_terminal_rounds"]):
        this_round = {}
        for mode, terminal in modes:
            out = run_once(build, build.helper, session("Bench Send"), terminal, "send-" + mode,
                           build.plan["drain_limit"])
            t = out["times"]
            if "rate-begin" not in t or "rate-end" not in t:
                raise RuntimeError(f"{build.label} send {mode}: no send stamps in {out['dir']}")
            this_round[mode] = (t["rate-end"][0] - t["rate-begin"][0]) / 1e9
            times[mode].append(this_round[mode])
            record_round(build, "send", round_number + 1, mode, "send-time", this_round[mode], "s")
            log(f"  {build.label} send {round_number + 1}: {mode:18} {this_round[mode]:.3f} s")
        ratios.append(this_round["helper-terminal"] / this_round["helper-redirected"])
        record_round(build, "send", round_number + 1, "helper-terminal", "ratio-to-redirected",
                     ratios[-1], "")
    figures = {f"send_{mode}": median(values) for mode, values in times.items()}
    figures["send_rounds"] = build.plan["drain_terminal_rounds"]
    figures["send_terminal_to_redirected"] = median(ratios)
    figures["send_terminal_to_redirected_range"] = (min(ratios), max(ratios))
    return figures


def cpu_while_running(out):
    """A run's CPU seconds from the converter's ready to the program's end, and their share of
    that span: what a paced session costs, start-up left out."""
    cpu = (out["cpu-exit"] - out["cpu-ready"]) / 1e9
    return cpu, cpu / ((out["exit"] - out["ready"]) / 1e9)


def measure_paced(build, measurement, session_name, prefix, limit):
    """A session at the converter's own pace, helper and bare reader each in a terminal, round
    by round: wall times, CPU shares from the converter's ready to the end, peak memory.

    At these paces the readers' CPU is a share of a core of a few per cent or less, and what a
    wake-up costs moves with whatever else the shared machine does, by half from one half
    minute to the next. So each round runs both readers, in turns (the helper first in odd
    rounds, the bare reader first in even ones), each ratio is taken within its round, and the
    table gives the median of the rounds' ratios and their range."""
    values = {key: [] for key in ("wall_helper", "wall_bare", "wall_ratio", "cpu_share",
                                  "bare_cpu_share", "cpu_ratio", "cpu_seconds_ratio")}
    peaks = {"helper": 0.0, "bare": 0.0}
    modes = [("helper", build.helper), ("bare", build.bare)]
    rounds = build.plan.get("paced_rounds", PACED_ROUNDS)
    for round_number in range(1, rounds + 1):
        this_round = {}
        # Against an earlier commit each alternating round runs one round here; the order of
        # the two readers turns with the alternating round, the same on both sides.
        turn = round_number + (build.round - 1 if build.round else 0)
        for mode, program in (modes if turn % 2 else modes[::-1]):
            out = run_once(build, program, session(session_name), True,
                           f"{measurement}-{mode}", limit)
            wall = (out["exit"] - out["launch"]) / 1e9
            cpu, share = cpu_while_running(out)
            this_round[mode] = (wall, cpu, share)
            peaks[mode] = max(peaks[mode], out["peak-rss-kib"] / 1024)
            log(f"  {build.label} {measurement} {build.round or round_number}: {mode:6} "
                f"wall {wall:.3f} s, "
                f"CPU {share * 100:.2f} % of a core")
            record_round(build, measurement, round_number, mode, "wall", wall, "s")
            record_round(build, measurement, round_number, mode, "cpu-share", share * 100,
                         "% of a core")
            record_round(build, measurement, round_number, mode, "cpu", cpu, "s")
            record_round(build, measurement, round_number, mode, "peak-rss",
                         out["peak-rss-kib"] / 1024, "MiB")
        (wall_h, cpu_h, share_h), (wall_b, cpu_b, share_b) = this_round["helper"], this_round["bare"]
        values["wall_helper"].append(wall_h)
        values["wall_bare"].append(wall_b)
        values["wall_ratio"].append(wall_h / wall_b)
        values["cpu_share"].append(share_h)
        values["bare_cpu_share"].append(share_b)
        # As shares of their own spans, so that a helper that made the session longer is not
        # judged by the seconds of a longer span alone; the CPU seconds are set side by side.
        values["cpu_ratio"].append(share_h / share_b)
        values["cpu_seconds_ratio"].append(cpu_h / cpu_b)
        for key in ("wall_ratio", "cpu_ratio", "cpu_seconds_ratio"):
            record_round(build, measurement, round_number, "helper", key.replace("_", "-"),
                         values[key][-1], "")
    figures = {f"{prefix}_rounds": rounds}
    for key, series in values.items():
        figures[f"{prefix}_{key}"] = median(series)
        figures[f"{prefix}_{key}_range"] = (min(series), max(series))
    figures[f"{prefix}_peak_rss_mib"] = peaks["helper"]
    figures[f"{prefix}_bare_peak_rss_mib"] = peaks["bare"]
    return figures


def measure_realistic(build):
    """200 messages a second."""
    figures = measure_paced(build, "realistic", "Bench Rate", "rate", 120)
    figures["peak_rss_mib"] = figures.pop("rate_peak_rss_mib")
    figures["bare_peak_rss_mib"] = figures.pop("rate_bare_peak_rss_mib")
    return figures


def measure_heavy(build):
    """2,000 messages a second, each a 200-character line and its progress."""
    # A reader that cannot keep up makes the converter wait, and the session longer.
    return measure_paced(build, "heavy", "Bench Heavy", "heavy", 600)


class NotifyReader:
    """A datagram socket on an abstract name, as a service manager binds one, read on a thread
    of its own for as long as a run lasts: what NOTIFY_SOCKET names in the notify measurement.
    Counts the messages by the assignments they carry."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name)
        self.sock.settimeout(0.1)
        self.counts = {"messages": 0, "READY": 0, "STATUS": 0, "STOPPING": 0}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.done.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.counts["messages"] += 1
            for assignment in data.decode("utf-8", "replace").split("\n"):
                key = assignment.split("=", 1)[0]
                if key in self.counts:
                    self.counts[key] += 1

    def close(self):
        # What the helper sent last is taken before the reader stops.
        time.sleep(0.2)
        self.done.set()
        self.thread.join()
        self.sock.close()
        return self.counts


def measure_notify(build):
    """The realistic session with the helper in a terminal, once with NOTIFY_SOCKET naming a
    socket that the bench reads and once without it, in turns round by round (the order turns
    with the round): what the service manager's notifications cost the helper. Each ratio is
    taken within its round. Windows has no such socket, so the measurement is native only."""
    if build.wine:
        log(f"  {build.label} notify: skipped, the Windows build sends no notifications")
        return {}
    values = {key: [] for key in ("notify_cpu_share", "notify_unset_cpu_share",
                                  "notify_cpu_ratio", "notify_messages")}
    rounds = build.plan.get("paced_rounds", PACED_ROUNDS)
    for round_number in range(1, rounds + 1):
        turn = round_number + (build.round - 1 if build.round else 0)
        modes = ["set", "unset"] if turn % 2 else ["unset", "set"]
        shares = {}
        for mode in modes:
            reader = None
            extra = {}
            if mode == "set":
                reader = NotifyReader(f"tavrenwick-bench-{os.getpid()}-{build.runs + 1}")
                extra["NOTIFY_SOCKET"] = "@" + reader.name
            try:
                out = run_once(build, build.helper, session("Bench Rate"), True,
                               f"notify-{mode}", 120, extra)
            finally:
                counts = reader.close() if reader else None
            shares[mode] = cpu_while_running(out)[1]
            note = ""
            if counts is not None:
                # A run that sent nothing measured nothing: the socket was not used.
                if counts["READY"] != 1 or counts["STATUS"] == 0:
                    raise RuntimeError(f"{build.label} notify: the helper sent {counts}, not "
                                       f"READY=1 once and its status ({out['dir']})")
                values["notify_messages"].append(counts["messages"])
                note = f", {counts['messages']} notifications ({counts['STATUS']} with a status)"
            log(f"  {build.label} notify {build.round or round_number}: NOTIFY_SOCKET {mode:5} "
                f"CPU {shares[mode] * 100:.2f} % of a core{note}")
            record_round(build, "notify", round_number, mode, "cpu-share", shares[mode] * 100,
                         "% of a core")
        values["notify_cpu_share"].append(shares["set"])
        values["notify_unset_cpu_share"].append(shares["unset"])
        values["notify_cpu_ratio"].append(shares["set"] / shares["unset"])
        record_round(build, "notify", round_number, "set", "cpu-ratio",
                     values["notify_cpu_ratio"][-1], "")
    figures = {"notify_rounds": rounds}
    for key, series in values.items():
        figures[key] = median(series)
        figures[key + "_range"] = (min(series), max(series))
    return figures


def measure_big(build):
    """The helper's peak resident memory in a run with one 4 MiB message (which it drops),
    against the same run without it; output to /dev/null. The pause after the message lets the
    launcher, which reads the high-water mark every 50 ms, see the peak."""
    peaks = {"with": [], "without": []}
    for round_number in range(build.plan["big_rounds"]):
        for mode, name in (("with", "Bench Big"), ("without", "Bench Small")):
            out = run_once(build, build.helper, session(name), False, "big-" + mode, 60)
            peaks[mode].append(out["peak-rss-kib"] / 1024)
            record_round(build, "big", round_number + 1, mode + "-4MiB-message", "peak-rss",
                         peaks[mode][-1], "MiB")
    difference = median(peaks["with"]) - median(peaks["without"])
    log(f"  {build.label} big message: {difference:.2f} MiB above a run without it")
    return {"big_peak_mib": median(peaks["with"]), "big_normal_peak_mib": median(peaks["without"]),
            "big_difference_mib": difference, "big_rounds": build.plan["big_rounds"]}


def measure_end(build):
    """From the converter's last statement (its stamp just before it exits) to the end of the
    program that started it, as the launcher sees it; the helper and the bare reader in turn,
    output to /dev/null. What a script that runs sessions back to back waits for at the end of
    each one."""
    ends = {"helper": [], "bare": []}
    for round_number in range(build.plan["end_rounds"]):
        for mode, program in (("helper", build.helper), ("bare", build.bare)):
            out = run_once(build, program, session("Bench End"), False, "end-" + mode, 60)
            stamps = out["times"].get("exit")
            if not stamps:
                raise RuntimeError(f"{build.label} end {mode}: no exit stamp in {out['dir']}")
            ends[mode].append((out["exit"] - stamps[0]) / 1e6)
            record_round(build, "end", round_number + 1, mode, "exit-to-exit", ends[mode][-1], "ms")
        if (round_number + 1) % 10 == 0 or round_number + 1 == build.plan["end_rounds"]:
            log(f"  {build.label} end {round_number + 1}: helper {ends['helper'][-1]:.2f} ms, "
                f"bare {ends['bare'][-1]:.2f} ms")
    return {"end_p50": percentile(ends["helper"], 0.50), "end_p99": percentile(ends["helper"], 0.99),
            "end_bare_p50": percentile(ends["bare"], 0.50),
            "end_bare_p99": percentile(ends["bare"], 0.99),
            "end_rounds": build.plan["end_rounds"]}


def measure_idle(build):
    out = run_once(build, build.helper, session("Bench Idle"), True, "idle", 60)
    cpu = cpu_while_running(out)[0]
    log(f"  {build.label} idle: {cpu:.4f} s CPU while the session ran, "
        f"{out['cpu-exit'] / 1e9:.4f} s in all")
    record_round(build, "idle", 1, "helper", "cpu-while-running", cpu, "s")
    record_round(build, "idle", 1, "helper", "cpu-whole-life", out["cpu-exit"] / 1e9, "s")
    return {"idle_cpu": cpu, "idle_cpu_whole": out["cpu-exit"] / 1e9}


def measure_start(build):
    """What the helper's own start and end cost: from the launch to the end of the program,
    the helper on a session whose converter ends as soon as the helper has opened its command
    pipe, against the converter alone (no session: it ends at once) and the empty program, all
    with their output to /dev/null, one of each a round. The helper's run holds two starts of a
    program and the converter's work; taking away the converter alone leaves the helper's start
    and its own work, and taking away the empty program, what any start of a program costs,
    leaves the helper's own. Also the launch to the converter's first statement, through the
    helper and alone."""
    runs = {"helper": [], "converter": [], "empty": []}
    first = {"helper": [], "converter": []}
    pipe_wait = []
    for round_number in range(build.plan["start_rounds"]):
        for mode, program, arguments in (("helper", build.helper, session("Bench Start")),
                                         ("converter", build.converter_program, []),
                                         ("empty", build.empty, [])):
            out = run_once(build, program, arguments, False, "start-" + mode, 60)
            runs[mode].append((out["exit"] - out["launch"]) / 1e6)
            record_round(build, "start", round_number + 1, mode, "launch-to-exit", runs[mode][-1],
                         "ms")
            if mode in first:
                first[mode].append((out["times"]["start"][0] - out["launch"]) / 1e6)
                record_round(build, "start", round_number + 1, mode,
                             "launch-to-converter-start", first[mode][-1], "ms")
            if mode == "helper":
                # The converter ends as soon as the helper has opened its command pipe: the
                # span from the pipe's making (the launcher sees the ready file within 2 ms)
                # to the converter's end is the helper's finding the pipe.
                pipe_wait.append((out["times"]["exit"][0] - out["ready"]) / 1e6)
                record_round(build, "start", round_number + 1, mode, "ready-to-converter-exit",
                             pipe_wait[-1], "ms")
        log(f"  {build.label} start {round_number + 1}: helper {runs['helper'][-1]:.2f} ms, "
            f"converter {runs['converter'][-1]:.2f} ms, empty {runs['empty'][-1]:.2f} ms")
    helper, converter, empty = (median(runs[m]) for m in ("helper", "converter", "empty"))
    return {"start_helper_ms": helper, "start_converter_ms": converter, "start_empty_ms": empty,
            "start_own_ms": helper - converter - empty,
            "start_first_helper_ms": median(first["helper"]),
            "start_first_converter_ms": median(first["converter"]),
            "start_pipe_wait_ms": median(pipe_wait),
            "start_rounds": build.plan["start_rounds"]}


def measure_lone(build):
    """Messages that come alone, each after a pause longer than a frame: from the converter's
    stamp just before its write to the moment the message's text arrives on the terminal that
    the bench holds (run_on_pty). The frames must show such a message at once."""
    pieces, times, run_dir = run_on_pty(build, build.helper, session("Bench Lone"), "lone", 120)
    written = times.get("message", [])
    text, moments = shown_text(pieces)
    delays = []
    for i in range(LONE_MESSAGES):
        marker = lone_text(i).encode()
        at = text.find(marker)
        if at < 0 or i >= len(written):
            raise RuntimeError(f"{build.label} lone {i}: message not written or not shown ({run_dir})")
        delays.append((moments[at + len(marker) - 1] - written[i]) / 1e6)
        record_round(build, "lone", i + 1, "helper", "written-to-shown", delays[-1], "ms")
    log(f"  {build.label} lone: p50 {percentile(delays, 0.5):.2f} ms, "
        f"p99 {percentile(delays, 0.99):.2f} ms over {len(delays)} messages")
    return {"lone_p50": percentile(delays, 0.50), "lone_p99": percentile(delays, 0.99),
            "lone_max": max(delays), "lone_count": len(delays)}


def measure_stop(build):
    """Ctrl+C pressed in the helper's terminal, to the converter reading "<STOP>". One pane
    runs the helper again and again; each round presses the key at a random moment once the
    helper has opened the command pipe, so that the press falls anywhere in the helper's
    250 ms slices."""
    rounds = build.plan["stop_rounds"]
    run_dir = build.new_run_dir("stop")
    env = build.environment()
    helper = " ".join(shlex.quote(c) for c in build.command(build.helper, session("Bench Stop")))
    record = os.path.join(run_dir, "record-$i.txt")
    ready = os.path.join(run_dir, "ready-$i.txt")
    done = os.path.join(run_dir, "exit-$i")
    # Without job control, bash waits for a program that handles Ctrl+C itself and goes on when
    # it has ended, as a person's shell would let the helper have the key.
    body = [f"cd {shlex.quote(run_dir)} || exit 1",
            f"for i in $(seq 1 {rounds}); do",
            f"  export TAVRENWICK_RECORD=\"{build.program_path(record)}\"",
            f"  export TAVRENWICK_READY=\"{build.program_path(ready)}\"",
            f"  {helper} 2>>{shlex.quote(os.path.join(run_dir, 'stderr.txt'))}",
            f"  echo $? > \"{done}.tmp\"; mv \"{done}.tmp\" \"{done}\"",
            "done"]
    script = os.path.join(run_dir, "run.sh")
    shell_script(script, env, body)
    latencies = []
    codes = []
    rng = random.Random(20240601)
    pane = Tmux(script, env)
    try:
        for i in range(1, rounds + 1):
            record_i = os.path.join(run_dir, f"record-{i}.txt")

            def helper_attached():
                try:
                    with open(record_i) as f:
                        return "command-client" in f.read()
                except FileNotFoundError:
                    return False

            if not wait_for(helper_attached, 60, 0.01):
                raise RuntimeError(f"{build.label} stop {i}: the helper never opened the command "
                                   f"pipe ({run_dir})")
            time.sleep(rng.uniform(0.3, 0.8))
            pressed = time.time_ns()
            pane.press_ctrl_c()
            exit_i = os.path.join(run_dir, f"exit-{i}")
            if not wait_for(lambda: os.path.exists(exit_i), 40, 0.01):
                raise RuntimeError(f"{build.label} stop {i}: the helper did not end ({run_dir})")
            with open(exit_i) as f:
                codes.append(int(f.read().strip() or -1))
            received = read_times(record_i).get("received")
            if not received:
                raise RuntimeError(f"{build.label} stop {i}: the converter got no stop ({run_dir})")
            latencies.append((received[0] - pressed) / 1e6)
            record_round(build, "stop", i, "helper", "press-to-received", latencies[-1], "ms")
            if i % 10 == 0 or i == rounds:
                log(f"  {build.label} stop {i}/{rounds}: last {latencies[-1]:.1f} ms")
    finally:
        pane.close()
    return {"stop_p50": percentile(latencies, 0.50), "stop_p99": percentile(latencies, 0.99),
            "stop_max": max(latencies), "stop_min": min(latencies), "stop_rounds": rounds,
            "stop_codes": sorted(set(codes))}


# ------------------------------------------------------------------------------------------
# The table.

def met(ok):
    return "met" if ok else "**not met**"


def table(results, builds):
    """Two Markdown tables, the builds side by side: the targets, each figure with its target
    and whether it is met, then every figure the bench takes."""
    def value_of(build, key):
        return results.get(build, {}).get(key)

    def cell(build, key, fmt):
        value = value_of(build, key)
        if value is None:
            return "—"
        # A format may need to know the build, to show more than the one value.
        return fmt(build)(value) if getattr(fmt, "per_build", False) else fmt(value)

    def verdict(build, key, check):
        value = value_of(build, key)
        return met(check(value)) if value is not None else "—"

    def with_range(key, digits=2):
        def fmt(build):
            def inner(v):
                low, high = results[build][key + "_range"]
                return f"{v:.{digits}f} ({low:.{digits}f}–{high:.{digits}f})"
            return inner
        fmt.per_build = True
        return fmt

    def build_header(first):
        names = {"native": "native", "win32": "win32 under Wine", "win64": "win64 under Wine"}
        header = [first]
        for b in builds:
            header += [names[b], ""]
        header.append("target")
        return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]

    def make_row(rows):
        def row(label, key, fmt, target="", check=None, native_only=False, wine_check=None):
            """check: the target, for both builds unless wine_check gives the Windows build
            under Wine one of its own; native_only: the Windows build has none."""
            cells = [label]
            for b in builds:
                cells.append(cell(b, key, fmt))
                if b != "native" and wine_check is not None:
                    cells.append(verdict(b, key, wine_check))
                elif check is None:
                    cells.append("")
                elif native_only and b != "native":
                    cells.append("(native target)")
                else:
                    cells.append(verdict(b, key, check))
            cells.append(target)
            rows.append("| " + " | ".join(cells) + " |")
        return row

    rate = lambda v: f"{v:,.0f} msg/s"
    share = lambda v: f"{v * 100:.2f} % of a core"
    ms = lambda v: f"{v:.1f} ms"
    ms2 = lambda v: f"{v:.2f} ms"
    mib = lambda v: f"{v:.1f} MiB"
    n = results.get("native", {})
    w = results.get("win32", results.get("win64", {}))
    rounds = lambda key: "/".join(str(r.get(key, "—")) for r in (n, w))
    heavy = (f"heavy ({HEAVY_PER_SECOND:,} msg/s of {HEAVY_LINE}-character lines with progress, "
             f"{HEAVY_MESSAGES // HEAVY_PER_SECOND} s)")
    realistic = f"realistic ({RATE_PER_SECOND} msg/s, {RATE_MESSAGES // RATE_PER_SECOND} s)"

    # The targets: each figure once, with what it is judged against.
    targets = []
    row = make_row(targets)
    row(f"Drain, helper in the terminal / helper redirected: median of the "
        f"{rounds('drain_terminal_rounds')} rounds' ratios (range)",
        "drain_terminal_to_redirected", with_range("drain_terminal_to_redirected"),
        "≥ 0.9 (native), ≥ 0.8 (Wine)", lambda v: v >= 0.9, wine_check=lambda v: v >= 0.8)
    row(f"Send time of a flood of {SEND_MESSAGES:,} operations with a percentage each, helper "
        f"in the terminal / helper redirected: median of the {rounds('send_rounds')} rounds' "
        f"ratios (range)", "send_terminal_to_redirected",
        with_range("send_terminal_to_redirected"), "≤ 1.10", lambda v: v <= 1.10)
    row(f"{heavy.capitalize()}, session wall time, helper in the terminal / bare reader: "
        f"median of the {rounds('heavy_rounds')} rounds' ratios (range)", "heavy_wall_ratio",
        with_range("heavy_wall_ratio", 3), "≤ 1.02", lambda v: v <= 1.02)
    row("Heavy, helper CPU / bare reader CPU (shares of a core): median of the rounds' ratios "
        "(range)", "heavy_cpu_ratio", with_range("heavy_cpu_ratio"),
        "≤ 1.3 (native), ≤ 1.5 (Wine)", lambda v: v <= 1.3, wine_check=lambda v: v <= 1.5)
    row(f"{realistic.capitalize()}, helper CPU / bare reader CPU (shares of a core): median "
        f"of the {rounds('rate_rounds')} rounds' ratios (range)", "rate_cpu_ratio",
        with_range("rate_cpu_ratio"), "≤ 1.2 (native), ≤ 1.5 (Wine)", lambda v: v <= 1.2,
        wine_check=lambda v: v <= 1.5)
    row(f"Start, the helper's own cost: helper and converter − converter alone − empty "
        f"program, launch to end, medians of {rounds('start_rounds')}", "start_own_ms", ms,
        "≤ 5 ms (native), ≤ 15 ms (Wine)", lambda v: v <= 5, wine_check=lambda v: v <= 15)
    row(f"Stop latency p99, {rounds('stop_rounds')} presses", "stop_p99", ms,
        "≤ 30 ms (native), ≤ 60 ms (Wine)", lambda v: v <= 30, wine_check=lambda v: v <= 60)
    row(f"End of a run p99, {rounds('end_rounds')} runs", "end_p99", ms,
        "≤ 10 ms (native), ≤ 25 ms (Wine)", lambda v: v <= 10, wine_check=lambda v: v <= 25)
    row(f"A message that comes alone, converter's write to its text on the terminal, p99 of "
        f"{rounds('lone_count')}", "lone_p99", ms2, "≤ 5 ms", lambda v: v <= 5)

    # Every figure, with the standing targets that the table above does not hold.
    figures = []
    row = make_row(figures)
    row(f"1. Drain ({FLOOD_MESSAGES:,} messages), helper in tmux (80 columns), median of "
        f"{rounds('drain_terminal_rounds')} runs", "drain_helper-terminal", rate)
    row(f"1. Drain, helper, output to /dev/null, median of {rounds('drain_rounds')} runs",
        "drain_helper-redirected", rate)
    row(f"1. Drain, bare reader, median of {rounds('drain_rounds')} runs", "drain_bare", rate)
    row("1. Drain ratio, terminal / redirected: median of the rounds' ratios (range)",
        "drain_terminal_to_redirected", with_range("drain_terminal_to_redirected"))
    row("1. Drain ratio, terminal / bare: median of the rounds' ratios (range)",
        "drain_terminal_ratio", with_range("drain_terminal_ratio"))
    row("1. Drain ratio, redirected / bare: median of the rounds' ratios (range)",
        "drain_redirected_ratio", with_range("drain_redirected_ratio"))
    row(f"1s. Send time of the flood of operations with a percentage each, helper in tmux, "
        f"median of {rounds('send_rounds')} runs", "send_helper-terminal", lambda v: f"{v:.3f} s")
    row("1s. Send time, helper, output to /dev/null, median", "send_helper-redirected",
        lambda v: f"{v:.3f} s")
    row("1s. Send time ratio, terminal / redirected: median of the rounds' ratios (range)",
        "send_terminal_to_redirected", with_range("send_terminal_to_redirected"))
    for prefix, name in (("rate", "2. Realistic"), ("heavy", "2h. Heavy")):
        title = (f"2. {realistic.capitalize()}" if prefix == "rate"
                 else f"2h. {heavy.capitalize()}")
        title += f", {rounds(prefix + '_rounds')} rounds"
        wall_ratio = with_range(f"{prefix}_wall_ratio", 3)
        if prefix == "rate":
            row(f"{title}: wall time helper / bare, median of the rounds' ratios (range)",
                "rate_wall_ratio", wall_ratio, "≤ 1.02", lambda v: v <= 1.02)
        else:
            row(f"{title}: wall time helper / bare, median of the rounds' ratios (range)",
                "heavy_wall_ratio", wall_ratio)
        row(f"{name}, wall time of the helper, median", f"{prefix}_wall_helper",
            lambda v: f"{v:.3f} s")
        row(f"{name}, helper CPU (user + sys) / session wall, median", f"{prefix}_cpu_share",
            share)
        row(f"{name}, bare reader CPU / session wall, median", f"{prefix}_bare_cpu_share", share)
        row(f"{name}, CPU shares helper / bare, median (range)", f"{prefix}_cpu_ratio",
            with_range(f"{prefix}_cpu_ratio"))
        row(f"{name}, CPU seconds helper / bare, median (range)", f"{prefix}_cpu_seconds_ratio",
            with_range(f"{prefix}_cpu_seconds_ratio"))
    row("2h. Heavy, peak resident memory (VmHWM) of the helper, highest of the rounds",
        "heavy_peak_rss_mib", mib)
    row(f"3. Stop latency p50, {rounds('stop_rounds')} presses", "stop_p50", ms)
    row("3. Stop latency p99", "stop_p99", ms)
    row("3. Stop latency max", "stop_max", ms)
    row(f"3e. End of a run, converter's exit to the helper's exit, p50 of {rounds('end_rounds')}",
        "end_p50", ms)
    row("3e. End of a run, p99", "end_p99", ms)

    def end_bare(build):
        return lambda v: f"{v:.1f} / {results[build]['end_bare_p99']:.1f} ms"
    end_bare.per_build = True
    row("3e. End of a run, bare reader p50 / p99 (for comparison)", "end_bare_p50", end_bare)
    row("3l. A message that comes alone, write to the terminal, p50", "lone_p50", ms2)
    row("3l. A message that comes alone, p99", "lone_p99", ms2)
    row("3l. A message that comes alone, max", "lone_max", ms2)
    row(f"2n. Realistic, helper in tmux, CPU with NOTIFY_SOCKET set / unset: median of the "
        f"{rounds('notify_rounds')} rounds' ratios (range), native only", "notify_cpu_ratio",
        with_range("notify_cpu_ratio"))
    row("2n. Realistic with NOTIFY_SOCKET set, helper CPU / session wall, median",
        "notify_cpu_share", share)
    row("2n. Realistic with NOTIFY_SOCKET unset, helper CPU / session wall, median",
        "notify_unset_cpu_share", share)
    row("2n. Notifications the socket received in a run, median", "notify_messages",
        lambda v: f"{v:.0f}")
    row("4. Idle 10 s, helper CPU while the session ran", "idle_cpu",
        lambda v: f"{v:.4f} s", "< 0.05 s", lambda v: v < 0.05)
    row("4. Idle 10 s, helper CPU over its whole life (start-up included)", "idle_cpu_whole",
        lambda v: f"{v:.4f} s")
    row(f"5. Start, launch to end, helper and converter, median of {rounds('start_rounds')}",
        "start_helper_ms", ms)
    row("5. Start, launch to end, converter alone", "start_converter_ms", ms)
    row("5. Start, launch to end, empty program", "start_empty_ms", ms)
    row("5. Start, the helper's own cost (the three above: first − second − third)",
        "start_own_ms", ms)
    row("5. Start, the converter's command pipe made to the converter's end (the helper "
        "finding the pipe)", "start_pipe_wait_ms", ms)
    row("5. Start, launch to the converter's first statement, via the helper",
        "start_first_helper_ms", ms)
    row("5. Start, launch to the converter's first statement, converter alone",
        "start_first_converter_ms", ms)
    row("6. Peak resident memory (VmHWM) of the helper, realistic session, highest of the "
        "rounds", "peak_rss_mib",
        mib, "< 8 MiB (native)", lambda v: v < 8, native_only=True)
    row("6. Peak resident memory of the bare reader (for comparison)", "bare_peak_rss_mib", mib)
    row(f"6b. Peak memory with a 4 MiB message in the run, above the same run without it, "
        f"medians of {rounds('big_rounds')}", "big_difference_mib", lambda v: f"{v:.2f} MiB",
        "≤ 0.5 MiB", lambda v: v <= 0.5)

    return "\n".join(build_header("target figure") + targets + [""] +
                     build_header("figure") + figures)


def uncommitted():
    """What the work tree has changed, uncommitted, of the programs and the bench."""
    return subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "console",
                           "converter", "bench"], capture_output=True, text=True).stdout.rstrip()


def machine_description():
    cpu = "unknown"
    memory = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    dirty = uncommitted()
    wine = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    tmux = subprocess.run(["tmux", "-V"], capture_output=True, text=True).stdout.strip()
    return [f"date: {subprocess.run(['date'], capture_output=True, text=True).stdout.strip()}",
            f"machine: {os.cpu_count()} CPUs (nproc {os.sched_getaffinity(0).__len__()}), "
            f"{cpu}, {memory} memory, Linux {os.uname().release}",
            f"tools: {wine}, {tmux}",
            f"source: commit {commit}" + (
                "; uncommitted in the work tree when the bench started: " +
                ", ".join(line[3:] for line in dirty.splitlines()) if dirty else "")]


PLANS = {
    # Rounds per build: enough for a median and a tail natively, where a run is short; fewer
    # under Wine, where every start of a program costs Wine's own start-up and a flood takes
    # 10 to 30 s, so that the whole bench stays within about a quarter of an hour. Three
    # rounds of the drain take the terminal too: a median of three ratios and their range.
    # The start has more rounds under Wine: one start there can take twice as long as the
    # next, and a round is only a second.
    "native": {"drain_rounds": 15, "drain_terminal_rounds": 15, "drain_limit": 120,
               "start_rounds": 20, "stop_rounds": 50, "end_rounds": 50,
               "big_rounds": 5},
    "win32": {"drain_rounds": 5, "drain_terminal_rounds": 3, "drain_limit": 300,
              "start_rounds": 30, "stop_rounds": 50, "end_rounds": 20,
              "big_rounds": 3},
}
PLANS["win64"] = PLANS["win32"]

# Against an earlier commit (--against), every measurement runs once in each alternating round,
# for the earlier commit and then for this work tree, with fewer rounds of its own than above:
# the spread that matters is the one between the alternating rounds, and a round of both
# sides must stay short enough for the machine's load to be much the same for the two. The
# paced sessions run one round of the helper and the bare reader (40 s) a side.
AGAINST_ROUNDS = 3
AGAINST_PLANS = {
    "native": {"drain_rounds": 5, "drain_terminal_rounds": 5, "drain_limit": 120,
               "start_rounds": 10, "stop_rounds": 15, "end_rounds": 15, "big_rounds": 2,
               "paced_rounds": 1},
    "win32": {"drain_rounds": 2, "drain_terminal_rounds": 1, "drain_limit": 300,
              "start_rounds": 10, "stop_rounds": 15, "end_rounds": 10, "big_rounds": 1,
              "paced_rounds": 1},
}
AGAINST_PLANS["win64"] = AGAINST_PLANS["win32"]

_share = lambda v: f"{v * 100:.2f} %"
_ratio = lambda v: f"{v:.2f}"
_ratio3 = lambda v: f"{v:.3f}"
_ms = lambda v: f"{v:.1f} ms"
_ms2 = lambda v: f"{v:.2f} ms"
_mib = lambda v: f"{v:.2f} MiB"
_rate = lambda v: f"{v:,.0f} msg/s"
_seconds = lambda v: f"{v:.3f} s"
_cpu = lambda v: f"{v:.4f} s"

# The figures set side by side, by measurement: the key of the measurement's figure, what it
# is, and how it is written. Each is the figure of one alternating round; the table gives the
# median of the rounds and their range for each side.
AGAINST_FIGURES = {
    "realistic": [
        ("rate_cpu_share", "Realistic, helper CPU, % of a core", _share),
        ("rate_bare_cpu_share", "Realistic, bare reader CPU, % of a core", _share),
        ("rate_cpu_ratio", "Realistic, CPU shares helper / bare", _ratio),
        ("rate_wall_ratio", "Realistic, wall time helper / bare", _ratio3),
        ("peak_rss_mib", "Realistic, helper peak resident memory", _mib),
    ],
    "heavy": [
        ("heavy_cpu_share", "Heavy, helper CPU, % of a core", _share),
        ("heavy_bare_cpu_share", "Heavy, bare reader CPU, % of a core", _share),
        ("heavy_cpu_ratio", "Heavy, CPU shares helper / bare", _ratio),
        ("heavy_wall_ratio", "Heavy, wall time helper / bare", _ratio3),
        ("heavy_peak_rss_mib", "Heavy, helper peak resident memory", _mib),
    ],
    "drain": [
        ("drain_helper-terminal", "Drain, helper in tmux", _rate),
        ("drain_helper-redirected", "Drain, helper redirected", _rate),
        ("drain_bare", "Drain, bare reader", _rate),
        ("drain_terminal_to_redirected", "Drain, terminal / redirected", _ratio),
        ("drain_redirected_ratio", "Drain, redirected / bare", _ratio),
    ],
    "send": [
        ("send_helper-terminal", "Send time, helper in tmux", _seconds),
        ("send_helper-redirected", "Send time, helper redirected", _seconds),
        ("send_terminal_to_redirected", "Send time, terminal / redirected", _ratio),
    ],
    "stop": [
        ("stop_p50", "Stop latency p50", _ms),
        ("stop_p99", "Stop latency p99", _ms),
    ],
    "end": [
        ("end_p50", "End of a run p50", _ms),
        ("end_p99", "End of a run p99", _ms),
        ("end_bare_p99", "End of a run, bare reader p99", _ms),
    ],
    "idle": [
        ("idle_cpu", "Idle 10 s, helper CPU while the session ran", _cpu),
    ],
    "start": [
        ("start_helper_ms", "Start, helper and converter, launch to end", _ms),
        ("start_own_ms", "Start, the helper's own cost", _ms),
    ],
    "big": [
        ("big_difference_mib", "Peak memory with a 4 MiB message, above a run without it", _mib),
    ],
    "notify": [
        ("notify_cpu_share", "Realistic with NOTIFY_SOCKET set, helper CPU, % of a core", _share),
        ("notify_unset_cpu_share", "Realistic with NOTIFY_SOCKET unset, helper CPU, % of a core",
         _share),
        ("notify_cpu_ratio", "Realistic, helper CPU NOTIFY_SOCKET set / unset", _ratio),
    ],
    "lone": [
        ("lone_p50", "A message that comes alone, p50", _ms2),
        ("lone_p99", "A message that comes alone, p99", _ms2),
    ],
}


def against_table(series, builds, only, old_name, new_name, rounds):
    """One Markdown table per build: each figure for the earlier commit and for this work tree,
    the median of the alternating rounds with their range, the ratio new / old of the medians,
    the range of the rounds' own ratios (each new round against the old one just before it),
    the spread of each side ((highest - lowest) / median), and whether the two sides' ranges
    overlap. Nothing is judged: the rounds' own ratios, taken from figures a minute apart, tell
    a change from the load of other work better than the ranges do."""
    def spread(values):
        middle = median(values)
        return (max(values) - min(values)) / middle * 100 if middle else float("nan")

    def ratio(new, old):
        return new / old if old else float("nan")

    lines = []
    for b in builds:
        names = {"native": "native", "win32": "win32 under Wine", "win64": "win64 under Wine"}
        lines += [f"{names[b]}, {rounds} alternating round{'s' if rounds > 1 else ''} "
                  f"(old, new, old, new, ...):", "",
                  f"| figure | old {old_name}: median (range) | new {new_name}: median (range) "
                  f"| new / old | new / old by round (range) | spread old / new | ranges |",
                  "|---|---|---|---|---|---|---|"]
        for measurement in only:
            for key, label, fmt in AGAINST_FIGURES.get(measurement, []):
                old = series[b]["old"].get(key, [])
                new = series[b]["new"].get(key, [])
                if not old or not new:
                    continue
                by_round = [ratio(n, o) for n, o in zip(new, old)]
                apart = max(old) < min(new) or max(new) < min(old)
                # One round has no spread, and its two figures are always apart.
                several = min(len(old), len(new)) > 1
                lines.append(
                    f"| {label} | {fmt(median(old))} ({fmt(min(old))}–{fmt(max(old))}) "
                    f"| {fmt(median(new))} ({fmt(min(new))}–{fmt(max(new))}) "
                    f"| {ratio(median(new), median(old)):.3f} "
                    f"| {min(by_round):.3f}–{max(by_round):.3f} "
                    + (f"| {spread(old):.0f} % / {spread(new):.0f} % "
                       f"| {'apart' if apart else 'overlap'} |" if several else "| — | — |"))
        lines.append("")
    lines.append("new / old: the ratio of the two medians; by round: each round's new figure over "
                 "the old one taken just before it; spread: (highest − lowest) / median of a "
                 "side's rounds; ranges: apart when every round of one side lies beyond every "
                 "round of the other. A change puts every round's ratio on the same side of 1; "
                 "noise does not. The load of other work moves both sides between rounds, so "
                 "their ranges may overlap under a real change.")
    return "\n".join(lines)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_against(builds, only, tree, commit, new_name, rounds):
    """Alternating rounds, each with every chosen measurement once for the earlier commit and
    then once for this work tree. Gives, by build, side ("old", "new") and figure, the figure
    of each round, and the load average at the start of each round."""
    series = {}
    loads = {}
    for name in builds:
        plan = AGAINST_PLANS[name]
        # The labels name the side as well, so that the rows of a run against the work tree's
        # own commit (the noise alone) tell the two apart.
        sides = {"old": Build(name, plan, tree=tree, commit=commit,
                              label=f"{name} old {commit}"),
                 "new": Build(name, plan, label=f"{name} new {new_name}")}
        for build in sides.values():
            build.prepare(SESSIONS)
        series[name] = {side: {} for side in sides}
        loads[name] = []
        for round_number in range(1, rounds + 1):
            loads[name].append(load_average())
            log(f"{name}: round {round_number} of {rounds}, load average {loads[name][-1]}")
            for measurement in only:
                for side, build in sides.items():
                    log(f"{build.label}: {measurement}")
                    build.select()
                    build.round = round_number
                    figures = MEASUREMENTS[measurement](build)
                    for key, _, _ in AGAINST_FIGURES.get(measurement, []):
                        if key in figures:
                            series[name][side].setdefault(key, []).append(figures[key])
                            ROUND_ROWS.append([build.label, measurement, round_number, "round",
                                               key, f"{figures[key]:.6g}", ""])
    return series, loads

def lone_text(i):
    # Ends with a character that no other message's text has there, so that "07 ." is not
    # found inside "17 ." or before "070".
    return f"Lone message {i:02d} ."


def lone_session():
    """The converter's start settled, then each lone message after a pause of its own, longer
    than a frame: the pauses vary so that the messages fall anywhere in the helper's slices."""
    rng = random.Random(20261217)
    lines = ["pause 500"]
    for i in range(LONE_MESSAGES):
        lines.append(f"pause {rng.randint(*LONE_PAUSES_MS)}")
        lines.append("operation " + lone_text(i))
    lines.append("pause 200")
    return "\n".join(lines) + "\n"


SESSIONS = {
    "Bench Flood": f"flood {FLOOD_MESSAGES}\n",
    "Bench Rate": f"rate {RATE_MESSAGES} {RATE_PER_SECOND}\n",
    "Bench Send": f"rate {SEND_MESSAGES} {SEND_PER_SECOND} {SEND_LINE}\n",
    "Bench Heavy": f"rate {HEAVY_MESSAGES} {HEAVY_PER_SECOND} {HEAVY_LINE}\n",
    # One line, then the converter exits at once: the end of the run is all there is to time.
    "Bench End": "operation Done\nexit 0\n",
    # The same short run with and without a message far beyond what the helper shows.
    "Bench Big": "operation Before\npause 200\nbig 4194304 OPERATION\npause 500\nexit 0\n",
    "Bench Small": "operation Before\npause 200\npause 500\nexit 0\n",
    "Bench Idle": f"pause {IDLE_MILLISECONDS}\n",
    # Long enough never to end by itself: only the stop ends it.
    "Bench Stop": "pause 600000\n",
    # Waits for the helper to open the command pipe (the converter always does), then ends.
    "Bench Start": "exit 0\n",
    "Bench Lone": lone_session(),
}

MEASUREMENTS = {
    "drain": measure_drain,
    "send": measure_send,
    "realistic": measure_realistic,
    "heavy": measure_heavy,
    "stop": measure_stop,
    "end": measure_end,
    "big": measure_big,
    "idle": measure_idle,
    "start": measure_start,
    "lone": measure_lone,
    "notify": measure_notify,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", default="native," + os.environ.get("TW_WINDOWS_BUILD", "win32"))
    parser.add_argument("--only", default=",".join(MEASUREMENTS),
                        help="measurements to run: " + ", ".join(MEASUREMENTS))
    parser.add_argument("--markdown", help="also write the header and the table to this file")
    parser.add_argument("--csv", default=os.path.join(WORK, "rounds.csv"),
                        help="where the raw figures go, one row per round (default: %(default)s)")
    parser.add_argument("--against", metavar="COMMIT",
                        help="the earlier commit to set this work tree against (bench/run builds "
                             "it into --against-tree)")
    parser.add_argument("--against-tree", help="the earlier commit's sources, built with the same "
                                               "presets")
    parser.add_argument("--rounds", type=int, default=AGAINST_ROUNDS,
                        help="alternating rounds against the earlier commit (default: "
                             "%(default)s)")
    args = parser.parse_args()
    builds = [b for b in args.builds.split(",") if b]
    only = [m for m in args.only.split(",") if m]
    if bool(args.against) != bool(args.against_tree) or args.rounds < 1:
        parser.error("--against and --against-tree go together, and --rounds is at least 1")

    os.makedirs(WORK, exist_ok=True)
    shutil.copy2(os.path.join(ROOT, "build", "native", "bin", "bench_launch"), LAUNCH)
    header = machine_description()
    started = time.monotonic()
    header.append(f"load average (1, 5, 15 min) at the start: {load_average()}")
    if args.against:
        text = against(args, builds, only, header, started)
    else:
        text = everything(builds, only, header, started)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    with open(args.csv, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(CSV_COLUMNS)
        writer.writerows(ROUND_ROWS)
    log(f"raw figures, one row per round: {args.csv}")


def describe(commit):
    """A commit's short name and subject, as git gives them."""
    return subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s", commit],
                          capture_output=True, text=True).stdout.strip()


def against(args, builds, only, header, started):
    """The chosen measurements, alternating between an earlier commit and this work tree."""
    old_name = describe(args.against).split(" ", 1)[0] or args.against[:7]
    new_name = describe("HEAD").split(" ", 1)[0]
    if uncommitted():
        new_name += " and uncommitted changes"
    series, loads = run_against(builds, only, args.against_tree, old_name, new_name, args.rounds)
    elapsed = time.monotonic() - started
    lines = header + [
        f"load average (1, 5, 15 min) at the end: {load_average()}",
        f"bench time: {elapsed / 60:.1f} min",
        f"old: {describe(args.against)}",
        f"new: this work tree, {describe('HEAD')}",
        "the helper and the converter of each side; the bare reader and the empty program are "
        "this work tree's on both sides"]
    for name in builds:
        lines.append(f"{name}: load average (1 min) at the start of each round: " +
                     ", ".join(load.split()[0] for load in loads[name]))
    return "\n".join(lines) + "\n\n" + against_table(series, builds, only, old_name, new_name,
                                                     args.rounds)


def everything(builds, only, header, started):
    """The chosen measurements on each build, and the two tables."""
    results = {}
    for name in builds:
        build = Build(name, PLANS[name])
        build.prepare(SESSIONS)
        results[name] = {}
        for measurement in only:
            log(f"{name}: {measurement}")
            results[name].update(MEASUREMENTS[measurement](build))
    elapsed = time.monotonic() - started
    header = header + [f"load average (1, 5, 15 min) at the end: {load_average()}"]

    text = "\n".join(header) + f"\nbench time: {elapsed / 60:.1f} min\n\n" + table(results, builds)
    codes = {b: results[b].get("stop_codes") for b in builds if "stop_codes" in results[b]}
    if codes:
        text += "\n\nExit codes of the stopped helpers: " + ", ".join(
            f"{b} {c}" for b, c in codes.items())
    return text


if __name__ == "__main__":
    main()
