// The settings of a run and the names the options accept for them.
#include <string_view>

#include "tarnel/hdrpatch/hdrpatch.h"

hdrpatch_settings hdrpatch_options;

namespace {

// Option values are ASCII names; fold by hand so the user's locale cannot
// change what matches.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct named_value {
  const char* name;
  int value;
  int elf_class;
};

constexpr named_value machines[] = {
    {"i386", 3, HDRPATCH_CLASS_32},    {"iamcu", 6, HDRPATCH_CLASS_32},
    {"l1om", 180, HDRPATCH_CLASS_64},  {"k1om", 181, HDRPATCH_CLASS_64},
    {"x86_64", 62, HDRPATCH_CLASS_ANY}, {"x86-64", 62, HDRPATCH_CLASS_ANY},
    {"none", 0, HDRPATCH_CLASS_ANY},
};

constexpr named_value types[] = {
    {"rel", 1, 0}, {"exec", 2, 0}, {"dyn", 3, 0}, {"none", 0, 0},
};

// The first row whose name matches gives the value ("GNU" and "Linux" are
// the same number).
constexpr named_value osabis[] = {
    {"none", 0, 0},     {"HPUX", 1, 0},    {"NetBSD", 2, 0},   {"GNU", 3, 0},
    {"Linux", 3, 0},    {"Solaris", 6, 0}, {"AIX", 7, 0},      {"Irix", 8, 0},
    {"FreeBSD", 9, 0},  {"TRU64", 10, 0},  {"Modesto", 11, 0}, {"OpenBSD", 12, 0},
    {"OpenVMS", 13, 0}, {"NSK", 14, 0},    {"AROS", 15, 0},    {"FenixOS", 16, 0},
};

template <size_t N>
const named_value* lookup(const named_value (&table)[N], const char* name) {
  for (const named_value& row : table) {
    if (equal_nocase(row.name, name)) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<hdrpatch_machine> hdrpatch_machine_by_name(const char* name) {
  const named_value* row = lookup(machines, name);
  if (row == nullptr) return std::nullopt;
  return hdrpatch_machine{row->value, row->elf_class};
}

std::optional<int> hdrpatch_type_by_name(const char* name) {
  const named_value* row = lookup(types, name);
  return row ? std::optional<int>(row->value) : std::nullopt;
}

std::optional<int> hdrpatch_osabi_by_name(const char* name) {
  const named_value* row = lookup(osabis, name);
  return row ? std::optional<int>(row->value) : std::nullopt;
}

int hdrpatch_class_of_machine(int machine) {
  switch (machine) {
    case 3:
    case 6:
      return HDRPATCH_CLASS_32;
    case 180:
    case 181:
      return HDRPATCH_CLASS_64;
    default:
      return HDRPATCH_CLASS_ANY;
  }
}
