// Section garbage collection: sections are marked from the roots (kept
// sections, the link's root symbols, dynamic references) through their
// relocations, section groups, .eh_frame FDEs, start/stop symbols and
// virtual-table use, and every unmarked section is excluded.  Each input's
// exception frames are read first, so that their FDEs are kept one by one
// with the code they describe.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/link/gc_internal.h"

using namespace elf_gc;

namespace {

// A section without ELF data gives type 0, which matches none of the note or array types tested
// below.
uint32_t section_type(const obk_section* s) {
  const elf_section_info* esd = elf_section_data(s);
  return esd != nullptr ? esd->this_hdr.sh_type : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Marking

obk_section* _obk_elf_gc_default_mark_hook(obk_section* section, obk_link_info*,
                                           elf_internal_rela*, obk_elf_link_hash_entry* h,
                                           elf_raw_symbol* sym) {
  // A global symbol leads to a section only when it is defined, weakly defined or common. Other
  // kinds, such as undefined ones, give null, and the relocation then keeps nothing.
  if (h != nullptr) {
    switch (h->root.type) {
      case obk_link_hash_defined:
      case obk_link_hash_defweak:
        return h->root.u.def.section;
      case obk_link_hash_common:
        return h->root.u.c.p->section;
      default:
        return nullptr;
    }
  }
  return section_of_local(section->owner, sym);
}

// Turns the cookie's current relocation into the section it refers to, or null when there is
// nothing to mark. It has a side effect: a global symbol it meets is marked as used, along with
// its aliases, even if no section results.
obk_section* _obk_elf_gc_reloc_target_section(obk_link_info* info, obk_section* section,
                                              elf_gc_mark_hook_fn hook,
                                              obk_elf_reloc_cookie* cookie, bool* start_stop) {
  // The symbol index sits above the type bits. With a shift of 8, an r_info of 0x0503 gives index
  // 5.
  const uint32_t index = cookie->rel->r_info >> cookie->r_sym_shift;
  // Index 0 is ELF's reserved null symbol, so the relocation names no section.
  if (index == 0) return nullptr;
  if (is_local_index(cookie, index))
    return hook(section, info, cookie->rel, nullptr, &cookie->locsyms[index]);
  obk_elf_link_hash_entry* h = cookie_entry(cookie, index);
  if (h == nullptr) {
    info->callbacks->message(info, "%F%P: corrupt input: %pB\n", section->owner);
    return nullptr;
  }
  h->gc_mark = 1;
  // All aliases of a symbol stay: a copy-relocated object needs them all.
  for (obk_elf_link_hash_entry* w = h; w->is_weak_alias && w->alias_or_hash.alias != nullptr;) {
    // If the aliases form a ring, the walk ends on returning to h, which was marked before the
    // loop began.
    w = w->alias_or_hash.alias;
    if (w->gc_mark) break;
    w->gc_mark = 1;
  }
  // Start/stop handling applies only to callers that pass a flag to receive the answer. Others
  // fall through to the hook like any other symbol.
  obk_section* bound = start_stop != nullptr && h->is_start_stop
                           ? vtable_or_section(h).section
                           : nullptr;
  if (bound != nullptr) {
    *start_stop = !bound->gc_mark;
    // The flag is true only while this section is still unmarked. It tells
    // _obk_elf_gc_mark_for_reloc to go on to the following sections of the same name.
    return bound;
  }
  return hook(section, info, cookie->rel, h, nullptr);
}

namespace {

// Sections are marked through a work list rather than by recursion, so
// that long chains of sections that keep one another (groups, relocations)
// cannot exhaust the stack.  A call made while a marking is under way only
// queues its section.
struct gc_work {
  obk_section* section;
  // The hook travels with its section because the main marking and the debugging pass follow
  // relocations by different rules.
  elf_gc_mark_hook_fn hook;
};
// Sections waiting to have their relocations followed. Each is marked before it is pushed, so the
// mark means "reached", not "finished".
std::vector<gc_work> g_pending;
// True while the outermost obk_elf_gc_keep_section call is draining the list. Nested calls read it
// to know that they need only queue.
bool g_marking = false;

// Follows everything one section keeps: the targets of its own relocations, those of the FDEs that
// describe it, and its .eh_frame_entry section. False means a cookie could not be set up or a
// target could not be marked.
bool mark_relocations(obk_link_info* info, obk_section* sec, elf_gc_mark_hook_fn hook) {
  elf_file_data* t = elf_tdata(sec->owner);
  obk_section* eh_frame = t->eh_frame_section;
  // The input's parsed .eh_frame is left out here. Its relocations point at all the code it
  // describes, so following them in bulk would keep that code whether used or not.
  if ((sec->flags & OBK_SEC_RELOC) != 0 && sec->reloc_count > 0 && sec != eh_frame) {
    obk_elf_reloc_cookie cookie;
    if (!obk_elf_cookie_for_section(&cookie, info, sec)) return false;
    bool ok = true;
    // The loop moves cookie.rel itself, since the target lookup reads the current relocation from
    // there. A failure breaks out instead of returning, so that the cookie is still released.
    for (; cookie.rel < cookie.relend; ++cookie.rel)
      if (!_obk_elf_gc_mark_for_reloc(info, sec, hook, &cookie)) {
        ok = false;
        break;
      }
    obk_elf_release_section_cookie(&cookie, sec);
    if (!ok) return false;
  }
  elf_section_info* esd = elf_section_data(sec);
  if (eh_frame != nullptr && esd->fde_list != nullptr) {
    obk_elf_reloc_cookie cookie;
    // This cookie covers .eh_frame and not sec, because the FDEs' relocations belong to the frame
    // section.
    if (!obk_elf_cookie_for_section(&cookie, info, eh_frame)) return false;
    bool ok = _obk_elf_eh_frame_gc_mark(info, sec, eh_frame, hook, &cookie);
    obk_elf_release_section_cookie(&cookie, eh_frame);
    if (!ok) return false;
  }
  obk_section* entry = esd->eh_frame_entry;
  if (entry != nullptr && !entry->gc_mark) {
    // Marking before pushing stops a second route to the same entry from queueing it again.
    entry->gc_mark = 1;
    g_pending.push_back({entry, hook});
  }
  return true;
}

}  // namespace

// Marks a section and, if no marking is under way, follows all it leads to before returning. It
// doesn't test the mark first: callers do so to avoid repeated work, while obk_elf_gc_keep_extra
// relies on being able to queue sections that are already marked. From a nested call, true means
// only "queued"; later failures come back through the outermost call.
bool obk_elf_gc_keep_section(obk_link_info* info, obk_section* section,
                             elf_gc_mark_hook_fn hook) {
  section->gc_mark = 1;
  g_pending.push_back({section, hook});
  if (g_marking) return true;
  g_marking = true;
  bool ok = true;
  while (ok && !g_pending.empty()) {
    // The item is copied before the pop, because following it may push more and reallocate the
    // vector. The newest entry goes first: if A queues B and then C, C is followed before B.
    gc_work w = g_pending.back();
    g_pending.pop_back();
    // Only the next member is queued, and it queues its own successor in turn. For a ring a, b, c,
    // keeping a queues b, b queues c, and c finds a already marked and stops.
    obk_section* group = obk_elf_next_in_group(w.section);
    if (group != nullptr && !group->gc_mark) {
      group->gc_mark = 1;
      g_pending.push_back({group, w.hook});
    }
    ok = mark_relocations(info, w.section, w.hook);
  }
  // After a failure, sections may be left that are marked but not followed. Dropping them lets a
  // later call start with an empty list, but the marks are then incomplete, so the caller must
  // give up the collection.
  g_pending.clear();
  g_marking = false;
  return ok;
}

// Marks whatever the cookie's current relocation refers to. A relocation without a target section
// counts as success; false comes only from a failed obk_elf_gc_keep_section.
bool _obk_elf_gc_mark_for_reloc(obk_link_info* info, obk_section* section,
                                elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie) {
  bool start_stop = false;
  obk_section* rsec = _obk_elf_gc_reloc_target_section(info, section, hook, cookie, &start_stop);
  while (rsec != nullptr) {
    if (!rsec->gc_mark) {
      // Sections of non-ELF inputs and shared objects are marked but not queued, so their
      // relocations are not followed.
      if (!is_elf(rsec->owner) || (rsec->owner->file_flags & OBK_FILE_DYNAMIC) != 0)
        rsec->gc_mark = 1;
      else if (!obk_elf_gc_keep_section(info, rsec, hook))
        return false;
    }
    // An ordinary target is a single section, so the loop runs once. Only a start/stop symbol goes
    // on to others.
    if (!start_stop) break;
    // The next section of that name in the same input (not in later ones).
    rsec = obk_next_section_by_name(nullptr, rsec);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Roots

void obk_elf_gc_keep_roots(obk_link_info* info) {
  for (obk_link_name_list* sym = info->gc_sym_list; sym != nullptr; sym = sym->next) {
    obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, sym->name, false, false, false);
    // The lookup above does not create entries, so an unknown root name is ignored. Absolute and
    // undefined symbols are skipped because they belong to no input section. The section gets a
    // flag here, not a mark; is_root acts on it later.
    if (h != nullptr && (h->type == obk_link_hash_defined || h->type == obk_link_hash_defweak) &&
        !obk_is_abs_section(h->u.def.section) && !obk_is_und_section(h->u.def.section))
      h->u.def.section->flags |= OBK_SEC_KEEP;
  }
}

// (Without a version script nothing is made local by one.)
bool obk_elf_gc_keep_dynamic_refs(obk_elf_link_hash_entry* h, void* arg) {
  auto* info = static_cast<obk_link_info*>(arg);
  // An undefined entry has no section to flag. True is returned in every case so that the
  // traversal goes on to the next symbol.
  if (!elf_entry_is_defined(h)) return true;
  const obk_elf_dynamic_list* d = info->dynamic_list;
  const unsigned vis = elf_st_visibility(h->other);
  // Anything but an executable exports its symbols. In an executable without the two export
  // options, the symbol must be both forced dynamic and matched by the dynamic list.
  const bool exported =
      !obk_link_executable(info) || info->gc_keep_exported || info->export_dynamic ||
      (h->force_dynamic && d != nullptr &&
       d->match(const_cast<elf_version_pattern_list*>(&d->head), nullptr, h->root.root.string) !=
           nullptr);
  const bool common_def = !h->def_by_regular && !h->def_by_shared;
  // A reference from a shared object is enough by itself unless the symbol was made local.
  // Otherwise the definition must be exported and visible outside the module, and the version
  // script is asked only about symbols whose version state is below ELF_VERSION_VERSIONED.
  if ((h->ref_by_shared && !h->made_local) ||
      ((h->def_by_regular || common_def) && vis != STV_INTERNAL && vis != STV_HIDDEN &&
       exported &&
       (h->version_state >= ELF_VERSION_VERSIONED || info->version_info == nullptr ||
        !_obk_elf_link_hidden_by_version_script(info, h->root.root.string))))
    h->root.u.def.section->flags |= OBK_SEC_KEEP;
  return true;
}

namespace {

// Debugging sections that other kept debugging sections refer to.
obk_section* debug_only_hook(obk_section* section, obk_link_info*, elf_internal_rela*,
                             obk_elf_link_hash_entry* h, elf_raw_symbol* sym) {
  // Targets that are not debugging sections give null. Without this, debugging data that describes
  // dropped functions would bring their code back.
  if (h != nullptr) {
    if (elf_entry_is_defined(h) && (h->root.u.def.section->flags & OBK_SEC_DEBUGGING) != 0)
      return h->root.u.def.section;
    return nullptr;
  }
  obk_section* s = section_of_local(section->owner, sym);
  return s != nullptr && (s->flags & OBK_SEC_DEBUGGING) != 0 ? s : nullptr;
}

// A group of only debugging sections, or only of sections that are neither
// allocated, loaded nor relocated, is kept whole.
void keep_special_group(obk_section* group) {
  obk_section* first = obk_elf_next_in_group(group);
  // Both start true and a member can only clear them. A group with .text and a debugging section
  // clears both and is left alone; one with only relocated debugging sections clears special but
  // is still kept.
  bool debug = true, special = true;
  for (obk_section* s = first; s != nullptr;) {
    if ((s->flags & OBK_SEC_DEBUGGING) == 0) debug = false;
    if ((s->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_RELOC)) != 0) special = false;
    s = obk_elf_next_in_group(s);
    if (s == first) break;
  }
  if (!debug && !special) return;
  for (obk_section* s = first; s != nullptr;) {
    // Members are only marked here. The last step of obk_elf_gc_keep_extra follows the relocations
    // of the debugging ones.
    s->gc_mark = 1;
    s = obk_elf_next_in_group(s);
    if (s == first) break;
  }
}

}  // namespace

// Adds the sections that no code refers to, such as debugging data, for inputs that keep
// something. It reads the marks left by the roots, so it must run after they have been followed.
// The hook passed in is unused, as debug_only_hook takes its place.
bool obk_elf_gc_keep_extra(obk_link_info* info, elf_gc_mark_hook_fn) {
  static const char line_fragment[] = ".debug_line.";
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    if (!is_elf(in) || in->sections == nullptr || obk_elf_just_symbols(in)) continue;
    bool some_kept = false, fragments = false, debug_kept = false;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      // Linker-created sections and notes do not count towards some_kept. Notes outside groups are
      // roots by themselves, so counting them would keep the debugging data of inputs with no
      // other live content.
      if ((s->flags & OBK_SEC_LINKER_CREATED) != 0)
        s->gc_mark = 1;
      else if (s->gc_mark && (s->flags & OBK_SEC_ALLOC) != 0 && section_type(s) != SHT_NOTE)
        some_kept = true;
      if ((s->flags & OBK_SEC_DEBUGGING) != 0 &&
          std::strncmp(s->name, line_fragment, sizeof line_fragment - 1) == 0)
        fragments = true;
    }
    // Nothing of the input's code or data stays: its debugging and other
    // special sections go too.
    if (!some_kept) continue;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & OBK_SEC_GROUP) != 0)
        keep_special_group(s);
      else if (((s->flags & OBK_SEC_DEBUGGING) != 0 ||
                (s->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_RELOC)) == 0) &&
               obk_elf_next_in_group(s) == nullptr)
        s->gc_mark = 1;
      if (s->gc_mark && (s->flags & OBK_SEC_DEBUGGING) != 0) debug_kept = true;
    }
    // A line-table fragment named after a code section that goes, goes too.
    if (fragments)
      for (obk_section* code = in->sections; code != nullptr; code = code->next) {
        // Only code sections that stayed unmarked can take a line fragment with them.
        if ((code->flags & OBK_SEC_CODE) == 0 || code->gc_mark) continue;
        const size_t ilen = std::strlen(code->name);
        for (obk_section* d = in->sections; d != nullptr; d = d->next) {
          if (!d->gc_mark || (d->flags & OBK_SEC_DEBUGGING) == 0) continue;
          const size_t dlen = std::strlen(d->name);
          // Compares the tail of the name. For ".debug_line.text.foo" (20 characters) and
          // ".text.foo" (9), the tail starts at offset 11 and matches. Requiring the longer name
          // first keeps the unsigned subtraction from wrapping.
          if (dlen > ilen && std::strcmp(d->name + dlen - ilen, code->name) == 0) d->gc_mark = 0;
        }
      }
    // This comes after the fragments are cleared, so their relocations are not followed on their
    // own account. A cleared fragment is marked again if a kept debugging section refers to it.
    if (debug_kept)
      for (obk_section* s = in->sections; s != nullptr; s = s->next)
        if (s->gc_mark && (s->flags & OBK_SEC_DEBUGGING) != 0 &&
            !obk_elf_gc_keep_section(info, s, debug_only_hook))
          return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// .eh_frame_entry sections and the whole collection

