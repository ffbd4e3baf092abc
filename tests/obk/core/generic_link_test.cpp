// The generic final link and what surrounds it: output symbols and the
// strip and discard modes, link orders (input sections, fills, emitted
// relocations), relocatable links, the already-linked table, common and
// start/stop symbols, symbols of removed sections and the small checks.  The inputs are the 16-bit objects of the obk-link tests.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "debug_test_util.h"
#include "link_recording.h"
#include "obk/i386/elf32_i386.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"
#include "test_support.h"
#include "tests/common/written.h"

using debugtest::Object;
using fixture::byte_vector;

namespace {

std::string link_fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/link/" + name;
}

using link_recording::recording;
std::vector<std::string>& calls() { return link_recording::link_calls(); }

// What the output sections receive.
std::map<const obk_section*, byte_vector>& written() {
  static std::map<const obk_section*, byte_vector> w;
  return w;
}

bool capture_contents(obk_handle*, obk_section* s, const void* data, int64_t offset,
                      uint32_t count) {
  byte_vector& v = written()[s];
  const size_t end = static_cast<size_t>(offset) + count;
  if (v.size() < end) v.resize(end);
  std::memcpy(v.data() + offset, data, count);
  return true;
}

// The raw binary vector whose section writes are kept in memory and which
// knows the i386 relocation kinds, for emitted relocations.
struct CaptureVector {
  obk_target vec = binary_vec;
  CaptureVector() {
    vec.name = "binary-capture";
    // Fields the link writes itself are little-endian, as i386 ones are.
    vec.byteorder = OBK_ENDIAN_LITTLE;
    vec.data_put_16 = obk_put_le16;
    vec.data_put_32 = obk_put_le32;
    vec.data_get_16 = obk_get_le16;
    vec.data_get_32 = obk_get_le32;
    vec.set_section_contents = capture_contents;
    vec.howto_for_code = elf_i386_howto_for_code;
  }
};

constexpr uint32_t kCode =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS;
constexpr uint32_t kData = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;

// An output handle linked from main16.o and puts16.o through the generic
// link hash table; output sections and link orders are made by the test.
struct GenericLink {
  test_common::Scratch dir;
  CaptureVector capture;
  Object main{link_fixture("main16.o")};
  Object puts{link_fixture("puts16.o")};
  test_common::Written out{dir.path("out"), "binary", &capture.vec};
  obk_link_info info{};
  std::map<obk_section*, uint32_t> fill_to;

  explicit GenericLink(int kind = OBK_LINK_EXECUTABLE) {
    calls().clear();
    written().clear();
    EXPECT_NE(out.h, nullptr);
    obk_default_set_arch_and_mach(out, obk_arch_i386, 0);
    info.output_kind = kind;
    info.callbacks = &recording;
    info.output_bfd = out;
    info.discard = OBK_DISCARD_NONE;
    info.hash = _obk_plain_link_table_create(out);
    info.input_bfds = main.h;
    main.h->link.next = puts.h;
    puts.h->link.next = nullptr;
    EXPECT_TRUE(_obk_plain_link_add_symbols(main.h, &info));
    EXPECT_TRUE(_obk_plain_link_add_symbols(puts.h, &info));
  }
  ~GenericLink() { main.h->link.next = nullptr; }
  obk_section* output(const char* name, uint32_t flags) {
    obk_section* s = obk_section_create_with_flags(out, name, flags);
    s->output_section = s;
    return s;
  }
  // Places an input section at the end of an output section, with its
  // input-section link order.
  void map(obk_section* o, obk_handle* h, const char* name) {
    obk_section* s = obk_section_by_name(h, name);
    ASSERT_NE(s, nullptr) << name;
    const uint32_t a = 1u << s->alignment_power;
    const uint32_t at = (o->size + a - 1) & ~(a - 1);
    s->output_section = o;
    s->output_offset = at;
    o->size = at + s->size;
    obk_link_order* p = obk_new_link_order(out, o);
    p->type = obk_indirect_link_order;
    p->offset = at;
    p->size = s->size;
    p->u.indirect.section = s;
  }
  // An output .text at the address, holding the code of both objects.
  obk_section* both_texts(uint32_t vma) {
    obk_section* text = output(".text", kCode);
    map(text, main.h, ".text");
    map(text, puts.h, ".text");  // at 0x18
    text->vma = vma;
    return text;
  }
  std::map<std::string, obk_symbol*> output_symbols() const {
    std::map<std::string, obk_symbol*> m;
    for (uint32_t i = 0; i < out->symcount; ++i) m[out->outsymbols[i]->name] = out->outsymbols[i];
    return m;
  }
};

