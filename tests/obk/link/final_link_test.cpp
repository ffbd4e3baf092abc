// The pieces of the ELF final link that a whole link reaches only in rare
// cases: the offset sort and symbol indices of kept relocations, the sort
// of combined dynamic relocations, complex relocations and their symbol
// expressions, the discard policy, kept sections and the comparison of
// the symbols two sections define, the placing of SHF_LINK_ORDER inputs,
// and the import library written from an output's symbols.  (Whole links
// are run by tests/tools/elf_link_run_test.cpp.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../elf/elf_test_util.h"
#include "link_test_util.h"
#include "obk/link/elf_final_link.h"
#include "obk/obk_symbols.h"
#include "tests/common/scratch.h"
#include "tests/common/written.h"

namespace {

using test_common::LibraryMessages;

// An i386 ELF handle opened for writing, removed afterwards.
struct Output : test_common::WrittenFile {
  Output() : WrittenFile("elf32-i386") {}
};

// REL records with the given offsets; each record's type is its position,
// so that the order of equal offsets shows.
std::vector<uint8_t> rel_records(obk_handle* h, const std::vector<uint32_t>& offsets) {
  std::vector<uint8_t> bytes(offsets.size() * 8);
  for (size_t i = 0; i < offsets.size(); ++i) {
    elf_internal_rela r{offsets[i], static_cast<uint32_t>(i + 1), 0};
    obk_elf32_swap_rel_out(h, &r, bytes.data() + i * 8);
  }
  return bytes;
}

std::vector<std::pair<uint32_t, uint32_t>> read_records(obk_handle* h,
                                                       const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    elf_internal_rela r;
    obk_elf32_swap_rel_in(h, bytes.data() + at, &r);
    out.emplace_back(r.r_offset, r.r_info);
  }
  return out;
}

TEST(AdjustRelocs, SortsByOffsetKeepingTheOrderOfEqualOffsets) {
  Output out;
  ASSERT_NE(out.h, nullptr);
  obk_link_info info{};
  struct Case {
    std::vector<uint32_t> offsets;
    std::vector<std::pair<uint32_t, uint32_t>> sorted;
  };
  std::vector<uint32_t> reversed, ascending;
  std::vector<std::pair<uint32_t, uint32_t>> reversed_sorted;
  for (uint32_t i = 0; i < 3000; ++i) reversed.push_back((3000 - i) * 4);
  for (uint32_t i = 0; i < 3000; ++i) reversed_sorted.emplace_back((i + 1) * 4, 3000 - i);
  const Case cases[] = {
      {{8, 4, 4, 0}, {{0, 4}, {4, 2}, {4, 3}, {8, 1}}},
      // A run whose own records are out of order is not moved as one.
      {{0, 10, 5, 3}, {{0, 1}, {3, 4}, {5, 3}, {10, 2}}},
      {{0, 4, 8}, {{0, 1}, {4, 2}, {8, 3}}},
      {{12, 0, 16, 4, 20, 8}, {{0, 2}, {4, 4}, {8, 6}, {12, 1}, {16, 3}, {20, 5}}},
      {reversed, reversed_sorted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsets.size());
    std::vector<uint8_t> bytes = rel_records(out.h, c.offsets);
    elf_section_header hdr{};
    hdr.sh_type = SHT_REL;
    hdr.sh_entsize = 8;
    hdr.sh_size = static_cast<uint32_t>(bytes.size());
    hdr.contents = bytes.data();
    elf_reloc_header_data data{&hdr, static_cast<uint32_t>(c.offsets.size()), 0, nullptr};
    ASSERT_TRUE(elf_link_adjust_relocs(out.h, nullptr, &data, true, &info));
    EXPECT_EQ(read_records(out.h, bytes), c.sorted);
  }
}

