#pragma once
// Helpers of the link-section tests: small ELF objects built byte by byte
// and opened through the library; messages, assertion reports and scratch
// files come from the ELF writer tests' helpers.
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/elf.h"
#include "obk/link/elf_link_sections.h"
#include "tests/obk/elfout/elfout_test_util.h"

namespace sectest {

using fixture::byte_vector;

using elfout_test::AssertCount;
using elfout_test::Messages;
using elfout_test::TempPath;

inline byte_vector bytes(const std::string& s) { return byte_vector(s.begin(), s.end()); }

// An ELF object made of the given sections, written to a scratch file and
// opened; closed and removed at the end.
class Object {
 public:
  explicit Object(const std::vector<fixture::Elf32Builder::Section>& sections) {
    fixture::Elf32Builder b;
    for (const auto& s : sections) b.add_section(s);
    fixture::write_file(path_.str(), b.build());
    h = obk_open_read(path_.str().c_str(), "elf32-i386");
    if (h != nullptr && !obk_detect_format(h, obk_object)) {
      obk_close(h);
      h = nullptr;
    }
  }
  ~Object() {
    if (h != nullptr) obk_close(h);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  obk_section* section(const char* name) const { return obk_section_by_name(h, name); }
  obk_handle* h = nullptr;

 private:
  TempPath path_;
};

inline byte_vector file_bytes(const std::string& path) { return fixture::read_file(path); }

}  // namespace sectest
