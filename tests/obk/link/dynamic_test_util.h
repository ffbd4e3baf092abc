#pragma once
// Helpers of the dynamic-link tests: an i386 ELF output with an ELF link
// table and an ELF handle that carries the linker-made sections, entries
// set up as symbol adding leaves them, version-script nodes with a simple
// pattern match, link messages rendered for comparison, back-end hooks
// swapped for a test's lifetime, and the published ELF hash functions.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../elfout/elfout_test_util.h"
#include "obk/link/elf_link.h"

namespace dyntest {

using elfout_test::Output;
using test_common::ScratchFile;

// What the link's message callback was told, rendered: %P as "ld", %pB as
// the handle's file name, %s and %pT as the string; %F and %X dropped.
inline std::vector<std::string>& messages() {
  static std::vector<std::string> m;
  return m;
}

inline void record_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
    } else if (std::strncmp(p, "%pB", 3) == 0) {
      out += va_arg(args, obk_handle*)->filename;
      p += 2;
    } else if (std::strncmp(p, "%pT", 3) == 0) {
      out += va_arg(args, const char*);
      p += 2;
    } else if (p[1] == 's') {
      out += va_arg(args, const char*);
      ++p;
    } else if (p[1] == 'P') {
      out += "ld";
      ++p;
    } else if (p[1] == 'F' || p[1] == 'X') {
      ++p;
    }
  }
  va_end(args);
  messages().push_back(out);
}

inline const obk_link_callbacks* callbacks() {
  static obk_link_callbacks c = [] {
    obk_link_callbacks r{};
    r.message = record_message;
    r.map_message = record_message;
    r.multiple_definition = [](obk_link_info*, obk_link_hash_entry*, obk_handle*, obk_section*,
                               uint32_t) {};
    r.multiple_common = [](obk_link_info*, obk_link_hash_entry*, obk_handle*, obk_link_hash_type,
                           uint32_t) {};
    return r;
  }();
  return &c;
}

// Swaps one hook (or value) of a back-end record for the test's lifetime.
template <typename T>
struct Swap {
  T* slot;
  T saved;
  Swap(T* s, T value) : slot(s), saved(*s) { *slot = value; }
  ~Swap() { *slot = saved; }
};

// A link into an i386 ELF output with the x86 link table; `owner` is the
// input that takes the linker-made sections, `input` a second regular
// input for sections that symbols are defined in.
struct DynLink {
  // The target's own sizing (PLT, GOT and relocation entries) is not what
  // these tests look at: the generic passes run without it.
  Swap<bool (*)(obk_handle*, obk_link_info*)> no_early_sizing{
      &elf32_i386_backend_data.elf_backend_always_size_sections, nullptr};
  Swap<bool (*)(obk_handle*, obk_link_info*)> no_target_sizing{
      &elf32_i386_backend_data.elf_backend_size_dynamic_sections, nullptr};
  ScratchFile out_path, owner_path, input_path;
  Output out, owner, input;
  obk_link_info info{};

  explicit DynLink(int kind = OBK_LINK_SHARED)
      : out(out_path.path()), owner(owner_path.path()), input(input_path.path()) {
    messages().clear();
    // Output handles opened for writing stand in as inputs: the passes
    // only ask for sections, flags and the ELF data.
    rename(out.h, "out.so");
    rename(owner.h, "owner.o");
    rename(input.h, "input.o");
    info.output_kind = kind;
    info.callbacks = callbacks();
    info.output_bfd = out.h;
    info.input_bfds = owner.h;
    owner.h->link.next = input.h;
    info.input_bfds_tail = &input.h->link.next;
    info.hash = out.h->target->link_hash_table_create(out.h);  // the x86 table
  }
  // Names the messages can show (the handle owns its name).
  static void rename(obk_handle* h, const char* name) {
    std::free(const_cast<char*>(h->filename));
    h->filename = strdup(name);
  }
  obk_elf_link_hash_table* table() const { return obk_elf_link_table(&info); }
  obk_elf_link_hash_entry* entry(const char* name) {
    return elf_entry_lookup(table(), name, true, true, false);
  }
  obk_elf_link_hash_entry* get(const char* name) {
    return elf_entry_lookup(table(), name, false, false, false);
  }
  // An entry defined in a regular input's section (of the output).
  obk_elf_link_hash_entry* regular(const char* name, obk_section* sec, uint32_t value = 0,
                                   unsigned type = STT_FUNC) {
    obk_elf_link_hash_entry* h = entry(name);
    h->root.type = obk_link_hash_defined;
    h->root.u.def.section = sec;
    h->root.u.def.value = value;
    h->def_by_regular = 1;
    h->from_foreign = 0;
    h->type = static_cast<uint8_t>(type);
    h->size = 4;
    return h;
  }
  // An entry that a shared object defines and a regular input references.
  obk_elf_link_hash_entry* shared(const char* name, obk_section* sec, uint32_t value = 0,
                                  unsigned type = STT_FUNC) {
    obk_elf_link_hash_entry* h = regular(name, sec, value, type);
    h->def_by_regular = 0;
    h->def_by_shared = 1;
    h->ref_by_regular = 1;
    return h;
  }
  obk_elf_link_hash_entry* undefined(const char* name, bool weak = false) {
    obk_elf_link_hash_entry* h = entry(name);
    h->root.type = weak ? obk_link_hash_undefweak : obk_link_hash_undefined;
    h->root.u.undef.abfd = input.h;
    h->ref_by_regular = 1;
    h->from_foreign = 0;
    return h;
  }
  // A section of the regular input placed in an output section of the same
  // name.
  obk_section* code(const char* name = ".text",
                    uint32_t flags = elfout_test::kCode) {
    obk_section* os = obk_section_by_name(out.h, name);
    if (os == nullptr) os = out.section(name, flags, 0x40, 2);
    obk_section* s = input.section(name, flags, 0x40, 2);
    s->output_section = os;
    return s;
  }
};

