#!/usr/bin/env bash
# Builds the fuzz targets with clang and -fsanitize=fuzzer,address,undefined
# in their own build folder and runs each of them for SECONDS (default 60),
# several at once.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# Environment: BUILD (build folder, default build-fuzz beside this folder's
# parent), JOBS (targets run at once, default: cores less four, at least 1).
# Each target starts from its committed corpus fuzz/corpus/<target>/ and
# grows a working corpus in $BUILD/corpus/<target>/; crashes, hangs (over
# 2 s), leaks and inputs that ask for too much memory are written to
# $BUILD/findings/<target>/, and the run's log to $BUILD/logs/<target>.log.
# The script exits non-zero when any target found something.  With
# KEEP_GOING=1 a target goes on after a finding (libFuzzer's fork mode), so
# one run collects every fault it meets.  FUZZ_FLAGS adds libFuzzer options
# (for example -use_value_profile=1).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
shift || true
build=${BUILD:-$root/build-fuzz}
all_targets="size_sections archive_walk symbols_relocs compressed_sections demangle strings_scan hdrpatch_edit response_files dwarf_lookup profile_files elf_link"
targets=${*:-$all_targets}
cores=$(nproc)
jobs=${JOBS:-$(( cores > 5 ? cores - 4 : 1 ))}

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVT_FUZZ=ON -DVT_TESTS=OFF >/dev/null || exit 1
build_targets=""
for t in $targets; do build_targets="$build_targets fuzz_$t"; done
cmake --build "$build" --target $build_targets || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  local corpus=$build/corpus/$t findings=$build/findings/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  cp -n "$here/corpus/$t/"* "$corpus/" 2>/dev/null
  local runner=() more=(${FUZZ_FLAGS:-}) max_len=65536
  # A response file named at each of the 2,000 @-arguments it may take
  # gives its arguments 2,000 times: the expansion's own size, by design,
  # grows with the file, so response files stay small here.
  [ "$t" = response_files ] && max_len=8192
  if [ "${KEEP_GOING:-0}" = 1 ]; then
    more+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  fi
  # The header editor writes the files that thin archives name; a fuzzer
  # that can name any path runs without the rights to change other files.
  if [ "$t" = hdrpatch_edit ] && [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    chown -R nobody "$corpus" "$findings"
    runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  "${runner[@]}" "$build/fuzz/bin/fuzz_$t" "$corpus" \
    -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len="$max_len" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${more[@]}" </dev/null >"$log" 2>&1
  local status=$?
  local found
  found=$(find "$findings" -type f | wc -l)
  echo "$t: status $status, $(ls "$corpus" | wc -l) corpus inputs, $found findings"
  [ "$status" = 0 ] && [ "$found" = 0 ]
}

failed=0
running=0
pids=()
for t in $targets; do
  run_one "$t" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" = 0 ] && echo "fuzz: nothing found" || echo "fuzz: findings in $build/findings"
exit "$failed"
