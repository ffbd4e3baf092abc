#pragma once
// Helpers of the ELF link tests: fixtures of tests/fixtures/link opened and
// recognised, a link whose output is an ELF handle with an ELF link table,
// callbacks that record what the link tells them, and the captured library
// messages.
#include <string>
#include <utility>
#include <vector>

#include "../elf/elf_test_util.h"
#include "tests/common/opened.h"
#include "obk/link/elf_link.h"

namespace linktest {

std::string fixture_path(const std::string& name);

// A recognised object (or archive) file, closed at the end of the scope.
struct Input : test_common::Opened {
  // target: the vector to read it with (the default target when null);
  // the variant vectors have no name a lookup reaches.
  explicit Input(const std::string& path, obk_format format = obk_object,
                 const obk_target* target = nullptr)
      : Opened(path) {
    use_target(target);
    recognise_or_close(format);
  }
};

// What the link callbacks were told, one line per call.
std::vector<std::string>& calls();

// A link into an i386 ELF output with the x86 link table (or, with
// plain_table, the plain ELF table).  Inputs are chained in the order they
// are added.
struct Link {
  Input out;
  obk_link_info info{};
  std::vector<obk_handle*> inputs;

  explicit Link(int output_kind = OBK_LINK_EXECUTABLE, bool plain_table = false,
                const obk_target* target = nullptr);
  ~Link();
  obk_elf_link_hash_table* table() const { return obk_elf_link_table(&info); }
  // Adds an input's symbols through its vector and chains it.
  bool add(obk_handle* input);
  obk_elf_link_hash_entry* get(const char* name, bool follow = false) const;
  // Adds the input and collects unused sections with one root symbol.
  bool add_and_collect(obk_handle* input, const char* root);
};

}  // namespace linktest

namespace linktest {

// A small ELF32 i386 object or shared object written byte by byte, for
// symbol tables and relocations no compiler would make on purpose.
struct SectionSpec {
  std::string name;
  uint32_t type;     // SHT_PROGBITS by default
  uint32_t flags;    // SHF_ALLOC by default
  uint32_t size;
  uint32_t align;
  std::string data;  // contents (zero-filled to size when shorter)
  uint32_t entsize = 0;
  uint32_t addr = 0;
  SectionSpec(std::string n, uint32_t t = 1, uint32_t f = 2, uint32_t sz = 16, uint32_t al = 4,
              std::string d = "")
      : name(std::move(n)), type(t), flags(f), size(sz), align(al), data(std::move(d)) {}
};
struct SymbolSpec {
  std::string name;
  unsigned bind;        // STB_GLOBAL by default
  unsigned type;        // STT_NOTYPE by default
  std::string section;  // a section's name, "*ABS*", "*COM*", or "" for undefined
  uint32_t value;
  uint32_t size;
  uint8_t other;
  SymbolSpec(std::string n, unsigned b = 1, unsigned t = 0, std::string sec = "",
             uint32_t v = 0, uint32_t sz = 0, uint8_t o = 0)
      : name(std::move(n)), bind(b), type(t), section(std::move(sec)), value(v), size(sz),
        other(o) {}
};
struct RelocSpec {
  std::string section;   // the section relocated
  uint32_t offset = 0;
  std::string symbol;    // "" for symbol index 0
  uint32_t type = 1;     // R_386_32
  uint32_t raw_index = 0;  // when not 0: this symbol index instead
};
struct GroupSpec {
  std::string signature;  // a symbol of the table
  std::vector<std::string> members;
  uint32_t flags = 1;     // GRP_COMDAT
  bool names_itself = false;
};
struct ObjectSpec {
  bool shared = false;
  bool executable = false;  // ET_EXEC (a linked output) rather than ET_REL
  std::string soname;
  std::vector<std::string> needed;
  std::vector<std::string> rpath, runpath;  // DT_RPATH, DT_RUNPATH entries
  uint16_t machine = 3;
  bool omit_symtab = false;
  uint32_t rel_entsize = 8;
  std::vector<SectionSpec> sections;
  std::vector<SymbolSpec> symbols;  // locals are put first
  std::vector<RelocSpec> relocs;
  std::vector<GroupSpec> groups;
  fixture::byte_vector build() const;
};

// A byte-built input written to a temporary file and recognised.
struct BuiltInput {
  test_common::ScratchFile file;
  Input input;
  explicit BuiltInput(const ObjectSpec& spec);
  obk_handle* h() const { return input.h; }
};

}  // namespace linktest
