#!/usr/bin/env python3
"""Times commands side by side: our tool and its peer, alternated run by
run on the same input, so that a change in the machine's load falls on both.

    compare.py [--runs N] [--stdin FILE] [--syscalls] [--memory] \
               LABEL CMD... ::: LABEL CMD... [::: ...]

Prints for each command the median wall time (and the spread of the runs),
optionally its peak resident memory (the largest over the runs, from the
kernel's accounting of the child) and the number of system calls of one
run (strace -c -f, when strace is installed), then the ratio of the first
command's median to each other's (below 1: the first is faster).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def run_once(cmd, stdin_path):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if stdin_path:
            stdin.close()
    return elapsed, usage.ru_maxrss, proc.returncode


def syscalls(cmd, stdin_path):
    if shutil.which("strace") is None:
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            subprocess.run(["strace", "-c", "-f", "-o", out.name] + cmd, stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            if stdin_path:
                stdin.close()
        total = None
        for line in out.read().splitlines():
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total\s*$", line)
            if m:
                total = int(m.group(1))
        return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--stdin")
    parser.add_argument("--syscalls", action="store_true")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    commands, current = [], []
    for word in args.rest + [":::"]:
        if word == ":::":
            if current:
                commands.append((current[0], current[1:]))
            current = []
        else:
            current.append(word)
    if len(commands) < 1:
        sys.exit("compare.py: no command")

    times = {label: [] for label, _ in commands}
    peak = {label: 0 for label, _ in commands}
    for _ in range(args.runs):
        for label, cmd in commands:
            elapsed, rss, status = run_once(cmd, args.stdin)
            if status not in (0, 1):
                sys.exit(f"compare.py: {label} exited with {status}")
            times[label].append(elapsed)
            peak[label] = max(peak[label], rss)

    median = {}
    width = max(len(label) for label, _ in commands)
    for label, cmd in commands:
        ts = sorted(times[label])
        median[label] = ts[len(ts) // 2]
        line = f"  {label:<{width}}  median {median[label]:8.4f} s  (runs {ts[0]:.4f}..{ts[-1]:.4f})"
        if args.memory:
            line += f"  peak {peak[label] / 1024:8.1f} MiB"
        if args.syscalls:
            n = syscalls(cmd, args.stdin)
            line += f"  syscalls {n if n is not None else 'n/a (no strace)'}"
        print(line)
    first = commands[0][0]
    for label, _ in commands[1:]:
        print(f"  ratio {first} / {label}: {median[first] / median[label]:.2f}")


if __name__ == "__main__":
    main()
