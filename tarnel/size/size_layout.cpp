// The Berkeley and System V layouts of size.
#include "tarnel/size/size_layout.h"

#include <algorithm>

std::string format_size_number(uint32_t value, int radix) {
  char buffer[32];
  const unsigned long v = value;
  switch (radix) {
    case 8:
      std::snprintf(buffer, sizeof buffer, "0%lo", v);
      break;
    case 16:
      std::snprintf(buffer, sizeof buffer, "0x%lx", v);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "%lu", v);
      break;
  }
  return buffer;
}

void size_lister::print(FILE* out, std::span<const size_section_row> rows,
                        uint32_t common_size, const char* file_name,
                        const char* archive_name) {
  if (settings_.berkeley)
    print_berkeley(out, rows, common_size, file_name, archive_name);
  else
    print_sysv(out, rows, common_size, file_name, archive_name);
}

void size_lister::print_column(FILE* out, uint32_t value) const {
  std::fprintf(out, "%7s", format_size_number(value, settings_.radix).c_str());
}

// The three sizes in the radix, then their sum twice: in octal or decimal
// (hexadecimal radix keeps decimal), then in hexadecimal, each 7 wide
// behind a tab, and a closing tab.
void size_lister::print_berkeley_numbers(FILE* out, uint32_t text, uint32_t data,
                                         uint32_t bss) const {
  print_column(out, text);
  std::fputc('\t', out);
  print_column(out, data);
  std::fputc('\t', out);
  print_column(out, bss);
  const unsigned long sum = static_cast<uint32_t>(text + data + bss);
  if (settings_.radix == 8)
    std::fprintf(out, "\t%7lo\t%7lx\t", sum, sum);
  else
    std::fprintf(out, "\t%7lu\t%7lx\t", sum, sum);
}

void size_lister::print_berkeley(FILE* out, std::span<const size_section_row> rows,
                                 uint32_t common_size, const char* file_name,
                                 const char* archive_name) {
  uint32_t text = 0, data = 0, bss = 0;
  for (const size_section_row& row : rows) {
    switch (row.column) {
      case berkeley_column::text: text += row.size; break;
      case berkeley_column::data: data += row.size; break;
      case berkeley_column::bss: bss += row.size; break;
      case berkeley_column::none: break;
    }
  }
  bss += common_size;
  if (!header_printed_) {
    std::fprintf(out, "   text\t   data\t    bss\t    %s\t    hex\tfilename\n",
                 settings_.radix == 8 ? "oct" : "dec");
    header_printed_ = true;
  }
  if (settings_.show_totals) {
    total_text_ += text;
    total_data_ += data;
    total_bss_ += bss;
  }
  print_berkeley_numbers(out, text, data, bss);
  std::fputs(file_name, out);
  if (archive_name != nullptr) std::fprintf(out, " (ex %s)", archive_name);
}

void size_lister::print_totals(FILE* out) const {
  print_berkeley_numbers(out, total_text_, total_data_, total_bss_);
  std::fputs("(TOTALS)\n", out);
}

void size_lister::print_sysv(FILE* out, std::span<const size_section_row> rows,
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
  const int nw = static_cast<int>(name_width);
  const int vw = static_cast<int>(std::max<size_t>(format_size_number(largest_vma, radix).size(), 4));
  const int sw = static_cast<int>(std::max<size_t>(format_size_number(total, radix).size(), 4));

  std::fprintf(out, "%s  ", file_name);
  if (archive_name != nullptr) std::fprintf(out, " (ex %s)", archive_name);
  std::fprintf(out, ":\n%-*s   %*s   %*s\n", nw, "section", sw, "size", vw, "addr");
  auto print_row = [&](std::string_view name, uint32_t size, uint32_t vma) {
    std::fprintf(out, "%-*.*s   %*s   %*s\n", nw, static_cast<int>(name.size()), name.data(),
                 sw, format_size_number(size, radix).c_str(), vw,
                 format_size_number(vma, radix).c_str());
  };
  for (const size_section_row& row : rows)
    if (row.in_sysv_table) print_row(row.name, row.size, row.vma);
  if (settings_.show_common) print_row("*COM*", common_size, 0);
  std::fprintf(out, "%-*s   %*s\n\n", nw, "Total", sw, format_size_number(total, radix).c_str());
}
