// GOT offsets for back ends that count GOT references while relocations
// are checked: once gc has settled which references remain, every local
// and global symbol with a count left gets its offset in the GOT, and the
// final link follows.
#include "obk/link/gc_internal.h"

using namespace elf_gc;

bool obk_elf_gc_assign_got_offsets(obk_handle* output, obk_link_info* info) {
  if (output != info->output_bfd) _obk_assert_report(kSource, __LINE__);
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  // The header lives in .got.plt when the back end has one.
  uint32_t offset = (bed->flags & ELF_BED_PLT_TO_GOTPLT) != 0 ? 0 : bed->got_header_size;
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    if (!is_elf(in)) continue;
    auto* local_got = static_cast<int32_t*>(elf_tdata(in)->local_got);
    if (local_got == nullptr) continue;
    const elf_section_header* symtab = &elf_tdata(in)->symtab_hdr;
    const uint32_t count = elf_tdata(in)->has_no_locals_first
                               ? symtab->sh_size / bed->s->sizeof_sym
                               : symtab->sh_info;
    for (uint32_t j = 0; j < count; ++j) {
      if (local_got[j] > 0) {
        local_got[j] = static_cast<int32_t>(offset);
        offset += bed->got_elt_size(output, info, nullptr, in, j);
      } else {
        local_got[j] = -1;
      }
    }
  }
  struct got_arg {
    obk_link_info* info;
    uint32_t offset;
  } arg{info, offset};
  obk_link_hash_traverse(
      &htab->root,
      [](obk_link_hash_entry* e, void* a) {
        auto* g = static_cast<got_arg*>(a);
        obk_elf_link_hash_entry* h = elf_entry(e);
        if (h->got_use.refcount > 0) {
          h->got_use.offset = g->offset;
          obk_handle* out = g->info->output_bfd;
          g->offset += get_elf_backend_data(out)->got_elt_size(out, g->info, h, nullptr, 0);
        } else {
          h->got_use.offset = ~0u;
        }
        return true;
      },
      &arg);
  return true;
}

bool obk_elf_gc_final_link(obk_handle* output, obk_link_info* info) {
  if (!obk_elf_gc_assign_got_offsets(output, info)) return false;
  return obk_elf_final_link(output, info);
}
