// The chained string hash table and the string table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "obk/obk.h"

namespace {

struct Table {
  obk_hash_table t{};
  explicit Table(uint32_t size) {
    EXPECT_TRUE(obk_hash_table_init_sized(&t, obk_hash_new_entry, sizeof(obk_hash_entry), size));
  }
  ~Table() { obk_hash_table_free(&t); }
};

TEST(ObkHash, EmptyStringIsAKey) {
  EXPECT_EQ(obk_hash_string("", nullptr), 0u);
  Table t(13);
  obk_hash_entry* e = obk_hash_lookup(&t.t, "", true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(obk_hash_lookup(&t.t, "", false, false), e);
  EXPECT_EQ(obk_hash_lookup(&t.t, "x", false, false), nullptr);
}

// Values worked out from the hash's definition, for keys of every length
// up to nine (the bytes are taken four at a time) and bytes of 128 and more
// (taken unsigned).
TEST(ObkHash, HashValuesAndLengths) {
  struct Case {
    const char* key;
    uint32_t hash;
  };
  const std::string forty(40, 'x');
  const Case cases[] = {
      {"", 0x0},          {"a", 0xc9a064},          {"ab", 0x1a8e8d4},
      {"abc", 0x28cb346}, {".bss", 0x38036c0},      {".text", 0x47fcbff},
      {".debug", 0x63c848e}, {".eh_frame", 0x8b8eeb3}, {".debug_info", 0xb3c9ddb},
      {".debug_str_offsets", 0x164aea8b}, {"\xff", 0x1e360f1},
      {"\x80" "abc\xfe", 0x7098d04}, {forty.c_str(), 0x2d9e1eef},
  };
  for (const Case& c : cases) {
    uint32_t length = 99;
    EXPECT_EQ(obk_hash_string(c.key, &length), c.hash) << c.key;
    EXPECT_EQ(length, std::strlen(c.key)) << c.key;
  }
}

// Lookups that go from table to table, of more sizes than a lookup keeps
// at hand, still find every key, each in the bucket of its hash modulo its
// table's size at the time.
TEST(ObkHash, TablesOfManySizesTakenInTurn) {
  const uint32_t sizes[] = {13, 31, 61, 4051, 7, 1021, 3};
  std::vector<std::unique_ptr<Table>> tables;
  for (uint32_t size : sizes) tables.push_back(std::make_unique<Table>(size));
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(i * 7919));
  std::vector<std::vector<obk_hash_entry*>> made(tables.size());
  for (const std::string& k : keys)
    for (size_t t = 0; t < tables.size(); ++t)
      made[t].push_back(obk_hash_lookup(&tables[t]->t, k.c_str(), true, true));
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t t = 0; t < tables.size(); ++t) {
      obk_hash_table& table = tables[t]->t;
      obk_hash_entry* e = obk_hash_lookup(&table, keys[i].c_str(), false, false);
      ASSERT_EQ(e, made[t][i]) << keys[i] << " in table " << t;
      obk_hash_entry* chain = table.table[e->hash % table.size];
      while (chain != nullptr && chain != e) chain = chain->next;
      EXPECT_EQ(chain, e) << keys[i] << " in table " << t;
    }
  }
}

TEST(ObkHash, GrowthSteps) {
  Table t(13);
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("k" + std::to_string(i));
  for (int i = 0; i < 9; ++i) obk_hash_lookup(&t.t, keys[i].c_str(), true, false);
  EXPECT_EQ(t.t.size, 13u);
  obk_hash_lookup(&t.t, keys[9].c_str(), true, false);
  EXPECT_EQ(t.t.size, 31u);
  for (auto& k : keys) EXPECT_NE(obk_hash_lookup(&t.t, k.c_str(), false, false), nullptr);

  Table big(4051);
  for (int i = 0; i < 3038; ++i) obk_hash_lookup(&big.t, std::to_string(i).c_str(), true, true);
  EXPECT_EQ(big.t.size, 4051u);
  obk_hash_lookup(&big.t, "last", true, true);
  EXPECT_EQ(big.t.size, 4093u);
  EXPECT_NE(obk_hash_lookup(&big.t, "1234", false, false), nullptr);
}

TEST(ObkHash, EqualHashRunsKeepTheirOrderWhenGrowing) {
  Table t(13);
  const char* key = "same";
  uint32_t h = obk_hash_string(key, nullptr);
  obk_hash_entry* b = _obk_hash_insert(&t.t, key, h);
  obk_hash_entry* a = _obk_hash_insert(&t.t, key, h);  // a is now ahead of b
  ASSERT_EQ(a->next, b);
  for (int i = 0; i < 40; ++i) obk_hash_lookup(&t.t, std::to_string(i).c_str(), true, true);
  EXPECT_GT(t.t.size, 13u);
  obk_hash_entry* head = t.t.table[h % t.t.size];
  while (head != a) head = head->next;
  EXPECT_EQ(a->next, b);
}

