#pragma once
// Helpers of the core tests: a scratch directory, fake target vectors that
// recognise files by a leading tag, and an installed target list that is
// put back when the test ends.
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/core/vector_defaults.h"
#include "obk/obk.h"
#include "tests/common/library_messages.h"

namespace obk_test {

// A fresh directory under the test temp dir, removed at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const fixture::byte_vector& data) const;
  std::string write(const std::string& name, const std::string& text) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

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

// Captures what the library's error handler prints, a line per message.
class CapturedReports {
 public:
  std::string text() const { return test_common::LibraryMessages::all(); }

 private:
  test_common::LibraryMessages capture_;
};

}  // namespace obk_test
