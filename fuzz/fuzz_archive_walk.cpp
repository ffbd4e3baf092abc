// Fuzz target: archive walking.  The input is opened as an archive
// (ordinary or thin; thin members resolve inside the scratch folder, which
// holds a few real objects and an archive), its symbol map is read and the
// members it names are opened, then every member is visited in turn:
// nested archives are walked in their turn, objects are recognised and
// their sections read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "fuzz/obk_quiet.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxMembers = 4096;
constexpr uint32_t kMaxMapLookups = 64;

void read_sections(obk_handle* file) {
  for (obk_section* s = file->sections; s != nullptr; s = s->next) {
    uint8_t* contents = nullptr;
    if ((s->flags & OBK_SEC_HAS_CONTENTS) != 0 && obk_section_read_whole(file, s, &contents))
      std::free(contents);
  }
}

void walk(obk_handle* archive, int depth) {
  // Members named by the symbol map stay cached by the archive and are
  // closed with it.
  obk_armap_entry* entry = nullptr;
  uint32_t looked = 0;
  for (uint32_t i = obk_next_map_entry(archive, ~0u, &entry); i != ~0u && looked < kMaxMapLookups;
       i = obk_next_map_entry(archive, i, &entry), ++looked) {
    if (obk_handle* member = obk_member_by_index(archive, i))
      obk_detect_format(member, obk_object);
  }

  obk_handle* last = nullptr;
  for (int count = 0; count < kMaxMembers; ++count) {
    obk_handle* member = obk_archive_next_member(archive, last);
    if (member == nullptr || member == last) break;
    if (obk_detect_format(member, obk_archive)) {
      if (depth < kMaxDepth) walk(member, depth + 1);
    } else if (obk_detect_format(member, obk_object)) {
      read_sections(member);
    }
    if (last != nullptr) obk_close(last);
    last = member;
  }
  if (last != nullptr) obk_close(last);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup_obk("archive");
  fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::input_file("input.a", data, size);
  obk_handle* file = obk_open_read(path.c_str(), nullptr);
  if (file == nullptr) return 0;
  if (obk_detect_format(file, obk_archive)) walk(file, 0);
  obk_close(file);
  return 0;
}
