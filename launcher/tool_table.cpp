#include "launcher/tool_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Five characters make the eight-character DOS name of a prefixed tool
// ("xtb" plus five letters), so longer names are told apart by their first
// five; "size" is shorter and must match whole.
const tool_row tool_table[] = {
    {4, {'s', 'i', 'z', 'e'}},
    {5, {'s', 't', 'r', 'i', 'n', 'g', 's'}},
    {5, {'l', 'o', 'c', 'u', 's'}},
    {5, {'u', 'n', 'm', 'a', 'n', 'g', 'l', 'e'}},
    {5, {'t', 'a', 'l', 'l', 'y', 'r', 'e', 'p'}},
    {5, {'h', 'd', 'r', 'p', 'a', 't', 'c', 'h'}},
    {0, {}},
};

namespace {

// The launcher runs in the "POSIX" character locale, where only ASCII
// letters have a case; folding by hand keeps that independent of the C
// library's tables.
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the first n characters of text equal those of name, without
// regard to case; a text that ends early matches only where name ends too.
bool equal_prefix_nocase(std::string_view text, std::string_view name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char a = i < text.size() ? fold(text[i]) : '\0';
    char b = i < name.size() ? fold(name[i]) : '\0';
    if (a != b) return false;
    if (a == '\0') return true;
  }
  return true;
}

}  // namespace

std::string_view tool_row::program_name() const {
  return std::string_view(name, strnlen(name, sizeof name));
}

invoked_name_parts split_invoked_name(std::string_view invoked) {
  size_t cut = invoked.find_last_of("/\\");
  size_t base_at = cut == std::string_view::npos ? 0 : cut + 1;
  return {invoked.substr(0, base_at), invoked.substr(base_at)};
}

const tool_row* find_tool(std::string_view base) {
  if (equal_prefix_nocase(base, "xtb", 3)) base.remove_prefix(3);
  for (const tool_row* row = tool_table; row->compare_length != 0; ++row) {
    if (equal_prefix_nocase(base, row->program_name(), row->compare_length)) return row;
  }
  return nullptr;
}

std::string directory_on_path(std::string_view name, const char* path_list) {
  if (path_list == nullptr || name.empty()) return {};
  std::string_view rest(path_list);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    std::string directory(entry.empty() ? "." : entry);
    if (directory.back() != '/') directory += '/';
    std::string candidate = directory + std::string(name);
    struct stat record;
    if (stat(candidate.c_str(), &record) == 0 && S_ISREG(record.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return directory;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

std::string tool_path(std::string_view directory, const tool_row& row) {
  std::string path(directory);
  path += "../ia16-elf/bin/";
  path += row.program_name();
  path += ".exe";
  return path;
}

int launcher_main(int argc, char** argv, char** envp) {
  std::setlocale(LC_CTYPE, "POSIX");
  // A start without any argument names no tool.
  std::string_view invoked = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  invoked_name_parts parts = split_invoked_name(invoked);
  const tool_row* row = find_tool(parts.base);
  if (row == nullptr) {
    // 168 is the inverted question mark of the DOS code page.
    std::fputc(168, stderr);
    return 127;
  }
  // The platform's loader handed over the name with the directory it was
  // found in; a shell that searched PATH hands over the bare name, so the
  // search is repeated to find that directory again.
  std::string found_in;
  if (parts.directory.empty()) found_in = directory_on_path(parts.base, std::getenv("PATH"));
  std::string path = tool_path(found_in.empty() ? parts.directory : found_in, *row);
  // A row matched, so there is an argv[0] to replace.
  std::vector<char*> args(argv, argv + argc);
  args[0] = path.data();
  args.push_back(nullptr);
  execve(path.c_str(), args.data(), envp);
  int error = errno;
  std::fprintf(stderr, "Cannot run %s: %s\n", path.c_str(), std::strerror(error));
  return 127;
}
