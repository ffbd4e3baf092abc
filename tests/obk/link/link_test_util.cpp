/*
 * Builds small 32-bit ELF images in memory from lists of sections, symbols, groups and
 * relocations, and runs links over them while recording what the library reports. A test describes
 * an object, BuiltInput turns the description into a file and opens it, and Link feeds the handle
 * to the target's symbol reader and, on request, to section collection. The callbacks given to the
 * library append strings to the list behind calls(), which is shared by the whole process.
 * Constructing a Link empties that list, so a test reads it before making another.
 */
#include "link_test_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "obk/i386/x86_link.h"
#include "obk/link/elf_link.h"
#include "tests/common/library_messages.h"

namespace linktest {

std::string fixture_path(const std::string& name) {
  return std::string(VT_FIXTURES) + "/elflink/" + name;
}

std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

namespace {

std::string name_of(obk_link_hash_entry* h) { return h != nullptr ? h->root.string : "-"; }

// The library's own conversions are printed; a format with the link
// driver's ("%P", "%F", "%X", "%E", "%!") is recorded as it is.
std::string printed(const char* format, va_list args) {
  for (const char* d : {"%P", "%F", "%X", "%E", "%!"})
    if (std::strstr(format, d) != nullptr) return format;
  return test_common::library_text(format, args);
}

void message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  calls().push_back("message " + printed(format, args));
  va_end(args);
}

void map_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  calls().push_back("map " + printed(format, args));
  va_end(args);
}

// The initialiser is positional, so its entries must stay in the member order of
// obk_link_callbacks. The lambdas capture nothing, as plain function pointers require, and so
// reach the record through calls().
const obk_link_callbacks recording = {
    [](obk_link_info*, obk_handle*, const char* name, obk_handle**) {
      calls().push_back(std::string("archive ") + name);
      return true;
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_section*, uint32_t) {
      calls().push_back("multiple definition " + name_of(h));
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_link_hash_type kind,
       uint32_t size) {
      calls().push_back("multiple common " + name_of(h) + " " + std::to_string(kind) + " " +
                        std::to_string(size));
    },
    _obk_stub_nothing,
    _obk_stub_nothing,
    [](obk_link_info*, const char* text, const char* symbol, obk_handle*, obk_section*,
       uint32_t) {
      calls().push_back(std::string("warning ") + symbol + ": " + text);
      return true;
    },
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    [](obk_link_info*, obk_link_hash_entry* h, obk_link_hash_entry*, obk_handle*, obk_section*,
       uint32_t, uint32_t flags) {
      calls().push_back("notice " + name_of(h) + " " + std::to_string(flags));
      return true;
    },
    message,
    message,
    map_message,
    nullptr,
};

}  // namespace

Link::Link(int output_kind, bool plain_table, const obk_target* target)
    : out(fixture_path("out.o"), obk_object, target) {
  calls().clear();
  // The call takes no link as argument, so what it frees is library-wide state. Doing it here and
  // in the destructor keeps one link's entries from reaching the next.
  _obk_already_linked_free();
  info.output_kind = output_kind;
  info.callbacks = &recording;
  info.output_bfd = out.h;
  // With no inputs yet, the tail points at the list head itself, so the first add() fills the head
  // without a special case.
  info.input_bfds_tail = &info.input_bfds;
  // When the output could not be opened, no table is created and the constructor still finishes.
  if (out.h != nullptr)
    info.hash = plain_table ? _obk_elf_link_table_create(out.h)
                            : _obk_x86_elf_link_table_create(out.h);
}

Link::~Link() { _obk_already_linked_free(); }

// The list runs through the handle's own link.next, so a handle belongs to one link at a time, and
// adding it twice in a row would make it point to itself. The input stays on the list even if
// reading its symbols fails.
bool Link::add(obk_handle* input) {
  inputs.push_back(input);
  *info.input_bfds_tail = input;
  info.input_bfds_tail = &input->link.next;
  return input->target->link_add_symbols(input, &info);
}

bool Link::add_and_collect(obk_handle* input, const char* root) {
  if (!add(input)) return false;
  // The root list is static and overwritten by each call. gc_sym_list is cleared before returning,
  // so info keeps no pointer to a root name the caller may release.
  static obk_link_name_list list;
  list = {nullptr, root};
  info.gc_sym_list = &list;
  bool ok = obk_elf_collect_unused_sections(out.h, &info);
  info.gc_sym_list = nullptr;
  return ok;
}

obk_elf_link_hash_entry* Link::get(const char* name, bool follow) const {
  return elf_entry(obk_link_hash_lookup(info.hash, name, false, false, follow));
}

}  // namespace linktest

