#include "tests/tools/obk_link/layout.h"

#include <fnmatch.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "obk/elf.h"
#include "obk/link/elf_link.h"
#include "tarnel/common/tool_common.h"
#include "tests/tools/obk_link/link_state.h"

namespace obk_link {

uint32_t align_up(uint32_t value, uint32_t power) {
  const uint32_t a = power >= 32 ? 0 : (1u << power);
  return a <= 1 ? value : (value + a - 1) & ~(a - 1);
}

namespace {

// ---------------------------------------------------------------------------
// Section-name patterns

// One pattern of the layout.  Most are a literal name or a name followed
// by "*"; they are compared directly, and only the rest go to fnmatch.
struct section_pattern {
  enum class kind { literal, prefix, glob } how;
  std::string text;

  bool matches(std::string_view name) const {
    switch (how) {
      case kind::literal:
        return name == text;
      case kind::prefix:
        return name.substr(0, text.size()) == text;
      case kind::glob:
        break;
    }
    return fnmatch(text.c_str(), std::string(name).c_str(), 0) == 0;
  }
};

// The space-separated words of a layout entry (none for null).
std::vector<std::string_view> words(const char* text) {
  std::vector<std::string_view> list;
  std::string_view rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end != 0) list.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return list;
}

std::vector<section_pattern> compile(const char* patterns) {
  std::vector<section_pattern> list;
  for (std::string_view word : words(patterns)) {
    const size_t wild = word.find_first_of("*?[");
    if (wild == std::string_view::npos)
      list.push_back({section_pattern::kind::literal, std::string(word)});
    else if (wild == word.size() - 1 && word.back() == '*')
      list.push_back({section_pattern::kind::prefix, std::string(word.substr(0, wild))});
    else
      list.push_back({section_pattern::kind::glob, std::string(word)});
  }
  return list;
}

bool matches_any(const std::vector<section_pattern>& list, std::string_view name) {
  for (const section_pattern& p : list)
    if (p.matches(name)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The layouts

struct layout_item {
  const char* symbols_before = nullptr;  // space-separated names defined at the start
  const char* patterns = nullptr;        // input section names, space-separated
  const char* symbols_after = nullptr;   // names defined after these inputs
  const char* except = nullptr;          // names the patterns do not take
  bool hidden = false;                   // the symbols stay inside the output
  // The dynamic relocation sections that the link makes for input sections
  // (".rel" and the section's name), whatever the name.
  bool dynamic_relocations = false;
  // Constructor or destructor arrays: the inputs go in by the priority
  // their names carry (see init_priority), those of none last, so that the
  // runtime calls them in priority order whatever the order of the inputs.
  bool by_priority = false;
};

struct standard_section {
  const char* name;
  uint32_t flags;
  std::vector<layout_item> items;
};

constexpr uint32_t kTextFlags =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_CODE | OBK_SEC_HAS_CONTENTS;
constexpr uint32_t kRodataFlags =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;
constexpr uint32_t kDataFlags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;

// The constructor or destructor arrays between their bounds.
layout_item arrays_by_priority(const char* start, const char* patterns, const char* end,
                               bool hidden) {
  return {start, patterns, end, nullptr, hidden, false, true};
}

const std::vector<layout_item> kDataItems = {
    {.patterns = ".data .data.* .gnu.linkonce.d.*"},
    {"__preinit_array_start", ".preinit_array", "__preinit_array_end"},
    arrays_by_priority("__init_array_start", ".init_array.* .init_array", "__init_array_end", false),
    arrays_by_priority("__fini_array_start", ".fini_array.* .fini_array", "__fini_array_end", false),
    {.symbols_after = "edata _edata"},
};
const std::vector<layout_item> kBssItems = {
    {"__bss_start", ".bss .bss.* .gnu.linkonce.b.*", nullptr},
    {nullptr, "COMMON", "end _end"},
};

// a.out has text, data and bss alone: read-only data goes with the code.
std::vector<standard_section> aout_layout() {
  return {
      {".text", kTextFlags,
       {{nullptr,
         ".text .text.* .gnu.linkonce.t.* .init .fini .rodata .rodata.* .gnu.linkonce.r.*",
         "etext _etext __etext"}}},
      {".data", kDataFlags, kDataItems},
      {".bss", OBK_SEC_ALLOC, kBssItems},
  };
}

std::vector<standard_section> plain_layout() {
  return {
      {".text", kTextFlags,
       {{nullptr, ".text .text.* .gnu.linkonce.t.* .init .fini", "etext _etext __etext"}}},
      {".rodata", kRodataFlags, {{.patterns = ".rodata .rodata.* .gnu.linkonce.r.*"}}},
      {".data", kDataFlags, kDataItems},
      {".bss", OBK_SEC_ALLOC, kBssItems},
  };
}

// The runs that both ELF layouts share: the program's code ...
std::vector<standard_section> elf_code() {
  return {
      {".text", kTextFlags,
       {{.patterns =
             ".text.unlikely .text.unlikely.* .text.startup .text.startup.* .text.hot .text.hot.* "
             ".text .text.* .gnu.linkonce.t.*"}}},
      {".fini", kTextFlags, {{nullptr, ".fini", "etext _etext __etext"}}},
      {".rodata", kRodataFlags, {{.patterns = ".rodata .rodata.* .gnu.linkonce.r.*"}}},
  };
}

// ... and its thread-local data, constructor arrays and data made
// read-only after relocation.
std::vector<standard_section> elf_tls_and_arrays() {
  constexpr uint32_t kTls = OBK_SEC_THREAD_LOCAL;
  return {
      {".tdata", kDataFlags | kTls, {{.patterns = ".tdata .tdata.* .gnu.linkonce.td.*"}}},
      {".tbss", OBK_SEC_ALLOC | kTls, {{.patterns = ".tbss .tbss.* .gnu.linkonce.tb.* .tcommon"}}},
      {".preinit_array", kDataFlags,
       {{"__preinit_array_start", ".preinit_array", "__preinit_array_end", nullptr, true}}},
      // The older .ctors and .dtors join the arrays (the final link copies
      // their words last first, the order their runtime walked them in).
      {".init_array", kDataFlags,
       {arrays_by_priority("__init_array_start", ".init_array.* .ctors.* .init_array .ctors",
                           "__init_array_end", true)}},
      {".fini_array", kDataFlags,
       {arrays_by_priority("__fini_array_start", ".fini_array.* .dtors.* .fini_array .dtors",
                           "__fini_array_end", true)}},
      {".data.rel.ro", kDataFlags,
       {{.patterns = ".data.rel.ro.local .data.rel.ro.local.* .data.rel.ro .data.rel.ro.*"}}},
  };
}

std::vector<standard_section> joined(std::initializer_list<std::vector<standard_section>> runs) {
  std::vector<standard_section> all;
  for (const std::vector<standard_section>& run : runs) all.insert(all.end(), run.begin(), run.end());
  return all;
}

standard_section only(const char* name, uint32_t flags) {
  return standard_section{name, flags, {{.patterns = name}}};
}

// ELF: the C runtime's sections in the order a program's segments want
// them (code, read-only data, thread-local data, then writable data), the
// linker-made GOT, PLT and IFUNC sections among them.
std::vector<standard_section> elf_layout() {
  return joined({
      {only(".init", kTextFlags),
       {".plt", kTextFlags, {{.patterns = ".plt .iplt .plt.got .plt.sec"}}}},
      elf_code(),
      // The dynamic relocation sections that checking relocations makes
      // stay empty in a static program, and leave the output.
      {{".rel.dyn", kRodataFlags, {{.except = ".rel.plt .rel.iplt", .dynamic_relocations = true}}},
       {".rel.iplt", kRodataFlags,
        {{"__rel_iplt_start", ".rel.iplt", "__rel_iplt_end", nullptr, true}}},
       only(".eh_frame", kRodataFlags),
       {".gcc_except_table", kRodataFlags, {{.patterns = ".gcc_except_table .gcc_except_table.*"}}}},
      elf_tls_and_arrays(),
      {only(".got", kDataFlags),
       {".got.plt", kDataFlags, {{.patterns = ".got.plt .igot.plt"}}},
       {".data", kDataFlags, {{nullptr, ".data .data.* .gnu.linkonce.d.*", "edata _edata"}}},
       {".bss", OBK_SEC_ALLOC, kBssItems}},
  });
}

// A dynamic ELF output: what the dynamic loader reads first (interpreter,
// notes, symbols, hash tables, versions, relocations), then the code, the
// read-only data with the exception-frame lookup table, thread-local data,
// and the writable data with .dynamic and the GOT before the rest.
std::vector<standard_section> elf_dynamic_layout() {
  return joined({
      {only(".interp", kRodataFlags), only(".hash", kRodataFlags),
       only(".gnu.hash", kRodataFlags), only(".dynsym", kRodataFlags),
       only(".dynstr", kRodataFlags), only(".gnu.version", kRodataFlags),
       only(".gnu.version_d", kRodataFlags), only(".gnu.version_r", kRodataFlags),
       // Every dynamic relocation but the PLT's.
       {".rel.dyn", kRodataFlags,
        {{.except = ".rel.plt .rel.iplt", .dynamic_relocations = true}}},
       {".rel.plt", kRodataFlags,
        {{.patterns = ".rel.plt"},
         {"__rel_iplt_start", ".rel.iplt", "__rel_iplt_end", nullptr, true}}},
       only(".init", kTextFlags), {".plt", kTextFlags, {{.patterns = ".plt .iplt"}}},
       only(".plt.got", kTextFlags), only(".plt.sec", kTextFlags)},
      elf_code(),
      {only(".eh_frame_hdr", kRodataFlags), only(".eh_frame", kRodataFlags),
       {".gcc_except_table", kRodataFlags, {{.patterns = ".gcc_except_table .gcc_except_table.*"}}}},
      elf_tls_and_arrays(),
      {only(".dynamic", kDataFlags), only(".got", kDataFlags),
       {".got.plt", kDataFlags, {{.patterns = ".got.plt .igot.plt"}}},
       {".data", kDataFlags, {{nullptr, ".data .data.* .gnu.linkonce.d.*", "edata _edata"}}},
       {".bss", OBK_SEC_ALLOC,
        {{"__bss_start", ".dynbss .bss .bss.* .gnu.linkonce.b.*", nullptr},
         {nullptr, "COMMON", "end _end"}}}},
  });
}

// The output sections that are read-only once the program is relocated,
// which the loader protects after relocating (PT_GNU_RELRO).
bool is_relro_name(const std::string& name, bool bind_now) {
  for (const char* n : {".tdata", ".tbss", ".preinit_array", ".init_array", ".fini_array",
                        ".data.rel.ro", ".dynamic", ".got"})
    if (name == n) return true;
  return bind_now && name == ".got.plt";
}

// A layout with its patterns compiled once.
struct compiled_item {
  const layout_item* item;
  std::vector<section_pattern> patterns, except;
  // The second characters of the names the item can take (all when any):
  // most sections are turned away on that one character.
  std::bitset<256> second;
  bool any = false;

  bool may_take(std::string_view name) const {
    return any || (name.size() > 1 && second[static_cast<unsigned char>(name[1])]);
  }
};
struct compiled_section {
  const standard_section* section;
  std::vector<compiled_item> items;
};

std::vector<compiled_section> compile(const std::vector<standard_section>& layout) {
  std::vector<compiled_section> all;
  for (const standard_section& s : layout) {
    compiled_section c{&s, {}};
    for (const layout_item& item : s.items) {
      compiled_item ci{&item, compile(item.patterns), compile(item.except), {},
                       item.dynamic_relocations};
      for (const section_pattern& p : ci.patterns) {
        if (p.how == section_pattern::kind::glob || p.text.size() < 2)
          ci.any = true;
        else
          ci.second.set(static_cast<unsigned char>(p.text[1]));
      }
      c.items.push_back(std::move(ci));
    }
    all.push_back(std::move(c));
  }
  return all;
}

bool is_dynamic_relocation_section(const obk_section* s) {
  if (std::strncmp(s->name, ".rel", 4) != 0 || s->owner->target->flavour != obk_target_elf_flavour)
    return false;
  const elf_section_info* esd = elf_section_data(s);
  return esd != nullptr && (esd->this_hdr.sh_type == SHT_REL || esd->this_hdr.sh_type == SHT_RELA);
}

// name is the section's name, measured once for every item asked.
bool item_takes(const compiled_item& c, const obk_section* s, std::string_view name) {
  if (matches_any(c.except, name)) return false;
  return matches_any(c.patterns, name) ||
         (c.item->dynamic_relocations && is_dynamic_relocation_section(s));
}

// ---------------------------------------------------------------------------
// Placing

// Which standard section an allocated input section of no standard name
// follows.
enum orphan_kind { code_kind, readonly_kind, data_kind, zero_kind, note_kind };

orphan_kind kind_of(const obk_section* s, bool elf) {
  if ((s->flags & OBK_SEC_CODE) != 0) return code_kind;
  if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0) return zero_kind;
  if ((s->flags & OBK_SEC_READONLY) != 0)
    return elf && std::strncmp(s->name, ".note", 5) == 0 ? note_kind : readonly_kind;
  return data_kind;
}

bool is_allocated(const output_plan& p) { return (p.flags & OBK_SEC_ALLOC) != 0; }

// Puts the input at the end of the plan's bytes, aligned.
void lay_down(output_plan& plan, obk_section* isec) {
  plan.size = align_up(plan.size, isec->alignment_power);
  isec->output_offset = plan.size;
  plan.size += isec->size;
  plan.alignment_power = std::max(plan.alignment_power, isec->alignment_power);
}

void place(output_plan& plan, obk_section* isec) {
  lay_down(plan, isec);
  const bool first = plan.inputs.empty();
  plan.inputs.push_back(isec);
  const uint32_t kept = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_DATA |
                        OBK_SEC_HAS_CONTENTS | OBK_SEC_THREAD_LOCAL | OBK_SEC_DEBUGGING;
  plan.flags |= isec->flags & kept;
  // Entries are merged only in an output section whose inputs all merge
  // alike.
  const uint32_t merging = OBK_SEC_MERGE | OBK_SEC_STRINGS;
  if (first && !plan.standard) {
    plan.flags |= isec->flags & merging;
    plan.entsize = isec->entsize;
  } else if ((isec->flags & merging) != (plan.flags & merging) || isec->entsize != plan.entsize) {
    plan.flags &= ~merging;
  }
  if ((isec->flags & OBK_SEC_READONLY) == 0) plan.all_readonly = false;
}

// The priority that a constructor or destructor array's name gives it:
// the number after its last dot (".init_array.101", or ".init_array.00101"
// as some compilers spell it).  An array of no number runs after those of
// every priority a compiler gives (101 to 65535), as if of 65536.  The
// older .ctors and .dtors count down from 65535 (".ctors.65434" holds the
// constructors of priority 101), as their runtime walked them from the end.
constexpr uint32_t kNoPriority = 65536;
uint32_t init_priority(std::string_view name) {
  const std::string_view digits = name.substr(name.rfind('.') + 1);
  const char* const last = digits.data() + digits.size();
  uint32_t priority = 0;
  const auto [end, error] = std::from_chars(digits.data(), last, priority);
  if (error != std::errc() || end != last) return kNoPriority;
  if (!name.starts_with(".ctors.") && !name.starts_with(".dtors.")) return priority;
  return priority < kNoPriority ? kNoPriority - 1 - priority : kNoPriority;
}

// Constructor or destructor arrays in priority order, inputs of equal
// priority in input order.
void sort_by_priority(std::vector<obk_section*>& inputs) {
  std::vector<std::pair<uint32_t, obk_section*>> keyed;
  keyed.reserve(inputs.size());
  for (obk_section* s : inputs) keyed.emplace_back(init_priority(s->name), s);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i] = keyed[i].second;
}

// A relocatable ELF output keeps every array of a name of its own
// (".init_array.101") as its own output section, in priority order before
// the arrays of the plain name: the link that takes the output still sees
// the priorities.  Takes those inputs out of the list.
std::vector<output_plan> split_named_arrays(std::vector<obk_section*>& inputs,
                                            std::string_view plain) {
  std::vector<output_plan> named;
  size_t kept = 0;
  for (obk_section* s : inputs) {
    if (s->name == plain) {
      inputs[kept++] = s;
      continue;
    }
    auto it = std::find_if(named.begin(), named.end(),
                           [&](const output_plan& p) { return p.name == s->name; });
    if (it == named.end()) {
      named.emplace_back().name = s->name;
      it = named.end() - 1;
    }
    place(*it, s);
  }
  inputs.resize(kept);
  return named;
}

// A relocatable ELF output lays its sections down in the order in which
// they first come in the input, group members among them: the link that
// takes it joins sections of one name in that order, and code that runs in
// the order of its arrays (a C++ inline variable's initialiser in a group's
// .init_array before the unit's globals that read it) must keep it.
// Output sections with no input keep their place among the others.
void in_input_order(std::vector<output_plan>& plans,
                    const std::unordered_map<const obk_section*, uint32_t>& walk_place) {
  std::vector<std::pair<uint32_t, size_t>> keyed;
  keyed.reserve(plans.size());
  uint32_t key = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i].inputs.empty()) {
      key = UINT32_MAX;
      for (const obk_section* s : plans[i].inputs) key = std::min(key, walk_place.at(s));
    }
    keyed.emplace_back(key, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<output_plan> ordered;
  ordered.reserve(plans.size());
  for (const auto& [first, i] : keyed) ordered.push_back(std::move(plans[i]));
  plans = std::move(ordered);
}

