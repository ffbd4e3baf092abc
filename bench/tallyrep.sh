#!/usr/bin/env bash
# Times tallyrep on large inputs (made here, deterministic): an executable
# of 100,000 functions with a profile of a full histogram and 1,000,000
# arcs between pseudo-random functions, and the same at twice the size.
# The flat profile (-p) and the call graph (-q) are each timed at both
# sizes in one run of bench/compare.py (the two sizes alternated), which
# prints the medians and the ratio of twice the size to the size: near 2
# when the cost grows as n log n.
#
# No LLVM tool reads gmon.out profiles, so there is no peer to time beside
# tallyrep here.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tallyrep make_tallyrep_fixtures >/dev/null
tallyrep=$build/bin/tallyrep
maker=$build/tests/bin/make_tallyrep_fixtures
compare="python3 bench/compare.py --runs $runs --memory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# An executable of $1 functions of 16 bytes from 0x1000.
make_executable() {
  local funcs=$1 out=$2
  python3 - "$funcs" > "$work/funcs.s" <<'PY'
import sys
n = int(sys.argv[1])
out = ["\t.text"]
for i in range(n):
    out.append(f"\t.globl f{i}\n\t.type f{i}, @function\nf{i}:\n\t.fill 16, 1, 0x90\n\t.size f{i}, 16")
print("\n".join(out))
PY
  clang --target=i386-unknown-elf -m32 -c "$work/funcs.s" -o "$work/funcs.o"
  ld.lld -m elf_i386 -T tests/fixtures/tallyrep/prog.ld -e f0 "$work/funcs.o" -o "$out"
}

for scale in 1 2; do
  make_executable $((100000 * scale)) "$work/exe$scale"
  "$maker" bench "$work/gmon$scale" $((100000 * scale)) $((1000000 * scale))
done

echo "1x: 100,000 functions, 1,000,000 arcs; 2x: 200,000 functions, 2,000,000 arcs"
for listing in -p -q; do
  echo " tallyrep -b $listing"
  $compare "2x" "$tallyrep" -b $listing "$work/exe2" "$work/gmon2" \
    ::: "1x" "$tallyrep" -b $listing "$work/exe1" "$work/gmon1"
done
