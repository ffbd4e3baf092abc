// The ELF link hash table and its entries, and the small link operations
// that the ELF vectors and back-end records point at: hiding a symbol,
// passing an indirect symbol's state on, marking symbols dynamic, merging
// visibility, copying a symbol's type, the relocation-compatibility tests
// and the per-file dynamic-library queries.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "obk/link/elf_link.h"

// ---------------------------------------------------------------------------
// Table and entries

obk_hash_entry* _obk_elf_link_entry_new(obk_hash_entry* entry, obk_hash_table* table,
                                        const char* name) {
  // A table with larger entries of its own can allocate one and pass it in; a block is taken here
  // only when none was given.
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(
        obk_hash_allocate(table, sizeof(obk_elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _obk_link_table_new_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  // The hash table is the first member of the ELF table.
  auto* htab = reinterpret_cast<obk_elf_link_hash_table*>(table);
  obk_elf_link_hash_entry* h = elf_entry(reinterpret_cast<obk_link_hash_entry*>(entry));
  // An index of -1 means that the symbol has no place in that symbol table yet. Zero would not do,
  // being a valid index.
  h->out_index = -1;
  h->dyn_index = -1;
  // The starting counts come from the table, so its seeds must be set before the first entry is
  // made.
  h->got_use = htab->got_seed;
  h->plt_use = htab->plt_seed;
  // Clears from size to the end of the ELF entry. A field placed before size must be set by hand
  // above, and a larger entry's extra fields are left to the function that allocated it.
  std::memset(&h->size, 0,
              sizeof(obk_elf_link_hash_entry) - offsetof(obk_elf_link_hash_entry, size));
  // ELF symbol adding clears it for symbols it reads from ELF files.
  h->from_foreign = 1;
  return entry;
}

// Sets only some of the table's fields. The others, among them dynstr and merge_info, which the
// free function acts on, keep what the block held, so the caller passes zeroed memory.
bool _obk_elf_link_table_init(obk_elf_link_hash_table* table, obk_handle* output,
                              obk_link_entry_newfunc newfunc, uint32_t entry_size,
                              int table_id) {
  const bool can_refcount =
      (get_elf_backend_data(output)->flags & ELF_BED_CAN_REFCOUNT) != 0;
  // A back end that counts references starts at 0; for one that does not, -1 marks the count as
  // not in use.
  table->got_seed.refcount = can_refcount ? 0 : -1;
  table->plt_seed.refcount = can_refcount ? 0 : -1;
  table->got_none.offset = ~0u;
  table->plt_none.offset = ~0u;
  // Index 0 of an ELF symbol table is the reserved null symbol, so real dynamic symbols start at
  // 1.
  table->dynsym_count = 1;
  if (!_obk_link_table_init(&table->root, output, newfunc, entry_size)) return false;
  // Written after the base initialisation, so this is the type that stands.
  table->root.type = OBK_ELF_LINK_TABLE;
  table->table_id = table_id;
  return true;
}

obk_link_hash_table* _obk_elf_link_table_create_with_id(obk_handle* output, int table_id) {
  auto* table = static_cast<obk_elf_link_hash_table*>(
      obk_checked_malloc_zeroed(sizeof(obk_elf_link_hash_table)));
  if (table == nullptr) return nullptr;
  if (!_obk_elf_link_table_init(table, output, _obk_elf_link_entry_new,
                                sizeof(obk_elf_link_hash_entry), table_id)) {
    std::free(table);
    return nullptr;
  }
  // Sends the table's destruction through the ELF routine, which releases what hangs off the table
  // before the table itself.
  table->root.hash_table_free = _obk_elf_link_table_free;
  return &table->root;
}

obk_link_hash_table* _obk_elf_link_table_create(obk_handle* output) {
  return _obk_elf_link_table_create_with_id(output, OBK_ELF_PLAIN_TABLE_ID);
}

namespace {
// The vtable records and start/stop sections of the entries of every ELF
// link table, one map for all: links run in calls into the library, one at
// a time (its own threads only inflate compressed sections, and never touch
// a link table); a table takes its entries' out when it is freed.
std::unordered_map<const obk_elf_link_hash_entry*, elf_vtable_or_section>& side_map() {
  // The key is the entry's address, so an entry must stay where it is while it has a record here.
  static std::unordered_map<const obk_elf_link_hash_entry*, elf_vtable_or_section> map;
  return map;
}
}  // namespace

elf_vtable_or_section vtable_or_section(const obk_elf_link_hash_entry* h) {
  // The flag decides, not the map: a record left at this address by an earlier entry is not
  // returned.
  if (!h->has_vtable_or_section) return {nullptr};
  const auto& map = side_map();
  const auto it = map.find(h);
  return it != map.end() ? it->second : elf_vtable_or_section{nullptr};
}

elf_vtable_or_section* vtable_or_section_slot(obk_elf_link_hash_entry* h) {
  try {
    // Inserting may allocate and throw, which is turned into the library's error and a null
    // result. The flag is set only afterwards, so a failed insert leaves the entry as it was. The
    // returned pointer survives later inserts, since an unordered_map does not move its elements
    // when it rehashes.
    elf_vtable_or_section& slot = side_map()[h];
    // A record left by an entry that once lay here is not this one's.
    if (!h->has_vtable_or_section) slot.vtable = nullptr;
    h->has_vtable_or_section = 1;
    return &slot;
  } catch (const std::bad_alloc&) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
}

void _obk_elf_link_table_free(obk_handle* output) {
  auto* htab = reinterpret_cast<obk_elf_link_hash_table*>(output->link.hash);
  if (htab != nullptr) {
    auto& map = side_map();
    // The walk over all buckets is needed only when some table has records. It must come before
    // the entries are freed, as it reads their flags and uses their addresses as keys.
    if (!map.empty()) {
      const obk_hash_table& table = htab->root.table;
      for (uint32_t i = 0; i < table.size; ++i)
        for (const obk_hash_entry* e = table.table[i]; e != nullptr; e = e->next)
          if (reinterpret_cast<const obk_elf_link_hash_entry*>(e)->has_vtable_or_section)
            map.erase(reinterpret_cast<const obk_elf_link_hash_entry*>(e));
    }
    if (htab->dynstr != nullptr) _obk_elf_strpool_free(htab->dynstr);
    htab->dynstr = nullptr;
    _obk_merge_groups_free(htab->merge_info);
    htab->merge_info = nullptr;
    _obk_elf_eh_info_free(&htab->eh_info);
    _obk_elf_version_index_free(htab->version_index);
    htab->version_index = nullptr;
    // The stabs strings of a link that never wrote them.
    if (htab->stabs.strings != nullptr) {
      // A non-null strings pointer also tells that the includes table is in use, so the two are
      // released together.
      _obk_strtab_free(htab->stabs.strings);
      htab->stabs.strings = nullptr;
      obk_hash_table_free(&htab->stabs.includes);
    }
  }
  // Comes last because htab, read up to this point, goes with it.
  _obk_link_table_free(output);
}

// ---------------------------------------------------------------------------
// Symbol hooks

namespace {

// Gives back one reference to the name in the dynamic string table. h->dynstr_offset must still be
// the old one, so callers change it only after this call.
void drop_dynstr_reference(obk_elf_link_hash_table* htab, obk_elf_link_hash_entry* h) {
  if (htab != nullptr && htab->dynstr != nullptr)
    _obk_elf_strpool_delref(htab->dynstr, h->dynstr_offset);
}

bool is_object_type(unsigned type) { return type == STT_OBJECT || type == STT_COMMON; }

}  // namespace

void _obk_elf_mark_symbol_dynamic(obk_link_info* info, obk_elf_link_hash_entry* h,
                                  const elf_raw_symbol* sym) {
  if (h->force_dynamic || obk_link_relocatable(info)) return;
  const obk_elf_dynamic_list* list = info->dynamic_list;
  // With dynamic_data set, a data symbol qualifies by the entry's type or by that of the symbol
  // being read, which may be null.
  bool data = info->dynamic_data &&
              (is_object_type(h->type) ||
               (sym != nullptr && is_object_type(elf_st_type(sym->st_info))));
  // The dynamic list is consulted only while the entry is still marked as not coming from an ELF
  // file.
  bool listed = h->from_foreign && list != nullptr &&
                list->match(const_cast<elf_version_pattern_list*>(&list->head), nullptr,
                            h->root.root.string) != nullptr;
  if (data || listed) {
    h->force_dynamic = 1;
    h->root.ref_dynamic = 1;
  }
}

// The use flags are added to those of dir in any case. Counts and the dynamic index move only when
// ind really is an indirect entry; otherwise ind keeps its own.
void _obk_elf_link_entry_copy_indirect(obk_link_info* info, obk_elf_link_hash_entry* dir,
                                       obk_elf_link_hash_entry* ind) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  // A hidden version's references from shared objects are not the
  // default version's.
  if (dir->version_state != ELF_VERSION_HIDDEN) dir->ref_by_shared |= ind->ref_by_shared;
  dir->ref_by_regular |= ind->ref_by_regular;
  dir->strong_ref_by_regular |= ind->strong_ref_by_regular;
  dir->non_got_ref |= ind->non_got_ref;
  dir->wants_plt |= ind->wants_plt;
  dir->address_needed |= ind->address_needed;
  if (ind->root.type != obk_link_hash_indirect) return;

  const int32_t got_seed = htab != nullptr ? htab->got_seed.refcount : -1;
  const int32_t plt_seed = htab != nullptr ? htab->plt_seed.refcount : -1;
  // A count is moved, not copied, so that no use is counted twice. With a seed of 0, an ind count
  // of 3 and dir at -1, dir is first raised to 0 and then becomes 3, while ind returns to 0. Had
  // dir been at 2, it would become 5.
  if (ind->got_use.refcount > got_seed) {
    if (dir->got_use.refcount < 0) dir->got_use.refcount = 0;
    dir->got_use.refcount += ind->got_use.refcount;
    ind->got_use.refcount = got_seed;
  }
  if (ind->plt_use.refcount > plt_seed) {
    if (dir->plt_use.refcount < 0) dir->plt_use.refcount = 0;
    dir->plt_use.refcount += ind->plt_use.refcount;
    ind->plt_use.refcount = plt_seed;
  }
  if (ind->dyn_index != -1) {
    // The name dir had is given up before its offset is overwritten. The reference held by ind
    // passes to dir along with the offset, so no count changes for it, and ind is reset so that
    // two entries do not claim one dynamic symbol.
    if (dir->dyn_index != -1) drop_dynstr_reference(htab, dir);
    dir->dyn_index = ind->dyn_index;
    dir->dynstr_offset = ind->dynstr_offset;
    ind->dyn_index = -1;
    ind->dynstr_offset = 0;
  }
}

void _obk_elf_link_entry_hide(obk_link_info* info, obk_elf_link_hash_entry* h,
                              bool force_local) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  // An IFUNC symbol keeps its PLT entry: the PLT is how it is called.
  if (h->type != STT_GNU_IFUNC) {
    // All ones is the table's mark for "no PLT entry".
    h->plt_use.offset = htab != nullptr ? htab->plt_none.offset : ~0u;
    h->wants_plt = 0;
  }
  // Without force_local the symbol loses its PLT entry but keeps its place among the dynamic
  // symbols.
  if (force_local) {
    h->made_local = 1;
    if (h->dyn_index != -1) {
      h->dyn_index = -1;
      drop_dynstr_reference(htab, h);
      h->dynstr_offset = 0;
    }
  }
}

void obk_elf_hide_link_entry(obk_handle* output, obk_link_info* info, obk_link_hash_entry* e) {
  if (obk_elf_link_table(info) == nullptr) return;
  obk_elf_link_hash_entry* h = elf_entry(e);
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  // Goes through the back end's hook, so that a target can also drop state of its own. The flags
  // cleared afterwards make the symbol look as if no shared object had defined or referenced it.
  bed->elf_backend_hide_symbol(info, h, true);
  h->def_by_shared = 0;
  h->ref_by_shared = 0;
  h->shared_def_seen = 0;
}

void _obk_elf_merge_symbol_visibility(obk_handle* input, obk_elf_link_hash_entry* h,
                                      const elf_raw_symbol* sym, obk_section* section,
                                      bool definition, bool dynamic) {
  // The back end sees the symbol's attributes before the visibility is merged; a null or non-ELF
  // input skips that step.
  if (input != nullptr && input->target->flavour == obk_target_elf_flavour) {
    const obk_elf_backend_data* bed = get_elf_backend_data(input);
    if (bed->elf_backend_merge_symbol_attribute != nullptr)
      bed->elf_backend_merge_symbol_attribute(h, sym, definition, dynamic);
  }
  const unsigned symvis = elf_st_visibility(sym->st_other);
  if (!dynamic) {
    // The most constraining visibility wins: internal, then hidden, then
    // protected; default never replaces anything (0 - 1 wraps).
    const unsigned hvis = elf_st_visibility(h->other);
    // Hidden (2) replaces protected (3), as 1 < 2, but not internal (1), as 1 < 0 fails. An entry
    // with default visibility wraps to the largest value, so any other visibility replaces it. The
    // remaining bits of other are kept.
    if (symvis - 1u < hvis - 1u)
      h->other = static_cast<uint8_t>((h->other & ~3u) | symvis);
  } else if (symvis != STV_DEFAULT && definition && section != nullptr &&
             (section->flags & OBK_SEC_READONLY) == 0) {
    // A shared object's visibility never changes h->other. All that is noted is a definition with
    // non-default visibility in a writable section.
    h->protected_in_shared = 1;
  }
}

void obk_elf_copy_entry_type(obk_handle* handle, obk_link_hash_entry* dest,
                             obk_link_hash_entry* src) {
  obk_elf_link_hash_entry* d = elf_entry(dest);
  obk_elf_link_hash_entry* s = elf_entry(src);
  d->type = s->type;
  d->target_internal = s->target_internal;
  // A temporary symbol carries only the source's visibility, so that it is merged and not copied:
  // a destination that is already more constrained stays so. The null section is harmless, as it
  // is looked at only for dynamic symbols.
  elf_raw_symbol sym{};
  sym.st_other = s->other;
  _obk_elf_merge_symbol_visibility(handle, d, &sym, nullptr, true, false);
}

// ---------------------------------------------------------------------------
// Relocation compatibility

bool obk_elf_relocs_same_vector(const obk_target* input, const obk_target* output) {
  return input == output;
}

bool obk_elf_relocs_same_arch(const obk_target* input, const obk_target* output) {
  if (input == output) return true;
  if (input->flavour != obk_target_elf_flavour || output->flavour != obk_target_elf_flavour)
    return false;
  // The back-end data may be read as ELF data only now that both flavours are known.
  auto* in = static_cast<const obk_elf_backend_data*>(input->backend_data);
  auto* out = static_cast<const obk_elf_backend_data*>(output->backend_data);
  // Both sides must also use the same compatibility test. A back end whose hook is
  // obk_elf_relocs_same_vector is therefore not compatible with one that points here, even for the
  // same architecture.
  return in->arch == out->arch && in->relocs_compatible == out->relocs_compatible;
}

// ---------------------------------------------------------------------------
// Per-file dynamic-library queries

namespace {

// format_data is taken as ELF file data only for an ELF object. For anything else this gives null,
// on which the setters below do nothing and the getters return null or 0.
elf_file_data* elf_object_data(obk_handle* h) {
  if (h == nullptr || h->target->flavour != obk_target_elf_flavour ||
      h->format != obk_object || h->format_data == nullptr)
    return nullptr;
  return elf_tdata(h);
}

}  // namespace

void obk_elf_set_needed_name(obk_handle* h, const char* name) {
  // Only the pointer is stored, so the name must live as long as the file's data.
  if (elf_file_data* t = elf_object_data(h)) t->dt_name = name;
}

const char* obk_elf_soname_of(obk_handle* h) {
  elf_file_data* t = elf_object_data(h);
  return t != nullptr ? t->dt_name : nullptr;
}

unsigned obk_elf_dynlib_class(obk_handle* h) {
  elf_file_data* t = elf_object_data(h);
  return t != nullptr ? t->dyn_lib_class : 0;
}

void obk_elf_set_dynlib_class(obk_handle* h, unsigned dynlib_class) {
  // Only the low four bits are kept: 0x13 is stored as 3.
  if (elf_file_data* t = elf_object_data(h)) t->dyn_lib_class = dynlib_class & 0xf;
}

obk_elf_needed* obk_elf_needed_names(obk_handle*, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  // The list belongs to the link as a whole, so the file handle plays no part, and it stays the
  // table's property.
  return htab != nullptr ? htab->needed_list : nullptr;
}

obk_elf_needed* obk_elf_runpath_names(obk_handle*, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  return htab != nullptr ? htab->runpath_list : nullptr;
}

bool obk_elf_read_needed_names(obk_handle* h, obk_elf_needed** list) {
  *list = nullptr;
  // A file that is not an ELF object, or has no dynamic section, gives an empty list and success.
  // False means a failed read or allocation, and the list may then hold the names found so far.
  if (elf_object_data(h) == nullptr) return true;
  obk_section* s = obk_section_by_name(h, ".dynamic");
  if (s == nullptr || s->size == 0) return true;
  uint8_t* contents = nullptr;
  if (!obk_section_read_whole(h, s, &contents)) return false;
  // Frees the contents on every return from here on.
  std::unique_ptr<uint8_t, decltype(&std::free)> hold(contents, &std::free);
  // The link field of .dynamic names the string table section in which the d_val of a DT_NEEDED
  // entry is an offset.
  const unsigned link = elf_section_data(s)->this_hdr.sh_link;
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  const uint32_t step = bed->s->sizeof_dyn;
  // A partial entry at the end is not read: with 8-byte entries and a size of 20, those at 0 and 8
  // are.
  for (uint32_t off = 0; off + step <= s->size; off += step) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(h, contents + off, &dyn);
    if (dyn.d_tag == 0) break;  // DT_NULL
    if (dyn.d_tag != 1) continue;  // DT_NEEDED
    const char* name = obk_elf_string_from_section(h, link, dyn.d_val);
    if (name == nullptr) return false;
    // The nodes come from the file's pool, so the caller does not free them one by one.
    auto* n = static_cast<obk_elf_needed*>(obk_pool_alloc(h, sizeof(obk_elf_needed)));
    if (n == nullptr) return false;
    n->by = h;
    n->name = name;
    // Each name goes to the front, so the list runs in the reverse of the file's order.
    n->next = *list;
    *list = n;
  }
  return true;
}

bool obk_elf_same_section_type(obk_handle* a, obk_section* sa, obk_handle* b,
                               obk_section* sb) {
  // A missing section or a non-ELF file gives no type to compare, and the answer is then true.
  if (sa == nullptr || sb == nullptr) return true;
  if (a->target->flavour != obk_target_elf_flavour ||
      b->target->flavour != obk_target_elf_flavour)
    return true;
  return elf_section_data(sa)->this_hdr.sh_type == elf_section_data(sb)->this_hdr.sh_type;
}
