# Shared by bench/link.sh and bench/link_same.sh (sourced from the
# repository's top folder): the obk-link to run, the work folder, and the
# versions of a library's dynamic symbols.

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

# Prints the defined dynamic symbols of $1 with their versions, type,
# binding and visibility, sorted: one line each.  The absolute symbols that
# stand for the version names themselves are left out (ld.lld makes none).
dynamic_versions() {
  llvm-readelf --dyn-syms -W "$1" | awk '
    $1 ~ /^[0-9]+:$/ && $7 != "UND" {
      n = split($8, part, "@")
      if ($7 == "ABS" && part[1] == part[n]) next
      print $8, $4, $5, $6
    }' | sort
}
