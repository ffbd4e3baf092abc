#pragma once
// obk-link's messages: the places they name, the link callbacks the
// library reports through, and the formatter of the link editor's own
// conversions (%X, %F, %P, %pB, %pA ...).
#include <cstdint>
#include <string>

#include "obk/obk.h"
#include "obk/obk_link.h"

namespace obk_link {

// "file:(section+0xADDR)", "file", or "" without a handle.
std::string where(const obk_handle* h, const obk_section* s, uint32_t address);
std::string handle_name(const obk_handle* h);

void message(const std::string& text);
void error_at(const std::string& place, const std::string& text);

// The callback table of every link.
extern const obk_link_callbacks callbacks;

// From here on a failed link leaves no output at `path`: the library's
// internal errors and fatal signals remove it before the process ends.
void guard_output(const std::string& path);

}  // namespace obk_link
