// The generic final link, the end of a link for the formats without a
// linker of their own: the output symbol table built from every input and
// from the link hash table, then each output section filled from its link
// orders (input sections with their relocations applied, fills, and the
// relocations a relocatable link is asked to emit).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "obk/obk_link.h"
#include "obk/obk_symbols.h"

namespace {

// A null section is simply not common, so callers may pass a symbol's section before one has been
// set.
bool is_common_section(const obk_section* s) {
  return s != nullptr && (s->flags & OBK_SEC_COMMON) != 0;
}

bool is_relocatable(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_RELOCATABLE;
}

// The symbols that the link hash table speaks for.
bool is_linked_symbol(const obk_symbol* sym) {
  // Any one of these flags is enough. A symbol without any of them still counts when its section
  // is the undefined, common or indirect one, since such a symbol gets its meaning from the table
  // too.
  constexpr uint32_t kinds = OBK_SYM_INDIRECT | OBK_SYM_WARNING | OBK_SYM_GLOBAL |
                             OBK_SYM_CONSTRUCTOR | OBK_SYM_WEAK;
  return (sym->flags & kinds) != 0 || obk_is_und_section(sym->section) ||
         is_common_section(sym->section) || obk_is_ind_section(sym->section);
}

bool not_kept(const obk_link_info* info, const char* name) {
  // Stripping some symbols without a keep table keeps none: a missing table is treated like a name
  // that is not in it.
  return info->strip == OBK_STRIP_ALL ||
         (info->strip == OBK_STRIP_SOME &&
          (info->keep_hash == nullptr ||
           obk_hash_lookup(info->keep_hash, name, false, false) == nullptr));
}

obk_plain_link_hash_entry* plain_entry(obk_link_hash_entry* h) {
  // The cast is unchecked, so the link hash table must have been built with plain entries; with
  // entries of another layout, `sym` and `written` would be read from foreign memory.
  return reinterpret_cast<obk_plain_link_hash_entry*>(h);
}

// The entry of an input symbol: the one symbol adding stored in its user
// data, else a lookup.
obk_link_hash_entry* entry_of_symbol(obk_handle* output, obk_link_info* info, obk_symbol* sym) {
  if (sym->udata.p != nullptr) return static_cast<obk_link_hash_entry*>(sym->udata.p);
  // A constructor symbol that symbol adding tied to no entry gets none here either; the caller
  // then leaves its value and section as the input gave them.
  if ((sym->flags & OBK_SYM_CONSTRUCTOR) != 0) return nullptr;
  // Only undefined symbols take the wrapping lookup: wrapping redirects references to a name,
  // while a definition has to be found under its own name.
  if (obk_is_und_section(sym->section))
    return obk_link_hash_lookup_wrapping(output, info, sym->name, false, false, true);
  return obk_link_hash_lookup(info->hash, sym->name, false, false, true);
}

enum class output_choice { skip, output, bad };

// Whether the decision rules put a symbol of this input into the output;
// bad for a symbol that none of them knows (a binding that the reader could
// not name), which only a damaged or foreign input brings.
output_choice choose_output(obk_handle* input, obk_link_info* info, obk_symbol* sym) {
  // The order of the tests matters, as the first rule that fits decides. Stripping by name comes
  // first, binding next, and the local rules are reached only by symbols that are neither
  // debugging, undefined, common nor indirect.
  constexpr auto yes = output_choice::output, no = output_choice::skip;
  const uint32_t flags = sym->flags;
  if (not_kept(info, sym->name)) return no;
  // The owner test matters because the caller may have replaced the input's symbol with the one
  // its hash entry holds, which can belong to another input. Only the owning input writes it, so
  // that it doesn't appear once per reference.
  if ((flags & (OBK_SYM_GLOBAL | OBK_SYM_WEAK | OBK_SYM_UNIQUE_GLOBAL)) != 0)
    // Globals are written from the table at the end, unless they ask to
    // stand among their input's symbols.
    return sym->owner == input && (flags & OBK_SYM_NOT_AT_END) != 0 ? yes : no;
  if (obk_is_ind_section(sym->section)) return no;
  // Debugging symbols survive only when nothing is stripped; being listed in the keep table
  // doesn't save them under OBK_STRIP_SOME.
  if ((flags & OBK_SYM_DEBUGGING) != 0) return info->strip == OBK_STRIP_NONE ? yes : no;
  if (obk_is_und_section(sym->section) || is_common_section(sym->section)) return no;
  if ((flags & OBK_SYM_LOCAL) != 0) {
    if ((flags & OBK_SYM_WARNING) != 0) return no;
    switch (info->discard) {
      case OBK_DISCARD_NONE:
        return yes;
      // Local labels are dropped here only for mergeable sections in a final link, where merging
      // can move or join the data they mark. A relocatable link, or a section without
      // OBK_SEC_MERGE, keeps the symbol; the remaining case falls into the rule for local labels.
      case OBK_DISCARD_SEC_MERGE:
        if (is_relocatable(info) || (sym->section->flags & OBK_SEC_MERGE) == 0) return yes;
        [[fallthrough]];
      case OBK_DISCARD_L:
        return obk_symbol_is_local_label(input, sym) ? no : yes;
      default:
        return no;
    }
  }
  if ((flags & OBK_SYM_CONSTRUCTOR) != 0) return info->strip != OBK_STRIP_ALL ? yes : no;
  // A symbol without flags is tolerated from a plugin's file, which may not describe bindings
  // fully; from any other input it reaches the bad case below.
  if (flags == 0 && sym->section->owner != nullptr &&
      (sym->section->owner->file_flags & OBK_FILE_PLUGIN) != 0)
    return no;
  return output_choice::bad;
}

}  // namespace

