#!/usr/bin/env bash
# Runs tallyrep on the profiled program of the tests (its source, the
# command that built it and its two runs are in tests/fixtures/tallyrep),
# printing each command.  scripts/samples.sh runs it from this folder with
# BIN set to the built tools.
set -u
BIN=$(cd "${BIN:-$(dirname "$0")/../build/bin}" && pwd)
cd "$(dirname "$0")/../tests/fixtures/tallyrep"
run() { echo "\$ tallyrep $*"; "$BIN/tallyrep" "$@" || echo "(exit status $?)"; echo; }
run -b profiled profiled-1.gmon
run -b -p profiled profiled-1.gmon profiled-2.gmon
run -b -q -T profiled profiled-1.gmon
run -i profiled profiled-1.gmon profiled-2.gmon
run -l -C profiled profiled-1.gmon
run -A profiled profiled-1.gmon
run -r profiled profiled-1.gmon
run -l -A -x blocks blocks.gmon
