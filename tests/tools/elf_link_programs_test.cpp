// Programs of several units linked by obk-link in the ways users link
// them (static at -O0 and -O2, static with unused sections collected,
// static with debugging information, dynamic at -O0 and -O2, -pie, -z now,
// -pie -z now with unused sections collected), each beside its lld twin
// made from the same objects: both run alike, and what no run shows is
// compared too: the functions of the program's own objects sit at the same
// distances from each other (their input offsets kept), the same ones are
// collected, locus answers alike on the -g programs, and dynamic programs
// have the program headers the loader wants.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/link_run.h"

namespace {

using namespace link_run;

struct ProgramSource {
  const char* name;
  const char* sources;  // in tests/fixtures/elfrun
  const char* flags;
  // Functions nothing calls: gone when unused sections are collected.
  const char* unused;
};

const ProgramSource kSources[] = {
    {"c", "bigc/main.c bigc/eval.c bigc/intern.c", "", "unused_square unused_banner"},
    {"cxx", "bigcxx/main.cpp bigcxx/shapes.cpp", "-std=c++17", ""},
};

enum class Kind { static_program, dynamic_program, pie };

struct LinkMode {
  const char* name;
  const char* cflags;
  Kind kind;
  const char* options;  // of both links
  bool collects;        // unused sections are collected
};

const LinkMode kModes[] = {
    {"static_O0", "-O0 -fno-pic", Kind::static_program, "", false},
    {"static_O2", "-O2 -fno-pic", Kind::static_program, "", false},
    {"static_gc", "-O2 -fno-pic -ffunction-sections -fdata-sections", Kind::static_program,
     "--gc-sections", true},
    {"static_g", "-O1 -g -fno-pic", Kind::static_program, "", false},
    {"dynamic_O0", "-O0 -fno-pic", Kind::dynamic_program, "", false},
    {"dynamic_O2", "-O2 -fno-pic", Kind::dynamic_program, "", false},
    {"pie", "-O2 -fPIE", Kind::pie, "", false},
    {"now", "-O2 -fno-pic", Kind::dynamic_program, "-z now", false},
    {"pie_now_gc", "-O2 -fPIE -ffunction-sections -fdata-sections", Kind::pie,
     "-z now --gc-sections", true},
};

struct Case {
  const ProgramSource* program;
  const LinkMode* mode;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const ProgramSource& p : kSources)
    for (const LinkMode& m : kModes) cases.push_back({&p, &m});
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.program->name << "_" << c.mode->name; }

// The options of the lld twin that ask for what ours are asked: clang's
// driver names the same C runtime files.  A section walked through its
// bounds is kept whole, as by our link and GNU-style link editors.
std::string lld_options(const LinkMode& m) {
  std::string o = "-fuse-ld=lld -Wl,-z,nostart-stop-gc";
  o += m.kind == Kind::static_program ? " -static -no-pie"
       : m.kind == Kind::pie          ? " -pie"
                                      : " -no-pie";
  std::istringstream words(m.options);
  for (std::string w; words >> w;) o += w == "-z" ? " -Wl,-z," + (words >> w, w) : " -Wl," + w;
  return o;
}

std::string our_options(const LinkMode& m, const std::string& objects) {
  const std::string options = std::string(m.options) + " ";
  switch (m.kind) {
    case Kind::static_program:
      return "-static " + options + static_link_args(objects);
    case Kind::pie:
      return options + dynamic_args("-pie", objects);
    case Kind::dynamic_program:
      break;
  }
  return options + dynamic_args("", objects);
}

struct Symbol {
  uint32_t value;
  std::string type;
};

// The symbols of an ELF file by name (names seen twice are left out: a
// distance between them would say nothing).
std::map<std::string, Symbol> symbols(const std::string& path) {
  std::map<std::string, Symbol> all;
  std::set<std::string> twice;
  std::istringstream lines(run("llvm-readelf -sW " + path).output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':' || num == "Num:" || ndx == "UND" || ndx == "ABS")
      continue;
    if (all.count(name) != 0) twice.insert(name);
    all[name] = {static_cast<uint32_t>(std::stoul(value, nullptr, 16)), type};
  }
  for (const std::string& n : twice) all.erase(n);
  return all;
}

// Function and data symbols that one object defines, grouped by the
// section that holds them (its index), in that object's symbol table.
std::map<std::string, std::vector<std::string>> symbols_by_section(const std::string& object) {
  std::map<std::string, std::vector<std::string>> groups;
  std::istringstream lines(run("llvm-readelf -sW " + object).output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if ((type == "FUNC" || type == "OBJECT") && ndx != "UND" && ndx != "COM" && ndx != "ABS")
      groups[ndx].push_back(name);
  }
  return groups;
}

