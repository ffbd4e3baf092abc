#pragma once
// What the test tools (obk-convert, obk-link) do first: take the program
// name for their messages and the library's, check the library's interface
// and choose the tools' default target.
#include "obk/obk.h"
#include "support/alloc.h"
#include "tarnel/common/tool_common.h"

inline void start_test_tool(const char* name) {
  set_program_name(name);
  set_alloc_program_name(name);
  obk_set_message_prefix_name(name);
  check_obk_interface();
  select_default_obk_target();
}
