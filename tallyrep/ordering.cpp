// Suggested function and file orders (-r, -R).  Not built yet: the
// mapping file is accepted but not read, so no function is mapped to its
// object file, and both orders print nothing.
#include <algorithm>
#include <cstring>

#include "tallyrep/tallyrep.h"

namespace tallyrep {

std::vector<function_map_entry> symbol_map;

void read_function_mappings(const char*) {}

const function_map_entry* find_function_mapping(const char* function_name) {
  if (function_name == nullptr || symbol_map.empty()) return nullptr;
  // The map is kept sorted by function name.
  const auto it = std::lower_bound(symbol_map.begin(), symbol_map.end(), function_name,
                                   [](const function_map_entry& e, const char* name) {
                                     return std::strcmp(e.function_name, name) < 0;
                                   });
  if (it == symbol_map.end() || std::strcmp(it->function_name, function_name) != 0)
    return nullptr;
  return &*it;
}

void print_function_ordering() {}

void print_file_ordering() {}

}  // namespace tallyrep
