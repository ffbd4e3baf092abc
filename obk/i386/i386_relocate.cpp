// The i386 relocate-section hook: for each relocation of an input section
// it resolves the symbol, computes the value, decides which relocations
// become dynamic relocations of the output, rewrites thread-local-storage
// code for the cheaper access models, fills GOT slots that resolve locally,
// reports what cannot be resolved, and applies the value to the contents.
// In a relocatable link it only rebases addends against section symbols.
#include <cstring>

#include "obk/i386/x86_link.h"
#include "obk/link/elf_link_sections.h"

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

// What the type-specific step decided: apply the value to the field, keep
// the record as it is, keep it with the next record that the rewritten
// code took in, leave the field and report the status, or fail.
enum class step { apply, keep, consumed, report, fail };

// What holds for the whole input section.
struct relocate_state {
  obk_handle* output;
  obk_link_info* info;
  obk_handle* input;
  obk_section* input_section;
  uint8_t* contents;
  // The bytes the contents hold: the size the section was read at, which
  // an edited section (.eh_frame, merged data) keeps as its raw size while
  // its size is what it became.  Records lie at input offsets.
  uint32_t contents_size;
  elf_x86_link_table* htab;
  elf_section_header* symtab_hdr;
  obk_elf_link_hash_entry** sym_hashes;
  const elf_internal_rela* relend;
  uint32_t dtpoff_base;
  elf_raw_symbol* local_syms;
  obk_section** local_sections;
  uint32_t nlocals;
  uint32_t nsyms;
  uint32_t* local_got;
  bool relocatable;
  bool pic;
  // Pointer relocations of a VxWorks ".tls_vars" section never become
  // dynamic ones.
  bool vxworks_tls;
  // The private copy of the rows of an overflow pair, and how many records
  // it still covers.
  obk_reloc_howto paired{};
  int pairing_left = 0;
};

