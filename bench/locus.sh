#!/usr/bin/env bash
# Times locus on a large executable: a generated C++ program of several units
# with thousands of functions that call inline helpers and templates, built
# with clang++ -O2 -g and ld.lld; 100,000 random addresses of its .text go
# through standard input in one `locus -f -i -C` run.  llvm-addr2line, when
# installed, answers the same input in the same run (alternated with locus,
# through bench/compare.py).  Prints the medians of several runs, lookups per
# second and the ratio of the times (locus / llvm-addr2line: below 1, locus
# is faster).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
lookups=${LOOKUPS:-100000}
units=${UNITS:-8}
functions=${FUNCTIONS:-600}
if [ -z "${LOCUS:-}" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target locus >/dev/null
fi
locus=${LOCUS:-$build/bin/locus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$units" "$functions" <<'PY'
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
objects=""
for ((u = 0; u < units; u++)); do
  clang++ --target=i386-unknown-elf -m32 -ffreestanding -fno-exceptions -fno-rtti -O2 -g \
    -c "$work/unit$u.cpp" -o "$work/unit$u.o" &
  objects="$objects $work/unit$u.o"
  if (( (u + 1) % 4 == 0 )); then wait; fi
done
wait
ld.lld -m elf_i386 -e _start -Ttext=0x1000 $objects -o "$work/big.exe"

# Random addresses inside .text, read from the section headers.
python3 - "$work/big.exe" "$work/addresses" "$lookups" <<'PY'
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

functions_total=$((units * functions))
echo "locus -f -i -C: $lookups addresses of a $functions_total-function executable, $runs runs"
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
peer=()
if command -v llvm-addr2line >/dev/null; then
  peer=(::: llvm-addr2line llvm-addr2line -e "$work/big.exe" -f -i -C)
else
  echo "llvm-addr2line is not installed: no comparison"
fi
python3 bench/compare.py --runs "$runs" --stdin "$work/addresses" --memory \
  locus "$locus" -e "$work/big.exe" -f -i -C "${peer[@]}" | tee "$work/out"
python3 - "$work/out" "$lookups" <<'PY'
import re, sys
text, n = open(sys.argv[1]).read(), int(sys.argv[2])
for label in ("locus", "llvm-addr2line"):
    m = re.search(r"\b" + label + r"\s+median\s+([\d.]+)", text)
    if m:
        print(f"  {label}: {n / float(m.group(1)):,.0f} lookups/s")
PY
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
