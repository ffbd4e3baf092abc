// Linking a.out files at library level, on byte-built inputs: header-file
// stabs included twice, indirect, warning and weak symbols, relocations
// that link orders ask for, extended records, the QMAGIC layout, the strip
// and discard modes, and damaged inputs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/obk/core/link_recording.h"
#include "tests/obk/formats/aout_test_util.h"

namespace {

using namespace aouttest;
using fixture::AoutBuilder;

using link_recording::recording;
std::vector<std::string>& calls() { return link_recording::link_calls(); }

// One nlist of a written file.
struct Nlist {
  std::string name;
  uint8_t type;
  uint32_t value;
  bool operator==(const Nlist&) const = default;
};
void PrintTo(const Nlist& n, std::ostream* os) {
  *os << "{\"" << n.name << "\", " << static_cast<unsigned>(n.type) << ", " << n.value << "}";
}

std::vector<Nlist> nlists_of(const byte_vector& file) {
  const uint32_t text = le32(file, 4), data = le32(file, 8), syms = le32(file, 16);
  const size_t at = 32 + text + data + le32(file, 24) + le32(file, 28);
  const size_t strings = at + syms;
  std::vector<Nlist> v;
  for (size_t i = 0; i + 12 <= syms; i += 12) {
    const uint32_t strx = le32(file, at + i);
    v.push_back({strx != 0 ? std::string(reinterpret_cast<const char*>(&file[strings + strx])) : "",
                 file[at + i + 4], le32(file, at + i + 8)});
  }
  return v;
}

// A link of byte-built inputs into an a.out output, made as a link editor
// makes one: the output's three sections hold the inputs' in order, with
// input-section link orders for text and data.
struct AoutLink {
  Output out{"a.out-i386"};
  obk_link_info info{};
  std::vector<std::unique_ptr<Opened>> inputs;
  obk_handle** tail = &info.input_bfds;
  LibraryMessages messages;

