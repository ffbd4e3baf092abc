#pragma once
// Cases read from the "mangled<TAB>expected" tables of tests/fixtures/demangle.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct table_case {
  int line;
  std::string mangled;
  std::optional<std::string> expected;  // none: must not demangle
};

// Every case of the named table (fails the calling test when unreadable).
std::vector<table_case> read_table_cases(const std::string& file_name);

// The demangler's text (freed here) or none.
std::optional<std::string> take_text(char* text);

// Expects the text, or none when expected is null.
void expect_text(const std::optional<std::string>& text, const char* expected);

// Deterministic random changes for robustness runs.
class name_mutator {
 public:
  explicit name_mutator(uint32_t seed) : seed_(seed) {}
  uint32_t next();
  // One to three letters of name (from position keep on) replaced,
  // inserted or removed, with letters drawn from letters.
  std::string change(std::string name, const std::string& letters, size_t keep);

 private:
  uint32_t seed_;
};
