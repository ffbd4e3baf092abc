// obk-link: the test suite's stand-in for a link editor.  It links object
// files, archives and shared objects through the object-file library, as
// any caller of the library's link operations must, in the order a link
// editor runs its stages:
//
//   1. read the inputs and add their symbols (archives give the members that
//      define what is still undefined, shared objects are recorded);
//   2. choose every input section's output section (layout.h has the
//      layouts) and define the symbols the layout provides (__start_NAME,
//      __stop_NAME, _end ...) that inputs refer to;
//   3. collect unused sections from their roots, when asked;
//   4. merge mergeable sections within each output section;
//   5. check relocations (GOT, PLT, dynamic relocations) of what is kept;
//   6. size the dynamic sections, edit the exception frames, then place
//      every section at its address;
//   7. relocate and write the output symbol table and the file, which
//      closing the output does.  On any failure the output is removed.
//
//   obk-link [-O OUTPUT-TARGET] [-r] [-e ENTRY] [-Ttext ADDR] [-Tdata ADDR]
//            [-N] [-n] [-s|-S|-x|-X] [--gc-sections] [--print-gc-sections]
//            [-M] [-static|-shared|-pie] [-dynamic-linker PATH] [-soname NAME]
//            [-rpath DIR] [-z now|defs|text|notext|relro|norelro|
//            noextern-protected-data] [--hash-style sysv|gnu|both]
//            [--export-dynamic] [--version-script FILE] [--no-undefined-version]
//            [-L DIR] [-l NAME] [--start-group ... --end-group]
//            [--defsym SYM=VALUE] -o OUTPUT INPUT...
//
// Values follow their option as the next argument; -L and -l also take
// theirs attached (-Ldir, -lname).  -l NAME takes libNAME.so, else
// libNAME.a, from the first -L directory that holds one (-static: .a
// only).  -N asks for text and data in one writable segment, -n for a
// write-protected text that is not paged (the a.out OMAGIC and NMAGIC
// layouts); the default for a.out is paged.
//
// Addresses start at -Ttext (default 0; paged a.out: the page size plus the
// header size; ELF: 0x08048000 plus the headers, 0 for -shared and -pie)
// and follow on; -Tdata places ".data".  The entry is -e (a symbol or a
// number), else "_start", else the start of the first section; only a
// missing symbol named by -e is reported.  An ELF program's writable data
// starts a page of its own; with -z relro (the default) the data that is
// read-only once relocated comes first and ends on a page boundary.
//
// Symbols defined for a C runtime (not in a relocatable link), each only
// where an input refers to it and none defines it: etext, _etext, __etext
// (end of the code), edata, _edata (end of ".data"), __bss_start, end, _end
// (start and end of ".bss"), __preinit_array_start/_end,
// __init_array_start/_end and __fini_array_start/_end around the
// constructor arrays, __rel_iplt_start/_end around the IFUNC relocations,
// and __start_NAME and __stop_NAME for an output section whose name is a C
// identifier (every input section of that name is then kept).
//
// --gc-sections keeps what the entry, _init and _fini, the exported
// symbols and the sections a C runtime needs (.init, .fini, the
// constructor arrays, .ctors, .dtors, .jcr, .eh_frame, notes) reach.  -M
// prints the library's link-map lines on standard output.  A version
// script (version_script.h) names the versions of the symbols of a shared
// library; --no-undefined-version makes a literal pattern that no input
// defines an error.  -z noextern-protected-data reports copy relocations
// against protected data.
//
// Exit status 0, or 1 after any error (the output is then removed).  An
// output that is a file the link reads (an input, a member a thin archive
// names, a library a shared object needs, the version script) is refused
// before anything is written and stays as it is.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obk/elf.h"
#include "obk/link/elf_link.h"
#include "obk/obk.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"
#include "tarnel/common/tool_common.h"
#include "tests/tools/obk_link/inputs.h"
#include "tests/tools/obk_link/layout.h"
#include "tests/tools/obk_link/link_state.h"
#include "tests/tools/obk_link/messages.h"
#include "tests/tools/obk_link/options.h"
#include "tests/tools/obk_link/version_script.h"
#include "tests/tools/test_tool.h"

