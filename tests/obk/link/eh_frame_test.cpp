// Exception frames: .eh_frame sections of clang objects and of hand-made
// ones parsed, edited (FDEs of discarded code dropped, equal CIEs merged,
// pointers made pc-relative) and written, and the .eh_frame_hdr table.
#include <gtest/gtest.h>

#include <cstdarg>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "obk/link/eh_internal.h"
#include "obk/obk_symbols.h"
#include "section_test_util.h"
#include "tests/common/library_messages.h"

using sectest::bytes;

namespace {

std::string fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/ehframe/" + name;
}

// One list serves all the tests. The EhLink constructor empties it, so creating a second EhLink in
// a test also wipes whatever the first one had reported.
std::vector<std::string>& link_messages() {
  static std::vector<std::string> m;
  return m;
}

// The text is rendered before returning, because the variable arguments live only as long as the
// call. Messages sent through the link callbacks land here, such as the notice about zero-range
// FDEs; parse errors go to LibraryMessages instead, so a test has to look in the right one.
void record_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  link_messages().push_back(test_common::library_text(format, args));
  va_end(args);
}

// A link into a written ELF file with .text, .eh_frame, .eh_frame_hdr and
// .data output sections, and an ELF link table.
struct EhLink {
  // Initialising out from path works because path is declared first. The object also stores
  // pointers into itself, to callbacks and to info.input_bfds, so an EhLink must stay where it was
  // built and never be copied or moved.
  explicit EhLink(int kind = OBK_LINK_EXECUTABLE) : out(path.path()) {
    link_messages().clear();
    callbacks.message = record_message;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output_bfd = out.h;
    info.input_bfds_tail = &info.input_bfds;
    // The table has to exist before the hdr() call below, which reaches eh_info through info.hash.
    info.hash = _obk_elf_link_table_create(out.h);
    info.eh_frame_hdr_type = OBK_EH_FRAME_HDR_DWARF;
    // Starts as true so that a test can see parsing or discarding turn it off when the lookup
    // table cannot be built.
    hdr()->u.dwarf.table = true;
    // The last argument is the section's address. The expected pointers in the tests are computed
    // from these four: code at 0x1000, the header at 0x2000, frames at 0x3000, data at 0x4000.
    text = out.section(".text", elfout_test::kCode, 0x100, 4, 0x1000);
    hdr_out = out.section(".eh_frame_hdr", elfout_test::kRodata, 0, 2, 0x2000);
    eh = out.section(".eh_frame", elfout_test::kRodata, 0, 2, 0x3000);
    data = out.section(".data", elfout_test::kData, 0x10, 2, 0x4000);
  }
  eh_lookup_table_info* hdr() { return &obk_elf_link_table(&info)->eh_info; }
  // Places an input section at the end of an output section.
  void place(obk_section* input, obk_section* output, uint32_t* end) {
    // Rounds the running end up to the section's power-of-two alignment. With an end of 0x12 and
    // an alignment power of 2, align is 4 and the section goes to (0x12 + 3) & ~3 = 0x14.
    uint32_t align = 1u << input->alignment_power;
    *end = (*end + align - 1) & ~(align - 1);
    input->output_section = output;
    input->output_offset = *end;
    *end += input->size;
    // Frame sections are also chained as link orders from map_head, in the order they were placed,
    // so the order in which EhInput objects are built is the order of the inputs within the output
    // .eh_frame.
    if (output == eh) {
      orders.emplace_back();
      obk_link_order& o = orders.back();
      o.type = obk_indirect_link_order;
      o.u.indirect.section = input;
      if (!orders_by_eh.empty()) orders_by_eh.back()->next = &o;
      else eh->map_head = &o;
      orders_by_eh.push_back(&o);
    }
  }

  test_common::ScratchFile path;
  elfout_test::Output out;
  obk_link_callbacks callbacks{};
  obk_link_info info{};
  obk_section* text;
  obk_section* hdr_out;
  obk_section* eh;
  obk_section* data;
  uint32_t text_end = 0, eh_end = 0, data_end = 0;
  // A deque, because appending leaves its existing elements in place. map_head, the next fields
  // and orders_by_eh all hold pointers to these orders, which a growing vector would leave
  // dangling.
  std::deque<obk_link_order> orders;
  std::vector<obk_link_order*> orders_by_eh;
};

// One input in the link: its sections placed, its symbols entered in the
// link table (as symbol adding would), and a relocation cookie for its
// .eh_frame.
struct EhInput {
  // Both constructors leave the work to setup() because ASSERT_NE returns from the function it is
  // in, which must return void. A failure there ends setup() alone: the constructor still
  // completes, with eh null and the cookie zeroed.
  EhInput(EhLink& link, obk_handle* handle) : h(handle) { setup(link); }
  EhInput(EhLink& link, const std::string& path)
      : owned(path, "elf32-i386"), h(owned) {
    // A file that is not recognised as an object becomes a null handle, which the first assertion
    // in setup() reports.
    if (!owned.recognise(obk_object)) h = nullptr;
    setup(link);
  }
  ~EhInput() { std::free(relocs); }
  // The object owns relocs, and its cookie points into its own vectors, so a copy would free the
  // array twice and share the pointers.
  EhInput(const EhInput&) = delete;
  EhInput& operator=(const EhInput&) = delete;

  void setup(EhLink& link) {
    ASSERT_NE(h, nullptr);
    for (obk_section* s = h->sections; s != nullptr; s = s->next) {
      std::string name = s->name;
      // A prefix match, so .text.f and .text.g both count as code. The .eh_frame test below is
      // exact, which sends .eh_frame_entry to the data section with everything else.
      if (name.rfind(".text", 0) == 0) link.place(s, link.text, &link.text_end);
      else if (name == ".eh_frame") link.place(s, link.eh, &link.eh_end);
      else link.place(s, link.data, &link.data_end);
    }
    eh = obk_section_by_name(h, ".eh_frame");
    // Without an .eh_frame section or relocations for it, relocs stays null and the cookie gets an
    // empty range. A test that needs relocations for another section must then supply them itself.
    if (eh != nullptr && eh->reloc_count != 0)
      relocs = _obk_elf_link_load_relocs(h, eh, nullptr, nullptr, false);
    elf_section_header* symtab = &elf_tdata(h)->symtab_hdr;
    // An ELF32 symbol takes 16 bytes in the file.
    const uint32_t n = symtab->sh_size / 16;
    syms.resize(n);
    if (n != 0) obk_elf_get_elf_syms(h, symtab, n, 0, syms.data(), nullptr, nullptr);
    obk_elf_link_hash_table* table = obk_elf_link_table(&link.info);
    // sh_info is the index of the first global symbol. Locals are left to cookie.locsyms; the
    // globals get link table entries.
    for (uint32_t i = symtab->sh_info; i < n; ++i) {
      const char* name = obk_elf_sym_name(h, symtab, &syms[i], nullptr);
      obk_elf_link_hash_entry* e = elf_entry_lookup(table, name, true, true, false);
      obk_section* s = syms[i].st_shndx > 0
                           ? obk_section_from_elf_index(h, static_cast<unsigned>(syms[i].st_shndx))
                           : nullptr;
      // The first definition of a name wins; later inputs leave it alone. An undefined reference
      // changes an entry only while it is new, so it cannot undo a definition from an earlier
      // input.
      if (s != nullptr && !elf_entry_is_defined(e)) {
        e->root.type = obk_link_hash_defined;
        e->root.u.def.section = s;
        e->root.u.def.value = syms[i].st_value;
        e->other = syms[i].st_other;
        e->def_by_regular = 1;
      } else if (e->root.type == obk_link_hash_new) {
        e->root.type = obk_link_hash_undefined;
      }
      // Pushed for each global, defined or not, so that hashes[i - sh_info] is the entry of symbol
      // i. The cookie depends on this through extsymoff; skipping one would shift all the symbols
      // after it.
      hashes.push_back(e);
    }
    cookie.rels = cookie.rel = relocs;
    cookie.relend = relocs != nullptr ? relocs + eh->reloc_count : nullptr;
    // The cookie keeps raw pointers to syms and hashes, so neither vector may change size from
    // here on. Changing an element in place is fine, and is how a test plants a symbol of its own.
    cookie.locsyms = syms.data();
    cookie.handle = h;
    cookie.locsymcount = cookie.extsymoff = symtab->sh_info;
    cookie.sym_hashes = hashes.data();
    // In an ELF32 relocation the symbol index sits above the 8-bit type in r_info.
    cookie.r_sym_shift = 8;
  }
  eh_section_info* info() const { return eh_section_info_of(eh); }
  std::vector<uint8_t> contents() const {
    uint8_t* p = nullptr;
    EXPECT_TRUE(obk_get_full_section_contents(h, eh, &p));
    // Once discarding has changed the size, rawsize holds the size as read and size the edited
    // one. The buffer needs the unedited bytes, because writing starts from the input's own
    // layout: with rawsize 0x40 and size 0x2c, 0x40 bytes are returned.
    std::vector<uint8_t> v(p, p + (eh->rawsize != 0 ? eh->rawsize : eh->size));
    std::free(p);
    return v;
  }

