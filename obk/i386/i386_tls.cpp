// i386 thread-local storage: choosing the access model an output allows
// (general dynamic, local dynamic, initial exec, local exec, descriptors)
// and checking that the instruction bytes around a relocation are the
// sequence that the cheaper model rewrites.
#include "obk/i386/x86_link.h"

namespace {

// The register of a "leal x@tlsgd(%reg), %eax" ModRM byte, or -1 when the
// byte is not such a form (%eax and index forms excluded).
int base_register(uint8_t modrm) {
  if ((modrm & 0xf8) != 0x80 || (modrm & 3) == 0) return -1;
  return modrm & 7;
}

// The call after a GD or LDM sequence: direct (with the trailing nop that
// GD needs after "call" through %ebx), address-size prefixed, or indirect
// through the same register ("call *___tls_get_addr@GOT(%reg)").
enum class tls_call { bad, direct, indirect };

tls_call tls_call_form(const uint8_t* call, int reg, bool gd) {
  if (reg == 3 && call[0] == 0xe8 && (!gd || call[5] == 0x90)) return tls_call::direct;
  if (call[0] == 0x67 && call[1] == 0xe8) return tls_call::direct;
  if (call[0] == 0xff && (call[1] & 0xf8) == 0x90 && (call[1] & 7) == reg)
    return tls_call::indirect;
  return tls_call::bad;
}

}  // namespace

uint32_t elf_i386_tls_offset_from_tp(obk_link_info* info, uint32_t address) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr || htab->tls_section == nullptr) return 0;
  const obk_elf_backend_data* bed = get_elf_backend_data(info->output_bfd);
  const uint32_t align = bed->static_tls_alignment != 0 ? bed->static_tls_alignment : 1;
  const uint64_t rounded = (uint64_t{htab->tls_size} + align - 1) / align * align;
  const uint32_t size = rounded > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rounded);
  return size + htab->tls_section->vma - address;
}

bool elf_i386_check_tls_transition(obk_handle*, obk_section* sec, const uint8_t* contents,
                                   elf_section_header* symtab_hdr,
                                   obk_elf_link_hash_entry** sym_hashes, unsigned r_type,
                                   const elf_internal_rela* rel,
                                   const elf_internal_rela* relend) {
  const uint64_t offset = rel->r_offset;
  const uint64_t size = sec->size;
  // The bytes before the offset are read first: an offset from the file
  // past the section's end names no instruction of it.
  if (contents == nullptr || offset > size) return false;
  switch (r_type) {
    case R_386_TLS_GD:
    case R_386_TLS_LDM: {
      if (offset < 2 || rel + 1 >= relend) return false;
      const uint8_t val = contents[offset - 1];
      const uint8_t type = contents[offset - 2];
      const uint8_t* call = contents + offset + 4;
      tls_call form;
      if (r_type == R_386_TLS_GD) {
        if (offset + 10 > size || (type != 0x8d && type != 0x04)) return false;
        if (type == 0x04) {
          // leal foo@tlsgd(,%ebx,1), %eax; call ___tls_get_addr@PLT
          if (offset < 3 || contents[offset - 3] != 0x8d || val != 0x1d || call[0] != 0xe8)
            return false;
          form = tls_call::direct;
        } else {
          form = tls_call_form(call, base_register(val), true);
        }
      } else {
        if (type != 0x8d || offset + 9 > size) return false;
        form = tls_call_form(call, base_register(val), false);
      }
      if (form == tls_call::bad) return false;
      const uint32_t nlocals = symtab_hdr->sh_info;
      const uint32_t nsyms =
          symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
      const uint32_t r_symndx = rel[1].r_info >> 8;
      if (r_symndx < nlocals || r_symndx >= nsyms || sym_hashes == nullptr) return false;
      obk_elf_link_hash_entry* h = sym_hashes[r_symndx - nlocals];
      if (h == nullptr || !x86_entry(h)->tls_get_addr) return false;
      const unsigned next = rel[1].r_info & 0xff;
      if (form == tls_call::indirect) return next == R_386_GOT32X;
      return next == R_386_PC32 || next == R_386_PLT32;
    }
    case R_386_TLS_IE: {
      // movl foo@indntpoff, %eax; movl foo@indntpoff, %reg; addl foo@indntpoff, %reg
      if (offset < 1 || offset + 4 > size) return false;
      const uint8_t val = contents[offset - 1];
      if (val == 0xa1) return true;
      if (offset < 2) return false;
      const uint8_t type = contents[offset - 2];
      return (type == 0x8b || type == 0x03) && (val & 0xc7) == 0x05;
    }
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32: {
      // movl/subl/addl foo@gotntpoff(%reg1), %reg2
      if (offset < 2 || offset + 4 > size) return false;
      const uint8_t val = contents[offset - 1];
      if ((val & 0xc0) != 0x80 || (val & 7) == 4) return false;
      const uint8_t type = contents[offset - 2];
      return type == 0x8b || type == 0x2b || type == 0x03;
    }
    case R_386_TLS_GOTDESC:
      // leal x@tlsdesc(%ebx), %eax
      if (offset < 2 || offset + 4 > size) return false;
      return contents[offset - 2] == 0x8d && (contents[offset - 1] & 0xc7) == 0x83;
    case R_386_TLS_DESC_CALL:
      // call *x@tlscall(%eax)
      if (offset + 2 > size) return false;
      return contents[offset] == 0xff && contents[offset + 1] == 0x10;
    default:
      _obk_abort_internal(__FILE__, __LINE__, "elf_i386_check_tls_transition");
  }
}

