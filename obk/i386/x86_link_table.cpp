// The x86 link hash table that every i386 link uses in place of the plain
// ELF table: its entries, the hash of local IFUNC symbols, the check-relocs
// entry of the vectors, the small symbol hooks of the back-end record and
// the TLS helpers.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "obk/i386/x86_link.h"
#include "obk/link/elf_link.h"

namespace {

// Builds and tears down the link hash table for i386 output and answers questions about its
// symbols. Global symbols get widened entries through x86_entry_new, while local IFUNC symbols
// live in a second hash whose entries come from a separate pool. The scan entry point marks the
// TLS address function and linker-defined names before it runs the generic relocation scan. Those
// marks feed the local-binding test, which stores its answer in the entry, so a mark set after the
// first query cannot correct decisions already taken. The remaining hooks merge, hide or adjust
// single symbols and read the same entry fields.
constexpr const char* kTlsModuleBase = "_TLS_MODULE_BASE_";

// Compares four characters only, so ".rel.text" matches and so does ".rela.text".
bool i386_reloc_section_name(const char* name) { return std::strncmp(name, ".rel", 4) == 0; }

// An entry is two whole cache lines: every walk of the table and every
// lookup that finds it reads two lines of memory, not three.
constexpr size_t kCacheLine = 64;
static_assert(sizeof(elf_x86_link_entry) == 2 * kCacheLine);

// Works in layers: a null entry is allocated here at the full x86 size, a non-null one is taken as
// already large enough. The ELF layer then initialises its part, and the x86 fields are set last.
// Null means that memory ran out or the ELF layer failed.
obk_hash_entry* x86_entry_new(obk_hash_entry* entry, obk_hash_table* table, const char* name) {
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(
        chunk_pool_alloc_aligned(table->memory, sizeof(elf_x86_link_entry), kCacheLine));
    if (entry == nullptr) {
      obk_set_error(OBK_ERR_MEMORY);
      return nullptr;
    }
  }
  entry = _obk_elf_link_entry_new(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto* eh = reinterpret_cast<elf_x86_link_entry*>(entry);
  eh->dyn_relocs = nullptr;
  eh->tls_type = GOT_UNKNOWN;
  // Starts at 1, so an undefined weak symbol in an executable resolves to 0 unless something
  // clears this.
  eh->zero_undefweak = 1;
  eh->no_finish_dynamic_symbol = 0;
  eh->tls_get_addr = 0;
  eh->def_protected = 0;
  eh->local_ref = X86_LOCAL_REF_UNKNOWN;
  eh->linker_def = 0;
  eh->gotoff_ref = 0;
  eh->needs_copy = 0;
  // All ones means that no slot or entry is assigned; 0 would not do, being a valid offset.
  eh->plt_got.offset = ~0u;
  eh->plt_second.offset = ~0u;
  eh->tlsdesc_got = ~0u;
  return entry;
}

struct local_key {
  uint32_t section_id;
  uint32_t sym_index;
};

// Puts the low id bytes at the top of the word, away from the symbol index, which mostly varies in
// its low bits. For id 0x12345 and index 7, the parts are 1 ^ 7 = 6 and 0x45000000 | 0x00230000,
// giving 0x45230006.
hash_value local_hash_of(uint32_t id, uint32_t indx) {
  return (id >> 16) ^ indx ^ (((id & 0xff) << 24) | ((id & 0xff00) << 8));
}

// Has to agree with the hash that _obk_x86_elf_local_entry_for computes for its lookups; both go
// through local_hash_of for that reason.
hash_value local_hash(const void* element) {
  auto* e = static_cast<const elf_x86_local_entry*>(element);
  return local_hash_of(e->local_section_id, e->local_sym_index);
}

int local_hash_eq(const void* stored, const void* looked_up) {
  auto* a = static_cast<const elf_x86_local_entry*>(stored);
  auto* b = static_cast<const elf_x86_local_entry*>(looked_up);
  return a->local_section_id == b->local_section_id && a->local_sym_index == b->local_sym_index;
}

// The input's id for local-hash keys: that of its first section.
uint32_t input_key_id(obk_handle* input) {
  // An input without sections falls back to its own id. The first section must stay the same
  // between lookups, or an existing entry is no longer found.
  return input->sections != nullptr ? input->sections->id : input->id;
}

// The linker-defined mark: its references resolve locally.
void mark_linker_defined(obk_elf_link_hash_entry* h) {
  obk_elf_link_hash_entry* e = h;
  while (e->root.type == obk_link_hash_indirect) e = elf_entry(e->root.u.i.link);
  // Tested on the symbol at the end of the indirections. A definition in a regular input is left
  // alone, since that one wins over the linker's; a definition found only in a shared library is
  // still marked.
  const unsigned t = e->root.type;
  if (t == obk_link_hash_new || t == obk_link_hash_undefined ||
      t == obk_link_hash_undefweak || t == obk_link_hash_common ||
      (!e->def_by_regular && e->def_by_shared)) {
    x86_entry(e)->local_ref = X86_LOCAL_REF_YES;
    x86_entry(e)->linker_def = 1;
  }
}

}  // namespace

