// Self-describing ("complex") relocations: a relocation against a symbol
// of type STT_RELC or STT_SRELC takes its value from an expression that the
// symbol's name spells out (operators, constants, symbols and section
// addresses in prefix form), and places it by a field description packed
// into its addend (word and chunk sizes, bit position and length,
// signedness, truncation).
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "obk/link/elf_final_link.h"
#include "obk/link/elf_link_sections.h"
#include "obk/obk_symbols.h"

namespace {

// Evaluates prefix expressions to a 32-bit value and, separately, patches a 32-bit value into a
// bit field of section contents; neither entry point calls the other. The evaluator is recursive
// and shares one text cursor between its levels: each operand leaves the cursor on the first
// character it did not read. Names are looked up among the input's local symbols, the link's
// global symbols and the output's sections, in an order the expression chooses. Failures in the
// evaluator set an error and return false, while the patcher reports through its status.
constexpr const char* kSource = "obk/link/elf_complex_relocs.cpp";

}  // namespace

obk_reloc_status obk_elf_perform_complex_relocation(obk_handle* input, obk_section* section,
                                                    uint8_t* contents,
                                                    const elf_internal_rela* rel,
                                                    uint32_t value) {
  const uint32_t addend = static_cast<uint32_t>(rel->r_addend);
  const unsigned start = addend & 0x3f;
  const unsigned len = (addend >> 6) & 0x3f;
  const unsigned wordsz = (addend >> 18) & 0xf;
  const unsigned chunksz = (addend >> 22) & 0xf;
  const bool lsb0 = ((addend >> 27) & 1) != 0;
  const bool is_signed = ((addend >> 28) & 1) != 0;
  const bool truncate = ((addend >> 29) & 1) != 0;

  OBK_ASSERT(input != nullptr && contents != nullptr);
  OBK_ASSERT(chunksz >= 1 && chunksz <= 4 && chunksz <= wordsz && wordsz % chunksz == 0);
  OBK_ASSERT(chunksz != 4 || wordsz == 4);
  // Past this point the chunk size is a usable divisor and matches one of the three access widths
  // below.
  if (chunksz != 1 && chunksz != 2 && chunksz != 4)
    _obk_abort_internal(kSource, __LINE__, "obk_elf_perform_complex_relocation");
  // The word must lie in the section; the shifts below stay inside it.
  const uint64_t at = uint64_t{rel->r_offset} * obk_arch_octets_per_unit(input);
  // The sum is taken in 64 bits, so a large offset cannot wrap past the size test. A zero length
  // must go too, since the mask shifts by len - 1.
  if (input == nullptr || contents == nullptr || wordsz == 0 || wordsz > 8 || wordsz % chunksz != 0 ||
      at + wordsz > section->size || len == 0 || len > 8 * wordsz || start >= 8 * wordsz ||
      (lsb0 ? start + 1 < len : start + len > 8 * wordsz))
    return obk_reloc_outofrange;
  // Built in two steps from len - 1: a length of 5 gives 15, then 30, then 31.
  const uint64_t mask = (((uint64_t{1} << (len - 1)) - 1) << 1) | 1;
  // With lsb0, start numbers the field's top bit from the least significant end: start 7, length 8
  // gives shift 0. Otherwise it counts from the most significant end: start 8, length 8 in a
  // 4-byte word gives 32 - 16 = 16.
  const unsigned shift = lsb0 ? start + 1 - len : 8 * wordsz - (start + len);
  uint8_t* location = contents + at;
  const obk_target* t = input->target;

  uint64_t word = 0;
  // Chunks are joined most significant first, whatever byte order the target uses inside a chunk.
  // Two 16-bit chunks 0x1234 and 0x5678 make 0x12345678.
  for (unsigned i = 0; i < wordsz; i += chunksz) {
    const uint8_t* p = location + i;
    const uint64_t chunk = chunksz == 1 ? p[0] : chunksz == 2 ? t->data_get_16(p) : t->data_get_32(p);
    word = (chunksz == 8 ? 0 : word << (8 * chunksz)) | chunk;
  }
  obk_reloc_status status = obk_reloc_ok;
  if (!truncate) {
    // The value has only 32 bits, so wider words and fields are checked as 32.
    const unsigned bits = 8 * wordsz > 32 ? 32 : 8 * wordsz;
    status = obk_check_overflow(is_signed ? OBK_OVERFLOW_SIGNED : OBK_OVERFLOW_UNSIGNED,
                                len > 32 ? 32 : len, 0, bits, value);
  }
  // The field is stored even when the check reported overflow; the caller learns of it from the
  // status alone. Bits outside the field keep their contents, which may hold opcode bits.
  word = (word & ~(mask << shift)) | ((uint64_t{value} & mask) << shift);
  // Mirrors the read loop: the last chunk takes the low bits, then the word moves down for the one
  // before it.
  for (unsigned i = wordsz; i > 0; i -= chunksz) {
    uint8_t* p = location + i - chunksz;
    if (chunksz == 1)
      p[0] = static_cast<uint8_t>(word);
    else if (chunksz == 2)
      t->data_put_16(static_cast<uint32_t>(word & 0xffff), p);
    else
      t->data_put_32(static_cast<uint32_t>(word & 0xffffffffu), p);
    word = chunksz >= 8 ? 0 : word >> (8 * chunksz);
  }
  return status;
}

