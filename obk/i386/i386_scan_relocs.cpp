// The i386 relocation checks, run for every allocated section of every
// regular input while symbols are added to a link: they record what each
// relocation will need later (PLT and GOT uses, TLS GOT kinds, the
// local-dynamic module slot, dynamic relocations per symbol or per local
// section), apply the TLS transition decision, and rewrite loads of an
// address from the GOT (R_386_GOT32X) into direct forms when the symbol
// resolves locally.
#include <cstdlib>
#include <cstring>

#include "obk/i386/x86_link.h"

namespace {

constexpr const char* kFunction = "elf_i386_scan_relocs";

uint32_t get32(const uint8_t* p) { return obk_get_le32(p); }
void put32(uint8_t* p, uint32_t v) { obk_put_le32(v, p); }

// What holds for the whole section being scanned.
struct scan_state {
  obk_handle* abfd;
  obk_link_info* info;
  obk_section* sec;
  elf_x86_link_table* htab;
  elf_section_header* symtab_hdr;
  obk_elf_link_hash_entry** sym_hashes;
  uint8_t* contents;
  bool converted;
  uint8_t* read_here;  // contents read by the scan, not kept in memory
  uint32_t nlocals;
  uint32_t nsyms;
  const elf_internal_rela* relend;
};

const char* local_name(scan_state& st, uint32_t r_symndx) {
  elf_raw_symbol* isym = obk_elf_sym_from_reloc_index(&st.htab->sym_cache, st.abfd, r_symndx);
  if (isym == nullptr) return "*unknown*";
  const char* n = obk_elf_sym_name(st.abfd, st.symtab_hdr, isym, nullptr);
  return n != nullptr ? n : "*unknown*";
}

// The TLS relocations that ask for a thread-local GOT slot or a TLS
// descriptor, which only a thread-local symbol can have.
bool is_tls_got_reloc(unsigned r_type) {
  switch (r_type) {
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_IE:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTIE:
      return true;
    default:
      return false;
  }
}

// Whether the relocation's symbol is a function (or an IFUNC).
bool names_function(scan_state& st, const obk_elf_link_hash_entry* h, uint32_t r_symndx) {
  if (h != nullptr) return h->type == STT_FUNC || h->type == STT_GNU_IFUNC;
  elf_raw_symbol* isym = obk_elf_sym_from_reloc_index(&st.htab->sym_cache, st.abfd, r_symndx);
  if (isym == nullptr) return false;
  const unsigned type = elf_st_type(isym->st_info);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// The per-local-symbol arrays: GOT counts (later offsets), TLS-descriptor
// GOT offsets and TLS GOT kinds, made as one zeroed block on first need.
bool make_local_arrays(obk_handle* abfd, uint32_t nlocals) {
  if (elf_tdata(abfd)->local_got != nullptr) return true;
  const uint64_t size = uint64_t{nlocals} * (2 * sizeof(uint32_t) + 1);
  if (size > 0xffffffffu) return false;
  auto* block = static_cast<uint8_t*>(obk_pool_zalloc(abfd, static_cast<uint32_t>(size == 0 ? 1 : size)));
  if (block == nullptr) return false;
  auto* ext = reinterpret_cast<elf_i386_file_data*>(elf_tdata(abfd));
  ext->elf.local_got = block;
  ext->local_tlsdesc_gotent = reinterpret_cast<uint32_t*>(block) + nlocals;
  ext->local_got_tls_type = block + uint64_t{nlocals} * 2 * sizeof(uint32_t);
  return true;
}

// GOT load conversion of one R_386_GOT32X record; false after a message.
bool convert_load(scan_state& st, elf_internal_rela* rel, obk_elf_link_hash_entry* h,
                  uint32_t r_symndx, unsigned* r_type) {
  const uint32_t roff = rel->r_offset;
  uint8_t* contents = st.contents;
  // The two bytes before the field and the field itself are read and
  // rewritten; a record whose field leaves the section is left alone.
  if (roff < 2 || uint64_t{roff} + 4 > st.sec->size || contents == nullptr) return true;
  if (get32(contents + roff) != 0) return true;
  const uint8_t modrm = contents[roff - 1];
  const bool no_base = (modrm & 0xc7) == 0x05;
  const uint8_t opcode = contents[roff - 2];
  const bool pic = obk_link_pic(st.info);
  if (pic && no_base) {
    _obk_error_report("%pB: direct GOT relocation R_386_GOT32X against `%s' without base "
                      "register can not be used when making a shared object",
                      st.abfd, h != nullptr ? h->root.root.string : local_name(st, r_symndx));
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }

  bool convert = false;
  bool force_imm = false;
  if (h == nullptr) {
    convert = true;
  } else {
    elf_x86_link_entry* eh = x86_entry(h);
    auto other_convertible = [&] {
      return h != st.htab->elf.dynamic_symbol &&
             (h->is_start_stop || eh->linker_def ||
              (_obk_x86_elf_link_binds_locally(st.info, h) && h->def_by_regular &&
               elf_entry_is_defined(h)));
    };
    if (h->root.type != obk_link_hash_undefweak) {
      convert = opcode == 0xff
                    ? elf_entry_is_defined(h) && _obk_x86_elf_link_binds_locally(st.info, h)
                    : other_convertible();
    } else if (eh->linker_def || !_obk_x86_elf_link_binds_locally(st.info, h)) {
      convert = opcode != 0xff && other_convertible();
    } else {
      // An undefined weak symbol that resolves to 0 here.
      convert = opcode != 0xff || !pic;
      force_imm = true;
    }
  }
  if (!convert) return true;
  // A symbol of the absolute section: its value is no address, so the
  // load becomes an immediate even in a position-independent output (an
  // address relative to the GOT would move with the load), and a call or
  // jump through the slot stays as it is (so would a PC-relative one).
  if (pic && (h != nullptr ? elf_x86_absolute_binds_locally(st.info, h)
                           : elf_x86_local_is_absolute(obk_elf_sym_from_reloc_index(
                                 &st.htab->sym_cache, st.abfd, r_symndx)))) {
    if (opcode == 0xff) return true;
    force_imm = true;
  }

  if (opcode == 0xff) {
    if (modrm == 0x15 || (modrm & 0xf8) == 0x90) {
      // call *foo@GOT(%reg) becomes a direct call, padded by one byte.
      if (h != nullptr && x86_entry(h)->tls_get_addr) {
        contents[roff - 2] = 0x67;
        contents[roff - 1] = 0xe8;
      } else {
        const uint8_t nop = st.info->call_nop_byte != 0 ? st.info->call_nop_byte : 0x67;
        if (st.info->call_nop_as_suffix) {
          contents[roff - 2] = 0xe8;
          contents[roff + 3] = nop;
          rel->r_offset = roff - 1;
        } else {
          contents[roff - 2] = nop;
          contents[roff - 1] = 0xe8;
        }
      }
    } else {
      // jmp *foo@GOT(%reg) becomes a direct jump and a nop.
      contents[roff - 2] = 0xe9;
      contents[roff + 3] = 0x90;
      rel->r_offset = roff - 1;
    }
    put32(contents + rel->r_offset, 0xfffffffc);
    *r_type = R_386_PC32;
  } else if (opcode == 0x8b) {
    if (no_base || !pic || force_imm) {
      // movl foo@GOT(%reg), %reg2 becomes movl $foo, %reg2.
      contents[roff - 2] = 0xc7;
      contents[roff - 1] = static_cast<uint8_t>(0xc0 | ((modrm >> 3) & 7));
      *r_type = R_386_32;
    } else {
      // ... or leal foo@GOTOFF(%reg), %reg2.
      contents[roff - 2] = 0x8d;
      *r_type = R_386_GOTOFF;
    }
  } else {
    if (!(no_base || !pic || force_imm)) return true;
    if (opcode == 0x85) {
      // testl %reg2, foo@GOT(%reg) becomes testl $foo, %reg2.
      contents[roff - 2] = 0xf7;
      contents[roff - 1] = static_cast<uint8_t>(0xc0 | ((modrm >> 3) & 7));
    } else {
      // binop foo@GOT(%reg), %reg2 becomes binop $foo, %reg2.
      contents[roff - 2] = 0x81;
      contents[roff - 1] = static_cast<uint8_t>(0xc0 | (opcode & 0x3c) | ((modrm >> 3) & 7));
    }
    *r_type = R_386_32;
  }
  rel->r_info = obk_elf32_r_info(r_symndx, *r_type);
  st.converted = true;
  return true;
}

// Merges a symbol's recorded TLS GOT kind with a new use; false when the
// two cannot be reconciled.
bool merge_tls_kind(unsigned old_kind, unsigned* kind) {
  unsigned k = *kind;
  if (got_tls_ie(old_kind) && got_tls_ie(k)) {
    k |= old_kind;
  } else if (old_kind == GOT_UNKNOWN || old_kind == k) {
  } else if (got_tls_gd_any(old_kind) || old_kind == GOT_TLS_GDESC) {
    if (got_tls_ie(k)) {
    } else if (k == GOT_TLS_GD || k == GOT_TLS_GDESC) {
      k |= old_kind;
    } else {
      return false;
    }
  } else if (got_tls_ie(old_kind) && (k == GOT_TLS_GD || k == GOT_TLS_GDESC)) {
    k = old_kind;
  } else {
    return false;
  }
  *kind = k;
  return true;
}

// Counts a dynamic relocation of the section against h (or, for a local
// symbol, against the section that holds it).  pointer: the relocation
// stores the symbol's value (not a thread-pointer offset).
bool count_dynamic_reloc(scan_state& st, obk_elf_link_hash_entry* h, uint32_t r_symndx,
                         bool pc_relative, bool pointer) {
  elf_raw_symbol* isym = nullptr;
  if (h == nullptr) {
    isym = obk_elf_sym_from_reloc_index(&st.htab->sym_cache, st.abfd, r_symndx);
    if (isym == nullptr) return false;
    // A local of the absolute section is a value, not an address: the
    // load leaves it as it is.
    if (pointer && elf_x86_local_is_absolute(isym)) return true;
  }
  obk_handle* owner = st.htab->elf.dyn_owner != nullptr ? st.htab->elf.dyn_owner : st.abfd;
  if (_obk_elf_new_dynamic_reloc_section(st.sec, owner, 2, st.abfd, false) == nullptr)
    return false;
  elf_dynreloc_tally** head;
  if (h != nullptr) {
    head = &x86_entry(h)->dyn_relocs;
  } else {
    obk_section* s = isym->st_shndx > 0
                         ? obk_section_from_elf_index(st.abfd, static_cast<unsigned>(isym->st_shndx))
                         : nullptr;
    if (s == nullptr) s = st.sec;
    head = reinterpret_cast<elf_dynreloc_tally**>(&elf_section_data(s)->local_dynrel);
  }
  elf_dynreloc_tally* p = *head;
  if (p == nullptr || p->sec != st.sec) {
    p = static_cast<elf_dynreloc_tally*>(obk_pool_zalloc(owner, sizeof(elf_dynreloc_tally)));
    if (p == nullptr) return false;
    p->next = *head;
    *head = p;
    p->sec = st.sec;
  }
  p->count += 1;
  if (pc_relative) p->pc_count += 1;
  return true;
}

// Whether a pointer relocation of this type against h (null: local) will
// need a dynamic relocation.
bool needs_dynamic_reloc(scan_state& st, obk_elf_link_hash_entry* h, unsigned r_type) {
  if (obk_link_pic(st.info)) {
    if (r_type != R_386_PC32) return true;
    return h != nullptr &&
           !(h->def_by_regular && h->root.type != obk_link_hash_defweak &&
             (st.info->output_kind == OBK_LINK_PIE || elf_x86_symbolic_bind(st.info, h)));
  }
  return h != nullptr &&
         ((h->type == STT_GNU_IFUNC && r_type == R_386_32 &&
           (st.sec->flags & OBK_SEC_CODE) == 0) ||
          h->root.type == obk_link_hash_defweak || !h->def_by_regular);
}

uint8_t* cached_contents(obk_section* sec) {
  if (uint8_t* c = elf_section_data(sec)->this_hdr.contents) return c;
  if ((sec->flags & OBK_SEC_IN_MEMORY) != 0) return sec->contents;
  return nullptr;
}

// The section's contents: those kept in memory, else read here (and
// given back at the end).
bool read_contents(scan_state& st) {
  st.contents = cached_contents(st.sec);
  if (st.contents == nullptr && st.sec->size != 0) {
    if (!obk_section_read_whole(st.abfd, st.sec, &st.read_here)) return false;
    st.contents = st.read_here;
  }
  return true;
}

// The error path: contents read here are freed and the section is marked,
// so that relocating it is refused.
bool abandon_section(scan_state& st) {
  std::free(st.read_here);
  st.read_here = nullptr;
  x86_set_check_relocs_failed(st.sec);
  return false;
}

// Marks the output as using GNU OS-ABI features: IFUNC symbols.
void note_ifunc_output(scan_state& st) {
  obk_handle* output = st.info->output_bfd;
  if (output->target->flavour == obk_target_elf_flavour && elf_tdata(output) != nullptr)
    elf_tdata(output)->has_gnu_osabi |= ELF_OSABI_ANY | ELF_OSABI_IFUNC;
}

// A local symbol: only a local IFUNC gets an entry, made here, that stands
// for it in the link.
bool note_local_symbol(scan_state& st, uint32_t r_symndx, unsigned r_type,
                       obk_elf_link_hash_entry** out) {
  elf_raw_symbol* isym = obk_elf_sym_from_reloc_index(&st.htab->sym_cache, st.abfd, r_symndx);
  if (isym == nullptr) return false;
  if (elf_st_type(isym->st_info) != STT_GNU_IFUNC) return true;
  elf_x86_link_entry* eh = _obk_x86_elf_local_entry_for(st.htab, st.abfd, r_symndx, true);
  if (eh == nullptr) return false;
  obk_elf_link_hash_entry* h = &eh->elf;
  const char* name = obk_elf_sym_name(st.abfd, st.symtab_hdr, isym, nullptr);
  h->root.root.string = name != nullptr ? name : "";
  h->type = STT_GNU_IFUNC;
  h->ref_by_regular = 1;
  h->def_by_regular = 1;
  h->made_local = 1;
  h->root.type = obk_link_hash_defined;
  if (r_type == R_386_GOTOFF) eh->gotoff_ref = 1;
  note_ifunc_output(st);
  *out = h;
  return true;
}

// A global symbol: its entry (links followed), referenced by a regular
// input.
bool note_global_symbol(scan_state& st, uint32_t r_symndx, unsigned r_type,
                        obk_elf_link_hash_entry** out) {
  if (st.sym_hashes == nullptr || st.sym_hashes[r_symndx - st.nlocals] == nullptr) {
    // Symbol adding gives every global symbol its entry; a missing one
    // must not end the link without a word.
    _obk_error_report("%pB: no link entry for symbol index %d", st.abfd,
                      static_cast<int>(r_symndx));
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  obk_elf_link_hash_entry* h = elf_entry_follow(st.sym_hashes[r_symndx - st.nlocals]);
  if (r_type == R_386_GOTOFF) x86_entry(h)->gotoff_ref = 1;
  h->ref_by_regular = 1;
  if (h->type == STT_GNU_IFUNC) note_ifunc_output(st);
  *out = h;
  return true;
}

// The symbol name of a record for messages.
const char* symbol_name(scan_state& st, const obk_elf_link_hash_entry* h, uint32_t r_symndx) {
  return h != nullptr ? h->root.root.string : local_name(st, r_symndx);
}

bool report_normal_and_tls(scan_state& st, const obk_elf_link_hash_entry* h, uint32_t r_symndx) {
  _obk_error_report("%pB: `%s' accessed both as normal and thread local symbol", st.abfd,
                    symbol_name(st, h, r_symndx));
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

// The GOT uses (R_386_GOT32, GOT32X and the TLS GOT forms): the symbol's
// GOT count and its TLS GOT kind merged with this use.
bool note_got_use(scan_state& st, const elf_internal_rela* rel, obk_elf_link_hash_entry* h,
                  uint32_t r_symndx, unsigned r_type) {
  unsigned kind;
  switch (r_type) {
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
      kind = GOT_TLS_IE_POS;
      break;
    case R_386_TLS_GD:
      kind = GOT_TLS_GD;
      break;
    case R_386_TLS_IE_32:
      kind = (rel->r_info & 0xff) == R_386_TLS_IE_32 ? GOT_TLS_IE_NEG : GOT_TLS_IE;
      break;
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
      kind = GOT_TLS_GDESC;
      break;
    default:
      kind = GOT_NORMAL;
      break;
  }
  elf_x86_link_entry* eh = h != nullptr ? x86_entry(h) : nullptr;
  unsigned old_kind;
  if (h != nullptr) {
    h->got_use.refcount = 1;
    old_kind = eh->tls_type;
  } else {
    if (!make_local_arrays(st.abfd, st.nlocals)) return false;
    elf_local_got_offsets(st.abfd)[r_symndx] = 1;
    old_kind = elf_x86_local_tls_type(st.abfd)[r_symndx];
  }
  if (!merge_tls_kind(old_kind, &kind)) return report_normal_and_tls(st, h, r_symndx);
  if (h != nullptr)
    eh->tls_type = static_cast<uint8_t>(kind);
  else
    elf_x86_local_tls_type(st.abfd)[r_symndx] = static_cast<uint8_t>(kind);
  if (eh != nullptr) eh->zero_undefweak &= 0x2;
  return true;
}

// R_386_32, PC32 and SEG16 against an entry of an executable (or an IFUNC
// in any output): whether its address is taken, and whether a PLT entry or
// a copy may stand for it.
bool note_pointer_use(scan_state& st, obk_elf_link_hash_entry* h, unsigned r_type) {
  const obk_section* sec = st.sec;
  bool func_pointer_ref = false;
  if (r_type == R_386_PC32) {
    if ((sec->flags & OBK_SEC_CODE) == 0) {
      h->address_needed = 1;
    } else if (h->type == STT_GNU_IFUNC && obk_link_pic(st.info)) {
      _obk_error_report("%pB: unsupported non-PIC call to IFUNC `%s'", st.abfd,
                        h->root.root.string);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  } else {
    h->address_needed = 1;
    if (r_type == R_386_32 && (sec->flags & OBK_SEC_READONLY) == 0) func_pointer_ref = true;
  }
  if (!func_pointer_ref) {
    h->non_got_ref = 1;
    if (!h->def_by_regular || (sec->flags & (OBK_SEC_CODE | OBK_SEC_READONLY)) != 0)
      h->plt_use.refcount = 1;
  }
  return true;
}

// What a reference of this (possibly transitioned) type will need: PLT
// and GOT uses, the TLS module slot, static TLS, vtable data and, when
// the type may make one, a dynamic relocation.
bool note_use(scan_state& st, const elf_internal_rela* rel, obk_elf_link_hash_entry* h,
              uint32_t r_symndx, unsigned r_type) {
  obk_link_info* info = st.info;
  elf_x86_link_table* htab = st.htab;
  obk_section* sec = st.sec;
  elf_x86_link_entry* eh = h != nullptr ? x86_entry(h) : nullptr;
  bool dynamic_decision = false;
  bool pc_relative_count = false;
  bool pointer = false;
  switch (r_type) {
    case R_386_TLS_LDM:
      htab->tls_ld_or_ldm_got.refcount = 1;
      if (eh != nullptr) eh->zero_undefweak &= 0x2;
      break;

    case R_386_PLT32:
      // A local symbol needs no PLT entry.
      if (h == nullptr) break;
      eh->zero_undefweak &= 0x2;
      h->wants_plt = 1;
      h->plt_use.refcount = 1;
      break;

    case R_386_TLS_IE_32:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
      if (obk_link_shared(info)) info->dt_flags |= OBK_DF_STATIC_TLS;
      [[fallthrough]];
    case R_386_GOT32:
    case R_386_GOT32X:
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
      if (!note_got_use(st, rel, h, r_symndx, r_type)) return false;
      // An initial-exec reference also asks for static TLS as local exec.
      if (r_type != R_386_TLS_IE) break;
      [[fallthrough]];
    case R_386_TLS_LE_32:
    case R_386_TLS_LE:
      if (eh != nullptr) eh->zero_undefweak &= 0x2;
      if (obk_link_executable(info)) break;
      info->dt_flags |= OBK_DF_STATIC_TLS;
      dynamic_decision = true;
      break;

    case R_386_GOTOFF:
    case R_386_GOTPC:
      if (eh != nullptr) {
        eh->zero_undefweak &= 0x2;
        if (r_type == R_386_GOTOFF && h->root.type == obk_link_hash_undefweak &&
            obk_link_executable(info))
          htab->flags |= X86_GOT_REFERENCED;
      }
      break;

    case R_386_32:
    case R_386_PC32:
    case R_386_SEG16:
      if (eh != nullptr && (sec->flags & OBK_SEC_CODE) != 0) eh->zero_undefweak |= 0x2;
      if (h != nullptr && (obk_link_executable(info) || h->type == STT_GNU_IFUNC) &&
          !note_pointer_use(st, h, r_type))
        return false;
      dynamic_decision = true;
      pc_relative_count = r_type == R_386_PC32;
      pointer = true;
      break;

    case R_386_SIZE32:
      dynamic_decision = true;
      pc_relative_count = true;
      pointer = true;
      break;

    case R_386_SUB16:
    case R_386_SUB32:
      if (obk_link_shared(info)) {
        info->callbacks->message(info, "%F%P: %pB: unsupported relocation %s against symbol `%s'\n",
                                 st.abfd, elf_i386_howto_for_type(r_type)->name,
                                 symbol_name(st, h, r_symndx));
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      break;

    case R_386_GNU_VTINHERIT:
      if (!obk_elf_gc_note_vtable_parent(st.abfd, sec, h, rel->r_offset)) return false;
      break;

    case R_386_GNU_VTENTRY:
      if (h == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
        break;
      }
      if (!obk_elf_gc_note_vtable_slot(st.abfd, sec, h, rel->r_offset)) return false;
      break;

    default:
      break;
  }

  return !(dynamic_decision && needs_dynamic_reloc(st, h, r_type) &&
           !count_dynamic_reloc(st, h, r_symndx, pc_relative_count, pointer));
}

// One record: its symbol, the refusal of a thread-local access to a
// function, the GOT load conversion, the TLS transition, and what the
// resulting type will need.
bool scan_record(scan_state& st, elf_internal_rela* rel) {
  unsigned r_type = rel->r_info & 0xff;
  const uint32_t r_symndx = rel->r_info >> 8;
  if (r_symndx >= st.nsyms) {
    _obk_error_report("%pB: bad symbol index: %d", st.abfd, static_cast<int>(r_symndx));
    return false;
  }

  obk_elf_link_hash_entry* h = nullptr;
  if (r_symndx < st.nlocals ? !note_local_symbol(st, r_symndx, r_type, &h)
                            : !note_global_symbol(st, r_symndx, r_type, &h))
    return false;

  // A thread-local access of a function: no transition applies and no
  // TLS slot can describe it.
  if (is_tls_got_reloc(r_type) && names_function(st, h, r_symndx))
    return report_normal_and_tls(st, h, r_symndx);

  if (r_type == R_386_GOT32X && (h == nullptr || h->type != STT_GNU_IFUNC) &&
      !convert_load(st, rel, h, r_symndx, &r_type))
    return false;

  if (!elf_i386_choose_tls_transition(st.info, st.abfd, st.sec, st.contents, st.symtab_hdr,
                                      st.sym_hashes, &r_type, GOT_UNKNOWN, rel, st.relend, h,
                                      r_symndx, false))
    return false;

  if (h != nullptr && h == st.htab->elf.got_symbol) st.htab->flags |= X86_GOT_REFERENCED;

  return note_use(st, rel, h, r_symndx, r_type);
}

// Contents read here are kept when a conversion changed them or the link
// keeps memory; converted records become the section's own.
bool finish_section(scan_state& st, elf_internal_rela* relocs) {
  obk_handle* abfd = st.abfd;
  obk_section* sec = st.sec;
  if (st.converted) sec->sec_flg0 = 1;
  if (st.read_here != nullptr) {
    if (st.converted || st.info->keep_memory) {
      auto* copy = static_cast<uint8_t*>(obk_pool_alloc(abfd, sec->size));
      if (copy == nullptr) return abandon_section(st);
      std::memcpy(copy, st.read_here, sec->size);
      elf_section_data(sec)->this_hdr.contents = copy;
    }
    std::free(st.read_here);
    st.read_here = nullptr;
  }
  if (st.converted && elf_section_data(sec)->relocs != relocs) {
    auto* copy = static_cast<elf_internal_rela*>(
        obk_pool_alloc_array(abfd, sec->reloc_count, sizeof(elf_internal_rela)));
    if (copy == nullptr) return abandon_section(st);
    std::memcpy(copy, relocs, uint64_t{sec->reloc_count} * sizeof(elf_internal_rela));
    elf_section_data(sec)->relocs = copy;
  }
  return true;
}

}  // namespace

bool elf_i386_scan_relocs(obk_handle* abfd, obk_link_info* info, obk_section* sec,
                          const elf_internal_rela* crelocs) {
  if (obk_link_relocatable(info) || (sec->flags & OBK_SEC_ALLOC) == 0) return true;
  elf_x86_link_table* htab = elf_x86_table(info, X86_64_ELF_DATA);
  if (htab == nullptr) {
    x86_set_check_relocs_failed(sec);
    return false;
  }
  OBK_ASSERT(abfd->target->flavour == obk_target_elf_flavour && elf_tdata(abfd) != nullptr &&
             static_cast<int>(elf_tdata(abfd)->object_id) == htab->target_id);

  // The records are the caller's working copy: the conversion edits them.
  auto* relocs = const_cast<elf_internal_rela*>(crelocs);
  scan_state st{};
  st.abfd = abfd;
  st.info = info;
  st.sec = sec;
  st.htab = htab;
  st.symtab_hdr = &elf_tdata(abfd)->symtab_hdr;
  st.sym_hashes = elf_tdata(abfd)->sym_hashes;
  if (!read_contents(st)) return abandon_section(st);
  st.nlocals = st.symtab_hdr->sh_info;
  st.nsyms =
      st.symtab_hdr->sh_entsize != 0 ? st.symtab_hdr->sh_size / st.symtab_hdr->sh_entsize : 0;
  st.relend = relocs + sec->reloc_count;

  for (elf_internal_rela* rel = relocs; rel < st.relend; ++rel) {
    prefetch_reloc_entry(st.sym_hashes, st.nlocals, st.nsyms, rel, st.relend);
    if (!scan_record(st, rel)) return abandon_section(st);
  }
  if (!finish_section(st, relocs)) return false;
  (void)kFunction;
  return true;
}
