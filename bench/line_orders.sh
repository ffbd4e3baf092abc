#!/usr/bin/env bash
# Times locus beside llvm-addr2line on the same input in the same run
# (alternated run by run, through bench/compare.py), on line programs whose
# rows are not written in address order.
#
# Generated programs (bench/line_orders.py, fixed seed): small i386
# executables, one compile unit "rows.c" in /bench whose one sequence holds
# ROWS rows, row i at 0x100000 + 4*i with line i + 1, written in one order
# per program:
#   ascending   in address order (the baseline);
#   descending  from the highest address down;
#   zigzag      lowest, highest, second lowest, second highest, ...;
#   shuffled    a seeded random order;
#   halves      the upper half in address order, then the lower half, in
#               special opcodes after one DW_LNE_set_address each, the
#               shape a linker that moves pieces of a unit leaves;
#   files       ascending, after ROWS DW_LNE_define_file that no row uses
#               (the file table grown one entry at a time).
# QUERIES random addresses of .text (the same for every order) go through
# standard input in one `locus -e FILE` run.
#
# For each order, first one run of each tool whose answers are checked
# line by line against the ones the generator computed (the row with the
# greatest address at or below the query): "answers: all N right", or
# "answers: K of N wrong" and the first wrong ones.  A wrong answer does
# not stop the bench: llvm-addr2line answers wrongly on most of these
# orders, and its times are still shown.  Then the medians of RUNS runs,
# the peak memory, lookups per second and the ratio of the times (locus /
# llvm-addr2line: below 1, locus is faster).  All orders end in one table.
#
# ROWS (250,000 by default), QUERIES (2,000) and ORDERS (all six) pick the
# inputs.  KEEP=DIR builds into DIR and leaves the programs and the query
# lists there (DIR/ORDER.ROWS.exe, DIR/queries.ROWS.QUERIES.addresses and
# .expected, and each tool's answers, DIR/ORDER.ROWS.TOOL.answers), or
# times the ones a former run left there, e.g. to compare answers and
# times before and after a change.  LOCUS=PATH times that binary instead
# of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
rows=${ROWS:-250000}
queries=${QUERIES:-2000}
orders=${ORDERS:-ascending descending zigzag shuffled halves files}
source bench/locus_common.sh
locus_bench_tool
locus_bench_work
if ! command -v llvm-addr2line >/dev/null; then
  echo "llvm-addr2line is not installed: no comparison"
fi

addresses=$work/queries.$rows.$queries.addresses
expected=$work/queries.$rows.$queries.expected
missing=()
for o in $orders; do
  [ -e "$work/$o.$rows.exe" ] || missing+=("$o")
done
if [ ${#missing[@]} -gt 0 ] || [ ! -e "$addresses" ] || [ ! -e "$expected" ]; then
  # The query lists depend on ROWS and QUERIES only: writing them again
  # beside the missing programs leaves them as they were.
  python3 bench/line_orders.py make --rows "$rows" --queries "$queries" "$work" \
    ${missing[@]+"${missing[@]}"}
fi

# answers ORDER LABEL CMD...: one run of CMD on the queries, checked.
answers() {
  local order=$1 label=$2
  shift 2
  local out="$work/$order.$rows.$label.answers" status=0
  "$@" < "$addresses" > "$out" 2> "$out.stderr" || status=$?
  printf '  %-14s ' "$label"
  python3 bench/line_orders.py check "$expected" "$out"
  [ "$status" -eq 0 ] || echo "    exit status $status"
  # A tool that complains says so once per query or once per file: show
  # its distinct complaints, not thousands of lines.
  if [ -s "$out.stderr" ]; then
    sort "$out.stderr" | uniq -c | sort -rn | head -3 |
      awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "    stderr, %d time%s: %s\n", n, n == 1 ? "" : "s", $0 }'
  fi
}

for o in $orders; do
  exe=$work/$o.$rows.exe
  echo "== $o: $queries addresses of a $rows-row line program, rows written $o, $runs runs"
  answers "$o" locus "$locus" -e "$exe"
  peer=()
  if command -v llvm-addr2line >/dev/null; then
    answers "$o" llvm-addr2line llvm-addr2line -e "$exe"
    peer=(::: llvm-addr2line llvm-addr2line -e "$exe")
  fi
  echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 bench/compare.py --runs "$runs" --stdin "$addresses" --memory \
    --record "$records" --name "$o" --bytes "$(stat -c %s "$exe")" \
    locus "$locus" -e "$exe" "${peer[@]}" | tee "$work/$o.$rows.out"
  locus_bench_rates "$work/$o.$rows.out" "$queries"
  echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo
python3 bench/compare.py --table "$records"
