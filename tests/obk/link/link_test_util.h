#pragma once
// Helpers of the ELF link tests: fixtures of tests/fixtures/link opened and
// recognised, a link whose output is an ELF handle with an ELF link table,
// callbacks that record what the link tells them, and the captured library
// messages.
#include <string>
#include <vector>

#include "../elf/elf_test_util.h"
#include "obk/link/elf_link.h"

namespace linktest {

std::string fixture_path(const std::string& name);

// A recognised object (or archive) file, closed at the end of the scope.
struct Input {
  obk_handle* h = nullptr;
  // target: the vector to read it with (the default target when null);
  // the variant vectors have no name a lookup reaches.
  explicit Input(const std::string& path, obk_format format = obk_object,
                 const obk_target* target = nullptr);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
};

// What the link callbacks were told, one line per call.
std::vector<std::string>& calls();

// A link into an i386 ELF output with the x86 link table (or, with
// plain_table, the plain ELF table).  Inputs are chained in the order they
// are added.
struct Link {
  Input out;
  obk_link_info info{};
  std::vector<obk_handle*> inputs;

  explicit Link(int output_kind = OBK_LINK_EXECUTABLE, bool plain_table = false,
                const obk_target* target = nullptr);
  ~Link();
  obk_elf_link_hash_table* table() const { return obk_elf_link_table(&info); }
  // Adds an input's symbols through its vector and chains it.
  bool add(obk_handle* input);
  obk_elf_link_hash_entry* get(const char* name, bool follow = false) const;
};

}  // namespace linktest
