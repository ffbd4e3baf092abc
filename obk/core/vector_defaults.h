/*
 * Builds a complete target description at compile time, so that a format needs to state only what
 * it does differently. stub_vector picks the byte-order accessors from the identity, fills the
 * remaining slots with stubs or plain routines, and copies the identity in last. The result is
 * returned by value, and a vector then overwrites slots in its own copy. set_plain_archive_reading
 * is one such step, to be applied after stub_vector, since it changes single slots and relies on
 * the rest being filled.
 */
#pragma once
// The slot values a vector takes when its format supports nothing of a
// kind: every format check refuses (code 3), every other slot holds the
// shared stub for its kind.  Every vector starts from it and fills the
// slots its format supports; tests use it for fake vectors.
#include "obk/obk.h"

namespace obk_internal {

// Declared here because stub_vector needs its address for the make_empty_symbol slot.
obk_symbol* plain_make_empty_symbol(obk_handle* handle);

// Being constexpr, it lets a vector be a compile-time constant, which does not depend on the order
// in which static objects are initialized at startup.
constexpr obk_target stub_vector(const obk_target_identity& id) {
  // An order other than little-endian counts as big, so a target whose byte order is unknown still
  // gets working accessors, the big-endian ones.
  const bool big = id.byteorder != OBK_ENDIAN_LITTLE;
  // Headers have an order of their own because a format may store its headers in one byte order
  // and its section data in another. Each order selects nine accessors, and mixing the two groups
  // would read swapped values.
  const bool hbig = id.header_byteorder != OBK_ENDIAN_LITTLE;
  // Designated initializers must follow the order in which obk_target declares its members, so a
  // new slot belongs at the same place here as there. The arrays with four entries are indexed by
  // format. The relocation stubs work as a set: the bound has room for one pointer and the reader
  // stores a null there and returns 0, so a format without relocations shows an empty list instead
  // of an error. Relocations handed to set_relocs are dropped silently.
  obk_target t{
      .data_get_64 = big ? obk_get_be64 : obk_get_le64,
      .data_get_signed_64 = big ? obk_get_signed_be64 : obk_get_signed_le64,
      .data_put_64 = big ? obk_put_be64 : obk_put_le64,
      .data_get_32 = big ? obk_get_be32 : obk_get_le32,
      .data_get_signed_32 = big ? obk_get_signed_be32 : obk_get_signed_le32,
      .data_put_32 = big ? obk_put_be32 : obk_put_le32,
      .data_get_16 = big ? obk_get_be16 : obk_get_le16,
      .data_get_signed_16 = big ? obk_get_signed_be16 : obk_get_signed_le16,
      .data_put_16 = big ? obk_put_be16 : obk_put_le16,
      .header_get_64 = hbig ? obk_get_be64 : obk_get_le64,
      .header_get_signed_64 = hbig ? obk_get_signed_be64 : obk_get_signed_le64,
      .header_put_64 = hbig ? obk_put_be64 : obk_put_le64,
      .header_get_32 = hbig ? obk_get_be32 : obk_get_le32,
      .header_get_signed_32 = hbig ? obk_get_signed_be32 : obk_get_signed_le32,
      .header_put_32 = hbig ? obk_put_be32 : obk_put_le32,
      .header_get_16 = hbig ? obk_get_be16 : obk_get_le16,
      .header_get_signed_16 = hbig ? obk_get_signed_be16 : obk_get_signed_le16,
      .header_put_16 = hbig ? obk_put_be16 : obk_put_le16,
      .check_format = {_obk_stub_wrong_format, _obk_stub_wrong_format, _obk_stub_wrong_format,
                       _obk_stub_wrong_format},
      .set_format = {_obk_stub_invalid_false, _obk_stub_invalid_false, _obk_stub_invalid_false,
                     _obk_stub_invalid_false},
      .write_contents = {_obk_stub_invalid_false, _obk_stub_invalid_false,
                         _obk_stub_invalid_false, _obk_stub_invalid_false},
      .close_and_cleanup = _obk_plain_close_cleanup,
      .free_cached_info = _obk_stub_true,
      .new_section_hook = _obk_plain_new_section_hook,
      .get_section_contents = _obk_plain_read_section_contents,
      .get_section_contents_in_window = _obk_generic_get_section_contents_in_window,
      .copy_private_file_data = _obk_stub_true,
      .merge_private_file_data = _obk_stub_true,
      .init_private_section_data = _obk_init_private_section_data_true,
      .copy_private_section_data = _obk_stub_true,
      .copy_private_symbol_data = _obk_stub_true,
      .copy_private_header_data = _obk_stub_true,
      .set_private_flags = _obk_stub_true,
      .print_private_data = _obk_stub_true,
      .core_failing_command = _obk_stub_invalid_null,
      .core_failing_signal = _obk_stub_invalid_null,
      .core_matches_executable = _obk_stub_invalid_false,
      .core_pid = _obk_stub_invalid_null,
      .read_symbol_map = _obk_stub_invalid_false,
      .read_long_names = _obk_stub_invalid_false,
      .build_long_names = _obk_stub_true,
      .truncate_member_name = _obk_stub_nothing,
      .write_symbol_map = _obk_stub_invalid_false,
      .read_member_header = _obk_stub_invalid_null,
      .write_member_header = _obk_stub_invalid_false,
      .open_next_member = _obk_stub_invalid_null,
      .member_by_index = _obk_stub_invalid_null,
      .member_stat = _obk_stub_invalid_minus1,
      .update_map_timestamp = _obk_stub_invalid_false,
      .symtab_bound = _obk_stub_invalid_minus1,
      .read_symbols = _obk_stub_invalid_minus1,
      .make_empty_symbol = plain_make_empty_symbol,
      .print_symbol = _obk_stub_nothing,
      .symbol_info = _obk_stub_nothing,
      .symbol_version_string = _obk_stub_invalid_null,
      .is_local_label_name = _obk_is_local_label_generic,
      .is_target_special_symbol = _obk_stub_zero,
      .get_lineno = _obk_stub_invalid_null,
      .find_nearest_line = _obk_stub_invalid_false,
      .find_line = _obk_stub_invalid_false,
      .find_inliner_info = _obk_stub_invalid_false,
      .make_debug_symbol = _obk_stub_invalid_null,
      .read_minisymbols = _obk_stub_invalid_minus1,
      .minisymbol_to_symbol = _obk_stub_invalid_null,
      .reloc_bound = _obk_stub_reloc_bound_empty,
      .read_relocs = _obk_stub_read_relocs_empty,
      .set_relocs = _obk_stub_set_relocs_nothing,
      .howto_for_code = _obk_stub_invalid_null,
      .howto_for_name = _obk_stub_invalid_null,
      .set_arch_mach = obk_default_set_arch_and_mach,
      .set_section_contents = _obk_stub_nowrite_set_contents,
      .sizeof_headers = _obk_stub_zero,
      .relocated_section_contents = _obk_stub_invalid_null,
      .relax_section = _obk_stub_true,
      .link_hash_table_create = _obk_stub_invalid_null,
      .link_add_symbols = _obk_stub_invalid_false,
      .link_just_symbols = _obk_stub_nothing,
      .copy_link_hash_symbol_type = _obk_stub_nothing,
      .final_link = _obk_stub_invalid_false,
      .link_split_section = _obk_stub_zero,
      .link_check_relocs = _obk_stub_true,
      .gc_sections = _obk_stub_invalid_false,
      .lookup_section_flags = _obk_stub_true,
      .merge_sections = _obk_stub_invalid_false,
      .is_group_section = _obk_plain_is_group_section,
      .discard_group = _obk_plain_discard_group,
      .section_already_linked = _obk_stub_zero,
      .define_common_symbol = _obk_stub_invalid_false,
      .link_hide_symbol = _obk_stub_nothing,
      .define_start_stop = _obk_stub_invalid_null,
      .dynamic_symtab_bound = _obk_stub_invalid_minus1,
      .read_dynamic_symbols = _obk_stub_zero,
      .synthetic_symbols = _obk_stub_invalid_minus1,
      .dynamic_reloc_bound = _obk_stub_invalid_minus1,
      .read_dynamic_relocs = _obk_stub_invalid_minus1,
      .alternative_target = nullptr,
      .backend_data = nullptr,
  };
  // The identity is a base of obk_target, and a designated initializer cannot name a base's
  // members, so it is assigned through a reference to that base. The assignment replaces only the
  // base part and leaves the slots filled above as they are.
  static_cast<obk_target_identity&>(t) = id;
  return t;
}

// Members of ar archives read through the core's generic archive code.
constexpr void set_plain_archive_reading(obk_target& t) {
  // Only the archive entry changes, so the checks for the other formats keep what the vector had
  // before, which is refusal straight after stub_vector. A vector with its own archive check must
  // set it after this call, or it is overwritten.
  t.check_format[obk_archive] = obk_plain_archive_check;
  // These slots cover reading alone. The ones that write a symbol map or a member header are not
  // touched, so a vector that also writes archives has to fill them itself.
  t.read_symbol_map = obk_read_symbol_map;
  t.read_long_names = obk_read_long_names;
  t.read_member_header = obk_read_member_header;
  t.open_next_member = obk_plain_next_member;
  t.member_by_index = obk_member_by_index;
  t.member_stat = obk_member_stat;
}

}  // namespace obk_internal
