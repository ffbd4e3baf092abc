// i386 TLS: the access-model transitions of clang's code in all four
// models and of the other ABI sequences, the GOT slots and dynamic
// relocations of a shared library, and the failed transition.
//
// The layouts are those of the harness: the first input's .tdata (def_tls
// at 0, loc_tls at 4) at 0x10000 and tls-def.o's (ext_tls) at 0x10008, a
// TLS segment of 0xc bytes; thread-pointer offsets (variant II: the block
// ends at the thread pointer) are def_tls 0xc, loc_tls 8, ext_tls 4.
#include <gtest/gtest.h>

#include "link_harness.h"

using i386link::bytes_at;
using i386link::test_name;
using i386link::Harness;
using i386link::word_at;
using test_common::LibraryMessages;

namespace {

using bytes = std::vector<uint8_t>;

// What the static sizing gives: no GOT slot for initial-exec uses of
// symbols without a dynamic index.
void no_got_slots(Harness& hs) {
  obk_link_hash_traverse(
      &hs.htab()->elf.root,
      [](obk_link_hash_entry* e, void*) {
        elf_entry(e)->got_use.offset = ~0u;
        return true;
      },
      nullptr);
}

// Reserves the dynamic relocations the checks counted (as the sizing pass
// does) so that the linker-made relocation sections get contents.
void reserve_dynamic_relocs(Harness& hs) {
  auto add = [](elf_dynreloc_tally* p) {
    for (; p != nullptr; p = p->next)
      if (obk_section* s = elf_section_data(p->sec)->sreloc) s->size += 8 * p->count;
  };
  for (obk_handle* in = hs.info().input_bfds; in != nullptr; in = in->link.next)
    for (obk_section* s = in->sections; s != nullptr; s = s->next)
      add(static_cast<elf_dynreloc_tally*>(elf_section_data(s)->local_dynrel));
  obk_link_hash_traverse(
      &hs.htab()->elf.root,
      [](obk_link_hash_entry* e, void* f) {
        (*static_cast<decltype(add)*>(f))(x86_entry(elf_entry(e))->dyn_relocs);
        return true;
      },
      &add);
}

struct TlsCase {
  const char* object;
  uint32_t at;
  bytes expect;
};

// Listings show a case by what it is, not by the bytes of its record.
void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.object << " at " << c.at; }

class StaticTlsTransition : public ::testing::TestWithParam<TlsCase> {};