namespace {

constexpr size_t kMaxExpression = 4096;

// Exact names are tried over the whole list first, so a section really called "x.end" wins over
// the computed end of "x".
bool resolve_section(const char* name, obk_handle* output, uint32_t* result) {
  for (obk_section* s = output->sections; s != nullptr; s = s->next)
    if (std::strcmp(s->name, name) == 0) {
      *result = s->vma;
      return true;
    }
  const size_t length = std::strlen(name);
  for (obk_section* s = output->sections; s != nullptr; s = s->next) {
    const size_t n = std::strlen(s->name);
    if (n > length || std::strncmp(s->name, name, n) != 0) continue;
    // For ".text.end" with .text at 0x1000, size 0x200 and one octet per unit, the result is
    // 0x1200. Sizes count octets but addresses count units, hence the division.
    if (std::strncmp(name + n, ".end", 4) == 0) {
      *result = s->vma + s->size / obk_arch_octets_per_unit(output);
      return true;
    }
  }
  return false;
}

bool resolve_symbol(const char* name, obk_handle* input, elf_final_link_state* flinfo,
                    uint32_t* result, elf_raw_symbol* isymbuf, uint32_t locsymcount) {
  const elf_section_header* symtab_hdr = &elf_tdata(input)->symtab_hdr;
  // Locals come before globals, so a local hides a global of the same name. The index i serves
  // both the symbol buffer and flinfo->sections, which must run in parallel.
  for (uint32_t i = 0; i < locsymcount; ++i) {
    const elf_raw_symbol* sym = &isymbuf[i];
    if (elf_st_bind(sym->st_info) != STB_LOCAL) continue;
    const char* candidate =
        obk_elf_string_from_section(input, symtab_hdr->sh_link, sym->st_name);
    if (candidate == nullptr || std::strcmp(candidate, name) != 0) continue;
    obk_section* sec = flinfo->sections != nullptr ? flinfo->sections[i] : nullptr;
    // A matching local without an output place ends the search; a global of that name is not tried
    // instead.
    if (sec == nullptr || sec->output_section == nullptr) return false;
    *result = _obk_elf_rel_local_sym_value(input, sym, &sec, 0);
    *result += sec->output_offset + sec->output_section->vma;
    return true;
  }
  obk_link_hash_entry* h = obk_link_hash_lookup(flinfo->info->hash, name, false, false, true);
  if (h == nullptr ||
      (h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak))
    return false;
  obk_section* sec = h->u.def.section;
  if (sec->output_section == nullptr) return false;
  *result = h->u.def.value + sec->output_section->vma + sec->output_offset;
  return true;
}

struct operator_row {
  const char* text;
  // Decides whether the evaluator reads a separator and a second operand.
  bool unary;
};
// In the order they are tried: longer operators before their prefixes.
constexpr operator_row kOperators[] = {
    {"0-", true}, {"<<", false}, {">>", false}, {"==", false}, {"!=", false}, {"<=", false},
    {">=", false}, {"&&", false}, {"||", false}, {"~", true},  {"!", true},   {"*", false},
    {"/", false},  {"%", false},  {"^", false},  {"|", false},  {"&", false},  {"+", false},
    {"-", false},  {"<", false},  {">", false},
};

// Works in unsigned arithmetic, so results wrap modulo 2^32. Signedness matters only for right
// shift, division, remainder and ordering. The caller must have refused a zero divisor.
uint32_t apply_operator(const char* op, uint32_t a, uint32_t b, bool is_signed) {
  const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
  const std::string_view o = op;
  if (o == "0-") return 0u - a;
  if (o == "~") return ~a;
  if (o == "!") return a == 0 ? 1 : 0;
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such counts get their result
  // spelled out.
  if (o == "<<") return b >= 32 ? 0 : a << b;
  if (o == ">>") {
    if (is_signed) return static_cast<uint32_t>(b >= 32 ? (sa < 0 ? -1 : 0) : sa >> b);
    return b >= 32 ? 0 : a >> b;
  }
  if (o == "==") return a == b;
  if (o == "!=") return a != b;
  if (o == "<=") return is_signed ? sa <= sb : a <= b;
  if (o == ">=") return is_signed ? sa >= sb : a >= b;
  // Both operands were evaluated already: a bad right operand fails the expression even when the
  // left one settles the answer.
  if (o == "&&") return a != 0 && b != 0;
  if (o == "||") return a != 0 || b != 0;
  if (o == "*") return a * b;
  if (o == "/") {
    // Dividing the smallest int32_t by -1 would overflow; negating in unsigned arithmetic gives
    // 0x80000000 instead.
    if (is_signed) return sb == -1 ? 0u - a : static_cast<uint32_t>(sa / sb);
    return a / b;
  }
  if (o == "%") {
    if (is_signed) return sb == -1 ? 0 : static_cast<uint32_t>(sa % sb);
    return a % b;
  }
  if (o == "^") return a ^ b;
  if (o == "|") return a | b;
  if (o == "&") return a & b;
  if (o == "+") return a + b;
  if (o == "-") return a - b;
  if (o == "<") return is_signed ? sa < sb : a < b;
  return is_signed ? sa > sb : a > b;  // ">"
}

}  // namespace

