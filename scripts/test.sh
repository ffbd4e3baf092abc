#!/usr/bin/env bash
# Builds everything and runs every test.  BUILD_DIR and CMAKE_ARGS may be set
# (the sanitizer run uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
