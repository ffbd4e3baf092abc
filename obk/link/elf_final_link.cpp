// The ELF final link: counts the relocations each output section will
// carry, lays the file out, writes `.symtab` (null symbol, section symbols,
// each input's locals, globals made local, globals), relocates and writes
// every input and every relocation link order, fills in the dynamic
// entries, sorts the dynamic relocations and writes the linker-made
// sections, the string tables, section groups, merged stabs strings,
// `.eh_frame_hdr` and object attributes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/elf/elf_read.h"
#include "obk/link/elf_final_link.h"
#include "obk/link/elf_link_sections.h"
#include "obk/obk_symbols.h"

namespace {

// Runs one link as a chain of phase functions that share a `final_link_run`; a phase that can fail
// returns false, which ends the link through one clean-up path. Counting comes first, because it
// sizes the relocation tables and the scratch buffers; the counters are then cleared and serve as
// write cursors. Symbol indices come from the output's running `symcount`, so the order in which
// symbols are written fixes their numbers. Relocations against undecided globals wait in memory,
// with the hash entry kept in a parallel slot, until the symbols have been written. Dynamic
// contents are edited in memory and copied to the file near the end.
constexpr const char* kSource = "obk/link/elf_final_link.cpp";

// The number of whole entries behind a relocation header, e.g. 96 bytes of 12-byte entries give 8.
// A missing header or a zero entry size counts as 0, which also keeps the division from trapping.
uint32_t header_entries(const elf_section_header* hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
}

// Unlinks a section from the output's doubly linked list. A section that is already out only has
// its flag set again, so that the section count is not lowered twice for it.
void remove_output_section(obk_handle* output, obk_section* s) {
  s->flags |= OBK_SEC_EXCLUDE;
  if (obk_section_removed_from_list(output, s)) return;
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else
    output->sections = s->next;
  if (s->next != nullptr)
    s->next->prev = s->prev;
  else
    output->section_last = s->prev;
  // The section's own links are cleared here, so a loop that removes while it walks must fetch
  // `next` beforehand, as `settle_attribute_and_group_sections` does.
  s->next = s->prev = nullptr;
  --output->section_count;
}

// The local symbols of an input that a scratch buffer must hold, as many
// as the file holds.
uint32_t scratch_symbol_count(obk_handle* input) {
  elf_file_data* t = elf_tdata(input);
  const uint32_t symsize = get_elf_backend_data(input)->s->sizeof_sym;
  const elf_section_header* hdr = &t->symtab_hdr;
  // A symbol table that claims to reach past the end of the file counts as empty, so a damaged
  // size cannot drive the scratch allocation.
  if (symsize == 0 || !elf_read::range_in_file(input, hdr->sh_offset, hdr->sh_size)) return 0;
  const uint32_t all = hdr->sh_size / symsize;
  // `sh_info` is the number of leading local symbols, but that holds only when locals come first;
  // otherwise the whole table must fit. It is also capped by the real count: with 10 symbols in
  // the table, `sh_info` 4 gives 4 and `sh_info` 50 gives 10.
  return t->has_no_locals_first ? all : std::min(hdr->sh_info, all);
}

// Tells whether the back end's external record sizes fit this input. The tests run in this order
// because the ELF data may be looked at only once the flavour is known to be ELF.
bool is_elf_input_of_class(const obk_handle* sub, const obk_elf_backend_data* bed) {
  return sub != nullptr && sub->target->flavour == obk_target_elf_flavour &&
         elf_tdata(sub) != nullptr &&
         elf_tdata(sub)->elf_header.e_ident[EI_CLASS] == bed->s->elfclass;
}

const char* class_name(unsigned elfclass) {
  switch (elfclass) {
    case 0: return "ELFCLASSNONE";
    case ELFCLASS32: return "ELFCLASS32";
    case ELFCLASS64: return "ELFCLASS64";
    default: _obk_abort_internal(kSource, __LINE__, "obk_elf_final_link");
  }
}

// Hash table visitor that moves a symbol defined in a merged section to where its bytes ended up.
// It returns true for undefined entries too, so that the traversal goes on to the rest.
bool merge_syms_of_entry(obk_link_hash_entry* bh, void* data) {
  auto* output = static_cast<obk_handle*>(data);
  obk_elf_link_hash_entry* h = elf_entry(bh);
  if (!elf_entry_is_defined(h)) return true;
  obk_section* sec = h->root.u.def.section;
  // `sec_info` is handed over only when its type tag says that it holds merge data; the flag alone
  // does not prove that. The section is passed by address because the symbol may end up in a
  // different section as well as at a different offset.
  if ((sec->flags & OBK_SEC_MERGE) != 0 && sec->sec_info_type == OBK_SEC_INFO_MERGE)
    h->root.u.def.value = _obk_merged_section_offset(output, &h->root.u.def.section,
                                                     elf_section_data(sec)->sec_info,
                                                     h->root.u.def.value);
  return true;
}

// The address an output section of `dyn_owner`'s section stands at, for
// the dynamic tags that name a section.
bool dynamic_section_address(obk_handle* output, obk_handle* dynobj, const char* name,
                             uint32_t* value) {
  obk_section* s = obk_linker_section_by_name(dynobj, name);
  // A section that was dropped or never mapped to the output has no address to put in the tag. The
  // false result travels through `fill_dynamic_entries` and stops the link.
  if (s == nullptr || s->output_section == nullptr || obk_elf_section_discarded(s)) {
    _obk_error_report("could not find section %s", name);
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  if (elf_section_data(s->output_section)->this_hdr.sh_type == SHT_NOTE) {
    _obk_error_report("warning: section '%s' is being made into a note", name);
    obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
    return false;
  }
  (void)output;
  *value = s->output_section->vma + s->output_offset;
  return true;
}

// The output section of a constructor array that a dynamic tag names.
obk_section* array_section(obk_handle* output, const char* name) {
  // Looks in the output rather than in the linker's dynamic object, so the result is an output
  // section whose `vma` and `size` can be used as they stand. Callers must treat null as failure;
  // the error is already set.
  obk_section* s = obk_section_by_name(output, name);
  if (s == nullptr) {
    _obk_error_report("could not find section %s", name);
    obk_set_error(OBK_ERR_INVALID_OP);
  }
  return s;
}

// Rewrites the entries of `.dynamic`.
bool fill_dynamic_entries(obk_handle* output, obk_link_info* info, obk_elf_link_hash_table* htab,
                          obk_section* reldyn, uint32_t relativecount) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  obk_handle* dynobj = htab->dyn_owner;
  obk_section* o = dynobj != nullptr ? obk_linker_section_by_name(dynobj, ".dynamic") : nullptr;
  // Without a filled `.dynamic` there is nothing to rewrite; this is reported, but the link
  // carries on.
  if (o == nullptr || o->contents == nullptr) {
    _obk_assert_report(kSource, __LINE__);
    return true;
  }
  const uint32_t dynsize = bed->s->sizeof_dyn;
  // Rounded down to whole entries: 100 bytes of 8-byte entries end at 96, so the loop does not
  // read a partial entry at the tail.
  uint8_t* end = o->contents + (o->size / dynsize) * dynsize;
  for (uint8_t* p = o->contents; p < end; p += dynsize) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(output, p, &dyn);
    const char* name = nullptr;
    // In this switch `break` leads to the write-back at the bottom, while `continue` goes to the
    // next entry and leaves the bytes of this one untouched.
    switch (dyn.d_tag) {
      case 0:  // DT_NULL
        // The first spare null entry becomes the count of relative relocations. It is used only if
        // another entry follows, so that the table still ends with a null, and the count is zeroed
        // afterwards so that the remaining nulls stay null.
        if (relativecount != 0 && p + dynsize < end && reldyn != nullptr) {
          const uint32_t type = elf_section_data(reldyn)->this_hdr.sh_type;
          if (type == SHT_REL)
            dyn.d_tag = 0x6ffffffa;
          else if (type == SHT_RELA)
            dyn.d_tag = 0x6ffffff9;
          else
            continue;
          dyn.d_val = relativecount;
          relativecount = 0;
          break;
        }
        continue;
      case 12:  // DT_INIT
      case 13: {  // DT_FINI
        const char* fn = dyn.d_tag == 12 ? info->init_function : info->fini_function;
        // With no function name, or a name that the link does not define, the entry keeps the
        // value it was created with.
        if (fn == nullptr) continue;
        obk_elf_link_hash_entry* h = elf_entry_lookup(htab, fn, false, false, true);
        if (h == nullptr || !elf_entry_is_defined(h)) continue;
        obk_section* s = h->root.u.def.section;
        dyn.d_val = h->root.u.def.value;
        // The symbol's value is relative to its input section. With value 0x10, output address
        // 0x1000 and output offset 0x200 the entry gets 0x1210; if the section did not reach the
        // output it gets 0.
        if (s->output_section != nullptr)
          dyn.d_val += s->output_section->vma + s->output_offset;
        else
          dyn.d_val = 0;
        break;
      }
      // The cases in each family pick a name and jump to a shared body: one stores the size, one
      // the address of an output array section, and one the address of a section the linker made.
      case 33: name = ".preinit_array"; goto get_size;
      case 27: name = ".init_array"; goto get_size;
      case 28:
        name = ".fini_array";
      get_size: {
        obk_section* s = array_section(output, name);
        if (s == nullptr) return false;
        // An empty array is only reported; the entry is still written, with size 0.
        if (s->size == 0) _obk_error_report("warning: %s section has zero size", name);
        dyn.d_val = s->size;
        break;
      }
      case 32: name = ".preinit_array"; goto get_vma;
      case 25: name = ".init_array"; goto get_vma;
      case 26:
        name = ".fini_array";
      get_vma: {
        obk_section* s = array_section(output, name);
        if (s == nullptr) return false;
        // No output offset is added here because `s` is itself an output section, unlike the
        // sections that `dynamic_section_address` looks up.
        dyn.d_val = s->vma;
        break;
      }
      case 4: name = ".hash"; goto get_address;
      case 0x6ffffef5: name = ".gnu.hash"; goto get_address;
      case 5: name = ".dynstr"; goto get_address;
      case 6: name = ".dynsym"; goto get_address;
      case 0x6ffffffc: name = ".gnu.version_d"; goto get_address;
      case 0x6ffffffe: name = ".gnu.version_r"; goto get_address;
      case 0x6ffffff0:
        name = ".gnu.version";
      get_address:
        if (!dynamic_section_address(output, dynobj, name, &dyn.d_val)) return false;
        break;
      case 17:
      case 18:
      case 7:
      case 8: {
        // Size and address tags are both answered from one scan over the allocated output sections
        // of the matching type. Tables at 0x400 (0x30 bytes) and 0x430 (0x18 bytes) give size 0x48
        // and address 0x400.
        const uint32_t type = dyn.d_tag == 17 || dyn.d_tag == 18 ? SHT_REL : SHT_RELA;
        const bool want_size = dyn.d_tag == 18 || dyn.d_tag == 8;
        uint32_t size = 0, address = 0;
        bool any = false;
        elf_file_data* t = elf_tdata(output);
        // Starts at 1 because index 0 of an ELF section table is the null section.
        for (unsigned i = 1; i < t->num_elf_sections; ++i) {
          const elf_section_header* hdr = t->elf_sect_ptr[i];
          if (hdr == nullptr || hdr->sh_type != type || (hdr->sh_flags & SHF_ALLOC) == 0)
            continue;
          size += hdr->sh_size;
          if (!any || hdr->sh_addr < address) address = hdr->sh_addr;
          any = true;
        }
        // Some back ends want the PLT relocations left out of these totals. Their size is taken
        // off, and if they stood lowest the address moves past them: address 0x400 with 0x18 bytes
        // of PLT relocations becomes 0x418. If nothing else is left, both values are 0.
        if ((bed->flags & ELF_BED_DTREL_EXCLUDES_PLT) != 0 && htab->srelplt != nullptr &&
            htab->srelplt->output_section != nullptr) {
          obk_section* s = htab->srelplt;
          size -= s->size;
          if (size == 0)
            address = 0;
          else if (address == s->output_section->vma + s->output_offset)
            address += s->size;
        }
        dyn.d_val = want_size ? size : address;
        break;
      }
      default:
        continue;
    }
    bed->s->swap_dyn_out(output, &dyn, p);
  }
  return true;
}

