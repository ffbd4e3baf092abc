// The linker-made sections of a dynamic link, .dynamic entries and
// DT_NEEDED, dynamic relocation sections, section symbols in .dynsym, hash
// bucket counts, and the sizing of .gnu.version, .dynsym, .hash and
// .gnu.hash (checked against the published hash functions and the lookup a
// dynamic loader makes) with the final .dynstr.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dynamic_test_util.h"

using dyntest::DynLink;
using dyntest::Swap;
using elfout_test::AssertCount;

namespace {

constexpr uint32_t F = 0x104103;  // the dynamic sections' flags
constexpr uint32_t RO = OBK_SEC_READONLY;

std::vector<std::string> section_names(obk_handle* h) {
  std::vector<std::string> names;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) names.push_back(s->name);
  return names;
}

TEST(DynamicSections, MadeInTheOwnerWithTheBackEndsSections) {
  struct Case {
    int kind;
    bool nointerp, gnu_hash;
    std::vector<std::string> names;
  };
  const std::vector<std::string> tail_exec = {".plt",    ".rel.plt",     ".rel.got", ".got",
                                              ".got.plt", ".dynbss",     ".data.rel.ro",
                                              ".rel.bss", ".rel.data.rel.ro"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> head = {".gnu.version_d", ".gnu.version", ".gnu.version_r",
                                         ".dynsym", ".dynstr", ".dynamic", ".hash"};
  const Case cases[] = {
      {OBK_LINK_EXECUTABLE, false, false, with(with({".interp"}, head), tail_exec)},
      {OBK_LINK_PIE, true, false, with(head, tail_exec)},
      // Libraries make no copy relocations.
      {OBK_LINK_SHARED, false, true,
       with(with(head, {".gnu.hash"}),
            {".plt", ".rel.plt", ".rel.got", ".got", ".got.plt", ".dynbss", ".data.rel.ro"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    DynLink l(c.kind);
    l.info.nointerp = c.nointerp;
    l.info.emit_gnu_hash = c.gnu_hash;
    ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
    obk_elf_link_hash_table* t = l.table();
    EXPECT_TRUE(t->dynamic_sections_made);
    EXPECT_EQ(t->dyn_owner, l.owner.h);
    EXPECT_EQ(section_names(l.owner.h), c.names);
    // Asking again makes nothing more.
    ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.input.h, &l.info));
    EXPECT_EQ(section_names(l.owner.h), c.names);
    EXPECT_EQ(l.input.h->sections, nullptr);

    obk_handle* o = l.owner.h;
    EXPECT_EQ(t->dynsym, obk_section_by_name(o, ".dynsym"));
    EXPECT_EQ(obk_section_by_name(o, ".dynamic")->flags, F);
    EXPECT_EQ(obk_section_by_name(o, ".dynamic")->alignment_power, 2u);
    EXPECT_EQ(obk_section_by_name(o, ".gnu.version")->flags, F | RO);
    EXPECT_EQ(obk_section_by_name(o, ".gnu.version")->alignment_power, 1u);
    EXPECT_EQ(elf_section_data(obk_section_by_name(o, ".hash"))->this_hdr.sh_entsize, 4u);
    // i386: a read-only PLT aligned to 16 bytes, REL relocations, a GOT
    // header of three words in .got.plt.
    EXPECT_EQ(t->splt->flags, F | OBK_SEC_CODE | RO);
    EXPECT_EQ(t->splt->alignment_power, 4u);
    EXPECT_EQ(t->sgotplt->size, 12u);
    EXPECT_EQ(t->sgot->size, 0u);
    EXPECT_EQ(t->sdynbss->flags, OBK_SEC_ALLOC | OBK_SEC_LINKER_CREATED);
    EXPECT_EQ(t->srelbss != nullptr, c.kind != OBK_LINK_SHARED);
    EXPECT_EQ(t->plt_symbol, nullptr);

    // _DYNAMIC and _GLOBAL_OFFSET_TABLE_: hidden linker symbols at their
    // sections' starts.
    struct Sym {
      obk_elf_link_hash_entry* h;
      const char* name;
      obk_section* at;
    };
    for (const Sym& s : {Sym{t->dynamic_symbol, "_DYNAMIC", obk_section_by_name(o, ".dynamic")},
                         Sym{t->got_symbol, "_GLOBAL_OFFSET_TABLE_", t->sgotplt}}) {
      ASSERT_NE(s.h, nullptr);
      EXPECT_STREQ(s.h->root.root.string, s.name);
      EXPECT_EQ(s.h->root.type, obk_link_hash_defined);
      EXPECT_EQ(s.h->root.u.def.section, s.at);
      EXPECT_EQ(s.h->root.u.def.value, 0u);
      EXPECT_TRUE(s.h->root.linker_def);
      EXPECT_TRUE(s.h->def_by_regular);
      EXPECT_EQ(elf_st_visibility(s.h->other), STV_HIDDEN);
      EXPECT_EQ(s.h->type, STT_OBJECT);
      EXPECT_TRUE(s.h->made_local);
    }
  }
}

TEST(DynamicSections, TheBackEndsHookDecidesAndVariantsAddThePltSymbol) {
  {
    // Without a create hook the sections cannot be completed.
    Swap<bool (*)(obk_handle*, obk_link_info*)> none(
        &elf32_i386_backend_data.elf_backend_create_dynamic_sections, nullptr);
    DynLink l;
    EXPECT_FALSE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
    EXPECT_FALSE(l.table()->dynamic_sections_made);
  }
  // The PLT symbol; a PLT that is not loaded; RELA PLT relocations.
  Swap<uint32_t> flags(&elf32_i386_backend_data.flags,
                       (elf32_i386_backend_data.flags | ELF_BED_WANT_PLT_SYM |
                        ELF_BED_PLT_NOT_LOADED | ELF_BED_RELA_PLTS) &
                           ~(ELF_BED_PLT_TO_GOTPLT | ELF_BED_WANT_DYNBSS));
  DynLink l(OBK_LINK_EXECUTABLE);
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
  obk_elf_link_hash_table* t = l.table();
  ASSERT_NE(t->plt_symbol, nullptr);
  EXPECT_STREQ(t->plt_symbol->root.root.string, "_PROCEDURE_LINKAGE_TABLE_");
  EXPECT_EQ(t->plt_symbol->root.u.def.section, t->splt);
  EXPECT_EQ(t->splt->flags, (F & ~(OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS)) | RO);
  EXPECT_STREQ(t->srelplt->name, ".rela.plt");
  EXPECT_STREQ(t->srelgot->name, ".rela.got");
  // Without .got.plt the GOT header and its symbol are in .got.
  EXPECT_EQ(t->sgotplt, nullptr);
  EXPECT_EQ(t->sgot->size, 12u);
  EXPECT_EQ(t->got_symbol->root.u.def.section, t->sgot);
  EXPECT_EQ(t->sdynbss, nullptr);
}

TEST(DynamicSections, ASharedObjectLeavesTheSectionsToTheFirstRegularInput) {
  DynLink l;
  // The inputs: owner (regular) and input; a shared object asks first.
  l.input.h->file_flags |= OBK_FILE_DYNAMIC;
  EXPECT_TRUE(obk_elf_make_dynstr(l.input.h, &l.info));
  EXPECT_EQ(l.table()->dyn_owner, l.owner.h);
  EXPECT_NE(l.table()->dynstr, nullptr);

  // No input qualifies: the shared object itself.
  DynLink only;
  only.owner.h->file_flags |= OBK_FILE_DYNAMIC;
  only.input.h->file_flags |= OBK_FILE_LINKER_CREATED;
  EXPECT_TRUE(obk_elf_make_dynstr(only.owner.h, &only.info));
  EXPECT_EQ(only.table()->dyn_owner, only.owner.h);
}

TEST(DynamicEntries, TagsAppendAndNeededNamesComeOnce) {
  DynLink l;
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
  obk_elf_link_hash_table* t = l.table();
  obk_section* dynamic = obk_section_by_name(l.owner.h, ".dynamic");
  EXPECT_TRUE(_obk_elf_append_dynamic_tag(&l.info, 12, 0));  // DT_INIT
  EXPECT_FALSE(t->has_dynamic_relocs);
  EXPECT_TRUE(_obk_elf_append_dynamic_tag(&l.info, 17, 0));  // DT_REL
  EXPECT_TRUE(t->has_dynamic_relocs);

  EXPECT_EQ(_obk_elf_add_dt_needed_tag(l.owner.h, &l.info, "libc.so.6", true), 0);
  EXPECT_EQ(_obk_elf_add_dt_needed_tag(l.owner.h, &l.info, "libm.so.6", false), 0);
  EXPECT_EQ(_obk_elf_add_dt_needed_tag(l.owner.h, &l.info, "libc.so.6", true), 1);
  EXPECT_EQ(_obk_elf_add_dt_needed_tag(l.owner.h, &l.info, "libc.so.6", false), 1);
  const uint32_t libc = _obk_elf_strpool_add(t->dynstr, "libc.so.6", false);
  const uint32_t libm = _obk_elf_strpool_add(t->dynstr, "libm.so.6", false);
  // One reference by the entry, one just taken here; none left for libm.
  EXPECT_EQ(_obk_elf_strpool_refcount(t->dynstr, libc), 2u);
  EXPECT_EQ(_obk_elf_strpool_refcount(t->dynstr, libm), 1u);
  using Entries = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(dyntest::dynamic_entries(dynamic), (Entries{{12, 0}, {17, 0}, {1, libc}}));

  // Without .dynamic there is nothing to append to.
  AssertCount asserts;
  DynLink bare;
  ASSERT_TRUE(obk_elf_make_dynstr(bare.owner.h, &bare.info));
  EXPECT_FALSE(_obk_elf_append_dynamic_tag(&bare.info, 12, 0));
  EXPECT_EQ(AssertCount::count(), 1);
}

TEST(DynamicRelocSections, NamedAfterTheSectionMadeOnceAndCached) {
  DynLink l;
  obk_section* text = l.code();
  obk_section* note = l.input.section(".note", elfout_test::kPlain, 4);
  EXPECT_STREQ(obk_elf_dynrel_section_name(l.input.h, text, true), ".rela.text");
  EXPECT_STREQ(obk_elf_dynrel_section_name(l.input.h, text, false), ".rel.text");

  EXPECT_EQ(_obk_elf_dynamic_reloc_section_of(l.input.h, text, false), nullptr);
  obk_section* rel = _obk_elf_new_dynamic_reloc_section(text, l.owner.h, 2, l.input.h, false);
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(rel->owner, l.owner.h);
  EXPECT_STREQ(rel->name, ".rel.text");
  EXPECT_EQ(rel->flags, OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY | OBK_SEC_IN_MEMORY |
                            OBK_SEC_LINKER_CREATED | OBK_SEC_ALLOC | OBK_SEC_LOAD);
  EXPECT_EQ(elf_section_data(rel)->this_hdr.sh_type, SHT_REL);
  EXPECT_EQ(rel->alignment_power, 2u);
  EXPECT_EQ(_obk_elf_new_dynamic_reloc_section(text, l.owner.h, 2, l.input.h, false), rel);
  EXPECT_EQ(_obk_elf_dynamic_reloc_section_of(l.input.h, text, false), rel);

  // Another section of that name finds the same output-bound section; a
  // section that is not loaded gets one that is not loaded either.
  obk_section* text2 = l.code();
  EXPECT_EQ(_obk_elf_new_dynamic_reloc_section(text2, l.owner.h, 2, l.input.h, false), rel);
  obk_section* rela = _obk_elf_new_dynamic_reloc_section(note, l.owner.h, 2, l.input.h, true);
  ASSERT_NE(rela, nullptr);
  EXPECT_EQ(rela->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD), 0u);
  EXPECT_EQ(elf_section_data(rela)->this_hdr.sh_type, SHT_RELA);
  // Found by name in the handle itself when it made one.
  obk_section* own = l.input.section(".data", elfout_test::kData, 4);
  obk_section* made = l.input.section(".rel.data", OBK_SEC_LINKER_CREATED, 0);
  EXPECT_EQ(_obk_elf_dynamic_reloc_section_of(l.input.h, own, false), made);
}

TEST(SectionSymbols, WhichOutputSectionsKeepOne) {
  DynLink l;
  obk_section* text = l.out.section(".text", elfout_test::kCode, 4);
  obk_section* data = l.out.section(".data", elfout_test::kData, 4);
  obk_section* tdata = l.out.section(".tdata", elfout_test::kData | OBK_SEC_THREAD_LOCAL, 4);
  obk_section* got = l.out.section(".got", elfout_test::kData, 4);
  obk_section* note = l.out.section(".note", elfout_test::kRodata, 4);
  elf_section_data(note)->this_hdr.sh_type = SHT_NOTE;
  obk_section* made = l.owner.section(".got", OBK_SEC_LINKER_CREATED | elfout_test::kData, 4);
  made->output_section = got;
  obk_elf_link_hash_table* t = l.table();
  t->dyn_owner = l.owner.h;
  t->tls_section = tdata;
  auto skipped = [&](obk_section* s) { return obk_elf_skip_section_dynsym(l.out.h, &l.info, s); };
  // Without index sections: the TLS section and our own sections' outputs.
  EXPECT_TRUE(skipped(text));
  EXPECT_FALSE(skipped(tdata));
  EXPECT_FALSE(skipped(got));
  EXPECT_TRUE(skipped(note));
  EXPECT_TRUE(obk_elf_skip_all_section_dynsyms(l.out.h, &l.info, tdata));

  t->tls_section = nullptr;
  obk_elf_pick_text_data_symbol_sections(l.out.h, &l.info);
  EXPECT_EQ(t->data_symbol_section, got);  // the first writable one kept so far
  EXPECT_EQ(t->text_symbol_section, got);  // no read-only one: the data one
  EXPECT_FALSE(skipped(got));
  EXPECT_TRUE(skipped(data));

  // One index section: the first allocated one that is kept.
  DynLink one;
  obk_section* rodata = one.out.section(".rodata", elfout_test::kRodata, 4);
  obk_section* odata = one.out.section(".data", elfout_test::kData, 4);
  one.owner.section(".rodata", OBK_SEC_LINKER_CREATED, 4)->output_section = rodata;
  one.owner.section(".data", OBK_SEC_LINKER_CREATED, 4)->output_section = odata;
  one.table()->dyn_owner = one.owner.h;
  obk_elf_pick_text_symbol_section(one.out.h, &one.info);
  EXPECT_EQ(one.table()->text_symbol_section, rodata);
  one.table()->text_symbol_section = nullptr;
  obk_elf_pick_text_data_symbol_sections(one.out.h, &one.info);
  EXPECT_EQ(one.table()->text_symbol_section, rodata);
  EXPECT_EQ(one.table()->data_symbol_section, odata);
}

TEST(HashBuckets, CountsFromTheTableOrTheCheapestSize) {
  DynLink l;
  struct Case {
    uint32_t n;
    uint32_t sysv, gnu;
  };
  const Case plain[] = {{0, 1, 2},       {2, 1, 2},       {3, 3, 3},       {16, 3, 3},
                        {17, 17, 17},    {1031, 1031, 1031}, {40000, 32771, 32771}};
  std::vector<uint32_t> hashes(40000);
  for (uint32_t i = 0; i < hashes.size(); ++i) hashes[i] = i * 2654435761u;
  for (const Case& c : plain) {
    EXPECT_EQ(_obk_elf_hash_bucket_count(&l.info, hashes.data(), c.n, false), c.sysv) << c.n;
    EXPECT_EQ(_obk_elf_hash_bucket_count(&l.info, hashes.data(), c.n, true), c.gnu) << c.n;
  }
  // Optimising: four distinct hashes want four buckets (the smallest size
  // without collisions).
  l.info.optimize = true;
  const uint32_t four[] = {0, 1, 2, 3};
  EXPECT_EQ(_obk_elf_hash_bucket_count(&l.info, four, 4, false), 4u);
  EXPECT_EQ(_obk_elf_hash_bucket_count(&l.info, four, 4, true), 4u);
  // .gnu.hash never takes a multiple of 32; the search stays in its range.
  for (uint32_t n : {0u, 1u, 16u, 33u, 200u}) {
    const uint32_t b = _obk_elf_hash_bucket_count(&l.info, hashes.data(), n, true);
    EXPECT_NE(b % 32, 0u) << n;
    EXPECT_GE(b, 1u) << n;
    EXPECT_LE(b, 2 * n + 1) << n;
  }
}

// A link whose dynamic symbols are `defined` regular definitions plus some
// undefined references, sized; it has dynamic relocations and a back end
// that wants section symbols, so that .text's local one comes first.
struct SizedLink {
  Swap<bool (*)(obk_handle*, obk_link_info*, obk_section*)> section_symbols{
      &elf32_i386_backend_data.elf_backend_omit_section_dynsym, nullptr};
  DynLink l;
  std::map<std::string, obk_elf_link_hash_entry*> entries;  // by name as hashed
  std::string dynstr;
  explicit SizedLink(uint32_t defined, uint32_t undefined = 3) : l(OBK_LINK_SHARED) {
    l.info.emit_gnu_hash = true;
    l.info.spare_dynamic_tags = 5;
    obk_section* text = l.code();
    l.table()->has_dynamic_relocs = true;
    EXPECT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
    EXPECT_EQ(_obk_elf_add_dt_needed_tag(l.owner.h, &l.info, "libc.so.6", true), 0);
    for (uint32_t i = 0; i < undefined; ++i) {
      const std::string name = "ext" + std::to_string(i);
      add(l.undefined(name.c_str()), name);
    }
    for (uint32_t i = 0; i < defined; ++i) {
      // Every third name carries a version, which is not hashed.
      std::string name = "fn_" + std::to_string(i * 7919);
      std::string full = i % 3 == 1 ? name + "@@V1" : name;
      obk_elf_link_hash_entry* h = l.regular(full.c_str(), text, i * 4);
      if (i % 3 == 1) h->version_state = ELF_VERSION_VERSIONED;
      add(h, name);
    }
    AssertCount asserts;
    EXPECT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
    bool ok = false;
    dynstr = elfout_test::emitted_strings(l.table()->dynstr, &ok);
    EXPECT_TRUE(ok);
    // Every reference to .dynstr was turned into an offset exactly once.
    EXPECT_EQ(AssertCount::count(), 0);
  }
  void add(obk_elf_link_hash_entry* h, const std::string& name) {
    EXPECT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
    entries[name] = h;
  }
  obk_section* section(const char* name) { return obk_section_by_name(l.owner.h, name); }
};

TEST(HashSections, GnuHashFindsEveryDefinitionTheWayALoaderLooks) {
  struct Case {
    uint32_t defined;
    uint32_t bloom_words;
  };
  // One symbol: one bloom word; 8: floor(log2 8) + 1 = 4, bit 2 of 8
  // clear, 2^(6 - 5) words; 12: bit 2 set, 2^(7 - 5).
  // 100: floor(log2 100) + 1 = 7, bit 5 of 100 set, 2^(10 - 5).
  const Case cases[] = {{1, 1}, {8, 2}, {12, 4}, {100, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defined);
    SizedLink s(c.defined);
    obk_elf_link_hash_table* t = s.l.table();
    const uint32_t count = t->dynsym_count;
    // The null symbol, .text's section symbol, the references, the
    // definitions.
    ASSERT_EQ(count, 2 + 3 + c.defined);
    obk_section* gnu = s.section(".gnu.hash");
    ASSERT_NE(gnu->contents, nullptr);
    const uint8_t* p = gnu->contents;
    const uint32_t nbuckets = dyntest::le32(p), symindx = dyntest::le32(p + 4),
                   words = dyntest::le32(p + 8), shift2 = dyntest::le32(p + 12);
    EXPECT_EQ(words, c.bloom_words);
    EXPECT_EQ(symindx, count - c.defined);  // the undefined ones come first
    EXPECT_EQ(gnu->size, (4 + nbuckets + c.defined) * 4 + words * 4);
    const uint8_t* bloom = p + 16;
    const uint8_t* buckets = bloom + 4 * words;
    const uint8_t* chains = buckets + 4 * nbuckets;

    std::map<int32_t, std::string> by_index;
    for (const auto& [name, h] : s.entries) {
      ASSERT_GT(h->dyn_index, 0);
      ASSERT_LT(static_cast<uint32_t>(h->dyn_index), count);
      EXPECT_TRUE(by_index.emplace(h->dyn_index, name).second) << "index used twice";
      EXPECT_EQ(dyntest::string_at(s.dynstr, h->dynstr_offset), name);
    }
    for (const auto& [name, h] : s.entries) {
      const bool hashed = h->root.type == obk_link_hash_defined;
      EXPECT_EQ(static_cast<uint32_t>(h->dyn_index) >= symindx, hashed) << name;
      if (!hashed) continue;
      // The loader's lookup: bloom filter, bucket, then the chain.
      const uint32_t hv = dyntest::gnu_hash(name.c_str());
      const uint32_t word = dyntest::le32(bloom + 4 * ((hv / 32) % words));
      EXPECT_TRUE((word >> (hv % 32)) & (word >> ((hv >> shift2) % 32)) & 1) << name;
      uint32_t i = dyntest::le32(buckets + 4 * (hv % nbuckets));
      ASSERT_GE(i, symindx) << name;
      int32_t found = -1;
      for (;; ++i) {
        ASSERT_LT(i, count) << name;
        const uint32_t chain = dyntest::le32(chains + 4 * (i - symindx));
        if ((chain | 1) == (hv | 1) && by_index[static_cast<int32_t>(i)] == name) found = i;
        if (chain & 1) break;
      }
      EXPECT_EQ(found, h->dyn_index) << name;
    }
    // .hash: its header, and each symbol's SysV hash kept for its chain.
    obk_section* hash = s.section(".hash");
    EXPECT_EQ(dyntest::le32(hash->contents + 4), count);
    EXPECT_EQ(dyntest::le32(hash->contents), t->bucket_count);
    EXPECT_EQ(hash->size, (2 + t->bucket_count + count) * 4);
    for (const auto& [name, h] : s.entries)
      EXPECT_EQ(h->alias_or_hash.hash_value, dyntest::sysv_hash(name.c_str())) << name;
  }
}

TEST(HashSections, SizesDynstrOffsetsAndTheEndOfDynamic) {
  SizedLink s(4);
  const uint32_t count = s.l.table()->dynsym_count;
  EXPECT_EQ(s.section(".dynsym")->size, count * 16);
  EXPECT_EQ(s.section(".gnu.version")->size, count * 2);
  EXPECT_EQ(s.section(".dynstr")->size, s.dynstr.size());
  const auto entries = dyntest::dynamic_entries(s.section(".dynamic"));
  ASSERT_EQ(entries.size(), 2u + 6u);
  EXPECT_EQ(entries[0].first, 1u);  // DT_NEEDED, now an offset
  EXPECT_EQ(dyntest::string_at(s.dynstr, entries[0].second), "libc.so.6");
  EXPECT_EQ(entries[1], (std::pair<uint32_t, uint32_t>{0x6ffffff0, 0}));  // DT_VERSYM
  for (size_t i = 2; i < entries.size(); ++i)
    EXPECT_EQ(entries[i], (std::pair<uint32_t, uint32_t>{0, 0}));  // one DT_NULL + 5 spare
}

TEST(HashSections, NoExportedDefinitionGivesTheSmallestGnuHash) {
  SizedLink s(0);
  obk_section* gnu = s.section(".gnu.hash");
  ASSERT_EQ(gnu->size, 24u);
  const uint32_t words[6] = {1, 1, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dyntest::le32(gnu->contents + 4 * i), words[i]) << i;
}

TEST(HashSections, NothingIsSizedBeforeTheDynamicSectionsExist) {
  DynLink l;
  obk_elf_link_hash_entry* h = l.regular("f", l.code());
  ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
  EXPECT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
  EXPECT_EQ(l.table()->dynsym_count, 2u);
  // A back end that always renumbers numbers them all the same.
  Swap<uint32_t> flags(&elf32_i386_backend_data.flags,
                       elf32_i386_backend_data.flags | ELF_BED_ALWAYS_RENUMBER_DYNSYMS);
  Swap<bool (*)(obk_handle*, obk_link_info*, obk_section*)> section_symbols{
      &elf32_i386_backend_data.elf_backend_omit_section_dynsym, nullptr};
  l.table()->has_dynamic_relocs = true;
  EXPECT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
  EXPECT_EQ(l.table()->dynsym_count, 3u);  // a section symbol, then f
  EXPECT_EQ(h->dyn_index, 2);
}

}  // namespace
