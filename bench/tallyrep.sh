#!/usr/bin/env bash
# Times tallyrep on large inputs (made here, deterministic): an executable
# of 100,000 functions with a profile of a full histogram and 1,000,000
# arcs between pseudo-random functions, and the same at twice the size.
# Prints the median of several runs of the flat profile (-p) and of the
# call graph (-q) at each size, and the ratio of the two sizes: near 2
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source bench/median.sh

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

declare -A flat graph
echo "tallyrep (median of $runs runs; no LLVM peer exists for profile reports)"
printf '%6s %10s %10s %12s %12s\n' size functions arcs flat-s graph-s
for scale in 1 2; do
  funcs=$((100000 * scale))
  arcs=$((1000000 * scale))
  make_executable "$funcs" "$work/exe$scale"
  "$maker" bench "$work/gmon$scale" "$funcs" "$arcs"
  flat[$scale]=$(median "$tallyrep" -b -p "$work/exe$scale" "$work/gmon$scale")
  graph[$scale]=$(median "$tallyrep" -b -q "$work/exe$scale" "$work/gmon$scale")
  printf '%6s %10d %10d %12s %12s\n' "${scale}x" "$funcs" "$arcs" "${flat[$scale]}" "${graph[$scale]}"
done
python3 -c "print(f'2x/1x: flat profile {${flat[2]}/${flat[1]}:.2f}, call graph {${graph[2]}/${graph[1]}:.2f}')"
