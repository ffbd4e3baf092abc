#include "tests/tools/obk_link/version_script.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarnel/common/tool_common.h"

namespace obk_link {

version_script g_script;

namespace {

// The next pattern of the list after prev that matches name, as a walk
// over the list with fnmatch would find it: the first literal of that text
// after prev, unless a wildcard between them matches first.
elf_version_pattern* match_version_pattern(elf_version_pattern_list* list,
                                           elf_version_pattern* prev, const char* name) {
  const auto* lookup = static_cast<const pattern_lookup*>(list->lookup);
  const uint32_t from = prev != nullptr ? reinterpret_cast<script_pattern*>(prev)->place + 1 : 0;
  const script_pattern* literal = nullptr;
  if (const auto it = lookup->literals.find(name); it != lookup->literals.end())
    for (literal = it->second.first; literal != nullptr && literal->place < from;)
      literal = literal->same_text;
  const uint32_t before = literal != nullptr ? literal->place : UINT32_MAX;
  auto w = std::lower_bound(lookup->wildcards.begin(), lookup->wildcards.end(), from,
                            [](const script_pattern* p, uint32_t place) { return p->place < place; });
  for (; w != lookup->wildcards.end() && (*w)->place < before; ++w) {
    // "*" alone, the usual `local: *`, takes every name.
    const char* pattern = (*w)->record.pattern;
    if ((pattern[0] == '*' && pattern[1] == '\0') || fnmatch(pattern, name, 0) == 0)
      return &(*w)->record;
  }
  return literal != nullptr ? const_cast<elf_version_pattern*>(&literal->record) : nullptr;
}

// Words and the punctuation "{", "}", ";", ":"; comments (# to the end of
// the line, /* ... */) are skipped.  Each token is copied, followed by a
// NUL, into one block of text that the script keeps: node names and
// patterns point into it.
std::vector<std::string_view> script_tokens(const std::string& text) {
  // The blanks of isspace in the C locale.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto punctuation = [](char c) { return c == '{' || c == '}' || c == ';' || c == ':'; };
  std::vector<std::pair<size_t, size_t>> spans;  // where and how long
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (blank(c)) {
      ++i;
    } else if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (punctuation(c)) {
      spans.emplace_back(i++, 1);
    } else {
      size_t end = i + 1;
      while (end < n && !blank(text[end]) && !punctuation(text[end]) && text[end] != '#') ++end;
      spans.emplace_back(i, end - i);
      i = end;
    }
  }
  size_t bytes = 0;
  for (const auto& [at, size] : spans) bytes += size + 1;
  std::string& block = g_script.texts.emplace_back();
  block.reserve(bytes);  // never grows after: the views stay valid
  std::vector<std::string_view> tokens;
  tokens.reserve(spans.size());
  for (const auto& [at, size] : spans) {
    const size_t start = block.size();
    block.append(text, at, size);
    block.push_back('\0');
    tokens.emplace_back(block.data() + start, size);
  }
  return tokens;
}

void start_list(elf_version_pattern_list* list) {
  pattern_lookup& lookup = g_script.lookups.emplace_back();
  lookup.tail = &list->list;
  lookup.count = 0;
  list->lookup = &lookup;
}

// text ends in a NUL.
void append_pattern(elf_version_pattern_list* list, std::string_view text) {
  auto* lookup = static_cast<pattern_lookup*>(list->lookup);
  script_pattern& p = g_script.patterns.emplace_back();
  p = script_pattern{};
  p.record.pattern = text.data();
  // fnmatch takes a backslash for an escape: such a pattern is walked too.
  p.record.literal = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
  });
  p.place = lookup->count++;
  *lookup->tail = &p.record;
  lookup->tail = &p.record.next;
}

// Fills the lookup of a list whose patterns are all in.
void index_list(elf_version_pattern_list* list) {
  auto* lookup = static_cast<pattern_lookup*>(list->lookup);
  size_t literals = 0;
  for (const elf_version_pattern* d = list->list; d != nullptr; d = d->next) literals += d->literal;
  lookup->literals.reserve(literals);
  lookup->wildcards.reserve(lookup->count - literals);
  for (elf_version_pattern* d = list->list; d != nullptr; d = d->next) {
    auto* p = reinterpret_cast<script_pattern*>(d);
    if (!d->literal) {
      lookup->wildcards.push_back(p);
      continue;
    }
    auto [it, first] = lookup->literals.try_emplace(d->pattern, pattern_lookup::literal{p, p});
    if (!first) {
      it->second.last->same_text = p;
      it->second.last = p;
    }
  }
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
  const std::vector<std::string_view> tokens = script_tokens(text);
  auto syntax = [&](size_t at) {
    report_non_fatal("%s: syntax error in version script near `%s'", path.c_str(),
                     at < tokens.size() ? tokens[at].data() : "end of file");
    return false;
  };
  uint32_t named = 0;
  // The nodes read so far by name, the last of a name standing for it.
  std::unordered_map<std::string_view, obk_elf_version_node*> by_name;
  for (size_t i = 0; i < tokens.size();) {
    obk_elf_version_node& node = g_script.nodes.emplace_back();
    node = obk_elf_version_node{};
    node.name = "";
    if (tokens[i] != "{") node.name = tokens[i++].data();
    node.vernum = node.name[0] == '\0' ? 0 : ++named;
    node.name_indx = ~0u;
    node.match = match_version_pattern;
    start_list(&node.globals);
    start_list(&node.locals);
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
    index_list(&node.globals);
    index_list(&node.locals);
    for (; i < tokens.size() && tokens[i] != ";"; ++i) {
      const auto it = by_name.find(tokens[i]);
      obk_elf_version_node* needed = it != by_name.end() ? it->second : nullptr;
      if (needed == nullptr) {
        report_non_fatal("%s: version node `%s' not defined before it is needed", path.c_str(),
                         tokens[i].data());
        return false;
      }
      elf_version_requirement& need = g_script.needs.emplace_back();
      need = elf_version_requirement{node.deps, needed};
      node.deps = &need;
    }
    if (i >= tokens.size()) return syntax(i);
    ++i;
    if (g_script.nodes.size() > 1) g_script.nodes[g_script.nodes.size() - 2].next = &node;
    if (node.name[0] != '\0') by_name[node.name] = &node;
  }
  return true;
}


}  // namespace obk_link
