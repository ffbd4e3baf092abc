#!/usr/bin/env python3
"""Makes the inputs of the link benchmark (bench/link.sh) and of its
byte-identity check (bench/link_same.sh) in a work folder, deterministic
for a given scale, and writes the folder's `cases` file: one line per link,
"NAME<TAB>ARGUMENTS", the arguments shared by obk-link and ld.lld (which
also gets -m elf_i386), with paths relative to the work folder and the
output named OUT.

    link_inputs.py WORK SCALE

The folder is kept between runs: a second call with the same scale finds
its stamp and compiles nothing.  The inputs, for SCALE 1:
 - a C program of 2,000 units of 50 functions each (calls into other units,
   string literals, static data), clang -m32 -O1, three times: plain, with
   -g, and with -ffunction-sections -fdata-sections; linked static against
   the system's 32-bit C library (and the last also with --gc-sections);
 - a C++ program of 300 units, each instantiating templates of a shared
   header and of the standard library and throwing and catching exceptions,
   linked static against the C++ and C libraries;
 - a shared library of 20,000 exported functions (20 units of 1,000,
   -fPIC), made by each linker, and a program calling 2,000 of them linked
   dynamically against the library (one made by ld.lld, the same input for
   both linkers) and the system's shared C library;
 - the same library under two version scripts: one node naming 100,000
   names (18,000 of the functions, shuffled among 82,000 names nobody
   defines) with `local: *`, and 2,000 nodes of 10 names each, every node
   naming the one before it as its parent, the first with `local: *`
   (the names: 18,000 functions and 2,000 undefined names, shuffled);
   the 2,000 functions that neither names are made local;
 - a relocatable (-r) link of the first 1,000 plain C objects.
SCALE multiplies the number of units (and of the library's functions).
"""
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

JOBS = 6
FUNCTIONS = 50
PARTS = 6  # of a C++ unit


