/*
 * Tests an open-addressing hash table through its public calls and, where the layout matters,
 * through its entries and counters. The elements carry hashes picked by each test, which makes the
 * slot of an insertion predictable. An insertion has two steps: the table returns a slot, and the
 * caller stores the element pointer there. The table keeps pointers, so the items must stay in
 * place while it uses them. Cases that must abort run in a child process, and a final random run
 * compares the table with a std::map.
 */
#include "support/hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "child_process.h"

namespace {

// Elements are small records whose hash is chosen by the test, so probe
// sequences can be planned.
struct Item {
  // Kept apart from the key so that two items can share a hash and still be unequal.
  uint32_t hash;
  int key;
};

hash_value item_hash(const void* p) { return static_cast<const Item*>(p)->hash; }
int item_eq(const void* a, const void* b) {
  return static_cast<const Item*>(a)->key == static_cast<const Item*>(b)->key;
}

// Shared by the tests that pass count_delete, so each of them resets it before the calls it wants
// to count.
int deleted_count = 0;
void count_delete(void*) { deleted_count++; }

// Deletes the table when a test ends, even when an ASSERT returns early. It must not be copied,
// since both copies would delete the same table.
struct Table {
  hash_table* t;
  explicit Table(size_t size, hash_table_del_fn del = nullptr)
      : t(hash_table_create(size, item_hash, item_eq, del)) {}
  ~Table() { hash_table_delete(t); }
};

// For new elements only: a slot that already holds something means an equal key is present, and
// the second assertion stops before overwriting it.
void insert(hash_table* t, Item* item) {
  void** slot = hash_table_find_slot(t, item, HASH_INSERT);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(*slot, nullptr);
  *slot = item;
}

TEST(HashTable, SizesAreTheSmallestPrimeAtLeastTheRequest) {
  struct Case { size_t request; size_t size; };
  // The sizes come from a sparse list of primes: a request for 14 gives 31, although 17 is also
  // prime. A request of 0 still gets 7 slots.
  for (Case c : {Case{0, 7}, {1, 7}, {7, 7}, {8, 13}, {14, 31}, {256, 509}}) {
    Table table(c.request);
    EXPECT_EQ(hash_table_size(table.t), c.size) << c.request;
    EXPECT_EQ(hash_table_element_count(table.t), 0u);
    EXPECT_EQ(hash_table_collision_ratio(table.t), 0.0);
  }
  EXPECT_EQ(hash_table_prime_index(4294967291ul), 29u);
  // Both requests land on index 29, so the size before the last one is below 2147483648.
  EXPECT_EQ(hash_table_prime_index(2147483648ul), 29u);
}

TEST(HashTable, RequestAboveTheLargestPrimeAborts) {
  // The request is one above 4294967291, the largest size. Aborting in the child leaves the test
  // process running to read the message.
  auto r = test_support::run_in_child([] {
    hash_table_create(4294967292ul, item_hash, item_eq, nullptr);
  });
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.err, "Cannot find prime bigger than 4294967292\n");
}

TEST(HashTable, GrowsBeforeItIsThreeQuartersFull) {
  Table table(7);
  std::vector<Item> items(7);
  // The sixth item still fits: five are present and 5 * 4 = 20 is less than 7 * 3 = 21. The vector
  // was given its full length beforehand, so the stored addresses stay valid.
  for (int i = 0; i < 6; i++) {
    items[i] = {static_cast<uint32_t>(i * 1000 + 3), i};
    insert(table.t, &items[i]);
  }
  EXPECT_EQ(hash_table_size(table.t), 7u);
  // Now 6 * 4 = 24 exceeds 21, so asking for a slot grows the table to 13 before the item goes in.
  items[6] = {6003, 6};
  insert(table.t, &items[6]);
  EXPECT_EQ(hash_table_size(table.t), 13u);
  for (Item& it : items) EXPECT_EQ(hash_table_find(table.t, &it), &it);
}