// The downcast holds because the ELF table is the first member of the x86 table. The id check
// rejects tables made by another back end, so callers must handle null.
elf_x86_link_table* elf_x86_table(const obk_link_info* info, int target_id) {
  obk_elf_link_hash_table* t = obk_elf_link_table(info);
  if (t == nullptr || t->table_id != target_id) return nullptr;
  return reinterpret_cast<elf_x86_link_table*>(t);
}

// The cast is unchecked: the handle's ELF data must have been allocated as elf_i386_file_data.
uint8_t* elf_x86_local_tls_type(obk_handle* h) {
  return reinterpret_cast<elf_i386_file_data*>(elf_tdata(h))->local_got_tls_type;
}

uint32_t* elf_x86_local_tlsdesc_gotent(obk_handle* h) {
  return reinterpret_cast<elf_i386_file_data*>(elf_tdata(h))->local_tlsdesc_gotent;
}

// ---------------------------------------------------------------------------
// Creation and release

void _obk_x86_elf_link_table_free(obk_handle* output) {
  auto* htab = reinterpret_cast<elf_x86_link_table*>(output->link.hash);
  // Each member is tested separately because creation calls this on a table where either
  // allocation may have failed. The ELF part goes last, as the x86 fields share its allocation.
  if (htab != nullptr) {
    if (htab->loc_hash_table != nullptr) hash_table_delete(htab->loc_hash_table);
    htab->loc_hash_table = nullptr;
    if (htab->loc_hash_memory != nullptr) chunk_pool_free(htab->loc_hash_memory);
    htab->loc_hash_memory = nullptr;
  }
  _obk_elf_link_table_free(output);
}

obk_link_hash_table* _obk_x86_elf_link_table_create(obk_handle* output) {
  // Zeroed memory matters: section pointers, indices and flags not set below are relied on to
  // start as null or 0.
  auto* htab = static_cast<elf_x86_link_table*>(obk_checked_malloc_zeroed(sizeof(elf_x86_link_table)));
  if (htab == nullptr) return nullptr;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  // Until this succeeds there is only the bare allocation to release; later failures go through
  // the table's full release function.
  if (!_obk_elf_link_table_init(&htab->elf, output, x86_entry_new, sizeof(elf_x86_link_entry),
                                bed->elf_object_id)) {
    std::free(htab);
    return nullptr;
  }
  htab->target_id = bed->elf_object_id;
  htab->target_os = bed->arch_data != nullptr ? elf_x86_target_os(bed) : is_normal;
  // Only the i386 column of the per-target values is used.
  htab->is_reloc_section = i386_reloc_section_name;
  htab->dt_reloc = 17;
  htab->dt_reloc_sz = 18;
  htab->dt_reloc_ent = 19;
  htab->sizeof_reloc = 8;
  htab->got_entry_size = 4;
  // This is R_386_32, the plain 32-bit address relocation.
  htab->pointer_r_type = 1;
  htab->dynamic_interpreter = "/usr/lib/libc.so.1";
  // The size counts the terminating null: 18 characters plus 1.
  htab->dynamic_interpreter_size = 19;
  htab->tls_get_addr = "___tls_get_addr";
  htab->r_info = obk_elf32_r_info;
  htab->r_sym = obk_elf32_r_sym;
  htab->tls_ld_or_ldm_got.refcount = 0;
  htab->tlsdesc_got = ~0u;
  htab->tlsdesc_plt = 0;
  // Replaces the plain ELF release hook, so that freeing the table through it also drops the local
  // IFUNC hash and its pool.
  htab->elf.root.hash_table_free = _obk_x86_elf_link_table_free;
  htab->loc_hash_table = hash_table_try_create(1024, local_hash, local_hash_eq, nullptr);
  htab->loc_hash_memory = chunk_pool_create();
  if (htab->loc_hash_table == nullptr || htab->loc_hash_memory == nullptr) {
    _obk_x86_elf_link_table_free(output);
    return nullptr;
  }
  return &htab->elf.root;
}

