// obk-link through a dynamic link: C and C++ programs (clang -m32 -c, from
// tests/fixtures/elfrun) linked against the system's 32-bit C and C++
// libraries, position-dependent and -pie, lazy and -z now, and a shared
// library of ours loaded by programs of ours and of lld; each runs as its
// lld twin does.  What the dynamic loader reads is checked against values
// worked out here: .dynsym numbering, both hash tables recomputed with the
// published hash functions, the version sections, the order and values of
// .dynamic, DT_RELCOUNT and the order of .rel.dyn, .rel.plt with the PLT
// and its GOT, the @plt symbols our reader makes; llvm-readelf reads it
// all without a word.  Failing links give their messages, status 1 and no
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tests/tools/link_run.h"

namespace {

using namespace link_run;

// ---------------------------------------------------------------------------
// Reading what the loader reads, with no help from the library.

uint32_t elf_hash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    const uint32_t g = h & 0xf0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t gnu_hash(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

struct Section {
  std::string name;
  uint32_t type = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0;
};

struct DynSym {
  std::string name;
  uint32_t value;
  uint8_t info;
  uint16_t shndx;
  bool local() const { return (info >> 4) == 0; }
};

struct Image {
  std::vector<uint8_t> bytes;
  std::vector<Section> sections;
  uint32_t u32(uint64_t at) const {
    if (at + 4 > bytes.size()) return 0xdeadbeef;
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
  }
  uint16_t u16(uint64_t at) const {
    return at + 2 > bytes.size() ? 0xdead : uint16_t(bytes[at] | bytes[at + 1] << 8);
  }
  const Section* find(const std::string& name) const {
    for (const Section& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  std::string string_at(uint32_t table_offset, uint32_t index) const {
    std::string text;
    for (uint64_t at = uint64_t{table_offset} + index; at < bytes.size() && bytes[at] != 0; ++at)
      text += static_cast<char>(bytes[at]);
    return text;
  }
  // The word at an address of a section with contents.
  uint32_t word_at(uint32_t address) const {
    for (const Section& s : sections)
      if (s.type != 8 && s.addr != 0 && address >= s.addr && address - s.addr < s.size)
        return u32(s.offset + (address - s.addr));
    return 0xdeadbeef;
  }
};

Image load(const std::string& path) {
  Image image;
  std::ifstream in(path, std::ios::binary);
  image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const uint32_t shoff = image.u32(32);
  const uint16_t shnum = image.u16(48), shstrndx = image.u16(50);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + uint64_t{i} * 40;
    Section s;
    s.name = std::to_string(image.u32(h));  // named below
    s.type = image.u32(h + 4);
    s.addr = image.u32(h + 12);
    s.offset = image.u32(h + 16);
    s.size = image.u32(h + 20);
    s.link = image.u32(h + 24);
    s.info = image.u32(h + 28);
    image.sections.push_back(s);
  }
  if (shstrndx < image.sections.size())
    for (Section& s : image.sections)
      s.name = image.string_at(image.sections[shstrndx].offset, std::stoul(s.name));
  return image;
}

std::vector<DynSym> dynamic_symbols(const Image& image) {
  std::vector<DynSym> syms;
  const Section* dynsym = image.find(".dynsym");
  const Section* dynstr = image.find(".dynstr");
  if (dynsym == nullptr || dynstr == nullptr) return syms;
  for (uint32_t at = dynsym->offset; at + 16 <= dynsym->offset + dynsym->size; at += 16)
    syms.push_back({image.string_at(dynstr->offset, image.u32(at)), image.u32(at + 4),
                    image.bytes[at + 12], image.u16(at + 14)});
  return syms;
}

std::vector<std::pair<uint32_t, uint32_t>> dynamic_entries(const Image& image) {
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  const Section* dynamic = image.find(".dynamic");
  if (dynamic == nullptr) return entries;
  for (uint32_t at = dynamic->offset; at + 8 <= dynamic->offset + dynamic->size; at += 8)
    entries.emplace_back(image.u32(at), image.u32(at + 4));
  return entries;
}

struct Reloc {
  uint32_t offset, type, symbol;
};

std::vector<Reloc> relocations(const Image& image, const std::string& name) {
  std::vector<Reloc> relocs;
  if (const Section* s = image.find(name))
    for (uint32_t at = s->offset; at + 8 <= s->offset + s->size; at += 8)
      relocs.push_back({image.u32(at), image.u32(at + 4) & 0xff, image.u32(at + 4) >> 8});
  return relocs;
}

// ---------------------------------------------------------------------------
// The checks.

constexpr uint32_t DT_NULL = 0, DT_NEEDED = 1, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4,
                   DT_STRTAB = 5, DT_SYMTAB = 6, DT_STRSZ = 10, DT_SYMENT = 11, DT_INIT = 12,
                   DT_FINI = 13, DT_SONAME = 14, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19,
                   DT_PLTREL = 20, DT_DEBUG = 21, DT_TEXTREL = 22, DT_JMPREL = 23,
                   DT_BIND_NOW = 24, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26,
                   DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28, DT_FLAGS = 30,
                   DT_GNU_HASH = 0x6ffffef5, DT_VERSYM = 0x6ffffff0, DT_RELCOUNT = 0x6ffffffa,
                   DT_FLAGS_1 = 0x6ffffffb, DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd,
                   DT_VERNEED = 0x6ffffffe, DT_VERNEEDNUM = 0x6fffffff;
constexpr uint32_t R_386_NONE = 0, R_386_32 = 1, R_386_COPY = 5, R_386_GLOB_DAT = 6,
                   R_386_JUMP_SLOT = 7, R_386_RELATIVE = 8, R_386_IRELATIVE = 42;

// The order in which the link adds the entries it makes.
const uint32_t kDynamicOrder[] = {
    DT_NEEDED,   DT_SONAME,   DT_INIT,      DT_FINI,         DT_INIT_ARRAY, DT_INIT_ARRAYSZ,
    DT_FINI_ARRAY, DT_FINI_ARRAYSZ, DT_HASH, DT_GNU_HASH,   DT_STRTAB,     DT_SYMTAB,
    DT_STRSZ,    DT_SYMENT,   DT_DEBUG,     DT_PLTGOT,       DT_PLTRELSZ,   DT_PLTREL,
    DT_JMPREL,   DT_REL,      DT_RELSZ,     DT_RELENT,       DT_TEXTREL,    DT_VERDEF,
    DT_VERDEFNUM, DT_FLAGS,   DT_BIND_NOW,  DT_FLAGS_1,      DT_VERNEED,    DT_VERNEEDNUM,
    DT_VERSYM,   DT_RELCOUNT, DT_NULL};

void check_readelf_is_silent(const std::string& path) {
  // The inner group's standard error goes where its output went.
  Result r = run("{ { llvm-readelf --dyn-syms -d -V -r -I " + path + " >/dev/null; } 2>&1; }");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "") << path;
}

void check_dynsym_and_hashes(const Image& image, const std::vector<DynSym>& syms) {
  ASSERT_GT(syms.size(), 1u);
  // No slot but the first is empty (a section that left the output after
  // the numbering would leave one).
  for (size_t i = 1; i < syms.size(); ++i)
    EXPECT_FALSE(syms[i].name.empty() && syms[i].info == 0 && syms[i].shndx == 0 &&
                 syms[i].value == 0)
        << "empty .dynsym slot " << i;
  // Locals first; sh_info is the first global.
  size_t first_global = 1;
  while (first_global < syms.size() && syms[first_global].local()) ++first_global;
  for (size_t i = first_global; i < syms.size(); ++i) EXPECT_FALSE(syms[i].local()) << i;
  EXPECT_EQ(image.find(".dynsym")->info, first_global);

  if (const Section* hash = image.find(".hash")) {
    const uint32_t nbucket = image.u32(hash->offset), nchain = image.u32(hash->offset + 4);
    ASSERT_EQ(nchain, syms.size());
    ASSERT_GT(nbucket, 0u);
    ASSERT_EQ(hash->size, 4 * (2 + nbucket + nchain));
    // Every global is on the chain of its name's bucket (locals need no
    // lookup).
    const uint32_t buckets = hash->offset + 8, chains = buckets + 4 * nbucket;
    for (uint32_t i = static_cast<uint32_t>(first_global); i < syms.size(); ++i) {
      uint32_t at = image.u32(buckets + 4 * (elf_hash(syms[i].name) % nbucket));
      for (uint32_t steps = 0; at != 0 && at != i && steps < nchain; ++steps)
        at = image.u32(chains + 4 * at);
      EXPECT_EQ(at, i) << "not on its .hash chain: " << syms[i].name;
    }
  }

  const Section* gnu = image.find(".gnu.hash");
  ASSERT_NE(gnu, nullptr);
  const uint32_t nbuckets = image.u32(gnu->offset), symoffset = image.u32(gnu->offset + 4);
  const uint32_t bloom_words = image.u32(gnu->offset + 8), shift2 = image.u32(gnu->offset + 12);
  ASSERT_GT(nbuckets, 0u);
  ASSERT_GT(bloom_words, 0u);
  EXPECT_EQ(bloom_words & (bloom_words - 1), 0u) << "bloom words are a power of two";
  ASSERT_LE(symoffset, syms.size());
  const uint32_t bloom = gnu->offset + 16, buckets = bloom + 4 * bloom_words,
                 chains = buckets + 4 * nbuckets;
  ASSERT_EQ(gnu->size, chains - gnu->offset + 4 * (syms.size() - symoffset));
  // Every defined global is hashed; the unhashed ones are locals and
  // undefined symbols.
  for (uint32_t i = 1; i < symoffset; ++i)
    EXPECT_TRUE(syms[i].local() || syms[i].shndx == 0) << "not hashed: " << syms[i].name;
  for (uint32_t i = symoffset; i < syms.size(); ++i) {
    const uint32_t h = gnu_hash(syms[i].name), b = h % nbuckets;
    SCOPED_TRACE(syms[i].name);
    // Symbols grouped by bucket, the bucket naming its first one.
    EXPECT_EQ(image.u32(buckets + 4 * b), i == symoffset || gnu_hash(syms[i - 1].name) % nbuckets != b
                                              ? i
                                              : image.u32(buckets + 4 * b));
    if (i > symoffset) EXPECT_GE(b, gnu_hash(syms[i - 1].name) % nbuckets);
    const uint32_t value = image.u32(chains + 4 * (i - symoffset));
    EXPECT_EQ(value & ~1u, h & ~1u);
    const bool last = i + 1 == syms.size() || gnu_hash(syms[i + 1].name) % nbuckets != b;
    EXPECT_EQ(value & 1u, last ? 1u : 0u);
    const uint32_t word = image.u32(bloom + 4 * ((h / 32) % bloom_words));
    EXPECT_NE(word & (1u << (h % 32)), 0u);
    EXPECT_NE(word & (1u << ((h >> shift2) % 32)), 0u);
  }
  // Empty buckets hold 0.
  std::vector<bool> used(nbuckets, false);
  for (uint32_t i = symoffset; i < syms.size(); ++i) used[gnu_hash(syms[i].name) % nbuckets] = true;
  for (uint32_t b = 0; b < nbuckets; ++b)
    if (!used[b]) EXPECT_EQ(image.u32(buckets + 4 * b), 0u);
}

// The version sections; returns the version names by index.
std::map<uint32_t, std::string> check_versions(const Image& image, const std::vector<DynSym>& syms,
                                               const std::map<uint32_t, uint32_t>& tags) {
  std::map<uint32_t, std::string> names;
  const Section* dynstr = image.find(".dynstr");
  if (const Section* verdef = image.find(".gnu.version_d")) {
    uint32_t at = verdef->offset, count = 0;
    for (;;) {
      ++count;
      EXPECT_EQ(image.u16(at), 1);
      const uint16_t flags = image.u16(at + 2), index = image.u16(at + 4);
      EXPECT_EQ(index, count);
      EXPECT_EQ(flags & 1, count == 1 ? 1 : 0) << "the base version comes first";
      const std::string name = image.string_at(dynstr->offset, image.u32(at + image.u32(at + 12)));
      EXPECT_EQ(image.u32(at + 8), elf_hash(name)) << name;
      names[index] = name;
      if (image.u32(at + 16) == 0) break;
      at += image.u32(at + 16);
    }
    EXPECT_EQ(tags.at(DT_VERDEFNUM), count);
  }
  if (const Section* verneed = image.find(".gnu.version_r")) {
    uint32_t at = verneed->offset, count = 0;
    for (;;) {
      ++count;
      EXPECT_EQ(image.u16(at), 1);
      uint32_t aux = at + image.u32(at + 8);
      for (uint16_t k = 0; k < image.u16(at + 2); ++k) {
        const std::string name = image.string_at(dynstr->offset, image.u32(aux + 8));
        EXPECT_EQ(image.u32(aux), elf_hash(name)) << name;
        names[image.u16(aux + 6)] = name;
        aux += image.u32(aux + 12);
      }
      if (image.u32(at + 12) == 0) break;
      at += image.u32(at + 12);
    }
    EXPECT_EQ(tags.at(DT_VERNEEDNUM), count);
  }
  const Section* versym = image.find(".gnu.version");
  if (versym == nullptr) return names;
  EXPECT_EQ(versym->size, 2 * syms.size());
  for (uint32_t i = 0; i < syms.size(); ++i) {
    const uint16_t v = image.u16(versym->offset + 2 * i) & 0x7fff;
    if (syms[i].local()) EXPECT_EQ(v, 0) << syms[i].name;
    else if (v > 1) EXPECT_EQ(names.count(v), 1u) << syms[i].name << " has version " << v;
  }
  return names;
}

void check_dynamic_and_relocs(const Image& image, bool executable, bool lazy) {
  const std::vector<std::pair<uint32_t, uint32_t>> entries = dynamic_entries(image);
  std::map<uint32_t, uint32_t> tags;
  std::vector<uint32_t> order;
  for (const auto& [tag, value] : entries) {
    if (tag != DT_NEEDED) EXPECT_EQ(tags.count(tag), 0u) << "tag " << tag << " twice";
    tags.emplace(tag, value);
    if (order.empty() || order.back() != tag) order.push_back(tag);
    if (tag == DT_NULL) break;
  }
  // Entries in the order the link adds them.
  size_t next = 0;
  for (uint32_t tag : order) {
    while (next < std::size(kDynamicOrder) && kDynamicOrder[next] != tag) ++next;
    EXPECT_LT(next, std::size(kDynamicOrder)) << "tag " << std::hex << tag << " out of order";
  }
  auto addr = [&](const char* name) {
    const Section* s = image.find(name);
    return s != nullptr ? s->addr : 0xdeadbeef;
  };
  auto size = [&](const char* name) {
    const Section* s = image.find(name);
    return s != nullptr ? s->size : 0xdeadbeef;
  };
  const std::pair<uint32_t, uint32_t> expected[] = {
      {DT_HASH, addr(".hash")},           {DT_GNU_HASH, addr(".gnu.hash")},
      {DT_STRTAB, addr(".dynstr")},       {DT_SYMTAB, addr(".dynsym")},
      {DT_STRSZ, size(".dynstr")},        {DT_SYMENT, 16},
      {DT_VERSYM, addr(".gnu.version")},  {DT_VERNEED, addr(".gnu.version_r")},
      {DT_VERDEF, addr(".gnu.version_d")}, {DT_PLTGOT, addr(".got.plt")},
      {DT_JMPREL, addr(".rel.plt")},      {DT_PLTRELSZ, size(".rel.plt")},
      {DT_PLTREL, DT_REL},                {DT_REL, addr(".rel.dyn")},
      {DT_RELSZ, size(".rel.dyn")},       {DT_RELENT, 8},
      {DT_INIT_ARRAY, addr(".init_array")}, {DT_INIT_ARRAYSZ, size(".init_array")},
      {DT_FINI_ARRAY, addr(".fini_array")}, {DT_FINI_ARRAYSZ, size(".fini_array")},
      {DT_INIT, addr(".init")},
  };
  for (const auto& [tag, value] : expected)
    if (tags.count(tag) != 0) EXPECT_EQ(tags[tag], value) << "tag " << std::hex << tag;
  for (uint32_t tag : {DT_HASH, DT_GNU_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SYMENT, DT_NULL})
    EXPECT_EQ(tags.count(tag), 1u) << tag;
  EXPECT_EQ(tags.count(DT_DEBUG), executable ? 1u : 0u);
  if (!lazy) EXPECT_TRUE((tags.count(DT_FLAGS) != 0 && (tags[DT_FLAGS] & 8) != 0) ||
                         tags.count(DT_BIND_NOW) != 0);

  // .rel.dyn: the relative relocations first, counted by DT_RELCOUNT,
  // then the others by class: ordinary, copies, IFUNC, PLT.
  const std::vector<Reloc> dyn = relocations(image, ".rel.dyn");
  // The sizing reserved exactly the records that were written: none is
  // left empty.
  for (size_t i = 0; i < dyn.size(); ++i) EXPECT_NE(dyn[i].type, R_386_NONE) << "empty record " << i;
  size_t relative = 0;
  while (relative < dyn.size() && dyn[relative].type == R_386_RELATIVE) ++relative;
  if (relative != 0) {
    ASSERT_EQ(tags.count(DT_RELCOUNT), 1u);
    EXPECT_EQ(tags[DT_RELCOUNT], relative);
  }
  auto rank = [](uint32_t type) {
    return type == R_386_RELATIVE    ? 0
           : type == R_386_COPY      ? 2
           : type == R_386_IRELATIVE ? 3
           : type == R_386_JUMP_SLOT ? 4
                                     : 1;
  };
  for (size_t i = 1; i < dyn.size(); ++i) {
    EXPECT_LE(rank(dyn[i - 1].type), rank(dyn[i].type)) << i;
    if (i < relative) EXPECT_LT(dyn[i - 1].offset, dyn[i].offset);
  }

  // .rel.plt: one GOT slot each after the GOT's three reserved words, the
  // first of which holds .dynamic; the jump slots come first, in PLT order,
  // the IFUNC records (their slots among the others) after them.  Each PLT
  // entry jumps through its slot and pushes its record's offset; lazily,
  // a jump slot starts at the entry's push.
  const std::vector<Reloc> plt_relocs = relocations(image, ".rel.plt");
  const uint32_t gotplt = addr(".got.plt"), plt = addr(".plt");
  if (plt_relocs.empty()) return;
  EXPECT_EQ(image.word_at(gotplt), addr(".dynamic"));
  const bool pic = !executable || image.u16(16) == 3;  // ET_DYN
  const Section* plt_section = image.find(".plt");
  ASSERT_NE(plt_section, nullptr);
  const uint32_t plt0 = plt_section->offset;
  EXPECT_EQ(image.u16(plt0), pic ? 0xb3ff : 0x35ff);
  if (!pic) EXPECT_EQ(image.u32(plt0 + 2), gotplt + 4);
  std::vector<bool> slot_taken(plt_relocs.size(), false);
  uint32_t last_jump_slot = 0;
  for (size_t i = 0; i < plt_relocs.size(); ++i) {
    SCOPED_TRACE(i);
    const uint32_t slot = plt_relocs[i].offset;
    ASSERT_GE(slot, gotplt + 12);
    const uint32_t k = (slot - gotplt - 12) / 4;
    ASSERT_EQ(slot, gotplt + 12 + 4 * k);
    ASSERT_LT(k, plt_relocs.size());
    EXPECT_FALSE(slot_taken[k]) << "two records for one slot";
    slot_taken[k] = true;
    if (plt_relocs[i].type == R_386_JUMP_SLOT) {
      EXPECT_TRUE(i == 0 || plt_relocs[i - 1].type == R_386_JUMP_SLOT) << "jump slots first";
      EXPECT_TRUE(i == 0 || slot > last_jump_slot);
      last_jump_slot = slot;
    } else {
      EXPECT_EQ(plt_relocs[i].type, R_386_IRELATIVE);
    }
    const uint32_t entry = plt0 + 16 * (k + 1);
    EXPECT_EQ(image.u16(entry), pic ? 0xa3ff : 0x25ff);
    EXPECT_EQ(image.u32(entry + 2), pic ? slot - gotplt : slot);
    EXPECT_EQ(image.bytes[entry + 6], 0x68);  // push of the relocation's offset
    EXPECT_EQ(image.u32(entry + 7), 8 * i);
    if (lazy && plt_relocs[i].type == R_386_JUMP_SLOT)
      EXPECT_EQ(image.word_at(slot), plt + 16 * (k + 1) + 6);
  }
}

// Our reader names every PLT entry after its symbol.
void check_plt_symbols(const std::string& path, const Image& image,
                       const std::vector<DynSym>& syms) {
  const std::vector<Reloc> plt_relocs = relocations(image, ".rel.plt");
  if (plt_relocs.empty()) return;
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  const int32_t bound = h->target->dynamic_symtab_bound(h);
  ASSERT_GT(bound, 0);
  std::vector<obk_symbol*> dyn(static_cast<size_t>(bound) / sizeof(obk_symbol*));
  const int32_t n = h->target->read_dynamic_symbols(h, dyn.data());
  ASSERT_GE(n, 0);
  obk_symbol* made = nullptr;
  const int32_t count = h->target->synthetic_symbols(h, 0, nullptr, n, dyn.data(), &made);
  std::map<uint32_t, std::string> at;
  for (int32_t i = 0; i < count; ++i)
    at[made[i].section->vma + made[i].value] = made[i].name;
  std::free(made);
  obk_close(h);
  ASSERT_NE(image.find(".plt"), nullptr);
  ASSERT_NE(image.find(".got.plt"), nullptr);
  const uint32_t plt = image.find(".plt")->addr, gotplt = image.find(".got.plt")->addr;
  for (size_t i = 0; i < plt_relocs.size(); ++i) {
    if (plt_relocs[i].type != R_386_JUMP_SLOT) continue;
    ASSERT_LT(plt_relocs[i].symbol, syms.size());
    // The entry that jumps through the record's slot.
    const uint32_t entry = plt + 16 * ((plt_relocs[i].offset - gotplt - 12) / 4 + 1);
    ASSERT_EQ(at.count(entry), 1u) << "no symbol at PLT entry " << i;
    // The reader names the entry with the symbol's version, when it has one.
    EXPECT_EQ(at[entry].rfind(syms[plt_relocs[i].symbol].name, 0), 0u) << at[entry];
    EXPECT_EQ(at[entry].substr(at[entry].size() - 4), "@plt");
  }
}

// .symtab: a hidden or internal definition is local in an executable or a
// shared object.
void check_no_global_hidden_definitions(const std::string& path) {
  Result r = run("llvm-readelf --symbols " + path);
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    if ((vis == "HIDDEN" || vis == "INTERNAL") && ndx != "UND")
      EXPECT_EQ(bind, "LOCAL") << line;
  }
}

void check_loader_structures(const std::string& path, bool executable, bool lazy) {
  SCOPED_TRACE(path);
  check_readelf_is_silent(path);
  check_no_global_hidden_definitions(path);
  const Image image = load(path);
  const std::vector<DynSym> syms = dynamic_symbols(image);
  check_dynsym_and_hashes(image, syms);
  std::map<uint32_t, uint32_t> tags;
  for (const auto& [tag, value] : dynamic_entries(image)) tags.emplace(tag, value);
  check_versions(image, syms, tags);
  check_dynamic_and_relocs(image, executable, lazy);
  check_plt_symbols(path, image, syms);
}

// ---------------------------------------------------------------------------
// Programs against the shared C and C++ libraries.

struct DynamicProgram {
  const char* name;
  const char* source;  // in tests/fixtures/elfrun
  const char* flags;
  const char* kind;    // "" or "-pie"
  bool bind_now;
};

void PrintTo(const DynamicProgram& p, std::ostream* os) { *os << p.name; }

const DynamicProgram kDynamicPrograms[] = {
    {"hello", "hello.c", "-fno-pic", "", false},
    {"hello_pie", "hello.c", "-fPIC", "-pie", false},
    {"hello_now", "hello.c", "-fno-pic", "", true},
    {"cxx", "cxx.cpp", "-fno-pic", "", false},
    {"cxx_pie_now", "cxx.cpp", "-fPIC", "-pie", true},
    {"tls_ie", "tls.c", "-fno-pic -ftls-model=initial-exec", "", false},
    {"tls_gd_pie", "tls.c", "-fPIC -ftls-model=global-dynamic", "-pie", false},
    // An IFUNC called and stored in data: its pointer is relocated at load time.
    {"ifunc_pie", "ifunc.c", "-fPIC", "-pie", false},
};

class ElfDynamicLink : public ::testing::TestWithParam<DynamicProgram> {};

TEST_P(ElfDynamicLink, ProgramRunsAsItsLldTwin) {
  REQUIRE_DYNAMIC_LIBC();
  const DynamicProgram& p = GetParam();
  Scratch dir;
  const std::string obj = dir.path("main.o");
  ASSERT_TRUE(compile(p.source, p.flags, obj));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  const std::string now = p.bind_now ? " -z now" : "";
  Result r = obk_link("-o " + ours + now + " " + dynamic_args(p.kind, obj));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  ASSERT_EQ(run(std::string("clang++ -m32 -fuse-ld=lld ") + (*p.kind != '\0' ? "-pie" : "-no-pie") +
                (p.bind_now ? " -Wl,-z,now" : "") + " -o " + lld + " " + obj)
                .status,
            0);
  expect_runs_as_lld(ours, lld);
  check_loader_structures(ours, true, !p.bind_now);
}

INSTANTIATE_TEST_SUITE_P(Programs, ElfDynamicLink, ::testing::ValuesIn(kDynamicPrograms),
                         [](const ::testing::TestParamInfo<DynamicProgram>& info) {
                           return std::string(info.param.name);
                         });

// .eh_frame inputs of a large (legal) alignment: every .eh_frame input
// but the last is padded out to that boundary, the PLT's among them, which
// the link made at the size of its template.  Programs throw and catch
// through the lookup table, a library of ours serves a program of lld;
// every entry follows the one before it without a gap, and the PLT's FDE
// covers the PLT.
TEST(ElfDynamicLinkEhFrame, LargeAlignmentLaysOutAndRuns) {
  REQUIRE_DYNAMIC_LIBC();
  struct Case {
    const char* kind;  // "", "-pie" or "-shared"
    const char* align;
  };
  // At 0x10000 the .eh_frame starts a loadable segment of its own, which a
  // position-independent output, loaded from 0, has its headers count
  // before the first section.
  const Case cases[] = {{"", "0x400"},         {"", "0x10000"},      {"-pie", "0x1000"},
                        {"-pie", "0x10000"},   {"-shared", "0x1000"}, {"-shared", "0x10000"}};
  Scratch dir;
  const std::string main = dir.path("main.o");
  ASSERT_TRUE(compile("shlib_main.c", "-fno-pic", main));
  ASSERT_EQ(run("mkdir " + dir.path("libours") + " " + dir.path("liblld")).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.align);
    const std::string kind = c.kind;
    const std::string plain = dir.path("plain.o"), obj = dir.path("aligned.o");
    ASSERT_TRUE(compile(kind == "-shared" ? "shlib.c" : "cxx.cpp",
                        kind.empty() ? "-fno-pic" : "-fPIC", plain));
    ASSERT_EQ(run("llvm-objcopy --set-section-alignment .eh_frame=" + std::string(c.align) + " " +
                  plain + " " + obj)
                  .status,
              0);
    std::string ours = dir.path("ours"), lld = dir.path("lld");
    std::string lld_flags = kind.empty() ? "-no-pie" : kind;
    if (kind == "-shared") {
      ours = dir.path("libours/libshlib.so");
      lld = dir.path("liblld/libshlib.so");
      lld_flags += " -Wl,-soname,libshlib.so";
    }
    Result r = obk_link((kind == "-shared" ? "-soname libshlib.so -o " : "-o ") + ours + " " +
                        dynamic_args(kind, obj));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld " + lld_flags + " -o " + lld + " " + obj).status, 0);
    if (kind == "-shared") {
      const std::string program = dir.path("program");
      ASSERT_EQ(run("clang -m32 -fuse-ld=lld -no-pie -o " + program + " " + main + " -L" +
                    dir.path("liblld") + " -lshlib")
                    .status,
                0);
      expect_runs_as_lld("LD_LIBRARY_PATH=" + dir.path("libours") + " " + program,
                         "LD_LIBRARY_PATH=" + dir.path("liblld") + " " + program);
    } else {
      expect_runs_as_lld(ours, lld);
    }
    check_loader_structures(ours, kind != "-shared", true);

    const Image image = load(ours);
    const Section* eh = image.find(".eh_frame");
    const Section* plt = image.find(".plt");
    ASSERT_NE(eh, nullptr);
    ASSERT_NE(plt, nullptr);
    const uint32_t boundary = static_cast<uint32_t>(std::stoul(c.align, nullptr, 16));
    EXPECT_EQ(eh->addr % boundary, 0u);
    Result frames = run("llvm-dwarfdump --eh-frame " + ours + " 2>&1");
    EXPECT_EQ(frames.output.find("error"), std::string::npos) << frames.output;
    std::istringstream lines(frames.output);
    uint32_t next = 0, on_boundary = 0, entries = 0;
    bool plt_covered = false;
    char plt_range[32];
    std::snprintf(plt_range, sizeof plt_range, "pc=%08x...%08x", plt->addr, plt->addr + plt->size);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" CIE") == std::string::npos && line.find(" FDE ") == std::string::npos)
        continue;
      const uint32_t offset = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
      EXPECT_EQ(offset, next) << line;
      next = offset + static_cast<uint32_t>(std::stoul(line.substr(9, 8), nullptr, 16)) + 4;
      ++entries;
      if (offset % boundary == 0) ++on_boundary;
      plt_covered |= line.find(plt_range) != std::string::npos;
    }
    EXPECT_GT(entries, 3u) << frames.output;
    // The output's start, and the start of each input after a padded one.
    EXPECT_GE(on_boundary, 2u) << frames.output;
    EXPECT_TRUE(plt_covered) << plt_range << "\n" << frames.output;
  }
}

