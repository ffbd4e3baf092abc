#!/usr/bin/env bash
# Times locus beside llvm-addr2line on the same input in the same run
# (alternated run by run, through bench/compare.py), on two kinds of input.
#
# Generated programs: C++ programs that call inline helpers and templates,
# built with clang++ -O2 -g and ld.lld; 100,000 random addresses of their
# .text go through standard input in one `locus -f -i -C` run.
#   small  8 units of 600 functions each (many functions per unit);
#   large  1,200 units of 40 functions each, built with -ffunction-sections
#          (many units, each with ranges of its own per function: the
#          cost of reading units one by one as queries need them).
# Prints for each program the medians of RUNS runs, lookups per second
# and the ratio of the times (locus / llvm-addr2line: below 1, locus is
# faster).
#
# dist: large C++ debugging files that Debian ships for i386 in its -dbg
# packages (gcc's DWARF 4 and 5, compressed sections, 5 to 190 MB),
# fetched by this script only, once, with apt-get download and dpkg-deb -x
# into DIST_CACHE (~/.cache/vt-bench-dist by default; about 500 MB for all
# of them, kept with their address lists); apt needs i386 among its
# architectures (dpkg --add-architecture i386 && apt-get update).  For
# each file, `-a -f -i -C` on 3,000 addresses sampled with a fixed seed
# from its line-table rows (bench/line_addresses.py) in one run, then on
# the first of them alone: the times of DIST_RUNS rounds, peak memory, the
# ratios locus / llvm-addr2line of both, the same beside the Rust addr2line
# (../shared/tools/rust-addr2line.sh builds it) and the ratios to the faster
# and to the smaller of the two, and the file's size for the cost per MB.
# DIST picks the files (names in dist_files below; six by default); a word
# NAME=PATH times a debugging file of your own under that name.
#
# All cases end in one table.  CASES picks them ("small large dist" by
# default); UNITS, FUNCTIONS and FLAGS, when set, replace the chosen
# programs' values.  KEEP=DIR builds into DIR and leaves the programs and
# the address lists there (DIR/NAME.exe, DIR/NAME.addresses), or times the
# ones a former run left there, e.g. to compare answers and times before
# and after a change.  LOCUS=PATH times that binary instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
lookups=${LOOKUPS:-100000}
cases=${CASES:-small large dist}
jobs=${JOBS:-6}
dist_runs=${DIST_RUNS:-3}
dist_cache=${DIST_CACHE:-$HOME/.cache/vt-bench-dist}
source bench/locus_common.sh
locus_bench_tool
locus_bench_work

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
    --record "$records" --name "$name" --bytes "$(stat -c %s "$exe")" \
    locus "$locus" -e "$exe" -f -i -C "${peer[@]}" | tee "$work/$name.out"
  locus_bench_rates "$work/$name.out" "$lookups"
  echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The distribution's files: NAME, package (i386), and the pattern of the
# package's paths whose largest file is the one timed (the names carry
# build ids, which change with the package's version).
dist_files() {
  cat <<'EOF'
itpp     libitpp8v5-dbg           usr/lib/debug/.build-id/*/*.debug
stdcxx12 libstdc++6-12-dbg        usr/lib/i386-linux-gnu/debug/libstdc++.so.6.*
rados2   librados2-dbg            usr/lib/debug/.build-id/*/*.debug
ipopt    coinor-libipopt1v5-dbg   usr/lib/debug/usr/lib/libipopt.so.*
stimfit  stimfit-dbg              usr/lib/debug/.build-id/*/*.debug
libjvm   openjdk-17-dbg           usr/lib/debug/.build-id/*/*.debug
stdcxx11 libstdc++6-11-dbg        usr/lib/i386-linux-gnu/debug/libstdc++.so.6.*
rgwadmin ceph-common-dbg          usr/lib/debug/.build-id/*/*.debug
cephmon  ceph-mon-dbg             usr/lib/debug/.build-id/*/*.debug
cephosd  ceph-osd-dbg             usr/lib/debug/.build-id/*/*.debug
wbview   connectome-workbench-dbg usr/lib/debug/.build-id/*/*.debug
EOF
}
# The default set: the first six (the others can be named in DIST).
dist=${DIST:-$(dist_files | head -6 | awk '{printf "%s ", $1}')}

# dist_file WORD: the path of a DIST word's file.
dist_file() {
  if [[ $1 == *=* ]]; then echo "${1#*=}"; else echo "$dist_cache/$1.debug"; fi
}

