#pragma once
// The launcher's tool table and the two decisions made from the name it was
// started under: which tool that name stands for, and where that tool lives.
#include <cstdint>
#include <string>
#include <string_view>

// One row: the tool's program name without extension (NUL-padded to 8
// bytes, not necessarily NUL-ended) and how many leading characters of the
// invoked name must match it.  A row with compare length 0 ends the table.
struct tool_row {
  uint32_t compare_length;
  char name[8];

  std::string_view program_name() const;
};

extern const tool_row tool_table[];

// The invoked name split at its last "/" or backslash: the directory part
// keeps its separator (empty when there is none).
struct invoked_name_parts {
  std::string_view directory;
  std::string_view base;
};
invoked_name_parts split_invoked_name(std::string_view invoked);

// The row the base name selects, after dropping an optional "xtb" prefix;
// both comparisons ignore case.  Null when no row matches.
const tool_row* find_tool(std::string_view base);

// The directory, with its trailing "/", of the first entry of a PATH-style
// list that holds an executable file of that name, as a shell's search found
// it; empty when none does (or the list is null).  An empty entry stands for
// the current directory.
std::string directory_on_path(std::string_view name, const char* path_list);

// directory + "../ia16-elf/bin/" + the row's name + ".exe".
std::string tool_path(std::string_view directory, const tool_row& row);

// The whole launcher: picks the tool from argv[0] and runs it in place of
// this process.  Returns only on failure, with status 127.
int launcher_main(int argc, char** argv, char** envp);
