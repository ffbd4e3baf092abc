// The six i386 ELF target vectors and their back-end records.
// "elf32-i386" is the first vector of the configured list and the default
// target; the five variants stand beside it, reachable only by callers
// that name them.
#include "obk/elf/vector.h"
#include "obk/i386/elf32_i386.h"
#include "obk/i386/x86_link.h"
#include "obk/i386/x86_plt.h"
#include "obk/link/elf_link.h"

namespace {

// arch_data holds the address of one of these, so they need static storage. The property set-up
// reads the value back through the record to pick the PLT layouts.
const x86_target_os os_normal = is_normal;
const x86_target_os os_solaris = is_solaris;
const x86_target_os os_vxworks = is_vxworks;
const x86_target_os os_nacl = is_nacl;

// The record of "elf32-i386"; the variants change a few fields of it.
constexpr obk_elf_backend_data i386_record() {
  // Fields not assigned here keep the values common to 32-bit ELF back ends. The variants copy
  // this finished record, so a change here reaches all six.
  obk_elf_backend_data r = elfint::elf32_backend_common();
  r.arch = obk_arch_i386;
  r.elf_object_id = X86_64_ELF_DATA;
  r.elf_machine_code = EM_386;
  // All four page sizes are 4096 bytes. The NaCl variant has to replace all four again.
  r.maxpagesize = r.minpagesize = r.commonpagesize = r.relropagesize = 0x1000;
  r.arch_data = &os_normal;
  // One function serves both relocation forms, with and without addends.
  r.elf_info_to_howto = elf_i386_info_to_howto;
  r.elf_info_to_howto_rel = elf_i386_info_to_howto;
  r.elf_backend_fake_sections = elf_i386_section_header_hook;
  r.elf_backend_grok_prstatus = elf_i386_read_process_status_note;
  r.elf_backend_grok_psinfo = elf_i386_read_process_info_note;
  r.elf_backend_create_dynamic_sections = obk_elf_default_dynamic_sections;
  r.elf_backend_omit_section_dynsym = obk_elf_skip_all_section_dynsyms;
  // Three four-byte words reserved at the start of the GOT. By the i386 ABI they hold the address
  // of the dynamic section and two words for the dynamic linker.
  r.got_header_size = 12;
  // Works with the three property hooks set further down: this one reads each input's words, and
  // the others set up the link, merge the words and drop the empty ones.
  r.parse_gnu_properties = _obk_x86_elf_read_gnu_property;
  // The link: relocation checks and relocation, TLS, IFUNC, the symbol
  // hooks of the x86 table and the program properties.
  r.check_relocs = elf_i386_scan_relocs;
  r.elf_backend_always_size_sections = _obk_x86_elf_early_size_sections;
  r.elf_backend_relocate_section = elf_i386_relocate_section;
  r.gc_mark_hook = _obk_x86_elf_gc_reloc_mark;
  r.elf_backend_copy_indirect_symbol = _obk_x86_elf_entry_copy_indirect;
  r.elf_backend_hide_symbol = _obk_x86_elf_entry_hide;
  r.elf_backend_fixup_symbol = _obk_x86_elf_settle_symbol;
  r.elf_backend_merge_symbol_attribute = _obk_x86_elf_merge_visibility_bits;
  r.elf_hash_symbol = _obk_x86_elf_symbol_is_hashed;
  r.merge_gnu_properties = _obk_x86_elf_merge_gnu_properties;
  r.setup_gnu_properties = elf_i386_link_setup_properties;
  r.fixup_gnu_properties = _obk_x86_elf_link_settle_gnu_properties;
  // Dynamic sizing and finishing.
  r.elf_backend_adjust_dynamic_symbol = _obk_x86_elf_settle_dynamic_symbol;
  r.elf_backend_size_dynamic_sections = _obk_x86_elf_size_dynamic_sections;
  r.elf_backend_finish_dynamic_symbol = elf_i386_finish_dynamic_symbol;
  r.elf_backend_finish_dynamic_sections = elf_i386_complete_dynamic_sections;
  r.elf_backend_output_arch_local_syms = elf_i386_emit_local_ifunc_symbols;
  r.elf_backend_reloc_type_class = elf_i386_reloc_type_class;
  // Variants that need another word assign it whole instead of adding bits, so a change here must
  // be repeated in the Solaris, NaCl and VxWorks records. FreeBSD and IAMCU inherit this one.
  r.flags = 0x173e8684;
  return r;
}

constexpr obk_elf_backend_data freebsd_record() {
  obk_elf_backend_data r = i386_record();
  // Code generation and relocation stay those of plain i386; only the OS ABI marking and the
  // header hook differ.
  r.elf_osabi = ELFOSABI_FREEBSD;
  r.elf_backend_post_process_headers = elf_i386_freebsd_post_process_headers;
  return r;
}

constexpr obk_elf_backend_data sol2_record() {
  obk_elf_backend_data r = i386_record();
  // Being other than normal, this value makes the property set-up use the lazy PLT alone, as it
  // does for NaCl and VxWorks.
  r.arch_data = &os_solaris;
  r.elf_backend_copy_special_section_fields =
      elf_i386_solaris_copy_section_fields;
  r.static_tls_alignment = 8;
  // Marks string tables with the SHF_STRINGS section flag.
  r.elf_strtab_flags = SHF_STRINGS;
  r.flags = 0x173e8e84;
  return r;
}

constexpr obk_elf_backend_data iamcu_record() {
  obk_elf_backend_data r = i386_record();
  r.arch = 11;
  // The format is that of i386 with another machine number in the ELF header. arch_data is
  // inherited, so the link uses the normal PLT layouts.
  r.elf_machine_code = EM_IAMCU;
  r.elf_backend_object_p = elf_iamcu_object_recognised;
  return r;
}

constexpr obk_elf_backend_data nacl_record() {
  obk_elf_backend_data r = i386_record();
  // NaCl works with 64 KiB pages, so all four sizes move together; leaving one at 4096 would mix
  // two page sizes in one layout.
  r.maxpagesize = r.minpagesize = r.commonpagesize = r.relropagesize =
      0x10000;
  r.arch_data = &os_nacl;
  r.elf_backend_object_p = elf_i386_nacl_object_recognised;
  // These three hooks act at different stages of output: on the segment map, on the program
  // headers, and at the final write.
  r.elf_backend_modify_segment_map = elf_nacl_modify_segment_map;
  r.elf_backend_modify_headers = elf_nacl_modify_program_headers;
  r.elf_backend_final_write_processing = elf_nacl_final_write_processing;
  r.flags = 0x173ea684;
  return r;
}

constexpr obk_elf_backend_data vxworks_record() {
  obk_elf_backend_data r = i386_record();
  r.arch_data = &os_vxworks;
  // The symbol hooks are a pair: the first weakens the GOT base symbols as they are read, and the
  // second makes them global again on output.
  r.elf_add_symbol_hook = elf_vxworks_add_symbol_hook;
  r.elf_backend_link_output_symbol_hook = elf_vxworks_link_output_symbol_hook;
  // The property set-up asks this hook, through each input's own record, whether that input may
  // own the dynamic sections.
  r.relocs_compatible = obk_elf_relocs_same_arch;
  // Rewrites relocations against shared-library symbols and then passes them to the general
  // writer, so it replaces that writer without losing its work.
  r.elf_backend_emit_relocs = elf_vxworks_emit_relocs;
  r.elf_backend_final_write_processing = elf_vxworks_final_write_processing;
  r.flags = 0x173e8e84;
  return r;
}

constexpr obk_target i386_vector(const char* name, uint8_t priority,
                                 const obk_elf_backend_data* backend) {
  // The six vectors differ only in name, priority and record; every function set below is shared.
  // What sets a target apart therefore has to go into its record.
  obk_target t = elfint::elf32_vector(name, OBK_ENDIAN_LITTLE, priority, backend);
  // Only the object format gets its own maker, which attaches the i386 data. The other formats
  // keep the common entries.
  t.set_format[obk_object] = elf_i386_make_object;
  t.is_local_label_name = elf_i386_local_label_test;
  t.howto_for_code = elf_i386_howto_for_code;
  t.howto_for_name = elf_i386_howto_for_name;
  t.synthetic_symbols = elf_i386_plt_symbols;
  // Makes the x86 link table that the property, PLT and VxWorks code later looks up from the link
  // info.
  t.link_hash_table_create = _obk_x86_elf_link_table_create;
  t.link_check_relocs = _obk_x86_elf_link_scan_relocs;
  t.link_add_symbols = _obk_elf_link_add_symbols;
  t.final_link = obk_elf_final_link;
  t.define_common_symbol = obk_plain_define_common;
  t.copy_link_hash_symbol_type = obk_elf_copy_entry_type;
  t.define_start_stop = obk_elf_define_section_bound;
  return t;
}

}  // namespace