  test_common::Opened owned;
  obk_handle* h;
  obk_section* eh = nullptr;
  elf_internal_rela* relocs = nullptr;
  std::vector<elf_raw_symbol> syms;
  std::vector<obk_elf_link_hash_entry*> hashes;
  obk_elf_reloc_cookie cookie{};
};

// The deleted test: the relocation at the offset names a discarded section.
bool target_discarded(uint32_t offset, void* cookie_arg) {
  // The first relocation at exactly this offset decides. A field with no relocation names no
  // section, so it counts as kept. Tests discard a code section by pointing its output_section at
  // the absolute section before calling this.
  auto* cookie = static_cast<obk_elf_reloc_cookie*>(cookie_arg);
  for (elf_internal_rela* r = cookie->rels; r < cookie->relend; ++r) {
    if (r->r_offset != offset) continue;
    obk_section* s = _obk_elf_section_for_reloc_symbol(cookie, r->r_info >> 8, false);
    return s != nullptr && obk_elf_section_discarded(s);
  }
  return false;
}

// Used where entries should go only for reasons other than discarded code, such as merged CIEs or
// empty ranges.
bool nothing_deleted(uint32_t, void*) { return false; }

void parse(EhLink& link, EhInput& in) { _obk_elf_eh_frame_parse(link.out.h, &link.info, in.eh, &in.cookie); }

uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return obk_get_le32(&b[at]); }

// The contents of a section of a file written and read back.
std::vector<uint8_t> written(const std::string& path, const char* name) {
  // The output must have been closed first, so that its bytes are in the file. Any failure gives
  // an empty vector, which the callers' size checks or comparisons then report.
  elfout_test::Readback back(path);
  std::vector<uint8_t> v;
  if (back.h == nullptr) return v;
  obk_section* s = obk_section_by_name(back.h, name);
  uint8_t* p = nullptr;
  if (s == nullptr || !obk_get_full_section_contents(back.h, s, &p)) return v;
  v.assign(p, p + s->size);
  std::free(p);
  return v;
}

// Hand-made objects: .text, .eh_frame with R_386_32 or R_386_PC32
// relocations against the .text section symbol, and a symbol table.
struct Reloc {
  uint32_t offset;
  uint8_t type;
};
// The sections are numbered from 1 in the order of the returned list: .text 1, the frame section
// 2, its relocations 3, .symtab 4, .strtab 5. The link and info values below are these numbers, so
// reordering the list means changing them too.
std::vector<fixture::Elf32Builder::Section> eh_object(const fixture::byte_vector& frame,
                                                       const std::vector<Reloc>& relocs,
                                                       const char* section = ".eh_frame") {
  fixture::Elf32Builder::Section text, eh, rel, symtab, strtab;
  text.name = ".text";
  text.flags = SHF_ALLOC | SHF_EXECINSTR;
  text.data = fixture::byte_vector(0x40, 0x90);
  text.align = 16;
  eh.name = section;
  eh.flags = SHF_ALLOC;
  eh.data = frame;
  eh.align = 4;
  fixture::Bytes r;
  // Each entry is an offset and an r_info naming symbol 1, the .text section symbol. For type 2
  // the second word is 0x102. Types 1 and 2 are R_386_32 and R_386_PC32.
  for (const Reloc& x : relocs) r.u32(x.offset).u32((1u << 8) | x.type);
  rel.name = std::string(".rel") + section;
  rel.type = 9;  // SHT_REL
  rel.flags = SHF_INFO_LINK;
  rel.data = r.data();
  rel.link = 4;
  rel.info = 2;
  rel.entsize = 8;
  rel.align = 4;
  fixture::Bytes s;
  s.fill(16);                                    // the null symbol
  // The info byte 3 is a local symbol of section type, and the final 1 is the section number of
  // .text.
  s.u32(0).u32(0).u32(0).u8(3).u8(0).u16(1);     // .text's section symbol
  symtab.name = ".symtab";
  symtab.type = 2;  // SHT_SYMTAB
  symtab.data = s.data();
  symtab.link = 5;
  // Both symbols are local, so the first global index equals the symbol count and EhInput finds no
  // globals to enter.
  symtab.info = 2;
  symtab.entsize = 16;
  symtab.align = 4;
  strtab.name = ".strtab";
  strtab.type = 3;
  strtab.data = fixture::byte_vector(1, 0);
  return {text, eh, rel, symtab, strtab};
}

// CIE "zR" with the FDE encoding given, and an FDE of it at 0x14.
fixture::Bytes cie_zr(uint8_t fde_encoding) {
  fixture::Bytes b;
  // The string is given its length so that the terminating zero is included. This puts the version
  // at 8, the augmentation at 9, the alignment factors at 12 and 13 (0x7c is -4), the return
  // column at 14, the augmentation size at 15 and the FDE encoding at 0x10. Tests patch bytes by
  // these offsets.
  b.u32(0x10).u32(0).u8(1).raw(std::string("zR\0", 3)).u8(1).u8(0x7c).u8(8).u8(1).u8(fde_encoding);
  b.u8(0x0c).u8(4).u8(4);  // DW_CFA_def_cfa r4 4
  return b;
}
void fde(fixture::Bytes& b, uint32_t cie_offset, uint32_t range, bool z = true) {
  uint32_t at = static_cast<uint32_t>(b.size());
  // The CIE pointer counts back from its own field, 4 bytes into the FDE. At 0x14 with the CIE at
  // 0 it is 0x18. The initial location follows at 0x1c, where the tests put its relocation, and
  // the range at 0x20.
  b.u32(0x10).u32(at + 4 - cie_offset).u32(0).u32(range);
  // The augmentation size byte exists only when the CIE's augmentation starts with z, so this flag
  // must agree with the CIE the FDE refers to.
  if (z) b.u8(0);
  b.u8(0x41);  // DW_CFA_advance_loc 1
  while (b.size() < at + 0x14) b.u8(0);
}