bool elf_i386_choose_tls_transition(obk_link_info* info, obk_handle* input, obk_section* sec,
                                    const uint8_t* contents, elf_section_header* symtab_hdr,
                                    obk_elf_link_hash_entry** sym_hashes, unsigned* r_type,
                                    unsigned tls_type, const elf_internal_rela* rel,
                                    const elf_internal_rela* relend, obk_elf_link_hash_entry* h,
                                    uint32_t r_symndx, bool from_relocate) {
  const unsigned from_type = *r_type;
  unsigned to_type = from_type;
  bool check = true;
  if (h != nullptr && (h->type == STT_FUNC || h->type == STT_GNU_IFUNC)) return true;
  const bool executable = obk_link_executable(info);
  switch (from_type) {
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_IE_32:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
      if (executable) {
        if (h == nullptr)
          to_type = R_386_TLS_LE_32;
        else if (from_type != R_386_TLS_IE && from_type != R_386_TLS_GOTIE)
          to_type = R_386_TLS_IE_32;
      }
      if (from_relocate) {
        unsigned new_to = to_type;
        if (executable && h != nullptr && h->dyn_index == -1 && got_tls_ie(tls_type))
          new_to = R_386_TLS_LE_32;
        if (to_type == R_386_TLS_GD || to_type == R_386_TLS_GOTDESC ||
            to_type == R_386_TLS_DESC_CALL) {
          if (tls_type == GOT_TLS_IE_POS)
            new_to = R_386_TLS_GOTIE;
          else if (got_tls_ie(tls_type))
            new_to = R_386_TLS_IE_32;
        }
        // Only a change that the relocation checks did not see needs its
        // bytes tested now.
        check = new_to != to_type && from_type == to_type;
        to_type = new_to;
      }
      break;
    case R_386_TLS_LDM:
      if (executable) to_type = R_386_TLS_LE_32;
      break;
    default:
      return true;
  }
  if (from_type == to_type) return true;
  if (check && !elf_i386_check_tls_transition(input, sec, contents, symtab_hdr, sym_hashes,
                                              from_type, rel, relend)) {
    const char* name = "*unknown*";
    if (h != nullptr) {
      name = h->root.root.string;
    } else if (elf_x86_link_table* htab = elf_x86_table(info)) {
      elf_raw_symbol* isym = obk_elf_sym_from_reloc_index(&htab->sym_cache, input, r_symndx);
      if (isym != nullptr) {
        const char* n = obk_elf_sym_name(input, symtab_hdr, isym, nullptr);
        if (n != nullptr) name = n;
      }
    }
    _obk_error_report("%pB: TLS transition from %s to %s against `%s' at %#llx in section `%pA' "
                      "failed",
                      input, elf_i386_howto_for_type(from_type)->name,
                      elf_i386_howto_for_type(to_type)->name, name,
                      static_cast<unsigned long long>(rel->r_offset), sec);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  *r_type = to_type;
  return true;
}