// The default selection of the import library: the output's global symbols
// that the link defined from its inputs.  What only the link editor made up
// (section bounds and the like) stays out, and so does a name the output
// leaves undefined, even one that a shared library defines: the import
// library has no address to give it.  The kept ones come first, then a
// null.
unsigned keep_global_symbols(obk_handle* output, obk_link_info* info, obk_symbol** syms,
                             unsigned count) {
  // The array is compacted in place. `kept` cannot run ahead of `i`, so a pointer is read before
  // its slot can be reused.
  unsigned kept = 0;
  for (unsigned i = 0; i < count; ++i) {
    obk_symbol* s = syms[i];
    // The name test must come before the hash lookup below, which needs a name.
    if (!_obk_elf_sym_is_global(output, s) || s->name == nullptr ||
        obk_is_und_section(s->section))
      continue;
    obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, s->name, false, false, false);
    if (h == nullptr || (h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak) ||
        h->linker_def)
      continue;
    syms[kept++] = s;
  }
  // The terminator needs one slot beyond `count` when all symbols are kept; the caller's array has
  // to provide it.
  syms[kept] = nullptr;
  return kept;
}

}  // namespace

// Reserves the output table for one relocation header from the count in `data`, so it has to run
// before that count is cleared for use as a cursor. The table belongs to the output's pool, while
// the slot array is on the heap and is freed by `obk_elf_release_final_link`.
bool obk_elf_alloc_output_relocs(obk_handle* output, elf_reloc_header_data* data) {
  elf_section_header* hdr = data->hdr;
  // Computed in 64 bits because the section size field has 32: 400,000,000 entries of 12 bytes are
  // 4,800,000,000 and must be refused rather than wrapped.
  const uint64_t size = uint64_t{hdr->sh_entsize} * data->count;
  if (size > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  hdr->sh_size = static_cast<uint32_t>(size);
  hdr->contents = static_cast<uint8_t*>(obk_pool_zalloc(output, hdr->sh_size));
  if (hdr->contents == nullptr && hdr->sh_size != 0) return false;
  // One slot for each relocation, zeroed, where null means that the relocation waits for no
  // symbol. An array that is already there is kept.
  if (data->hashes == nullptr && data->count != 0) {
    data->hashes = static_cast<obk_elf_link_hash_entry**>(
        obk_checked_malloc_zeroed_array(data->count, sizeof(obk_elf_link_hash_entry*)));
    if (data->hashes == nullptr) return false;
  }
  return true;
}

// Frees what the link holds on the heap, on success as on failure. It accepts a state in which
// only some buffers were made, since freeing null does nothing, and it clears the pointers so that
// a second call finds nothing left to free.
void obk_elf_release_final_link(obk_handle* output, elf_final_link_state* flinfo) {
  if (flinfo->symstrtab != nullptr) _obk_elf_strpool_free(flinfo->symstrtab);
  flinfo->symstrtab = nullptr;
  std::free(flinfo->contents);
  std::free(flinfo->external_relocs);
  std::free(flinfo->internal_relocs);
  std::free(flinfo->external_syms);
  std::free(flinfo->locsym_shndx);
  std::free(flinfo->internal_syms);
  std::free(flinfo->indices);
  std::free(flinfo->sections);
  // `ELF_SHNDX_WANTED` is a marker that asks for a buffer, not a heap address, so it must not
  // reach `free`.
  if (flinfo->symshndxbuf != ELF_SHNDX_WANTED) std::free(flinfo->symshndxbuf);
  flinfo->contents = flinfo->external_relocs = flinfo->external_syms = flinfo->locsym_shndx =
      nullptr;
  flinfo->internal_relocs = nullptr;
  flinfo->internal_syms = nullptr;
  flinfo->indices = nullptr;
  flinfo->sections = nullptr;
  flinfo->symshndxbuf = nullptr;
  // The slot arrays hang off the output sections rather than off `flinfo`, so they need a walk of
  // their own.
  for (obk_section* o = output->sections; o != nullptr; o = o->next) {
    elf_section_info* esdo = elf_section_data(o);
    if (esdo == nullptr) continue;
    std::free(esdo->rel.hashes);
    std::free(esdo->rela.hashes);
    esdo->rel.hashes = esdo->rela.hashes = nullptr;
  }
  obk_elf_link_hash_table* htab =
      flinfo->info != nullptr ? obk_elf_link_table(flinfo->info) : nullptr;
  if (htab != nullptr) {
    std::free(htab->symstr_buffer);
    htab->symstr_buffer = nullptr;
    htab->symstr_count = htab->symstr_capacity = 0;
  }
}

// Places the inputs of one output section in the order of the sections they are linked to through
// `sh_link`. The first pass only decides whether this applies: no ordered input means success with
// nothing changed, and a mix of ordered and unordered pieces is an error, because the unordered
// ones would have no place in the sequence.
bool obk_elf_place_link_order_sections(obk_handle* output, obk_section* o) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  size_t seen_ordered = 0, seen_other = 0;
  obk_section* ordered_sec = nullptr;
  obk_section* other_sec = nullptr;
  // Finds the header through the input's own section table; null means that the section has no
  // usable index there, and it then counts as unordered.
  auto header_of = [](obk_section* s) -> const elf_section_header* {
    obk_handle* sub = s->owner;
    const unsigned index = _obk_elf_index_of_section(sub, s);
    elf_file_data* t = elf_tdata(sub);
    if (index == 0 || index >= t->num_elf_sections || t->elf_sect_ptr == nullptr) return nullptr;
    return t->elf_sect_ptr[index];
  };
  for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
    bool ordered = false;
    if (p->type == obk_indirect_link_order) {
      obk_section* s = p->u.indirect.section;
      if (is_elf_input_of_class(s->owner, bed)) {
        const elf_section_header* hdr = header_of(s);
        // The link must also name an entry inside the input's section table; an index out of range
        // makes the section count as unordered.
        ordered = hdr != nullptr && (hdr->sh_flags & SHF_LINK_ORDER) != 0 &&
                  hdr->sh_link < elf_tdata(s->owner)->num_elf_sections;
      }
      if (ordered) {
        ++seen_ordered;
        ordered_sec = s;
      } else {
        ++seen_other;
        other_sec = s;
      }
    } else {
      // Relocation and data orders count as unordered. Once the first pass succeeds with ordered
      // input, every order is therefore an indirect one, which the code below relies on when it
      // reads `u.indirect` and the header without testing them.
      ++seen_other;
    }
    if (seen_ordered != 0 && seen_other != 0) {
      // The unordered piece may be something other than an input section, and then there is no
      // second section to name in the message.
      if (ordered_sec != nullptr && other_sec != nullptr)
        _obk_error_report("%pA has both ordered [`%pA' in %pB] and unordered [`%pA' in %pB] "
                          "sections",
                          o, ordered_sec, ordered_sec->owner, other_sec, other_sec->owner);
      else
        _obk_error_report("%pA has both ordered and unordered sections", o);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  if (seen_ordered == 0) return true;

  struct keyed {
    obk_link_order* order;
    uint32_t address;
  };
  std::vector<keyed> orders;
  for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
    obk_section* s = p->u.indirect.section;
    const elf_section_header* hdr = header_of(s);
    // Address 0 stands for a link that is unset or leads to no output section, so such pieces sort
    // to the front.
    uint32_t address = 0;
    if (hdr->sh_link == 0) {
      bed->link_order_error_handler("%pB: warning: sh_link not set for section `%pA'", s->owner,
                                    s);
    } else {
      obk_section* linked = obk_section_from_elf_index(s->owner, hdr->sh_link);
      if (linked != nullptr && linked->output_section != nullptr)
        address = linked->output_section->vma + linked->output_offset;
    }
    orders.push_back({p, address});
  }
  // Stable, so that inputs with the same linked address keep the sequence they had in the link.
  std::stable_sort(orders.begin(), orders.end(),
                   [](const keyed& a, const keyed& b) { return a.address < b.address; });
  // Offsets are dealt out again from 0 in the new sequence. With one octet per unit, a 10-byte
  // piece followed by one aligned to 4 gives offsets 0 and 12. The running offset is in octets,
  // the stored one in address units.
  uint64_t offset = 0;
  const unsigned opb = obk_arch_octets_per_unit(output);
  for (keyed& k : orders) {
    obk_section* s = k.order->u.indirect.section;
    // The shift is capped at 63 because shifting a 64-bit value by 64 or more is undefined.
    const uint64_t align = uint64_t{1} << std::min(s->alignment_power * opb, 63u);
    offset = (offset + align - 1) & ~(align - 1);
    k.order->offset = static_cast<uint32_t>(offset / opb);
    // Order and section must agree: writing goes by the order's offset, while addresses are
    // computed from the section's `output_offset`.
    s->output_offset = k.order->offset;
    offset += k.order->size;
  }
  // The chain follows the new order, so that writing goes in address order.
  o->map_head = orders.front().order;
  for (size_t i = 0; i < orders.size(); ++i)
    orders[i].order->next = i + 1 < orders.size() ? orders[i + 1].order : nullptr;
  o->map_tail = orders.back().order;
  return true;
}

