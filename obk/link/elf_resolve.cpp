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

}  // namespace

bool _obk_elf_resolve_definition(obk_handle* input, obk_link_info* info, const char* name,
                                 elf_raw_symbol* sym, obk_section** psec, uint32_t* pvalue,
                                 obk_elf_link_hash_entry** entry, obk_handle** old_owner,
                                 bool* old_weak, unsigned* old_alignment, bool* skip,
                                 bool* override, bool* type_change_ok, bool* size_change_ok,
                                 bool* matched) {
  *skip = false;
  *override = false;
  // The default-version pass asks with matched already true.
  const bool default_pass = *matched;
  obk_section* sec = *psec;
  const obk_elf_backend_data* bed = get_elf_backend_data(input);
  const unsigned bind = elf_st_bind(sym->st_info);
  const unsigned symtype = elf_st_type(sym->st_info);

  // 1. The entry, made when missing.
  obk_link_hash_entry* found =
      obk_is_und_section(sec)
          ? obk_link_hash_lookup_wrapping(input, info, name, true, false, false)
          : obk_link_hash_lookup(info->hash, name, true, false, false);
  if (found == nullptr) return false;
  obk_elf_link_hash_entry* h = elf_entry(found);
  *entry = h;

  // 2. The version of the new name.
  const char* new_version = nullptr;
  if (h->version_state != ELF_VERSION_NONE) {
    const char* at = std::strrchr(name, '@');
    if (at != nullptr) {
      if (h->version_state == ELF_VERSION_UNKNOWN)
        h->version_state =
            at > name && at[-1] != '@' ? ELF_VERSION_HIDDEN : ELF_VERSION_VERSIONED;
      if (at[1] != '\0') new_version = at + 1;
    } else {
      h->version_state = ELF_VERSION_NONE;
    }
  }

  obk_elf_link_hash_entry* hi = h;
  h = elf_entry_follow(h);

  // 3. Do the versions of the old and the new symbol agree?
  if (!*matched) {
    if (hi == h || h->root.type == obk_link_hash_new) {
      *matched = true;
    } else if (h->version_state != ELF_VERSION_HIDDEN && hi->version_state != ELF_VERSION_HIDDEN) {
      *matched = true;
    } else {
      const char* old_version =
          h->version_state >= ELF_VERSION_VERSIONED ? version_of(h->root.root.string) : nullptr;
      *matched = (old_version == nullptr && new_version == nullptr) ||
                 (old_version != nullptr && new_version != nullptr &&
                  std::strcmp(old_version, new_version) == 0);
    }
  }

  // 4. The old definition or reference.
  obk_handle* oldbfd = nullptr;
  obk_section* oldsec = nullptr;
  switch (h->root.type) {
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak:
      oldbfd = h->root.u.undef.abfd;
      break;
    case obk_link_hash_defined:
    case obk_link_hash_defweak:
      oldsec = h->root.u.def.section;
      oldbfd = oldsec->owner;
      break;
    case obk_link_hash_common:
      oldsec = h->root.u.c.p->section;
      oldbfd = oldsec->owner;
      if (old_alignment != nullptr) *old_alignment = h->root.u.c.p->alignment_power;
      break;
    default:
      break;
  }
  if (old_owner != nullptr && *old_owner == nullptr) *old_owner = oldbfd;
  bool oldweak =
      h->root.type == obk_link_hash_defweak || h->root.type == obk_link_hash_undefweak;
  if (old_weak != nullptr) *old_weak = oldweak;

  // 5. Dynamic marks.
  _obk_elf_mark_symbol_dynamic(info, h, sym);
  const bool newdyn = is_dynamic(input);
  if (newdyn) {
    if (obk_is_und_section(sec)) {
      if (bind != STB_WEAK) {
        h->strong_ref_by_shared = 1;
        hi->strong_ref_by_shared = 1;
      }
    } else {
      hi->shared_def_seen = 1;
      if (*matched) h->shared_def_seen = 1;
    }
  }

  // 6. A fresh entry: nothing to combine with.
  if (h->root.type == obk_link_hash_new) {
    h->from_foreign = 0;
    return true;
  }

  // 7. A weak symbol met again in its own input (weak versioned symbols
  // merge with themselves).
  bool newweak = bind == STB_WEAK;
  if (input == oldbfd && (newweak || oldweak) && (!newdyn || !h->def_by_regular)) return true;

  // 8. Whether the old owner is a shared object.
  bool olddyn = false;
  if (oldbfd != nullptr)
    olddyn = is_dynamic(oldbfd);
  else if (oldsec != nullptr && oldsec->symbol != nullptr)
    olddyn = (oldsec->symbol->flags & OBK_SYM_DYNAMIC) != 0;
  if (oldbfd != nullptr && is_plugin(oldbfd) != is_plugin(input) && newdyn != olddyn) {
    h->root.ref_dynamic = 1;
    hi->root.ref_dynamic = 1;
  }

  bool newdef = !obk_is_und_section(sec) && !is_common_section(sec);
  bool olddef = h->root.type != obk_link_hash_undefined &&
                h->root.type != obk_link_hash_undefweak && h->root.type != obk_link_hash_common;
  const bool newfunc = symtype != STT_NOTYPE && bed->is_function_type(symtype);
  const bool oldfunc = h->type != STT_NOTYPE && bed->is_function_type(h->type);

  // 9. Definitions of different types.
  if (!(newfunc && oldfunc) && symtype != h->type && symtype != STT_NOTYPE &&
      h->type != STT_NOTYPE && (newdef || is_common_section(sec)) &&
      (olddef || h->root.type == obk_link_hash_common)) {
    if (newdyn && !olddyn) {
      *skip = true;
      return true;
    }
    // A regular definition meets a shared object's one behind a versioned
    // indirection: the indirection and its dynamic state go.
    if (hi != h && !newdyn && olddyn && hi->root.type == obk_link_hash_indirect) {
      bed->elf_backend_hide_symbol(info, hi, true);
      hi->made_local = 0;
      hi->ref_by_shared = 0;
      hi->def_by_shared = 0;
      hi->shared_def_seen = 0;
      make_reference_again(info, hi, oldbfd);
      return true;
    }
  }

  // 10. A TLS symbol meets a symbol of another type.
  if (oldbfd != nullptr && !is_plugin(oldbfd) && !is_plugin(input) && symtype != h->type &&
      (symtype == STT_TLS || h->type == STT_TLS)) {
    if (h->type == STT_TLS)
      report_tls_clash(h->root.root.string, oldbfd, oldsec, olddef, input, sec, newdef);
    else
      report_tls_clash(h->root.root.string, input, sec, newdef, oldbfd, oldsec, olddef);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }

  // 11. Visibility against a shared object's definition.
  if (newdyn && !obk_is_und_section(sec) && elf_st_visibility(h->other) != STV_DEFAULT) {
    *skip = true;
    h->ref_by_shared = 1;
    hi->ref_by_shared = 1;
    if (elf_st_visibility(h->other) == STV_PROTECTED)
      return obk_elf_record_dynamic_symbol(info, h);
    return true;
  }
  if (!newdyn && elf_st_visibility(sym->st_other) != STV_DEFAULT && h->def_by_shared) {
    const bool is_protected = elf_st_visibility(sym->st_other) == STV_PROTECTED;
    if (hi->root.type == obk_link_hash_indirect) {
      if (h->ref_by_regular) {
        // The default-version entry takes over; the versioned one stands
        // for it from now on.
        hi->root.type = h->root.type;
        h->root.type = obk_link_hash_indirect;
        bed->elf_backend_copy_indirect_symbol(info, hi, h);
        h->root.u.i.link = &hi->root;
        drop_shared_state(info, bed, h, is_protected);
      }
      h = hi;
    }
    make_reference_again(info, h, oldbfd);
    drop_shared_state(info, bed, h, is_protected);
    return true;
  }

  // 12. Weakness that does not count, and what may change.
  if (newdef && !newdyn && (olddyn || h->root.linker_def)) newweak = false;
  if (olddef && newdyn) oldweak = false;
  if (newfunc && oldfunc) *type_change_ok = true;
  if (oldweak || newweak || (newdef && h->root.type == obk_link_hash_undefined))
    *type_change_ok = true;
  if (*type_change_ok || h->root.type == obk_link_hash_undefined) *size_change_ok = true;

  // 13. Symbols that look like commons a shared object resolved.
  bool newdyncommon = newdyn && newdef && !newweak && (sec->flags & OBK_SEC_ALLOC) != 0 &&
                      (sec->flags & OBK_SEC_LOAD) == 0 && sym->st_size > 0 && !newfunc;
  bool olddyncommon = olddyn && olddef && h->root.type == obk_link_hash_defined &&
                      h->def_by_shared && (oldsec->flags & OBK_SEC_ALLOC) != 0 &&
                      (oldsec->flags & OBK_SEC_LOAD) == 0 && h->size > 0 && !oldfunc;

  // 14. The back end's say.
  if (bed->merge_symbol != nullptr) {
    if (!bed->merge_symbol(h, sym, psec, newdef, olddef, oldbfd, oldsec)) return false;
    sec = *psec;
  }

  // 15. Two strong regular definitions.
  if (olddef && !olddyn && !oldweak && newdef && !newdyn && !newweak && !default_pass &&
      h->def_by_regular && !(oldbfd != nullptr && is_plugin(oldbfd) && !is_plugin(input))) {
    info->callbacks->multiple_definition(info, &h->root, input, sec, *pvalue);
    *skip = true;
    return true;
  }

  // 16. Two shared commons of different sizes: the larger wins.
  if (olddyncommon && newdyncommon && sym->st_size != h->size) {
    info->callbacks->multiple_common(info, &h->root, input, obk_link_hash_common, sym->st_size);
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  // 17. A shared object's definition does not replace one already there.
  if (newdyn && newdef &&
      (olddef || (h->root.type == obk_link_hash_common && (newweak || newfunc)))) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *psec = sec = obk_und_section();
    *size_change_ok = true;
    if (h->root.type == obk_link_hash_common) *type_change_ok = true;
  }
  if (newdyncommon && h->root.type == obk_link_hash_common) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *pvalue = sym->st_size;
    *psec = sec = bed->common_section(oldsec);
    *size_change_ok = true;
  }

  // 18. A weak definition of a defined name.
  if (newdef && olddef && newweak) {
    if (!(oldbfd != nullptr && is_plugin(oldbfd) && !is_plugin(input))) {
      newdef = false;
      *skip = true;
    }
    _obk_elf_merge_symbol_visibility(input, h, sym, sec, newdef, newdyn);
    const unsigned vis = elf_st_visibility(h->other);
    if (h->dyn_index != -1 && (vis == STV_INTERNAL || vis == STV_HIDDEN))
      bed->elf_backend_hide_symbol(info, h, true);
  }

  // 19. A regular definition replaces a shared object's.
  obk_elf_link_hash_entry* flip = nullptr;
  if (!newdyn && (newdef || (is_common_section(sec) && (oldweak || oldfunc))) && olddyn &&
      olddef && h->def_by_shared) {
    obk_handle* owner = h->root.u.def.section->owner;
    h->root.type = obk_link_hash_undefined;
    std::memset(&h->root.u, 0, sizeof h->root.u);
    h->root.u.undef.abfd = owner;
    *size_change_ok = true;
    olddef = false;
    olddyncommon = false;
    if (is_common_section(sec)) {
      if (oldfunc) {
        h->def_by_shared = 0;
        h->type = STT_NOTYPE;
      }
      *type_change_ok = true;
    }
    if (hi->root.type == obk_link_hash_indirect)
      flip = hi;
    else
      h->version_ref.node = nullptr;
  }

  // 20. A regular common meets what looks like a shared object's common.
  if (!newdyn && is_common_section(sec) && olddyncommon) {
    info->callbacks->multiple_common(info, &h->root, input, obk_link_hash_common, sym->st_size);
    if (h->size > *pvalue) *pvalue = h->size;
    if (old_alignment != nullptr)
      *old_alignment = h->root.u.def.section->alignment_power;
    else
      _obk_assert_report("obk/elflink", __LINE__);
    obk_handle* owner = h->root.u.def.section->owner;
    h->root.type = obk_link_hash_undefined;
    std::memset(&h->root.u, 0, sizeof h->root.u);
    h->root.u.undef.abfd = owner;
    *size_change_ok = true;
    *type_change_ok = true;
    if (hi->root.type == obk_link_hash_indirect)
      flip = hi;
    else
      h->version_ref.node = nullptr;
  }

  // 21. The versioned indirection now points the other way.
  if (flip != nullptr) {
    flip->root.type = h->root.type;
    flip->root.u.undef.abfd = h->root.u.undef.abfd;
    h->root.type = obk_link_hash_indirect;
    h->root.u.i.link = &flip->root;
    bed->elf_backend_copy_indirect_symbol(info, flip, h);
    if (h->def_by_shared) {
      h->def_by_shared = 0;
      flip->ref_by_shared = 1;
    }
  }
  return true;
}
