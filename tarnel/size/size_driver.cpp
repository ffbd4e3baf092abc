// The per-file road of size: check the name, open it, walk an archive's
// members or recognise one file, and print its sections.
#include "tarnel/size/size_driver.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "obk/obk.h"
#include "support/alloc.h"
#include "tarnel/common/tool_common.h"

namespace {

// The common size of a relocatable file: the sum of the values (the sizes)
// of its common symbols.  Executables and shared objects have none left.
uint32_t common_size_of(obk_handle* file) {
  const uint32_t flags = obk_get_file_flags(file);
  if ((flags & OBK_FILE_HAS_SYMS) == 0 ||
      (flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0)
    return 0;
  const int32_t bound = obk_symtab_bound(file);
  if (bound < 0) report_obk_error_and_exit(obk_get_filename(file));
  obk_symbol** symbols = nullptr;
  if (bound != 0) symbols = static_cast<obk_symbol**>(alloc_or_exit(bound));
  const int32_t count = obk_read_symbols(file, symbols);
  if (count < 0) report_obk_error_and_exit(obk_get_filename(file));
  uint32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const obk_symbol* symbol = symbols[i];
    if ((symbol->section->flags & OBK_SEC_COMMON) != 0 &&
        (symbol->flags & OBK_SYM_SECTION_SYM) == 0)
      total += symbol->value;
  }
  std::free(symbols);
  return total;
}

berkeley_column column_of(const obk_section* section) {
  const uint32_t flags = section->flags;
  if ((flags & OBK_SEC_ALLOC) == 0) return berkeley_column::none;
  if ((flags & (OBK_SEC_CODE | OBK_SEC_READONLY)) != 0) return berkeley_column::text;
  if ((flags & OBK_SEC_HAS_CONTENTS) != 0) return berkeley_column::data;
  return berkeley_column::bss;
}

}  // namespace

size_program::size_program(const size_settings& settings, const char* target)
    : settings_(settings), target_(target), lister_(settings) {
  // A file's output is made from what was read of it, its section names
  // where they lie in its map: none is printed once the file shrank.
  lister_.set_output_check([] { return obk_shrunk_file(false) == nullptr; });
}

void size_program::cut_short() {
  report_shrunk_file(false);
  exit_status_ = 1;
  cut_short_ = true;
}

bool size_program::print_sizes(obk_handle* file) {
  const uint32_t common = settings_.show_common ? common_size_of(file) : 0;
  const obk_handle* archive = file->parent_archive;
  const char* archive_name = archive != nullptr ? obk_get_filename(archive) : nullptr;
  if (settings_.berkeley) {
    // Only the three sums are printed: no row is made for a section.
    berkeley_sums sums;
    for (const obk_section* section = file->sections; section != nullptr;
         section = section->next)
      sums.add(column_of(section), section->size);
    if (lister_.print_berkeley(stdout, sums, common, obk_get_filename(file), archive_name))
      return true;
    cut_short();
    return false;
  }
  std::vector<size_section_row>& rows = rows_;
  rows.clear();
  rows.reserve(obk_count_sections(file));
  for (const obk_section* section = file->sections; section != nullptr;
       section = section->next) {
    size_section_row row;
    row.name = section->name != nullptr ? section->name : "";
    row.size = section->size;
    row.vma = section->vma;
    row.column = column_of(section);
    row.in_sysv_table = !obk_is_abs_section(section) && !obk_is_und_section(section) &&
                        (section->flags & OBK_SEC_COMMON) == 0;
    rows.push_back(row);
  }
  if (lister_.print(stdout, rows, common, obk_get_filename(file), archive_name)) return true;
  cut_short();
  return false;
}

void size_program::display_handle(obk_handle* file) {
  const char* name = obk_get_filename(file);
  char** matching = nullptr;
  if (obk_detect_format(file, obk_archive)) return;  // an archive inside an archive
  // A file that shrank under the reading is refused for that, whatever
  // the recognition made of the bytes it lost.
  const auto lost = [&] {
    if (obk_shrunk_file(false) == nullptr) return false;
    std::free(matching);
    cut_short();
    return true;
  };
  if (obk_detect_format_with_candidates(file, obk_object, &matching)) {
    if (print_sizes(file)) std::putchar('\n');
    return;
  }
  if (lost()) return;
  if (obk_current_error() == OBK_ERR_AMBIGUOUS) {
    report_obk_error(name);
    print_matching_formats(matching);
    std::free(matching);
    exit_status_ = 3;
    return;
  }
  if (obk_detect_format_with_candidates(file, obk_core, &matching)) {
    if (!print_sizes(file)) return;
    std::fputs(" (core file", stdout);
    if (const char* command = obk_core_command(file))
      std::printf(" invoked as %s", command);
    std::fputs(")\n\n", stdout);
    return;
  }
  if (lost()) return;
  report_obk_error(name);
  if (obk_current_error() == OBK_ERR_AMBIGUOUS) {
    print_matching_formats(matching);
    std::free(matching);
  }
  exit_status_ = 3;
}

void size_program::display_archive(obk_handle* archive) {
  obk_handle* last = nullptr;
  for (;;) {
    obk_set_error(OBK_ERR_NONE);
    obk_handle* member = obk_archive_next_member(archive, last);
    if (member == nullptr) {
      if (obk_current_error() != OBK_ERR_NO_MORE_MEMBERS) {
        report_obk_error(obk_get_filename(archive));
        exit_status_ = 2;
      }
      break;
    }
    display_handle(member);
    if (last != nullptr) {
      if (last == member) break;  // the member chain came back on itself
      obk_close(last);
    }
    last = member;
    if (cut_short_) break;
  }
  if (last != nullptr) obk_close(last);
}

void size_program::display_file(const char* name) {
  if (input_file_size(name) < 1) {
    exit_status_ = 1;
    return;
  }
  obk_handle* file = obk_open_read(name, target_);
  if (file == nullptr) {
    report_obk_error(name);
    exit_status_ = 1;
    return;
  }
  cut_short_ = false;
  if (obk_detect_format(file, obk_archive))
    display_archive(file);
  else
    display_handle(file);
  // A file that shrank where the listing read nothing since, or inside a
  // page (whose lost bytes read as zeros without a fault), is seen by its
  // size.
  if (!cut_short_ && report_shrunk_file(true) != nullptr) exit_status_ = 1;
  if (!obk_close(file)) {
    report_obk_error(name);
    exit_status_ = 1;
  }
}

void size_program::finish() {
  if (settings_.show_totals && settings_.berkeley) lister_.print_totals(stdout);
}
