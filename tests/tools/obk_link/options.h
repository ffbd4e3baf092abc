#pragma once
// obk-link's command line: what the link is asked to make, from which
// inputs, in their order.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace obk_link {

struct input_item {
  enum kind_t { file, library, group_start, group_end } kind;
  std::string text;
};

struct settings {
  std::string output_target;  // empty: the library's default target
  std::string output;
  bool relocatable = false;
  std::optional<std::string> entry;
  std::optional<uint32_t> ttext, tdata;
  bool omagic = false, nmagic = false;
  int strip;  // OBK_STRIP_*
  int discard;  // OBK_DISCARD_*
  bool gc_sections = false, print_gc_sections = false;
  bool is_static = false;
  bool print_map = false;
  // Options of a dynamic ELF link; refused for other outputs.
  std::vector<std::string> elf_only;
  bool shared = false, pie = false;
  std::optional<std::string> dynamic_linker, soname, rpath;
  bool bind_now = false, no_undefined = false, export_dynamic = false;
  bool relro = true;
  int textrel = -1;  // -z text / -z notext; -1: warn for position-independent outputs
  bool sysv_hash = true, gnu_hash = true;
  std::optional<std::string> version_script;
  bool no_undefined_version = false, no_extern_protected_data = false;
  std::vector<std::string> library_dirs;
  std::vector<std::pair<std::string, uint32_t>> defsyms;
  std::vector<input_item> inputs;
};

// Exits with a message (status 1) on a bad command line, or after -h.
settings parse_command_line(int argc, char** argv);

}  // namespace obk_link