TEST(AdjustRelocs, GlobalSymbolsGetTheirIndicesAndRemovedOnesFailUnderGc) {
  Output out;
  ASSERT_NE(out.h, nullptr);
  obk_section* sec = obk_section_create(out.h, ".text");
  ASSERT_NE(sec, nullptr);
  obk_elf_link_hash_entry written{}, removed{};
  written.out_index = 7;
  removed.out_index = -2;
  removed.root.root.string = "gone";
  struct Case {
    bool gc, keep_exported;
    bool ok;
    size_t messages;
  };
  for (const Case c : {Case{false, false, true, 1}, Case{true, false, false, 2},
                       Case{true, true, true, 1}}) {
    SCOPED_TRACE(c.gc * 2 + c.keep_exported);
    LibraryMessages capture;
    std::vector<uint8_t> bytes = rel_records(out.h, {0, 4, 8});
    elf_section_header hdr{};
    hdr.sh_entsize = 8;
    hdr.sh_size = 24;
    hdr.contents = bytes.data();
    obk_elf_link_hash_entry* hashes[3] = {&written, nullptr, &removed};
    elf_reloc_header_data data{&hdr, 3, 0, hashes};
    obk_link_info info{};
    info.gc_sections = c.gc;
    info.gc_keep_exported = c.keep_exported;
    EXPECT_EQ(elf_link_adjust_relocs(out.h, sec, &data, false, &info), c.ok);
    EXPECT_EQ(capture.messages().size(), c.messages) << capture.all();
    if (!c.ok) {
      EXPECT_NE(capture.all().find("relocation references symbol gone which was removed by "
                                   "garbage collection"),
                std::string::npos);
      EXPECT_NE(capture.all().find("try relinking with --gc-keep-exported enabled"),
                std::string::npos);
      EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
      continue;
    }
    auto records = read_records(out.h, bytes);
    EXPECT_EQ(records[0].second, (7u << 8) | 1);  // the symbol's index, the type kept
    EXPECT_EQ(records[1].second, 2u);              // a section's record untouched
  }
}

// ---------------------------------------------------------------------------

int classify(const obk_link_info*, const obk_section*, const elf_internal_rela* rel) {
  return (rel->r_info & 0xff) == 8 ? ELF_RELOC_CLASS_RELATIVE : ELF_RELOC_CLASS_NORMAL;
}

TEST(DynamicRelocs, RelativeFirstThenGroupedBySymbol) {
  Output out;
  ASSERT_NE(out.h, nullptr);
  // Relative ones at 0x30, 0x8, 0x28; S (symbol 2) at 0x20 and 0x10; T
  // (symbol 1) at 0x18.
  const elf_internal_rela in[] = {{0x20, (2 << 8) | 1, 0}, {0x30, 8, 0}, {0x18, (1 << 8) | 1, 0},
                                  {0x8, 8, 0},           {0x10, (2 << 8) | 1, 0}, {0x28, 8, 0}};
  std::vector<uint8_t> bytes(sizeof in / sizeof in[0] * 8);
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
    obk_elf32_swap_rel_out(out.h, &in[i], bytes.data() + i * 8);
  obk_section* rel_dyn = obk_section_create(out.h, ".rel.dyn");
  obk_section* part = obk_section_create(out.h, ".rel.got");
  ASSERT_NE(rel_dyn, nullptr);
  ASSERT_NE(part, nullptr);
  rel_dyn->size = part->size = static_cast<uint32_t>(bytes.size());
  part->flags |= OBK_SEC_HAS_CONTENTS;
  part->contents = bytes.data();
  obk_link_order* order = obk_new_link_order(out.h, rel_dyn);
  ASSERT_NE(order, nullptr);
  order->type = obk_indirect_link_order;
  order->u.indirect.section = part;
  order->size = part->size;

  auto saved = elf32_i386_backend_data.elf_backend_reloc_type_class;
  elf32_i386_backend_data.elf_backend_reloc_type_class = classify;
  obk_link_info info{};
  obk_section* sorted = nullptr;
  const uint32_t relative = _obk_elf_sort_dynamic_relocs(out.h, &info, &sorted);
  elf32_i386_backend_data.elf_backend_reloc_type_class = saved;
  EXPECT_EQ(relative, 3u);
  EXPECT_EQ(sorted, rel_dyn);
  // Within the normal class the group whose first offset is lower comes
  // first: S (first at 0x10) before T (0x18), both of S's records together.
  const std::vector<std::pair<uint32_t, uint32_t>> grouped = {
      {0x8, 8}, {0x28, 8}, {0x30, 8}, {0x10, (2 << 8) | 1}, {0x20, (2 << 8) | 1},
      {0x18, (1 << 8) | 1}};
  EXPECT_EQ(read_records(out.h, bytes), grouped);
  part->contents = nullptr;
}