TEST(ObkHash, TraversalStopsAndUnfreezes) {
  Table t(13);
  for (int i = 0; i < 5; ++i) obk_hash_lookup(&t.t, std::to_string(i).c_str(), true, true);
  int seen = 0;
  obk_hash_traverse(&t.t, [](obk_hash_entry*, void* n) { return ++*static_cast<int*>(n) < 2; },
                    &seen);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(t.t.frozen, 0u);
}

// The entries in bucket order, read from the chains themselves.
std::vector<obk_hash_entry*> chain_order(const obk_hash_table& table) {
  std::vector<obk_hash_entry*> order;
  for (uint32_t i = 0; i < table.size; ++i)
    for (obk_hash_entry* e = table.table[i]; e != nullptr; e = e->next) order.push_back(e);
  return order;
}

// A large table keeps its walk order between walks; a walk whose function
// inserts and renames entries must still visit what a walk of the chains
// visits (entries put in buckets ahead are seen, the renamed entry where it
// went).  Two tables alike are walked: one has kept its order, the other
// walks its chains for the first time.
TEST(ObkHash, KeptWalkOrderFollowsChanges) {
  struct Walk {
    obk_hash_table* table;
    std::vector<std::string>* seen;
    std::vector<std::string> added;
    bool stop_early = false;
    bool mutate = true;
  };
  auto visit = [](obk_hash_entry* e, void* data) {
    auto* w = static_cast<Walk*>(data);
    w->seen->push_back(e->string);
    const size_t n = w->seen->size();
    if (w->stop_early && n == 700) return false;
    if (w->mutate && n % 97 == 0) {
      w->added.push_back("added" + std::to_string(n));
      obk_hash_lookup(w->table, w->added.back().c_str(), true, true);
    }
    if (w->mutate && n == 500)
      obk_hash_rename(w->table, "renamed", obk_hash_lookup(w->table, "key1999", false, false));
    return true;
  };
  Table kept(4051), fresh(4051);
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "key" + std::to_string(i);
    obk_hash_lookup(&kept.t, k.c_str(), true, true);
    obk_hash_lookup(&fresh.t, k.c_str(), true, true);
  }
  auto names = [](const std::vector<obk_hash_entry*>& v) {
    std::vector<std::string> out;
    for (obk_hash_entry* e : v) out.push_back(e->string);
    return out;
  };
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<std::string> seen;
    Walk w{&kept.t, &seen, {}, pass == 0, false};
    obk_hash_traverse(&kept.t, visit, &w);
    if (pass == 0) EXPECT_EQ(seen.size(), 700u);
    else EXPECT_EQ(seen, names(chain_order(kept.t)));
  }
  std::vector<std::string> from_kept, from_chains;
  Walk a{&kept.t, &from_kept, {}, false};
  Walk b{&fresh.t, &from_chains, {}, false};
  obk_hash_traverse(&kept.t, visit, &a);
  obk_hash_traverse(&fresh.t, visit, &b);
  EXPECT_EQ(from_kept, from_chains);
  EXPECT_GT(from_kept.size(), 2000u);
  EXPECT_NE(std::find(from_kept.begin(), from_kept.end(), "renamed"), from_kept.end());
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> again;
    obk_hash_traverse(
        &kept.t,
        [](obk_hash_entry* e, void* v) {
          static_cast<std::vector<std::string>*>(v)->push_back(e->string);
          return true;
        },
        &again);
    EXPECT_EQ(again, names(chain_order(fresh.t)));
  }
}

// A walk with hints visits what a walk without them visits; the hints
// come, stage 0 then stage 1, before the visit of their entry.
TEST(ObkHash, WalkAheadHintsPrecedeTheirVisits) {
  struct Walk {
    std::vector<obk_hash_entry*> seen;
    std::vector<std::pair<obk_hash_entry*, unsigned>> hints;
    size_t misplaced = 0;
  };
  Table t(4051);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("name" + std::to_string(i));
  for (const std::string& k : keys) obk_hash_lookup(&t.t, k.c_str(), true, false);
  auto visit = [](obk_hash_entry* e, void* data) {
    static_cast<Walk*>(data)->seen.push_back(e);
    return true;
  };
  auto ahead = [](const obk_hash_entry* e, unsigned stage, void* data) {
    auto* w = static_cast<Walk*>(data);
    // Stage 1 of an entry comes after its stage 0; neither after its visit.
    const bool had_stage0 =
        std::find(w->hints.begin(), w->hints.end(),
                  std::pair{const_cast<obk_hash_entry*>(e), 0u}) != w->hints.end();
    if ((stage == 1 && !had_stage0) ||
        std::find(w->seen.begin(), w->seen.end(), e) != w->seen.end())
      ++w->misplaced;
    w->hints.emplace_back(const_cast<obk_hash_entry*>(e), stage);
  };
  const std::vector<obk_hash_entry*> expected = chain_order(t.t);
  for (int pass = 0; pass < 2; ++pass) {  // the first walks the chains, the second the kept order
    Walk w;
    _obk_hash_traverse_ahead(&t.t, visit, &w, ahead);
    EXPECT_EQ(w.seen, expected) << pass;
    EXPECT_EQ(w.misplaced, 0u) << pass;
    if (pass == 1) EXPECT_GT(w.hints.size(), expected.size()) << "the kept order gives hints";
  }
}

