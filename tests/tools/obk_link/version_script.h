#pragma once
// Version scripts: the nodes that name versions and the patterns of the
// symbols each gives its version or makes local.
//
// A script names version nodes in order, each "NAME { global: PATTERN;
// ... local: PATTERN; ... } [NEEDED];" (an anonymous node has no name);
// patterns are shell globs.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "obk/link/elf_link.h"

namespace obk_link {

// A pattern with its place in its list, and the next literal pattern of
// the list with the same text.  The library holds the record, the first
// member: the match routine finds the rest from it.
struct script_pattern {
  elf_version_pattern record;
  uint32_t place;
  script_pattern* same_text;
};

// The lookup of one pattern list (its `lookup`): literal texts are found by
// hashing, only the wildcard patterns are tried one by one.
struct pattern_lookup {
  struct literal {
    script_pattern* first;
    script_pattern* last;
  };
  std::unordered_map<std::string_view, literal> literals;
  std::vector<script_pattern*> wildcards;  // in list order
  elf_version_pattern** tail;              // where the next pattern goes
  uint32_t count;
};

// The nodes of the script and the text they point at, kept for the whole
// link (the library holds pointers into them).
struct version_script {
  std::deque<obk_elf_version_node> nodes;
  std::deque<script_pattern> patterns;
  std::deque<pattern_lookup> lookups;
  std::deque<elf_version_requirement> needs;
  std::deque<std::string> texts;
};
extern version_script g_script;

// Reads the script into g_script; false after a message.
bool read_version_script(const std::string& path);

}  // namespace obk_link