TEST_P(StaticTlsTransition, BecomesLocalExec) {
  const TlsCase& c = GetParam();
  Harness hs;
  obk_handle* in = hs.add(c.object);
  hs.add("tls-def.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  no_got_slots(hs);
  hs.place();
  ASSERT_EQ(hs.htab()->elf.tls_size, 0xcu);
  ASSERT_TRUE(hs.relocate(in, ".text"));
  EXPECT_EQ(bytes_at(hs.contents(in, ".text"), c.at, static_cast<uint32_t>(c.expect.size())),
            c.expect);
  // The calls of the TLS address function went with their sequences.
  for (const std::string& call : linktest::calls()) EXPECT_EQ(call.rfind("undefined", 0), std::string::npos) << call;
}

const bytes kGdLe = {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8};
bytes with(bytes head, std::initializer_list<uint8_t> tail) {
  head.insert(head.end(), tail);
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    ClangModels, StaticTlsTransition,
    ::testing::Values(
        // -fPIC global-dynamic: leal x@tlsgd(,%ebx,1), %eax; call ___tls_get_addr
        // becomes movl %gs:0, %eax; subl $tpoff, %eax.
        TlsCase{"tls-gd.o", 0x10, with(kGdLe, {0x04, 0, 0, 0})},
        TlsCase{"tls-gd.o", 0x80, with(kGdLe, {0x0c, 0, 0, 0})},
        // Its local-dynamic access of the static variable: movl %gs:0, %eax and
        // an 11-byte sequence's nop; the offsets become -tpoff.
        TlsCase{"tls-gd.o", 0x40, {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0x00}},
        TlsCase{"tls-gd.o", 0x4d, {0xf8, 0xff, 0xff, 0xff}},
        TlsCase{"tls-gd.o", 0x56, {0xf8, 0xff, 0xff, 0xff}},
        TlsCase{"tls-ld.o", 0x10, {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0x00}},
        TlsCase{"tls-ld.o", 0x1d, {0xfc, 0xff, 0xff, 0xff}},
        TlsCase{"tls-ld.o", 0x8d, {0xf4, 0xff, 0xff, 0xff}},
        // -fno-pic initial-exec: movl ext_tls@indntpoff, %eax becomes movl $-4, %eax.
        TlsCase{"tls-ie.o", 0x00, {0xb8, 0xfc, 0xff, 0xff, 0xff}},
        TlsCase{"tls-ie.o", 0x12, {0xf8, 0xff, 0xff, 0xff}},
        // -fPIC initial-exec: movl x@gotntpoff(%eax), %eax becomes movl $-tpoff, %eax;
        // addl x@gotntpoff(%ecx), %eax becomes addl $-tpoff, %eax.
        TlsCase{"tls-ie-pic.o", 0x0c, {0xc7, 0xc0, 0xfc, 0xff, 0xff, 0xff}},
        TlsCase{"tls-ie-pic.o", 0x2c, {0xc7, 0xc1, 0xf8, 0xff, 0xff, 0xff}},
        TlsCase{"tls-ie-pic.o", 0x52, {0x81, 0xc0, 0xf4, 0xff, 0xff, 0xff}},
        // local-exec, with and without direct %gs references.
        TlsCase{"tls-le.o", 0x02, {0xfc, 0xff, 0xff, 0xff}},
        TlsCase{"tls-le.o", 0x28, {0xf4, 0xff, 0xff, 0xff}},
        TlsCase{"tls-le-noseg.o", 0x08, {0xfc, 0xff, 0xff, 0xff}},
        TlsCase{"tls-le-noseg.o", 0x19, {0xf8, 0xff, 0xff, 0xff}}),
    [](const ::testing::TestParamInfo<TlsCase>& info) {
      return test_name(std::string(info.param.object) + " at " + std::to_string(info.param.at));
    });

// The other sequences of the ABI (tls_forms.s), x at the start of an 8-byte
// TLS segment: tpoff(x) = 8.
TEST(TlsTransitions, OtherSequencesInAStaticExecutable) {
  Harness hs;
  obk_handle* in = hs.add("tls-forms.o");
  ASSERT_TRUE(hs.setup());
  hs.retype(in, ".text", 0x14, R_386_GOT32X);
  hs.retype(in, ".text", 0x4c, R_386_GOT32X);
  ASSERT_TRUE(hs.scan()) << i386link::plain(LibraryMessages::all());
  EXPECT_EQ(x86_entry(hs.sym("x"))->tls_type, GOT_TLS_IE_BOTH);
  no_got_slots(hs);
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  const std::vector<uint8_t>& t = hs.contents(in, ".text");
  const bytes gd = with(kGdLe, {0x08, 0, 0, 0});
  EXPECT_EQ(bytes_at(t, 0x00, 12), gd);  // through %ebx, direct call and nop
  EXPECT_EQ(bytes_at(t, 0x0c, 12), gd);  // indirect call
  EXPECT_EQ(bytes_at(t, 0x18, 8), (bytes{0x8d, 0x05, 0xf8, 0xff, 0xff, 0xff, 0x66, 0x90}));
  EXPECT_EQ(bytes_at(t, 0x20, 12),
            (bytes{0xc7, 0xc0, 8, 0, 0, 0, 0x81, 0xe9, 8, 0, 0, 0}));  // IE_32 movl, subl
  EXPECT_EQ(bytes_at(t, 0x32, 6), (bytes{0x81, 0xe8, 8, 0, 0, 0}));    // LE_32
  EXPECT_EQ(bytes_at(t, 0x38, 12),
            (bytes{0xc7, 0xc1, 0xf8, 0xff, 0xff, 0xff, 0x81, 0xc1, 0xf8, 0xff, 0xff, 0xff}));
  const bytes ld = {0x65, 0xa1, 0, 0, 0, 0, 0x8d, 0xb6, 0, 0, 0, 0};
  EXPECT_EQ(bytes_at(t, 0x44, 12), ld);  // indirect call
  EXPECT_EQ(bytes_at(t, 0x50, 12), ld);  // prefixed call
}

TEST(TlsTransitions, OffsetFromThreadPointer) {
  Harness hs;
  obk_section tls{};
  tls.vma = 0x1000;
  hs.htab()->elf.tls_section = &tls;
  hs.htab()->elf.tls_size = 0x10;
  EXPECT_EQ(elf_i386_tls_offset_from_tp(&hs.info(), 0x1008), 8u);
  hs.htab()->elf.tls_section = nullptr;
  EXPECT_EQ(elf_i386_tls_offset_from_tp(&hs.info(), 0x1008), 0u);
}

TEST(TlsTransitions, CallOfAnotherFunctionFailsTheChecks) {
  Harness hs;
  obk_handle* in = hs.add("tls-forms.o");
  ASSERT_TRUE(hs.setup());
  // The call after the first GD sequence now names f, not ___tls_get_addr.
  elf_internal_rela* r = hs.relocs(in, ".text");
  const uint32_t f_index = r[0].r_info >> 8;  // x
  r[1].r_info = (f_index << 8) | R_386_PLT32;
  LibraryMessages messages;
  EXPECT_FALSE(hs.scan());
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "tls-forms.o: TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x2 "
            "in section `.text' failed\n");
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

TEST(TlsTransitions, ByteChecksOfEachKind) {
  Harness hs;
  obk_handle* in = hs.add("tls-forms.o");
  ASSERT_TRUE(hs.setup());
  obk_section* text = hs.section(in, ".text");
  std::vector<uint8_t>& t = hs.contents(in, ".text");
  elf_section_header* symtab = &elf_tdata(in)->symtab_hdr;
  elf_internal_rela* r = hs.relocs(in, ".text");
  const elf_internal_rela* end = r + text->reloc_count;
  x86_entry(hs.sym("___tls_get_addr"))->tls_get_addr = 1;
  auto check = [&](unsigned type, uint32_t offset) {
    for (const elf_internal_rela* p = r; p < end; ++p)
      if (p->r_offset == offset)
        return elf_i386_check_tls_transition(in, text, t.data(), symtab,
                                             elf_tdata(in)->sym_hashes, type, p, end);
    return false;
  };
  EXPECT_TRUE(check(R_386_TLS_GD, 0x02));
  EXPECT_FALSE(check(R_386_TLS_GD, 0x0e));  // indirect call through R_386_GOT32
  hs.retype(in, ".text", 0x14, R_386_GOT32X);
  EXPECT_TRUE(check(R_386_TLS_GD, 0x0e));
  EXPECT_TRUE(check(R_386_TLS_GOTDESC, 0x1a));
  EXPECT_TRUE(check(R_386_TLS_DESC_CALL, 0x1e));
  EXPECT_TRUE(check(R_386_TLS_IE_32, 0x22));
  EXPECT_TRUE(check(R_386_TLS_IE_32, 0x28));
  EXPECT_TRUE(check(R_386_TLS_IE, 0x3a));
  EXPECT_TRUE(check(R_386_TLS_LDM, 0x52));
  // A GD through %eax, or a nop missing after the direct call, is refused.
  t[0x01] = 0x80;
  EXPECT_FALSE(check(R_386_TLS_GD, 0x02));
  t[0x01] = 0x83;
  t[0x0b] = 0xc3;
  EXPECT_FALSE(check(R_386_TLS_GD, 0x02));
  // IE through an index register.
  t[0x21] = 0x84;
  EXPECT_FALSE(check(R_386_TLS_IE_32, 0x22));
}

TEST(TlsSharedLibrary, InitialExecGetsRelativeAndTpoff) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("tls-ie.o");
  hs.add("tls-def.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  obk_elf_link_hash_entry* ext = hs.sym("ext_tls");
  EXPECT_EQ(x86_entry(ext)->tls_type, GOT_TLS_IE_POS);
  EXPECT_TRUE(hs.info().dt_flags & OBK_DF_STATIC_TLS);
  // Sizing: one GOT slot and its relocation.
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  ext->got_use.offset = 0;
  t->sgot->size = 4;
  t->srelgot->size = 8;
  reserve_dynamic_relocs(hs);
  obk_section* rel_text = elf_section_data(hs.section(in, ".text"))->sreloc;
  ASSERT_NE(rel_text, nullptr);
  EXPECT_EQ(rel_text->size, 4u * 8);
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  const uint32_t text = hs.address_of(in, ".text");
  const uint32_t got = t->sgot->vma;
  // The field holds the slot's absolute address, made relative by the
  // RELATIVE relocation; the slot holds the offset from the block start.
  EXPECT_EQ(word_at(hs.contents(in, ".text"), 1), got);
  EXPECT_EQ(obk_get_le32(t->sgot->contents), hs.address_of("ext_tls") - t->tls_section->vma);
  ASSERT_EQ(t->srelgot->reloc_count, 1u);
  EXPECT_EQ(obk_get_le32(t->srelgot->contents), got);
  EXPECT_EQ(obk_get_le32(t->srelgot->contents + 4), uint32_t{R_386_TLS_TPOFF});
  ASSERT_EQ(rel_text->reloc_count, 4u);
  EXPECT_EQ(obk_get_le32(rel_text->contents), text + 1);
  EXPECT_EQ(obk_get_le32(rel_text->contents + 4), uint32_t{R_386_RELATIVE});
  // The local-exec accesses of the library become TPOFF relocations.
  EXPECT_EQ(obk_get_le32(rel_text->contents + 8), text + 0x12);
  EXPECT_EQ(obk_get_le32(rel_text->contents + 12), uint32_t{R_386_TLS_TPOFF});
  // loc_tls is at 4 in the block: the field holds value - block start.
  EXPECT_EQ(word_at(hs.contents(in, ".text"), 0x12), 4u);
}

TEST(TlsSharedLibrary, DynamicSequencesBecomeInitialExec) {
  for (uint8_t kind : {GOT_TLS_IE_BOTH, GOT_TLS_IE_NEG}) {
    SCOPED_TRACE(int{kind});
    Harness hs(OBK_LINK_SHARED);
    obk_handle* in = hs.add("tls-forms.o");
    ASSERT_TRUE(hs.setup());
    hs.retype(in, ".text", 0x14, R_386_GOT32X);
    hs.retype(in, ".text", 0x4c, R_386_GOT32X);
    ASSERT_TRUE(hs.scan());
    obk_elf_link_hash_entry* x = hs.sym("x");
    ASSERT_EQ(x86_entry(x)->tls_type, GOT_TLS_IE_BOTH);
    x86_entry(x)->tls_type = kind;
    obk_elf_link_hash_table* t = &hs.htab()->elf;
    x->got_use.offset = 0;
    hs.sym("___tls_get_addr")->got_use.offset = 8;
    hs.htab()->tls_ld_or_ldm_got.offset = 12;
    t->sgot->size = 20;
    t->srelgot->size = 4 * 8;
    reserve_dynamic_relocs(hs);
    hs.place();
    ASSERT_TRUE(hs.relocate(in, ".text"));
    const std::vector<uint8_t>& c = hs.contents(in, ".text");
    const uint32_t got_rel = t->sgot->vma - t->sgotplt->vma;
    // GD: movl %gs:0, %eax; subl x@gottpoff(%ebx), %eax.
    bytes gd = {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x83};
    for (int i = 0; i < 4; ++i) gd.push_back(static_cast<uint8_t>(got_rel >> (8 * i)));
    EXPECT_EQ(bytes_at(c, 0x00, 12), gd);
    // The descriptor load reads the slot (the second one for both IE forms);
    // the call negates (negative offset) or does nothing.
    EXPECT_EQ(bytes_at(c, 0x18, 2), (bytes{0x8b, 0x83}));
    EXPECT_EQ(word_at(c, 0x1a), got_rel + (kind == GOT_TLS_IE_BOTH ? 4 : 0));
    EXPECT_EQ(bytes_at(c, 0x1e, 2),
              kind == GOT_TLS_IE_NEG ? (bytes{0xf7, 0xd8}) : (bytes{0x66, 0x90}));
    // The slots: -(offset) for TPOFF32, the offset for TPOFF.
    EXPECT_EQ(obk_get_le32(t->sgot->contents), 0u - 0u);
    EXPECT_EQ(obk_get_le32(t->srelgot->contents + 4), uint32_t{R_386_TLS_TPOFF32});
  }
}

}  // namespace

