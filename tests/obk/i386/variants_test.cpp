// The Native Client and VxWorks variants: the NaCl segment plan, program
// header order and page fill of a written executable; the VxWorks GOT base
// symbols, unloaded PLT relocations, section-relative relocations and the
// dynamic tags of its thread-local sections.
#include <gtest/gtest.h>

#include <algorithm>

#include "../elfout/elfout_test_util.h"
#include "link_harness.h"

using i386link::Harness;
using i386link::word_at;

namespace {

using bytes = std::vector<uint8_t>;

// The variant vectors have no name a lookup reaches: for a test they head
// the target list.
class TargetList {
 public:
  explicit TargetList(const obk_target* variant) {
    list_[0] = variant;
    previous_ = _obk_install_target_list(list_);
  }
  ~TargetList() { _obk_install_target_list(previous_); }

 private:
  const obk_target* list_[3] = {nullptr, &elf32_i386_vec, nullptr};
  const obk_target* const* previous_;
};

constexpr uint32_t kNaclPage = 0x10000;

struct NaclLayout {
  uint32_t text_vma;
  uint32_t rodata_vma;
};

// A NaCl executable of .text (0x345a bytes of ret) and .rodata (16 bytes),
// written to path.
bool write_nacl(const std::string& path, const NaclLayout& l) {
  TargetList targets(&elf32_i386_nacl_vec);
  elfout_test::Output out(path, "elf32-i386-nacl");
  if (out.h == nullptr) return false;
  out.h->file_flags |= OBK_FILE_EXECUTABLE | OBK_FILE_PAGED;
  out.h->target->set_arch_mach(out.h, obk_arch_i386, obk_mach_i386_nacl | obk_mach_i386_i386);
  out.h->start_address = l.text_vma;
  const bytes code(0x345a, 0xc3), data(16, 0x11);
  obk_section* text = out.section(".text", elfout_test::kCode, code.size(), 5, l.text_vma);
  obk_section* rodata = out.section(".rodata", elfout_test::kRodata, data.size(), 2, l.rodata_vma);
  return obk_section_set_contents(out.h, text, code.data(), 0, code.size()) &&
         obk_section_set_contents(out.h, rodata, data.data(), 0, data.size()) && out.close();
}

std::vector<elf_program_header> loads(const elfout_test::Readback& r) {
  std::vector<elf_program_header> out;
  for (unsigned i = 0; i < r.elf()->elf_header.e_phnum; ++i)
    if (r.elf()->phdr[i].p_type == PT_LOAD) out.push_back(r.elf()->phdr[i]);
  return out;
}

}  // namespace

// Code from 0x20000 to 0x2345a: a page-fill section of 0xcba6 bytes of
// 0x90 ends it on the page; the headers go to the read-only data segment,
// and the program headers stay in address order.
TEST(NaclLayout, CodeEndsOnAPageAndTheHeadersGoWithReadOnlyData) {
  test_common::ScratchFile path;
  ASSERT_TRUE(write_nacl(path.path(), {0x20000, 0x40100}));
  elfout_test::Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  const std::vector<elf_program_header> p = loads(r);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].p_vaddr, 0x20000u);
  EXPECT_EQ(p[0].p_filesz, kNaclPage);
  EXPECT_EQ(p[0].p_memsz, kNaclPage);
  EXPECT_EQ(p[0].p_flags, PF_R | PF_X);
  // The data segment starts with the file and program headers.
  EXPECT_EQ(p[1].p_offset, 0u);
  EXPECT_EQ(p[1].p_vaddr, 0x40000u);
  EXPECT_EQ(p[1].p_filesz, 0x110u);
  const bytes file = elfout_test::file_bytes(path.path());
  ASSERT_GE(file.size(), p[0].p_offset + kNaclPage);
  const auto fill_begin = file.begin() + p[0].p_offset + 0x345a;
  const auto fill_end = file.begin() + p[0].p_offset + kNaclPage;
  EXPECT_TRUE(std::all_of(fill_begin, fill_end, [](uint8_t b) { return b == 0x90; }));
  EXPECT_EQ(file[p[0].p_offset + 0x3459], 0xc3);
}

TEST(NaclLayout, NoFillWithoutAPageAlignedStartNoMoveWithoutRoomForHeaders) {
  struct Case {
    NaclLayout layout;
    uint32_t text_memsz;
    bool headers_with_rodata;
  };
  for (const Case& c : {Case{{0x20020, 0x40100}, 0x345a, true},
                        Case{{0x20000, 0x40000}, kNaclPage, false}}) {
    SCOPED_TRACE(c.layout.text_vma);
    SCOPED_TRACE(c.layout.rodata_vma);
    test_common::ScratchFile path;
    ASSERT_TRUE(write_nacl(path.path(), c.layout));
    elfout_test::Readback r(path.path());
    ASSERT_NE(r.h, nullptr);
    const std::vector<elf_program_header> p = loads(r);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].p_vaddr & ~(kNaclPage - 1), 0x20000u);
    EXPECT_EQ(p[0].p_vaddr + p[0].p_memsz, c.layout.text_vma + c.text_memsz);
    EXPECT_EQ(p[1].p_offset == 0, c.headers_with_rodata);
  }
}