// ---------------------------------------------------------------------------
// Local IFUNC entries

elf_x86_link_entry* _obk_x86_elf_local_entry_for(elf_x86_link_table* htab, obk_handle* input,
                                                 uint32_t sym_index, bool create) {
  // Only the two key fields matter here, because the equality callback looks at nothing else. The
  // same input and index give the same entry on each call.
  elf_x86_local_entry key{};
  key.local_section_id = input_key_id(input);
  key.local_sym_index = sym_index;
  const hash_value hash = local_hash_of(key.local_section_id, sym_index);
  void** slot = hash_table_find_slot_with_hash(htab->loc_hash_table, &key, hash,
                                               create ? HASH_INSERT : HASH_NO_INSERT);
  // Without create this is the normal answer for an absent symbol; with create it means that the
  // hash could not grow.
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return &static_cast<elf_x86_local_entry*>(*slot)->entry;
  auto* local = static_cast<elf_x86_local_entry*>(
      chunk_pool_alloc(htab->loc_hash_memory, sizeof(elf_x86_local_entry)));
  if (local == nullptr) {
    // The insertion has already reserved the slot, so it is given back; otherwise the hash would
    // count an element that does not exist.
    hash_table_clear_slot(htab->loc_hash_table, slot);
    return nullptr;
  }
  // Pool memory is not assumed to be zero. Clearing also gives GOT_UNKNOWN and
  // X86_LOCAL_REF_UNKNOWN, both 0, but leaves zero_undefweak at 0, unlike in a global entry.
  std::memset(local, 0, sizeof *local);
  local->local_section_id = key.local_section_id;
  local->local_sym_index = sym_index;
  elf_x86_link_entry* ret = &local->entry;
  ret->elf.dyn_index = -1;
  ret->elf.out_index = -1;
  // Starts the GOT and PLT uses from the table's seeds, as x86_entry_new is not run for these
  // entries.
  ret->elf.got_use = htab->elf.got_seed;
  ret->elf.plt_use = htab->elf.plt_seed;
  ret->plt_got.offset = ~0u;
  ret->plt_second.offset = ~0u;
  ret->tlsdesc_got = ~0u;
  *slot = local;
  return ret;
}

// ---------------------------------------------------------------------------
// Check-relocs entry

void _obk_x86_elf_mark_linker_defined(obk_link_info* info, const char* name) {
  obk_elf_link_hash_table* t = obk_elf_link_table(info);
  if (t == nullptr) return;
  // The lookup does not create, so a name that no input mentions stays out of the table.
  obk_elf_link_hash_entry* h = elf_entry_lookup(t, name, false, false, false);
  if (h != nullptr) mark_linker_defined(h);
}

// A relocatable link skips the marking and goes straight to the generic scan. Otherwise the marks
// are set first; setting them again on a later call changes nothing.
bool _obk_x86_elf_link_scan_relocs(obk_handle* handle, obk_link_info* info) {
  if (!obk_link_relocatable(info)) {
    elf_x86_link_table* htab = elf_x86_table(info, get_elf_backend_data(handle)->elf_object_id);
    if (htab != nullptr) {
      obk_elf_link_hash_entry* h = elf_entry_lookup(&htab->elf, htab->tls_get_addr, false, false, false);
      // Marks every entry along the indirection chain, not just the last, so the flag is found
      // whichever of them a relocation's symbol leads to.
      for (; h != nullptr; ) {
        x86_entry(h)->tls_get_addr = 1;
        if (h->root.type != obk_link_hash_indirect) break;
        h = elf_entry(h->root.u.i.link);
      }
      _obk_x86_elf_mark_linker_defined(info, "__ehdr_start");
      // A shared library may export these names, so they are forced local only when their
      // visibility is internal or hidden. In other outputs they are marked as resolving locally.
      if (obk_link_shared(info)) {
        for (const char* name : {"__bss_start", "_end", "_edata"}) {
          obk_elf_link_hash_entry* e = elf_entry_lookup(&htab->elf, name, false, false, false);
          if (e == nullptr) continue;
          const unsigned vis = elf_st_visibility(e->other);
          if (vis == STV_INTERNAL || vis == STV_HIDDEN)
            get_elf_backend_data(handle)->elf_backend_hide_symbol(info, e, true);
        }
      } else {
        for (const char* name : {"__bss_start", "_end", "_edata"})
          _obk_x86_elf_mark_linker_defined(info, name);
      }
    }
  }
  return _obk_elf_link_scan_relocs(handle, info);
}

