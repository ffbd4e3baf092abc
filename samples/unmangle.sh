#!/usr/bin/env bash
# Runs unmangle on a few encoded names, as arguments and as a filter.
set -u
BIN=${BIN:-../build/bin}
cd "$(dirname "$0")"
echo "\$ unmangle _ZN3foo3barEv _ZNSt6vectorIiSaIiEE9push_backERKi"
"$BIN/unmangle" _ZN3foo3barEv _ZNSt6vectorIiSaIiEE9push_backERKi
echo
echo "\$ echo 'call _Z5hellov from _ZN4ia165Timer4tickEi' | unmangle"
echo 'call _Z5hellov from _ZN4ia165Timer4tickEi' | "$BIN/unmangle"
echo
