#!/usr/bin/env python3
"""Samples addresses from a file's line tables, for the distribution cases
of bench/locus.sh: the unique addresses of every row that
`llvm-dwarfdump --debug-line` lists (end_sequence rows too: an address
just past a sequence is a query a user makes), sorted, then a fixed-seed
random sample of them, one per line as llvm-dwarfdump writes it.

    line_addresses.py [--seed N] FILE COUNT > ADDRESSES

The same file, count and seed give the same addresses on every machine.
"""
import argparse
import random
import subprocess
import sys


def row_addresses(path):
    """Unique row addresses of every line table of the file, sorted."""
    seen = set()
    with subprocess.Popen(["llvm-dwarfdump", "--debug-line", path],
                          stdout=subprocess.PIPE) as proc:
        for line in proc.stdout:
            # A row starts with its address, 0x and 16 digits, then a blank.
            if line.startswith(b"0x") and line[18:19] == b" ":
                seen.add(line[:18])
    if proc.returncode != 0:
        sys.exit(f"line_addresses.py: llvm-dwarfdump failed on {path}")
    return sorted(a.decode() for a in seen)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("file")
    parser.add_argument("count", type=int)
    args = parser.parse_args()
    rows = row_addresses(args.file)
    if len(rows) < args.count:
        sys.exit(f"line_addresses.py: {args.file} has only {len(rows)} row addresses")
    for address in random.Random(args.seed).sample(rows, args.count):
        print(address)


if __name__ == "__main__":
    main()