// A page fill that cannot be made spoils the section-header offset, and
// writing the headers then fails.
TEST(NaclLayout, AFailedFillFailsTheHeaderWrite) {
  test_common::ScratchFile path;
  TargetList targets(&elf32_i386_nacl_vec);
  elfout_test::Output out(path.path(), "elf32-i386-nacl");
  ASSERT_NE(out.h, nullptr);
  out.h->target->set_arch_mach(out.h, obk_arch_i386, obk_mach_i386_nacl | obk_mach_i386_i386);
  obk_section* text = out.section(".text", elfout_test::kCode, 16, 5, 0x20000);
  obk_section fill{};
  fill.flags = OBK_SEC_ALLOC | OBK_SEC_CODE | OBK_SEC_LINKER_CREATED;
  fill.size = 0x80000000u;  // more than the library allocates
  auto* m = static_cast<elf_segment_record*>(
      obk_pool_zalloc(out.h, static_cast<uint32_t>(elf_segment_record_size(2))));
  m->p_type = PT_LOAD;
  m->count = 2;
  m->sections[0] = text;
  m->sections[1] = &fill;
  ASSERT_NE(out.elf()->o, nullptr);
  out.elf()->o->seg_map = m;
  elf_nacl_final_write_processing(out.h, 1);
  EXPECT_EQ(out.elf()->elf_header.e_shoff, 0xffffffffu);
  EXPECT_FALSE(obk_elf32_write_headers(out.h));
  out.elf()->o->seg_map = nullptr;
}

// ---------------------------------------------------------------------------
// VxWorks

TEST(VxWorks, GotBaseSymbolNames) {
  obk_target lead = elf32_i386_vxworks_vec;
  lead.symbol_leading_char = '_';
  struct Case {
    const obk_target* target;
    const char* name;
    bool expect;
  };
  for (const Case& c : {Case{&elf32_i386_vxworks_vec, "__GOTT_BASE__", true},
                        Case{&elf32_i386_vxworks_vec, "__GOTT_INDEX__", true},
                        Case{&elf32_i386_vxworks_vec, "__GOTT_BASE", false},
                        Case{&elf32_i386_vxworks_vec, "___GOTT_BASE__", false},
                        Case{&lead, "___GOTT_BASE__", true},
                        Case{&lead, "__GOTT_INDEX__", false}})
    EXPECT_EQ(elf_vxworks_gott_symbol_p(c.target, c.name), c.expect) << c.name;
}

// A reference to a GOT base symbol is weak in a shared-library link, and
// from a shared library; an executable's own keeps its binding; and an
// undefined weak one is written global.
TEST(VxWorks, GotBaseSymbolsAreWeakInLibraries) {
  struct Case {
    int output;
    bool dynamic_input;
    const char* name;
    bool weak;
  };
  for (const Case& c : {Case{OBK_LINK_SHARED, false, "__GOTT_BASE__", true},
                        Case{OBK_LINK_EXECUTABLE, false, "__GOTT_BASE__", false},
                        Case{OBK_LINK_EXECUTABLE, true, "__GOTT_INDEX__", true},
                        Case{OBK_LINK_SHARED, false, "other", false}}) {
    SCOPED_TRACE(c.name);
    Harness hs(c.output, &elf32_i386_vxworks_vec);
    obk_handle* in = hs.add("textrel.o");
    ASSERT_NE(in, nullptr);
    if (c.dynamic_input) in->file_flags |= OBK_FILE_DYNAMIC;
    elf_raw_symbol sym{};
    sym.st_info = elf_st_info(STB_GLOBAL, STT_OBJECT);
    const char* name = c.name;
    uint32_t flags = OBK_SYM_GLOBAL;
    obk_section* sec = nullptr;
    uint32_t value = 0;
    EXPECT_TRUE(get_elf_backend_data(in)->elf_add_symbol_hook(in, &hs.info(), &sym, &name, &flags,
                                                              &sec, &value));
    EXPECT_EQ(elf_st_bind(sym.st_info), c.weak ? STB_WEAK : STB_GLOBAL);
    EXPECT_EQ(elf_st_type(sym.st_info), STT_OBJECT);
    EXPECT_EQ((flags & OBK_SYM_WEAK) != 0, c.weak);
  }

  Harness hs(OBK_LINK_SHARED, &elf32_i386_vxworks_vec);
  obk_handle* in = hs.add("textrel.o");
  obk_elf_link_hash_entry* h = elf_entry_lookup(&hs.htab()->elf, "__GOTT_BASE__", true, true, false);
  h->root.type = obk_link_hash_undefweak;
  h->root.u.undef.abfd = in;
  elf_raw_symbol out{};
  out.st_info = elf_st_info(STB_WEAK, STT_NOTYPE);
  EXPECT_EQ(elf_vxworks_link_output_symbol_hook(&hs.info(), "__GOTT_BASE__", &out, nullptr, h), 1);
  EXPECT_EQ(elf_st_bind(out.st_info), STB_GLOBAL);
  h->root.type = obk_link_hash_defweak;
  out.st_info = elf_st_info(STB_WEAK, STT_NOTYPE);
  elf_vxworks_link_output_symbol_hook(&hs.info(), "__GOTT_BASE__", &out, nullptr, h);
  EXPECT_EQ(elf_st_bind(out.st_info), STB_WEAK);
}

