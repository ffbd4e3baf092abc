#pragma once
// Helpers of the core tests: fake target vectors that recognise files by a
// leading tag, and an installed target list that is put back when the test
// ends.  Scratch folders and the library's messages come from tests/common.
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/core/vector_defaults.h"
#include "obk/obk.h"
#include "tests/common/library_messages.h"
#include "tests/common/scratch.h"

namespace obk_test {

// A fake object format: accepts files that begin with `tag`, makes one
// section named after the tag (size = file bytes behind the tag, contents
// at offset 4) and allocates a little from the handle's pool.
// With `archives` it also reads ar archives through the generic archive
// operations.
class FakeVector {
 public:
  FakeVector(const char* name, uint8_t priority, const char* tag, bool archives = false);
  ~FakeVector();
  FakeVector(const FakeVector&) = delete;
  FakeVector& operator=(const FakeVector&) = delete;
  const obk_target* get() const { return &vec; }
  obk_target vec;
};

// Installs a target list for the lifetime of the object, with its first
// vector as the default target.
class InstalledList {
 public:
  explicit InstalledList(std::vector<const obk_target*> list);
  ~InstalledList();

 private:
  std::vector<const obk_target*> list_;
  const obk_target* const* old_;
};

}  // namespace obk_test