// Writes one relocation that the link itself asked for, against a section or a named symbol.
// `data->count` is the cursor into the table that `count_output_relocations` measured and
// `allocate_output_relocations` reserved; it moves on only when the record is complete.
bool elf_reloc_link_order(obk_handle* output, obk_link_info* info, obk_section* output_section,
                          obk_link_order* order) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  obk_link_order_reloc* r = order->u.reloc.p;
  const obk_reloc_howto* howto = obk_reloc_howto_for_code(output, r->reloc);
  if (howto == nullptr) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  uint32_t addend = r->addend;
  elf_section_info* esdo = elf_section_data(output_section);
  elf_reloc_header_data* data;
  if (esdo->rel.hdr != nullptr)
    data = &esdo->rel;
  else if (esdo->rela.hdr != nullptr)
    data = &esdo->rela;
  else
    _obk_abort_internal(kSource, __LINE__, "elf_reloc_link_order");
  elf_section_header* rel_hdr = data->hdr;
  const uint32_t held = header_entries(rel_hdr);
  // The table was sized from the earlier count, so a full table means that counting and writing
  // disagree. The call fails instead of writing past the end.
  if (data->count >= held || rel_hdr->contents == nullptr) {
    _obk_assert_report(kSource, __LINE__);
    return false;
  }
  // The slot has the same index as the relocation in the table, which is how
  // `elf_link_adjust_relocs` can match the two later.
  obk_elf_link_hash_entry** slot = data->hashes != nullptr ? data->hashes + data->count : nullptr;
  auto set_slot = [&](obk_elf_link_hash_entry* h) {
    if (slot != nullptr) *slot = h;
  };
  uint32_t index;
  if (order->type == obk_section_reloc_link_order) {
    // `target_index` is set when `begin_symbol_table` writes the section symbols, so that phase
    // must come first. Index 0 is the null symbol and would name no section.
    index = static_cast<uint32_t>(r->u.section->target_index);
    OBK_ASSERT(index != 0);
    set_slot(nullptr);
  } else {
    obk_elf_link_hash_entry* h =
        elf_entry(obk_link_hash_lookup_wrapping(output, info, r->u.name, false, false, true));
    // A defined symbol is replaced by the symbol of its output section, and the addend takes up
    // the difference: value 0x10, output address 0x1000 and offset 0x200 add 0x1210. The index is
    // then known at once and the slot stays empty.
    if (h != nullptr && elf_entry_is_defined(h)) {
      obk_section* section = h->root.u.def.section;
      index = static_cast<uint32_t>(section->output_section->target_index);
      set_slot(nullptr);
      addend += h->root.u.def.value + section->output_section->vma + section->output_offset;
    } else if (h != nullptr) {
      // The symbol's index is not known yet, since the globals are written after the inputs. The
      // entry is marked before that traversal reaches it, the slot remembers it, and index 0 holds
      // the place until `finish_output_relocations`.
      h->out_index = -2;
      set_slot(h);
      index = 0;
    } else {
      // A name with no hash entry is reported through the callback, and the relocation is still
      // written, against the null symbol.
      info->callbacks->unattached_reloc(info, r->u.name, nullptr, nullptr, 0);
      index = 0;
    }
  }

  // For this kind of relocation the addend lives in the section's bytes. It is worked into a
  // zeroed buffer of the field's size, and that buffer is written at the relocated place; a zero
  // addend needs no write.
  if (howto->partial_inplace && addend != 0) {
    const unsigned size = obk_get_reloc_size(howto);
    // At least one byte, so that `data()` points at real storage even for a field of size 0.
    std::vector<uint8_t> buf(size != 0 ? size : 1, 0);
    const obk_reloc_status status = _obk_relocate_contents(howto, output, addend, buf.data());
    // Overflow goes to the callback, which gets the symbol or section name, and the bytes are
    // written all the same. A status other than success or overflow aborts.
    if (status == obk_reloc_overflow) {
      const char* name = order->type == obk_section_reloc_link_order ? r->u.section->name
                                                                      : r->u.name;
      info->callbacks->reloc_overflow(info, nullptr, name, howto->name, addend, nullptr, nullptr,
                                      0);
    } else if (status != obk_reloc_ok) {
      _obk_abort_internal(kSource, __LINE__, "elf_reloc_link_order");
    }
    const int64_t octets = int64_t{order->offset} * obk_arch_octets_per_unit(output);
    if (!obk_section_set_contents(output, output_section, buf.data(), octets, size)) return false;
  }

  uint32_t offset = order->offset;
  // A relocatable output keeps offsets relative to the section, any other output uses addresses:
  // offset 0x20 in a section at 0x1000 is stored as 0x20 or as 0x1020.
  if (!obk_link_relocatable(info)) offset += output_section->vma;
  // The 32-bit ELF layout of the info word, symbol index above an 8-bit type: index 5 with type 2
  // gives 0x502.
  elf_internal_rela irel{offset, (index << 8) | (howto->type & 0xff), 0};
  // REL records have no addend field, so the addend is stored only in the RELA form.
  if (rel_hdr->sh_type == SHT_REL) {
    bed->s->swap_reloc_out(output, &irel,
                           rel_hdr->contents + uint64_t{data->count} * bed->s->sizeof_rel);
  } else {
    irel.r_addend = static_cast<int32_t>(addend);
    bed->s->swap_reloca_out(output, &irel,
                            rel_hdr->contents + uint64_t{data->count} * bed->s->sizeof_rela);
  }
  ++data->count;
  return true;
}

