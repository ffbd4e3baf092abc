// Present bodies of the link pieces that other work completes: each gives
// the neutral answer of its piece (nothing registered, nothing changed), or
// the least of its behaviour that the ELF symbol adding, section operations
// and garbage collection rely on.  Each block goes when its piece arrives.
#include "obk/link/pending_link.h"

// ---------------------------------------------------------------------------
// Kept sections: no symbol sets are compared yet.

bool _obk_elf_match_symbols_in_sections(obk_section*, obk_section*, obk_link_info*) {
  return false;
}

// ---------------------------------------------------------------------------
// The ELF final link.

bool obk_elf_final_link(obk_handle*, obk_link_info*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}

