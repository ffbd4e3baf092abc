// The VxWorks rules of "elf32-i386-vxworks": the GOT base symbols, a second
// copy of the PLT relocations for the target's loader (".rel.plt.unloaded"),
// relocations against other shared libraries' symbols made section-
// relative, and the dynamic tags that describe ".tls_data" and ".tls_vars".
#include <cstring>

#include "obk/i386/x86_link.h"

namespace {

// The dynamic tags of the thread-local sections.
constexpr uint32_t kTlsDataStart = 0x60000010, kTlsDataSize = 0x60000011,
                   kTlsDataAlign = 0x60000015, kTlsVarsStart = 0x60000012,
                   kTlsVarsSize = 0x60000013;

// Without the ALLOC and LOAD flags the section stays in the file for the loader to read but takes
// no room in the program's memory image.
constexpr uint32_t kUnloadedFlags =
    OBK_SEC_HAS_CONTENTS | OBK_SEC_IN_MEMORY | OBK_SEC_READONLY | OBK_SEC_LINKER_CREATED;

// The final address of an input section: that of its output section plus its offset there. A
// section that was not placed gives 0.
uint32_t out_address(const obk_section* s) {
  if (s == nullptr || s->output_section == nullptr) return 0;
  return s->output_section->vma + s->output_offset;
}

// The value is final only once the output symbols are numbered, which is why
// elf_vxworks_finish_plt_relocs writes the indices a second time.
uint32_t symbol_index(const obk_elf_link_hash_entry* h) {
  return h != nullptr ? static_cast<uint32_t>(h->out_index) : 0;
}

// Writes one REL record of the unloaded section at byte offset at.
void put_record(obk_handle* output, obk_section* s, uint32_t at, uint32_t offset,
                uint32_t info) {
  // The sum is made in 64 bits so that an offset near the top of 32 bits cannot wrap and pass. In
  // a 16-byte section, offset 8 is accepted and offset 16 is reported and skipped.
  if (s == nullptr || s->contents == nullptr || uint64_t{at} + 8 > s->size) {
    _obk_assert_report(__FILE__, __LINE__);
    return;
  }
  // A REL record is eight bytes and has no addend field; the addend is in the patched word itself.
  elf_internal_rela rel{offset, info, 0};
  obk_elf32_swap_rel_out(output, &rel, s->contents + at);
}

// The tag goes in with value 0, which elf_vxworks_finish_dynamic_entry replaces once the output
// sections have addresses.
bool add_tag(obk_link_info* info, uint32_t tag) {
  return _obk_elf_append_dynamic_tag(info, tag, 0);
}

}  // namespace

