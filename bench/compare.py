#!/usr/bin/env python3
"""Times commands side by side: our tool and its peer, alternated run by
run on the same input, so that a change in the machine's load falls on both.

    compare.py [--runs N] [--stdin FILE] [--syscalls] [--memory] \
               [--record FILE --name NAME [--bytes N]] \
               LABEL CMD... ::: LABEL CMD... [::: ...]
    compare.py --table FILE

Prints for each command the median wall time (and the spread of the runs),
the median processor time (user and system: steadier than the wall time
when other work loads the machine),
optionally its peak resident memory (one run under /usr/bin/time, whose
figure starts at the program's own start; without it, the largest figure
of the kernel's accounting of the timed runs, which also counts the
forked Python before the program replaced it) and the number of system
calls of one run (strace -c -f, when strace is installed), then the ratio of the first
command's median to each other's (below 1: the first is faster), and of
the peak memories.

--record appends the figures of the run to FILE (one JSON object a line,
named NAME; --bytes gives the size of the input, for the cost per byte);
--table prints the records of FILE as one table, so that a benchmark of
several cases ends with all of them side by side.
"""
import argparse
import json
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
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, proc.returncode


def wrapped_output(wrapper, cmd, stdin_path):
    """Runs cmd under a wrapper that writes its report to the file named
    last in the wrapper's words; returns the report."""
    with tempfile.NamedTemporaryFile("r", suffix=".report") as out:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            subprocess.run(wrapper + [out.name] + cmd, stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            if stdin_path:
                stdin.close()
        return out.read()


def peak_memory(cmd, stdin_path):
    """Peak resident memory of one run in KiB, or None without /usr/bin/time."""
    if not os.path.exists("/usr/bin/time"):
        return None
    text = wrapped_output(["/usr/bin/time", "-f", "%M", "-o"], cmd, stdin_path).split()
    return int(text[-1]) if text and text[-1].isdigit() else None


def syscalls(cmd, stdin_path):
    """System calls of one run, or None without strace."""
    if shutil.which("strace") is None:
        return None
    total = None
    for line in wrapped_output(["strace", "-c", "-f", "-o"], cmd, stdin_path).splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total\s*$", line)
        if m:
            total = int(m.group(1))
    return total


def print_table(path):
    """One line per record: each command's best time and peak memory, the
    first command's ratios to the others, and its cost per MB of input.
    Records of as many commands share a table."""
    records = [json.loads(line) for line in open(path) if line.strip()]
    if not records:
        return
    tables = []  # (labels, head, rows) of consecutive records alike
    for r in records:
        cmds = r["commands"]
        first = cmds[0]
        row = [r["name"], f"{r['bytes'] / 1e6:.1f}" if r.get("bytes") else "-"]
        head = ["case", "MB"]
        for c in cmds:
            row += [f"{c['best']:.3f}", f"{c['peak_kib'] / 1024:.0f}" if c["peak_kib"] else "-"]
            head += [f"{c['label']} s", "MiB"]
        for c in cmds[1:]:
            row.append(f"{first['best'] / c['best']:.2f}")
            row.append(f"{first['peak_kib'] / c['peak_kib']:.2f}"
                       if first["peak_kib"] and c["peak_kib"] else "-")
            head += ["time x", "mem x"]
        if len(cmds) > 2:
            # Beside the best of the others: the faster, and the smaller.
            row.append(f"{first['best'] / min(c['best'] for c in cmds[1:]):.2f}")
            peaks = [c["peak_kib"] for c in cmds[1:] if c["peak_kib"]]
            row.append(f"{first['peak_kib'] / min(peaks):.2f}" if first["peak_kib"] and peaks
                       else "-")
            head += ["time x best", "mem x best"]
        if r.get("bytes"):
            row += [f"{c['best'] * 1e3 / (r['bytes'] / 1e6):.1f}" for c in cmds]
        else:
            row += ["-"] * len(cmds)
        head += [f"{c['label']} ms/MB" for c in cmds]
        if not tables or tables[-1][1] != head:
            tables.append(([c["label"] for c in cmds], head, []))
        tables[-1][2].append(row)
    for n, (labels, head, rows) in enumerate(tables):
        if n:
            print()
        widths = [max(len(x[i]) for x in rows + [head]) for i in range(len(head))]
        print("s: best time of the runs; MiB: peak resident memory; time x, mem x: "
              + ", ".join(f"{labels[0]} / {other}" for other in labels[1:])
              + (", then beside the faster and the smaller of them" if len(labels) > 2 else "")
              + " (below 1: the first does better); ms/MB: the best time per MB of input")
        for row in [head] + rows:
            print("  ".join(x.ljust(w) if i == 0 else x.rjust(w)
                            for i, (x, w) in enumerate(zip(row, widths))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--stdin")
    parser.add_argument("--syscalls", action="store_true")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--record")
    parser.add_argument("--name")
    parser.add_argument("--bytes", type=int)
    parser.add_argument("--table")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.table:
        print_table(args.table)
        return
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
    cpu = {label: [] for label, _ in commands}
    peak = {label: 0 for label, _ in commands}
    for _ in range(args.runs):
        for label, cmd in commands:
            elapsed, processor, rss, status = run_once(cmd, args.stdin)
            if status not in (0, 1):
                sys.exit(f"compare.py: {label} exited with {status}")
            times[label].append(elapsed)
            cpu[label].append(processor)
            peak[label] = max(peak[label], rss)

    median, cpu_median, memory = {}, {}, {}
    width = max(len(label) for label, _ in commands)
    for label, cmd in commands:
        ts = sorted(times[label])
        median[label] = ts[len(ts) // 2]
        cs = sorted(cpu[label])
        cpu_median[label] = cs[len(cs) // 2]
        line = (f"  {label:<{width}}  median {median[label]:8.4f} s  (runs {ts[0]:.4f}..{ts[-1]:.4f})"
                f"  cpu {cpu_median[label]:8.4f} s")
        if args.memory:
            kib = peak_memory(cmd, args.stdin)
            memory[label] = kib if kib is not None else peak[label]
            line += f"  peak {memory[label] / 1024:8.1f} MiB"
        if args.syscalls:
            n = syscalls(cmd, args.stdin)
            line += f"  syscalls {n if n is not None else 'n/a (no strace)'}"
        print(line)
    first = commands[0][0]
    for label, _ in commands[1:]:
        print(f"  ratio {first} / {label}: {median[first] / median[label]:.2f}"
              f" (processor time: {cpu_median[first] / max(cpu_median[label], 1e-9):.2f})")
        if memory.get(first) and memory.get(label):
            print(f"  ratio {first} / {label}, peak memory: {memory[first] / memory[label]:.2f}")
    if args.record:
        with open(args.record, "a") as fh:
            fh.write(json.dumps({
                "name": args.name or first, "bytes": args.bytes, "runs": args.runs,
                "commands": [{"label": label, "median": median[label], "best": min(times[label]),
                              "cpu": cpu_median[label], "peak_kib": memory.get(label)}
                             for label, _ in commands]}) + "\n")


if __name__ == "__main__":
    main()