// Writes a second object that holds just the chosen global symbols at their final addresses. It
// reads the symbols back from the output, so the output's symbol and string tables must have been
// written before it runs.
bool obk_elf_write_import_library(obk_handle* output, obk_link_info* info) {
  obk_handle* implib = info->out_implib_bfd;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  if (!obk_assign_format(implib, obk_object)) return false;
  // The import library carries neither relocations nor startup code, so those flags are dropped
  // and its start address is 0.
  const uint32_t flags = output->file_flags & ~(OBK_FILE_HAS_RELOCS | OBK_FILE_EXECUTABLE);
  if (!obk_store_start_address(implib, 0) || !obk_set_file_flags(implib, flags)) return false;
  // A refusal by the target is tolerated when the output's target was chosen explicitly and both
  // handles already have the same architecture.
  if (!implib->target->set_arch_mach(implib, obk_handle_arch(output), obk_handle_mach(output)) &&
      (output->target_defaulted || obk_handle_arch(output) != obk_handle_arch(implib)))
    return false;
  const int32_t bound = output->target->symtab_bound(output);
  if (bound < 0) return false;
  // One slot more than the bound asks for leaves room for the null that ends the filtered list.
  std::vector<obk_symbol*> syms(static_cast<size_t>(bound) / sizeof(obk_symbol*) + 1, nullptr);
  const int32_t count = output->target->read_symbols(output, syms.data());
  if (count < 0) return false;
  if (!output->target->copy_private_header_data(output, implib)) return false;
  unsigned kept = bed->elf_backend_filter_implib_symbols != nullptr
                      ? bed->elf_backend_filter_implib_symbols(output, info, syms.data(),
                                                               static_cast<unsigned>(count))
                      : keep_global_symbols(output, info, syms.data(),
                                            static_cast<unsigned>(count));
  if (kept == 0) {
    obk_set_error(OBK_ERR_NO_SYMBOLS);
    _obk_error_report("%pB: no symbol found for import library", implib);
    return false;
  }
  // Allocated from the import library's pool because the library keeps the table as its output
  // symbols until it is closed.
  auto** out_syms =
      static_cast<obk_symbol**>(obk_pool_alloc_array(implib, kept + 1, sizeof(obk_symbol*)));
  if (out_syms == nullptr) return false;
  for (unsigned i = 0; i < kept; ++i) {
    // The whole ELF record is copied, so that sizes, visibility and types
    // stay as the output has them; only the place becomes absolute.
    const auto* from = reinterpret_cast<const elf_symbol*>(syms[i]);
    auto* copy = reinterpret_cast<elf_symbol*>(implib->target->make_empty_symbol(implib));
    if (copy == nullptr) return false;
    // Symbol values are relative to their section; a symbol at 0x24 in a section at 0x8000 becomes
    // the absolute 0x8024.
    const uint32_t value =
        from->symbol.value + (from->symbol.section != nullptr ? from->symbol.section->vma : 0);
    *copy = *from;
    // The whole-record copy also overwrote the owner that the new symbol had, so this has to be
    // set after the copy. The generic fields and the ELF fields are changed together so that both
    // describe the same absolute symbol.
    copy->symbol.owner = implib;
    copy->symbol.value = value;
    copy->symbol.section = obk_abs_section();
    copy->internal_elf_sym.st_shndx = SHN_ABS_INTERNAL;
    copy->internal_elf_sym.st_value = value;
    out_syms[i] = &copy->symbol;
  }
  out_syms[kept] = nullptr;
  if (!obk_set_output_symbols(implib, out_syms, kept)) return false;
  if (!output->target->copy_private_file_data(output, implib)) return false;
  return obk_close(implib);
}

namespace {

// What the phases of one final link share.
struct final_link_run {
  obk_handle* output;
  obk_link_info* info;
  obk_elf_link_hash_table* htab;
  const obk_elf_backend_data* bed;
  // A reference: the state lives in `obk_elf_final_link`, and so do the calls that release it.
  elf_final_link_state& flinfo;
  bool relocatable;
  bool dynamic;        // the dynamic sections exist
  bool emit_relocs;    // relocations go into the output
  bool write_symbols;  // the output gets a symbol table
  // The handle that holds the linker-made dynamic sections; it may be null, and phases that use it
  // test for that.
  obk_handle* dynobj;
  // The attributes section that stays, and the size of its contents.
  obk_section* attr_section = nullptr;
  uint32_t attr_size = 0;
  // The largest input, for the scratch buffers.
  uint32_t max_contents_size = 0, max_external_reloc_size = 0, max_internal_reloc_count = 0;
  uint32_t max_sym_count = 0, max_sym_shndx_count = 0;
  bool merged = false;  // some input section has the merge flag
};

// The attributes section gets the merged attributes of all inputs in place
// of its inputs' bytes; it and empty group sections leave the output when
// they have nothing to hold.
void settle_attribute_and_group_sections(final_link_run& run) {
  obk_handle* abfd = run.output;
  const char* std_attrs = run.bed->obj_attrs_section;
  for (obk_section* o = abfd->sections; o != nullptr;) {
    // Fetched first because removing `o` clears its links.
    obk_section* next = o->next;
    if ((std_attrs != nullptr && std::strcmp(o->name, std_attrs) == 0) ||
        std::strcmp(o->name, ".gnu.attributes") == 0) {
      // With the flag gone, `count_output_relocations` no longer sizes the contents buffer for
      // these inputs, whose bytes the merged attributes replace.
      for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next)
        if (p->type == obk_indirect_link_order)
          p->u.indirect.section->flags &= ~OBK_SEC_HAS_CONTENTS;
      run.attr_size = obk_elf_obj_attr_size(abfd);
      o->size = run.attr_size;
      // Without link orders, `write_inputs` has nothing to copy into this section;
      // `write_object_attributes` supplies its bytes at the end.
      o->map_head = o->map_tail = nullptr;
      if (run.attr_size != 0)
        run.attr_section = o;
      else
        remove_output_section(abfd, o);
    } else if ((o->flags & OBK_SEC_GROUP) != 0 && o->size == 0) {
      remove_output_section(abfd, o);
    }
    o = next;
  }
}

