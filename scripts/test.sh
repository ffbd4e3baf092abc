#!/usr/bin/env bash
# Builds everything and runs every test.  BUILD_DIR, CMAKE_ARGS and
# CTEST_ARGS may be set (the sanitizer runs use them; the thread-sanitizer
# run picks the tests that start threads with CTEST_ARGS).  Every setting the tests rely on is given
# here, so whatever configured the build folder before (the samples script,
# an earlier run) cannot leave tests switched off; a run that finds no test
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DVT_TESTS=ON -DVT_FUZZ=OFF ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
# shellcheck disable=SC2086  # CTEST_ARGS holds several words
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" ${CTEST_ARGS:-}
