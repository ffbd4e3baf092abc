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
for tool in size strings locus unmangle tallyrep hdrpatch toolhop; do
  [ -x "$bin/$tool" ] || { echo "samples: $bin/$tool was not built" >&2; exit 1; }
  [ -f "samples/$tool.sh" ] && { (cd samples && BIN="../$bin" bash "./$tool.sh"); continue; }
  echo "built: $bin/$tool"
done
