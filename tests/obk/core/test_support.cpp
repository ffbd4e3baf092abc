/*
 * Builds fake file formats and swaps the library's target list for tests. A FakeVector starts from
 * stub slots and files its tag under the vector's address, where the shared probe finds it through
 * the handle's target. An InstalledList resets the default target on entry and exit, so nested
 * lists must end in reverse order.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace obk_test {

namespace {

// The tag each fake vector looks for, by vector address.
std::map<const obk_target*, std::string>& tags() {
  static std::map<const obk_target*, std::string> t;
  return t;
}

const obk_target* fake_check(obk_handle* h) {
  auto it = tags().find(h->target);
  if (it == tags().end()) return nullptr;
  char buf[4];
  if (obk_read(buf, 4, h) != 4) {
    // A file shorter than four bytes is a wrong format, but a system error from the read is kept.
    if (obk_current_error() != OBK_ERR_SYSTEM) obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // Every probe builds something, accepted or not.
  obk_pool_alloc(h, 100);
  obk_section* s = obk_section_create_with_flags(h, "probe", OBK_SEC_HAS_CONTENTS);
  if (s == nullptr) return nullptr;
  if (std::memcmp(buf, it->second.data(), 4) != 0) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  h->format_data = obk_pool_zalloc(h, 16);
  s->filepos = 4;
  // The tag is not part of the contents: a 10-byte file gives size 6 at offset 4.
  s->size = static_cast<uint32_t>(obk_file_size(h) - 4);
  return h->target;
}

}  // namespace

FakeVector::FakeVector(const char* name, uint8_t priority, const char* tag, bool archives) {
  obk_target& t = vec;
  t = obk_internal::stub_vector({name, obk_target_elf_flavour, OBK_ENDIAN_LITTLE,
                                            OBK_ENDIAN_LITTLE, 0xec1ff, 0x3c1a13f, 0, '/', 15,
                                            priority});
  t.check_format[obk_object] = fake_check;
  if (archives) obk_internal::set_plain_archive_reading(t);
  tags()[&vec] = tag;
}

FakeVector::~FakeVector() { tags().erase(&vec); }

InstalledList::InstalledList(std::vector<const obk_target*> list) : list_(std::move(list)) {
  // The null ends the list, and goes in before data() is taken because push_back may move the
  // storage.
  list_.push_back(nullptr);
  old_ = _obk_install_target_list(list_.data());
  _obk_set_default_target(nullptr);  // the first of this list
}

InstalledList::~InstalledList() {
  _obk_install_target_list(old_);
  _obk_set_default_target(nullptr);
}

}  // namespace obk_test
