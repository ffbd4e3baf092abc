#!/usr/bin/env bash
# Times locus and tallyrep on function entries nested deep: the files of
# tests/obk/dwarf/nesting_fixtures.h (inlined calls each inside the one
# before, the same with the callers' addresses left out, inlined calls
# between lexical blocks, nested subprograms, and inlined calls side by
# side under blocks), written here at DEPTH levels (300,000 by default, the
# depth of the tests) and at twice that.  `locus -f -i` on one address (all
# DEPTH + 1 frames printed) and `tallyrep -b -l` over the 256 bytes of
# .text (a lookup for each) are timed on each kind at both depths in one
# run of bench/compare.py, which prints the medians and the ratio of twice
# the depth to the depth: near 2 when the cost grows linearly with it.
#
# llvm-addr2line overflows its stack on every one of these files, so there
# is no peer to time beside locus here.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
depth=${DEPTH:-300000}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target locus tallyrep make_nesting_fixtures >/dev/null
locus=$build/bin/locus
tallyrep=$build/bin/tallyrep
compare="python3 bench/compare.py --runs $runs --memory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

for scale in 1 2; do
  mkdir -p "$work/$scale"
  "$build/tests/bin/make_nesting_fixtures" "$work/$scale" $((depth * scale))
done
# A histogram of a tick in every two bytes of .text, [0x1000, 0x1100).
python3 - "$work/gmon.out" <<'PY'
import struct, sys
low, high = 0x1000, 0x1100
bins = (high - low) // 2
data = b"gmon" + struct.pack("<I", 1) + bytes(12)
data += bytes([0]) + struct.pack("<IIII", low, high, bins, 100) + b"seconds".ljust(15, b"\0") + b"s"
data += struct.pack(f"<{bins}H", *([1] * bins))
open(sys.argv[1], "wb").write(data)
PY

echo "1x: $depth levels; 2x: $((depth * 2)) levels"
for kind in inlined bare blocks subprograms siblings inlined-compressed; do
  echo " $kind: locus -f -i 0x1000"
  $compare "2x" "$locus" -f -i -e "$work/2/$kind" 0x1000 \
    ::: "1x" "$locus" -f -i -e "$work/1/$kind" 0x1000
  # tallyrep reads no compressed sections.
  [ "$kind" = inlined-compressed ] && continue
  echo " $kind: tallyrep -b -l"
  $compare "2x" "$tallyrep" -b -l "$work/2/$kind" "$work/gmon.out" \
    ::: "1x" "$tallyrep" -b -l "$work/1/$kind" "$work/gmon.out"
done
