#pragma once
// Stand-ins for link pieces that are built elsewhere.  Their declarations
// are those the ELF link code calls (obk/link/elf_link.h);
// obk/link/pending_link.cpp holds their present bodies, which go when the
// real ones arrive.
#include "obk/link/elf_link.h"