void add_symbols_at(output_plan& plan, const layout_item& item, const char* names) {
  for (std::string_view name : words(names))
    plan.symbols.push_back({std::string(name), plan.size, plan.inputs.size(), item.hidden});
}

bool is_group_member(const obk_section* s, bool keep_groups) {
  return keep_groups && s->owner->target->flavour == obk_target_elf_flavour &&
         elf_section_data(s) != nullptr && elf_section_data(s)->sec_group != nullptr;
}

// Input sections that an ELF output never holds: the stack marker, the
// debug link and compiler intermediates, read by the link itself or by
// other tools.  A relocatable output keeps them for the link that takes it.
bool consumed_by_the_link(const obk_section* s, bool relocatable) {
  if (relocatable) return false;
  return std::strcmp(s->name, ".note.GNU-stack") == 0 ||
         std::strcmp(s->name, ".gnu_debuglink") == 0 ||
         std::strncmp(s->name, ".gnu.lto_", 9) == 0;
}

// Whether the link leaves the section out of the output.
bool left_out(const layout_request& request, obk_link_info* info, obk_section* s,
              bool keep_groups) {
  obk_handle* in = s->owner;
  const bool is_group = (s->flags & OBK_SEC_GROUP) != 0;
  if ((s->flags & OBK_SEC_EXCLUDE) != 0) return true;
  if (!request.elf)
    return (s->flags & OBK_SEC_ALLOC) == 0 || in->target->section_already_linked(in, s, info);
  // An ELF link has dropped duplicates while adding symbols (their output
  // section is the absolute section).
  if (s->output_section != nullptr && obk_is_abs_section(s->output_section)) return true;
  if (is_group) return !keep_groups;
  if ((in->file_flags & OBK_FILE_DYNAMIC) != 0) return true;
  if ((s->flags & OBK_SEC_ALLOC) != 0) return false;
  if (request.strip_debug && (s->flags & OBK_SEC_DEBUGGING) != 0) return true;
  return consumed_by_the_link(s, request.relocatable);
}

