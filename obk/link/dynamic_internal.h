#pragma once
// What the dynamic-link files share: the linker-made sections of the link's
// dynamic object, and room for contents that the sizing passes fill.
#include "obk/link/elf_link.h"

// The linker-made section of that name in the input that carries them, or
// null.
inline obk_section* dynamic_section(const obk_elf_link_hash_table* htab, const char* name) {
  return htab->dyn_owner != nullptr ? obk_linker_section_by_name(htab->dyn_owner, name)
                                    : nullptr;
}

// Gives the section size bytes of zeroed contents from the pool of pool_owner;
// false (with the error set) when the size does not fit 32 bits or memory
// runs out.
inline bool give_section_contents(obk_handle* pool_owner, obk_section* s, uint64_t size) {
  if (size > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  s->size = static_cast<uint32_t>(size);
  s->contents = static_cast<uint8_t*>(obk_pool_zalloc(pool_owner, s->size));
  return s->contents != nullptr || s->size == 0;
}
