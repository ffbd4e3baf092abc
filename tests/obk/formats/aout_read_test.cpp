// Reading a.out files: recognition and placement per magic, symbols of
// every nlist class, relocation records of both sizes, the queries, and
// damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/obk/formats/aout_test_util.h"

namespace {

using namespace aouttest;
using fixture::AoutBuilder;

// The expected power comes from the library's own i386 entry, so the placement test compares
// against the value the reader should use instead of a number copied here.
uint32_t i386_align_power() {
  return static_cast<uint32_t>(obk_lookup_arch(obk_arch_i386, 0)->section_align_power);
}

// ---------------------------------------------------------------------------
// Recognition and placement.

struct MagicCase {
  uint16_t magic;
  uint32_t text_vma, data_vma, bss_vma;
  // Holds the WP_TEXT and PAGED bits alone. The test masks the file's flags down to these two
  // before comparing, so a 0 here means neither layout flag, not that the file has no flags.
  uint32_t paged_flags;
  // The builder's entry point is left alone in these cases. The two layouts whose text starts at 0
  // are expected to count as executable, the two whose text starts at 0x1020 are not.
  bool executable;
};

TEST(AoutRead, EachMagicPlacesTextDataAndBss) {
  // The addresses follow from 0x1000 bytes of text and 0x200 of data. For 0407 the data comes
  // straight after the text at 0x1000 and bss at 0x1000 + 0x200 = 0x1200. For the other magics the
  // data moves up to 0x400000, wherever the text ends, and bss still follows it directly at
  // 0x400200.
  const MagicCase cases[] = {
      {0407, 0, 0x1000, 0x1200, 0, true},
      {0410, 0, 0x400000, 0x400200, OBK_FILE_WP_TEXT, true},
      {0413, 0x1020, 0x400000, 0x400200, OBK_FILE_WP_TEXT | OBK_FILE_PAGED, false},
      {0314, 0x1020, 0x400000, 0x400200, OBK_FILE_WP_TEXT | OBK_FILE_PAGED, false},
  };
  for (const MagicCase& c : cases) {
    SCOPED_TRACE(c.magic);
    AoutBuilder b;
    b.magic = c.magic;
    b.text.assign(0x1000, 0x90);
    b.data.assign(0x200, 1);
    b.bss = 0x100;
    Opened f(b.build());
    ASSERT_TRUE(f.recognised);
    EXPECT_STREQ(f->target->name, "a.out-i386");
    EXPECT_EQ(obk_handle_arch(f), obk_arch_i386);
    obk_section* text = obk_section_by_name(f, ".text");
    obk_section* data = obk_section_by_name(f, ".data");
    obk_section* bss = obk_section_by_name(f, ".bss");
    ASSERT_TRUE(text && data && bss);
    EXPECT_EQ(text->vma, c.text_vma);
    EXPECT_EQ(data->vma, c.data_vma);
    EXPECT_EQ(bss->vma, c.bss_vma);
    EXPECT_EQ(data->lma, data->vma);
    // File positions do not depend on the magic: the text follows the 32-byte header and the data
    // follows the text with no padding, even where the memory addresses lie far apart.
    EXPECT_EQ(text->filepos, 32);
    EXPECT_EQ(data->filepos, 32 + 0x1000);
    EXPECT_EQ(text->size, 0x1000u);
    EXPECT_EQ(data->size, 0x200u);
    EXPECT_EQ(bss->size, 0x100u);
    EXPECT_EQ(text->flags, kText);
    EXPECT_EQ(data->flags, kData);
    EXPECT_EQ(bss->flags, kBss);
    // These numbers are how a relocation record without the external bit names its section: index
    // 4 is the text, 6 the data and 8 the bss. The relocation tests below rely on the same
    // mapping.
    EXPECT_EQ(text->target_index, 4);
    EXPECT_EQ(data->target_index, 6);
    EXPECT_EQ(bss->target_index, 8);
    // Sizes that are multiples of the architecture's alignment take it.
    EXPECT_EQ(text->alignment_power, i386_align_power());
    EXPECT_EQ(f->file_flags & (OBK_FILE_WP_TEXT | OBK_FILE_PAGED), c.paged_flags);
    EXPECT_EQ((f->file_flags & OBK_FILE_EXECUTABLE) != 0, c.executable);
  }
}

TEST(AoutRead, HeaderOnlyFileIsAnEmptyObject) {
  Opened f(AoutBuilder{}.build());
  ASSERT_TRUE(f.recognised);
  EXPECT_EQ(obk_count_sections(f), 3u);
  for (obk_section* s = f->sections; s != nullptr; s = s->next) EXPECT_EQ(s->size, 0u);
  // The masked flags are not derived from the header, so they are left out; with no text, symbols
  // or relocations the header itself must contribute none.
  EXPECT_EQ(f->file_flags & ~OBK_FILE_FLAGS_KEPT_ACROSS_PROBES, 0u);
  // The bound counts the null pointer that ends the list, so a file without symbols still needs
  // room for one pointer, and reading it gives a list holding just that null.
  EXPECT_EQ(obk_symtab_bound(f), static_cast<int32_t>(sizeof(obk_symbol*)));
  EXPECT_EQ(read_symbols(f).size(), 1u);
}

TEST(AoutRead, FileFlagsFollowTheHeader) {
  AoutBuilder b;
  b.text.assign(8, 0);
  // The entry lies beyond the 8 bytes of text, and the file has a relocation too, yet EXECUTABLE
  // is expected below: a nonzero entry is enough for it.
  b.entry = 0x40;
  b.top_flags = 0x80;
  b.add_symbol({"_x", 0x05, 0, 0, 0});
  b.text_relocs.push_back({});
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  EXPECT_EQ(f->start_address, 0x40u);
  // One global text symbol brings HAS_LINENO, HAS_DEBUG and HAS_LOCALS along with HAS_SYMS. The
  // header gives just the size of the symbol table, so these flags say what the table may hold,
  // not what was found in it.
  const uint32_t want = OBK_FILE_HAS_RELOCS | OBK_FILE_EXECUTABLE | OBK_FILE_HAS_LINENO |
                        OBK_FILE_HAS_DEBUG | OBK_FILE_HAS_SYMS | OBK_FILE_HAS_LOCALS |
                        OBK_FILE_DYNAMIC;
  EXPECT_EQ(f->file_flags & ~OBK_FILE_FLAGS_KEPT_ACROSS_PROBES, want);
  EXPECT_EQ(obk_section_by_name(f, ".text")->flags, kText | OBK_SEC_RELOC);
  EXPECT_EQ(obk_section_by_name(f, ".text")->reloc_count, 1u);
}

TEST(AoutRead, ForeignMagicsAndShortFilesAreRefused) {
  byte_vector bad_magic = AoutBuilder{}.build();
  bad_magic[0] = 0x08;  // 01010: none of the four magics
  bad_magic[1] = 0x02;
  byte_vector short_file = AoutBuilder{}.build();
  // One byte less than the 32-byte header.
  short_file.resize(31);
  for (const byte_vector& bytes : {bad_magic, short_file}) {
    // The target is named and its check is called directly, so that the error code comes from this
    // one vector. Probing is tried separately at the end of the loop, because there other vectors
    // have their turn as well.
    obk_handle* h = obk_open_memory("x", "a.out-i386", bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(h, nullptr);
    h->format = obk_object;
    // Cleared first, so that WRONG_FORMAT below cannot be left over from an earlier call.
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(i386_aout_vec.check_format[obk_object](h), nullptr);
    EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
    // The check refused the handle, so it goes back to the unknown format before closing instead
    // of being closed as an object.
    h->format = obk_unknown;
    obk_close(h);
    Opened probed(bytes);
    EXPECT_FALSE(probed.recognised);
  }
}

// ---------------------------------------------------------------------------
// Symbols.

struct SymbolCase {
  const char* name;
  uint8_t type;
  // The value as it stands in the nlist: an address for a symbol in a section, a size for a common
  // one. The expected value further down is relative to the section, so _b at 0x1a in a bss that
  // starts at 0x18 becomes 2. The constructor entry _setd is the exception and keeps its 0x14.
  uint32_t raw_value;
  const char* section;
  uint32_t flags;
  uint32_t value;
  // The class letter that symbol_info reports. Upper case goes with global symbols and lower case
  // with local ones, except that U is undefined and w and W are both weak; a dash stands for
  // stabs, warnings and constructor entries.
  char letter;
};

// Text 0x10 bytes at 0, data 8 at 0x10, bss 8 at 0x18.
const SymbolCase kSymbolCases[] = {
    {"_common", 0x01, 16, "*COM*", OBK_SYM_GLOBAL, 16, 'C'},
    {"_undef", 0x01, 0, "*UND*", 0, 0, 'U'},
    {"t_local", 0x04, 4, ".text", OBK_SYM_LOCAL, 4, 't'},
    {"_t_global", 0x05, 8, ".text", OBK_SYM_GLOBAL, 8, 'T'},
    {"_d_global", 0x07, 0x14, ".data", OBK_SYM_GLOBAL, 4, 'D'},
    {"_setv", 0x1d, 0x14, ".data", OBK_SYM_GLOBAL, 4, 'D'},
    {"_b", 0x09, 0x1a, ".bss", OBK_SYM_GLOBAL, 2, 'B'},
    {"_indr", 0x0b, 0, "*IND*", OBK_SYM_DEBUGGING | OBK_SYM_INDIRECT | OBK_SYM_GLOBAL, 0, 'I'},
    {"_wu", 0x0d, 0, "*UND*", OBK_SYM_WEAK, 0, 'w'},
    {"_wa", 0x0e, 5, "*ABS*", OBK_SYM_WEAK, 5, 'W'},
    {"_wd", 0x10, 0x14, ".data", OBK_SYM_WEAK, 4, 'W'},
    {"_wb", 0x11, 0x1c, ".bss", OBK_SYM_WEAK, 4, 'W'},
    {"_seta", 0x15, 7, "*ABS*", OBK_SYM_CONSTRUCTOR, 7, '-'},
    {"_setd", 0x18, 0x14, ".data", OBK_SYM_CONSTRUCTOR, 0x14, '-'},
    {"a warning", 0x1e, 0, "*ABS*", OBK_SYM_DEBUGGING | OBK_SYM_WARNING, 0, '-'},
    {"main:F1", 0x24, 8, ".text", OBK_SYM_DEBUGGING, 8, '-'},
    {"x:S1", 0x26, 0x14, ".data", OBK_SYM_DEBUGGING, 4, '-'},
    {"int:t1", 0x80, 3, "*ABS*", OBK_SYM_DEBUGGING, 3, '-'},
    {"_abs", 0x03, 9, "*ABS*", OBK_SYM_GLOBAL, 9, 'A'},
    {"", 0x02, 3, "*ABS*", OBK_SYM_LOCAL, 3, 'a'},
    {"_comm_noext", 0x12, 1, "*ABS*", OBK_SYM_LOCAL, 1, 'a'},
};

AoutBuilder symbol_file() {
  AoutBuilder b;
  b.text.assign(0x10, 0x90);
  b.data.assign(8, 0);
  b.bss = 8;
  // Symbols are added in table order, so the nlist index equals the row, and the test can pair
  // symbol i with case i. The two zeros are the other and desc fields.
  for (const SymbolCase& c : kSymbolCases) b.add_symbol({c.name, c.type, 0, 0, c.raw_value});
  return b;
}

// The raw type alone does not settle the class: _common and _undef share type 0x01, and the
// nonzero value 16 is what makes the first a common symbol of that size. Flags are compared whole,
// so an extra flag fails as well as a missing one.
TEST(AoutSymbols, EveryNlistClassTranslates) {
  Opened f(symbol_file().build());
  ASSERT_TRUE(f.recognised);
  std::vector<obk_symbol*> syms = read_symbols(f);
  ASSERT_EQ(syms.size(), std::size(kSymbolCases) + 1);
  EXPECT_EQ(syms.back(), nullptr);
  EXPECT_EQ(f->symcount, std::size(kSymbolCases));
  for (size_t i = 0; i < std::size(kSymbolCases); ++i) {
    const SymbolCase& c = kSymbolCases[i];
    SCOPED_TRACE(c.name);
    obk_symbol* s = syms[i];
    EXPECT_STREQ(s->name, c.name);
    EXPECT_STREQ(s->section->name, c.section);
    EXPECT_EQ(s->flags, c.flags);
    EXPECT_EQ(s->value, c.value);
    EXPECT_EQ(s->owner, f.h);
    // The nlist type stays in the a.out part of the symbol, because several types translate to the
    // same section and flags and could not be told apart afterwards: _d_global (0x07) and _setv
    // (0x1d) are such a pair.
    EXPECT_EQ(aout_symbol_of(s)->type, c.type);
    obk_symbol_info info{};
    f->target->symbol_info(f, s, &info);
    EXPECT_EQ(info.type, c.letter);
  }
}

TEST(AoutSymbols, StabsInTheInfoAndThePrintouts) {
  AoutBuilder b;
  b.text.assign(0x10, 0);
  b.add_symbol({"_t_global", 0x05, 0, 0, 8});
  b.add_symbol({"main:F1", 0x24, 1, 0x1234, 4});
  // A type with the stab bits set but no known stab name. It is reported as its decimal number in
  // parentheses, 0x36 being 54.
  b.add_symbol({"odd", 0x36, 0, 0, 0});
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  std::vector<obk_symbol*> syms = read_symbols(f);
  ASSERT_EQ(syms.size(), 4u);
  obk_symbol_info info{};
  f->target->symbol_info(f, syms[1], &info);
  EXPECT_EQ(info.type, '-');
  EXPECT_EQ(info.stab_type, 0x24);
  EXPECT_EQ(info.stab_other, 1);
  EXPECT_EQ(info.stab_desc, 0x1234);
  EXPECT_STREQ(info.stab_name, "FUN");
  EXPECT_EQ(info.value, 4u);
  f->target->symbol_info(f, syms[2], &info);
  EXPECT_STREQ(info.stab_name, "(54)");

  auto print = [&](obk_symbol* s, obk_print_symbol_type how) {
    return printed([&](std::FILE* out) { f->target->print_symbol(f, out, s, how); });
  };
  EXPECT_EQ(print(syms[0], obk_print_symbol_name), "_t_global");
  // The longer form prints desc, other and type in hex, with other padded to two places by a
  // blank. The full form below pads it with a zero instead and adds the value, flags, section and
  // name.
  EXPECT_EQ(print(syms[1], obk_print_symbol_more), "1234  1 24");
  EXPECT_EQ(print(syms[0], obk_print_symbol_all), "00000008 g       .text 0000 00 05 _t_global");
  EXPECT_EQ(print(syms[1], obk_print_symbol_all), "00000004      d  .text 1234 01 24 main:F1");
}

TEST(AoutSymbols, MakeEmptySymbolIsAnAoutRecordOfTheHandle) {
  Opened f(AoutBuilder{}.build());
  ASSERT_TRUE(f.recognised);
  obk_symbol* s = obk_make_empty_symbol(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->owner, f.h);
  // Reading the a.out type from the new symbol works because the format allocates its own larger
  // record around the generic symbol; a fresh one starts with type 0.
  EXPECT_EQ(aout_symbol_of(s)->type, 0);
  // The slot is null for this format, so code that makes debug symbols through the vector has to
  // test it before calling.
  EXPECT_EQ(f->target->make_debug_symbol, nullptr);
}

// The symbol table starts right after the header of a file without text
// and data; the string table after the symbols.
struct DamageCase {
  const char* what;
  void (*damage)(byte_vector&);
  obk_error code;
  // The exact text expected from the library. It is empty where the failure is told by the error
  // code alone.
  const char* message;
};

// Writes in little-endian order, as the i386 headers and tables are stored: the value 8 becomes 08
// 00 00 00. There is no bounds check, so at + 4 must not exceed the vector's size.
void put32(byte_vector& v, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(AoutSymbols, DamagedTablesFailWithTheirCodes) {
  // Offset 32 is the string offset in the one nlist, and 44 is the size word of the string table.
  // The size word counts itself, so the table is 4 + 4 = 8 bytes long and offset 8 is the first
  // one outside it. Cutting the file to 44 bytes leaves the nlist whole and drops the string
  // table.
  const DamageCase cases[] = {
      {"string offset at the table's end", [](byte_vector& v) { put32(v, 32, 8); },
       OBK_ERR_BAD_VALUE, "test.out: invalid string offset 8 >= 8\n"},
      {"string offset far past the table", [](byte_vector& v) { put32(v, 32, 0xfffffff0); },
       OBK_ERR_BAD_VALUE, "test.out: invalid string offset 4294967280 >= 8\n"},
      {"string table size below 4", [](byte_vector& v) { put32(v, 44, 2); }, OBK_ERR_BAD_VALUE,
       ""},
      {"string table larger than the file", [](byte_vector& v) { put32(v, 44, 0x7fffffff); },
       OBK_ERR_TRUNCATED, ""},
      {"symbols larger than the file",
       [](byte_vector& v) { put32(v, AoutBuilder::kSyms, 0x7ffffff8); }, OBK_ERR_TRUNCATED, ""},
      {"no string table", [](byte_vector& v) { v.resize(44); }, OBK_ERR_TRUNCATED, ""},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    AoutBuilder b;
    b.add_symbol({"abc", 0x05, 0, 0, 0});
    byte_vector bytes = b.build();
    ASSERT_EQ(bytes.size(), 52u);  // header, one nlist, size word 8 and "abc"
    c.damage(bytes);
    Opened f(bytes);
    // Recognition succeeds in spite of the damage, since it does not read the tables; the fault
    // must come out when the symbols are first wanted.
    ASSERT_TRUE(f.recognised);
    LibraryMessages capture;
    // Asking for the bound already loads the symbols and strings, so the failure and its message
    // appear here, before a caller has sized any array.
    EXPECT_EQ(obk_symtab_bound(f), -1);
    EXPECT_EQ(obk_current_error(), c.code);
    EXPECT_EQ(LibraryMessages::all(), c.message);
    // A second attempt meets the same damage: nothing half-read stayed.
    std::vector<obk_symbol*> none(4);
    EXPECT_EQ(obk_read_symbols(f, none.data()), -1);
  }
}

TEST(AoutSymbols, SmallAndEmptyTables) {
  {
    // An empty string table (size word 0) holds only the empty name.
    AoutBuilder b;
    b.add_symbol({"", 0x02, 0, 0, 1});
    byte_vector bytes = b.build();
    put32(bytes, 44, 0);
    Opened f(bytes);
    ASSERT_TRUE(f.recognised);
    std::vector<obk_symbol*> syms = read_symbols(f);
    ASSERT_EQ(syms.size(), 2u);
    EXPECT_STREQ(syms[0]->name, "");
  }
  {
    // Fewer bytes than one nlist: no symbols at all.
    AoutBuilder b;
    // Without a string table the file ends where the symbols should start, so the 6 bytes appended
    // below are exactly the ones the header claims. The claim is then true and not a truncation,
    // and 6 / 12 gives no whole nlist.
    b.with_string_table = false;
    byte_vector bytes = b.build();
    put32(bytes, AoutBuilder::kSyms, 6);
    bytes.resize(bytes.size() + 6);
    Opened f(bytes);
    ASSERT_TRUE(f.recognised);
    EXPECT_EQ(obk_symtab_bound(f), static_cast<int32_t>(sizeof(obk_symbol*)));
    EXPECT_EQ(read_symbols(f).size(), 1u);
  }
}

TEST(AoutSymbols, ManySymbolsAreHandedOutAsRawMinisymbols) {
  // One count below the threshold and the threshold itself, which already takes the raw form.
  for (uint32_t count : {2u, AOUT_MINISYM_THRESHOLD}) {
    SCOPED_TRACE(count);
    AoutBuilder b;
    b.text.assign(0x10, 0);
    b.symbols.resize(count, {"", 0x05, 0, 0, 0});
    // The other symbols have value 0, so getting 5 back proves that the step from one element to
    // the next was right in both forms.
    b.symbols[1].value = 5;
    Opened f(b.build());
    ASSERT_TRUE(f.recognised);
    void* array = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(f->target->read_minisymbols(f, false, &array, &size), static_cast<int32_t>(count));
    // A raw minisymbol is just nlist bytes, so converting it needs a symbol to write into. Below
    // the threshold the array holds symbol pointers.
    obk_symbol* fill = obk_make_empty_symbol(f);
    const void* second;
    if (count < AOUT_MINISYM_THRESHOLD) {
      EXPECT_EQ(size, sizeof(obk_symbol*));
      second = static_cast<obk_symbol**>(array) + 1;
    } else {
      EXPECT_EQ(size, AOUT_NLIST_SIZE);
      second = static_cast<uint8_t*>(array) + AOUT_NLIST_SIZE;
    }
    // The element is passed as an address inside the array, whatever its form. The array came from
    // malloc and belongs to the caller, and it must outlive the conversions made from it.
    obk_symbol* s = f->target->minisymbol_to_symbol(f, false, second, fill);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value, 5u);
    EXPECT_STREQ(s->section->name, ".text");
    std::free(array);
  }
}

// ---------------------------------------------------------------------------
// Relocations.

struct RelocCase {
  // The braced values run address, index, length, then the bits pcrel, external, baserel, jmptable
  // and relative. Length is a power of two, so 2 means a 4-byte field.
  AoutBuilder::Reloc record;
  const char* howto;  // null: no kind
  int symbol;         // index into the symbols; -1 a section's symbol
  const char* section_symbol;
  // Nonzero for sections that do not start at 0. The field in the file already holds a full
  // address, and the section's start is added again when the symbol is resolved, so the addend
  // takes it off once: for .data at 0x10 a field of 0x14 gives 0x14 + 0x10 - 0x10 = 0x14.
  uint32_t addend;
};

// The length and mode bits together choose the row of the howto table: length 2 plus 4 for pcrel
// is row 6, DISP32. An index that fits nothing, such as 99 with two symbols or section number 12,
// falls back to the absolute section. A base-relative record refers to a symbol even without the
// external bit. The jmptable case lands on an empty row and keeps a null howto.
TEST(AoutRelocs, StandardRecordsTranslate) {
  const RelocCase cases[] = {
      {{0, 1, 2, true, true}, "DISP32", 1, nullptr, 0},
      {{4, 99, 2, false, true}, "32", -1, "*ABS*", 0},
      {{8, 6, 2}, "32", -1, ".data", 0u - 0x10},
      {{12, 9, 1}, "16", -1, ".bss", 0u - 0x18},
      {{2, 12, 0}, "8", -1, "*ABS*", 0},
      {{3, 0, 2, false, false, true}, "BASE32", 0, nullptr, 0},
      {{5, 4, 2, false, false, false, true}, nullptr, -1, ".text", 0},
      {{6, 4, 0, false, false, false, false, true}, "RELATIVE", -1, ".text", 0},
  };
  AoutBuilder b;
  b.text.assign(0x10, 0);
  b.data.assign(8, 0);
  b.bss = 8;
  b.add_symbol({"_a", 0x05, 0, 0, 0});
  b.add_symbol({"_ext", 0x01, 0, 0, 0});
  for (const RelocCase& c : cases) b.text_relocs.push_back(c.record);
  b.data_relocs.push_back({0, 4, 2});
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  std::vector<obk_symbol*> syms = read_symbols(f);
  obk_section* text = obk_section_by_name(f, ".text");
  std::vector<obk_reloc_entry*> relocs = read_relocs(f, text, syms.data());
  ASSERT_EQ(relocs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const RelocCase& c = cases[i];
    SCOPED_TRACE(i);
    const obk_reloc_entry* r = relocs[i];
    EXPECT_EQ(r->address, c.record.address);
    if (c.howto == nullptr) {
      EXPECT_EQ(r->howto, nullptr);
    } else {
      ASSERT_NE(r->howto, nullptr);
      EXPECT_STREQ(r->howto->name, c.howto);
    }
    if (c.symbol >= 0) {
      // The entry points into the caller's symbol array and not at the symbol, so that array must
      // stay in place for as long as the relocations are used.
      EXPECT_EQ(r->sym_ptr_ptr, syms.data() + c.symbol);
    } else {
      EXPECT_TRUE((*r->sym_ptr_ptr)->flags & OBK_SYM_SECTION_SYM);
      EXPECT_STREQ((*r->sym_ptr_ptr)->section->name, c.section_symbol);
    }
    EXPECT_EQ(r->addend, c.addend);
  }
  std::vector<obk_reloc_entry*> data = read_relocs(f, obk_section_by_name(f, ".data"), syms.data());
  ASSERT_EQ(data.size(), 1u);
  EXPECT_STREQ((*data[0]->sym_ptr_ptr)->name, ".text");
  // The records are read once and kept on the section.
  EXPECT_EQ(read_relocs(f, text, syms.data())[0], relocs[0]);
}

TEST(AoutRelocs, BoundsPerSection) {
  AoutBuilder b;
  b.text.assign(0x10, 0);
  b.text_relocs.resize(3);
  byte_vector bytes = b.build();
  Opened f(bytes);
  ASSERT_TRUE(f.recognised);
  obk_section* text = obk_section_by_name(f, ".text");
  obk_section* bss = obk_section_by_name(f, ".bss");
  // Three records and the closing null make four pointers. The bss, which cannot have records,
  // still needs the one for the null.
  EXPECT_EQ(f->target->reloc_bound(f, text), static_cast<int32_t>(4 * sizeof(obk_reloc_entry*)));
  EXPECT_EQ(f->target->reloc_bound(f, bss), static_cast<int32_t>(sizeof(obk_reloc_entry*)));
  EXPECT_TRUE(read_relocs(f, bss, nullptr).empty());
  // A section that is not one of the format's three has no relocation table in the file, so the
  // question itself is invalid, unlike the bss, which has an empty answer.
  obk_section* other = obk_section_create(f, ".other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(f->target->reloc_bound(f, other), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
}

TEST(AoutRelocs, RelocationBytesBeyondTheFileAreRefusedBeforeAllocating) {
  // Both sizes are multiples of the 8-byte record, so the refusal is about the file's length and
  // not about a partial record. The first asks for 512 records, the second comes close to the
  // limit of a signed 32-bit size.
  for (uint32_t trsize : {0x1000u, 0x7ffffff8u}) {
    AoutBuilder b;
    b.text.assign(0x10, 0);
    byte_vector bytes = b.build();
    put32(bytes, AoutBuilder::kTrsize, trsize);
    Opened f(bytes);
    ASSERT_TRUE(f.recognised);
    obk_section* text = obk_section_by_name(f, ".text");
    EXPECT_EQ(f->target->reloc_bound(f, text), -1);
    EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
    // Far too small for the claimed records, so the read has to fail before it stores anything.
    obk_reloc_entry* one[2];
    EXPECT_EQ(f->target->read_relocs(f, text, one, nullptr), -1);
  }
}

// Text and data that a header claims beyond the end of the file are
// refused as truncated before any buffer is made for them: 0xf8001099
// bytes of text in a 152-byte file would otherwise be asked of the
// allocator (and fail with "memory exhausted").  A section the file holds
// still reads whole.
TEST(AoutSections, ContentsPastTheFileAreRefusedBeforeAllocating) {
  const struct {
    const char* what;
    uint16_t magic;
    uint32_t text, data;
    const char* refused;  // the section the header made too large
  } cases[] = {
      {"omagic text of 0xf8001099 bytes", 0407, 0xf8001099, 0, ".text"},
      {"qmagic text of 2 GB", 0314, 0x7fff0000, 0, ".text"},
      // The data starts at the string table's size word, 4 bytes before
      // the end.
      {"data one byte past the end", 0410, 0x74, 5, ".data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AoutBuilder b;
    b.magic = c.magic;
    b.text.assign(0x74, 0x90);  // header, text and an empty string table: 152 bytes
    byte_vector bytes = b.build();
    ASSERT_EQ(bytes.size(), 152u);
    // The sizes are patched into the finished header, so the file keeps its 152 bytes. In the
    // third case the data starts at 32 + 0x74 = 148, and 5 bytes from there end at 153.
    put32(bytes, AoutBuilder::kText, c.text);
    put32(bytes, AoutBuilder::kData, c.data);
    Opened f(bytes);
    ASSERT_TRUE(f.recognised);
    for (obk_section* s = f->sections; s != nullptr; s = s->next) {
      SCOPED_TRACE(s->name);
      // Starts as null so that the free below does nothing if a refused call leaves it alone.
      uint8_t* contents = nullptr;
      const bool ok = obk_get_full_section_contents(f, s, &contents);
      std::free(contents);
      if (std::strcmp(s->name, c.refused) == 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
      } else {
        EXPECT_TRUE(ok);
      }
    }
  }
}

TEST(AoutRelocs, ExtendedRecordsTranslate) {
  AoutBuilder b;
  b.text.assign(0x10, 0);
  b.data.assign(0x10, 0);
  b.add_symbol({"_s", 0x05, 0, 0, 0});
  byte_vector bytes = b.build();
  // Five 12-byte records in front of the symbols.
  struct Ext {
    uint32_t address, index;
    bool external;
    uint32_t type, addend;
  };
  const Ext records[] = {
      {0, 0, true, 5, 7},    // DISP32 against _s
      {4, 6, false, 2, 0x20},  // 32 against .data (at 0x10)
      {8, 0, false, 15, 3},  // BASE13: always a symbol
      {12, 0, true, 27, 0},  // no such type
      {2, 50, true, 0, 9},   // index past the symbols
  };
  // The records are encoded here because the builder's own relocations are the 8-byte kind.
  byte_vector raw;
  for (const Ext& e : records) {
    uint8_t r[12];
    aout_encode_ext_reloc({e.address, e.index, e.external, e.type, e.addend}, false, r);
    raw.insert(raw.end(), r, r + 12);
  }
  // Text relocations belong right after the 32-byte header and the 0x20 bytes of text and data.
  // Inserting 5 * 12 = 60 bytes moves the symbols and strings back, and the new a_trsize lets the
  // reader find them there.
  bytes.insert(bytes.begin() + 32 + 0x20, raw.begin(), raw.end());
  put32(bytes, AoutBuilder::kTrsize, static_cast<uint32_t>(raw.size()));
  Opened f(bytes);
  ASSERT_TRUE(f.recognised);
  // An i386 file is opened with 8-byte records, so the size has to be changed after opening and
  // before the first read of the relocations, whose count and decoding depend on it.
  aout_data(f)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
  std::vector<obk_symbol*> syms = read_symbols(f);
  ASSERT_EQ(syms.size(), 2u);
  std::vector<obk_reloc_entry*> r = read_relocs(f, obk_section_by_name(f, ".text"), syms.data());
  ASSERT_EQ(r.size(), 5u);
  EXPECT_STREQ(r[0]->howto->name, "DISP32");
  EXPECT_EQ(r[0]->sym_ptr_ptr, syms.data());
  EXPECT_EQ(r[0]->addend, 7u);
  EXPECT_STREQ((*r[1]->sym_ptr_ptr)->name, ".data");
  // The record's addend 0x20 less the 0x10 at which .data starts. Addends of records against
  // symbols are taken unchanged, as the 7 above.
  EXPECT_EQ(r[1]->addend, 0x10u);
  EXPECT_STREQ(r[2]->howto->name, "BASE13");
  EXPECT_EQ(r[2]->sym_ptr_ptr, syms.data());
  // An unknown type does not fail the read: the entry is handed out with a null howto, and its
  // user has to check for that.
  EXPECT_EQ(r[3]->howto, nullptr);
  EXPECT_STREQ((*r[4]->sym_ptr_ptr)->name, "*ABS*");
  EXPECT_EQ(r[4]->addend, 9u);
}

TEST(AoutRelocs, RecordLayoutsOfBothByteOrders) {
  aout_std_reloc_fields std_fields{0x11223344, 0x010203, true, true, false, false, false, 2};
  uint8_t rec[12];
  aout_encode_std_reloc(std_fields, true, rec);
  // The last byte packs the bits from the top in big-endian records: 0x80 for pcrel, 2 << 5 for
  // the length and 0x10 for external make 0xd0. Little-endian records pack them from the bottom:
  // 0x01, 2 << 1 and 0x08 make 0x0d. The 24-bit index changes its byte order as well.
  EXPECT_EQ(byte_vector(rec, rec + 8), (byte_vector{0x11, 0x22, 0x33, 0x44, 1, 2, 3, 0xd0}));
  aout_encode_std_reloc(std_fields, false, rec);
  EXPECT_EQ(byte_vector(rec, rec + 8), (byte_vector{0x44, 0x33, 0x22, 0x11, 3, 2, 1, 0x0d}));
  aout_std_reloc_fields back{};
  aout_decode_std_reloc(rec, false, &back);
  EXPECT_TRUE(back.pcrel && back.external && !back.baserel);
  EXPECT_EQ(back.length, 2u);
  EXPECT_EQ(back.index, 0x010203u);
  const uint8_t modes[] = {0x10, 0x20, 0x40};
  for (int i = 0; i < 3; ++i) {
    // Replaces the whole bit byte, so one mode bit is set at a time and the other two must decode
    // as false.
    rec[7] = modes[i];
    aout_decode_std_reloc(rec, false, &back);
    EXPECT_EQ(back.baserel, i == 0);
    EXPECT_EQ(back.jmptable, i == 1);
    EXPECT_EQ(back.relative, i == 2);
  }

  aout_ext_reloc_fields ext{8, 0x010203, true, 5, 0x55};
  aout_encode_ext_reloc(ext, true, rec);
  // External is the top bit here and the type sits at the bottom, 0x80 | 5 = 0x85. In the
  // little-endian record external is bit 0 and the type is shifted by three, 5 << 3 | 1 = 0x29.
  EXPECT_EQ(byte_vector(rec, rec + 12),
            (byte_vector{0, 0, 0, 8, 1, 2, 3, 0x85, 0, 0, 0, 0x55}));
  aout_encode_ext_reloc(ext, false, rec);
  EXPECT_EQ(rec[7], 0x29);
  aout_ext_reloc_fields ext_back{};
  aout_decode_ext_reloc(rec, false, &ext_back);
  EXPECT_TRUE(ext_back.external);
  EXPECT_EQ(ext_back.type, 5u);
  EXPECT_EQ(ext_back.addend, 0x55u);
}

TEST(AoutRelocs, KindsByCodeAndByName) {
  Opened f(AoutBuilder{}.build());
  ASSERT_TRUE(f.recognised);
  struct CodeCase {
    obk_reloc_code code;
    const char* standard;
    const char* extended;
  };
  const CodeCase codes[] = {
      {OBK_RELOC_32, "32", "32"},
      {OBK_RELOC_16, "16", "16"},
      {OBK_RELOC_8, "8", "8"},
      {OBK_RELOC_32_PCREL, "DISP32", "DISP32"},
      {OBK_RELOC_16_PCREL, "DISP16", "DISP16"},
      {OBK_RELOC_8_PCREL, "DISP8", "DISP8"},
      {OBK_RELOC_32_BASEREL, "BASE32", nullptr},
      {OBK_RELOC_16_BASEREL, "BASE16", nullptr},
      {OBK_RELOC_CTOR, "32", "32"},
      {OBK_RELOC_HI22, nullptr, "HI22"},
      {OBK_RELOC_32_PCREL_S2, nullptr, "WDISP30"},
      {OBK_RELOC_SPARC_GOT13, nullptr, "BASE13"},
      {OBK_RELOC_SPARC_WPLT30, nullptr, "JMP_TBL"},
      {OBK_RELOC_SPARC_REV32, nullptr, "R_SPARC_REV32"},
      {OBK_RELOC_386_GOT32, nullptr, nullptr},
  };
  for (bool extended : {false, true}) {
    // The record size is what selects between the two howto tables, so one handle can be asked for
    // both. It is set back explicitly before each group of name lookups below.
    aout_data(f)->reloc_entry_size = extended ? AOUT_EXT_RELOC_SIZE : AOUT_STD_RELOC_SIZE;
    for (const CodeCase& c : codes) {
      SCOPED_TRACE(obk_reloc_code_name(c.code));
      const char* want = extended ? c.extended : c.standard;
      const obk_reloc_howto* h = f->target->howto_for_code(f, c.code);
      if (want == nullptr) {
        EXPECT_EQ(h, nullptr);
      } else {
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->name, want);
      }
    }
  }
  aout_data(f)->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  // Comparing addresses proves that the shared table row is returned and not a copy. Names must
  // match in case too, as the lowercase lookup below shows.
  EXPECT_EQ(f->target->howto_for_name(f, "DISP32"), &aout_std_howto_table[6]);
  EXPECT_EQ(f->target->howto_for_name(f, "BASEREL"), &aout_std_howto_table[40]);
  EXPECT_EQ(f->target->howto_for_name(f, "8"), nullptr);  // row 0 is not searched
  EXPECT_EQ(f->target->howto_for_name(f, "disp32"), nullptr);
  aout_data(f)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
  EXPECT_EQ(f->target->howto_for_name(f, "WDISP22"), &aout_ext_howto_table[7]);
  EXPECT_EQ(f->target->howto_for_name(f, "R_SPARC_NONE"), &aout_ext_howto_table[24]);
  // In the extended table the row and the type can differ: R_SPARC_NONE is type 0 but sits in row
  // 24, so a type must not be taken for the row there.
  EXPECT_EQ(aout_ext_howto_table[24].type, 0u);
  // Each standard row's type is its row; empty rows have none.
  for (int i = 0; i < AOUT_STD_HOWTO_COUNT; ++i)
    if (aout_std_howto_table[i].name != nullptr) EXPECT_EQ(aout_std_howto_table[i].type, i);
    else EXPECT_EQ(aout_std_howto_table[i].type, 0xffffffffu);
}

// ---------------------------------------------------------------------------
// Nearest line from the stabs among the symbols.

struct LineCase {
  const char* section;
  uint32_t offset;
  const char* file;
  const char* function;  // null: none
  uint32_t line;
};

TEST(AoutLines, StabsAnswerFileFunctionAndLine) {
  AoutBuilder b;
  b.text.assign(0x40, 0x90);
  b.data.assign(0x10, 0);
  b.add_symbol({"/src/", N_SO, 0, 0, 0});
  b.add_symbol({"a.c", N_SO, 0, 0, 0});
  b.add_symbol({"main:F1", N_FUN, 0, 0, 0x10});
  b.add_symbol({"", N_SLINE, 0, 5, 0x14});
  b.add_symbol({"", N_SLINE, 0, 6, 0x18});
  b.add_symbol({"inc.h", N_SOL, 0, 0, 0x1a});
  b.add_symbol({"", N_SLINE, 0, 2, 0x1c});
  b.add_symbol({"foo.o", N_TEXT, 0, 0, 0x20});
  b.add_symbol({"a.c", N_SOL, 0, 0, 0x30});
  b.add_symbol({"other:F2", N_FUN, 0, 0, 0x30});
  b.add_symbol({"", N_SLINE, 0, 9, 0x30});
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  std::vector<obk_symbol*> syms = read_symbols(f);
  const LineCase cases[] = {
      {".text", 0x16, "/src/a.c", "_main", 5},
      {".text", 0x18, "/src/a.c", "_main", 6},
      {".text", 0x1d, "/src/inc.h", "_main", 2},
      // An object file's name between the answer and the offset drops it.
      {".text", 0x24, "/src/a.c", nullptr, 0},
      {".text", 0x34, "/src/a.c", "_other", 9},
      {".text", 0x08, "/src/a.c", nullptr, 0},
      // Outside the text the walk ends at the directory and file pair.
      {".data", 0x16, "/src/a.c", nullptr, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.offset);
    const char* file = nullptr;
    const char* function = nullptr;
    // Starting from 99 shows that a line of 0 was written by the call and not left from before.
    uint32_t line = 99, discriminator = 99;
    ASSERT_TRUE(f->target->find_nearest_line(f, syms.data(), obk_section_by_name(f, c.section),
                                             c.offset, &file, &function, &line,
                                             &discriminator));
    EXPECT_STREQ(file, c.file);
    if (c.function == nullptr) EXPECT_EQ(function, nullptr);
    else EXPECT_STREQ(function, c.function);
    EXPECT_EQ(line, c.line);
  }
}

TEST(AoutLines, AbsoluteNamesAndFilesWithoutStabs) {
  AoutBuilder b;
  b.text.assign(0x10, 0);
  b.add_symbol({"/abs/b.c", N_SO, 0, 0, 0});
  b.add_symbol({"f:F1", N_FUN, 0, 0, 0});
  b.add_symbol({"", N_SLINE, 0, 3, 0});
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  std::vector<obk_symbol*> syms = read_symbols(f);
  const char* file;
  const char* function;
  uint32_t line;
  obk_section* text = obk_section_by_name(f, ".text");
  // The discriminator is optional and may be null. File, function and line start uninitialised
  // here, so the call must set all three.
  ASSERT_TRUE(f->target->find_nearest_line(f, syms.data(), text, 4, &file, &function, &line,
                                           nullptr));
  EXPECT_STREQ(file, "/abs/b.c");
  EXPECT_STREQ(function, "_f");
  EXPECT_EQ(line, 3u);
  obk_symbol* none[1] = {nullptr};
  ASSERT_TRUE(f->target->find_nearest_line(f, none, text, 4, &file, &function, &line, nullptr));
  EXPECT_STREQ(file, "test.out");
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 0u);
}

}  // namespace

namespace {

TEST(AoutRelocs, SixtyFourBitKindsAreNotAppliedByThe32BitArithmetic) {
  // Length 3 names the "64" row; applying it is refused, the contents stay.
  AoutBuilder b;
  b.text.assign(0x10, 0xaa);
  b.add_symbol({"_s", 0x05, 0, 0, 4});
  // Address 0, symbol 0, length 3, not pcrel, external. Length 3 with no mode bit selects row 3.
  b.text_relocs.push_back({0, 0, 3, false, true});
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  std::vector<obk_symbol*> syms = read_symbols(f);
  obk_section* text = obk_section_by_name(f, ".text");
  std::vector<obk_reloc_entry*> r = read_relocs(f, text, syms.data());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_STREQ(r[0]->howto->name, "64");
  // Filled like the section itself, so that even a partial store before the refusal would show in
  // the comparison at the end.
  std::vector<uint8_t> contents(0x10, 0xaa);
  char* message = nullptr;
  EXPECT_EQ(obk_apply_reloc_to_data(f, r[0], contents.data(), text, nullptr, &message),
            obk_reloc_notsupported);
  EXPECT_EQ(obk_store_reloc_in_place(f, r[0], contents.data(), 0, text, &message),
            obk_reloc_notsupported);
  EXPECT_EQ(contents, std::vector<uint8_t>(0x10, 0xaa));
}

}  // namespace

namespace {

TEST(AoutVectors, HeadersAndPlaceInTheList) {
  struct {
    const obk_target* vec;
    const char* name;
    obk_flavour flavour;
    uint32_t object_flags, section_flags;
    uint8_t leading, namelen;
    int list_index;
    int header_bytes;
    bool archives;
  } cases[] = {
      {&msdos_vec, "msdos", obk_target_msdos_flavour, 0x2, 0x133, 0, 16, 1, 0, false},
      {&i386_aout_vec, "a.out-i386", obk_target_aout_flavour, 0x1ff, 0x137, '_', 15, 2, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.vec->name, c.name);
    EXPECT_EQ(c.vec->flavour, c.flavour);
    EXPECT_EQ(c.vec->byteorder, OBK_ENDIAN_LITTLE);
    EXPECT_EQ(c.vec->header_byteorder, OBK_ENDIAN_LITTLE);
    EXPECT_EQ(c.vec->object_flags, c.object_flags);
    EXPECT_EQ(c.vec->section_flags, c.section_flags);
    EXPECT_EQ(c.vec->symbol_leading_char, c.leading);
    EXPECT_EQ(c.vec->ar_pad_char, ' ');
    EXPECT_EQ(c.vec->ar_max_namelen, c.namelen);
    EXPECT_EQ(c.vec->match_priority, 0);
    EXPECT_EQ(obk_target_list[c.list_index], c.vec);
    // Called with null for both arguments, so neither vector's answer may depend on a handle or on
    // link information.
    EXPECT_EQ(c.vec->sizeof_headers(nullptr, nullptr), c.header_bytes);
    // The function is compared first and the result with the flag, so the MS-DOS vector is checked
    // for not having the archive functions, just as the a.out one is for having them.
    EXPECT_EQ(c.vec->check_format[obk_archive] == obk_plain_archive_check, c.archives);
    EXPECT_EQ(c.vec->write_symbol_map == _obk_write_bsd_symbol_map, c.archives);
  }
}

TEST(AoutRelocs, ConstructorSectionsHandOutTheirChain) {
  Opened f(AoutBuilder{}.build());
  ASSERT_TRUE(f.recognised);
  obk_section* ctors = obk_section_create(f, ".ctors");
  ASSERT_NE(ctors, nullptr);
  // This flag turns the reader away from the file: the entries come from the chain in memory, and
  // their number from reloc_count, which must agree with the chain's length.
  ctors->flags |= OBK_SEC_CONSTRUCTOR;
  aout_reloc_chain second{{nullptr, 4, 0, nullptr}, nullptr};
  aout_reloc_chain first{{nullptr, 0, 0, nullptr}, &second};
  ctors->constructor_chain = &first;
  ctors->reloc_count = 2;
  EXPECT_EQ(f->target->reloc_bound(f, ctors), static_cast<int32_t>(3 * sizeof(obk_reloc_entry*)));
  obk_reloc_entry* r[3];
  ASSERT_EQ(f->target->read_relocs(f, ctors, r, nullptr), 2);
  EXPECT_EQ(r[0], &first.relent);
  EXPECT_EQ(r[1], &second.relent);
  EXPECT_EQ(r[2], nullptr);
  // One more for the null makes 0x20000000 pointers. At 8 bytes each that is 2^32, which the
  // signed 32-bit result cannot hold, and -1 with TOO_BIG comes back instead of a wrapped size.
  ctors->reloc_count = 0x1fffffff;  // more than a bound can count
  EXPECT_EQ(f->target->reloc_bound(f, ctors), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TOO_BIG);
  // The chain lives on the stack and is destroyed before the handle, which was made first, so it
  // is unhooked here to leave no dangling pointer when the handle closes.
  ctors->constructor_chain = nullptr;
  ctors->reloc_count = 0;
}

TEST(AoutVectors, QmagicSubformatIsCopiedBetweenAoutHandles) {
  AoutBuilder b;
  b.magic = 0314;
  Opened in(b.build());
  ASSERT_TRUE(in.recognised);
  EXPECT_EQ(aout_data(in)->subformat, aout_subformat::qmagic);
  Output out("a.out-i386");
  Output mz("msdos");
  obk_section* osec = out.section(".text", kText, 0);
  // The output starts as plain and learns the sub-format from this copy, which has to come before
  // it is laid out for the magic to count.
  ASSERT_TRUE(in->target->copy_private_section_data(in, in->sections, out.h, osec));
  EXPECT_EQ(aout_data(out.h)->subformat, aout_subformat::qmagic);
  // An MZ handle shares the record but is no a.out: nothing is copied.
  ASSERT_TRUE(in->target->copy_private_section_data(in, in->sections, mz.h, nullptr));
  EXPECT_EQ(aout_data(mz.h)->subformat, aout_subformat::plain);
}

}  // namespace
