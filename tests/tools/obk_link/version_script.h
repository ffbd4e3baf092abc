#pragma once
// Version scripts: the nodes that name versions and the patterns of the
// symbols each gives its version or makes local.
//
// A script names version nodes in order, each "NAME { global: PATTERN;
// ... local: PATTERN; ... } [NEEDED];" (an anonymous node has no name);
// patterns are shell globs.
#include <deque>
#include <string>

#include "obk/link/elf_link.h"

namespace obk_link {

// The nodes of the script and the texts they point at, kept for the whole
// link (the library holds pointers into them).
struct version_script {
  std::deque<obk_elf_version_node> nodes;
  std::deque<elf_version_pattern> patterns;
  std::deque<elf_version_requirement> needs;
  std::deque<std::string> texts;
};
extern version_script g_script;

// Reads the script into g_script; false after a message.
bool read_version_script(const std::string& path);

}  // namespace obk_link
