// Dynamic sizing before the layout: exports and version assignment, the
// version definitions (.gnu.version_d) and the versions needed from shared
// objects (.gnu.version_r), the back end's placing of copy-relocated and
// PLT symbols, the stack segment's flags, and the .dynamic entries whose
// number must be known before addresses are; beside it, symbols that a
// link script assigns, the stack size, the TLS sections and the section
// groups of relocatable links.
#include <cstring>
#include <string>

#include "obk/link/dynamic_internal.h"
#include "obk/link/elf_link_sections.h"
#include "support/filenames.h"

namespace {

// Tag numbers from the ELF dynamic section format. Most entries are appended below with the value
// 0, because addresses are not known while sizing runs; what matters at this point is that the
// slot exists, so that .dynamic gets its final length.
constexpr uint32_t DT_INIT = 12, DT_FINI = 13, DT_SONAME = 14, DT_RPATH = 15, DT_SYMBOLIC = 16,
                   DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_STRSZ = 10, DT_SYMENT = 11,
                   DT_BIND_NOW = 24, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26,
                   DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28, DT_RUNPATH = 29, DT_FLAGS = 30,
                   DT_PREINIT_ARRAY = 32, DT_PREINIT_ARRAYSZ = 33, DT_GNU_HASH = 0x6ffffef5,
                   DT_DEPAUDIT = 0x6ffffefb, DT_AUDIT = 0x6ffffefc, DT_FLAGS_1 = 0x6ffffffb,
                   DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd, DT_VERNEED = 0x6ffffffe,
                   DT_VERNEEDNUM = 0x6fffffff, DT_AUXILIARY = 0x7ffffffd, DT_FILTER = 0x7fffffff;
constexpr uint16_t VER_FLG_WEAK = 2;

// The script's version nodes hang off the link info as an untyped pointer. The result is null when
// there is no version script, and the loops over it then run zero times.
obk_elf_version_node* script_of(const obk_link_info* info) {
  return static_cast<obk_elf_version_node*>(info->version_info);
}

// The tag's value is the string's index in the dynamic string pool, not a pointer or an address. A
// failed pool insertion and a failed append both come back as false, and callers abandon the
// sizing in either case.
bool add_string_tag(obk_elf_link_hash_table* htab, obk_link_info* info, uint32_t tag,
                    const char* text) {
  const uint32_t index = _obk_elf_strpool_add(htab->dynstr, text, true);
  return index != OBK_STRPOOL_NONE && _obk_elf_append_dynamic_tag(info, tag, index);
}

// An absolute symbol of the version's name, exported, that stands for the
// version.
obk_elf_link_hash_entry* define_version_symbol(obk_link_info* info, obk_handle* owner,
                                               const char* name, obk_elf_version_node* node) {
  obk_link_hash_entry* bh = nullptr;
  // The back end's collect flag is passed through to the generic symbol adder, just as the stack
  // size symbol does further down.
  const bool collect = (get_elf_backend_data(owner)->flags & ELF_BED_COLLECT) != 0;
  if (!_obk_generic_link_add_one_symbol(info, owner, name, OBK_SYM_GLOBAL, obk_abs_section(), 0,
                                        nullptr, true, collect, &bh))
    return nullptr;
  obk_elf_link_hash_entry* h = elf_entry(bh);
  // The generic adder knows nothing of the ELF fields, so they are filled in here. Recording the
  // symbol as dynamic comes last and puts its name in the dynamic string table, which the version
  // definitions then reuse through dynstr_offset. A null node is passed for the output's own base
  // name.
  h->from_foreign = 0;
  h->def_by_regular = 1;
  h->type = STT_OBJECT;
  h->version_ref.node = node;
  if (!obk_elf_record_dynamic_symbol(info, h)) return nullptr;
  return h;
}

// Marks the literal global patterns of the script for which a versioned
// definition name@node or name@@node exists in a regular input.
void mark_defined_patterns(obk_handle* output, obk_link_info* info,
                           obk_elf_link_hash_table* htab) {
  const char lead = output->target->symbol_leading_char;
  for (obk_elf_version_node* t = script_of(info); t != nullptr; t = t->next)
    for (elf_version_pattern* d = t->globals.list; d != nullptr; d = d->next) {
      // Wildcard patterns are skipped because there is no single name to look up, and patterns
      // already marked need no second search.
      if (d->defined || !d->literal) continue;
      std::string name;
      if (lead != '\0') name += lead;
      name += d->pattern;
      name += '@';
      name += t->name;
      obk_elf_link_hash_entry* h = elf_entry_lookup(htab, name.c_str(), false, false, false);
      if (h == nullptr || !elf_entry_is_defined(h)) {
        // The single @ form was not found, so the default form is tried by inserting a second @
        // just before the version. For pattern foo and version V1, foo@V1 has 6 characters and the
        // version has 2, so the insertion at position 4 gives foo@@V1.
        name.insert(name.size() - std::strlen(t->name), "@");
        h = elf_entry_lookup(htab, name.c_str(), false, false, false);
      }
      if (h != nullptr && !h->def_by_shared && elf_entry_is_defined(h)) d->defined = 1;
    }
}

// .gnu.version_d: the base version (named after the output), the default
// version when asked for, and one definition per numbered script node.
bool build_version_definitions(obk_handle* output, const char* soname, uint32_t soname_index,
                               obk_link_info* info, obk_elf_link_hash_table* htab) {
  // The section is filled in two passes over the nodes: the first adds up the exact size, the
  // second writes records through p. Both must skip the same nodes and count the same
  // dependencies, or the writes would run past the contents or leave a gap at the end.
  obk_section* s = dynamic_section(htab, ".gnu.version_d");
  if (s == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    return true;
  }
  obk_elf_version_node* verdefs = script_of(info);
  if (verdefs != nullptr && verdefs->vernum == 0) verdefs = verdefs->next;  // anonymous
  const bool default_version = info->create_default_symver;
  // With neither numbered nodes nor a default version there is nothing to define, so the section
  // is left out of the output. cverdefs is not set on this path, which also suppresses DT_VERDEF
  // and DT_VERDEFNUM later.
  if (verdefs == nullptr && !default_version) {
    s->flags |= OBK_SEC_EXCLUDE;
    return true;
  }

  // Starts with the base definition and its one name record. In ELF a definition takes 20 bytes
  // and a name record 8, so a script with V1 and with V2 depending on V1 needs 28 + 28 + 36 = 92
  // bytes and gives cdefs = 3.
  uint64_t size = ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE;
  uint32_t cdefs = 1;
  if (default_version) {
    // No name record is added for the default version, since it points at the one the base version
    // already has.
    size += ELF_VERDEF_SIZE;
    ++cdefs;
  }
  for (obk_elf_version_node* t = verdefs; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;  // the base version is not written twice
    size += ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE;
    ++cdefs;
    for (elf_version_requirement* n = t->deps; n != nullptr; n = n->next)
      size += ELF_VERDAUX_SIZE;
  }
  if (!give_section_contents(output, s, size)) return false;
  uint8_t* p = s->contents;

  const char* name;
  uint32_t name_index;
  // The soname was put in the string pool by the caller, so a further reference is taken for this
  // record. Without a soname, the base name of the output file is added to the pool instead.
  if (soname != nullptr) {
    name = soname;
    name_index = soname_index;
    _obk_elf_strpool_addref(htab->dynstr, name_index);
  } else {
    name = file_base_name(output->filename);
    name_index = _obk_elf_strpool_add(htab->dynstr, name, true);
    if (name_index == OBK_STRPOOL_NONE) return false;
  }

  elf_version_def def{};
  def.vd_version = 1;
  def.vd_flags = VER_FLG_BASE;
  def.vd_ndx = 1;
  def.vd_cnt = 1;
  def.vd_hash = obk_elf_hash(name);
  // vd_aux and vd_next are byte offsets from the start of this record. With a default version the
  // layout is base at 0, default at 20, shared name record at 40 and first node at 48, so the base
  // has vd_aux = 40 and vd_next = 20. Without one, the name record follows at 20 and the next
  // definition at 28.
  def.vd_aux = default_version ? 2 * ELF_VERDEF_SIZE : ELF_VERDEF_SIZE;
  def.vd_next = default_version ? ELF_VERDEF_SIZE : ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE;
  _obk_elf_verdef_to_file(output, &def, p);
  p += ELF_VERDEF_SIZE;
  if (default_version) {
    if (define_version_symbol(info, htab->dyn_owner, name, nullptr) == nullptr) return false;
    // A second definition of the base name that is not the base version:
    // the version unversioned symbols of the output get.  It shares the
    // base record's aux.
    def.vd_flags = 0;
    // Index 2 is taken here, which is why script nodes are shifted by one more when a default
    // version exists. def still holds the version, count and hash of the base record, and those
    // are reused unchanged.
    def.vd_ndx = 2;
    def.vd_aux = ELF_VERDEF_SIZE;
    def.vd_next = verdefs != nullptr ? ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE : 0;
    _obk_elf_verdef_to_file(output, &def, p);
    p += ELF_VERDEF_SIZE;
  }
  elf_version_def_aux aux{};
  aux.vda_name = name_index;
  aux.vda_next = 0;
  _obk_elf_verdaux_to_file(output, &aux, p);
  p += ELF_VERDAUX_SIZE;

  for (obk_elf_version_node* t = verdefs; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    uint32_t cdeps = 0;
    for (elf_version_requirement* n = t->deps; n != nullptr; n = n->next) ++cdeps;
    // The symbol must exist before the name record is written, because that record takes its
    // string index from it.
    obk_elf_link_hash_entry* h = define_version_symbol(info, htab->dyn_owner, t->name, t);
    if (h == nullptr) return false;

    def.vd_version = 1;
    // A node with no patterns that no symbol uses is marked weak: it exists as a name to depend
    // on, with no symbols of its own.
    def.vd_flags = t->globals.list == nullptr && t->locals.list == nullptr && !t->used
                       ? VER_FLG_WEAK
                       : 0;
    // Index 1 belongs to the base version, so node number 1 becomes index 2, or index 3 when the
    // default version has taken 2. These indices must stay below the ones handed out for needed
    // versions, which continue from cverdefs.
    def.vd_ndx = static_cast<uint16_t>(t->vernum + (default_version ? 2 : 1));
    // The first name record of a definition is its own name and the rest are its dependencies,
    // hence one more than cdeps. A node with two dependencies has a count of 3.
    def.vd_cnt = static_cast<uint16_t>(cdeps + 1);
    def.vd_hash = obk_elf_hash(t->name);
    def.vd_aux = ELF_VERDEF_SIZE;
    def.vd_next = 0;
    // An unnumbered node can only come last.
    if (t->next != nullptr && t->next->vernum == 0 && t->next->next != nullptr)
      _obk_assert_report(__FILE__, __LINE__);
    // The step to the next definition covers this record and its name records: with one dependency
    // that is 20 + 2 * 8 = 36 bytes. It stays 0 on the last one written, which ends the chain for
    // readers.
    if (t->next != nullptr && t->next->vernum != 0)
      def.vd_next = ELF_VERDEF_SIZE + (cdeps + 1) * ELF_VERDAUX_SIZE;
    _obk_elf_verdef_to_file(output, &def, p);
    p += ELF_VERDEF_SIZE;

    // The name is already in the string pool through the version's symbol, so its index is reused
    // and a reference added. A symbol that did not get a dynamic index yields 0.
    aux.vda_name = h->dyn_index != -1 ? h->dynstr_offset : 0;
    _obk_elf_strpool_addref(htab->dynstr, aux.vda_name);
    aux.vda_next = t->deps != nullptr ? ELF_VERDAUX_SIZE : 0;
    // Kept on the node so that later nodes that depend on this one can name it. This works because
    // nodes are written in list order, with a dependency ahead of its users.
    t->name_indx = aux.vda_name;
    _obk_elf_verdaux_to_file(output, &aux, p);
    p += ELF_VERDAUX_SIZE;

    for (elf_version_requirement* n = t->deps; n != nullptr; n = n->next) {
      // A dependency on a node not written before it has no name yet.
      const obk_elf_version_node* needed = n->node;
      aux.vda_name =
          needed != nullptr && needed->name_indx != ~0u ? needed->name_indx : 0;
      _obk_elf_strpool_addref(htab->dynstr, aux.vda_name);
      aux.vda_next = n->next != nullptr ? ELF_VERDAUX_SIZE : 0;
      _obk_elf_verdaux_to_file(output, &aux, p);
      p += ELF_VERDAUX_SIZE;
    }
  }
  // Set once everything is written. build_version_needs starts its numbering from this count, and
  // late_dynamic_entries emits it as DT_VERDEFNUM.
  elf_tdata(output)->cverdefs = cdefs;
  return true;
}

// .gnu.version_r: one need record per shared object whose versions the
// output's dynamic symbols use.
bool build_version_needs(obk_handle* output, obk_link_info* info,
                         obk_elf_link_hash_table* htab) {
  obk_section* s = dynamic_section(htab, ".gnu.version_r");
  if (s == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    return true;
  }
  elf_file_data* t = elf_tdata(output);
  // Needed versions are numbered after the defined ones. With 3 definitions the first needed
  // version gets index 4; with none the counter starts at 1, so the first gets 2, as indices 0 and
  // 1 are reserved for local and global symbols.
  elf_version_need_state st{info, t->cverdefs != 0 ? t->cverdefs : 1, false};
  obk_link_hash_traverse(&htab->root, _obk_elf_link_collect_version_needs, &st);
  if (st.failed) return false;
  // No dynamic symbol uses a version from a shared object, so the section is dropped and cverrefs
  // is left unset, which keeps DT_VERNEED out of .dynamic.
  if (t->verref == nullptr) {
    s->flags |= OBK_SEC_EXCLUDE;
    return true;
  }

  uint64_t size = 0;
  uint32_t crefs = 0;
  for (elf_version_need* n = t->verref; n != nullptr; n = n->vn_nextref) {
    ++crefs;
    size += ELF_VERNEED_SIZE;
    for (elf_version_need_aux* a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      size += ELF_VERNAUX_SIZE;
  }
  if (!give_section_contents(output, s, size)) return false;
  uint8_t* p = s->contents;
  for (elf_version_need* n = t->verref; n != nullptr; n = n->vn_nextref) {
    uint32_t caux = 0;
    for (elf_version_need_aux* a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) ++caux;
    n->vn_version = 1;
    n->vn_cnt = static_cast<uint16_t>(caux);
    // The record must name the library as the dynamic linker will know it: by its soname, or by
    // its file's base name when it has none.
    const char* soname = obk_elf_soname_of(n->vn_owner);
    n->vn_filename = soname != nullptr ? soname : file_base_name(n->vn_owner->filename);
    n->vn_file = _obk_elf_strpool_add(htab->dynstr, n->vn_filename, false);
    if (n->vn_file == OBK_STRPOOL_NONE) return false;
    n->vn_aux = ELF_VERNEED_SIZE;
    // ELF gives need records and their version records the same size, 16 bytes, so one
    // multiplication covers both. An object with two needed versions has its successor 3 * 16 = 48
    // bytes on.
    n->vn_next = n->vn_nextref != nullptr ? (caux + 1) * ELF_VERNEED_SIZE : 0;
    _obk_elf_verneed_to_file(output, n, p);
    p += ELF_VERNEED_SIZE;
    for (elf_version_need_aux* a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) {
      a->vna_hash = obk_elf_hash(a->vna_nodename);
      a->vna_name = _obk_elf_strpool_add(htab->dynstr, a->vna_nodename, false);
      if (a->vna_name == OBK_STRPOOL_NONE) return false;
      a->vna_next = a->vna_nextptr != nullptr ? ELF_VERNAUX_SIZE : 0;
      _obk_elf_vernaux_to_file(output, a, p);
      p += ELF_VERNAUX_SIZE;
    }
  }
  t->cverrefs = crefs;
  return true;
}

// After garbage collection: symbols of removed sections, and references
// nothing kept makes, leave the dynamic symbol table.
bool sweep_collected_symbol(obk_link_hash_entry* e, void* data) {
  auto* info = static_cast<obk_link_info*>(data);
  obk_elf_link_hash_entry* h = elf_entry(e);
  // A marked symbol was reached during collection or is assigned by the link script, and is left
  // untouched.
  if (h->gc_mark) return true;
  bool swept = h->root.type == obk_link_hash_undefined ||
               h->root.type == obk_link_hash_undefweak;
  if (elf_entry_is_defined(h)) {
    // A definition survives if it comes from a regular input and its section was kept. A defined
    // symbol with neither definition flag set also counts as the output's own. One that a shared
    // object alone provides is swept, since nothing marked it.
    const bool own_definition =
        h->def_by_regular || (h->root.type == obk_link_hash_defined && !h->def_by_shared);
    swept = !(own_definition && h->root.u.def.section->gc_mark);
  }
  if (swept) {
    get_elf_backend_data(info->output_bfd)->elf_backend_hide_symbol(info, h, true);
    // Clearing these flags as well as hiding the symbol matters to later steps:
    // referenced_or_defined, for instance, then answers false for a swept init function, so no
    // DT_INIT is made for it.
    h->def_by_regular = 0;
    h->ref_by_regular = 0;
    h->strong_ref_by_regular = 0;
  }
  return true;
}

// The sweep reads, for most entries, the section of the definition, which
// lies far from the entry: it is asked for a few entries ahead.
void sweep_collected_symbol_ahead(const obk_link_hash_entry* e, unsigned stage, void*) {
  if (stage == 0) return;
  const auto* h = reinterpret_cast<const obk_elf_link_hash_entry*>(e);
  if (!h->gc_mark && elf_entry_is_defined(h) && h->root.u.def.section != nullptr)
    __builtin_prefetch(&h->root.u.def.section->flags);  // beside its gc_mark
}

// The flags of the output's PT_GNU_STACK: asked for, or as the inputs'
// .note.GNU-stack sections say.
void settle_stack_flags(obk_handle* output, obk_link_info* info) {
  elf_output_data* o = elf_tdata(output)->o;
  const uint32_t rw = PF_R | PF_W;
  // An explicit request settles the flags without looking at the inputs, and execstack wins if
  // both requests are set.
  if (info->execstack) {
    if (o != nullptr) o->stack_flags = rw | PF_X;
    return;
  }
  if (info->noexecstack) {
    if (o != nullptr) o->stack_flags = rw;
    return;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  obk_section* note = nullptr;
  uint32_t exec = 0;
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    // Shared objects, executables, plugin files and files the linker made itself have no say; the
    // decision rests on ordinary object files.
    if ((in->file_flags & (OBK_FILE_DYNAMIC | OBK_FILE_EXECUTABLE | OBK_FILE_PLUGIN |
                           OBK_FILE_LINKER_CREATED)) != 0)
      continue;
    if (in->sections == nullptr || obk_elf_just_symbols(in)) continue;
    if (obk_section* s = obk_section_by_name(in, ".note.GNU-stack"); s != nullptr) {
      // The result is sticky: one input that asks for an executable stack makes it executable for
      // the whole output, whatever the other notes say. note ends up as the last such section met.
      if ((s->flags & OBK_SEC_CODE) != 0) exec = PF_X;
      note = s;
    } else if ((bed->flags & ELF_BED_DEFAULT_EXECSTACK) != 0) {
      // An object that says nothing may want an executable stack.
      exec = PF_X;
    }
  }
  // Without a note or a stack size the flags are left as they were, even if exec was set by
  // default for inputs that have no note. In a relocatable link the demand is passed on through
  // the output note's code flag, which is what this function reads when that output becomes an
  // input.
  if ((note != nullptr || info->stacksize > 0) && o != nullptr) o->stack_flags = rw | exec;
  if (note != nullptr && exec != 0 && obk_link_relocatable(info) &&
      note->output_section != nullptr && !obk_is_abs_section(note->output_section))
    note->output_section->flags |= OBK_SEC_CODE;
}

bool has_linker_input(obk_handle* output, const char* name) {
  obk_section* s = obk_section_by_name(output, name);
  return s != nullptr && s->linker_has_input;
}

// DT_PREINIT_ARRAY runs before the libraries are set up: a shared object
// cannot have one.
bool preinit_array_entries(obk_handle* output, obk_link_info* info) {
  if (!has_linker_input(output, ".preinit_array")) return true;
  // The loop serves the error message: it names each ELF input that carries such a section, once
  // per file, before the link fails.
  if (!obk_link_executable(info)) {
    for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
      if (in->target->flavour != obk_target_elf_flavour || in->sections == nullptr ||
          obk_elf_just_symbols(in))
        continue;
      for (obk_section* o = in->sections; o != nullptr; o = o->next)
        if (elf_section_data(o) != nullptr &&
            elf_section_data(o)->this_hdr.sh_type == SHT_PREINIT_ARRAY) {
          _obk_error_report("%pB: .preinit_array section is not allowed in DSO", in);
          break;
        }
    }
    obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
    return false;
  }
  return _obk_elf_append_dynamic_tag(info, DT_PREINIT_ARRAY, 0) &&
         _obk_elf_append_dynamic_tag(info, DT_PREINIT_ARRAYSZ, 0);
}

// Looks the name up without creating it. A symbol known just from shared objects does not count,
// because DT_INIT and DT_FINI must refer to a function this output has or refers to.
bool referenced_or_defined(obk_elf_link_hash_table* htab, const char* name) {
  if (name == nullptr) return false;
  obk_elf_link_hash_entry* h = elf_entry_lookup(htab, name, false, false, false);
  return h != nullptr && (h->ref_by_regular || h->def_by_regular);
}

// The entries of .dynamic that come before the back end's sizing.
bool early_dynamic_entries(obk_handle* output, const char* rpath, const char* filter,
                           const char* audit, const char* depaudit,
                           const char* const* auxiliary_filters, obk_link_info* info,
                           obk_elf_link_hash_table* htab) {
  if (info->symbolic) {
    if (!_obk_elf_append_dynamic_tag(info, DT_SYMBOLIC, 0)) return false;
    // The flag is noted as well as the tag, so late_dynamic_entries also reports it in DT_FLAGS
    // when new tags are in use.
    info->dt_flags |= OBK_DF_SYMBOLIC;
  }
  if (rpath != nullptr &&
      !add_string_tag(htab, info, info->new_dtags ? DT_RUNPATH : DT_RPATH, rpath))
    return false;
  if (filter != nullptr && !add_string_tag(htab, info, DT_FILTER, filter)) return false;
  if (auxiliary_filters != nullptr)
    for (const char* const* p = auxiliary_filters; *p != nullptr; ++p)
      if (!add_string_tag(htab, info, DT_AUXILIARY, *p)) return false;
  if (audit != nullptr && !add_string_tag(htab, info, DT_AUDIT, audit)) return false;
  if (depaudit != nullptr && !add_string_tag(htab, info, DT_DEPAUDIT, depaudit)) return false;

  elf_info_failed eif{info, false};
  obk_link_hash_traverse(&htab->root, _obk_elf_settle_dynamic_symbol, &eif);
  if (eif.failed) return false;

  if (referenced_or_defined(htab, info->init_function) &&
      !_obk_elf_append_dynamic_tag(info, DT_INIT, 0))
    return false;
  if (referenced_or_defined(htab, info->fini_function) &&
      !_obk_elf_append_dynamic_tag(info, DT_FINI, 0))
    return false;
  if (!preinit_array_entries(output, info)) return false;
  if (has_linker_input(output, ".init_array") &&
      (!_obk_elf_append_dynamic_tag(info, DT_INIT_ARRAY, 0) ||
       !_obk_elf_append_dynamic_tag(info, DT_INIT_ARRAYSZ, 0)))
    return false;
  if (has_linker_input(output, ".fini_array") &&
      (!_obk_elf_append_dynamic_tag(info, DT_FINI_ARRAY, 0) ||
       !_obk_elf_append_dynamic_tag(info, DT_FINI_ARRAYSZ, 0)))
    return false;

  // The hash, string and symbol table entries make sense only if .dynstr stays in the output; one
  // placed in the absolute section has been discarded. DT_STRSZ is given the pool's size as it
  // stands now.
  obk_section* dynstr = dynamic_section(htab, ".dynstr");
  if (dynstr != nullptr &&
      !(dynstr->output_section != nullptr && obk_is_abs_section(dynstr->output_section))) {
    const obk_elf_backend_data* bed = get_elf_backend_data(output);
    if (dynamic_section(htab, ".hash") != nullptr &&
        !_obk_elf_append_dynamic_tag(info, DT_HASH, 0))
      return false;
    if (dynamic_section(htab, ".gnu.hash") != nullptr &&
        !_obk_elf_append_dynamic_tag(info, DT_GNU_HASH, 0))
      return false;
    if (!_obk_elf_append_dynamic_tag(info, DT_STRTAB, 0) ||
        !_obk_elf_append_dynamic_tag(info, DT_SYMTAB, 0) ||
        !_obk_elf_append_dynamic_tag(info, DT_STRSZ, _obk_elf_strpool_size(htab->dynstr)) ||
        !_obk_elf_append_dynamic_tag(info, DT_SYMENT, bed->s->sizeof_sym))
      return false;
  }
  return true;
}

bool late_dynamic_entries(obk_handle* output, obk_link_info* info,
                          obk_elf_link_hash_table* htab) {
  // These entries depend on counts and flags that are complete only after the version sections are
  // built and the back end has sized its own, so they cannot move into early_dynamic_entries.
  elf_file_data* t = elf_tdata(output);
  if (t->cverdefs != 0 && (!_obk_elf_append_dynamic_tag(info, DT_VERDEF, 0) ||
                           !_obk_elf_append_dynamic_tag(info, DT_VERDEFNUM, t->cverdefs)))
    return false;
  // DT_FLAGS carries the flags when new tags are on, and static TLS forces it because no older tag
  // can express that. Otherwise immediate binding falls back to the separate DT_BIND_NOW entry.
  if ((info->new_dtags && info->dt_flags != 0) || (info->dt_flags & OBK_DF_STATIC_TLS) != 0) {
    if (!_obk_elf_append_dynamic_tag(info, DT_FLAGS, info->dt_flags)) return false;
  } else if ((info->dt_flags & OBK_DF_BIND_NOW) != 0) {
    if (!_obk_elf_append_dynamic_tag(info, DT_BIND_NOW, 0)) return false;
  }
  if (info->dt_flags_1 != 0) {
    // These only make sense for a library.
    if (obk_link_executable(info))
      info->dt_flags_1 &= ~(OBK_DF_1_INITFIRST | OBK_DF_1_NODELETE | OBK_DF_1_NOOPEN);
    if (!_obk_elf_append_dynamic_tag(info, DT_FLAGS_1, info->dt_flags_1)) return false;
  }
  if (t->cverrefs != 0 && (!_obk_elf_append_dynamic_tag(info, DT_VERNEED, 0) ||
                           !_obk_elf_append_dynamic_tag(info, DT_VERNEEDNUM, t->cverrefs)))
    return false;
  // The per-symbol version table is pointless without versions. It is also dropped when numbering
  // leaves at most one dynamic symbol, since entry 0 of an ELF symbol table is the reserved null
  // symbol.
  if ((t->cverrefs == 0 && t->cverdefs == 0) ||
      _obk_elf_link_number_dynsyms(output, info, nullptr) <= 1) {
    if (obk_section* s = dynamic_section(htab, ".gnu.version"); s != nullptr)
      s->flags |= OBK_SEC_EXCLUDE;
  }
  return true;
}

}  // namespace

