#pragma once

// Prints "Vesk TOOL (Vesk Tarnel) VERSION" and the notice lines, then ends
// the program with status 0.  Every tool's version option lands here.
[[noreturn]] void print_version_banner(const char* tool_name);
