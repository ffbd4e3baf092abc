#pragma once
// The operations every ELF32 vector shares, as one constexpr builder: the
// generic vectors and the i386 vectors start from it and change only the
// slots in which they differ.
#include "obk/core/vector_defaults.h"
#include "obk/elf.h"
#include "obk/link/elf_link.h"
#include "obk/link/elf_link_sections.h"
#include "obk/obk_dwarf.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"

namespace elfint {

bool elf_is_local_label_name(obk_handle*, const char* name);

// The hooks and values every ELF32 record of the system shares; each record
// starts from these and sets its identity and what differs.
constexpr obk_elf_backend_data elf32_backend_common() {
  return obk_elf_backend_data{
      .maxpagesize = 1,
      .minpagesize = 1,
      .commonpagesize = 1,
      .relropagesize = 1,
      .dynamic_sec_flags = 0x104103,
      .elf_backend_archive_symbol_lookup = obk_elf_armap_entry_lookup,
      .elf_backend_section_from_shdr = _obk_elf_make_section_from_header,
      .get_sec_type_attr = _obk_elf_get_sec_type_attr,
      .elf_backend_section_from_phdr = _obk_elf_section_for_program_header,
      .elf_backend_omit_section_dynsym = obk_elf_skip_section_dynsym,
      .relocs_compatible = obk_elf_relocs_same_vector,
      .notice_as_needed = obk_elf_as_needed_notice,
      .elf_backend_init_index_section = _obk_stub_nothing,
      .gc_keep = obk_elf_gc_keep_roots,
      .gc_mark_dynamic_ref = obk_elf_gc_keep_dynamic_refs,
      .gc_mark_hook = _obk_elf_gc_default_mark_hook,
      .gc_mark_extra_sections = obk_elf_gc_keep_extra,
      .elf_backend_post_process_headers = obk_elf_post_process_headers,
      .elf_backend_copy_indirect_symbol = _obk_elf_link_entry_copy_indirect,
      .elf_backend_hide_symbol = _obk_elf_link_entry_hide,
      .elf_backend_emit_relocs = _obk_elf_link_write_relocs,
      .elf_backend_eh_frame_address_size = _obk_elf_eh_frame_pointer_width,
      .elf_backend_can_make_relative_eh_frame = _obk_elf_can_make_relative_eh_frame,
      .elf_backend_can_make_lsda_relative_eh_frame = _obk_elf_can_make_relative_eh_frame,
      .elf_backend_encode_eh_address = _obk_elf_encode_eh_address,
      .elf_backend_read_image_from_memory = obk_elf_read_image_from_memory,
      .common_definition = obk_elf_is_common_index,
      .common_section_index = obk_elf_common_index_of,
      .common_section = obk_elf_common_section_of,
      .elf_hash_symbol = _obk_elf_symbol_output_defined,
      .is_function_type = obk_elf_is_function_type,
      .maybe_function_sym = _obk_elf_maybe_function_sym,
      .get_reloc_section = _obk_elf_get_reloc_section,
      .link_order_error_handler = _obk_error_report,
      .s = &obk_elf32_size_info,
      .got_elt_size = _obk_elf_got_entry_size,
      .obj_attrs_section_type = SHT_GNU_ATTRIBUTES,
      .static_tls_alignment = 1,
      .stack_align = 16,
  };
}

// Every ELF32 vector holds the same kinds of files; they differ in name,
// byte order and how early format recognition tries them.
constexpr obk_target elf32_vector(const char* name, obk_endian order, uint8_t match_priority,
                                  const obk_elf_backend_data* backend) {
  obk_target t = obk_internal::stub_vector({name, obk_target_elf_flavour, order, order, 0xec1ff,
                                            0x3c1a13f, 0, '/', 15, match_priority});
  obk_internal::set_plain_archive_reading(t);
  t.check_format[obk_object] = obk_elf32_recognise_object;
  t.check_format[obk_core] = obk_elf32_recognise_core;
  t.set_format[obk_object] = obk_elf_make_object;
  t.set_format[obk_core] = obk_elf_make_core;
  t.set_format[obk_archive] = _obk_plain_make_archive;
  t.write_contents[obk_object] = _obk_elf_write_object;
  t.write_contents[obk_archive] = _obk_archive_write_contents;
  t.write_contents[obk_core] = _obk_elf_write_core_contents;
  t.close_and_cleanup = obk_elf_close_and_cleanup;
  t.free_cached_info = _obk_release_cached_info;
  t.new_section_hook = obk_elf_new_section_hook;
  t.copy_private_file_data = _obk_elf_copy_private_file_data;
  t.init_private_section_data = _obk_elf_init_private_section_data;
  t.copy_private_section_data = _obk_elf_copy_private_section_data;
  t.copy_private_symbol_data = _obk_elf_copy_private_symbol_data;
  t.copy_private_header_data = _obk_elf_copy_private_header_data;
  t.print_private_data = obk_elf_print_private_data;
  t.print_symbol = obk_elf_print_symbol;
  t.core_failing_command = obk_elf_core_failing_command;
  t.core_failing_signal = obk_elf_core_failing_signal;
  t.core_matches_executable = obk_elf_core_matches_executable;
  t.core_pid = obk_elf_core_pid;
  t.build_long_names = _obk_build_long_names_slash;
  t.truncate_member_name = _obk_truncate_name_padded;
  t.write_symbol_map = _obk_write_sysv_symbol_map;
  t.write_member_header = _obk_write_member_header;
  t.update_map_timestamp = _obk_stub_true;
  t.symtab_bound = obk_elf_symtab_bound;
  t.read_symbols = obk_elf_read_symbols;
  t.make_empty_symbol = obk_elf_make_empty_symbol;
  t.symbol_info = obk_elf_symbol_info;
  t.symbol_version_string = _obk_elf_symbol_version_string;
  t.is_local_label_name = elf_is_local_label_name;
  t.get_lineno = obk_elf_get_lineno;
  t.find_nearest_line = obk_elf_find_nearest_line;
  t.find_line = obk_elf_find_line;
  t.find_inliner_info = obk_elf_find_inliner_info;
  t.read_minisymbols = _obk_plain_load_minisymbols;
  t.minisymbol_to_symbol = _obk_plain_minisymbol_symbol;
  t.reloc_bound = obk_elf_reloc_bound;
  t.read_relocs = obk_elf_read_relocs;
  t.set_relocs = _obk_plain_set_relocs;
  t.howto_for_code = _obk_default_howto_for_code;
  t.relocated_section_contents = obk_plain_relocated_contents;
  t.dynamic_symtab_bound = obk_elf_dynamic_symtab_bound;
  t.read_dynamic_symbols = obk_elf_read_dynamic_symbols;
  t.synthetic_symbols = obk_elf_synthetic_symbols;
  t.dynamic_reloc_bound = obk_elf_dynamic_reloc_bound;
  t.read_dynamic_relocs = obk_elf_read_dynamic_relocs;
  t.set_arch_mach = obk_elf_set_arch_mach;
  t.set_section_contents = _obk_elf_set_section_contents;
  t.sizeof_headers = _obk_elf_header_bytes;
  t.is_group_section = obk_elf_is_group_section;
  t.link_check_relocs = _obk_elf_link_scan_relocs;
  t.gc_sections = obk_elf_collect_unused_sections;
  t.lookup_section_flags = obk_elf_select_by_section_flags;
  t.merge_sections = obk_elf_merge_flagged_sections;
  t.section_already_linked = obk_elf_dedupe_linked_section;
  t.link_hide_symbol = obk_elf_hide_link_entry;
  t.backend_data = backend;
  return t;
}

}  // namespace elfint