// Called for each entry of the symbol table; returning true goes on to the next, and false stops
// after a failed allocation with the failure noted in the state. It finds or makes the need record
// of the symbol's library, then adds the version to it unless already there.
bool _obk_elf_link_collect_version_needs(obk_link_hash_entry* e, void* data) {
  auto* st = static_cast<elf_version_need_state*>(data);
  obk_elf_link_hash_entry* h = elf_entry(e);
  // What counts are symbols the output takes from a shared object and keeps in its dynamic table,
  // with a version attached. A regular definition overrides the library's, so its version is not
  // needed.
  if (!h->def_by_shared || h->def_by_regular || h->dyn_index == -1 ||
      h->version_ref.verdef == nullptr)
    return true;
  elf_version_def* verdef = h->version_ref.verdef;
  if (verdef->vd_owner == nullptr || verdef->vd_nodename == nullptr) return true;
  // An object that is not needed, or needed only through another one,
  // gets no need record.
  if ((obk_elf_dynlib_class(verdef->vd_owner) &
       (DYN_AS_NEEDED | DYN_ADD_NEEDED_TAG | DYN_NO_NEEDED)) != 0)
    return true;

  obk_handle* output = st->info->output_bfd;
  elf_file_data* t = elf_tdata(output);
  elf_version_need* need = t->verref;
  while (need != nullptr && need->vn_owner != verdef->vd_owner) need = need->vn_nextref;
  if (need != nullptr)
    for (elf_version_need_aux* a = need->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      if (a->vna_nodename == verdef->vd_nodename) return true;
  if (need == nullptr) {
    need = static_cast<elf_version_need*>(obk_pool_zalloc(output, sizeof(elf_version_need)));
    if (need == nullptr) {
      st->failed = true;
      return false;
    }
    // New records go to the front of the list, so they are written to .gnu.version_r in the
    // reverse of the order in which they were found.
    need->vn_owner = verdef->vd_owner;
    need->vn_nextref = t->verref;
    t->verref = need;
  }
  auto* a = static_cast<elf_version_need_aux*>(
      obk_pool_zalloc(output, sizeof(elf_version_need_aux)));
  if (a == nullptr) {
    st->failed = true;
    return false;
  }
  a->vna_nodename = verdef->vd_nodename;
  a->vna_flags = verdef->vd_flags;
  a->vna_nextptr = need->vn_auxptr;
  need->vn_auxptr = a;
  // The number is kept on the definition too, shared by the symbols of that version. With vers at
  // 1, vd_exp_refno becomes 1 and vna_other 2, and the next version gets 3.
  verdef->vd_exp_refno = st->vers++;
  a->vna_other = static_cast<uint16_t>(verdef->vd_exp_refno + 1);
  return true;
}

bool obk_elf_size_dynamic_parts(obk_handle* output, const char* soname, const char* rpath,
                                const char* filter, const char* audit, const char* depaudit,
                                const char* const* auxiliary_filters, obk_link_info* info,
                                obk_section** interp) {
  if (interp != nullptr) *interp = nullptr;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  // With no ELF link table there is nothing to size, and that counts as success. *interp has been
  // cleared by then, so the caller does not read a stale section.
  if (htab == nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);

  // The order in this block matters: exports decide which symbols are dynamic, patterns are marked
  // before missing versions are reported, and definitions are written after symbols have been
  // given their versions, since assignment can affect whether a node counts as used.
  if (htab->dyn_owner != nullptr && htab->dynamic_sections_made) {
    if (info->export_dynamic || (obk_link_executable(info) && info->dynamic)) {
      elf_info_failed eif{info, false};
      obk_link_hash_traverse(&htab->root, obk_elf_export_entry, &eif);
      if (eif.failed) return false;
    }
    uint32_t soname_index = OBK_STRPOOL_NONE;
    if (soname != nullptr) {
      soname_index = _obk_elf_strpool_add(htab->dynstr, soname, true);
      if (soname_index == OBK_STRPOOL_NONE ||
          !_obk_elf_append_dynamic_tag(info, DT_SONAME, soname_index))
        return false;
    }
    mark_defined_patterns(output, info, htab);

    elf_info_failed eif{info, false};
    obk_link_hash_traverse(&htab->root, _obk_elf_assign_symbol_version, &eif);
    if (eif.failed) return false;

    if (!info->allow_undefined_version) {
      bool all_defined = true;
      // Reports each exact name in the script's global lists that no input defines before failing,
      // so that one run shows the full set. Wildcards may match nothing, and patterns flagged
      // from_script are exempt.
      for (obk_elf_version_node* t = script_of(info); t != nullptr; t = t->next)
        for (elf_version_pattern* d = t->globals.list; d != nullptr; d = d->next)
          if (d->literal && !d->defined && !d->from_script) {
            _obk_error_report("%s: undefined version: %s", d->pattern, t->name);
            all_defined = false;
          }
      if (!all_defined) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
    }
    if (!build_version_definitions(output, soname, soname_index, info, htab)) return false;
  }

  if (info->gc_sections && (bed->flags & ELF_BED_CAN_GC_SECTIONS) != 0)
    _obk_link_hash_traverse_ahead(&htab->root, sweep_collected_symbol, info,
                                  sweep_collected_symbol_ahead);

  // Runs after the sweep, so that a library version used just by collected symbols is not
  // recorded, and after the definitions, whose count fixes where the numbering starts.
  if (htab->dynamic_sections_made && !build_version_needs(output, info, htab)) return false;

  // Entries made from now on start without GOT or PLT entries.
  htab->got_seed = htab->got_none;
  htab->plt_seed = htab->plt_none;

  if (obk_link_relocatable(info) && !obk_elf_fix_input_groups(info)) return false;
  if (bed->elf_backend_always_size_sections != nullptr &&
      !bed->elf_backend_always_size_sections(output, info))
    return false;
  settle_stack_flags(output, info);

  // Without an owner for dynamic sections the remaining work is the exception frame header, so the
  // back end's dynamic sizing is not called.
  if (htab->dyn_owner == nullptr) return _obk_elf_eh_frame_hdr_prepare(info);

  if (htab->dynamic_sections_made) {
    obk_section* s = dynamic_section(htab, ".interp");
    if (s == nullptr && obk_link_executable(info) && !info->nointerp)
      _obk_assert_report(__FILE__, __LINE__);
    if (interp != nullptr) *interp = s;
    if (!early_dynamic_entries(output, rpath, filter, audit, depaudit, auxiliary_filters, info,
                               htab))
      return false;
  }

  if (!_obk_elf_eh_frame_hdr_prepare(info)) return false;
  // The back end runs between the early and the late entries: it may still add to .dynamic or
  // change dt_flags, which late_dynamic_entries then reads.
  if (bed->elf_backend_size_dynamic_sections != nullptr &&
      !bed->elf_backend_size_dynamic_sections(output, info))
    return false;

  if (htab->dynamic_sections_made && !late_dynamic_entries(output, info, htab)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Symbols assigned by a link script, the stack size, TLS and groups

bool obk_elf_note_script_assignment(obk_handle* output, obk_link_info* info, const char* name,
                                    bool provide, bool hidden) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return true;
  // A provided symbol is looked up without being created: if nothing mentions it, the null result
  // returns true and the assignment is simply not needed. For a plain assignment a null means the
  // entry could not be made, and the call fails.
  obk_elf_link_hash_entry* h = elf_entry_lookup(htab, name, !provide, true, false);
  if (h == nullptr) return provide;
  if (h->root.type == obk_link_hash_warning) h = elf_entry(h->root.u.i.link);

  // The last @ is examined. In foo@V1 the character before it is not an @, so the version is
  // hidden; in foo@@V1 it is, which marks the default version.
  if (h->version_state == ELF_VERSION_UNKNOWN) {
    if (const char* at = std::strrchr(name, '@'); at != nullptr)
      h->version_state =
          at > name && at[-1] != '@' ? ELF_VERSION_HIDDEN : ELF_VERSION_VERSIONED;
  }
  // A symbol only a script defines has not been met in an ELF input.
  if (h->from_foreign) {
    _obk_elf_mark_symbol_dynamic(info, h, nullptr);
    h->from_foreign = 0;
  }

  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  switch (h->root.type) {
    case obk_link_hash_defined:
    case obk_link_hash_defweak:
    case obk_link_hash_common:
    case obk_link_hash_new:
      break;
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak: {
      // The script defines it: it must not look undefined to the passes
      // that follow.
      const bool listed = h->root.next != nullptr || htab->root.undefs_tail == &h->root;
      // Changing the type alone would leave the entry on the list of undefined symbols. listed
      // must be worked out first; the tail check is needed because the last element has no next
      // pointer.
      h->root.type = obk_link_hash_new;
      if (listed) _obk_link_undefs_prune(&htab->root);
      break;
    }
    case obk_link_hash_indirect: {
      // A versioned symbol of a shared object pointed here: it now points
      // at the script's definition.
      obk_elf_link_hash_entry* hv = elf_entry_follow(h);
      // The end of the chain is found while h is still indirect, then the link is turned round so
      // that the versioned entry points at h. Leaving h indirect as well would make the two point
      // at each other.
      h->root.type = obk_link_hash_undefined;
      hv->root.type = obk_link_hash_indirect;
      hv->root.u.i.link = &h->root;
      bed->elf_backend_copy_indirect_symbol(info, h, hv);
      break;
    }
    default:
      _obk_assert_report(__FILE__, __LINE__);
      return false;
  }

  // A definition only a shared object gives: the script's one replaces it.
  if (h->def_by_shared && !h->def_by_regular) {
    // PROVIDE defines a symbol only where no object does, so the entry is returned to undefined
    // and the library's definition does not block the script's. The library's version is dropped
    // in both cases, as it no longer describes this symbol.
    if (provide) h->root.type = obk_link_hash_undefined;
    h->version_ref.verdef = nullptr;
  }
  // The mark makes sweep_collected_symbol pass over the symbol, which would otherwise hide it if
  // no kept section refers to it.
  h->gc_mark = 1;
  h->def_by_regular = 1;
  if (hidden) {
    if (elf_st_visibility(h->other) != STV_INTERNAL)
      h->other = static_cast<uint8_t>((h->other & ~3u) | STV_HIDDEN);
    bed->elf_backend_hide_symbol(info, h, true);
  }
  const unsigned vis = elf_st_visibility(h->other);
  // A symbol that already had a dynamic index but is hidden or internal is bound locally in a
  // final link. A relocatable link leaves this open for the link that follows.
  if (!obk_link_relocatable(info) && h->dyn_index != -1 &&
      (vis == STV_HIDDEN || vis == STV_INTERNAL))
    h->made_local = 1;
  // The symbol becomes dynamic when a shared object is involved, as definer, user or output, or
  // when the executable can itself be relocated, provided it is not local and has no index yet.
  if ((h->def_by_shared || h->ref_by_shared || obk_link_shared(info) ||
       htab->relocatable_executable) &&
      !h->made_local && h->dyn_index == -1) {
    if (!obk_elf_record_dynamic_symbol(info, h)) return false;
    // A weak alias is followed to its real definition, which must be in the dynamic table too so
    // that both names keep referring to the same object.
    if (h->is_weak_alias) {
      obk_elf_link_hash_entry* def = h;
      while (def->is_weak_alias) def = def->alias_or_hash.alias;
      if (def->dyn_index == -1 && !obk_elf_record_dynamic_symbol(info, def)) return false;
    }
  }
  return true;
}

bool obk_elf_settle_stack_size(obk_handle* output, obk_link_info* info, const char* legacy_name,
                               int32_t default_size) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  obk_elf_link_hash_entry* h = nullptr;
  if (legacy_name != nullptr && htab != nullptr)
    h = elf_entry_lookup(htab, legacy_name, false, false, false);
  // The legacy symbol sets the size just when a regular input or the command line defines it as
  // untyped or as data. A size given by option takes precedence and a non-absolute symbol is
  // refused; both cases are reported, but the link goes on.
  if (h != nullptr && elf_entry_is_defined(h) && h->def_by_regular &&
      (h->type == STT_NOTYPE || h->type == STT_OBJECT)) {
    // A symbol given on the command line has no type.
    h->type = STT_OBJECT;
    if (info->stacksize != 0)
      _obk_error_report("%pB: stack size specified and %s set", output, legacy_name);
    else if (!obk_is_abs_section(h->root.u.def.section))
      _obk_error_report("%pB: %s not absolute", output, legacy_name);
    else
      info->stacksize = static_cast<int32_t>(h->root.u.def.value);
  }
  // Zero means that no size was chosen, so a legacy symbol with value 0 also ends up with the
  // default. A negative size is not zero and is kept.
  if (info->stacksize == 0) info->stacksize = default_size;

  // The legacy symbol, when referenced, tells the size.
  if (h != nullptr &&
      (h->root.type == obk_link_hash_undefined || h->root.type == obk_link_hash_undefweak)) {
    // Code that refers to the symbol without defining it gets an absolute definition holding the
    // settled size. A negative size is given as 0: with stacksize = -1 the symbol reads 0, and
    // with 65536 it reads 65536.
    obk_link_hash_entry* bh = nullptr;
    const bool collect = (get_elf_backend_data(output)->flags & ELF_BED_COLLECT) != 0;
    if (!_obk_generic_link_add_one_symbol(
            info, output, legacy_name, OBK_SYM_GLOBAL, obk_abs_section(),
            info->stacksize >= 0 ? static_cast<uint32_t>(info->stacksize) : 0, nullptr, false,
            collect, &bh))
      return false;
    h = elf_entry(bh);
    h->def_by_regular = 1;
    h->type = STT_OBJECT;
  }
  return true;
}

obk_section* obk_elf_find_tls_sections(obk_handle* output, obk_link_info* info) {
  // Finds the first thread-local section and takes the largest alignment over the unbroken run
  // that starts there. Thread-local sections must therefore be adjacent in the output; one after a
  // gap would not be counted.
  obk_section* sec = output->sections;
  while (sec != nullptr && (sec->flags & OBK_SEC_THREAD_LOCAL) == 0) sec = sec->next;
  obk_section* tls = sec;
  uint32_t align = 0;
  for (; sec != nullptr && (sec->flags & OBK_SEC_THREAD_LOCAL) != 0; sec = sec->next)
    if (sec->alignment_power > align) align = sec->alignment_power;
  // Stored even when null, so the table does not keep an older answer if the output has no
  // thread-local sections.
  if (obk_elf_link_hash_table* htab = obk_elf_link_table(info); htab != nullptr)
    htab->tls_section = tls;
  // The TLS segment starts as aligned as its most aligned section.
  if (tls != nullptr) tls->alignment_power = align;
  return tls;
}

// Discarded sections have the absolute section as their output section, so that is the marker
// given for members to leave out of the group sizes. Inputs that are not ELF, have no sections or
// supply symbols alone are passed over. The result is true in every case.
bool obk_elf_fix_input_groups(obk_link_info* info) {
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next)
    if (in->target->flavour == obk_target_elf_flavour && in->sections != nullptr &&
        !obk_elf_just_symbols(in))
      _obk_elf_fixup_group_sizes(in, obk_abs_section());
  return true;
}
