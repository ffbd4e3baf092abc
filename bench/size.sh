#!/usr/bin/env bash
# Times size on large inputs (made here, deterministic): archives of 2,500,
# 5,000 and 10,000 small members, and an executable of 4,000 data sections.
# Prints the median of several runs, members per second, and the time per
# member at each archive size (which stays flat when the walk is linear).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-7}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target size make_size_fixtures >/dev/null
size=$build/bin/size
maker=$build/tests/bin/make_size_fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source bench/median.sh

echo "archives (median of $runs runs)"
printf '%8s %8s %10s %12s %10s %12s\n' members layout seconds members/s us/member bytes
for n in 2500 5000 10000; do
  "$maker" archive "$work/lib$n.a" "$n"
  bytes=$(stat -c %s "$work/lib$n.a")
  for layout in -B -A; do
    t=$(median "$size" "$layout" "$work/lib$n.a")
    python3 -c "n=$n; t=$t; print(f'{n:8d} {\"$layout\":>8} {t:10.4f} {n/t:12.0f} {t/n*1e6:10.2f} {$bytes:12d}')"
  done
done

# An executable of 4,000 small sections with names the linker keeps apart
# (orphans), behind 4 MiB of code.
{
  echo '	.text'
  echo '	.globl _start'
  echo '_start:'
  echo '	.fill 0x400000, 1, 0x90'
  for i in $(seq 1 4000); do
    echo "	.section .part$i,\"aw\",@progbits"
    echo "	.fill $((16 + i % 64)), 1, 1"
  done
} > "$work/big.s"
clang --target=i386-unknown-elf -m32 -c "$work/big.s" -o "$work/big.o"
ld.lld -m elf_i386 "$work/big.o" -o "$work/big"
echo
echo "executable: $(stat -c %s "$work/big") bytes: 4 MiB of .text and 4,000 small data sections"
for layout in -B -A; do
  echo "  size $layout: $(median "$size" "$layout" "$work/big") s"
done