// The working values of one relocation record.
struct reloc_record {
  const elf_internal_rela* rel;
  unsigned r_type;
  uint32_t r_symndx;
  uint32_t roff;
  const obk_reloc_howto* howto = nullptr;
  obk_elf_link_hash_entry* h = nullptr;
  elf_raw_symbol* sym = nullptr;
  obk_section* sec = nullptr;
  uint32_t relocation = 0;
  bool unresolved = false;
  const char* name = nullptr;  // for messages, looked up when first needed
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
  const uint64_t size = st.contents_size;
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
// SIZE32), when the output needs one.  absolute: the symbol is of the
// absolute section and binds locally, so its value needs no relocation at
// load time (the sizing reserved none).
step dynamic_pointer_reloc(relocate_state& st, const elf_internal_rela* rel, unsigned r_type,
                           obk_elf_link_hash_entry* h, bool resolved_to_zero, bool absolute,
                           obk_reloc_status* status) {
  obk_link_info* info = st.info;
  bool make;
  if (obk_link_pic(info)) {
    make = !absolute &&
           !(h != nullptr && h->root.type == obk_link_hash_undefweak &&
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
    return step::report;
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
    const bool no_base = roff >= 2 && uint64_t{roff} + 4 <= st.contents_size &&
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
      if (uint64_t{roff} + 4 <= st.contents_size)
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

// The symbol name of a record for messages; an empty text when the string
// table cannot give it.
const char* name_of(relocate_state& st, reloc_record& r) {
  if (r.name == nullptr && !symbol_name(st, r.h, r.sym, r.sec, &r.name)) r.name = "";
  return r.name;
}

// The section-wide values, once the input is known to belong to this link.
bool start_section(relocate_state& st) {
  obk_link_info* info = st.info;
  obk_handle* input = st.input;
  obk_section* input_section = st.input_section;
  if (x86_check_relocs_failed(input_section)) return false;
  elf_x86_link_table* htab = elf_x86_table(info, X86_64_ELF_DATA);
  if (htab == nullptr) return false;
  if (input->target->flavour != obk_target_elf_flavour || elf_tdata(input) == nullptr ||
      static_cast<int>(elf_tdata(input)->object_id) != htab->target_id) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }

  st.htab = htab;
  st.contents_size = input_section->rawsize != 0 ? input_section->rawsize : input_section->size;
  st.relocatable = obk_link_relocatable(info);
  st.pic = obk_link_pic(info);
  st.vxworks_tls = htab->target_os == is_vxworks && st.pic &&
                   input_section->output_section != nullptr &&
                   std::strcmp(input_section->output_section->name, ".tls_vars") == 0;
  _obk_x86_elf_define_tls_module_base(info);

  st.symtab_hdr = &elf_tdata(input)->symtab_hdr;
  st.sym_hashes = elf_tdata(input)->sym_hashes;
  st.dtpoff_base = _obk_x86_elf_tls_block_base(info);
  st.nlocals = st.symtab_hdr->sh_info;
  const elf_section_header* symtab_hdr = st.symtab_hdr;
  st.nsyms = symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  st.local_got = elf_local_got_offsets(input);
  return true;
}

// An R_386_16 and R_386_SUB16 at one offset make a difference whose
// intermediate sum may exceed 16 bits: neither is checked.
const obk_reloc_howto* pair_overflow_checks(relocate_state& st, const elf_internal_rela* rel,
                                            const obk_reloc_howto* howto) {
  if (st.pairing_left == 0 && (rel->r_info & 0xff) == R_386_16 && rel + 1 < st.relend &&
      rel[1].r_offset == rel->r_offset && (rel[1].r_info & 0xff) == R_386_SUB16)
    st.pairing_left = 2;
  if (st.pairing_left == 0) return howto;
  st.paired = *howto;
  st.paired.complain_on_overflow = OBK_OVERFLOW_NONE;
  --st.pairing_left;
  return &st.paired;
}

// Rebases the in-place addend of a section symbol on the section's output
// place (and on the merged data that replaces a mergeable section).
void rebase_section_addend(relocate_state& st, reloc_record& r) {
  const obk_reloc_howto* howto = r.howto;
  obk_section* sec = r.sec;
  const uint32_t roff = r.roff;
  const unsigned size = obk_get_reloc_size(howto);
  if (!(elf_st_type(r.sym->st_info) == STT_SECTION && sec != nullptr &&
        ((sec->flags & OBK_SEC_MERGE) != 0 || (st.relocatable && sec->output_offset != 0)) &&
        size != 0 && uint64_t{roff} + size <= st.contents_size))
    return;
  uint8_t* where = st.contents + roff;
  uint32_t addend = size == 1 ? where[0] : size == 2 ? uint32_t{where[0]} | uint32_t{where[1]} << 8
                                                     : get32(where);
  if (howto->pc_relative) {
    if (size == 1)
      addend = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(addend)));
    else if (size == 2)
      addend = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(addend)));
    addend += size;
  }
  if (st.relocatable) {
    addend += sec->output_offset;
  } else {
    obk_section* msec = sec;
    addend = _obk_elf_rel_local_sym_value(st.output, r.sym, &msec, addend);
    addend -= r.relocation;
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
}

// A local symbol: its address, the rebased addend of a section symbol, and
// the hash entry that stands for a local IFUNC.
void resolve_local_symbol(relocate_state& st, reloc_record& r) {
  r.sym = st.local_syms + r.r_symndx;
  r.sec = st.local_sections[r.r_symndx];
  r.relocation = section_address(r.sec) + r.sym->st_value;
  if (elf_st_type(r.sym->st_info) == STT_SECTION) {
    rebase_section_addend(st, r);
  } else if (!st.relocatable && elf_st_type(r.sym->st_info) == STT_GNU_IFUNC) {
    elf_x86_link_entry* eh = _obk_x86_elf_local_entry_for(st.htab, st.input, r.r_symndx, false);
    if (eh == nullptr) internal_error(__LINE__);
    r.h = &eh->elf;
    r.h->root.u.def.value = r.sym->st_value;
    r.h->root.u.def.section = r.sec;
  }
}

