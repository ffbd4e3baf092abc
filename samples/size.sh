#!/usr/bin/env bash
# Runs size on the sample files in both layouts, printing each command.
# scripts/samples.sh runs it from this folder with BIN set to the built tools.
set -u
BIN=${BIN:-../build/bin}
cd "$(dirname "$0")"
run() { echo "\$ size $*"; "$BIN/size" "$@" || echo "(exit status $?)"; echo; }
run hello16.o count32.o prog.elf
run -A hello16.o
run -A -x prog.elf
run -t libsample.a
run --common -A count32.o
run --radix=8 libsample.a