namespace {

// An R_386_TLS_GD that the relocation checks never saw (an unallocated
// section) at the very start of the section: the rewrite would reach
// before the contents.  A section that is not loaded holds no code to
// rewrite: the record is refused as damaged input, naming it, and the
// bytes stay.
TEST(TlsTransitions, SequenceOutsideTheSectionIsNotRewritten) {
  Harness hs;
  obk_handle* in = hs.add("textrel-g.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  hs.place();
  hs.retype(in, ".debug_info", 0x06, R_386_TLS_GD);
  hs.record(in, ".debug_info", 0x06)->r_offset = 0;
  const std::vector<uint8_t> before = hs.contents(in, ".debug_info");
  LibraryMessages messages;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(hs.relocate(in, ".debug_info"));
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "textrel-g.o(.debug_info+0): R_386_TLS_GD relocation against symbol `.debug_abbrev' "
            "can not be used in a non-allocated section\n");
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_EQ(bytes_at(hs.contents(in, ".debug_info"), 0, 12), bytes_at(before, 0, 12));
}

}  // namespace

// unloaded-tls-le.o: tv@tpoff (R_386_TLS_LE_32) in .debug_info.  A program,
// position-independent or not, knows the offset at link time: tv starts
// the 4-byte TLS segment, 4 bytes below the thread pointer.  A library
// would have to relocate it at load time, which a section that is not
// loaded cannot ask for.
TEST(TlsTransitions, ThreadPointerOffsetInAnUnloadedSection) {
  for (int kind : {OBK_LINK_EXECUTABLE, OBK_LINK_PIE, OBK_LINK_SHARED}) {
    SCOPED_TRACE(kind);
    Harness hs(kind);
    obk_handle* in = hs.add("unloaded-tls-le.o");
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    hs.place();
    LibraryMessages messages;
    obk_set_error(OBK_ERR_NONE);
    const bool relocated = hs.relocate(in, ".debug_info");
    if (kind == OBK_LINK_SHARED) {
      EXPECT_FALSE(relocated);
      EXPECT_EQ(i386link::plain(LibraryMessages::all()),
                "unloaded-tls-le.o(.debug_info+0): R_386_TLS_LE_32 relocation against symbol "
                "`tv' can not be used in a non-allocated section\n");
      EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
    } else {
      EXPECT_TRUE(relocated) << i386link::plain(LibraryMessages::all());
      EXPECT_EQ(word_at(hs.contents(in, ".debug_info"), 0), 4u);
    }
  }
}

