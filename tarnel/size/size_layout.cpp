// The Berkeley and System V layouts of size.
#include "tarnel/size/size_layout.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The lines are built in a string and written at once: an archive of
// thousands of members prints thousands of lines, and formatting each
// number through printf cost more than reading the member.

// value's digits in base, without a prefix (lower-case hexadecimal digits).
void append_digits(std::string& line, uint32_t value, int base) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  line.append(digits, end);
}

// As format_size_number.
void append_number(std::string& line, uint32_t value, int radix) {
  if (radix == 8) line += '0';
  else if (radix == 16) line += "0x";
  append_digits(line, value, radix == 8 || radix == 16 ? radix : 10);
}

// text right-aligned in width columns ("%*s"), or left-aligned ("%-*s").
void append_right(std::string& line, std::string_view text, size_t width) {
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}
void append_left(std::string& line, std::string_view text, size_t width) {
  line += text;
  if (text.size() < width) line.append(width - text.size(), ' ');
}

size_t number_width(uint32_t value, int radix) {
  std::string text;
  append_number(text, value, radix);
  return text.size();
}

}  // namespace

std::string format_size_number(uint32_t value, int radix) {
  std::string text;
  append_number(text, value, radix);
  return text;
}

bool size_lister::write(FILE* out, const std::string& text) const {
  if (output_check_ != nullptr && !output_check_()) return false;
  std::fwrite(text.data(), 1, text.size(), out);
  return true;
}

bool size_lister::print(FILE* out, std::span<const size_section_row> rows,
                        uint32_t common_size, const char* file_name,
                        const char* archive_name) {
  if (settings_.berkeley) return print_berkeley(out, rows, common_size, file_name, archive_name);
  return print_sysv(out, rows, common_size, file_name, archive_name);
}

// The first n bytes of text right-aligned in 7 columns (a longer text takes
// its own room) at p; returns the end.  text holds 16 bytes, of which at
// most 12 count, and p has room for 23: the copies are of a fixed size, a
// store or two each.
static char* put_right7(char* p, const char* text, size_t n) {
  if (n < 7) {
    std::memcpy(p, "        ", 8);
    p += 7 - n;
  }
  std::memcpy(p, text, 16);
  return p + n;
}

// A number in the radix with its prefix, right-aligned in 7 columns.
char* size_lister::put_column(char* p, uint32_t value) const {
  char text[24] = {};
  char* t = text;
  const int radix = settings_.radix;
  if (radix == 8) *t++ = '0';
  else if (radix == 16) { *t++ = '0'; *t++ = 'x'; }
  t = std::to_chars(t, text + sizeof text, value, radix == 8 || radix == 16 ? radix : 10).ptr;
  return put_right7(p, text, static_cast<size_t>(t - text));
}

// The three sizes in the radix, then their sum twice: in octal or decimal
// (hexadecimal radix keeps decimal), then in hexadecimal, each 7 wide
// behind a tab, and a closing tab.  The numbers are put together in place
// and appended at once (a line per member of a large archive).
void size_lister::append_berkeley_numbers(std::string& line, uint32_t text, uint32_t data,
                                          uint32_t bss) const {
  char buf[5 * 24 + 8];  // five columns of up to 12 and a tab, and room to spare
  char* p = put_column(buf, text);
  *p++ = '\t';
  p = put_column(p, data);
  *p++ = '\t';
  p = put_column(p, bss);
  const uint32_t sum = text + data + bss;
  char digits[16] = {};
  char* end = std::to_chars(digits, digits + sizeof digits, sum, settings_.radix == 8 ? 8 : 10).ptr;
  *p++ = '\t';
  p = put_right7(p, digits, static_cast<size_t>(end - digits));
  end = std::to_chars(digits, digits + sizeof digits, sum, 16).ptr;
  *p++ = '\t';
  p = put_right7(p, digits, static_cast<size_t>(end - digits));
  *p++ = '\t';
  line.append(buf, p);
}

bool size_lister::print_berkeley(FILE* out, std::span<const size_section_row> rows,
                                 uint32_t common_size, const char* file_name,
                                 const char* archive_name) {
  berkeley_sums sums;
  for (const size_section_row& row : rows) sums.add(row.column, row.size);
  return print_berkeley(out, sums, common_size, file_name, archive_name);
}

bool size_lister::print_berkeley(FILE* out, const berkeley_sums& sums, uint32_t common_size,
                                 const char* file_name, const char* archive_name) {
  const uint32_t text = sums.text, data = sums.data, bss = sums.bss + common_size;
  line_.clear();
  if (!header_printed_) {
    line_ += "   text\t   data\t    bss\t    ";
    line_ += settings_.radix == 8 ? "oct" : "dec";
    line_ += "\t    hex\tfilename\n";
  }
  append_berkeley_numbers(line_, text, data, bss);
  line_ += file_name;
  if (archive_name != nullptr) {
    line_ += " (ex ";
    line_ += archive_name;
    line_ += ')';
  }
  if (!write(out, line_)) return false;
  header_printed_ = true;
  if (settings_.show_totals) {
    total_text_ += text;
    total_data_ += data;
    total_bss_ += bss;
  }
  return true;
}

void size_lister::print_totals(FILE* out) const {
  std::string line;
  append_berkeley_numbers(line, total_text_, total_data_, total_bss_);
  line += "(TOTALS)\n";
  write(out, line);
}

bool size_lister::print_sysv(FILE* out, std::span<const size_section_row> rows,
                             uint32_t common_size, const char* file_name,
                             const char* archive_name) {
  const int radix = settings_.radix;
  size_t name_width = 0;
  uint32_t total = 0, largest_vma = 0;
  for (const size_section_row& row : rows) {
    if (!row.in_sysv_table) continue;
    name_width = std::max(name_width, row.name.size());
    total += row.size;
    largest_vma = std::max(largest_vma, row.vma);
  }
  if (settings_.show_common) {
    name_width = std::max<size_t>(name_width, 5);  // "*COM*"
    total += common_size;
  }
  const size_t vw = std::max<size_t>(number_width(largest_vma, radix), 4);
  const size_t sw = std::max<size_t>(number_width(total, radix), 4);

  std::string& line = line_;
  line.clear();
  line += file_name;
  line += "  ";
  if (archive_name != nullptr) {
    line += " (ex ";
    line += archive_name;
    line += ')';
  }
  line += ":\n";
  append_left(line, "section", name_width);
  line += "   ";
  append_right(line, "size", sw);
  line += "   ";
  append_right(line, "addr", vw);
  line += '\n';
  std::string number;
  auto add_row = [&](std::string_view name, uint32_t size, uint32_t vma) {
    // A name is printed up to its first NUL, as "%.*s" would.
    append_left(line, name.substr(0, name.find('\0')), name_width);
    line += "   ";
    number.clear();
    append_number(number, size, radix);
    append_right(line, number, sw);
    line += "   ";
    number.clear();
    append_number(number, vma, radix);
    append_right(line, number, vw);
    line += '\n';
  };
  for (const size_section_row& row : rows)
    if (row.in_sysv_table) add_row(row.name, row.size, row.vma);
  if (settings_.show_common) add_row("*COM*", common_size, 0);
  append_left(line, "Total", name_width);
  line += "   ";
  number.clear();
  append_number(number, total, radix);
  append_right(line, number, sw);
  line += "\n\n";
  return write(out, line);
}
