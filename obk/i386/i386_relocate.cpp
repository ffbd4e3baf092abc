// The i386 relocate-section hook: for each relocation of an input section
// it resolves the symbol, computes the value, decides which relocations
// become dynamic relocations of the output, rewrites thread-local-storage
// code for the cheaper access models, fills GOT slots that resolve locally,
// reports what cannot be resolved, and applies the value to the contents.
// In a relocatable link it only rebases addends against section symbols.
#include <cstring>

#include "obk/elf_link_sections.h"
#include "obk/i386/x86_link.h"

namespace {

constexpr const char* kFunction = "elf_i386_relocate_section";

[[noreturn]] void internal_error(int line) { _obk_abort_internal(__FILE__, line, kFunction); }

uint32_t get32(const uint8_t* p) { return obk_get_le32(p); }
void put32(uint8_t* p, uint32_t v) { obk_put_le32(v, p); }

// The replacement sequences of the TLS transitions.
constexpr uint8_t kGdToLe[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0, 0, 0, 0};
constexpr uint8_t kGdToIe[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x80, 0, 0, 0, 0};
constexpr uint8_t kLdToLeLong[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x8d, 0xb6, 0, 0, 0, 0};
constexpr uint8_t kLdToLeShort[11] = {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0};

uint32_t section_address(const obk_section* s) {
  if (s == nullptr || s->output_section == nullptr) return 0;
  return s->output_section->vma + s->output_offset;
}

// What the type-specific step decided.
enum class step { apply, keep, consumed, fail };

struct relocate_state {
  obk_handle* output;
  obk_link_info* info;
  obk_handle* input;
  obk_section* input_section;
  uint8_t* contents;
  elf_x86_link_table* htab;
  elf_section_header* symtab_hdr;
  obk_elf_link_hash_entry** sym_hashes;
  const elf_internal_rela* relend;
  uint32_t dtpoff_base;
};

uint32_t got_address(relocate_state& st) {
  if (st.htab->elf.sgot == nullptr) internal_error(__LINE__);
  return section_address(st.htab->elf.sgot);
}
uint32_t gotplt_address(relocate_state& st) {
  if (st.htab->elf.sgotplt == nullptr) internal_error(__LINE__);
  return section_address(st.htab->elf.sgotplt);
}

uint32_t field_address(relocate_state& st, uint32_t offset) {
  return offset + section_address(st.input_section);
}

void append_rel(relocate_state& st, obk_section* s, uint32_t offset, uint32_t info) {
  if (s == nullptr) internal_error(__LINE__);
  elf_internal_rela r{offset, info, 0};
  _obk_elf_append_rel(st.output, s, &r);
}

// Fills a GOT slot with its value the first time it is met (bit 0 of the
// recorded offset marks it filled); relative adds the R_386_RELATIVE that a
// position-independent output needs.  Returns the slot's offset.
uint32_t fill_got_slot(relocate_state& st, uint32_t* recorded, uint32_t value, bool relative) {
  const uint32_t off = *recorded;
  if ((off & 1) != 0) return off & ~1u;
  obk_section* sgot = st.htab->elf.sgot;
  if (sgot->contents == nullptr || uint64_t{off} + 4 > sgot->size) internal_error(__LINE__);
  put32(sgot->contents + off, value);
  *recorded |= 1;
  if (relative)
    append_rel(st, st.htab->elf.srelgot, got_address(st) + off, obk_elf32_r_info(0, R_386_RELATIVE));
  return off;
}

uint32_t tpoff(relocate_state& st, uint32_t address) {
  return elf_i386_tls_offset_from_tp(st.info, address);
}

// The symbol name of a record for messages: the entry's, the local
// symbol's, or its section's when that is empty.
bool symbol_name(relocate_state& st, obk_elf_link_hash_entry* h, const elf_raw_symbol* sym,
                 obk_section* sec, const char** name) {
  if (h != nullptr) {
    *name = h->root.root.string;
    return true;
  }
  const char* n = obk_elf_string_from_section(st.input, st.symtab_hdr->sh_link, sym->st_name);
  if (n == nullptr) return false;
  if (*n == '\0' && sec != nullptr) n = sec->name;
  *name = n;
  return true;
}

// Whether the bytes that a rewrite of this TLS sequence reads and writes
// lie in the section.  The relocation checks test the sequences of
// allocated sections; this keeps the rewrite of any other record inside
// the contents.
bool tls_sequence_fits(relocate_state& st, unsigned r_type, uint32_t roff) {
  const uint64_t size = st.input_section->size;
  const uint8_t* c = st.contents;
  const uint64_t end = uint64_t{roff} + 4;
  switch (r_type) {
    case R_386_TLS_GD:
      if (roff < 2 || end > size) return false;
      return c[roff - 2] == 0x04 ? roff >= 3 && uint64_t{roff} + 9 <= size
                                 : uint64_t{roff} + 10 <= size;
    case R_386_TLS_LDM:
      if (roff < 2 || uint64_t{roff} + 5 > size) return false;
      return uint64_t{roff} + (c[roff + 4] == 0xff || c[roff + 4] == 0x67 ? 10 : 9) <= size;
    case R_386_TLS_IE:
      return roff >= 1 && end <= size && (c[roff - 1] == 0xa1 || roff >= 2);
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC:
      return roff >= 2 && end <= size;
    case R_386_TLS_DESC_CALL:
      return uint64_t{roff} + 2 <= size;
    default:
      return false;
  }
}

// The rewrites of a TLS access to local exec (the target type is
// R_386_TLS_LE_32); the field receives the thread-pointer offset.
step tls_to_local_exec(relocate_state& st, unsigned r_type, uint32_t roff, uint32_t relocation,
                       bool unresolved) {
  uint8_t* c = st.contents;
  OBK_ASSERT(!unresolved);
  switch (r_type) {
    case R_386_TLS_GD: {
      // leal foo@tlsgd(%reg), %eax; call ___tls_get_addr (or the scaled
      // index form one byte earlier) becomes movl %gs:0, %eax; subl $foo@tpoff, %eax.
      const uint32_t start = c[roff - 2] == 0x04 ? roff - 3 : roff - 2;
      std::memcpy(c + start, kGdToLe, sizeof kGdToLe);
      put32(c + start + 8, tpoff(st, relocation));
      return step::consumed;
    }
    case R_386_TLS_GOTDESC:
      // leal x@tlsdesc(%ebx), %eax becomes leal x@ntpoff, %eax.
      c[roff - 1] ^= 0x86;
      put32(c + roff, 0u - tpoff(st, relocation));
      return step::keep;
    case R_386_TLS_DESC_CALL:
      // call *(%eax) becomes xchg %ax,%ax.
      c[roff] = 0x66;
      c[roff + 1] = 0x90;
      return step::keep;
    case R_386_TLS_IE: {
      const uint8_t val = c[roff - 1];
      if (val == 0xa1) {
        // movl foo, %eax becomes movl $foo, %eax.
        c[roff - 1] = 0xb8;
      } else {
        const uint8_t type = c[roff - 2];
        if (type == 0x03)
          c[roff - 2] = 0x81;  // addl
        else if (type == 0x8b)
          c[roff - 2] = 0xc7;  // movl
        else
          _obk_assert_report(__FILE__, __LINE__);
        c[roff - 1] = static_cast<uint8_t>(0xc0 | ((val >> 3) & 7));
      }
      put32(c + roff, 0u - tpoff(st, relocation));
      return step::keep;
    }
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32: {
      const uint8_t type = c[roff - 2];
      const uint8_t val = c[roff - 1];
      const uint8_t reg = (val >> 3) & 7;
      if (type == 0x8b) {
        c[roff - 2] = 0xc7;
        c[roff - 1] = static_cast<uint8_t>(0xc0 | reg);
      } else if (type == 0x2b) {
        c[roff - 2] = 0x81;
        c[roff - 1] = static_cast<uint8_t>(0xe8 | reg);
      } else if (type == 0x03) {
        c[roff - 2] = 0x81;
        c[roff - 1] = static_cast<uint8_t>(0xc0 | reg);
      } else {
        _obk_assert_report(__FILE__, __LINE__);
      }
      put32(c + roff, r_type == R_386_TLS_GOTIE ? 0u - tpoff(st, relocation) : tpoff(st, relocation));
      return step::keep;
    }
    default:
      _obk_assert_report(__FILE__, __LINE__);
      return step::keep;
  }
}

// R_386_TLS_IE, TLS_GOTIE, TLS_GD, TLS_IE_32, TLS_GOTDESC and
// TLS_DESC_CALL: the transition, the TLS GOT slots and their dynamic
// relocations, and the code rewrites to initial exec.
step relocate_tls_got(relocate_state& st, const elf_internal_rela* rel, unsigned r_type,
                      uint32_t r_symndx, obk_elf_link_hash_entry* h, uint32_t* relocation,
                      bool* unresolved) {
  elf_x86_link_table* htab = st.htab;
  obk_handle* input = st.input;
  uint8_t* c = st.contents;
  const uint32_t roff = rel->r_offset;
  elf_x86_link_entry* eh = h != nullptr ? x86_entry(h) : nullptr;
  uint32_t* local_got = elf_local_got_offsets(input);

  unsigned tls_type = GOT_UNKNOWN;
  if (eh != nullptr)
    tls_type = eh->tls_type;
  else if (local_got != nullptr)
    tls_type = elf_x86_local_tls_type(input)[r_symndx];
  if (tls_type == GOT_TLS_IE) tls_type = GOT_TLS_IE_NEG;

  unsigned to = r_type;
  if (!elf_i386_choose_tls_transition(st.info, input, st.input_section, c, st.symtab_hdr,
                                      st.sym_hashes, &to, tls_type, rel, st.relend, h, r_symndx,
                                      true))
    return step::fail;
  if (to != r_type && !tls_sequence_fits(st, r_type, roff)) {
    _obk_assert_report(__FILE__, __LINE__);
    return step::keep;
  }
  if (to == R_386_TLS_LE_32) return tls_to_local_exec(st, r_type, roff, *relocation, *unresolved);

  if (htab->elf.sgot == nullptr) internal_error(__LINE__);
  uint32_t off, offplt;
  if (h != nullptr) {
    off = h->got_use.offset;
    offplt = eh->tlsdesc_got;
  } else {
    if (local_got == nullptr) internal_error(__LINE__);
    off = local_got[r_symndx];
    offplt = elf_x86_local_tlsdesc_gotent(input)[r_symndx];
  }

  if ((off & 1) != 0) {
    off &= ~1u;
  } else {
    obk_section* srelgot = htab->elf.srelgot;
    if (srelgot == nullptr) internal_error(__LINE__);
    const uint32_t indx = h != nullptr && h->dyn_index != -1 ? static_cast<uint32_t>(h->dyn_index) : 0;
    obk_section* sgot = htab->elf.sgot;
    if (got_tls_gdesc_any(tls_type)) {
      obk_section* sgotplt = htab->elf.sgotplt;
      obk_section* srelplt = htab->elf.srelplt;
      if (sgotplt == nullptr || srelplt == nullptr) internal_error(__LINE__);
      const uint32_t slot = htab->sgotplt_jump_table_size + offplt;
      elf_internal_rela outrel{gotplt_address(st) + slot, obk_elf32_r_info(indx, R_386_TLS_DESC), 0};
      const uint64_t at = uint64_t{htab->next_tls_desc_index++} * 8;
      if (uint64_t{slot} + 8 > sgotplt->size || sgotplt->contents == nullptr ||
          at + 8 > srelplt->size || srelplt->contents == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
      } else {
        obk_elf32_swap_rel_out(st.output, &outrel, srelplt->contents + at);
        if (indx == 0) OBK_ASSERT(!*unresolved);
        put32(sgotplt->contents + slot + 4, indx == 0 ? *relocation - st.dtpoff_base : 0);
      }
    }
    const uint32_t a = got_address(st) + off;
    auto slot_fits = [&](uint32_t words) {
      return sgot->contents != nullptr && uint64_t{off} + 4 * words <= sgot->size;
    };
    if (got_tls_gd_any(tls_type)) {
      if (!slot_fits(2)) internal_error(__LINE__);
      put32(sgot->contents + off, 0);
      append_rel(st, srelgot, a, obk_elf32_r_info(indx, R_386_TLS_DTPMOD32));
      if (indx == 0) {
        OBK_ASSERT(!*unresolved);
        put32(sgot->contents + off + 4, *relocation - st.dtpoff_base);
      } else {
        put32(sgot->contents + off + 4, 0);
        append_rel(st, srelgot, a + 4, obk_elf32_r_info(indx, R_386_TLS_DTPOFF32));
      }
    } else if (tls_type == GOT_TLS_GDESC) {
      // The descriptor is all there is.
    } else if (tls_type == GOT_TLS_IE_POS) {
      if (!slot_fits(1)) internal_error(__LINE__);
      put32(sgot->contents + off, indx == 0 ? *relocation - st.dtpoff_base : 0);
      append_rel(st, srelgot, a, obk_elf32_r_info(indx, R_386_TLS_TPOFF));
    } else {
      const bool both = tls_type == GOT_TLS_IE_BOTH;
      if (!slot_fits(both ? 2 : 1)) internal_error(__LINE__);
      put32(sgot->contents + off, indx == 0 ? st.dtpoff_base - *relocation : 0);
      append_rel(st, srelgot, a, obk_elf32_r_info(indx, R_386_TLS_TPOFF32));
      if (both) {
        put32(sgot->contents + off + 4, indx == 0 ? *relocation - st.dtpoff_base : 0);
        append_rel(st, srelgot, a + 4, obk_elf32_r_info(indx, R_386_TLS_TPOFF));
      }
    }
    if (h != nullptr)
      h->got_use.offset |= 1;
    else
      local_got[r_symndx] |= 1;
  }

  if (off >= 0xfffffffe && !got_tls_gdesc_any(tls_type)) internal_error(__LINE__);

  if (to == R_386_TLS_GOTDESC || to == R_386_TLS_DESC_CALL) {
    *relocation = htab->sgotplt_jump_table_size + offplt;
    *unresolved = false;
    return step::apply;
  }
  if (to == r_type) {
    *relocation = got_address(st) + off - gotplt_address(st);
    if ((r_type == R_386_TLS_IE || r_type == R_386_TLS_GOTIE) && tls_type == GOT_TLS_IE_BOTH)
      *relocation += 4;
    if (r_type == R_386_TLS_IE) *relocation += gotplt_address(st);
    *unresolved = false;
    return step::apply;
  }
  const uint32_t got_rel = got_address(st) + off - gotplt_address(st);
  switch (r_type) {
    case R_386_TLS_GD: {
      // The GD sequence becomes movl %gs:0, %eax; subl foo@gottpoff(%reg), %eax
      // (addl with a positive offset).
      uint8_t val = c[roff - 1];
      uint32_t start = roff - 2;
      if (c[roff - 2] == 0x04) {
        start = roff - 3;
        val >>= 3;
      }
      std::memcpy(c + start, kGdToIe, sizeof kGdToIe);
      c[start + 7] = static_cast<uint8_t>(0x80 | (val & 7));
      if (tls_type == GOT_TLS_IE_POS) c[start + 6] = 0x03;
      put32(c + start + 8, got_rel);
      return step::consumed;
    }
    case R_386_TLS_GOTDESC:
      // leal x@tlsdesc(%ebx), %eax becomes movl x@gotntpoff(%ebx), %eax.
      c[roff - 2] = 0x8b;
      put32(c + roff, got_rel + (tls_type == GOT_TLS_IE_BOTH ? 4 : 0));
      return step::keep;
    case R_386_TLS_DESC_CALL:
      // The call becomes negl %eax (a negative offset) or a nop.
      if (tls_type == GOT_TLS_IE_NEG) {
        c[roff] = 0xf7;
        c[roff + 1] = 0xd8;
      } else {
        c[roff] = 0x66;
        c[roff + 1] = 0x90;
      }
      return step::keep;
    default:
      _obk_assert_report(__FILE__, __LINE__);
      return step::keep;
  }
}

// The dynamic relocation of a pointer relocation (R_386_32, PC32, SEG16,
// SIZE32), when the output needs one.
step dynamic_pointer_reloc(relocate_state& st, const elf_internal_rela* rel, unsigned r_type,
                           obk_elf_link_hash_entry* h, bool resolved_to_zero,
                           obk_reloc_status* status) {
  obk_link_info* info = st.info;
  bool make;
  if (obk_link_pic(info)) {
    make = !(h != nullptr && h->root.type == obk_link_hash_undefweak &&
             (elf_st_visibility(h->other) != STV_DEFAULT ||
              (resolved_to_zero && r_type != R_386_PC32))) &&
           !((r_type == R_386_PC32 || r_type == R_386_SIZE32) &&
             _obk_elf_binds_locally(h, info, true));
  } else {
    make = h != nullptr && h->dyn_index != -1 &&
           (!h->non_got_ref ||
            (h->root.type == obk_link_hash_undefweak && !resolved_to_zero)) &&
           ((h->def_by_shared && !h->def_by_regular) || h->root.type == obk_link_hash_undefined);
  }
  if (!make) return step::apply;

  const uint32_t off =
      _obk_elf_output_offset_in_section(st.output, info, st.input_section, rel->r_offset);
  elf_internal_rela outrel{};
  bool relocate = false;
  if (off == ~0u) {
  } else if (off == ~0u - 1) {
    relocate = true;
  } else {
    outrel.r_offset = field_address(st, off);
    if (h == nullptr || h->dyn_index == -1 ||
        (r_type != R_386_PC32 && h->def_by_regular &&
         (obk_link_executable(info) || elf_x86_symbolic_bind(info, h)))) {
      relocate = true;
      outrel.r_info = obk_elf32_r_info(0, r_type == R_386_SEG16 ? R_386_SEGRELATIVE : R_386_RELATIVE);
    } else {
      outrel.r_info = obk_elf32_r_info(static_cast<uint32_t>(h->dyn_index), r_type);
    }
  }
  obk_section* sreloc = elf_section_data(st.input_section)->sreloc;
  if (sreloc == nullptr || sreloc->contents == nullptr) {
    *status = obk_reloc_notsupported;
    return step::fail;
  }
  _obk_elf_append_rel(st.output, sreloc, &outrel);
  return relocate ? step::apply : step::keep;
}

// An IFUNC symbol defined in a regular input: through its PLT and GOT
// slots, or IRELATIVE relocations.
step relocate_ifunc(relocate_state& st, const elf_internal_rela* rel, unsigned r_type,
                    const obk_reloc_howto* howto, obk_elf_link_hash_entry* h, const char* name,
                    uint32_t* relocation) {
  elf_x86_link_table* htab = st.htab;
  obk_link_info* info = st.info;
  const uint32_t roff = rel->r_offset;
  const bool pic = obk_link_pic(info);

  obk_section* plt;
  uint32_t plt_offset;
  elf_x86_call_plt_entry(htab, h, &plt, &plt_offset);
  obk_section* gotplt = htab->elf.splt == nullptr ? htab->elf.igotplt : htab->elf.sgotplt;
  auto gotplt_addr = [&] {
    if (gotplt == nullptr) internal_error(__LINE__);
    return section_address(gotplt);
  };

  if (r_type == R_386_GOT32 || r_type == R_386_GOT32X) {
    if (htab->elf.sgot == nullptr) internal_error(__LINE__);
    uint32_t off = h->got_use.offset;
    if (off == ~0u) {
      if (h->plt_use.offset == ~0u || htab->plt.plt_entry_size == 0) internal_error(__LINE__);
      obk_section* base_got;
      if (htab->elf.splt != nullptr) {
        off = (h->plt_use.offset / htab->plt.plt_entry_size - htab->plt.has_plt0 + 3) * 4;
        base_got = htab->elf.sgotplt;
      } else {
        off = h->plt_use.offset / htab->plt.plt_entry_size * 4;
        base_got = htab->elf.igotplt;
      }
      if (h->dyn_index == -1 || h->made_local || info->symbolic) {
        if ((off & 1) != 0) {
          off &= ~1u;
        } else {
          if (base_got == nullptr || base_got->contents == nullptr ||
              uint64_t{off} + 4 > base_got->size)
            internal_error(__LINE__);
          put32(base_got->contents + off, *relocation);
          h->got_use.offset |= 1;
        }
      }
      *relocation = off;
    } else {
      *relocation = got_address(st) + off - gotplt_addr();
    }
    const bool no_base = roff >= 2 && uint64_t{roff} + 4 <= st.input_section->size &&
                         (st.contents[roff - 1] & 0xc7) == 0x05 && st.contents[roff - 2] != 0x8d;
    if (no_base) {
      if (pic) {
        _obk_error_report("%pB: direct GOT relocation %s against `%s' without base register can "
                          "not be used when making a shared object",
                          st.input, howto->name, name);
        obk_set_error(OBK_ERR_BAD_VALUE);
        return step::fail;
      }
      *relocation += gotplt_addr();
    } else if (htab->elf.splt == nullptr) {
      // Static executables: the offset from the start of the output GOT.
      if (gotplt == nullptr) internal_error(__LINE__);
      *relocation += gotplt->output_offset;
    }
    return step::apply;
  }

  auto unsupported = [&] {
    _obk_error_report("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported",
                      st.input, howto->name, name);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return step::fail;
  };
  auto irelative = [&] {
    const uint32_t off =
        _obk_elf_output_offset_in_section(st.output, info, st.input_section, roff);
    if (off >= ~0u - 1) internal_error(__LINE__);
    elf_internal_rela outrel{field_address(st, off), 0, 0};
    if (h->dyn_index == -1 || h->made_local || obk_link_executable(info)) {
      obk_section* def = h->root.u.def.section;
      info->callbacks->map_message(info, "Local IFUNC function `%s' in %pB\n", h->root.root.string,
                                   def != nullptr ? def->owner : nullptr);
      outrel.r_info = obk_elf32_r_info(0, R_386_IRELATIVE);
      if (uint64_t{roff} + 4 <= st.input_section->size)
        put32(st.contents + roff, h->root.u.def.value + section_address(def));
    } else {
      outrel.r_info = obk_elf32_r_info(static_cast<uint32_t>(h->dyn_index), R_386_32);
    }
    obk_section* sreloc = pic ? htab->elf.irelifunc
                              : htab->elf.splt != nullptr ? htab->elf.srelgot : htab->elf.irelplt;
    append_rel(st, sreloc, outrel.r_offset, outrel.r_info);
    return step::keep;
  };

  if (h->plt_use.offset == ~0u) {
    if (r_type != R_386_32 || (st.input_section->flags & OBK_SEC_CODE) != 0) return unsupported();
    return irelative();
  }
  if (plt == nullptr) internal_error(__LINE__);
  *relocation = section_address(plt) + plt_offset;
  switch (r_type) {
    case R_386_PC32:
    case R_386_PLT32:
      return step::apply;
    case R_386_32:
      if (pic && h->non_got_ref) return irelative();
      return step::apply;
    case R_386_GOTOFF:
      *relocation -= gotplt_addr();
      return step::apply;
    default:
      return unsupported();
  }
}

}  // namespace