# dist_fetch NAME: leaves $dist_cache/NAME.debug, and NAME.source saying
# which package, version and path it is, unless a former run did.  Only
# that file is kept of the package.
dist_fetch() {
  local name=$1 pkg pattern
  [ -e "$dist_cache/$name.debug" ] && return
  read -r pkg pattern < <(dist_files | awk -v n="$name" '$1 == n {print $2, $3}') || true
  if [ -z "${pkg:-}" ]; then
    echo "unknown distribution file: $name (known: $(dist_files | awk '{printf "%s ", $1}'))" >&2
    exit 2
  fi
  echo "fetching $pkg:i386 into $dist_cache"
  mkdir -p "$dist_cache"
  local tmp file
  tmp=$(mktemp -d "$dist_cache/.fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download "$pkg:i386" >download.log 2>&1); then
    cat "$tmp/download.log" >&2
    echo "apt-get download $pkg:i386 failed; i386 must be among apt's architectures:" \
      "dpkg --add-architecture i386 && apt-get update" >&2
    rm -rf "$tmp"
    exit 2
  fi
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  # shellcheck disable=SC2086,SC2012  # the pattern is ours, and the names plain
  file=$(cd "$tmp/root" && ls -S $pattern | head -1)
  echo "$pkg:i386 $(dpkg-deb -f "$tmp"/*.deb Version) /$file" > "$dist_cache/$name.source"
  mv "$tmp/root/$file" "$dist_cache/$name.debug"
  rm -rf "$tmp"
}

# run_dist WORD: 3,000 addresses in one run, then one address alone.
run_dist() {
  local name=${1%%=*} file
  file=$(dist_file "$1")
  local addresses=$dist_cache/$name.3000
  [[ $1 == *=* ]] && addresses=$work/$name.3000
  if [ ! -e "$addresses" ]; then
    python3 bench/line_addresses.py "$file" 3000 > "$addresses.part"
    mv "$addresses.part" "$addresses"
  fi
  local bytes one from=
  bytes=$(stat -c %s "$file")
  one=$(head -1 "$addresses")
  [ -e "$dist_cache/$name.source" ] && [[ $1 != *=* ]] && from=" from $(cat "$dist_cache/$name.source")"
  echo "== $name: $file, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB$from;" \
    "-a -f -i -C, $dist_runs runs"
  echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  local options=(-a -f -i -C -e "$file")
  local rust=()
  [ -n "$rust_addr2line" ] && rust=(::: rust-addr2line "$rust_addr2line" "${options[@]}")
  echo "-- 3,000 addresses in one run"
  python3 bench/compare.py --runs "$dist_runs" --stdin "$addresses" --memory \
    --record "$records" --name "$name 3000" --bytes "$bytes" \
    locus "$locus" "${options[@]}" ::: llvm-addr2line llvm-addr2line "${options[@]}" "${rust[@]}"
  echo "-- one address alone ($one)"
  [ -n "$rust_addr2line" ] && rust+=("$one")
  python3 bench/compare.py --runs "$dist_runs" --memory \
    --record "$records" --name "$name 1" --bytes "$bytes" \
    locus "$locus" "${options[@]}" "$one" ::: llvm-addr2line llvm-addr2line "${options[@]}" "$one" \
    "${rust[@]}"
  echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Fetch before timing anything: a missing package stops the bench at once,
# and no download runs beside a timed case.  The Rust addr2line (gimli) is
# built first, when its script is there: RUST_ADDR2LINE names a binary of
# your own, or is empty to leave it out.
rust_addr2line=
if [[ " $cases " == *" dist "* ]]; then
  command -v llvm-addr2line >/dev/null || { echo "dist needs llvm-addr2line" >&2; exit 2; }
  if [ -n "${RUST_ADDR2LINE+set}" ]; then
    rust_addr2line=$RUST_ADDR2LINE
  elif [ -e ../shared/tools/rust-addr2line.sh ]; then
    rust_addr2line=$(bash ../shared/tools/rust-addr2line.sh) || rust_addr2line=
  fi
  [ -n "$rust_addr2line" ] || echo "the Rust addr2line is not timed (no ../shared/tools/rust-addr2line.sh)"
  for d in $dist; do
    if [[ $d == *=* ]]; then
      [ -e "${d#*=}" ] || { echo "no such file: ${d#*=}" >&2; exit 2; }
    else
      dist_fetch "$d"
    fi
  done
fi

for c in $cases; do
  case $c in
    small) run_case small 8 600 "-O2 -g" ;;
    large) run_case large 1200 40 "-O2 -g -ffunction-sections" ;;
    dist) for d in $dist; do run_dist "$d"; done ;;
    *) echo "unknown case: $c (small, large, dist)" >&2; exit 2 ;;
  esac
done
echo
python3 bench/compare.py --table "$records"
