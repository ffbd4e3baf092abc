// The ELF link hash table: creation, the entry constructor and release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link_test_util.h"

using linktest::Link;

namespace {
// Puts four bytes together with the lowest first, so 02 01 00 00 gives 0x102. The top byte is
// widened to uint32_t before its shift, because a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32_t debugle32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
}  // namespace

TEST(ElfLinkTable, CreationSetsKindIdSeedsAndCounts) {
  for (bool plain : {true, false}) {
    Link l(OBK_LINK_EXECUTABLE, plain);
    obk_elf_link_hash_table* t = l.table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->root.type, OBK_ELF_LINK_TABLE);
    // Of the values checked here only the id depends on the plain flag; kind, seeds and counts
    // come out the same on both passes.
    EXPECT_EQ(t->table_id, plain ? OBK_ELF_PLAIN_TABLE_ID : X86_64_ELF_DATA);
    // The i386 back end counts references: seeds start at 0.
    EXPECT_EQ(t->got_seed.refcount, 0);
    EXPECT_EQ(t->plt_seed.refcount, 0);
    // All ones means no offset, since 0 can be a real one. Hiding a function leaves the same value
    // in its plt_use.
    EXPECT_EQ(t->got_none.offset, ~0u);
    EXPECT_EQ(t->plt_none.offset, ~0u);
    // The count starts at 1 because ELF reserves entry 0 of a dynamic symbol table for the null
    // symbol.
    EXPECT_EQ(t->dynsym_count, 1u);
    EXPECT_TRUE(l.out.h->is_linker_output);
  }
}

TEST(ElfLinkTable, NewEntriesStartUnwrittenForeignAndClear) {
  Link l;
  obk_elf_link_hash_entry* h = elf_entry_lookup(l.table(), "sym", true, true, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, obk_link_hash_new);
  // Index 0 is a valid table position, so -1 has to stand for no index. Hiding an entry puts its
  // dyn_index back to this value.
  EXPECT_EQ(h->out_index, -1);
  EXPECT_EQ(h->dyn_index, -1);
  EXPECT_EQ(h->got_use.refcount, 0);
  EXPECT_EQ(h->size, 0u);
  EXPECT_EQ(h->type, 0);
  EXPECT_EQ(h->other, 0);
  EXPECT_TRUE(h->from_foreign);
  EXPECT_FALSE(h->def_by_regular);
  EXPECT_EQ(h->version_ref.verdef, nullptr);
}

TEST(ElfLinkTable, ClosingTheOutputReleasesTheTableAndItsStrings) {
  Link l;
  obk_elf_link_hash_table* t = l.table();
  // The pool is attached by hand and given a string, so that the release has both a pool and its
  // contents to free.
  t->dynstr = _obk_elf_strpool_init();
  ASSERT_NE(t->dynstr, nullptr);
  ASSERT_NE(_obk_elf_strpool_add(t->dynstr, "name", true), OBK_STRPOOL_NONE);
  // The handle's close runs the table's release (the sanitizer build sees
  // a leak otherwise).
  obk_close(l.out.h);
  // The handle no longer exists after the close, so the pointer is cleared before l goes out of
  // scope.
  l.out.h = nullptr;
}

// ---------------------------------------------------------------------------
// Relocations read for the link

using linktest::BuiltInput;
using linktest::ObjectSpec;

namespace {

// Builds an object with 16 bytes of .text and the given relocations. Its symbol table has three
// entries: the null symbol at 0, the section symbol of .text at 1 and "f" at 2. The index checks
// below depend on this count: 3 is the first index out of range.
ObjectSpec relocated(std::vector<linktest::RelocSpec> relocs) {
  ObjectSpec o;
  o.sections = {{".text", 1, 6, 16}};
  o.symbols = {{"", 0, 3, ".text"}, {"f", 1, 2, ".text", 0, 4}};
  o.relocs = std::move(relocs);
  return o;
}

}  // namespace