const std::vector<compiled_section>& compiled_layout(const layout_request& request) {
  // The compiled layouts point into the tables, which live as long.
  static const std::vector<standard_section> tables[] = {aout_layout(), plain_layout(),
                                                         elf_layout(), elf_dynamic_layout()};
  static const std::vector<compiled_section> aout = compile(tables[0]), plain = compile(tables[1]),
                                             elf = compile(tables[2]), dynamic = compile(tables[3]);
  return request.aout ? aout : request.dynamic ? dynamic : request.elf ? elf : plain;
}

// Calls visit on every section of the link in input order, with the
// linker-made sections of an ELF link (GOT, PLT, IFUNC) placed like input
// sections; from an input only the sections of id from_id on, which end its
// list (sections are only ever added at the end, with ids that grow).  The
// sections of the inputs are made ready for placing (no offset, and outside
// ELF no output section) as they come: a large link walks its sections
// once for both.
template <typename Visit>
void for_each_link_section(const layout_request& request, obk_link_info* info, Visit visit,
                           uint32_t from_id = 0) {
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    obk_section* first = in->sections;
    if (from_id != 0) {
      first = nullptr;
      for (obk_section* s = in->section_last; s != nullptr && s->id >= from_id; s = s->prev)
        first = s;
    }
    for (obk_section* s = first; s != nullptr; s = s->next) {
      if (!request.elf) s->output_section = nullptr;
      s->output_offset = 0;
      visit(s);
    }
  }
  if (obk_elf_link_hash_table* htab = request.elf ? obk_elf_link_table(info) : nullptr;
      htab != nullptr && htab->dyn_owner != nullptr) {
    bool chained = false;
    for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next)
      chained |= in == htab->dyn_owner;
    if (!chained)
      for (obk_section* s = htab->dyn_owner->sections; s != nullptr; s = s->next) visit(s);
  }
}