// A shared library of ours, loaded by programs of ours (position-dependent,
// with copy relocations, and -pie) and by one of lld; all run as the lld
// program with the lld library does.
TEST(ElfDynamicLinkShared, LibraryLoadsInProgramsOfOursAndOfLld) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string lib = dir.path("lib.o"), main = dir.path("main.o"),
                    main_pic = dir.path("main_pic.o");
  ASSERT_TRUE(compile("shlib.c", "-fPIC", lib));
  ASSERT_TRUE(compile("shlib_main.c", "-fno-pic", main));
  ASSERT_TRUE(compile("shlib_main.c", "-fPIC", main_pic));
  ASSERT_EQ(run("mkdir " + dir.path("libours") + " " + dir.path("liblld")).status, 0);
  const std::string our_lib = dir.path("libours/libshlib.so");
  Result r = obk_link("-shared -soname libshlib.so -o " + our_lib + " " + dynamic_args("-shared", lib));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(run("clang -m32 -fuse-ld=lld -shared -Wl,-soname,libshlib.so -o " +
                dir.path("liblld/libshlib.so") + " " + lib)
                .status,
            0);
  const std::string twin = dir.path("twin");
  ASSERT_EQ(run("clang -m32 -fuse-ld=lld -no-pie -o " + twin + " " + main + " -L" +
                dir.path("liblld") + " -lshlib")
                .status,
            0);
  const std::string with_lld_lib = "LD_LIBRARY_PATH=" + dir.path("liblld") + " ";
  const std::string with_our_lib = "LD_LIBRARY_PATH=" + dir.path("libours") + " ";
  struct Case {
    const char* name;
    std::string link;  // empty: lld links the program
  };
  const Case cases[] = {
      {"ours", dynamic_args("", main + " " + our_lib)},
      {"ours_pie", dynamic_args("-pie", main_pic + " " + our_lib)},
      {"lld", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = dir.path(c.name);
    if (c.link.empty()) {
      ASSERT_EQ(run("clang -m32 -fuse-ld=lld -no-pie -o " + program + " " + main + " -L" +
                    dir.path("libours") + " -lshlib")
                    .status,
                0);
    } else {
      r = obk_link("-o " + program + " " + c.link);
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "");
      check_loader_structures(program, true, true);
    }
    expect_runs_as_lld(with_our_lib + program, with_lld_lib + twin);
  }
  EXPECT_EQ(run(with_our_lib + dir.path("ours")).status, 6);
  check_loader_structures(our_lib, false, true);
  const Image image = load(our_lib);
  std::map<uint32_t, uint32_t> tags;
  for (const auto& [tag, value] : dynamic_entries(image)) tags.emplace(tag, value);
  ASSERT_EQ(tags.count(DT_SONAME), 1u);
  EXPECT_EQ(image.string_at(image.find(".dynstr")->offset, tags[DT_SONAME]), "libshlib.so");
  EXPECT_EQ(tags.count(DT_TEXTREL), 0u);
}

