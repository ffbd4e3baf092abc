// The generic ELF32 back-end record, the small hooks that every ELF record
// shares, and the two generic vectors "elf32-little" and "elf32-big".
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/elf/vector.h"

bool elfint::elf_is_local_label_name(obk_handle*, const char* name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (std::strncmp(name, "_.L_", 4) == 0) return true;
  return name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == 1;
}

int obk_elf_reloc_type_class_normal(const obk_link_info*, const obk_section*,
                                    const elf_internal_rela*) {
  return 0;
}

unsigned _obk_elf_eh_frame_pointer_width(obk_handle* abfd, const obk_section*) {
  return get_elf_backend_data(abfd)->s->arch_size == 64 ? 8 : 4;
}

bool _obk_elf_can_make_relative_eh_frame(obk_handle*, obk_link_info*, obk_section*) {
  return true;
}

bool obk_elf_is_common_index(elf_raw_symbol* sym) {
  return sym->st_shndx == SHN_COMMON_INTERNAL;
}

// The index as internal records keep it (sign-extended), so that it agrees
// with the symbols read from files and writes back as SHN_COMMON.
unsigned obk_elf_common_index_of(obk_section*) {
  return static_cast<unsigned>(SHN_COMMON_INTERNAL);
}

obk_section* obk_elf_common_section_of(obk_section*) { return obk_com_section(); }

bool obk_elf_is_function_type(unsigned type) {
  return type == 2 || type == 10;  // STT_FUNC, STT_GNU_IFUNC
}

uint32_t _obk_elf_got_entry_size(obk_handle* abfd, obk_link_info*,
                              obk_elf_link_hash_entry*, obk_handle*,
                              unsigned long) {
  return get_elf_backend_data(abfd)->s->arch_size / 8u;
}

namespace {
constexpr obk_elf_backend_data generic_record() {
  obk_elf_backend_data r = elfint::elf32_backend_common();
  r.arch = obk_arch_unknown;
  r.elf_object_id = GENERIC_ELF_DATA;
  r.elf_machine_code = EM_NONE;
  r.elf_info_to_howto = obk_elf_generic_info_to_howto;
  r.elf_info_to_howto_rel = obk_elf_generic_info_to_howto;
  r.elf_backend_reloc_type_class = obk_elf_reloc_type_class_normal;
  r.flags = 0x01184038;
  return r;
}
}  // namespace

obk_elf_backend_data elf32_generic_backend_data = generic_record();

namespace {
constexpr obk_target generic_vector(const char* name, obk_endian order,
                                    const obk_target* other) {
  obk_target t = elfint::elf32_vector(name, order, 2, &elf32_generic_backend_data);
  t.link_add_symbols = obk_elf_generic_link_add_symbols;
  t.link_hash_table_create = _obk_plain_link_table_create;
  t.link_just_symbols = _obk_plain_link_just_symbols;
  t.final_link = _obk_plain_final_link;
  // Common and start/stop symbols are entries of the generic table too.
  t.define_common_symbol = obk_plain_define_common;
  t.define_start_stop = obk_plain_define_start_stop;
  t.alternative_target = other;
  return t;
}
}  // namespace

extern const obk_target elf32_le_vec =
    generic_vector("elf32-little", OBK_ENDIAN_LITTLE, &elf32_be_vec);
extern const obk_target elf32_be_vec =
    generic_vector("elf32-big", OBK_ENDIAN_BIG, &elf32_le_vec);