// A global symbol: its entry (unwrapped in debugging sections, links
// followed) and its address; an undefined one is reported.
bool resolve_global_symbol(relocate_state& st, reloc_record& r) {
  obk_link_info* info = st.info;
  if (st.sym_hashes == nullptr || r.r_symndx >= st.nsyms ||
      st.sym_hashes[r.r_symndx - st.nlocals] == nullptr)
    return false;
  obk_elf_link_hash_entry* h = st.sym_hashes[r.r_symndx - st.nlocals];
  if (info->wrap_hash != nullptr && (st.input_section->flags & OBK_SEC_DEBUGGING) != 0) {
    obk_link_hash_entry* unwrapped = _obk_link_unwrap_lookup(info, st.input, &h->root);
    if (unwrapped == nullptr) return false;
    h = elf_entry(unwrapped);
  }
  h = elf_entry_follow(h);
  r.h = h;
  if (elf_entry_is_defined(h)) {
    r.sec = h->root.u.def.section;
    if (r.sec->output_section == nullptr)
      r.unresolved = true;
    else
      r.relocation = h->root.u.def.value + section_address(r.sec);
  } else if (h->root.type != obk_link_hash_undefweak && !st.relocatable) {
    const bool default_vis = elf_st_visibility(h->other) == STV_DEFAULT;
    if (!(info->unresolved_syms_in_objects == OBK_UNRESOLVED_IGNORE && default_vis))
      info->callbacks->undefined_symbol(
          info, h->root.root.string, st.input, st.input_section, r.roff,
          info->unresolved_syms_in_objects == OBK_UNRESOLVED_REPORT_ERROR || !default_vis);
  }
  return true;
}

// What becomes of a record of a kept section.
enum class record_fate { keep, drop, keep_with_next, fail };

// A reference to a discarded section: the field cleared, the record kept
// with no symbol and type, or dropped from a relocatable link of a
// debugging section.
record_fate clear_discarded_reference(relocate_state& st, const reloc_record& r,
                                      elf_internal_rela* kept) {
  _obk_clear_reloc_field(r.howto, st.input, st.input_section, st.contents, r.roff);
  if (st.relocatable && (st.input_section->flags & OBK_SEC_DEBUGGING) != 0)
    return record_fate::drop;
  *kept = elf_internal_rela{r.roff, 0, 0};
  return record_fate::keep;
}

// R_386_PLT32: the symbol's PLT entry when it has one.
void plt_entry_value(relocate_state& st, reloc_record& r) {
  elf_x86_link_table* htab = st.htab;
  obk_elf_link_hash_entry* h = r.h;
  if (h == nullptr || htab->elf.splt == nullptr ||
      (h->plt_use.offset == ~0u && x86_entry(h)->plt_got.offset == ~0u))
    return;
  obk_section* plt;
  uint32_t plt_offset;
  if (h->plt_use.offset != ~0u) {
    elf_x86_call_plt_entry(htab, h, &plt, &plt_offset);
  } else {
    plt = htab->plt_got;
    plt_offset = x86_entry(h)->plt_got.offset;
  }
  r.relocation = section_address(plt) + plt_offset;
  r.unresolved = false;
}

