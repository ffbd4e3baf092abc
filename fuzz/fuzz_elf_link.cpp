// Fuzz target: the ELF linker's symbol adding, section operations and
// garbage collection.  The input (an object, a shared object or an archive)
// is linked twice over into an i386 ELF output with the x86 link table: its
// sections go through link-once and group de-duplication, its symbols are
// added (a shared object as an as-needed one on odd sizes), start symbols
// are defined for its sections, and unused sections are collected from the
// first defined globals; then the relocation check, merging, the discard
// pass and the dynamic sizing run over the link.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/obk_quiet.h"
#include "obk/link/elf_link.h"

namespace {

std::string& output_bytes() {
  static std::string bytes;
  return bytes;
}

void ignore(obk_link_info*, const char*, ...) {}

const obk_link_callbacks quiet = {
    [](obk_link_info*, obk_handle*, const char*, obk_handle**) { return true; },
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    [](obk_link_info*, const char*, const char*, obk_handle*, obk_section*, uint32_t) {
      return true;
    },
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    [](obk_link_info*, obk_link_hash_entry*, obk_link_hash_entry*, obk_handle*, obk_section*,
       uint32_t, uint32_t) { return true; },
    ignore,
    ignore,
    ignore,
    nullptr,
};

obk_handle* open_input(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return nullptr;
  obk_handle* h = obk_open_memory("input", nullptr, data, static_cast<uint32_t>(size));
  if (h == nullptr) return nullptr;
  if (obk_detect_format(h, obk_archive) || obk_detect_format(h, obk_object)) return h;
  obk_close(h);
  return nullptr;
}

struct roots {
  std::vector<std::string> names;
  std::vector<obk_link_name_list> list;
};

bool pick_root(obk_link_hash_entry* e, void* arg) {
  auto* r = static_cast<roots*>(arg);
  if (e->type == obk_link_hash_defined && r->names.size() < 4) r->names.push_back(e->root.string);
  return true;
}

void link(const uint8_t* data, size_t size) {
  const std::string& out_bytes = output_bytes();
  obk_handle* out = obk_open_memory("out.o", "elf32-i386", out_bytes.data(),
                                    static_cast<uint32_t>(out_bytes.size()));
  if (out == nullptr) return;
  if (!obk_detect_format(out, obk_object)) {
    obk_close(out);
    return;
  }
  obk_link_info info{};
  info.output_kind = (size & 2) != 0 ? OBK_LINK_SHARED : OBK_LINK_EXECUTABLE;
  info.callbacks = &quiet;
  info.output_bfd = out;
  info.input_bfds_tail = &info.input_bfds;
  info.hash = out->target->link_hash_table_create(out);
  std::vector<obk_handle*> inputs;
  for (int copy = 0; copy < 2 && info.hash != nullptr; ++copy) {
    obk_handle* in = open_input(data, size);
    if (in == nullptr) break;
    inputs.push_back(in);
    *info.input_bfds_tail = in;
    info.input_bfds_tail = &in->link.next;
    if (in->format == obk_object) {
      for (obk_section* s = in->sections; s != nullptr; s = s->next)
        in->target->section_already_linked(in, s, &info);
      if ((in->file_flags & OBK_FILE_DYNAMIC) != 0 && (size & 1) != 0)
        obk_elf_set_dynlib_class(in, DYN_AS_NEEDED);
    }
    if (!in->target->link_add_symbols(in, &info)) break;
  }
  if (info.hash != nullptr && !inputs.empty() && inputs[0]->format == obk_object) {
    for (obk_section* s = inputs[0]->sections; s != nullptr; s = s->next)
      obk_elf_define_section_bound(&info, (std::string("__start_") + s->name).c_str(), s);
    roots r;
    obk_link_hash_traverse(info.hash, pick_root, &r);
    for (const std::string& n : r.names) r.list.push_back({nullptr, n.c_str()});
    for (size_t i = 0; i + 1 < r.list.size(); ++i) r.list[i].next = &r.list[i + 1];
    info.gc_sym_list = r.list.empty() ? nullptr : r.list.data();
    for (obk_handle* in : inputs) _obk_elf_link_scan_relocs(in, &info);
    obk_elf_collect_unused_sections(out, &info);
    obk_elf_merge_flagged_sections(out, &info);
    obk_elf_drop_discarded_info(out, &info);
    info.gc_sym_list = nullptr;
    // The dynamic sizing: exports, versions and needs, .dynamic entries,
    // .dynsym numbering and the hash tables.
    info.export_dynamic = (size & 4) != 0;
    info.emit_gnu_hash = (size & 8) != 0;
    info.create_default_symver = (size & 16) != 0;
    if (obk_elf_size_dynamic_parts(out, (size & 32) != 0 ? "libfuzz.so" : nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, &info, nullptr))
      obk_elf_size_dynsym_hash_dynstr(out, &info);
  }
  obk_close(out);
  for (obk_handle* in : inputs) obk_close(in);
  _obk_already_linked_free();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup_obk("elf_link");
  const std::string path = std::string(VT_FUZZ_FIXTURES) + "/elflink/out.o";
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) output_bytes().append(buffer, n);
    std::fclose(f);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  link(data, size);
  return 0;
}