// How many relocations each output section will carry, and the sizes of
// the scratch buffers.
void count_output_relocations(final_link_run& run) {
  // Walks each output section's link orders once. The totals become table sizes in
  // `allocate_output_relocations`, so whatever the writing phases emit must have been counted
  // here.
  const obk_elf_backend_data* bed = run.bed;
  for (obk_section* o = run.output->sections; o != nullptr; o = o->next) {
    elf_section_info* esdo = elf_section_data(o);
    o->reloc_count = 0;
    esdo->rel.count = esdo->rela.count = 0;
    for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
      uint32_t reloc_count = 0, additional = 0;
      elf_section_info* esdi = nullptr;
      if (p->type == obk_section_reloc_link_order || p->type == obk_symbol_reloc_link_order) {
        // A relocation link order yields exactly one record, written later by
        // `elf_reloc_link_order`.
        reloc_count = 1;
      } else if (p->type == obk_indirect_link_order) {
        obk_section* sec = p->u.indirect.section;
        sec->linker_mark = 1;
        if ((sec->flags & OBK_SEC_MERGE) != 0) run.merged = true;
        // Only sections whose bytes are read need room.
        if ((sec->flags & OBK_SEC_HAS_CONTENTS) != 0)
          run.max_contents_size = std::max({run.max_contents_size, sec->rawsize, sec->size});
        obk_handle* sub = sec->owner;
        if (sub != nullptr && sub->target->flavour == obk_target_elf_flavour &&
            (sub->file_flags & OBK_FILE_DYNAMIC) == 0 && elf_tdata(sub) != nullptr) {
          const uint32_t sym_count = scratch_symbol_count(sub);
          run.max_sym_count = std::max(run.max_sym_count, sym_count);
          if (elf_tdata(sub)->symtab_shndx_list != nullptr)
            run.max_sym_shndx_count = std::max(run.max_sym_shndx_count, sym_count);
          esdi = elf_section_data(sec);
          if (esdi->this_hdr.sh_type == SHT_REL || esdi->this_hdr.sh_type == SHT_RELA) {
            // Relocation sections carry no relocations of their own.
          } else if (run.emit_relocs) {
            // When relocations are kept, the input's own count applies, plus what the back end
            // will add. Otherwise the back end says how many this input contributes, and without
            // such a hook it contributes none.
            reloc_count = sec->reloc_count;
            if (bed->elf_backend_count_additional_relocs != nullptr)
              additional = bed->elf_backend_count_additional_relocs(sec);
          } else if (bed->elf_backend_count_relocs != nullptr) {
            reloc_count = bed->elf_backend_count_relocs(run.info, sec);
          }
          if ((sec->flags & OBK_SEC_RELOC) != 0) {
            // REL and RELA tables of one section share the external buffer, so their sizes are
            // added: 80 and 120 bytes need 200. A table that does not lie within the file adds
            // nothing.
            uint64_t ext = 0;
            for (const elf_section_header* hdr : {esdi->rel.hdr, esdi->rela.hdr})
              if (hdr != nullptr && elf_read::range_in_file(sub, hdr->sh_offset, hdr->sh_size))
                ext += hdr->sh_size;
            run.max_external_reloc_size =
                std::max(run.max_external_reloc_size,
                         static_cast<uint32_t>(std::min<uint64_t>(ext, 0xffffffffu)));
            run.max_internal_reloc_count =
                std::max(run.max_internal_reloc_count, sec->reloc_count);
          }
        }
      }
      // Past this point an indirect order has `esdi` set, because only the ELF branch above can
      // give it a count other than 0.
      if (reloc_count == 0) continue;
      reloc_count += additional;
      o->reloc_count += reloc_count;
      if (p->type == obk_indirect_link_order && run.emit_relocs) {
        // The headers are used instead of `reloc_count` so that REL and RELA entries are counted
        // apart, each for its own output table.
        if (esdi->rel.hdr != nullptr) esdo->rel.count += header_entries(esdi->rel.hdr) + additional;
        if (esdi->rela.hdr != nullptr)
          esdo->rela.count += header_entries(esdi->rela.hdr) + additional;
      } else if (o->use_rela_p) {
        esdo->rela.count += reloc_count;
      } else {
        esdo->rel.count += reloc_count;
      }
    }
    // The flag now follows the real count. Allocation and `finish_output_relocations` both go by
    // it, so a section with no relocations is skipped there.
    if (o->reloc_count > 0)
      o->flags |= OBK_SEC_RELOC;
    else
      o->flags &= ~OBK_SEC_RELOC;
    // Sections that are not loaded have no address of their own, so they go to 0 unless the user
    // placed them.
    if ((o->flags & OBK_SEC_ALLOC) == 0 && !o->user_set_vma) o->vma = 0;
  }
}

// Symbols defined in merged sections point into the merged contents.
void map_symbols_into_merged_sections(final_link_run& run) {
  // A relocatable output leaves these symbols as they are, and without a merged input the
  // traversal would change nothing.
  if (!run.relocatable && run.merged)
    obk_link_hash_traverse(run.info->hash, merge_syms_of_entry, run.output);
}

// The file positions of every section; the layout makes a symbol table
// only for an output that has symbols.
bool lay_out_file(final_link_run& run) {
  obk_handle* abfd = run.output;
  // Here the count is just a signal for the layout that symbols will exist. `begin_symbol_table`
  // sets it back to 0 and starts the real numbering.
  abfd->symcount = run.write_symbols ? 1 : 0;
  // Positions are about to be assigned, so nothing may have been written to the output yet.
  OBK_ASSERT(!abfd->output_begun);
  return _obk_elf_compute_file_layout(abfd, run.info);
}

// Room for the relocations each output section carries, and the buffers
// of sections that are compressed when the file is written.
bool allocate_output_relocations(final_link_run& run) {
  obk_handle* abfd = run.output;
  for (obk_section* o = abfd->sections; o != nullptr; o = o->next) {
    elf_section_info* esdo = elf_section_data(o);
    if ((o->flags & OBK_SEC_RELOC) != 0) {
      if (esdo->rel.hdr != nullptr && !obk_elf_alloc_output_relocs(abfd, &esdo->rel)) return false;
      if (esdo->rela.hdr != nullptr && !obk_elf_alloc_output_relocs(abfd, &esdo->rela))
        return false;
    }
    o->target_index = 0;
    // The sizes are fixed in the headers now. From here on the counts start at 0 and give the next
    // free entry of each table.
    esdo->rel.count = esdo->rela.count = 0;
    if (esdo->this_hdr.sh_offset == -1) {
      // Compressed when the file is written: the bytes wait in a buffer.
      if ((o->flags & OBK_SEC_ELF_COMPRESS) == 0 || esdo->this_hdr.contents != nullptr)
        _obk_abort_internal(kSource, __LINE__, "obk_elf_final_link");
      esdo->this_hdr.contents =
          static_cast<uint8_t*>(obk_checked_malloc(esdo->this_hdr.sh_size));
      if (esdo->this_hdr.contents == nullptr && esdo->this_hdr.sh_size != 0) return false;
    }
  }
  return true;
}

// The symbol table begins: the symbol buffer, then the null symbol and a
// symbol for each output section, whose index the section keeps.
bool begin_symbol_table(final_link_run& run) {
  obk_handle* abfd = run.output;
  obk_elf_link_hash_table* htab = run.htab;
  elf_file_data* t = elf_tdata(abfd);
  abfd->symcount = 0;
  elf_section_header* symtab_hdr = &t->symtab_hdr;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = run.bed->s->sizeof_sym;
  symtab_hdr->sh_addralign = uint32_t{1} << run.bed->s->log_file_align;
  // A floor of 20 means that the buffers sized by this count are never empty, even when no input
  // has symbols.
  run.max_sym_count = std::max<uint32_t>(run.max_sym_count, 20);
  std::free(htab->symstr_buffer);
  htab->symstr_count = 0;
  htab->symstr_capacity = run.max_sym_count;
  htab->symstr_buffer = static_cast<elf_out_symbol*>(
      obk_checked_malloc_array(run.max_sym_count, sizeof(elf_out_symbol)));
  if (htab->symstr_buffer == nullptr) return false;
  // A symbol record has 16 bits for its section index, and the top of that range is reserved. With
  // more sections than fit below it, the marker asks for a separate table of extended indices.
  run.flinfo.symshndxbuf =
      t->num_elf_sections > (SHN_LORESERVE & 0xffff) ? ELF_SHNDX_WANTED : nullptr;
  if (!run.write_symbols) return true;
  // The symbol table goes to the current end of the file and still has no size here; the tables
  // that follow it are placed in `write_symbol_and_string_tables`, once the size is known.
  t->o->next_file_pos = _obk_elf_place_section_at(symtab_hdr, t->o->next_file_pos, true);
  elf_raw_symbol sym{};
  if (_obk_elf_buffer_output_symbol(&run.flinfo, nullptr, &sym, obk_und_section(), nullptr) != 1)
    return false;
  sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
  for (unsigned i = 1; i < t->num_elf_sections; ++i) {
    if (t->elf_sect_ptr == nullptr || t->elf_sect_ptr[i] == nullptr) continue;
    obk_section* o = t->elf_sect_ptr[i]->section;
    if (o == nullptr) continue;
    // The count before the call is the index the new symbol gets. The null symbol took 0, so the
    // first section symbol is 1, and relocations against sections use this number.
    o->target_index = static_cast<int>(abfd->symcount);
    sym.st_shndx = static_cast<int32_t>(i);
    // Symbol values in a relocatable file are relative to the section, so a section symbol is 0
    // there; elsewhere it is the section's address.
    sym.st_value = run.relocatable ? 0 : o->vma;
    if (_obk_elf_buffer_output_symbol(&run.flinfo, nullptr, &sym, o, nullptr) != 1) return false;
  }
  return true;
}