// ---------------------------------------------------------------------------
// Parsing

TEST(EhFrameParse, ClangObjectWithPersonalityAndLsda) {
  for (bool pic : {false, true}) {
    EhLink link(pic ? OBK_LINK_SHARED : OBK_LINK_EXECUTABLE);
    EhInput in(link, fixture(pic ? "catcher-pic.o" : "catcher.o"));
    parse(link, in);
    ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME) << pic;
    eh_section_info* info = in.info();
    // One CIE and one FDE. The entries keep the order of the section, so the indexes below are
    // fixed.
    ASSERT_EQ(info->count, 2u);
    const eh_entry_info& cie = info->entry[0];
    const eh_entry_info& fde = info->entry[1];
    EXPECT_TRUE(cie.cie);
    EXPECT_EQ(cie.size, 0x1eu);  // two bytes of DW_CFA_nop padding left out
    // The FDE in the position-independent object is longer, but it starts at 0x20 in both, since
    // the CIE has the same size in each.
    EXPECT_EQ(fde.size, pic ? 0x34u : 0x26u);
    EXPECT_EQ(fde.offset, 0x20u);
    EXPECT_EQ(cie.u.cie.personality_offset, 11u);  // 0x13, counted from 8
    // Counts the closing zero as well as the letters.
    EXPECT_EQ(cie.u.cie.aug_str_len, 5u);
    EXPECT_EQ(cie.link.full_cie->code_align, 1u);
    EXPECT_EQ(cie.link.full_cie->data_align, -4);
    EXPECT_EQ(cie.link.full_cie->ra_column, 8u);
    EXPECT_EQ(cie.link.full_cie->initial_insn_length, 5u);
    EXPECT_EQ(fde.link.cie_inf, &cie);
    // Counted from the initial location, 8 bytes into the FDE: 4 bytes of location, 4 of range and
    // 1 of augmentation size come first. With the FDE at 0x20 the LSDA pointer is therefore at
    // 0x31.
    EXPECT_EQ(fde.lsda_offset, 9u);
    // 0x1b is a pc-relative, signed 4-byte pointer; 0x00 is an absolute one.
    EXPECT_EQ(fde.fde_encoding, 0x1b);
    EXPECT_EQ(fde.lsda_encoding, pic ? 0x1b : 0x00);
    // 0x9b: indirect, pc-relative, signed 4 bytes.
    EXPECT_EQ(cie.link.full_cie->per_encoding, pic ? 0x9b : 0x00);
    EXPECT_EQ(cie.u.cie.per_encoding_relative, pic ? 1u : 0u);
    // Parsing leaves the entries marked as removed, and discarding clears the mark on those it
    // keeps. Offsets and sizes therefore mean nothing for the output until the discard step has
    // run.
    EXPECT_TRUE(cie.removed && fde.removed);
    // The FDE hangs on the code it describes.
    obk_section* text = obk_section_by_name(in.h, ".text");
    EXPECT_EQ(elf_section_data(text)->fde_list, &fde);
  }
}

TEST(EhFrameParse, AbsoluteLsdaBecomesRelativeInSharedOutput) {
  // catcher.o has an absolute LSDA pointer with a relocation: in a shared
  // output its CIE makes LSDAs pc-relative, and that field needs no
  // run-time relocation any more.
  EhLink link(OBK_LINK_SHARED);
  EhInput in(link, fixture("catcher.o"));
  parse(link, in);
  ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  EXPECT_TRUE(in.info()->entry[0].u.cie.make_lsda_relative);
  _obk_elf_eh_frame_discard(in.h, &link.info, in.eh, nothing_deleted, &in.cookie);
  // ~1 says that the field stays but needs no run-time relocation, while ~0, seen in other tests,
  // says that the field is gone. Offset 0x31 is the LSDA pointer.
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x31), ~1u);
  // The initial location was pc-relative in the input already, so its offset is passed through
  // unchanged.
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x28), 0x28u);
}

TEST(EhFrameParse, UnreadableSectionsAreLeftAlone) {
  const fixture::byte_vector good = cie_zr(0x1b).data();
  // Copies the good CIE and overwrites single bytes, so each such row differs from a readable
  // section only in the fault it names.
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> patches) {
    fixture::byte_vector v = good;
    for (auto [at, byte] : patches) v[at] = byte;
    return v;
  };
  fixture::Bytes long_aug;
  // The length 0x20 covers the id (4), the version (1), the 20 letters and the 7 bytes after them,
  // so the augmentation is the only thing out of the ordinary.
  long_aug.u32(0x20).u32(0).u8(1).raw(std::string(20, 'R')).raw(std::string("\0\1\x7c\x08\0\0\0", 7));
  fixture::Bytes set_loc_cie = cie_zr(0x1b);
  // The length grows from 0x10 to 0x15 to take in the 5 bytes appended next, an opcode and its
  // 4-byte operand.
  set_loc_cie.data()[0] = 0x15;
  set_loc_cie.u8(0x01).u32(0);  // DW_CFA_set_loc in a CIE
  fixture::Bytes bad_pointer = cie_zr(0x1b);
  // The CIE pointer becomes 0x18 - 0x99, which wraps below zero and leads to no CIE in the
  // section.
  fde(bad_pointer, 0x99, 8);
  fixture::Bytes unrelocated = cie_zr(0x1b);
  fde(unrelocated, 0, 8);
  fixture::Bytes bad_op = cie_zr(0x1b);
  // Offset 0x11 held the opcode of the CIE's first instruction.
  bad_op.data()[0x11] = 0x17;  // no such call-frame instruction
  fixture::Bytes after_end = cie_zr(0x1b);
  // A zero length word ends the section; the nonzero word behind it is what makes it unreadable.
  after_end.u32(0).u32(1);
  struct Row {
    const char* what;
    fixture::byte_vector frame;
    std::vector<Reloc> relocs;
  } rows[] = {
      {"length past the section", with({{0, 0x40}}), {}},
      {"64-bit length", with({{0, 0xff}, {1, 0xff}, {2, 0xff}, {3, 0xff}}), {}},
      {"length below 4", with({{0, 2}}), {}},
      {"length word cut short", fixture::byte_vector{0x10, 0}, {}},
      {"augmentation that never ends", with({{11, 'R'}}), {}},
      {"augmentation of 20 characters", long_aug.data(), {}},
      {"version 2", with({{8, 2}}), {}},
      {"unknown augmentation letter", with({{10, 'Q'}}), {}},
      {"FDE encoding without a width", with({{0x10, 0x05}}), {}},
      {"set_loc in a CIE", set_loc_cie.data(), {}},
      {"unknown call-frame instruction", bad_op.data(), {}},
      {"FDE whose CIE is not there", bad_pointer.data(), {{0x1c, 2}}},
      {"FDE without a relocation", unrelocated.data(), {}},
      {"relocation inside a CIE", good, {{8, 1}}},
      {"words after the terminator", after_end.data(), {}},
  };
  for (const Row& r : rows) {
    // A fresh link for each row, since one unreadable section turns the lookup table off for the
    // whole link.
    EhLink link;
    sectest::Object obj(eh_object(r.frame, r.relocs));
    ASSERT_NE(obj.h, nullptr) << r.what;
    EhInput in(link, obj.h);
    test_common::LibraryMessages messages;
    parse(link, in);
    EXPECT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_NONE) << r.what;
    EXPECT_FALSE(link.hdr()->u.dwarf.table) << r.what;
    EXPECT_EQ(test_common::LibraryMessages::all(),
              "error in " + std::string(obk_get_filename(obj.h)) +
                  "(.eh_frame); no .eh_frame_hdr table will be created\n")
        << r.what;
    // A refused section must leave nothing behind: no FDE of it may hang on the code, even where
    // parsing got past the CIE before it stopped.
    EXPECT_EQ(elf_section_data(obj.section(".text"))->fde_list, nullptr) << r.what;
  }
}

