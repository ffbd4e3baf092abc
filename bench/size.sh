#!/usr/bin/env bash
# Times size beside llvm-size, alternated run by run on the same inputs
# (made here, deterministic), and prints both medians, their ratio (ours /
# peer; below 1 is faster), the peak memory and the system calls of one run:
#  - an archive of 10,000 small i386 objects compiled by clang (with and
#    without debugging information, a symbol map from llvm-ar);
#  - 200 linked i386 executables listed in one run;
#  - archives of 2,500, 5,000 and 10,000 minimal members, where the time
#    per member stays flat when the walk is linear;
#  - an executable of 4,000 data sections behind 4 MiB of code.
# SIZE=path times another build of the program; RUNS sets the run count.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-7}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target size make_size_fixtures >/dev/null
size=${SIZE:-$build/bin/size}
maker=$build/tests/bin/make_size_fixtures
compare="python3 bench/compare.py --runs $runs --memory --syscalls"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# Fifty variants of a small C file; every other one with -g.
for v in $(seq 0 49); do
  cat > "$work/m$v.c" <<EOF
static int table_$v[32] = {1, 2, 3, $v};
int counter_$v;
const char *name_$v = "member $v";
int f_$v(int a, int b) { return a * b + table_$v[a & 31] + $v; }
int g_$v(const char *s) { int n = 0; while (*s++) n += counter_$v; return n; }
void h_$v(int *p, int n) { for (int i = 0; i < n; ++i) p[i] = f_$v(i, n) + g_$v(name_$v); }
double d_$v(double x) { return x * 3.5 + counter_$v; }
EOF
  debug=""
  [ $((v % 2)) -eq 0 ] && debug="-g"
  clang --target=i386-unknown-elf -m32 -O1 $debug -ffunction-sections -fdata-sections \
    -c "$work/m$v.c" -o "$work/m$v.o"
done
mkdir "$work/members"
for i in $(seq 0 9999); do
  ln "$work/m$((i % 50)).o" "$work/members/o$i.o"
done
(cd "$work/members" && llvm-ar rcs ../real10000.a $(seq -f 'o%g.o' 0 9999))
rm -r "$work/members"
mkdir "$work/exe"
for k in $(seq 0 199); do
  objs=()
  for j in $(seq 0 9); do objs+=("$work/m$(((k + j) % 50)).o"); done
  ld.lld -m elf_i386 -e "f_$((k % 50))" "${objs[@]}" -o "$work/exe/x$k"
done

echo
echo "archive of 10,000 compiled objects: $(stat -c %s "$work/real10000.a") bytes"
for layout in -B -A; do
  echo " size $layout"
  $compare "ours" "$size" $layout "$work/real10000.a" ::: "llvm-size" llvm-size $layout "$work/real10000.a"
done

echo
echo "200 executables in one run: $(du -cb "$work"/exe/* | tail -1 | cut -f1) bytes," \
  "largest $(stat -c %s "$work"/exe/* | sort -n | tail -1)"
for layout in -B -A; do
  echo " size $layout"
  $compare "ours" "$size" $layout "$work"/exe/* ::: "llvm-size" llvm-size $layout "$work"/exe/*
done

echo
echo "archives of minimal members"
for n in 2500 5000 10000; do
  "$maker" archive "$work/lib$n.a" "$n"
  for layout in -B -A; do
    echo " $n members, $(stat -c %s "$work/lib$n.a") bytes, size $layout"
    $compare "ours" "$size" $layout "$work/lib$n.a" ::: "llvm-size" llvm-size $layout "$work/lib$n.a" \
      | tee "$work/out"
    python3 - "$work/out" "$n" <<'PY'
import re, sys
text, n = open(sys.argv[1]).read(), int(sys.argv[2])
t = float(re.search(r"ours\s+median\s+([\d.]+)", text).group(1))
print(f"  ours: {n / t:,.0f} members/s, {t / n * 1e6:.2f} us/member")
PY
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
  echo " size $layout"
  $compare "ours" "$size" $layout "$work/big" ::: "llvm-size" llvm-size $layout "$work/big"
done
echo
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
