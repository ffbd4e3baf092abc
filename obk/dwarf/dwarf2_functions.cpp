// The entries of a unit as function and variable records (with the nesting
// of inlined calls and their address ranges), the per-unit lookups by
// address and by symbol, and the name hash tables that take over after many
// lookups by symbol.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "obk/dwarf/dwarf2_internal.h"
#include "obk/elf.h"

namespace {

const char kSource[] = "obk/dwarf/dwarf2_functions.cpp";

// Chains of abstract-origin or declaration links (DW_AT_abstract_origin,
// DW_AT_specification) longer than this are taken for a cycle.
constexpr int kAbstractInstanceDepth = 64;

// The last abbreviation number reported missing while scanning (the same
// number is not reported twice in a row), whichever thread scanned.
std::atomic<uint32_t> last_missing_abbrev{0};

constexpr uint8_t DW_OP_addr = 0x03, DW_OP_addrx = 0xa1;

// A file attribute's name through the unit's line table (kept with the
// table).
void set_file(const char** slot, dwarf2_comp_unit* unit, const dwarf2_attribute& attr) {
  *slot = _obk_dwarf2_file_name(unit, static_cast<uint32_t>(attr.u.val));
}

// A name attribute that gave a name: a string that could not be read (in a
// missing alternate file) neither names the function nor makes its name
// final.
bool gives_name(const dwarf2_attribute& attr) {
  return _obk_dwarf2_is_string_form(attr.form) && attr.u.str != nullptr;
}

bool is_block_form(uint32_t form) {
  return form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 ||
         form == DW_FORM_block || form == DW_FORM_exprloc;
}

// Passes over one value whose size its data gives, or any value at the
// end, as reading it would move the position but without resolving
// strings.  Forms it does not know, and a value at the end, go through the
// reader (with its messages).
__attribute__((noinline)) const uint8_t* skip_sized_value(const dwarf2_attr_spec& spec,
                                                          dwarf2_comp_unit* unit,
                                                          const uint8_t* p,
                                                          const uint8_t* end) {
  using namespace dwarf_read;
  if (p >= end) {
    dwarf2_attribute a{};
    return _obk_dwarf2_read_attribute(&a, spec.form, unit, p, end, spec.implicit_const);
  }
  switch (spec.form) {
    case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
      skip(p, end, unit->offset_size);
      break;
    case DW_FORM_udata: case DW_FORM_sdata: case DW_FORM_ref_udata: case DW_FORM_strx:
    case DW_FORM_addrx: case DW_FORM_loclistx: case DW_FORM_rnglistx:
      while (p < end && (*p & 0x80) != 0) ++p;
      if (p < end) ++p;
      break;
    case DW_FORM_string: {
      const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
      p = nul != nullptr ? static_cast<const uint8_t*>(nul) + 1 : end;
      break;
    }
    case DW_FORM_block1: skip(p, end, u8(p, end)); break;
    case DW_FORM_block2: skip(p, end, u16(unit->handle, p, end)); break;
    case DW_FORM_block4: skip(p, end, u32(unit->handle, p, end)); break;
    case DW_FORM_block:
    case DW_FORM_exprloc:
      skip(p, end, uleb(unit->handle, p, end));
      break;
    default: {
      dwarf2_attribute a{};
      return _obk_dwarf2_read_attribute(&a, spec.form, unit, p, end, spec.implicit_const);
    }
  }
  return p;
}

// Passes over one attribute value that nothing keeps, as reading it would
// move the position: a value of a fixed size in one step (stopping at the
// end), the others by skip_sized_value.
inline const uint8_t* skip_value(const dwarf2_attr_spec& spec, dwarf2_comp_unit* unit,
                                 const uint8_t* p, const uint8_t* end) {
  if (p < end && spec.form < DWARF2_FORM_SIZES &&
      unit->form_sizes[spec.form] != DWARF2_SIZE_VARIES) {
    const size_t n = unit->form_sizes[spec.form];
    return n < static_cast<size_t>(end - p) ? p + n : end;
  }
  return skip_sized_value(spec, unit, p, end);
}

// Passes over all attributes of an entry (from p, after its number).  An
// entry whose values all have fixed sizes, and that ends before the end,
// is passed over in one step; one that reaches the end goes value by value,
// each cut-off value read as the reader reads it (with its messages).
const uint8_t* skip_attributes(dwarf2_comp_unit* unit, const dwarf2_abbrev* abbrev,
                               const uint8_t* p, const uint8_t* end) {
  if (abbrev->fixed && p < end) {
    const uint32_t n = dwarf2_fixed_size(abbrev, unit);
    if (n < static_cast<size_t>(end - p)) return p + n;
  }
  const dwarf2_abbrev_table* table = unit->abbrevs;
  const uint32_t* words = dwarf2_spec_words(table, abbrev);
  for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
    p = skip_value(dwarf2_decode_spec(table, words[i]), unit, p, end);
    if (p == nullptr) return nullptr;
  }
  return p;
}

// The forms of the constant class.
bool is_constant_form(uint32_t form) {
  switch (form) {
    case DW_FORM_data1: case DW_FORM_data2: case DW_FORM_data4: case DW_FORM_data8:
    case DW_FORM_udata: case DW_FORM_sdata:
      return true;
    default:
      return false;
  }
}