TEST(EhFrameParse, TerminatorsAndZeroRangeFdes) {
  // A terminator with three stray zero bytes behind it is fine.
  fixture::Bytes frame = cie_zr(0x1b);
  fde(frame, 0, 0);  // an FDE that covers nothing
  frame.u32(0).u8(0).u8(0).u8(0);
  EhLink link;
  sectest::Object obj(eh_object(frame.data(), {{0x1c, 2}}));
  EhInput in(link, obj.h);
  parse(link, in);
  ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  eh_section_info* info = in.info();
  ASSERT_EQ(info->count, 3u);
  // The terminator is an entry of its own, of just its length word; the three stray bytes belong
  // to no entry.
  EXPECT_EQ(info->entry[2].size, 4u);
  // An FDE with an empty range is cut from its CIE while parsing, which is what lets the CIE go as
  // unneeded in the discard step.
  EXPECT_EQ(info->entry[1].link.cie_inf, nullptr);
  // The 0x14 bytes of the FDE less its two bytes of padding.
  EXPECT_EQ(info->entry[1].size, 0x12u);
  ASSERT_EQ(link_messages().size(), 1u);
  EXPECT_EQ(link_messages()[0], "discarding zero address range FDE in " +
                                    std::string(obk_get_filename(obj.h)) + "(.eh_frame).\n");
  // The FDE goes; the CIE with it, as nothing needs it.
  EXPECT_TRUE(_obk_elf_eh_frame_discard(in.h, &link.info, in.eh, nothing_deleted, &in.cookie));
  // Only the terminator is left.
  EXPECT_EQ(in.eh->size, 4u);
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x1c), ~0u);
}

TEST(EhFrameParse, EntrySectionsAndGcMarking) {
  // .eh_frame_entry names its code through its first relocation.
  EhLink link;
  link.info.eh_frame_hdr_type = OBK_EH_FRAME_HDR_COMPACT;
  // The constructor set a field of the DWARF member of this union. Clearing it all keeps that
  // value from being read as part of the compact entry list.
  link.hdr()->u = {};
  sectest::Object obj(eh_object(fixture::byte_vector(8, 0), {{0, 2}}, ".eh_frame_entry"));
  EhInput in(link, obj.h);
  obk_section* entry = obj.section(".eh_frame_entry");
  // This object has no .eh_frame, so setup() loaded no relocations and the cookie is given one by
  // hand: offset 0, against the .text section symbol. The cookie points at this local until it is
  // reset further down.
  elf_internal_rela rel{0, (1u << 8) | 2, 0};
  in.cookie.rels = in.cookie.rel = &rel;
  in.cookie.relend = &rel + 1;
  ASSERT_TRUE(_obk_elf_eh_frame_entry_parse(&link.info, entry, &in.cookie));
  EXPECT_EQ(entry->sec_info_type, OBK_SEC_INFO_EH_FRAME_ENTRY);
  EXPECT_EQ(elf_section_data(obj.section(".text"))->eh_frame_entry, entry);
  EXPECT_TRUE(link.hdr()->compact);
  ASSERT_EQ(link.hdr()->array_count, 1u);
  EXPECT_EQ(link.hdr()->u.compact.entries[0], entry);
  // Without a relocation it cannot be placed.
  obk_section* other = obj.section(".eh_frame_entry");
  // This is the same section as before. Its type is reset and the cookie emptied, so the second
  // call starts as for an unparsed section without relocations.
  other->sec_info_type = OBK_SEC_INFO_NONE;
  in.cookie.rels = in.cookie.rel = in.cookie.relend = nullptr;
  EXPECT_FALSE(_obk_elf_eh_frame_entry_parse(&link.info, other, &in.cookie));

  // The FDEs of a code section keep what they refer to, and their CIE.
  EhLink link2;
  EhInput funcs(link2, fixture("funcs.o"));
  parse(link2, funcs);
  ASSERT_EQ(funcs.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  obk_section* f = obk_section_by_name(funcs.h, ".text.f");
  obk_section* g = obk_section_by_name(funcs.h, ".text.g");
  // Marking starts from f alone. It must reach the CIE that f's FDE uses but not g, whose FDE
  // shares that CIE.
  ASSERT_TRUE(_obk_elf_eh_frame_gc_mark(&link2.info, f, funcs.eh, eh_mark_hook(funcs.h),
                                        &funcs.cookie));
  EXPECT_TRUE(f->gc_mark);
  EXPECT_FALSE(g->gc_mark);
  EXPECT_TRUE(funcs.info()->entry[0].u.cie.gc_mark);
}

// ---------------------------------------------------------------------------
// Editing and writing

TEST(EhFrameEdit, FdeOfDiscardedCodeIsDroppedAndTheRestWritten) {
  EhLink link;
  EhInput in(link, fixture("funcs.o"));
  obk_section* g = obk_section_by_name(in.h, ".text.g");
  // This is what makes g count as discarded. It replaces the placement made by EhInput and has to
  // happen before the discard call, which asks target_discarded about each FDE.
  g->output_section = obk_abs_section();
  parse(link, in);
  ASSERT_EQ(in.info()->count, 3u);
  EXPECT_TRUE(_obk_elf_eh_frame_discard(in.h, &link.info, in.eh, target_discarded, &in.cookie));
  EXPECT_EQ(in.eh->rawsize, 0x40u);
  // The section holds a CIE at 0, f's FDE at 0x18 and g's at 0x2c, each FDE 0x14 bytes long.
  // Dropping the last one cuts the size from 0x40 to 0x2c.
  EXPECT_EQ(in.eh->size, 0x2cu);
  EXPECT_TRUE(in.info()->entry[2].removed);
  // Only FDEs that are kept are counted, and the header's size is worked out from this count.
  EXPECT_EQ(link.hdr()->u.dwarf.fde_count, 1u);
  struct Row {
    uint32_t offset, mapped;
  } rows[] = {{0x20, 0x20}, {0x34, ~0u}, {0x40, 0x2c}};
  for (const Row& r : rows) {
    EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, r.offset), r.mapped)
        << r.offset;
    EXPECT_EQ(_obk_elf_output_offset_in_section(link.out.h, &link.info, in.eh, r.offset),
              r.mapped)
        << r.offset;
  }
  // A symbol in the dropped FDE moves to where the next entry would be.
  EXPECT_EQ(eh_offset_adjust(0x30, in.eh), 0x2c - 0x30);

  // The header table gets one row; sizes are settled before writing.
  obk_section hdr_sec{};
  hdr_sec.output_section = link.hdr_out;
  link.hdr()->header_section = &hdr_sec;
  ASSERT_TRUE(_obk_elf_eh_frame_hdr_size(link.out.h, &link.info));
  // 8 bytes of fixed header and pointer, 4 for the count and 8 for the single row.
  EXPECT_EQ(hdr_sec.size, 20u);
  link.eh->size = in.eh->size;
  link.hdr_out->size = hdr_sec.size;

  // f's initial location after relocation: .text.f (0x1000) from the field
  // at 0x3020.
  std::vector<uint8_t> contents = in.contents();
  obk_put_le32(0x1000 - 0x3020, &contents[0x20]);
  // The bytes passed in must be relocated already. This call also records f's row for the lookup
  // table, so it has to come before the header is written.
  ASSERT_TRUE(_obk_elf_eh_frame_write(link.out.h, &link.info, in.eh, contents.data()));
  ASSERT_TRUE(_obk_elf_eh_frame_hdr_write(link.out.h, &link.info));
  ASSERT_TRUE(link.out.close());

  std::vector<uint8_t> frame = written(link.path.path(), ".eh_frame");
  ASSERT_EQ(frame.size(), 0x2cu);
  std::vector<uint8_t> want = in.contents();
  want.resize(0x2c);
  obk_put_le32(0x1000 - 0x3020, &want[0x20]);
  // The CIE proper ends at 0x16, its padding having been left out when parsed, and is filled up
  // again to 0x18.
  want[0x16] = want[0x17] = 0;  // padding behind the CIE
  obk_put_le32(0x10, &want[0x18]);  // the FDE's length reaches the end
  for (size_t i = 0x29; i < 0x2c; ++i) want[i] = 0;
  EXPECT_EQ(frame, want);

  std::vector<uint8_t> header = written(link.path.path(), ".eh_frame_hdr");
  const std::vector<uint8_t> want_header = {
      1, 0x1b, 0x03, 0x3b,
      0xfc, 0x0f, 0, 0,        // .eh_frame (0x3000) from 0x2004
      1, 0, 0, 0,              // one FDE
      0x00, 0xf0, 0xff, 0xff,  // f at 0x1000, from 0x2000
      0x18, 0x10, 0, 0,        // its FDE at 0x3018
  };
  EXPECT_EQ(header, want_header);
}

