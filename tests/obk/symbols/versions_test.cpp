// Symbol versions: definitions and needs of linked shared libraries read
// and attached to their dynamic symbols, and broken version records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sym_test_util.h"

namespace {

using fixture::byte_vector;
using symtest::find_symbol;
using test_common::Opened;
using test_common::LibraryMessages;
using symtest::read_symbols;

// Null from the target becomes "(null)", because building a std::string from a null pointer is
// undefined. A missing version then shows as an ordinary mismatch. The hidden flag goes straight
// through to the target's function.
std::string version_of(obk_handle* h, obk_symbol* s, bool* hidden) {
  const char* v = h->target->symbol_version_string(h, s, hidden);
  return v != nullptr ? v : "(null)";
}

TEST(Versions, Definitions) {
  Opened h(symtest::open_fixture("libver.so"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h, true);
  ASSERT_FALSE(syms.empty());
  EXPECT_EQ(h->dynsymcount, syms.size());
  // The table holds one entry more than the symbols returned, since entry 0 of an ELF symbol table
  // is the reserved null symbol. 16 is the size of a 32-bit symbol entry.
  EXPECT_EQ(syms.size() + 1, elf_tdata(h.h)->dynsymtab_hdr.sh_size / 16);

  const struct {
    const char* name;
    const char* version;
  } cases[] = {{"old_api", "VER_1"}, {"new_api", "VER_2"}};
  for (const auto& c : cases) {
    obk_symbol* s = find_symbol(syms, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->flags, OBK_SYM_GLOBAL | OBK_SYM_FUNCTION | OBK_SYM_DYNAMIC) << c.name;
    EXPECT_STREQ(s->section->name, ".text") << c.name;
    // Values of a linked file are kept relative to their section.
    EXPECT_LT(s->value, s->section->size) << c.name;
    // Adding the section's address back must give the st_value stored in the file.
    EXPECT_EQ(s->value + s->section->vma,
              reinterpret_cast<elf_symbol*>(s)->internal_elf_sym.st_value);
    // Starts as true so that the check for false proves the call wrote the flag.
    bool hidden = true;
    EXPECT_EQ(version_of(h.h, s, &hidden), c.version) << c.name;
    EXPECT_FALSE(hidden);
  }

  elf_file_data* t = elf_tdata(h.h);
  ASSERT_EQ(t->cverdefs, 3u);
  const char* names[] = {"libver.so", "VER_1", "VER_2"};
  for (unsigned i = 0; i < 3; ++i) {
    // The table is indexed by version index less one: index 1 sits in slot 0 and index 3 in slot
    // 2. The next pointers follow the slots and end with null.
    const elf_version_def& d = t->verdef[i];
    EXPECT_EQ(d.vd_ndx, i + 1);
    EXPECT_STREQ(d.vd_nodename, names[i]);
    EXPECT_EQ(d.vd_owner, h.h);
    EXPECT_EQ(d.vd_nextdef, i < 2 ? &t->verdef[i + 1] : nullptr);
    ASSERT_NE(d.vd_auxptr, nullptr);
    // The first aux record of a definition carries the version's own name, so it must agree with
    // vd_nodename.
    EXPECT_STREQ(d.vd_auxptr[0].vda_nodename, names[i]);
  }
  EXPECT_EQ(t->verdef[0].vd_flags, VER_FLG_BASE);

  // The hidden bit and the index of a version-symbol entry.
  obk_symbol* s = find_symbol(syms, "new_api");
  // The top bit 0x8000 is the hidden flag and the low 15 bits are the index, so 0x8002 means
  // hidden, index 2, which is VER_1 in slot 1. The symbol really has VER_2, so the answer must
  // come from the field just written.
  reinterpret_cast<elf_symbol*>(s)->version = 0x8002;
  bool hidden = false;
  EXPECT_EQ(version_of(h.h, s, &hidden), "VER_1");
  EXPECT_TRUE(hidden);
  // Index 1 gives "Base" although slot 0 holds a definition named "libver.so". Index 0 marks a
  // local symbol and gives an empty string.
  reinterpret_cast<elf_symbol*>(s)->version = 1;
  EXPECT_EQ(version_of(h.h, s, &hidden), "Base");
  reinterpret_cast<elf_symbol*>(s)->version = 0;
  EXPECT_EQ(version_of(h.h, s, &hidden), "");
}

TEST(Versions, Needs) {
  Opened h(symtest::open_fixture("libneed.so"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h, true);
  ASSERT_FALSE(syms.empty());
  elf_file_data* t = elf_tdata(h.h);
  ASSERT_EQ(t->cverrefs, 1u);
  const elf_version_need& need = t->verref[0];
  EXPECT_STREQ(need.vn_filename, "libver.so");
  EXPECT_EQ(need.vn_owner, h.h);
  ASSERT_EQ(need.vn_cnt, 2u);
  // Compared as a set, so the test does not depend on the order in which the linker wrote the two
  // aux records.
  std::set<std::string> names = {need.vn_auxptr[0].vna_nodename, need.vn_auxptr[1].vna_nodename};
  EXPECT_EQ(names, (std::set<std::string>{"VER_1", "VER_2"}));
  EXPECT_EQ(need.vn_auxptr[0].vna_nextptr, &need.vn_auxptr[1]);
  EXPECT_EQ(need.vn_auxptr[1].vna_nextptr, nullptr);

  // The two undefined symbols get their versions from the need records. The function defined here
  // has index 1, which reads as "Base" even though this library has no version definitions.
  const struct {
    const char* name;
    const char* version;
    char letter;
  } cases[] = {{"new_api", "VER_2", 'U'}, {"old_api", "VER_1", 'U'}, {"use", "Base", 'T'}};
  for (const auto& c : cases) {
    obk_symbol* s = find_symbol(syms, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    bool hidden = true;
    EXPECT_EQ(version_of(h.h, s, &hidden), c.version) << c.name;
    EXPECT_FALSE(hidden);
    EXPECT_EQ(obk_symbol_class_letter(s), c.letter) << c.name;
  }
  // An index that neither a definition nor a need names.
  obk_symbol* s = find_symbol(syms, "use");
  // The needs of this library use indices 2 and 3, so 9 matches nothing and the lookup must return
  // a marker text, not a null pointer.
  reinterpret_cast<elf_symbol*>(s)->version = 9;
  bool hidden;
  EXPECT_EQ(version_of(h.h, s, &hidden), "<corrupt>");

  // The calls through the PLT are jump-slot relocations.
  int32_t bound = h->target->dynamic_reloc_bound(h.h);
  ASSERT_GT(bound, 0);
  // The bound is a size in bytes, so it is divided by the pointer size. It has to cover the null
  // pointer that ends the list, checked below at relocs[n].
  std::vector<obk_reloc_entry*> relocs(bound / sizeof(obk_reloc_entry*));
  // The terminating null is added before data() is taken, because push_back may move the array.
  syms.push_back(nullptr);
  int32_t n = h->target->read_dynamic_relocs(h.h, relocs.data(), syms.data());
  // Other kinds of relocation may be present too, so the count is a lower limit and the loop below
  // picks the jump slots by name.
  ASSERT_GE(n, 2);
  EXPECT_EQ(relocs[n], nullptr);
  std::set<std::string> slots;
  for (int32_t i = 0; i < n; ++i)
    if (std::string(relocs[i]->howto->name) == "R_386_JUMP_SLOT")
      slots.insert((*relocs[i]->sym_ptr_ptr)->name);
  EXPECT_EQ(slots, (std::set<std::string>{"new_api", "old_api"}));
}

TEST(Versions, DefaultBaseVersion) {
  Opened h(symtest::open_fixture("libneed.so"));
  ASSERT_NE(h.h, nullptr);
  elf_file_data* t = elf_tdata(h.h);
  // Without a DT_SONAME there is no base version to make.
  EXPECT_FALSE(_obk_elf_read_version_tables(h.h, true));
  EXPECT_EQ(t->verdef, nullptr);
  EXPECT_EQ(t->cverdefs, 0u);
  t->dt_name = "libneed.so";
  ASSERT_TRUE(_obk_elf_read_version_tables(h.h, true));
  // The needs use indices 2 and 3: four entries, the last the base.
  ASSERT_EQ(t->cverdefs, 4u);
  // Index 4 belongs in slot 3 by the rule of index less one. The slots below it are fillers,
  // recognisable by vd_ndx 0, as slot 1 shows.
  const elf_version_def& base = t->verdef[3];
  EXPECT_EQ(base.vd_version, 1u);
  EXPECT_EQ(base.vd_ndx, 4u);
  EXPECT_EQ(base.vd_cnt, 1u);
  EXPECT_STREQ(base.vd_nodename, "libneed.so");
  EXPECT_STREQ(base.vd_auxptr->vda_nodename, "libneed.so");
  EXPECT_EQ(t->verdef[1].vd_ndx, 0u);
}

TEST(Versions, CountMismatchDropsVersions) {
  Opened h(symtest::open_fixture("libver.so"));
  ASSERT_NE(h.h, nullptr);
  elf_file_data* t = elf_tdata(h.h);
  const long count = t->dynsymtab_hdr.sh_size / 16;
  // A version entry takes two bytes, so this removes exactly one. The header is changed before the
  // symbols are read, since the two counts are compared during that read.
  t->dynversym_hdr.sh_size -= 2;
  LibraryMessages msgs;
  std::vector<obk_symbol*> syms = read_symbols(h.h, true);
  // The mismatch is reported but is not fatal: the symbols still arrive, one fewer than the
  // table's entries because of the null symbol, and their versions stay 0.
  ASSERT_EQ(static_cast<long>(syms.size()), count - 1);
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0],
            "libver.so: version count (" + std::to_string(count - 1) +
                ") does not match symbol count (" + std::to_string(count) + ")");
  for (obk_symbol* s : syms) EXPECT_EQ(reinterpret_cast<elf_symbol*>(s)->version, 0u);
}

// The bytes of a fixture and the file offsets of its version sections.
struct Patched {
  byte_vector bytes;
  // Stays -1 when the fixture has no such section, which the tests check before they compute
  // offsets from it.
  int64_t verdef = -1, verneed = -1;
  explicit Patched(const char* name) {
    bytes = fixture::read_file(symtest::fixture_path(name));
    Opened h(symtest::open_fixture(name));
    elf_file_data* t = elf_tdata(h.h);
    if (t->dynverdef_section != 0) verdef = t->dynverdef_hdr.sh_offset;
    if (t->dynverref_section != 0) verneed = t->dynverref_hdr.sh_offset;
  }
  // Offsets count from the start of the file, not of the section. Values are little-endian, as in
  // the i386 fixtures.
  uint32_t get(int64_t at) const { return obk_get_le32(bytes.data() + at); }
  void put32(int64_t at, uint32_t v) { obk_put_le32(v, bytes.data() + at); }
  void put16(int64_t at, uint32_t v) { obk_put_le16(v, bytes.data() + at); }
};

TEST(Versions, BrokenNeedRecords) {
  Patched base("libneed.so");
  ASSERT_GE(base.verneed, 0);
  const int64_t need = base.verneed;
  // A need record is 16 bytes, with the file name at 4, the aux offset at 8 and the next link at
  // 12. The aux offset is relative to the record itself. An aux record is also 16 bytes, with its
  // name at 8 and its link at 12.
  const int64_t aux = need + base.get(need + 8);
  const struct {
    const char* what;
    int64_t at;
    uint32_t value;
  } cases[] = {
      {"aux link past the end", aux + 12, 0x1000},
      {"aux link of the last aux past the end", aux + 16 + 12, 0x40},
      {"aux offset past the end", need + 8, 0x1000},
      {"aux offset into the last bytes", need + 8, 0x1c},
      {"need link leaves no room for a record", need + 12, 0x21},
      {"file name past the string table", need + 4, 0x100000},
      {"node name past the string table", aux + 8, 0x100000},
  };
  for (const auto& c : cases) {
    // Patching a fresh copy keeps one case's damage out of the next.
    Patched p = base;
    p.put32(c.at, c.value);
    Opened h(symtest::open_elf(p.bytes, "libneed.so"));
    ASSERT_NE(h.h, nullptr) << c.what;
    LibraryMessages msgs;
    obk_symbol* slot[16];
    EXPECT_EQ(h->target->read_dynamic_symbols(h.h, slot), -1) << c.what;
    EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE) << c.what;
    ASSERT_FALSE(LibraryMessages::messages().empty()) << c.what;
    EXPECT_EQ(LibraryMessages::messages().back(), "libneed.so: .gnu.version_r invalid entry")
        << c.what;
    // A failed read must leave neither a partial table nor a count that promises one.
    EXPECT_EQ(elf_tdata(h.h)->verref, nullptr) << c.what;
    EXPECT_EQ(elf_tdata(h.h)->cverrefs, 0u) << c.what;
  }
  // More records announced than the section can hold.
  Opened h(symtest::open_elf(base.bytes, "libneed.so"));
  // One need and two aux records of 16 bytes make 48 bytes, while four needs would take 64. The
  // count is changed in the opened handle, so the file's bytes stay intact.
  elf_tdata(h.h)->dynverref_hdr.sh_info = 4;
  LibraryMessages msgs;
  EXPECT_FALSE(_obk_elf_read_version_tables(h.h, false));
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0], "libneed.so: .gnu.version_r invalid entry");
}

