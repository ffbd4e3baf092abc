# Shared by bench/locus.sh and bench/line_orders.sh (sourced from the
# repository's top folder): the locus to time and the work folder.

# Sets `locus`: $LOCUS when given, else this tree's build (made first).
locus_bench_tool() {
  if [ -z "${LOCUS:-}" ]; then
    cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target locus >/dev/null
  fi
  locus=${LOCUS:-$build/bin/locus}
}

# Sets `work` to $KEEP, kept, or a temporary folder removed at exit, and
# `records` to an empty file in it for bench/compare.py --record.
locus_bench_work() {
  if [ -n "${KEEP:-}" ]; then
    work=$KEEP
    mkdir -p "$work"
  else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
  fi
  records=$work/records
  : > "$records"
}

# locus_bench_rates OUT N: the lookups per second of each tool whose median
# bench/compare.py wrote to OUT, for N lookups a run.
locus_bench_rates() {
  python3 - "$1" "$2" <<'PY'
import re, sys
text, n = open(sys.argv[1]).read(), int(sys.argv[2])
for label in ("locus", "llvm-addr2line"):
    m = re.search(r"\b" + label + r"\s+median\s+([\d.]+)", text)
    if m:
        print(f"  {label}: {n / float(m.group(1)):,.0f} lookups/s")
PY
}