TEST(HashTable, InsertionReusesTheFirstDeletedSlotOfItsProbe) {
  Table table(7, count_delete);
  deleted_count = 0;
  // All three hash to slot 0 of 7; 7's step is 1 + 7 % 5 = 3.
  Item a{0, 1}, b{7, 2}, c{14, 3};
  insert(table.t, &a);
  insert(table.t, &b);
  EXPECT_EQ(table.t->entries[0], &a);
  EXPECT_EQ(table.t->entries[3], &b);
  hash_table_remove(table.t, &a);
  EXPECT_EQ(deleted_count, 1);
  EXPECT_EQ(table.t->n_deleted, 1u);
  EXPECT_EQ(table.t->entries[0], HASH_TABLE_DELETED_ENTRY);
  EXPECT_EQ(hash_table_element_count(table.t), 1u);
  EXPECT_EQ(hash_table_find(table.t, &b), &b) << "lookups pass deleted markers";
  // The step for 14 is 1 + 14 % 5 = 5. The probe passes the marker in slot 0 and finds slot 5
  // empty, which proves that c is absent; the slot handed out is the marker's, and n_deleted drops
  // back to 0.
  void** slot = hash_table_find_slot(table.t, &c, HASH_INSERT);
  EXPECT_EQ(slot, table.t->entries + 0);
  EXPECT_EQ(table.t->n_deleted, 0u);
  *slot = &c;
  EXPECT_EQ(hash_table_element_count(table.t), 2u);
  EXPECT_GT(hash_table_collision_ratio(table.t), 0.0);
}

TEST(HashTable, RemovingAnAbsentElementChangesNothing) {
  Table table(7, count_delete);
  deleted_count = 0;
  // Equal hashes make the probe for the absent item meet a first, so it is the key comparison that
  // must reject it.
  Item a{5, 1}, absent{5, 2};
  insert(table.t, &a);
  hash_table_remove(table.t, &absent);
  EXPECT_EQ(deleted_count, 0);
  EXPECT_EQ(table.t->n_deleted, 0u);
  EXPECT_EQ(hash_table_element_count(table.t), 1u);
  EXPECT_EQ(hash_table_find(table.t, &absent), nullptr);
  EXPECT_EQ(hash_table_find_slot(table.t, &absent, HASH_NO_INSERT), nullptr);
}

// Returning 1 keeps the traversal going. Empty slots must not reach the routine, which the null
// check confirms.
int count_visit(void** slot, void* arg) {
  EXPECT_NE(*slot, nullptr);
  ++*static_cast<int*>(arg);
  return 1;
}

TEST(HashTable, TraverseShrinksSparseTables) {
  struct Case { int live; size_t size_after; };
  // Ten elements in 509 slots are few enough to shrink the table to 31, while a hundred leave it
  // alone. A slot address taken before a traversal may therefore be stale after it.
  for (Case c : {Case{10, 31}, Case{100, 509}}) {
    Table table(509);
    std::vector<Item> items(static_cast<size_t>(c.live));
    for (int i = 0; i < c.live; i++) {
      items[i] = {static_cast<uint32_t>(i * 7919), i};
      insert(table.t, &items[i]);
    }
    ASSERT_EQ(hash_table_size(table.t), 509u);
    int visited = 0;
    hash_table_traverse(table.t, count_visit, &visited);
    EXPECT_EQ(visited, c.live);
    EXPECT_EQ(hash_table_size(table.t), c.size_after) << c.live;
    for (Item& it : items) EXPECT_EQ(hash_table_find(table.t, &it), &it);
  }
}

TEST(HashTable, TraverseStopsWhenTheRoutineSaysSo) {
  Table table(31);
  Item items[5] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (Item& it : items) insert(table.t, &it);
  int visited = 0;
  // The first visit gives 1 < 2 and continues; the second gives 2 < 2, returns 0 and ends the
  // traversal with three items unvisited.
  hash_table_traverse_noresize(table.t, [](void**, void* arg) { return ++*static_cast<int*>(arg) < 2 ? 1 : 0; },
                               &visited);
  EXPECT_EQ(visited, 2);
}

TEST(HashTable, EmptyingABigTableGivesItASmallArray) {
  Table table(524287, count_delete);
  ASSERT_EQ(hash_table_size(table.t), 524287u);
  Item items[3] = {{1, 1}, {2, 2}, {3, 3}};
  for (Item& it : items) insert(table.t, &it);
  deleted_count = 0;
  hash_table_empty(table.t);
  EXPECT_EQ(deleted_count, 3);
  // Emptying swaps the very large array for one of 509 slots, but the table of 31 below keeps its
  // size. Both must end with null slots and no deleted markers.
  EXPECT_EQ(hash_table_size(table.t), 509u);
  EXPECT_EQ(hash_table_element_count(table.t), 0u);
  for (size_t i = 0; i < 509; i++) EXPECT_EQ(table.t->entries[i], nullptr);

  Table small(31);
  for (Item& it : items) insert(small.t, &it);
  hash_table_empty(small.t);
  EXPECT_EQ(hash_table_size(small.t), 31u);
  EXPECT_EQ(hash_table_find(small.t, &items[0]), nullptr);
}

