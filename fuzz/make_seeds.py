#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/,
as files named seed-*, from the committed test fixtures.  Run it again
after fixtures change; regression inputs (named after the fault they
caught) are left alone.

    python3 fuzz/make_seeds.py
"""
import glob
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "tests", "fixtures")


def fixture_files(*patterns):
    found = []
    for pattern in patterns:
        found.extend(sorted(glob.glob(os.path.join(FIXTURES, pattern))))
    return [f for f in found if os.path.isfile(f)]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def name_lines(*patterns):
    """The mangled names (first column) of the demangler tables."""
    names = []
    for path in fixture_files(*patterns):
        for line in read(path).split(b"\n"):
            if not line or line.startswith(b"#"):
                continue
            names.append(line.split(b"\t")[0])
    return names


def object_files():
    return fixture_files("size/*", "elf/*.o", "elf/*.so", "elf/*.exe", "elf/*.a",
                         "obk/*.o", "obk/*.a", "symbols/*.o", "symbols/*.so",
                         "strings/*.o", "hdrpatch/*.o", "hdrpatch/*.a", "plt/*", "core/*",
                         "debug/*.o", "debug/*.exe", "debug/*.debug", "aout/*")


def seeds():
    """(target, bytes) pairs."""
    out = []
    objects = [f for f in object_files()
               if not f.endswith((".s", ".ld", "README", ".rsp", ".c", ".sh"))]
    for f in objects:
        out.append(("size_sections", read(f)))
    for f in fixture_files("*/*.a", "*/*/*.a"):
        out.append(("archive_walk", read(f)))
    for f in objects:
        if not f.endswith(".a"):
            out.append(("symbols_relocs", read(f)))
    for f in fixture_files("symbols/*.o", "elf/*.o", "size/i386.o", "size/ia16.o"):
        out.append(("compressed_sections", read(f)))
    # Option byte: none, parameters, verbose with types.
    for i, name in enumerate(name_lines("demangle/*.tsv", "demangle_cplus/*.txt")):
        out.append(("demangle", bytes([(0x00, 0x01, 0x19)[i % 3]]) + name))
    # Two setting bytes, then the bytes to scan.
    for i, f in enumerate(fixture_files("strings/*.bin", "strings/*.o")):
        for enc in range(6):
            out.append(("strings_scan", bytes([enc | (i % 4) << 3, (i + enc) & 0x1f]) + read(f)))
    for i, f in enumerate(fixture_files("hdrpatch/*.o", "hdrpatch/lib.a", "hdrpatch/thin/lib.a",
                                        "size/thin.a", "size/nested.a")):
        for setting in ((0x04, 0x05), (0x0d, 0x0c), (0x05, 0x00)):
            out.append(("hdrpatch_edit", bytes(setting) + read(f)))
    for f in fixture_files("*/*.rsp", "hdrpatch/opts"):
        out.append(("response_files", read(f)))
    out.append(("response_files", b"-a 'two words' \"dq \\\" x\" back\\ slash\x00@r1 @missing\n"))
    out.append(("response_files", b"@r2 tail\x00inner 'x y'\n"))
    # A count byte and that many addresses, then the image.
    lookups = [0x1000, 0x1030, 0x10a0, 0x10e0, 0x1190, 0x1228, 0x2140, 0x0]
    prefix = bytes([len(lookups)]) + b"".join(a.to_bytes(4, "little") for a in lookups)
    for f in fixture_files("dwarf/*.exe", "dwarf/*.o", "dwarf/*.debug", "elf/i386.exe"):
        out.append(("dwarf_lookup", prefix + read(f)))
    # Programs that dwz compressed within themselves (partial units), with
    # addresses spread over their code.
    for f in fixture_files("dwarf/dwz/gcc5-dwz", "dwarf/alt/single/c-two"):
        listed = read(f.replace("-dwz", "").replace("single/", "") + ".addr").split()
        spread = [int(a, 16) for a in listed[:: max(1, len(listed) // 12)]][:16]
        out.append(("dwarf_lookup", bytes([len(spread)]) +
                    b"".join(a.to_bytes(4, "little") for a in spread) + read(f)))
    # Two setting bytes, then a profile file of one of the executables
    # (bits 1-2 of the first byte: prog, profiled, blocks, names).
    executable_of = {"profiled": 1, "blocks": 2, "names": 3}
    for i, f in enumerate(fixture_files("tallyrep/*.gmon", "tallyrep/*.expected")):
        base = os.path.basename(f)
        exe = next((v for k, v in executable_of.items() if base.startswith(k)), 0)
        for first, second in ((0x00, 0x00), (0x21, 0x2b), (0x41 | 0x80, 0x06)):
            if exe == 1 and first == 0x00:
                second |= 0x01  # with the function mapping
            out.append(("profile_files", bytes([first | exe << 1, second]) + read(f)))
    for f in fixture_files("elflink/*.o", "elflink/*.so", "elflink/*.a", "elf/*.o", "elf/*.so",
                           "elf/lib.a", "symbols/*.o"):
        out.append(("elf_link", read(f)))
    return out


def main():
    written = 0
    for target, data in seeds():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
            written += 1
    print(f"{written} seed files written", file=sys.stderr)


if __name__ == "__main__":
    main()