// Scratch buffers for the largest input.
bool allocate_scratch_buffers(final_link_run& run) {
  elf_final_link_state& flinfo = run.flinfo;
  const obk_elf_backend_data* bed = run.bed;
  // A size of 0 skips the allocation and leaves the pointer null, so a null from `malloc` can be
  // taken as failure. Buffers already made when a later one fails are freed by the caller's
  // clean-up.
  if (run.max_contents_size != 0 &&
      (flinfo.contents = static_cast<uint8_t*>(obk_checked_malloc(run.max_contents_size))) ==
          nullptr)
    return false;
  if (run.max_external_reloc_size != 0 &&
      (flinfo.external_relocs =
           static_cast<uint8_t*>(obk_checked_malloc(run.max_external_reloc_size))) == nullptr)
    return false;
  // One external relocation can expand to several internal records: 100 external ones at 3 each
  // need room for 300.
  if (run.max_internal_reloc_count != 0 &&
      (flinfo.internal_relocs = static_cast<elf_internal_rela*>(
           obk_checked_malloc_array(run.max_internal_reloc_count * bed->s->int_rels_per_ext_rel,
                                    sizeof(elf_internal_rela)))) == nullptr)
    return false;
  if (run.max_sym_count != 0) {
    flinfo.external_syms =
        static_cast<uint8_t*>(obk_checked_malloc_array(run.max_sym_count, bed->s->sizeof_sym));
    flinfo.internal_syms = static_cast<elf_raw_symbol*>(
        obk_checked_malloc_array(run.max_sym_count, sizeof(elf_raw_symbol)));
    flinfo.indices =
        static_cast<int32_t*>(obk_checked_malloc_array(run.max_sym_count, sizeof(int32_t)));
    flinfo.sections = static_cast<obk_section**>(
        obk_checked_malloc_array(run.max_sym_count, sizeof(obk_section*)));
    if (flinfo.external_syms == nullptr || flinfo.internal_syms == nullptr ||
        flinfo.indices == nullptr || flinfo.sections == nullptr)
      return false;
  }
  // Four bytes for each symbol, needed only if some input has a table of extended section indices.
  if (run.max_sym_shndx_count != 0 &&
      (flinfo.locsym_shndx = static_cast<uint8_t*>(
           obk_checked_malloc_array(run.max_sym_shndx_count, 4))) == nullptr)
    return false;
  return true;
}

// The size of the TLS segment: from the first thread-local section to the
// end of the last one that follows it.
void compute_tls_size(final_link_run& run) {
  obk_elf_link_hash_table* htab = run.htab;
  if (htab->tls_section == nullptr) return;
  uint32_t end = 0;
  const unsigned opb = obk_arch_octets_per_unit(run.output);
  // Thread-local sections are taken to stand next to each other in the list; the walk stops at the
  // first one without the flag.
  for (obk_section* s = htab->tls_section; s != nullptr && (s->flags & OBK_SEC_THREAD_LOCAL) != 0;
       s = s->next) {
    uint32_t size = s->size;
    // A section with no contents can still show size 0 here. Its extent is then taken from the end
    // of its last piece: offset 0x10 and size 8 give 0x18 with one octet per unit.
    if (size == 0 && (s->flags & OBK_SEC_HAS_CONTENTS) == 0) {
      auto* last = static_cast<obk_link_order*>(s->map_tail);
      if (last != nullptr) size = last->offset * opb + last->size;
    }
    end = s->vma + size / opb;
  }
  const uint32_t base = htab->tls_section->vma;
  // The end is rounded up to the alignment of the first thread-local section: base 0x1000, end
  // 0x100a and alignment 8 give end 0x1010 and size 0x10. The power is capped at 31 to keep the
  // shift within 32 bits.
  if (run.bed->static_tls_alignment == 1) {
    const uint32_t power = std::min(htab->tls_section->alignment_power, 31u);
    const uint32_t align = uint32_t{1} << power;
    end = (end + align - 1) & ~(align - 1);
  }
  htab->tls_size = end - base;
}

// Sections ordered by the sections they are linked to, and the lookup
// table of the exception frames.
bool fix_link_orders(final_link_run& run) {
  // This must precede `write_inputs`, because it changes output offsets that both the copying and
  // the relocating of the inputs depend on.
  for (obk_section* o = run.output->sections; o != nullptr; o = o->next)
    if (!obk_elf_place_link_order_sections(run.output, o)) return false;
  return _obk_elf_fixup_eh_frame_hdr(run.info);
}

// Relocates and writes every input, and every relocation link order.
bool write_inputs(final_link_run& run) {
  obk_handle* abfd = run.output;
  obk_link_info* info = run.info;
  const obk_elf_backend_data* bed = run.bed;
  // The flag is used below to handle each input once, so a value left from earlier use has to be
  // cleared.
  for (obk_handle* sub = info->input_bfds; sub != nullptr; sub = sub->link.next)
    sub->output_begun = 0;
  for (obk_section* o = abfd->sections; o != nullptr; o = o->next) {
    for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
      obk_handle* sub =
          p->type == obk_indirect_link_order ? p->u.indirect.section->owner : nullptr;
      if (p->type == obk_indirect_link_order && is_elf_input_of_class(sub, bed)) {
        // An input is processed whole when the first of its sections comes up, not section by
        // section. If `.text` and `.data` of one file both appear, the file is done at `.text` and
        // skipped at `.data`.
        if (!sub->output_begun) {
          if (!elf_link_input_obk(&run.flinfo, sub)) return false;
          sub->output_begun = 1;
          _obk_cache_forget_pages(sub);
        }
      } else if (p->type == obk_section_reloc_link_order ||
                 p->type == obk_symbol_reloc_link_order) {
        if (!elf_reloc_link_order(abfd, info, o, p)) return false;
      } else if (!_obk_default_link_order(abfd, info, o, p)) {
        if (p->type == obk_indirect_link_order && sub != nullptr &&
            sub->target->flavour == obk_target_elf_flavour && elf_tdata(sub) != nullptr) {
          _obk_error_report("%pB: file class %s incompatible with %s", sub,
                            class_name(elf_tdata(sub)->elf_header.e_ident[EI_CLASS]),
                            class_name(bed->s->elfclass));
          obk_set_error(OBK_ERR_WRONG_FORMAT);
        }
        return false;
      }
    }
  }
  if (!info->reduce_memory_overheads)
    for (obk_handle* sub = info->input_bfds; sub != nullptr; sub = sub->link.next)
      if (sub->target->flavour == obk_target_elf_flavour) _obk_elf_free_sorted_symbols(sub);
  return true;
}

// One traversal of the table by the global-symbol writer (the entries
// made local, or the others), then the symbols the back end adds.
using arch_symbols_hook = bool (*)(obk_handle*, obk_link_info*, void*, elf_output_symbol_fn);
bool write_table_symbols(final_link_run& run, bool localsyms, arch_symbols_hook hook) {
  elf_extsym_pass pass{false, localsyms, false, &run.flinfo};
  _obk_link_hash_traverse_ahead(run.info->hash, elf_link_output_extsym, &pass,
                                elf_link_output_extsym_ahead);
  // Failure is read from the pass record, which the visitor fills in. The back end's hook runs
  // after the table's own symbols, and only if a symbol table is being written.
  if (pass.failed) return false;
  return !(hook != nullptr && run.write_symbols &&
           !hook(run.output, run.info, &run.flinfo, _obk_elf_buffer_output_symbol));
}