def print_file(name):
    out = subprocess.run(["clang", "-m32", f"-print-file-name={name}"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return out


def write(path, text):
    """Writes the file unless it holds the text already (its object then
    stays up to date)."""
    if os.path.exists(path) and open(path).read() == text:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as fh:
        fh.write(text)


def stale(source, obj):
    return not os.path.exists(obj) or os.path.getmtime(obj) < os.path.getmtime(source)


def compile_all(jobs):
    """jobs: (compiler, flags, source, object); compiles those whose object
    is missing or older than its source, six at a time."""
    todo = [j for j in jobs if stale(j[2], j[3])]

    def one(job):
        cc, flags, src, obj = job
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        subprocess.run([cc, "-m32", *flags, "-c", src, "-o", obj + ".tmp"], check=True)
        os.replace(obj + ".tmp", obj)

    with ThreadPoolExecutor(JOBS) as pool:
        for _ in pool.map(one, todo):
            pass


def c_program(work, units):
    rng = random.Random(2000)
    sources = []
    for u in range(units):
        lines = ["#include <string.h>", "#include <stdio.h>"]
        calls = []
        body = []
        lines.append(f"static int table_{u}[64] = {{" +
                     ", ".join(str(rng.randrange(1000)) for _ in range(64)) + "};")
        lines.append(f"static const char *names_{u}[4] = {{\"unit {u} alpha\", \"unit {u} beta\", "
                     f"\"unit {u} gamma\", \"unit {u} delta\"}};")
        lines.append(f"int counter_{u};")
        lines.append(f"char buffer_{u}[256];")
        for f in range(FUNCTIONS):
            # A call into another unit (or this one) deeper down the chain:
            # the depth argument ends every chain.
            v = rng.randrange(units)
            g = rng.randrange(FUNCTIONS)
            if (v, g) != (u, f):
                calls.append((v, g))
            callee = f"f{v}_{g}" if (v, g) != (u, f) else None
            kind = f % 5
            text = [f"int f{u}_{f}(int x, int d) {{",
                    f"  int s = x + table_{u}[(x + {f}) & 63];"]
            if kind == 0:
                text.append(f"  s += (int)strlen(names_{u}[x & 3]) + (int)strlen(\"literal {u}.{f}\");")
            elif kind == 1:
                text.append(f"  memcpy(buffer_{u} + (x & 127), \"copy {u} {f}\", 8); s += buffer_{u}[x & 7];")
            elif kind == 2:
                text.append(f"  static int seen_{f}; seen_{f} += x; s ^= seen_{f};")
            elif kind == 3:
                text.append(f"  for (int i = 0; i < (x & 7); ++i) s += table_{u}[i * {f % 7 + 1} & 63];")
            else:
                text.append(f"  counter_{u} += s; s -= counter_{u} >> 3;")
            if callee:
                text.append(f"  if (d > 0) s += {callee}(s & 1023, d - 1);")
            text.append("  return s;")
            text.append("}")
            body.append("\n".join(text))
        main_calls = [(rng.randrange(units), rng.randrange(FUNCTIONS)) for _ in range(8)] if u == 0 else []
        for v, g in sorted(set(calls + main_calls)):
            lines.append(f"int f{v}_{g}(int, int);")
        lines += body
        if u == 0:
            lines.append("int main(void) {")
            lines.append("  unsigned sum = 0;")
            for i, (v, g) in enumerate(main_calls):
                lines.append(f"  sum += (unsigned)f{v}_{g}({i}, 12);")
            lines.append("  printf(\"%u\\n\", sum);")
            lines.append("  return 0;")
            lines.append("}")
        path = f"{work}/c/u{u}.c"
        write(path, "\n".join(lines) + "\n")
        sources.append(path)
    return sources


CXX_HEADER = """\
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
namespace shared {
template <typename T, int N> struct Box {
  std::vector<T> items;
  void add(T x) {
    if (items.size() > static_cast<size_t>(N) * 8) throw std::length_error("box full");
    items.push_back(x);
  }
  T total() const { T t{}; for (const T& x : items) t += x; return t; }
};
template <typename T> T twice(T x) { return x + x; }
struct Failure : std::runtime_error {
  int code;
  Failure(const std::string& what, int c) : std::runtime_error(what), code(c) {}
};
}  // namespace shared
"""


def cxx_program(work, units):
    rng = random.Random(200)
    write(f"{work}/cxx/shared.hpp", CXX_HEADER)
    types = ["int", "long", "double", "unsigned", "short", "float"]
    sources = []
    for u in range(units):
        c = rng.randrange(units)
        lines = ['#include "shared.hpp"', f"namespace unit{u} {{",
                 "template <typename K> struct Index {",
                 "  std::map<K, int> seen;",
                 "  int note(const K& k) { return ++seen[k]; }",
                 "};",
                 "}",
                 f"int cxx{c}(int x);" if c != u else ""]
        # Parts of the unit: each with template instances of its own and
        # shared with other units, and a throw of its own.
        for k in range(PARTS):
            t1, t2 = rng.choice(types), rng.choice(types)
            a, b = rng.randrange(40), rng.randrange(40)
            lines += [f"static int part{k}(int x) {{",
                      "  try {",
                      f"    shared::Box<{t1}, {a + 1}> first;",
                      f"    shared::Box<{t2}, {b + 1}> second;",
                      f"    unit{u}::Index<std::string> names;",
                      f"    unit{u}::Index<{t1}> numbers;",
                      "    for (int i = 0; i < (x & 15); ++i) {",
                      f"      first.add(shared::twice(static_cast<{t1}>(i)));",
                      f"      second.add(static_cast<{t2}>(i * 3));",
                      f"      names.note(\"unit {u}.{k} \" + std::to_string(i));",
                      f"      numbers.note(static_cast<{t1}>(i * 3));",
                      "    }",
                      f"    if (x % {(u + k) % 11 + 3} == 0) throw shared::Failure(\"unit {u}.{k}\", x);",
                      "    return static_cast<int>(first.total()) + static_cast<int>(second.total());",
                      "  } catch (const shared::Failure& f) {",
                      "    return f.code;",
                      "  } catch (const std::exception& e) {",
                      "    return static_cast<int>(e.what()[0]);",
                      "  }",
                      "}"]
        lines.append(f"int cxx{u}(int x) {{")
        lines.append("  int s = 0;")
        for k in range(PARTS):
            lines.append(f"  s += part{k}(x + {k});")
        if c != u:
            lines.append(f"  if (x > 1) s += cxx{c}(x / 2);")
        lines.append("  return s;")
        lines.append("}")
        if u == 0:
            lines += ["#include <cstdio>",
                      "int main() {",
                      "  long sum = 0;",
                      "  for (int i = 0; i < 40; ++i) sum += cxx0(i);",
                      "  std::printf(\"%ld\\n\", sum);",
                      "}"]
        path = f"{work}/cxx/u{u}.cpp"
        write(path, "\n".join(lines) + "\n")
        sources.append(path)
    return sources


def shared_library(work, units, per_unit):
    rng = random.Random(20000)
    sources = []
    for u in range(units):
        lines = [f"static int state_{u}[16];"]
        for f in range(per_unit):
            lines.append(f"int lib{u}_{f}(int x) {{ state_{u}[x & 15] += x; "
                         f"return x * {f % 13 + 1} + state_{u}[{f % 16}]; }}")
        path = f"{work}/so/lib{u}.c"
        write(path, "\n".join(lines) + "\n")
        sources.append(path)
    main = ["#include <stdio.h>"]
    picks = sorted(set((rng.randrange(units), rng.randrange(per_unit))
                       for _ in range(units * per_unit // 10)))
    for u, f in picks:
        main.append(f"int lib{u}_{f}(int);")
    main.append("int main(void) {")
    main.append("  long sum = 0;")
    for i, (u, f) in enumerate(picks):
        main.append(f"  sum += lib{u}_{f}({i % 97});")
    main.append("  printf(\"%ld\\n\", sum);")
    main.append("  return 0;")
    main.append("}")
    write(f"{work}/so/main.c", "\n".join(main) + "\n")
    return sources


def version_scripts(work, units, per_unit):
    """Writes so/one-node.map and so/chained.map for the library of
    shared_library(): literal names only, so that ld.lld gives each
    function the version that obk-link must give it."""
    rng = random.Random(100000)
    named = [f"lib{u}_{f}" for u in range(units) for f in range(per_unit) if f % 10 != 9]
    one = named + [f"nolib{i}" for i in range(5 * units * per_unit - len(named))]
    rng.shuffle(one)
    write(f"{work}/so/one-node.map",
          "V1 {\n  global:\n" + "".join(f"    {n};\n" for n in one) + "  local: *;\n};\n")
    chain = named + [f"nolib{i}" for i in range(units * per_unit - len(named))]
    rng.shuffle(chain)
    nodes = []
    for n in range(len(chain) // 10):
        names = "".join(f" {x};" for x in chain[10 * n:10 * n + 10])
        local = " local: *;" if n == 0 else ""
        parent = f" VERS_{n - 1}" if n > 0 else ""
        nodes.append(f"VERS_{n} {{ global:{names}{local} }}{parent};\n")
    write(f"{work}/so/chained.map", "".join(nodes))


def main():
    work, scale = sys.argv[1], float(sys.argv[2])
    stamp = f"{work}/stamp"
    # A folder made before the version scripts were added is made again.
    stamp_text = f"scale {scale:g}, version scripts\n"
    if os.path.exists(stamp) and open(stamp).read() == stamp_text:
        return
    os.makedirs(work, exist_ok=True)
    c_units = max(1, round(2000 * scale))
    cxx_units = max(1, round(300 * scale))
    so_units = max(1, round(20 * scale))
    reloc_objects = max(1, round(1000 * scale))

    c_sources = c_program(work, c_units)
    cxx_sources = cxx_program(work, cxx_units)
    so_sources = shared_library(work, so_units, 1000)
    version_scripts(work, so_units, 1000)

    def obj(src, variant):
        d, base = os.path.split(src)
        return f"{d}/{variant}/{os.path.splitext(base)[0]}.o"

    jobs = []
    variants = {"plain": [], "g": ["-g"], "fs": ["-ffunction-sections", "-fdata-sections"]}
    for variant, flags in variants.items():
        for s in c_sources:
            jobs.append(("clang", ["-O1", "-fno-pic", *flags], s, obj(s, variant)))
    for s in cxx_sources:
        jobs.append(("clang++", ["-O1", "-fno-pic"], s, obj(s, "o")))
    for s in so_sources:
        jobs.append(("clang", ["-O1", "-fPIC"], s, obj(s, "o")))
    jobs.append(("clang", ["-O1", "-fno-pic"], f"{work}/so/main.c", f"{work}/so/o/main.o"))
    compile_all(jobs)

    rel = lambda p: os.path.relpath(p, work)
    libc = print_file("libc.a")
    libgcc = print_file("libgcc.a")

    def static_args(objects):
        return " ".join([print_file("crt1.o"), print_file("crti.o"), print_file("crtbeginT.o"),
                         objects, "-L" + os.path.dirname(libc), "-L" + os.path.dirname(libgcc),
                         "--start-group -lstdc++ -lm -lc -lgcc -lgcc_eh --end-group",
                         print_file("crtend.o"), print_file("crtn.o")])

    runtime = ["libstdc++.so", "libm.so.6", "libc.so.6", "libc_nonshared.a", "ld-linux.so.2",
               "libgcc.a", "libgcc_s.so.1"]

    def dynamic_args(objects):
        return " ".join(["-dynamic-linker /lib/ld-linux.so.2", print_file("crt1.o"),
                         print_file("crti.o"), print_file("crtbegin.o"), objects,
                         *[print_file(n) for n in runtime], print_file("crtend.o"),
                         print_file("crtn.o")])

    def objects(sources, variant):
        return " ".join(rel(obj(s, variant)) for s in sources)

    # The library the program is linked against: one file for both linkers.
    lib_objects = objects(so_sources, "o")
    os.makedirs(f"{work}/so/lib", exist_ok=True)
    subprocess.run(f"ld.lld -m elf_i386 -shared -soname libbig.so -o so/lib/libbig.so {lib_objects}",
                   shell=True, check=True, cwd=work)

    cases = [
        ("c-static", "-static -o OUT " + static_args(objects(c_sources, "plain"))),
        ("c-static-g", "-static -o OUT " + static_args(objects(c_sources, "g"))),
        ("c-sections", "-static -o OUT " + static_args(objects(c_sources, "fs"))),
        ("c-gc-sections", "-static --gc-sections -o OUT " + static_args(objects(c_sources, "fs"))),
        ("cxx-static", "-static -o OUT " + static_args(objects(cxx_sources, "o"))),
        ("shared-lib", "-shared -soname libbig.so -o OUT " + lib_objects),
        ("shared-versions-one-node",
         "-shared -soname libbig.so --version-script so/one-node.map -o OUT " + lib_objects),
        ("shared-versions-chained",
         "-shared -soname libbig.so --version-script so/chained.map -o OUT " + lib_objects),
        ("dynamic-prog", "-o OUT " + dynamic_args("so/o/main.o so/lib/libbig.so")),
        ("relocatable", "-r -o OUT " + objects(c_sources[:reloc_objects], "plain")),
    ]
    with open(f"{work}/cases", "w") as fh:
        for name, args in cases:
            fh.write(f"{name}\t{args}\n")
    with open(stamp, "w") as fh:
        fh.write(stamp_text)


if __name__ == "__main__":
    main()