bool obk_elf_read_eh_frame_entries(obk_handle*, obk_link_info* info) {
  // Only the beginning of the name is compared, so ".eh_frame_entry.text" is accepted too.
  static const char prefix[] = ".eh_frame_entry";
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    if (!is_elf(in) || obk_elf_just_symbols(in)) continue;
    // One cookie serves the whole input, as the symbols are the same for each section. Only its
    // relocation range changes inside the loop.
    obk_elf_reloc_cookie cookie;
    if (!_obk_elf_init_reloc_cookie(&cookie, info, in)) return false;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      if (std::strncmp(s->name, prefix, sizeof prefix - 1) != 0) continue;
      // A section without relocations is parsed with this empty range, not with that of the
      // section before it.
      cookie.rels = cookie.rel = cookie.relend = nullptr;
      if ((s->flags & OBK_SEC_RELOC) != 0 && s->reloc_count != 0) {
        cookie.rels = _obk_elf_link_load_relocs(in, s, nullptr, nullptr, info->keep_memory);
        if (cookie.rels == nullptr) continue;
        cookie.rel = cookie.rels;
        cookie.relend = cookie.rels + s->reloc_count;
      }
      _obk_elf_eh_frame_entry_parse(info, s, &cookie);
      // Relocations cached in the section's data are still owned by it, so only a separate copy is
      // freed.
      if (cookie.rels != nullptr && cookie.rels != elf_section_data(s)->relocs)
        std::free(cookie.rels);
      // Leaves no pointer to a freed block in the cookie for the next round or the final release.
      cookie.rels = cookie.rel = cookie.relend = nullptr;
    }
    _obk_elf_release_reloc_cookie(&cookie, in);
  }
  return true;
}