// A version script: the nodes become .gnu.version_d after the base
// version, with V2's dependency on V1; each symbol has the version the
// script or its .symver gives it, a non-default one with the hidden bit.
TEST(ElfDynamicLinkShared, VersionScriptDefinesVersions) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string obj = dir.path("versions.o"), lib = dir.path("libversions.so");
  ASSERT_TRUE(compile("versions.c", "-fPIC", obj));
  Result r = obk_link("-shared -soname libversions.so --no-undefined-version --version-script " +
                      source("versions.map") + " -o " + lib + " " + obj);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  check_loader_structures(lib, false, true);
  const Image image = load(lib);
  const std::vector<DynSym> syms = dynamic_symbols(image);
  std::map<uint32_t, uint32_t> tags;
  for (const auto& [tag, value] : dynamic_entries(image)) tags.emplace(tag, value);
  const std::map<uint32_t, std::string> names = check_versions(image, syms, tags);
  EXPECT_EQ(names, (std::map<uint32_t, std::string>{{1, "libversions.so"}, {2, "V1"}, {3, "V2"}}));
  const Section* versym = image.find(".gnu.version");
  std::map<std::string, uint16_t> version_of;
  for (uint32_t i = 0; i < syms.size(); ++i)
    if (!syms[i].local()) version_of[syms[i].name] = image.u16(versym->offset + 2 * i);
  // foo@V1 (hidden) and foo@@V2 are two symbols of one name.
  std::vector<uint16_t> foo;
  for (uint32_t i = 0; i < syms.size(); ++i)
    if (syms[i].name == "foo") foo.push_back(image.u16(versym->offset + 2 * i));
  std::sort(foo.begin(), foo.end());
  EXPECT_EQ(foo, (std::vector<uint16_t>{3, 0x8002}));
  EXPECT_EQ(version_of["bar"], 2);
  EXPECT_EQ(version_of.count("helper"), 0u) << "local: * hides it";
  // V2's record names V1 as its parent.
  const Section* verdef = image.find(".gnu.version_d");
  uint32_t v2 = verdef->offset;
  for (int k = 0; k < 2; ++k) v2 += image.u32(v2 + 16);
  EXPECT_EQ(image.u16(v2 + 6), 2) << "V2 counts its name and its parent";
  const uint32_t parent = v2 + image.u32(v2 + 12) + image.u32(v2 + image.u32(v2 + 12) + 4);
  EXPECT_EQ(image.string_at(image.find(".dynstr")->offset, image.u32(parent)), "V1");
  // A program of lld binds to the versions.
  const std::string prog = dir.path("prog"), main = dir.path("main.o");
  ASSERT_TRUE(compile("versions_main.c", "-fno-pic", main));
  ASSERT_EQ(run("clang -m32 -fuse-ld=lld -no-pie -o " + prog + " " + main + " " + lib).status, 0);
  r = run("LD_LIBRARY_PATH=" + dir.path("") + " " + prog);
  EXPECT_EQ(r.output, "foo 2 bar 3\n");
}

