#pragma once
// The two output layouts of size, over a plain list of section rows so that
// the printing does not depend on how the rows were read.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// Which Berkeley column a section's size goes to; sections that take no
// memory at run time go to none.
enum class berkeley_column { none, text, data, bss };

struct size_section_row {
  std::string_view name;
  uint32_t size = 0;
  uint32_t vma = 0;
  berkeley_column column = berkeley_column::none;
  bool in_sysv_table = true;  // false for the common and the standard sections
};

// The three Berkeley sums of one file's sections.
struct berkeley_sums {
  uint32_t text = 0, data = 0, bss = 0;
  void add(berkeley_column column, uint32_t size) {
    switch (column) {
      case berkeley_column::text: text += size; break;
      case berkeley_column::data: data += size; break;
      case berkeley_column::bss: bss += size; break;
      case berkeley_column::none: break;
    }
  }
};

struct size_settings {
  bool berkeley = true;
  int radix = 10;  // 8, 10 or 16
  bool show_totals = false;
  bool show_common = false;
};

// A number in the radix with its prefix: "%lu", "0%lo" or "0x%lx".
std::string format_size_number(uint32_t value, int radix);

// The per-run state of the listing: the Berkeley header is printed once,
// and the grand totals grow with every file.
class size_lister {
 public:
  explicit size_lister(const size_settings& settings) : settings_(settings) {}

  // One file's sizes in the chosen layout; archive_name is the archive of a
  // member, else null.  The Berkeley line ends without its newline.  False
  // when the output check refused them (nothing was printed).
  bool print(FILE* out, std::span<const size_section_row> rows, uint32_t common_size,
             const char* file_name, const char* archive_name);
  bool print_berkeley(FILE* out, std::span<const size_section_row> rows,
                      uint32_t common_size, const char* file_name,
                      const char* archive_name);
  // The same from the sums, for a caller that adds them up as it goes.
  bool print_berkeley(FILE* out, const berkeley_sums& sums, uint32_t common_size,
                      const char* file_name, const char* archive_name);
  bool print_sysv(FILE* out, std::span<const size_section_row> rows,
                  uint32_t common_size, const char* file_name,
                  const char* archive_name);
  // Asked once a file's output is made, before it is printed: false keeps
  // it from being printed (size asks whether the file it was read from
  // shrank under the reading: the rows' names are read where they lie in
  // the file's map only as the output is made).
  void set_output_check(bool (*check)()) { output_check_ = check; }
  // The "(TOTALS)" line of -t in the Berkeley layout.
  void print_totals(FILE* out) const;

 private:
  void append_berkeley_numbers(std::string& line, uint32_t text, uint32_t data,
                               uint32_t bss) const;
  char* put_column(char* p, uint32_t value) const;
  bool write(FILE* out, const std::string& text) const;

  size_settings settings_;
  bool header_printed_ = false;
  uint32_t total_text_ = 0, total_data_ = 0, total_bss_ = 0;
  std::string line_;  // the output being built, kept to reuse its memory
  bool (*output_check_)() = nullptr;
};
