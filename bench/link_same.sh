#!/usr/bin/env bash
# Links every input of the link benchmark (bench/link_inputs.py) with two
# builds of obk-link and compares the outputs byte for byte: a change made
# for speed must leave every output as it was.
#
#   bench/link_same.sh REFERENCE-OBK-LINK [OBK-LINK]
#
# OBK-LINK defaults to this tree's build.  SCALE (default 1; a list runs
# each), CASES and WORK (a folder kept between runs) as for bench/link.sh.
# Both links of a case must also agree on success: a case that fails with
# both builds is reported, not counted as a difference.  Exit status 1 when
# any output differs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 REFERENCE-OBK-LINK [OBK-LINK]" >&2
  exit 2
fi
. bench/link_common.sh
reference=$(realpath "$1")
candidate=$(link_bench_tool "${2:-}")
link_bench_work

differ=0
for scale in ${SCALE:-1}; do
  dir=$work/scale-$scale
  python3 bench/link_inputs.py "$dir" "$scale"
  mkdir -p "$dir/same"
  while IFS=$'\t' read -r name args; do
    if [ -n "${CASES:-}" ] && ! [[ " $CASES " == *" $name "* ]]; then continue; fi
    a=out-$name.reference
    b=out-$name.candidate
    rm -f "$dir/same/$a" "$dir/same/$b"
    set +e
    (cd "$dir" && "$reference" ${args//OUT/same\/$a} >"same/$a.err" 2>&1)
    ra=$?
    (cd "$dir" && "$candidate" ${args//OUT/same\/$b} >"same/$b.err" 2>&1)
    rb=$?
    set -e
    if [ $ra -ne $rb ] || ! cmp -s "$dir/same/$a.err" "$dir/same/$b.err"; then
      echo "$name (scale $scale): DIFFERENT status or messages ($ra, $rb)"
      differ=1
    elif [ $ra -ne 0 ]; then
      echo "$name (scale $scale): both failed (exit $ra): $(head -n 1 "$dir/same/$a.err")"
    elif cmp "$dir/same/$a" "$dir/same/$b"; then
      echo "$name (scale $scale): identical, $(stat -c %s "$dir/same/$a") bytes"
    else
      echo "$name (scale $scale): DIFFERENT output"
      differ=1
    fi
    rm -f "$dir/same/$a" "$dir/same/$b"
  done <"$dir/cases"
done
exit $differ
