// The final link of one ELF input: its local symbols go to the output
// symbol buffer, each of its linked sections is read, relocated by the back
// end, its relocations rewritten for the output when they are kept, and
// its contents written at its place in the output section (through the
// stabs, merged-section or `.eh_frame` writers for sections of those
// kinds).
#include <algorithm>
#include <cstring>

#include "obk/link/elf_final_link.h"
#include "obk/link/elf_link_sections.h"
#include "obk/obk_symbols.h"

namespace {

constexpr const char* kSource = "obk/link/elf_input_link.cpp";

// The number of local symbols of an input (every symbol when its table
// does not put the locals first), never more than the table holds.
uint32_t local_symbol_count(obk_handle* input, bool* bad) {
  elf_file_data* t = elf_tdata(input);
  const elf_section_header* hdr = &t->symtab_hdr;
  const uint32_t symsize = get_elf_backend_data(input)->s->sizeof_sym;
  const uint32_t all = symsize != 0 ? hdr->sh_size / symsize : 0;
  *bad = t->has_no_locals_first;
  if (*bad) return all;
  return std::min(hdr->sh_info, all);
}

bool name_starts(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool ignores_discarded_relocs(const obk_elf_backend_data* bed, obk_section* s) {
  switch (s->sec_info_type) {
    case OBK_SEC_INFO_STABS:
    case OBK_SEC_INFO_EH_FRAME:
    case OBK_SEC_INFO_EH_FRAME_ENTRY:
      return true;
    default:
      return bed->elf_backend_ignore_discarded_relocs != nullptr &&
             bed->elf_backend_ignore_discarded_relocs(s);
  }
}

// Writes a local symbol of the input that was not written before (a kept
// relocation or a group needs it); its index, or -1 on failure.
int32_t write_local_now(elf_final_link_state* flinfo, obk_handle* input, elf_raw_symbol sym,
                        obk_section* sec, obk_section* input_section, bool adjust_value) {
  obk_handle* output = flinfo->output;
  const char* name =
      obk_elf_string_from_section(input, elf_tdata(input)->symtab_hdr.sh_link, sym.st_name);
  if (name == nullptr || sec == nullptr || sec->output_section == nullptr) return -1;
  obk_section* osec = sec->output_section;
  sym.st_shndx = static_cast<int32_t>(_obk_elf_index_of_section(output, osec));
  if (sym.st_shndx == SHN_BAD_INTERNAL) return -1;
  if (adjust_value) {
    sym.st_value += sec->output_offset;
    if (!obk_link_relocatable(flinfo->info)) {
      sym.st_value += osec->vma;
      if (elf_st_type(sym.st_info) == STT_TLS) {
        obk_elf_link_hash_table* htab = obk_elf_link_table(flinfo->info);
        if (htab != nullptr && htab->tls_section != nullptr)
          sym.st_value -= htab->tls_section->vma;
        else
          sym.st_info = elf_st_info(elf_st_bind(sym.st_info), STT_NOTYPE);
      }
    }
  } else {
    sym.st_value += input_section->output_offset;
  }
  const uint32_t index = output->symcount;
  const int ret = _obk_elf_buffer_output_symbol(flinfo, name, &sym, input_section, nullptr);
  if (ret == 0) return -1;
  if (ret != 1) _obk_abort_internal(kSource, __LINE__, "elf_link_input_obk");
  return static_cast<int32_t>(index);
}

// The local symbols of one input into the output symbol buffer.
bool write_local_symbols(elf_final_link_state* flinfo, obk_handle* input,
                         elf_raw_symbol* isymbuf, uint32_t locsymcount, bool bad) {
  obk_handle* output = flinfo->output;
  obk_link_info* info = flinfo->info;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  elf_section_header* symtab_hdr = &elf_tdata(input)->symtab_hdr;
  const bool relocatable = obk_link_relocatable(info);
  bool have_file_sym = false;
  for (uint32_t i = 0; i < locsymcount; ++i) {
    elf_raw_symbol* isym = &isymbuf[i];
    flinfo->indices[i] = -1;
    flinfo->sections[i] = nullptr;
    if (bad && elf_st_bind(isym->st_info) != STB_LOCAL) continue;
    obk_section* isec;
    if (isym->st_shndx == SHN_UNDEF) {
      isec = obk_und_section();
    } else if (isym->st_shndx == SHN_ABS_INTERNAL) {
      isec = obk_abs_section();
    } else if (isym->st_shndx == SHN_COMMON_INTERNAL) {
      isec = obk_com_section();
    } else {
      isec = isym->st_shndx > 0
                 ? obk_section_from_elf_index(input, static_cast<unsigned>(isym->st_shndx))
                 : nullptr;
      if (isec == nullptr) continue;
      if (isec->sec_info_type == OBK_SEC_INFO_MERGE && elf_st_type(isym->st_info) != STT_SECTION)
        isym->st_value = _obk_merged_section_offset(output, &isec, elf_section_data(isec)->sec_info,
                                                    isym->st_value);
    }
    flinfo->sections[i] = isec;
    if (obk_is_und_section(isec) || elf_st_type(isym->st_info) == STT_SECTION) continue;
    if (info->strip == OBK_STRIP_ALL || info->discard == OBK_DISCARD_ALL) continue;
    if (isym->st_shndx > 0 && isym->st_shndx < static_cast<int32_t>(SHN_LORESERVE) &&
        obk_section_removed_from_list(output, isec->output_section))
      continue;
    const char* name = obk_elf_string_from_section(input, symtab_hdr->sh_link, isym->st_name);
    if (name == nullptr) return false;
    if (info->strip == OBK_STRIP_SOME &&
        (info->keep_hash == nullptr ||
         obk_hash_lookup(info->keep_hash, name, false, false) == nullptr))
      continue;
    if ((info->discard == OBK_DISCARD_L ||
         (info->discard == OBK_DISCARD_SEC_MERGE && (isec->flags & OBK_SEC_MERGE) != 0 &&
          !relocatable)) &&
        input->target->is_local_label_name(input, name))
      continue;
    if (elf_st_type(isym->st_info) == STT_FILE) {
      if (input->lto_output) continue;
      have_file_sym = true;
      ++flinfo->filesym_count;
    }
    if (!have_file_sym) {
      // Without a FILE symbol of its own, the input's locals would be taken
      // for those of the input before it.
      elf_raw_symbol fsym{};
      fsym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
      fsym.st_shndx = SHN_ABS_INTERNAL;
      if (_obk_elf_buffer_output_symbol(flinfo, input->lto_output ? nullptr : input->filename,
                                        &fsym, obk_abs_section(), nullptr) == 0)
        return false;
      have_file_sym = true;
      ++flinfo->filesym_count;
    }
    elf_raw_symbol osym = *isym;
    obk_section* osec = isec->output_section;
    osym.st_shndx = static_cast<int32_t>(_obk_elf_index_of_section(output, osec));
    if (osym.st_shndx == SHN_BAD_INTERNAL) return false;
    osym.st_value += isec->output_offset;
    if (!relocatable) {
      osym.st_value += osec->vma;
      if (elf_st_type(osym.st_info) == STT_TLS) {
        if (htab != nullptr && htab->tls_section != nullptr)
          osym.st_value -= htab->tls_section->vma;
        else
          osym.st_info = elf_st_info(elf_st_bind(osym.st_info), STT_NOTYPE);
      }
    }
    const uint32_t index = output->symcount;
    const int ret = _obk_elf_buffer_output_symbol(flinfo, name, &osym, isec, nullptr);
    if (ret == 0) return false;
    if (ret == 1) flinfo->indices[i] = static_cast<int32_t>(index);
  }
  return true;
}

// Makes a symbol absolute with the value of its expression.
void set_symbol_value(obk_handle* input, elf_final_link_state* flinfo, elf_raw_symbol* isymbuf,
                      uint32_t locsymcount, uint32_t extsymoff, uint32_t index, uint32_t value) {
  if (index < locsymcount) {
    elf_raw_symbol* sym = &isymbuf[index];
    if (elf_st_bind(sym->st_info) == STB_LOCAL) {
      sym->st_shndx = SHN_ABS_INTERNAL;
      sym->st_value = value;
      flinfo->sections[index] = obk_abs_section();
      return;
    }
    OBK_ASSERT(elf_tdata(input)->has_no_locals_first);
  }
  obk_elf_link_hash_entry** hashes = elf_tdata(input)->sym_hashes;
  if (hashes == nullptr || index < extsymoff) return;
  obk_elf_link_hash_entry* h = hashes[index - extsymoff];
  if (h == nullptr) return;
  h = elf_entry_follow(h);
  h->root.type = obk_link_hash_defined;
  h->root.u.def.value = value;
  h->root.u.def.section = obk_abs_section();
}

// The records of one section rewritten for the output and handed to the
// back end's emit hook.
bool emit_section_relocs(elf_final_link_state* flinfo, obk_handle* input, obk_section* o,
                         elf_internal_rela* internal_relocs, elf_raw_symbol* isymbuf,
                         uint32_t locsymcount, uint32_t extsymoff, bool bad) {
  obk_handle* output = flinfo->output;
  obk_link_info* info = flinfo->info;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  const bool relocatable = obk_link_relocatable(info);
  elf_section_info* esdi = elf_section_data(o);
  elf_section_info* esdo = elf_section_data(o->output_section);
  const unsigned per = bed->s->int_rels_per_ext_rel;
  elf_section_header* symtab_hdr = &elf_tdata(input)->symtab_hdr;
  obk_elf_link_hash_entry** sym_hashes = elf_tdata(input)->sym_hashes;

  auto entries = [](const elf_section_header* hdr) -> uint32_t {
    return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
  };
  auto capacity = [&](const elf_reloc_header_data& d) -> uint32_t { return entries(d.hdr); };

  elf_internal_rela* irela = internal_relocs;
  elf_internal_rela* irelaend = irela + o->reloc_count;
  elf_internal_rela* irelamid = irela + uint64_t{entries(esdi->rel.hdr)} * per;
  // The hash slots of this input's records in the output section's arrays.
  elf_reloc_header_data* slots = &esdo->rel;
  uint32_t slot = esdo->rel.count;
  obk_elf_link_hash_entry** rel_hash_list =
      esdo->rel.hashes != nullptr ? esdo->rel.hashes + slot : nullptr;
  obk_elf_link_hash_entry** rela_hash_list = nullptr;
  bool rela_normal = false;
  uint32_t last_offset = o->output_offset;
  if (!relocatable) last_offset += o->output_section->vma;

  auto set_slot = [&](obk_elf_link_hash_entry* value) {
    if (slots->hashes == nullptr || slot >= capacity(*slots)) {
      if (value != nullptr) _obk_assert_report(kSource, __LINE__);
      return;
    }
    slots->hashes[slot] = value;
  };

  unsigned next_erel = 0;
  for (; irela < irelaend; ++irela, ++next_erel) {
    if (next_erel == per) {
      ++slot;
      next_erel = 0;
    }
    if (irela == irelamid) {
      slots = &esdo->rela;
      slot = esdo->rela.count;
      rela_hash_list = esdo->rela.hashes != nullptr ? esdo->rela.hashes + slot : nullptr;
      rela_normal = (bed->flags & ELF_BED_RELA_NORMAL) != 0;
    }
    const uint32_t mapped = _obk_elf_output_offset_in_section(output, info, o, irela->r_offset);
    if (mapped >= 0xfffffffeu) {
      // Data that was deleted: a none relocation where the last one was,
      // so that the records stay in offset order.
      *irela = elf_internal_rela{last_offset, 0, 0};
      set_slot(nullptr);
      continue;
    }
    irela->r_offset = mapped + o->output_offset;
    if (!relocatable) irela->r_offset += o->output_section->vma;
    last_offset = irela->r_offset;
    uint32_t r_symndx = irela->r_info >> 8;
    if (r_symndx == 0) {
      set_slot(nullptr);
      continue;
    }
    if (r_symndx >= locsymcount || (bad && flinfo->sections[r_symndx] == nullptr)) {
      obk_elf_link_hash_entry* rh =
          sym_hashes != nullptr && r_symndx >= extsymoff ? sym_hashes[r_symndx - extsymoff]
                                                         : nullptr;
      if (rh == nullptr) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      rh = elf_entry_follow(rh);
      OBK_ASSERT(rh->out_index < 0);
      rh->out_index = -2;
      set_slot(rh);
      continue;
    }
    set_slot(nullptr);
    elf_raw_symbol sym = isymbuf[r_symndx];
    obk_section* sec = flinfo->sections[r_symndx];
    if (sec != nullptr && elf_st_type(sym.st_info) == STT_SECTION) {
      r_symndx = 0;
      if (!obk_is_abs_section(sec)) {
        if (sec->owner == nullptr) {
          obk_set_error(OBK_ERR_BAD_VALUE);
          return false;
        }
        obk_section* osec = sec->output_section;
        if (osec != nullptr && obk_is_abs_section(osec) && sec->kept_section != nullptr &&
            sec->kept_section->output_section != nullptr) {
          osec = sec->kept_section->output_section;
          irela->r_addend -= static_cast<int32_t>(osec->vma);
        }
        if (osec != nullptr && !obk_is_abs_section(osec)) {
          r_symndx = static_cast<uint32_t>(osec->target_index);
          if (r_symndx == 0) {
            irela->r_addend += static_cast<int32_t>(osec->vma);
            osec = _obk_nearby_output_section(output, osec, osec->vma);
            irela->r_addend -= static_cast<int32_t>(osec->vma);
            r_symndx = static_cast<uint32_t>(osec->target_index);
          }
        }
      }
      if (rela_normal) irela->r_addend += static_cast<int32_t>(sec->output_offset);
    } else {
      if (sec == nullptr) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      if (flinfo->indices[r_symndx] == -1) {
        if (info->strip == OBK_STRIP_ALL) {
          // A kept relocation needs its symbol: -r -s cannot be done.
          obk_set_error(OBK_ERR_INVALID_OP);
          return false;
        }
        const int32_t index = write_local_now(flinfo, input, sym, sec, sec, true);
        if (index < 0) return false;
        flinfo->indices[r_symndx] = index;
      }
      r_symndx = static_cast<uint32_t>(flinfo->indices[r_symndx]);
    }
    irela->r_info = (r_symndx << 8) | (irela->r_info & 0xff);
  }
  (void)symtab_hdr;

  obk_elf_link_hash_entry** no_slots = nullptr;
  auto emit = [&](elf_section_header* hdr, elf_internal_rela* records,
                  obk_elf_link_hash_entry** hashes) {
    if (bed->elf_backend_emit_relocs != nullptr)
      return bed->elf_backend_emit_relocs(output, o, hdr, records, hashes);
    return _obk_elf_link_write_relocs(output, o, hdr, records, hashes);
  };
  elf_internal_rela* records = internal_relocs;
  if (esdi->rel.hdr != nullptr && esdi->rel.hdr->sh_size != 0) {
    if (!emit(esdi->rel.hdr, records, rel_hash_list != nullptr ? rel_hash_list : no_slots))
      return false;
    records += uint64_t{entries(esdi->rel.hdr)} * per;
  }
  if (esdi->rela.hdr != nullptr && esdi->rela.hdr->sh_size != 0 &&
      !emit(esdi->rela.hdr, records, rela_hash_list))
    return false;
  return true;
}

// The contents of one section at its place in the output.
bool write_section_contents(elf_final_link_state* flinfo, obk_section* o, uint8_t* contents) {
  obk_handle* output = flinfo->output;
  obk_link_info* info = flinfo->info;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  if (bed->elf_backend_write_section != nullptr &&
      bed->elf_backend_write_section(output, info, o, contents))
    return true;
  switch (o->sec_info_type) {
    case OBK_SEC_INFO_STABS: {
      obk_elf_link_hash_table* htab = obk_elf_link_table(info);
      return htab != nullptr && _obk_stabs_write_section(output, &htab->stabs, o,
                                                        &elf_section_data(o)->sec_info, contents);
    }
    case OBK_SEC_INFO_MERGE:
      return _obk_write_merged_section(output, o, elf_section_data(o)->sec_info);
    case OBK_SEC_INFO_EH_FRAME:
      return _obk_elf_eh_frame_write(output, info, o, contents);
    case OBK_SEC_INFO_EH_FRAME_ENTRY:
      return _obk_elf_eh_frame_entry_write(output, info, o, contents);
    default:
      break;
  }
  if ((o->flags & OBK_SEC_EXCLUDE) != 0) return true;
  const uint32_t address_size = bed->s->arch_size / 8;
  int64_t offset = int64_t{o->output_offset} * obk_arch_octets_per_unit(output);
  uint32_t todo = o->size;
  if ((o->flags & OBK_SEC_ELF_REVERSE_COPY) != 0 && o->size > address_size) {
    while (todo >= address_size) {
      todo -= address_size;
      if (!obk_section_set_contents(output, o->output_section, contents + todo, offset,
                                    address_size))
        return false;
      if (todo == 0) break;
      offset += address_size;
    }
    return true;
  }
  return obk_section_set_contents(output, o->output_section, contents, offset, todo);
}

}  // namespace

// ---------------------------------------------------------------------------
// One input

// The loop over an input's relocations reads each global symbol's entry,
// the section that defines it and that section's file, which lie all over
// memory and each depend on the one before.  They are asked for a block of
// records at a time, one link of the chain per sweep, so that the misses
// of a sweep overlap.  Nothing here is relied on: it only warms the cache.
constexpr ptrdiff_t kWarmBlock = 32;
void warm_definitions(obk_elf_link_hash_entry* const* sym_hashes, uint32_t first_global,
                      uint32_t symbol_count, const elf_internal_rela* rel,
                      const elf_internal_rela* end) {
  if (sym_hashes == nullptr) return;
  if (end - rel > kWarmBlock) end = rel + kWarmBlock;
  auto entry_of = [&](const elf_internal_rela* r) -> const obk_elf_link_hash_entry* {
    const uint32_t symndx = r->r_info >> 8;
    if (symndx < first_global || symndx >= symbol_count) return nullptr;
    return sym_hashes[symndx - first_global];
  };
  auto section_of = [&](const elf_internal_rela* r) -> const obk_section* {
    const obk_elf_link_hash_entry* h = entry_of(r);
    return h != nullptr && elf_entry_is_defined(h) ? h->root.u.def.section : nullptr;
  };
  for (const elf_internal_rela* r = rel; r < end; ++r)
    if (const obk_elf_link_hash_entry* h = entry_of(r)) __builtin_prefetch(h);
  for (const elf_internal_rela* r = rel; r < end; ++r) {
    if (const obk_section* sec = section_of(r)) {
      __builtin_prefetch(&sec->flags);
      __builtin_prefetch(&sec->output_section);
      __builtin_prefetch(&sec->owner);
    }
  }
  // The flag word of a file follows its id.
  for (const elf_internal_rela* r = rel; r < end; ++r)
    if (const obk_section* sec = section_of(r); sec != nullptr && sec->owner != nullptr)
      __builtin_prefetch(&sec->owner->id);
}

// ---------------------------------------------------------------------------
// The relocation prepass: before the back end relocates a section, each of
// its relocations is looked at once for what is settled before relocating:
// the symbol it names, the value of a self-describing relocation's
// expression, and a reference into a discarded section.

namespace {

// .ctors and .dtors sections that go into .init_array and .fini_array are
// written with their words in reverse order, which needs a relocation for
// every word.  False, reported, when the relocations do not match the size.
bool mark_reversed_constructors(obk_handle* input, obk_section* o,
                                const obk_elf_backend_data* bed, uint32_t address_size) {
  if (o->size > address_size && o->output_section != nullptr &&
      ((name_starts(o->name, ".ctors") &&
        std::strcmp(o->output_section->name, ".init_array") == 0) ||
       (name_starts(o->name, ".dtors") &&
        std::strcmp(o->output_section->name, ".fini_array") == 0)) &&
      (o->name[6] == '\0' || o->name[6] == '.')) {
    if (uint64_t{o->size} * bed->s->int_rels_per_ext_rel !=
        uint64_t{o->reloc_count} * address_size) {
      _obk_error_report("error: %pB: size of section %pA is not multiple of address size",
                        input, o);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    o->flags |= OBK_SEC_ELF_REVERSE_COPY;
  }
  return true;
}

// What becomes of the section's relocations against discarded sections
// (ELF_DISCARD_* bits), or -1 when they are left as they are.
int discarded_reloc_policy(const obk_elf_backend_data* bed, obk_section* o) {
  int policy = -1;
  if (!ignores_discarded_relocs(bed, o))
    policy = static_cast<int>(bed->action_discarded != nullptr
                                  ? bed->action_discarded(o)
                                  : obk_elf_discarded_reloc_policy(o));
  return policy;
}

// The section whose relocations the prepass walks, and what it reads of its
// input's symbols.
struct reloc_prepass {
  elf_final_link_state* flinfo;
  obk_handle* input;
  obk_section* o;
  elf_section_header* symtab_hdr;
  elf_raw_symbol* isymbuf;
  obk_elf_link_hash_entry** sym_hashes;
  uint32_t locsymcount;
  uint32_t extsymoff;
  bool bad;
  bool relocatable;
  int policy;  // discarded_reloc_policy
};

// The symbol a relocation names: where the section that defines it is kept
// (null for a global without a definition), its name and its type.
struct reloc_symbol {
  obk_section** ps;
  const char* sym_name;
  unsigned s_type;
};

// The symbol of a relocation against a global: its link entry, followed to
// what it stands for.  False, reported, when the input has no entry there.
bool global_reloc_symbol(const reloc_prepass& p, const elf_internal_rela* rel,
                         uint32_t r_symndx, reloc_symbol* s) {
  obk_elf_link_hash_entry* h = p.sym_hashes != nullptr && r_symndx >= p.extsymoff
                                   ? p.sym_hashes[r_symndx - p.extsymoff]
                                   : nullptr;
  if (h == nullptr) {
    _obk_error_report("error: %pB contains a reloc (%#llx) for section %pA that "
                      "references a non-existent global symbol",
                      p.input, static_cast<unsigned long long>(rel->r_info), p.o);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  h = elf_entry_follow(h);
  s->s_type = h->type;
  if (elf_entry_is_defined(h) &&
      (h->root.u.def.section->flags & OBK_SEC_LINKER_CREATED) == 0 &&
      h->root.u.def.section->owner != nullptr &&
      (h->root.u.def.section->owner->file_flags & OBK_FILE_PLUGIN) != 0 &&
      h->root.ref_regular) {
    // A definition the plug-in claims, referenced by a real object:
    // it must come from the plug-in's output, not its placeholder.
    obk_handle* owner = h->root.u.def.section->owner;
    h->root.type = obk_link_hash_undefined;
    h->root.u.undef.abfd = owner;
  }
  if (elf_entry_is_defined(h)) s->ps = &h->root.u.def.section;
  s->sym_name = h->root.root.string;
  return true;
}

// The symbol of a relocation against a local symbol of the input.
void local_reloc_symbol(const reloc_prepass& p, uint32_t r_symndx, reloc_symbol* s) {
  elf_raw_symbol* sym = &p.isymbuf[r_symndx];
  s->s_type = elf_st_type(sym->st_info);
  s->ps = &p.flinfo->sections[r_symndx];
  s->sym_name = obk_elf_sym_name(p.input, p.symtab_hdr, sym, *s->ps);
  if (s->sym_name == nullptr) s->sym_name = "";
}

// A self-describing relocation: its symbol becomes absolute with the value
// of the expression its name spells out.  False when that cannot be
// evaluated.
bool settle_complex_reloc(const reloc_prepass& p, const elf_internal_rela* rel,
                          uint32_t r_symndx, const reloc_symbol& s) {
  if (r_symndx < p.locsymcount && !p.bad &&
      elf_st_bind(p.isymbuf[r_symndx].st_info) != STB_LOCAL) {
    // A table with its locals first holds no other binding below
    // the local count: the symbol has neither a local slot nor an
    // entry to take the value.
    _obk_error_report("%pB(%pA+%#llx): non-local symbol `%s' (index %u) lies among the "
                      "local symbols",
                      p.input, p.o, static_cast<unsigned long long>(rel->r_offset), s.sym_name,
                      r_symndx);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  uint32_t value = 0;
  const uint32_t dot = rel->r_offset + p.o->output_offset +
                       (p.o->output_section != nullptr ? p.o->output_section->vma : 0);
  const char* text = s.sym_name;
  if (!_obk_elf_eval_complex_symbol(&value, &text, p.input, p.flinfo, dot, p.isymbuf,
                                    p.locsymcount, s.s_type == STT_SRELC))
    return false;
  set_symbol_value(p.input, p.flinfo, p.isymbuf, p.locsymcount, p.extsymoff, r_symndx, value);
  return true;
}

// A relocation against a symbol of a discarded section is complained of,
// and made to refer to the kept copy of that section, as the policy says.
void redirect_discarded_reloc(const reloc_prepass& p, const reloc_symbol& s) {
  obk_section* sec = *s.ps;
  if (sec != nullptr && obk_elf_section_discarded(sec)) {
    obk_link_info* info = p.flinfo->info;
    if ((p.policy & ELF_DISCARD_COMPLAIN) != 0)
      info->callbacks->message(info,
                               "%X`%s' referenced in section `%pA' of %pB: defined in "
                               "discarded section `%pA' of %pB\n",
                               s.sym_name, p.o, p.input, sec, sec->owner);
    if ((p.policy & ELF_DISCARD_PRETEND) != 0) {
      obk_section* kept = _obk_elf_kept_section_of(sec, info);
      if (kept != nullptr) *s.ps = kept;
    }
  }
}

// The prepass over the section's relocations, in their order.
bool prepass_relocations(const reloc_prepass& p, const obk_elf_backend_data* bed,
                         elf_internal_rela* internal_relocs) {
  elf_internal_rela* relend = internal_relocs + p.o->reloc_count;
  const uint32_t symbol_count = p.symtab_hdr->sh_size / bed->s->sizeof_sym;
  const uint32_t first_global = std::max(p.locsymcount, p.extsymoff);
  for (elf_internal_rela* rel = internal_relocs; rel < relend; ++rel) {
    if ((rel - internal_relocs) % kWarmBlock == 0)
      warm_definitions(p.sym_hashes, first_global, symbol_count, rel, relend);
    const uint32_t r_symndx = rel->r_info >> 8;
    if (r_symndx == 0) continue;
    reloc_symbol s{nullptr, nullptr, 0};
    if (r_symndx >= p.locsymcount || (p.bad && p.flinfo->sections[r_symndx] == nullptr)) {
      if (!global_reloc_symbol(p, rel, r_symndx, &s)) return false;
    } else {
      local_reloc_symbol(p, r_symndx, &s);
    }
    if ((s.s_type == STT_RELC || s.s_type == STT_SRELC) && !p.relocatable) {
      if (!settle_complex_reloc(p, rel, r_symndx, s)) return false;
      continue;
    }
    if (p.policy != -1 && s.ps != nullptr) redirect_discarded_reloc(p, s);
  }
  return true;
}

}  // namespace

bool elf_link_input_obk(elf_final_link_state* flinfo, obk_handle* input) {
  if ((input->file_flags & OBK_FILE_DYNAMIC) != 0) return true;
  obk_handle* output = flinfo->output;
  obk_link_info* info = flinfo->info;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  const bool relocatable = obk_link_relocatable(info);
  const bool emit_relocs = relocatable || info->emitrelocations;
  elf_file_data* t = elf_tdata(input);
  elf_section_header* symtab_hdr = &t->symtab_hdr;
  bool bad = false;
  const uint32_t locsymcount = local_symbol_count(input, &bad);
  const uint32_t extsymoff = bad ? 0 : locsymcount;
  obk_elf_link_hash_entry** sym_hashes = t->sym_hashes;

  elf_raw_symbol* isymbuf = reinterpret_cast<elf_raw_symbol*>(symtab_hdr->contents);
  if (isymbuf == nullptr && locsymcount != 0) {
    isymbuf = obk_elf_get_elf_syms(input, symtab_hdr, locsymcount, 0, flinfo->internal_syms,
                                   flinfo->external_syms, flinfo->locsym_shndx);
    if (isymbuf == nullptr) return false;
  }
  if (!write_local_symbols(flinfo, input, isymbuf, locsymcount, bad)) return false;

  const uint32_t address_size = bed->s->arch_size / 8;
  for (obk_section* o = input->sections; o != nullptr; o = o->next) {
    if (!o->linker_mark) continue;

    if (!info->resolve_section_groups &&
        (o->flags & (OBK_SEC_LINKER_CREATED | OBK_SEC_GROUP)) == OBK_SEC_GROUP) {
      // The key symbol of a group kept in a relocatable output.
      OBK_ASSERT(relocatable);
      obk_section* osec = o->output_section;
      const uint32_t symndx = elf_section_data(o)->this_hdr.sh_info;
      if (osec != nullptr && !obk_is_abs_section(osec)) {
        elf_section_header* ohdr = &elf_section_data(osec)->this_hdr;
        if (symndx >= locsymcount || (bad && elf_st_bind(isymbuf[symndx].st_info) != STB_LOCAL)) {
          obk_elf_link_hash_entry* h =
              sym_hashes != nullptr && symndx >= extsymoff &&
                      symndx - extsymoff < symtab_hdr->sh_size / bed->s->sizeof_sym
                  ? sym_hashes[symndx - extsymoff]
                  : nullptr;
          if (h != nullptr) {
            h = elf_entry_follow(h);
            h->out_index = -2;
          }
          ohdr->sh_info = static_cast<uint32_t>(-2);
        } else if (elf_st_type(isymbuf[symndx].st_info) == STT_SECTION) {
          obk_section* sec = flinfo->sections[symndx];
          ohdr->sh_info = sec != nullptr && sec->output_section != nullptr
                              ? static_cast<uint32_t>(sec->output_section->target_index)
                              : 0;
        } else {
          if (flinfo->indices[symndx] == -1) {
            obk_section* sec = flinfo->sections[symndx];
            const int32_t index = write_local_now(flinfo, input, isymbuf[symndx], sec, o, false);
            if (index < 0) {
              if (obk_current_error() == OBK_ERR_NONE) obk_set_error(OBK_ERR_BAD_VALUE);
              return false;
            }
            flinfo->indices[symndx] = index;
          }
          ohdr->sh_info = static_cast<uint32_t>(flinfo->indices[symndx]);
        }
      }
    }

    if ((o->flags & OBK_SEC_HAS_CONTENTS) == 0 ||
        (o->size == 0 && (o->flags & OBK_SEC_RELOC) == 0) ||
        (o->flags & OBK_SEC_LINKER_CREATED) != 0)
      continue;

    uint8_t* contents = elf_section_data(o)->this_hdr.contents;
    if (contents == nullptr) {
      contents = flinfo->contents;
      if (!obk_get_full_section_contents(input, o, &contents)) return false;
      if (contents == nullptr && o->size != 0) return false;
    }
    // Read at the size it had; the scratch buffer has room for what it
    // grew to.
    if (contents != nullptr) contents = _obk_elf_grown_contents(o, contents, flinfo->contents);

    if ((o->flags & OBK_SEC_RELOC) != 0 && o->reloc_count != 0) {
      elf_internal_rela* internal_relocs = _obk_elf_link_load_relocs(
          input, o, flinfo->external_relocs, flinfo->internal_relocs, false);
      if (internal_relocs == nullptr) return false;

      if (!mark_reversed_constructors(input, o, bed, address_size)) return false;
      const reloc_prepass prepass{flinfo, input, o, symtab_hdr, isymbuf, sym_hashes,
                                  locsymcount, extsymoff, bad, relocatable,
                                  discarded_reloc_policy(bed, o)};
      if (!prepass_relocations(prepass, bed, internal_relocs)) return false;

      if (bed->elf_backend_relocate_section == nullptr ||
          !bed->elf_backend_relocate_section(output, info, input, o, contents, internal_relocs,
                                             isymbuf, flinfo->sections))
        return false;

      if (emit_relocs &&
          !emit_section_relocs(flinfo, input, o, internal_relocs, isymbuf, locsymcount,
                               extsymoff, bad))
        return false;
    }

    if (!write_section_contents(flinfo, o, contents)) return false;
  }
  return true;
}
