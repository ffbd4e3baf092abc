// The ELF records behind compressed sections: the generic compressed-section
// code (obk/core/compress.cpp) sizes an ELF compression header by the file's
// class and knows a compressed section by the SHF_COMPRESSED flag of its
// header, which it also sets and clears when it writes one.  Those records
// are the ELF code's, so the questions are answered here and the core reads
// no ELF data itself.
#include "obk/core/compress.h"
#include "obk/elf.h"

namespace obk_zlib {

bool is_elf64(const obk_handle* h) {
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  return bed != nullptr && bed->s != nullptr && bed->s->arch_size == 64;
}

bool has_shf_compressed(const obk_section* s) {
  const elf_section_info* esd = elf_section_data(s);
  return esd != nullptr && (esd->this_hdr.sh_flags & SHF_COMPRESSED) != 0;
}

void set_shf_compressed(obk_section* s, bool compressed) {
  elf_section_info* esd = elf_section_data(s);
  if (esd == nullptr) return;
  if (compressed)
    esd->this_hdr.sh_flags |= SHF_COMPRESSED;
  else
    esd->this_hdr.sh_flags &= ~SHF_COMPRESSED;
}

}  // namespace obk_zlib