// A relocatable link keeps the relocations of every input section, in
// output order and moved by the section's place, plus those its link
// orders ask for, in arrays of exactly that size.
TEST(GenericFinalLink, RelocatableLinkKeepsEveryRelocation) {
  GenericLink l(OBK_LINK_RELOCATABLE);
  obk_section* text = l.both_texts(0);
  obk_section* rodata = l.output(".rodata", kData | OBK_SEC_READONLY);
  obk_section* data = l.output(".data", kData);
  l.map(rodata, l.main.h, ".rodata");
  l.map(data, l.main.h, ".data");
  // Two more words in .data: a 16-bit relocation against start with
  // addend 5 (written into the field, R_386_16 being in place), and one
  // against the .text section.
  obk_link_order_reloc by_symbol{OBK_RELOC_16, {}, 5};
  by_symbol.u.name = "start";
  obk_link_order_reloc by_section{OBK_RELOC_16, {}, 0};
  by_section.u.section = text;
  for (auto [order_kind, details] :
       {std::pair{obk_symbol_reloc_link_order, &by_symbol},
        std::pair{obk_section_reloc_link_order, &by_section}}) {
    obk_link_order* p = obk_new_link_order(l.out, data);
    p->type = order_kind;
    p->offset = data->size;
    p->size = 2;
    p->u.reloc.p = details;
    data->size += 2;
  }

  ASSERT_TRUE(_obk_plain_final_link(l.out, &l.info));
  // .text: main16's seven, then puts16's jump to put_string (at 0xa in its
  // section) moved to 0x18 + 0xa.
  ASSERT_EQ(text->reloc_count, 8u);
  EXPECT_NE(text->flags & OBK_SEC_RELOC, 0u);
  EXPECT_EQ(text->orelocation[0]->address, 1u);
  EXPECT_EQ(text->orelocation[6]->address, 0x15u);
  EXPECT_EQ(text->orelocation[7]->address, 0x22u);
  EXPECT_STREQ((*text->orelocation[7]->sym_ptr_ptr)->name, "put_string");
  EXPECT_EQ(rodata->reloc_count, 0u);
  EXPECT_EQ(rodata->orelocation, nullptr);
  // .data: main16's two, then the two of the link orders.
  ASSERT_EQ(data->reloc_count, 4u);
  EXPECT_EQ(data->orelocation[2]->address, 4u);
  EXPECT_EQ(data->orelocation[2]->addend, 0u);
  EXPECT_STREQ((*data->orelocation[2]->sym_ptr_ptr)->name, "start");
  EXPECT_EQ(*data->orelocation[3]->sym_ptr_ptr, text->symbol);
  const byte_vector& d = written()[data];
  ASSERT_GE(d.size(), 6u);
  EXPECT_EQ(d[4], 5);
  EXPECT_EQ(d[5], 0);

  // Undefined and common symbols stay so in a relocatable output.
  auto symbols = l.output_symbols();
  ASSERT_TRUE(symbols.count("counter"));
  EXPECT_NE(symbols["counter"]->section->flags & OBK_SEC_COMMON, 0u);
  EXPECT_EQ(symbols["counter"]->value, 2u);
  ASSERT_TRUE(symbols.count("lib_value"));
  EXPECT_TRUE(obk_is_und_section(symbols["lib_value"]->section));
  EXPECT_TRUE(calls().empty());
}

