// The ELF link hash table: creation, the entry constructor and release.
#include <gtest/gtest.h>

#include "link_test_util.h"

using linktest::Link;

TEST(ElfLinkTable, CreationSetsKindIdSeedsAndCounts) {
  for (bool plain : {true, false}) {
    Link l(OBK_LINK_EXECUTABLE, plain);
    obk_elf_link_hash_table* t = l.table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->root.type, OBK_ELF_LINK_TABLE);
    EXPECT_EQ(t->table_id, plain ? OBK_ELF_PLAIN_TABLE_ID : X86_64_ELF_DATA);
    // The i386 back end counts references: seeds start at 0.
    EXPECT_EQ(t->got_seed.refcount, 0);
    EXPECT_EQ(t->plt_seed.refcount, 0);
    EXPECT_EQ(t->got_none.offset, ~0u);
    EXPECT_EQ(t->plt_none.offset, ~0u);
    EXPECT_EQ(t->dynsym_count, 1u);
    EXPECT_TRUE(l.out.h->is_linker_output);
  }
}

TEST(ElfLinkTable, NewEntriesStartUnwrittenForeignAndClear) {
  Link l;
  obk_elf_link_hash_entry* h = elf_entry_lookup(l.table(), "sym", true, true, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, obk_link_hash_new);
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
  t->dynstr = _obk_elf_strpool_init();
  ASSERT_NE(t->dynstr, nullptr);
  ASSERT_NE(_obk_elf_strpool_add(t->dynstr, "name", true), OBK_STRPOOL_NONE);
  // The handle's close runs the table's release (the sanitizer build sees
  // a leak otherwise).
  obk_close(l.out.h);
  l.out.h = nullptr;
}