// Tells from the links alone, without walking the list: a section still listed is pointed back at
// by its successor, or is the handle's last one. A null section counts as removed, which lets
// callers pass an output section that was not assigned.
bool obk_section_removed_from_list(const obk_handle* h, const obk_section* s) {
  if (s == nullptr) return true;
  return s->next == nullptr ? h->section_last != s : s->next->prev != s;
}

// ---------------------------------------------------------------------------
// Output symbols

bool _obk_add_output_symbol(obk_handle* output, uint32_t* psymalloc, obk_symbol* sym) {
  // The check runs for the closing null too, so there is a slot for it even when the array is
  // exactly full.
  if (output->symcount >= *psymalloc) {
    // Capacities run 124, 248, 496 and so on. The doubling can wrap in 32 bits: 4160749568 doubled
    // becomes 4026531840, which is smaller than before and is caught by the next test.
    const uint32_t capacity = *psymalloc == 0 ? 124 : *psymalloc * 2;
    if (capacity <= *psymalloc) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    // The array lives as long as the output handle: the format writes it
    // when the handle is closed.
    auto** grown = static_cast<obk_symbol**>(
        obk_pool_alloc_array(output, capacity, sizeof(obk_symbol*)));
    if (grown == nullptr) return false;
    // On the first growth there is no old array to copy from. Later the old array is left in the
    // pool, not freed.
    if (output->symcount != 0)
      std::memcpy(grown, output->outsymbols, output->symcount * sizeof(obk_symbol*));
    output->outsymbols = grown;
    *psymalloc = capacity;
  }
  output->outsymbols[output->symcount] = sym;
  // A null symbol ends the array without being counted, so symcount stays the number of real
  // symbols and a later call would overwrite the terminator.
  if (sym != nullptr) ++output->symcount;
  return true;
}

