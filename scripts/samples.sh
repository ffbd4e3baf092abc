#!/usr/bin/env bash
# Builds the tools and runs each of them on the bundled sample files.  Only
# the programs are built (the `tools` target), and no test setting of the
# build folder is touched, so the test command builds and runs the same
# whether or not this ran first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tools
bin=build/bin
run() { echo "\$ $*"; "$@" || echo "(exit status $?)"; echo; }
shown=0
for tool in size strings locus unmangle tallyrep hdrpatch toolhop; do
  [ -x "$bin/$tool" ] || continue
  shown=1
  [ -f "samples/$tool.sh" ] && { (cd samples && BIN="../$bin" bash "./$tool.sh"); continue; }
  echo "built: $bin/$tool"
done
[ $shown -eq 1 ] || echo "no tools built yet: the support library is built in build/"
