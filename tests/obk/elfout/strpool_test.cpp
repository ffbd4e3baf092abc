// The string tables of written ELF files: indices, references, suffix
// folding, offsets and the bytes emitted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "elfout_test_util.h"

namespace {

using elfout_test::AssertCount;

struct Pool {
  Pool() : t(_obk_elf_strpool_init()) {}
  ~Pool() { _obk_elf_strpool_free(t); }
  obk_elf_strpool* t;
};

// The bytes a finished table writes, through an in-memory handle.
std::string emitted(obk_elf_strpool* t) {
  bool ok = false;
  std::string out = elfout_test::emitted_strings(t, &ok);
  EXPECT_TRUE(ok);
  return out;
}

TEST(StringPool, TailsLiveInsideLongerStrings) {
  Pool p;
  uint32_t a = _obk_elf_strpool_add(p.t, "a", false);
  uint32_t ba = _obk_elf_strpool_add(p.t, "ba", false);
  uint32_t cba = _obk_elf_strpool_add(p.t, "cba", false);
  _obk_elf_strpool_finish(p.t);
  EXPECT_EQ(_obk_elf_strpool_size(p.t), 5u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, cba), 1u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, ba), 2u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, a), 3u);
  EXPECT_EQ(emitted(p.t), std::string("\0cba\0", 5));
}

TEST(StringPool, StringsThatShareNoTailKeepTheirOrder) {
  Pool p;
  uint32_t x = _obk_elf_strpool_add(p.t, ".text", false);
  uint32_t y = _obk_elf_strpool_add(p.t, ".data", false);
  uint32_t z = _obk_elf_strpool_add(p.t, ".rel.text", false);
  _obk_elf_strpool_finish(p.t);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, y), 1u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, z), 7u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, x), 11u);  // the tail of ".rel.text"
  EXPECT_EQ(emitted(p.t), std::string("\0.data\0.rel.text\0", 17));
}

TEST(StringPool, AddingTwiceGivesOneIndexAndTwoReferences) {
  Pool p;
  uint32_t i = _obk_elf_strpool_add(p.t, "name", true);
  EXPECT_EQ(_obk_elf_strpool_add(p.t, "name", true), i);
  EXPECT_EQ(_obk_elf_strpool_refcount(p.t, i), 2u);
  EXPECT_EQ(_obk_elf_strpool_add(p.t, "", false), 0u);
  EXPECT_EQ(_obk_elf_strpool_size(p.t), 2u);  // the reserved index and one string
}

TEST(StringPool, DroppedStringsTakeNoBytes) {
  Pool p;
  uint32_t gone = _obk_elf_strpool_add(p.t, "gone", false);
  uint32_t kept = _obk_elf_strpool_add(p.t, "kept", false);
  _obk_elf_strpool_delref(p.t, gone);
  _obk_elf_strpool_finish(p.t);
  EXPECT_EQ(_obk_elf_strpool_size(p.t), 6u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, kept), 1u);
  EXPECT_EQ(emitted(p.t), std::string("\0kept\0", 6));
}

TEST(StringPool, ClearedReferencesComeBackOneByOne) {
  Pool p;
  uint32_t a = _obk_elf_strpool_add(p.t, "alpha", false);
  uint32_t b = _obk_elf_strpool_add(p.t, "beta", false);
  _obk_elf_strpool_clear_refs(p.t);
  _obk_elf_strpool_addref(p.t, b);
  _obk_elf_strpool_finish(p.t);
  EXPECT_EQ(_obk_elf_strpool_refcount(p.t, a), 0u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, b), 1u);
  EXPECT_EQ(emitted(p.t), std::string("\0beta\0", 6));
}

TEST(StringPool, AnEmptyTableIsOneNul) {
  Pool p;
  _obk_elf_strpool_finish(p.t);
  EXPECT_EQ(_obk_elf_strpool_size(p.t), 1u);
  EXPECT_EQ(emitted(p.t), std::string("\0", 1));
}

// Misuse is reported and never reaches past the table.
TEST(StringPool, MisuseIsReportedAndHarmless) {
  Pool p;
  AssertCount asserts;
  uint32_t i = _obk_elf_strpool_add(p.t, "one", false);
  _obk_elf_strpool_addref(p.t, 1000);  // beyond the table
  _obk_elf_strpool_delref(p.t, 1000);
  EXPECT_EQ(AssertCount::count(), 2);
  _obk_elf_strpool_delref(p.t, i);
  _obk_elf_strpool_delref(p.t, i);  // no reference left
  EXPECT_EQ(AssertCount::count(), 3);
  _obk_elf_strpool_addref(p.t, i);
  _obk_elf_strpool_finish(p.t);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, i), 1u);
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, i), 0u);  // each query takes one reference
  EXPECT_EQ(_obk_elf_strpool_offset(p.t, 5000), 0u);
  _obk_elf_strpool_addref(p.t, i);  // the table is finished
  EXPECT_EQ(AssertCount::count(), 6);
}

