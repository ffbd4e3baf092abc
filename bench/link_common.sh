# Shared by bench/link.sh and bench/link_same.sh (sourced from the
# repository's top folder): the obk-link to run and the work folder.

# Prints the path of obk-link: $1 when given, else this tree's build (made
# first).
link_bench_tool() {
  if [ -n "${1:-}" ]; then
    realpath "$1"
    return
  fi
  local build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja -DVT_TESTS=ON >/dev/null
  cmake --build "$build" --target obk-link >/dev/null
  realpath "$build/tests/bin/obk-link"
}

# Sets `work` to the folder of the inputs: $WORK, kept, or a temporary one
# removed at exit.
link_bench_work() {
  if [ -n "${WORK:-}" ]; then
    work=$(realpath -m "$WORK")
    mkdir -p "$work"
  else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
  fi
}