// Gives a symbol the section, value and weakness that the link decided for its entry. Used for
// symbols written from the table and, when a format's own linker is in charge, for the input's
// symbols before relocation.
void set_symbol_from_hash(obk_symbol* sym, obk_link_hash_entry* h) {
  switch (h->type) {
    case obk_link_hash_new:
      // A constructor symbol that the link did nothing with.
      if (sym->section != nullptr) {
        OBK_ASSERT((sym->flags & OBK_SYM_CONSTRUCTOR) != 0);
      } else {
        sym->flags |= OBK_SYM_CONSTRUCTOR;
        sym->section = obk_abs_section();
        sym->value = 0;
      }
      break;
    case obk_link_hash_undefined:
      sym->section = obk_und_section();
      sym->value = 0;
      break;
    case obk_link_hash_undefweak:
      // An undefined weak symbol differs from an undefined one only in the flag, which is set here
      // because a symbol freshly made for the entry starts with flags of 0.
      sym->section = obk_und_section();
      sym->value = 0;
      sym->flags |= OBK_SYM_WEAK;
      break;
    case obk_link_hash_defweak:
      // Only the flag is special to a weak definition; section and value come from the same union
      // member as for a strong one.
      sym->flags |= OBK_SYM_WEAK;
      [[fallthrough]];
    case obk_link_hash_defined:
      sym->section = h->u.def.section;
      sym->value = h->u.def.value;
      break;
    case obk_link_hash_common:
      // A common symbol has no address yet, so its value carries the size: a common block of 64
      // bytes gets the value 64.
      sym->value = h->u.c.size;
      // A common section that the symbol already has is kept, since a format may have several;
      // only a missing or undefined one is replaced by the standard common section.
      if (sym->section == nullptr) {
        sym->section = obk_com_section();
      } else if (!is_common_section(sym->section)) {
        OBK_ASSERT(obk_is_und_section(sym->section));
        sym->section = obk_com_section();
      }
      break;
    // These entries hold no definition of their own, so the symbol stays as it was.
    case obk_link_hash_indirect:
    case obk_link_hash_warning:
      break;
    default:
      _obk_abort_internal(__FILE__, __LINE__, "set_symbol_from_hash");
  }
}

