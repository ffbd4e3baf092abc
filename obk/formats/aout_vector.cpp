// The "a.out-i386" target vector and its back end.
#include "obk/core/link_slots.h"
#include "obk/core/vector_defaults.h"
#include "obk/formats/aout.h"

// Describes the little-endian i386 a.out format to the library, as a constant of layout settings
// and a table of the functions that serve it. i386_aout_vector starts from a vector of stubs,
// replaces slots group by group and stores the address of the settings, which the output code
// reads through aout_backend. A later assignment to a slot replaces an earlier one, so the order
// matters.
extern const aout_backend_data aout_i386_backend = {
    .text_includes_header = true,
    .zmagic_mapped_contiguous = false,
    .entry_is_text_address = false,
    .exec_hdr_flags = 0,
    // A paged program leaves its first page unmapped: its file's first
    // page, header and text, is loaded at 0x1000.
    .default_text_vma = 0x1000,
    .set_sizes = aout_i386_set_sizes,
    .exec_header_not_counted = true,
};

namespace {

int aout_sizeof_headers(obk_handle*, obk_link_info*) {
  return static_cast<int>(AOUT_EXEC_HEADER_SIZE);
}

constexpr obk_target i386_aout_vector() {
  obk_target t = obk_internal::stub_vector(
      {"a.out-i386", obk_target_aout_flavour, OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0x1ff, 0x137,
       '_', ' ', 15, 0});
  obk_internal::set_plain_archive_reading(t);
  // Archives of a.out members: an "ARFILENAMES/" long-name table and a BSD
  // symbol map whose timestamp is checked after writing.
  t.set_format[obk_archive] = _obk_plain_make_archive;
  t.write_contents[obk_archive] = _obk_archive_write_contents;
  t.build_long_names = _obk_build_long_names_plain;
  t.truncate_member_name = _obk_truncate_name_plain;
  t.write_member_header = _obk_write_member_header;
  t.write_symbol_map = _obk_write_bsd_symbol_map;
  t.update_map_timestamp = _obk_update_bsd_map_timestamp;
  t.check_format[obk_object] = aout_i386_recognise;
  t.set_format[obk_object] = aout_make_object;
  t.write_contents[obk_object] = aout_i386_write_object;
  t.close_and_cleanup = aout_close_and_cleanup;
  t.free_cached_info = aout_free_cached_info;
  t.new_section_hook = aout_new_section_hook;
  t.copy_private_section_data = aout_copy_private_section_data;
  t.symtab_bound = aout_symtab_bound;
  t.read_symbols = aout_read_symbols;
  t.make_empty_symbol = aout_new_symbol;
  t.print_symbol = aout_show_symbol;
  t.symbol_info = aout_symbol_info;
  t.get_lineno = _obk_stub_zero;
  t.find_nearest_line = aout_find_nearest_line;
  t.make_debug_symbol = nullptr;
  t.read_minisymbols = aout_read_minisymbols;
  t.minisymbol_to_symbol = aout_minisymbol_to_symbol;
  t.reloc_bound = aout_reloc_bound;
  t.read_relocs = aout_read_relocs;
  t.set_relocs = _obk_plain_set_relocs;
  t.howto_for_code = aout_howto_for_code;
  t.howto_for_name = aout_howto_for_name;
  t.set_arch_mach = aout_set_arch_mach;
  t.set_section_contents = aout_write_section;
  t.sizeof_headers = aout_sizeof_headers;
  // Comes first among the link slots: the three a.out functions below must be assigned after it to
  // stay in place.
  obk_internal::set_generic_link_slots(t);
  t.link_hash_table_create = aout_link_hash_table_create;
  t.link_add_symbols = aout_link_enter_symbols;
  t.final_link = aout_i386_final_link;
  // layout_zmagic reads these settings: text goes to 0x1000 plus the 32-byte header, 0x1020, and
  // a_text leaves the header out.
  t.backend_data = &aout_i386_backend;
  return t;
}

}  // namespace

// A const object at namespace scope has internal linkage unless it is declared extern, which lets
// other source files refer to the vector.
extern const obk_target i386_aout_vec = i386_aout_vector();
