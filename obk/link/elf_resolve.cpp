// ELF symbol resolution: how one global symbol of an input combines with
// the entry the link hash table already holds for its name.  The new
// symbol may be skipped, may override a weaker definition (and then no
// longer counts as a definition), or may turn the entry back into a
// reference; type and TLS clashes and multiple definitions are reported.
#include <cstring>

#include "obk/link/elf_link.h"

namespace {

bool is_common_section(const obk_section* s) { return (s->flags & OBK_SEC_COMMON) != 0; }

bool is_dynamic(const obk_handle* h) { return (h->file_flags & OBK_FILE_DYNAMIC) != 0; }
bool is_plugin(const obk_handle* h) { return (h->file_flags & OBK_FILE_PLUGIN) != 0; }

// On the undefined list: linked onward, or its last entry.
bool on_undef_list(const obk_link_info* info, const obk_elf_link_hash_entry* h) {
  return h->root.next != nullptr || info->hash->undefs_tail == &h->root;
}

// An entry whose definition was removed becomes a reference again: undefined
// (with the handle that defined it as the one that refers to it) when it is
// on the undefined list, else new.
void make_reference_again(const obk_link_info* info, obk_elf_link_hash_entry* h,
                          obk_handle* owner) {
  std::memset(&h->root.u, 0, sizeof h->root.u);
  if (on_undef_list(info, h)) {
    h->root.type = obk_link_hash_undefined;
    h->root.u.undef.abfd = owner;
  } else {
    h->root.type = obk_link_hash_new;
  }
}

// A regular symbol of non-default visibility takes the place of a shared
// object's definition: a hidden or internal one undoes the entry's dynamic
// state, a protected one leaves it referenced from shared objects.
void drop_shared_state(obk_link_info* info, const obk_elf_backend_data* bed,
                       obk_elf_link_hash_entry* h, bool is_protected) {
  if (!is_protected) {
    bed->elf_backend_hide_symbol(info, h, true);
    h->made_local = 0;
    h->ref_by_shared = 0;
  } else {
    h->ref_by_shared = 1;
  }
  h->def_by_shared = 0;
  h->size = 0;
  h->type = 0;
}

// The version text behind the last "@" of a name, null when there is none.
const char* version_of(const char* name) {
  const char* at = std::strrchr(name, '@');
  return at != nullptr && at[1] != '\0' ? at + 1 : nullptr;
}

void report_tls_clash(const char* name, obk_handle* tls_owner, obk_section* tls_sec,
                      bool tls_def, obk_handle* other_owner, obk_section* other_sec,
                      bool other_def) {
  if (tls_def && other_def)
    _obk_error_report(
        "%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA",
        name, tls_owner, tls_sec, other_owner, other_sec);
  else if (!tls_def && !other_def)
    _obk_error_report("%s: TLS reference in %pB mismatches non-TLS reference in %pB", name,
                      tls_owner, other_owner);
  else if (tls_def)
    _obk_error_report("%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB",
                      name, tls_owner, tls_sec, other_owner);
  else
    _obk_error_report("%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA",
                      name, tls_owner, other_owner, other_sec);
}


// What the steps of one resolution share: the new symbol, the entry it
// meets (hi as looked up, h behind its indirections) and what is known of
// the old definition or reference.
struct resolution {
  obk_handle* input;
  obk_link_info* info;
  const char* name;
  elf_raw_symbol* sym;
  obk_section** psec;
  uint32_t* pvalue;
  unsigned* old_alignment;
  bool* skip;
  bool* override;
  bool* type_change_ok;
  bool* size_change_ok;
  bool* matched;
  const obk_elf_backend_data* bed;
  bool default_pass;  // the default-version pass asks with matched already true
  unsigned bind;
  unsigned symtype;
  obk_section* sec;   // the new symbol's section
  obk_elf_link_hash_entry* h = nullptr;
  obk_elf_link_hash_entry* hi = nullptr;
  const char* new_version = nullptr;
  obk_handle* oldbfd = nullptr;
  obk_section* oldsec = nullptr;
  bool newdyn = false, olddyn = false;
  bool newdef = false, olddef = false;
  bool newweak = false, oldweak = false;
  bool newfunc = false, oldfunc = false;
  bool newdyncommon = false, olddyncommon = false;
  // The versioned indirection that must point the other way at the end.
  obk_elf_link_hash_entry* flip = nullptr;
};

// How a step that may end the resolution ended: go on, or return true or
// false.
enum class step_result { go_on, done, failed };

// The entry, made when missing.
bool find_entry(resolution& r) {
  obk_link_hash_entry* found =
      obk_is_und_section(r.sec)
          ? obk_link_hash_lookup_wrapping(r.input, r.info, r.name, true, false, false)
          : obk_link_hash_lookup(r.info->hash, r.name, true, false, false);
  if (found == nullptr) return false;
  r.h = elf_entry(found);
  return true;
}

// The version of the new name; the entry learns whether its names carry
// versions.
void note_new_version(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (h->version_state == ELF_VERSION_NONE) return;
  const char* at = std::strrchr(r.name, '@');
  if (at != nullptr) {
    if (h->version_state == ELF_VERSION_UNKNOWN)
      h->version_state =
          at > r.name && at[-1] != '@' ? ELF_VERSION_HIDDEN : ELF_VERSION_VERSIONED;
    if (at[1] != '\0') r.new_version = at + 1;
  } else {
    h->version_state = ELF_VERSION_NONE;
  }
}

// Do the versions of the old and the new symbol agree?
void match_versions(resolution& r) {
  if (*r.matched) return;
  obk_elf_link_hash_entry* h = r.h;
  if (r.hi == h || h->root.type == obk_link_hash_new) {
    *r.matched = true;
  } else if (h->version_state != ELF_VERSION_HIDDEN && r.hi->version_state != ELF_VERSION_HIDDEN) {
    *r.matched = true;
  } else {
    const char* old_version =
        h->version_state >= ELF_VERSION_VERSIONED ? version_of(h->root.root.string) : nullptr;
    *r.matched = (old_version == nullptr && r.new_version == nullptr) ||
                 (old_version != nullptr && r.new_version != nullptr &&
                  std::strcmp(old_version, r.new_version) == 0);
  }
}

// The old definition or reference: its owner and section.
void note_old_definition(resolution& r, obk_handle** old_owner, bool* old_weak) {
  obk_elf_link_hash_entry* h = r.h;
  switch (h->root.type) {
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak:
      r.oldbfd = h->root.u.undef.abfd;
      break;
    case obk_link_hash_defined:
    case obk_link_hash_defweak:
      r.oldsec = h->root.u.def.section;
      r.oldbfd = r.oldsec->owner;
      break;
    case obk_link_hash_common:
      r.oldsec = h->root.u.c.p->section;
      r.oldbfd = r.oldsec->owner;
      if (r.old_alignment != nullptr) *r.old_alignment = h->root.u.c.p->alignment_power;
      break;
    default:
      break;
  }
  if (old_owner != nullptr && *old_owner == nullptr) *old_owner = r.oldbfd;
  r.oldweak = h->root.type == obk_link_hash_defweak || h->root.type == obk_link_hash_undefweak;
  if (old_weak != nullptr) *old_weak = r.oldweak;
}

// What a shared object's symbol tells the entry.
void mark_dynamic_references(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  _obk_elf_mark_symbol_dynamic(r.info, h, r.sym);
  r.newdyn = is_dynamic(r.input);
  if (!r.newdyn) return;
  if (obk_is_und_section(r.sec)) {
    if (r.bind != STB_WEAK) {
      h->strong_ref_by_shared = 1;
      r.hi->strong_ref_by_shared = 1;
    }
  } else {
    r.hi->shared_def_seen = 1;
    if (*r.matched) h->shared_def_seen = 1;
  }
}

// Whether the old owner is a shared object, and what kind of symbol each
// side is.
void classify_old_and_new(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (r.oldbfd != nullptr)
    r.olddyn = is_dynamic(r.oldbfd);
  else if (r.oldsec != nullptr && r.oldsec->symbol != nullptr)
    r.olddyn = (r.oldsec->symbol->flags & OBK_SYM_DYNAMIC) != 0;
  if (r.oldbfd != nullptr && is_plugin(r.oldbfd) != is_plugin(r.input) && r.newdyn != r.olddyn) {
    h->root.ref_dynamic = 1;
    r.hi->root.ref_dynamic = 1;
  }
  r.newdef = !obk_is_und_section(r.sec) && !is_common_section(r.sec);
  r.olddef = h->root.type != obk_link_hash_undefined &&
             h->root.type != obk_link_hash_undefweak && h->root.type != obk_link_hash_common;
  r.newfunc = r.symtype != STT_NOTYPE && r.bed->is_function_type(r.symtype);
  r.oldfunc = h->type != STT_NOTYPE && r.bed->is_function_type(h->type);
}

// Definitions of different types: a shared object's loses against a
// regular one.
step_result settle_type_clash(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  obk_elf_link_hash_entry* hi = r.hi;
  if ((r.newfunc && r.oldfunc) || r.symtype == h->type || r.symtype == STT_NOTYPE ||
      h->type == STT_NOTYPE || !(r.newdef || is_common_section(r.sec)) ||
      !(r.olddef || h->root.type == obk_link_hash_common))
    return step_result::go_on;
  if (r.newdyn && !r.olddyn) {
    *r.skip = true;
    return step_result::done;
  }
  // A regular definition meets a shared object's one behind a versioned
  // indirection: the indirection and its dynamic state go.
  if (hi != h && !r.newdyn && r.olddyn && hi->root.type == obk_link_hash_indirect) {
    r.bed->elf_backend_hide_symbol(r.info, hi, true);
    hi->made_local = 0;
    hi->ref_by_shared = 0;
    hi->def_by_shared = 0;
    hi->shared_def_seen = 0;
    make_reference_again(r.info, hi, r.oldbfd);
    return step_result::done;
  }
  return step_result::go_on;
}

// A TLS symbol meets a symbol of another type.
bool check_tls_clash(const resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (r.oldbfd == nullptr || is_plugin(r.oldbfd) || is_plugin(r.input) || r.symtype == h->type ||
      (r.symtype != STT_TLS && h->type != STT_TLS))
    return true;
  if (h->type == STT_TLS)
    report_tls_clash(h->root.root.string, r.oldbfd, r.oldsec, r.olddef, r.input, r.sec, r.newdef);
  else
    report_tls_clash(h->root.root.string, r.input, r.sec, r.newdef, r.oldbfd, r.oldsec, r.olddef);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

// Visibility against a shared object's definition: a shared object's
// definition of a name the output keeps to itself is skipped, and a
// regular symbol of non-default visibility removes a shared object's.
step_result settle_visibility(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  obk_elf_link_hash_entry* hi = r.hi;
  if (r.newdyn && !obk_is_und_section(r.sec) && elf_st_visibility(h->other) != STV_DEFAULT) {
    *r.skip = true;
    h->ref_by_shared = 1;
    hi->ref_by_shared = 1;
    if (elf_st_visibility(h->other) == STV_PROTECTED)
      return obk_elf_record_dynamic_symbol(r.info, h) ? step_result::done : step_result::failed;
    return step_result::done;
  }
  if (r.newdyn || elf_st_visibility(r.sym->st_other) == STV_DEFAULT || !h->def_by_shared)
    return step_result::go_on;
  const bool is_protected = elf_st_visibility(r.sym->st_other) == STV_PROTECTED;
  if (hi->root.type == obk_link_hash_indirect) {
    if (h->ref_by_regular) {
      // The default-version entry takes over; the versioned one stands
      // for it from now on.
      hi->root.type = h->root.type;
      h->root.type = obk_link_hash_indirect;
      r.bed->elf_backend_copy_indirect_symbol(r.info, hi, h);
      h->root.u.i.link = &hi->root;
      drop_shared_state(r.info, r.bed, h, is_protected);
    }
    h = hi;
  }
  make_reference_again(r.info, h, r.oldbfd);
  drop_shared_state(r.info, r.bed, h, is_protected);
  return step_result::done;
}

// Weakness that does not count, and what may change without a warning.
void allow_changes(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (r.newdef && !r.newdyn && (r.olddyn || h->root.linker_def)) r.newweak = false;
  if (r.olddef && r.newdyn) r.oldweak = false;
  if (r.newfunc && r.oldfunc) *r.type_change_ok = true;
  if (r.oldweak || r.newweak || (r.newdef && h->root.type == obk_link_hash_undefined))
    *r.type_change_ok = true;
  if (*r.type_change_ok || h->root.type == obk_link_hash_undefined) *r.size_change_ok = true;
}

// Symbols that look like commons a shared object resolved.
void note_dynamic_commons(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  const obk_section* sec = r.sec;
  r.newdyncommon = r.newdyn && r.newdef && !r.newweak && (sec->flags & OBK_SEC_ALLOC) != 0 &&
                   (sec->flags & OBK_SEC_LOAD) == 0 && r.sym->st_size > 0 && !r.newfunc;
  r.olddyncommon = r.olddyn && r.olddef && h->root.type == obk_link_hash_defined &&
                   h->def_by_shared && (r.oldsec->flags & OBK_SEC_ALLOC) != 0 &&
                   (r.oldsec->flags & OBK_SEC_LOAD) == 0 && h->size > 0 && !r.oldfunc;
}

// The back end's say.
bool let_back_end_merge(resolution& r) {
  if (r.bed->merge_symbol == nullptr) return true;
  if (!r.bed->merge_symbol(r.h, r.sym, r.psec, r.newdef, r.olddef, r.oldbfd, r.oldsec))
    return false;
  r.sec = *r.psec;
  return true;
}

// Two strong regular definitions: reported, the new one skipped.
bool skip_multiple_definition(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (!(r.olddef && !r.olddyn && !r.oldweak && r.newdef && !r.newdyn && !r.newweak &&
        !r.default_pass && h->def_by_regular &&
        !(r.oldbfd != nullptr && is_plugin(r.oldbfd) && !is_plugin(r.input))))
    return false;
  r.info->callbacks->multiple_definition(r.info, &h->root, r.input, r.sec, *r.pvalue);
  *r.skip = true;
  return true;
}

// Two shared commons of different sizes: the larger wins.
void merge_shared_common_sizes(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (!(r.olddyncommon && r.newdyncommon && r.sym->st_size != h->size)) return;
  r.info->callbacks->multiple_common(r.info, &h->root, r.input, obk_link_hash_common,
                                     r.sym->st_size);
  if (r.sym->st_size > h->size) h->size = r.sym->st_size;
  *r.size_change_ok = true;
}

// A shared object's definition does not replace one already there: it is
// entered as a reference, or as a common of its size.
void override_with_shared_definition(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (r.newdyn && r.newdef &&
      (r.olddef || (h->root.type == obk_link_hash_common && (r.newweak || r.newfunc)))) {
    *r.override = true;
    r.newdef = false;
    r.newdyncommon = false;
    *r.psec = r.sec = obk_und_section();
    *r.size_change_ok = true;
    if (h->root.type == obk_link_hash_common) *r.type_change_ok = true;
  }
  if (r.newdyncommon && h->root.type == obk_link_hash_common) {
    *r.override = true;
    r.newdef = false;
    r.newdyncommon = false;
    *r.pvalue = r.sym->st_size;
    *r.psec = r.sec = r.bed->common_section(r.oldsec);
    *r.size_change_ok = true;
  }
}

// A weak definition of a defined name is skipped; its visibility still
// counts.
void skip_weak_redefinition(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (!(r.newdef && r.olddef && r.newweak)) return;
  if (!(r.oldbfd != nullptr && is_plugin(r.oldbfd) && !is_plugin(r.input))) {
    r.newdef = false;
    *r.skip = true;
  }
  _obk_elf_merge_symbol_visibility(r.input, h, r.sym, r.sec, r.newdef, r.newdyn);
  const unsigned vis = elf_st_visibility(h->other);
  if (h->dyn_index != -1 && (vis == STV_INTERNAL || vis == STV_HIDDEN))
    r.bed->elf_backend_hide_symbol(r.info, h, true);
}

// The entry becomes a reference of the old owner; a versioned indirection
// to it is flipped at the end.
void make_old_owner_reference(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  obk_handle* owner = h->root.u.def.section->owner;
  h->root.type = obk_link_hash_undefined;
  std::memset(&h->root.u, 0, sizeof h->root.u);
  h->root.u.undef.abfd = owner;
  if (r.hi->root.type == obk_link_hash_indirect)
    r.flip = r.hi;
  else
    h->version_ref.node = nullptr;
}

// A regular definition replaces a shared object's.
void replace_shared_definition(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (!(!r.newdyn && (r.newdef || (is_common_section(r.sec) && (r.oldweak || r.oldfunc))) &&
        r.olddyn && r.olddef && h->def_by_shared))
    return;
  make_old_owner_reference(r);
  *r.size_change_ok = true;
  r.olddef = false;
  r.olddyncommon = false;
  if (is_common_section(r.sec)) {
    if (r.oldfunc) {
      h->def_by_shared = 0;
      h->type = STT_NOTYPE;
    }
    *r.type_change_ok = true;
  }
}

// A regular common meets what looks like a shared object's common.
void replace_shared_common(resolution& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (r.newdyn || !is_common_section(r.sec) || !r.olddyncommon) return;
  r.info->callbacks->multiple_common(r.info, &h->root, r.input, obk_link_hash_common,
                                     r.sym->st_size);
  if (h->size > *r.pvalue) *r.pvalue = h->size;
  if (r.old_alignment != nullptr)
    *r.old_alignment = h->root.u.def.section->alignment_power;
  else
    _obk_assert_report("obk/elflink", __LINE__);
  make_old_owner_reference(r);
  *r.size_change_ok = true;
  *r.type_change_ok = true;
}

// The versioned indirection now points the other way.
void flip_indirection(resolution& r) {
  obk_elf_link_hash_entry* flip = r.flip;
  obk_elf_link_hash_entry* h = r.h;
  if (flip == nullptr) return;
  flip->root.type = h->root.type;
  flip->root.u.undef.abfd = h->root.u.undef.abfd;
  h->root.type = obk_link_hash_indirect;
  h->root.u.i.link = &flip->root;
  r.bed->elf_backend_copy_indirect_symbol(r.info, flip, h);
  if (h->def_by_shared) {
    h->def_by_shared = 0;
    flip->ref_by_shared = 1;
  }
}

}  // namespace

bool _obk_elf_resolve_definition(obk_handle* input, obk_link_info* info, const char* name,
                                 elf_raw_symbol* sym, obk_section** psec, uint32_t* pvalue,
                                 obk_elf_link_hash_entry** entry, obk_handle** old_owner,
                                 bool* old_weak, unsigned* old_alignment, bool* skip,
                                 bool* override, bool* type_change_ok, bool* size_change_ok,
                                 bool* matched) {
  *skip = false;
  *override = false;
  resolution r{.input = input,
               .info = info,
               .name = name,
               .sym = sym,
               .psec = psec,
               .pvalue = pvalue,
               .old_alignment = old_alignment,
               .skip = skip,
               .override = override,
               .type_change_ok = type_change_ok,
               .size_change_ok = size_change_ok,
               .matched = matched,
               .bed = get_elf_backend_data(input),
               .default_pass = *matched,
               .bind = elf_st_bind(sym->st_info),
               .symtype = elf_st_type(sym->st_info),
               .sec = *psec};

  if (!find_entry(r)) return false;
  *entry = r.h;
  note_new_version(r);
  r.hi = r.h;
  r.h = elf_entry_follow(r.h);
  match_versions(r);
  note_old_definition(r, old_owner, old_weak);
  mark_dynamic_references(r);
  // A fresh entry: nothing to combine with.
  if (r.h->root.type == obk_link_hash_new) {
    r.h->from_foreign = 0;
    return true;
  }
  // A weak symbol met again in its own input (weak versioned symbols
  // merge with themselves).
  r.newweak = r.bind == STB_WEAK;
  if (input == r.oldbfd && (r.newweak || r.oldweak) && (!r.newdyn || !r.h->def_by_regular))
    return true;
  classify_old_and_new(r);
  if (const step_result s = settle_type_clash(r); s != step_result::go_on)
    return s == step_result::done;
  if (!check_tls_clash(r)) return false;
  if (const step_result s = settle_visibility(r); s != step_result::go_on)
    return s == step_result::done;
  allow_changes(r);
  note_dynamic_commons(r);
  if (!let_back_end_merge(r)) return false;
  if (skip_multiple_definition(r)) return true;
  merge_shared_common_sizes(r);
  override_with_shared_definition(r);
  skip_weak_redefinition(r);
  replace_shared_definition(r);
  replace_shared_common(r);
  flip_indirection(r);
  return true;
}
