// The x86 sizing of a link between symbol adding and layout: each symbol's
// dynamic treatment (PLT, copy relocation), the PLT, GOT and dynamic
// relocation space of every symbol and local symbol, the linker-made
// sections' sizes and contents, and the dynamic tags; and, at the end of
// the link, the .got.plt header, the dynamic entries that hold addresses
// and the PLT unwind information.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "obk/i386/x86_link.h"
#include "obk/link/elf_link_sections.h"

namespace {

// Dynamic tags this file adds or fills.
namespace dt {
// Apart from PLTREL, whose value is REL, the tags here are appended with value 0. DEBUG and
// TEXTREL stay that way; the ones holding an address or size are filled in by
// _obk_x86_elf_finish_dynamic_sections, once the output addresses are known.
constexpr uint32_t PLTRELSZ = 2, PLTGOT = 3, REL = 17, DEBUG = 21, TEXTREL = 22, JMPREL = 23,
                   PLTREL = 20, TLSDESC_PLT = 0x6ffffef6, TLSDESC_GOT = 0x6ffffef7;
}  // namespace dt

// Where the .eh_frame templates of the PLTs are patched: the FDE's
// PC-begin and address-range fields.
constexpr uint32_t kPltFdeStart = 0x20, kPltFdeLength = 0x24;

// The table id of x86-64 links (none is built; the i386 id is
// X86_64_ELF_DATA).
constexpr int kX86_64TargetId = 33;

constexpr const char* kSizeFunction = "_obk_x86_elf_size_dynamic_sections";

// Meaningful only after layout, when vma and output_offset are set. A missing section or one
// without an output section yields 0, which is then the value written to a dynamic entry for it.
uint32_t out_address(const obk_section* s) {
  if (s == nullptr || s->output_section == nullptr) return 0;
  return s->output_section->vma + s->output_offset;
}

// The flags tested are those of the output section, since that is what gets mapped: a read-only
// input section placed in a writable output section does not count.
bool output_readonly(const obk_section* s) {
  return s != nullptr && s->output_section != nullptr &&
         (s->output_section->flags & OBK_SEC_READONLY) != 0;
}

bool output_named(const obk_section* s, const char* name) {
  return s != nullptr && s->output_section != nullptr && s->output_section->name != nullptr &&
         std::strcmp(s->output_section->name, name) == 0;
}

// A section the link sent to the absolute section.
bool dropped(const obk_section* s) {
  // An input that is itself the absolute section is not counted as dropped, and neither is one
  // that has no output section at all.
  return !obk_is_abs_section(s) && s->output_section != nullptr &&
         obk_is_abs_section(s->output_section);
}

// A section that was not made counts as empty, so callers can pass table fields without testing
// them first.
bool empty(const obk_section* s) { return s == nullptr || s->size == 0; }

// The bytes that jump slots take in .got.plt, without its header. TLS descriptor records add to
// the size of .rel.plt but not to its reloc_count, so they do not enter here: 3 counted records
// with 4-byte slots give 12.
uint32_t jump_table_size(const elf_x86_link_table* htab) {
  const obk_section* relplt = htab->elf.srelplt;
  return relplt != nullptr ? relplt->reloc_count * htab->got_entry_size : 0;
}

// WARN_PIC asks for the report only when the output is position-independent; ERROR asks for it in
// every kind of output.
bool textrel_reported(const obk_link_info* info) {
  return info->textrel_check == OBK_TEXTREL_CHECK_ERROR ||
         (info->textrel_check == OBK_TEXTREL_CHECK_WARN_PIC && obk_link_pic(info));
}

// Drops the PC-relative part of each record; records left empty go.
// Returns the PC-relative total dropped.
uint32_t drop_pc_relative(elf_dynreloc_tally** head) {
  // The walk holds the address of the link, not the record, so the head is unlinked in the same
  // way as a later record. With records of count 5 (2 PC-relative) and count 3 (all PC-relative),
  // the first stays with count 3, the second goes, and 5 is returned.
  uint32_t dropped_total = 0;
  for (elf_dynreloc_tally** pp = head; elf_dynreloc_tally* p = *pp;) {
    dropped_total += p->pc_count;
    p->count -= p->pc_count;
    p->pc_count = 0;
    if (p->count == 0)
      *pp = p->next;
    else
      pp = &p->next;
  }
  return dropped_total;
}

// Unlinks the records for which drop returns true. The predicate may also change a record that it
// keeps, which keep_dynrelocs uses to cut counts down.
template <typename Drop>
void drop_records(elf_dynreloc_tally** head, Drop drop) {
  for (elf_dynreloc_tally** pp = head; elf_dynreloc_tally* p = *pp;) {
    if (drop(p))
      *pp = p->next;
    else
      pp = &p->next;
  }
}

// The strong definition behind a weak alias: along the alias ring to the
// first member that is not itself a weak alias (null when none is).
obk_elf_link_hash_entry* strong_alias(obk_elf_link_hash_entry* h) {
  // A symbol that is no weak alias is its own answer. Coming back to h means the whole ring is
  // weak aliases, which ends the walk with null.
  obk_elf_link_hash_entry* def = h;
  while (def->is_weak_alias) {
    def = def->alias_or_hash.alias;
    if (def == nullptr || def == h) return nullptr;
  }
  return def;
}

// Gives an undefined weak symbol a .dynsym slot where the sizing needs one.
bool make_dynamic(obk_link_info* info, obk_elf_link_hash_entry* h, bool resolved_to_zero) {
  // A dyn_index of -1 means no .dynsym slot yet. Recording can change dyn_index, so callers test
  // that field after this call, not before. Having nothing to do counts as success; false means
  // that recording failed.
  if (h->dyn_index == -1 && !h->made_local && !resolved_to_zero &&
      h->root.type == obk_link_hash_undefweak)
    return obk_elf_record_dynamic_symbol(info, h);
  return true;
}

// Reserves space for records that are written later. Here count is set just for jump slots:
// raising reloc_count for a TLS descriptor too would spoil the figure that jump_table_size derives
// from it.
void grow_reloc(obk_section* s, uint32_t records, uint32_t size, bool count) {
  if (s == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
  s->size += records * size;
  if (count) s->reloc_count += records;
}

uint32_t nonlazy_entry_size(const elf_x86_link_table* htab) {
  return htab->non_lazy_plt != nullptr ? htab->non_lazy_plt->plt_entry_size : 0;
}

// The PLT space of a symbol with PLT or .plt.got references in a link
// with dynamic sections.
bool size_plt_entry(obk_link_info* info, elf_x86_link_table* htab, obk_elf_link_hash_entry* h,
                    bool resolved_to_zero) {
  elf_x86_link_entry* eh = x86_entry(h);
  const bool use_plt_got = eh->plt_got.refcount > 0;
  // This comes before the test of dyn_index below, because an undefined weak symbol may get its
  // .dynsym slot right here and then qualify for a PLT entry.
  if (!make_dynamic(info, h, resolved_to_zero)) return false;
  const bool pic = obk_link_pic(info);
  // In position-dependent output, a symbol that is local or has no .dynsym slot cannot be bound by
  // the loader, so calls to it need no PLT entry. The offset ~0u marks that there is none.
  if (!(pic || (h->dyn_index != -1 && !h->made_local))) {
    eh->plt_got.offset = ~0u;
    h->plt_use.offset = ~0u;
    h->wants_plt = 0;
    return true;
  }
  obk_section* plt = htab->elf.splt;
  obk_section* second = htab->plt_second;
  obk_section* got_plt = htab->plt_got;
  if (plt == nullptr || (use_plt_got && got_plt == nullptr))
    _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
  const uint32_t entry_size = htab->plt.plt_entry_size;
  // The first symbol to arrive reserves the header entry, if this PLT has one. With 16-byte
  // entries and has_plt0 of 1, the first symbol gets offset 16 and leaves the section at size 32.
  if (plt->size == 0) plt->size = entry_size * htab->plt.has_plt0;

  // Offsets are the section sizes before this entry is added, so they have to be taken ahead of
  // the growth further down.
  if (use_plt_got) {
    eh->plt_got.offset = got_plt->size;
  } else {
    h->plt_use.offset = plt->size;
    if (second != nullptr) eh->plt_second.offset = second->size;
  }

  // A function of a shared object called from a position-dependent
  // executable takes its PLT entry as its address.
  const bool plt_is_address = (htab->flags & X86_PCREL_PLT) != 0
                                  ? !obk_link_shared(info)
                                  : obk_link_executable(info) && !pic;
  // The symbol is redefined at the entry that calls go through: .plt.got if it uses that, else the
  // second PLT if there is one, else .plt. Function pointers then compare equal between the
  // executable and its shared objects.
  if (!h->def_by_regular && plt_is_address) {
    if (use_plt_got) {
      h->root.u.def.section = got_plt;
      h->root.u.def.value = eh->plt_got.offset;
    } else if (second != nullptr) {
      h->root.u.def.section = second;
      h->root.u.def.value = eh->plt_second.offset;
    } else {
      h->root.u.def.section = plt;
      h->root.u.def.value = h->plt_use.offset;
    }
  }

  // A .plt.got entry jumps through the symbol's ordinary GOT slot, which size_got_entry provides,
  // so it takes neither a .got.plt slot nor a jump slot relocation.
  if (use_plt_got) {
    got_plt->size += nonlazy_entry_size(htab);
  } else {
    plt->size += entry_size;
    if (second != nullptr) second->size += nonlazy_entry_size(htab);
    if (htab->elf.sgotplt == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
    htab->elf.sgotplt->size += htab->got_entry_size;
    // A weak symbol resolved to zero keeps its entry and slot but gets no record, as there is
    // nothing for the loader to bind. The count is raised together with the size, so that
    // jump_table_size sees the new slot.
    if (!resolved_to_zero) grow_reloc(htab->elf.srelplt, 1, htab->sizeof_reloc, true);
  }
  if (htab->target_os == is_vxworks && !pic && !use_plt_got) {
    // Two unloaded relocations per entry, and two for PLT0 with the first.
    const uint32_t n = h->plt_use.offset == entry_size ? 4 : 2;
    // An offset equal to one entry size identifies the first entry, the one directly behind PLT0.
    // It brings 4 records and each later entry 2, so three entries reserve 8. These do not go into
    // reloc_count.
    grow_reloc(htab->srelplt2, n, htab->sizeof_reloc, false);
  }
  return true;
}

// The GOT space of a symbol by its TLS GOT kind.
bool size_got_entry(obk_link_info* info, elf_x86_link_table* htab, obk_elf_link_hash_entry* h,
                    bool resolved_to_zero) {
  elf_x86_link_entry* eh = x86_entry(h);
  // Reset before the early return, so that a symbol without a descriptor reads as ~0u in every
  // case.
  eh->tlsdesc_got = ~0u;
  const unsigned kind = eh->tls_type;
  // An executable knows the thread-pointer offset of a TLS symbol of its own at link time. An
  // initial-exec access to a symbol without a .dynsym slot therefore needs no GOT slot.
  if (h->got_use.refcount <= 0 ||
      (obk_link_executable(info) && h->dyn_index == -1 && got_tls_ie(kind))) {
    h->got_use.offset = ~0u;
    return true;
  }
  if (!make_dynamic(info, h, resolved_to_zero)) return false;
  obk_section* got = htab->elf.sgot;
  if (got == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
  const uint32_t ges = htab->got_entry_size;
  // A descriptor is a pair of words in .got.plt. Its offset leaves out the jump slots, because
  // their number still grows while symbols are being sized. With a 12-byte header and 3 slots of 4
  // bytes, the size is 24 and the offset recorded is 24 - 12 = 12. The final jump slot total is
  // kept in sgotplt_jump_table_size.
  if (got_tls_gdesc_any(kind)) {
    if (htab->elf.sgotplt == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
    eh->tlsdesc_got = htab->elf.sgotplt->size - jump_table_size(htab);
    htab->elf.sgotplt->size += 2 * ges;
    // The value ~1u says that the symbol has a descriptor but no slot in .got. A symbol that is
    // also accessed as general dynamic gets a real offset just below, which replaces it.
    h->got_use.offset = ~1u;
  }
  // General dynamic needs a module and offset pair, and GOT_TLS_IE_BOTH two separate offsets, so
  // both take two words; the other kinds take one. A pure descriptor symbol takes nothing in .got.
  if (kind != GOT_TLS_GDESC) {
    h->got_use.offset = got->size;
    got->size += ges;
    if (got_tls_gd_any(kind) || kind == GOT_TLS_IE_BOTH) got->size += ges;
  }
  const uint32_t rsize = htab->sizeof_reloc;
  const bool dyn = htab->elf.dynamic_sections_made;
  // One record goes with each word the loader has to fill. A general dynamic pair needs two for a
  // dynamic symbol, but one for a symbol without a .dynsym slot, whose offset within the module is
  // already known and leaves just the module id.
  if (kind == GOT_TLS_IE_BOTH) {
    grow_reloc(htab->elf.srelgot, 2, rsize, false);
  } else if ((got_tls_gd_any(kind) && h->dyn_index == -1) || got_tls_ie(kind)) {
    grow_reloc(htab->elf.srelgot, 1, rsize, false);
  } else if (got_tls_gd_any(kind)) {
    grow_reloc(htab->elf.srelgot, 2, rsize, false);
  } else if (kind != GOT_TLS_GDESC &&
             !(h->root.type == obk_link_hash_undefweak &&
               elf_st_visibility(h->other) != STV_DEFAULT) &&
             !resolved_to_zero &&
             (obk_link_pic(info) ? !elf_x86_absolute_binds_locally(info, h)
                                 : dyn && h->dyn_index != -1 && !h->made_local)) {
    // An ordinary slot. Position-independent output needs a record unless the value is absolute
    // and binds locally; other output needs one just for a symbol that the loader looks up. A weak
    // undefined symbol that is hidden or resolved to zero keeps a plain 0 in its slot.
    grow_reloc(htab->elf.srelgot, 1, rsize, false);
  }
  // The descriptor's record goes to .rel.plt without being counted, so reloc_count goes on
  // standing for jump slots and descriptor offsets taken later stay right.
  if (got_tls_gdesc_any(kind)) {
    grow_reloc(htab->elf.srelplt, 1, rsize, false);
    // Any nonzero value serves as a request here. _obk_x86_elf_size_dynamic_sections later turns
    // it into the offset of a PLT entry, or back into 0 under BIND_NOW.
    if (htab->target_id == kX86_64TargetId) htab->tlsdesc_plt = ~0u;
  }
  return true;
}

// Which of a symbol's dynamic relocations the output keeps.
bool keep_dynrelocs(obk_link_info* info, elf_x86_link_table* htab, obk_elf_link_hash_entry* h,
                    bool resolved_to_zero) {
  elf_x86_link_entry* eh = x86_entry(h);
  elf_dynreloc_tally** head = &eh->dyn_relocs;
  const bool undefweak = h->root.type == obk_link_hash_undefweak;
  if (obk_link_pic(info)) {
    // An absolute value that binds locally is no address: no reference to
    // it needs a dynamic relocation.
    if (elf_x86_absolute_binds_locally(info, h)) {
      *head = nullptr;
      return true;
    }
    // PC-relative references to a symbol the library binds to itself
    // need no dynamic relocation.
    if (_obk_elf_binds_locally(h, info, true)) drop_pc_relative(head);
    // size_input_locals leaves out the same section for local symbols, so the two have to stay in
    // step.
    if (htab->target_os == is_vxworks)
      drop_records(head, [](elf_dynreloc_tally* p) { return output_named(p->sec, ".tls_vars"); });
    if (*head == nullptr) return true;
    if (undefweak) {
      // Such a weak symbol is simply 0, so its absolute references are settled at link time and
      // need no record.
      if (elf_st_visibility(h->other) != STV_DEFAULT || resolved_to_zero) {
        // i386 keeps the PC-relative ones, so that a branch may reach 0
        // without the PLT.
        if (h->non_got_ref) {
          // Here p->count becomes the PC-relative part alone: a record of count 5 with 2
          // PC-relative stays with count 2, and one of count 3 with none goes.
          drop_records(head, [](elf_dynreloc_tally* p) {
            if (p->pc_count == 0) return true;
            p->count = p->pc_count;
            return false;
          });
          // The records that stay refer to the symbol by its .dynsym index, so it must have one.
          if (*head != nullptr && !obk_elf_record_dynamic_symbol(info, h)) return false;
        } else {
          *head = nullptr;
        }
      } else if (h->dyn_index == -1 && !h->made_local) {
        // With default visibility another module may still define the symbol at run time, so it
        // has to be in .dynsym for the loader to look it up.
        if (!obk_elf_record_dynamic_symbol(info, h)) return false;
      }
    } else if (obk_link_executable(info) && (h->wants_copy || eh->needs_copy) &&
               h->def_by_shared && !h->def_by_regular) {
      // The copy lies in the executable itself, at a fixed distance from the code that refers to
      // it. Unlike drop_pc_relative, this removes a record whole as soon as any part of it is
      // PC-relative.
      drop_records(head, [](elf_dynreloc_tally* p) { return p->pc_count != 0; });
    }
    return true;
  }

  // Position-dependent output keeps records just for symbols whose address is left to the loader.
  // A set non_got_ref normally means that the address is fixed at link time, by a copy for
  // instance; _obk_x86_elf_settle_dynamic_symbol clears it when the records are to stay instead.
  bool keep = false;
  if ((!h->non_got_ref || (undefweak && !resolved_to_zero)) &&
      ((h->def_by_shared && !h->def_by_regular) ||
       (htab->elf.dynamic_sections_made &&
        (undefweak || h->root.type == obk_link_hash_undefined)))) {
    // Even a symbol that qualifies loses its records if it ends up without a .dynsym slot, since
    // they would have no symbol to name.
    if (!make_dynamic(info, h, resolved_to_zero)) return false;
    keep = h->dyn_index != -1;
  }
  if (!keep) *head = nullptr;
  return true;
}

// The argument of both hash table walks. A step's return value asks the walk to stop, while failed
// tells the caller afterwards that the stop was an error.
struct traversal {
  obk_link_info* info;
  bool failed;
};

bool size_symbol_step(obk_link_hash_entry* h, void* arg) {
  auto* t = static_cast<traversal*>(arg);
  if (!elf_x86_size_symbol_dynrelocs(elf_entry(h), t->info)) {
    t->failed = true;
    return false;
  }
  return true;
}

// The entries' list of dynamic relocations lies past the two cache lines
// the walk asks for ahead of each entry (x86 entries are larger).
void size_symbol_ahead(const obk_link_hash_entry* h, unsigned stage, void*) {
  if (stage == 0)
    __builtin_prefetch(&reinterpret_cast<const elf_x86_link_entry*>(h)->dyn_relocs);
}

int size_local_step(void** slot, void* arg) {
  auto* t = static_cast<traversal*>(arg);
  if (!elf_x86_allocate_local_dynreloc(slot, t->info)) {
    t->failed = true;
    return 0;
  }
  return 1;
}

// The dynamic relocations of local symbols and the GOT space of locals of
// one input.
void size_input_locals(obk_handle* input, obk_link_info* info, elf_x86_link_table* htab) {
  const bool pic = obk_link_pic(info);
  const uint32_t rsize = htab->sizeof_reloc;
  for (obk_section* s = input->sections; s != nullptr; s = s->next) {
    // The list hangs on the section s, but each record names in p->sec the section that its
    // relocations apply to. All tests and the choice of relocation section therefore go by p->sec.
    for (auto* p = static_cast<elf_dynreloc_tally*>(elf_section_data(s)->local_dynrel);
         p != nullptr; p = p->next) {
      // A discarded section takes its relocations with it; counting them would leave reserved
      // space that nothing fills.
      if (dropped(p->sec)) continue;
      if (htab->target_os == is_vxworks && output_named(p->sec, ".tls_vars")) continue;
      if (p->count == 0) continue;
      obk_section* srel = elf_section_data(p->sec)->sreloc;
      if (srel == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
        continue;
      }
      srel->size += p->count * rsize;
      // The test of dt_flags makes this a one-time event: the first read-only section found sets
      // the flag and may be reported, and later ones pass silently.
      if (output_readonly(p->sec) && (info->dt_flags & OBK_DF_TEXTREL) == 0) {
        info->dt_flags |= OBK_DF_TEXTREL;
        if (textrel_reported(info))
          info->callbacks->message(info, "%P: %pB: warning: relocation in read-only section `%pA'\n",
                                   p->sec->owner, p->sec);
      }
    }
  }

  // The array holds reference counts on entry and GOT offsets on return, in the same words.
  // Running this twice on one input would take offsets for counts.
  uint32_t* local_got = elf_local_got_offsets(input);
  if (local_got == nullptr) return;
  // For a symbol table, sh_info is the index of the first non-local symbol, and so the number of
  // local entries, the null symbol included.
  const uint32_t nlocals = elf_tdata(input)->symtab_hdr.sh_info;
  uint8_t* tls_type = elf_x86_local_tls_type(input);
  uint32_t* tlsdesc = elf_x86_local_tlsdesc_gotent(input);
  obk_section* got = htab->elf.sgot;
  const uint32_t ges = htab->got_entry_size;
  for (uint32_t i = 0; i < nlocals; ++i) {
    if (tlsdesc != nullptr) tlsdesc[i] = ~0u;
    // The count is stored unsigned but read as signed, so that 0xffffffff means -1 and is treated
    // as unused, like 0.
    if (static_cast<int32_t>(local_got[i]) <= 0) {
      local_got[i] = ~0u;
      continue;
    }
    if (got == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
    const unsigned kind = tls_type != nullptr ? tls_type[i] : GOT_UNKNOWN;
    // The layout and markers match size_got_entry: the descriptor pair goes to .got.plt, its
    // offset excludes the jump slots, and ~1u stands until a .got offset replaces it.
    if (got_tls_gdesc_any(kind)) {
      if (htab->elf.sgotplt == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
      if (tlsdesc != nullptr) tlsdesc[i] = htab->elf.sgotplt->size - jump_table_size(htab);
      htab->elf.sgotplt->size += 2 * ges;
      local_got[i] = ~1u;
    }
    if (kind != GOT_TLS_GDESC) {
      local_got[i] = got->size;
      got->size += ges;
      if (got_tls_gd_any(kind) || kind == GOT_TLS_IE_BOTH) got->size += ges;
    }
    const bool tls = got_tls_gd_any(kind) || got_tls_gdesc_any(kind) || got_tls_ie(kind);
    // A local of the absolute section holds its value in its slot, which
    // the load does not move.
    const bool absolute =
        pic && !tls &&
        elf_x86_local_is_absolute(obk_elf_sym_from_reloc_index(&htab->sym_cache, input, i));
    // In position-dependent output an ordinary local slot is final at link time and needs no
    // record. A TLS slot gets one in either case, as does an ordinary slot that moves with the
    // load address.
    if ((pic && !absolute) || tls) {
      if (kind == GOT_TLS_IE_BOTH)
        grow_reloc(htab->elf.srelgot, 2, rsize, false);
      else if (got_tls_gd_any(kind) || !got_tls_gdesc_any(kind))
        grow_reloc(htab->elf.srelgot, 1, rsize, false);
      // A kind that combines both accesses gets a record here besides the one in .rel.got. A pure
      // descriptor was passed over above and gets just this one.
      if (got_tls_gdesc_any(kind)) grow_reloc(htab->elf.srelplt, 1, rsize, false);
    }
  }
}

// A .got.plt holding only its header, with nothing that uses it, goes; so
// does _GLOBAL_OFFSET_TABLE_'s definition.
void drop_unused_gotplt(elf_x86_link_table* htab, const obk_elf_backend_data* bed) {
  obk_section* gotplt = htab->elf.sgotplt;
  if (gotplt == nullptr) return;
  obk_elf_link_hash_entry* got_sym = htab->elf.got_symbol;
  // A reference to the symbol itself needs the table's address, even if no slot is ever used.
  if (got_sym != nullptr && (htab->flags & X86_GOT_REFERENCED) != 0) return;
  // This test needs final sizes, so the call has to come after the last growth of .plt, .got and
  // .got.plt. One slot beyond the header is enough to keep the section.
  if (gotplt->size != bed->got_header_size || !empty(htab->elf.splt) || !empty(htab->elf.sgot) ||
      !empty(htab->elf.iplt) || !empty(htab->elf.igotplt))
    return;
  // Size 0 is all that is needed here: size_linker_sections has .got.plt in its strip list and
  // then excludes it from the output.
  gotplt->size = 0;
  if (got_sym == nullptr || htab->target_os == is_solaris) return;
  // The owner is read through the definition, so this has to happen before the entry is turned
  // into an undefined one.
  obk_handle* owner = elf_entry_is_defined(got_sym) && got_sym->root.u.def.section != nullptr
                          ? got_sym->root.u.def.section->owner
                          : nullptr;
  got_sym->root.type = obk_link_hash_undefined;
  got_sym->root.u.undef.abfd = owner;
  got_sym->root.linker_def = 0;
  got_sym->ref_by_regular = 0;
  got_sym->def_by_regular = 0;
}

// One PLT and the .eh_frame section that describes it. Any pointer may be null when the link has
// no such PLT, so users test them before use.
struct plt_unwind {
  obk_section* eh_frame;
  obk_section* plt;
  const uint8_t* eh_template;
  uint32_t eh_size;
};

// The three PLT .eh_frame sections with their PLTs and templates.
void plt_unwinds(elf_x86_link_table* htab, plt_unwind out[3]) {
  // The main PLT takes its unwind template from htab->plt, while .plt.got and the second PLT, both
  // built of non-lazy entries, share the one from non_lazy_plt.
  const elf_x86_eager_plt_template* n = htab->non_lazy_plt;
  out[0] = {htab->plt_eh_frame, htab->elf.splt, htab->plt.eh_frame_plt, htab->plt.eh_frame_plt_size};
  out[1] = {htab->plt_got_eh_frame, htab->plt_got, n != nullptr ? n->eh_frame_plt : nullptr,
            n != nullptr ? n->eh_frame_plt_size : 0};
  out[2] = {htab->plt_second_eh_frame, htab->plt_second, n != nullptr ? n->eh_frame_plt : nullptr,
            n != nullptr ? n->eh_frame_plt_size : 0};
}

// Sizes the linker-made sections: the empty ones leave the output, the
// others get zeroed contents.  Returns false when memory runs out; *relocs
// tells whether the output has dynamic relocations.
bool size_linker_sections(elf_x86_link_table* htab, obk_handle* dynobj, bool* relocs) {
  const obk_section* strip_when_empty[] = {
      htab->elf.sgotplt,   htab->elf.iplt,      htab->elf.igotplt,       htab->plt_second,
      htab->plt_got,       htab->plt_eh_frame,  htab->plt_got_eh_frame,  htab->plt_second_eh_frame,
      htab->elf.sdynbss,   htab->elf.sdynrelro};
  for (obk_section* s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_LINKER_CREATED) == 0) continue;
    bool strip;
    // Unlike the sections in the list, an empty .plt or .got stays in the output when plt_symbol
    // exists.
    if (s == htab->elf.splt || s == htab->elf.sgot) {
      strip = htab->elf.plt_symbol == nullptr;
    } else if (std::find(std::begin(strip_when_empty), std::end(strip_when_empty), s) !=
               std::end(strip_when_empty)) {
      strip = true;
    } else if (s->name != nullptr && htab->is_reloc_section(s->name)) {
      // Tells add_dynamic_tags whether the general relocation tags are needed. The PLT relocations
      // do not count, as .rel.plt has tags of its own and srelplt2 is not loaded.
      if (s->size != 0 && s != htab->elf.srelplt && s != htab->srelplt2) *relocs = true;
      // From now on the count is that of the records written.
      if (s != htab->elf.srelplt) s->reloc_count = 0;
      strip = true;
    } else {
      continue;
    }
    if (s->size == 0) {
      if (strip) s->flags |= OBK_SEC_EXCLUDE;
      continue;
    }
    // A section without file contents, such as one that only reserves memory, keeps its size but
    // gets no buffer.
    if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0) continue;
    if (s == htab->elf.iplt) s->alignment_power = htab->plt.iplt_alignment;
    // The zero fill matters: a record that is reserved but never written reads as type 0,
    // R_386_NONE, which the loader ignores.
    s->contents = static_cast<uint8_t*>(obk_pool_zalloc(dynobj, s->size));
    if (s->contents == nullptr) return false;
  }

  plt_unwind unwinds[3];
  plt_unwinds(htab, unwinds);
  for (const plt_unwind& u : unwinds) {
    if (u.eh_frame == nullptr || u.eh_frame->contents == nullptr || u.eh_template == nullptr)
      continue;
    // The copy is limited to the smaller of section and template, so neither is overrun. The
    // length field at 0x24 is patched only if the section has at least 0x28 bytes. The PC-begin
    // field has to wait for finishing, because it depends on addresses.
    const uint32_t n = u.eh_frame->size < u.eh_size ? u.eh_frame->size : u.eh_size;
    std::memcpy(u.eh_frame->contents, u.eh_template, n);
    if (u.eh_frame->size >= kPltFdeLength + 4)
      obk_put_le32(u.plt != nullptr ? u.plt->size : 0, u.eh_frame->contents + kPltFdeLength);
  }
  return true;
}

bool add_tag(obk_link_info* info, uint32_t tag, uint32_t value = 0) {
  return _obk_elf_append_dynamic_tag(info, tag, value);
}

bool add_dynamic_tags(obk_handle* output, obk_link_info* info, elf_x86_link_table* htab,
                      bool relocs) {
  // Entries have to be reserved now, since finishing only rewrites those already present in
  // .dynamic. A tag added here with value 0 needs a matching case there if it is to hold an
  // address or size.
  if (obk_link_executable(info) && !add_tag(info, dt::DEBUG)) return false;
  if (!empty(htab->elf.splt) && !add_tag(info, dt::PLTGOT)) return false;
  if (!empty(htab->elf.srelplt) &&
      (!add_tag(info, dt::PLTRELSZ) || !add_tag(info, dt::PLTREL, dt::REL) ||
       !add_tag(info, dt::JMPREL)))
    return false;
  // Nonzero at this point means that a PLT entry for lazy TLS descriptors was really reserved; a
  // mere request has been resolved by then.
  if (htab->tlsdesc_plt != 0 &&
      (!add_tag(info, dt::TLSDESC_PLT) || !add_tag(info, dt::TLSDESC_GOT)))
    return false;
  if (relocs) {
    if (!add_tag(info, htab->dt_reloc) || !add_tag(info, htab->dt_reloc_sz) ||
        !add_tag(info, htab->dt_reloc_ent, htab->sizeof_reloc))
      return false;
    // Relocations of local symbols may have set the flag already. If not, the global symbols are
    // searched, and that walk stops at the first hit.
    if ((info->dt_flags & OBK_DF_TEXTREL) == 0)
      obk_link_hash_traverse(&htab->elf.root, _obk_x86_elf_maybe_set_textrel, info);
    if ((info->dt_flags & OBK_DF_TEXTREL) != 0) {
      // The flag is handed to _obk_elf_allocate_ifunc_dyn_relocs while symbols are sized. Together
      // with text relocations it fails the link rather than just adding a tag.
      if (htab->readonly_dynrelocs_against_ifunc) {
        info->callbacks->message(
            info, "%P%X: read-only segment has dynamic IFUNC relocations; recompile with -fPIC\n");
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      if (!add_tag(info, dt::TEXTREL)) return false;
    }
  }
  if (htab->target_os == is_vxworks && !elf_vxworks_add_dynamic_entries(output, info))
    return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adjusting one dynamic symbol

bool _obk_x86_elf_settle_dynamic_symbol(obk_link_info* info, obk_elf_link_hash_entry* h) {
  elf_x86_link_table* htab = elf_x86_table(info);
  if (htab == nullptr) return false;
  elf_x86_link_entry* eh = x86_entry(h);

  if (h->type == STT_GNU_IFUNC) {
    // Local references to an IFUNC symbol go through its local PLT.
    if (h->ref_by_regular && _obk_elf_binds_locally(h, info, true)) {
      // PC-relative references can reach the local PLT entry directly, so they leave the list. The
      // total shows whether a PLT entry is needed for them.
      const uint32_t pc = drop_pc_relative(&eh->dyn_relocs);
      uint32_t remaining = 0;
      for (elf_dynreloc_tally* p = eh->dyn_relocs; p != nullptr; p = p->next)
        remaining += p->count;
      // For a record of count 5 with 2 PC-relative, pc is 2 and remaining is 3. Both parts set
      // non_got_ref, but only the PC-relative part asks for a PLT entry, and it adds a single
      // reference however many there were.
      if (pc != 0 || remaining != 0) {
        h->non_got_ref = 1;
        if (pc != 0) {
          h->wants_plt = 1;
          if (h->plt_use.refcount <= 0)
            h->plt_use.refcount = 1;
          else
            h->plt_use.refcount += 1;
        }
      }
    }
    // Later sizing goes by the PLT offset, so an IFUNC symbol that nobody calls through the PLT is
    // marked here as having none.
    if (h->plt_use.refcount <= 0) {
      h->plt_use.offset = ~0u;
      h->wants_plt = 0;
    }
    return true;
  }

  // A function keeps its PLT entry only if it is referenced through one and may be bound outside
  // this output. A hidden undefined weak symbol can have no definition elsewhere, so it loses the
  // entry too.
  if (h->type == STT_FUNC || h->wants_plt) {
    if (h->plt_use.refcount <= 0 || _obk_elf_binds_locally(h, info, true) ||
        (h->root.type == obk_link_hash_undefweak &&
         elf_st_visibility(h->other) != STV_DEFAULT)) {
      h->plt_use.offset = ~0u;
      h->wants_plt = 0;
    }
    return true;
  }

  h->plt_use.offset = ~0u;
  // Both names have to end up at the same place, above all when the data is copied into the
  // executable. The strong symbol has to be settled first, because its section, value, non_got_ref
  // and wants_copy are taken over as they stand.
  if (h->is_weak_alias) {
    obk_elf_link_hash_entry* def = strong_alias(h);
    if (def == nullptr || !elf_entry_is_defined(def)) {
      _obk_assert_report(__FILE__, __LINE__);
      return true;
    }
    h->root.u.def.section = def->root.u.def.section;
    h->root.u.def.value = def->root.u.def.value;
    h->non_got_ref = def->non_got_ref;
    // The alias gets no copy relocation of its own; needs_copy records that its definition has
    // one. keep_dynrelocs treats the two flags alike.
    eh->needs_copy = def->wants_copy;
    return true;
  }

  // From here on the question is whether data of a shared object must be copied into the output,
  // which only an executable may do.
  if (!obk_link_executable(info)) return true;
  // Access through the GOT works wherever the data lies. A GOT-relative offset, like a direct
  // reference, needs the symbol at a place fixed at link time.
  if (!h->non_got_ref && !eh->gotoff_ref) return true;
  if (!elf_entry_is_defined(h) || h->root.u.def.section == nullptr) return true;
  obk_section* def_sec = h->root.u.def.section;
  obk_handle* def_owner = def_sec->owner;
  // A library may reach its own protected data directly. It would go on using the original while
  // the executable used the copy, so no copy is made for a library that is marked this way.
  const bool no_copy_on_protected =
      eh->def_protected && (def_sec->flags & OBK_SEC_CODE) == 0 && def_owner != nullptr &&
      def_owner->target->flavour == obk_target_elf_flavour && elf_tdata(def_owner) != nullptr &&
      elf_tdata(def_owner)->has_no_copy_on_protected;
  // With non_got_ref cleared, the references keep their dynamic relocations, which keep_dynrelocs
  // then decides on, instead of a copy.
  if (info->nocopyreloc || no_copy_on_protected) {
    h->non_got_ref = 0;
    return true;
  }

  // Dynamic relocations in writable sections can stay: no copy is needed.
  if (!eh->gotoff_ref && htab->target_os != is_vxworks) {
    // One record in a read-only output section is enough to want the copy, because the loader
    // would otherwise have to write to that section.
    bool readonly = false;
    for (elf_dynreloc_tally* p = eh->dyn_relocs; p != nullptr && !readonly; p = p->next)
      readonly = output_readonly(p->sec);
    if (!readonly) {
      h->non_got_ref = 0;
      return true;
    }
  }

  obk_section *s, *srel;
  // Data that was read-only in its library goes to the section that can be protected after
  // relocation; other data goes to the writable .dynbss. Each has its own relocation section, so
  // the pair must be chosen together.
  if ((def_sec->flags & OBK_SEC_READONLY) != 0) {
    s = htab->elf.sdynrelro;
    srel = htab->elf.sreldynrelro;
  } else {
    s = htab->elf.sdynbss;
    srel = htab->elf.srelbss;
  }
  if (s == nullptr || srel == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "_obk_x86_elf_settle_dynamic_symbol");
  // A symbol of size 0 or in an unallocated section has no bytes for the loader to copy, so it
  // gets no copy record, though it is still placed below.
  if ((def_sec->flags & OBK_SEC_ALLOC) != 0 && h->size != 0) {
    srel->size += htab->sizeof_reloc;
    h->wants_copy = 1;
  }
  return _obk_elf_place_copy_relocated_symbol(info, h, s);
}

// ---------------------------------------------------------------------------
// Sizing one symbol

bool elf_x86_size_symbol_dynrelocs(obk_elf_link_hash_entry* h, obk_link_info* info) {
  // An indirect entry only forwards to another one, which the walk visits by itself; sizing both
  // would reserve the space twice.
  if (h->root.type == obk_link_hash_indirect) return true;
  elf_x86_link_table* htab = elf_x86_table(info);
  if (htab == nullptr) return false;
  elf_x86_link_entry* eh = x86_entry(h);
  // Worked out once and passed to all the helpers, so that PLT, GOT and relocation space follow
  // the same decision.
  const bool resolved_to_zero = elf_x86_resolved_to_zero(info, h);

  // A symbol with both GOT and PLT references is called through its GOT
  // slot, unless its address must be the PLT entry.
  if (htab->plt_got != nullptr && h->type != STT_GNU_IFUNC && !h->address_needed &&
      h->plt_use.refcount > 0 && h->got_use.refcount > 0) {
    // The -1 takes the symbol out of .plt, and the count of 1 makes size_plt_entry choose
    // .plt.got. The GOT reference stays, since the new entry jumps through that slot.
    h->plt_use.refcount = -1;
    eh->plt_got.refcount = 1;
  }

  // An IFUNC symbol defined here is sized wholly by the generic routine, its GOT and dynamic
  // relocations included, so the steps below must not run for it as well.
  if (h->type == STT_GNU_IFUNC && h->def_by_regular) {
    const uint32_t entry_size = htab->plt.plt_entry_size;
    if (!_obk_elf_allocate_ifunc_dyn_relocs(info, h, &eh->dyn_relocs,
                                            &htab->readonly_dynrelocs_against_ifunc, entry_size,
                                            entry_size * htab->plt.has_plt0,
                                            htab->got_entry_size, true))
      return false;
    // The second PLT entry is tied to the main one and is added only if the routine above really
    // assigned a PLT offset.
    if (h->plt_use.offset != ~0u && htab->plt_second != nullptr) {
      eh->plt_second.offset = htab->plt_second->size;
      htab->plt_second->size += nonlazy_entry_size(htab);
    }
    return true;
  }

  if (htab->elf.dynamic_sections_made && (h->plt_use.refcount > 0 || eh->plt_got.refcount > 0)) {
    if (!size_plt_entry(info, htab, h, resolved_to_zero)) return false;
  } else {
    h->plt_use.offset = ~0u;
    h->wants_plt = 0;
  }

  // The PLT step comes first because it may give the symbol a .dynsym slot, which both this step
  // and keep_dynrelocs look at.
  if (!size_got_entry(info, htab, h, resolved_to_zero)) return false;
  if (eh->dyn_relocs == nullptr) return true;
  if (!keep_dynrelocs(info, htab, h, resolved_to_zero)) return false;

  // Space is reserved only for records that survived keep_dynrelocs. The list is left in that
  // state for _obk_x86_elf_maybe_set_textrel, so a record of count 3 at 8 bytes each adds 24 bytes
  // here and can still cause a text relocation there.
  for (elf_dynreloc_tally* p = eh->dyn_relocs; p != nullptr; p = p->next) {
    obk_section* sreloc = elf_section_data(p->sec)->sreloc;
    if (sreloc == nullptr) {
      _obk_assert_report(__FILE__, __LINE__);
      continue;
    }
    sreloc->size += p->count * htab->sizeof_reloc;
  }
  return true;
}

bool elf_x86_allocate_local_dynreloc(void** slot, obk_link_info* info) {
  auto* eh = static_cast<elf_x86_link_entry*>(*slot);
  obk_elf_link_hash_entry* h = &eh->elf;
  // This table is expected to hold nothing but local IFUNC symbols that are defined and referenced
  // in regular objects. Any other entry aborts the link.
  if (h->type != STT_GNU_IFUNC || !h->def_by_regular || !h->ref_by_regular || !h->made_local ||
      h->root.type != obk_link_hash_defined)
    _obk_abort_internal(__FILE__, __LINE__, "elf_x86_allocate_local_dynreloc");
  return elf_x86_size_symbol_dynrelocs(h, info);
}

// ---------------------------------------------------------------------------
// Text relocations against symbols

bool _obk_x86_elf_maybe_set_textrel(obk_link_hash_entry* bh, void* arg) {
  auto* info = static_cast<obk_link_info*>(arg);
  obk_elf_link_hash_entry* h = elf_entry(bh);
  if (h->root.type == obk_link_hash_indirect) return true;
  if (h->made_local && h->type == STT_GNU_IFUNC) return true;
  // The lists are read after sizing has trimmed them, so only relocations that really go into the
  // output can set the flag.
  for (elf_dynreloc_tally* p = x86_entry(h)->dyn_relocs; p != nullptr; p = p->next) {
    if (!output_readonly(p->sec)) continue;
    info->dt_flags |= OBK_DF_TEXTREL;
    info->callbacks->map_message(info,
                                 "%pB: dynamic relocation against `%pT' in read-only section `%pA'\n",
                                 p->sec->owner, h->root.root.string, p->sec);
    if (textrel_reported(info))
      info->callbacks->message(info,
                               "%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n",
                               p->sec->owner, h->root.root.string, p->sec);
    // Returning false ends the walk, as one relocation settles the flag. At most one symbol is
    // therefore reported, even if many are affected.
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sizing the dynamic sections

bool _obk_x86_elf_size_dynamic_sections(obk_handle* output, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  elf_x86_link_table* htab = elf_x86_table(info, bed->elf_object_id);
  if (htab == nullptr) return false;
  obk_handle* dynobj = htab->elf.dyn_owner;
  if (dynobj == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);

  for (obk_handle* input = info->input_bfds; input != nullptr; input = input->link.next) {
    // The x86 data read for an input, such as its local TLS kinds, belongs to objects of this
    // target, so inputs of another format or target are left out.
    if (input->target->flavour != obk_target_elf_flavour || elf_tdata(input) == nullptr ||
        static_cast<int>(elf_tdata(input)->object_id) != htab->target_id)
      continue;
    size_input_locals(input, info, htab);
  }

  obk_section* got = htab->elf.sgot;
  // All local-dynamic accesses share a single module and offset pair. It takes two GOT words but
  // one record, since the loader supplies just the module id.
  if (htab->tls_ld_or_ldm_got.refcount > 0) {
    if (got == nullptr || htab->elf.srelgot == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
    htab->tls_ld_or_ldm_got.offset = got->size;
    got->size += 2 * htab->got_entry_size;
    htab->elf.srelgot->size += htab->sizeof_reloc;
  } else {
    htab->tls_ld_or_ldm_got.offset = ~0u;
  }

  traversal t{info, false};
  // The locals of all inputs are done by now. The two walks must finish before the code below,
  // which derives indexes from the final count of PLT relocations.
  _obk_link_hash_traverse_ahead(&htab->elf.root, size_symbol_step, &t, size_symbol_ahead);
  if (t.failed) return false;
  hash_table_traverse(htab->loc_hash_table, size_local_step, &t);
  if (t.failed) return false;

  // PLT relocations: jump slots count up from 0, IRELATIVE records down
  // from the end, TLS descriptors follow the jump slots.
  if (htab->elf.srelplt != nullptr) {
    // With 3 counted records and 4-byte slots, jump slots start at index 0, IRELATIVE records at 2
    // going down, and TLS descriptors at 3, while the jump table takes 12 bytes.
    const uint32_t n = htab->elf.srelplt->reloc_count;
    htab->next_tls_desc_index = n;
    htab->sgotplt_jump_table_size = n * htab->got_entry_size;
    htab->next_irelative_index = n - 1;
  } else if (htab->elf.irelplt != nullptr) {
    htab->next_irelative_index = htab->elf.irelplt->reloc_count - 1;
  }
  htab->next_jump_slot_index = 0;

  if (htab->tlsdesc_plt != 0) {
    // With immediate binding, descriptors are resolved at load time, so the lazy entry is not
    // needed. Resetting the field to 0 also keeps the two TLSDESC tags out of .dynamic.
    if ((info->dt_flags & OBK_DF_BIND_NOW) != 0) {
      htab->tlsdesc_plt = 0;
    } else {
      obk_section* plt = htab->elf.splt;
      if (got == nullptr || plt == nullptr) _obk_abort_internal(__FILE__, __LINE__, kSizeFunction);
      // The lazy descriptor entry gets a .got slot of its own. Both offsets are taken before the
      // sections grow.
      htab->tlsdesc_got = got->size;
      got->size += htab->got_entry_size;
      // If no symbol has reserved the PLT header yet, it is reserved now, so that this entry does
      // not land at offset 0.
      if (plt->size == 0) plt->size = htab->plt.plt_entry_size;
      htab->tlsdesc_plt = plt->size;
      plt->size += htab->plt.plt_entry_size;
    }
  }

  // The last growth of .got and .plt is just above, so the sizes tested are final; the sections
  // are stripped or allocated only afterwards.
  drop_unused_gotplt(htab, bed);

  // Only a PLT that has entries and stays in the output gets unwind information. The size must be
  // set before size_linker_sections, which allocates the contents from it and excludes those left
  // at 0.
  if (_obk_elf_has_eh_frame_data(info)) {
    plt_unwind unwinds[3];
    plt_unwinds(htab, unwinds);
    for (const plt_unwind& u : unwinds)
      if (u.eh_frame != nullptr && !empty(u.plt) &&
          !(u.plt->output_section != nullptr && obk_is_abs_section(u.plt->output_section)))
        u.eh_frame->size = u.eh_size;
  }

  bool relocs = false;
  if (!size_linker_sections(htab, dynobj, &relocs)) return false;

  // The tags come last because they depend on which sections are non-empty and on the relocs
  // result of the step before.
  if (htab->elf.dynamic_sections_made && !add_dynamic_tags(output, info, htab, relocs))
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// Finishing

elf_x86_link_table* _obk_x86_elf_finish_dynamic_sections(obk_handle* output,
                                                          obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  elf_x86_link_table* htab = elf_x86_table(info, bed->elf_object_id);
  if (htab == nullptr) return nullptr;
  obk_handle* dynobj = htab->elf.dyn_owner;
  obk_section* sdyn = dynobj != nullptr ? obk_linker_section_by_name(dynobj, ".dynamic") : nullptr;
  const uint32_t ges = htab->got_entry_size;

  obk_section* gotplt = htab->elf.sgotplt;
  if (gotplt != nullptr && gotplt->size != 0 && gotplt->contents != nullptr) {
    // The table has contents that the program needs, so a linker script that discards it is an
    // error, not something to skip.
    if (gotplt->output_section != nullptr && obk_is_abs_section(gotplt->output_section)) {
      _obk_error_report("discarded output section: `%pA'", gotplt);
      return nullptr;
    }
    if (gotplt->output_section != nullptr)
      elf_section_data(gotplt->output_section)->this_hdr.sh_entsize = ges;
    // The header is three words: the address of .dynamic, or 0 in a static link, then two that the
    // loader fills at run time. With 4-byte words they lie at offsets 0, 4 and 8, so 12 bytes are
    // required.
    if (gotplt->size >= 3 * ges) {
      obk_put_le32(sdyn != nullptr ? out_address(sdyn) : 0, gotplt->contents);
      obk_put_le32(0, gotplt->contents + ges);
      obk_put_le32(0, gotplt->contents + 2 * ges);
    }
  }

  if (htab->elf.dynamic_sections_made) {
    if (sdyn == nullptr || htab->elf.sgot == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_x86_elf_finish_dynamic_sections");
    const elf_class_info* s = get_elf_backend_data(dynobj)->s;
    const uint32_t step = s->sizeof_dyn;
    // The bound is on the end of an entry, so an incomplete one at the end of the section is not
    // read.
    for (uint32_t off = 0; sdyn->contents != nullptr && off + step <= sdyn->size; off += step) {
      elf_internal_dyn dyn;
      s->swap_dyn_in(dynobj, sdyn->contents + off, &dyn);
      switch (dyn.d_tag) {
        case dt::PLTGOT:
          dyn.d_val = out_address(gotplt);
          break;
        case dt::JMPREL:
          dyn.d_val = out_address(htab->elf.srelplt);
          break;
        case dt::PLTRELSZ:
          dyn.d_val = htab->elf.srelplt != nullptr ? htab->elf.srelplt->size : 0;
          break;
        case dt::TLSDESC_PLT:
          dyn.d_val = out_address(htab->elf.splt) + htab->tlsdesc_plt;
          break;
        case dt::TLSDESC_GOT:
          dyn.d_val = out_address(htab->elf.sgot) + htab->tlsdesc_got;
          break;
        default:
          // The break leaves the switch and so has the entry written back, while continue goes on
          // to the next entry and leaves this one's bytes as they are.
          if (htab->target_os == is_vxworks && elf_vxworks_finish_dynamic_entry(output, &dyn))
            break;
          continue;
      }
      s->swap_dyn_out(dynobj, &dyn, sdyn->contents + off);
    }
  }

  // The .plt.got and second PLT sections are made of non-lazy entries, so that is the entry size
  // their output section headers state.
  const uint32_t nonlazy = nonlazy_entry_size(htab);
  for (obk_section* p : {htab->plt_got, htab->plt_second})
    if (p != nullptr && p->size != 0 && p->output_section != nullptr)
      elf_section_data(p->output_section)->this_hdr.sh_entsize = nonlazy;

  plt_unwind unwinds[3];
  plt_unwinds(htab, unwinds);
  for (const plt_unwind& u : unwinds) {
    obk_section* eh = u.eh_frame;
    if (eh == nullptr || eh->contents == nullptr) continue;
    // An excluded or unplaced PLT has no address to describe, so its unwind section is left alone.
    if (u.plt == nullptr || u.plt->size == 0 || (u.plt->flags & OBK_SEC_EXCLUDE) != 0 ||
        u.plt->output_section == nullptr || eh->output_section == nullptr)
      continue;
    // Made at the template's size; it may since have grown (padded to the
    // output alignment when other .eh_frame inputs follow it), and the
    // dynamic sections are written from these bytes at the size it has.
    eh->contents = _obk_elf_grown_contents(eh, eh->contents, nullptr);
    // The result replaces the old pointer, so a null here means failure and must not be written
    // through.
    if (eh->contents == nullptr) return nullptr;
    if (eh->size >= kPltFdeStart + 4) {
      // The field holds a distance from itself, not an address. With .eh_frame at 0x3000 and the
      // PLT at 0x1000, the field lies at 0x3020 and the value is 0x1000 - 0x3020, stored as
      // 0xffffdfe0, that is -0x2020.
      const uint32_t field = out_address(eh) + kPltFdeStart;
      obk_put_le32(out_address(u.plt) - field, eh->contents + kPltFdeStart);
    }
    // A section that takes part in the .eh_frame processing has to be written through that code,
    // and only after the PC-begin field has been patched above.
    if (eh->sec_info_type == OBK_SEC_INFO_EH_FRAME &&
        !_obk_elf_eh_frame_write(output, info, eh, eh->contents))
      return nullptr;
  }

  obk_section* sgot = htab->elf.sgot;
  if (sgot != nullptr && sgot->size != 0 && sgot->output_section != nullptr)
    elf_section_data(sgot->output_section)->this_hdr.sh_entsize = ges;
  // The table is returned so that the caller can go on with its own finishing work; null means
  // that this part failed.
  return htab;
}
