// Architecture entries: the default "unknown" entry and the i386 chain,
// lookups by number and by name, compatibility and gap filling.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "obk/obk.h"

// Stands outside the list that starts at i386_chain, so neither obk_lookup_arch nor obk_scan_arch
// returns it; a handle gets it when obk_default_set_arch_and_mach finds no match.
const obk_arch_info obk_default_arch_info = {
    32, 32, 8, obk_arch_unknown, 0, "unknown", "unknown", 2, true,
    obk_default_arch_compatible, obk_default_arch_scan, obk_default_arch_fill, nullptr};

namespace {

// One argument fills both widths, so the x64-32 entries also report 64 address bits.
#define I386_ENTRY(word, mach, arch_name, printable, dflt, fill, next)                        \
  {word, word, 8, obk_arch_i386, mach, arch_name, printable, 3, dflt, i386_arch_compatible, \
   obk_default_arch_scan, fill, next}

// Order matters, because searches take the first match: machine 0 of i386 finds machine 4,
// although three entries are marked default. Machine numbers add up from bits, as in 5 = 4 + 1 and
// 132 = 128 + 4. A new entry is found only if the one before it links to it.
const obk_arch_info i386_chain[10] = {
    I386_ENTRY(32, 4, "i386", "i386", true, i386_fill_short, &i386_chain[1]),
    I386_ENTRY(64, 8, "i386", "i386:x86-64", false, i386_fill_long, &i386_chain[2]),
    I386_ENTRY(64, 16, "i386", "i386:x64-32", false, i386_fill_long, &i386_chain[3]),
    I386_ENTRY(32, 2, "i8086", "i8086", false, i386_fill_short, &i386_chain[4]),
    I386_ENTRY(32, 5, "i386:intel", "i386:intel", true, i386_fill_short, &i386_chain[5]),
    I386_ENTRY(64, 9, "i386:intel", "i386:x86-64:intel", false, i386_fill_long, &i386_chain[6]),
    I386_ENTRY(64, 17, "i386:intel", "i386:x64-32:intel", false, i386_fill_long, &i386_chain[7]),
    I386_ENTRY(32, 132, "i386", "i386:nacl", true, i386_fill_nacl, &i386_chain[8]),
    I386_ENTRY(64, 136, "i386", "i386:x86-64:nacl", false, i386_fill_nacl, &i386_chain[9]),
    I386_ENTRY(64, 144, "i386", "i386:x64-32:nacl", false, i386_fill_nacl, nullptr),
};

// Machine 0 asks for the default of an architecture; any other number must match exactly.
bool matches(const obk_arch_info* e, obk_architecture arch, uint32_t mach) {
  return e->arch == arch && (e->mach == mach || (mach == 0 && e->the_default));
}

// Numeric names of other architectures that the scan rule understands.
struct numeric_name {
  unsigned long number;
  int arch;
  uint32_t mach;
};
// Several numbers may share a machine: 5206 and 5307 both stand for architecture 2, machine 12.
constexpr numeric_name numeric_names[] = {
    {3000, 7, 3000}, {4000, 7, 4000}, {5200, 2, 10},  {5206, 2, 12},   {5282, 2, 16},
    {5307, 2, 12},   {5407, 2, 18},   {6000, 20, 6000}, {7410, 31, 45}, {7708, 31, 48},
    {7729, 31, 61},  {7750, 31, 64},  {68000, 2, 1},  {68010, 2, 3},   {68020, 2, 4},
    {68030, 2, 5},   {68040, 2, 6},   {68060, 2, 7},  {68332, 2, 8},
};

// Returns a new buffer that the caller owns, or null when memory runs out. longest must lie
// between 1 and 10, the rows of the pattern table. For code, 23 bytes with longest 10 become
// instructions of 10, 10 and 3 bytes.
void* fill_x86(uint32_t count, bool code, uint32_t longest) {
  // Row i is one no-op instruction of i + 1 bytes, hence the "- 1" in both lookups.
  static const uint8_t patterns[10][10] = {
      {0x90},
      {0x66, 0x90},
      {0x0f, 0x1f, 0x00},
      {0x0f, 0x1f, 0x40, 0x00},
      {0x0f, 0x1f, 0x44, 0x00, 0x00},
      {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
      {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
      {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  auto* buffer = static_cast<uint8_t*>(obk_checked_malloc(count));
  if (buffer == nullptr) return nullptr;
  if (!code) {
    std::memset(buffer, 0, count);
    return buffer;
  }
  uint32_t at = 0;
  // at never passes count, so the unsigned difference cannot wrap.
  while (count - at >= longest) {
    std::memcpy(buffer + at, patterns[longest - 1], longest);
    at += longest;
  }
  // The remainder is shorter than longest and gets a single instruction; the test keeps a
  // remainder of 0 from indexing before the table.
  if (at < count) std::memcpy(buffer + at, patterns[count - at - 1], count - at);
  return buffer;
}

}  // namespace

const obk_arch_info* const obk_arch_list = &i386_chain[0];

const char* obk_handle_arch_printable_name(const obk_handle* h) {
  return h->arch_info->printable_name;
}
obk_architecture obk_handle_arch(const obk_handle* h) { return h->arch_info->arch; }
uint32_t obk_handle_mach(const obk_handle* h) { return h->arch_info->mach; }
uint32_t obk_arch_bits_per_byte(const obk_handle* h) {
  return static_cast<uint32_t>(h->arch_info->bits_per_byte);
}
uint32_t obk_address_bits(const obk_handle* h) {
  return static_cast<uint32_t>(h->arch_info->bits_per_address);
}
const obk_arch_info* obk_arch_entry(const obk_handle* h) { return h->arch_info; }
// The pointer is stored as it is and the accessors above read through it untested, so it must not
// be null and must outlive the handle.
void obk_set_handle_arch_entry(obk_handle* h, const obk_arch_info* entry) { h->arch_info = entry; }
// Goes through the lookup again, so a handle with the unknown entry gets the fallback of 1.
uint32_t obk_arch_octets_per_unit(const obk_handle* h) {
  return obk_arch_mach_octets_per_unit(h->arch_info->arch, h->arch_info->mach);
}

const obk_arch_info* obk_lookup_arch(obk_architecture arch, uint32_t mach) {
  for (const obk_arch_info* e = obk_arch_list; e != nullptr; e = e->next)
    if (matches(e, arch, mach)) return e;
  return nullptr;
}

// A failed call does not leave the former entry in place: the handle falls back to the unknown
// one.
bool obk_default_set_arch_and_mach(obk_handle* handle, obk_architecture arch, uint32_t mach) {
  const obk_arch_info* e = obk_lookup_arch(arch, mach);
  if (e != nullptr) {
    handle->arch_info = e;
    return true;
  }
  handle->arch_info = &obk_default_arch_info;
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

// Gives a printable text even for an unlisted pair, so callers need no null test.
const char* obk_arch_mach_printable_name(obk_architecture arch, uint32_t mach) {
  const obk_arch_info* e = obk_lookup_arch(arch, mach);
  return e != nullptr ? e->printable_name : "UNKNOWN!";
}

uint32_t obk_arch_mach_octets_per_unit(obk_architecture arch, uint32_t mach) {
  const obk_arch_info* e = obk_lookup_arch(arch, mach);
  return e != nullptr ? static_cast<uint32_t>(e->bits_per_byte / 8) : 1;
}

// The first entry whose own scan accepts the string wins. "i386:intel" is refused by the four
// entries before it and taken by the fifth through its architecture name.
const obk_arch_info* obk_scan_arch(const char* string) {
  for (const obk_arch_info* e = obk_arch_list; e != nullptr; e = e->next)
    if (e->scan(e, string)) return e;
  return nullptr;
}

// The first walk counts, the second fills, and a null pointer ends the array. The caller owns the
// array but not the strings, which belong to the entries.
const char** obk_arch_names() {
  uint32_t n = 0;
  for (const obk_arch_info* e = obk_arch_list; e != nullptr; e = e->next) ++n;
  auto** names = static_cast<const char**>(obk_checked_malloc_array(n + 1, sizeof(char*)));
  if (names == nullptr) return nullptr;
  uint32_t i = 0;
  for (const obk_arch_info* e = obk_arch_list; e != nullptr; e = e->next) names[i++] = e->printable_name;
  names[i] = nullptr;
  return names;
}

// The higher machine number wins and a tie gives a: i386 (4) with i8086 (2), both 32 bits wide,
// gives the i386 entry.
const obk_arch_info* obk_default_arch_compatible(const obk_arch_info* a, const obk_arch_info* b) {
  if (a->arch != b->arch || a->bits_per_word != b->bits_per_word) return nullptr;
  return a->mach >= b->mach ? a : b;
}

const obk_arch_info* i386_arch_compatible(const obk_arch_info* a, const obk_arch_info* b) {
  const obk_arch_info* r = obk_default_arch_compatible(a, b);
  // The x86-64 and x64-32 entries share a word size and would pass the default rule, so a pair in
  // which just one side has the x64-32 bit is refused here.
  if (r != nullptr && ((a->mach & obk_mach_x64_32) != 0) != ((b->mach & obk_mach_x64_32) != 0))
    return nullptr;
  return r;
}

const obk_arch_info* obk_compatible_arch_of_handles(const obk_handle* a, const obk_handle* b,
                                                    bool accept_unknowns) {
  // With both sides known, the rule of a's entry decides.
  if (a->arch_info->arch != obk_arch_unknown && b->arch_info->arch != obk_arch_unknown)
    return a->arch_info->compatible(a->arch_info, b->arch_info);
  // When both are unknown, a counts as the unknown side and b as the known one, so the result, if
  // there is one, is b's unknown entry.
  const obk_handle* unknown = a->arch_info->arch == obk_arch_unknown ? a : b;
  const obk_handle* known = unknown == a ? b : a;
  // Plugin files and raw binary data carry no architecture of their own, so they go with anything.
  if (accept_unknowns || (unknown->file_flags & OBK_FILE_PLUGIN) != 0 ||
      (unknown->target != nullptr && std::strcmp(unknown->target->name, "binary") == 0))
    return known->arch_info;
  return nullptr;
}

bool obk_default_arch_scan(const obk_arch_info* entry, const char* string) {
  // 1 and 2: the architecture name of a default entry, or the printable name.
  if (strcasecmp(string, entry->arch_name) == 0 && entry->the_default) return true;
  if (strcasecmp(string, entry->printable_name) == 0) return true;
  const char* colon = std::strchr(entry->printable_name, ':');
  if (colon == nullptr) {
    // 3: "arch" or "arch:" followed by the printable name.
    size_t n = std::strlen(entry->arch_name);
    // Accepts "i8086:i8086" as well as "i8086i8086" for the i8086 entry.
    if (strncasecmp(string, entry->arch_name, n) == 0) {
      const char* rest = string + n;
      if (*rest == ':') ++rest;
      if (strcasecmp(rest, entry->printable_name) == 0) return true;
    }
  } else {
    // 4: the printable name with its colon left out.
    size_t k = static_cast<size_t>(colon - entry->printable_name);
    // Accepts "i386x86-64" for "i386:x86-64"; only the first colon may be left out.
    if (strncasecmp(string, entry->printable_name, k) == 0 &&
        strcasecmp(string + k, colon + 1) == 0)
      return true;
  }
  // 5: the architecture name followed by a number.
  const char* s = string;
  const char* a = entry->arch_name;
  // Unlike the rules above, this comparison heeds case. It skips whatever the two have in common,
  // so "i38" is used up here and selects a default entry, while "68020" skips nothing and is read
  // as a number.
  while (*s != '\0' && *s == *a) {
    ++s;
    ++a;
  }
  if (*s == ':') ++s;
  if (*s == '\0') return entry->the_default;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  unsigned long number = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    number = number * 10 + static_cast<unsigned long>(*s - '0');
    // Checked after each digit, so the next multiplication by ten still fits a 32-bit unsigned
    // long.
    if (number > 100000000ul) return false;
    ++s;
  }
  for (const numeric_name& n : numeric_names)
    if (n.number == number) return entry->arch == n.arch && entry->mach == n.mach;
  return false;
}

void* obk_default_arch_fill(uint32_t count, bool, bool) {
  void* p = obk_checked_malloc(count);
  if (p != nullptr) std::memset(p, 0, count);
  return p;
}

// Keeps to the forms 90 and 66 90, which do without the longer 0f 1f opcode that old processors
// lack.
void* i386_fill_short(uint32_t count, bool, bool code) { return fill_x86(count, code, 2); }
void* i386_fill_long(uint32_t count, bool, bool code) { return fill_x86(count, code, 10); }
// Uses one-byte no-ops only, so no padding instruction can straddle a boundary.
void* i386_fill_nacl(uint32_t count, bool, bool code) {
  void* p = obk_checked_malloc(count);
  if (p != nullptr) std::memset(p, code ? 0x90 : 0, count);
  return p;
}