// .tls_data and .tls_vars get their five tags, filled at the end of the
// link; .tls_data's alignment power 3 gives 8.
TEST(VxWorks, ThreadLocalSectionTags) {
  Harness hs(OBK_LINK_EXECUTABLE, &elf32_i386_vxworks_vec);
  obk_handle* tls = hs.add("vx-tls.o");
  hs.dynamic();
  ASSERT_TRUE(hs.setup());
  obk_section* data = hs.section(tls, ".tls_data");
  obk_section* vars = hs.section(tls, ".tls_vars");
  data->vma = 0x5000;
  vars->vma = 0x5010;
  ASSERT_TRUE(elf_vxworks_add_dynamic_entries(tls, &hs.info()));
  const obk_section* dynamic = hs.made(".dynamic");
  ASSERT_EQ(dynamic->size, 40u);
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {
      {0x60000010, 0x5000}, {0x60000011, 12}, {0x60000015, 8}, {0x60000012, 0x5010},
      {0x60000013, 4}};
  for (uint32_t i = 0; i < 5; ++i) {
    elf_internal_dyn d{obk_get_le32(dynamic->contents + 8 * i), 0};
    EXPECT_EQ(d.d_tag, expect[i].first);
    EXPECT_TRUE(elf_vxworks_finish_dynamic_entry(tls, &d));
    EXPECT_EQ(d.d_val, expect[i].second) << std::hex << d.d_tag;
  }
  elf_internal_dyn other{3, 7};
  EXPECT_FALSE(elf_vxworks_finish_dynamic_entry(tls, &other));
  EXPECT_EQ(other.d_val, 7u);
}

// A VxWorks executable's PLT: PLT0 padded with nops, and for the loader a
// pair of R_386_32 records per entry (and one for PLT0) in
// .rel.plt.unloaded against _GLOBAL_OFFSET_TABLE_ and
// _PROCEDURE_LINKAGE_TABLE_, rewritten with their final symbol indices.
TEST(VxWorks, UnloadedPltRelocations) {
  Harness hs(OBK_LINK_EXECUTABLE, &elf32_i386_vxworks_vec);
  hs.add("dyncalls.o");
  hs.add_shared("libshared.so");
  hs.dynamic();
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.adjust());
  ASSERT_TRUE(hs.size());
  elf_x86_link_table* htab = hs.htab();
  obk_elf_link_hash_table* t = &htab->elf;
  obk_section* unloaded = htab->srelplt2;
  ASSERT_NE(unloaded, nullptr);
  EXPECT_STREQ(unloaded->name, ".rel.plt.unloaded");
  // No .plt.got on VxWorks: four entries after PLT0.
  EXPECT_EQ(htab->plt_got, nullptr);
  EXPECT_EQ(t->splt->size, 80u);
  EXPECT_EQ(unloaded->size, 80u);
  ASSERT_NE(t->got_symbol, nullptr);
  ASSERT_NE(t->plt_symbol, nullptr);
  EXPECT_NE(t->got_symbol->dyn_index, -1);
  EXPECT_EQ(t->plt_symbol->type, STT_FUNC);

  hs.place();
  for (const char* name : {"f1", "f2", "f3", "both"}) hs.finish(name);
  t->got_symbol->out_index = 5;
  t->plt_symbol->out_index = 6;
  ASSERT_TRUE(hs.finish_sections());
  const uint32_t plt = t->splt->vma;
  const uint32_t gotplt = t->sgotplt->vma;
  EXPECT_EQ(bytes(t->splt->contents + 12, t->splt->contents + 16), bytes(4, 0x90));
  const std::vector<elf_internal_rela> rel = hs.records(unloaded);
  ASSERT_EQ(rel.size(), 10u);
  EXPECT_EQ(rel[0].r_offset, plt + 2);
  EXPECT_EQ(rel[1].r_offset, plt + 8);
  for (uint32_t k = 1; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rel[2 * k].r_offset, plt + 16 * k + 2);
    EXPECT_EQ(rel[2 * k + 1].r_offset, gotplt + (k + 2) * 4);
    EXPECT_EQ(rel[2 * k + 1].r_info, 6u << 8 | R_386_32);
  }
  for (uint32_t i = 0; i < 10; i += 2) EXPECT_EQ(rel[i].r_info, 5u << 8 | R_386_32);
}

