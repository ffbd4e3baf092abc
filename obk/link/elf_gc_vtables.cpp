// Virtual-table use for garbage collection: the VTINHERIT and VTENTRY
// relocations of C++ objects are noted as symbols are added (which table
// derives from which, which entries are used), then used entries are
// carried from parent tables to their children and the relocations of
// entries no one uses are cleared, so that gc does not keep functions that
// only unused entries name.
#include <algorithm>
#include <cstring>
#include <set>

#include "obk/link/gc_internal.h"

using namespace elf_gc;

namespace {

// The largest vtable offset that a slot is recorded for: the used flags
// are one byte per entry, and an offset from a relocation must not make
// them take more than a few megabytes.
constexpr uint32_t kMaxVtableOffset = 0x1000000;

unsigned log_file_align(const obk_handle* h) {
  return get_elf_backend_data(h)->s->log_file_align;
}

// Whether any vtable record was ever made in the process: until one is,
// the passes over the symbol table that carry used entries from parent to
// child and clear the relocations of unused ones have nothing to do.
bool g_vtables_recorded = false;

elf_vtable_info* new_vtable_record(obk_handle* input) {
  auto* vt = static_cast<elf_vtable_info*>(obk_pool_zalloc(input, sizeof(elf_vtable_info)));
  if (vt != nullptr) g_vtables_recorded = true;
  return vt;
}

}  // namespace