// On a target with a leading symbol character the name must start with it, and the rest is
// compared. With '_' as that character, "___GOTT_BASE__" matches and "__GOTT_BASE__" does not.
bool elf_vxworks_gott_symbol_p(const obk_target* target, const char* name) {
  if (name == nullptr) return false;
  const char lead = static_cast<char>(target->symbol_leading_char);
  if (lead != 0) {
    if (*name != lead) return false;
    ++name;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

bool elf_vxworks_add_symbol_hook(obk_handle* input, obk_link_info* info, elf_raw_symbol* sym,
                                 const char** name, uint32_t* flags, obk_section**, uint32_t*) {
  // The base symbols are left for the loader to supply, so in a shared link, or when they come
  // from a shared library, they are made weak and an undefined one does not stop the link. The
  // symbol type is kept.
  if ((obk_link_pic(info) || (input->file_flags & OBK_FILE_DYNAMIC) != 0) &&
      elf_vxworks_gott_symbol_p(input->target, *name)) {
    sym->st_info = elf_st_info(STB_WEAK, elf_st_type(sym->st_info));
    *flags |= OBK_SYM_WEAK;
  }
  return true;
}

int elf_vxworks_link_output_symbol_hook(obk_link_info*, const char* name, elf_raw_symbol* sym,
                                        obk_section*, obk_elf_link_hash_entry* h) {
  // Undoes the weakening for a symbol that stayed undefined, so the output asks for it as a
  // global. The name is judged by the target of the file that referred to it, because the leading
  // character depends on that.
  if (h != nullptr && h->root.type == obk_link_hash_undefweak &&
      h->root.u.undef.abfd != nullptr &&
      elf_vxworks_gott_symbol_p(h->root.u.undef.abfd->target, name))
    sym->st_info = elf_st_info(STB_GLOBAL, elf_st_type(sym->st_info));
  return 1;
}

bool elf_vxworks_emit_relocs(obk_handle* output, obk_section* input_section,
                             elf_section_header* rel_hdr, elf_internal_rela* relocs,
                             obk_elf_link_hash_entry** hashes) {
  // Relocations in a relocatable output are left alone, as are calls without symbols or with a
  // zero entry size, which would otherwise divide by zero.
  if ((output->file_flags & (OBK_FILE_DYNAMIC | OBK_FILE_EXECUTABLE)) != 0 && relocs != nullptr &&
      hashes != nullptr && rel_hdr->sh_entsize != 0) {
    const uint32_t per = get_elf_backend_data(output)->s->int_rels_per_ext_rel;
    // hashes has one slot for each external record, while relocs has per internal ones. With
    // sh_size 24 and sh_entsize 8 there are three groups, and group i starts at relocs[i * per].
    const uint32_t groups = rel_hdr->sh_size / rel_hdr->sh_entsize;
    for (uint32_t i = 0; i < groups; ++i) {
      obk_elf_link_hash_entry* h = hashes[i];
      // Only symbols that a shared library defines and no regular input does are rewritten, and
      // only if their section is placed in this output.
      if (h == nullptr || !h->def_by_shared || h->def_by_regular || !elf_entry_is_defined(h))
        continue;
      obk_section* sec = h->root.u.def.section;
      if (sec == nullptr || sec->output_section == nullptr) continue;
      // The loader resolves it against the section of this output.
      const uint32_t index = static_cast<uint32_t>(elf_section_data(sec->output_section)->this_idx);
      for (uint32_t j = 0; j < per; ++j) {
        elf_internal_rela* r = &relocs[i * per + j];
        // The symbol index gives way to the section's, and the low eight bits keep the relocation
        // type. The addend makes up the difference: a value of 0x20 in a section at output offset
        // 0x100 adds 0x120.
        r->r_info = obk_elf32_r_info(index, r->r_info & 0xff);
        r->r_addend += h->root.u.def.value + sec->output_offset;
      }
      // The record now names a section, so the writer below must not be handed a symbol for it.
      hashes[i] = nullptr;
    }
  }
  return _obk_elf_link_write_relocs(output, input_section, rel_hdr, relocs, hashes);
}

void elf_vxworks_final_write_processing(obk_handle* handle, int) {
  // The section has one of two names, depending on whether the back end uses REL or RELA.
  obk_section* s = obk_section_by_name(handle, ".rel.plt.unloaded");
  if (s == nullptr) s = obk_section_by_name(handle, ".rela.plt.unloaded");
  if (s == nullptr || elf_tdata(handle) == nullptr) return;
  elf_section_header* hdr = &elf_section_data(s)->this_hdr;
  // As for other relocation sections, sh_link names the symbol table and sh_info the section the
  // records apply to. Section indices must be settled by the time this runs.
  hdr->sh_link = elf_tdata(handle)->symtab_section;
  if (obk_section* plt = obk_section_by_name(handle, ".plt"))
    hdr->sh_info = static_cast<uint32_t>(elf_section_data(plt)->this_idx);
}

bool elf_vxworks_create_dynamic_sections(obk_handle* dynobj, obk_link_info* info,
                                         obk_section** srelplt2) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  // Only an output at fixed addresses gets the unloaded copy. In a shared or position-independent
  // link *srelplt2 is left as it was, and elf_vxworks_finish_plt_relocs returns early when it is
  // null.
  if (!obk_link_pic(info)) {
    const obk_elf_backend_data* bed = get_elf_backend_data(dynobj);
    const char* name = (bed->flags & ELF_BED_DEFAULT_USE_RELA) != 0 ? ".rela.plt.unloaded"
                                                                    : ".rel.plt.unloaded";
    obk_section* s = obk_section_create_with_flags(dynobj, name, kUnloadedFlags);
    if (s == nullptr) return false;
    s->alignment_power = bed->s->log_file_align;
    *srelplt2 = s;
  }
  if (obk_elf_link_hash_entry* got = htab->got_symbol) {
    got->out_index = -2;
    // Clearing the low two bits resets the visibility to default. With made_local cleared too, the
    // GOT symbol can be entered in the dynamic symbol table, where the loader finds it.
    got->other = static_cast<uint8_t>(got->other & ~3u);
    got->made_local = 0;
    if (!obk_elf_record_dynamic_symbol(info, got)) return false;
  }
  if (obk_elf_link_hash_entry* plt = htab->plt_symbol) {
    // The unloaded records refer to the PLT symbol as well, but unlike the GOT symbol it is not
    // made dynamic here.
    plt->out_index = -2;
    plt->type = STT_FUNC;
  }
  return true;
}

// Adds tags only for sections that the output has. A tag added here also needs a case in
// elf_vxworks_finish_dynamic_entry, or its value stays 0.
bool elf_vxworks_add_dynamic_entries(obk_handle* output, obk_link_info* info) {
  if (obk_section_by_name(output, ".tls_data") != nullptr &&
      (!add_tag(info, kTlsDataStart) || !add_tag(info, kTlsDataSize) ||
       !add_tag(info, kTlsDataAlign)))
    return false;
  if (obk_section_by_name(output, ".tls_vars") != nullptr &&
      (!add_tag(info, kTlsVarsStart) || !add_tag(info, kTlsVarsSize)))
    return false;
  return true;
}

bool elf_vxworks_finish_dynamic_entry(obk_handle* output, elf_internal_dyn* dyn) {
  const char* name;
  switch (dyn->d_tag) {
    case kTlsDataStart:
    case kTlsDataSize:
    case kTlsDataAlign:
      name = ".tls_data";
      break;
    case kTlsVarsStart:
    case kTlsVarsSize:
      name = ".tls_vars";
      break;
    // False tells the caller that the tag is not one of these and has to be handled elsewhere.
    default:
      return false;
  }
  const obk_section* s = obk_section_by_name(output, name);
  // The tag is still one of ours, so the result is true, but d_val is left as it was.
  if (s == nullptr) return true;
  switch (dyn->d_tag) {
    case kTlsDataStart:
    case kTlsVarsStart:
      dyn->d_val = s->vma;
      break;
    case kTlsDataSize:
    case kTlsVarsSize:
      dyn->d_val = s->size;
      break;
    default:
      // The tag holds the alignment in bytes, so a power of 3 becomes 8. Shifting a 32-bit value
      // by 32 or more is undefined, and such powers give 0.
      dyn->d_val = s->alignment_power < 32 ? 1u << s->alignment_power : 0;
      break;
  }
  return true;
}

// Writes the two unloaded records of one PLT entry: one for the GOT address inside the entry, one
// for the PLT address in its GOT slot. The symbol indices are provisional until
// elf_vxworks_finish_plt_relocs runs.
void elf_vxworks_plt_entry_relocs(obk_handle* output, elf_x86_link_table* htab,
                                  uint32_t plt_offset, uint32_t got_slot_address) {
  const uint32_t entry_size = htab->plt.plt_entry_size;
  // An offset below one entry size lies in PLT0, whose records are written at the finish.
  if (entry_size == 0 || plt_offset < entry_size) {
    _obk_assert_report(__FILE__, __LINE__);
    return;
  }
  // Pair k + 1 for the k-th entry after PLT0.
  const uint32_t at = plt_offset / entry_size * 16;
  // With 16-byte entries, plt_offset 32 is entry 2, and its pair starts at byte 32 because two
  // eight-byte records also make 16. The word to patch begins two bytes into the entry.
  const uint32_t entry = out_address(htab->elf.splt) + plt_offset;
  put_record(output, htab->srelplt2, at, entry + 2,
             obk_elf32_r_info(symbol_index(htab->elf.got_symbol), R_386_32));
  // The GOT slot starts out holding an address inside the PLT, so its record is against the PLT
  // symbol.
  put_record(output, htab->srelplt2, at + 8, got_slot_address,
             obk_elf32_r_info(symbol_index(htab->elf.plt_symbol), R_386_32));
}

// Must run after the symbols have their output indices and after the entries' pairs were written,
// because it reads those pairs back.
void elf_vxworks_finish_plt_relocs(obk_handle* output, elf_x86_link_table* htab) {
  obk_section* s = htab->srelplt2;
  const elf_x86_lazy_plt_template* lazy = htab->lazy_plt;
  const uint32_t entry_size = htab->plt.plt_entry_size;
  if (s == nullptr || lazy == nullptr || entry_size == 0) return;
  const uint32_t got = symbol_index(htab->elf.got_symbol);
  const uint32_t plt = symbol_index(htab->elf.plt_symbol);
  const uint32_t plt_address = out_address(htab->elf.splt);
  // PLT0 uses two GOT addresses, so both records of the first pair are against the GOT symbol.
  put_record(output, s, 0, plt_address + lazy->plt0_got1_offset, obk_elf32_r_info(got, R_386_32));
  put_record(output, s, 8, plt_address + lazy->plt0_got2_offset, obk_elf32_r_info(got, R_386_32));
  // The entries' pairs were written before the symbols had their final
  // indices.
  const uint32_t entries = htab->elf.splt->size / entry_size;
  // PLT0 counts as entry 0 and was done above. A 64-byte PLT with 16-byte entries has four, so k
  // runs from 1 to 3 and the pairs at 16, 32 and 48 are renewed.
  for (uint32_t k = 1; k < entries; ++k) {
    const uint32_t at = k * 16;
    // Checks the whole pair before reading, since put_record guards only the writing. A section
    // too short ends the loop with a report.
    if (s->contents == nullptr || uint64_t{at} + 16 > s->size) {
      _obk_assert_report(__FILE__, __LINE__);
      return;
    }
    elf_internal_rela rel;
    // The offset and type are taken from the record already there; only the symbol index changes.
    obk_elf32_swap_rel_in(output, s->contents + at, &rel);
    put_record(output, s, at, rel.r_offset, obk_elf32_r_info(got, rel.r_info & 0xff));
    // The second record of the pair belongs to the GOT slot and gets the PLT symbol's index, in
    // the same order as elf_vxworks_plt_entry_relocs wrote them.
    obk_elf32_swap_rel_in(output, s->contents + at + 8, &rel);
    put_record(output, s, at + 8, rel.r_offset, obk_elf32_r_info(plt, rel.r_info & 0xff));
  }
}