TEST(EhFrameEdit, EqualCiesOfTwoInputsMerge) {
  EhLink link(OBK_LINK_SHARED);
  EhInput first(link, fixture("catcher-pic.o"));
  EhInput second(link, fixture("thrower.o"));
  parse(link, first);
  parse(link, second);
  ASSERT_EQ(second.info()->count, 4u);
  // The first input has to be discarded first: its CIE is then the one kept in the table, and the
  // equal CIE of the second input is folded into it.
  _obk_elf_eh_frame_discard(first.h, &link.info, first.eh, nothing_deleted, &first.cookie);
  EXPECT_TRUE(
      _obk_elf_eh_frame_discard(second.h, &link.info, second.eh, nothing_deleted, &second.cookie));
  EXPECT_EQ(link.hdr()->u.dwarf.fde_count, 3u);
  // The shared personality CIE and the second input's "zR" one.
  EXPECT_EQ(hash_table_element_count(link.hdr()->u.dwarf.cies), 2u);

  eh_entry_info* kept = &first.info()->entry[0];
  eh_entry_info* merged = &second.info()->entry[2];
  EXPECT_TRUE(merged->removed);
  EXPECT_TRUE(merged->u.cie.merged);
  EXPECT_EQ(merged->link.merged_with, kept);
  EXPECT_EQ(second.info()->entry[3].link.cie_inf, kept);
  EXPECT_FALSE(second.info()->entry[0].removed);  // its "zR" CIE has no equal
  // The doubler's FDE moves down over the merged CIE.
  EXPECT_EQ(second.info()->entry[3].new_offset, 0x60u);
  EXPECT_EQ(second.eh->size, 0x94u);
  // 0x73 is the personality pointer of the merged CIE, 0x13 bytes into it. As that copy is not
  // written, its relocation must be dropped.
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, second.eh, 0x73), ~0u);
  // A symbol in the merged CIE goes to the kept one.
  EXPECT_EQ(eh_offset_adjust(0x64, second.eh),
            -static_cast<int32_t>(0x60 + second.eh->output_offset));

  // Set by hand to leave room for both inputs, since no layout step runs here.
  link.eh->size = 0x200;
  link.hdr()->u.dwarf.table = false;
  std::vector<uint8_t> contents = second.contents();
  ASSERT_TRUE(_obk_elf_eh_frame_write(link.out.h, &link.info, second.eh, contents.data()));
  // The FDE points back into the first input's part of the output.
  EXPECT_EQ(le32(contents, 0x64), 0x60 + second.eh->output_offset + 4);
  // The length word leaves itself out: 0x34 - 4.
  EXPECT_EQ(le32(contents, 0x60), 0x30u);
}

TEST(EhFrameEdit, PointersMadeRelativeForSharedOutput) {
  // CIE A "zR" with absolute FDE pointers; CIE B without augmentation.
  fixture::Bytes frame = cie_zr(0x00);
  fde(frame, 0, 0x10);
  // Starts at 0x28 and takes 0x10 bytes. Its augmentation string is a lone zero byte, so it has
  // nowhere to say how its FDEs encode pointers.
  frame.u32(0x0c).u32(0).u8(1).u8(0).u8(1).u8(0x7c).u8(8).u8(0x0c).u8(4).u8(4);
  // CIE B has no z, so its FDE carries no augmentation size. The initial location of this FDE is
  // at 0x40.
  fde(frame, 0x28, 0x20, false);
  ASSERT_EQ(frame.size(), 0x4cu);
  EhLink link(OBK_LINK_SHARED);
  sectest::Object obj(eh_object(frame.data(), {{0x1c, 1}, {0x40, 1}}));
  EhInput in(link, obj.h);
  parse(link, in);
  ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  EXPECT_TRUE(in.info()->entry[0].make_relative);
  EXPECT_TRUE(in.info()->entry[2].u.cie.add_fde_encoding);
  EXPECT_TRUE(in.info()->entry[2].add_augmentation_size);
  EXPECT_TRUE(_obk_elf_eh_frame_discard(in.h, &link.info, in.eh, nothing_deleted, &in.cookie));
  // CIE B gains 4 bytes, two letters, a size and an encoding. Its FDE gains one byte, which fits
  // in the padding it already had: 0x11 bytes become 0x12 of 0x14. The total goes from 0x4c to
  // 0x50.
  EXPECT_EQ(in.eh->size, 0x50u);
  EXPECT_TRUE(link.hdr()->u.dwarf.table);
  // Initial locations need no run-time relocation any more.
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x1c), ~1u);
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x40), ~1u);
  // 0x35 is the first instruction of CIE B. The 4 bytes added all come before it.
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x35), 0x39u);

  link.eh->size = 0x50;
  std::vector<uint8_t> contents = in.contents();
  // The entries are rebuilt in this same buffer, so it must be as large as the grown section
  // before writing.
  contents.resize(0x50);
  // Relocated values go in at the input's offsets. The second one sits at 0x40 here and moves to
  // 0x44 when written, so its pc-relative value below is counted from 0x3044.
  obk_put_le32(0x1000, &contents[0x1c]);
  obk_put_le32(0x1010, &contents[0x40]);
  ASSERT_TRUE(_obk_elf_eh_frame_write(link.out.h, &link.info, in.eh, contents.data()));
  fixture::Bytes want;
  want.u32(0x10).u32(0).u8(1).raw(std::string("zR\0", 3)).u8(1).u8(0x7c).u8(8).u8(1).u8(0x1b);
  want.u8(0x0c).u8(4).u8(4);
  want.u32(0x10).u32(0x18).u32(0x1000 - 0x301c).u32(0x10).u8(0).u8(0x41).u8(0).u8(0);
  // "zR" added, with its data: an augmentation size of 1 and 0x1b.
  want.u32(0x10).u32(0).u8(1).raw(std::string("zR\0", 3)).u8(1).u8(0x7c).u8(8).u8(1).u8(0x1b);
  want.u8(0x0c).u8(4).u8(4);
  // An empty augmentation size behind the two address fields.
  want.u32(0x10).u32(0x18).u32(0x1010 - 0x3044).u32(0x20).u8(0).u8(0x41).u8(0).u8(0);
  EXPECT_EQ(contents, want.data());
  // Rows hold plain addresses, in the order the FDEs were written. They become relative to the
  // header only when the header is written.
  const eh_lookup_row* rows = link.hdr()->u.dwarf.array;
  ASSERT_EQ(link.hdr()->array_count, 2u);
  EXPECT_EQ(rows[0].initial_loc, 0x1000u);
  EXPECT_EQ(rows[0].fde, 0x3014u);
  EXPECT_EQ(rows[1].initial_loc, 0x1010u);
  EXPECT_EQ(rows[1].range, 0x20u);
  EXPECT_EQ(rows[1].fde, 0x303cu);
}