TEST(ElfLinkRelocs, ReadIntoInternalRecords) {
  // A relocation gives its section, offset, symbol name and type. With an empty name the fifth
  // value is the symbol index itself, so the second record refers to entry 1, the section symbol.
  BuiltInput in(relocated({{".text", 4, "f", 2}, {".text", 8, "", 1, 1}}));
  obk_section* text = obk_section_by_name(in.h(), ".text");
  ASSERT_NE(text, nullptr);
  // The last argument asks for the records to be kept for the input, so r is not freed here. Reads
  // that pass false without an earlier kept read leave the freeing to the caller.
  elf_internal_rela* r = _obk_elf_link_load_relocs(in.h(), text, nullptr, nullptr, true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0].r_offset, 4u);
  // The symbol index sits above the low eight bits, which hold the type: "f" is entry 2 and the
  // type is 2, giving 0x202.
  EXPECT_EQ(r[0].r_info, (2u << 8) | 2u);
  // REL records have no addend field, so the internal form gets 0.
  EXPECT_EQ(r[0].r_addend, 0);
  EXPECT_EQ(r[1].r_info, (1u << 8) | 1u);
  // Kept records are cached: the next read returns them.
  EXPECT_EQ(_obk_elf_link_load_relocs(in.h(), text, nullptr, nullptr, false), r);
}