// ---------------------------------------------------------------------------
// Local binding

bool _obk_x86_elf_link_binds_locally(obk_link_info* info, obk_elf_link_hash_entry* h) {
  // The first answer is final: later calls return local_ref without looking at the symbol again.
  // Asking before visibility, definitions and the interpreter section are settled would freeze a
  // wrong answer.
  elf_x86_link_entry* eh = x86_entry(h);
  if (eh->local_ref == X86_LOCAL_REF_YES) return true;
  if (eh->local_ref == X86_LOCAL_REF_NO) return false;
  elf_x86_link_table* htab = elf_x86_table(info);
  // The generic rule decides first; the tests below can only turn a "no" into a "yes".
  bool local = _obk_elf_binds_locally(h, info, true);
  if (!local && h->root.type == obk_link_hash_undefweak)
    local = elf_st_visibility(h->other) != STV_DEFAULT ||
            (obk_link_executable(info) && (htab == nullptr || htab->interp == nullptr)) ||
            info->dynamic_undefined_weak == 0;
  // A version script can make a defined symbol local. An undefined weak symbol is excluded, having
  // no definition to hide. A symbol with no regular or shared reference still counts if it is
  // defined, which covers definitions not flagged as coming from a regular input.
  if (!local && info->version_info != nullptr) {
    const bool defined =
        h->root.type == obk_link_hash_undefweak
            ? false
            : h->def_by_regular ||
                  (!h->ref_by_regular && !h->ref_by_shared && elf_entry_is_defined(h));
    if (defined)
      local = _obk_elf_link_hidden_by_version_script(info, h->root.root.string);
  }
  eh->local_ref = local ? X86_LOCAL_REF_YES : X86_LOCAL_REF_NO;
  return local;
}

bool elf_x86_absolute_binds_locally(obk_link_info* info, obk_elf_link_hash_entry* h) {
  // The binding test runs last, so null, undefined and non-absolute symbols return early without
  // having their local_ref fixed.
  return h != nullptr && elf_entry_is_defined(h) && obk_is_abs_section(h->root.u.def.section) &&
         _obk_x86_elf_link_binds_locally(info, h);
}

bool elf_x86_resolved_to_zero(obk_link_info* info, obk_elf_link_hash_entry* h) {
  // Holds when the weak reference binds locally, in any output, or when the output is an
  // executable and zero_undefweak is still set.
  return h->root.type == obk_link_hash_undefweak &&
         (_obk_x86_elf_link_binds_locally(info, h) ||
          (obk_link_executable(info) && x86_entry(h)->zero_undefweak > 0));
}

// ---------------------------------------------------------------------------
// TLS helpers

bool _obk_x86_elf_early_size_sections(obk_handle* output, obk_link_info* info) {
  obk_elf_link_hash_table* t = obk_elf_link_table(info);
  if (t == nullptr || t->tls_section == nullptr) return true;
  elf_x86_link_table* htab = elf_x86_table(info, get_elf_backend_data(output)->elf_object_id);
  obk_elf_link_hash_entry* tlsbase = elf_entry_lookup(t, kTlsModuleBase, false, false, false);
  // The symbol is defined only if an input refers to it and nothing has defined it; otherwise
  // there is nothing to do, which counts as success.
  if (tlsbase == nullptr || tlsbase->root.type != obk_link_hash_undefined) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  obk_link_hash_entry* bh = &tlsbase->root;
  if (!_obk_generic_link_add_one_symbol(info, output, kTlsModuleBase, OBK_SYM_LOCAL,
                                        t->tls_section, 0, nullptr, false,
                                        (bed->flags & ELF_BED_COLLECT) != 0, &bh))
    return false;
  tlsbase = elf_entry(bh);
  tlsbase->def_by_regular = 1;
  // Visibility sits in the low two bits; the mask replaces it and keeps the rest. For example,
  // 0x81 becomes 0x82.
  tlsbase->other = static_cast<uint8_t>((tlsbase->other & ~3u) | STV_HIDDEN);
  tlsbase->root.linker_def = 1;
  // Remembered so that its value, 0 for now, can be set once the TLS size is known.
  if (htab != nullptr) htab->tls_module_base = tlsbase;
  bed->elf_backend_hide_symbol(info, tlsbase, true);
  return true;
}

