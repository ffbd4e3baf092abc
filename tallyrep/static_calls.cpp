// Calls found in the machine code (-c): for every symbol the text bytes
// of its range are scanned with a decoder for the executable's
// architecture, and every recognised call to the entry of another symbol
// becomes an arc with count 0 (a call the profile may never have seen).
// Indirect calls, where a decoder recognises them, lead to a record that
// stands for every possible target.
//
// Every read is bounded by the text bytes: a scan never starts outside
// them, and an instruction whose bytes do not all lie inside them is not
// taken for a call.
#include <cstdio>
#include <cstring>

#include "obk/obk.h"
#include "support/output_check.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

namespace {

// Architecture numbers of the library that have a finder.
constexpr int kArchVax = 3;
constexpr int kArchSparc = 5;
constexpr int kArchMips = 7;
constexpr int kArchI386 = 8;
constexpr int kArchAlpha = 32;
constexpr int kArchAarch64 = 83;

// The indirect-call targets, made on first use.
sym_record alpha_indirect, vax_indirect, mips_indirect;
bool alpha_indirect_made = false, vax_indirect_made = false, mips_indirect_made = false;

sym_record* make_indirect(sym_record* rec, bool* made, const char* name) {
  if (!*made) {
    sym_record_init(rec);
    rec->prop_fract = 1.0;
    rec->cycle_head = rec;
    rec->name = name;
    *made = true;
  }
  return rec;
}

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

const char* name_of(const sym_record* sym) { return sym->name != nullptr ? sym->name : ""; }

// The text bytes as a range of addresses.
uint64_t text_low() { return core.text->vma; }
uint64_t text_high() { return uint64_t{core.text->vma} + core.text->size; }

// The bytes of [address, address + count), or null unless all of them are
// text bytes.
const uint8_t* text_at(uint64_t address, uint64_t count) {
  if (core.text_space == nullptr || core.text == nullptr) return nullptr;
  if (address < text_low() || address + count > text_high()) return nullptr;
  return core.text_space + (address - text_low());
}

uint32_t get_32(const uint8_t* p) {
  if (core.big_endian)
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t get_16(const uint8_t* p) {
  if (core.big_endian) return uint32_t{p[0]} << 8 | p[1];
  return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

// The part of [low, high) that lies inside the text bytes; empty (high
// not above low) when none does.
void clamp_to_text(uint64_t* low, uint64_t* high) {
  if (core.text == nullptr) {
    *high = *low;
    return;
  }
  if (*low < text_low()) *low = text_low();
  if (*high > text_high()) *high = text_high();
}

// The symbol whose entry is the destination, or null.
sym_record* entry_at(uint32_t destination) {
  if (!hist_check_address(destination)) return nullptr;
  sym_record* child = sym_lookup(&symbol_table, destination);
  return child != nullptr && child->address == destination ? child : nullptr;
}

void trace_range(const char* label, const sym_record* parent, uint32_t low, uint32_t high) {
  if (debugging(DEBUG_CALL))
    std::printf("[%s] %s: 0x%lx to 0x%lx\n", label, name_of(parent), ul(low), ul(high));
}

void trace_botch() {
  if (debugging(DEBUG_CALL)) std::printf("\tbut it's a botch\n");
}

// How a finder traces the symbol of a direct call: as its destination
// once it is a hit, or as the symbol found before the entry is checked.
enum direct_call_trace { kDestPcTrace, kNameAddressTrace };

// A direct call: an arc to the symbol whose entry is the destination (or
// lies `entry_before` bytes before it), else a miss.
void direct_call(sym_record* parent, uint32_t destination, direct_call_trace style,
                 uint32_t entry_before = 0) {
  sym_record* child =
      hist_check_address(destination) ? sym_lookup(&symbol_table, destination) : nullptr;
  if (child != nullptr && style == kNameAddressTrace && debugging(DEBUG_CALL))
    std::printf(" 0x%lx\t; name=%s, addr=0x%lx", ul(destination), name_of(child),
                ul(child->address));
  if (child != nullptr && (child->address == destination ||
                           (entry_before != 0 && child->address == destination - entry_before))) {
    if (debugging(DEBUG_CALL)) {
      if (style == kDestPcTrace)
        std::printf("\tdest_pc=0x%lx, (name=%s, addr=0x%lx)\n", ul(destination), name_of(child),
                    ul(child->address));
      else
        std::printf("\n");
    }
    arc_add(parent, child, 0);
    return;
  }
  trace_botch();
}

// Calls on_word(address, word) for every 4-byte word of [low, high) that
// lies wholly in the text bytes, from low (rounded up to a multiple of 4
// when aligned).
template <class Fn>
void scan_words(uint32_t low, uint32_t high, bool aligned, Fn on_word) {
  uint64_t pc = aligned ? (uint64_t{low} + 3) & ~uint64_t{3} : low, end = high;
  clamp_to_text(&pc, &end);
  for (; pc < end; pc += 4)
    if (const uint8_t* p = text_at(pc, 4)) on_word(pc, get_32(p));
}

// A signed value of the low `bits` bits of a word.
int64_t low_bits_signed(uint32_t word, int bits) {
  const uint32_t mask = (bits >= 32) ? 0xffffffffu : ((1u << bits) - 1);
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int64_t>(word & mask) - ((word & sign) ? static_cast<int64_t>(mask) + 1 : 0);
}

// Destination of a PC-relative VAX operand: the displacement counts from
// the address right behind it, as the processor's PC does when the operand
// has been read.  Any other mode has no destination; its own address is
// taken then.
uint64_t vax_reladdr(int mode, uint64_t operand_address, const uint8_t* operand) {
  const uint64_t after_mode = operand_address + 1;
  switch (mode) {
    case VAX_BYTE_RELATIVE:
      return after_mode + 1 + static_cast<int8_t>(operand[1]);
    case VAX_WORD_RELATIVE:
      return after_mode + 2 + static_cast<int16_t>(get_16(operand + 1));
    case VAX_LONG_RELATIVE:
      return after_mode + 4 + static_cast<int32_t>(get_32(operand + 1));
    default:
      flush_output(stdout);
      std::fprintf(stderr, "[reladdr] not relative address\n");
      return operand_address;
  }
}

}  // namespace

sym_record* indirect_child(int arch) {
  switch (arch) {
    case kArchAlpha: return alpha_indirect_made ? &alpha_indirect : nullptr;
    case kArchVax: return vax_indirect_made ? &vax_indirect : nullptr;
    case kArchMips: return mips_indirect_made ? &mips_indirect : nullptr;
    default: return nullptr;
  }
}

void reset_static_call_state() {
  alpha_indirect_made = vax_indirect_made = mips_indirect_made = false;
  alpha_indirect = vax_indirect = mips_indirect = sym_record{};
}

void find_call(sym_record* parent, uint32_t low, uint32_t high) {
  if (core.text_space == nullptr) return;
  hist_clip_address_range(&low, &high);
  switch (core.arch) {
    case kArchVax: vax_find_call(parent, low, high); break;
    case kArchSparc: sparc_find_call(parent, low, high); break;
    case kArchMips: mips_find_call(parent, low, high); break;
    case kArchI386: i386_find_call(parent, low, high); break;
    case kArchAlpha: alpha_find_call(parent, low, high); break;
    case kArchAarch64: aarch64_find_call(parent, low, high); break;
    default:
      warning("%s: -c not supported on architecture %s\n", settings.whoami,
              core.arch_name != nullptr ? core.arch_name : "unknown");
      settings.static_call_graph = false;
      break;
  }
}

// i386: a call with a 32-bit displacement (e8) at any byte, operand bytes
// not skipped.
void i386_find_call(sym_record* parent, uint32_t low, uint32_t high) {
  trace_range("findcall", parent, low, high);
  uint64_t pc = low, end = high;
  clamp_to_text(&pc, &end);
  for (; pc < end; ++pc) {
    const uint8_t* insn = text_at(pc, 1);
    if (insn == nullptr || insn[0] != 0xe8) continue;
    if (debugging(DEBUG_CALL)) std::printf("[findcall]\t0x%lx:call", ul(pc));
    const uint8_t* operand = text_at(pc + 1, 4);
    if (operand != nullptr) {
      const uint32_t destination = static_cast<uint32_t>(
          pc + 5 + static_cast<int64_t>(static_cast<int32_t>(get_32(operand))));
      if (sym_record* child = entry_at(destination)) {
        if (debugging(DEBUG_CALL))
          std::printf("\tdestpc 0x%lx (%s)\n", ul(destination), name_of(child));
        arc_add(parent, child, 0);
        continue;
      }
    }
    trace_botch();
  }
}

// Alpha: bsr (direct) and jsr (indirect) in aligned words.
void alpha_find_call(sym_record* parent, uint32_t low, uint32_t high) {
  trace_range("find_call", parent, low, high);
  scan_words(low, high, true, [&](uint64_t pc, uint32_t word) {
    if ((word & 0xfc000000u) == 0x68000000u && (word & 0x4000u) != 0) {
      if (debugging(DEBUG_CALL))
        std::printf("[find_call] 0x%lx: jsr%s <indirect_child>\n", ul(pc),
                    (word & 0xc000u) == 0xc000u ? "_coroutine" : "");
      arc_add(parent, make_indirect(&alpha_indirect, &alpha_indirect_made, "<indirect child>"),
              0);
    } else if ((word & 0xfc000000u) == 0xd0000000u) {
      if (debugging(DEBUG_CALL)) std::printf("[find_call] 0x%lx: bsr", ul(pc));
      // The entry may lie 8 bytes before the destination, the prologue
      // that loads the global pointer being skipped by local calls.
      direct_call(parent, static_cast<uint32_t>(pc + 4 + low_bits_signed(word, 21)),
                  kNameAddressTrace, 8);
    }
  });
}

// VAX: calls with an argument count in literal or immediate mode, and a
// destination operand that is relative (direct) or deferred (indirect).
void vax_find_call(sym_record* parent, uint32_t low, uint32_t high) {
  trace_range("findcall", parent, low, high);
  uint64_t pc = low, end = high;
  clamp_to_text(&pc, &end);
  while (pc < end) {
    const uint8_t* insn = text_at(pc, 1);
    if (insn == nullptr || insn[0] != 0xfb) {
      ++pc;
      continue;
    }
    if (debugging(DEBUG_CALL)) std::printf("[findcall]\t0x%lx:calls", ul(pc));
    const uint64_t available = text_high() - (pc + 1);
    const uint8_t* first = text_at(pc + 1, 1);
    const int first_mode = first != nullptr ? vax_operand_kind(first[0]) : -1;
    const size_t first_length =
        first != nullptr && (first_mode == VAX_LITERAL || first_mode == VAX_IMMEDIATE)
            ? vax_operand_size(first, available)
            : 0;
    const uint64_t second_address = pc + 1 + first_length;
    const uint8_t* second = first_length != 0 ? text_at(second_address, 1) : nullptr;
    if (second == nullptr) {
      trace_botch();
      ++pc;
      continue;
    }
    const size_t second_length = vax_operand_size(second, text_high() - second_address);
    const int second_mode = vax_operand_kind(second[0]);
    if (debugging(DEBUG_CALL)) {
      std::printf("\tfirst operand is %s", vax_operand_kind_name(first_mode));
      std::printf("\tsecond operand is %s\n", vax_operand_kind_name(second_mode));
    }
    bool taken = false;
    switch (second_mode) {
      case VAX_REGISTER_DEFERRED:
      case VAX_BYTE_DISPLACEMENT_DEFERRED:
      case VAX_WORD_DISPLACEMENT_DEFERRED:
      case VAX_LONG_DISPLACEMENT_DEFERRED:
      case VAX_BYTE_RELATIVE_DEFERRED:
      case VAX_WORD_RELATIVE_DEFERRED:
      case VAX_LONG_RELATIVE_DEFERRED:
        if (second_length != 0) {
          arc_add(parent, make_indirect(&vax_indirect, &vax_indirect_made, nullptr), 0);
          taken = true;
        }
        break;
      case VAX_BYTE_RELATIVE:
      case VAX_WORD_RELATIVE:
      case VAX_LONG_RELATIVE: {
        if (second_length == 0) break;
        const uint32_t destination =
            static_cast<uint32_t>(vax_reladdr(second_mode, second_address, second));
        if (!hist_check_address(destination)) break;
        sym_record* child = sym_lookup(&symbol_table, destination);
        if (child == nullptr) break;
        if (debugging(DEBUG_CALL)) {
          std::printf("[findcall]\tdestpc 0x%lx", ul(destination));
          std::printf(" child->name %s", name_of(child));
          std::printf(" child->addr 0x%lx\n", ul(child->address));
        }
        if (child->address == destination) {
          arc_add(parent, child, 0);
          taken = true;
        }
        break;
      }
      default:
        break;
    }
    if (taken) {
      pc += 1 + first_length + second_length;
    } else {
      trace_botch();
      ++pc;
    }
  }
}

// SPARC: any aligned word with one of its two top bits set is taken for a
// call; the low 30 bits are the displacement.
void sparc_find_call(sym_record* parent, uint32_t low, uint32_t high) {
  trace_range("find_call", parent, low, high);
  scan_words(low, high, true, [&](uint64_t pc, uint32_t word) {
    if ((word & 0xc0000000u) == 0) return;
    if (debugging(DEBUG_CALL)) std::printf("[find_call] 0x%lx: callf", ul(pc));
    direct_call(parent, static_cast<uint32_t>(pc + low_bits_signed(word, 30)), kDestPcTrace);
  });
}

// MIPS: jal (direct, within the 256 MB region of the call) and jalr
// (indirect).
void mips_find_call(sym_record* parent, uint32_t low, uint32_t high) {
  trace_range("find_call", parent, low, high);
  scan_words(low, high, false, [&](uint64_t pc, uint32_t word) {
    if ((word & 0xfc000000u) == 0x0c000000u) {
      if (debugging(DEBUG_CALL)) std::printf("[find_call] 0x%lx: jal", ul(pc));
      direct_call(parent,
                  ((word * 4u) & 0x0ffffffcu) | (static_cast<uint32_t>(pc) & 0xf0000000u),
                  kNameAddressTrace);
    } else if ((word & 0xfc00f83fu) == 0x0000f809u) {
      if (debugging(DEBUG_CALL)) std::printf("[find_call] 0x%lx: jalr\n", ul(pc));
      arc_add(parent, make_indirect(&mips_indirect, &mips_indirect_made, "<indirect child>"), 0);
    }
  });
}

// AArch64: b and bl, with a displacement of 26 bits in words.
void aarch64_find_call(sym_record* parent, uint32_t low, uint32_t high) {
  trace_range("find_call", parent, low, high);
  scan_words(low, high, false, [&](uint64_t pc, uint32_t word) {
    if ((word & 0x7c000000u) != 0x14000000u) return;
    if (debugging(DEBUG_CALL)) std::printf("[find_call] 0x%lx: bl", ul(pc));
    direct_call(parent, static_cast<uint32_t>(pc + low_bits_signed(word, 26) * 4), kDestPcTrace);
  });
}

// ---- VAX operand specifiers ---------------------------------------------------

int vax_operand_kind(uint8_t specifier) {
  if (specifier < 64) return VAX_LITERAL;
  const bool pc_form = (specifier & 0x0f) == 0x0f;
  switch (specifier >> 4) {
    case 4: return VAX_INDEXED;
    case 5: return VAX_REGISTER;
    case 6: return VAX_REGISTER_DEFERRED;
    case 7: return VAX_AUTODECREMENT;
    case 8: return pc_form ? VAX_IMMEDIATE : VAX_AUTOINCREMENT;
    case 9: return pc_form ? VAX_ABSOLUTE : VAX_AUTOINCREMENT_DEFERRED;
    case 10: return pc_form ? VAX_BYTE_RELATIVE : VAX_BYTE_DISPLACEMENT;
    case 11: return pc_form ? VAX_BYTE_RELATIVE_DEFERRED : VAX_BYTE_DISPLACEMENT_DEFERRED;
    case 12: return pc_form ? VAX_WORD_RELATIVE : VAX_WORD_DISPLACEMENT;
    case 13: return pc_form ? VAX_WORD_RELATIVE_DEFERRED : VAX_WORD_DISPLACEMENT_DEFERRED;
    case 14: return pc_form ? VAX_LONG_RELATIVE : VAX_LONG_DISPLACEMENT;
    default: return pc_form ? VAX_LONG_RELATIVE_DEFERRED : VAX_LONG_DISPLACEMENT_DEFERRED;
  }
}

const char* vax_operand_kind_name(int mode) {
  static const char* const names[] = {
      "literal",
      "indexed",
      "register",
      "register deferred",
      "autodecrement",
      "autoincrement",
      "autoincrement deferred",
      "byte displacement",
      "byte displacement deferred",
      "word displacement",
      "word displacement deferred",
      "long displacement",
      "long displacement deferred",
      "immediate",
      "absolute",
      "byte relative",
      "byte relative deferred",
      "word relative",
      "word relative deferred",
      "long relative",
      "long relative deferred",
  };
  return mode >= 0 && mode < static_cast<int>(sizeof names / sizeof names[0]) ? names[mode] : "";
}

size_t vax_operand_size(const uint8_t* operand, size_t available) {
  size_t prefix = 0;
  // Each index specifier stands before the base operand it indexes.
  while (prefix < available && vax_operand_kind(operand[prefix]) == VAX_INDEXED) ++prefix;
  if (prefix >= available) return 0;
  size_t length;
  switch (vax_operand_kind(operand[prefix])) {
    case VAX_BYTE_DISPLACEMENT:
    case VAX_BYTE_DISPLACEMENT_DEFERRED:
    case VAX_BYTE_RELATIVE:
    case VAX_BYTE_RELATIVE_DEFERRED:
      length = 2;
      break;
    case VAX_WORD_DISPLACEMENT:
    case VAX_WORD_DISPLACEMENT_DEFERRED:
    case VAX_WORD_RELATIVE:
    case VAX_WORD_RELATIVE_DEFERRED:
      length = 3;
      break;
    case VAX_LONG_DISPLACEMENT:
    case VAX_LONG_DISPLACEMENT_DEFERRED:
    case VAX_LONG_RELATIVE:
    case VAX_LONG_RELATIVE_DEFERRED:
    case VAX_IMMEDIATE:
    case VAX_ABSOLUTE:
      length = 5;
      break;
    default:
      length = 1;
      break;
  }
  return prefix + length <= available ? prefix + length : 0;
}

}  // namespace tallyrep
