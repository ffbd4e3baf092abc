#pragma once
// Stand-ins for link pieces that are built elsewhere: the x86 link table,
// declared here with the form the ELF link code calls;
// obk/link/pending_link.cpp holds its present body, which goes when the
// real one arrives.
#include "obk/link/elf_link.h"

// The link table of the i386 vectors.
obk_link_hash_table* _obk_x86_elf_link_table_create(obk_handle* output);