TEST(Versions, BrokenDefinitionRecords) {
  Patched base("libver.so");
  ASSERT_GE(base.verdef, 0);
  const int64_t def = base.verdef;
  const int64_t aux = def + base.get(def + 12);
  // Links are relative to the record that holds them. Doubling the first link reaches the third
  // record because the first two have the same length.
  const int64_t last = def + base.get(def + 16) * 2;  // the third record
  const struct {
    const char* what;
    int64_t at;
    uint32_t value;
    // Set for the index, a 16-bit field: a 32-bit write there would also overwrite the aux count
    // that follows it.
    bool sixteen;
  } cases[] = {
      {"index 0", def + 4, 0, true},
      {"definition link past the end", def + 16, 0x1000, false},
      {"link leaves no room for a record", def + 16, base.get(def + 16) * 2 + 9, false},
      {"aux offset past the end", def + 12, 0x1000, false},
      {"aux offset of the last record past the end", last + 12, 0x1d, false},
      {"aux link past the end", aux + 4, 0x1000, false},
      {"node name past the string table", aux, 0x100000, false},
  };
  for (const auto& c : cases) {
    Patched p = base;
    if (c.sixteen)
      p.put16(c.at, c.value);
    else
      p.put32(c.at, c.value);
    Opened h(symtest::open_elf(p.bytes, "libver.so"));
    ASSERT_NE(h.h, nullptr) << c.what;
    LibraryMessages msgs;
    obk_symbol* slot[16];
    EXPECT_EQ(h->target->read_dynamic_symbols(h.h, slot), -1) << c.what;
    ASSERT_FALSE(LibraryMessages::messages().empty()) << c.what;
    EXPECT_EQ(LibraryMessages::messages().back(), "libver.so: .gnu.version_d invalid entry")
        << c.what;
    EXPECT_EQ(elf_tdata(h.h)->verdef, nullptr) << c.what;
    EXPECT_EQ(elf_tdata(h.h)->cverdefs, 0u) << c.what;
  }
}