bool elf_i386_relocate_section(obk_handle* output, obk_link_info* info, obk_handle* input,
                               obk_section* input_section, uint8_t* contents,
                               elf_internal_rela* relocs, elf_raw_symbol* local_syms,
                               obk_section** local_sections) {
  if (x86_check_relocs_failed(input_section)) return false;
  elf_x86_link_table* htab = elf_x86_table(info, X86_64_ELF_DATA);
  if (htab == nullptr) return false;
  if (input->target->flavour != obk_target_elf_flavour || elf_tdata(input) == nullptr ||
      static_cast<int>(elf_tdata(input)->object_id) != htab->target_id) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }

  const bool relocatable = obk_link_relocatable(info);
  const bool pic = obk_link_pic(info);
  const bool vxworks_tls = htab->target_os == is_vxworks && pic &&
                           input_section->output_section != nullptr &&
                           std::strcmp(input_section->output_section->name, ".tls_vars") == 0;
  _obk_x86_elf_define_tls_module_base(info);

  relocate_state st{output,
                    info,
                    input,
                    input_section,
                    contents,
                    htab,
                    &elf_tdata(input)->symtab_hdr,
                    elf_tdata(input)->sym_hashes,
                    relocs + input_section->reloc_count,
                    _obk_x86_elf_tls_block_base(info)};
  elf_section_header* symtab_hdr = st.symtab_hdr;
  const uint32_t nlocals = symtab_hdr->sh_info;
  const uint32_t nsyms =
      symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  uint32_t* local_got = elf_local_got_offsets(input);
  const elf_internal_rela* relend = st.relend;

  elf_internal_rela* wrel = relocs;
  obk_reloc_howto paired{};
  int pairing_left = 0;

  for (elf_internal_rela* rel = relocs; rel < relend; ++rel) {
    if (wrel != rel) *wrel = *rel;
    auto keep = [&] { ++wrel; };

    unsigned r_type = rel->r_info & 0xff;
    if (r_type == R_386_GNU_VTINHERIT || r_type == R_386_GNU_VTENTRY) {
      keep();
      continue;
    }
    const obk_reloc_howto* howto = elf_i386_howto_for_type(r_type);
    if (howto == nullptr) return _obk_unrecognized_reloc(input, input_section, r_type);

    // An R_386_16 and R_386_SUB16 at one offset make a difference whose
    // intermediate sum may exceed 16 bits: neither is checked.
    if (pairing_left == 0 && r_type == R_386_16 && rel + 1 < relend &&
        rel[1].r_offset == rel->r_offset && (rel[1].r_info & 0xff) == R_386_SUB16)
      pairing_left = 2;
    if (pairing_left > 0) {
      paired = *howto;
      paired.complain_on_overflow = OBK_OVERFLOW_NONE;
      howto = &paired;
      --pairing_left;
    }

    const uint32_t r_symndx = rel->r_info >> 8;
    const uint32_t roff = rel->r_offset;
    obk_elf_link_hash_entry* h = nullptr;
    elf_raw_symbol* sym = nullptr;
    obk_section* sec = nullptr;
    uint32_t relocation = 0;
    bool unresolved = false;

    if (r_symndx < nlocals) {
      sym = local_syms + r_symndx;
      sec = local_sections[r_symndx];
      relocation = section_address(sec) + sym->st_value;
      const unsigned size = obk_get_reloc_size(howto);
      if (elf_st_type(sym->st_info) == STT_SECTION && sec != nullptr &&
          ((sec->flags & OBK_SEC_MERGE) != 0 || (relocatable && sec->output_offset != 0)) &&
          size != 0 && uint64_t{roff} + size <= input_section->size) {
        // Rebase the in-place addend on the section's output place.
        uint8_t* where = contents + roff;
        uint32_t addend = size == 1 ? where[0] : size == 2 ? uint32_t{where[0]} | uint32_t{where[1]} << 8
                                                           : get32(where);
        if (howto->pc_relative) {
          if (size == 1)
            addend = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(addend)));
          else if (size == 2)
            addend = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(addend)));
          addend += size;
        }
        if (relocatable) {
          addend += sec->output_offset;
        } else {
          obk_section* msec = sec;
          addend = _obk_elf_rel_local_sym_value(output, sym, &msec, addend);
          addend -= relocation;
          addend += section_address(msec);
        }
        if (howto->pc_relative) addend -= size;
        if (size == 1) {
          where[0] = static_cast<uint8_t>(addend);
        } else if (size == 2) {
          where[0] = static_cast<uint8_t>(addend);
          where[1] = static_cast<uint8_t>(addend >> 8);
        } else {
          put32(where, addend);
        }
      } else if (!relocatable && elf_st_type(sym->st_info) == STT_GNU_IFUNC) {
        elf_x86_link_entry* eh = _obk_x86_elf_local_entry_for(htab, input, r_symndx, false);
        if (eh == nullptr) internal_error(__LINE__);
        h = &eh->elf;
        h->root.u.def.value = sym->st_value;
        h->root.u.def.section = sec;
      }
    } else {
      if (st.sym_hashes == nullptr || r_symndx >= nsyms ||
          st.sym_hashes[r_symndx - nlocals] == nullptr)
        return false;
      h = st.sym_hashes[r_symndx - nlocals];
      if (info->wrap_hash != nullptr && (input_section->flags & OBK_SEC_DEBUGGING) != 0) {
        obk_link_hash_entry* unwrapped = _obk_link_unwrap_lookup(info, input, &h->root);
        if (unwrapped == nullptr) return false;
        h = elf_entry(unwrapped);
      }
      h = elf_entry_follow(h);
      if (elf_entry_is_defined(h)) {
        sec = h->root.u.def.section;
        if (sec->output_section == nullptr)
          unresolved = true;
        else
          relocation = h->root.u.def.value + section_address(sec);
      } else if (h->root.type != obk_link_hash_undefweak && !relocatable) {
        const bool default_vis = elf_st_visibility(h->other) == STV_DEFAULT;
        if (!(info->unresolved_syms_in_objects == OBK_UNRESOLVED_IGNORE && default_vis))
          info->callbacks->undefined_symbol(
              info, h->root.root.string, input, input_section, roff,
              info->unresolved_syms_in_objects == OBK_UNRESOLVED_REPORT_ERROR || !default_vis);
      }
    }

    if (sec != nullptr && obk_elf_section_discarded(sec)) {
      _obk_clear_reloc_field(howto, input, input_section, contents, roff);
      if (relocatable && (input_section->flags & OBK_SEC_DEBUGGING) != 0) continue;
      *wrel = elf_internal_rela{roff, 0, 0};
      keep();
      continue;
    }

    if (relocatable) {
      keep();
      continue;
    }

    const char* name = nullptr;
    auto name_of = [&]() -> const char* {
      if (name == nullptr && !symbol_name(st, h, sym, sec, &name)) name = "";
      return name;
    };

    obk_reloc_status status = obk_reloc_ok;
    step what = step::apply;
    bool check_unresolved = true;

    if (h != nullptr && h->type == STT_GNU_IFUNC && h->def_by_regular &&
        !((input_section->flags & OBK_SEC_ALLOC) == 0 &&
          elf_section_data(input_section)->this_hdr.sh_type == SHT_NOTE)) {
      if ((input_section->flags & OBK_SEC_ALLOC) == 0) {
        if ((input_section->flags & OBK_SEC_DEBUGGING) != 0) {
          keep();
          continue;
        }
        internal_error(__LINE__);
      }
      what = relocate_ifunc(st, rel, r_type, howto, h, name_of(), &relocation);
      if (what == step::fail) return false;
      check_unresolved = false;
    } else {
      const bool resolved_to_zero = h != nullptr && elf_x86_resolved_to_zero(info, h);
      elf_x86_link_entry* eh = h != nullptr ? x86_entry(h) : nullptr;

      switch (r_type) {
        case R_386_PLT32: {
          if (h == nullptr || htab->elf.splt == nullptr ||
              (h->plt_use.offset == ~0u && eh->plt_got.offset == ~0u))
            break;
          obk_section* plt;
          uint32_t plt_offset;
          if (h->plt_use.offset != ~0u) {
            elf_x86_call_plt_entry(htab, h, &plt, &plt_offset);
          } else {
            plt = htab->plt_got;
            plt_offset = eh->plt_got.offset;
          }
          relocation = section_address(plt) + plt_offset;
          unresolved = false;
          break;
        }

        case R_386_GOT32:
        case R_386_GOT32X: {
          if (htab->elf.sgot == nullptr) internal_error(__LINE__);
          uint32_t off;
          if (h != nullptr) {
            off = h->got_use.offset;
            const bool dyn = htab->elf.dynamic_sections_made;
            const bool no_finish = pic ? (h->dyn_index == -1 && !h->made_local)
                                       : (h->made_local || h->dyn_index == -1);
            if (!dyn || no_finish || (pic && _obk_x86_elf_link_binds_locally(info, h)) ||
                (h->root.type == obk_link_hash_undefweak &&
                 elf_st_visibility(h->other) != STV_DEFAULT)) {
              // Filled here: the finish hook will not see this slot.
              const bool relative = pic && h->dyn_index == -1 && !h->made_local &&
                                    h->root.type != obk_link_hash_undefweak;
              if (relative && (off & 1) == 0) eh->no_finish_dynamic_symbol = 1;
              off = fill_got_slot(st, &h->got_use.offset, relocation, relative);
            } else {
              unresolved = false;
            }
          } else {
            if (local_got == nullptr) internal_error(__LINE__);
            off = fill_got_slot(st, &local_got[r_symndx], relocation, pic);
          }
          if (off >= 0xfffffffe) internal_error(__LINE__);
          relocation = got_address(st) + off;
          if (roff >= 2 && uint64_t{roff} + 4 <= input_section->size &&
              (contents[roff - 1] & 0xc7) == 0x05 && contents[roff - 2] != 0x8d) {
            // An absolute GOT address without base register.
            if (pic) {
              _obk_error_report("%pB: direct GOT relocation %s against `%s' without base "
                                "register can not be used when making a shared object",
                                input, howto->name, name_of());
              obk_set_error(OBK_ERR_BAD_VALUE);
              return false;
            }
          } else {
            relocation -= gotplt_address(st);
          }
          break;
        }

        case R_386_GOTOFF:
          if (obk_link_shared(info) && h != nullptr) {
            const unsigned vis = elf_st_visibility(h->other);
            if (!h->def_by_regular) {
              const char* v = vis == STV_HIDDEN     ? "hidden symbol"
                              : vis == STV_INTERNAL ? "internal symbol"
                              : vis == STV_PROTECTED ? "protected symbol"
                                                     : "symbol";
              _obk_error_report("%pB: relocation R_386_GOTOFF against undefined %s `%s' can not "
                                "be used when making a shared object",
                                input, v, h->root.root.string);
              obk_set_error(OBK_ERR_BAD_VALUE);
              return false;
            }
            if (!_obk_x86_elf_link_binds_locally(info, h) &&
                (h->type == STT_FUNC || h->type == STT_OBJECT) && vis == STV_PROTECTED) {
              _obk_error_report("%pB: relocation R_386_GOTOFF against protected %s `%s' can not "
                                "be used when making a shared object",
                                input, h->type == STT_FUNC ? "function" : "data",
                                h->root.root.string);
              obk_set_error(OBK_ERR_BAD_VALUE);
              return false;
            }
          }
          relocation -= gotplt_address(st);
          break;

        case R_386_GOTPC:
          relocation = gotplt_address(st);
          unresolved = false;
          break;

        case R_386_SIZE32:
          relocation = sym != nullptr ? sym->st_size : h->size;
          [[fallthrough]];
        case R_386_32:
        case R_386_PC32:
        case R_386_SEG16:
          if ((input_section->flags & OBK_SEC_ALLOC) != 0 && !vxworks_tls)
            what = dynamic_pointer_reloc(st, rel, r_type, h, resolved_to_zero, &status);
          break;

        case R_386_SUB16:
        case R_386_SUB32:
          relocation = 0u - relocation;
          break;

        case R_386_OZSEG16:
        case R_386_OZRELSEG16:
          if (!elf_i386_segment_paragraph(sec != nullptr ? sec : obk_und_section(), &relocation)) {
            obk_set_error(OBK_ERR_BAD_VALUE);
            return false;
          }
          break;

        case R_386_TLS_IE:
          if (!obk_link_executable(info)) {
            append_rel(st, elf_section_data(input_section)->sreloc, field_address(st, roff),
                       obk_elf32_r_info(0, R_386_RELATIVE));
          }
          [[fallthrough]];
        case R_386_TLS_GD:
        case R_386_TLS_GOTDESC:
        case R_386_TLS_DESC_CALL:
        case R_386_TLS_IE_32:
        case R_386_TLS_GOTIE:
          what = relocate_tls_got(st, rel, r_type, r_symndx, h, &relocation, &unresolved);
          if (what == step::fail) return false;
          break;

        case R_386_TLS_LDM: {
          unsigned to = r_type;
          if (!elf_i386_choose_tls_transition(info, input, input_section, contents, symtab_hdr,
                                              st.sym_hashes, &to, GOT_UNKNOWN, rel, relend, h,
                                              r_symndx, true))
            return false;
          if (to == R_386_TLS_LE_32 && !tls_sequence_fits(st, r_type, roff)) {
            _obk_assert_report(__FILE__, __LINE__);
            what = step::keep;
            break;
          }
          if (to == R_386_TLS_LE_32) {
            // leal foo@tlsldm(%reg), %eax and the call become movl %gs:0, %eax
            // and a nop that keeps the length.
            if (contents[roff + 4] == 0xff || contents[roff + 4] == 0x67)
              std::memcpy(contents + roff - 2, kLdToLeLong, sizeof kLdToLeLong);
            else
              std::memcpy(contents + roff - 2, kLdToLeShort, sizeof kLdToLeShort);
            what = step::consumed;
            break;
          }
          if (to != R_386_TLS_LDM) {
            _obk_assert_report(__FILE__, __LINE__);
            break;
          }
          obk_section* sgot = htab->elf.sgot;
          if (sgot == nullptr) internal_error(__LINE__);
          uint32_t off = htab->tls_ld_or_ldm_got.offset;
          if ((off & 1) != 0) {
            off &= ~1u;
          } else {
            if (htab->elf.srelgot == nullptr || sgot->contents == nullptr ||
                uint64_t{off} + 8 > sgot->size)
              internal_error(__LINE__);
            put32(sgot->contents + off, 0);
            put32(sgot->contents + off + 4, 0);
            append_rel(st, htab->elf.srelgot, got_address(st) + off,
                       obk_elf32_r_info(0, R_386_TLS_DTPMOD32));
            htab->tls_ld_or_ldm_got.offset |= 1;
          }
          relocation = got_address(st) + off - gotplt_address(st);
          unresolved = false;
          break;
        }

        case R_386_TLS_LDO_32:
          if (obk_link_executable(info) && (input_section->flags & OBK_SEC_CODE) != 0)
            relocation = 0u - tpoff(st, relocation);
          else
            relocation -= st.dtpoff_base;
          break;

        case R_386_TLS_LE:
        case R_386_TLS_LE_32:
          if (obk_link_shared(info)) {
            const uint32_t indx =
                h != nullptr && h->dyn_index != -1 ? static_cast<uint32_t>(h->dyn_index) : 0;
            append_rel(st, elf_section_data(input_section)->sreloc, field_address(st, roff),
                       obk_elf32_r_info(indx, r_type == R_386_TLS_LE_32 ? R_386_TLS_TPOFF32
                                                                       : R_386_TLS_TPOFF));
            if (indx != 0) {
              what = step::keep;
              break;
            }
            if (r_type == R_386_TLS_LE_32)
              relocation = st.dtpoff_base - relocation;
            else
              relocation -= st.dtpoff_base;
          } else if (r_type == R_386_TLS_LE_32) {
            relocation = tpoff(st, relocation);
          } else {
            relocation = 0u - tpoff(st, relocation);
          }
          break;

        default:
          break;
      }
    }

    if (what == step::keep) {
      keep();
      continue;
    }
    if (what == step::consumed) {
      // The next record (the call of the TLS address function) went with
      // the rewritten sequence.
      keep();
      if (rel + 1 < relend) {
        ++rel;
        if (wrel != rel) *wrel = *rel;
        keep();
      }
      continue;
    }

    if (what == step::apply) {
      if (check_unresolved && unresolved &&
          !((input_section->flags & OBK_SEC_DEBUGGING) != 0 && h != nullptr && h->def_by_shared) &&
          _obk_elf_output_offset_in_section(output, info, input_section, roff) != ~0u) {
        _obk_error_report("%pB(%pA+%#llx): unresolvable %s relocation against symbol `%s'", input,
                          input_section, static_cast<unsigned long long>(roff), howto->name,
                          name_of());
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      status = _obk_apply_link_reloc(howto, input, input_section, contents, roff, relocation, 0);
    }

    if (status != obk_reloc_ok) {
      const char* n;
      if (!symbol_name(st, h, sym, sec, &n)) return false;
      if (status == obk_reloc_overflow) {
        info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, n, howto->name, 0,
                                        input, input_section, roff);
      } else {
        _obk_error_report("%pB(%pA+%#llx): reloc against `%s': error %d", input, input_section,
                          static_cast<unsigned long long>(roff), n, static_cast<int>(status));
        return false;
      }
    }
    keep();
  }

  if (wrel != relend) {
    // Records of a debugging section against discarded sections were
    // dropped from a relocatable link.
    uint32_t deleted = static_cast<uint32_t>(relend - wrel);
    if (input_section->output_section != nullptr) {
      elf_reloc_header_data* out = _obk_elf_reloc_header_data(input_section->output_section);
      if (out->hdr != nullptr) {
        out->hdr->sh_size -= out->hdr->sh_entsize * deleted;
        if (out->hdr->sh_size == 0) {
          out->hdr->sh_size = out->hdr->sh_entsize;
          deleted -= 1;
        }
      }
    }
    elf_reloc_header_data* own = _obk_elf_reloc_header_data(input_section);
    if (own->hdr != nullptr) own->hdr->sh_size -= own->hdr->sh_entsize * deleted;
    input_section->reloc_count -= deleted;
  }
  return true;
}
