#!/usr/bin/env bash
# Runs strings on the sample files, printing each command.
set -u
BIN=${BIN:-../build/bin}
cd "$(dirname "$0")"
run() { echo "\$ strings $*"; "$BIN/strings" "$@" || echo "(exit status $?)"; echo; }
run -d hello16.o
run -f -t x -n 6 count32.o
