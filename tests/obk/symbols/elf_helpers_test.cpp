// The ELF symbol helpers: the relocation-symbol cache, symbol names, the
// global and section-symbol tests, foreign relocations and "@plt" symbols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "obk/formats/aout.h"
#include "sym_test_util.h"

namespace {

using fixture::Bytes;
using fixture::Elf32Builder;
using symtest::find_symbol;
using test_common::Opened;
using test_common::LibraryMessages;
using symtest::read_symbols;

// An object whose symbol table holds the null symbol and `count` local
// symbols s1..s<count> with value = index.
obk_handle* object_with_symbols(unsigned count) {
  Bytes symtab;
  std::string strtab(1, '\0');
  symtab.fill(16);
  for (unsigned i = 1; i <= count; ++i) {
    uint32_t off = static_cast<uint32_t>(strtab.size());
    strtab += "s" + std::to_string(i) + '\0';
    symtab.u32(off).u32(i).u32(0).u8(0x01).u8(0).u16(1);
  }
  Elf32Builder elf;
  elf.add_section({.name = ".data", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_WRITE,
                   .data = fixture::byte_vector(4)});
  elf.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = symtab.data(), .link = 3,
                   .info = count + 1, .align = 4, .entsize = 16});
  elf.add_section({.name = ".strtab", .type = SHT_STRTAB,
                   .data = fixture::byte_vector(strtab.begin(), strtab.end())});
  return symtest::open_elf(elf.build());
}

TEST(ElfHelpers, RelocationSymbolCache) {
  Opened h(object_with_symbols(40));
  ASSERT_NE(h.h, nullptr);
  elf_reloc_sym_cache cache{};
  elf_raw_symbol* s = obk_elf_sym_from_reloc_index(&cache, h.h, 33);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->st_value, 33u);
  EXPECT_EQ(cache.indx[1], 33);
  // A hit leaves the slot as it is.
  s->st_value = 0xdead;
  EXPECT_EQ(obk_elf_sym_from_reloc_index(&cache, h.h, 33)->st_value, 0xdeadu);
  // Index 1 shares the slot and evicts 33.
  EXPECT_EQ(obk_elf_sym_from_reloc_index(&cache, h.h, 1)->st_value, 1u);
  EXPECT_EQ(cache.indx[1], 1);
  EXPECT_EQ(obk_elf_sym_from_reloc_index(&cache, h.h, 33)->st_value, 33u);
  // An index past the table reads nothing.
  EXPECT_EQ(obk_elf_sym_from_reloc_index(&cache, h.h, 41), nullptr);
  EXPECT_EQ(obk_elf_sym_from_reloc_index(&cache, h.h, 0x7fffffff), nullptr);
  // Another handle empties the cache first.
  Opened other(object_with_symbols(2));
  EXPECT_EQ(obk_elf_sym_from_reloc_index(&cache, other.h, 2)->st_value, 2u);
  EXPECT_EQ(cache.owner, other.h);
  EXPECT_EQ(cache.indx[1], -1);
}

TEST(ElfHelpers, RawSymbolsAndNames) {
  Opened h(object_with_symbols(5));
  ASSERT_NE(h.h, nullptr);
  elf_section_header* hdr = &elf_tdata(h.h)->symtab_hdr;
  elf_raw_symbol* raw = obk_elf_get_elf_syms(h.h, hdr, 3, 2, nullptr, nullptr, nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw[0].st_value, 2u);
  EXPECT_EQ(raw[2].st_value, 4u);
  EXPECT_STREQ(obk_elf_sym_name(h.h, hdr, &raw[1], nullptr), "s3");
  std::free(raw);
  // A range past the table's end in the file is refused.
  EXPECT_EQ(obk_elf_get_elf_syms(h.h, hdr, 1000000, 0, nullptr, nullptr, nullptr), nullptr);
  // Nameless symbols: a section symbol takes its section's name.
  elf_raw_symbol sect{};
  sect.st_info = 3;
  sect.st_shndx = 1;
  EXPECT_STREQ(obk_elf_sym_name(h.h, hdr, &sect, nullptr), ".data");
  elf_raw_symbol plain{};
  obk_section* data = obk_section_by_name(h.h, ".data");
  EXPECT_STREQ(obk_elf_sym_name(h.h, hdr, &plain, nullptr), "");
  EXPECT_STREQ(obk_elf_sym_name(h.h, hdr, &plain, data), ".data");
  LibraryMessages msgs;
  plain.st_name = 0x10000;
  EXPECT_STREQ(obk_elf_sym_name(h.h, hdr, &plain, nullptr), "(null)");
}

