#!/usr/bin/env bash
# Follows the README's quick start on a clean copy of the tree, in its order
# (samples, then tests), and checks that the test command really ran tests:
# a samples build must never leave the suite switched off or stale.
set -euo pipefail
cd "$(dirname "$0")/.."
copy=$(mktemp -d "${TMPDIR:-/tmp}/quickstart.XXXXXX")
trap 'rm -rf "$copy"' EXIT
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
(cd "$copy" && bash scripts/samples.sh >samples.log 2>&1) || { cat "$copy/samples.log"; exit 1; }
if find "$copy/build/bin" -maxdepth 1 -type f \( -name '*_test' -o -name 'fuzz_*' \) | grep -q .; then
  echo "quick start: test or fuzz programs were built into build/bin/" >&2
  exit 1
fi
(cd "$copy" && bash scripts/test.sh >test.log 2>&1) || { tail -n 40 "$copy/test.log"; exit 1; }
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$copy/test.log" | tail -n 1)
ran=$(printf '%s\n' "$summary" | sed -n 's/.* out of \([0-9][0-9]*\).*/\1/p')
if [ -z "$ran" ] || [ "$ran" -eq 0 ]; then
  echo "quick start: the test command ran no tests" >&2
  tail -n 20 "$copy/test.log" >&2
  exit 1
fi
echo "quick start: samples, then $ran tests run and passed"