// The DW_CFA_set_loc operands of an FDE whose pointers become relative
// are found again when written (they are kept beside the entries, not in
// them): they need no run-time relocation and are written pc-relative.
TEST(EhFrameEdit, SetLocOperandsMadeRelativeForSharedOutput) {
  fixture::Bytes frame = cie_zr(0x00);
  // The length 0x18 makes the FDE end at 0x30. The operands of the two DW_CFA_set_loc instructions
  // are at 0x26 and 0x2c, where the relocations below point.
  frame.u32(0x18).u32(0x18).u32(0).u32(0x20).u8(0);  // FDE at 0x14, no augmentation data
  frame.u8(0x01).u32(0).u8(0x41).u8(0x01).u32(0);    // set_loc, advance_loc 1, set_loc
  ASSERT_EQ(frame.size(), 0x30u);
  EhLink link(OBK_LINK_SHARED);
  sectest::Object obj(eh_object(frame.data(), {{0x1c, 1}, {0x26, 1}, {0x2c, 1}}));
  EhInput in(link, obj.h);
  parse(link, in);
  ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  EXPECT_TRUE(in.info()->entry[1].make_relative);
  EXPECT_TRUE(in.info()->entry[1].has_set_loc);
  _obk_elf_eh_frame_discard(in.h, &link.info, in.eh, nothing_deleted, &in.cookie);  // no change
  EXPECT_EQ(in.eh->size, 0x30u);
  for (uint32_t at : {0x1cu, 0x26u, 0x2cu})
    EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, at), ~1u) << at;
  // 0x2b is the opcode in front of the second operand. Only the operand itself loses its
  // relocation; the bytes around it keep their mapping.
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x2b), 0x2bu);

  link.eh->size = 0x30;
  std::vector<uint8_t> contents = in.contents();
  obk_put_le32(0x1000, &contents[0x1c]);
  obk_put_le32(0x1004, &contents[0x26]);
  obk_put_le32(0x1008, &contents[0x2c]);
  ASSERT_TRUE(_obk_elf_eh_frame_write(link.out.h, &link.info, in.eh, contents.data()));
  fixture::Bytes want;
  want.u32(0x10).u32(0).u8(1).raw(std::string("zR\0", 3)).u8(1).u8(0x7c).u8(8).u8(1).u8(0x1b);
  want.u8(0x0c).u8(4).u8(4);
  want.u32(0x18).u32(0x18).u32(0x1000 - 0x301c).u32(0x20).u8(0);
  // Each operand is relative to its own field, not to the start of the FDE: 0x1004 is counted from
  // 0x3026 and 0x1008 from 0x302c.
  want.u8(0x01).u32(0x1004 - 0x3026).u8(0x41).u8(0x01).u32(0x1008 - 0x302c);
  EXPECT_EQ(contents, want.data());
}

TEST(EhFrameEdit, UnfitEncodingsAreReportedTenTimesThenOnce) {
  fixture::Bytes frame = cie_zr(0x50);  // aligned FDE pointers
  fde(frame, 0, 8);
  EhLink link(OBK_LINK_SHARED);
  test_common::LibraryMessages messages;
  // The inputs stay open with the link: its CIE table refers to them.
  std::vector<std::unique_ptr<sectest::Object>> objects;
  std::vector<std::unique_ptr<EhInput>> inputs;
  // One input more than the ten that are reported in full, so the eleventh brings out the closing
  // message.
  for (int i = 0; i < 11; ++i) {
    objects.push_back(std::make_unique<sectest::Object>(eh_object(frame.data(), {{0x1c, 1}})));
    inputs.push_back(std::make_unique<EhInput>(link, objects.back()->h));
    EhInput& in = *inputs.back();
    parse(link, in);
    ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
    _obk_elf_eh_frame_discard(in.h, &link.info, in.eh, nothing_deleted, &in.cookie);
  }
  // The FDEs are still accepted and stay in the output; only the lookup table is given up.
  EXPECT_FALSE(link.hdr()->u.dwarf.table);
  const std::string& all = test_common::LibraryMessages::all();
  size_t warnings = 0;
  for (size_t at = all.find("prevents .eh_frame_hdr table being created"); at != std::string::npos;
       at = all.find("prevents .eh_frame_hdr table being created", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 10u);
  EXPECT_NE(all.find("FDE encoding in "), std::string::npos);
  const std::string last =
      "further warnings about FDE encoding preventing .eh_frame_hdr generation dropped\n";
  ASSERT_GE(all.size(), last.size());
  EXPECT_EQ(all.substr(all.size() - last.size()), last);
}

// ---------------------------------------------------------------------------
// The lookup table

TEST(EhFrameHdr, RowsAreSortedAndOverlapsRefused) {
  for (bool overlap : {false, true}) {
    EhLink link;
    obk_section hdr_sec{};
    hdr_sec.output_section = link.hdr_out;
    link.hdr()->header_section = &hdr_sec;
    // Usually the discard step counts FDEs and the write step adds the rows. Both are filled in by
    // hand here, and the count must be there before the size is worked out: 12 + 3 * 8 = 36.
    link.hdr()->u.dwarf.fde_count = 3;
    ASSERT_TRUE(_obk_elf_eh_frame_hdr_size(link.out.h, &link.info));
    EXPECT_EQ(hdr_sec.size, 36u);
    link.hdr_out->size = 36;
    // The array passes to the link table, so it comes from malloc and is not freed here.
    auto* rows = static_cast<eh_lookup_row*>(std::malloc(3 * sizeof(eh_lookup_row)));
    rows[0] = {0x1040, 0x10, 0x3040};
    // With a range of 0x20 this row ends at 0x1020, just where the next begins, which is allowed.
    // With 0x30 it ends at 0x1030 and covers part of that row.
    rows[1] = {0x1000, overlap ? 0x30u : 0x20u, 0x3000};
    rows[2] = {0x1020, 0x10, 0x3020};
    link.hdr()->u.dwarf.array = rows;
    link.hdr()->array_count = 3;
    test_common::LibraryMessages messages;
    // Overlap makes the call fail with an error, yet the contents go out, so the checks on the
    // written bytes below hold for both passes.
    EXPECT_EQ(_obk_elf_eh_frame_hdr_write(link.out.h, &link.info), !overlap);
    if (overlap) {
      EXPECT_EQ(test_common::LibraryMessages::all(), ".eh_frame_hdr refers to overlapping FDEs\n");
      EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
    }
    ASSERT_TRUE(link.out.close());
    std::vector<uint8_t> header = written(link.path.path(), ".eh_frame_hdr");
    ASSERT_EQ(header.size(), 36u);
    // The table is written all the same, sorted by initial location.
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(le32(header, 12 + 8 * i), 0x1000 + 0x20 * i - 0x2000) << i;
      EXPECT_EQ(le32(header, 16 + 8 * i), 0x3000 + 0x20 * i - 0x2000) << i;
    }
    EXPECT_EQ(le32(header, 8), 3u);
  }
}