// The vectors below take the addresses of these records, so the records need static storage and
// external names. Each is built by a constexpr function, and the vectors store only the address,
// not a copy.
obk_elf_backend_data elf32_i386_backend_data = i386_record();
obk_elf_backend_data elf32_i386_freebsd_backend_data = freebsd_record();
obk_elf_backend_data elf32_i386_sol2_backend_data = sol2_record();
obk_elf_backend_data elf32_iamcu_backend_data = iamcu_record();
obk_elf_backend_data elf32_i386_nacl_backend_data = nacl_record();
obk_elf_backend_data elf32_i386_vxworks_backend_data = vxworks_record();

// A const object at namespace scope has internal linkage by default in C++; extern makes the
// vector visible to other sources.
extern const obk_target elf32_i386_vec =
    i386_vector("elf32-i386", 1, &elf32_i386_backend_data);
extern const obk_target elf32_i386_freebsd_vec =
    i386_vector("elf32-i386-freebsd", 0, &elf32_i386_freebsd_backend_data);
extern const obk_target elf32_i386_sol2_vec =
    i386_vector("elf32-i386-sol2", 1, &elf32_i386_sol2_backend_data);
extern const obk_target elf32_iamcu_vec =
    i386_vector("elf32-iamcu", 1, &elf32_iamcu_backend_data);
extern const obk_target elf32_i386_nacl_vec =
    i386_vector("elf32-i386-nacl", 1, &elf32_i386_nacl_backend_data);
extern const obk_target elf32_i386_vxworks_vec =
    i386_vector("elf32-i386-vxworks", 1, &elf32_i386_vxworks_backend_data);