// tls-func.o (a damaged input): a TLS access of the function func.  No
// transition applies to a function and no TLS slot can describe it: every
// TLS kind that needs a GOT slot or a descriptor fails the checks naming
// the input and the symbol, in every kind of output, instead of reaching
// the sizing and relocation with nothing they can do.
TEST(TlsTransitions, AccessOfAFunctionIsBadInput) {
  const unsigned types[] = {R_386_TLS_GD,   R_386_TLS_GOTDESC, R_386_TLS_DESC_CALL,
                            R_386_TLS_IE,   R_386_TLS_IE_32,   R_386_TLS_GOTIE};
  for (int kind : {OBK_LINK_EXECUTABLE, OBK_LINK_PIE, OBK_LINK_SHARED}) {
    for (unsigned type : types) {
      SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(type));
      Harness hs(kind);
      obk_handle* in = hs.add("tls-func.o");
      ASSERT_EQ(hs.sym("func")->type, STT_FUNC);
      ASSERT_TRUE(hs.setup());
      hs.retype(in, ".text", 2, type);
      LibraryMessages messages;
      obk_set_error(OBK_ERR_NONE);
      EXPECT_FALSE(hs.scan());
      EXPECT_EQ(i386link::plain(LibraryMessages::all()),
                "tls-func.o: `func' accessed both as normal and thread local symbol\n");
      EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
    }
  }
}