TEST(ElfLinkRelocs, BadSymbolIndexesAndEntrySizes) {
  // The reader attaches no relocations without a symbol table and takes no
  // records of other sizes: those rows change the read headers instead.
  enum Patch { NONE, WIDE_RECORDS, NO_SYMTAB };
  // One case: the relocations to build, the change made to the headers once the file is read, and
  // the expected outcome. OBK_ERR_NONE as the code means that records must come back.
  struct Row {
    const char* what;
    std::vector<linktest::RelocSpec> relocs;
    Patch patch;
    obk_error code;
    const char* message;  // "" for none
  };
  const std::vector<Row> rows = {
      {"an index past the symbol table", {{".text", 8, "", 1, 3}}, NONE, OBK_ERR_BAD_VALUE,
       ": bad reloc symbol index (0x3 >= 0x3) for offset 0x8 in section `.text'"},
      {"records of 10 bytes", {{".text", 0, "f"}, {".text", 4, "f"}}, WIDE_RECORDS,
       OBK_ERR_WRONG_FORMAT, ""},
      {"no symbol table, index 0", {{".text", 0, ""}}, NO_SYMTAB, OBK_ERR_NONE, ""},
      {"no symbol table, index 5", {{".text", 0xc, "", 1, 5}}, NO_SYMTAB, OBK_ERR_BAD_VALUE,
       ": non-zero symbol index (0x5) for offset 0xc in section `.text' when the object file "
       "has no symbol table"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BuiltInput in(relocated(row.relocs));
    ASSERT_NE(in.h(), nullptr);
    obk_section* text = obk_section_by_name(in.h(), ".text");
    ASSERT_NE(text, nullptr);
    if (row.patch == WIDE_RECORDS) {
      // The same 16 bytes as one record of 10 and a part.
      elf_section_data(text)->rel.hdr->sh_entsize = 10;
      text->reloc_count = 1;
    } else if (row.patch == NO_SYMTAB) {
      // A size of zero leaves no symbols to refer to. Index 0 names no symbol in ELF and still
      // passes, while 5 is refused with a message of its own.
      elf_tdata(in.h())->symtab_hdr.sh_size = 0;
    }
    test_common::LibraryMessages messages;
    // The last error is reset for each row, because the row that succeeds compares it with
    // OBK_ERR_NONE and the row before it ends in an error.
    obk_set_error(OBK_ERR_NONE);
    elf_internal_rela* r = _obk_elf_link_load_relocs(in.h(), text, nullptr, nullptr, false);
    EXPECT_EQ(r != nullptr, row.code == OBK_ERR_NONE);
    EXPECT_EQ(obk_current_error(), row.code);
    if (*row.message == '\0')
      EXPECT_EQ(messages.all(), "");
    else
      EXPECT_NE(messages.all().find(row.message), std::string::npos) << messages.all();
    // These records were not kept, so they belong to the test. On the failing rows r is null,
    // which free accepts.
    std::free(r);
  }
}

// A hostile index stops garbage collection with the message, not a crash.
TEST(ElfLinkRelocs, GcStopsAtABadIndex) {
  ObjectSpec spec = relocated({{".text", 0, "", 1, 9}});
  // "root" is defined in .text, so marking from it reaches that section's relocations and meets
  // index 9. It is also a fourth symbol table entry, which is why the message compares with 0x4
  // and not 0x3.
  spec.symbols.push_back({"root", 1, 2, ".text", 0, 4});
  BuiltInput in(spec);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  test_common::LibraryMessages messages;
  EXPECT_FALSE(l.add_and_collect(in.h(), "root"));
  EXPECT_NE(messages.all().find("bad reloc symbol index (0x9 >= 0x4)"), std::string::npos);
}

TEST(ElfLinkRelocs, WritingIntoTheOutput) {
  Link l;
  BuiltInput in(relocated({{".text", 4, "f", 2}}));
  obk_section* text = obk_section_by_name(in.h(), ".text");
  obk_section* out_text = obk_section_create(l.out.h, ".text.out");
  ASSERT_NE(out_text, nullptr);
  // The writer finds its destination through the input section's output_section, so this link must
  // be set before any write.
  text->output_section = out_text;
  elf_section_header* in_hdr = elf_section_data(text)->rel.hdr;
  ASSERT_NE(in_hdr, nullptr);
  elf_internal_rela* r = _obk_elf_link_load_relocs(in.h(), text, nullptr, nullptr, true);
  ASSERT_NE(r, nullptr);

  test_common::LibraryMessages messages;
  // No output header of that record size.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(_obk_elf_link_write_relocs(l.out.h, text, in_hdr, r, nullptr));
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  EXPECT_NE(messages.all().find(": relocation size mismatch in "), std::string::npos);

  // Room for exactly two REL records of 8 bytes. The third write below has to be stopped by this
  // size.
  uint8_t contents[16] = {};
  elf_section_header out_hdr{};
  out_hdr.sh_type = SHT_REL;
  out_hdr.sh_entsize = 8;
  out_hdr.sh_size = sizeof contents;
  out_hdr.contents = contents;
  elf_section_data(out_text)->rel.hdr = &out_hdr;
  ASSERT_TRUE(_obk_elf_link_write_relocs(l.out.h, text, in_hdr, r, nullptr));
  // The count is both the number of records written and the position of the next: with one
  // written, the second lands at 1 * 8 = 8, which is where the later check looks.
  EXPECT_EQ(elf_section_data(out_text)->rel.count, 1u);
  EXPECT_EQ(debugle32(contents), 4u);
  EXPECT_EQ(debugle32(contents + 4), (2u << 8) | 2u);
  ASSERT_TRUE(_obk_elf_link_write_relocs(l.out.h, text, in_hdr, r, nullptr));
  EXPECT_EQ(debugle32(contents + 8), 4u);
  // A third would not fit: refused, not written past the buffer.
  EXPECT_FALSE(_obk_elf_link_write_relocs(l.out.h, text, in_hdr, r, nullptr));
  // A refused write leaves the count alone, so it still matches what the buffer holds.
  EXPECT_EQ(elf_section_data(out_text)->rel.count, 2u);
  // out_hdr and its contents live on the stack and go before l does, so the output section must
  // not keep pointing at them.
  elf_section_data(out_text)->rel.hdr = nullptr;
}

TEST(ElfLinkRelocs, AppendingStopsAtTheSectionsEnd) {
  Link l;
  obk_section* s = obk_section_create(l.out.h, ".rel.dyn");
  ASSERT_NE(s, nullptr);
  // The buffer is four bytes longer than the section size set below. A second record written
  // regardless would change those bytes, and the last check on the contents would see it.
  uint8_t contents[12] = {};
  s->contents = contents;
  s->size = 8;  // room for one REL record
  const elf_internal_rela rec{0x10, (3u << 8) | 1u, 0};
  _obk_elf_append_rel(l.out.h, s, &rec);
  EXPECT_EQ(s->reloc_count, 1u);
  EXPECT_EQ(debugle32(contents), 0x10u);
  EXPECT_EQ(debugle32(contents + 4), (3u << 8) | 1u);
  // The record past the end is an assertion and is not written.
  int asserted = 0;
  // The handler is a plain function pointer, so its lambda can't capture asserted. It reaches the
  // counter through this static pointer.
  static int* counter;
  counter = &asserted;
  obk_assert_handler_fn old = obk_install_assert_handler(
      [](const char*, const char*, const char*, int) { ++*counter; });
  _obk_elf_append_rel(l.out.h, s, &rec);
  // The handler is shared by the whole process, so the old one goes back as soon as the call under
  // test is done.
  obk_install_assert_handler(old);
  EXPECT_EQ(asserted, 1);
  // The count goes up even for the record that was not written, so after the assertion it is
  // larger than the number of records in the section.
  EXPECT_EQ(s->reloc_count, 2u);
  EXPECT_EQ(debugle32(contents + 8), 0u);
  // The contents are a stack array, taken off the section before the output is closed.
  s->contents = nullptr;
}

// ---------------------------------------------------------------------------
// Symbol hooks

TEST(ElfLinkHooks, HidingKeepsTheIfuncPlt) {
  Link l;
  obk_elf_link_hash_table* t = l.table();
  t->dynstr = _obk_elf_strpool_init();
  for (unsigned type : {STT_FUNC, STT_GNU_IFUNC}) {
    obk_elf_link_hash_entry* h = elf_entry_lookup(t, type == STT_FUNC ? "f" : "i", true, true,
                                                  false);
    h->type = static_cast<uint8_t>(type);
    h->plt_use.refcount = 2;
    h->wants_plt = 1;
    ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
    EXPECT_NE(h->dyn_index, -1);
    // The last argument forces the symbol local. It then loses the dynamic index and string offset
    // that recording it gave.
    _obk_elf_link_entry_hide(&l.info, h, true);
    EXPECT_TRUE(h->made_local);
    EXPECT_EQ(h->dyn_index, -1);
    EXPECT_EQ(h->dynstr_offset, 0u);
    // A call to a local plain function can go straight to it, so its PLT use is dropped. An
    // ifunc's address is known only after its resolver has run, so it needs the PLT entry even
    // when local.
    if (type == STT_FUNC) {
      EXPECT_EQ(h->plt_use.offset, ~0u);
      EXPECT_FALSE(h->wants_plt);
    } else {
      EXPECT_EQ(h->plt_use.refcount, 2);
      EXPECT_TRUE(h->wants_plt);
    }
  }
}

TEST(ElfLinkHooks, IndirectEntriesPassTheirUseOn) {
  Link l;
  obk_elf_link_hash_table* t = l.table();
  obk_elf_link_hash_entry* dir = elf_entry_lookup(t, "dir", true, true, false);
  obk_elf_link_hash_entry* ind = elf_entry_lookup(t, "ind", true, true, false);
  // Makes "ind" an alias of "dir" by hand, with the link pointing at the entry that takes over its
  // use.
  ind->root.type = obk_link_hash_indirect;
  ind->root.u.i.link = &dir->root;
  ind->ref_by_regular = 1;
  ind->ref_by_shared = 1;
  ind->got_use.refcount = 2;
  // A negative count is taken as no references before the sum: the result is 0 + 2 = 2, not -1 + 2
  // = 1.
  dir->got_use.refcount = -1;
  ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, ind));
  // The index is saved first because the copy moves it to "dir" and leaves -1 behind.
  const int32_t index = ind->dyn_index;
  _obk_elf_link_entry_copy_indirect(&l.info, dir, ind);
  EXPECT_TRUE(dir->ref_by_regular);
  EXPECT_TRUE(dir->ref_by_shared);
  EXPECT_EQ(dir->got_use.refcount, 2);
  EXPECT_EQ(ind->got_use.refcount, t->got_seed.refcount);
  EXPECT_EQ(dir->dyn_index, index);
  EXPECT_EQ(ind->dyn_index, -1);
  // A hidden version's references from shared objects stay its own.
  obk_elf_link_hash_entry* hidden = elf_entry_lookup(t, "hidden", true, true, false);
  hidden->version_state = ELF_VERSION_HIDDEN;
  _obk_elf_link_entry_copy_indirect(&l.info, hidden, ind);
  EXPECT_FALSE(hidden->ref_by_shared);
  // The regular reference arrives a second time, so the first copy did not clear it on "ind".
  EXPECT_TRUE(hidden->ref_by_regular);
}