TEST(GenericFinalLink, RelocationLinkOrdersNeedAKindAndAWrittenSymbol) {
  struct Case {
    obk_reloc_code code;
    const char* name;
    const char* call;
    const char* message;
  } cases[] = {
      {OBK_RELOC_16, "nowhere", "unattached nowhere", ""},
      // No i386 kind: the lookup's own report.
      {OBK_RELOC_SPARC_WDISP22, "start", nullptr, "out: unsupported relocation type: 0x15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenericLink l(OBK_LINK_RELOCATABLE);
    test_common::LibraryMessages messages;
    obk_section* data = l.output(".data", kData);
    obk_reloc_entry* slot[1];
    data->orelocation = slot;
    obk_link_order_reloc details{c.code, {}, 0};
    details.u.name = c.name;
    obk_link_order order{};
    order.type = obk_symbol_reloc_link_order;
    order.u.reloc.p = &details;
    obk_set_error(OBK_ERR_NONE);
    EXPECT_FALSE(_obk_generic_reloc_link_order(l.out, &l.info, data, &order));
    EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
    EXPECT_EQ(calls(), c.call != nullptr ? std::vector<std::string>{c.call}
                                         : std::vector<std::string>{});
    const std::string all = messages.all();
    EXPECT_EQ(all.substr(all.size() - std::min(all.size(), std::strlen(c.message))), c.message);
  }
}

// A relocatable link whose output section was made without room for
// relocations cannot take an input section that has some.
TEST(GenericFinalLink, MixedFormatRelocatableLinkIsRefused) {
  GenericLink l(OBK_LINK_RELOCATABLE);
  test_common::LibraryMessages messages;
  obk_section* text = l.output(".text", kCode);
  l.map(text, l.main.h, ".text");
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(_obk_indirect_link_order(l.out, &l.info, text, obk_first_link_order(text), false));
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  EXPECT_EQ(messages.all(),
            "attempt to do relocatable link with elf32-i386 input and binary-capture output\n");
}

// Which symbols of an input go to the output under each strip and discard
// mode.  Every symbol here is made for the test on puts16.o, in its .text
// (or a section marked mergeable).
TEST(GenericFinalLink, StripAndDiscardModesChooseTheOutputSymbols) {
  struct Case {
    int strip, discard;
    bool relocatable;
    const char* kept;  // sorted names, space-separated
  } cases[] = {
      {OBK_STRIP_NONE, OBK_DISCARD_NONE, false, ".Llabel .Lmerged ctor debug local merged now"},
      {OBK_STRIP_NONE, OBK_DISCARD_L, false, "ctor debug local merged now"},
      {OBK_STRIP_NONE, OBK_DISCARD_ALL, false, "ctor debug now"},
      // Local labels of mergeable sections go, others stay; a relocatable
      // link keeps them all.
      {OBK_STRIP_NONE, OBK_DISCARD_SEC_MERGE, false, ".Llabel ctor debug local merged now"},
      {OBK_STRIP_NONE, OBK_DISCARD_SEC_MERGE, true,
       ".Llabel .Lmerged ctor debug local merged now"},
      {OBK_STRIP_DEBUGGER, OBK_DISCARD_NONE, false, ".Llabel .Lmerged ctor local merged now"},
      // Keep-listed with an empty keep table: nothing at all.
      {OBK_STRIP_SOME, OBK_DISCARD_NONE, false, ""},
      {OBK_STRIP_ALL, OBK_DISCARD_NONE, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    GenericLink l(c.relocatable ? OBK_LINK_RELOCATABLE : OBK_LINK_EXECUTABLE);
    obk_handle* in = l.puts.h;
    obk_section* text = obk_section_by_name(in, ".text");
    obk_section* merge = obk_section_create_with_flags(in, ".rodata.str", kData | OBK_SEC_MERGE);
    obk_section* out_text = l.output(".text", kCode);
    text->output_section = merge->output_section = out_text;
    struct Made {
      const char* name;
      uint32_t flags;
      obk_section* section;
    } made[] = {
        {"local", OBK_SYM_LOCAL, text},
        {".Llabel", OBK_SYM_LOCAL, text},
        {"merged", OBK_SYM_LOCAL, merge},
        {".Lmerged", OBK_SYM_LOCAL, merge},
        {"debug", OBK_SYM_LOCAL | OBK_SYM_DEBUGGING, text},
        {"ctor", OBK_SYM_CONSTRUCTOR, obk_abs_section()},
        {"now", OBK_SYM_GLOBAL | OBK_SYM_NOT_AT_END, text},  // stands among its input's
        {"later", OBK_SYM_GLOBAL, text},                     // written from the table
        {"warned", OBK_SYM_LOCAL | OBK_SYM_WARNING, text},
    };
    std::vector<obk_symbol*> symbols;
    for (const Made& m : made) {
      obk_symbol* s = obk_make_empty_symbol(in);
      s->name = m.name;
      s->flags = m.flags;
      s->section = m.section;
      symbols.push_back(s);
    }
    symbols.push_back(nullptr);
    in->outsymbols = symbols.data();
    in->symcount = static_cast<uint32_t>(symbols.size() - 1);
    obk_hash_table keep{};
    ASSERT_TRUE(obk_hash_table_init(&keep, obk_hash_new_entry, sizeof(obk_hash_entry)));
    l.info.keep_hash = &keep;
    l.info.strip = c.strip;
    l.info.discard = c.discard;
    uint32_t capacity = 0;
    l.out->symcount = 0;
    ASSERT_TRUE(_obk_generic_link_output_symbols(l.out, in, &l.info, &capacity));
    std::set<std::string> names;
    for (uint32_t i = 0; i < l.out->symcount; ++i) names.insert(l.out->outsymbols[i]->name);
    std::string got;
    for (const std::string& n : names) got += (got.empty() ? "" : " ") + n;
    EXPECT_EQ(got, c.kept);
    obk_hash_table_free(&keep);
    in->outsymbols = nullptr;
    in->symcount = 0;
  }
}

// A defined symbol with none of the binding flags (an ELF binding that the
// reader could not name) comes only from a damaged input: the link fails
// naming the input and the symbol, unless a plugin input brought it.
TEST(GenericFinalLink, SymbolOfUnknownBindingFailsTheLink) {
  for (bool plugin : {false, true}) {
    SCOPED_TRACE(plugin);
    GenericLink l;
    test_common::LibraryMessages messages;
    obk_handle* in = l.puts.h;
    obk_section* text = obk_section_by_name(in, ".text");
    text->output_section = l.output(".text", kCode);
    obk_symbol* odd = obk_make_empty_symbol(in);
    odd->name = "odd";
    odd->flags = 0;
    odd->section = text;
    obk_symbol* symbols[] = {odd, nullptr};
    in->outsymbols = symbols;
    in->symcount = 1;
    if (plugin) in->file_flags |= OBK_FILE_PLUGIN;
    uint32_t capacity = 0;
    l.out->symcount = 0;
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(_obk_generic_link_output_symbols(l.out, in, &l.info, &capacity), plugin);
    EXPECT_EQ(l.out->symcount, 0u);
    EXPECT_EQ(obk_current_error(), plugin ? OBK_ERR_NONE : OBK_ERR_BAD_VALUE);
    EXPECT_EQ(messages.all(),
              plugin ? "" : link_fixture("puts16.o") + ": symbol `odd' has an unknown binding\n");
    in->file_flags &= ~OBK_FILE_PLUGIN;
    in->outsymbols = nullptr;
    in->symcount = 0;
  }
}

// A symbol of an input section whose output section is no longer in the
// output is not output; its entry's final value comes from the table.
TEST(GenericFinalLink, SymbolsOfRemovedSectionsAndGlobalsFromTheTable) {
  GenericLink l;
  obk_section* text = l.both_texts(0x100);
  obk_section* gone = l.output(".gone", kData);
  l.map(gone, l.main.h, ".rodata");
  // Unlink .gone from the output's list.
  text->next = nullptr;
  l.out->section_last = text;
  struct Relink {
    obk_handle* out;
    obk_section *text, *gone;
    ~Relink() {
      text->next = gone;
      out->section_last = gone;
    }
  } relink{l.out, text, gone};
  uint32_t capacity = 0;
  ASSERT_TRUE(_obk_generic_link_output_symbols(l.out, l.main.h, &l.info, &capacity));
  std::set<std::string> locals;
  for (uint32_t i = 0; i < l.out->symcount; ++i) locals.insert(l.out->outsymbols[i]->name);
  EXPECT_EQ(locals.count("greeting"), 0u);  // in main16's .rodata
  EXPECT_EQ(locals.count("start"), 0u);     // a global: from the table, below

  obk_generic_write_global_data wg{&l.info, l.out, &capacity};
  obk_link_hash_traverse(l.info.hash, _obk_generic_link_write_global_symbol, &wg);
  ASSERT_TRUE(_obk_add_output_symbol(l.out, &capacity, nullptr));
  auto symbols = l.output_symbols();
  ASSERT_TRUE(symbols.count("put_string"));
  EXPECT_EQ(symbols["put_string"]->section, obk_section_by_name(l.puts.h, ".text"));
  EXPECT_NE(symbols["put_string"]->flags & OBK_SYM_GLOBAL, 0u);
  EXPECT_EQ(l.out->outsymbols[l.out->symcount], nullptr);  // the closing null
}

TEST(GenericFinalLink, OutputSymbolArrayGrowsFrom124ByDoubling) {
  GenericLink l;
  uint32_t capacity = 0;
  obk_symbol s{};
  s.name = "x";
  for (int i = 0; i < 125; ++i) ASSERT_TRUE(_obk_add_output_symbol(l.out, &capacity, &s));
  EXPECT_EQ(capacity, 248u);
  EXPECT_EQ(l.out->symcount, 125u);
  ASSERT_TRUE(_obk_add_output_symbol(l.out, &capacity, nullptr));
  EXPECT_EQ(l.out->symcount, 125u);  // the null is not counted
  EXPECT_EQ(l.out->outsymbols[125], nullptr);
}

TEST(GenericFinalLink, SymbolFromEachKindOfEntry) {
  GenericLink l;
  obk_section* text = obk_section_by_name(l.main.h, ".text");
  obk_section* common = obk_section_create_with_flags(l.main.h, ".comm", OBK_SEC_COMMON);
  obk_link_common_record record{2, common};
  struct Case {
    obk_link_hash_type type;
    obk_section* given;  // the symbol's section before
    obk_section* section;
    uint32_t value;
    uint32_t flags;
  } cases[] = {
      {obk_link_hash_new, nullptr, obk_abs_section(), 0, OBK_SYM_CONSTRUCTOR},
      {obk_link_hash_undefined, text, obk_und_section(), 0, 0},
      {obk_link_hash_undefweak, text, obk_und_section(), 0, OBK_SYM_WEAK},
      {obk_link_hash_defined, nullptr, text, 0x10, 0},
      {obk_link_hash_defweak, nullptr, text, 0x10, OBK_SYM_WEAK},
      {obk_link_hash_common, obk_und_section(), obk_com_section(), 6, 0},
      {obk_link_hash_common, common, common, 6, 0},  // already in a common section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    obk_link_hash_entry h{};
    h.type = c.type;
    if (c.type == obk_link_hash_common) {
      h.u.c.p = &record;
      h.u.c.size = 6;
    } else if (c.type == obk_link_hash_defined || c.type == obk_link_hash_defweak) {
      h.u.def.section = text;
      h.u.def.value = 0x10;
    }
    obk_symbol s{};
    s.section = c.given;
    s.value = 99;
    set_symbol_from_hash(&s, &h);
    EXPECT_EQ(s.section, c.section);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.flags, c.flags);
  }
}

TEST(GenericFinalLink, FillsRepeatTheirPattern) {
  struct Case {
    byte_vector pattern;
    uint32_t size;
    uint32_t section_flags;
    byte_vector expected;
  } cases[] = {
      {{0xab, 0xcd, 0xef, 0x01}, 10, kData,
       {0xab, 0xcd, 0xef, 0x01, 0xab, 0xcd, 0xef, 0x01, 0xab, 0xcd}},
      {{0x90}, 5, kData, {0x90, 0x90, 0x90, 0x90, 0x90}},
      {{1, 2, 3, 4, 5, 6}, 4, kData, {1, 2, 3, 4}},
      // No pattern: the architecture's filler, a no-op in code.
      {{}, 1, kCode, {0x90}},
      {{}, 3, kData, {0, 0, 0}},
      {{7}, 0, kData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    GenericLink l;
    obk_section* o = l.output(".fill", c.section_flags);
    o->size = 2 + c.size;
    byte_vector pattern = c.pattern;
    obk_link_order order{};
    order.type = obk_data_link_order;
    order.offset = 2;
    order.size = c.size;
    order.u.data.contents = pattern.data();
    order.u.data.size = static_cast<uint32_t>(pattern.size());
    ASSERT_TRUE(_obk_default_link_order(l.out, &l.info, o, &order));
    byte_vector expected = c.expected;
    if (!expected.empty()) expected.insert(expected.begin(), 2, 0);
    EXPECT_EQ(written()[o], expected);
  }
}

// Link-once sections: the first of a name is kept, a later one discarded,
// with the message its duplicate mode asks for.
TEST(GenericFinalLink, DuplicateLinkOnceSections) {
  struct Case {
    uint32_t mode;
    uint32_t first_size, second_size;
    bool same_file;  // the contents compared are then equal
    bool plugin_kept;
    const char* message;
  } cases[] = {
      {OBK_SEC_LINK_DUPLICATES_DISCARD, 8, 12, false, false, nullptr},
      {OBK_SEC_LINK_DUPLICATES_ONE_ONLY, 8, 8, true, false,
       "puts16.o: ignoring duplicate section `.once'\n"},
      {OBK_SEC_LINK_DUPLICATES_SAME_SIZE, 8, 12, false, false,
       "puts16.o: duplicate section `.once' has different size\n"},
      {OBK_SEC_LINK_DUPLICATES_SAME_SIZE, 8, 8, false, false, nullptr},
      {OBK_SEC_LINK_DUPLICATES_SAME_SIZE, 8, 12, false, true, nullptr},
      {OBK_SEC_LINK_DUPLICATES_SAME_CONTENTS, 8, 12, false, false,
       "puts16.o: duplicate section `.once' has different size\n"},
      // Both read from the start of their files: the object headers differ
      // in their 40th byte on (the section-header offset).
      {OBK_SEC_LINK_DUPLICATES_SAME_CONTENTS, 48, 48, false, false,
       "puts16.o: duplicate section `.once' has different contents\n"},
      {OBK_SEC_LINK_DUPLICATES_SAME_CONTENTS, 48, 48, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "no message");
    GenericLink l;
    Object other{link_fixture("puts16.o")};
    obk_handle* first_owner = l.main.h;
    obk_handle* second_owner = c.same_file ? other.h : l.puts.h;
    if (c.same_file) first_owner = l.puts.h;
    const uint32_t flags = kData | OBK_SEC_LINK_ONCE | c.mode;
    obk_section* first = obk_section_create_with_flags(first_owner, ".once", flags);
    obk_section* second = obk_section_create_with_flags(second_owner, ".once", flags);
    first->size = c.first_size;
    second->size = c.second_size;
    if (c.plugin_kept) first_owner->file_flags |= OBK_FILE_PLUGIN;
    ASSERT_TRUE(_obk_already_linked_init());
    EXPECT_FALSE(_obk_plain_section_already_linked(first_owner, first, &l.info));
    EXPECT_TRUE(_obk_plain_section_already_linked(second_owner, second, &l.info));
    EXPECT_EQ(second->kept_section, first);
    EXPECT_TRUE(obk_is_abs_section(second->output_section));
    EXPECT_EQ(calls(), c.message != nullptr ? std::vector<std::string>{c.message}
                                            : std::vector<std::string>{});
    first_owner->file_flags &= ~OBK_FILE_PLUGIN;
    _obk_already_linked_free();
  }
}

TEST(GenericFinalLink, OnlyLinkOnceSectionsAreLinkedOnce) {
  GenericLink l;
  ASSERT_TRUE(_obk_already_linked_init());
  obk_section* plain = obk_section_create_with_flags(l.main.h, ".plain", kData);
  obk_section* group =
      obk_section_create_with_flags(l.main.h, ".grp", OBK_SEC_GROUP | OBK_SEC_LINK_ONCE);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(_obk_plain_section_already_linked(l.main.h, plain, &l.info));
    EXPECT_FALSE(_obk_plain_section_already_linked(l.main.h, group, &l.info));
  }
  // A plugin placeholder gives way to the optimised object's section.
  obk_section* placeholder =
      obk_section_create_with_flags(l.main.h, ".lto", kData | OBK_SEC_LINK_ONCE);
  obk_section* real = obk_section_create_with_flags(l.puts.h, ".lto", kData | OBK_SEC_LINK_ONCE);
  l.main.h->file_flags |= OBK_FILE_PLUGIN;
  l.puts.h->lto_output = 1;
  EXPECT_FALSE(_obk_plain_section_already_linked(l.main.h, placeholder, &l.info));
  EXPECT_FALSE(_obk_plain_section_already_linked(l.puts.h, real, &l.info));
  EXPECT_EQ(_obk_already_linked_lookup(".lto")->entry->sec, real);
  // Only the link-once name has an entry.
  std::vector<std::string> names;
  _obk_already_linked_traverse(
      [](obk_section_already_linked_hash_entry* e, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(e->root.string);
        return true;
      },
      &names);
  EXPECT_EQ(names, std::vector<std::string>{".lto"});
  l.main.h->file_flags &= ~OBK_FILE_PLUGIN;
  l.puts.h->lto_output = 0;
  _obk_already_linked_free();
}

// A relocation against a symbol of a discarded section leaves a cleared
// field, in a final link as well.
TEST(GenericFinalLink, RelocationAgainstADiscardedSectionIsCleared) {
  GenericLink l;
  l.both_texts(0x100);
  obk_section* data = l.output(".data", kData);
  l.map(data, l.main.h, ".data");
  data->vma = 0x200;
  // main16's .rodata is dropped: the table's second word refers to it.
  obk_section_by_name(l.main.h, ".rodata")->output_section = obk_abs_section();
  ASSERT_TRUE(_obk_plain_final_link(l.out, &l.info));
  // table: start (0x100), then the cleared word.
  EXPECT_EQ(written()[data], (byte_vector{0x00, 0x01, 0x00, 0x00}));
}

// A common symbol of size 6 and alignment 2^3 in a section of 5 bytes:
// the section grows to 8, the symbol lands at 8, the size becomes 14.
TEST(GenericFinalLink, CommonSymbolsAreDefinedAtTheirAlignment) {
  GenericLink l;
  // The section the link made for main16's common symbol.
  obk_section* bss = obk_section_by_name(l.main.h, "COMMON");
  ASSERT_NE(bss, nullptr);
  bss->flags = OBK_SEC_ALLOC | OBK_SEC_COMMON | OBK_SEC_HAS_CONTENTS;
  bss->size = 5;
  bss->alignment_power = 1;
  obk_link_hash_entry* h = obk_link_hash_lookup(l.info.hash, "counter", false, false, false);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->type, obk_link_hash_common);
  h->u.c.size = 6;
  h->u.c.p->alignment_power = 3;
  h->u.c.p->section = bss;
  EXPECT_TRUE(obk_plain_define_common(l.out, &l.info, h));
  EXPECT_EQ(h->type, obk_link_hash_defined);
  EXPECT_EQ(h->u.def.section, bss);
  EXPECT_EQ(h->u.def.value, 8u);
  EXPECT_EQ(bss->size, 14u);
  EXPECT_EQ(bss->alignment_power, 3u);
  EXPECT_EQ(bss->flags, OBK_SEC_ALLOC);
}

