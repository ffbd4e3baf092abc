// The points where section reading calls into ELF code that comes with the
// output and link work.
// Each function here is the smallest form that keeps reading correct; the
// work that completes a function replaces its body here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"

// Kept sections of discarded duplicates come with the ELF linker's input
// relocation; until then no section has one.
obk_section* _obk_elf_kept_section_of(obk_section*, obk_link_info*) { return nullptr; }
