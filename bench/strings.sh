#!/usr/bin/env bash
# Times `strings -a` on a 200 MB file of mixed binary and text (made here,
# deterministic) against llvm-strings -a and a plain `cat FILE > /dev/null`
# of the same file in the same run, and prints the rates in MB/s and the
# ratios (ours / peer, ours / cat).
# STRINGS=path times another build of the program; SIZE_MB changes the size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
size_mb=${SIZE_MB:-200}
if [[ -z "${STRINGS:-}" ]]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target strings >/dev/null
  STRINGS=$build/bin/strings
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/mixed.bin

# Alternating stretches of random bytes (16 to 600) and of text: words of
# 1 to 12 letters, digits and punctuation, joined by blanks, 4 to 200 bytes,
# each ended by a NUL or a newline, as in the string tables and messages of
# real executables.
python3 - "$input" "$size_mb" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
rng = random.Random(20261217)
letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,:%-/"
words = [bytes(rng.choice(letters) for _ in range(rng.randint(1, 12))) for _ in range(5000)]
with open(path, "wb") as out:
    written = 0
    while written < size:
        piece = bytearray(rng.randbytes(rng.randint(16, 600)))
        text = bytearray()
        limit = rng.randint(4, 200)
        while len(text) < limit:
            text += rng.choice(words) + b" "
        piece += text[:limit] + rng.choice((b"\0", b"\n"))
        out.write(piece)
        written += len(piece)
PY
cat "$input" > /dev/null  # into the page cache for both

# Alternates the three commands for $runs rounds, output to /dev/null, and
# reports the median of each.
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$input" "$STRINGS" "$runs" <<'PY'
import os, subprocess, sys, time
path, strings, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {"strings -a FILE": [strings, "-a", path],
            "llvm-strings -a FILE": ["llvm-strings", "-a", path],
            "cat FILE > /dev/null": ["cat", path]}
times = {name: [] for name in commands}
for _ in range(runs):
    for name, cmd in commands.items():
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times[name].append(time.perf_counter() - start)
n = os.path.getsize(path)
lines = subprocess.run([strings, "-a", path], capture_output=True, check=True).stdout.count(b"\n")
print(f"input: {n} bytes, {lines} strings printed; median of {runs} runs")
median = {}
for name, ts in times.items():
    ts.sort()
    median[name] = ts[len(ts) // 2]
    print(f"{name:22s} {median[name]:8.4f} s  {n / median[name] / 1e6:9.1f} MB/s"
          f"  (runs {ts[0]:.4f}..{ts[-1]:.4f})")
ours = median["strings -a FILE"]
print(f"ratio ours / llvm-strings: {ours / median['llvm-strings -a FILE']:.2f}")
print(f"strings takes {ours / median['cat FILE > /dev/null']:.2f}x the time of the plain read")
PY
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
