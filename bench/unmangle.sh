#!/usr/bin/env bash
# Times unmangle as a filter over 1,000,000 real C++ names: the encoded
# names that the C++ standard library exports (read with llvm-nm), repeated
# in a fixed order until there are a million lines.  Prints the median of
# several runs and the names demangled per second, for unmangle and for
# llvm-cxxfilt on the same input in the same run (alternated), and the
# ratio of the times (ours / peer).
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

echo "unmangle filter: $names names ($harvested distinct from $library), $runs runs"
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/compare.py --runs "$runs" --stdin "$work/names" --memory \
  "unmangle" "$unmangle" ::: "llvm-cxxfilt" llvm-cxxfilt | tee "$work/out"
python3 - "$work/out" "$names" <<'PY'
import re, sys
text, n = open(sys.argv[1]).read(), int(sys.argv[2])
for label in ("unmangle", "llvm-cxxfilt"):
    t = float(re.search(label + r"\s+median\s+([\d.]+)", text).group(1))
    print(f"  {label}: {n / t:,.0f} names/s")
PY
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
