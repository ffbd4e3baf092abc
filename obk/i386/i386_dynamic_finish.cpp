// What only the i386 back end writes at the end of a link: each dynamic
// symbol's PLT entry, GOT slots and dynamic relocations, the first PLT
// entry, the local IFUNC symbols' entries, and the class of each dynamic
// relocation for their sorting.
#include <cstring>

#include "obk/i386/x86_link.h"

namespace {

// Fills in the linker-made contents that depend on final addresses. For a symbol,
// elf_i386_finish_dynamic_symbol writes a PLT or .plt.got entry, then the GOT slot, then a copy
// relocation; local IFUNC symbols and, in a position-independent executable, undefined weak ones
// without a dynamic index reach it through table walks with no output symbol. The link table is
// the shared state: it holds the sections and the two counters that hand out PLT relocation
// records. Sizing must have reserved the space beforehand, since a missing section or an offset
// out of range ends in internal_error.
constexpr const char* kFinishSymbol = "elf_i386_finish_dynamic_symbol";

[[noreturn]] void internal_error(int line, const char* function = kFinishSymbol) {
  _obk_abort_internal(__FILE__, line, function);
}

uint32_t out_address(const obk_section* s) {
  // A section that is absent or has no output section counts as address 0, so a symbol in it keeps
  // just its value.
  if (s == nullptr || s->output_section == nullptr) return 0;
  return s->output_section->vma + s->output_offset;
}

// A field of a linker-made section that sizing provided for.
uint8_t* field(obk_section* s, uint32_t offset, uint32_t size, int line) {
  // Added in 64 bits so that a large offset cannot wrap: 0xfffffffe + 4 is compared as
  // 0x100000002, not as 2.
  if (s == nullptr || s->contents == nullptr || uint64_t{offset} + size > s->size)
    internal_error(line);
  return s->contents + offset;
}

uint32_t symbol_address(const obk_elf_link_hash_entry* h) {
  return h->root.u.def.value + out_address(h->root.u.def.section);
}

void report_local_ifunc(obk_link_info* info, obk_elf_link_hash_entry* h) {
  obk_section* s = elf_entry_is_defined(h) ? h->root.u.def.section : nullptr;
  info->callbacks->map_message(info, "Local IFUNC function `%s' in %pB\n", h->root.root.string,
                               s != nullptr ? s->owner : nullptr);
}

// Writes the PLT entry of h, its GOT-PLT slot and its PLT relocation.
void finish_plt_entry(obk_handle* output, obk_link_info* info, elf_x86_link_table* htab,
                      obk_elf_link_hash_entry* h, bool local_undefweak) {
  const bool pic = obk_link_pic(info);
  // Without the regular PLT the entries live in the iplt sections. PLT and GOT-PLT must come from
  // the same set, because the slot is computed from the PLT offset.
  const bool with_plt = htab->elf.splt != nullptr;
  obk_section* plt = with_plt ? htab->elf.splt : htab->elf.iplt;
  obk_section* gotplt = with_plt ? htab->elf.sgotplt : htab->elf.igotplt;
  obk_section* relplt = with_plt ? htab->elf.srelplt : htab->elf.irelplt;
  const bool local_ifunc = h->type == STT_GNU_IFUNC && h->def_by_regular &&
                           (obk_link_executable(info) || h->made_local);
  // A JUMP_SLOT record has to name a dynamic symbol, so one without an index is accepted only as a
  // weak undefined symbol resolved to zero or as a local IFUNC.
  if ((h->dyn_index == -1 && !local_undefweak && !local_ifunc) || plt == nullptr ||
      gotplt == nullptr || relplt == nullptr)
    internal_error(__LINE__);

  const elf_x86_plt_layout& layout = htab->plt;
  const uint32_t entry_size = layout.plt_entry_size;
  if (entry_size == 0) internal_error(__LINE__);
  const uint32_t plt_offset = h->plt_use.offset;
  // The first three slots of .got.plt are reserved, and PLT0 has no slot of its own. With 16-byte
  // entries and a PLT0, offset 32 gives (2 - 1 + 3) * 4 = 16; in the iplt, which has neither, it
  // gives 2 * 4 = 8.
  const uint32_t got_offset = with_plt
                                  ? (plt_offset / entry_size - layout.has_plt0 + 3) * 4
                                  : plt_offset / entry_size * 4;

  std::memcpy(field(plt, plt_offset, entry_size, __LINE__), layout.plt_entry, entry_size);
  // With a second PLT the call goes through its entry, which holds the
  // GOT field.
  obk_section* got_field_plt = plt;
  uint32_t got_field_entry = plt_offset;
  if (with_plt && htab->plt_second != nullptr && htab->non_lazy_plt != nullptr) {
    const elf_x86_eager_plt_template* n = htab->non_lazy_plt;
    const uint32_t at = x86_entry(h)->plt_second.offset;
    std::memcpy(field(htab->plt_second, at, n->plt_entry_size, __LINE__),
                pic ? n->pic_plt_entry : n->plt_entry, n->plt_entry_size);
    got_field_plt = htab->plt_second;
    got_field_entry = at;
  }
  const uint32_t slot_address = out_address(gotplt) + got_offset;
  // Position-independent code adds the slot's offset to the GOT address in a register; other code
  // holds the absolute address.
  obk_put_le32(pic ? got_offset : slot_address,
               field(got_field_plt, got_field_entry + layout.plt_got_offset, 4, __LINE__));

  if (htab->target_os == is_vxworks && obk_link_executable(info) && !pic)
    elf_vxworks_plt_entry_relocs(output, htab, plt_offset, slot_address);

  // The entry is in place, but a symbol resolved to zero gets neither a slot value nor a
  // relocation.
  if (local_undefweak) return;
  uint8_t* slot = field(gotplt, got_offset, 4, __LINE__);
  // Lazy binding: until the symbol is resolved, the slot leads back into its own PLT entry, to the
  // part that calls the resolver.
  if (layout.has_plt0)
    obk_put_le32(out_address(plt) + plt_offset + layout.plt_lazy_offset, slot);

  elf_internal_rela rel{slot_address, 0, 0};
  uint32_t index;
  if (h->dyn_index == -1 ||
      (h->type == STT_GNU_IFUNC && h->def_by_regular &&
       (obk_link_executable(info) || elf_st_visibility(h->other) != STV_DEFAULT))) {
    // The resolver runs at load time: the slot holds its address.
    report_local_ifunc(info, h);
    obk_put_le32(symbol_address(h), slot);
    rel.r_info = obk_elf32_r_info(0, R_386_IRELATIVE);
    // Counts down while the JUMP_SLOT index counts up, so the two kinds fill the section from
    // opposite directions and stay in separate runs.
    index = htab->next_irelative_index--;
  } else {
    rel.r_info = obk_elf32_r_info(static_cast<uint32_t>(h->dyn_index), R_386_JUMP_SLOT);
    index = htab->next_jump_slot_index++;
  }
  obk_elf32_swap_rel_out(output, &rel, field(relplt, index * 8, 8, __LINE__));

  if (with_plt && layout.has_plt0) {
    // The lazy path passes the record's byte offset to the resolver: index 3 gives 24.
    obk_put_le32(index * 8, field(plt, plt_offset + layout.plt_reloc_offset, 4, __LINE__));
    // A PC-relative jump to PLT0 at offset 0, counted from the end of its 4-byte field: for an
    // entry at 32 with the field 12 bytes in, -(32 + 12 + 4) = -48.
    obk_put_le32(0u - (plt_offset + layout.plt_plt_offset + 4),
                 field(plt, plt_offset + layout.plt_plt_offset, 4, __LINE__));
  }
}

// A symbol called through its GOT slot: its .plt.got entry.
void finish_plt_got_entry(obk_link_info* info, elf_x86_link_table* htab,
                          obk_elf_link_hash_entry* h) {
  const elf_x86_eager_plt_template* n = htab->non_lazy_plt;
  if (h->got_use.offset == ~0u || htab->plt_got == nullptr || htab->elf.sgot == nullptr ||
      htab->elf.sgotplt == nullptr || n == nullptr)
    internal_error(__LINE__);
  const bool pic = obk_link_pic(info);
  const uint32_t at = x86_entry(h)->plt_got.offset;
  std::memcpy(field(htab->plt_got, at, n->plt_entry_size, __LINE__),
              pic ? n->pic_plt_entry : n->plt_entry, n->plt_entry_size);
  // Bit 0 of the GOT offset is a mark, not part of the address.
  uint32_t value = out_address(htab->elf.sgot) + (h->got_use.offset & ~1u);
  // Made relative to .got.plt, the base that position-independent code holds in a register. With
  // .got at 0x2ff0, .got.plt at 0x3000 and offset 4, 0x2ff4 becomes 0xfffffff4, that is -12.
  if (pic) value -= out_address(htab->elf.sgotplt);
  obk_put_le32(value, field(htab->plt_got, at + n->plt_got_offset, 4, __LINE__));
}

// The GOT slot of h and its dynamic relocation.  False when nothing more
// is to be done for the symbol.
bool finish_got_slot(obk_handle* output, obk_link_info* info, elf_x86_link_table* htab,
                     obk_elf_link_hash_entry* h) {
  obk_section* got = htab->elf.sgot;
  obk_section* relgot = htab->elf.srelgot;
  if (got == nullptr || relgot == nullptr) internal_error(__LINE__);
  const bool pic = obk_link_pic(info);
  const uint32_t offset = h->got_use.offset & ~1u;
  elf_internal_rela rel{out_address(got) + offset, 0, 0};

  auto glob_dat = [&] {
    obk_put_le32(0, field(got, offset, 4, __LINE__));
    rel.r_info = obk_elf32_r_info(static_cast<uint32_t>(h->dyn_index), R_386_GLOB_DAT);
  };

  if (h->type == STT_GNU_IFUNC && h->def_by_regular) {
    if (h->plt_use.offset == ~0u) {
      // With no regular PLT the record joins those of the iplt instead of the GOT's own relocation
      // section.
      if (htab->elf.splt == nullptr) relgot = htab->elf.irelplt;
      // Bound locally, the slot holds the resolver's address and IRELATIVE has it called at load
      // time; otherwise the loader looks the symbol up by its dynamic index.
      if (_obk_x86_elf_link_binds_locally(info, h)) {
        report_local_ifunc(info, h);
        obk_put_le32(symbol_address(h), field(got, offset, 4, __LINE__));
        rel.r_info = obk_elf32_r_info(0, R_386_IRELATIVE);
      } else {
        glob_dat();
      }
    } else if (pic) {
      glob_dat();
    } else {
      // The PLT entry is the function's address in this executable.
      if (!h->address_needed) internal_error(__LINE__);
      obk_section* plt;
      uint32_t at;
      elf_x86_call_plt_entry(htab, h, &plt, &at);
      obk_put_le32(out_address(plt) + at, field(got, offset, 4, __LINE__));
      return false;
    }
  } else if (pic && _obk_x86_elf_link_binds_locally(info, h)) {
    // Bit 0 records that the value was written earlier. RELATIVE adds the load address to what the
    // slot holds, so the value has to be there already.
    OBK_ASSERT((h->got_use.offset & 1) != 0);
    // The slot already holds the value; an absolute one is not moved by
    // the load, and the sizing reserved no record for it.
    if (elf_x86_absolute_binds_locally(info, h)) return true;
    rel.r_info = obk_elf32_r_info(0, R_386_RELATIVE);
  } else {
    OBK_ASSERT((h->got_use.offset & 1) == 0);
    glob_dat();
  }
  if (relgot == nullptr) internal_error(__LINE__);
  _obk_elf_append_rel(output, relgot, &rel);
  return true;
}

struct finish_walk {
  obk_handle* output;
  obk_link_info* info;
};

}  // namespace