TEST(HashTable, ClearSlotChecksTheSlot) {
  Table table(7, count_delete);
  Item a{2, 1};
  insert(table.t, &a);
  deleted_count = 0;
  // Hash 2 puts the item in slot 2 of 7, so its address can be written down directly. Clearing
  // leaves a deleted marker there, used as a bad slot below.
  hash_table_clear_slot(table.t, table.t->entries + 2);
  EXPECT_EQ(deleted_count, 1);
  EXPECT_EQ(hash_table_element_count(table.t), 0u);
  // One past the last of the 7 slots, the nearest address that is out of range.
  void** outside = table.t->entries + 7;
  void** empty = table.t->entries + 1;
  void** deleted = table.t->entries + 2;
  for (void** bad : {outside, empty, deleted}) {
    auto r = test_support::run_in_child([&] { hash_table_clear_slot(table.t, bad); });
    EXPECT_TRUE(r.aborted);
  }
}

TEST(HashTable, DeleteCallsTheDeleteRoutineOnEveryElement) {
  deleted_count = 0;
  hash_table* t = hash_table_create(7, item_hash, item_eq, count_delete);
  Item items[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  for (Item& it : items) insert(t, &it);
  // This removal accounts for one call and the final delete for the other three, so the marker
  // left behind must not be passed to the routine.
  hash_table_remove(t, &items[0]);
  hash_table_delete(t);
  EXPECT_EQ(deleted_count, 4);
}

// A checked allocator that fails on request, with and without an argument.
struct Budget {
  // Number of allocations that still succeed. With 1 the first call works, and the second finds 0
  // and gets null.
  int calls_left;
  int frees = 0;
};
// The allocator without an argument has no other way to reach its budget. It must be set before
// such a table is created and is good only while that Budget exists.
Budget* global_budget = nullptr;
void* budget_alloc(void* arg, size_t count, size_t size) {
  auto* b = static_cast<Budget*>(arg);
  if (b->calls_left-- <= 0) return nullptr;
  // Zeroed memory matters, as the table reads null slots as empty.
  return std::calloc(count, size);
}
void budget_free(void* arg, void* block) {
  static_cast<Budget*>(arg)->frees++;
  std::free(block);
}
void* plain_budget_alloc(size_t count, size_t size) { return budget_alloc(global_budget, count, size); }
void plain_budget_free(void* block) { budget_free(global_budget, block); }

TEST(HashTable, AllocationFailuresLeaveNothingBehind) {
  Budget b{1};
  EXPECT_EQ(hash_table_create_with_arg(7, item_hash, item_eq, nullptr, &b, budget_alloc, budget_free), nullptr);
  EXPECT_EQ(b.frees, 1) << "the record is freed when the slots fail";

  Budget plain{1};
  global_budget = &plain;
  EXPECT_EQ(hash_table_create_with_allocator(7, item_hash, item_eq, nullptr, plain_budget_alloc,
                                             plain_budget_free),
            nullptr);
  EXPECT_EQ(plain.frees, 1);

  // Growing fails: insertion gives null and the table is unchanged.
  Budget grow{2};
  // Creation uses up both allocations, one for the record and one for the slots, so the first
  // attempt to grow is the one that fails.
  hash_table* t = hash_table_create_with_arg(7, item_hash, item_eq, nullptr, &grow, budget_alloc, budget_free);
  ASSERT_NE(t, nullptr);
  std::vector<Item> items(7);
  for (int i = 0; i < 6; i++) {
    items[i] = {static_cast<uint32_t>(i), i};
    insert(t, &items[i]);
  }
  items[6] = {6, 6};
  // A null result here means that no memory was available, not that the item was missing. The old
  // array must survive the failed growth, which the lookups below confirm.
  EXPECT_EQ(hash_table_find_slot(t, &items[6], HASH_INSERT), nullptr);
  EXPECT_EQ(hash_table_size(t), 7u);
  EXPECT_EQ(hash_table_element_count(t), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(hash_table_find(t, &items[i]), &items[i]);
  hash_table_delete(t);
  EXPECT_EQ(grow.frees, 2);
}

// Random inserts, removals, lookups and traversals against a model.
TEST(HashTable, AgreesWithAModelThroughGrowthAndShrinking) {
  std::mt19937 rng(7);
  hash_table* t = hash_table_create(0, item_hash, item_eq, nullptr);
  // Owns the items, since the table has no delete routine. Each is allocated separately, so growth
  // of the vector does not move it, and removed items stay alive until the test ends.
  std::vector<std::unique_ptr<Item>> pool;
  std::map<int, Item*> model;
  for (int step = 0; step < 40000; step++) {
    const int key = static_cast<int>(rng() % 3000);
    // The multiplier is odd, so different keys keep different hashes modulo 2^32. The probe lives
    // on the stack, and an insertion stores a heap copy instead.
    Item probe{static_cast<uint32_t>(key) * 2654435761u, key};
    // Half of the steps insert, three in ten remove and one in ten look up. The rest traverse only
    // when step % 100 is 9, which keeps full scans rare.
    const unsigned op = rng() % 10;
    if (op < 5) {
      void** slot = hash_table_find_slot(t, &probe, HASH_INSERT);
      ASSERT_NE(slot, nullptr);
      if (model.count(key)) {
        ASSERT_EQ(*slot, model[key]);
      } else {
        ASSERT_EQ(*slot, nullptr);
        pool.push_back(std::make_unique<Item>(probe));
        *slot = pool.back().get();
        model[key] = pool.back().get();
      }
    } else if (op < 8) {
      hash_table_remove(t, &probe);
      model.erase(key);
    } else if (op < 9) {
      void* found = hash_table_find(t, &probe);
      // The count check comes first because model[key] would add a null entry for a missing key
      // and spoil the size comparison.
      ASSERT_EQ(found, model.count(key) ? model[key] : nullptr);
    } else if (step % 100 == 9) {
      int visited = 0;
      hash_table_traverse(t, count_visit, &visited);
      ASSERT_EQ(visited, static_cast<int>(model.size()));
    }
    ASSERT_EQ(hash_table_element_count(t), model.size());
    // The load is tested before an insertion, so it may pass three quarters by one element: 6 in 7
    // slots gives 24 < 25, but a seventh would give 28.
    ASSERT_LT(t->n_elements * 4, t->size * 3 + 4);
  }
  hash_table_delete(t);
}

TEST(HashFunctions, StringPointerAndBytes) {
  EXPECT_EQ(hash_string(""), 0u);
  EXPECT_EQ(hash_string("a"), 4294967280u);
  // Follows the recurrence h * 67 + c - 113 in unsigned arithmetic: -16 * 67 - 15 = -1087, which
  // wraps to 4294966209.
  EXPECT_EQ(hash_string("ab"), (97u - 113u) * 67u + 98u - 113u);
  int x = 0, y = 0;
  EXPECT_EQ(hash_pointer(&x), hash_pointer(&x));
  EXPECT_NE(hash_pointer(&x), hash_pointer(&y));
  EXPECT_TRUE(hash_pointer_equal(&x, &x));
  EXPECT_FALSE(hash_pointer_equal(&x, &y));

  // The same bytes hash the same at any alignment, and every length up to
  // a few blocks reads only its own bytes (the sanitizer build checks).
  unsigned char buffer[64];
  // Because 37 is odd, the 64 bytes are all different, so reading from a wrong offset changes the
  // input.
  for (int i = 0; i < 64; i++) buffer[i] = static_cast<unsigned char>(i * 37 + 1);
  for (size_t len = 0; len <= 40; len++) {
    // The data starts one byte into the block and ends at its last byte. That makes the address
    // odd, and reading even one byte too many leaves the allocation.
    auto exact = std::make_unique<unsigned char[]>(len + 1);
    std::memcpy(exact.get() + 1, buffer, len);
    const hash_value h = hash_bytes_iterative(buffer, len, 0);
    EXPECT_EQ(hash_bytes_iterative(exact.get() + 1, len, 0), h) << len;
    EXPECT_NE(hash_bytes_iterative(buffer, len, 1), h) << len;
  }
  // Only the final byte differs, so the tail of the input must reach the result.
  EXPECT_NE(hash_bytes_iterative("abcdefghijklm", 13, 0), hash_bytes_iterative("abcdefghijklM", 13, 0));
}

}  // namespace
