// The points where section reading calls into ELF code that comes with the
// attribute, output, debugging-information and link work.
// Each function here is the smallest form that keeps reading correct; the
// work that completes a function replaces its body here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"

// Object attributes are parsed with the attribute reader.
void _obk_elf_parse_attributes(obk_handle*, elf_section_header*) {}

void _obk_elf_free_dwarf_state(obk_handle*) {}

bool _obk_elf_link_add_symbols(obk_handle*, obk_link_info*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}

// The writer's view of a link comes with the link machinery; until then no
// link reaches the writer and the view is empty.
void _obk_elf_output_link_view(obk_link_info*, elf_output_link_view* view) { *view = {}; }

// The known attribute records are copied; the lists of further attributes
// come with the attribute reader.
void _obk_elf_copy_obj_attributes(obk_handle* in, obk_handle* out) {
  elf_file_data* it = elf_tdata(in);
  elf_file_data* ot = elf_tdata(out);
  if (it == nullptr || ot == nullptr) return;
  for (int vendor = 0; vendor < OBJ_ATTR_VENDORS; ++vendor)
    for (int tag = 0; tag < OBJ_ATTR_KNOWN; ++tag) {
      const obj_attribute& a = it->known_obj_attributes[vendor][tag];
      obj_attribute& b = ot->known_obj_attributes[vendor][tag];
      b.type = a.type;
      b.i = a.i;
      b.s = nullptr;
      if (a.s != nullptr && a.s[0] != '\0') {
        size_t n = std::strlen(a.s) + 1;
        b.s = static_cast<char*>(obk_pool_alloc(out, static_cast<uint32_t>(n)));
        if (b.s != nullptr) std::memcpy(b.s, a.s, n);
      }
    }
}

// The page-size queries of targets come with the handle queries.
namespace {
obk_elf_backend_data* writable_backend(const obk_target* t) {
  if (t == nullptr || t->flavour != obk_target_elf_flavour || t->backend_data == nullptr)
    return nullptr;
  return const_cast<obk_elf_backend_data*>(
      static_cast<const obk_elf_backend_data*>(t->backend_data));
}
}  // namespace

uint32_t obk_get_target_max_page_size(const char* name) {
  obk_elf_backend_data* bed = writable_backend(obk_lookup_target(name, nullptr));
  return bed != nullptr ? bed->maxpagesize : 0;
}

void obk_set_target_max_page_size(const char* name, uint32_t size) {
  const obk_target* first = obk_lookup_target(name, nullptr);
  for (const obk_target* t = first; t != nullptr;) {
    if (obk_elf_backend_data* bed = writable_backend(t)) bed->maxpagesize = size;
    t = t->alternative_target;
    if (t == first) break;
  }
}