TEST(GenericFinalLink, StartAndStopSymbolsDefineOnlyReferences) {
  GenericLink l;
  obk_section* o = l.output("my_section", kData);
  obk_link_hash_entry* h = obk_plain_define_start_stop(&l.info, "lib_value", o);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, obk_link_hash_defined);
  EXPECT_EQ(h->u.def.section, o);
  EXPECT_EQ(h->u.def.value, 0u);
  EXPECT_EQ(obk_plain_define_start_stop(&l.info, "start", o), nullptr);  // defined
  EXPECT_EQ(obk_plain_define_start_stop(&l.info, "__start_none", o), nullptr);  // absent
}

// Symbols of an output section that was removed go to a nearby kept one.
TEST(GenericFinalLink, SymbolsOfRemovedSectionsMoveNearby) {
  struct Case {
    const char* removed;
    uint32_t value;        // of the symbol in the removed section
    const char* expected;  // the section it moves to
    uint32_t moved;        // its value there
  } cases[] = {
      // .rodata between .text and .data: .data differs from it in being
      // writable, so the symbol goes back to .text.
      {".rodata", 4, ".text", 0x204 - 0x100},
      // .data between .rodata and .bss: .bss is not loaded, .rodata is.
      {".data", 4, ".rodata", 0x304 - 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    GenericLink l;
    struct Made {
      const char* name;
      uint32_t flags, vma;
    } made[] = {{".text", kCode, 0x100},
                {".rodata", kData | OBK_SEC_READONLY, 0x200},
                {".data", kData, 0x300},
                {".bss", OBK_SEC_ALLOC, 0x400}};
    std::map<std::string, obk_section*> out;
    for (const Made& m : made) {
      out[m.name] = l.output(m.name, m.flags);
      out[m.name]->vma = m.vma;
    }
    obk_section* removed = out[c.removed];
    obk_section* input = obk_section_create_with_flags(l.main.h, ".in", kData);
    input->output_section = removed;
    input->output_offset = 0;
    removed->flags |= OBK_SEC_EXCLUDE;
    removed->prev->next = removed->next;
    removed->next->prev = removed->prev;
    obk_link_hash_entry* h = obk_link_hash_lookup(l.info.hash, "start", false, false, false);
    h->u.def.section = input;
    h->u.def.value = c.value;
    _obk_move_excluded_section_symbols(l.out, &l.info);
    EXPECT_STREQ(h->u.def.section->name, c.expected);
    EXPECT_EQ(h->u.def.value, c.moved);
    removed->prev->next = removed;  // back on the list for closing
    removed->next->prev = removed;
  }
}

TEST(GenericFinalLink, NearbySectionByAddressWhenFlagsAgree) {
  GenericLink l;
  obk_section* a = l.output(".a", kData);
  obk_section* s = l.output(".s", kData);
  obk_section* b = l.output(".b", kData);
  a->vma = 0x100;
  b->vma = 0x200;
  s->flags |= OBK_SEC_EXCLUDE;
  EXPECT_EQ(_obk_nearby_output_section(l.out, s, 0x1ff), a);
  EXPECT_EQ(_obk_nearby_output_section(l.out, s, 0x200), b);
  a->flags |= OBK_SEC_EXCLUDE;
  EXPECT_EQ(_obk_nearby_output_section(l.out, s, 0), b);  // the only one kept
  b->flags |= OBK_SEC_EXCLUDE;
  EXPECT_TRUE(obk_is_abs_section(_obk_nearby_output_section(l.out, s, 0)));
}

TEST(GenericFinalLink, ByteOrderRelaxationAndSectionFlagChecks) {
  GenericLink l;
  test_common::LibraryMessages messages;
  test_common::Scratch dir;
  obk_handle* big = obk_open_write(dir.path("big").c_str(), "elf32-big");
  ASSERT_NE(big, nullptr);
  // The raw binary format's byte order is unknown: anything goes.
  l.out->target = &binary_vec;
  EXPECT_TRUE(_obk_plain_check_endian_match(big, &l.info));
  l.out->target = &l.capture.vec;
  obk_handle* little_out = l.out;
  l.info.output_bfd = big;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(_obk_plain_check_endian_match(l.main.h, &l.info));
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  l.info.output_bfd = little_out;
  l.out->target = &elf32_i386_vec;
  EXPECT_FALSE(_obk_plain_check_endian_match(big, &l.info));
  l.out->target = &l.capture.vec;
  const std::string all = messages.all();
  EXPECT_NE(all.find("main16.o: compiled for a little endian system and target is big endian\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("big: compiled for a big endian system and target is little endian\n"),
            std::string::npos)
      << all;
  obk_close_no_write(big);

  bool again = true;
  EXPECT_TRUE(_obk_plain_relax_section(l.out, nullptr, &l.info, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(calls().empty());
  l.info.output_kind = OBK_LINK_RELOCATABLE;
  EXPECT_TRUE(_obk_plain_relax_section(l.out, nullptr, &l.info, &again));
  EXPECT_EQ(calls(), std::vector<std::string>{"%P%F: --relax and -r may not be used together\n"});

  EXPECT_TRUE(_obk_plain_lookup_section_flags(&l.info, nullptr, nullptr));
  EXPECT_FALSE(_obk_plain_lookup_section_flags(
      &l.info, reinterpret_cast<obk_flag_info*>(&again), nullptr));
  EXPECT_NE(messages.all().find("INPUT_SECTION_FLAGS are not supported"), std::string::npos);
}

// The link slots of the formats that link generically, and of Verilog,
// which cannot link.
TEST(GenericFinalLink, LinkSlotsOfTheFormats) {
  for (const obk_target* t : {&binary_vec, &ihex_vec, &srec_vec, &symbolsrec_vec, &tekhex_vec}) {
    SCOPED_TRACE(t->name);
    EXPECT_EQ(t->final_link, _obk_plain_final_link);
    EXPECT_EQ(t->link_hash_table_create, _obk_plain_link_table_create);
    EXPECT_EQ(t->link_add_symbols, _obk_plain_link_add_symbols);
    EXPECT_EQ(t->section_already_linked, _obk_plain_section_already_linked);
    EXPECT_EQ(t->define_common_symbol, obk_plain_define_common);
    EXPECT_TRUE(t->gc_sections(nullptr, nullptr));
  }
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(verilog_vec.link_hash_table_create(nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_FALSE(verilog_vec.final_link(nullptr, nullptr));
  EXPECT_FALSE(verilog_vec.section_already_linked(nullptr, nullptr, nullptr));
  EXPECT_TRUE(verilog_vec.link_check_relocs(nullptr, nullptr));
  GenericLink l;
  EXPECT_TRUE(obk_link_check_relocs(l.out, &l.info));
  EXPECT_EQ(verilog_vec.sizeof_headers(nullptr, nullptr), 0);
}

}  // namespace