// A hint serves lookups of its very pointer only, creating ones included;
// a copy of the key at another place is hashed as usual.
TEST(ObkHash, HintServesItsPointerOnly) {
  Table t(13);
  char key[] = "hinted";
  const std::string same(key);
  const uint32_t h = _obk_hash_prefetch_bucket(&t.t, key);
  EXPECT_EQ(h, obk_hash_string(key, nullptr));
  _obk_hash_hint(&t.t, key, h);
  obk_hash_entry* e = obk_hash_lookup(&t.t, key, true, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, h);
  EXPECT_STREQ(e->string, "hinted");
  EXPECT_NE(e->string, key);  // copied
  EXPECT_EQ(obk_hash_lookup(&t.t, same.c_str(), false, false), e);
  // A wrong hash given for the pointer sends its lookups astray: the hint
  // is taken as told, for that pointer alone.
  _obk_hash_hint(&t.t, key, h + 1);
  EXPECT_EQ(obk_hash_lookup(&t.t, key, false, false), nullptr);
  EXPECT_EQ(obk_hash_lookup(&t.t, same.c_str(), false, false), e);
  _obk_hash_hint(&t.t, nullptr, 0);
  EXPECT_EQ(obk_hash_lookup(&t.t, key, false, false), e);
}

TEST(ObkHash, RenameMovesTheEntry) {
  Table t(13);
  obk_hash_entry* e = obk_hash_lookup(&t.t, "old", true, false);
  obk_hash_rename(&t.t, "new", e);
  EXPECT_EQ(obk_hash_lookup(&t.t, "old", false, false), nullptr);
  EXPECT_EQ(obk_hash_lookup(&t.t, "new", false, false), e);
  obk_hash_entry stray{};
  stray.hash = 5;
  EXPECT_EXIT(obk_hash_rename(&t.t, "x", &stray), ::testing::ExitedWithCode(1),
              "obk/hash.*obk_hash_rename");
}

TEST(ObkHash, ChooseDefaultSize) {
  EXPECT_EQ(obk_hash_choose_default_size(4092), 8191u);
  EXPECT_EQ(obk_hash_choose_default_size(32749), 32749u);
  EXPECT_EQ(obk_hash_choose_default_size(32750), 65537u);
  EXPECT_EQ(obk_hash_choose_default_size(1), 31u);
  obk_hash_choose_default_size(4051);
}

TEST(ObkStrtab, OffsetsAndSharing) {
  obk_strtab* s = _obk_strtab_init();
  EXPECT_EQ(_obk_strtab_add(s, "abc", true, true), 0u);
  EXPECT_EQ(_obk_strtab_size(s), 4u);
  EXPECT_EQ(_obk_strtab_add(s, "abc", true, true), 0u);
  EXPECT_EQ(_obk_strtab_size(s), 4u);
  EXPECT_EQ(_obk_strtab_add(s, "abc", false, true), 4u);
  EXPECT_EQ(_obk_strtab_size(s), 8u);
  _obk_strtab_free(s);
}

TEST(ObkStrtab, LengthPrefixedEmit) {
  obk_strtab* s = _obk_strtab_init_prefixed();
  EXPECT_EQ(_obk_strtab_add(s, "abc", true, false), 2u);
  EXPECT_EQ(_obk_strtab_size(s), 6u);
  obk_handle* h = obk_create("mem", nullptr);
  h->target = &elf32_le_vec;
  ASSERT_TRUE(obk_make_writable_in_memory(h));
  ASSERT_TRUE(_obk_strtab_emit(h, s));
  EXPECT_EQ(obk_get_size(h), 6);
  uint8_t buf[6];
  h->direction = OBK_READ_DIRECTION;
  ASSERT_EQ(obk_seek(h, 0, SEEK_SET), 0);
  ASSERT_EQ(obk_read(buf, 6, h), 6);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 2), 4), std::string("abc", 4));
  _obk_strtab_free(s);
  obk_close_no_write(h);
}

}  // namespace
