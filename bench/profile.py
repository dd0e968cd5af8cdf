#!/usr/bin/env python3
"""The profile behind the bench's figures: system calls and CPU time per status message.

bench/profile builds what this needs and installs strace and perf, then runs it. For each build
it runs one flood (or a session at a pace of its own, --rate) through the helper in a terminal (tmux, 80 columns), through the helper with
its output to /dev/null, and through the bare reader, three times each: under `strace -f -c`
(system calls by name), under `perf stat` (CPU time and context switches) and, for the helper
in the terminal, under `perf record` (where the CPU time goes). It prints each figure divided
by the number of messages. strace and perf follow the program's children, so every figure
includes the converter's side of the flood (its one `sendto` a message natively), the same in
every column: the differences between the columns are the readers'. Under Wine the counts are those of the Wine process, which makes a
call to the Wine server for each console and pipe operation; the Wine server's and conhost's
own work is not in them.

Everything is kept under build/bench/profile/; nothing passes or fails.
"""

import argparse
import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the bench's builds, sessions and terminals)

bench.WORK = os.path.join(bench.ROOT, "build", "bench", "profile")


def run_in_terminal(build, wrapper, program, arguments, run_dir):
    """Runs the wrapped program in a tmux pane of 80 columns and waits for its end."""
    done = os.path.join(run_dir, "done")
    command = wrapper + build.command(program, arguments)
    script = os.path.join(run_dir, "run.sh")
    bench.shell_script(script, build.environment(), [
        f"cd {shlex.quote(run_dir)} || exit 1",
        " ".join(shlex.quote(c) for c in command) + " 2>" + shlex.quote(os.path.join(run_dir, "stderr.txt")),
        f"echo $? > {shlex.quote(done)}"])
    pane = bench.Tmux(script, build.environment())
    try:
        if not bench.wait_for(lambda: os.path.exists(done), 900, 0.1):
            raise RuntimeError(f"{build.name}: no end within 900 s ({run_dir})")
    finally:
        pane.close()


def run_redirected(build, wrapper, program, arguments, run_dir):
    with open(os.path.join(run_dir, "stderr.txt"), "w") as err:
        subprocess.run(wrapper + build.command(program, arguments), env=build.environment(),
                       cwd=run_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=err, timeout=900, check=False)


def run(build, mode, wrapper, label):
    program = build.bare if mode == "bare" else build.helper
    run_dir = build.new_run_dir(f"{label}-{mode}")
    runner = run_in_terminal if mode == "helper-terminal" else run_redirected
    runner(build, wrapper(run_dir), program, ["/Session:Profile Flood"], run_dir)
    return run_dir


def strace_counts(path):
    """strace -c's table: system call to number of calls."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    counts[parts[-1]] = int(parts[3])
                except ValueError:
                    continue
    return counts


def perf_stat(path):
    """perf stat -x, output: event to value."""
    values = {}
    with open(path) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) >= 3 and parts[0] and parts[0][0].isdigit():
                values[parts[2]] = float(parts[0])
    return values


def profile(build, messages, script):
    print(f"\n## {build.name}: `{script}`\n")
    modes = ["helper-terminal", "helper-redirected", "bare"]
    calls = {}
    stats = {}
    for mode in modes:
        bench.log(f"{build.name}: strace, {mode}")
        run_dir = run(build, mode, lambda d: ["strace", "-f", "-c", "-o", os.path.join(d, "strace.txt")],
                      "strace")
        calls[mode] = strace_counts(os.path.join(run_dir, "strace.txt"))
        bench.log(f"{build.name}: perf stat, {mode}")
        run_dir = run(build, mode, lambda d: ["perf", "stat", "-x,", "-e",
                                               "task-clock,context-switches,cpu-migrations,page-faults",
                                               "-o", os.path.join(d, "perf-stat.txt"), "--"],
                      "stat")
        stats[mode] = perf_stat(os.path.join(run_dir, "perf-stat.txt"))

    print("System calls per message (`strace -f -c`: the reader's threads and the converter "
          "it starts, whose part is the same in every column):\n")
    names = sorted({n for c in calls.values() for n in c},
                   key=lambda n: -max(c.get(n, 0) for c in calls.values()))
    print("| system call | " + " | ".join(modes) + " |")
    print("|---|" + "---|" * len(modes))
    print("| **all** | " + " | ".join(f"**{sum(calls[m].values()) / messages:.2f}**" for m in modes) + " |")
    for name in names[:15]:
        print(f"| `{name}` | " + " | ".join(f"{calls[m].get(name, 0) / messages:.2f}" for m in modes) + " |")

    print("\nCPU per message (`perf stat`, the converter included as above):\n")
    print("| figure | " + " | ".join(modes) + " |")
    print("|---|" + "---|" * len(modes))
    print("| CPU time (task-clock) | " + " | ".join(
        f"{stats[m].get('task-clock', float('nan')) * 1000 / messages:.2f} µs" for m in modes) + " |")
    print("| context switches | " + " | ".join(
        f"{stats[m].get('context-switches', float('nan')) / messages:.3f}" for m in modes) + " |")

    bench.log(f"{build.name}: perf record, helper-terminal")
    run_dir = run(build, "helper-terminal",
                  lambda d: ["perf", "record", "-q", "-e", "cpu-clock", "-g", "-o",
                             os.path.join(d, "perf.data"), "--"], "record")
    report = subprocess.run(["perf", "report", "--stdio", "--no-children", "-g", "none",
                             "--percent-limit", "1.5", "--sort", "comm,dso,symbol",
                             "-i", os.path.join(run_dir, "perf.data")],
                            capture_output=True, text=True, check=False).stdout
    print("\nWhere the CPU time of the helper in the terminal goes (`perf record -e cpu-clock`, "
          "samples of at least 1.5 %):\n\n```")
    print("\n".join(line for line in report.splitlines() if line.strip() and not line.startswith("#")))
    print("```")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", default="native")
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--rate", type=float,
                        help="messages a second, the converter's pace (default: a flood, as fast "
                             "as the reader takes them)")
    parser.add_argument("--width", type=int, default=0,
                        help="with --rate: each message a line of this many characters and its "
                             "progress, as in the bench's heavy session")
    args = parser.parse_args()
    if args.rate:
        script = f"rate {args.messages} {args.rate:g}" + (f" {args.width}" if args.width else "")
    else:
        script = f"flood {args.messages}"
    windows = os.environ.get("TW_WINDOWS_BUILD", "win32")
    os.makedirs(bench.WORK, exist_ok=True)
    print(f"# Profile of `{script}`\n\n{chr(10).join(bench.machine_description())}")
    for name in (b for b in args.builds.split(",") if b):
        # "win32"/"win64" both stand for the Windows build this host runs.
        name = windows if name.startswith("win") else name
        build = bench.Build(name, bench.PLANS[name])
        build.prepare({"Profile Flood": script + "\n"})
        profile(build, args.messages, script)


if __name__ == "__main__":
    main()