namespace obk_link {
namespace {

// Where an i386 ELF program is loaded, and its page size (log2).
constexpr uint32_t kElfTextBase = 0x08048000;
constexpr uint32_t kElfPageShift = 12;
// The paged a.out layout puts the text after the header on the first page.
constexpr uint32_t kAoutPageSize = 0x1000;

// What the stages share besides the link information.
struct link_run {
  const settings& s;
  obk_handle* out;
  layout_request request;
  std::vector<output_plan> plans;
  std::vector<obk_link_name_list> gc_roots;
  std::vector<std::string> gc_root_names;
  bool elf = false;       // the output is an ELF file,
  bool elf_link = false;  // linked by the ELF linker (a generic ELF vector's is the generic link)
  uint32_t planned_id_end = 0;  // sections made after the plan have ids from here on
};

// A library step that failed, in the words of step_failed.
bool library_failed(const char* file, const char* step) {
  step_failed(file, step);
  return false;
}

// ---------------------------------------------------------------------------
// Setting the link up

// The description of the link the library reads; false after a message.
bool describe_link(const settings& s, obk_handle* out) {
  obk_link_info& info = g_link->info;
  if (!obk_assign_format(out, obk_object))
    return library_failed(s.output.c_str(), "making the output");
  if (!s.elf_only.empty() && out->target->flavour != obk_target_elf_flavour) {
    report_non_fatal("%s: option `%s' needs an ELF output", s.output.c_str(),
                     s.elf_only.front().c_str());
    return false;
  }
  if (s.relocatable && (out->target->object_flags & OBK_FILE_HAS_RELOCS) == 0) {
    report_non_fatal("%s: -r: format %s holds no relocations", s.output.c_str(),
                     out->target->name);
    return false;
  }
  if (s.shared + s.pie + s.relocatable > 1) {
    report_non_fatal("-r, -shared and -pie exclude each other");
    return false;
  }
  info.output_kind = s.relocatable ? OBK_LINK_RELOCATABLE
                     : s.shared    ? OBK_LINK_SHARED
                     : s.pie       ? OBK_LINK_PIE
                                   : OBK_LINK_EXECUTABLE;
  // A dynamic link: what a link editor asks of the library by default.  A
  // shared library may leave symbols to the program that loads it unless
  // -z defs; a program must resolve everything, its libraries' references
  // too.  DT_INIT and DT_FINI name the C runtime's _init and _fini.
  info.unresolved_syms_in_objects =
      s.shared && !s.no_undefined ? OBK_UNRESOLVED_IGNORE : OBK_UNRESOLVED_REPORT_ERROR;
  info.unresolved_syms_in_shared_libs =
      s.shared ? OBK_UNRESOLVED_IGNORE : OBK_UNRESOLVED_REPORT_ERROR;
  info.init_function = "_init";
  info.fini_function = "_fini";
  info.export_dynamic = s.export_dynamic;
  info.emit_hash = s.sysv_hash;
  info.emit_gnu_hash = s.gnu_hash;
  // Room for the DT_RELCOUNT entry that the relocation sort adds.
  info.spare_dynamic_tags = 5;
  if (s.bind_now) {
    info.dt_flags |= OBK_DF_BIND_NOW;
    info.dt_flags_1 |= OBK_DF_1_NOW;
  }
  info.textrel_check = s.textrel >= 0 ? s.textrel : OBK_TEXTREL_CHECK_WARN_PIC;
  if (s.no_extern_protected_data) info.extern_protected_data = 0;
  info.allow_undefined_version = !s.no_undefined_version;
  if (s.version_script) {
    if (!read_version_script(*s.version_script)) return false;
    if (!g_script.nodes.empty()) info.version_info = &g_script.nodes.front();
  }
  if (!s.relocatable && !s.is_static) info.eh_frame_hdr_type = OBK_EH_FRAME_HDR_DWARF;
  info.relro = s.relro && !s.relocatable;
  info.callbacks = &callbacks;
  info.output_bfd = out;
  info.strip = s.strip;
  info.discard = s.discard;
  info.gc_sections = s.gc_sections;
  info.print_gc_sections = s.print_gc_sections;
  g_link->print_map = s.print_map;
  info.writes_map = s.print_map;
  // What an ELF link asks of the library: groups resolved as in a final
  // link, symbols of dropped sections left out.  Relocations and contents
  // are read again where a later stage needs them rather than kept for the
  // whole link (what the back end converts it keeps all the same), so that
  // a large link holds less; collecting sections keeps them, as it reads an
  // input's symbols for every section it marks.  Other links (other
  // formats, and the generic link of a generic ELF vector) keep what they
  // read.
  info.resolve_section_groups = !s.relocatable;
  info.strip_discarded = true;
  info.combreloc = true;
  g_link->tail = &info.input_bfds;
  info.input_bfds_tail = g_link->tail;
  info.hash = out->target->link_hash_table_create(out);
  if (info.hash == nullptr) {
    report_non_fatal("%s: cannot link into format %s: %s", s.output.c_str(), out->target->name,
                     obk_error_message(obk_current_error()));
    return false;
  }
  info.keep_memory = s.gc_sections || !obk_is_elf_link_table(info.hash);
  if (!_obk_already_linked_init())
    return library_failed(s.output.c_str(), "making the table of link-once sections");
  for (const auto& [name, value] : s.defsyms) {
    obk_link_hash_entry* h = obk_link_hash_lookup(info.hash, name.c_str(), true, true, false);
    if (h == nullptr) return library_failed(s.output.c_str(), "defining a symbol of --defsym");
    h->type = obk_link_hash_defined;
    h->u.def.section = obk_abs_section();
    h->u.def.value = value;
    h->linker_def = 1;
  }
  return true;
}

// The common symbols, largest alignment first, then by name.
std::vector<obk_link_hash_entry*> common_entries(obk_link_hash_table* table) {
  std::vector<obk_link_hash_entry*> list;
  obk_link_hash_traverse(
      table,
      [](obk_link_hash_entry* h, void* data) {
        if (h->type == obk_link_hash_common)
          static_cast<std::vector<obk_link_hash_entry*>*>(data)->push_back(h);
        return true;
      },
      &list);
  std::sort(list.begin(), list.end(), [](obk_link_hash_entry* a, obk_link_hash_entry* b) {
    if (a->u.c.p->alignment_power != b->u.c.p->alignment_power)
      return a->u.c.p->alignment_power > b->u.c.p->alignment_power;
    return std::strcmp(a->root.string, b->root.string) < 0;
  });
  return list;
}

// Every input is in: the back end's set-up (its linker-made sections), the
// common symbols given their places, and the exception-frame lookup table
// of a dynamic program, which its unwinder finds through a program header.
bool prepare_sections(link_run& run) {
  obk_link_info* info = &g_link->info;
  obk_handle* out = run.out;
  if (run.elf_link) {
    const obk_elf_backend_data* bed = get_elf_backend_data(out);
    if (bed->setup_gnu_properties != nullptr) bed->setup_gnu_properties(info);
  }
  if (!run.s.relocatable)
    for (obk_link_hash_entry* h : common_entries(info->hash))
      if (!out->target->define_common_symbol(out, info, h))
        return library_failed(out->filename, "placing the common symbols");
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  run.request.aout = out->target->flavour == obk_target_aout_flavour;
  run.request.elf = run.elf;
  run.request.dynamic = htab != nullptr && htab->dynamic_sections_made && !run.s.relocatable;
  run.request.relocatable = run.s.relocatable;
  run.request.bind_now = run.s.bind_now;
  run.request.strip_debug = run.s.strip == OBK_STRIP_DEBUGGER || run.s.strip == OBK_STRIP_ALL;
  if (run.request.dynamic && info->eh_frame_hdr_type != OBK_EH_FRAME_HDR_NONE &&
      htab->dyn_owner != nullptr) {
    obk_section* hdr = obk_section_create_with_flags(
        htab->dyn_owner, ".eh_frame_hdr",
        OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS |
            OBK_SEC_IN_MEMORY | OBK_SEC_LINKER_CREATED);
    if (hdr == nullptr)
      return library_failed(out->filename, "making the exception-frame lookup table");
    hdr->alignment_power = 2;
    htab->eh_info.header_section = hdr;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Symbols of the layout

bool is_c_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Defines a symbol that an input refers to and none defines; null when no
// input refers to it.
obk_link_hash_entry* provide(link_run& run, const placed_symbol& sym, obk_section* section) {
  obk_link_info* info = &g_link->info;
  obk_link_hash_entry* h =
      obk_link_hash_lookup(info->hash, sym.name.c_str(), false, false, false);
  if (h == nullptr ||
      (h->type != obk_link_hash_undefined && h->type != obk_link_hash_undefweak))
    return nullptr;
  h->type = obk_link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = sym.offset;
  h->linker_def = 1;
  if (obk_is_elf_link_table(info->hash)) {
    // An ELF link takes it for a definition of the output's own.
    obk_elf_link_hash_entry* eh = elf_entry(h);
    eh->def_by_regular = 1;
    if (sym.hidden) {
      eh->other = static_cast<uint8_t>((eh->other & ~3u) | STV_HIDDEN);
      run.out->target->link_hide_symbol(run.out, info, h);
    }
  }
  return h;
}

// The symbols of the layout, and __start_NAME and __stop_NAME of output
// sections named like C identifiers, are defined now, before the sections
// are collected and the dynamic symbols chosen: what they stand for is
// reached through them, and they may be exported.  Their values follow
// once the sections are placed.  A section reached through its bounds is
// walked whole by the program: every input section of that name is kept.
void define_layout_symbols(link_run& run) {
  if (run.s.relocatable) return;
  obk_link_info* info = &g_link->info;
  for (output_plan& p : run.plans) {
    for (placed_symbol& sym : p.symbols) sym.entry = provide(run, sym, p.section);
    if (p.standard || p.inputs.empty() || !is_c_identifier(p.name)) continue;
    obk_section* first = p.inputs.front();
    p.start = run.out->target->define_start_stop(info, ("__start_" + p.name).c_str(), first);
    p.stop = run.out->target->define_start_stop(info, ("__stop_" + p.name).c_str(), first);
    if (p.start != nullptr || p.stop != nullptr)
      for (obk_section* isec : p.inputs) isec->flags |= OBK_SEC_KEEP;
  }
}

// The values of the layout's symbols, once every section has its place.
void settle_layout_symbols(link_run& run) {
  for (output_plan& p : run.plans) {
    for (const placed_symbol& sym : p.symbols)
      if (sym.entry != nullptr) {
        sym.entry->u.def.section = p.section;
        sym.entry->u.def.value = sym.offset;
      }
    for (obk_link_hash_entry* h : {p.start, p.stop})
      if (h != nullptr && h->type == obk_link_hash_defined) {
        h->u.def.section = p.section;
        h->u.def.value = h == p.stop ? p.size : 0;
      }
  }
}

// ---------------------------------------------------------------------------
// Garbage collection

// The sections a C runtime reaches without a relocation: its start-up and
// close-down code, the constructor and destructor tables and the
// exception frames (whose entries for removed code go later).
bool kept_by_the_runtime(std::string_view name) {
  static constexpr std::string_view names[] = {".init", ".fini", ".ctors", ".dtors", ".init_array",
                                               ".fini_array", ".preinit_array", ".jcr", ".eh_frame"};
  for (std::string_view n : names)
    if (name.starts_with(n) && (name.size() == n.size() || name[n.size()] == '.')) return true;
  return false;
}

bool collect_garbage(link_run& run) {
  if (!run.s.gc_sections) return true;
  obk_link_info* info = &g_link->info;
  run.gc_root_names = {run.s.entry.value_or("_start"), info->init_function, info->fini_function};
  run.gc_roots.resize(run.gc_root_names.size());
  for (size_t i = 0; i < run.gc_roots.size(); ++i)
    run.gc_roots[i] = {i + 1 < run.gc_roots.size() ? &run.gc_roots[i + 1] : nullptr,
                       run.gc_root_names[i].c_str()};
  info->gc_sym_list = &run.gc_roots.front();
  for (output_plan& p : run.plans) {
    // The names of a large link's sections are far apart in memory: each
    // is asked for ahead of its turn, its section further ahead still.
    const std::vector<obk_section*>& inputs = p.inputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (i + 16 < inputs.size()) __builtin_prefetch(inputs[i + 16]);
      if (i + 8 < inputs.size()) __builtin_prefetch(inputs[i + 8]->name);
      if (kept_by_the_runtime(inputs[i]->name)) inputs[i]->flags |= OBK_SEC_KEEP;
    }
  }
  obk_set_error(OBK_ERR_NONE);
  if (!run.out->target->gc_sections(run.out, info)) {
    step_failed(run.out->filename, "collecting unused sections");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Merging, relocation checks

bool merge_and_check(link_run& run) {
  obk_link_info* info = &g_link->info;
  if (!run.elf) return settle(run.out, info, run.plans, {});
  // Merging and the relocation checks work on the ELF linker's table: the
  // generic link of a generic ELF vector has neither.
  if (!run.elf_link) return settle(run.out, info, run.plans, {.clear_offsets_of_leavers = true});
  // Merged sections join groups by output section: every input has one now.
  obk_set_error(OBK_ERR_NONE);
  if (!run.s.relocatable && !run.out->target->merge_sections(run.out, info))
    return library_failed(run.out->filename, "merging sections");
  if (!settle(run.out, info, run.plans, {.clear_offsets_of_leavers = true})) return false;
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    obk_set_error(OBK_ERR_NONE);
    if (!in->target->link_check_relocs(in, info)) {
      step_failed(in->filename, "checking relocations");
      return false;
    }
  }
  return place_late_sections(run.request, info, run.plans, run.planned_id_end);
}

// ---------------------------------------------------------------------------
// Sizing

// The sections that the sizing of the dynamic symbols gives their sizes.
std::vector<const obk_section*> dynamic_symbol_sections(obk_link_info* info) {
  std::vector<const obk_section*> list;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr || htab->dyn_owner == nullptr) return list;
  for (const char* name : {".dynsym", ".dynstr", ".hash", ".gnu.hash", ".gnu.version"})
    if (const obk_section* s = obk_linker_section_by_name(htab->dyn_owner, name); s != nullptr)
      list.push_back(s);
  return list;
}

// ELF: the TLS segment, the dynamic sections (versions, stack flags, the
// back end's GOT, PLT and IFUNC sections), the dynamic symbol and hash
// sections, and the exception frames, each settling the layout again:
// output sections left empty leave the output before the dynamic symbols
// are numbered.
bool size_elf_sections(link_run& run) {
  const settings& s = run.s;
  obk_handle* out = run.out;
  obk_link_info* info = &g_link->info;
  // The TLS segment starts at the first thread-local output section that
  // stays.
  obk_elf_find_tls_sections(out, info);
  obk_section* interp = nullptr;
  obk_set_error(OBK_ERR_NONE);
  if (!obk_elf_size_dynamic_parts(out, s.soname ? s.soname->c_str() : nullptr,
                                  s.rpath ? s.rpath->c_str() : nullptr, nullptr, nullptr,
                                  nullptr, nullptr, info, &interp)) {
    step_failed(out->filename, "sizing the dynamic sections");
    return false;
  }
  if (interp != nullptr && s.dynamic_linker) {
    // The program's interpreter, as -dynamic-linker names it.
    const std::string& name = *s.dynamic_linker;
    auto* text = static_cast<uint8_t*>(obk_pool_alloc(out, static_cast<uint32_t>(name.size() + 1)));
    if (text == nullptr) return library_failed(out->filename, "naming the interpreter");
    std::memcpy(text, name.c_str(), name.size() + 1);
    interp->contents = text;
    interp->size = static_cast<uint32_t>(name.size() + 1);
  }
  if (!settle(out, info, run.plans, {true, dynamic_symbol_sections(info)})) return false;
  obk_set_error(OBK_ERR_NONE);
  if (!obk_elf_size_dynsym_hash_dynstr(out, info)) {
    step_failed(out->filename, "sizing the dynamic symbols");
    return false;
  }
  if (!settle(out, info, run.plans, {true, {}})) return false;
  // Exception frames, in every link: FDEs of removed code go, CIEs are
  // shared, the lookup table is sized.
  obk_set_error(OBK_ERR_NONE);
  if (obk_elf_drop_discarded_info(out, info) < 0) {
    step_failed(out->filename, "editing the exception frames");
    return false;
  }
  return settle(out, info, run.plans, {true, {}});
}

bool size_sections(link_run& run) {
  if (run.elf) {
    // The TLS segment is found among the output sections that stay.
    if (!settle(run.out, &g_link->info, run.plans, {.clear_offsets_of_leavers = true}))
      return false;
    return !run.elf_link || size_elf_sections(run);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Addresses

uint32_t file_flags_of(const settings& s) {
  if (s.relocatable) return OBK_FILE_HAS_RELOCS;
  uint32_t flags = OBK_FILE_EXECUTABLE;
  if (!s.omagic) flags |= OBK_FILE_WP_TEXT;
  if (!s.omagic && !s.nmagic) flags |= OBK_FILE_PAGED;
  return flags;
}

// ELF: addresses from `cursor` on, writable data on a page of its own
// moved by `relro_shift` bytes; returns the end of the data that is
// read-only after relocation (0 without any).
uint32_t place_elf_sections(link_run& run, uint32_t cursor, uint32_t relro_shift,
                            uint32_t* relro_start) {
  bool writable = false;
  uint32_t relro_end = 0;
  *relro_start = 0;
  for (output_plan& p : run.plans) {
    obk_section* o = p.section;
    if ((o->flags & OBK_SEC_ALLOC) == 0) {
      o->vma = o->lma = 0;
      continue;
    }
    // Writable data starts a page of its own, so that no page is both
    // writable and executable.
    if (!writable && (o->flags & OBK_SEC_READONLY) == 0) {
      writable = true;
      cursor = align_up(cursor, kElfPageShift) + relro_shift;
    }
    if (p.name == ".data" && run.s.tdata) cursor = *run.s.tdata;
    cursor = align_up(cursor, o->alignment_power);
    o->vma = o->lma = cursor;
    o->user_set_vma = 1;
    // Thread-local zero-filled data takes no room in the image: the next
    // section starts where it does.
    if ((o->flags & OBK_SEC_THREAD_LOCAL) == 0 || (o->flags & OBK_SEC_HAS_CONTENTS) != 0)
      cursor = o->vma + o->size;
    if (p.relro && g_link->info.relro) {
      if (*relro_start == 0) *relro_start = o->vma;
      relro_end = std::max(relro_end, o->vma + ((o->flags & OBK_SEC_HAS_CONTENTS) != 0 ||
                                                        (o->flags & OBK_SEC_THREAD_LOCAL) == 0
                                                    ? o->size
                                                    : 0));
    }
  }
  return relro_end;
}

// ELF: the sections placed from `cursor` on.  The data that is read-only
// after relocation ends on a page boundary, so that the loader can protect
// all of it: the writable segment starts as far into its page as it takes,
// in steps that keep every section's alignment.
void place_elf_output(link_run& run, uint32_t cursor) {
  obk_link_info* info = &g_link->info;
  uint32_t relro_start = 0;
  uint32_t relro_end = place_elf_sections(run, cursor, 0, &relro_start);
  const uint32_t page = 1u << kElfPageShift;
  if (relro_end != 0 && (relro_end & (page - 1)) != 0 && !run.s.tdata) {
    uint32_t step = 1;
    for (const output_plan& p : run.plans)
      if (p.relro) step = std::max(step, 1u << std::min(p.section->alignment_power, 31u));
    const uint32_t shift = (page - (relro_end & (page - 1))) / step * step;
    if (shift != 0) relro_end = place_elf_sections(run, cursor, shift, &relro_start);
  }
  info->relro_start = relro_start;
  info->relro_end = relro_end;
  if (relro_end == 0) info->relro = false;
}

bool assign_addresses(link_run& run) {
  const settings& s = run.s;
  obk_handle* out = run.out;
  obk_link_info* info = &g_link->info;
  const uint32_t file_flags = file_flags_of(s);
  uint32_t cursor = s.ttext.value_or(0);
  if (run.request.aout && !s.ttext && !s.relocatable && (file_flags & OBK_FILE_PAGED) != 0)
    cursor = kAoutPageSize + static_cast<uint32_t>(out->target->sizeof_headers(out, info));
  if (run.elf) {
    if (s.relocatable) {
      for (output_plan& p : run.plans) p.section->vma = p.section->lma = 0;
      return true;
    }
    if (s.ttext) {
      place_elf_output(run, cursor);
      return true;
    }
    // The headers are loaded with the code, on its first page.
    if (!obk_set_file_flags(out, file_flags & out->target->object_flags))
      return library_failed(out->filename, "setting the file flags");
    // A position-independent output is loaded wherever the loader likes:
    // it starts at 0.
    const uint32_t base = s.shared || s.pie ? 0 : kElfTextBase;
    // How many program headers there are shows only once the sections have
    // addresses: a gap of a page or more (a section of a large alignment)
    // starts another loadable segment.  When the plan needs more than the
    // count the sections were placed behind, they move behind that many;
    // the plan itself is made again once the layout is settled.
    uint32_t headers = static_cast<uint32_t>(out->target->sizeof_headers(out, info));
    elf_output_data* o = elf_tdata(out)->o;
    int64_t room = o->program_header_size;  // what the headers' size counted
    for (;;) {
      place_elf_output(run, base + headers);
      if (!_obk_elf_plan_segments(out, info))
        return library_failed(out->filename, "planning the segments");
      o->seg_map = nullptr;
      if (o->program_header_size <= room) break;
      headers += static_cast<uint32_t>(o->program_header_size - room);
      room = o->program_header_size;
    }
    o->program_header_size = room;
    return true;
  }
  for (output_plan& p : run.plans) {
    obk_section* o = p.section;
    if (p.name == ".text") {
      o->vma = o->lma = cursor;
      // The a.out layout places every other section itself; it keeps the
      // text where the link put it.
      o->user_set_vma = !run.request.aout || cursor != 0 || s.ttext.has_value();
    } else if (p.name == ".data" && s.tdata) {
      cursor = *s.tdata;
      o->vma = o->lma = cursor;
      o->user_set_vma = 1;
    } else if (!run.request.aout) {
      cursor = align_up(cursor, o->alignment_power);
      o->vma = o->lma = cursor;
      o->user_set_vma = 1;
    }
    cursor = o->vma + o->size;
  }
  return true;
}

// The address a symbol or number names; nullopt when it names nothing.
std::optional<uint32_t> entry_address(obk_link_info* info, const std::string& entry) {
  char* end = nullptr;
  const uint32_t number = obk_parse_address(entry.c_str(), &end, 0);
  if (!entry.empty() && *end == '\0') return number;
  obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, entry.c_str(), false, false, true);
  if (h == nullptr || (h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak))
    return std::nullopt;
  obk_section* sec = h->u.def.section;
  obk_section* out = sec->output_section != nullptr ? sec->output_section : sec;
  return h->u.def.value + sec->output_offset + out->vma;
}

bool set_entry(link_run& run) {
  const settings& s = run.s;
  uint32_t start = 0;
  if (!s.relocatable || s.entry) {
    const std::string entry = s.entry.value_or("_start");
    std::optional<uint32_t> address = entry_address(&g_link->info, entry);
    if (!address) {
      address = run.plans.empty() ? 0 : run.plans.front().section->vma;
      if (s.entry) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(*address));
        message("warning: cannot find entry symbol " + entry + "; defaulting to " + text);
      }
    }
    start = *address;
  }
  if (!obk_set_file_flags(run.out, file_flags_of(s) & run.out->target->object_flags) ||
      !obk_store_start_address(run.out, start))
    return library_failed(run.out->filename, "setting the entry");
  return true;
}

// ---------------------------------------------------------------------------
// The stages in order

bool lay_out_and_link(link_run& run) {
  obk_link_info* info = &g_link->info;
  obk_handle* out = run.out;
  if (!prepare_sections(run)) return false;
  run.plans = plan_output_sections(run.request, info, &run.planned_id_end);
  if (!make_output_sections(out, info, run.plans)) return false;
  define_layout_symbols(run);
  if (!collect_garbage(run) || !merge_and_check(run) || !size_sections(run) ||
      !assign_addresses(run))
    return false;
  settle_layout_symbols(run);
  if (!set_entry(run)) return false;
  // The program headers.
  if (run.elf && !run.s.relocatable && !_obk_elf_plan_segments(out, info))
    return library_failed(out->filename, "planning the segments");
  obk_set_error(OBK_ERR_NONE);
  if (!out->target->final_link(out, info)) {
    if (obk_current_error() != OBK_ERR_NONE)
      report_non_fatal("final link failed: %s", obk_error_message(obk_current_error()));
    else
      report_non_fatal("final link failed");
    return false;
  }
  return true;
}

// Everything but writing the output, which closing it does.
bool run_link(const settings& s, obk_handle* out, opened_inputs& opened) {
  if (!describe_link(s, out) || !load_inputs(s, out, opened)) return false;
  link_run run{s, out, {}, {}, {}, {}, false};
  run.elf = out->target->flavour == obk_target_elf_flavour;
  run.elf_link = obk_is_elf_link_table(g_link->info.hash);
  // Errors reported through the callbacks let the link go on, so that it
  // reports all it finds, but leave no output.
  return lay_out_and_link(run) && !g_errors;
}

// The inputs are opened, and the output checked against every file the
// link reads, before the output is opened, which empties it.
bool link(const settings& s, opened_inputs& opened) {
  if (!open_inputs(s, opened) || !output_spares_inputs(s, opened)) return false;
  const char* target = s.output_target.empty() ? nullptr : s.output_target.c_str();
  obk_handle* out = obk_open_write(s.output.c_str(), target);
  if (out == nullptr) {
    report_obk_error(s.output.c_str());
    return false;
  }
  guard_output(s.output);
  // The tests' way to end the process as the library's internal errors
  // and crashes do, once the output exists.
  if (const char* fail = std::getenv("OBK_LINK_TEST_ABORT"); fail != nullptr) {
    if (std::strcmp(fail, "internal-error") == 0) _obk_abort_internal(__FILE__, __LINE__, "link");
    if (std::strcmp(fail, "signal") == 0) std::raise(SIGSEGV);
    if (std::strcmp(fail, "fault") == 0) *reinterpret_cast<volatile int*>(std::uintptr_t{8}) = 0;
  }
  link_state state;
  state.output_path = s.output;
  g_link = &state;
  bool ok = run_link(s, out, opened);
  if (ok)
    ok = close_output(out, s.output.c_str());
  else
    obk_close_no_write(out);
  if (!ok) remove_output(s.output.c_str());
  _obk_already_linked_free();
  g_link = nullptr;
  return ok;
}

}  // namespace
}  // namespace obk_link

int main(int argc, char** argv) {
  start_test_tool(argv[0]);
  const obk_link::settings s = obk_link::parse_command_line(argc, argv);
  obk_link::opened_inputs opened;  // closed after the output, whose writing reads them
  return obk_link::link(s, opened) ? 0 : 1;
}