namespace {

// The inputs whose sections gc walks: ELF inputs of the table's kind whose
// relocations the output can use, and that are more than symbols.
bool collectable_input(obk_handle* in, obk_handle* output, obk_elf_link_hash_table* htab) {
  if (!is_elf(in) || static_cast<int>(elf_tdata(in)->object_id) != htab->table_id) return false;
  if (!get_elf_backend_data(output)->relocs_compatible(in->target, output->target)) return false;
  return in->sections != nullptr && !obk_elf_just_symbols(in);
}

// Decides where marking starts. The init, fini and preinit arrays are roots by type only in a
// relocatable link; otherwise they need OBK_SEC_KEEP. A note inside a group is not a root, so it
// can go with its group.
bool is_root(const obk_section* s, const obk_link_info* info) {
  if ((s->flags & OBK_SEC_KEEP) != 0) return true;
  const uint32_t type = section_type(s);
  if (obk_link_relocatable(info) &&
      (type == SHT_PREINIT_ARRAY || type == SHT_INIT_ARRAY || type == SHT_FINI_ARRAY))
    return true;
  return type == SHT_NOTE && obk_elf_next_in_group(s) == nullptr;
}

}  // namespace

// Runs the phases in a fixed order: frames are parsed, roots are flagged and followed, extra
// sections are added, and only then is the rest excluded. A false return happens before the sweep,
// so no section has been excluded by it.
bool obk_elf_collect_unused_sections(obk_handle* output, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  // A target that can't collect is not an error: the link goes on with its sections untouched.
  if ((bed->flags & ELF_BED_CAN_GC_SECTIONS) == 0 || htab == nullptr) {
    _obk_error_report("warning: gc-sections option ignored");
    return true;
  }
  bed->gc_keep(info);

  // Each input's .eh_frame, parsed so that its FDEs can be kept one by one.
  if (info->eh_frame_hdr_type != OBK_EH_FRAME_HDR_COMPACT)
    for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
      if (!is_elf(in) || obk_elf_just_symbols(in)) continue;
      for (obk_section* s = obk_section_by_name(in, ".eh_frame"); s != nullptr;
           s = obk_next_section_by_name(nullptr, s)) {
        obk_elf_reloc_cookie cookie;
        if (!obk_elf_cookie_for_section(&cookie, info, s)) break;
        _obk_elf_eh_frame_parse(output, info, s, &cookie);
        // The field holds one section, so with several .eh_frame sections the last that qualifies
        // is recorded. mark_relocations reads it, which is why parsing must come before any
        // marking.
        if (elf_section_data(s)->sec_info != nullptr &&
            (s->flags & OBK_SEC_LINKER_CREATED) == 0)
          elf_tdata(in)->eh_frame_section = s;
        obk_elf_release_section_cookie(&cookie, s);
      }
    }

  if (!carry_vtable_use(info, htab)) return false;

  if (htab->dynamic_sections_made || info->gc_keep_exported) {
    // The traversal passes one untyped argument and its callback captures nothing, so the backend
    // function and the link info travel together in this struct.
    struct dyn_arg {
      bool (*fn)(obk_elf_link_hash_entry*, void*);
      obk_link_info* info;
    } arg{bed->gc_mark_dynamic_ref, info};
    obk_link_hash_traverse(
        &htab->root,
        [](obk_link_hash_entry* e, void* a) {
          auto* d = static_cast<dyn_arg*>(a);
          return d->fn(elf_entry(e), d->info);
        },
        &arg);
  }

  // OBK_SEC_KEEP flags must be set by now, since is_root reads them here. Sections already reached
  // from an earlier root are skipped.
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    if (!collectable_input(in, output, htab)) continue;
    for (obk_section* s = in->sections; s != nullptr; s = s->next)
      if (!s->gc_mark && (s->flags & OBK_SEC_EXCLUDE) == 0 && is_root(s, info) &&
          !obk_elf_gc_keep_section(info, s, bed->gc_mark_hook))
        return false;
  }
  bed->gc_mark_extra_sections(info, bed->gc_mark_hook);

  // The sweep.
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    // The same filter as in the root walk. Inputs where marking did not look for roots are thus
    // not swept either.
    if (!collectable_input(in, output, htab)) continue;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      // A group stays or goes with its first member.
      if ((s->flags & OBK_SEC_GROUP) != 0) {
        if (obk_section* first = obk_elf_next_in_group(s)) s->gc_mark = first->gc_mark;
      }
      if (s->gc_mark || (s->flags & OBK_SEC_EXCLUDE) != 0) continue;
      // Removal is only this flag; the section stays in its input's list. Empty sections are
      // excluded without a message.
      s->flags |= OBK_SEC_EXCLUDE;
      if (info->print_gc_sections && s->size != 0)
        _obk_error_report("removing unused section '%pA' in file '%pB'", s, in);
    }
  }
  return true;
}