bool obk_elf_gc_note_vtable_parent(obk_handle* input, obk_section* section,
                                   obk_elf_link_hash_entry* parent, uint32_t offset) {
  elf_file_data* t = elf_tdata(input);
  const uint32_t symsize = get_elf_backend_data(input)->s->sizeof_sym;
  uint32_t count = t->symtab_hdr.sh_size / symsize;
  if (!t->has_no_locals_first) count = count > t->symtab_hdr.sh_info ? count - t->symtab_hdr.sh_info : 0;
  obk_elf_link_hash_entry* child = nullptr;
  for (uint32_t i = 0; t->sym_hashes != nullptr && i < count; ++i) {
    obk_elf_link_hash_entry* h = t->sym_hashes[i];
    if (h != nullptr && elf_entry_is_defined(h) && h->root.u.def.section == section &&
        h->root.u.def.value == offset) {
      child = h;
      break;
    }
  }
  if (child == nullptr) {
    _obk_error_report("%pB: %pA+%#llx: no symbol found for INHERIT", input, section,
                      static_cast<unsigned long long>(offset));
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  elf_vtable_or_section* record = vtable_or_section_slot(child);
  if (record == nullptr) return false;
  if (record->vtable == nullptr) {
    record->vtable = new_vtable_record(input);
    if (record->vtable == nullptr) return false;
  }
  record->vtable->parent =
      parent != nullptr ? parent : reinterpret_cast<obk_elf_link_hash_entry*>(~uintptr_t{0});
  return true;
}

bool obk_elf_gc_note_vtable_slot(obk_handle* input, obk_section* section,
                                 obk_elf_link_hash_entry* h, uint32_t addend) {
  if (h == nullptr || addend >= kMaxVtableOffset) {
    _obk_error_report("%pB: section '%pA': corrupt VTENTRY entry", input, section);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  const unsigned shift = log_file_align(input);
  elf_vtable_or_section* record = vtable_or_section_slot(h);
  if (record == nullptr) return false;
  elf_vtable_info*& vt = record->vtable;
  if (vt == nullptr) {
    vt = new_vtable_record(input);
    if (vt == nullptr) return false;
  }
  if (addend >= vt->size) {
    const uint32_t file_align = 1u << shift;
    uint32_t size;
    if (h->root.type == obk_link_hash_undefined || addend >= h->size)
      size = addend + file_align;
    else
      size = std::min<uint32_t>(h->size, kMaxVtableOffset);
    size = (size + file_align - 1) & ~(file_align - 1);
    // One flag in front of the entries marks the table as done.
    const uint32_t flags = (size >> shift) + 1;
    auto* used = static_cast<bool*>(obk_pool_zalloc(input, flags));
    if (used == nullptr) return false;
    if (vt->used != nullptr) std::memcpy(used, vt->used - 1, (vt->size >> shift) + 1);
    vt->used = used + 1;
    vt->size = size;
  }
  vt->used[addend >> shift] = true;
  return true;
}

namespace {

struct vtable_walk {
  obk_link_info* info = nullptr;
  bool ok = true;
  std::set<obk_elf_link_hash_entry*> visiting;
};

bool is_real_parent(const elf_vtable_info* vt) {
  return vt->parent != nullptr &&
         vt->parent != reinterpret_cast<obk_elf_link_hash_entry*>(~uintptr_t{0});
}

// The vtable record of h, or null.
elf_vtable_info* vtable_of(const obk_elf_link_hash_entry* h) {
  if (h->is_start_stop || !h->has_vtable_or_section) return nullptr;
  return vtable_or_section(h).vtable;
}

void propagate_vtable(obk_elf_link_hash_entry* h, vtable_walk* walk) {
  elf_vtable_info* vt = vtable_of(h);
  if (vt == nullptr) return;
  if (!is_real_parent(vt) || (vt->used != nullptr && vt->used[-1])) return;
  // A chain of parents that comes back to itself stops where it began.
  if (!walk->visiting.insert(h).second) return;
  obk_elf_link_hash_entry* parent = vt->parent;
  propagate_vtable(parent, walk);
  walk->visiting.erase(h);
  elf_vtable_info* pvt = vtable_of(parent);
  if (pvt == nullptr) return;
  if (vt->used == nullptr) {
    vt->used = pvt->used;
    vt->size = pvt->size;
    return;
  }
  vt->used[-1] = true;
  if (pvt->used == nullptr) return;
  const unsigned shift = walk->info->output_bfd != nullptr ? log_file_align(walk->info->output_bfd) : 2;
  // Only the entries both tables have.
  const uint32_t n = std::min(pvt->size, vt->size) >> shift;
  for (uint32_t i = 0; i < n; ++i)
    if (pvt->used[i]) vt->used[i] = true;
}

bool propagate_entry(obk_link_hash_entry* e, void* arg) {
  propagate_vtable(elf_entry(e), static_cast<vtable_walk*>(arg));
  return true;
}

bool smash_entry(obk_link_hash_entry* e, void* arg) {
  auto* walk = static_cast<vtable_walk*>(arg);
  obk_elf_link_hash_entry* h = elf_entry(e);
  const elf_vtable_info* vt = vtable_of(h);
  if (vt == nullptr || vt->parent == nullptr) return true;
  if (!elf_entry_is_defined(h)) {
    _obk_assert_report(kSource, __LINE__);
    return true;
  }
  obk_section* sec = h->root.u.def.section;
  if (sec->owner == nullptr || !is_elf(sec->owner) || sec->reloc_count == 0) return true;
  elf_internal_rela* rels = _obk_elf_link_load_relocs(sec->owner, sec, nullptr, nullptr, true);
  if (rels == nullptr) {
    walk->ok = false;
    return false;
  }
  const unsigned shift = log_file_align(sec->owner);
  const uint64_t start = h->root.u.def.value, end = start + h->size;
  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    elf_internal_rela* r = &rels[i];
    if (r->r_offset < start || r->r_offset >= end) continue;
    const uint32_t at = r->r_offset - static_cast<uint32_t>(start);
    if (vt->used != nullptr && at < vt->size && vt->used[at >> shift]) continue;
    // An entry no one uses needs no relocation.
    r->r_offset = r->r_info = 0;
    r->r_addend = 0;
  }
  return true;
}

}  // namespace

bool elf_gc::carry_vtable_use(obk_link_info* info, obk_elf_link_hash_table* htab) {
  if (g_vtables_recorded) {
    vtable_walk walk;
    walk.info = info;
    obk_link_hash_traverse(&htab->root, propagate_entry, &walk);
    if (!walk.ok) return false;
    obk_link_hash_traverse(&htab->root, smash_entry, &walk);
    if (!walk.ok) return false;
  }
  return true;
}