// On success *text points past the expression read, and trailing text is left for the caller to
// judge. For "+:s3:foo:#10" with foo at 0x2000, the operands are 0x2000 and 0x10 and the result is
// 0x2010.
bool _obk_elf_eval_complex_symbol(uint32_t* result, const char** text, obk_handle* input,
                                  elf_final_link_state* flinfo, uint32_t dot,
                                  elf_raw_symbol* locsyms, uint32_t locsymcount, bool is_signed) {
  const char* sym = *text;
  const size_t len = std::strlen(sym);
  // Applies to the remaining text at every level, so a missing operand fails here. As each
  // operator consumes a character, the limit also bounds the recursion depth.
  if (len < 1 || len > kMaxExpression) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  const char* end = sym + len;
  switch (*sym) {
    case '.':
      *result = dot;
      *text = sym + 1;
      return true;
    case '#': {
      ++sym;
      uint32_t v = 0;
      while (std::isxdigit(static_cast<unsigned char>(*sym))) {
        const char c = *sym++;
        // "#1a" goes from 1 to 1 * 16 + 10 = 26; beyond eight digits only the low 32 bits remain.
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
      }
      *result = v;
      *text = sym;
      return true;
    }
    case 'S':
    case 's': {
      // The letter's case sets only which lookup goes first; the other is the fallback.
      const bool section_first = *sym == 'S';
      ++sym;
      size_t symlen = 0;
      bool digits = false;
      while (std::isdigit(static_cast<unsigned char>(*sym))) {
        digits = true;
        symlen = symlen * 10 + static_cast<size_t>(*sym++ - '0');
        // Stops before the length can overflow; the test below then rejects it.
        if (symlen > kMaxExpression) break;
      }
      // The length, the ':' after it and that many characters must be there.
      if (!digits || symlen + 1 > kMaxExpression || sym >= end ||
          static_cast<size_t>(end - (sym + 1)) < symlen) {
        obk_set_error(OBK_ERR_INVALID_OP);
        return false;
      }
      ++sym;
      // The length prefix lets a name contain operator characters or colons. The copy supplies the
      // terminator that the lookups' strcmp needs.
      const std::string name(sym, symlen);
      *text = sym + symlen;
      bool found;
      if (section_first)
        found = resolve_section(name.c_str(), flinfo->output, result) ||
                resolve_symbol(name.c_str(), input, flinfo, result, locsyms, locsymcount);
      else
        found = resolve_symbol(name.c_str(), input, flinfo, result, locsyms, locsymcount) ||
                resolve_section(name.c_str(), flinfo->output, result);
      if (!found) {
        _obk_error_report("undefined %s reference in complex symbol: %s",
                          section_first ? "section" : "symbol", name.c_str());
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      return true;
    }
    default:
      break;
  }
  for (const operator_row& row : kOperators) {
    const size_t n = std::strlen(row.text);
    if (std::strncmp(sym, row.text, n) != 0) continue;
    sym += n;
    if (*sym == ':') ++sym;
    *text = sym;
    uint32_t a = 0, b = 0;
    if (!_obk_elf_eval_complex_symbol(&a, text, input, flinfo, dot, locsyms, locsymcount,
                                      is_signed))
      return false;
    if (!row.unary) {
      // One separator character stands between the operands.
      if (**text == '\0') {
        obk_set_error(OBK_ERR_INVALID_OP);
        return false;
      }
      ++*text;
      if (!_obk_elf_eval_complex_symbol(&b, text, input, flinfo, dot, locsyms, locsymcount,
                                        is_signed))
        return false;
      // The first character is enough, as no other operator in the table starts with either.
      if ((row.text[0] == '/' || row.text[0] == '%') && b == 0) {
        _obk_error_report("division by zero in complex symbol");
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
    }
    *result = apply_operator(row.text, a, b, is_signed);
    return true;
  }
  _obk_error_report("unknown operator '%c' in complex symbol", *sym);
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
