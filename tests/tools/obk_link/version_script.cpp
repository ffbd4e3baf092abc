#include "tests/tools/obk_link/version_script.h"

#include <fnmatch.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarnel/common/tool_common.h"

namespace obk_link {

version_script g_script;

namespace {

elf_version_pattern* match_version_pattern(elf_version_pattern_list* list,
                                           elf_version_pattern* prev, const char* name) {
  for (elf_version_pattern* p = prev != nullptr ? prev->next : list->list; p != nullptr;
       p = p->next)
    if (fnmatch(p->pattern, name, 0) == 0) return p;
  return nullptr;
}

// Words and the punctuation "{", "}", ";", ":"; comments (# to the end of
// the line, /* ... */) are skipped.
std::vector<std::string> script_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (std::strchr("{};:", c) != nullptr) {
      tokens.emplace_back(1, c);
      ++i;
    } else {
      size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             std::strchr("{};:#", text[end]) == nullptr)
        ++end;
      tokens.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

void append_pattern(elf_version_pattern_list* list, const std::string& text) {
  const char* stored = g_script.texts.emplace_back(text).c_str();
  elf_version_pattern& p = g_script.patterns.emplace_back();
  p = elf_version_pattern{};
  p.pattern = stored;
  p.literal = std::strpbrk(stored, "*?[") == nullptr;
  elf_version_pattern** tail = &list->list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &p;
}

}  // namespace

bool read_version_script(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    report_non_fatal("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  // A script that cannot be read (a folder, say) must not pass for an
  // empty one.
  const int read_error = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_error != 0) {
    report_non_fatal("%s: %s", path.c_str(), std::strerror(read_error));
    return false;
  }
  const std::vector<std::string> tokens = script_tokens(text);
  auto syntax = [&](size_t at) {
    report_non_fatal("%s: syntax error in version script near `%s'", path.c_str(),
                     at < tokens.size() ? tokens[at].c_str() : "end of file");
    return false;
  };
  uint32_t named = 0;
  for (size_t i = 0; i < tokens.size();) {
    obk_elf_version_node& node = g_script.nodes.emplace_back();
    node = obk_elf_version_node{};
    node.name = "";
    if (tokens[i] != "{") node.name = g_script.texts.emplace_back(tokens[i++]).c_str();
    node.vernum = node.name[0] == '\0' ? 0 : ++named;
    node.name_indx = ~0u;
    node.match = match_version_pattern;
    if (i >= tokens.size() || tokens[i] != "{") return syntax(i);
    elf_version_pattern_list* list = &node.globals;
    for (++i; i < tokens.size() && tokens[i] != "}";) {
      if ((tokens[i] == "global" || tokens[i] == "local") && i + 1 < tokens.size() &&
          tokens[i + 1] == ":") {
        list = tokens[i] == "global" ? &node.globals : &node.locals;
        i += 2;
      } else if (std::strchr("{};:", tokens[i][0]) == nullptr && i + 1 < tokens.size() &&
                 tokens[i + 1] == ";") {
        append_pattern(list, tokens[i]);
        i += 2;
      } else {
        return syntax(i);
      }
    }
    if (i >= tokens.size()) return syntax(i);
    ++i;
    for (; i < tokens.size() && tokens[i] != ";"; ++i) {
      obk_elf_version_node* needed = nullptr;
      for (obk_elf_version_node& other : g_script.nodes)
        if (&other != &node && tokens[i] == other.name) needed = &other;
      if (needed == nullptr) {
        report_non_fatal("%s: version node `%s' not defined before it is needed", path.c_str(),
                         tokens[i].c_str());
        return false;
      }
      elf_version_requirement& need = g_script.needs.emplace_back();
      need = elf_version_requirement{node.deps, needed};
      node.deps = &need;
    }
    if (i >= tokens.size()) return syntax(i);
    ++i;
    if (g_script.nodes.size() > 1) g_script.nodes[g_script.nodes.size() - 2].next = &node;
  }
  return true;
}


}  // namespace obk_link
