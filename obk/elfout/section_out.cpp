// The output side of the section headers: the relocation header of a
// written section and its name, and the contents of a written group
// section (the member indices, built from the members' output sections).
#include <cstring>
#include <initializer_list>

#include "obk/elf.h"
#include "obk/link/elf_link.h"
#include "obk/obk_symbols.h"

bool _obk_elf_reloc_section_name_index(obk_handle* abfd, uint32_t* name_index,
                                       const char* section_name, bool use_rela) {
  const char* prefix = use_rela ? ".rela" : ".rel";
  size_t plen = std::strlen(prefix), nlen = std::strlen(section_name);
  if (plen + nlen + 1 > 0xffffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  auto name = static_cast<char*>(obk_pool_alloc(abfd, static_cast<uint32_t>(plen + nlen + 1)));
  if (name == nullptr) return false;
  std::memcpy(name, prefix, plen);
  std::memcpy(name + plen, section_name, nlen + 1);
  elf_output_data* o = elf_tdata(abfd)->o;
  *name_index = _obk_elf_strpool_add(o->strtab_ptr, name, false);
  return *name_index != OBK_STRPOOL_NONE;
}

bool _obk_elf_init_reloc_header(obk_handle* abfd, elf_section_header** slot,
                                const char* section_name, bool use_rela,
                                bool name_later) {
  if (*slot != nullptr) _obk_assert_report(__FILE__, __LINE__);
  auto hdr = static_cast<elf_section_header*>(obk_pool_zalloc(abfd, sizeof(elf_section_header)));
  if (hdr == nullptr) return false;
  *slot = hdr;
  if (name_later)
    hdr->sh_name = OBK_STRPOOL_NONE;
  else if (!_obk_elf_reloc_section_name_index(abfd, &hdr->sh_name, section_name, use_rela))
    return false;
  const elf_class_info* cls = get_elf_backend_data(abfd)->s;
  hdr->sh_type = use_rela ? SHT_RELA : SHT_REL;
  hdr->sh_entsize = use_rela ? cls->sizeof_rela : cls->sizeof_rel;
  hdr->sh_addralign = 1u << cls->log_file_align;
  return true;
}

namespace {

// Puts one member word in front of `*loc`; false (nothing written) when it
// would reach the group's flag word, which a group too small for its
// members would otherwise have overwritten or passed.
bool put_word(obk_handle* abfd, uint8_t* contents, uint8_t** loc, uint32_t value) {
  if (*loc - contents < 8) return false;
  *loc -= 4;
  abfd->target->header_put_32(value, *loc);
  return true;
}

// The output index of the identifying symbol of the input group that a
// copied group section came from, or 0.  A copy lists the input members in
// its output group; the copied symbols are the input's own records.
uint32_t copied_signature_index(obk_handle* abfd, obk_section* sec) {
  obk_section* member = elf_section_data(sec)->next_in_group;
  if (member == nullptr || member->owner == abfd || elf_section_data(member) == nullptr) return 0;
  obk_section* igroup = elf_section_data(member)->sec_group;
  if (igroup == nullptr || igroup->owner == nullptr) return 0;
  obk_handle* in = igroup->owner;
  if (in->target->flavour != obk_target_elf_flavour || elf_tdata(in) == nullptr) return 0;
  elf_file_data* it = elf_tdata(in);
  uint32_t index = elf_section_data(igroup)->this_hdr.sh_info;
  if (index == 0 || index >= it->symtab_hdr.sh_size / sizeof(elf32_external_sym)) return 0;
  elf_raw_symbol raw;
  elf32_external_sym external;
  elf_external_sym_shndx extended;
  if (obk_elf_get_elf_syms(in, &it->symtab_hdr, 1, index, &raw, &external, &extended) == nullptr)
    return 0;
  for (uint32_t i = 0; i < abfd->symcount; ++i) {
    obk_symbol* sym = abfd->outsymbols[i];
    if (sym->owner != in) continue;
    const elf_raw_symbol& e = reinterpret_cast<elf_symbol*>(sym)->internal_elf_sym;
    if (e.st_name == raw.st_name && e.st_value == raw.st_value && e.st_size == raw.st_size &&
        e.st_info == raw.st_info && e.st_other == raw.st_other)
      return sym->udata.i;
  }
  return 0;
}

// The output index of the global key symbol of the input group that an
// output group section (whose first member is an input section) came from.
bool global_key_index(const elf_section_info* esd, uint32_t* index) {
  const obk_section* member = esd->next_in_group;
  const obk_section* igroup = member != nullptr ? elf_section_data(member)->sec_group : nullptr;
  if (igroup == nullptr || igroup->owner == nullptr) return false;
  const elf_file_data* t = elf_tdata(igroup->owner);
  if (t == nullptr || t->sym_hashes == nullptr) return false;
  const uint32_t symndx = elf_section_data(igroup)->this_hdr.sh_info;
  const uint32_t extsymoff = t->has_no_locals_first ? 0 : t->symtab_hdr.sh_info;
  const uint32_t entsize = t->symtab_hdr.sh_entsize;
  const uint32_t count = entsize != 0 ? t->symtab_hdr.sh_size / entsize : 0;
  if (symndx < extsymoff || symndx >= count) return false;
  obk_elf_link_hash_entry* h = t->sym_hashes[symndx - extsymoff];
  if (h == nullptr) return false;
  h = elf_entry_follow(h);
  if (h->out_index < 0) return false;
  *index = static_cast<uint32_t>(h->out_index);
  return true;
}

}  // namespace

void _obk_elf_set_group_contents(obk_handle* abfd, obk_section* sec, void* failed_flag) {
  bool* failed = static_cast<bool*>(failed_flag);
  if ((sec->flags & (OBK_SEC_GROUP | OBK_SEC_LINKER_CREATED)) != OBK_SEC_GROUP || *failed)
    return;
  // A group left without members by a copy is empty and excluded.
  if (sec->size == 0 && (sec->flags & OBK_SEC_EXCLUDE)) return;
  elf_section_info* esd = elf_section_data(sec);
  elf_file_data* t = elf_tdata(abfd);

  if (esd->this_hdr.sh_info == 0) {
    uint32_t symindx = esd->group.id != nullptr ? esd->group.id->udata.i : 0;
    if (symindx == 0) symindx = copied_signature_index(abfd, sec);
    if (symindx == 0) {
      // The group section's own section symbol names the group.
      elf_output_data* o = t->o;
      if (o == nullptr || o->section_syms == nullptr || sec->index >= o->num_section_syms ||
          o->section_syms[sec->index] == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
        *failed = true;
        return;
      }
      symindx = o->section_syms[sec->index]->udata.i;
    }
    esd->this_hdr.sh_info = symindx;
  } else if (esd->this_hdr.sh_info == static_cast<uint32_t>(-2)) {
    // A link left -2 for a global identifying symbol, whose index was not
    // known before the output symbols were numbered: the input group's key
    // symbol names the link entry that holds it now.
    if (!global_key_index(esd, &esd->this_hdr.sh_info)) {
      _obk_assert_report(__FILE__, __LINE__);
      *failed = true;
      return;
    }
  }

  bool gas = true;
  if (sec->contents == nullptr) {
    gas = false;
    sec->contents = static_cast<uint8_t*>(obk_pool_zalloc(abfd, sec->size));
    if (sec->contents == nullptr && sec->size != 0) {
      *failed = true;
      return;
    }
    esd->this_hdr.contents = sec->contents;
  }
  uint8_t* contents = sec->contents;
  uint8_t* loc = contents + sec->size;
  bool full = false;

  obk_section* first = esd->next_in_group;
  for (obk_section* elt = first; elt != nullptr && !full;) {
    obk_section* s = gas ? elt : elt->output_section;
    if (s != nullptr && !obk_is_abs_section(s)) {
      elf_section_info* out = elf_section_data(s);
      const elf_section_info* in = elf_section_data(elt);
      for (bool rela : {false, true}) {
        elf_reloc_header_data* oh = rela ? &out->rela : &out->rel;
        const elf_reloc_header_data* ih = rela ? &in->rela : &in->rel;
        if (oh->hdr == nullptr ||
            !(gas || (ih->hdr != nullptr && (ih->hdr->sh_flags & SHF_GROUP) != 0)))
          continue;
        oh->hdr->sh_flags |= SHF_GROUP;
        if (!put_word(abfd, contents, &loc, static_cast<uint32_t>(oh->idx))) full = true;
      }
      if (!full && !put_word(abfd, contents, &loc, static_cast<uint32_t>(out->this_idx)))
        full = true;
    }
    elt = elf_section_data(elt)->next_in_group;
    if (elt == first) break;
  }

  // The flag word goes first; a group whose size does not fit its members
  // exactly is reported, and nothing is written outside it.
  if (loc - contents != 4 || full) _obk_assert_report(__FILE__, __LINE__);
  if (sec->size >= 4)
    abfd->target->header_put_32((sec->flags & OBK_SEC_LINK_ONCE) ? GRP_COMDAT : 0, contents);
}