// Brings the input's symbols up to the link's result and adds those that belong among their
// input's symbols. Must run for every input before the globals are written from the table, because
// it sets the `written` marks that keep a symbol from being output twice.
bool _obk_generic_link_output_symbols(obk_handle* output, obk_handle* input,
                                      obk_link_info* info, uint32_t* psymalloc) {
  if (!_obk_read_symbols_once(input)) return false;

  // One file symbol per input, placed at the first of its sections that goes into the chosen
  // output section. An input that contributes nothing there gets none.
  if (info->create_object_symbols_section != nullptr) {
    for (obk_section* s = input->sections; s != nullptr; s = s->next) {
      if (s->output_section != info->create_object_symbols_section) continue;
      obk_symbol* file = obk_make_empty_symbol(input);
      if (file == nullptr) return false;
      file->name = input->filename;
      file->value = 0;
      file->flags = OBK_SYM_LOCAL | OBK_SYM_FILE;
      file->section = s;
      if (!_obk_add_output_symbol(output, psymalloc, file)) return false;
      break;
    }
  }

  // The array is edited in place below. The same array is later handed to the relocation reader
  // and to the relocating of contents, so relocations see the replaced symbols.
  obk_symbol** symbols = input->outsymbols;
  for (uint32_t i = 0; i < input->symcount; ++i) {
    obk_symbol* sym = symbols[i];
    obk_link_hash_entry* h = nullptr;
    if (is_linked_symbol(sym)) {
      h = entry_of_symbol(output, info, sym);
      if (h != nullptr) {
        // Every reference of the same format points at one symbol.
        if (info->output_bfd != nullptr && info->output_bfd->target == input->target &&
            plain_entry(h)->sym != nullptr)
          symbols[i] = sym = plain_entry(h)->sym;
        obk_link_hash_entry* final_entry = h;
        // An indirect entry speaks for its target.  Following the chain
        // (rather than reading the target as defined) keeps a target that
        // is not defined from being read as a definition.
        while (final_entry->type == obk_link_hash_indirect) final_entry = final_entry->u.i.link;
        // Flags are adjusted to the outcome and not just copied: a weak reference met by a strong
        // definition has to lose its weak flag, and one that ends in a weak definition has to gain
        // it.
        switch (final_entry->type) {
          case obk_link_hash_undefined:
            break;
          case obk_link_hash_undefweak:
            sym->flags |= OBK_SYM_WEAK;
            break;
          case obk_link_hash_defined:
            // Setting the global flag also steers choose_output below, which then leaves the
            // symbol to the table unless it asks to stand among its input's symbols.
            sym->flags |= OBK_SYM_GLOBAL;
            sym->flags &= ~(OBK_SYM_WEAK | OBK_SYM_CONSTRUCTOR);
            sym->value = final_entry->u.def.value;
            sym->section = final_entry->u.def.section;
            break;
          case obk_link_hash_defweak:
            sym->flags |= OBK_SYM_WEAK;
            sym->flags &= ~OBK_SYM_CONSTRUCTOR;
            sym->value = final_entry->u.def.value;
            sym->section = final_entry->u.def.section;
            break;
          case obk_link_hash_common:
            sym->value = final_entry->u.c.size;
            sym->flags |= OBK_SYM_GLOBAL;
            if (!is_common_section(sym->section)) {
              OBK_ASSERT(obk_is_und_section(sym->section));
              sym->section = obk_com_section();
            }
            break;
          // A new or warning entry at the end of the chain means that symbol adding and this pass
          // disagree, so the link is aborted.
          default:
            _obk_abort_internal(__FILE__, __LINE__, "_obk_generic_link_output_symbols");
        }
      }
    }

    // Asked only now because the rules read the flags and section that the entry may just have
    // changed. An undefined symbol that turned out to be defined is judged as a global.
    const output_choice choice = choose_output(input, info, sym);
    if (choice == output_choice::bad) {
      _obk_error_report("%pB: symbol `%s' has an unknown binding", input,
                        sym->name != nullptr ? sym->name : "");
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    bool output_it = choice == output_choice::output;
    // A symbol can't outlive its section: when the output section is missing or was taken off the
    // list, the symbol is dropped. Absolute symbols depend on no section and are exempt.
    if (output_it && !obk_is_abs_section(sym->section) &&
        obk_section_removed_from_list(output, sym->section->output_section))
      output_it = false;
    if (output_it) {
      if (!_obk_add_output_symbol(output, psymalloc, sym)) return false;
      // Keeps _obk_generic_link_write_global_symbol from adding this entry a second time.
      if (h != nullptr) plain_entry(h)->written = true;
    }
  }
  return true;
}

// Called for each entry in the table traversal that follows the inputs. A skipped entry returns
// true like a written one; false is kept for running out of memory while making a symbol.
bool _obk_generic_link_write_global_symbol(obk_link_hash_entry* entry, void* data) {
  auto* wg = static_cast<obk_generic_write_global_data*>(data);
  obk_plain_link_hash_entry* h = plain_entry(entry);
  if (h->written) return true;
  h->written = true;
  if (not_kept(wg->info, entry->root.string)) return true;
  obk_symbol* sym = h->sym;
  if (sym == nullptr) {
    sym = obk_make_empty_symbol(wg->output);
    if (sym == nullptr) return false;
    sym->name = entry->root.string;
    sym->flags = 0;
    // Kept as the entry's output symbol, which is what relocations that a
    // relocatable link emits against the entry refer to.
    h->sym = sym;
  }
  set_symbol_from_hash(sym, entry);
  // Symbols made here start without flags, and set_symbol_from_hash adds at most weak or
  // constructor, so the global binding is set for each of them.
  sym->flags |= OBK_SYM_GLOBAL;
  if (!_obk_add_output_symbol(wg->output, wg->psymalloc, sym))
    _obk_abort_internal(__FILE__, __LINE__, "_obk_generic_link_write_global_symbol");
  return true;
}

// ---------------------------------------------------------------------------
// Link orders

obk_link_order* obk_new_link_order(obk_handle* h, obk_section* s) {
  // The zeroed memory leaves `next` null, which ends the list. The caller has to set the type: an
  // order left undefined makes _obk_default_link_order abort.
  auto* order = static_cast<obk_link_order*>(obk_pool_zalloc(h, sizeof(obk_link_order)));
  if (order == nullptr) return nullptr;
  order->type = obk_undefined_link_order;
  // Appending at the tail keeps the orders in the sequence of their creation, which is also the
  // sequence in which the final link handles them.
  if (s->map_tail != nullptr)
    static_cast<obk_link_order*>(s->map_tail)->next = order;
  else
    s->map_head = order;
  s->map_tail = order;
  return order;
}

// Counts only orders that each make one relocation. What indirect orders bring has to be added by
// reading their input sections, as _obk_plain_final_link does.
uint32_t _obk_count_reloc_link_orders(const obk_link_order* first) {
  uint32_t count = 0;
  for (const obk_link_order* p = first; p != nullptr; p = p->next)
    if (p->type == obk_section_reloc_link_order || p->type == obk_symbol_reloc_link_order)
      ++count;
  return count;
}

// Copies one input section, relocated, into its place in the output. `generic_linker` tells
// whether the input's symbols already carry the link's values: true from _obk_plain_final_link,
// which ran the symbol pass first, false from _obk_default_link_order.
bool _obk_indirect_link_order(obk_handle* output, obk_link_info* info,
                              obk_section* output_section, obk_link_order* order,
                              bool generic_linker) {
  OBK_ASSERT((output_section->flags & OBK_SEC_HAS_CONTENTS) != 0);
  obk_section* input_section = order->u.indirect.section;
  obk_handle* input = input_section->owner;
  // An empty section has nothing to write, and leaving here also skips the placement checks below.
  if (input_section->size == 0) return true;
  OBK_ASSERT(input_section->output_section == output_section);
  OBK_ASSERT(input_section->output_offset == order->offset);
  OBK_ASSERT(input_section->size == order->size);

  if (is_relocatable(info) && input_section->reloc_count > 0 &&
      output_section->orelocation == nullptr) {
    // The output section was made without room for relocations: a link
    // that mixes formats which this routine cannot join.
    _obk_error_report("attempt to do relocatable link with %s input and %s output",
                      input->target->name, output->target->name);
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }

  if (!generic_linker) {
    // A format's own linker called us: the input's symbols still hold the
    // values of the input file, so give them the link's.
    if (!_obk_read_symbols_once(input)) return false;
    for (uint32_t i = 0; i < input->symcount; ++i) {
      obk_symbol* sym = input->outsymbols[i];
      if (!is_linked_symbol(sym)) continue;
      obk_link_hash_entry* h;
      if (sym->udata.p != nullptr)
        h = static_cast<obk_link_hash_entry*>(sym->udata.p);
      else if (obk_is_und_section(sym->section))
        h = obk_link_hash_lookup_wrapping(output, info, sym->name, false, false, true);
      else
        h = obk_link_hash_lookup(info->hash, sym->name, false, false, true);
      if (h != nullptr) set_symbol_from_hash(sym, h);
    }
  }

  const uint8_t* contents;
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(nullptr, &std::free);
  // Both flags are masked but only the group flag may be set, so a group section that the linker
  // itself created takes the ordinary path below.
  if ((output_section->flags & (OBK_SEC_GROUP | OBK_SEC_LINKER_CREATED)) == OBK_SEC_GROUP) {
    // A group's contents are made by its format when the output is laid
    // out; storing one byte makes sure that happens.
    if (!output->output_begun &&
        !obk_section_set_contents(output, output_section, "", 0, 1))
      return false;
    contents = output_section->contents;
    OBK_ASSERT(contents != nullptr);
    OBK_ASSERT(input_section->output_offset == 0);
    if (contents == nullptr) return false;
  } else {
    // The buffer fits the larger of the two sizes, because the contents can be read at their raw
    // size before being cut down. With a rawsize of 0x120 and a size of 0x100, 0x120 bytes are
    // allocated and 0x100 written.
    const uint32_t size = input_section->rawsize > input_section->size ? input_section->rawsize
                                                                       : input_section->size;
    buffer.reset(static_cast<uint8_t*>(obk_checked_malloc(size)));
    if (buffer == nullptr) return false;
    contents = obk_relocated_section_contents(output, info, order, buffer.get(),
                                              is_relocatable(info), input->outsymbols);
    if (contents == nullptr) return false;
  }
  // Offsets count the architecture's addressable units, file positions count octets: offset 0x10
  // with two octets per unit is written at 0x20. Widening before the multiplication avoids a wrap
  // in 32 bits.
  const int64_t at =
      int64_t{input_section->output_offset} * obk_arch_octets_per_unit(output);
  return obk_section_set_contents(output, output_section, contents, at, input_section->size);
}

bool _obk_generic_reloc_link_order(obk_handle* output, obk_link_info* info,
                                   obk_section* section, obk_link_order* order) {
  // Relocation orders make sense only in a relocatable link, and the section's relocation array
  // must have been allocated beforehand.
  if (!is_relocatable(info) || section->orelocation == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "_obk_generic_reloc_link_order");
  auto* r = static_cast<obk_reloc_entry*>(obk_pool_zalloc(output, sizeof(obk_reloc_entry)));
  if (r == nullptr) return false;
  obk_link_order_reloc* p = order->u.reloc.p;
  r->address = order->offset;
  r->howto = obk_reloc_howto_for_code(output, p->reloc);
  if (r->howto == nullptr) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  const char* name;
  if (order->type == obk_section_reloc_link_order) {
    // The relocation keeps the address of the symbol pointer, not the symbol, so the section or
    // hash entry it points into must live as long as the relocation.
    r->sym_ptr_ptr = &p->u.section->symbol;
    name = p->u.section->name;
  } else {
    name = p->u.name;
    obk_link_hash_entry* h = obk_link_hash_lookup_wrapping(output, info, name, false, false, true);
    // The symbol must already have been handled by the symbol passes, which is why relocation
    // orders run after them. A name without such an entry is reported and ends the link.
    if (h == nullptr || !plain_entry(h)->written) {
      info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    r->sym_ptr_ptr = &plain_entry(h)->sym;
  }

  // The howto decides where the addend lives: in the relocation entry, or in the section's bytes
  // for formats that store it in place.
  if (!r->howto->partial_inplace) {
    r->addend = p->addend;
  } else {
    // The addend goes into the field itself.
    const uint32_t size = obk_get_reloc_size(r->howto);
    std::unique_ptr<uint8_t, decltype(&std::free)> field(
        static_cast<uint8_t*>(obk_checked_malloc_zeroed(size)), &std::free);
    // A relocation of size 0 needs no field, so a null buffer is an error only when bytes were
    // wanted.
    if (field == nullptr && size != 0) return false;
    switch (_obk_relocate_contents(r->howto, output, p->addend, field.get())) {
      case obk_reloc_ok:
        break;
      // An overflow is reported through the callback but doesn't stop here: the field is still
      // written and the relocation still emitted.
      case obk_reloc_overflow:
        info->callbacks->reloc_overflow(info, nullptr, name, r->howto->name, p->addend, nullptr,
                                        nullptr, 0);
        break;
      default:
        _obk_abort_internal(__FILE__, __LINE__, "_obk_generic_reloc_link_order");
    }
    const int64_t at = int64_t{order->offset} * obk_arch_octets_per_unit(output);
    if (!obk_section_set_contents(output, section, field.get(), at, size)) return false;
    // The addend now stands in the section's contents; leaving it in the entry as well would apply
    // it twice.
    r->addend = 0;
  }
  // reloc_count serves as the next free index. There is no bounds check: the array has to have
  // been sized for every relocation the section will receive.
  section->orelocation[section->reloc_count++] = r;
  return true;
}

namespace {

// Writes `size` bytes made from the order's pattern. A pattern at least as long as the order is
// used directly, its first `size` bytes being written without a copy.
bool fill_link_order(obk_handle* output, obk_section* section, obk_link_order* order) {
  OBK_ASSERT((section->flags & OBK_SEC_HAS_CONTENTS) != 0);
  const uint32_t size = order->size;
  if (size == 0) return true;
  const uint8_t* fill = order->u.data.contents;
  const uint32_t fill_size = order->u.data.size;
  std::unique_ptr<uint8_t, decltype(&std::free)> made(nullptr, &std::free);
  // Without a pattern the architecture supplies the bytes; it is told the byte order and whether
  // the section holds code, as padding in code may have to be valid instructions.
  if (fill_size == 0) {
    made.reset(static_cast<uint8_t*>(obk_arch_entry(output)->fill(
        size, output->target->byteorder == OBK_ENDIAN_BIG, (section->flags & OBK_SEC_CODE) != 0)));
    if (made == nullptr) return false;
    fill = made.get();
  } else if (fill_size < size) {
    made.reset(static_cast<uint8_t*>(obk_checked_malloc(size)));
    if (made == nullptr) return false;
    // The general loop below would copy one byte at a time for this case. For longer patterns, 4
    // bytes filling 10 are copied at 0, 4 and 8, the last time only 2 bytes.
    if (fill_size == 1) {
      std::memset(made.get(), order->u.data.contents[0], size);
    } else {
      // The pattern repeated, its last copy cut short.
      for (uint32_t at = 0; at < size; at += fill_size)
        std::memcpy(made.get() + at, order->u.data.contents,
                    size - at < fill_size ? size - at : fill_size);
    }
    fill = made.get();
  }
  const int64_t at = int64_t{order->offset} * obk_arch_octets_per_unit(output);
  return obk_section_set_contents(output, section, fill, at, size);
}

}  // namespace

// Handles the orders that need no knowledge of the output format. Relocation orders are not among
// them and abort here, so a caller has to deal with those itself, as _obk_plain_final_link does.
bool _obk_default_link_order(obk_handle* output, obk_link_info* info, obk_section* section,
                             obk_link_order* order) {
  switch (order->type) {
    case obk_indirect_link_order:
      return _obk_indirect_link_order(output, info, section, order, false);
    case obk_data_link_order:
      return fill_link_order(output, section, order);
    default:
      _obk_abort_internal(__FILE__, __LINE__, "_obk_default_link_order");
  }
}

// ---------------------------------------------------------------------------
// The final link

bool _obk_plain_final_link(obk_handle* output, obk_link_info* info) {
  // The output's symbols are built from scratch: with symcount and the capacity both 0, the first
  // symbol added allocates the array.
  output->outsymbols = nullptr;
  output->symcount = 0;
  uint32_t symalloc = 0;

  // Every input section that goes into the output.
  for (obk_section* o = output->sections; o != nullptr; o = o->next)
    for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next)
      if (p->type == obk_indirect_link_order) p->u.indirect.section->linker_mark = 1;

  for (obk_handle* input = info->input_bfds; input != nullptr; input = input->link.next)
    if (!_obk_generic_link_output_symbols(output, input, info, &symalloc)) return false;

  // Runs after every input has had its turn, so that only entries not yet marked `written` are
  // added, and shares the same capacity counter because it goes on filling the same array.
  obk_generic_write_global_data wg{info, output, &symalloc};
  obk_link_hash_traverse(info->hash, _obk_generic_link_write_global_symbol, &wg);
  // Closes the array with a null that symcount doesn't include.
  if (!_obk_add_output_symbol(output, &symalloc, nullptr)) return false;

  if (is_relocatable(info)) {
    // Room for every relocation the output sections will carry.
    for (obk_section* o = output->sections; o != nullptr; o = o->next) {
      // Starts with the relocations the link was asked to make; those of the input sections are
      // added in the loop below.
      uint32_t count = _obk_count_reloc_link_orders(obk_first_link_order(o));
      for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
        if (p->type != obk_indirect_link_order) continue;
        obk_section* input_section = p->u.indirect.section;
        obk_handle* input = input_section->owner;
        const int32_t bound = obk_reloc_array_bound(input, input_section);
        // A negative bound or count signals failure, so both are tested before being converted to
        // unsigned, where they would turn into huge sizes.
        if (bound < 0) return false;
        std::unique_ptr<obk_reloc_entry*, decltype(&std::free)> relocs(
            static_cast<obk_reloc_entry**>(
                obk_checked_malloc(static_cast<uint32_t>(bound) + sizeof(obk_reloc_entry*))),
            &std::free);
        if (relocs == nullptr) return false;
        // Read here for their number; the pointer array is freed at the end of each turn. The
        // input's symbol array, already updated by the symbol pass, is what they are tied to.
        const int32_t read =
            obk_read_section_relocs(input, input_section, relocs.get(), input->outsymbols);
        if (read < 0) return false;
        OBK_ASSERT(static_cast<uint32_t>(read) == input_section->reloc_count);
        count += static_cast<uint32_t>(read);
      }
      // A section without relocations keeps its array and flags untouched.
      if (count != 0) {
        o->orelocation = static_cast<obk_reloc_entry**>(
            obk_pool_alloc_array(output, count, sizeof(obk_reloc_entry*)));
        if (o->orelocation == nullptr) return false;
        o->flags |= OBK_SEC_RELOC;
        // Back to 0 although the total is known, because the count is used as the fill index while
        // relocations are added; it grows to the total again as the orders are handled.
        o->reloc_count = 0;
      }
    }
  }

  // Contents come last: relocating them needs the final symbol values, and emitting relocations
  // needs the arrays allocated above.
  for (obk_section* o = output->sections; o != nullptr; o = o->next) {
    for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
      bool ok;
      switch (p->type) {
        case obk_section_reloc_link_order:
        case obk_symbol_reloc_link_order:
          ok = _obk_generic_reloc_link_order(output, info, o, p);
          break;
        case obk_indirect_link_order:
          // True, because the symbol pass above has already given the input's symbols their final
          // values.
          ok = _obk_indirect_link_order(output, info, o, p, true);
          break;
        default:
          ok = _obk_default_link_order(output, info, o, p);
          break;
      }
      // The first order that fails ends the link; output sections written before it are not
      // undone.
      if (!ok) return false;
    }
  }
  return true;
}
