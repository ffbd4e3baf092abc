// The library's target/architecture table: which architecture each listed
// target accepts, found by opening a scratch file with every target.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/tempfiles.h"
#include "tarnel/common/tool_common.h"

namespace {

// Architecture numbers the table asks about.
constexpr int kFirstArch = 2;
constexpr int kLastArch = 89;
constexpr int kArchCount = kLastArch - kFirstArch + 1;  // 88

struct target_support_row {
  const char* name;
  char accepts[kArchCount];  // one flag per architecture number
};

struct target_probe_table {
  const char* temp_name;
  int error;
  int count;
  size_t allocated;  // bytes
  target_support_row* rows;
};

const char* endian_name(obk_endian order) {
  switch (order) {
    case OBK_ENDIAN_BIG: return "big endian";
    case OBK_ENDIAN_LITTLE: return "little endian";
    default: return "endianness unknown";
  }
}

const char* arch_name(int arch) {
  return obk_arch_mach_printable_name(static_cast<obk_architecture>(arch), 0);
}

// Adds a row, growing the rows to 2 x max(64, count) when they are full.
target_support_row* add_row(target_probe_table* table, const char* name) {
  const size_t capacity = table->allocated / sizeof(target_support_row);
  if (static_cast<size_t>(table->count) == capacity) {
    const size_t rows = 2 * std::max<size_t>(64, table->count);
    const size_t bytes = rows * sizeof(target_support_row);
    table->rows = static_cast<target_support_row*>(realloc_or_exit(table->rows, bytes));
    std::memset(reinterpret_cast<char*>(table->rows) + table->allocated, 0,
                bytes - table->allocated);
    table->allocated = bytes;
  }
  target_support_row* row = &table->rows[table->count++];
  row->name = name;
  return row;
}

// Probes one target: opens the scratch file for writing with it and asks
// which architectures it takes.  Sets the table's error flag on failure.
int display_target_probe(const obk_target* target, target_probe_table* table) {
  target_support_row* row = add_row(table, target->name);
  std::printf("%s\n (header %s, data %s)\n", target->name,
              endian_name(target->header_byteorder), endian_name(target->byteorder));
  obk_handle* file = obk_open_write(table->temp_name, target->name);
  if (file == nullptr) {
    report_obk_error(table->temp_name);
    table->error = 1;
    return table->error;
  }
  if (!obk_assign_format(file, obk_object)) {
    if (obk_current_error() != OBK_ERR_INVALID_OP) {
      report_obk_error(target->name);
      table->error = 1;
    }
  } else {
    for (int arch = kFirstArch; arch <= kLastArch; ++arch) {
      if (target->set_arch_mach(file, static_cast<obk_architecture>(arch), 0)) {
        std::printf("  %s\n", arch_name(arch));
        row->accepts[arch - kFirstArch] = 1;
      }
    }
  }
  obk_close_no_write(file);
  return table->error;
}

int probe_callback(const obk_target* target, void* data) {
  display_target_probe(target, static_cast<target_probe_table*>(data));
  return 0;  // go on with the next target
}

// The rows in groups that fit the line, each group under a heading of its
// target names, one line per known architecture.
void display_target_table(const target_probe_table& table) {
  int arch_width = 0;
  for (int arch = kFirstArch; arch <= kLastArch; ++arch)
    arch_width = std::max(arch_width, static_cast<int>(std::strlen(arch_name(arch))));
  const char* columns_text = std::getenv("COLUMNS");
  int columns = columns_text != nullptr ? std::atoi(columns_text) : 0;
  if (columns == 0) columns = 80;
  const int line_width = columns - arch_width - 1;

  for (int first = 0; first < table.count;) {
    int last = first;
    int room = line_width;
    while (last < table.count) {
      const int need = static_cast<int>(std::strlen(table.rows[last].name)) + 1;
      if (need > room && last > first) break;  // a group holds at least one target
      room -= need;
      ++last;
    }
    std::printf("\n%*s", arch_width + 1, "");
    for (int t = first; t < last; ++t) std::printf("%s ", table.rows[t].name);
    std::putchar('\n');
    for (int arch = kFirstArch; arch <= kLastArch; ++arch) {
      const char* name = arch_name(arch);
      if (std::strcmp(name, "UNKNOWN!") == 0) continue;
      std::printf("%*s ", arch_width, name);
      for (int t = first; t < last; ++t) {
        const target_support_row& row = table.rows[t];
        if (row.accepts[arch - kFirstArch])
          std::fputs(row.name, stdout);
        else
          for (size_t i = std::strlen(row.name); i > 0; --i) std::putchar('-');
        if (t + 1 < last) std::putchar(' ');
      }
      std::putchar('\n');
    }
    first = last;
  }
}

}  // namespace

int display_obk_info() {
  std::printf("OBK header file version %s\n", obk_version_text());
  target_probe_table table{};
  char* temp_name = create_temp_file(nullptr);
  table.temp_name = temp_name;
  obk_find_target_if(probe_callback, &table);
  unlink(temp_name);
  std::free(temp_name);
  int result = 0;
  if (table.error != 0)
    result = 1;
  else
    display_target_table(table);
  std::free(table.rows);
  return result;
}
