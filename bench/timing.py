#!/usr/bin/env python3
"""Times commands side by side for the benchmark scripts.

Runs are interleaved, A B A B ..., so that whatever the machine does in the
meantime (other work starting, caches, clock changes) hits every command
alike instead of one command's whole series. The load average is read before
and after; a result whose load average before was above 1 is marked noisy,
as other work then slows both sides alike and shrinks every ratio toward 1.

    timing.py [--runs N] [--warmup N] [--prepare CMD] [--settle SECONDS]
              --json FILE (--cmd NAME CMD | --shell NAME CMD)...

--cmd runs CMD split like a shell would split it, without a shell; leading
NAME=VALUE words set environment variables. --shell runs CMD with bash -c.
--prepare runs before every timed run of every command, untimed. Standard
output of the commands is discarded; a command that fails stops the whole
measurement. --settle waits up to SECONDS, before the first run, for the
one-minute load average to fall below 0.5: a script's own set-up (making
trees, a warming deploy) raises it, and it takes a minute or two to decay.
Prints the medians and writes every figure to FILE as JSON.
"""

import argparse
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

NOISY_LOAD = 1.0
QUIET_LOAD = 0.5


def load_average():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def parse_command(kind, text):
    if kind == "shell":
        return ["bash", "-c", text], None
    words = shlex.split(text)
    env = None
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
        name, value = words.pop(0).split("=", 1)
        env = dict(os.environ) if env is None else env
        env[name] = value
    if not words:
        sys.exit(f"timing.py: no command in {text!r}")
    return words, env


def run(argv, env, label):
    """One run: wall seconds and CPU seconds (user + system)."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            tail = err.read().decode(errors="replace")[-2000:]
            sys.exit(f"timing.py: {label} failed with status "
                     f"{proc.returncode}:\n{tail}")
    return wall, usage.ru_utime + usage.ru_stime


def prepare(command):
    if command:
        subprocess.run(["bash", "-c", command], check=True,
                       stdout=subprocess.DEVNULL)


class AppendCommand(argparse.Action):
    """Keeps --cmd and --shell in the order given, with their kind."""

    def __call__(self, parser, namespace, values, option_string=None):
        getattr(namespace, self.dest).append(
            (option_string.lstrip("-"), *values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--prepare")
    parser.add_argument("--settle", type=float, default=0)
    parser.add_argument("--json", required=True)
    parser.add_argument("--cmd", "--shell", nargs=2, action=AppendCommand,
                        metavar=("NAME", "CMD"), dest="commands", default=[])
    args = parser.parse_args()
    commands = [(name, *parse_command(kind, text))
                for kind, name, text in args.commands]
    if not commands or args.runs < 1:
        parser.error("give at least one command and one run")

    deadline = time.monotonic() + args.settle
    while load_average()[0] >= QUIET_LOAD and time.monotonic() < deadline:
        time.sleep(5)
    before = load_average()
    print(f"load average before: {before[0]:.2f} {before[1]:.2f} "
          f"{before[2]:.2f}", flush=True)
    for _ in range(args.warmup):
        for name, argv, env in commands:
            prepare(args.prepare)
            run(argv, env, name)
    walls = {name: [] for name, _, _ in commands}
    cpus = {name: [] for name, _, _ in commands}
    for _ in range(args.runs):
        for name, argv, env in commands:
            prepare(args.prepare)
            wall, cpu = run(argv, env, name)
            walls[name].append(wall)
            cpus[name].append(cpu)
    after = load_average()
    noisy = before[0] > NOISY_LOAD

    width = max(len(name) for name, _, _ in commands)
    for name, _, _ in commands:
        w = walls[name]
        print(f"  {name:<{width}}  median {statistics.median(w):.3f} s  "
              f"(min {min(w):.3f}, max {max(w):.3f}; CPU "
              f"{statistics.median(cpus[name]):.3f} s)  {len(w)} runs")
    print(f"load average after:  {after[0]:.2f} {after[1]:.2f} "
          f"{after[2]:.2f}")
    if noisy:
        print(f"NOISY: the load average before was above {NOISY_LOAD:g}; "
              "run on a quiet machine (below 0.5) for figures to quote")
    with open(args.json, "w") as f:
        json.dump({
            "load_before": before,
            "load_after": after,
            "noisy": noisy,
            "results": [{
                "command": name,
                "median": statistics.median(walls[name]),
                "times": walls[name],
                "cpu_median": statistics.median(cpus[name]),
            } for name, _, _ in commands],
        }, f, indent=1)


if __name__ == "__main__":
    main()