TEST(ElfLinkHooks, DynamicDataAndDynamicLists) {
  Link l;
  obk_elf_link_hash_table* t = l.table();
  obk_elf_link_hash_entry* data = elf_entry_lookup(t, "data", true, true, false);
  obk_elf_link_hash_entry* listed = elf_entry_lookup(t, "listed", true, true, false);
  obk_elf_link_hash_entry* other = elf_entry_lookup(t, "other", true, true, false);
  data->type = STT_OBJECT;
  elf_version_pattern pattern{nullptr, "listed", 1, 0, 0};
  obk_elf_dynamic_list list{{&pattern, nullptr},
                            [](elf_version_pattern_list* head, elf_version_pattern* prev,
                               const char* name) -> elf_version_pattern* {
                              // The search goes on after prev when there is one, so a caller can
                              // step through several matches; a null prev starts at the head.
                              for (elf_version_pattern* p = prev ? prev->next : head->list;
                                   p != nullptr; p = p->next)
                                if (std::strcmp(p->pattern, name) == 0) return p;
                              return nullptr;
                            }};
  l.info.dynamic_data = true;
  l.info.dynamic_list = &list;
  // Each symbol tests one path: "data" qualifies by its object type, "listed" by its name in the
  // list, and "other" by neither.
  for (obk_elf_link_hash_entry* h : {data, listed, other})
    _obk_elf_mark_symbol_dynamic(&l.info, h, nullptr);
  EXPECT_TRUE(data->force_dynamic);
  EXPECT_TRUE(data->root.ref_dynamic);
  EXPECT_TRUE(listed->force_dynamic);
  EXPECT_FALSE(other->force_dynamic);
  // Nothing is made dynamic in a relocatable link.
  obk_elf_link_hash_entry* late = elf_entry_lookup(t, "late", true, true, false);
  // An object type under dynamic_data was enough for "data" above, so only the relocatable output
  // kind can keep this one back.
  late->type = STT_OBJECT;
  l.info.output_kind = OBK_LINK_RELOCATABLE;
  _obk_elf_mark_symbol_dynamic(&l.info, late, nullptr);
  EXPECT_FALSE(late->force_dynamic);
}

