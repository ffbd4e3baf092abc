#!/usr/bin/env bash
# Times locus on large executables: generated C++ programs that call inline
# helpers and templates, built with clang++ -O2 -g and ld.lld; 100,000
# random addresses of their .text go through standard input in one
# `locus -f -i -C` run.  Two programs:
#   small  8 units of 600 functions each (many functions per unit);
#   large  1,200 units of 40 functions each, built with -ffunction-sections
#          (many units, each with ranges of its own per function: the
#          cost of reading units one by one as queries need them).
# llvm-addr2line, when installed, answers the same input in the same run
# (alternated with locus, through bench/compare.py).  Prints for each
# program the medians of several runs, lookups per second and the ratio of
# the times (locus / llvm-addr2line: below 1, locus is faster).
#
# CASES picks the programs ("small large" by default); UNITS, FUNCTIONS
# and FLAGS, when set, replace the chosen cases' values.  KEEP=DIR builds
# into DIR and leaves the program and the address list there (DIR/NAME.exe,
# DIR/NAME.addresses), or times the ones a former run left there, e.g. to
# compare answers and times before and after a change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
lookups=${LOOKUPS:-100000}
cases=${CASES:-small large}
jobs=${JOBS:-6}
if [ -z "${LOCUS:-}" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target locus >/dev/null
fi
locus=${LOCUS:-$build/bin/locus}
if [ -n "${KEEP:-}" ]; then
  work=$KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# make_program NAME UNITS FUNCTIONS FLAGS: writes $work/NAME.exe and
# $work/NAME.addresses.
make_program() {
  local name=$1 units=$2 functions=$3 flags=$4
  local src="$work/$name.src"
  mkdir -p "$src"
  python3 - "$src" "$units" "$functions" <<'PY'
import random, sys
work, units, functions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(15)
helpers = 24
for u in range(units):
    out = [f"namespace unit{u} {{", "volatile int g;"]
    for h in range(helpers):
        out.append(f"static inline int h{h}(int x) {{ int y = x * {h + 3}; if (y > g) y -= g; return y ^ {h}; }}")
    out.append("template <int N> struct Scale { static inline int apply(int x) { return x * N + g; } };")
    for f in range(functions):
        a, b = rng.sample(range(helpers), 2)
        out.append(f"int fn{f}(int x) {{ int s = h{a}(x); for (int i = 0; i < (x & 7); ++i) "
                   f"s += h{b}(s + i) + Scale<{f % 7 + 1}>::apply(i); return s; }}")
    out.append("}")
    if u == 0:
        out.append('extern "C" void _start() { for (;;) { } }')
    with open(f"{work}/unit{u}.cpp", "w") as fh:
        fh.write("\n".join(out) + "\n")
PY
  # shellcheck disable=SC2086
  seq 0 $((units - 1)) | xargs -P "$jobs" -I{} \
    clang++ --target=i386-unknown-elf -m32 -ffreestanding -fno-exceptions -fno-rtti $flags \
      -c "$src/unit{}.cpp" -o "$src/unit{}.o"
  local objects=()
  for ((u = 0; u < units; u++)); do objects+=("$src/unit$u.o"); done
  ld.lld -m elf_i386 -e _start -Ttext=0x1000 "${objects[@]}" -o "$work/$name.exe"
  rm -rf "$src"

  # Random addresses inside .text, read from the section headers.
  python3 - "$work/$name.exe" "$work/$name.addresses" "$lookups" <<'PY'
import random, struct, sys
path, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
shoff, = struct.unpack_from("<I", data, 32)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
names = struct.unpack_from("<I", data, shoff + shentsize * shstrndx + 16)[0]
for i in range(shnum):
    name, _, _, addr, _, size = struct.unpack_from("<IIIIII", data, shoff + shentsize * i)
    end = data.index(b"\0", names + name)
    if data[names + name:end] == b".text":
        break
rng = random.Random(100000)
with open(out, "w") as fh:
    for _ in range(n):
        fh.write(f"{rng.randrange(addr, addr + size):x}\n")
print(f"{size} bytes of .text", file=sys.stderr)
PY
}

# run_case NAME UNITS FUNCTIONS FLAGS
run_case() {
  local name=$1 units=${UNITS:-$2} functions=${FUNCTIONS:-$3} flags=${FLAGS:-$4}
  if [ ! -e "$work/$name.exe" ] || [ ! -e "$work/$name.addresses" ]; then
    make_program "$name" "$units" "$functions" "$flags"
  fi
  local exe="$work/$name.exe"
  echo "== $name: locus -f -i -C, $lookups addresses of a $units-unit," \
    "$((units * functions))-function executable ($flags), $runs runs"
  echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  local peer=()
  if command -v llvm-addr2line >/dev/null; then
    peer=(::: llvm-addr2line llvm-addr2line -e "$exe" -f -i -C)
  else
    echo "llvm-addr2line is not installed: no comparison"
  fi
  python3 bench/compare.py --runs "$runs" --stdin "$work/$name.addresses" --memory \
    locus "$locus" -e "$exe" -f -i -C "${peer[@]}" | tee "$work/$name.out"
  python3 - "$work/$name.out" "$lookups" <<'PY'
import re, sys
text, n = open(sys.argv[1]).read(), int(sys.argv[2])
for label in ("locus", "llvm-addr2line"):
    m = re.search(r"\b" + label + r"\s+median\s+([\d.]+)", text)
    if m:
        print(f"  {label}: {n / float(m.group(1)):,.0f} lookups/s")
PY
  echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
}

for c in $cases; do
  case $c in
    small) run_case small 8 600 "-O2 -g" ;;
    large) run_case large 1200 40 "-O2 -g -ffunction-sections" ;;
    *) echo "unknown case: $c (small, large)" >&2; exit 2 ;;
  esac
done
