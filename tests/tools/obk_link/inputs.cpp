#include "tests/tools/obk_link/inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "obk/link/elf_link.h"
#include "obk/obk_link.h"
#include "tarnel/common/tool_common.h"
#include "tests/tools/obk_link/link_state.h"
#include "tests/tools/obk_link/messages.h"
#include "tests/tools/test_tool.h"

namespace obk_link {

namespace {

void chain_input(obk_handle* h) {
  h->link.next = nullptr;
  *g_link->tail = h;
  g_link->tail = &h->link.next;
  g_link->info.input_bfds_tail = g_link->tail;
}

std::string in_directory(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A text file that no format recognises is taken for a script of another
// link editor (a system's libc.so is one).
bool looks_like_text(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned char buffer[256];
  const size_t got = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  if (got == 0) return false;
  for (size_t i = 0; i < got; ++i)
    if (!std::isprint(buffer[i]) && !std::isspace(buffer[i])) return false;
  return true;
}

// -l NAME: the first directory of -L that holds libNAME.so or libNAME.a;
// in one directory the shared library comes first, unless the link is
// static.
std::string find_library(const settings& s, const std::string& name) {
  for (const std::string& dir : s.library_dirs) {
    for (const char* suffix : {".so", ".a"}) {
      if (s.is_static && suffix[1] == 's') continue;
      const std::string path = in_directory(dir, "lib" + name + suffix);
      if (access(path.c_str(), R_OK) == 0) return path;
    }
  }
  return "";
}

// A shared object found by searching directories is known to the program
// by the name it was searched for: without a soname of its own its
// DT_NEEDED entry is that name, not the directory the link found it in,
// so that the loader looks for it where it looks for libraries.  False
// after a message.
bool need_by_name(obk_handle* h, const std::string& name) {
  if ((h->file_flags & OBK_FILE_DYNAMIC) == 0) return true;
  auto* text = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(name.size() + 1)));
  if (text == nullptr) {
    report_obk_error(h->filename);
    return false;
  }
  std::memcpy(text, name.c_str(), name.size() + 1);
  obk_elf_set_needed_name(h, text);
  return true;
}

// An ELF link drops duplicate link-once sections and groups of an object
// before its symbols are added, so that symbols of dropped sections are
// not taken for definitions.
void drop_duplicates(obk_handle* h) {
  obk_link_info* info = &g_link->info;
  if (info->output_bfd->target->flavour != obk_target_elf_flavour ||
      h->target->flavour != obk_target_elf_flavour)
    return;
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    h->target->section_already_linked(h, s, info);
}

// Whether the input's format names no machine: a raw binary file, and
// the S-record and hex images, hold bytes of no particular architecture.
bool names_no_machine(const obk_handle* h) {
  switch (h->target->flavour) {
    case obk_target_unknown_flavour:
    case obk_target_srec_flavour:
    case obk_target_ihex_flavour:
    case obk_target_tekhex_flavour:
    case obk_target_verilog_flavour:
      return true;
    default:
      return false;
  }
}

// Whether the output can hold the architecture of an input that joins the
// link.  The first input of a known architecture gives the output its own,
// as far as the output's format takes it; every input after it must be
// compatible with that.  An input of no known architecture is taken only
// when its format names no machine: an object file of a machine the
// library does not know cannot be linked.  A refused input is named with
// its architecture and the output's (the output's format while it has
// none), and the link ends.
bool admit_architecture(obk_handle* h) {
  obk_handle* out = g_link->info.output_bfd;
  if (!g_link->arch_set && obk_handle_arch(h) != obk_arch_unknown) {
    const obk_arch_info* before = obk_arch_entry(out);
    if (out->target->set_arch_mach(out, obk_handle_arch(h), obk_handle_mach(h))) {
      g_link->arch_set = true;
      return true;
    }
    obk_set_handle_arch_entry(out, before);  // a format may refuse after taking it
  } else if (obk_compatible_arch_of_handles(h, out, names_no_machine(h)) != nullptr) {
    return true;
  }
  report_non_fatal("%s: architecture %s of input file is incompatible with %s output",
                   handle_name(h).c_str(), obk_handle_arch_printable_name(h),
                   obk_handle_arch(out) != obk_arch_unknown ? obk_handle_arch_printable_name(out)
                                                            : out->target->name);
  g_link->refused = true;
  g_errors = true;
  return false;
}

bool add_input(obk_handle* h, bool archive) {
  if (!archive) {
    if (!admit_architecture(h)) return false;
    chain_input(h);
    drop_duplicates(h);
  }
  obk_set_error(OBK_ERR_NONE);
  const bool added = h->target->link_add_symbols(h, &g_link->info);
  // A member refused as it was pulled in has had its message.
  if (g_link->refused) return false;
  if (!added) {
    step_failed(h->filename, "adding symbols");
    g_errors = true;
    return false;
  }
  return true;
}

obk_handle* open_input(const std::string& path, bool* is_archive) {
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  if (h == nullptr) {
    report_obk_error(path.c_str());
    return nullptr;
  }
  if (obk_detect_format(h, obk_archive)) {
    *is_archive = true;
    return h;
  }
  char** matching = nullptr;
  if (obk_detect_format_with_candidates(h, obk_object, &matching)) {
    *is_archive = false;
    return h;
  }
  const obk_error code = obk_current_error();
  if (code == OBK_ERR_UNRECOGNIZED && looks_like_text(path.c_str())) {
    report_non_fatal("%s: scripts of a link editor are not read; name the files it names",
                     path.c_str());
  } else {
    report_obk_error(path.c_str());
    if (code == OBK_ERR_AMBIGUOUS && matching != nullptr) print_matching_formats(matching);
  }
  std::free(matching);
  obk_close(h);
  return nullptr;
}

// Whether the shared object goes by that name (its soname, else its file
// name).
bool goes_by(obk_handle* h, const std::string& name) {
  if ((h->file_flags & OBK_FILE_DYNAMIC) == 0) return false;
  const char* soname = obk_elf_soname_of(h);
  const std::string file = h->filename;
  return (soname != nullptr && name == soname) || file.substr(file.rfind('/') + 1) == name;
}

// Whether a shared object of that name is in the link.
bool shared_object_loaded(const std::string& name) {
  for (obk_handle* in = g_link->info.input_bfds; in != nullptr; in = in->link.next)
    if (goes_by(in, name)) return true;
  return false;
}

// Where a link editor looks for the libraries that shared objects need:
// the -L directories, then the system's directories of 32-bit libraries.
std::vector<std::string> needed_library_dirs(const settings& s) {
  std::vector<std::string> dirs = s.library_dirs;
  for (const char* d : {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib32", "/usr/lib32",
                        "/lib", "/usr/lib"})
    dirs.push_back(d);
  return dirs;
}

// A shared object of the output's format (and of an architecture
// compatible with arch_of's, when given) at path, or null: the search
// passes over one the output cannot use.
obk_handle* open_shared_object(const std::string& path, const obk_target* target,
                               const obk_handle* arch_of) {
  if (access(path.c_str(), R_OK) != 0) return nullptr;
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  if (h == nullptr) return nullptr;
  if (obk_detect_format(h, obk_object) && (h->file_flags & OBK_FILE_DYNAMIC) != 0 &&
      h->target == target &&
      (arch_of == nullptr || obk_compatible_arch_of_handles(h, arch_of, false) != nullptr))
    return h;
  obk_close(h);
  return nullptr;
}

// The first shared object called `name` in the directories that the
// output can use, or null.  With `output_file`, the search stops at a
// file it would read that is the output, which `overwritten` then names.
obk_handle* search_library(const std::vector<std::string>& dirs, const std::string& name,
                           const obk_target* target, const obk_handle* arch_of,
                           const struct stat* output_file = nullptr,
                           std::string* overwritten = nullptr) {
  for (const std::string& dir : dirs) {
    const std::string path = in_directory(dir, name);
    if (output_file != nullptr && is_same_file(*output_file, path.c_str())) {
      *overwritten = path;
      return nullptr;
    }
    if (obk_handle* h = open_shared_object(path, target, arch_of)) return h;
  }
  return nullptr;
}

// The libraries that the link's shared objects need (DT_NEEDED) and the
// command line did not name are read too, so that what they define
// resolves the shared objects' references; the output does not name them
// in its own DT_NEEDED entries unless it uses them.
bool load_needed_libraries(const settings& s, obk_handle* output, opened_inputs& opened) {
  if (s.is_static || s.relocatable || output->target->flavour != obk_target_elf_flavour)
    return true;
  const std::vector<std::string> dirs = needed_library_dirs(s);
  std::set<std::string> looked_up;
  for (bool added = true; added;) {
    added = false;
    std::vector<std::pair<std::string, std::string>> wanted;  // name, needed by
    for (obk_elf_needed* n = obk_elf_needed_names(output, &g_link->info); n != nullptr; n = n->next)
      if (looked_up.insert(n->name).second && !shared_object_loaded(n->name))
        wanted.emplace_back(n->name, n->by != nullptr ? handle_name(n->by) : "");
    for (const auto& [name, by] : wanted) {
      obk_handle* h = search_library(dirs, name, output->target, output);
      if (h == nullptr) {
        message("warning: " + name + ", needed by " + by + ", not found");
        continue;
      }
      opened.handles.push_back(h);
      obk_elf_set_dynlib_class(h, DYN_ADD_NEEDED_TAG);
      if (!need_by_name(h, name) || !add_input(h, false)) return false;
      added = true;
    }
  }
  return true;
}

// The library that the search of load_needed_libraries would read and
// that is the file `output_file` describes, or "".  It runs before the
// output is opened (opening empties it), so it follows the needed names
// of the command line's shared objects itself, as the search will.
std::string needed_library_read(const settings& s, const opened_inputs& opened,
                                const struct stat& output_file) {
  const obk_target* target =
      obk_lookup_target(s.output_target.empty() ? nullptr : s.output_target.c_str(), nullptr);
  if (s.is_static || s.relocatable || target == nullptr ||
      target->flavour != obk_target_elf_flavour)
    return "";
  std::vector<obk_handle*> shared;      // the shared objects of the link, as far as known
  const obk_handle* arch_of = nullptr;  // the object whose architecture the output takes
  for (const opened_inputs::named_file& f : opened.named) {
    if (f.archive) continue;
    if ((f.handle->file_flags & OBK_FILE_DYNAMIC) != 0) shared.push_back(f.handle);
    if (arch_of == nullptr && obk_handle_arch(f.handle) != obk_arch_unknown) arch_of = f.handle;
  }
  const std::vector<std::string> dirs = needed_library_dirs(s);
  opened_inputs found;  // closes what the search opened
  std::set<std::string> looked_up;
  std::string overwritten;
  for (size_t i = 0; i < shared.size(); ++i) {
    obk_elf_needed* list = nullptr;
    if (!obk_elf_read_needed_names(shared[i], &list)) continue;  // the link reports it
    std::vector<std::string> names;                              // the list holds them last first
    for (obk_elf_needed* n = list; n != nullptr; n = n->next) names.insert(names.begin(), n->name);
    for (const std::string& name : names) {
      if (!looked_up.insert(name).second ||
          std::any_of(shared.begin(), shared.end(),
                      [&](obk_handle* h) { return goes_by(h, name); }))
        continue;
      obk_handle* h = search_library(dirs, name, target, arch_of, &output_file, &overwritten);
      if (!overwritten.empty()) return overwritten;
      if (h == nullptr) continue;
      found.handles.push_back(h);
      shared.push_back(h);
    }
  }
  return "";
}

}  // namespace