TEST(ElfLinkHooks, CopyingTheTypeMergesVisibility) {
  Link l;
  obk_elf_link_hash_table* t = l.table();
  obk_elf_link_hash_entry* src = elf_entry_lookup(t, "src", true, true, false);
  obk_elf_link_hash_entry* dst = elf_entry_lookup(t, "dst", true, true, false);
  src->type = STT_FUNC;
  src->target_internal = 7;
  src->other = STV_HIDDEN;
  dst->other = STV_PROTECTED;
  // The call goes through the target's slot, with the destination before the source.
  l.out.h->target->copy_link_hash_symbol_type(l.out.h, &dst->root, &src->root);
  EXPECT_EQ(dst->type, STT_FUNC);
  EXPECT_EQ(dst->target_internal, 7);
  // The more restrictive visibility wins when two are merged, so hidden from the source replaces
  // the destination's protected.
  EXPECT_EQ(elf_st_visibility(dst->other), STV_HIDDEN);
  // The hide-symbol slot forgets the shared object's part.
  dst->def_by_shared = dst->ref_by_shared = dst->shared_def_seen = 1;
  l.out.h->target->link_hide_symbol(l.out.h, &l.info, &dst->root);
  EXPECT_TRUE(dst->made_local);
  EXPECT_FALSE(dst->def_by_shared || dst->ref_by_shared || dst->shared_def_seen);
}

TEST(ElfLinkHooks, PerFileDynamicLibraryQueries) {
  ObjectSpec lib;
  lib.shared = true;
  lib.soname = "libq.so.1";
  lib.needed = {"libc.so.6", "libm.so.6"};
  lib.sections = {{".text", 1, 6}};
  lib.symbols = {{"q", 1, 2, ".text", 0, 4}};
  BuiltInput in(lib);
  ASSERT_NE(in.h(), nullptr);
  obk_elf_needed* list = nullptr;
  ASSERT_TRUE(obk_elf_read_needed_names(in.h(), &list));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "libm.so.6");  // newest first
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->name, "libc.so.6");
  EXPECT_EQ(list->next->next, nullptr);
  EXPECT_EQ(obk_elf_dynlib_class(in.h()), 0u);
  obk_elf_set_dynlib_class(in.h(), DYN_AS_NEEDED | DYN_NO_ADD_NEEDED);
  EXPECT_EQ(obk_elf_dynlib_class(in.h()), DYN_AS_NEEDED | DYN_NO_ADD_NEEDED);
  // Adding records the needed names and the soname on the table.
  Link l;
  // The class goes back to 0 so that the library is added without the as-needed flags set just
  // before.
  obk_elf_set_dynlib_class(in.h(), 0);
  ASSERT_TRUE(l.add(in.h()));
  EXPECT_STREQ(obk_elf_soname_of(in.h()), "libq.so.1");
  obk_elf_needed* needed = obk_elf_needed_names(l.out.h, &l.info);
  ASSERT_NE(needed, nullptr);
  // The table lists the names in the order the library gives them, the reverse of what the direct
  // read above returned.
  EXPECT_STREQ(needed->name, "libc.so.6");
  EXPECT_STREQ(needed->next->name, "libm.so.6");
  EXPECT_TRUE(obk_elf_needed_by_chain("libm.so.6", needed, nullptr));
  EXPECT_FALSE(obk_elf_needed_by_chain("libz.so", needed, nullptr));
  // Non-ELF handles and tables give the neutral answers.
  obk_link_info plain = l.info;
  obk_link_hash_table generic{};
  // Only the copy of the link info gets the other table, so l keeps its own for the release.
  plain.hash = &generic;
  EXPECT_EQ(obk_elf_needed_names(l.out.h, &plain), nullptr);
  EXPECT_EQ(obk_elf_runpath_names(l.out.h, &plain), nullptr);
}

