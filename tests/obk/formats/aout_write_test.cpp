// Writing a.out files: the layout per magic, hand-worked golden bytes, the
// nlist types and relocation records written, the refusals, and files read
// back through the reader.
#include <gtest/gtest.h>

#include "tests/obk/formats/aout_test_util.h"

namespace {

using namespace aouttest;

// ---------------------------------------------------------------------------
// Layout.

struct LayoutCase {
  const char* what;
  // Ored into the handle's flags before layout, and decides the magic: none gives 0407,
  // OBK_FILE_WP_TEXT 0410, OBK_FILE_PAGED 0413.
  uint32_t file_flags;
  // Set through the subformat, not a file flag. It turns 0413 into 0314 while the expected
  // placement equals that of the plain zmagic row.
  bool qmagic;
  uint32_t text_size, data_size, bss_size;
  // A power of 3 means 8 bytes, so a text of 0x101 grows to 0x108 and the data's file position
  // moves from 0x121 to 0x128.
  uint32_t text_align, bss_align;  // powers
  int64_t user_text_vma, user_bss_vma;  // -1: not set
  // Expected.
  uint32_t magic;
  // The text size after padding. For zmagic, 32 header bytes plus 0x100 of text are filled up to
  // the page end at 0x1000, so the size becomes 0xfe0.
  uint32_t text_vma, text_out_size;
  int64_t data_pos;
  // The section's own size, which can differ from a_data: the zmagic rows keep 0x10 here while the
  // header says 0x1000.
  uint32_t data_vma, data_out_size, bss_vma;
  // In a paged file whose bss follows the data directly, the page padding of the data already
  // covers the start of the bss. Data of 0x10 padded to 0x1000 supplies 0xff0 bytes, so a bss of
  // 0x2000 is recorded as 0x1010 and one of 0x10 as 0. A bss placed elsewhere keeps its full size.
  uint32_t a_text, a_data, a_bss;
};

// Runs the layout alone, without writing a file, and compares both the sections and the header
// fields. The second omagic row shows a gap being closed: data at 0x100 grows from 0x20 to 0x100
// so that it reaches the bss at 0x200.
TEST(AoutLayout, EachMagicPlacesTheSections) {
  const LayoutCase cases[] = {
      {"omagic", 0, false, 0x100, 0x20, 0x40, 2, 2, -1, -1,
       0407, 0, 0x100, 0x120, 0x100, 0x20, 0x120, 0x100, 0x20, 0x40},
      {"omagic, bss placed above the data", 0, false, 0x100, 0x20, 0x40, 2, 2, -1, 0x200,
       0407, 0, 0x100, 0x120, 0x100, 0x100, 0x200, 0x100, 0x100, 0x40},
      {"omagic, text rounded up to its alignment", 0, false, 0x101, 0, 0, 3, 2, -1, -1,
       0407, 0, 0x108, 0x128, 0x108, 0, 0x108, 0x108, 0, 0},
      {"nmagic", OBK_FILE_WP_TEXT, false, 0x1234, 0x10, 0x10, 2, 4, -1, -1,
       0410, 0, 0x1234, 32 + 0x1234, 0x400000, 0x10, 0x400010, 0x1234, 0x10, 0x10},
      {"nmagic, data padded to the bss alignment", OBK_FILE_WP_TEXT, false, 0x10, 0x14, 0x10,
       2, 4, -1, -1, 0410, 0, 0x10, 0x30, 0x400000, 0x20, 0x400014, 0x10, 0x20, 0x10},
      {"zmagic", OBK_FILE_PAGED, false, 0x100, 0x10, 0x2000, 2, 3, -1, -1,
       0413, 0x1020, 0xfe0, 0x1000, 0x400000, 0x10, 0x400010, 0xfe0, 0x1000, 0x2000 - 0xff0},
      {"zmagic, relocatable", OBK_FILE_PAGED | OBK_FILE_HAS_RELOCS, false, 0x100, 0x10, 0x10, 2,
       3, -1, -1, 0413, 0x1020, 0xfe0, 0x1000, 0x400000, 0x10, 0x400010, 0xfe0, 0x1000, 0},
      {"qmagic", OBK_FILE_PAGED, true, 0x100, 0x10, 0x2000, 2, 3, -1, -1,
       0314, 0x1020, 0xfe0, 0x1000, 0x400000, 0x10, 0x400010, 0xfe0, 0x1000, 0x2000 - 0xff0},
      {"zmagic, text placed by the user", OBK_FILE_PAGED, false, 0x100, 0x10, 0, 2, 3, 0x1000,
       -1, 0413, 0x1000, 0x1000, 0x1020, 0x400000, 0x10, 0x400010, 0x1000, 0x1000, 0},
      {"zmagic, bss not right after the data", OBK_FILE_PAGED, false, 0x100, 0x10, 0x2000, 2, 3,
       -1, 0x500000, 0413, 0x1020, 0xfe0, 0x1000, 0x400000, 0x10, 0x500000, 0xfe0, 0x1000,
       0x2000},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle for each row, because a layout once decided is kept and would carry over into
    // the next row.
    Output out("a.out-i386");
    ASSERT_NE(out.h, nullptr);
    out.h->file_flags |= c.file_flags;
    ASSERT_TRUE(out.h->target->set_arch_mach(out.h, obk_arch_i386, 0));
    if (c.qmagic) aout_data(out.h)->subformat = aout_subformat::qmagic;
    // A negative address means the layout chooses, so 0 is passed with user_vma false. An address
    // of 0 with the flag set would be a real request.
    obk_section* text = out.section(".text", kText, c.text_size, c.user_text_vma < 0 ? 0 : c.user_text_vma,
                                    c.user_text_vma >= 0);
    obk_section* data = out.section(".data", kData, c.data_size);
    obk_section* bss = out.section(".bss", kBss, c.bss_size, c.user_bss_vma < 0 ? 0 : c.user_bss_vma,
                                   c.user_bss_vma >= 0);
    // The alignments must be in place before the layout call, which rounds sizes with them.
    text->alignment_power = c.text_align;
    bss->alignment_power = c.bss_align;
    ASSERT_TRUE(aout_adjust_sizes_and_addresses(out.h));
    const aout_exec_header* x = aout_data(out.h)->hdr;
    // The low 16 bits hold the magic. The machine type sits above them, so the whole word would
    // not compare equal.
    EXPECT_EQ(x->a_info & 0xffff, c.magic);
    // The header takes 32 bytes and the text follows it directly, under every magic tested here.
    EXPECT_EQ(text->filepos, 32);
    EXPECT_EQ(text->vma, c.text_vma);
    EXPECT_EQ(text->size, c.text_out_size);
    EXPECT_EQ(data->filepos, c.data_pos);
    EXPECT_EQ(data->vma, c.data_vma);
    EXPECT_EQ(data->size, c.data_out_size);
    EXPECT_EQ(bss->vma, c.bss_vma);
    EXPECT_EQ(x->a_text, c.a_text);
    EXPECT_EQ(x->a_data, c.a_data);
    EXPECT_EQ(x->a_bss, c.a_bss);
    // Once decided, the layout stays.
    text->size = 0x5000;
    // The second call must return success without recomputing: the changed text size of 0x5000 may
    // not reach a_text.
    ASSERT_TRUE(aout_adjust_sizes_and_addresses(out.h));
    EXPECT_EQ(x->a_text, c.a_text);
  }
}

// Only .text is created here, so finding .data and .bss afterwards shows that the library supplied
// them.
TEST(AoutLayout, MissingSectionsAreMadeAndSizesDefaultToTheVector) {
  Output out("a.out-i386");
  ASSERT_NE(out.h, nullptr);
  out.h->file_flags |= OBK_FILE_WP_TEXT;
  obk_section* text = out.section(".text", kText, 0x10);
  // No architecture was set: the page and segment sizes are the vector's.
  ASSERT_TRUE(aout_adjust_sizes_and_addresses(out.h));
  EXPECT_NE(obk_section_by_name(out.h, ".data"), nullptr);
  EXPECT_NE(obk_section_by_name(out.h, ".bss"), nullptr);
  // Text covers 0 to 0x10, and write-protected text puts the data at the next segment boundary,
  // 0x400000.
  EXPECT_EQ(obk_section_by_name(out.h, ".data")->vma, 0x400000u);
  EXPECT_EQ(text->vma, 0u);
}

// ---------------------------------------------------------------------------
// A small object, byte by byte.

TEST(AoutWrite, SmallObjectGoldenBytes) {
  // No paging flags are set, so this is a 0407 file with the data straight after the text: text at
  // 0, data at 8, bss at 12.
  Output out("a.out-i386");
  ASSERT_NE(out.h, nullptr);
  ASSERT_TRUE(out.h->target->set_arch_mach(out.h, obk_arch_i386, 0));
  obk_section* text = out.section(".text", kText, 8);
  obk_section* data = out.section(".data", kData, 4);
  out.section(".bss", kBss, 4);
  obk_symbol* syms[] = {
      out.symbol("_main", text, 0, OBK_SYM_GLOBAL),
      out.symbol("_ext", obk_und_section(), 0, 0),
      out.symbol("_var", data, 0, OBK_SYM_GLOBAL),
  };
  ASSERT_TRUE(obk_set_output_symbols(out.h, syms, 3));
  // The relocated field starts at offset 1, after the 0xe8 opcode of the call. The symbol is given
  // as a pointer into syms, so that array has to outlive the close.
  obk_reloc_entry call{&syms[1], 1, 0, &aout_std_howto_table[6]};
  obk_reloc_entry* relocs[] = {&call};
  out.h->target->set_relocs(out.h, text, relocs, 1);
  // The call's displacement holds -4 in place, since the processor counts from the end of the
  // four-byte field. A standard record has no addend field, so the value stays in the contents.
  const uint8_t code[8] = {0xe8, 0xfc, 0xff, 0xff, 0xff, 0xc3, 0x90, 0x90};
  const uint8_t value[4] = {1, 0, 0, 0};
  ASSERT_TRUE(obk_section_set_contents(out.h, text, code, 0, 8));
  ASSERT_TRUE(obk_section_set_contents(out.h, data, value, 0, 4));
  // Closing writes the header, relocations, symbols and strings, so the bytes can be compared only
  // after it.
  ASSERT_TRUE(out.close());

  fixture::Bytes want;
  // 0x64 is machine type 100 and 0x107 is octal 0407. Then come the text, data and bss sizes, 36
  // bytes of symbols (3 times 12), the entry point, 8 bytes of text relocations and none for the
  // data.
  want.u32(0x00640107).u32(8).u32(4).u32(4).u32(36).u32(0).u32(8).u32(0);  // header
  want.raw(byte_vector(code, code + 8)).raw(byte_vector(value, value + 4));
  // The last byte adds up 0x01 for pc-relative, 0x04 for a four-byte field (length 2, shifted by
  // one) and 0x08 for external.
  want.u32(1).u8(1).u8(0).u8(0).u8(0x0d);  // DISP32 against symbol 1, external
  // String offsets count from the start of the table, whose first four bytes are its length, so
  // the first name is at 4. "_main" with its null takes 6 bytes, which puts "_ext" at 10, and 5
  // more put "_var" at 15.
  want.u32(4).u8(0x05).u8(0).u16(0).u32(0);   // _main
  want.u32(10).u8(0x01).u8(0).u16(0).u32(0);  // _ext
  want.u32(15).u8(0x07).u8(0).u16(0).u32(8);  // _var at the data's address 8
  // The length of 20 includes its own four bytes. The explicit count of 16 keeps the embedded
  // nulls, at which a plain C string would stop.
  want.u32(20).raw(std::string_view("_main\0_ext\0_var\0", 16));
  EXPECT_EQ(out.bytes(), want.data());
}

// Writes the same content under the three magics and compares it with what the reader returns,
// including the padding and address shifts that differ between them.
TEST(AoutWrite, WrittenFilesReadBack) {
  for (uint32_t flags : {0u, OBK_FILE_WP_TEXT, OBK_FILE_PAGED}) {
    SCOPED_TRACE(flags);
    Output out("a.out-i386");
    ASSERT_NE(out.h, nullptr);
    out.h->file_flags |= flags | OBK_FILE_HAS_RELOCS;
    ASSERT_TRUE(out.h->target->set_arch_mach(out.h, obk_arch_i386, 0));
    obk_section* text = out.section(".text", kText, 0x20);
    obk_section* data = out.section(".data", kData, 8);
    out.section(".bss", kBss, 0x10);
    obk_symbol* syms[] = {
        out.symbol("_start", text, 4, OBK_SYM_GLOBAL),
        out.symbol("_table", data, 4, OBK_SYM_LOCAL),
        out.symbol("_puts", obk_und_section(), 0, 0),
        out.symbol("_buf", obk_com_section(), 0x40, OBK_SYM_GLOBAL),
    };
    ASSERT_TRUE(obk_set_output_symbols(out.h, syms, 4));
    obk_reloc_entry r0{&syms[2], 5, 0, &aout_std_howto_table[6]};
    // This relocation names the data section's own symbol, which is not among the output symbols.
    // Its record therefore refers to the section, not to an entry of the symbol table.
    obk_reloc_entry r1{data->symbol_ptr_ptr, 0, 0, &aout_std_howto_table[2]};
    obk_reloc_entry* relocs[] = {&r0, &r1};
    out.h->target->set_relocs(out.h, text, relocs, 2);
    std::vector<uint8_t> code(0x20, 0x90), bytes(8, 0x5a);
    ASSERT_TRUE(obk_section_set_contents(out.h, text, code.data(), 0, 0x20));
    ASSERT_TRUE(obk_section_set_contents(out.h, data, bytes.data(), 0, 8));
    out.h->start_address = 4;
    // Taken after the contents are set, since that fixes the layout, and before the close, after
    // which the section pointers are no longer used.
    const uint32_t text_vma = text->vma, data_vma = data->vma;
    ASSERT_TRUE(out.close());

    Opened back(out.bytes());
    ASSERT_TRUE(back.recognised);
    obk_section* rtext = obk_section_by_name(back, ".text");
    obk_section* rdata = obk_section_by_name(back, ".data");
    // A paged file records its data padded to a full page, so 8 bytes come back as 0x1000. Hence
    // only the first 8 are compared below.
    EXPECT_EQ(rdata->size, flags & OBK_FILE_PAGED ? 0x1000u : 8u);
    EXPECT_EQ(back->start_address, 4u);
    std::vector<uint8_t> read(8);
    ASSERT_TRUE(obk_get_section_contents(back, rdata, read.data(), 0, 8));
    EXPECT_EQ(read, bytes);
    std::vector<obk_symbol*> rs = read_symbols(back);
    // Four symbols plus the null terminator that read_symbols keeps.
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_STREQ(rs[0]->name, "_start");
    EXPECT_EQ(rs[0]->section, rtext);
    // The file stores absolute addresses and the handle section-relative values. Comparing sums
    // checks the address itself: for the paged file, 4 + 0x1020 on both sides.
    EXPECT_EQ(rs[0]->value + rtext->vma, 4 + text_vma);
    EXPECT_EQ(rs[1]->flags, OBK_SYM_LOCAL);
    EXPECT_EQ(rs[1]->value + rdata->vma, 4 + data_vma);
    EXPECT_EQ(rs[2]->section, obk_und_section());
    // A common symbol is written like an undefined external one, with its size as the value. The
    // nonzero 0x40 is what tells it from _puts.
    EXPECT_TRUE(obk_com_section() == rs[3]->section && rs[3]->value == 0x40);
    std::vector<obk_reloc_entry*> rr = read_relocs(back, rtext, rs.data());
    ASSERT_EQ(rr.size(), 2u);
    EXPECT_STREQ(rr[0]->howto->name, "DISP32");
    // The relocation points into the caller's symbol array, here at slot 2, so rs must stay alive
    // and unmoved while rr is in use.
    EXPECT_EQ(rr[0]->sym_ptr_ptr, rs.data() + 2);
    EXPECT_EQ(rr[1]->address, 0u);
    // A record that is not external comes back with the section's symbol, whichever symbols the
    // file has.
    EXPECT_EQ(*rr[1]->sym_ptr_ptr, rdata->symbol);
  }
}

// ---------------------------------------------------------------------------
// nlist types and relocation records written.

struct TypeCase {
  const char* name;
  int section;  // 0 text, 1 data, 2 bss, 3 undefined, 4 common, 5 absolute, 6 indirect
  // Relative to the section; the writer adds the section's address.
  uint32_t value;
  uint32_t flags;
  // A type stored on the symbol before writing. It is nonzero only for the stabs, which keep it
  // instead of having one derived from section and flags.
  uint8_t own_type;
  uint8_t type;
  // Section address plus value: local data with value 2 in a section at 0x10 is written as 0x12.
  // Stabs are shifted too, 1 becoming 0x11.
  uint32_t written_value;
};

// The low bit marks an external symbol, so text is 0x04 when local and 0x05 when global. Weak
// takes precedence over global: weak data with both flags is 0x10. A constructor in text is 0x16
// even when global, without the external bit.
TEST(AoutWrite, NlistTypesBySectionAndFlags) {
  // Text 0x10 at 0, data 0x10 at 0x10, bss 0x10 at 0x20 (OMAGIC).
  const TypeCase cases[] = {
      {"global text", 0, 4, OBK_SYM_GLOBAL, 0, 0x05, 4},
      {"local data", 1, 2, OBK_SYM_LOCAL, 0, 0x06, 0x12},
      {"global bss", 2, 1, OBK_SYM_GLOBAL, 0, 0x09, 0x21},
      {"undefined", 3, 0, 0, 0, 0x01, 0},
      {"common", 4, 16, OBK_SYM_GLOBAL, 0, 0x01, 16},
      {"absolute", 5, 7, OBK_SYM_LOCAL, 0, 0x02, 7},
      {"global absolute", 5, 7, OBK_SYM_GLOBAL, 0, 0x03, 7},
      {"indirect", 6, 0, OBK_SYM_GLOBAL, 0, 0x0b, 0},
      {"weak undefined", 3, 0, OBK_SYM_WEAK, 0, 0x0d, 0},
      {"weak absolute", 5, 3, OBK_SYM_WEAK, 0, 0x0e, 3},
      {"weak text", 0, 0, OBK_SYM_WEAK, 0, 0x0f, 0},
      {"weak data", 1, 0, OBK_SYM_WEAK | OBK_SYM_GLOBAL, 0, 0x10, 0x10},
      {"weak bss", 2, 0, OBK_SYM_WEAK, 0, 0x11, 0x20},
      {"constructor in text", 0, 0, OBK_SYM_CONSTRUCTOR | OBK_SYM_GLOBAL, 0, 0x16, 0},
      {"constructor in data", 1, 0, OBK_SYM_CONSTRUCTOR, 0, 0x18, 0x10},
      {"warning", 5, 0, OBK_SYM_WARNING, 0, 0x1e, 0},
      {"function stab", 0, 8, OBK_SYM_DEBUGGING, 0x24, 0x24, 8},
      {"data stab keeps its own type", 1, 1, OBK_SYM_DEBUGGING, 0x26, 0x26, 0x11},
  };
  Output out("a.out-i386");
  ASSERT_NE(out.h, nullptr);
  // The order must match the numbering of TypeCase::section, which indexes this array.
  obk_section* sections[] = {out.section(".text", kText, 0x10), out.section(".data", kData, 0x10),
                             out.section(".bss", kBss, 0x10), obk_und_section(),
                             obk_com_section(), obk_abs_section(), obk_ind_section()};
  std::vector<obk_symbol*> syms;
  for (const TypeCase& c : cases) {
    obk_symbol* s = out.symbol(c.name, sections[c.section], c.value, c.flags);
    aout_symbol_of(s)->type = c.own_type;
    syms.push_back(s);
  }
  ASSERT_TRUE(obk_set_output_symbols(out.h, syms.data(), static_cast<uint32_t>(syms.size())));
  ASSERT_TRUE(out.close());
  byte_vector bytes = out.bytes();
  ASSERT_GE(bytes.size(), 32 + 0x20 + 12 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Symbols follow the 32-byte header and 0x20 bytes of text and data; the bss takes no room and
    // there are no relocations. In each 12-byte entry the type is at offset 4 and the value at 8.
    const size_t at = 32 + 0x20 + 12 * i;
    EXPECT_EQ(bytes[at + 4], cases[i].type);
    EXPECT_EQ(le32(bytes, at + 8), cases[i].written_value);
  }
}

// Checks when a record names a symbol and when it names a section. Undefined, weak and absolute
// symbols are external; a global defined in text is reduced to its section.
TEST(AoutWrite, StandardRecordsBySymbolKind) {
  Output out("a.out-i386");
  ASSERT_NE(out.h, nullptr);
  obk_section* text = out.section(".text", kText, 0x40);
  obk_section* data = out.section(".data", kData, 0x10);
  obk_symbol* syms[] = {
      out.symbol("_ext", obk_und_section(), 0, 0),
      out.symbol("_main", text, 0, OBK_SYM_GLOBAL),
      out.symbol("_w", data, 0, OBK_SYM_WEAK),
      out.symbol("_a", obk_abs_section(), 5, OBK_SYM_GLOBAL),
  };
  ASSERT_TRUE(obk_set_output_symbols(out.h, syms, 4));
  const obk_reloc_howto* t = aout_std_howto_table;
  struct {
    obk_symbol** symbol;
    const obk_reloc_howto* howto;
    // The symbol's position in syms if the record is external, otherwise the section's type: 4 for
    // text, 2 for absolute.
    uint32_t index;
    // 0x01 is pc-relative, 0x06 the length as a power of two, 0x08 external, 0x10 base-relative,
    // 0x20 jump table and 0x40 relative. A 16-bit external record is thus 0x08 + 0x02 = 0x0a.
    uint8_t bits;
  } cases[] = {
      {&syms[0], &t[6], 0, 0x0d},                       // undefined: external, pc-relative
      {&syms[1], &t[2], 4, 0x04},                       // defined in text: the section
      {&syms[2], &t[2], 2, 0x0c},                       // weak: external
      {text->symbol_ptr_ptr, &t[2], 4, 0x04},           // text's own symbol
      {obk_abs_section()->symbol_ptr_ptr, &t[2], 2, 0x04},  // the absolute section's
      {&syms[3], &t[1], 3, 0x0a},                       // absolute: external, 16 bits
      {&syms[1], &t[10], 4, 0x14},                      // base-relative
      {&syms[1], &t[16], 4, 0x24},                      // jump table
      {&syms[1], &t[32], 4, 0x44},                      // relative
  };
  std::vector<obk_reloc_entry> entries;
  for (size_t i = 0; i < std::size(cases); ++i)
    entries.push_back({cases[i].symbol, static_cast<uint32_t>(4 * i), 0, cases[i].howto});
  std::vector<obk_reloc_entry*> relocs;
  // Pointers are taken only once entries is complete, because a growing vector may move its
  // elements and leave earlier pointers dangling.
  for (obk_reloc_entry& e : entries) relocs.push_back(&e);
  out.h->target->set_relocs(out.h, text, relocs.data(), static_cast<uint32_t>(relocs.size()));
  ASSERT_TRUE(out.close());
  byte_vector bytes = out.bytes();
  const size_t base = 32 + 0x40 + 0x10;
  // The header word at offset 24 is the size of the text relocations: nine records of 8 bytes, 72
  // in all.
  ASSERT_EQ(le32(bytes, 24), 8 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const size_t at = base + 8 * i;
    EXPECT_EQ(le32(bytes, at), 4 * i);
    // The index takes three bytes, low byte first, and the flag bits fill the fourth.
    EXPECT_EQ(bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16, cases[i].index);
    EXPECT_EQ(bytes[at + 7], cases[i].bits);
  }
}

// Calls the relocation writer directly, with 12-byte records that have an addend field of their
// own. A target in a section gets that section's address added: addend 2 against data at 0x10 is
// written as 0x12.
TEST(AoutWrite, ExtendedRecordsCarryTheAddend) {
  Output out("a.out-i386");
  ASSERT_NE(out.h, nullptr);
  obk_section* text = out.section(".text", kText, 0x10);
  obk_section* data = out.section(".data", kData, 0x10);
  ASSERT_TRUE(aout_adjust_sizes_and_addresses(out.h));  // data at 0x10
  obk_symbol* sym = out.symbol("_g", obk_und_section(), 0, 0);
  obk_symbol* local = out.symbol("_l", text, 0, OBK_SYM_LOCAL);
  // The writer takes a symbol's index from this field. No symbol table is written in this test, so
  // the numbers are set by hand, to values that can't be mistaken for section types.
  sym->udata.i = 7;
  local->udata.i = 3;
  obk_reloc_entry entries[] = {
      {&sym, 0, 5, &aout_ext_howto_table[5]},
      {data->symbol_ptr_ptr, 4, 2, &aout_ext_howto_table[2]},
      {obk_abs_section()->symbol_ptr_ptr, 8, 1, &aout_ext_howto_table[2]},
      {&local, 12, 0, &aout_ext_howto_table[8]},
  };
  obk_reloc_entry* relocs[] = {&entries[0], &entries[1], &entries[2], &entries[3]};
  out.h->target->set_relocs(out.h, text, relocs, 4);
  // Selects the extended format; it has to be set before the records are written.
  aout_data(out.h)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
  // Puts the first record at offset 0, so that the file holds nothing but the four records, 48
  // bytes.
  ASSERT_EQ(obk_seek(out.h, 0, SEEK_SET), 0);
  ASSERT_TRUE(aout_write_relocs(out.h, text));
  // Discarded instead of closed, because a close would also write the header and the other parts
  // of an a.out file.
  out.discard();
  byte_vector bytes = out.bytes();
  ASSERT_EQ(bytes.size(), 48u);
  struct {
    uint32_t index;
    bool external;
    uint32_t type, addend;
  } want[] = {{7, true, 5, 5}, {6, false, 2, 2 + 0x10}, {2, false, 2, 1}, {3, false, 8, 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    aout_ext_reloc_fields f;
    aout_decode_ext_reloc(bytes.data() + 12 * i, false, &f);
    EXPECT_EQ(f.address, 4 * i);
    EXPECT_EQ(f.index, want[i].index);
    EXPECT_EQ(f.external, want[i].external);
    EXPECT_EQ(f.type, want[i].type);
    EXPECT_EQ(f.addend, want[i].addend);
  }
}

// The table starts with a four-byte length and "_x" takes 3 bytes with its null. Shared, both
// symbols use offset 4 and the table is 7 bytes long; in the traditional form the second copy is
// at 7 and the length is 10.
TEST(AoutWrite, DuplicateNamesShareAStringUnlessTraditional) {
  for (bool traditional : {false, true}) {
    Output out("a.out-i386");
    ASSERT_NE(out.h, nullptr);
    if (traditional) out.h->file_flags |= OBK_FILE_TRADITIONAL;
    obk_section* text = out.section(".text", kText, 4);
    obk_symbol* syms[] = {out.symbol("_x", text, 0, OBK_SYM_LOCAL),
                          out.symbol("_x", text, 2, OBK_SYM_LOCAL),
                          out.symbol("", text, 3, OBK_SYM_LOCAL)};
    ASSERT_TRUE(obk_set_output_symbols(out.h, syms, 3));
    ASSERT_TRUE(out.close());
    byte_vector bytes = out.bytes();
    const size_t symbols = 32 + 4;
    EXPECT_EQ(le32(bytes, symbols), 4u);
    EXPECT_EQ(le32(bytes, symbols + 12), traditional ? 7u : 4u);
    // An empty name is written as offset 0 and adds nothing to the table in either form.
    EXPECT_EQ(le32(bytes, symbols + 24), 0u);  // the empty name
    EXPECT_EQ(le32(bytes, symbols + 36), traditional ? 10u : 7u);
  }
}

// ---------------------------------------------------------------------------
// Sections beside text, data and bss, and refusals.

TEST(AoutWrite, ReadOnlySectionBetweenTextAndDataOfAPagedOutput) {
  // An extra section is accepted if its address gives it a place in the paged file: its position
  // is that of the text plus the distance between the two addresses.
  Output out("a.out-i386");
  ASSERT_NE(out.h, nullptr);
  out.h->file_flags |= OBK_FILE_PAGED;
  obk_section* text = out.section(".text", kText, 0x100, 0x20, true);
  out.section(".data", kData, 0x10, 0x400000, true);
  obk_section* rodata =
      out.section(".rodata", OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS,
                  4, 0x1000, true);
  const uint8_t word[4] = {'r', 'o', '!', 0};
  ASSERT_TRUE(obk_section_set_contents(out.h, text, word, 0, 4));
  ASSERT_TRUE(obk_section_set_contents(out.h, rodata, word, 0, 4));
  // 0x1000 - 0x20 is 0xfe0, and with the text at file position 32 the section lands at 0x1000.
  EXPECT_EQ(rodata->filepos, text->filepos + (0x1000 - 0x20));
  ASSERT_TRUE(out.close());
  byte_vector bytes = out.bytes();
  ASSERT_GE(bytes.size(), 0x1000u + 32 - 0x20 + 4);
  EXPECT_EQ(bytes[32 + 0x1000 - 0x20], 'r');
}

// Checks the return value, the error code and the complete message text of each refusal; comparing
// the whole text also rules out additional messages.
TEST(AoutWrite, RefusalsReportTheirCodes) {
  {
    // The same read-only section in an OMAGIC output has no place.
    Output out("a.out-i386");
    out.section(".text", kText, 0x10);
    obk_section* rodata = out.section(".rodata", OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS, 4, 0x10);
    // Created just before the failing call, so that it collects the messages of that call.
    LibraryMessages capture;
    const uint8_t word[4] = {};
    EXPECT_FALSE(obk_section_set_contents(out.h, rodata, word, 0, 4));
    EXPECT_EQ(obk_current_error(), OBK_ERR_NOT_REPRESENTABLE);
    EXPECT_EQ(LibraryMessages::all(), out.path() +
                                          ": can not represent section `.rodata' in a.out object "
                                          "file format\n");
    // And contents never go to the bss.
    obk_section* bss = obk_section_by_name(out.h, ".bss");
    EXPECT_FALSE(out.h->target->set_section_contents(out.h, bss, word, 0, 4));
    EXPECT_EQ(obk_current_error(), OBK_ERR_NO_CONTENTS);
  }
  struct SymbolRefusal {
    const char* name;
    // True puts the symbol in .rodata, which has no a.out type; false leaves it with no section at
    // all. The two cases give different messages.
    bool other_section;
    const char* message;
  } refusals[] = {
      {"_lost", false, "can not represent section for symbol `_lost' in a.out object file format"},
      {nullptr, false, "can not represent section for symbol `*unknown*' in a.out object file format"},
      {"_ro", true, "can not represent section `.rodata' in a.out object file format"},
  };
  for (const SymbolRefusal& r : refusals) {
    SCOPED_TRACE(r.message);
    Output out("a.out-i386");
    out.section(".text", kText, 0x10);
    obk_section* rodata = out.section(".rodata", OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS, 4, 0x10);
    obk_symbol* s = out.symbol(r.name, r.other_section ? rodata : nullptr, 0, OBK_SYM_GLOBAL);
    // Setting the symbols succeeds even with one that can't be written. The refusal comes only
    // when the close translates them.
    ASSERT_TRUE(obk_set_output_symbols(out.h, &s, 1));
    LibraryMessages capture;
    EXPECT_FALSE(out.close());
    EXPECT_EQ(obk_current_error(), OBK_ERR_NOT_REPRESENTABLE);
    EXPECT_EQ(LibraryMessages::all(), out.path() + ": " + r.message + "\n");
  }
  {
    Output out("a.out-i386");
    obk_section* text = out.section(".text", kText, 0x10);
    obk_symbol* s = out.symbol("_x", text, 0, OBK_SYM_GLOBAL);
    ASSERT_TRUE(obk_set_output_symbols(out.h, &s, 1));
    // A relocation without a howto is likewise accepted by set_relocs and refused at the close,
    // here with a different error code.
    obk_reloc_entry unknown{&s, 0, 0, nullptr};
    obk_reloc_entry* relocs[] = {&unknown};
    out.h->target->set_relocs(out.h, text, relocs, 1);
    LibraryMessages capture;
    EXPECT_FALSE(out.close());
    EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
    EXPECT_EQ(LibraryMessages::all(), out.path() + ": attempt to write out unknown reloc type\n");
  }
}

// The architecture alone does not decide: i8086 and x86_64 are refused under the i386
// architecture, while the Intel syntax bit makes no difference to plain i386.
TEST(AoutWrite, ArchitecturesWithoutAnAoutMachineAreRefused) {
  uint32_t type = 0;
  EXPECT_TRUE(aout_machine_type(obk_arch_i386, 0, &type));
  EXPECT_EQ(type, 100u);
  EXPECT_TRUE(aout_machine_type(obk_arch_i386, obk_mach_i386_i386, &type));
  EXPECT_TRUE(aout_machine_type(obk_arch_i386, obk_mach_i386_i386 | obk_mach_i386_intel_syntax,
                                &type));
  EXPECT_FALSE(aout_machine_type(obk_arch_i386, obk_mach_i8086, &type));
  EXPECT_FALSE(aout_machine_type(obk_arch_i386, obk_mach_x86_64, &type));
  Output out("a.out-i386");
  EXPECT_FALSE(out.h->target->set_arch_mach(out.h, obk_arch_i386, obk_mach_i8086));
  // A refused machine does not spoil the handle; a valid one can still be set on it.
  EXPECT_TRUE(out.h->target->set_arch_mach(out.h, obk_arch_i386, 0));
  EXPECT_EQ(aout_data(out.h)->page_size, 4096u);
  // This segment size is why the data of write-protected and paged files starts at 0x400000.
  EXPECT_EQ(aout_data(out.h)->segment_size, 0x400000u);
  EXPECT_EQ(out.h->target->sizeof_headers(out.h, nullptr), 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// Round trips where reading and writing place things differently.

namespace {

TEST(AoutRoundTrip, WeakSymbolsKeepTheirSections) {
  // Written 0x0d to 0x11 by section, read back from the same types.
  Output out("a.out-i386");
  obk_section* sections[] = {out.section(".text", kText, 0x10), out.section(".data", kData, 0x10),
                             out.section(".bss", kBss, 0x10), obk_abs_section(),
                             obk_und_section()};
  const char* names[] = {"_wt", "_wd", "_wb", "_wa", "_wu"};
  std::vector<obk_symbol*> syms;
  // Value 4 is relative to each section. The undefined symbol gets 0, since it has no place to be
  // relative to.
  for (int i = 0; i < 5; ++i) syms.push_back(out.symbol(names[i], sections[i], i < 4 ? 4 : 0, OBK_SYM_WEAK));
  ASSERT_TRUE(obk_set_output_symbols(out.h, syms.data(), 5));
  ASSERT_TRUE(out.close());
  Opened back(out.bytes());
  ASSERT_TRUE(back.recognised);
  std::vector<obk_symbol*> rs = read_symbols(back);
  // Five symbols and the terminating null.
  ASSERT_EQ(rs.size(), 6u);
  const char* want[] = {".text", ".data", ".bss", "*ABS*", "*UND*"};
  const uint8_t types[] = {0x0f, 0x10, 0x11, 0x0e, 0x0d};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(rs[i]->section->name, want[i]);
    EXPECT_EQ(rs[i]->flags, OBK_SYM_WEAK);
    EXPECT_EQ(aout_symbol_of(rs[i])->type, types[i]);
    EXPECT_EQ(rs[i]->value, i < 4 ? 4u : 0u);
  }
}

TEST(AoutRoundTrip, ZmagicTextIsWrittenAndReadAt0x1020) {
  // Text placed by the layout, of a program and of a relocatable file:
  // both read back where they were written.
  for (const uint32_t flags : {OBK_FILE_EXECUTABLE, OBK_FILE_HAS_RELOCS}) {
    SCOPED_TRACE(flags);
    Output out("a.out-i386");
    out.h->file_flags |= OBK_FILE_PAGED | flags;
    obk_section* text = out.section(".text", kText, 0x10);
    // The value is section-relative, so the symbol can be created before the layout has given the
    // text an address.
    obk_symbol* start = out.symbol("_start", text, 4, OBK_SYM_GLOBAL);
    ASSERT_TRUE(obk_set_output_symbols(out.h, &start, 1));
    const uint8_t code[4] = {0x90, 0x90, 0x90, 0xc3};
    // This first write of contents triggers the layout, which is why the text address can be
    // checked right after it.
    ASSERT_TRUE(obk_section_set_contents(out.h, text, code, 4, 4));
    EXPECT_EQ(text->vma, 0x1020u);
    ASSERT_TRUE(out.close());
    byte_vector bytes = out.bytes();
    // The padded text ends at 32 + 0xfe0 = 0x1000, where the symbols begin. The value is at offset
    // 8 of the entry: 0x1020 + 4 = 0x1024.
    EXPECT_EQ(le32(bytes, 32 + 0xfe0 + 8), 0x1024u);  // the nlist value, after an empty data
    Opened back(bytes);
    ASSERT_TRUE(back.recognised);
    obk_section* rtext = obk_section_by_name(back, ".text");
    EXPECT_EQ(rtext->vma, 0x1020u);
    EXPECT_EQ(obk_section_by_name(back, ".data")->vma, 0x400000u);
    std::vector<obk_symbol*> rs = read_symbols(back);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0]->section, rtext);
    // The reader subtracts the text address again. Had it placed the text elsewhere, this would
    // not be 4.
    EXPECT_EQ(rs[0]->value, 4u);
    std::vector<uint8_t> read(4);
    ASSERT_TRUE(obk_get_section_contents(back, rtext, read.data(), 4, 4));
    EXPECT_EQ(read, std::vector<uint8_t>(code, code + 4));
  }
}

}  // namespace

namespace {

TEST(AoutArchive, MembersWithABsdSymbolMap) {
  // The members' global and common symbols go to the map; the undefined
  // one and the stabs do not.
  const std::string fixtures = std::string(VT_FIXTURES) + "/aout/";
  ScratchFile out(byte_vector{});
  obk_handle* arch = obk_open_write(out.path().c_str(), "a.out-i386");
  ASSERT_NE(arch, nullptr);
  ASSERT_TRUE(obk_assign_format(arch, obk_archive));
  arch->file_flags |= OBK_FILE_DETERMINISTIC;
  // Asks for the symbol map, which is checked below as the first member of the archive.
  arch->has_armap = 1;
  obk_handle* one = obk_open_read((fixtures + "obj.o").c_str(), nullptr);
  obk_handle* two = obk_open_read((fixtures + "nmagic").c_str(), nullptr);
  // Members are chained through archive_next, starting at the one passed to
  // obk_archive_set_first_member.
  one->archive_next = two;
  ASSERT_TRUE(obk_archive_set_first_member(arch, one));
  // Closing writes the archive from its members, so both must stay open until then.
  EXPECT_TRUE(obk_close(arch));
  one->archive_next = nullptr;
  obk_close(one);
  obk_close(two);

  const byte_vector bytes = fixture::read_file(out.path());
  ASSERT_GT(bytes.size(), 8u + 60u);
  // The 8-byte archive magic, then the 16-byte name field of the first member header, padded with
  // spaces.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 24), "!<arch>\n__.SYMDEF       ");
  obk_handle* back = obk_open_read(out.path().c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(back, obk_archive));
  // No target was named on opening, so this one was found by detection.
  EXPECT_EQ(back->target, &i386_aout_vec);
  const obk_archive_data* ad = obk_archive_data_of(back);
  ASSERT_EQ(ad->symdef_count, 4u);
  const char* names[] = {"_main", "_msg", "_buf", "_tab"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(ad->symdefs[i].name, names[i]);
  obk_handle* member = obk_archive_next_member(back, nullptr);
  ASSERT_NE(member, nullptr);
  EXPECT_STREQ(member->filename, "obj.o");
  // The member is a handle of its own and has to be recognised as an object before its sections
  // can be looked up.
  ASSERT_TRUE(obk_detect_format(member, obk_object));
  EXPECT_EQ(obk_section_by_name(member, ".text")->size, 0x20u);
  obk_close(back);
}

}  // namespace