TEST(DynamicRelocs, InputsOfTwoRecordSizesAreNotSorted) {
  Output out;
  ASSERT_NE(out.h, nullptr);
  LibraryMessages capture;
  obk_section* rela_dyn = obk_section_create(out.h, ".rela.dyn");
  obk_section* rel_dyn = obk_section_create(out.h, ".rel.dyn");
  obk_section* a = obk_section_create(out.h, ".rela.a");
  obk_section* b = obk_section_create(out.h, ".rela.b");
  a->size = 36;  // RELA records only
  b->size = 16;  // REL records only
  rela_dyn->size = 52;
  rel_dyn->size = 8;
  for (obk_section* s : {a, b}) {
    obk_link_order* o = obk_new_link_order(out.h, rela_dyn);
    o->type = obk_indirect_link_order;
    o->u.indirect.section = s;
  }
  obk_link_info info{};
  obk_section* sorted = nullptr;
  EXPECT_EQ(_obk_elf_sort_dynamic_relocs(out.h, &info, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  EXPECT_NE(capture.all().find("unable to sort relocs - they are in more than one size"),
            std::string::npos)
      << capture.all();
}

// ---------------------------------------------------------------------------

TEST(ComplexRelocation, FieldOfTheAddendsLayout) {
  linktest::Input in(linktest::fixture_path("link_order.o"));
  ASSERT_NE(in.h, nullptr);
  obk_section* sec = obk_section_by_name(in.h, ".lo.a");  // 6 bytes
  ASSERT_NE(sec, nullptr);
  struct Case {
    uint32_t start, len, word, chunk;
    bool lsb0, is_signed, truncate;
    uint32_t value;
    std::vector<uint8_t> before, after;
    obk_reloc_status status;
  };
  auto addend = [](const Case& c) {
    return static_cast<int32_t>(c.start | c.len << 6 | c.len << 12 | c.word << 18 |
                                c.chunk << 22 | uint32_t{c.lsb0} << 27 |
                                uint32_t{c.is_signed} << 28 | uint32_t{c.truncate} << 29);
  };
  const Case cases[] = {
      // Start 7, length 8, one byte, bit 0 least significant: shift 0, mask 0xff.
      {7, 8, 1, 1, true, false, false, 0xab, {0x00}, {0xab}, obk_reloc_ok},
      {7, 8, 1, 1, true, false, true, 0x1cd, {0x00}, {0xcd}, obk_reloc_ok},
      // The overflow test looks at the bits of the word only: in a 16-bit
      // word an 8-bit field cannot hold 0x1cd.
      {7, 8, 2, 1, true, false, false, 0x1cd, {0x00, 0x00}, {0x00, 0xcd}, obk_reloc_overflow},
      {7, 8, 2, 1, true, true, false, 0xffffff80, {0x00, 0x00}, {0x00, 0x80}, obk_reloc_ok},
      // Four bits at bits 5-2 of a byte; the others kept.
      {5, 4, 1, 1, true, false, false, 0x5, {0xc3}, {0xd7}, obk_reloc_ok},
      // A 16-bit word in two byte chunks, most significant first.
      {15, 16, 2, 1, true, false, false, 0x1234, {0, 0}, {0x12, 0x34}, obk_reloc_ok},
      // Bit 0 most significant: the field at the top of the word.
      {0, 4, 1, 1, false, false, false, 0xa, {0x0f}, {0xaf}, obk_reloc_ok},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> contents = c.before;
    contents.resize(sec->size > contents.size() ? sec->size : contents.size());
    elf_internal_rela rel{0, 0, addend(c)};
    EXPECT_EQ(obk_elf_perform_complex_relocation(in.h, sec, contents.data(), &rel, c.value),
              c.status);
    contents.resize(c.after.size());
    EXPECT_EQ(contents, c.after);
  }
  // A word that would reach past the section is refused.
  std::vector<uint8_t> contents(sec->size);
  elf_internal_rela rel{sec->size, 0, 7 | 8 << 6 | 1 << 18 | 1 << 22 | 1 << 27};
  EXPECT_EQ(obk_elf_perform_complex_relocation(in.h, sec, contents.data(), &rel, 1),
            obk_reloc_outofrange);
}

TEST(ComplexSymbols, PrefixExpressions) {
  linktest::Link link;
  ASSERT_NE(link.table(), nullptr);
  obk_elf_link_hash_entry* foo = elf_entry_lookup(link.table(), "foo", true, true, false);
  foo->root.type = obk_link_hash_defined;
  foo->root.u.def.section = obk_abs_section();
  foo->root.u.def.value = 0x100;
  elf_final_link_state flinfo{};
  flinfo.info = &link.info;
  flinfo.output = link.out.h;
  struct Case {
    const char* text;
    bool is_signed;
    bool ok;
    uint32_t value;
    const char* message;
  };
  const std::string too_long(4097, '.');
  const Case cases[] = {
      {"+:s3:foo:#10", false, true, 0x110, nullptr},
      {">>:#80000000:#1", false, true, 0x40000000, nullptr},
      {">>:#80000000:#1", true, true, 0xc0000000, nullptr},
      {"<:#ffffffff:#1", false, true, 0, nullptr},
      {"<:#ffffffff:#1", true, true, 1, nullptr},
      {"-:.:#4", false, true, 0x1000 - 4, nullptr},
      {"0-#1", false, true, 0xffffffff, nullptr},
      {"&&:#1:!#0", false, true, 1, nullptr},
      {"/:#10:#0", false, false, 0, "division by zero in complex symbol"},
      {"s3:bar", false, false, 0, "undefined symbol reference in complex symbol: bar"},
      {"s9:foo", false, false, 0, nullptr},
      {"@", false, false, 0, "unknown operator '@' in complex symbol"},
      {too_long.c_str(), false, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text).substr(0, 20));
    LibraryMessages capture;
    obk_set_error(OBK_ERR_NONE);
    uint32_t value = 0;
    const char* text = c.text;
    EXPECT_EQ(_obk_elf_eval_complex_symbol(&value, &text, link.out.h, &flinfo, 0x1000, nullptr, 0,
                                           c.is_signed),
              c.ok);
    if (c.ok) EXPECT_EQ(value, c.value);
    if (c.message != nullptr) EXPECT_NE(capture.all().find(c.message), std::string::npos);
    if (!c.ok && c.message == nullptr) EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  }
}

// ---------------------------------------------------------------------------

TEST(DiscardedSections, PolicyKeptSectionsAndMatchingSymbols) {
  linktest::Input a(linktest::fixture_path("comdat_a.o"));
  linktest::Input b(linktest::fixture_path("comdat_b.o"));
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);
  obk_section* twice_a = obk_section_by_name(a.h, ".text._Z5twiceIiET_S0_");
  obk_section* twice_b = obk_section_by_name(b.h, ".text._Z5twiceIiET_S0_");
  obk_section* inline_b = obk_section_by_name(b.h, ".text._Z13shared_inlinei");
  obk_section* text_a = obk_section_by_name(a.h, ".text");
  ASSERT_TRUE(twice_a && twice_b && inline_b && text_a);

  struct Policy {
    const char* name;
    uint32_t flags;
    unsigned policy;
  };
  for (const Policy& p : {Policy{".debug_info", OBK_SEC_DEBUGGING, ELF_DISCARD_PRETEND},
                          Policy{".eh_frame", 0, 0u}, Policy{".gcc_except_table", 0, 0u},
                          Policy{".text", 0, ELF_DISCARD_COMPLAIN | ELF_DISCARD_PRETEND}}) {
    obk_section s{};
    s.name = p.name;
    s.flags = p.flags;
    EXPECT_EQ(obk_elf_discarded_reloc_policy(&s), p.policy) << p.name;
  }

  obk_link_info info{};
  // Both copies define the same symbol; other sections do not match.
  EXPECT_TRUE(_obk_elf_match_symbols_in_sections(twice_a, twice_b, &info));
  EXPECT_FALSE(_obk_elf_match_symbols_in_sections(twice_a, inline_b, &info));
  EXPECT_FALSE(_obk_elf_match_symbols_in_sections(text_a, twice_b, &info));
  // Without kept buffers the answer is the same.
  info.reduce_memory_overheads = true;
  _obk_elf_free_sorted_symbols(a.h);
  _obk_elf_free_sorted_symbols(b.h);
  EXPECT_TRUE(_obk_elf_match_symbols_in_sections(twice_b, twice_a, &info));
  EXPECT_FALSE(_obk_elf_match_symbols_in_sections(inline_b, twice_a, &info));

  // A kept copy of the same size stands in; one of another size does not.
  twice_b->kept_section = twice_a;
  EXPECT_EQ(_obk_elf_kept_section_of(twice_b, &info), twice_a);
  inline_b->kept_section = twice_a;
  EXPECT_EQ(_obk_elf_kept_section_of(inline_b, &info), nullptr);
  EXPECT_EQ(inline_b->kept_section, nullptr);
  twice_b->kept_section = nullptr;
  _obk_elf_free_sorted_symbols(a.h);
  _obk_elf_free_sorted_symbols(b.h);
}