std::set<std::string> program_header_types(const std::string& path) {
  std::set<std::string> types;
  std::istringstream lines(run("llvm-readelf -lW " + path).output);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first == "Type") in_table = true;
    else if (line.empty() || first == "Section") in_table = false;
    else if (in_table && first != "[Requesting") types.insert(first);
  }
  return types;
}

class ElfLinkPrograms : public ::testing::TestWithParam<Case> {};

TEST_P(ElfLinkPrograms, RunsAndLaysOutAsItsLldTwin) {
  const ProgramSource& p = *GetParam().program;
  const LinkMode& m = *GetParam().mode;
  if (m.kind != Kind::static_program) REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  std::string objects;
  std::vector<std::string> object_list;
  std::istringstream names(p.sources);
  for (std::string src; names >> src;) {
    const std::string obj = dir.path(src.substr(src.rfind('/') + 1) + ".o");
    ASSERT_TRUE(compile(src, std::string(p.flags) + " " + m.cflags, obj));
    objects += " " + obj;
    object_list.push_back(obj);
  }
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  Result r = obk_link("-o " + ours + " " + our_options(m, objects));
  ASSERT_EQ(r.status, 0) << r.output;
  Result twin = run("clang++ -m32 " + lld_options(m) + " -o " + lld + objects, true);
  ASSERT_EQ(twin.status, 0) << twin.output;
  expect_runs_as_lld(ours, lld);
  Result readelf = run("llvm-readelf -a " + ours, true);
  EXPECT_EQ(readelf.output.find("warning"), std::string::npos) << readelf.output;

  // The program's own functions and data: what lld keeps we keep, at the
  // same distances within each input section.
  const std::map<std::string, Symbol> our_syms = symbols(ours), lld_syms = symbols(lld);
  for (const std::string& object : object_list)
    for (const auto& [section, group] : symbols_by_section(object)) {
      const std::string* anchor = nullptr;
      for (const std::string& name : group) {
        auto in_lld = lld_syms.find(name);
        if (in_lld == lld_syms.end()) continue;
        auto in_ours = our_syms.find(name);
        ASSERT_NE(in_ours, our_syms.end()) << name << " of " << object << " is missing";
        if (anchor == nullptr) {
          anchor = &name;
          continue;
        }
        EXPECT_EQ(in_ours->second.value - our_syms.at(*anchor).value,
                  in_lld->second.value - lld_syms.at(*anchor).value)
            << name << " moved against " << *anchor;
      }
    }
  std::istringstream unused(p.unused);
  for (std::string name; unused >> name;) {
    EXPECT_EQ(our_syms.count(name), m.collects ? 0u : 1u) << name;
    EXPECT_EQ(lld_syms.count(name), m.collects ? 0u : 1u) << name;
  }

  if (std::string(m.cflags).find("-g") != std::string::npos) {
    // locus answers alike at every function of the program's own objects
    // that has line information.
    for (const std::string& object : object_list)
      for (const auto& [section, group] : symbols_by_section(object))
        for (const std::string& name : group) {
          if (our_syms.count(name) == 0 || our_syms.at(name).type != "FUNC") continue;
          auto at = [&](const std::map<std::string, Symbol>& syms, const std::string& exe) {
            char address[16];
            std::snprintf(address, sizeof address, "0x%x", syms.at(name).value + 1);
            return run(std::string(LOCUS_PATH) + " -f -i -e " + exe + " " + address).output;
          };
          // Functions without line information (made by the compiler)
          // are named from the symbol tables, which differ in layout.
          const std::string expected = at(lld_syms, lld);
          if (expected.find(":?\n") == std::string::npos)
            EXPECT_EQ(at(our_syms, ours), expected) << name;
        }
  }
  if (m.kind != Kind::static_program) {
    // The loader finds its headers, the interpreter, the dynamic section,
    // the exception-frame table and the data to protect after relocation.
    std::set<std::string> types = program_header_types(ours);
    for (const char* type : {"PHDR", "INTERP", "LOAD", "DYNAMIC", "GNU_EH_FRAME", "GNU_RELRO",
                             "GNU_STACK", "TLS", "NOTE"})
      EXPECT_EQ(types.count(type), 1u) << type;
    EXPECT_EQ(types, program_header_types(lld));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ElfLinkPrograms, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.program->name) + "_" +
                                  info.param.mode->name;
                         });

}  // namespace