  explicit AoutLink(int kind = OBK_LINK_EXECUTABLE) {
    calls().clear();
    info.output_kind = kind;
    info.callbacks = &recording;
    info.output_bfd = out.h;
    info.discard = OBK_DISCARD_NONE;
    out.h->target->set_arch_mach(out.h, obk_arch_i386, 0);
    info.hash = out.h->target->link_hash_table_create(out.h);
  }
  ~AoutLink() {
    for (auto& in : inputs) in->h->link.next = nullptr;
  }
  // Opens an input and adds its symbols; false when adding fails.
  bool add(const byte_vector& bytes) {
    inputs.push_back(std::make_unique<Opened>(bytes));
    obk_handle* h = inputs.back()->h;
    if (!inputs.back()->recognised) return false;
    h->link.next = nullptr;
    *tail = h;
    tail = &h->link.next;
    return h->target->link_add_symbols(h, &info);
  }
  // The output's sections, holding the inputs' in order; returns text.
  obk_section* make_sections() {
    obk_section* text = out.section(".text", kText, 0);
    obk_section* data = out.section(".data", kData, 0);
    obk_section* bss = out.section(".bss", kBss, 0);
    for (obk_section* o : {text, data, bss}) o->output_section = o;
    for (auto& in : inputs) {
      for (obk_section* o : {text, data, bss}) {
        obk_section* s = obk_section_by_name(in->h, o->name);
        const uint32_t a = 1u << s->alignment_power;
        s->output_offset = (o->size + a - 1) & ~(a - 1);
        s->output_section = o;
        o->size = s->output_offset + s->size;
        if (o == bss) continue;
        obk_link_order* p = obk_new_link_order(out.h, o);
        p->type = obk_indirect_link_order;
        p->offset = s->output_offset;
        p->size = s->size;
        p->u.indirect.section = s;
      }
    }
    return text;
  }
  // A relocation of 4 bytes at the end of the section.
  void add_reloc_order(obk_section* o, obk_link_order_type type, obk_link_order_reloc* r) {
    obk_link_order* p = obk_new_link_order(out.h, o);
    p->type = type;
    p->offset = o->size;
    p->size = 4;
    p->u.reloc.p = r;
    o->size += 4;
  }
  bool final_link(uint32_t file_flags) {
    if (!obk_set_file_flags(out.h, file_flags)) return false;
    return out.h->target->final_link(out.h, &info);
  }
  bool link(uint32_t file_flags = OBK_FILE_EXECUTABLE) {
    make_sections();
    return final_link(file_flags);
  }
  byte_vector written() {
    EXPECT_TRUE(out.close());
    return out.bytes();
  }
};

constexpr uint8_t N_LSYM = 0x80;

byte_vector contents(obk_handle* h, const char* name) {
  obk_section* s = obk_section_by_name(h, name);
  byte_vector v(s->size);
  if (!obk_get_section_contents(h, s, v.data(), 0, s->size)) v.clear();
  return v;
}

// An object that includes a header file: N_BINCL, its stabs, N_EINCL, and a
// global text symbol.
byte_vector including(const std::string& global, const std::vector<std::string>& stabs) {
  AoutBuilder b;
  b.text.assign(4, 0x90);
  b.add_symbol({"hdr.h", N_BINCL, 0, 0, 0});
  for (const std::string& s : stabs) b.add_symbol({s, N_LSYM, 0, 0, 0});
  b.add_symbol({"", N_EINCL, 0, 0, 0});
  b.add_symbol({global, N_TEXT | N_EXT, 0, 0, 0});
  return b.build();
}

// The second copy of a header file with the same stabs (file numbers in
// types left aside) is one N_EXCL symbol; different stabs stay.
TEST(AoutLink, HeaderFileStabsSeenTwiceBecomeOneExclSymbol) {
  AoutLink l;
  ASSERT_TRUE(l.add(including("a", {"int:t(1,1)=r(1,1);", "x:(1,2)"})));
  ASSERT_TRUE(l.add(including("b", {"int:t(2,1)=r(2,1);", "x:(2,2)"})));
  ASSERT_TRUE(l.add(including("c", {"long:t(3,1)=r(3,1);"})));
  ASSERT_TRUE(l.link());
  const std::vector<Nlist> got = nlists_of(l.written());
  const std::vector<Nlist> expected = {
      // Each input's text (4 bytes) follows the last from 0: at 0, 4 and 8.
      {"test.out", N_TEXT, 0},     {"hdr.h", N_BINCL, 0},       {"int:t(1,1)=r(1,1);", N_LSYM, 0},
      {"x:(1,2)", N_LSYM, 0},      {"", N_EINCL, 0},            {"a", N_TEXT | N_EXT, 0},
      {"test.out", N_TEXT, 4},     {"hdr.h", N_EXCL, 0},        {"b", N_TEXT | N_EXT, 4},
      {"test.out", N_TEXT, 8},     {"hdr.h", N_BINCL, 0},       {"long:t(3,1)=r(3,1);", N_LSYM, 0},
      {"", N_EINCL, 0},            {"c", N_TEXT | N_EXT, 8},
  };
  EXPECT_EQ(got, expected);
}

// The strip and discard modes on an input's symbols: a stab, a local
// label, another local, a global.
TEST(AoutLink, StripAndDiscardModes) {
  struct Case {
    int strip, discard;
    std::vector<std::string> names;
  } cases[] = {
      {OBK_STRIP_NONE, OBK_DISCARD_NONE, {"test.out", "stab", "Llabel", "local", "global"}},
      {OBK_STRIP_DEBUGGER, OBK_DISCARD_NONE, {"test.out", "Llabel", "local", "global"}},
      {OBK_STRIP_NONE, OBK_DISCARD_L, {"test.out", "stab", "local", "global"}},
      // Stabs are local too.
      {OBK_STRIP_NONE, OBK_DISCARD_ALL, {"global"}},
      {OBK_STRIP_ALL, OBK_DISCARD_NONE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    AoutLink l;
    l.info.strip = c.strip;
    l.info.discard = c.discard;
    AoutBuilder b;
    b.text.assign(4, 0x90);
    b.add_symbol({"stab", N_LSYM, 0, 0, 0});
    b.add_symbol({"Llabel", N_TEXT, 0, 0, 0});
    b.add_symbol({"local", N_TEXT, 0, 0, 2});
    b.add_symbol({"global", N_TEXT | N_EXT, 0, 0, 0});
    ASSERT_TRUE(l.add(b.build()));
    ASSERT_TRUE(l.link());
    std::vector<std::string> names;
    for (const Nlist& n : nlists_of(l.written())) names.push_back(n.name);
    EXPECT_EQ(names, c.names);
  }
}

// An indirect symbol resolves to what it names; a warning symbol warns at a
// reference; a weak undefined reference is 0; an undefined one is reported.
TEST(AoutLink, IndirectWarningAndWeakSymbols) {
  AoutLink l;
  AoutBuilder a;
  a.text.assign(16, 0);
  a.add_symbol({"alias", N_INDR | N_EXT, 0, 0, 0});
  a.add_symbol({"target", N_UNDF | N_EXT, 0, 0, 0});
  a.add_symbol({"do not use", N_WARNING, 0, 0, 0});
  a.add_symbol({"bad", N_UNDF | N_EXT, 0, 0, 0});
  ASSERT_TRUE(l.add(a.build()));
  AoutBuilder b;
  b.text.assign(16, 0);
  const size_t alias = b.add_symbol({"alias", N_UNDF | N_EXT, 0, 0, 0});
  const size_t bad = b.add_symbol({"bad", N_UNDF | N_EXT, 0, 0, 0});
  const size_t maybe = b.add_symbol({"maybe", N_WEAKU, 0, 0, 0});
  const size_t missing = b.add_symbol({"missing", N_UNDF | N_EXT, 0, 0, 0});
  b.add_symbol({"target", N_TEXT | N_EXT, 0, 0, 0xc});
  // One 32-bit field per reference, at 0, 4, 8 and 12.
  for (size_t i : {alias, bad, maybe, missing}) {
    AoutBuilder::Reloc r;
    r.address = static_cast<uint32_t>(4 * b.text_relocs.size());
    r.index = static_cast<uint32_t>(i);
    r.external = true;
    b.text_relocs.push_back(r);
  }
  ASSERT_TRUE(l.add(b.build()));
  EXPECT_EQ(calls(), std::vector<std::string>{"warning bad: do not use"});
  calls().clear();
  ASSERT_TRUE(l.link());
  // Nothing defines bad: warned of, and undefined as well.
  EXPECT_EQ(calls(), (std::vector<std::string>{"undefined bad at 4", "undefined missing at 12"}));
  const byte_vector file = l.written();
  Opened back(file);
  ASSERT_TRUE(back.recognised);
  // b's text at 0x10 (a's takes 16 bytes from 0); target at 0xc in it.
  const byte_vector text = contents(back, ".text");
  EXPECT_EQ(le32(text, 0x10), 0x1cu);    // alias, that is target
  EXPECT_EQ(le32(text, 0x14), 0u);       // bad
  EXPECT_EQ(le32(text, 0x18), 0u);       // maybe: weak
  EXPECT_EQ(le32(text, 0x1c), 0u);       // missing
}

// Relocations asked for by link orders of a relocatable link: after the
// inputs' records, one against a symbol (written with its index) and one
// against a section (with its target index); standard records carry the
// addend in the field.  A name the table lacks is reported and takes
// index 0.
TEST(AoutLink, LinkOrderRelocations) {
  AoutLink l(OBK_LINK_RELOCATABLE);
  AoutBuilder b;
  b.text.assign(8, 0);
  b.add_symbol({"start", N_TEXT | N_EXT, 0, 0, 0});
  b.add_symbol({"ext", N_UNDF | N_EXT, 0, 0, 0});
  AoutBuilder::Reloc r;
  r.address = 4;
  r.index = 1;
  r.external = true;
  b.text_relocs.push_back(r);
  ASSERT_TRUE(l.add(b.build()));
  obk_section* text = l.make_sections();
  obk_link_order_reloc by_symbol{OBK_RELOC_32, {}, 0x10};
  by_symbol.u.name = "ext";
  obk_link_order_reloc by_section{OBK_RELOC_32, {}, 0};
  by_section.u.section = text;
  obk_link_order_reloc missing{OBK_RELOC_32, {}, 0};
  missing.u.name = "nowhere";
  l.add_reloc_order(text, obk_symbol_reloc_link_order, &by_symbol);
  l.add_reloc_order(text, obk_section_reloc_link_order, &by_section);
  l.add_reloc_order(text, obk_symbol_reloc_link_order, &missing);
  ASSERT_TRUE(l.final_link(OBK_FILE_HAS_RELOCS));
  EXPECT_EQ(calls(), std::vector<std::string>{"unattached nowhere"});
  const byte_vector file = l.written();
  EXPECT_EQ(le32(file, 24), 4u * 8);  // a_trsize: the input's record and three
  Opened back(file);
  ASSERT_TRUE(back.recognised);
  EXPECT_EQ(le32(contents(back, ".text"), 8), 0x10u);  // the addend in place
  const size_t relocs = 32 + le32(file, 4) + le32(file, 8);
  // Records: address, 24-bit index, bits (0x04: length 2; 0x08: external).
  struct Record {
    uint32_t address, index;
    uint8_t bits;
  } expected[] = {{4, 2, 0x0c}, {8, 2, 0x0c}, {12, N_TEXT, 0x04}, {16, 0, 0x0c}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(le32(file, relocs + 8 * i), expected[i].address);
    EXPECT_EQ(le32(file, relocs + 8 * i + 4) & 0xffffff, expected[i].index);
    EXPECT_EQ(file[relocs + 8 * i + 7], expected[i].bits);
  }
}

// An output that takes the QMAGIC sub-format of a QMAGIC file is laid out
// as paged and written with that magic.
TEST(AoutLink, QmagicLayout) {
  AoutLink l;
  AoutBuilder q;
  q.magic = 0314;
  q.text.assign(0x20, 0x90);
  Opened qmagic(q.build());
  ASSERT_TRUE(qmagic.recognised);
  ASSERT_TRUE(l.out.h->target->copy_private_section_data(qmagic, nullptr, l.out.h, nullptr));
  AoutBuilder b;
  b.text.assign(4, 0xc3);
  ASSERT_TRUE(l.add(b.build()));
  ASSERT_TRUE(l.link(OBK_FILE_EXECUTABLE | OBK_FILE_PAGED | OBK_FILE_WP_TEXT));
  const byte_vector file = l.written();
  EXPECT_EQ(le16(file, 0), 0314u);
  EXPECT_EQ(le32(file, 4), 0x1000u - 32);  // text padded to the page, header not counted
}

// Extended (12-byte) records, which only SPARC and MIPS outputs would
// write, in a final link: the record's own addend; a type past the table
// is refused.
TEST(AoutLink, ExtendedRecords) {
  struct Case {
    uint8_t type;
    bool ok;
    uint32_t field;
    const char* message;
  } cases[] = {
      {2, true, 4 + 0x30, ""},  // "32": target (text at 0) + addend
      {31, false, 0, "test.out: unsupported relocation type 0x1f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    AoutBuilder b;
    b.text.assign(8, 0);
    b.add_symbol({"target", N_TEXT | N_EXT, 0, 0, 4});
    byte_vector bytes = b.build();
    // One 12-byte record after text and data: address 0, index 0 (target),
    // external (0x01) with the type in the high five bits, addend 0x30.
    const byte_vector record = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.type << 3 | 1),
                                0x30, 0, 0, 0};
    bytes.insert(bytes.begin() + 32 + 8, record.begin(), record.end());
    bytes[24] = 12;  // a_trsize
    AoutLink l;
    ASSERT_TRUE(l.add(bytes));
    aout_data(l.inputs.back()->h)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
    EXPECT_EQ(l.link(), c.ok);
    EXPECT_EQ(l.messages.all(), c.message);
    if (!c.ok) continue;
    const byte_vector file = l.written();
    Opened back(file);
    ASSERT_TRUE(back.recognised);
    EXPECT_EQ(le32(contents(back, ".text"), 0), c.field);
  }
}

// Damaged inputs end the link with a message; nothing is read or written
// outside the buffers.
TEST(AoutLink, DamagedInputs) {
  struct Case {
    const char* what;
    std::function<void(AoutBuilder&)> damage_records;
    std::function<void(byte_vector&)> damage_file;
    bool adds;
    const char* message;
    const char* call;
  } cases[] = {
      // The first nlist's string offset, past the table ("target" and
      // its size word: 11 bytes).
      {"string offset past the table", nullptr, [](byte_vector& f) { f[32 + 8 + 8] = 0xff; },
       false, "test.out: invalid string offset 255 >= 11\n", nullptr},
      {"empty row of the standard table",
       [](AoutBuilder& b) {
         b.text_relocs[0].length = 1;
         b.text_relocs[0].jmptable = true;  // row 17
       },
       nullptr, true, "test.out: unsupported relocation type\n", nullptr},
      {"field past the section", [](AoutBuilder& b) { b.text_relocs[0].address = 6; }, nullptr,
       true, "", "%X%P: test.out(.text): relocation \"%pR\" goes out of range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AoutBuilder b;
    b.text.assign(8, 0);
    b.add_symbol({"target", N_TEXT | N_EXT, 0, 0, 0});
    AoutBuilder::Reloc r;
    r.external = true;
    b.text_relocs.push_back(r);
    if (c.damage_records) c.damage_records(b);
    byte_vector bytes = b.build();
    if (c.damage_file) c.damage_file(bytes);
    AoutLink l;
    const bool added = l.add(bytes);
    EXPECT_EQ(added, c.adds);
    if (added) EXPECT_FALSE(l.link());
    EXPECT_EQ(l.messages.all(), c.message);
    EXPECT_EQ(calls(), c.call != nullptr ? std::vector<std::string>{c.call}
                                         : std::vector<std::string>{});
  }
}

// An input whose header claims more text than the file holds (and has no
// symbols, so that adding it reads nothing) fails the final link before
// anything is made for that size.
TEST(AoutLink, TextPastTheEndOfTheInput) {
  AoutBuilder b;
  b.text.assign(8, 0);
  byte_vector bytes = b.build();
  bytes[6] = 0x10;  // a_text 0x100008
  AoutLink l;
  ASSERT_TRUE(l.add(bytes));
  EXPECT_FALSE(l.link());
  EXPECT_EQ(obk_current_error(), OBK_ERR_READING_INPUT);
  EXPECT_STREQ(obk_error_message(obk_current_error()), "error reading test.out: file truncated");
}

// An ELF object of a machine that a.out cannot name (an ARM one, read by
// the generic ELF vector) among the inputs fails the final link: its
// message names it, its architecture and the output's format.
TEST(AoutLink, ObjectOfAnUnknownMachineIsRefused) {
  AoutBuilder b;
  b.text.assign(4, 0x90);
  AoutLink l;
  ASSERT_TRUE(l.add(b.build()));
  l.make_sections();
  l.inputs.push_back(std::make_unique<Opened>(
      fixture::read_file(std::string(VT_FIXTURES) + "/size/generic-le.o")));
  ASSERT_TRUE(l.inputs.back()->recognised);
  *l.tail = l.inputs.back()->h;
  EXPECT_FALSE(l.final_link(OBK_FILE_EXECUTABLE));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_EQ(l.messages.all(),
            "test.out: architecture unknown of input file is incompatible with a.out-i386 "
            "output\n");
}

}  // namespace