// A version-script node whose patterns match by exact text or by a single
// trailing "*" (and "*" alone).
struct Script {
  std::vector<std::unique_ptr<obk_elf_version_node>> nodes;
  std::vector<std::unique_ptr<elf_version_pattern>> patterns;
  std::vector<std::unique_ptr<elf_version_requirement>> deps;

  static bool matches(const char* pattern, const char* name) {
    const size_t n = std::strlen(pattern);
    if (n > 0 && pattern[n - 1] == '*') return std::strncmp(pattern, name, n - 1) == 0;
    return std::strcmp(pattern, name) == 0;
  }
  static elf_version_pattern* match(elf_version_pattern_list* list, elf_version_pattern* prev,
                                    const char* name) {
    for (elf_version_pattern* p = prev != nullptr ? prev->next : list->list; p != nullptr;
         p = p->next)
      if (matches(p->pattern, name)) return p;
    return nullptr;
  }
  obk_elf_version_node* node(const char* name, std::vector<const char*> globals,
                             std::vector<const char*> locals = {}) {
    auto n = std::make_unique<obk_elf_version_node>();
    *n = obk_elf_version_node{};
    n->name = name;
    n->vernum = name[0] == '\0' ? 0 : static_cast<uint32_t>(nodes.size()) + 1;
    n->name_indx = ~0u;
    n->match = match;
    fill(&n->globals, globals);
    fill(&n->locals, locals);
    if (!nodes.empty()) nodes.back()->next = n.get();
    nodes.push_back(std::move(n));
    return nodes.back().get();
  }
  void depend(obk_elf_version_node* on, obk_elf_version_node* needed) {
    auto d = std::make_unique<elf_version_requirement>();
    d->node = needed;
    d->next = on->deps;
    on->deps = d.get();
    deps.push_back(std::move(d));
  }
  void fill(elf_version_pattern_list* list, const std::vector<const char*>& texts) {
    elf_version_pattern** tail = &list->list;
    for (const char* t : texts) {
      auto p = std::make_unique<elf_version_pattern>();
      *p = elf_version_pattern{};
      p->pattern = t;
      p->literal = std::strchr(t, '*') == nullptr;
      *tail = p.get();
      tail = &p->next;
      patterns.push_back(std::move(p));
    }
  }
  void* head() { return nodes.empty() ? nullptr : nodes.front().get(); }
};

// The published hash functions of the two hash sections.
inline uint32_t sysv_hash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xf0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

inline uint32_t gnu_hash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    h = h * 33 + *p;
  return h;
}

inline uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

// The dynamic entries of a .dynamic section, as (tag, value) pairs.
inline std::vector<std::pair<uint32_t, uint32_t>> dynamic_entries(const obk_section* s) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t off = 0; s->contents != nullptr && off + 8 <= s->size; off += 8)
    out.emplace_back(le32(s->contents + off), le32(s->contents + off + 4));
  return out;
}

inline std::string string_at(const std::string& table, uint32_t offset) {
  return offset < table.size() ? std::string(table.c_str() + offset) : std::string("<bad>");
}

}  // namespace dyntest
