#pragma once
// Stand-ins for link pieces that are built elsewhere: the version-script
// lookup and the already-linked table of the generic final link, and the
// x86 link table.  Each is declared here with the form the ELF link code
// calls; obk/link/pending_link.cpp holds their present bodies, which go
// when the real ones arrive.
#include "obk/link/elf_link.h"

// The version script (the link information's version_info): the node that
// names a symbol, and whether it hides it.
obk_elf_version_node* _obk_symbol_version_node(obk_elf_version_node* first, const char* name,
                                               bool* hide);
bool _obk_symbol_hidden_by_version_script(obk_elf_version_node* first, const char* name);

// The process-wide table of link-once sections kept so far.
struct obk_section_already_linked {
  obk_section_already_linked* next;
  obk_section* sec;
};
struct obk_section_already_linked_hash_entry {
  obk_hash_entry root;
  obk_section_already_linked* entry;
};
bool _obk_already_linked_init();
void _obk_already_linked_free();
obk_section_already_linked_hash_entry* _obk_already_linked_lookup(const char* name);
bool _obk_already_linked_add(obk_section_already_linked_hash_entry* entry,
                             obk_section* section);
bool _obk_handle_already_linked(obk_section* section, obk_section_already_linked* kept,
                                obk_link_info* info);

// The link table of the i386 vectors.
obk_link_hash_table* _obk_x86_elf_link_table_create(obk_handle* output);