// The attributes each kind of entry keeps; the others are passed over.
bool function_keeps(uint32_t name) {
  switch (name) {
    case DW_AT_call_file: case DW_AT_call_line: case DW_AT_abstract_origin:
    case DW_AT_specification: case DW_AT_name: case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name: case DW_AT_low_pc: case DW_AT_high_pc: case DW_AT_ranges:
    case DW_AT_entry_pc: case DW_AT_decl_file: case DW_AT_decl_line:
      return true;
    default:
      return false;
  }
}
bool variable_keeps(uint32_t name) {
  switch (name) {
    case DW_AT_name: case DW_AT_decl_file: case DW_AT_decl_line: case DW_AT_external:
    case DW_AT_location:
      return true;
    default:
      return false;
  }
}
bool instance_keeps(uint32_t name) {
  switch (name) {
    case DW_AT_name: case DW_AT_specification: case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name: case DW_AT_decl_file: case DW_AT_decl_line:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool _obk_dwarf2_language_keeps_names(uint32_t lang) {
  switch (lang) {
    case 0x1: case 0x2: case 0x3: case 0x5: case 0x6: case 0x7: case 0x9: case 0xc:
    case 0xd: case 0xf: case 0x12: case 0x1d:
      return true;
    default:
      return false;
  }
}

bool _obk_dwarf2_address_in_ranges(const dwarf2_comp_unit* unit, uint64_t address) {
  if (unit->error) return false;
  for (const dwarf2_address_range* r = &unit->arange; r != nullptr; r = r->next)
    if (address >= r->low && address < r->high) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Abstract instances and out-of-line definitions of declarations.

namespace {

// The line table of a unit that an entry is read from, for the file names
// of the entry.  Its entries are scanned for functions only when a query
// asks the unit.
void referenced_unit_lines(dwarf2_comp_unit* unit) {
  if (unit->line_table != nullptr || unit->error || !unit->stmtlist) return;
  unit->line_table = _obk_dwarf2_decode_line_info(unit, unit->stash);
  if (unit->line_table == nullptr) unit->error = true;
}

// The unit that holds a position of the whole info data: the current unit,
// else the one read up to it.
dwarf2_comp_unit* unit_holding(dwarf2_comp_unit* unit, const uint8_t* pos) {
  if (pos >= unit->info_ptr_unit && pos < unit->end_ptr) return unit;
  dwarf2_debug_state* state = unit->stash;
  return _obk_dwarf2_unit_at(state, static_cast<uint64_t>(pos - state->info_buffer));
}

// Whether an entry of this tag is a function's: the only entries that a
// function's abstract origin or specification names.
bool is_function_tag(uint32_t tag) {
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine ||
         tag == DW_TAG_entry_point;
}

// Reads the number of the entry at pos (moving past it) and finds its
// abbreviation: null for number 0, an entry with nothing to read.  False,
// reported, when the unit's table lacks the number or the entry is no
// function's: the reference that led there names no function, and the
// bytes there are no entry of one.
bool instance_abbrev(dwarf2_comp_unit* unit, const uint8_t*& pos, const uint8_t* end,
                     const dwarf2_abbrev** abbrev) {
  *abbrev = nullptr;
  const uint32_t number = dwarf_read::uleb(unit->handle, pos, end);
  if (number == 0) return true;
  *abbrev = _obk_dwarf2_lookup_abbrev(number, unit->abbrevs);
  if (*abbrev == nullptr) {
    _obk_dwarf2_error("DWARF error: could not find abbrev number %u", number);
    return false;
  }
  if (!is_function_tag((*abbrev)->tag)) {
    _obk_dwarf2_error("DWARF error: invalid abstract instance DIE ref");
    return false;
  }
  return true;
}

// The position of the entry that a reference of the unit's own forms (an
// offset from its header) names; null, reported, when the unit holds no
// such position.
const uint8_t* unit_entry(const dwarf2_comp_unit* unit, uint64_t die_ref) {
  const uint64_t size = static_cast<uint64_t>(unit->end_ptr - unit->info_ptr_unit);
  if (die_ref == 0 || die_ref >= size) {
    _obk_dwarf2_error("DWARF error: invalid abstract instance DIE ref");
    return nullptr;
  }
  return unit->info_ptr_unit + die_ref;
}

// The same for a ref_addr value, an offset in the whole info data (not 0).
const uint8_t* info_entry(const dwarf2_debug_state* state, uint64_t die_ref) {
  const uint64_t total = static_cast<uint64_t>(state->info_ptr_end - state->info_buffer);
  if (die_ref >= total) {
    _obk_dwarf2_error("DWARF error: invalid abstract instance DIE ref");
    return nullptr;
  }
  return state->info_buffer + die_ref;
}

bool find_instance(dwarf2_comp_unit* unit, const uint8_t* orig_pos, const dwarf2_attribute* attr,
                   const char** pname, bool* is_linkage, const char** file, uint32_t* line, int depth,
                   uint32_t lang);

// Reads the entry at pos of a unit.  `lang` is the language of the entry
// that refers: an entry of a unit that names none (a partial unit shared
// out by a compressor) is read in it.
bool read_instance(dwarf2_comp_unit* unit, const uint8_t* pos, const uint8_t* end,
                   const uint8_t* orig_pos, const char** pname, bool* is_linkage,
                   const char** file, uint32_t* line, int depth, uint32_t lang) {
  if (unit->lang != 0) lang = unit->lang;
  // A linkage name that the referring entry holds already stays: the entry
  // referred to (typically a declaration in a class) names the function
  // only briefly, "Sq" for the constructor defined as "_ZN2ns2SqC2Ei".
  const bool keep_name = *is_linkage && *pname != nullptr;
  const char* name = nullptr;
  const dwarf2_abbrev* abbrev = nullptr;
  if (!instance_abbrev(unit, pos, end, &abbrev)) return false;
  if (abbrev != nullptr) {
    const dwarf2_abbrev_table* table = unit->abbrevs;
    const uint32_t* words = dwarf2_spec_words(table, abbrev);
    for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
      const dwarf2_attr_spec spec = dwarf2_decode_spec(table, words[i]);
      dwarf2_attribute a{};
      a.name = spec.name;
      const bool keeps = instance_keeps(a.name);
      pos = keeps ? _obk_dwarf2_read_attribute(&a, spec.form, unit, pos, end, spec.implicit_const)
                  : skip_value(spec, unit, pos, end);
      if (pos == nullptr) break;
      if (pos == orig_pos) {
        _obk_dwarf2_error("DWARF error: abstract instance recursion detected");
        return false;
      }
      if (!keeps) continue;
      _obk_dwarf2_resolve_indexed(&a, unit);
      switch (a.name) {
        case DW_AT_name:
          if (name == nullptr && gives_name(a)) {
            name = a.u.str;
            if (_obk_dwarf2_language_keeps_names(lang)) *is_linkage = true;
          }
          break;
        case DW_AT_specification:
          if (!find_instance(unit, pos, &a, &name, is_linkage, file, line, depth + 1, lang))
            return false;
          break;
        case DW_AT_linkage_name:
        case DW_AT_MIPS_linkage_name:
          if (gives_name(a)) {
            name = a.u.str;
            *is_linkage = true;
          }
          break;
        case DW_AT_decl_file:
          set_file(file, unit, a);
          break;
        case DW_AT_decl_line:
          *line = static_cast<uint32_t>(a.u.val);
          break;
        default:
          break;
      }
    }
  }
  // An entry without a name of its own leaves the referring entry's name.
  if (name != nullptr && !keep_name) *pname = name;
  return true;
}

bool find_instance(dwarf2_comp_unit* unit, const uint8_t* orig_pos, const dwarf2_attribute* attr,
                   const char** pname, bool* is_linkage, const char** file, uint32_t* line,
                   int depth, uint32_t lang) {
  dwarf2_debug_state* state = unit->stash;
  if (depth > kAbstractInstanceDepth) {
    _obk_dwarf2_error("DWARF error: abstract instance recursion detected");
    return false;
  }
  const uint64_t die_ref = attr->u.val;
  if (attr->form == DW_FORM_ref_addr) {
    if (die_ref == 0) return true;
    const uint8_t* pos = info_entry(state, die_ref);
    if (pos == nullptr) return false;
    dwarf2_comp_unit* found = unit_holding(unit, pos);
    if (found == nullptr) {
      // Read to the end of the data: all of it must be there.
      _obk_dwarf2_info_ready(state, state->info_ptr_end);
      return read_instance(unit, pos, state->info_ptr_end, orig_pos, pname, is_linkage, file,
                           line, depth, lang);
    }
    referenced_unit_lines(found);
    return read_instance(found, pos, found->end_ptr, orig_pos, pname, is_linkage, file, line,
                         depth, lang);
  }
  if (attr->form == DW_FORM_GNU_ref_alt) {
    // The entry belongs to a unit of the alternate file, with that unit's
    // abbreviations, strings and line table.  One that cannot be followed
    // (the file missing or damaged) loses its name only: the referring
    // unit keeps its lines.  A file that cannot be opened was reported when
    // it was tried.
    dwarf2_debug_state* alt = _obk_dwarf2_alt_state(state);
    if (alt == nullptr) return true;
    dwarf2_comp_unit* alt_unit =
        _obk_dwarf2_alt_info(alt) ? _obk_dwarf2_unit_at(alt, die_ref) : nullptr;
    if (alt_unit == nullptr) {
      if (!state->alt_reported) {
        state->alt_reported = true;
        _obk_dwarf2_error("DWARF error: unable to read alt ref %llu",
                          static_cast<unsigned long long>(die_ref));
      }
      return true;
    }
    referenced_unit_lines(alt_unit);
    const char* name = *pname;
    bool linkage = *is_linkage;
    if (read_instance(alt_unit, alt->info_buffer + die_ref, alt_unit->end_ptr, orig_pos, &name,
                      &linkage, file, line, depth, lang)) {
      *pname = name;
      *is_linkage = linkage;
    }
    return true;
  }
  const uint8_t* pos = unit_entry(unit, die_ref);
  return pos != nullptr && read_instance(unit, pos, unit->end_ptr, orig_pos, pname, is_linkage,
                                         file, line, depth, lang);
}

// Whether a reference of a function entry that the scan keeps unnamed
// names a function's entry, checked as naming checks it but without
// reading that entry (its names are read when an answer shows the
// function).  A reference that leads out of the unit, or to what is no
// function's entry, says that the bytes the scan took for the entry are no
// entry (a size or a number before them is damaged): the unit fails, as it
// does naming a function.  Entries of other units and of the alternate file
// are checked when the function is named, and their failure loses the name
// alone.
bool reference_holds(dwarf2_comp_unit* unit, const dwarf2_attribute& a) {
  if (a.form == DW_FORM_GNU_ref_alt) return true;
  const uint8_t* pos;
  if (a.form == DW_FORM_ref_addr) {
    if (a.u.val == 0) return true;
    pos = info_entry(unit->stash, a.u.val);
    if (pos == nullptr) return false;
    if (pos < unit->info_ptr_unit || pos >= unit->end_ptr) return true;
  } else {
    pos = unit_entry(unit, a.u.val);
    if (pos == nullptr) return false;
  }
  const dwarf2_abbrev* abbrev;
  return instance_abbrev(unit, pos, unit->end_ptr, &abbrev);
}

}  // namespace

bool _obk_dwarf2_find_abstract_instance(dwarf2_comp_unit* unit, const uint8_t* orig_pos,
                                        const dwarf2_attribute* attr, const char** pname,
                                        bool* is_linkage, const char** file, uint32_t* line,
                                        int depth) {
  return find_instance(unit, orig_pos, attr, pname, is_linkage, file, line, depth, unit->lang);
}

// ---------------------------------------------------------------------------
// Scanning a unit's entries.

namespace {

// Makes a function called by another (set once, when its record is made).
void set_caller(dwarf2_function_record* f, dwarf2_function_record* caller) {
  f->caller_func = caller;
  f->outermost_caller = caller->outermost_caller != nullptr ? caller->outermost_caller : caller;
}

// Reads a value of the plain fixed-size forms that most kept values have
// (addresses, line numbers, offsets) as the attribute reader would, when
// its bytes are all there; false for any other form, left to that reader.
bool read_plain_number(dwarf2_attribute* a, uint32_t form, const dwarf2_comp_unit* unit,
                       const uint8_t*& p, const uint8_t* end) {
  obk_handle* h = unit->handle;
  unsigned n;
  switch (form) {
    case DW_FORM_data1: n = 1; break;
    case DW_FORM_data2: n = 2; break;
    case DW_FORM_data4: case DW_FORM_ref4: n = 4; break;
    case DW_FORM_sec_offset: n = unit->offset_size == 4 ? 4 : 0; break;
    case DW_FORM_addr: n = unit->plain_addresses ? 4 : 0; break;
    default: n = 0; break;
  }
  if (n == 0 || p >= end || static_cast<size_t>(end - p) < n) return false;
  a->form = form;
  a->u.val = n == 1 ? *p : n == 2 ? h->target->data_get_16(p) : h->target->data_get_32(p);
  p += n;
  return true;
}

// Reads one value at p: numbers of the plain fixed-size forms in one step,
// the others through the attribute reader, indexed values resolved.  The
// position after it, or null when it cannot be read.  Inlined: it is on
// the path of every attribute read, where a call costs more than the
// plain numbers it reads.
__attribute__((always_inline)) inline const uint8_t* read_value(dwarf2_attribute* a,
                                                                const dwarf2_attr_spec& spec,
                                                                dwarf2_comp_unit* unit,
                                                                const uint8_t* p,
                                                                const uint8_t* end) {
  if (read_plain_number(a, spec.form, unit, p, end)) return p;
  p = _obk_dwarf2_read_attribute(a, spec.form, unit, p, end, spec.implicit_const);
  if (p != nullptr) _obk_dwarf2_resolve_indexed(a, unit);
  return p;
}

// Walks an entry's attributes from p (after its number) to the entry's end:
// those that `reads` takes (given the attribute's index and position) are read
// and handed to `use` (with the position after them; false stops the walk
// as a failure), the others passed over.  Null when an attribute cannot be
// read.
template <typename Reads, typename Use>
const uint8_t* walk_attributes(dwarf2_comp_unit* unit, const dwarf2_abbrev* abbrev,
                               const uint8_t* p, Reads reads, Use use) {
  const uint8_t* end = unit->end_ptr;
  const dwarf2_abbrev_table* table = unit->abbrevs;
  const uint32_t* words = dwarf2_spec_words(table, abbrev);
  for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
    const dwarf2_attr_spec spec = dwarf2_decode_spec(table, words[i]);
    if (!reads(i, spec.name, p)) {
      p = skip_value(spec, unit, p, end);
      if (p == nullptr) return nullptr;
      continue;
    }
    dwarf2_attribute a{};
    a.name = spec.name;
    p = read_value(&a, spec, unit, p, end);
    if (p == nullptr || !use(a, p)) return nullptr;
  }
  return p;
}

// Reads a variable entry's attributes (from p, after its number) and
// records the variable when it can answer a lookup: a static address, a
// file and a name.  Null when an attribute cannot be read.
const uint8_t* scan_variable(dwarf2_comp_unit* unit, const dwarf2_abbrev* abbrev,
                             const uint8_t* p) {
  obk_handle* h = unit->handle;
  const uint8_t* end = unit->end_ptr;
  dwarf2_variable_record var{};
  var.tag = DW_TAG_variable;
  var.flags = DWARF2_VAR_ON_STACK;
  // The name is read only for a variable that is kept.
  const uint8_t* name_at = nullptr;
  uint32_t name_spec = 0;
  auto reads = [&](uint32_t i, uint32_t name, const uint8_t* at) {
    if (name == DW_AT_name) {
      name_at = at;
      name_spec = i;
      return false;
    }
    return variable_keeps(name);
  };
  auto use = [&](const dwarf2_attribute& a, const uint8_t*) {
    switch (a.name) {
      case DW_AT_decl_file:
        set_file(&var.file, unit, a);
        break;
      case DW_AT_decl_line:
        var.line = static_cast<uint32_t>(a.u.val);
        break;
      case DW_AT_external:
        if (a.u.val != 0) var.flags &= ~DWARF2_VAR_ON_STACK;
        break;
      case DW_AT_location:
        if (is_block_form(a.form) && a.u.blk.data != nullptr && a.u.blk.size > 0 &&
            a.u.blk.data[0] == DW_OP_addrx) {
          // DWARF 5: the address is an entry of .debug_addr.
          var.flags &= ~DWARF2_VAR_ON_STACK;
          const uint8_t* v = a.u.blk.data + 1;
          const uint8_t* v_end = a.u.blk.data + a.u.blk.size;
          uint32_t index = dwarf_read::uleb(h, v, v_end);
          if (v == v_end) var.addr = _obk_dwarf2_indexed_address(unit, index);
        } else if (is_block_form(a.form) && a.u.blk.data != nullptr && a.u.blk.size > 0 &&
                   a.u.blk.data[0] == DW_OP_addr) {
          var.flags &= ~DWARF2_VAR_ON_STACK;
          if (a.u.blk.size == unit->addr_size + 1u) {
            const uint8_t* v = a.u.blk.data + 1;
            switch (unit->addr_size) {
              case 1: var.addr = *v; break;
              case 2: var.addr = h->target->data_get_16(v); break;
              case 4: var.addr = h->target->data_get_32(v); break;
              case 8: var.addr = h->target->data_get_64(v); break;
              default:
                _obk_abort_internal(kSource, __LINE__, "scan_unit_for_symbols");
            }
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  p = walk_attributes(unit, abbrev, p, reads, use);
  if (p == nullptr) return nullptr;
  if ((var.flags & DWARF2_VAR_ON_STACK) != 0 || var.file == nullptr || name_at == nullptr)
    return p;
  dwarf2_attribute a{};
  const dwarf2_attr_spec spec = dwarf2_spec(unit->abbrevs, abbrev, name_spec);
  a.name = spec.name;
  if (_obk_dwarf2_read_attribute(&a, spec.form, unit, name_at, end, spec.implicit_const) ==
      nullptr)
    return nullptr;
  _obk_dwarf2_resolve_indexed(&a, unit);
  if (_obk_dwarf2_is_string_form(a.form)) var.name = a.u.str;
  if (var.name == nullptr) return p;
  auto* kept =
      static_cast<dwarf2_variable_record*>(obk_pool_alloc(h, sizeof(dwarf2_variable_record)));
  if (kept == nullptr) return nullptr;
  *kept = var;
  kept->prev_var = unit->variable_table;
  unit->variable_table = kept;
  return p;
}

// An attribute passed over at first, read once the entry is known to be
// kept: its spec and its position.
struct deferred_attribute {
  uint32_t spec;
  const uint8_t* at;
};

// The attributes that name a function or declare it.
bool names_function(uint32_t name) {
  switch (name) {
    case DW_AT_abstract_origin: case DW_AT_specification: case DW_AT_name:
    case DW_AT_linkage_name: case DW_AT_MIPS_linkage_name: case DW_AT_decl_file:
    case DW_AT_decl_line:
      return true;
    default:
      return false;
  }
}

// Applies one such attribute (read, its end at `after`) to a function.
bool name_function(dwarf2_comp_unit* unit, dwarf2_function_record* func,
                   const dwarf2_attribute& a, const uint8_t* after) {
  switch (a.name) {
    case DW_AT_abstract_origin:
    case DW_AT_specification:
      return _obk_dwarf2_find_abstract_instance(unit, after, &a, &func->name, &func->is_linkage,
                                                &func->file, &func->line, 0);
    case DW_AT_name:
      if (func->name == nullptr && gives_name(a)) {
        func->name = a.u.str;
        if (_obk_dwarf2_language_keeps_names(unit->lang)) func->is_linkage = true;
      }
      return true;
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      if (gives_name(a)) {
        func->name = a.u.str;
        func->is_linkage = true;
      }
      return true;
    case DW_AT_decl_file:
      set_file(&func->file, unit, a);
      return true;
    case DW_AT_decl_line:
      func->line = static_cast<uint32_t>(a.u.val);
      return true;
    default:
      return true;
  }
}

// Reads the attributes of a function entry that its record keeps, from p
// (after the entry's number) to the entry's end: its call site and (unless
// not asked for) its ranges.
// Its names and declarations are left for later (their positions in
// *deferred: most function entries are not kept, and reading a name touches
// the string section at random), or, without `deferred`, applied at once.
// Null when an attribute cannot be read.
const uint8_t* read_function_attributes(dwarf2_comp_unit* unit, const dwarf2_abbrev* abbrev,
                                        const uint8_t* p, dwarf2_function_record* func,
                                        std::vector<deferred_attribute>* deferred,
                                        bool ranges = true) {
  uint64_t low_pc = 0, high_pc = 0;
  bool high_relative = false, has_low = false;
  // The first range listed, as listed (a range joined to it later does not
  // move its start).
  dwarf2_address_range listed_first{};
  auto reads = [&](uint32_t i, uint32_t name, const uint8_t* at) {
    if (!function_keeps(name)) return false;
    if (!ranges && (name == DW_AT_low_pc || name == DW_AT_high_pc || name == DW_AT_ranges))
      return false;
    // Only a function of its own is named after the symbol at its entry.
    if (name == DW_AT_entry_pc && (!ranges || func->tag == DW_TAG_inlined_subroutine))
      return false;
    if (deferred == nullptr || !names_function(name)) return true;
    deferred->push_back({i, at});
    return false;
  };
  auto use = [&](const dwarf2_attribute& a, const uint8_t* after) {
    switch (a.name) {
      case DW_AT_call_file:
        set_file(&func->caller_file, unit, a);
        break;
      case DW_AT_call_line:
        func->caller_line = static_cast<uint32_t>(a.u.val);
        break;
      case DW_AT_low_pc:
        low_pc = a.u.val;
        has_low = true;
        break;
      case DW_AT_high_pc:
        high_pc = a.u.val;
        high_relative = a.form != DW_FORM_addr;
        break;
      case DW_AT_entry_pc:
        // An address, or an offset from the function's base (its low
        // address, else the start of the first range listed).
        if (a.form == DW_FORM_addr || is_constant_form(a.form)) {
          func->entry = static_cast<uint32_t>(a.u.val);
          func->entry_given = a.u.val > UINT32_MAX     ? dwarf2_entry_unreachable
                              : a.form == DW_FORM_addr ? dwarf2_entry_address
                                                       : dwarf2_entry_offset;
        }
        break;
      case DW_AT_ranges:
        if (!_obk_dwarf2_read_rangelist(unit, &func->arange, &a, &listed_first)) return false;
        break;
      default:
        if (!name_function(unit, func, a, after)) return false;
        break;
    }
    return true;
  };
  p = walk_attributes(unit, abbrev, p, reads, use);
  if (p == nullptr) return nullptr;
  if (high_relative) high_pc += low_pc;
  if (high_pc != 0 && !_obk_dwarf2_add_range(unit, &func->arange, low_pc, high_pc))
    return nullptr;
  // Not the lowest address: a function split in pieces may have one below
  // its entry (GCC's ".cold" part).
  if ((func->entry_given == dwarf2_entry_none || func->entry_given == dwarf2_entry_offset) &&
      (has_low || listed_first.high != 0)) {
    const uint64_t base = has_low ? low_pc : listed_first.low;
    const uint64_t entry = func->entry_given == dwarf2_entry_offset ? base + func->entry : base;
    func->entry = static_cast<uint32_t>(entry);
    func->entry_given = entry > UINT32_MAX ? dwarf2_entry_unreachable : dwarf2_entry_address;
  }
  return p;
}

// A level of the nesting of entries while a unit is scanned, with the
// function entry that opened it.  A function is recorded for good only
// when an address can reach it: when it has ranges, or is the caller of an
// inlined call that has; the declarations in classes, most entries of a
// C++ unit, never are.
struct scan_level {
  dwarf2_function_record* func = nullptr;  // the kept record, or &pending
  // The nearest level below whose entry is a function's (-1 for none):
  // the caller of an inlined call here, found in one step at any depth.
  int enclosing = -1;
  bool kept = false;
  dwarf2_function_record pending{};
  const uint8_t* entry = nullptr;  // where the entry begins
  // A kept function nested in an outermost one, in the first scan: listed,
  // as the unit's nested function of this number.
  bool listed = false;
  uint32_t nested = 0;
  // The entry's names and declarations, read when it is kept: a caller
  // kept for its inlined calls is shown in their frames too.
  const dwarf2_abbrev* abbrev = nullptr;
  std::vector<deferred_attribute> deferred;
  bool named = false;
};

// Reads an entry's deferred attributes, in their order, into a function;
// false at the first that cannot be read (the rest, where `may_fail`, still
// are).
bool apply_names(dwarf2_comp_unit* unit, const dwarf2_abbrev* abbrev,
                 const std::vector<deferred_attribute>& deferred, dwarf2_function_record* func,
                 bool may_fail) {
  bool ok = true;
  for (const deferred_attribute& d : deferred) {
    dwarf2_attribute a{};
    const dwarf2_attr_spec spec = dwarf2_spec(unit->abbrevs, abbrev, d.spec);
    a.name = spec.name;
    const uint8_t* after =
        _obk_dwarf2_read_attribute(&a, spec.form, unit, d.at, unit->end_ptr, spec.implicit_const);
    if (after != nullptr) _obk_dwarf2_resolve_indexed(&a, unit);
    if (after == nullptr || !name_function(unit, func, a, after)) {
      ok = false;
      if (!may_fail) return false;
    }
  }
  return ok;
}

// Reads the deferred attributes of a level's entry into its pending record.
bool name_level(dwarf2_comp_unit* unit, scan_level& l, bool may_fail) {
  if (l.named) return true;
  l.named = true;
  return apply_names(unit, l.abbrev, l.deferred, &l.pending, may_fail);
}

// Whether the references among a level's deferred attributes (its abstract
// origin, its specification) hold.  One that the unit's end cuts off ends
// the scan there.
bool references_hold(dwarf2_comp_unit* unit, const scan_level& l) {
  for (const deferred_attribute& d : l.deferred) {
    const dwarf2_attr_spec spec = dwarf2_spec(unit->abbrevs, l.abbrev, d.spec);
    if ((spec.name != DW_AT_abstract_origin && spec.name != DW_AT_specification) ||
        d.at >= unit->end_ptr)
      continue;
    dwarf2_attribute a{};
    if (read_value(&a, spec, unit, d.at, unit->end_ptr) == nullptr || !reference_holds(unit, a))
      return false;
  }
  return true;
}

// How a unit's entries are scanned.  Most function entries of an optimised
// unit are inlined calls, and a query by address needs the records of only
// the few whose code holds the address.
enum class scan_mode {
  // The unit's first scan for queries by address: the outermost functions
  // (those that no function entry encloses) are recorded.  The functions
  // nested in them are named as every kept function is, so that what naming
  // reports or refuses is met when it always was, and then only listed:
  // each with where its entry is, its caller and its number, and its ranges
  // as rows of the unit's lookup by address.  A query records one when its
  // answer needs it.
  outermost,
  // Every function of the unit recorded, as lookups by name need them.
  whole,
};

// The bit of a nested function's caller that says the caller is an
// outermost function (numbered in `outer`).
constexpr uint32_t kOuterCaller = 0x80000000u;

class scan_levels {
 public:
  scan_levels(dwarf2_comp_unit* unit, scan_mode mode) : unit_(unit), mode_(mode) {}
  scan_level& at(int level) {
    if (static_cast<size_t>(level) < levels_.size()) return *levels_[static_cast<size_t>(level)];
    return grow(level);
  }
  // Opens a level inside the entry of the level below (none for level 0).
  void open(int level) {
    scan_level& l = at(level);
    l.func = nullptr;
    l.enclosing = -1;
    if (level > 0) {
      const scan_level& below = *levels_[static_cast<size_t>(level - 1)];
      l.enclosing = below.func != nullptr ? level - 1 : below.enclosing;
    }
  }
  // Keeps the function of a level and the callers it names; false when
  // memory runs out or naming fails.  Each of the chain is checked and
  // named before its caller, innermost first, then the chain is kept
  // outermost first, so that each caller is kept before its callees; a
  // failure anywhere keeps none.  A loop: inlined calls nest as deep as the
  // file makes them.
  bool keep(int level) {
    chain_.clear();
    for (int at = level; at >= 0;) {
      scan_level& l = *levels_[static_cast<size_t>(at)];
      if (l.kept) break;
      // A nested function is named when an answer shows it, and a name that
      // cannot be read is its loss alone; a reference that leads nowhere
      // fails the unit whichever scan meets it first.
      const bool inside = l.enclosing >= 0;
      const bool listed = mode_ == scan_mode::outermost && inside;
      if (inside && !references_hold(unit_, l)) return false;
      if (!listed && !name_level(unit_, l, inside) && !inside) return false;
      // Its caller, for an inlined call: the nearest function around it.
      const int caller = l.pending.tag == DW_TAG_inlined_subroutine ? l.enclosing : -1;
      chain_.push_back({at, caller, listed});
      at = caller;
    }
    for (auto k = chain_.rbegin(); k != chain_.rend(); ++k)
      if (!keep_one(*k)) return false;
    return true;
  }
  // The first scan: a kept nested function's ranges become rows of the
  // unit's lookup, and its range nodes go back for reuse.
  void list_ranges(int level) {
    scan_level& l = *levels_[static_cast<size_t>(level)];
    for (const dwarf2_address_range* r = &l.pending.arange; r != nullptr; r = r->next) {
      if (r->high <= r->low) continue;
      if (r->high <= UINT32_MAX) {
        unit_->nested->rows.rows.push_back({static_cast<uint32_t>(r->low),
                                            static_cast<uint32_t>(r->high), l.nested,
                                            l.pending.order});
      } else {
        unit_->nested->wide_rows.rows.push_back({r->low, r->high, l.nested, l.pending.order});
      }
    }
    _obk_dwarf2_spare_ranges(unit_, &l.pending.arange);
  }

 private:
  // A level of a chain being kept, with its caller's level (-1 for none).
  struct keeping {
    int level;
    int caller;
    bool listed;
  };

  // Keeps a level whose caller is kept.
  bool keep_one(const keeping& k) {
    scan_level& l = *levels_[static_cast<size_t>(k.level)];
    l.kept = true;
    l.listed = k.listed;
    if (k.listed) {
      dwarf2_nested_functions* n = unit_->nested;
      uint32_t called_by = 0;
      if (k.caller >= 0) {
        scan_level& c = *levels_[static_cast<size_t>(k.caller)];
        if (c.listed) {
          called_by = c.nested + 1;
        } else {
          if (c.func->outer_number == 0) {
            n->outer.push_back(c.func);
            c.func->outer_number = static_cast<uint32_t>(n->outer.size());
          }
          called_by = kOuterCaller | (c.func->outer_number - 1);
        }
      }
      l.nested = static_cast<uint32_t>(n->entries.size());
      n->entries.push_back({static_cast<uint32_t>(l.entry - unit_->stash->info_buffer), called_by,
                            l.pending.order, 0});
      return true;
    }
    auto* f = static_cast<dwarf2_function_record*>(
        obk_pool_alloc(unit_->handle, sizeof(dwarf2_function_record)));
    if (f == nullptr) return false;
    *f = l.pending;
    if (k.caller >= 0) set_caller(f, levels_[static_cast<size_t>(k.caller)]->func);
    f->prev_func = unit_->function_table;
    unit_->function_table = f;
    l.func = f;
    return true;
  }

  // Levels come in blocks, each as large as those before it up to a bound:
  // few allocations however deep the entries nest, little unused.
  __attribute__((noinline)) scan_level& grow(int level) {
    constexpr size_t kFirst = 8, kLargest = 1024;
    while (levels_.size() <= static_cast<size_t>(level)) {
      const size_t n = std::min(std::max(levels_.size(), kFirst), kLargest);
      blocks_.push_back(std::make_unique<scan_level[]>(n));
      for (size_t i = 0; i < n; ++i) levels_.push_back(&blocks_.back()[i]);
    }
    return *levels_[static_cast<size_t>(level)];
  }

  dwarf2_comp_unit* unit_;
  scan_mode mode_;
  // A pending record stays where it is while deeper levels come.
  std::vector<scan_level*> levels_;
  std::vector<std::unique_ptr<scan_level[]>> blocks_;
  std::vector<keeping> chain_;
};

// Sorts the rows of nested functions and works out their blocks' maxima.
template <typename Address>
void finish_rows(dwarf2_nested_rows<Address>* nested) {
  auto& rows = nested->rows;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.low != b.low) return a.low < b.low;
    return a.high < b.high;
  });
  rows.shrink_to_fit();
  nested->block_high.resize((rows.size() + DWARF2_NESTED_BLOCK - 1) / DWARF2_NESTED_BLOCK);
  Address high = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    high = std::max(high, rows[i].high);
    if (i % DWARF2_NESTED_BLOCK == DWARF2_NESTED_BLOCK - 1 || i + 1 == rows.size())
      nested->block_high[i / DWARF2_NESTED_BLOCK] = high;
  }
}

// Scans a unit's entries, numbering its function entries from 0.
bool scan_entries(dwarf2_comp_unit* unit, scan_mode mode, bool variables) {
  obk_handle* h = unit->handle;
  const uint8_t* p = unit->first_child_die_ptr;
  // A unit's entries end with the unit: what follows is another unit's.
  const uint8_t* end = unit->end_ptr;
  scan_levels levels(unit, mode);
  int level = 0;
  levels.open(0);
  unit->number_of_functions = 0;
  while (level >= 0) {
    if (p >= end) return false;
    const uint8_t* const entry = p;
    uint32_t number = dwarf_read::uleb(h, p, end);
    if (number == 0) {
      --level;
      continue;
    }
    const dwarf2_abbrev* abbrev = _obk_dwarf2_lookup_abbrev(number, unit->abbrevs);
    if (abbrev == nullptr) {
      if (number != last_missing_abbrev.load(std::memory_order_relaxed) && !_obk_dwarf2_quiet()) {
        last_missing_abbrev.store(number, std::memory_order_relaxed);
        _obk_dwarf2_error("DWARF error: could not find abbrev number %u", number);
      } else {
        obk_set_error(OBK_ERR_BAD_VALUE);
      }
      return false;
    }
    scan_level& here = levels.at(level);
    const uint32_t tag = abbrev->tag;
    here.kept = false;
    here.listed = false;
    here.func = nullptr;
    const bool is_function = tag == DW_TAG_subprogram || tag == DW_TAG_entry_point ||
                             tag == DW_TAG_inlined_subroutine;
    if (is_function) {
      here.pending = dwarf2_function_record{};
      here.func = &here.pending;
      here.pending.tag = tag;
      here.pending.order = unit->number_of_functions++;
      here.entry = entry;
      here.abbrev = abbrev;
      here.named = false;
      here.deferred.clear();
      p = read_function_attributes(unit, abbrev, p, &here.pending, &here.deferred);
      if (p == nullptr) return false;
      if (here.pending.arange.high != 0) {
        if (!levels.keep(level)) return false;
        if (here.listed) levels.list_ranges(level);
      }
    } else if (variables && tag == DW_TAG_variable) {
      p = scan_variable(unit, abbrev, p);
      if (p == nullptr) return false;
    } else {
      p = skip_attributes(unit, abbrev, p, end);
      if (p == nullptr) return false;
    }
    if (abbrev->has_children) levels.open(++level);
  }
  if (unit->nested != nullptr) {
    finish_rows(&unit->nested->rows);
    finish_rows(&unit->nested->wide_rows);
    unit->nested->entries.shrink_to_fit();
  }
  return true;
}

void release_lookup_tables(dwarf2_comp_unit* unit) {
  std::free(unit->lookup_funcinfo_table);
  unit->lookup_funcinfo_table = nullptr;
  unit->lookup_rows = 0;
  unit->cached = false;
}

// Records every function of a unit whose first scan only listed the nested
// ones: the unit is scanned again, quietly, for lookups by name.
bool record_whole_unit(dwarf2_comp_unit* unit) {
  // Answers may have named records after their symbols: the new records of
  // those entries keep the names.
  std::unordered_map<uint32_t, const dwarf2_function_record*> before;
  for (dwarf2_function_record* f = unit->function_table; f != nullptr; f = f->prev_func)
    before[f->order] = f;
  std::unique_ptr<dwarf2_nested_functions> nested(unit->nested);
  unit->nested = nullptr;
  for (const dwarf2_function_record* f : nested->records) before[f->order] = f;
  release_lookup_tables(unit);
  unit->function_table = nullptr;
  unit->whole = true;
  dwarf2_quiet quiet;
  const bool ok = scan_entries(unit, scan_mode::whole, false);
  for (dwarf2_function_record* f = unit->function_table; f != nullptr; f = f->prev_func) {
    const auto was = before.find(f->order);
    if (was == before.end()) continue;
    f->name = was->second->name;
    f->is_linkage = was->second->is_linkage;
    f->unnamed_in_dwarf = was->second->unnamed_in_dwarf;
  }
  return ok;
}

bool scan_unit(dwarf2_comp_unit* unit, bool whole) {
  unit->scanned = true;
  unit->whole = whole;
  if (!whole) {
    unit->nested = new (std::nothrow) dwarf2_nested_functions();
    if (unit->nested == nullptr) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
  }
  return scan_entries(unit, whole ? scan_mode::whole : scan_mode::outermost, true);
}

}  // namespace

bool scan_unit_for_symbols(dwarf2_comp_unit* unit) {
  return unit->scanned ? unit->whole || record_whole_unit(unit) : scan_unit(unit, true);
}

bool unit_ensure_line_table(dwarf2_comp_unit* unit, dwarf2_debug_state* state, bool whole) {
  if (unit->error) return false;
  if (unit->line_table == nullptr) {
    if (!unit->stmtlist) {
      unit->error = true;
      return false;
    }
    unit->line_table = _obk_dwarf2_decode_line_info(unit, state);
    if (unit->line_table == nullptr) {
      unit->error = true;
      return false;
    }
  }
  // A reference into the unit may have decoded its lines without scanning
  // its entries.
  if (unit->first_child_die_ptr >= unit->end_ptr) return true;
  if (!unit->scanned) {
    if (!scan_unit(unit, whole)) {
      unit->error = true;
      return false;
    }
  } else if (whole && !unit->whole) {
    if (!record_whole_unit(unit)) {
      unit->error = true;
      return false;
    }
  } else {
    return true;
  }
  // Entries read where they lie in the file are seldom read again (a
  // reference from another unit, a name, an answer's nested functions):
  // their pages may leave memory meanwhile.
  if (state->info_owned == nullptr)
    _obk_view_forget(unit->first_child_die_ptr,
                     static_cast<uint64_t>(unit->end_ptr - unit->first_child_die_ptr));
  return true;
}

// ---------------------------------------------------------------------------
// Lookups within one unit.

namespace {

bool build_lookup_table(dwarf2_comp_unit* unit) {
  if (unit->cached) return unit->lookup_funcinfo_table != nullptr || unit->lookup_rows == 0;
  uint64_t count = 0;
  for (dwarf2_function_record* f = unit->function_table; f != nullptr; f = f->prev_func)
    for (dwarf2_address_range* r = &f->arange; r != nullptr; r = r->next)
      if (r->high > r->low) ++count;
  unit->cached = true;
  if (count == 0) return true;
  if (count > 0x0fffffff) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  auto* rows = static_cast<dwarf2_function_lookup_row*>(obk_checked_malloc_array(
      static_cast<uint32_t>(count), sizeof(dwarf2_function_lookup_row)));
  if (rows == nullptr) {
    unit->cached = false;
    return false;
  }
  uint32_t n = 0;
  for (dwarf2_function_record* f = unit->function_table; f != nullptr; f = f->prev_func)
    for (dwarf2_address_range* r = &f->arange; r != nullptr; r = r->next)
      if (r->high > r->low) rows[n++] = {f, r->low, r->high, 0};
  std::sort(rows, rows + n, [](const dwarf2_function_lookup_row& a,
                               const dwarf2_function_lookup_row& b) {
    if (a.low != b.low) return a.low < b.low;
    return a.high < b.high;
  });
  uint64_t high = 0;
  for (uint32_t i = 0; i < n; ++i) {
    high = std::max(high, rows[i].high);
    rows[i].max_high = high;
  }
  unit->lookup_funcinfo_table = rows;
  unit->lookup_rows = n;
  return true;
}

// Of rows sorted by low with the running maximum of high, calls `each` for
// every row whose range holds the address.
template <typename Each>
void rows_holding(const dwarf2_function_lookup_row* rows, size_t n, uint64_t address, Each each) {
  if (n == 0 || address >= rows[n - 1].max_high) return;
  // The first row whose running maximum passes the address.
  size_t low = 0, high = n, first = n;
  while (low < high) {
    size_t mid = (low + high) / 2;
    if (address < rows[mid].low) {
      high = mid;
    } else if (address >= rows[mid].max_high) {
      low = mid + 1;
    } else {
      high = first = mid;
    }
  }
  for (size_t i = first; i < n && address >= rows[i].low; ++i)
    if (address < rows[i].high) each(rows[i]);
}

// The same for the rows of nested functions, whose running maxima are kept
// per block.
template <typename Address, typename Each>
void nested_rows_holding(const dwarf2_nested_rows<Address>& nested, uint64_t address, Each each) {
  const std::vector<Address>& blocks = nested.block_high;
  // The first block whose running maximum passes the address, then the
  // first row in it that does.
  const auto block = std::upper_bound(blocks.begin(), blocks.end(), address,
                                      [](uint64_t a, Address h) { return a < h; });
  if (block == blocks.end()) return;
  const size_t b = static_cast<size_t>(block - blocks.begin());
  uint64_t high = b > 0 ? blocks[b - 1] : 0;
  const auto& rows = nested.rows;
  size_t i = b * DWARF2_NESTED_BLOCK;
  for (; i < rows.size(); ++i) {
    high = std::max<uint64_t>(high, rows[i].high);
    if (high > address) break;
  }
  for (; i < rows.size() && address >= rows[i].low; ++i)
    if (address < rows[i].high) each(rows[i]);
}

// The record of a nested function, its entry read again, now with its names
// and declarations; null when it cannot be made.  A name that cannot be
// read (a damaged reference) is reported then, and lost alone: the
// function keeps its place in the answer, and its unit its lines.
dwarf2_function_record* read_nested(dwarf2_comp_unit* unit, const dwarf2_nested_entry& e) {
  const uint8_t* p = unit->stash->info_buffer + e.entry;
  const dwarf2_abbrev* abbrev =
      _obk_dwarf2_lookup_abbrev(dwarf_read::uleb(unit->handle, p, unit->end_ptr), unit->abbrevs);
  auto* f = static_cast<dwarf2_function_record*>(
      obk_pool_zalloc(unit->handle, sizeof(dwarf2_function_record)));
  if (abbrev == nullptr || f == nullptr) return nullptr;
  f->tag = abbrev->tag;
  f->order = e.order;
  // The first scan read (and reported) all but the names.  The unit's
  // rows hold an inlined call's ranges: its record needs none (it is never
  // the outermost of an answer, whose ranges name it after a symbol).
  std::vector<deferred_attribute> names;
  {
    dwarf2_quiet quiet;
    read_function_attributes(unit, abbrev, p, f, &names,
                             abbrev->tag != DW_TAG_inlined_subroutine);
  }
  apply_names(unit, abbrev, names, f, true);
  return f;
}

// The record of a function nested in an outermost one, made when an answer
// first needs it, with its callers.  The callers not made yet are read
// innermost first (their names reported in that order) and linked to the
// records above them in a loop, however deep the chain; one that cannot be
// made ends the chain there.
dwarf2_function_record* nested_record(dwarf2_comp_unit* unit, uint32_t number) {
  dwarf2_nested_functions* nested = unit->nested;
  if (nested->entries[number].record != 0)
    return nested->records[nested->entries[number].record - 1];
  // The chain up to the first caller with a record, or an outermost one.
  std::vector<std::pair<uint32_t, dwarf2_function_record*>> made;
  dwarf2_function_record* above = nullptr;
  for (uint32_t n = number;;) {
    const dwarf2_nested_entry& e = nested->entries[n];
    dwarf2_function_record* f = read_nested(unit, e);
    if (f == nullptr) break;
    made.emplace_back(n, f);
    if ((e.caller & kOuterCaller) != 0) {
      above = nested->outer[e.caller & ~kOuterCaller];
      break;
    }
    if (e.caller == 0) break;
    n = e.caller - 1;
    if (nested->entries[n].record != 0) {
      above = nested->records[nested->entries[n].record - 1];
      break;
    }
  }
  for (auto m = made.rbegin(); m != made.rend(); ++m) {
    if (above != nullptr) set_caller(m->second, above);
    nested->records.push_back(m->second);
    nested->entries[m->first].record = static_cast<uint32_t>(nested->records.size());
    above = m->second;
  }
  return made.empty() ? nullptr : made.front().second;
}

}  // namespace

uint64_t _obk_dwarf2_find_nearest_line_in_unit(dwarf2_comp_unit* unit, uint64_t address,
                                               const char** file,
                                               dwarf2_function_record** function,
                                               uint32_t* line, uint32_t* discriminator,
                                               dwarf2_debug_state* state) {
  *function = nullptr;
  if (unit->entries_only || !unit_ensure_line_table(unit, state)) return 0;
  if (unit->number_of_functions > 0 && build_lookup_table(unit)) {
    // The function whose range holding the address is the smallest; among
    // ranges of equal size, the entry declared later.
    dwarf2_function_record* best = nullptr;
    uint32_t best_nested = 0;  // 1 + the number of a nested function
    bool any = false;
    uint64_t best_size = 0;
    uint32_t best_order = 0;
    auto better = [&](uint64_t size, uint32_t order) {
      if (any && (size > best_size || (size == best_size && order <= best_order))) return false;
      any = true;
      best_size = size;
      best_order = order;
      return true;
    };
    rows_holding(unit->lookup_funcinfo_table, unit->lookup_rows, address,
                 [&](const dwarf2_function_lookup_row& r) {
                   if (better(r.high - r.low, r.function->order)) {
                     best = r.function;
                     best_nested = 0;
                   }
                 });
    if (unit->nested != nullptr) {
      auto consider_nested = [&](const auto& r) {
        if (better(uint64_t{r.high} - r.low, r.order)) {
          best = nullptr;
          best_nested = r.function + 1;
        }
      };
      nested_rows_holding(unit->nested->rows, address, consider_nested);
      nested_rows_holding(unit->nested->wide_rows, address, consider_nested);
    }
    if (best_nested != 0) best = nested_record(unit, best_nested - 1);
    // The query makes the chain of inlined callers from the function of
    // its answer, which need not be this unit's.
    *function = best;
  }
  return _obk_dwarf2_lookup_line(unit, address, file, line, discriminator);
}

bool _obk_dwarf2_find_line_by_symbol(dwarf2_comp_unit* unit, obk_symbol* symbol,
                                     uint64_t address, const char** file, uint32_t* line,
                                     dwarf2_debug_state* state) {
  if (unit->entries_only || !unit_ensure_line_table(unit, state, true)) return false;
  obk_section* section = symbol->section;
  const char* name = symbol->name;
  if ((symbol->flags & OBK_SYM_FUNCTION) != 0) {
    dwarf2_function_record* best = nullptr;
    uint64_t best_size = 0;
    for (dwarf2_function_record* f = unit->function_table; f != nullptr; f = f->prev_func) {
      if ((f->sec != nullptr && f->sec != section) || f->name == nullptr ||
          std::strcmp(name, f->name) != 0)
        continue;
      for (dwarf2_address_range* r = &f->arange; r != nullptr; r = r->next)
        if (address >= r->low && address < r->high &&
            (best == nullptr || r->high - r->low < best_size)) {
          best = f;
          best_size = r->high - r->low;
        }
    }
    if (best == nullptr) return false;
    best->sec = section;
    *file = best->file;
    *line = best->line;
    return true;
  }
  for (dwarf2_variable_record* v = unit->variable_table; v != nullptr; v = v->prev_var) {
    if ((v->flags & DWARF2_VAR_ON_STACK) != 0 || v->file == nullptr || v->name == nullptr ||
        v->addr != address || (v->sec != nullptr && v->sec != section) ||
        std::strcmp(name, v->name) != 0)
      continue;
    v->sec = section;
    *file = v->file;
    *line = v->line;
    return true;
  }
  return false;
}

void _obk_dwarf2_free_unit(dwarf2_comp_unit* unit) {
  // The line table may be shared: the state frees it.
  release_lookup_tables(unit);
  delete unit->nested;
  unit->nested = nullptr;
}

// ---------------------------------------------------------------------------
// Name hash tables.

namespace {

struct name_entry {
  obk_hash_entry root;
  dwarf2_name_list_node* head;
};

obk_hash_entry* new_name_entry(obk_hash_entry* entry, obk_hash_table* table,
                               const char* string) {
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(name_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = obk_hash_new_entry(entry, table, string);
  if (entry != nullptr) reinterpret_cast<name_entry*>(entry)->head = nullptr;
  return entry;
}

}  // namespace

obk_hash_table* _obk_dwarf2_hash_table_create(obk_handle* h) {
  auto* table = static_cast<obk_hash_table*>(obk_pool_zalloc(h, sizeof(obk_hash_table)));
  if (table == nullptr) return nullptr;
  if (!obk_hash_table_init(table, new_name_entry, sizeof(name_entry))) return nullptr;
  return table;
}

bool _obk_dwarf2_hash_insert(obk_hash_table* table, const char* key, void* record) {
  auto* entry = reinterpret_cast<name_entry*>(obk_hash_lookup(table, key, true, false));
  if (entry == nullptr) return false;
  auto* node = static_cast<dwarf2_name_list_node*>(
      obk_hash_allocate(table, sizeof(dwarf2_name_list_node)));
  if (node == nullptr) return false;
  node->record = record;
  node->next = entry->head;
  entry->head = node;
  return true;
}

dwarf2_name_list_node* _obk_dwarf2_hash_lookup(obk_hash_table* table, const char* key) {
  auto* entry = reinterpret_cast<name_entry*>(obk_hash_lookup(table, key, false, false));
  return entry != nullptr ? entry->head : nullptr;
}

bool _obk_dwarf2_update_hash_tables(dwarf2_debug_state* state) {
  if (state->hash_units_head == state->all_comp_units) return true;
  dwarf2_comp_unit* unit =
      state->hash_units_head != nullptr ? state->hash_units_head->prev_unit : state->last_comp_unit;
  for (; unit != nullptr; unit = unit->prev_unit) {
    OBK_ASSERT(state->hash_status != 2);
    if (unit->entries_only) continue;
    if (!unit_ensure_line_table(unit, state, true)) {
      state->hash_status = 2;
      return false;
    }
    OBK_ASSERT(!unit->hashed);
    // The lists are newest first; entering them oldest first keeps the
    // order in which the unit declares them.
    std::vector<dwarf2_function_record*> funcs;
    for (dwarf2_function_record* f = unit->function_table; f != nullptr; f = f->prev_func)
      funcs.push_back(f);
    for (auto it = funcs.rbegin(); it != funcs.rend(); ++it)
      if ((*it)->name != nullptr &&
          !_obk_dwarf2_hash_insert(state->funcinfo_hash_table, (*it)->name, *it)) {
        state->hash_status = 2;
        return false;
      }
    std::vector<dwarf2_variable_record*> vars;
    for (dwarf2_variable_record* v = unit->variable_table; v != nullptr; v = v->prev_var)
      vars.push_back(v);
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      dwarf2_variable_record* v = *it;
      if ((v->flags & DWARF2_VAR_ON_STACK) != 0 || v->file == nullptr || v->name == nullptr)
        continue;
      if (!_obk_dwarf2_hash_insert(state->varinfo_hash_table, v->name, v)) {
        state->hash_status = 2;
        return false;
      }
    }
    unit->hashed = true;
  }
  state->hash_units_head = state->all_comp_units;
  return true;
}
