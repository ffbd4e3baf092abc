/*
 * Supplies the demangler tests with table rows, ownership-taking text comparison and repeatable
 * random name changes.
 */
#include "table_cases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

std::vector<table_case> read_table_cases(const std::string& file_name) {
  std::vector<table_case> cases;
  std::ifstream in(std::string(VT_FIXTURES) + "/demangle/" + file_name);
  EXPECT_TRUE(in.good()) << file_name;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts skipped lines too, so a reported number matches the line in the table file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // A line without a tab is a name that must not demangle; a tab with nothing after it expects
    // an empty text.
    if (tab == std::string::npos)
      cases.push_back({number, line, std::nullopt});
    else
      cases.push_back({number, line.substr(0, tab), line.substr(tab + 1)});
  }
  EXPECT_FALSE(cases.empty()) << file_name;
  return cases;
}

std::optional<std::string> take_text(char* text) {
  if (!text) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

void expect_text(const std::optional<std::string>& text, const char* expected) {
  if (expected) {
    // ASSERT leaves this function when there is no text, so the dereference below is not reached.
    ASSERT_TRUE(text.has_value()) << "expected " << expected;
    EXPECT_EQ(*text, expected);
  } else {
    EXPECT_FALSE(text.has_value()) << *text;
  }
}

uint32_t name_mutator::next() {
  seed_ = seed_ * 1103515245u + 12345u;
  // Drops the low bits, which repeat with short periods in this kind of generator.
  return seed_ >> 8;
}

std::string name_mutator::change(std::string name, const std::string& letters, size_t keep) {
  // The size is tested before each change because an erase may leave nothing past keep, and the
  // modulo below would then divide by zero.
  for (int changes = 1 + next() % 3; changes > 0 && name.size() > keep; --changes) {
    size_t at = keep + next() % (name.size() - keep);
    switch (next() % 3) {
      case 0: name[at] = letters[next() % letters.size()]; break;
      case 1: name.insert(at, 1, letters[next() % letters.size()]); break;
      default: name.erase(at, 1); break;
    }
  }
  return name;
}
