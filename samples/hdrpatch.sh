#!/usr/bin/env bash
# Runs hdrpatch on a scratch copy of a sample object (the samples stay as
# they are) and shows the changed OS/ABI byte.
set -u
BIN=${BIN:-../build/bin}
cd "$(dirname "$0")"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp count32.o "$scratch/"
echo "\$ hdrpatch --output-osabi FreeBSD count32.o   (on a copy)"
"$BIN/hdrpatch" --output-osabi FreeBSD "$scratch/count32.o" || echo "(exit status $?)"
printf 'EI_OSABI before: %d, after: %d\n\n' \
  "$(od -An -tu1 -j7 -N1 count32.o)" "$(od -An -tu1 -j7 -N1 "$scratch/count32.o")"