// The first item of the layout that takes the section: (standard section,
// item), or the standard section count when none does.
std::pair<size_t, size_t> first_taker(const std::vector<compiled_section>& layout,
                                      const obk_section* s) {
  const std::string_view name = s->name;
  for (size_t i = 0; i < layout.size(); ++i)
    for (size_t k = 0; k < layout[i].items.size(); ++k)
      if (layout[i].items[k].may_take(name) && item_takes(layout[i].items[k], s, name))
        return {i, k};
  return {layout.size(), 0};
}

// The symbols of a removed output section move to the end of the
// allocated section before it (or the start of the one after it when none
// is before): empty runs keep start and end equal.
void rehome_symbols(std::vector<output_plan>& plans, size_t removed) {
  output_plan& gone = plans[removed];
  if (gone.symbols.empty()) return;
  auto takes_symbols = [](const output_plan& p) {
    // A thread-local zero-filled section takes no room: an address after
    // it says nothing.
    return is_allocated(p) && !p.inputs.empty() &&
           ((p.flags & OBK_SEC_THREAD_LOCAL) == 0 || (p.flags & OBK_SEC_HAS_CONTENTS) != 0);
  };
  for (size_t i = removed; i-- > 0;)
    if (takes_symbols(plans[i])) {
      for (placed_symbol& sym : gone.symbols) {
        sym.after_inputs = plans[i].inputs.size();
        sym.offset = plans[i].size;
        plans[i].symbols.push_back(sym);
      }
      gone.symbols.clear();
      return;
    }
  for (size_t i = removed + 1; i < plans.size(); ++i)
    if (takes_symbols(plans[i])) {
      for (placed_symbol& sym : gone.symbols) {
        sym.after_inputs = 0;
        sym.offset = 0;
        plans[i].symbols.insert(plans[i].symbols.begin(), sym);
      }
      gone.symbols.clear();
      return;
    }
}

