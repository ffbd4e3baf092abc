#pragma once
// What every stage of obk-link shares: the link information handed to the
// library, the chain of inputs, and whether an error was reported.
#include <string>

#include "obk/obk.h"
#include "obk/obk_link.h"

namespace obk_link {

struct link_state {
  std::string output_path;
  obk_link_info info{};
  obk_handle** tail = nullptr;  // where the next input goes on the chain
  bool print_map = false;       // -M: the library's link-map lines go to stdout
  bool arch_set = false;        // the output has taken the architecture of an input
  bool refused = false;         // an input was refused (the link ends after its message)
};

// The link in progress (one per process).
extern link_state* g_link;
// Set by every error reported while the link goes on; the link then ends
// without output.
extern bool g_errors;

}  // namespace obk_link
