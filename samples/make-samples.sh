#!/usr/bin/env bash
# Makes the sample files from their sources (clang, ld.lld, llvm-ar).
set -euo pipefail
cd "$(dirname "$0")"
clang --target=i386-unknown-elf -m16 -Os -c hello16.c -o hello16.o
clang --target=i386-unknown-elf -m32 -O2 -fcommon -c count32.c -o count32.o
clang --target=i386-unknown-elf -m32 -c start32.s -o start32.o
ld.lld -m elf_i386 -T prog.ld start32.o count32.o -o prog.elf
# The same program with debugging information, source paths as /samples.
clang --target=i386-unknown-elf -m32 -O2 -fcommon -g -fdebug-prefix-map="$(pwd)"=/samples \
  -c count32.c -o count32-g.o
clang --target=i386-unknown-elf -m32 -g -fdebug-compilation-dir=/samples -c start32.s -o start32-g.o
ld.lld -m elf_i386 -T prog.ld start32-g.o count32-g.o -o prog-g.elf
rm -f count32-g.o start32-g.o
rm -f libsample.a
llvm-ar rcD libsample.a hello16.o count32.o
rm -f start32.o