TEST(EhFrameHdr, PreparingDefinesTheHeaderSymbolOrDropsTheHeader) {
  for (uint32_t input_size : {8u, 0x40u}) {
    EhLink link;
    sectest::Object obj(eh_object(fixture::byte_vector(input_size, 0), {}));
    EhInput in(link, obj.h);
    obk_section* hdr_sec = obk_section_create_with_flags(
        obj.h, ".eh_frame_hdr", OBK_SEC_HAS_CONTENTS | OBK_SEC_LINKER_CREATED);
    hdr_sec->output_section = link.hdr_out;
    link.hdr()->header_section = hdr_sec;
    // Cleared so that the check for true further down can only succeed if preparing turned the
    // table on.
    link.hdr()->u.dwarf.table = false;
    ASSERT_TRUE(_obk_elf_eh_frame_hdr_prepare(&link.info));
    if (input_size == 8) {
      // Only a terminator's worth of .eh_frame: no header.
      EXPECT_EQ(link.hdr()->header_section, nullptr);
      EXPECT_NE(hdr_sec->flags & OBK_SEC_EXCLUDE, 0u);
      continue;
    }
    EXPECT_EQ(link.hdr()->header_section, hdr_sec);
    EXPECT_TRUE(link.hdr()->u.dwarf.table);
    obk_elf_link_hash_entry* h =
        elf_entry_lookup(obk_elf_link_table(&link.info), "__GNU_EH_FRAME_HDR", false, false, false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, obk_link_hash_defined);
    EXPECT_EQ(h->root.u.def.section, hdr_sec);
    EXPECT_TRUE(h->def_by_regular);
    EXPECT_TRUE(h->made_local);
    EXPECT_EQ(elf_st_visibility(h->other), STV_HIDDEN);
  }
}

// The i386 record with the two compact-table hooks that it leaves empty.
struct CompactTarget {
  // Works on copies of the back-end record and the target, so the shared i386 tables stay as they
  // are. The handle then points into this object, which must not be copied or moved while in use.
  explicit CompactTarget(obk_handle* out) : handle(out), old(out->target) {
    record = elf32_i386_backend_data;
    record.compact_eh_encoding = [](obk_link_info*) { return 0x42; };
    record.cant_unwind_opcode = [](obk_link_info*) { return 0x15; };
    vec = *out->target;
    vec.backend_data = &record;
    out->target = &vec;
  }
  // Puts the old target back before the handle can outlive vec. If a test stops early, this object
  // goes before the EhLink declared ahead of it, so the handle is never left with a dangling
  // target. A null handle means the target has been restored already.
  ~CompactTarget() {
    if (handle != nullptr) handle->target = old;
  }
  obk_handle* handle;
  const obk_target* old;
  obk_elf_backend_data record;
  obk_target vec;
};

TEST(EhFrameHdr, CompactTableEntriesSortedTerminatedAndChecked) {
  EhLink link;
  link.info.eh_frame_hdr_type = OBK_EH_FRAME_HDR_COMPACT;
  CompactTarget target(link.out.h);
  link.hdr()->u = {};
  // Three code sections: b right after a, c apart from them.
  obk_section code[3]{};
  obk_section entries[3]{};
  elf_section_info data[3]{};
  // Listed out of address order, so that pruning has something to sort.
  const uint32_t starts[3] = {0x1010, 0x1000, 0x1040};
  for (int i = 0; i < 3; ++i) {
    code[i].output_section = link.text;
    code[i].output_offset = starts[i] - 0x1000;
    code[i].size = 0x10;
    entries[i].output_section = link.hdr_out;
    entries[i].size = 8;
    entries[i].owner = link.out.h;
    entries[i].name = ".eh_frame_entry";
    entries[i].sec_info_type = OBK_SEC_INFO_EH_FRAME_ENTRY;
    // An entry section finds the code it describes through sec_info.
    data[i].sec_info = &code[i];
    entries[i].format_data = &data[i];
  }
  eh_lookup_table_info* hdr = link.hdr();
  hdr->compact = true;
  hdr->u.compact.entries = static_cast<obk_section**>(std::malloc(3 * sizeof(obk_section*)));
  hdr->u.compact.allocated_entries = 3;
  for (int i = 0; i < 3; ++i) hdr->u.compact.entries[i] = &entries[i];
  hdr->array_count = 3;
  ASSERT_TRUE(_obk_elf_eh_frame_entries_prune(&link.info));
  EXPECT_EQ(hdr->u.compact.entries[0], &entries[1]);
  EXPECT_EQ(hdr->u.compact.entries[1], &entries[0]);
  EXPECT_EQ(hdr->u.compact.entries[2], &entries[2]);
  // Room for a terminator where the code does not run on into the next.
  EXPECT_EQ(entries[1].size, 8u);
  // The code of entry 0 ends at 0x1020 and the next starts at 0x1040, so 8 bytes are added to mark
  // the gap. Entry 1 ends at 0x1010, where entry 0's code starts, and needs none. The last one has
  // no successor and is always closed.
  EXPECT_EQ(entries[0].size, 16u);
  EXPECT_EQ(entries[2].size, 16u);

  // Header and entries share the output section, in the sorted order.
  obk_section header{};
  header.output_section = link.hdr_out;
  header.size = 8;
  hdr->header_section = &header;
  obk_link_order orders[4]{};
  obk_section* pieces[4] = {&header, &entries[0], &entries[1], &entries[2]};
  for (int i = 0; i < 4; ++i) {
    orders[i].type = obk_indirect_link_order;
    orders[i].u.indirect.section = pieces[i];
    orders[i].next = i < 3 ? &orders[i + 1] : nullptr;
  }
  link.hdr_out->map_head = &orders[0];
  ASSERT_TRUE(_obk_elf_fixup_eh_frame_hdr(&link.info));
  // Offsets follow the sorted entries, not the order of the pieces: the header takes 0 to 8, then
  // come 8 bytes, 16 and 16, which ends at 48.
  EXPECT_EQ(entries[1].output_offset, 8u);
  EXPECT_EQ(entries[0].output_offset, 16u);
  EXPECT_EQ(entries[2].output_offset, 32u);
  // The link order has to move with its section: orders[1] is that of entries[0].
  EXPECT_EQ(orders[1].offset, 16u);

  // Entry tables: offsets relative to each entry, rising.
  link.hdr_out->size = 48;
  link.text->size = 0x100;
  uint8_t table[16] = {};
  // The entry sits at 0x2010 in the output, so its first word is 0x1010 - 0x2010. The second row
  // is left zero for the write call to fill in.
  obk_put_le32(static_cast<uint32_t>(0x1010 - (0x2000 + 16)), table);
  test_common::LibraryMessages messages;
  ASSERT_TRUE(_obk_elf_eh_frame_entry_write(link.out.h, &link.info, &entries[0], table));
  // Its terminator: from 0x2018 to the end of its code (0x1020).
  EXPECT_EQ(obk_get_le32(table + 8), static_cast<uint32_t>(0x1020 - 0x2018));
  // The value given by the cant_unwind_opcode hook above.
  EXPECT_EQ(obk_get_le32(table + 12), 0x15u);

  struct Row {
    const char* what;
    uint32_t first, second, code_size, output_offset;
    const char* message;
  } rows[] = {
      {"not in order", 0x1000, 0x1000, 0x10, 0, "not in order"},
      {"odd distance to the code's end", 0x1000, 0, 0x10, 1, "invalid input section size"},
      {"past the code", 0x1000, 0x1030, 0x10, 0, "points past end of text section"},
  };
  for (const Row& r : rows) {
    obk_section code2{};
    code2.output_section = link.text;
    code2.size = r.code_size;
    elf_section_info d{};
    d.sec_info = &code2;
    obk_section e{};
    e.output_section = link.hdr_out;
    e.output_offset = r.output_offset;
    e.owner = link.out.h;
    e.name = ".eh_frame_entry";
    e.format_data = &d;
    e.sec_info_type = OBK_SEC_INFO_EH_FRAME_ENTRY;
    // A second address of 0 means a table with a single row.
    e.size = r.second != 0 ? 16 : 8;
    uint8_t t[16] = {};
    obk_put_le32(r.first - 0x2000 - r.output_offset, t);
    // The second row's field is at 0x2008, which holds because the rows with a second address have
    // an output offset of 0.
    if (r.second != 0) obk_put_le32(r.second - 0x2008, t + 8);
    test_common::LibraryMessages m;
    EXPECT_FALSE(_obk_elf_eh_frame_entry_write(link.out.h, &link.info, &e, t)) << r.what;
    EXPECT_NE(test_common::LibraryMessages::all().find(r.message), std::string::npos) << r.what;
    EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE) << r.what;
  }

  // The compact header: version 2, the back end's encoding, the count.
  link.hdr_out->size = 48;
  ASSERT_TRUE(_obk_elf_eh_frame_hdr_write(link.out.h, &link.info));
  // The old target must go back before the output is closed. Clearing handle then keeps the
  // destructor from writing to a handle that is gone.
  target.handle->target = target.old;
  target.handle = nullptr;
  ASSERT_TRUE(link.out.close());
  std::vector<uint8_t> table_out = written(link.path.path(), ".eh_frame_hdr");
  ASSERT_EQ(table_out.size(), 48u);
  EXPECT_EQ(table_out[0], 2);
  EXPECT_EQ(table_out[1], 0x42);
  // The terminators count as rows too: 1 for entry 1 and 2 each for the other two.
  EXPECT_EQ(le32(table_out, 4), 5u);  // (48 - 8) / 8
}

}  // namespace