bool elf_i386_finish_dynamic_symbol(obk_handle* output, obk_link_info* info,
                                    obk_elf_link_hash_entry* h, elf_raw_symbol* sym) {
  elf_x86_link_table* htab = elf_x86_table(info, X86_64_ELF_DATA);
  if (htab == nullptr) return false;
  elf_x86_link_entry* eh = x86_entry(h);
  if (eh->no_finish_dynamic_symbol) internal_error(__LINE__);

  const bool local_undefweak = elf_x86_resolved_to_zero(info, h);
  if (h->plt_use.offset != ~0u)
    finish_plt_entry(output, info, htab, h, local_undefweak);
  else if (eh->plt_got.offset != ~0u)
    finish_plt_got_entry(info, htab, h);

  if (sym != nullptr && !local_undefweak && !h->def_by_regular &&
      (h->plt_use.offset != ~0u || eh->plt_got.offset != ~0u)) {
    // Defined in a shared object: the output symbol stays undefined; its
    // value is the PLT entry only where that is the function's address.
    sym->st_shndx = 0;
    if (!h->address_needed) sym->st_value = 0;
  }

  _obk_x86_elf_link_settle_ifunc_symbol(info, htab, h, sym);

  const unsigned kind = eh->tls_type;
  // Slots of the general-dynamic, descriptor and initial-exec TLS kinds are not finished by this
  // step, nor is that of a weak undefined symbol resolved to zero.
  if (h->got_use.offset != ~0u && !got_tls_gd_any(kind) && kind != GOT_TLS_GDESC &&
      !got_tls_ie(kind) && !local_undefweak) {
    // False from the GOT step ends the work on the whole symbol, the copy relocation included.
    if (!finish_got_slot(output, info, htab, h)) return true;
  }

  if (h->wants_copy) {
    obk_section* relbss = htab->elf.srelbss;
    obk_section* relro = htab->elf.sreldynrelro;
    if (h->dyn_index == -1 || !elf_entry_is_defined(h) || relbss == nullptr || relro == nullptr)
      internal_error(__LINE__);
    elf_internal_rela rel{symbol_address(h),
                          obk_elf32_r_info(static_cast<uint32_t>(h->dyn_index), R_386_COPY), 0};
    // The record goes with the place of the copy: a symbol placed in sdynrelro has its own
    // relocation section, apart from that of the bss copies.
    _obk_elf_append_rel(output, h->root.u.def.section == htab->elf.sdynrelro ? relro : relbss,
                        &rel);
  }
  return true;
}