// Globals made local, then the local symbols the back end adds; the first
// global follows them.
bool write_forced_local_symbols(final_link_run& run) {
  if (!write_table_symbols(run, true, run.bed->elf_backend_output_arch_local_syms)) return false;
  // ELF wants all local symbols before the first global, and `sh_info` is the index of that first
  // global. The count at this moment is that index: a null, 3 section symbols and 7 other locals
  // give 11. No local may be written after this.
  elf_tdata(run.output)->symtab_hdr.sh_info = run.output->symcount;
  return true;
}

// The local entries of `.dynsym`: output section symbols and the local
// symbols that dynamic relocations name.
bool write_local_dynamic_symbols(final_link_run& run) {
  obk_handle* abfd = run.output;
  obk_elf_link_hash_table* htab = run.htab;
  const obk_elf_backend_data* bed = run.bed;
  if (!run.dynamic || htab->dynsym == nullptr || htab->dynsym->output_section == nullptr ||
      obk_is_abs_section(htab->dynsym->output_section))
    return true;
  const uint32_t symsize = bed->s->sizeof_sym;
  obk_section* dynsym = htab->dynsym;
  // The null entry counts as local too, so 3 local dynamic symbols give 4.
  elf_section_data(dynsym->output_section)->this_hdr.sh_info = htab->local_dynsym_count + 1;
  // Stores a symbol at its preassigned index, not at the next free place. An index beyond the
  // section's size is reported and dropped instead of written out of bounds.
  auto put = [&](elf_raw_symbol* sym, int32_t dynindx) {
    const uint64_t at = uint64_t{static_cast<uint32_t>(dynindx)} * symsize;
    if (dynsym->contents == nullptr || at + symsize > dynsym->size) {
      _obk_assert_report(kSource, __LINE__);
      return;
    }
    bed->s->swap_symbol_out(abfd, sym, dynsym->contents + at, nullptr);
  };
  // Section symbols are written to `.dynsym` only for position-independent output or a relocatable
  // executable.
  if (obk_link_pic(run.info) || htab->relocatable_executable) {
    elf_raw_symbol sym{};
    sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
    for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
      const int dynindx = elf_section_data(s)->dynindx;
      // Index 0 belongs to the null symbol, so a value of 0 or less means that the section has no
      // dynamic symbol.
      if (dynindx <= 0) continue;
      const int index = elf_section_data(s)->this_idx;
      OBK_ASSERT(index > 0);
      sym.st_shndx = index;
      if (sym.st_shndx >= static_cast<int32_t>(SHN_LORESERVE))
        return _obk_elf_report_too_many_sections(abfd);
      sym.st_value = s->vma;
      put(&sym, dynindx);
    }
  }
  for (obk_elf_local_dynsym* e = htab->local_dynsyms; e != nullptr; e = e->next) {
    // Works on a copy, so the stored symbol keeps its input-relative value and section index for
    // the lookup below.
    elf_raw_symbol sym = e->sym;
    // The two low bits hold the visibility; clearing them makes it the default one.
    sym.st_other &= static_cast<uint8_t>(~3u);
    // Stays undefined unless the symbol's section is found and has a place in the output. In that
    // case the value becomes an address: output address 0x2000, offset 0x40 and value 8 give
    // 0x2048.
    sym.st_shndx = SHN_UNDEF;
    obk_section* s =
        e->sym.st_shndx > 0
            ? obk_section_from_elf_index(e->input, static_cast<unsigned>(e->sym.st_shndx))
            : nullptr;
    if (s != nullptr && s->output_section != nullptr &&
        elf_section_data(s->output_section) != nullptr) {
      sym.st_shndx = elf_section_data(s->output_section)->this_idx;
      if (sym.st_shndx >= static_cast<int32_t>(SHN_LORESERVE))
        return _obk_elf_report_too_many_sections(abfd);
      sym.st_value = s->output_section->vma + s->output_offset + e->sym.st_value;
    }
    put(&sym, e->dyn_index);
  }
  return true;
}

// The globals, then the symbols the back end adds.
bool write_global_symbols(final_link_run& run) {
  return write_table_symbols(run, false, run.bed->elf_backend_output_arch_syms);
}

// The string table is final: the symbols go out, then the extended
// section indices and the string table.
bool write_symbol_and_string_tables(final_link_run& run) {
  obk_handle* abfd = run.output;
  elf_final_link_state& flinfo = run.flinfo;
  elf_file_data* t = elf_tdata(abfd);
  // String offsets are settled here, so this must come after the last name was added and before
  // the flush, which writes symbols that refer to those offsets.
  _obk_elf_strpool_finish(flinfo.symstrtab);
  if (!_obk_elf_flush_output_symbols(abfd, run.info, &flinfo)) return false;
  if (abfd->symcount == 0) return true;
  const elf_section_header* symtab_hdr = &t->symtab_hdr;
  // The symbol table has its full size only after the flush, so the tables behind it are placed
  // now, one after the other.
  int64_t off = symtab_hdr->sh_offset + symtab_hdr->sh_size;
  // A section name offset of 0 means that the layout made no such section in this output.
  if (t->symtab_shndx_list != nullptr && t->symtab_shndx_list->hdr.sh_name != 0) {
    elf_section_header* hdr = &t->symtab_shndx_list->hdr;
    hdr->sh_type = SHT_SYMTAB_SHNDX;
    hdr->sh_entsize = 4;
    hdr->sh_addralign = 4;
    // One 4-byte index for each symbol, in the same order as the symbol table: 70,000 symbols need
    // 280,000 bytes.
    hdr->sh_size = abfd->symcount * 4;
    off = _obk_elf_place_section_at(hdr, off, true);
    if (flinfo.symshndxbuf == nullptr || flinfo.symshndxbuf == ELF_SHNDX_WANTED ||
        obk_seek(abfd, hdr->sh_offset, SEEK_SET) != 0 ||
        obk_write(flinfo.symshndxbuf, hdr->sh_size, abfd) != int64_t{hdr->sh_size})
      return false;
  }
  elf_section_header* strhdr = &t->strtab_hdr;
  strhdr->sh_type = SHT_STRTAB;
  strhdr->sh_flags = run.bed->elf_strtab_flags;
  strhdr->sh_addr = 0;
  strhdr->sh_size = _obk_elf_strpool_size(flinfo.symstrtab);
  strhdr->sh_entsize = 0;
  strhdr->sh_link = 0;
  strhdr->sh_info = 0;
  strhdr->sh_addralign = 1;
  off = _obk_elf_place_section_at(strhdr, off, true);
  // Later writers that append to the file continue from here.
  t->o->next_file_pos = off;
  return obk_seek(abfd, strhdr->sh_offset, SEEK_SET) == 0 &&
         _obk_elf_strpool_emit(abfd, flinfo.symstrtab);
}

bool write_requested_import_library(final_link_run& run) {
  // With no import library requested this succeeds without doing anything.
  if (run.info->out_implib_bfd == nullptr || obk_elf_write_import_library(run.output, run.info))
    return true;
  _obk_error_report("%pB: failed to generate import library", run.info->out_implib_bfd);
  return false;
}

// Kept relocations get their symbols' indices and are put in order.
bool finish_output_relocations(final_link_run& run) {
  obk_handle* abfd = run.output;
  const obk_elf_backend_data* bed = run.bed;
  for (obk_section* o = abfd->sections; o != nullptr; o = o->next) {
    // Runs after the global symbols are written, because the entries in the slots have their final
    // indices only then.
    if ((o->flags & OBK_SEC_RELOC) == 0) continue;
    elf_section_info* esdo = elf_section_data(o);
    // A back end without an opinion gets its relocations sorted.
    const bool sort = bed->sort_relocs_p == nullptr || bed->sort_relocs_p(o);
    if (esdo->rel.hdr != nullptr && !elf_link_adjust_relocs(abfd, o, &esdo->rel, sort, run.info))
      return false;
    if (esdo->rela.hdr != nullptr &&
        !elf_link_adjust_relocs(abfd, o, &esdo->rela, sort, run.info))
      return false;
    o->reloc_count = 0;
  }
  return true;
}