// ---------------------------------------------------------------------------

// What an import library holds of one symbol.
struct LibrarySymbol {
  std::string name;
  uint32_t value;
  unsigned bind, type;
  uint32_t size;
  uint8_t other;
  bool operator==(const LibrarySymbol&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LibrarySymbol& s) {
  return os << s.name << " 0x" << std::hex << s.value << std::dec << " bind " << s.bind
            << " type " << s.type << " size " << s.size << " other " << unsigned{s.other};
}

TEST(ImportLibrary, HoldsTheOutputsDefinitionsAsAbsoluteSymbols) {
  // What the link's inputs define: the entries of its table.
  linktest::ObjectSpec in;
  in.sections = {{".text", 1, 6, 0x40}, {".data", 1, 3, 8}};
  in.symbols = {{"func", 1, 2, ".text", 4, 12},
                {"datum", 1, 1, ".data", 4, 4},
                {"weakling", 2, 2, ".text", 0x18, 2, STV_PROTECTED},
                {"fixed", 1, 0, "*ABS*", 0x1234},
                {"missing"}};
  linktest::BuiltInput input(in);
  ASSERT_NE(input.h(), nullptr);

  // The linked program: .text at 0x8048100, .data at 0x804a000.  Beside
  // what the inputs define it has a local, the undefined reference, a
  // section bound the link editor made up, a function a shared library
  // defines, and a name the table has never seen.
  linktest::ObjectSpec out;
  out.executable = true;
  out.sections = {{".text", 1, 6, 0x40}, {".data", 1, 3, 0x10}};
  out.sections[0].addr = 0x08048100;
  out.sections[1].addr = 0x0804a000;
  out.symbols = {{"loc", 0, 2, ".text", 0x08048100, 4},
                 {"func", 1, 2, ".text", 0x08048104, 12},
                 {"datum", 1, 1, ".data", 0x0804a004, 4},
                 {"weakling", 2, 2, ".text", 0x08048118, 2, STV_PROTECTED},
                 {"fixed", 1, 0, "*ABS*", 0x1234},
                 {"missing"},
                 {"shared_fn", 1, 2},
                 {"__bss_start", 1, 0, ".data", 0x0804a008},
                 {"stray", 1, 2, ".text", 0x08048120, 1}};
  linktest::BuiltInput output(out);
  ASSERT_NE(output.h(), nullptr);

  test_common::Scratch dir;
  const std::string path = dir.path("implib.o");
  {
    linktest::Link link;
    ASSERT_TRUE(link.add(input.h()));
    auto define = [&](const char* name, bool by_link_editor) {
      obk_link_hash_entry* h = obk_link_hash_lookup(link.info.hash, name, true, false, false);
      ASSERT_NE(h, nullptr);
      h->type = obk_link_hash_defined;
      h->u.def.section = obk_abs_section();
      h->u.def.value = 0x500;
      h->linker_def = by_link_editor;
    };
    define("__bss_start", true);
    define("shared_fn", false);
    test_common::Written implib(obk_open_write(path.c_str(), "elf32-i386"));
    ASSERT_NE(implib.h, nullptr);
    link.info.out_implib_bfd = implib.h;
    ASSERT_TRUE(obk_elf_write_import_library(output.h(), &link.info));
    implib.release();  // written and closed
  }

  linktest::Input lib(path);
  ASSERT_NE(lib.h, nullptr);
  EXPECT_EQ(lib.h->file_flags & (OBK_FILE_HAS_RELOCS | OBK_FILE_EXECUTABLE), 0u);
  EXPECT_EQ(lib.h->start_address, 0u);
  EXPECT_EQ(elf_tdata(lib.h)->elf_header.e_type, ET_REL);
  const int32_t bound = obk_symtab_bound(lib.h);
  ASSERT_GT(bound, 0);
  std::vector<obk_symbol*> syms(static_cast<size_t>(bound) / sizeof(obk_symbol*));
  const int32_t count = obk_read_symbols(lib.h, syms.data());
  std::vector<LibrarySymbol> got;
  for (int32_t i = 0; i < count; ++i) {
    const auto* e = reinterpret_cast<const elf_symbol*>(syms[i]);
    EXPECT_TRUE(obk_is_abs_section(syms[i]->section)) << syms[i]->name;
    got.push_back({syms[i]->name, syms[i]->value, elf_st_bind(e->internal_elf_sym.st_info),
                   elf_st_type(e->internal_elf_sym.st_info), e->internal_elf_sym.st_size,
                   e->internal_elf_sym.st_other});
  }
  // In the output's order, each at its address, its size, type and
  // visibility kept.
  const std::vector<LibrarySymbol> want = {
      {"func", 0x08048104, STB_GLOBAL, STT_FUNC, 12, 0},
      {"datum", 0x0804a004, STB_GLOBAL, STT_OBJECT, 4, 0},
      {"weakling", 0x08048118, STB_WEAK, STT_FUNC, 2, STV_PROTECTED},
      {"fixed", 0x1234, STB_GLOBAL, STT_NOTYPE, 0, 0},
  };
  EXPECT_EQ(got, want);

  // A link whose table defines none of the output's symbols has nothing
  // to put in one: the library is left unwritten.
  linktest::Link empty;
  const std::string none_path = dir.path("none.o");
  test_common::Written none(obk_open_write(none_path.c_str(), "elf32-i386"));
  ASSERT_NE(none.h, nullptr);
  empty.info.out_implib_bfd = none.h;
  LibraryMessages capture;
  EXPECT_FALSE(obk_elf_write_import_library(output.h(), &empty.info));
  EXPECT_EQ(obk_current_error(), OBK_ERR_NO_SYMBOLS);
  EXPECT_EQ(capture.all(), none_path + ": no symbol found for import library\n");
}

// ---------------------------------------------------------------------------

TEST(LinkOrderSections, PlacedInTheOrderOfTheirLinkedSections) {
  linktest::Input in(linktest::fixture_path("link_order.o"));
  Output out;
  ASSERT_NE(in.h, nullptr);
  ASSERT_NE(out.h, nullptr);
  obk_section* text = obk_section_create(out.h, ".text");
  obk_section* lo = obk_section_create(out.h, ".lo");
  obk_section* text_a = obk_section_by_name(in.h, ".text.a");
  obk_section* text_b = obk_section_by_name(in.h, ".text.b");
  obk_section* lo_a = obk_section_by_name(in.h, ".lo.a");
  obk_section* lo_b = obk_section_by_name(in.h, ".lo.b");
  ASSERT_TRUE(text && lo && text_a && text_b && lo_a && lo_b);
  text->vma = 0x1000;
  text_b->output_section = text_a->output_section = text;
  text_b->output_offset = 0;  // .text.b first in the output
  text_a->output_offset = 1;
  for (obk_section* s : {lo_a, lo_b}) {
    obk_link_order* o = obk_new_link_order(out.h, lo);
    o->type = obk_indirect_link_order;
    o->u.indirect.section = s;
    o->size = s->size;
    s->output_section = lo;
  }
  ASSERT_TRUE(obk_elf_place_link_order_sections(out.h, lo));
  // .lo.b (4 bytes) first at 0, then .lo.a (6 bytes) at 4; swapped, the
  // second would move from 6 up to 8 by its alignment.
  EXPECT_EQ(lo_b->output_offset, 0u);
  EXPECT_EQ(lo_a->output_offset, 4u);
  EXPECT_EQ(obk_first_link_order(lo)->u.indirect.section, lo_b);

  text_a->output_offset = 0;
  text_b->output_offset = 1;
  ASSERT_TRUE(obk_elf_place_link_order_sections(out.h, lo));
  EXPECT_EQ(lo_a->output_offset, 0u);
  EXPECT_EQ(lo_b->output_offset, 8u);

  // A fill among them: both kinds in one section.
  LibraryMessages capture;
  obk_link_order* fill = obk_new_link_order(out.h, lo);
  fill->type = obk_data_link_order;
  EXPECT_FALSE(obk_elf_place_link_order_sections(out.h, lo));
  EXPECT_NE(capture.all().find(".lo has both ordered and unordered sections"), std::string::npos)
      << capture.all();
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

}  // namespace