// The link orders of one output section, made anew: its inputs, and for
// outputs that are not ELF the gaps between them filled with zeros.  The
// nodes of the chain it had are used again, so that settling the layout
// time after time takes no more memory than doing it once.
class order_chain {
 public:
  order_chain(obk_handle* out, obk_section* o, bool elf)
      : out_(out), o_(o), elf_(elf), spare_(static_cast<obk_link_order*>(o->map_head)) {
    o->map_head = o->map_tail = nullptr;
  }

  // Adds the input, placed already; false when memory runs out.
  bool add(obk_section* isec) {
    if ((o_->flags & OBK_SEC_HAS_CONTENTS) == 0) return true;
    static const uint8_t zero = 0;
    if (isec->output_offset > at_ && !elf_) {
      obk_link_order* fill = next();
      if (fill == nullptr) return false;
      fill->type = obk_data_link_order;
      fill->offset = at_;
      fill->size = isec->output_offset - at_;
      fill->u.data.contents = const_cast<uint8_t*>(&zero);
      fill->u.data.size = 1;
    }
    obk_link_order* order = next();
    if (order == nullptr) return false;
    order->type = obk_indirect_link_order;
    order->offset = isec->output_offset;
    order->size = isec->size;
    order->u.indirect.section = isec;
    at_ = isec->output_offset + isec->size;
    return true;
  }

