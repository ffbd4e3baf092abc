#pragma once
// A report built in memory for the tests of tallyrep's listings: a text
// section, a main table of named records, and standard output captured
// around a listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep_test {

struct record_spec {
  uint32_t address;
  const char* name;
  uint32_t flags = tallyrep::SYM_FUNCTION | tallyrep::SYM_BB_HEAD;
  uint32_t calls = 0;
  int line = 0;
  const char* file = nullptr;  // source path, or none
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tallyrep::reset_report_state();
    text_ = obk_section{};
    text_.vma = 0x1000;
    text_.size = 0x100;
    tallyrep::core.text = &text_;
  }
  void TearDown() override { tallyrep::reset_report_state(); }

  // The main table of the given records, finalised like the real one.
  void make_table(const std::vector<record_spec>& specs) {
    using namespace tallyrep;
    auto* records = static_cast<sym_record*>(std::calloc(specs.size(), sizeof(sym_record)));
    for (size_t i = 0; i < specs.size(); ++i) {
      sym_record_init(&records[i]);
      records[i].address = specs[i].address;
      records[i].name = specs[i].name;
      records[i].flags = specs[i].flags;
      records[i].calls = specs[i].calls;
      records[i].line = specs[i].line;
      if (specs[i].file != nullptr) records[i].file = source_file_lookup_path(specs[i].file);
    }
    std::free(symbol_table.base);
    symbol_table.base = records;
    symbol_table.len = static_cast<int>(specs.size());
    symbol_table.limit = records + specs.size();
    symtab_finalize(&symbol_table);
  }

  tallyrep::sym_record* sym(const char* name) {
    using namespace tallyrep;
    for (sym_record* s = symbol_table.base; s < symbol_table.limit; ++s)
      if (s->name != nullptr && std::string(s->name) == name) return s;
    ADD_FAILURE() << "no symbol " << name;
    return nullptr;
  }

  // What a listing prints on standard output.
  static std::string stdout_of(const std::function<void()>& listing) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    listing();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  obk_section text_;
};

}  // namespace tallyrep_test