// A definition in a hidden version meets what the loader lets it meet (a
// reference without a version, when the version is the library's first):
// the reference of a library that another library needs, though not of one
// the link names, and a library's reference to a symbol that the program
// keeps hidden (dyn_hidden_*.c).  Where no library defines it so, the
// reference is an error.
TEST(ElfDynamicLinkShared, HiddenVersionsOfOtherLibrariesMeetLibrariesReferences) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  std::map<std::string, std::string> o;
  for (const char* src : {"dyn_hidden_version.c", "dyn_hidden_use.c", "dyn_hidden_mid.c"}) {
    o[src] = dir.path(std::string(src) + ".o");
    ASSERT_TRUE(compile(src, "-fPIC", o[src]));
  }
  const std::string main = dir.path("main.o"), main_own = dir.path("main_own.o");
  ASSERT_TRUE(compile("dyn_hidden_main.c", "-fno-pic", main));
  ASSERT_TRUE(compile("dyn_hidden_main.c", "-fno-pic -DOWN_DEFINITION", main_own));
  const std::string map = dir.write("hidden.map", "V1 { global: hidden_value; local: *; };\n");
  const std::string ver = dir.path("libhver.so"), use = dir.path("libhuse.so"),
                    mid = dir.path("libhmid.so");
  const std::pair<std::string, std::string> libraries[] = {
      {ver, "--version-script " + map + " " + o["dyn_hidden_version.c"]},
      {use, o["dyn_hidden_use.c"]},
      {mid, o["dyn_hidden_mid.c"] + " " + use},
  };
  for (const auto& [lib, inputs] : libraries) {
    Result r = obk_link("-shared -soname " + lib.substr(lib.rfind('/') + 1) + " -o " + lib + " " +
                        inputs);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  struct Case {
    const char* what;
    std::string objects;  // between the C runtime's
    std::string prints;   // empty: the link fails with the message
    std::string message;
  };
  const Case cases[] = {
      {"the reference of a library another needs", main + " " + mid + " " + ver, "80\n", ""},
      {"... that no library meets", main + " " + mid, "",
       "libhuse.so: undefined reference to `hidden_value'"},
      {"... of a library the link names", main + " " + mid + " " + use + " " + ver, "",
       "libhuse.so: undefined reference to `hidden_value'"},
      {"a library's reference to the program's hidden symbol", main_own + " " + use + " " + ver,
       "8 5\n", ""},
      {"... that no library meets", main_own + " " + use, "",
       ": hidden symbol `hidden_value' in " + main_own + " is referenced by DSO"},
  };
  const std::string with_libs = "LD_LIBRARY_PATH=" + dir.path("") + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prog = dir.path("prog"), twin = dir.path("twin");
    Result r = obk_link("-L" + dir.path("") + " -o " + prog + " " + dynamic_args("", c.objects));
    if (c.prints.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_FALSE(exists(prog));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(run(with_libs + prog).output, c.prints);
    ASSERT_EQ(run("clang -m32 -fuse-ld=lld -no-pie -Wl,-rpath-link," + dir.path("") + " -o " +
                  twin + " " + c.objects)
                  .status,
              0);
    expect_runs_as_lld(with_libs + prog, with_libs + twin);
  }
}