// The written .rel.plt.unloaded links to the symbol table and applies to
// .plt.
TEST(VxWorks, UnloadedRelocationsHeaderLinks) {
  test_common::ScratchFile path;
  {
    TargetList targets(&elf32_i386_vxworks_vec);
    elfout_test::Output out(path.path(), "elf32-i386-vxworks");
    ASSERT_NE(out.h, nullptr);
    out.h->file_flags |= OBK_FILE_EXECUTABLE;
    obk_section* plt = out.section(".plt", elfout_test::kCode, 32, 4, 0x1000);
    obk_section* unloaded = out.section(".rel.plt.unloaded", elfout_test::kPlain, 16, 2);
    elf_section_data(unloaded)->this_hdr.sh_type = SHT_REL;
    const bytes zeros(32, 0);
    out.symbol("start", plt, 0, OBK_SYM_GLOBAL);
    out.set_symbols();
    ASSERT_TRUE(obk_section_set_contents(out.h, plt, zeros.data(), 0, 32));
    ASSERT_TRUE(obk_section_set_contents(out.h, unloaded, zeros.data(), 0, 16));
    ASSERT_TRUE(out.close());
  }
  elfout_test::Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  const unsigned unloaded = r.index(".rel.plt.unloaded");
  ASSERT_NE(unloaded, 0u);
  EXPECT_EQ(r.header(unloaded)->sh_link, r.index(".symtab"));
  EXPECT_EQ(r.header(unloaded)->sh_info, r.index(".plt"));
}

// Relocations of an executable against another shared library's symbol
// become relative to the output section that holds its copy.
TEST(VxWorks, RelocationsAgainstSharedDefinitionsBecomeSectionRelative) {
  Harness hs(OBK_LINK_EXECUTABLE, &elf32_i386_vxworks_vec);
  obk_handle* in = hs.add("dyncalls.o");
  obk_handle* lib = hs.add_shared("libshared.so");
  obk_handle* output = hs.output();
  output->file_flags |= OBK_FILE_EXECUTABLE;
  obk_section* text = hs.section(in, ".text");
  obk_section* out_text = obk_section_by_name(output, ".text");
  obk_section* lib_text = hs.section(lib, ".text");
  text->output_section = out_text;
  lib_text->output_section = out_text;
  lib_text->output_offset = 0x40;

  uint8_t buffer[16] = {};
  elf_section_header out_hdr{};
  out_hdr.sh_entsize = 8;
  out_hdr.sh_size = sizeof buffer;
  out_hdr.contents = buffer;
  elf_section_info* esd = elf_section_data(out_text);
  elf_section_header* saved = esd->rel.hdr;
  esd->rel.hdr = &out_hdr;

  elf_section_header in_hdr{};
  in_hdr.sh_entsize = 8;
  in_hdr.sh_size = 16;
  elf_internal_rela relocs[2] = {{0x1, 2u << 8 | R_386_PLT32, 0}, {0x10, 5u << 8 | R_386_32, 0}};
  obk_elf_link_hash_entry* f1 = hs.sym("f1");
  obk_elf_link_hash_entry* mine = hs.sym("main_calls");
  obk_elf_link_hash_entry* hashes[2] = {f1, mine};
  EXPECT_TRUE(get_elf_backend_data(output)->elf_backend_emit_relocs(output, text, &in_hdr, relocs,
                                                                    hashes));
  esd->rel.hdr = saved;
  const uint32_t index = static_cast<uint32_t>(elf_section_data(out_text)->this_idx);
  EXPECT_EQ(relocs[0].r_info, index << 8 | R_386_PLT32);
  EXPECT_EQ(relocs[0].r_addend, f1->root.u.def.value + 0x40);
  EXPECT_EQ(hashes[0], nullptr);
  EXPECT_EQ(relocs[1].r_info, 5u << 8 | R_386_32);
  EXPECT_EQ(hashes[1], mine);
  EXPECT_EQ(obk_get_le32(buffer + 4), index << 8 | R_386_PLT32);
  EXPECT_EQ(obk_get_le32(buffer + 12), 5u << 8 | R_386_32);
}