TEST(Versions, DefinitionIndicesWithAGap) {
  // Two records, indices 1 and 3.
  Patched p("libver.so");
  const int64_t second = p.verdef + p.get(p.verdef + 16);
  // The second record, VER_1, moves from index 2 to 3, and the zero link then ends the chain
  // before the third record, which has index 3 already.
  p.put16(second + 4, 3);
  p.put32(second + 16, 0);
  Opened h(symtest::open_elf(p.bytes, "libver.so"));
  ASSERT_NE(h.h, nullptr);
  ASSERT_TRUE(_obk_elf_read_version_tables(h.h, false));
  elf_file_data* t = elf_tdata(h.h);
  // The table is sized by the highest index, not by the number of records, so two records give
  // three slots and slot 1 is an empty filler.
  ASSERT_EQ(t->cverdefs, 3u);
  EXPECT_EQ(t->verdef[0].vd_ndx, 1u);
  EXPECT_EQ(t->verdef[1].vd_ndx, 0u);
  EXPECT_EQ(t->verdef[1].vd_nodename, nullptr);
  EXPECT_EQ(t->verdef[2].vd_ndx, 3u);
  EXPECT_STREQ(t->verdef[2].vd_nodename, "VER_1");
  // The next pointer leads to the filler slot, so code that walks the chain meets entries with
  // index 0 and a null name.
  EXPECT_EQ(t->verdef[0].vd_nextdef, &t->verdef[1]);
  EXPECT_EQ(t->verdef[2].vd_nextdef, nullptr);
}

}  // namespace