void _obk_x86_elf_define_tls_module_base(obk_link_info* info) {
  elf_x86_link_table* htab = elf_x86_table(info);
  if (htab == nullptr || !obk_link_executable(info)) return;
  obk_elf_link_hash_entry* base = htab->tls_module_base;
  if (base == nullptr) return;
  // The value is relative to the TLS section, so it moves from the start of the block to its end,
  // where the i386 thread pointer lies. Needs tls_size to be final, and the symbol to have been
  // defined during early sizing, since u.def is written directly.
  base->root.u.def.value = htab->elf.tls_size;
}

uint32_t _obk_x86_elf_tls_block_base(obk_link_info* info) {
  obk_elf_link_hash_table* t = obk_elf_link_table(info);
  // Without a TLS section the base is 0, so callers get a usable number rather than an error.
  if (t == nullptr || t->tls_section == nullptr) return 0;
  return t->tls_section->vma;
}

// ---------------------------------------------------------------------------
// Symbol hooks

void _obk_x86_elf_entry_copy_indirect(obk_link_info* info, obk_elf_link_hash_entry* dir,
                                      obk_elf_link_hash_entry* ind) {
  elf_x86_link_entry* edir = x86_entry(dir);
  elf_x86_link_entry* eind = x86_entry(ind);
  if (eind->dyn_relocs != nullptr) {
    // If ind holds A:2 and B:1 while dir holds A:3, A becomes 5 in dir's record, B stays in ind's
    // list, and dir's list is attached behind it, giving B:1, A:5. Two records for one section
    // would reserve its space twice over.
    if (edir->dyn_relocs != nullptr) {
      // Records for sections the target already counts are added into
      // its records; the others go in front of its list.
      elf_dynreloc_tally** pp = &eind->dyn_relocs;
      while (elf_dynreloc_tally* p = *pp) {
        elf_dynreloc_tally* q = edir->dyn_relocs;
        for (; q != nullptr; q = q->next)
          if (q->sec == p->sec) break;
        if (q != nullptr) {
          q->pc_count += p->pc_count;
          q->count += p->count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
      *pp = edir->dyn_relocs;
    }
    edir->dyn_relocs = eind->dyn_relocs;
    // Ownership of the records has moved to dir; leaving them here as well would count them twice.
    eind->dyn_relocs = nullptr;
  }
  // The GOT kind moves only for a real indirection, and only if dir has no GOT references of its
  // own, whose kind would otherwise be overwritten.
  if (ind->root.type == obk_link_hash_indirect && dir->got_use.refcount <= 0) {
    edir->tls_type = eind->tls_type;
    eind->tls_type = GOT_UNKNOWN;
  }
  // Both bits are sticky: a mark on either name holds for the merged symbol.
  edir->gotoff_ref |= eind->gotoff_ref;
  edir->zero_undefweak |= eind->zero_undefweak;
  // On this path flags are only added, never cleared, and a hidden version does not pick up
  // references from shared libraries.
  if (ind->root.type != obk_link_hash_indirect && dir->dyn_adjusted) {
    // A weak definition's flags passed on during adjustment: nothing
    // else may change on a symbol already adjusted.
    if (dir->version_state != ELF_VERSION_HIDDEN) dir->ref_by_shared |= ind->ref_by_shared;
    dir->ref_by_regular |= ind->ref_by_regular;
    dir->strong_ref_by_regular |= ind->strong_ref_by_regular;
    dir->wants_plt |= ind->wants_plt;
    dir->address_needed |= ind->address_needed;
  } else {
    _obk_elf_link_entry_copy_indirect(info, dir, ind);
  }
}

void _obk_x86_elf_entry_hide(obk_link_info* info, obk_elf_link_hash_entry* h, bool force_local) {
  // In a position-independent executable without an interpreter, an undefined weak symbol with PLT
  // references is left unhidden, so those PLT uses survive.
  if (h->root.type == obk_link_hash_undefweak && info->nointerp &&
      info->output_kind == OBK_LINK_PIE &&
      (h->plt_use.refcount > 0 || x86_entry(h)->plt_got.refcount > 0))
    return;
  _obk_elf_link_entry_hide(info, h, force_local);
}

bool _obk_x86_elf_settle_symbol(obk_link_info* info, obk_elf_link_hash_entry* h) {
  // Takes symbols that resolve to 0 out of the dynamic symbol table, by the same test as
  // elf_x86_resolved_to_zero. Setting dyn_index to -1 also guards the string release: a second
  // call fails the first condition and does not drop the name's reference again.
  if (h->dyn_index != -1 && h->root.type == obk_link_hash_undefweak &&
      (_obk_x86_elf_link_binds_locally(info, h) ||
       (obk_link_executable(info) && x86_entry(h)->zero_undefweak > 0))) {
    h->dyn_index = -1;
    obk_elf_link_hash_table* t = obk_elf_link_table(info);
    if (t != nullptr && t->dynstr != nullptr) _obk_elf_strpool_delref(t->dynstr, h->dynstr_offset);
  }
  return true;
}

void _obk_x86_elf_merge_visibility_bits(obk_elf_link_hash_entry* h, const elf_raw_symbol* sym,
                                        bool definition, bool) {
  // References leave the flag alone, while each definition overwrites it. The unnamed last
  // parameter is ignored, so definitions from shared libraries count too.
  if (definition)
    x86_entry(h)->def_protected = elf_st_visibility(sym->st_other) == STV_PROTECTED;
}

bool _obk_x86_elf_symbol_is_hashed(obk_elf_link_hash_entry* h) {
  // Such a symbol is only called through its PLT entry here and is defined elsewhere, so no other
  // module needs to find it by name in this output.
  if (h->plt_use.offset != ~0u && !h->def_by_regular && !h->address_needed) return false;
  return _obk_elf_symbol_output_defined(h);
}

obk_section* _obk_x86_elf_gc_reloc_mark(obk_section* section, obk_link_info* info,
                                        elf_internal_rela* rel, obk_elf_link_hash_entry* h,
                                        elf_raw_symbol* sym) {
  const unsigned type = rel->r_info & 0xff;
  // These are R_386_GNU_VTINHERIT and R_386_GNU_VTENTRY, which describe vtables and use no data;
  // returning null stops them from keeping a section alive.
  if (h != nullptr && (type == 250 || type == 251)) return nullptr;
  return _obk_elf_gc_default_mark_hook(section, info, rel, h, sym);
}

void _obk_x86_elf_link_settle_ifunc_symbol(obk_link_info* info, elf_x86_link_table* htab,
                                           obk_elf_link_hash_entry* h, elf_raw_symbol* sym) {
  if (sym == nullptr || obk_link_pic(info) || !obk_link_executable(info)) return;
  // Concerns only an IFUNC defined in this executable, exported dynamically, with a PLT entry and
  // its address taken. Code here uses the PLT entry as the function's address, so other modules
  // must see that address too, or pointer comparisons would differ.
  if (!h->def_by_regular || h->dyn_index == -1 || h->plt_use.offset == ~0u ||
      h->type != STT_GNU_IFUNC || !h->address_needed)
    return;
  obk_section* plt;
  uint32_t offset;
  elf_x86_call_plt_entry(htab, h, &plt, &offset);
  if (plt == nullptr || plt->output_section == nullptr) return;
  sym->st_size = 0;
  // As a plain function, the symbol is no longer treated by the dynamic linker as a resolver to
  // call; the binding is kept.
  sym->st_info = elf_st_info(elf_st_bind(sym->st_info), STT_FUNC);
  sym->st_shndx = elf_section_data(plt->output_section)->this_idx;
  // With the output section at 0x8049000, the PLT at 0x10 within it and the entry at 0x20, the
  // value is 0x8049030.
  sym->st_value = plt->output_section->vma + plt->output_offset + offset;
  (void)info;
}
