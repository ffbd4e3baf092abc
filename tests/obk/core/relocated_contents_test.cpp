// Relocated debugging sections: the contents of a relocatable file's
// debugging sections with their relocations applied through a temporary
// link of the file with itself.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "../symbols/sym_test_util.h"
#include "debug_test_util.h"
#include "obk/obk_link.h"

using debugtest::block;
using debugtest::le32;
using debugtest::Object;

namespace {

// Reads an unsigned LEB128 number, seven bits per byte with the lowest group first, and moves p
// past it. The bytes e5 8e 26 give 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. Input that ends
// early yields the bits read so far.
uint32_t read_uleb(const uint8_t*& p, const uint8_t* end) {
  uint32_t v = 0;
  unsigned shift = 0;
  while (p < end) {
    uint8_t b = *p++;
    // Shifting a 32-bit value by 32 or more is undefined, so groups beyond that are dropped. Their
    // bytes are still consumed, which leaves p at the next operand.
    if (shift < 32) v |= uint32_t{b & 0x7fu} << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

// The operands of the DW_LNE_set_address instructions of a DWARF 2-4 line
// program, in order.
std::vector<uint32_t> set_addresses(const uint8_t* data, uint32_t size) {
  std::vector<uint32_t> found;
  const uint8_t* end = data + size;
  uint32_t header_length = le32(data + 6);
  const uint8_t* h = data + 10;
  uint8_t opcode_base = h[5];
  const uint8_t* lengths = h + 6;
  // header_length counts from the byte after its own field, at offset 10, so the program starts at
  // 10 + header_length whatever tables the header holds.
  const uint8_t* p = data + 10 + header_length;
  while (p < end) {
    uint8_t op = *p++;
    if (op == 0) {
      uint32_t len = read_uleb(p, end);
      // The length covers the sub-opcode and its operand. Fixing the next position first lets
      // extended instructions of other kinds be skipped without being understood.
      const uint8_t* next = p + len;
      // A set_address has sub-opcode 2 and a four-byte address here, hence a length of at least 1
      // + 4 = 5.
      if (len >= 5 && p[0] == 2) found.push_back(le32(p + 1));
      p = next;
    } else if (op == 9) {
      // This operand is a plain two-byte value, not a LEB128 number. The general branch below
      // could take too few or too many bytes for it and lose its place in the program.
      p += 2;  // DW_LNS_fixed_advance_pc
    } else if (op < opcode_base) {
      // The table starts with opcode 1, so opcode op is at op - 1. Opcodes from opcode_base up are
      // special ones without operands and need no branch.
      for (uint8_t i = 0; i < lengths[op - 1]; ++i) read_uleb(p, end);
    }
  }
  return found;
}

// The sizes of the two function sections, from which the tests work out where each address range
// ends.
struct Placed {
  uint32_t first_size, second_size;
};

// Gives the code and data sections distinct addresses, as the debugging
// reader does before it reads a relocatable file.
Placed place_sections(obk_handle* h) {
  // The three addresses lie far apart, so a relocated value shows at once which section its symbol
  // belongs to. They must be set before the contents are asked for, since relocation adds them in.
  obk_section_by_name(h, ".text.first")->vma = 0x1000;
  obk_section_by_name(h, ".text.second")->vma = 0x2000;
  obk_section_by_name(h, ".bss")->vma = 0x3000;
  return {obk_section_by_name(h, ".text.first")->size,
          obk_section_by_name(h, ".text.second")->size};
}

TEST(RelocatedDebugSections, LineProgramAndRangesNameTheRelocatedAddresses) {
  Object o(debugtest::fixture_path("twofuncs-dwarf4.o"));
  ASSERT_NE(o.h, nullptr);
  Placed placed = place_sections(o.h);

  obk_section* line = obk_section_by_name(o.h, ".debug_line");
  uint8_t* plain = nullptr;
  ASSERT_TRUE(obk_get_full_section_contents(o.h, line, &plain));
  auto unrelocated = block(plain);
  // The stored bytes hold 0 for both functions. This is the baseline: the addresses found below
  // can come only from applying the relocations.
  EXPECT_EQ(set_addresses(plain, line->size), (std::vector<uint32_t>{0, 0}));

  auto relocated = block(obk_simple_relocated_contents(o.h, line, nullptr, nullptr));
  ASSERT_NE(relocated, nullptr);
  EXPECT_EQ(set_addresses(relocated.get(), line->size), (std::vector<uint32_t>{0x1000, 0x2000}));

  // The compile unit's ranges: one pair per function, then the end pair.
  obk_section* ranges = obk_section_by_name(o.h, ".debug_ranges");
  auto r = block(obk_simple_relocated_contents(o.h, ranges, nullptr, nullptr));
  ASSERT_NE(r, nullptr);
  // Three pairs of two four-byte words make 24 bytes. The size is checked before the loop reads
  // that many.
  ASSERT_EQ(ranges->size, 24u);
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 24; i += 4) words.push_back(le32(r.get() + i));
  EXPECT_EQ(words, (std::vector<uint32_t>{0x1000, 0x1000 + placed.first_size, 0x2000,
                                          0x2000 + placed.second_size, 0, 0}));
}

TEST(RelocatedDebugSections, Dwarf5AddressTableNamesFunctionsAndVariable) {
  Object o(debugtest::fixture_path("twofuncs-dwarf5.o"));
  ASSERT_NE(o.h, nullptr);
  place_sections(o.h);
  obk_section* addr = obk_section_by_name(o.h, ".debug_addr");
  ASSERT_NE(addr, nullptr);
  auto a = block(obk_simple_relocated_contents(o.h, addr, nullptr, nullptr));
  ASSERT_NE(a, nullptr);
  // The 8-byte header (length, version 5, address size 4, segment size 0),
  // then one address per entity the unit names.
  ASSERT_EQ(addr->size, 8u + 12u);
  // The length field does not count its own four bytes: 20 - 4 = 16.
  EXPECT_EQ(le32(a.get()), 16u);
  // The slots at offsets 8, 12 and 16 are compared as a set, because the order in which the
  // compiler numbered the entities does not matter here.
  std::set<uint32_t> entries{le32(a.get() + 8), le32(a.get() + 12), le32(a.get() + 16)};
  EXPECT_EQ(entries, (std::set<uint32_t>{0x1000, 0x2000, 0x3000}));
}

// debugrel.s: .debug_info holds f, missing, 5, .Lname (3 in .debug_str) and
// f+1; .debug_ranges holds missing and f+2.
TEST(RelocatedDebugSections, UndefinedSymbolsClearTheirFieldAndStringOffsetsStayRelative) {
  Object o(debugtest::fixture_path("debugrel.o"));
  ASSERT_NE(o.h, nullptr);
  obk_section_by_name(o.h, ".text")->vma = 0x400;

  obk_section* info = obk_section_by_name(o.h, ".debug_info");
  auto i = block(obk_simple_relocated_contents(o.h, info, nullptr, nullptr));
  ASSERT_NE(i, nullptr);
  // With .text at 0x400, f gives 0x400 and f+1 gives 0x401. The undefined symbol leaves 0, the
  // plain 5 has no relocation and stays, and .Lname keeps its offset 3 within .debug_str.
  const uint32_t expected_info[] = {0x400, 0, 5, 3, 0x401};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(le32(i.get() + 4 * k), expected_info[k]) << "word " << k;

  obk_section* ranges = obk_section_by_name(o.h, ".debug_ranges");
  auto r = block(obk_simple_relocated_contents(o.h, ranges, nullptr, nullptr));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(le32(r.get()), 1u);  // a range list must not end at a cleared entry
  EXPECT_EQ(le32(r.get() + 4), 0x402u);
}

TEST(RelocatedDebugSections, TheFileIsLeftAsItWas) {
  Object o(debugtest::fixture_path("debugrel.o"));
  Object other(debugtest::fixture_path("debugrel.o"));
  ASSERT_NE(o.h, nullptr);
  obk_section* text = obk_section_by_name(o.h, ".text");
  obk_section* info = obk_section_by_name(o.h, ".debug_info");
  // These values are unusual on purpose. If the temporary link put back nulls and zeros instead of
  // what it found, the checks below would notice.
  text->output_section = info;
  text->output_offset = 7;
  o.h->link.next = other.h;
  uint32_t sections = o.h->section_count;

  // Room for the five four-byte words of .debug_info.
  uint8_t buffer[20];
  uint8_t* got = obk_simple_relocated_contents(o.h, info, buffer, nullptr);
  EXPECT_EQ(got, buffer);  // the caller's buffer is filled

  EXPECT_EQ(text->output_section, info);
  EXPECT_EQ(text->output_offset, 7u);
  EXPECT_EQ(info->output_section, nullptr);
  EXPECT_EQ(o.h->link.next, other.h);
  EXPECT_FALSE(o.h->is_linker_output);
  EXPECT_EQ(o.h->section_count, sections);
  // The link to the second file was made for this test alone and is undone before either object
  // goes out of scope.
  o.h->link.next = nullptr;
}

TEST(RelocatedDebugSections, ASecondCallForTheSameSectionGivesTheSameBytes) {
  Object o(debugtest::fixture_path("twofuncs-dwarf4.o"));
  ASSERT_NE(o.h, nullptr);
  place_sections(o.h);
  obk_section* info = obk_section_by_name(o.h, ".debug_info");
  auto first = block(obk_simple_relocated_contents(o.h, info, nullptr, nullptr));
  // A first call that left relocated bytes or changed addresses behind in the file would show
  // here, for instance as an address added twice.
  auto second = block(obk_simple_relocated_contents(o.h, info, nullptr, nullptr));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(first.get(), second.get(), info->size), 0);
}

TEST(RelocatedDebugSections, ExecutablesAndSectionsWithoutRelocationsGivePlainContents) {
  struct Case {
    const char* file;
    const char* section;
  } cases[] = {
      {"twofuncs-emitrelocs.exe", ".debug_info"},  // relocations kept, yet an executable
      {"twofuncs-dwarf4.o", ".debug_abbrev"},      // no relocations
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Object o(debugtest::fixture_path(c.file));
    ASSERT_NE(o.h, nullptr);
    obk_section* s = obk_section_by_name(o.h, c.section);
    ASSERT_NE(s, nullptr);
    uint8_t* plain = nullptr;
    ASSERT_TRUE(obk_get_full_section_contents(o.h, s, &plain));
    auto p = block(plain);
    auto got = block(obk_simple_relocated_contents(o.h, s, nullptr, nullptr));
    ASSERT_NE(got, nullptr);
    // Equality with the plain read shows that no relocation was applied, including for the
    // executable, whose addresses are final already. Applying its kept entries again would spoil
    // them.
    EXPECT_EQ(std::memcmp(got.get(), plain, s->size), 0);
    EXPECT_FALSE(o.h->is_linker_output);
  }
  Object exe(debugtest::fixture_path("twofuncs-emitrelocs.exe"));
  // Makes sure the executable case means something: its section does carry relocations, so the
  // plain result above is not due to their absence.
  EXPECT_NE(obk_section_by_name(exe.h, ".debug_info")->flags & OBK_SEC_RELOC, 0u);
}

// A relocatable link: every entry is kept for the output section, its
// address moved by the input's offset there.
TEST(RelocatedDebugSections, ARelocatableLinkKeepsTheEntriesForTheOutput) {
  Object o(debugtest::fixture_path("debugrel.o"));
  ASSERT_NE(o.h, nullptr);
  obk_section* info = obk_section_by_name(o.h, ".debug_info");
  obk_section* out = obk_section_by_name(o.h, ".text");  // stands for the output
  // One slot for each relocation of .debug_info: f, missing, .Lname and f+1. The constant 5 at
  // offset 8 has none, which is why 0x18 is not among the addresses expected below.
  obk_reloc_entry* room[4] = {};
  // Kept entries are counted in the output section's reloc_count, so it has to start at 0 for them
  // to fill room from its first slot.
  ASSERT_EQ(out->reloc_count, 0u);
  out->orelocation = room;
  info->output_section = out;
  // Each entry's address grows by this offset: the field at 12 becomes 0x10 + 12 = 0x1c.
  info->output_offset = 0x10;
  obk_link_info link{};
  // Every callback is null, so the link must get through without reporting anything, even though
  // one symbol is undefined. In a relocatable link that is no error.
  obk_link_callbacks quiet{};
  link.callbacks = &quiet;
  obk_link_order order{};
  order.type = obk_indirect_link_order;
  order.size = info->size;
  order.u.indirect.section = info;
  std::vector<obk_symbol*> symbols = symtest::read_symbols(o.h);
  // The symbol table passed to the link ends with a null pointer.
  symbols.push_back(nullptr);
  auto contents =
      block(obk_relocated_section_contents(o.h, &link, &order, nullptr, true, symbols.data()));
  ASSERT_NE(contents, nullptr);
  ASSERT_EQ(out->reloc_count, 4u);
  const uint32_t addresses[] = {0x10, 0x14, 0x1c, 0x20};  // fields 0, 4, 12, 16 moved
  for (int i = 0; i < 4; ++i) EXPECT_EQ(room[i]->address, addresses[i]) << i;
  // room is on the stack and .text only played the output, so both sections are put back before
  // the file is closed.
  out->orelocation = nullptr;
  out->reloc_count = 0;
  info->output_section = nullptr;
}

// A debugging section with relocations whose size runs far past the file:
// no memory is asked for it, the bytes are found missing first.
TEST(RelocatedDebugSections, ASizePastTheFileIsRefusedBeforeAllocating) {
  fixture::Elf32Builder b;
  size_t text = b.add_section({.name = ".text", .flags = fixture::SHF_ALLOC | fixture::SHF_EXECINSTR,
                               .data = {0xc3}});
  // The section has eight real bytes, while its header claims 0xfffffff0.
  size_t info = b.add_section({.name = ".debug_info", .data = fixture::byte_vector(8),
                               .size_override = 0xfffffff0});
  fixture::Bytes sym;
  // The 16 zero bytes are the null symbol that every ELF symbol table starts with. Symbol 1 is a
  // local section symbol (type 3) for .text.
  sym.fill(16).u32(0).u32(0).u32(0).u8(3).u8(0).u16(uint16_t(text));
  size_t strtab = b.add_section({.name = ".strtab", .type = 3, .data = {0}});
  // For a symbol table, info is one more than the index of the last local symbol; both symbols are
  // local, so it is 2.
  size_t symtab = b.add_section({.name = ".symtab", .type = 2, .data = sym.data(),
                                 .link = uint32_t(strtab), .info = 2, .align = 4, .entsize = 16});
  fixture::Bytes rel;
  // The upper 24 bits of the word hold the symbol index, 1, and the low byte the relocation type,
  // also 1.
  rel.u32(0).u32((1u << 8) | 1);  // R_386_32 against .text
  b.add_section({.name = ".rel.debug_info", .type = 9, .data = rel.data(),
                 .link = uint32_t(symtab), .info = uint32_t(info), .align = 4, .entsize = 8});
  obk_handle* h = symtest::open_elf(b.build(), "huge.o");
  ASSERT_NE(h, nullptr);
  obk_section* s = obk_section_by_name(h, ".debug_info");
  // Without this flag the section would count as one with no relocations, and the test would not
  // reach the relocating path.
  ASSERT_NE(s->flags & OBK_SEC_RELOC, 0u);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_simple_relocated_contents(h, s, nullptr, nullptr), nullptr);
  // The code tells the two failures apart: an attempt to allocate the claimed size would have
  // ended in OBK_ERR_MEMORY.
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_FALSE(h->is_linker_output);
  obk_close(h);
}

}  // namespace