// The combined dynamic relocations are sorted (relative ones first, whose
// count a dynamic entry records), then `.dynamic` is filled in.
bool finish_dynamic_entries(final_link_run& run) {
  if (!run.dynamic) return true;
  // If the relocations are not combined, the section stays null and the count 0, and
  // `fill_dynamic_entries` then leaves the null entries alone.
  obk_section* reldyn = nullptr;
  uint32_t relativecount = 0;
  if (run.info->combreloc && run.dynobj != nullptr)
    relativecount = _obk_elf_sort_dynamic_relocs(run.output, run.info, &reldyn);
  return fill_dynamic_entries(run.output, run.info, run.htab, reldyn, relativecount);
}

// A DT_TEXTREL entry is what the link was asked to warn about or refuse.
void report_text_relocations(final_link_run& run) {
  obk_link_info* info = run.info;
  // The warning applies to position-independent output only, the error to any output.
  if (!((info->textrel_check == OBK_TEXTREL_CHECK_WARN_PIC && obk_link_pic(info)) ||
        info->textrel_check == OBK_TEXTREL_CHECK_ERROR))
    return;
  // The caller has already made sure that the dynamic object exists.
  obk_section* o = obk_linker_section_by_name(run.dynobj, ".dynamic");
  if (o == nullptr || o->contents == nullptr) return;
  const uint32_t dynsize = run.bed->s->sizeof_dyn;
  for (uint32_t at = 0; at + dynsize <= o->size; at += dynsize) {
    elf_internal_dyn dyn;
    run.bed->s->swap_dyn_in(run.output, o->contents + at, &dyn);
    if (dyn.d_tag != 22) continue;
    if (info->textrel_check == OBK_TEXTREL_CHECK_ERROR)
      info->callbacks->message(info, "%P%X: read-only segment has dynamic relocations\n");
    else
      info->callbacks->message(info, "%P: warning: creating a DT_TEXTREL in a shared object\n");
    // One message is enough, however many such entries there are. Nothing is returned, so the
    // effect on the link is left to the callback.
    return;
  }
}

// The back end finishes the dynamic sections, which are then written, all
// but those written later on their own.
bool write_dynamic_sections(final_link_run& run) {
  obk_handle* abfd = run.output;
  obk_handle* dynobj = run.dynobj;
  obk_elf_link_hash_table* htab = run.htab;
  if (dynobj == nullptr) return true;
  // The back end must go first: the loop below copies the sections' contents to the file, and a
  // change made in memory after that would not reach it.
  if (run.bed->elf_backend_finish_dynamic_sections != nullptr &&
      !run.bed->elf_backend_finish_dynamic_sections(abfd, run.info))
    return false;
  report_text_relocations(run);
  for (obk_section* o = dynobj->sections; o != nullptr; o = o->next) {
    // Skips what has no bytes or no place in the output. The stabs strings and the exception frame
    // table are left to `write_stabs_strings_and_eh_frame_hdr`.
    if ((o->flags & OBK_SEC_HAS_CONTENTS) == 0 || o->size == 0 || o->output_section == nullptr ||
        obk_is_abs_section(o->output_section) || (o->flags & OBK_SEC_LINKER_CREATED) == 0 ||
        o == htab->stabs.stabstr || o == htab->eh_info.header_section)
      continue;
    if (std::strcmp(o->name, ".dynstr") != 0) {
      if (o->contents == nullptr) continue;
      const int64_t octets = int64_t{o->output_offset} * obk_arch_octets_per_unit(abfd);
      if (!obk_section_set_contents(abfd, o->output_section, o->contents, octets, o->size))
        return false;
    } else if (htab->dynstr != nullptr) {
      // The dynamic strings live in a string pool, not in the section's contents, so they are
      // emitted straight at the output section's file position.
      const int64_t off = elf_section_data(o->output_section)->this_hdr.sh_offset;
      if (obk_seek(abfd, off, SEEK_SET) != 0 || !_obk_elf_strpool_emit(abfd, htab->dynstr))
        return false;
    }
  }
  return true;
}

// Group sections of a relocatable output list their members.
bool write_section_groups(final_link_run& run) {
  // If groups were resolved during the link, there are no group sections left to fill in.
  if (run.info->resolve_section_groups) return true;
  OBK_ASSERT(run.relocatable);
  // The mapping function returns nothing, so the visitor reports failure through this flag.
  bool failed = false;
  obk_map_over_sections(run.output, _obk_elf_set_group_contents, &failed);
  return !failed;
}

// The merged stabs strings and the lookup table of the exception frames.
bool write_stabs_strings_and_eh_frame_hdr(final_link_run& run) {
  if (run.htab->stabs.stabstr != nullptr && !_obk_stabs_write_strings(run.output, &run.htab->stabs))
    return false;
  return _obk_elf_eh_frame_hdr_write(run.output, run.info);
}

// The attributes section's contents, from the merged attributes.
bool write_object_attributes(final_link_run& run) {
  // The section is recorded only when the merged attributes have a size, so the allocation below
  // is never for 0 bytes.
  if (run.attr_section == nullptr) return true;
  auto* contents = static_cast<uint8_t*>(obk_checked_malloc(run.attr_size));
  if (contents == nullptr) return false;
  obk_elf_set_obj_attr_contents(run.output, contents, run.attr_size);
  const bool ok =
      obk_section_set_contents(run.output, run.attr_section, contents, 0, run.attr_size);
  std::free(contents);
  return ok;
}

}  // namespace

// Checks that the hash table is an ELF one, sets up the shared state and runs the phases in an
// order that matters: later ones use counts, positions and symbol indices that earlier ones
// settled. The first phase to fail stops the link and releases the buffers.
bool obk_elf_final_link(obk_handle* abfd, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  if (obk_link_pic(info)) abfd->file_flags |= OBK_FILE_DYNAMIC;
  // Zeroed, so that the release function can run after a failure in any phase and find null where
  // nothing was allocated.
  elf_final_link_state flinfo{};
  const bool relocatable = obk_link_relocatable(info);
  const bool emit_relocs = relocatable || info->emitrelocations;
  // Kept relocations refer to symbols by index, so `write_symbols` is true for them even when the
  // user asked to strip everything.
  final_link_run run{.output = abfd,
                     .info = info,
                     .htab = htab,
                     .bed = get_elf_backend_data(abfd),
                     .flinfo = flinfo,
                     .relocatable = relocatable,
                     .dynamic = htab->dynamic_sections_made,
                     .emit_relocs = emit_relocs,
                     .write_symbols = info->strip != OBK_STRIP_ALL || emit_relocs,
                     .dynobj = htab->dyn_owner};
  flinfo.info = info;
  flinfo.output = abfd;
  flinfo.symstrtab = _obk_elf_strpool_init();
  // Returns directly, because no other buffer belongs to the state yet.
  if (flinfo.symstrtab == nullptr) return false;
  if (run.dynamic && run.dynobj != nullptr) {
    flinfo.hash_sec = obk_linker_section_by_name(run.dynobj, ".hash");
    flinfo.symver_sec = obk_linker_section_by_name(run.dynobj, ".gnu.version");
  }
  auto fail = [&] {
    obk_elf_release_final_link(abfd, &flinfo);
    return false;
  };

  // Attributes are settled before counting, so that their inputs and any removed sections are out
  // of the totals, and counting is done before the layout allots space. These three phases cannot
  // fail.
  settle_attribute_and_group_sections(run);
  count_output_relocations(run);
  map_symbols_into_merged_sections(run);
  if (!(lay_out_file(run) &&
        allocate_output_relocations(run) &&
        begin_symbol_table(run) &&
        allocate_scratch_buffers(run)))
    return fail();
  compute_tls_size(run);
  // Locals must be written before globals, symbols before the relocations that name them, and
  // `.dynamic` must be filled in before the dynamic sections are copied out.
  if (!(fix_link_orders(run) &&
        write_inputs(run) &&
        write_forced_local_symbols(run) &&
        write_local_dynamic_symbols(run) &&
        write_global_symbols(run) &&
        write_symbol_and_string_tables(run) &&
        write_requested_import_library(run) &&
        finish_output_relocations(run) &&
        finish_dynamic_entries(run) &&
        write_dynamic_sections(run) &&
        write_section_groups(run) &&
        write_stabs_strings_and_eh_frame_hdr(run)))
    return fail();
  // The attributes are written after the release because they need only the output and a buffer of
  // their own, so a failure there leaves nothing more to free.
  obk_elf_release_final_link(abfd, &flinfo);
  elf_tdata(abfd)->o->linker = 1;
  return write_object_attributes(run);
}