// The check-relocs pass hands the back end the records of each section
// that goes into the output.
TEST(ElfLinkRelocs, CheckPassSkipsWhatTheOutputDoesNotGet) {
  // The replacement hook is a lambda without captures, so the list it fills must be static. It is
  // cleared first because a static keeps its contents if the test runs again in the same process.
  static std::vector<std::string> seen;
  seen.clear();
  // The back end data is global, so the hook is saved here and put back at the end; other tests
  // would otherwise call the lambda.
  auto saved = elf32_i386_backend_data.check_relocs;
  elf32_i386_backend_data.check_relocs = [](obk_handle*, obk_link_info*, obk_section* s,
                                            const elf_internal_rela* r) {
    seen.push_back(std::string(s->name) + "@" + std::to_string(r[0].r_offset));
    return true;
  };
  ObjectSpec o;
  o.sections = {{".text", 1, 6},  {".text.gone", 1, 6}, {".text.ex", 1, 6},
                {".debug_info", 1, 0}, {".data", 1, 3}};
  o.symbols = {{"f", 1, 2, ".text", 0, 4}};
  // Every section gets the same relocation at offset 4, so a section missing from the result was
  // skipped for its own state and not for lack of records.
  for (const char* s : {".text", ".text.gone", ".text.ex", ".debug_info", ".data"})
    o.relocs.push_back({s, 4, "f"});
  BuiltInput in(o);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  // Stripping everything is what keeps .debug_info out. The other two skipped sections are marked
  // after the object has been added.
  l.info.strip = OBK_STRIP_ALL;
  ASSERT_TRUE(l.add(in.h()));
  // An output section that is the absolute section marks the input section as discarded.
  obk_section_by_name(in.h(), ".text.gone")->output_section = obk_abs_section();
  obk_section_by_name(in.h(), ".text.ex")->flags |= OBK_SEC_EXCLUDE;
  // The list holds just what this call collected, so adding the object did not run the hook by
  // itself.
  EXPECT_TRUE(in.h()->target->link_check_relocs(in.h(), &l.info));
  EXPECT_EQ(seen, (std::vector<std::string>{".text@4", ".data@4"}));
  // Not for a table of another kind.
  seen.clear();
  obk_link_info plain = l.info;
  obk_link_hash_table generic{};
  plain.hash = &generic;
  EXPECT_TRUE(_obk_elf_link_scan_relocs(in.h(), &plain));
  EXPECT_TRUE(seen.empty());
  elf32_i386_backend_data.check_relocs = saved;
}

TEST(ElfLinkHooks, RelocationCompatibilityAndSectionTypes) {
  // The same vector always; another vector of the same architecture and
  // compatibility test; never another architecture.
  EXPECT_TRUE(obk_elf_relocs_same_vector(&elf32_i386_vec, &elf32_i386_vec));
  EXPECT_FALSE(obk_elf_relocs_same_vector(&elf32_i386_freebsd_vec, &elf32_i386_vec));
  EXPECT_TRUE(obk_elf_relocs_same_arch(&elf32_i386_freebsd_vec, &elf32_i386_vec));
  EXPECT_FALSE(obk_elf_relocs_same_arch(&elf32_le_vec, &elf32_i386_vec));
  EXPECT_FALSE(obk_elf_relocs_same_arch(&binary_vec, &elf32_i386_vec));

  ObjectSpec o;
  o.sections = {{".text", 1, 6}, {".bss", 8, 3}};
  // Two handles built from one description, so the sections compared below differ in owner but
  // agree in type wherever their names match.
  BuiltInput a(o), b(o);
  obk_section* text = obk_section_by_name(a.h(), ".text");
  obk_section* bss = obk_section_by_name(b.h(), ".bss");
  EXPECT_TRUE(obk_elf_same_section_type(a.h(), text, b.h(), obk_section_by_name(b.h(), ".text")));
  // .text holds file data (type 1) and .bss takes no file space (type 8), so the types differ.
  EXPECT_FALSE(obk_elf_same_section_type(a.h(), text, b.h(), bss));
  // A missing section counts as a match, so callers can't take true as proof that both sections
  // exist.
  EXPECT_TRUE(obk_elf_same_section_type(a.h(), text, b.h(), nullptr));
}
