#!/usr/bin/env bash
# Runs locus on the sample program built with debugging information
# (prog-g.elf), printing each command.
# scripts/samples.sh runs it from this folder with BIN set to the built tools.
set -u
BIN=${BIN:-../build/bin}
cd "$(dirname "$0")"
run() { echo "\$ locus $*"; "$BIN/locus" "$@" || echo "(exit status $?)"; echo; }
run -e prog-g.elf 10000 10020
run -e prog-g.elf -f -p -a 10000 10005 10010 10020 11000
run -e prog-g.elf -f -s -j .text 20
echo "\$ printf '10010\\n1000d\\n' | locus -e prog-g.elf -f"
printf '10010\n1000d\n' | "$BIN/locus" -e prog-g.elf -f
echo
run -e prog.elf -f 10010
