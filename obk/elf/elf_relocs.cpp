// ELF relocation sections: the entries of a section's REL and RELA headers
// read into relocation entries, the dynamic relocations, the synthetic
// "@plt" symbols of executables, the generic ELF relocation handler, and the
// adjustment of a relocation whose symbol belongs to a foreign format.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/elf.h"
#include "obk/elf/elf_read.h"
#include "obk/obk_symbols.h"

namespace {

// Turns the relocation records of a file into obk_reloc_entry arrays that hang on their section as
// s->relocation. A caller asks a bound function for the byte size of a pointer array, then a read
// function fills that array with pointers into the section's own table and ends it with null. Both
// read functions, and the "@plt" symbol maker, reach the records through the backend's
// slurp_reloc_table. Symbols must be read first, because h->symcount and h->dynsymcount limit the
// symbol indices that are accepted.
constexpr const char* kSource = "obk/elf-relocs";
// Keeps count times pointer size inside a positive int32_t: with 8-byte pointers the limit is
// 0x0fffffff.
constexpr uint32_t kMaxPointers = 0x7fffffffu / sizeof(obk_reloc_entry*);

// Zero for an absent header or a zero entry size, which would otherwise be a division by zero. A
// partial record at the end is dropped: 100 bytes of 12-byte records count as 8.
uint32_t entries_of(const elf_section_header* hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
}

// Reads the count entries of one relocation header into entries.
bool read_header_entries(obk_handle* h, obk_section* s, elf_section_header* hdr, uint32_t count,
                         obk_reloc_entry* entries, obk_symbol** symbols, bool dynamic) {
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  if (hdr->sh_entsize != bed->s->sizeof_rel && hdr->sh_entsize != bed->s->sizeof_rela) {
    // A record of another size would be converted past its end.
    _obk_assert_report(kSource, __LINE__);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  if (!elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  std::vector<uint8_t> raw(hdr->sh_size);
  if (!elf_read::read_at(h, hdr->sh_offset, raw.data(), raw.size())) return false;

  // The entry size alone decides between REL and RELA, so the dynamic path can pass either kind
  // through its single header.
  const bool rela = hdr->sh_entsize == bed->s->sizeof_rela;
  // Neither count includes the null symbol at index 0, so the valid indices run from 1 to symcount
  // inclusive.
  const uint32_t symcount = dynamic ? h->dynsymcount : h->symcount;
  const bool exec_or_dyn = (h->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0;
  obk_symbol** abs_slot = obk_abs_section()->symbol_ptr_ptr;
  // A backend may supply just one of the two converters; the one matching the record kind is
  // preferred and the other stands in for it.
  auto to_howto = rela ? (bed->elf_info_to_howto != nullptr ? bed->elf_info_to_howto
                                                             : bed->elf_info_to_howto_rel)
                       : (bed->elf_info_to_howto_rel != nullptr ? bed->elf_info_to_howto_rel
                                                                : bed->elf_info_to_howto);
  if (to_howto == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }

  for (uint32_t i = 0; i < count && uint64_t{i + 1} * hdr->sh_entsize <= raw.size(); ++i) {
    const uint8_t* rec = raw.data() + uint64_t{i} * hdr->sh_entsize;
    elf_internal_rela r;
    if (rela)
      bed->s->swap_reloca_in(h, rec, &r);
    else
      bed->s->swap_reloc_in(h, rec, &r);
    obk_reloc_entry* e = &entries[i];
    e->address = r.r_offset;
    // Static relocations of a linked file hold virtual addresses, while entries are relative to
    // their section: 0x8049010 in a section at 0x8049000 becomes 0x10. Dynamic relocations keep
    // the full address, since s is then the relocation section and not the place being patched.
    if (exec_or_dyn && !dynamic) e->address -= s->vma;
    const uint32_t index = obk_elf32_r_sym(r.r_info);
    // Index 0 means no symbol; the absolute section's symbol is used so that sym_ptr_ptr can still
    // be followed.
    if (index == 0) {
      e->sym_ptr_ptr = abs_slot;
    } else if (index > symcount || symbols == nullptr) {
      // A bad index does not stop the reading: it is reported, the error is set, and the entry
      // falls back to the absolute symbol.
      _obk_error_report("%pB(%pA): relocation %d has invalid symbol index %ld", h, s,
                        static_cast<int>(i), static_cast<long>(index));
      obk_set_error(OBK_ERR_BAD_VALUE);
      e->sym_ptr_ptr = abs_slot;
    } else {
      // File index 1 is symbols[0]. The entry keeps the address of the caller's slot, not the
      // symbol itself, so the symbols array must live as long as the relocation table.
      e->sym_ptr_ptr = symbols + (index - 1);
    }
    e->addend = static_cast<uint32_t>(r.r_addend);
    // An entry without a howto cannot be applied, so one unknown relocation type rejects the whole
    // table.
    if (!to_howto(h, e, &r) || e->howto == nullptr) return false;
  }
  return true;
}

}  // namespace

bool _obk_elf_read_reloc_table(obk_handle* h, obk_section* s, obk_symbol** symbols,
                               bool dynamic) {
  // The table is read once for each section. Later calls return it as it stands, even when they
  // pass another symbols array.
  if (s->relocation != nullptr) return true;
  elf_section_info* esd = elf_section_data(s);
  elf_section_header* rel_hdr;
  elf_section_header* rela_hdr;
  uint32_t rel_count, rela_count;
  if (!dynamic) {
    // Having no relocations is a success that leaves s->relocation null, which is why the callers
    // test it before they index.
    if ((s->flags & OBK_SEC_RELOC) == 0 || s->reloc_count == 0) return true;
    rel_hdr = esd->rel.hdr;
    rela_hdr = esd->rela.hdr;
    rel_count = entries_of(rel_hdr);
    rela_count = entries_of(rela_hdr);
    // Callers index the table up to s->reloc_count, so the headers must add up to exactly that: 3
    // REL and 2 RELA records need a count of 5. The sum is made in 64 bits so that it cannot wrap
    // into a match.
    if (uint64_t{rel_count} + rela_count != s->reloc_count) {
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    if (rel_hdr != nullptr && rel_hdr->sh_offset != s->rel_filepos)
      _obk_assert_report(kSource, __LINE__);
  } else {
    if (s->size == 0) return true;
    // A dynamic relocation section describes itself. Its own header takes the REL place even when
    // it holds RELA records.
    rel_hdr = &esd->this_hdr;
    rel_count = entries_of(rel_hdr);
    rela_hdr = nullptr;
    rela_count = 0;
  }
  const uint32_t total = rel_count + rela_count;
  if (total == 0) return true;
  // Both headers must be in the file before the entries are allocated.
  for (const elf_section_header* hdr : {rel_hdr, rela_hdr})
    if (hdr != nullptr && !elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
  // The entries come from the handle's pool, so no path here frees them.
  auto entries =
      static_cast<obk_reloc_entry*>(obk_pool_zalloc_array(h, total, sizeof(obk_reloc_entry)));
  if (entries == nullptr) return false;
  if (rel_hdr != nullptr && rel_count != 0 &&
      !read_header_entries(h, s, rel_hdr, rel_count, entries, symbols, dynamic))
    return false;
  // RELA entries follow the REL entries in the one array, starting at index rel_count.
  if (rela_hdr != nullptr && rela_count != 0 &&
      !read_header_entries(h, s, rela_hdr, rela_count, entries + rel_count, symbols, dynamic))
    return false;
  // Set only after both headers were read in full; a failure leaves it null, and a later call
  // tries again.
  s->relocation = entries;
  return true;
}

int32_t obk_elf_reloc_bound(obk_handle* h, obk_section* s) {
  if (s->reloc_count >= kMaxPointers - 1) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return -1;
  }
  // The count comes from the headers' sizes: a caller allocates by it, so
  // headers that the file cannot hold are refused first.
  if (const elf_section_info* esd = elf_section_data(s); esd != nullptr)
    for (const elf_section_header* hdr : {esd->rel.hdr, esd->rela.hdr})
      if (hdr != nullptr && !elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
        obk_set_error(OBK_ERR_TRUNCATED);
        return -1;
      }
  // The extra pointer is the closing null: 3 relocations need 4 pointers, or 32 bytes when a
  // pointer takes 8.
  return static_cast<int32_t>((s->reloc_count + 1) * sizeof(obk_reloc_entry*));
}

// relocs must have the room that obk_elf_reloc_bound gave. The pointers stored there lead into
// s->relocation, so the caller owns the array but not the entries.
int32_t obk_elf_read_relocs(obk_handle* h, obk_section* s, obk_reloc_entry** relocs,
                            obk_symbol** symbols) {
  if (!get_elf_backend_data(h)->s->slurp_reloc_table(h, s, symbols, false)) return -1;
  uint32_t count = s->relocation != nullptr ? s->reloc_count : 0;
  for (uint32_t i = 0; i < count; ++i) relocs[i] = &s->relocation[i];
  relocs[count] = nullptr;
  return static_cast<int32_t>(count);
}

namespace {

// The link to the dynamic symbol table tells these sections from static relocation sections, whose
// type can be the same.
bool is_dynamic_reloc_section(elf_file_data* t, const obk_section* s) {
  const elf_section_info* esd = elf_section_data(s);
  return esd != nullptr && esd->this_hdr.sh_link == t->dynsymtab_section &&
         (esd->this_hdr.sh_type == SHT_REL || esd->this_hdr.sh_type == SHT_RELA);
}

}  // namespace

int32_t obk_elf_dynamic_reloc_bound(obk_handle* h) {
  elf_file_data* t = elf_tdata(h);
  if (t->dynsymtab_section == 0) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  // Starts at one for the closing null, and is 64 bits wide so that the limit is tested before
  // anything can wrap.
  uint64_t count = 1;
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    if (is_dynamic_reloc_section(t, s)) {
      const elf_section_header* hdr = &elf_section_data(s)->this_hdr;
      count += entries_of(hdr);
      if (count >= 0x20000000u || count >= kMaxPointers) {
        obk_set_error(OBK_ERR_TOO_BIG);
        return -1;
      }
      if (!elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
        obk_set_error(OBK_ERR_TRUNCATED);
        return -1;
      }
    }
  return static_cast<int32_t>(count * sizeof(obk_reloc_entry*));
}

int32_t obk_elf_read_dynamic_relocs(obk_handle* h, obk_reloc_entry** relocs,
                                    obk_symbol** dynsyms) {
  elf_file_data* t = elf_tdata(h);
  if (t->dynsymtab_section == 0) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  int32_t n = 0;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    if (!is_dynamic_reloc_section(t, s)) continue;
    if (!bed->s->slurp_reloc_table(h, s, dynsyms, true)) return -1;
    // The number comes from the section's own header, as in obk_elf_dynamic_reloc_bound, so the
    // array sized there holds all the pointers written here.
    uint32_t count = s->relocation != nullptr ? entries_of(&elf_section_data(s)->this_hdr) : 0;
    for (uint32_t i = 0; i < count; ++i) relocs[n++] = &s->relocation[i];
  }
  relocs[n] = nullptr;
  return n;
}

// Makes one "name@plt" symbol for each PLT relocation that has an address. Returns the number
// made, 0 when the file offers nothing to work on, and -1 on error. *ret gets a single block with
// the symbols first and their names behind them, so the names live exactly as long as the array.
int32_t obk_elf_synthetic_symbols(obk_handle* h, int32_t, obk_symbol**, int32_t dynsymcount,
                                  obk_symbol** dynsyms, obk_symbol** ret) {
  *ret = nullptr;
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  if ((h->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) == 0 || dynsymcount <= 0 ||
      bed->plt_sym_val == nullptr)
    return 0;
  elf_file_data* t = elf_tdata(h);
  const char* relplt_name = bed->relplt_name != nullptr ? bed->relplt_name
                            : (bed->flags & ELF_BED_RELA_PLTS) ? ".rela.plt"
                                                               : ".rel.plt";
  obk_section* relplt = obk_section_by_name(h, relplt_name);
  if (relplt == nullptr) return 0;
  const elf_section_header* hdr = &elf_section_data(relplt)->this_hdr;
  // A section found by name alone is not enough: its relocations are resolved against dynsyms, so
  // it must link to the dynamic symbol table.
  if (hdr->sh_link != t->dynsymtab_section || (hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA))
    return 0;
  obk_section* plt = obk_section_by_name(h, ".plt");
  if (plt == nullptr) return 0;

  if (!bed->s->slurp_reloc_table(h, relplt, dynsyms, true)) return -1;
  const uint32_t count = entries_of(hdr);
  const obk_reloc_entry* relocs = relplt->relocation;
  // A step of zero would never advance the loops below.
  const unsigned step = bed->s->int_rels_per_ext_rel != 0 ? bed->s->int_rels_per_ext_rel : 1;

  uint64_t size = uint64_t{count} * sizeof(obk_symbol);
  for (uint32_t i = 0; i < count && relocs != nullptr; i += step) {
    // sizeof counts the terminator too. For "read" with addend 0x10 this reserves 4 + 5 bytes,
    // then 3 + 8 for "+0x" and the widest 32-bit hex number: 20 in all, of which "read+0x10@plt"
    // uses 14.
    size += std::strlen((*relocs[i].sym_ptr_ptr)->name) + sizeof("@plt");
    if (relocs[i].addend != 0) size += sizeof("+0x") - 1 + 8;
  }
  if (size > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return -1;
  }
  // An empty result still asks for one byte, so that null can only mean a failed allocation.
  auto block = static_cast<uint8_t*>(obk_checked_malloc(size != 0 ? static_cast<uint32_t>(size) : 1));
  if (block == nullptr) return -1;
  auto syms = reinterpret_cast<obk_symbol*>(block);
  char* names = reinterpret_cast<char*>(block + uint64_t{count} * sizeof(obk_symbol));
  int32_t made = 0;
  for (uint32_t i = 0; i < count && relocs != nullptr; i += step) {
    uint32_t addr = bed->plt_sym_val(i, plt, &relocs[i]);
    // This value means that the relocation has no PLT address. Skipping it leaves no gap, because
    // made counts only the symbols kept.
    if (addr == 0xffffffffu) continue;
    const obk_symbol* from = *relocs[i].sym_ptr_ptr;
    obk_symbol* s = &syms[made];
    *s = *from;
    // An undefined import carries no global flag from the symbol reader, so the copy gets one here
    // unless it is local.
    if ((s->flags & OBK_SYM_LOCAL) == 0) s->flags |= OBK_SYM_GLOBAL;
    s->flags |= OBK_SYM_SYNTHETIC;
    // The copied user data belongs to the dynamic symbol and must not be shared by the new one.
    s->udata.p = nullptr;
    s->section = plt;
    s->value = addr - plt->vma;
    s->name = names;
    size_t len = std::strlen(from->name);
    std::memcpy(names, from->name, len);
    names += len;
    if (relocs[i].addend != 0) {
      names += std::sprintf(names, "+0x%" PRIx32, relocs[i].addend);
    }
    // Copies the terminator as well, so the next name starts right after it.
    std::memcpy(names, "@plt", sizeof("@plt"));
    names += sizeof("@plt");
    ++made;
  }
  *ret = syms;
  return made;
}

// When output is kept relocatable, a relocation against an ordinary symbol just moves with its
// section: address 0x10 in a section placed at offset 0x200 becomes 0x210. Section symbols, and
// in-place fields with a nonzero addend, need their value adjusted, so they are passed on with
// obk_reloc_continue, as is the case without an output handle.
obk_reloc_status obk_elf_generic_reloc(obk_handle*, obk_reloc_entry* entry, obk_symbol* symbol,
                                       void*, obk_section* input_section, obk_handle* output,
                                       char**) {
  if (output != nullptr && (symbol->flags & OBK_SYM_SECTION_SYM) == 0 &&
      (!entry->howto->partial_inplace || entry->addend == 0)) {
    entry->address += input_section->output_offset;
    return obk_reloc_ok;
  }
  return obk_reloc_continue;
}

// Reports success without touching the section's bytes or the entry.
obk_reloc_status obk_elf_vtable_entry_reloc(obk_handle*, obk_reloc_entry*, obk_symbol*, void*,
                                            obk_section*, obk_handle*, char**) {
  return obk_reloc_ok;
}

// Lets a relocation through when its symbol has the same target as h. Otherwise the howto is
// replaced by the one that _obk_foreign_reloc_howto finds, and the entry is changed only when
// there is one.
bool _obk_elf_check_reloc_target(obk_handle* h, obk_reloc_entry* entry) {
  const obk_symbol* sym = *entry->sym_ptr_ptr;
  if (sym->owner != nullptr && sym->owner->target == h->target) return true;
  uint32_t addend;
  const obk_reloc_howto* howto = _obk_foreign_reloc_howto(h, entry, &addend);
  if (howto == nullptr) return false;
  entry->addend = addend;
  entry->howto = howto;
  return true;
}