bool elf_i386_complete_pie_undefweak_symbol(obk_link_hash_entry* bh, void* arg) {
  auto* walk = static_cast<finish_walk*>(arg);
  obk_elf_link_hash_entry* h = elf_entry(bh);
  // Without a dynamic index these symbols have no entry in the dynamic symbol table, so this walk
  // finishes them. The result is not used, and the walk goes on.
  if (h->root.type == obk_link_hash_undefweak && h->dyn_index == -1)
    elf_i386_finish_dynamic_symbol(walk->output, walk->info, h, nullptr);
  return true;
}

int elf_i386_complete_local_dynamic_symbol(void** slot, void* arg) {
  auto* walk = static_cast<finish_walk*>(arg);
  elf_i386_finish_dynamic_symbol(walk->output, walk->info,
                                 &static_cast<elf_x86_link_entry*>(*slot)->elf, nullptr);
  return 1;
}

bool elf_i386_complete_dynamic_sections(obk_handle* output, obk_link_info* info) {
  elf_x86_link_table* htab = _obk_x86_elf_finish_dynamic_sections(output, info);
  if (htab == nullptr) return false;
  if (!htab->elf.dynamic_sections_made) return true;

  obk_section* plt = htab->elf.splt;
  if (plt != nullptr && plt->size != 0) {
    if (plt->output_section != nullptr)
      elf_section_data(plt->output_section)->this_hdr.sh_entsize = 4;
    const elf_x86_lazy_plt_template* lazy = htab->lazy_plt;
    if (htab->plt.has_plt0 && lazy != nullptr) {
      const uint32_t entry_size = htab->plt.plt_entry_size;
      const uint32_t plt0_size = lazy->plt0_entry_size;
      // PLT0 takes up one whole entry, which keeps the later entries at multiples of the entry
      // size, so its code must fit there. With 12 bytes of code and 16-byte entries, 4 pad bytes
      // follow.
      if (plt->contents == nullptr || plt->size < entry_size || plt0_size > entry_size)
        internal_error(__LINE__, "elf_i386_complete_dynamic_sections");
      std::memcpy(plt->contents, htab->plt.plt0_entry, plt0_size);
      std::memset(plt->contents + plt0_size, htab->plt0_pad_byte, entry_size - plt0_size);
      // Only absolute code needs patching: it names GOT slots 1 and 2, at +4 and +8, while the
      // position-independent form reaches them through a register.
      if (!obk_link_pic(info)) {
        const uint32_t gotplt = out_address(htab->elf.sgotplt);
        obk_put_le32(gotplt + 4, plt->contents + lazy->plt0_got1_offset);
        obk_put_le32(gotplt + 8, plt->contents + lazy->plt0_got2_offset);
        if (htab->target_os == is_vxworks) elf_vxworks_finish_plt_relocs(output, htab);
      }
    }
  }

  if (info->output_kind == OBK_LINK_PIE) {
    finish_walk walk{output, info};
    obk_link_hash_traverse(&htab->elf.root, elf_i386_complete_pie_undefweak_symbol, &walk);
  }
  return true;
}