TEST(StringPool, RestoreForgetsLaterStrings) {
  Pool p;
  uint32_t a = _obk_elf_strpool_add(p.t, "a", false);
  obk_elf_strpool_saved* saved = _obk_elf_strpool_save(p.t);
  ASSERT_NE(saved, nullptr);
  _obk_elf_strpool_addref(p.t, a);
  uint32_t b = _obk_elf_strpool_add(p.t, "later", false);
  _obk_elf_strpool_restore(p.t, saved);
  std::free(saved);
  EXPECT_EQ(_obk_elf_strpool_refcount(p.t, a), 1u);
  EXPECT_EQ(_obk_elf_strpool_size(p.t), 2u);
  // Added again, the string counts as new and takes the next index.
  EXPECT_EQ(_obk_elf_strpool_add(p.t, "later", false), b);
  EXPECT_EQ(_obk_elf_strpool_refcount(p.t, b), 1u);
}

TEST(StringPool, GrowsPastItsFirstSlots) {
  Pool p;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("n" + std::to_string(i));
  std::vector<uint32_t> idx;
  for (const auto& n : names) idx.push_back(_obk_elf_strpool_add(p.t, n.c_str(), true));
  _obk_elf_strpool_finish(p.t);
  std::string bytes = emitted(p.t);
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t off = _obk_elf_strpool_offset(p.t, idx[i]);
    EXPECT_EQ(std::string(bytes.c_str() + off), names[i]);
  }
}

// Many strings over a small alphabet, so that tails are shared at every
// depth, and a few longer than the block the table is written in: a string
// takes bytes of its own exactly when it is no tail of another, and every
// offset reads back its string.
TEST(StringPool, FoldsEveryTailOfALargeTable) {
  Pool p;
  std::srand(7);
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    std::string n;
    const int len = 1 + std::rand() % 12;
    for (int k = 0; k < len; ++k) n += "ab_c"[std::rand() % 4];
    names.push_back(n + "_end");
  }
  names.push_back(std::string(70000, 'x') + "_end");
  names.push_back(std::string(69000, 'x') + "_end");  // a tail of the one before
  names.push_back(std::string(70000, 'y'));
  std::vector<uint32_t> idx;
  for (const auto& n : names) idx.push_back(_obk_elf_strpool_add(p.t, n.c_str(), true));
  _obk_elf_strpool_finish(p.t);

  std::set<std::string> distinct(names.begin(), names.end());
  uint64_t expected = 1;
  for (const std::string& n : distinct) {
    bool tail = false;
    for (const std::string& other : distinct)
      if (other.size() > n.size() && other.compare(other.size() - n.size(), n.size(), n) == 0) {
        tail = true;
        break;
      }
    if (!tail) expected += n.size() + 1;
  }
  EXPECT_EQ(_obk_elf_strpool_size(p.t), expected);
  std::string bytes = emitted(p.t);
  ASSERT_EQ(bytes.size(), expected);
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t off = _obk_elf_strpool_offset(p.t, idx[i]);
    ASSERT_LT(off, bytes.size());
    EXPECT_EQ(std::string(bytes.c_str() + off), names[i]) << i;
  }
}

}  // namespace

// The link hands the table the hash its global hash table keeps for a
// name: that must be the hash the string table works out itself, or a
// name added with the hint and again without it would be stored twice.
TEST(StringPool, AHashTableEntrysHashServesAsTheHint) {
  obk_hash_table names;
  ASSERT_TRUE(obk_hash_table_init(&names, obk_hash_new_entry, sizeof(obk_hash_entry)));
  Pool p;
  const char* const texts[] = {"main", ".text.startup", "a_much_longer_global_name_42", "x"};
  for (const char* text : texts) {
    obk_hash_entry* e = obk_hash_lookup(&names, text, true, true);
    ASSERT_NE(e, nullptr);
    _obk_elf_strpool_prefetch_bucket(p.t, e->hash);
    _obk_elf_strpool_prefetch_chain(p.t, e->hash);
    _obk_elf_strpool_hint(p.t, e->string, e->hash);
    const uint32_t hinted = _obk_elf_strpool_add(p.t, e->string, false);
    EXPECT_EQ(_obk_elf_strpool_add(p.t, text, false), hinted) << text;
    EXPECT_EQ(_obk_elf_strpool_refcount(p.t, hinted), 2u) << text;
  }
  obk_hash_table_free(&names);
}
