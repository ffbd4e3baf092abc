#!/usr/bin/env bash
# Times obk-link beside ld.lld on the same inputs, made here and
# deterministic (bench/link_inputs.py says what they are): a static C
# program of 2,000 units, the same with -g and with -ffunction-sections
# -fdata-sections (linked with and without --gc-sections), a static C++
# program full of template instances and exceptions, a shared library of
# 20,000 exported functions and a program linked dynamically against it,
# the library under a version script of one node naming 100,000 names and
# under one of 2,000 chained nodes, and a relocatable link of 1,000
# objects.  obk-link, `ld.lld --threads=1` and `ld.lld` are alternated run
# by run (bench/compare.py); it prints each one's median, the ratios (ours /
# peer: below 1, ours is faster) and the peak memory of one run
# (/usr/bin/time -f %M), checks that the programs run as their lld twins
# and that a library linked with a version script gives every dynamic
# symbol the version ld.lld gives it.  CASES="shared-versions-one-node
# shared-versions-chained" times the version scripts alone.
#
# SCALE multiplies the number of units; a list ("1 2") runs each scale and
# then prints how each link's time grew (linear cost: twice the input at
# most 2.2 times the time).  RUNS sets the number of runs, CASES limits the
# links to those named, OBK_LINK times another build of the tool, WORK keeps
# the inputs in that folder (they are made again only for another scale).
# A link that obk-link cannot do prints "link failed" and the peers are
# timed alone.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
runs=${RUNS:-5}
scales=${SCALE:-1}
. bench/link_common.sh
obk_link=$(link_bench_tool "${OBK_LINK:-}")
link_bench_work
results=$work/results
: >"$results"

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for scale in $scales; do
  dir=$work/scale-$scale
  echo "making the inputs of scale $scale in $dir"
  python3 bench/link_inputs.py "$dir" "$scale"
  mkdir -p "$dir/out"
  while IFS=$'\t' read -r name args; do
    if [ -n "${CASES:-}" ] && ! [[ " $CASES " == *" $name "* ]]; then continue; fi
    ours=${args//OUT/out\/$name.obk}
    theirs=${args//OUT/out\/$name.lld}
    echo "$name (scale $scale), $runs runs:"
    labels=()
    # The trial links also leave the outputs to run below.
    rm -f "$dir/out/$name.obk"
    if (cd "$dir" && "$obk_link" $ours >"out/$name.obk.err" 2>&1); then
      labels=(obk-link "$obk_link" $ours :::)
    else
      echo "  obk-link: link failed (exit $?): $(head -n 1 "$dir/out/$name.obk.err")"
      rm -f "$dir/out/$name.obk"
    fi
    (cd "$dir" && ld.lld -m elf_i386 $theirs >/dev/null)
    (cd "$dir" && python3 "$repo/bench/compare.py" --runs "$runs" --memory "${labels[@]}" \
      lld-1-thread ld.lld --threads=1 -m elf_i386 $theirs ::: lld ld.lld -m elf_i386 $theirs) |
      tee "$dir/out/$name.times"
    sed -n "s/^ *obk-link *median *\([0-9.]*\) .*/$name $scale \1/p" "$dir/out/$name.times" >>"$results"
    # A program must print what its lld twin prints.
    if [ -x "$dir/out/$name.obk" ] && [[ " $args " != *" -shared "* && " $args " != *" -r "* ]]; then
      a=$(cd "$dir" && LD_LIBRARY_PATH=so/lib "./out/$name.obk" 2>&1 || true)
      b=$(cd "$dir" && LD_LIBRARY_PATH=so/lib "./out/$name.lld" 2>&1 || true)
      if [ "$a" = "$b" ]; then echo "  runs as its lld twin"; else echo "  RUNS DIFFERENTLY from its lld twin"; fi
    fi
    # A version script must give each symbol the version lld gives it.
    if [ -f "$dir/out/$name.obk" ] && [[ " $args " == *" --version-script "* ]]; then
      dynamic_versions "$dir/out/$name.obk" >"$dir/out/$name.obk.versions"
      dynamic_versions "$dir/out/$name.lld" >"$dir/out/$name.lld.versions"
      count=$(wc -l <"$dir/out/$name.lld.versions")
      if cmp -s "$dir/out/$name.obk.versions" "$dir/out/$name.lld.versions"; then
        echo "  versions as lld's ($count dynamic symbols)"
      else
        echo "  VERSIONS DIFFER from lld's: diff $dir/out/$name.obk.versions $dir/out/$name.lld.versions"
      fi
    fi
  done <"$dir/cases"
done

if [ "$(wc -w <<<"$scales")" -gt 1 ]; then
  echo "growth of obk-link's median with the input (linear: the scale's ratio):"
  python3 - "$results" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, scale, t = line.split()
    rows.setdefault(name, []).append((float(scale), float(t)))
for name, points in rows.items():
    base_scale, base = points[0]
    steps = ", ".join(f"x{s / base_scale:g}: {t / base:.2f}x ({t:.3f} s)" for s, t in points[1:])
    print(f"  {name}: {base:.3f} s at scale {base_scale:g}; {steps}")
PY
fi
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
