#pragma once
// The link slots of a target vector: those of the formats that link through
// the generic link hash table and final link, and those of a format that
// cannot link at all.  A vector built from the shared defaults applies one
// of them.
#include "obk/obk.h"
#include "obk/obk_link.h"

namespace obk_internal {

constexpr void set_generic_link_slots(obk_target& t) {
  t.relocated_section_contents = obk_plain_relocated_contents;
  t.relax_section = _obk_plain_relax_section;
  t.link_hash_table_create = _obk_plain_link_table_create;
  t.link_add_symbols = _obk_plain_link_add_symbols;
  t.link_just_symbols = _obk_plain_link_just_symbols;
  t.copy_link_hash_symbol_type = _obk_stub_nothing;
  t.final_link = _obk_plain_final_link;
  t.link_split_section = _obk_stub_zero;
  t.link_check_relocs = _obk_stub_true;
  t.gc_sections = _obk_stub_true;
  t.lookup_section_flags = _obk_plain_lookup_section_flags;
  t.merge_sections = _obk_stub_true;
  t.is_group_section = _obk_plain_is_group_section;
  t.discard_group = _obk_plain_discard_group;
  t.section_already_linked = _obk_plain_section_already_linked;
  t.define_common_symbol = obk_plain_define_common;
  t.link_hide_symbol = _obk_stub_nothing;
  t.define_start_stop = obk_plain_define_start_stop;
}

constexpr void set_no_link_slots(obk_target& t) {
  t.sizeof_headers = _obk_stub_zero;
  t.relocated_section_contents = _obk_stub_invalid_null;
  t.relax_section = _obk_stub_invalid_false;
  t.link_hash_table_create = _obk_stub_invalid_null;
  t.link_add_symbols = _obk_stub_invalid_false;
  t.link_just_symbols = _obk_stub_nothing;
  t.copy_link_hash_symbol_type = _obk_stub_nothing;
  t.final_link = _obk_stub_invalid_false;
  t.link_split_section = _obk_stub_invalid_false;
  t.link_check_relocs = _obk_stub_true;
  t.gc_sections = _obk_stub_invalid_false;
  t.lookup_section_flags = _obk_stub_invalid_false;
  t.merge_sections = _obk_stub_invalid_false;
  t.is_group_section = _obk_stub_invalid_false;
  t.discard_group = _obk_stub_invalid_false;
  t.section_already_linked = _obk_stub_invalid_false;
  t.define_common_symbol = _obk_stub_invalid_false;
  t.link_hide_symbol = _obk_stub_nothing;
  t.define_start_stop = _obk_stub_invalid_null;
}

}  // namespace obk_internal