  // Once every input is in: nodes of the old chain left over are dropped.
  void finish() {
    if (o_->map_tail != nullptr) static_cast<obk_link_order*>(o_->map_tail)->next = nullptr;
  }

 private:
  obk_link_order* next() {
    obk_link_order* order = spare_;
    if (order == nullptr) return obk_new_link_order(out_, o_);
    // The chain is made again from its head: a node used again is linked
    // to the next already, and finish() ends the chain.
    spare_ = order->next;
    std::memset(order, 0, sizeof *order);
    order->type = obk_undefined_link_order;
    order->next = spare_;
    if (o_->map_head == nullptr) o_->map_head = order;
    o_->map_tail = order;
    return order;
  }

  obk_handle* out_;
  obk_section* o_;
  bool elf_;
  obk_link_order* spare_;
  uint32_t at_ = 0;
};

// Placing reads an input's flags, size and alignment and writes its
// offset: a large link's inputs are far apart in memory, and are asked for
// ahead of their turn.
constexpr size_t kLookAhead = 16;
void prefetch_placing(const obk_section* s) {
  __builtin_prefetch(&s->flags);
  __builtin_prefetch(&s->alignment_power);
}

void place_all(output_plan& plan, const std::vector<obk_section*>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i + kLookAhead < inputs.size()) prefetch_placing(inputs[i + kLookAhead]);
    place(plan, inputs[i]);
  }
}