TEST(ElfHelpers, GlobalAndSectionSymbolTests) {
  Opened h(symtest::open_fixture("rel32.o"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  const struct {
    const char* name;
    bool global;
  } cases[] = {{"counter", true},  {"weak_fn", true},      {"external_value", true},
               {"common_thing", true}, {"hidden_state", false}, {"rel32.c", false}};
  for (const auto& c : cases) {
    obk_symbol* s = find_symbol(syms, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(_obk_elf_sym_is_global(h.h, s), c.global) << c.name;
  }
  // A symbol of a section of the handle is kept; the file symbol, an ELF
  // symbol with a real index that lies in the absolute section, is not.
  EXPECT_FALSE(_obk_elf_ignore_section_symbol(h.h, find_symbol(syms, "counter")));
  EXPECT_TRUE(_obk_elf_ignore_section_symbol(h.h, find_symbol(syms, "rel32.c")));
  obk_symbol lone{};
  EXPECT_TRUE(_obk_elf_ignore_section_symbol(h.h, &lone));
  lone.section = obk_abs_section();
  EXPECT_FALSE(_obk_elf_ignore_section_symbol(h.h, &lone));
}

TEST(ElfHelpers, ForeignRelocationTakesANativeKind) {
  Opened h(symtest::open_fixture("rel32.o"));
  ASSERT_NE(h.h, nullptr);
  obk_symbol foreign{};
  foreign.name = "elsewhere";
  foreign.section = obk_und_section();
  obk_symbol* fp = &foreign;
  obk_reloc_howto pc16{};
  pc16.bitsize = 16;
  pc16.pc_relative = 1;
  pc16.pcrel_offset = 0;
  pc16.name = "FOREIGN_PC16";
  obk_reloc_entry e{&fp, 0x20, 4, &pc16};
  ASSERT_TRUE(_obk_elf_check_reloc_target(h.h, &e));
  EXPECT_STREQ(e.howto->name, "R_386_PC16");
  EXPECT_EQ(e.addend, 0x24u);  // the native kind is pc-offset: the place joins the addend
  obk_reloc_howto odd{};
  odd.bitsize = 12;
  odd.name = "FOREIGN_12";
  obk_reloc_entry f{&fp, 0, 0, &odd};
  LibraryMessages msgs;
  EXPECT_FALSE(_obk_elf_check_reloc_target(h.h, &f));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_EQ(LibraryMessages::messages().back(), "rel32.o: FOREIGN_12 unsupported");
  // A relocation of an a.out file: its plain pc-relative kind maps (the
  // place joins the addend), its base-relative kind of the same size means
  // more than a field of that size and is refused.
  fixture::AoutBuilder ab;
  ab.text.assign(4, 0);
  const fixture::byte_vector bytes = ab.build();
  obk_handle* aout = obk_open_memory("a.o", "a.out-i386", bytes.data(),
                                     static_cast<uint32_t>(bytes.size()));
  ASSERT_TRUE(obk_detect_format(aout, obk_object));
  obk_symbol from_aout{};
  from_aout.owner = aout;
  from_aout.name = "far";
  from_aout.section = obk_und_section();
  obk_symbol* ap = &from_aout;
  obk_reloc_entry disp{&ap, 0x10, 0, &aout_std_howto_table[6]};
  ASSERT_TRUE(_obk_elf_check_reloc_target(h.h, &disp));
  EXPECT_STREQ(disp.howto->name, "R_386_PC32");
  EXPECT_EQ(disp.addend, 0x10u);
  obk_reloc_entry base{&ap, 0, 0, &aout_std_howto_table[10]};
  EXPECT_FALSE(_obk_elf_check_reloc_target(h.h, &base));
  EXPECT_EQ(LibraryMessages::messages().back(), "rel32.o: BASE32 unsupported");
  obk_close(aout);
  // A symbol of the same vector needs nothing.
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  obk_symbol* own = find_symbol(syms, "counter");
  obk_reloc_entry g{&own, 0, 0, &odd};
  EXPECT_TRUE(_obk_elf_check_reloc_target(h.h, &g));
  EXPECT_EQ(g.howto, &odd);
}

uint32_t fake_plt_value(uint32_t i, const obk_section* plt, const obk_reloc_entry*) {
  return i == 7 ? 0xffffffffu : plt->vma + 16 * (i + 1);
}

TEST(ElfHelpers, PltSymbols) {
  Opened h(symtest::open_fixture("libneed.so"));
  ASSERT_NE(h.h, nullptr);
  static obk_elf_backend_data bed = elf32_i386_backend_data;
  bed.plt_sym_val = fake_plt_value;
  static obk_target vec = *h->target;
  vec.backend_data = &bed;
  h->target = &vec;
  std::vector<obk_symbol*> dyn = read_symbols(h.h, true);
  dyn.push_back(nullptr);
  obk_symbol* made = nullptr;
  int32_t n = obk_elf_synthetic_symbols(h.h, 0, nullptr, static_cast<int32_t>(dyn.size() - 1),
                                        dyn.data(), &made);
  ASSERT_EQ(n, 2);
  obk_section* plt = obk_section_by_name(h.h, ".plt");
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.insert(made[i].name);
    EXPECT_EQ(made[i].section, plt);
    EXPECT_EQ(made[i].flags & (OBK_SYM_GLOBAL | OBK_SYM_SYNTHETIC),
              OBK_SYM_GLOBAL | OBK_SYM_SYNTHETIC);
    EXPECT_EQ(made[i].value, 16u * (i + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"new_api@plt", "old_api@plt"}));
  std::free(made);
  // An addend is written into the name.
  obk_section* relplt = obk_section_by_name(h.h, ".rel.plt");
  ASSERT_NE(relplt->relocation, nullptr);
  relplt->relocation[0].addend = 0x10;
  n = obk_elf_synthetic_symbols(h.h, 0, nullptr, static_cast<int32_t>(dyn.size() - 1),
                                dyn.data(), &made);
  ASSERT_EQ(n, 2);
  std::string first = made[0].name;
  EXPECT_EQ(first.substr(first.size() - 9), "+0x10@plt") << first;
  std::free(made);
  // Relocatable files have none.
  Opened obj(symtest::open_fixture("rel32.o"));
  EXPECT_EQ(obk_elf_synthetic_symbols(obj.h, 0, nullptr, 1, dyn.data(), &made), 0);
  EXPECT_EQ(made, nullptr);
}

}  // namespace
