#include "tests/tools/obk_link/inputs.h"

#include <sys/stat.h>
#include <unistd.h>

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

bool add_input(obk_handle* h, bool archive) {
  if (!archive) {
    chain_input(h);
    drop_duplicates(h);
  }
  obk_set_error(OBK_ERR_NONE);
  if (!h->target->link_add_symbols(h, &g_link->info)) {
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

// Whether a shared object of that name (its soname, else its file name)
// is in the link.
bool shared_object_loaded(const std::string& name) {
  for (obk_handle* in = g_link->info.input_bfds; in != nullptr; in = in->link.next) {
    if ((in->file_flags & OBK_FILE_DYNAMIC) == 0) continue;
    const char* soname = obk_elf_soname_of(in);
    const std::string file = in->filename;
    if ((soname != nullptr && name == soname) || file.substr(file.rfind('/') + 1) == name)
      return true;
  }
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

// A shared object of the output's format at path, or null.
obk_handle* open_shared_object(const std::string& path, const obk_handle* output) {
  if (access(path.c_str(), R_OK) != 0) return nullptr;
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  if (h == nullptr) return nullptr;
  if (obk_detect_format(h, obk_object) && (h->file_flags & OBK_FILE_DYNAMIC) != 0 &&
      h->target == output->target)
    return h;
  obk_close(h);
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
      obk_handle* h = nullptr;
      for (size_t i = 0; i < dirs.size() && h == nullptr; ++i)
        h = open_shared_object(in_directory(dirs[i], name), output);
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

}  // namespace

void add_member(obk_handle* member) {
  chain_input(member);
  drop_duplicates(member);
}

bool output_spares_inputs(const settings& s) {
  struct stat out;
  if (stat(s.output.c_str(), &out) != 0) return true;
  std::vector<std::string> inputs;
  for (const input_item& item : s.inputs) {
    if (item.kind == input_item::file) inputs.push_back(item.text);
    if (item.kind == input_item::library) inputs.push_back(find_library(s, item.text));
  }
  if (s.version_script) inputs.push_back(*s.version_script);
  for (const std::string& input : inputs)
    if (!input.empty() && is_same_file(out, input.c_str())) {
      report_non_fatal("%s: output would overwrite input %s", s.output.c_str(), input.c_str());
      return false;
    }
  return true;
}

bool load_inputs(const settings& s, obk_handle* output, opened_inputs& opened) {
  std::vector<obk_handle*> group;  // the archives of the open group
  bool in_group = false;
  bool arch_set = false;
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
    // A library that -l found is needed by its file name; one named by its
    // path keeps that path.
    if (item.kind == input_item::library && !archive &&
        !need_by_name(h, path.substr(path.rfind('/') + 1)))
      return false;
    if (!archive && !arch_set) {
      // The output takes the architecture of the first object.
      output->target->set_arch_mach(output, obk_handle_arch(h), obk_handle_mach(h));
      arch_set = true;
    }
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