namespace linktest {

namespace {

constexpr uint32_t kShtSymtab = 2, kShtStrtab = 3, kShtDynamic = 6, kShtRel = 9, kShtDynsym = 11,
                   kShtGroup = 17;

// Returns the string's offset in the table. Offset 0 serves the empty string because the table
// starts with a NUL. Equal strings are not merged: after that NUL, "f" lands at 1 and "vt" at 3.
uint32_t add_string(std::string& table, const std::string& s) {
  if (s.empty()) return 0;
  uint32_t at = static_cast<uint32_t>(table.size());
  table += s;
  table.push_back('\0');
  return at;
}

}  // namespace

fixture::byte_vector ObjectSpec::build() const {
  fixture::Elf32Builder b;
  // ELF file types: 3 shared object, 2 executable, 1 relocatable. shared wins if both flags are
  // set.
  b.type = shared ? 3 : executable ? 2 : 1;
  b.machine = machine;
  std::vector<std::string> names;
  auto in_group = [&](const std::string& name) {
    for (const GroupSpec& g : groups)
      for (const std::string& m : g.members)
        if (m == name) return true;
    return false;
  };
  for (const SectionSpec& s : sections) {
    fixture::Elf32Builder::Section out;
    out.name = s.name;
    out.type = s.type;
    // 0x200 is SHF_GROUP, which ELF requires on members of a section group.
    out.flags = s.flags | (in_group(s.name) ? 0x200u : 0u);
    out.align = s.align;
    out.entsize = s.entsize;
    out.addr = s.addr;
    // Type 8 is SHT_NOBITS, which has a size but no bytes in the file. Other types are zero-filled
    // up to size: 4 data bytes with size 10 gain 6 zeros, while data longer than size is kept
    // whole.
    if (s.type == 8) {
      out.size_override = s.size;
    } else {
      out.data.assign(s.data.begin(), s.data.end());
      if (out.data.size() < s.size) out.data.resize(s.size, 0);
    }
    b.add_section(out);
    names.push_back(s.name);
  }
  // Section 0 is the null section, hence the + 1. An unknown name gives 0, and a repeated name
  // gives its first section.
  auto index_of = [&](const std::string& name) -> uint32_t {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<uint32_t>(i + 1);
    return 0;
  };
  // These indexes are worked out before the sections exist, so the add_section calls below must
  // keep this order: plain sections, groups, symbol table, string table. Four sections and two
  // groups give groups 5 and 6, symbol table 7 and string table 8.
  const uint32_t first_group = static_cast<uint32_t>(sections.size() + 1);
  const uint32_t symtab_index = first_group + static_cast<uint32_t>(groups.size());
  const uint32_t strtab_index = symtab_index + 1;

  // The symbol table: the null symbol, locals, then the rest.
  std::vector<SymbolSpec> ordered;
  for (const SymbolSpec& s : symbols)
    if (s.bind == 0) ordered.push_back(s);
  // ELF wants locals first and sh_info set to the index of the first non-local symbol. The null
  // symbol counts, so one local gives 2.
  const uint32_t first_global = static_cast<uint32_t>(ordered.size() + 1);
  for (const SymbolSpec& s : symbols)
    if (s.bind != 0) ordered.push_back(s);
  // The first match in table order wins, so a local hides a global of the same name. Nameless
  // symbols cannot be found this way; relocations reach them through raw_index.
  auto symbol_index = [&](const std::string& name) -> uint32_t {
    if (name.empty()) return 0;
    for (size_t i = 0; i < ordered.size(); ++i)
      if (ordered[i].name == name) return static_cast<uint32_t>(i + 1);
    return 0;
  };
  std::string strtab(1, '\0');
  fixture::Bytes symtab;
  symtab.fill(16);
  for (const SymbolSpec& s : ordered) {
    // 0 is undefined, 0xfff1 absolute and 0xfff2 common. A misspelt section name also ends up
    // undefined.
    uint16_t shndx = s.section.empty()       ? 0
                     : s.section == "*ABS*" ? 0xfff1
                     : s.section == "*COM*" ? 0xfff2
                                             : static_cast<uint16_t>(index_of(s.section));
    symtab.u32(add_string(strtab, s.name)).u32(s.value).u32(s.size);
    // Binding takes the high four bits and type the low four: a global function (1, 2) becomes
    // 0x12.
    symtab.u8(static_cast<uint8_t>((s.bind << 4) | (s.type & 0xf))).u8(s.other).u16(shndx);
  }

  for (const GroupSpec& g : groups) {
    fixture::Bytes words;
    words.u32(g.flags);
    // The subtraction needs g to be a reference into groups; a copy would give a meaningless
    // index.
    const uint32_t self = first_group + static_cast<uint32_t>(&g - groups.data());
    if (g.names_itself) words.u32(self);
    for (const std::string& m : g.members) words.u32(index_of(m));
    fixture::Elf32Builder::Section out;
    out.name = ".group";
    out.type = kShtGroup;
    out.flags = 0;
    out.link = omit_symtab ? 0 : symtab_index;
    out.info = symbol_index(g.signature);
    out.entsize = 4;
    out.data = words.data();
    b.add_section(out);
  }
  if (!omit_symtab) {
    fixture::Elf32Builder::Section st;
    st.name = shared ? ".dynsym" : ".symtab";
    st.type = shared ? kShtDynsym : kShtSymtab;
    st.flags = shared ? 2 : 0;
    st.link = strtab_index;
    st.info = first_global;
    st.entsize = 16;
    st.data = symtab.data();
    b.add_section(st);
    fixture::Elf32Builder::Section ss;
    ss.name = shared ? ".dynstr" : ".strtab";
    ss.type = kShtStrtab;
    ss.flags = shared ? 2 : 0;
    ss.data.assign(strtab.begin(), strtab.end());
    // .dynamic's strings go in here too, so it is finished below.
    std::string dynstr = strtab;
    fixture::Bytes dynamic;
    if (shared) {
      // Dynamic tags: 14 soname, 1 needed, 15 rpath, 29 runpath, closed by a null entry. Their
      // strings are appended after the symbol names, so offsets already stored in the symbol table
      // stay valid.
      if (!soname.empty()) dynamic.u32(14).u32(add_string(dynstr, soname));
      for (const std::string& n : needed) dynamic.u32(1).u32(add_string(dynstr, n));
      for (const std::string& n : rpath) dynamic.u32(15).u32(add_string(dynstr, n));
      for (const std::string& n : runpath) dynamic.u32(29).u32(add_string(dynstr, n));
      dynamic.u32(0).u32(0);
      ss.data.assign(dynstr.begin(), dynstr.end());
    }
    b.add_section(ss);
    // Relocations are gathered into one section per target, ordered by target name; within a
    // target they keep their given order.
    std::map<std::string, fixture::Bytes> rels;
    for (const RelocSpec& r : relocs) {
      uint32_t sym = r.raw_index != 0 ? r.raw_index : symbol_index(r.symbol);
      fixture::Bytes& out = rels[r.section];
      // The symbol index sits above the low 8 type bits: symbol 2 with type 1 gives 0x201.
      out.u32(r.offset).u32(sym << 8 | r.type);
      // Entries wider than the usual 8 bytes are padded so that the data matches the declared
      // entry size.
      for (uint32_t pad = 8; pad < rel_entsize; ++pad) out.u8(0);
    }
    for (auto& [name, bytes] : rels) {
      fixture::Elf32Builder::Section rs;
      rs.name = ".rel" + name;
      rs.type = kShtRel;
      rs.flags = 0x40;  // SHF_INFO_LINK
      rs.link = symtab_index;
      rs.info = index_of(name);
      rs.entsize = rel_entsize;
      rs.data = bytes.data();
      b.add_section(rs);
    }
    if (shared) {
      fixture::Elf32Builder::Section ds;
      ds.name = ".dynamic";
      ds.type = kShtDynamic;
      ds.flags = 3;
      ds.link = strtab_index;
      ds.entsize = 8;
      ds.data = dynamic.data();
      b.add_section(ds);
    }
  } else {
    // Relocations without a symbol table.
    std::map<std::string, fixture::Bytes> rels;
    // With no table to search, symbol names are ignored and only raw_index counts. Entries are 8
    // bytes here whatever rel_entsize says.
    for (const RelocSpec& r : relocs)
      rels[r.section].u32(r.offset).u32((r.raw_index != 0 ? r.raw_index : 0) << 8 | r.type);
    for (auto& [name, bytes] : rels) {
      fixture::Elf32Builder::Section rs;
      rs.name = ".rel" + name;
      rs.type = kShtRel;
      rs.flags = 0x40;
      rs.info = index_of(name);
      rs.entsize = 8;
      rs.data = bytes.data();
      b.add_section(rs);
    }
  }
  return b.build();
}

// input opens the path that file provides, so file must be declared before input in the class:
// members are initialised in declaration order.
BuiltInput::BuiltInput(const ObjectSpec& spec) : file(spec.build()), input(file.path()) {}

}  // namespace linktest