namespace {

TEST(EhFrameEdit, UnusualAugmentationsInSharedOutput) {
  // "zBR": the B letter has no data; the R encoding is still made
  // pc-relative.
  fixture::Bytes frame;
  // With one more letter than "zR", the encoding byte moves to 0x11. The CIE is 0x18 bytes long,
  // which puts the initial location of the FDE at 0x20.
  frame.u32(0x14).u32(0).u8(1).raw(std::string("zBR\0", 4)).u8(1).u8(0x7c).u8(8).u8(1).u8(0);
  frame.u8(0x0c).u8(4).u8(4).u8(0).u8(0).u8(0);
  fde(frame, 0, 8);
  // An "eh" CIE, which has no letters to add to: left as it is.
  fixture::Bytes eh;
  // The "eh" string is followed by a 4-byte pointer field before the alignment factors, and there
  // is no augmentation size.
  eh.u32(0x14).u32(0).u8(1).raw(std::string("eh\0", 3)).u32(0).u8(1).u8(0x7c).u8(8);
  eh.u8(0x0c).u8(4).u8(4).u8(0).u8(0);
  EhLink link(OBK_LINK_SHARED);
  sectest::Object obj(eh_object(frame.data(), {{0x20, 1}}));
  sectest::Object obj_eh(eh_object(eh.data(), {}));
  EhInput in(link, obj.h);
  EhInput in_eh(link, obj_eh.h);
  parse(link, in);
  parse(link, in_eh);
  ASSERT_EQ(in.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  ASSERT_EQ(in_eh.eh->sec_info_type, OBK_SEC_INFO_EH_FRAME);
  EXPECT_FALSE(in_eh.info()->entry[0].make_relative);
  EXPECT_FALSE(in_eh.info()->entry[0].u.cie.add_fde_encoding);

  EXPECT_TRUE(in.info()->entry[0].make_relative);
  _obk_elf_eh_frame_discard(in.h, &link.info, in.eh, nothing_deleted, &in.cookie);
  link.eh->size = 0x100;
  std::vector<uint8_t> contents = in.contents();
  ASSERT_TRUE(_obk_elf_eh_frame_write(link.out.h, &link.info, in.eh, contents.data()));
  // Written over in place from 0x00 to the pc-relative encoding, with no bytes added.
  EXPECT_EQ(contents[0x11], 0x1b);
}

}  // namespace

namespace {

TEST(EhFrameEdit, EntriesBehindADroppedFdeMoveDownWithTheirSymbols) {
  EhLink link;
  EhInput in(link, fixture("funcs.o"));
  obk_section* f = obk_section_by_name(in.h, ".text.f");
  f->output_section = obk_abs_section();
  // A local label at g's FDE (the FILE symbol's slot serves), and a global
  // one there too.
  const int eh_index = elf_section_data(in.eh)->this_idx;
  // The cookie reads this same array, so the planted label is seen by the discard call. It must be
  // in place before that call, which moves local symbols itself.
  in.syms[1] = {0x2c, 0, 0, 0, 0, 0, eh_index};
  obk_elf_link_hash_entry* label =
      elf_entry_lookup(obk_elf_link_table(&link.info), "label", true, true, false);
  label->root.type = obk_link_hash_defined;
  label->root.u.def.section = in.eh;
  label->root.u.def.value = 0x30;
  parse(link, in);
  ASSERT_TRUE(_obk_elf_eh_frame_discard(in.h, &link.info, in.eh, target_discarded, &in.cookie));
  EXPECT_TRUE(in.info()->entry[1].removed);
  // g's FDE moves from 0x2c down to 0x18, where f's stood, so its initial location goes from 0x34
  // to 0x20.
  EXPECT_EQ(in.info()->entry[2].new_offset, 0x18u);
  EXPECT_EQ(_obk_elf_eh_frame_offset_map(link.out.h, &link.info, in.eh, 0x34), 0x20u);
  // Something inside the dropped FDE lands on the next kept entry.
  EXPECT_EQ(eh_offset_adjust(0x20, in.eh), -8);
  EXPECT_EQ(in.syms[1].st_value, 0x18u);
  // The discard step hands the edited symbols to the handle, so that later readers of the symbol
  // table get the moved values instead of reading the file again.
  EXPECT_EQ(elf_tdata(in.h)->symtab_hdr.contents, reinterpret_cast<uint8_t*>(in.syms.data()));
  // Global symbols are moved by a call for each entry, apart from the discard step. 0x30 is 4
  // bytes into g's FDE, and stays so at 0x1c.
  EXPECT_TRUE(eh_adjust_global_symbol(&label->root, nullptr));
  EXPECT_EQ(label->root.u.def.value, 0x1cu);
  elf_tdata(in.h)->symtab_hdr.contents = nullptr;  // the test's array, not the handle's
}

}  // namespace