bool add_member(obk_handle* member) {
  if (!admit_architecture(member)) return false;
  chain_input(member);
  drop_duplicates(member);
  return true;
}

bool open_inputs(const settings& s, opened_inputs& opened) {
  for (const input_item& item : s.inputs) {
    if (item.kind != input_item::file && item.kind != input_item::library) continue;
    std::string path = item.text;
    if (item.kind == input_item::library) {
      path = find_library(s, item.text);
      if (path.empty()) {
        report_non_fatal("cannot find -l%s", item.text.c_str());
        return false;
      }
    }
    bool archive = false;
    obk_handle* h = open_input(path, &archive);
    if (h == nullptr) return false;
    opened.handles.push_back(h);
    opened.named.push_back({h, path, archive});
  }
  return true;
}

bool output_spares_inputs(const settings& s, const opened_inputs& opened) {
  struct stat out;
  if (stat(s.output.c_str(), &out) != 0) return true;
  std::string read;  // the file of the link that the output is
  for (const opened_inputs::named_file& f : opened.named) {
    if (is_same_file(out, f.path.c_str()))
      read = f.path;
    else if (const char* member = thin_member_file(f.handle, out); member != nullptr)
      read = member;
    if (!read.empty()) break;
  }
  if (read.empty() && s.version_script && is_same_file(out, s.version_script->c_str()))
    read = *s.version_script;
  if (read.empty()) read = needed_library_read(s, opened, out);
  if (read.empty()) return true;
  report_non_fatal("%s: output would overwrite input %s", s.output.c_str(), read.c_str());
  return false;
}

