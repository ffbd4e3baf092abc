#!/usr/bin/env python3
"""Makes the inputs of bench/line_orders.sh: small i386 executables whose
one line program lists the same rows in different orders, the addresses
to look up in them, the answers a correct tool gives, and checks a tool's
answers against those.

    line_orders.py make [--seed N] --rows N --queries N DIR [ORDER...]
    line_orders.py check EXPECTED ANSWERS

make writes DIR/ORDER.ROWS.exe for each ORDER, and DIR/queries.ROWS.QUERIES
.addresses (one hex address a line) and .expected ("/bench/rows.c:LINE" a
line).  Row i, in address order, sits at BASE + 4*i with line i + 1, in
every order, so that one list of answers serves them all and only the
order the rows are written in differs between the programs:
  ascending   the rows in address order;
  descending  from the highest address down;
  zigzag      lowest, highest, second lowest, second highest, ...;
  shuffled    a seeded random order;
  halves      the upper half in address order, then the lower half, each
              half after one DW_LNE_set_address in special opcodes (+4
              addresses, +1 line), the way a linker's reordered pieces of
              one unit look;
  files       ascending, after ROWS DW_LNE_define_file (f0.c, f1.c, ...)
              that no row uses.
The four others spend DW_LNE_set_address, DW_LNS_advance_line and
DW_LNS_copy on every row.  Every sequence ends with DW_LNE_set_address to
BASE + 4*ROWS, above all rows, then DW_LNE_end_sequence.

check prints "answers: all N right" or "answers: K of N wrong" with the
first wrong answers, and exits 0 either way: a wrong answer is a result
the bench reports, not a failure of the bench.

The same arguments give the same bytes on every machine.
"""
import argparse
import os
import random
import struct
import sys

BASE = 0x100000
TEXT_OFFSET = 0x1000  # a page, so that the PT_LOAD's offset and address agree
LINE_BASE, LINE_RANGE, OPCODE_BASE = -5, 14, 13
ORDERS = ("ascending", "descending", "zigzag", "shuffled", "halves", "files")

DW_LNS_copy, DW_LNS_advance_line = 1, 3
DW_LNE_end_sequence, DW_LNE_set_address, DW_LNE_define_file = 1, 2, 3


def uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def sleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def set_address(address):
    return bytes([0, 5, DW_LNE_set_address]) + struct.pack("<I", address)


def row_order(order, rows, seed):
    """The indexes of the rows in the order the program writes them."""
    if order in ("ascending", "files"):
        return list(range(rows))
    if order == "descending":
        return list(range(rows - 1, -1, -1))
    if order == "zigzag":
        out, low, high = [], 0, rows - 1
        while low <= high:
            out.append(low)
            if low != high:
                out.append(high)
            low, high = low + 1, high - 1
        return out
    if order == "shuffled":
        out = list(range(rows))
        random.Random(seed).shuffle(out)
        return out
    raise ValueError(order)


def line_program(order, rows, seed):
    """The opcodes of the one sequence, after the header."""
    out = bytearray()
    line = 1  # the state machine's line before the first row
    if order == "files":
        # One file defined a row, none of them used: the rows stay in
        # rows.c.
        for i in range(rows):
            name = f"f{i}.c".encode() + b"\0"
            operands = bytes([DW_LNE_define_file]) + name + uleb(0) + uleb(0) + uleb(0)
            out += b"\0" + uleb(len(operands)) + operands
    if order == "halves":
        # One special opcode moves 4 addresses and 1 line.
        special = bytes([(1 - LINE_BASE) + LINE_RANGE * 4 + OPCODE_BASE])
        half = rows // 2
        for first, end in ((half, rows), (0, half)):
            if first == end:
                continue
            out += set_address(BASE + 4 * first)
            out += bytes([DW_LNS_advance_line]) + sleb(first + 1 - line)
            out.append(DW_LNS_copy)
            out += special * (end - first - 1)
            line = end
    else:
        for i in row_order(order, rows, seed):
            out += set_address(BASE + 4 * i)
            out += bytes([DW_LNS_advance_line]) + sleb(i + 1 - line)
            out.append(DW_LNS_copy)
            line = i + 1
    out += set_address(BASE + 4 * rows)
    out += bytes([0, 1, DW_LNE_end_sequence])
    return bytes(out)


def debug_line(order, rows, seed):
    header = bytes([1, 1, 1, LINE_BASE & 0xFF, LINE_RANGE, OPCODE_BASE])
    header += bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1])
    header += b"\0"  # no include directories
    header += b"rows.c\0" + uleb(0) + uleb(0) + uleb(0) + b"\0"
    body = struct.pack("<H", 4) + struct.pack("<I", len(header)) + header
    body += line_program(order, rows, seed)
    return struct.pack("<I", len(body)) + body