// Which node names a symbol that several could name: the same literal in
// two nodes, a literal after a wildcard that matched it, global and local
// lists of one node, and brackets, "?" and backslashes, which make a
// pattern a glob.  "-" is a symbol the script made local.
TEST(ElfDynamicLinkShared, VersionScriptPrecedence) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string obj = dir.path("version_rules.o"), lib = dir.path("librules.so"),
                    map = dir.path("rules.map");
  ASSERT_TRUE(compile("version_rules.c", "-fPIC", obj));
  using Versions = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    const char* script;
    Versions versions;
  };
  const Case cases[] = {
      {"the same literal in two nodes: the first node's",
       "V1 { global: alpha; beta; };\n"
       "V2 { global: alpha; gamma; local: *; };\n",
       {{"alpha", "V1"}, {"beta", "V1"}, {"gamma", "V2"}, {"delta", "-"}, {"epsilon", "-"},
        {"zeta", "-"}}},
      {"a wildcard gives way to a later literal, global or local",
       "V1 { global: a*; g*; };\n"
       "V2 { global: alpha; local: gamma; };\n"
       "V3 { global: *; };\n",
       {{"alpha", "V2"}, {"beta", "V3"}, {"gamma", "-"}, {"delta", "V3"}, {"epsilon", "V3"},
        {"zeta", "V3"}}},
      {"global before local in a node, an earlier node's local before a later global",
       "V1 { global: beta; local: beta; alpha; };\n"
       "V2 { global: alpha; delta; local: *; };\n",
       {{"alpha", "-"}, {"beta", "V1"}, {"gamma", "-"}, {"delta", "V2"}, {"epsilon", "-"},
        {"zeta", "-"}}},
      {"escapes, brackets and ? are globs: a later literal takes the name",
       "V1 { global: del\\ta; e[p]silon; z?ta; };\n"
       "V2 { global: delta; zeta; local: *; };\n",
       {{"alpha", "-"}, {"beta", "-"}, {"gamma", "-"}, {"delta", "V2"}, {"epsilon", "V1"},
        {"zeta", "V2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(map) << c.script;
    Result r = obk_link("-shared -soname librules.so --version-script " + map + " -o " + lib +
                        " " + obj);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const Image image = load(lib);
    const std::vector<DynSym> syms = dynamic_symbols(image);
    std::map<uint32_t, uint32_t> tags;
    for (const auto& [tag, value] : dynamic_entries(image)) tags.emplace(tag, value);
    std::map<uint32_t, std::string> names = check_versions(image, syms, tags);
    const Section* versym = image.find(".gnu.version");
    ASSERT_NE(versym, nullptr);
    Versions got;
    for (const auto& [name, version] : c.versions) got[name] = "-";
    for (uint32_t i = 0; i < syms.size(); ++i)
      if (!syms[i].local() && got.count(syms[i].name) != 0)
        got[syms[i].name] = names[image.u16(versym->offset + 2 * i) & 0x7fff];
    EXPECT_EQ(got, c.versions);
  }
}

// ---------------------------------------------------------------------------
// Absolute symbols in position-independent outputs (abs_use.s, abs_def.S,
// abs_main.c): a value of the absolute section that binds locally is a
// constant of the link, which the load must not move, read through the GOT
// (GOT32X and GOT32) or stored in data; a call through its GOT slot stays
// one.

constexpr uint32_t kAsmAbs = 0x12345678, kLocAbs = 0x0badf00d;
const char* const kAbsPrinted = "0x12345678 0x1de24685 0x12345678\n";

// No relative record of .rel.dyn is for a word that holds one of the
// absolute values.
void expect_absolute_values_unrelocated(const Image& image) {
  for (const Reloc& r : relocations(image, ".rel.dyn")) {
    if (r.type != R_386_RELATIVE) continue;
    const uint32_t word = image.word_at(r.offset);
    EXPECT_NE(word, kAsmAbs) << "R_386_RELATIVE at " << std::hex << r.offset;
    EXPECT_NE(word, kLocAbs) << "R_386_RELATIVE at " << std::hex << r.offset;
  }
}

// The first two bytes of abs_call's code: ff 93 while its call stays
// indirect, through the GOT slot.
uint32_t abs_call_opcode(const std::string& path, const Image& image) {
  std::istringstream lines(run("llvm-readelf -sW " + path).output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name && name == "abs_call")
      return image.word_at(static_cast<uint32_t>(std::stoul(value, nullptr, 16))) & 0xffff;
  }
  return 0;
}

// The reads assembled relaxed (GOT32X) and not (GOT32).
struct AbsObjects {
  std::string main, use, use_got32, def, def_hidden;
};

bool compile_abs(Scratch& dir, AbsObjects* o) {
  o->main = dir.path("abs_main.o");
  o->use = dir.path("abs_use.o");
  o->use_got32 = dir.path("abs_use_got32.o");
  o->def = dir.path("abs_def.o");
  o->def_hidden = dir.path("abs_def_hidden.o");
  return compile("abs_main.c", "-fPIC", o->main) && compile("abs_use.s", "", o->use) &&
         compile("abs_use.s", "-Wa,-mrelax-relocations=no", o->use_got32) &&
         compile("abs_def.S", "", o->def) && compile("abs_def.S", "-DHIDDEN", o->def_hidden);
}

TEST(ElfDynamicLinkAbsolute, PieReadsTheValuesAsTheyAre) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  AbsObjects o;
  ASSERT_TRUE(compile_abs(dir, &o));
  const std::string defsym = "--defsym asm_abs=0x12345678";
  struct Case {
    const char* name;
    std::string use;
    std::string def;  // empty: --defsym
  };
  const Case cases[] = {
      {"got32x", o.use, o.def},
      {"got32", o.use_got32, o.def},
      {"got32x_defsym", o.use, ""},
      {"got32_defsym", o.use_got32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ours = dir.path(std::string(c.name) + "_ours"),
                      lld = dir.path(std::string(c.name) + "_lld");
    const std::string objects = o.main + " " + c.use + (c.def.empty() ? "" : " " + c.def);
    Result r = obk_link("-o " + ours + (c.def.empty() ? " " + defsym : "") + " " +
                        dynamic_args("-pie", objects));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    ASSERT_EQ(run("clang -m32 -fuse-ld=lld -pie" +
                  std::string(c.def.empty() ? " -Wl,--defsym,asm_abs=0x12345678" : "") + " -o " +
                  lld + " " + objects)
                  .status,
              0);
    expect_runs_as_lld(ours, lld);
    EXPECT_EQ(run(ours).output, kAbsPrinted);
    check_loader_structures(ours, true, true);
    expect_absolute_values_unrelocated(load(ours));
    EXPECT_EQ(abs_call_opcode(ours, load(ours)), 0x93ffu) << "call *asm_abs@GOT(%ebx)";
  }
}

// A library whose absolute symbol is hidden keeps the value in its GOT
// slots and data; a default-visibility one may be preempted and keeps its
// symbolic relocations.  Programs of lld and of ours load libraries of
// ours as they load their lld twins.
TEST(ElfDynamicLinkAbsolute, LibraryKeepsHiddenValuesAndBindsPreemptibleOnes) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  AbsObjects o;
  ASSERT_TRUE(compile_abs(dir, &o));
  struct Case {
    const char* name;
    std::string use, def;
    bool preemptible;
  };
  const Case cases[] = {
      {"hidden_got32x", o.use, o.def_hidden, false},
      {"hidden_got32", o.use_got32, o.def_hidden, false},
      {"default_got32x", o.use, o.def, true},
      {"default_got32", o.use_got32, o.def, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ours_dir = dir.path(std::string(c.name) + "_ours"),
                      lld_dir = dir.path(std::string(c.name) + "_lld");
    ASSERT_EQ(run("mkdir " + ours_dir + " " + lld_dir).status, 0);
    const std::string our_lib = ours_dir + "/libabs.so", objects = c.use + " " + c.def;
    Result r = obk_link("-shared -soname libabs.so -o " + our_lib + " " +
                        dynamic_args("-shared", objects));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    ASSERT_EQ(run("clang -m32 -fuse-ld=lld -shared -Wl,-soname,libabs.so -o " + lld_dir +
                  "/libabs.so " + objects)
                  .status,
              0);
    const std::string program = dir.path(std::string(c.name) + "_prog"),
                      pie = dir.path(std::string(c.name) + "_pie");
    ASSERT_EQ(run("clang -m32 -fuse-ld=lld -pie -o " + program + " " + o.main + " " + our_lib)
                  .status,
              0);
    r = obk_link("-o " + pie + " " + dynamic_args("-pie", o.main + " " + our_lib));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string with_ours = "LD_LIBRARY_PATH=" + ours_dir + " ",
                      with_lld = "LD_LIBRARY_PATH=" + lld_dir + " ";
    expect_runs_as_lld(with_ours + program, with_lld + program);
    expect_runs_as_lld(with_ours + pie, with_lld + program);
    EXPECT_EQ(run(with_ours + program).output, kAbsPrinted);

    check_loader_structures(our_lib, false, true);
    const Image image = load(our_lib);
    expect_absolute_values_unrelocated(image);
    // Records naming asm_abs: the data word's and the GOT slot's when it
    // may be preempted, none when hidden.
    const std::vector<DynSym> syms = dynamic_symbols(image);
    std::vector<uint32_t> symbolic;
    for (const Reloc& rel : relocations(image, ".rel.dyn"))
      if (rel.symbol != 0 && rel.symbol < syms.size() && syms[rel.symbol].name == "asm_abs")
        symbolic.push_back(rel.type);
    std::sort(symbolic.begin(), symbolic.end());
    const std::vector<uint32_t> expected =
        c.preemptible ? std::vector<uint32_t>{R_386_32, R_386_GLOB_DAT} : std::vector<uint32_t>{};
    EXPECT_EQ(symbolic, expected);
  }
}

// ---------------------------------------------------------------------------
// Links that fail: the message, status 1, no output.

TEST(ElfDynamicLinkFailures, MessagesStatusAndNoOutput) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  std::map<std::string, std::string> objects;
  for (const char* src : {"dyn_undefined.c", "dyn_symver.c", "dyn_twice.c", "versions.c"}) {
    objects[src] = dir.path(std::string(src) + ".o");
    ASSERT_TRUE(compile(src, "-fPIC", objects[src]));
  }
  const std::string textrel_static = dir.path("textrel_static.o");
  ASSERT_TRUE(compile("dyn_textrel.c", "-fno-pic", textrel_static));
  const std::string undefined_map = dir.path("undefined.map");
  std::ofstream(undefined_map) << "V1 { global: bar; nothere; local: *; };\n"
                                  "V2 { global: foo_new; } V1;\n";
  struct Case {
    const char* what;
    std::string args;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"an undefined symbol in a shared library with -z defs",
       "-shared -z defs " + objects["dyn_undefined.c"], {"undefined reference to `missing'"}},
      {"text relocations in a shared library with -z text", "-shared -z text " + textrel_static,
       {"warning: relocation against `ext_value' in read-only section `.text'",
        "read-only segment has dynamic relocations"}},
      {"a version that no node defines (.symver)", "-shared " + objects["dyn_symver.c"],
       {"version node not found for symbol foo@@VERS_2"}},
      {"a version script naming a symbol nobody defines",
       "-shared --no-undefined-version --version-script " + undefined_map + " " +
           objects["versions.c"],
       {"nothere: undefined version: V1"}},
      {"a symbol versioned twice", "-shared --version-script " + source("versions.map") + " " +
                                       objects["dyn_twice.c"],
       {"multiple definition of `foo@@V1'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.path("out");
    Result r = obk_link("-o " + out + " " + c.args);
    EXPECT_EQ(r.status, 1) << r.output;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.output.find(m), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("internal error"), std::string::npos) << r.output;
    EXPECT_FALSE(exists(out));
  }
  // The same undefined symbol without -z defs is left to the loader; text
  // relocations without -z text are a warning and a DT_TEXTREL.
  const std::string lib = dir.path("lib.so");
  Result r = obk_link("-shared -o " + lib + " " + objects["dyn_undefined.c"]);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  bool found = false;
  for (const DynSym& s : dynamic_symbols(load(lib))) found |= s.name == "missing" && s.shndx == 0;
  EXPECT_TRUE(found);
  // A library without dynamic relocations but its PLT's.
  check_loader_structures(lib, false, true);
  r = obk_link("-shared -o " + lib + " " + textrel_static);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("warning: creating a DT_TEXTREL in a shared object"), std::string::npos)
      << r.output;
  bool textrel = false;
  for (const auto& [tag, value] : dynamic_entries(load(lib))) textrel |= tag == DT_TEXTREL;
  EXPECT_TRUE(textrel);
}

// A program that copies protected data of a library: the copy is made,
// with a warning when the link does not take such data for copyable.
TEST(ElfDynamicLinkFailures, CopyRelocationAgainstProtectedData) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string lib_obj = dir.path("prot.o"), main = dir.path("main.o"),
                    lib = dir.path("libprot.so");
  ASSERT_TRUE(compile("dyn_protected.c", "-fPIC", lib_obj));
  ASSERT_TRUE(compile("dyn_protected_main.c", "-fno-pic", main));
  ASSERT_EQ(obk_link("-shared -soname libprot.so -o " + lib + " " + lib_obj).status, 0);
  const std::string prog = dir.path("prog");
  Result r = obk_link("-z noextern-protected-data -o " + prog + " " + dynamic_args("", main + " " + lib));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("copy reloc against protected `prot_value' is dangerous"),
            std::string::npos)
      << r.output;
  r = obk_link("-o " + prog + " " + dynamic_args("", main + " " + lib));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  bool copy = false;
  for (const Reloc& rel : relocations(load(prog), ".rel.dyn")) copy |= rel.type == R_386_COPY;
  EXPECT_TRUE(copy);
}

}  // namespace
