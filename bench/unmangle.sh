#!/usr/bin/env bash
# Times unmangle as a filter over 1,000,000 real C++ names: the encoded
# names that the C++ standard library exports (read with llvm-nm), repeated
# in a fixed order until there are a million lines.  Prints the median of
# several runs and the names demangled per second.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
names=${NAMES:-1000000}
library=${LIBRARY:-/usr/lib/x86_64-linux-gnu/libstdc++.so.6}
if [ -z "${UNMANGLE:-}" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target unmangle >/dev/null
fi
unmangle=${UNMANGLE:-$build/bin/unmangle}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

llvm-nm -D --defined-only "$library" | awk '$NF ~ /^_Z/ {print $NF}' | LC_ALL=C sort -u > "$work/harvest"
harvested=$(wc -l < "$work/harvest")
if [ "$harvested" -eq 0 ]; then
  echo "no encoded names in $library" >&2
  exit 1
fi
python3 - "$work/harvest" "$work/names" "$names" <<'PY'
import sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(src).read().splitlines()
with open(dst, "w") as out:
    for i in range(n):
        out.write(lines[i % len(lines)] + "\n")
PY

times=$(python3 - "$runs" "$unmangle" "$work/names" <<'PY'
import subprocess, sys, time
runs, program, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
times = []
for _ in range(runs):
    with open(path, "rb") as stdin:
        start = time.perf_counter()
        subprocess.run([program], stdin=stdin, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
times.sort()
print(" ".join(f"{t:.3f}" for t in times), f"{times[len(times) // 2]:.4f}")
PY
)
median=${times##* }
echo "unmangle filter: $names names ($harvested distinct from $library), $runs runs"
echo "sorted run times (s): ${times% *}"
python3 -c "n=$names; t=$median; print(f'median {t:.3f} s, {n / t:,.0f} names/s')"
