/*
 * Prints a tool's version and licence notice on standard output, then ends the process through
 * std::exit, which runs exit handlers and flushes the buffered lines.
 */
#include "tarnel/common/banner.h"

#include <cstdio>
#include <cstdlib>

#include "vt_config.h"

void print_version_banner(const char* tool_name) {
  std::printf("Vesk %s %s\n", tool_name, VT_VERSION_TEXT);
  std::puts("Copyright (C) 2026 The Vesk Tarnel developers.");
  std::puts("This program is free software; you may redistribute it under the terms of");
  std::puts("the GNU General Public License version 3 or (at your option) any later version.");
  std::puts("This program has absolutely no warranty.");
  std::exit(0);
}