void unlink_output_section(obk_handle* out, obk_section* o) {
  if (o->prev != nullptr) o->prev->next = o->next; else out->sections = o->next;
  if (o->next != nullptr) o->next->prev = o->prev; else out->section_last = o->prev;
  o->next = o->prev = nullptr;
  --out->section_count;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<output_plan> plan_output_sections(const layout_request& request,
                                              obk_link_info* info, uint32_t* planned_id_end) {
  const std::vector<compiled_section>& layout = compiled_layout(request);
  // A relocatable ELF link keeps section groups: each kept group and each
  // of its members becomes an output section of its own, so that the link
  // that takes the output can still choose one copy of the group.
  const bool keep_groups = request.elf && !info->resolve_section_groups;

  std::vector<output_plan> groups;
  // The inputs each item of the layout takes, in input order.
  std::vector<std::vector<std::vector<obk_section*>>> taken(layout.size());
  for (size_t i = 0; i < layout.size(); ++i) taken[i].resize(layout[i].items.size());
  std::vector<obk_section*> orphans;
  // A relocatable ELF output keeps the order of the input (see
  // in_input_order): where each section came in the walk.
  const bool input_order = request.elf && request.relocatable;
  std::unordered_map<const obk_section*, uint32_t> walk_place;
  *planned_id_end = 0;
  for_each_link_section(request, info, [&](obk_section* s) {
    *planned_id_end = std::max(*planned_id_end, s->id + 1);
    if (input_order) walk_place.emplace(s, static_cast<uint32_t>(walk_place.size()));
    if (left_out(request, info, s, keep_groups)) {
      s->output_section = obk_abs_section();
    } else if ((s->flags & OBK_SEC_GROUP) != 0) {
      output_plan plan;
      plan.name = s->name;
      plan.flags = s->flags;
      plan.all_readonly = false;
      place(plan, s);
      groups.push_back(std::move(plan));
    } else if (is_group_member(s, keep_groups) || (s->flags & OBK_SEC_ALLOC) == 0) {
      orphans.push_back(s);
    } else if (auto [i, k] = first_taker(layout, s); i < layout.size()) {
      taken[i][k].push_back(s);
    } else {
      orphans.push_back(s);
    }
  });

  std::vector<output_plan> plans;
  // Output sections that go before a standard section.
  std::vector<std::vector<output_plan>> before(layout.size());
  for (size_t i = 0; i < layout.size(); ++i) {
    const standard_section& std_section = *layout[i].section;
    output_plan plan;
    plan.name = std_section.name;
    plan.flags = std_section.flags;
    plan.standard = true;
    plan.all_readonly = (std_section.flags & OBK_SEC_READONLY) != 0;
    for (size_t k = 0; k < layout[i].items.size(); ++k) {
      const layout_item& item = *layout[i].items[k].item;
      if (item.by_priority) {
        sort_by_priority(taken[i][k]);
        if (request.elf && request.relocatable) {
          std::vector<output_plan> named = split_named_arrays(taken[i][k], std_section.name);
          std::move(named.begin(), named.end(), std::back_inserter(before[i]));
        }
      }
      add_symbols_at(plan, item, item.symbols_before);
      place_all(plan, taken[i][k]);
      add_symbols_at(plan, item, item.symbols_after);
    }
    plans.push_back(std::move(plan));
  }

  // Allocated sections of other names: code, read-only data, data and
  // zero-filled data each go after the standard section of their kind;
  // notes of a dynamic output follow the interpreter's name, as the
  // loader reads them early.  Sections that are not allocated follow
  // everything.
  static constexpr size_t aout_target[] = {0, 0, 1, 2, 0};
  size_t anchor[] = {0, 1, 2, 3, 1};
  if (request.elf) {
    const char* names[] = {".text", ".rodata", ".data", ".bss",
                           request.dynamic ? ".interp" : ".rodata"};
    for (size_t k = 0; k < std::size(names); ++k)
      for (size_t i = 0; i < layout.size(); ++i)
        if (std::strcmp(layout[i].section->name, names[k]) == 0) anchor[k] = i;
  }
  std::vector<std::vector<output_plan>> after(layout.size() + 1);
  for (obk_section* s : orphans) {
    const bool allocated = (s->flags & OBK_SEC_ALLOC) != 0;
    const orphan_kind kind = kind_of(s, request.elf);
    if (request.aout) {
      place(plans[aout_target[kind]], s);
      continue;
    }
    const bool member = is_group_member(s, keep_groups);
    std::vector<output_plan>& list = after[allocated ? anchor[kind] : layout.size()];
    auto it = std::find_if(list.begin(), list.end(), [&](const output_plan& p) {
      return p.name == s->name && !p.group_member;
    });
    if (it == list.end() || member) {
      output_plan plan;
      plan.name = s->name;
      plan.group_member = member;
      list.push_back(std::move(plan));
      it = list.end() - 1;
    }
    place(*it, s);
  }
  std::vector<output_plan> ordered = std::move(groups);
  for (size_t i = 0; i < plans.size(); ++i) {
    for (output_plan& o : before[i]) ordered.push_back(std::move(o));
    ordered.push_back(std::move(plans[i]));
    for (output_plan& o : after[i]) ordered.push_back(std::move(o));
  }
  for (output_plan& o : after[layout.size()]) ordered.push_back(std::move(o));
  if (input_order) in_input_order(ordered, walk_place);
  for (output_plan& p : ordered) {
    if (p.all_readonly) p.flags |= OBK_SEC_READONLY;
    p.relro = request.elf && !request.relocatable && is_relro_name(p.name, request.bind_now);
  }
  return ordered;
}

bool make_output_sections(obk_handle* out, obk_link_info* info, std::vector<output_plan>& plans) {
  const bool elf = out->target->flavour == obk_target_elf_flavour;
  for (output_plan& p : plans) {
    // The section keeps the name's address: a copy in the output's memory
    // outlives the plan.
    auto* name = static_cast<char*>(obk_pool_alloc(out, static_cast<uint32_t>(p.name.size() + 1)));
    if (name == nullptr) {
      report_obk_error(out->filename);
      return false;
    }
    std::memcpy(name, p.name.c_str(), p.name.size() + 1);
    // An ELF section is made without flags, so that its name gives it its
    // ELF type (.dynsym, .rel.dyn, .hash, .init_array ...); the flags follow.
    p.section = obk_section_create_with_flags(out, name, elf ? 0 : p.flags);
    if (p.section != nullptr) p.section->flags = p.flags;
    if (p.section == nullptr || !obk_section_set_size(out, p.section, p.size)) {
      report_obk_error(out->filename);
      return false;
    }
    p.section->alignment_power = p.alignment_power;
    if ((p.flags & OBK_SEC_MERGE) != 0) p.section->entsize = p.entsize;
    p.section->output_section = p.section;
    p.section->output_offset = 0;
    p.section->linker_has_input = !p.inputs.empty();
    bool first = true;
    for (obk_section* isec : p.inputs) {
      isec->output_section = p.section;
      if (first && !out->target->init_private_section_data(isec->owner, isec, out, p.section,
                                                           info)) {
        report_obk_error(out->filename);
        return false;
      }
      first = false;
    }
  }
  return true;
}

bool place_late_sections(const layout_request& request, obk_link_info* info,
                         std::vector<output_plan>& plans, uint32_t planned_id_end) {
  const std::vector<compiled_section>& layout = compiled_layout(request);
  bool placed = true;
  for_each_link_section(request, info, [&](obk_section* s) {
    if (!placed || s->output_section != nullptr || (s->flags & OBK_SEC_EXCLUDE) != 0) return;
    const size_t i = first_taker(layout, s).first;
    auto plan = plans.end();
    if (i < layout.size())
      plan = std::find_if(plans.begin(), plans.end(), [&](const output_plan& p) {
        return p.standard && p.name == layout[i].section->name;
      });
    if (plan == plans.end()) {
      // The layout has a place for every section the link makes; one it
      // does not know cannot be written.
      report_non_fatal("%s: no output section for the linker-made section `%s'",
                       info->output_bfd->filename, s->name);
      placed = false;
      return;
    }
    place(*plan, s);
    s->output_section = plan->section;
    plan->section->linker_has_input = 1;
  }, planned_id_end);
  return placed;
}

bool settle(obk_handle* out, obk_link_info* info, std::vector<output_plan>& plans,
            const settle_rule& rule) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  const bool elf = out->target->flavour == obk_target_elf_flavour;
  auto leaves = [&](const obk_section* isec) {
    if ((isec->flags & OBK_SEC_EXCLUDE) != 0) return true;
    if (!rule.drop_empty_linker_sections || (isec->flags & OBK_SEC_LINKER_CREATED) == 0 ||
        isec->size != 0)
      return false;
    // The exception-frame lookup table learns its size late: it stays
    // while the link means to build it.
    if (htab != nullptr && isec == htab->eh_info.header_section) return false;
    return std::find(rule.still_unsized.begin(), rule.still_unsized.end(), isec) ==
           rule.still_unsized.end();
  };
  // Where the layout's symbols stand among the inputs: used again from
  // section to section.
  std::vector<size_t> kept_before;
  std::vector<uint32_t> ends;
  for (output_plan& p : plans) {
    const bool symbols = !p.symbols.empty();
    if (symbols) {
      kept_before.assign(p.inputs.size() + 1, 0);
      ends.clear();
    }
    // One pass drops what leaves, places what stays and links it in: the
    // sections of a large link are visited as few times as can be.
    std::optional<order_chain> orders;
    size_t kept = 0;
    p.size = 0;
    const size_t count = p.inputs.size();
    for (size_t i = 0; i < count; ++i) {
      if (i + kLookAhead < count) prefetch_placing(p.inputs[i + kLookAhead]);
      obk_section* isec = p.inputs[i];
      if (leaves(isec)) {
        // A merged section whose entries all live in other sections keeps
        // its output section: references to it are mapped there.
        if (isec->sec_info_type != OBK_SEC_INFO_MERGE) isec->output_section = obk_abs_section();
        if (rule.clear_offsets_of_leavers) isec->output_offset = 0;
      } else {
        p.inputs[kept++] = isec;
        lay_down(p, isec);
        if (symbols) ends.push_back(p.size);
        if (!orders) orders.emplace(out, p.section, elf);
        if (!orders->add(isec)) {
          report_obk_error(out->filename);
          return false;
        }
      }
      if (symbols) kept_before[i + 1] = kept;
    }
    if (orders) orders->finish();
    p.inputs.resize(kept);
    // Symbols keep their place among the inputs that remain.
    for (placed_symbol& sym : p.symbols) {
      sym.after_inputs = kept_before[sym.after_inputs];
      sym.offset = sym.after_inputs == 0 ? 0 : ends[sym.after_inputs - 1];
    }
  }
  // Output sections left with nothing leave the output.  Outputs that are
  // not ELF keep their three standard sections, where their symbols live.
  std::vector<output_plan> kept;
  for (size_t n = 0; n < plans.size(); ++n) {
    output_plan& p = plans[n];
    const bool standard_three = p.name == ".text" || p.name == ".data" || p.name == ".bss";
    const bool needed = !p.inputs.empty() || (!elf && (standard_three || !p.symbols.empty()));
    if (!needed) {
      rehome_symbols(plans, n);
      if (p.section != nullptr) unlink_output_section(out, p.section);
      continue;
    }
    if (p.section != nullptr) {
      p.section->size = p.size;
      p.section->alignment_power = std::max(p.section->alignment_power, p.alignment_power);
    }
    // A section kept without inputs has no link orders (those with inputs
    // had theirs made above).
    if (p.inputs.empty()) p.section->map_head = p.section->map_tail = nullptr;
    kept.push_back(std::move(p));
  }
  plans = std::move(kept);
  return true;
}

}  // namespace obk_link