// R_386_GOT32 and R_386_GOT32X: the GOT slot, filled here when it resolves
// locally, and its address relative to the GOT-PLT or absolute.
bool got_slot_value(relocate_state& st, reloc_record& r) {
  elf_x86_link_table* htab = st.htab;
  obk_link_info* info = st.info;
  obk_elf_link_hash_entry* h = r.h;
  const bool pic = st.pic;
  const uint32_t roff = r.roff;
  if (htab->elf.sgot == nullptr) internal_error(__LINE__);
  uint32_t off;
  if (h != nullptr) {
    off = h->got_use.offset;
    const bool dyn = htab->elf.dynamic_sections_made;
    const bool no_finish = pic ? (h->dyn_index == -1 && !h->made_local)
                               : (h->made_local || h->dyn_index == -1);
    if (!dyn || no_finish || (pic && _obk_x86_elf_link_binds_locally(info, h)) ||
        (h->root.type == obk_link_hash_undefweak && elf_st_visibility(h->other) != STV_DEFAULT)) {
      // Filled here: the finish hook will not see this slot.  An absolute
      // value is no address: the load does not move it.
      const bool relative = pic && h->dyn_index == -1 && !h->made_local &&
                            h->root.type != obk_link_hash_undefweak &&
                            !elf_x86_absolute_binds_locally(info, h);
      if (relative && (off & 1) == 0) x86_entry(h)->no_finish_dynamic_symbol = 1;
      off = fill_got_slot(st, &h->got_use.offset, r.relocation, relative);
    } else {
      r.unresolved = false;
    }
  } else {
    if (st.local_got == nullptr) internal_error(__LINE__);
    off = fill_got_slot(st, &st.local_got[r.r_symndx], r.relocation,
                        pic && !elf_x86_local_is_absolute(r.sym));
  }
  if (off >= 0xfffffffe) internal_error(__LINE__);
  r.relocation = got_address(st) + off;
  if (roff >= 2 && uint64_t{roff} + 4 <= st.contents_size &&
      (st.contents[roff - 1] & 0xc7) == 0x05 && st.contents[roff - 2] != 0x8d) {
    // An absolute GOT address without base register.
    if (pic) {
      _obk_error_report("%pB: direct GOT relocation %s against `%s' without base "
                        "register can not be used when making a shared object",
                        st.input, r.howto->name, name_of(st, r));
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  } else {
    r.relocation -= gotplt_address(st);
  }
  return true;
}

// R_386_GOTOFF: refused in a shared object against what it cannot reach
// from its GOT; the value relative to the GOT-PLT.
bool gotoff_value(relocate_state& st, reloc_record& r) {
  obk_elf_link_hash_entry* h = r.h;
  if (obk_link_shared(st.info) && h != nullptr) {
    const unsigned vis = elf_st_visibility(h->other);
    if (!h->def_by_regular) {
      const char* v = vis == STV_HIDDEN      ? "hidden symbol"
                      : vis == STV_INTERNAL  ? "internal symbol"
                      : vis == STV_PROTECTED ? "protected symbol"
                                             : "symbol";
      _obk_error_report("%pB: relocation R_386_GOTOFF against undefined %s `%s' can not "
                        "be used when making a shared object",
                        st.input, v, h->root.root.string);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    if (!_obk_x86_elf_link_binds_locally(st.info, h) &&
        (h->type == STT_FUNC || h->type == STT_OBJECT) && vis == STV_PROTECTED) {
      _obk_error_report("%pB: relocation R_386_GOTOFF against protected %s `%s' can not "
                        "be used when making a shared object",
                        st.input, h->type == STT_FUNC ? "function" : "data",
                        h->root.root.string);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  r.relocation -= gotplt_address(st);
  return true;
}

// R_386_TLS_LDM: the rewrite to local exec, or the module's GOT slot pair.
step tls_ldm_value(relocate_state& st, reloc_record& r) {
  elf_x86_link_table* htab = st.htab;
  uint8_t* contents = st.contents;
  const uint32_t roff = r.roff;
  unsigned to = r.r_type;
  if (!elf_i386_choose_tls_transition(st.info, st.input, st.input_section, contents, st.symtab_hdr,
                                      st.sym_hashes, &to, GOT_UNKNOWN, r.rel, st.relend, r.h,
                                      r.r_symndx, true))
    return step::fail;
  if (to == R_386_TLS_LE_32 && !tls_sequence_fits(st, r.r_type, roff)) {
    _obk_assert_report(__FILE__, __LINE__);
    return step::keep;
  }
  if (to == R_386_TLS_LE_32) {
    // leal foo@tlsldm(%reg), %eax and the call become movl %gs:0, %eax
    // and a nop that keeps the length.
    if (contents[roff + 4] == 0xff || contents[roff + 4] == 0x67)
      std::memcpy(contents + roff - 2, kLdToLeLong, sizeof kLdToLeLong);
    else
      std::memcpy(contents + roff - 2, kLdToLeShort, sizeof kLdToLeShort);
    return step::consumed;
  }
  if (to != R_386_TLS_LDM) {
    _obk_assert_report(__FILE__, __LINE__);
    return step::apply;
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
  r.relocation = got_address(st) + off - gotplt_address(st);
  r.unresolved = false;
  return step::apply;
}

// R_386_TLS_LE and TLS_LE_32: the thread-pointer offset, or in a shared
// object a dynamic TPOFF relocation.
step tls_le_value(relocate_state& st, reloc_record& r) {
  obk_elf_link_hash_entry* h = r.h;
  const bool le32 = r.r_type == R_386_TLS_LE_32;
  if (obk_link_shared(st.info)) {
    const uint32_t indx =
        h != nullptr && h->dyn_index != -1 ? static_cast<uint32_t>(h->dyn_index) : 0;
    append_rel(st, elf_section_data(st.input_section)->sreloc, field_address(st, r.roff),
               obk_elf32_r_info(indx, le32 ? R_386_TLS_TPOFF32 : R_386_TLS_TPOFF));
    if (indx != 0) return step::keep;
    if (le32)
      r.relocation = st.dtpoff_base - r.relocation;
    else
      r.relocation -= st.dtpoff_base;
  } else if (le32) {
    r.relocation = tpoff(st, r.relocation);
  } else {
    r.relocation = 0u - tpoff(st, r.relocation);
  }
  return step::apply;
}

// Whether a reference of a section that is not loaded asks for what only
// a loaded one can have.  The relocation checks look at loaded sections
// alone, so nothing was reserved for such a record: a TLS access sequence
// (there is no code to rewrite, and no TLS GOT slot), a thread-pointer
// offset that a library must relocate at load time, or a GOT slot that no
// loaded reference asked for.
bool needs_loaded_section(relocate_state& st, const reloc_record& r) {
  switch (r.r_type) {
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
    case R_386_TLS_GD:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_LDM:
      return true;
    case R_386_TLS_LE:
    case R_386_TLS_LE_32:
      return obk_link_shared(st.info);
    case R_386_GOT32:
    case R_386_GOT32X:
      if (st.htab->elf.sgot == nullptr) return true;
      if (r.h != nullptr) return r.h->got_use.offset == ~0u;
      return st.local_got == nullptr || st.local_got[r.r_symndx] == ~0u;
    default:
      return false;
  }
}

// Damaged input: a record that its section cannot have.
step refuse_in_unloaded_section(relocate_state& st, reloc_record& r) {
  _obk_error_report("%pB(%pA+%#llx): %s relocation against symbol `%s' can not be used in a "
                    "non-allocated section",
                    st.input, st.input_section, static_cast<unsigned long long>(r.roff),
                    r.howto->name, name_of(st, r));
  obk_set_error(OBK_ERR_BAD_VALUE);
  return step::fail;
}

// The value of a reference by its type, with the dynamic relocations, GOT
// slots and code rewrites that the type asks for.
step value_by_type(relocate_state& st, reloc_record& r, obk_reloc_status* status) {
  obk_link_info* info = st.info;
  obk_section* input_section = st.input_section;
  obk_elf_link_hash_entry* h = r.h;
  const bool resolved_to_zero = h != nullptr && elf_x86_resolved_to_zero(info, h);
  if ((input_section->flags & OBK_SEC_ALLOC) == 0 && needs_loaded_section(st, r))
    return refuse_in_unloaded_section(st, r);

  switch (r.r_type) {
    case R_386_PLT32:
      plt_entry_value(st, r);
      return step::apply;

    case R_386_GOT32:
    case R_386_GOT32X:
      return got_slot_value(st, r) ? step::apply : step::fail;

    case R_386_GOTOFF:
      return gotoff_value(st, r) ? step::apply : step::fail;

    case R_386_GOTPC:
      r.relocation = gotplt_address(st);
      r.unresolved = false;
      return step::apply;

    case R_386_SIZE32:
      r.relocation = r.sym != nullptr ? r.sym->st_size : h->size;
      [[fallthrough]];
    case R_386_32:
    case R_386_PC32:
    case R_386_SEG16:
      if ((input_section->flags & OBK_SEC_ALLOC) != 0 && !st.vxworks_tls) {
        const bool absolute = st.pic && (h != nullptr ? elf_x86_absolute_binds_locally(info, h)
                                                      : elf_x86_local_is_absolute(r.sym));
        return dynamic_pointer_reloc(st, r.rel, r.r_type, h, resolved_to_zero, absolute, status);
      }
      return step::apply;

    case R_386_SUB16:
    case R_386_SUB32:
      r.relocation = 0u - r.relocation;
      return step::apply;

    case R_386_OZSEG16:
    case R_386_OZRELSEG16:
      if (!elf_i386_segment_paragraph(r.sec != nullptr ? r.sec : obk_und_section(),
                                      &r.relocation)) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        return step::fail;
      }
      return step::apply;

    case R_386_TLS_IE:
      if (!obk_link_executable(info)) {
        append_rel(st, elf_section_data(input_section)->sreloc, field_address(st, r.roff),
                   obk_elf32_r_info(0, R_386_RELATIVE));
      }
      [[fallthrough]];
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTIE:
      return relocate_tls_got(st, r.rel, r.r_type, r.r_symndx, h, &r.relocation, &r.unresolved);

    case R_386_TLS_LDM:
      return tls_ldm_value(st, r);

    case R_386_TLS_LDO_32:
      if (obk_link_executable(info) && (input_section->flags & OBK_SEC_CODE) != 0)
        r.relocation = 0u - tpoff(st, r.relocation);
      else
        r.relocation -= st.dtpoff_base;
      return step::apply;

    case R_386_TLS_LE:
    case R_386_TLS_LE_32:
      return tls_le_value(st, r);

    default:
      return step::apply;
  }
}

// The value of a reference: through the IFUNC forms for an IFUNC that a
// regular input defines (outside notes), else by its type.
step compute_value(relocate_state& st, reloc_record& r, obk_reloc_status* status) {
  obk_section* input_section = st.input_section;
  obk_elf_link_hash_entry* h = r.h;
  if (h != nullptr && h->type == STT_GNU_IFUNC && h->def_by_regular &&
      !((input_section->flags & OBK_SEC_ALLOC) == 0 &&
        elf_section_data(input_section)->this_hdr.sh_type == SHT_NOTE)) {
    if ((input_section->flags & OBK_SEC_ALLOC) == 0) {
      if ((input_section->flags & OBK_SEC_DEBUGGING) != 0) return step::keep;
      // No IFUNC form fits a section that is not loaded.
      return refuse_in_unloaded_section(st, r);
    }
    const step what =
        relocate_ifunc(st, r.rel, r.r_type, r.howto, h, name_of(st, r), &r.relocation);
    // An IFUNC reference is never reported as unresolvable.
    r.unresolved = false;
    return what;
  }
  return value_by_type(st, r, status);
}

// Applies the value, unless the reference cannot be resolved, and reports
// a status other than ok: an overflow through the link's callback, which
// lets the section go on, anything else as a failure.
bool apply_value(relocate_state& st, reloc_record& r, step what, obk_reloc_status status) {
  obk_link_info* info = st.info;
  obk_handle* input = st.input;
  obk_section* input_section = st.input_section;
  const uint32_t roff = r.roff;
  if (what == step::apply) {
    const bool shared_in_debugging =
        (input_section->flags & OBK_SEC_DEBUGGING) != 0 && r.h != nullptr && r.h->def_by_shared;
    if (r.unresolved && !shared_in_debugging &&
        _obk_elf_output_offset_in_section(st.output, info, input_section, roff) != ~0u) {
      _obk_error_report("%pB(%pA+%#llx): unresolvable %s relocation against symbol `%s'", input,
                        input_section, static_cast<unsigned long long>(roff), r.howto->name,
                        name_of(st, r));
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    status =
        _obk_apply_link_reloc(r.howto, input, input_section, st.contents, roff, r.relocation, 0);
  }

  if (status != obk_reloc_ok) {
    const char* n;
    if (!symbol_name(st, r.h, r.sym, r.sec, &n)) return false;
    if (status == obk_reloc_overflow) {
      info->callbacks->reloc_overflow(info, r.h != nullptr ? &r.h->root : nullptr, n,
                                      r.howto->name, 0, input, input_section, roff);
    } else {
      _obk_error_report("%pB(%pA+%#llx): reloc against `%s': error %d", input, input_section,
                        static_cast<unsigned long long>(roff), n, static_cast<int>(status));
      return false;
    }
  }
  return true;
}

// One record, read at rel; kept is where it stands when kept.
record_fate relocate_record(relocate_state& st, const elf_internal_rela* rel,
                            elf_internal_rela* kept) {
  reloc_record r{rel, rel->r_info & 0xff, rel->r_info >> 8, rel->r_offset};
  if (r.r_type == R_386_GNU_VTINHERIT || r.r_type == R_386_GNU_VTENTRY) return record_fate::keep;
  const obk_reloc_howto* howto = elf_i386_howto_for_type(r.r_type);
  if (howto == nullptr) {
    _obk_unrecognized_reloc(st.input, st.input_section, r.r_type);
    return record_fate::fail;
  }
  r.howto = pair_overflow_checks(st, rel, howto);

  if (r.r_symndx < st.nlocals)
    resolve_local_symbol(st, r);
  else if (!resolve_global_symbol(st, r))
    return record_fate::fail;

  if (r.sec != nullptr && obk_elf_section_discarded(r.sec))
    return clear_discarded_reference(st, r, kept);
  if (st.relocatable) return record_fate::keep;

  obk_reloc_status status = obk_reloc_ok;
  const step what = compute_value(st, r, &status);
  switch (what) {
    case step::fail:
      return record_fate::fail;
    case step::keep:
      return record_fate::keep;
    case step::consumed:
      return record_fate::keep_with_next;
    case step::apply:
    case step::report:
      break;
  }
  return apply_value(st, r, what, status) ? record_fate::keep : record_fate::fail;
}

// Records of a debugging section against discarded sections were dropped
// from a relocatable link: the REL headers shrink with them, the output
// section's keeping at least one entry.
void shrink_rel_headers(obk_section* input_section, uint32_t deleted) {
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

}  // namespace

bool elf_i386_relocate_section(obk_handle* output, obk_link_info* info, obk_handle* input,
                               obk_section* input_section, uint8_t* contents,
                               elf_internal_rela* relocs, elf_raw_symbol* local_syms,
                               obk_section** local_sections) {
  relocate_state st{};
  st.output = output;
  st.info = info;
  st.input = input;
  st.input_section = input_section;
  st.contents = contents;
  st.relend = relocs + input_section->reloc_count;
  st.local_syms = local_syms;
  st.local_sections = local_sections;
  if (!start_section(st)) return false;

  // Records are read at rel and written back at wrel, which falls behind
  // when a record is dropped.
  elf_internal_rela* wrel = relocs;
  for (elf_internal_rela* rel = relocs; rel < st.relend; ++rel) {
    if (wrel != rel) *wrel = *rel;
    switch (relocate_record(st, rel, wrel)) {
      case record_fate::fail:
        return false;
      case record_fate::drop:
        break;
      case record_fate::keep:
        ++wrel;
        break;
      case record_fate::keep_with_next:
        // The next record (the call of the TLS address function) went with
        // the rewritten sequence.
        ++wrel;
        if (rel + 1 < st.relend) {
          ++rel;
          if (wrel != rel) *wrel = *rel;
          ++wrel;
        }
        break;
    }
  }

  if (wrel != st.relend) shrink_rel_headers(input_section, static_cast<uint32_t>(st.relend - wrel));
  return true;
}
