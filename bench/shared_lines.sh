#!/usr/bin/env bash
# Times locus beside llvm-addr2line on the same input in the same run
# (alternated run by run, through bench/compare.py), on programs whose
# compile units all name one line program (bench/shared_lines.py): what a
# reader that decoded the program once for each unit would pay units times
# rows for.
#
#   quadz     5,000 units over a program of 20,000 rows, its debugging
#             sections compressed (zlib), asked at one address of each unit;
#   narrow    200,000 units of one byte each over a program of 256 rows,
#             asked at the 256 addresses the rows cover;
#   unranged  the same units without ranges of their own: each takes what
#             the lines cover, so every query asks every unit.
# The addresses go through standard input in one `locus -e FILE` run.
# Prints the medians of RUNS runs, the peak memory and the ratios locus /
# llvm-addr2line (below 1, locus does better); all cases end in one table.
#
# CASES picks them (all three by default).  KEEP=DIR builds into DIR and
# leaves the programs and the address lists there (DIR/NAME.exe,
# DIR/NAME.addresses), or times the ones a former run left there.
# LOCUS=PATH times that binary instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
cases=${CASES:-quadz narrow unranged}
source bench/locus_common.sh
locus_bench_tool
locus_bench_work
command -v llvm-addr2line >/dev/null || { echo "needs llvm-addr2line" >&2; exit 2; }

# make_case NAME UNITS ROWS [--no-ranges] [--compress]: $work/NAME.exe and
# $work/NAME.addresses.
make_case() {
  local name=$1 units=$2 rows=$3 flag
  shift 3
  local generate=() compress=
  for flag in "$@"; do
    case $flag in
      --no-ranges) generate+=(--no-ranges) ;;
      --compress) compress=1 ;;
    esac
  done
  python3 bench/shared_lines.py "$units" "$rows" "$work/$name.s" "$work/$name.offsets" \
    "${generate[@]}"
  clang -m32 -c "$work/$name.s" -o "$work/$name.o"
  clang -m32 -fuse-ld=lld -nostdlib -static -e main "$work/$name.o" -o "$work/$name.exe"
  if [ -n "$compress" ]; then
    llvm-objcopy --compress-debug-sections=zlib "$work/$name.exe"
  fi
  local main
  main=$(llvm-nm "$work/$name.exe" | awk '$3 == "main" { print $1 }')
  awk -v m=$((16#$main)) '{ printf "0x%x\n", m + $1 }' "$work/$name.offsets" \
    > "$work/$name.addresses"
  rm -f "$work/$name.s" "$work/$name.o" "$work/$name.offsets"
}

# run_case NAME UNITS ROWS [--no-ranges] [--compress]
run_case() {
  local name=$1
  if [ ! -e "$work/$name.exe" ] || [ ! -e "$work/$name.addresses" ]; then
    make_case "$@"
  fi
  local exe=$work/$name.exe
  echo "== $name: $2 units over one program of $3 rows ($(wc -l < "$work/$name.addresses")" \
    "addresses), $runs runs"
  echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 bench/compare.py --runs "$runs" --stdin "$work/$name.addresses" --memory \
    --record "$records" --name "$name" --bytes "$(stat -c %s "$exe")" \
    locus "$locus" -e "$exe" ::: llvm-addr2line llvm-addr2line -e "$exe"
  echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
}

for c in $cases; do
  case $c in
    quadz) run_case quadz 5000 20000 --compress ;;
    narrow) run_case narrow 200000 256 ;;
    unranged) run_case unranged 200000 256 --no-ranges ;;
    *) echo "unknown case: $c (quadz, narrow, unranged)" >&2; exit 2 ;;
  esac
done
echo
python3 bench/compare.py --table "$records"