def debug_abbrev():
    DW_TAG_compile_unit = 0x11
    attributes = [(0x03, 0x08),  # DW_AT_name, DW_FORM_string
                  (0x1B, 0x08),  # DW_AT_comp_dir, DW_FORM_string
                  # DW_FORM_data4 would do in DWARF 3, but llvm-addr2line
                  # takes no line table from it in a version 4 unit.
                  (0x10, 0x17),  # DW_AT_stmt_list, DW_FORM_sec_offset
                  (0x11, 0x01),  # DW_AT_low_pc, DW_FORM_addr
                  (0x12, 0x06)]  # DW_AT_high_pc, DW_FORM_data4 (a length)
    out = uleb(1) + uleb(DW_TAG_compile_unit) + b"\0"
    for name, form in attributes:
        out += uleb(name) + uleb(form)
    return out + b"\0\0" + b"\0"


def debug_info(rows):
    die = uleb(1) + b"rows.c\0" + b"/bench\0" + struct.pack("<III", 0, BASE, 4 * rows)
    body = struct.pack("<HIB", 4, 0, 4) + die
    return struct.pack("<I", len(body)) + body


def executable(order, rows, seed):
    """An ELF32 little-endian i386 ET_EXEC: one PT_LOAD for .text (zeros),
    the three DWARF sections, and the section names."""
    text_size = 4 * rows
    names = b"\0.text\0.debug_abbrev\0.debug_info\0.debug_line\0.shstrtab\0"

    def name(s):
        return names.index(s.encode() + b"\0")

    SHT_PROGBITS, SHT_STRTAB = 1, 3
    SHF_ALLOC, SHF_EXECINSTR = 2, 4
    pieces = [(".debug_abbrev", debug_abbrev()), (".debug_info", debug_info(rows)),
              (".debug_line", debug_line(order, rows, seed)), (".shstrtab", names)]
    data = bytearray(TEXT_OFFSET + text_size)
    # (name, type, flags, address, offset, size, alignment)
    sections = [(0, 0, 0, 0, 0, 0, 0),
                (name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, BASE,
                 TEXT_OFFSET, text_size, 16)]
    for section, contents in pieces:
        sections.append((name(section), SHT_STRTAB if section == ".shstrtab" else SHT_PROGBITS,
                         0, 0, len(data), len(contents), 1))
        data += contents
    while len(data) % 4:
        data.append(0)
    shoff = len(data)
    for sh_name, sh_type, flags, address, offset, size, align in sections:
        data += struct.pack("<10I", sh_name, sh_type, flags, address, offset, size, 0, 0, align, 0)

    ident = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)  # ELFCLASS32, ELFDATA2LSB
    ET_EXEC, EM_386, PT_LOAD, PF_R, PF_X = 2, 3, 1, 4, 1
    phoff = 52
    header = ident + struct.pack("<HHIIIIIHHHHHH", ET_EXEC, EM_386, 1, BASE, phoff, shoff,
                                 0, 52, 32, 1, 40, len(sections), len(sections) - 1)
    phdr = struct.pack("<8I", PT_LOAD, TEXT_OFFSET, BASE, BASE, text_size, text_size,
                       PF_R | PF_X, 0x1000)
    data[0:len(header)] = header
    data[phoff:phoff + len(phdr)] = phdr
    return bytes(data)


def write(path, contents):
    """Writes through a temporary name, so that an interrupted run leaves
    no half file for KEEP to take up."""
    mode = "wb" if isinstance(contents, bytes) else "w"
    with open(path + ".part", mode) as fh:
        fh.write(contents)
    os.replace(path + ".part", path)


def make(args):
    if args.rows < 2:
        sys.exit("line_orders.py: --rows must be at least 2")
    for order in args.orders:
        if order not in ORDERS:
            sys.exit(f"line_orders.py: unknown order {order} ({', '.join(ORDERS)})")
    os.makedirs(args.dir, exist_ok=True)
    for order in args.orders:
        write(os.path.join(args.dir, f"{order}.{args.rows}.exe"),
              executable(order, args.rows, args.seed))
    # The queries fall anywhere in .text: on rows and between them.
    rng = random.Random(args.seed + 1)
    queries = [rng.randrange(BASE, BASE + 4 * args.rows) for _ in range(args.queries)]
    stem = os.path.join(args.dir, f"queries.{args.rows}.{args.queries}")
    write(stem + ".addresses", "".join(f"0x{q:x}\n" for q in queries))
    write(stem + ".expected",
          "".join(f"/bench/rows.c:{(q - BASE) // 4 + 1}\n" for q in queries))


def check(args):
    expected = open(args.expected).read().splitlines()
    answers = open(args.answers).read().splitlines()
    wrong = [(i, want, answers[i] if i < len(answers) else "(nothing)")
             for i, want in enumerate(expected)
             if i >= len(answers) or answers[i] != want]
    if not wrong and len(answers) == len(expected):
        print(f"answers: all {len(expected)} right")
        return
    line = f"answers: {len(wrong)} of {len(expected)} wrong"
    if len(answers) != len(expected):
        line += f" ({len(answers)} lines of output)"
    print(line)
    for i, want, got in wrong[:3]:
        print(f"    query {i + 1}: expected {want}, got {got}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--rows", type=int, required=True)
    m.add_argument("--queries", type=int, required=True)
    m.add_argument("dir")
    m.add_argument("orders", nargs="*")
    c = sub.add_parser("check")
    c.add_argument("expected")
    c.add_argument("answers")
    args = parser.parse_args()
    make(args) if args.command == "make" else check(args)


if __name__ == "__main__":
    main()