bool elf_i386_emit_local_ifunc_symbols(obk_handle* output, obk_link_info* info, void*,
                                       elf_output_symbol_fn) {
  elf_x86_link_table* htab = elf_x86_table(info, X86_64_ELF_DATA);
  if (htab == nullptr) return false;
  finish_walk walk{output, info};
  // Local IFUNC symbols are kept in a table of their own, so they need this separate walk. It
  // emits no output symbols, which is why the callback parameter has no name.
  hash_table_traverse(htab->loc_hash_table, elf_i386_complete_local_dynamic_symbol, &walk);
  return true;
}

int elf_i386_reloc_type_class(const obk_link_info* info, const obk_section*,
                              const elf_internal_rela* rel) {
  const elf_x86_link_table* htab = elf_x86_table(info, X86_64_ELF_DATA);
  const obk_section* dynsym = htab != nullptr ? htab->elf.dynsym : nullptr;
  // r_info packs the symbol index above an 8-bit type: 0x507 is symbol 5, type 7.
  const uint32_t r_symndx = rel->r_info >> 8;
  if (dynsym != nullptr && dynsym->contents != nullptr && r_symndx != 0) {
    obk_handle* output = info->output_bfd;
    const elf_class_info* s = get_elf_backend_data(output)->s;
    // Computed in 64 bits so that a large index cannot wrap past the bounds check; with 16-byte
    // symbols, index 5 gives 80.
    const uint64_t at = uint64_t{r_symndx} * s->sizeof_sym;
    elf_raw_symbol sym;
    if (at + s->sizeof_sym > dynsym->size ||
        !s->swap_symbol_in(output, dynsym->contents + at, nullptr, &sym))
      internal_error(__LINE__, "elf_i386_reloc_type_class");
    // The symbol's type goes before the record's: even a JUMP_SLOT against an IFUNC symbol is put
    // in the IFUNC class.
    if (elf_st_type(sym.st_info) == STT_GNU_IFUNC) return X86_RELOC_CLASS_IFUNC;
  }
  switch (rel->r_info & 0xff) {
    case R_386_RELATIVE:
      return X86_RELOC_CLASS_RELATIVE;
    case R_386_JUMP_SLOT:
      return X86_RELOC_CLASS_PLT;
    case R_386_COPY:
      return X86_RELOC_CLASS_COPY;
    case R_386_IRELATIVE:
      return X86_RELOC_CLASS_IFUNC;
    default:
      return X86_RELOC_CLASS_NORMAL;
  }
}