bool load_inputs(const settings& s, obk_handle* output, opened_inputs& opened) {
  std::vector<obk_handle*> group;  // the archives of the open group
  bool in_group = false;
  size_t next = 0;  // the next of the opened files
  for (const input_item& item : s.inputs) {
    if (item.kind == input_item::group_start) {
      in_group = true;
      group.clear();
      continue;
    }
    if (item.kind == input_item::group_end) {
      // Search the group's archives again while they bring in members that
      // leave new undefined symbols.
      for (;;) {
        obk_link_hash_entry* tail = g_link->info.hash->undefs_tail;
        for (obk_handle* archive : group)
          if (!add_input(archive, true)) return false;
        if (g_link->info.hash->undefs_tail == tail) break;
      }
      in_group = false;
      continue;
    }
    const opened_inputs::named_file& f = opened.named[next++];
    obk_handle* h = f.handle;
    const bool archive = f.archive;
    // A library that -l found is needed by its file name; one named by its
    // path keeps that path.
    if (item.kind == input_item::library && !archive &&
        !need_by_name(h, f.path.substr(f.path.rfind('/') + 1)))
      return false;
    if (!add_input(h, archive)) return false;
    if (!archive && !output->target->merge_private_file_data(h, &g_link->info)) {
      report_obk_error(h->filename);
      return false;
    }
    if (archive && in_group) group.push_back(h);
  }
  return load_needed_libraries(s, output, opened);
}

}  // namespace obk_link
