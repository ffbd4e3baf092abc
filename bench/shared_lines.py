#!/usr/bin/env python3
"""Writes the assembly of a program whose compile units all name one line
program (DW_AT_stmt_list 0), and the addresses to ask, one per unit.

    shared_lines.py UNITS ROWS OUT.s OUT.addresses [--no-ranges]

.text holds ROWS bytes from `main` on; the line program has one sequence
of ROWS rows, row i at main + i with line i + 1 in "rows.c".  Unit u is
"u<u>.c" in /bench and covers its share of .text (ROWS / UNITS bytes, at
least one): with many more units than rows, the units beyond the rows
cover one byte each past them.  The address asked of each unit whose share
the rows cover is the middle of its share.  With --no-ranges the units
give no address ranges and take theirs from their lines: every query then
asks every unit.

Build: clang -m32 -c OUT.s && clang -m32 -fuse-ld=lld -nostdlib -static
-e main OUT.o -o OUT.exe
"""
import sys

units, rows = int(sys.argv[1]), int(sys.argv[2])
out_s, out_addresses = sys.argv[3], sys.argv[4]
ranges = "--no-ranges" not in sys.argv[5:]

text = max(rows, units)
share = max(1, rows // units)
lines = []
emit = lines.append

emit("\t.text")
emit("\t.globl main")
emit("\t.type main, @function")
emit("main:")
emit(f"\t.fill {text}, 1, 0x90")
emit(f"\t.size main, {text}")

# DW_TAG_compile_unit: name, comp_dir, stmt_list, and low_pc / high_pc
# (data4, the size) when the units have ranges.
emit("\t.section .debug_abbrev,\"\",@progbits")
emit("\t.byte 1, 0x11, 0")  # code 1, compile_unit, no children
emit("\t.byte 0x03, 0x08, 0x1b, 0x08, 0x10, 0x17")  # name, comp_dir: string; stmt_list
if ranges:
    emit("\t.byte 0x11, 0x01, 0x12, 0x06")  # low_pc addr, high_pc data4
emit("\t.byte 0, 0, 0")

emit("\t.section .debug_info,\"\",@progbits")
for u in range(units):
    low = u * share if u * share < rows else rows + (u - rows // share)
    size = share if u * share < rows else 1
    if low + size > text:
        low, size = text - 1, 1
    emit(f".Lu{u}:")
    emit(f"\t.long .Lu{u}_end - .Lu{u} - 4")
    emit("\t.short 4")
    emit("\t.long 0")  # abbreviations
    emit("\t.byte 4")  # address size
    emit("\t.uleb128 1")
    emit(f"\t.asciz \"u{u}.c\"")
    emit("\t.asciz \"/bench\"")
    emit("\t.long 0")  # stmt_list: the one program
    if ranges:
        emit(f"\t.long main + {low}")
        emit(f"\t.long {size}")
    emit(f".Lu{u}_end:")

# One sequence: set_address main, then ROWS special opcodes of address +1
# and line +1 (line_base -5, line_range 14, opcode_base 13: opcode 33),
# the first row at main by DW_LNS_copy instead.
emit("\t.section .debug_line,\"\",@progbits")
emit(".Lline:")
emit("\t.long .Lline_end - .Lline - 4")
emit("\t.short 4")
emit("\t.long .Lheader_end - .Lheader")
emit(".Lheader:")
emit("\t.byte 1, 1, 1, 0xfb, 14, 13")  # min inst, max ops, is_stmt, base, range, opcode base
emit("\t.byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1")
emit("\t.byte 0")  # no include directories
emit("\t.asciz \"rows.c\"")
emit("\t.byte 0, 0, 0")
emit("\t.byte 0")
emit(".Lheader_end:")
emit("\t.byte 0, 5, 2")
emit("\t.long main")
emit("\t.byte 1")  # copy: line 1 at main
per_line = 64
left = rows - 1
while left > 0:
    n = min(per_line, left)
    emit("\t.byte " + ", ".join(["33"] * n))
    left -= n
emit("\t.byte 2, 1")  # advance_pc 1: the sequence ends after the last row
emit("\t.byte 0, 1, 1")
emit(".Lline_end:")

with open(out_s, "w") as fh:
    fh.write("\n".join(lines) + "\n")

# The offsets from main: the caller adds main's address.
with open(out_addresses, "w") as fh:
    asked = set()
    for u in range(units):
        low = u * share if u * share < rows else rows + (u - rows // share)
        size = share if u * share < rows else 1
        if low + size > text:
            low, size = text - 1, 1
        offset = low + size // 2
        if offset >= rows or offset in asked:
            continue
        asked.add(offset)
        fh.write(f"{offset}\n")
