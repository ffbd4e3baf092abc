// Opening the executable, choosing its report symbols, and building the
// main table from its function symbols, from its line information or
// from an external symbol listing.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "obk/elf.h"
#include "obk/obk.h"
#include "obk/obk_symbols.h"
#include "support/alloc.h"
#include "support/filenames.h"
#include "support/output_check.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

namespace {

// Architecture numbers whose instruction layout changes the report.
constexpr int kArchVax = 3;
constexpr int kArchAlpha = 32;

// The default lookup, reading the executable's own line information. The library expects an offset
// within the section, so the section's start is subtracted from the address.
bool executable_source_info(uint32_t address, const char** file_name,
                            const char** function_name, unsigned* line) {
  if (core.handle == nullptr || core.text == nullptr) return false;
  return core.handle->target->find_nearest_line(core.handle, core.symbols, core.text,
                                                address - core.text->vma, file_name,
                                                function_name, line, nullptr);
}

// get_src_info asks through this pointer, which lets set_source_info_lookup replace the source of
// line information without touching the callers.
source_info_fn source_info_lookup = executable_source_info;

// Names the report makes itself (line records, listed symbols) live as
// long as the tables.
std::deque<std::string> record_names;

// The returned pointer stays valid as more names are added, because a deque does not move its
// elements when it grows at the end. In a vector, short strings stored inside the string objects
// would move and leave records with dangling names.
const char* keep_name(const char* name) { return record_names.emplace_back(name).c_str(); }

// Tables come from the C allocator because core_create_line_syms releases the function table with
// std::free.
sym_record* allocate_records(size_t count) {
  return static_cast<sym_record*>(calloc_or_exit(count, sizeof(sym_record)));
}

// Starts a table with no entries. The caller raises len while filling it and must set limit to the
// final end before symtab_finalize.
void start_table(symtab* table, sym_record* records) {
  table->base = records;
  table->len = 0;
  table->limit = records;
}

// A static name is kept when every dot in it is followed by digits up to
// the next dot or the end (the numbered copies a compiler makes of a
// function), optionally after ".clone." or ".constprop.", or ends the
// name.  A "$" anywhere marks a name of the compiler's own.
bool static_name_kept(const char* name) {
  // For example "foo.12" and "foo.constprop.0" are kept, while "foo.cold" and "foo$1" are not.
  if (std::strchr(name, '$') != nullptr) return false;
  const size_t length = std::strlen(name);
  size_t i = 0;
  while (i < length) {
    if (name[i] != '.') {
      ++i;
      continue;
    }
    const size_t rest = length - i;
    // Moves i to the closing dot of the marker, so the digit check below applies to what follows
    // it. The marker must have something after it: "foo.clone." fails this test, and its first dot
    // is then followed by a letter, which rejects the name.
    if (rest > 7 && std::strncmp(name + i, ".clone.", 7) == 0)
      i += 6;
    else if (rest > 11 && std::strncmp(name + i, ".constprop.", 11) == 0)
      i += 10;
    if (i + 1 >= length) break;  // the dot ends the name
    size_t j = i + 1;
    // Also rejects two dots in a row, since the second dot is not a digit.
    if (!std::isdigit(static_cast<unsigned char>(name[j]))) return false;
    while (j < length && name[j] != '.') {
      if (!std::isdigit(static_cast<unsigned char>(name[j]))) return false;
      ++j;
    }
    // j is at the next dot or at the end, so "foo.clone.3.4" has its last group checked in another
    // round.
    i = j;
  }
  return true;
}

// Whether a section of bytes in the file claims more of them than the file
// holds (the library warns of such a header and keeps it as read).
bool larger_than_file(obk_handle* handle, const obk_section* section) {
  // A section without contents takes up no bytes in the file, so its size cannot be judged against
  // the file's length.
  if ((section->flags & OBK_SEC_HAS_CONTENTS) == 0) return false;
  const int64_t file_size = obk_file_size(handle);
  // An unknown or empty file counts as 0 bytes, which makes every nonempty section with contents
  // too large.
  return section->size > static_cast<uint64_t>(file_size > 0 ? file_size : 0);
}

// How many bytes of the text section the line records cover: all of it,
// except that a section larger than the file covers only the bytes the
// file holds from the section's start (none when it starts past the end).
// Every covered address is looked up, so a size read from a hostile
// header must not set the length of the run.
uint64_t line_scan_size(obk_handle* handle, const obk_section* text) {
  if (!larger_than_file(handle, text)) return text->size;
  const int64_t file_size = obk_file_size(handle);
  if (text->filepos < 0 || text->filepos >= file_size) return 0;
  // With a file of 1000 bytes, a text section that starts at 400 and claims 5000 is scanned for
  // 600 bytes.
  return static_cast<uint64_t>(file_size - text->filepos);
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Frees what core owns and returns it to its defaults, so a second call finds null pointers and
// does no harm. Clearing record_names invalidates names handed out by keep_name, so records built
// earlier must not be printed afterwards. The chosen source lookup is left as it was.
void reset_executable_state() {
  if (core.handle != nullptr) obk_close(core.handle);
  std::free(core.symbols);
  std::free(core.text_space);
  std::free(core.synthetic);
  core = executable_state{};
  record_names.clear();
}

// Passing null brings back the lookup in the executable itself.
void set_source_info_lookup(source_info_fn lookup) {
  source_info_lookup = lookup != nullptr ? lookup : executable_source_info;
}

// Succeeds only with a file, a function and a nonzero line number together. The outputs are
// written on success alone, so callers set their own starting values and keep them on failure.
bool get_src_info(uint32_t address, const char** file_name, const char** function_name,
                  int* line) {
  const char* fname = nullptr;
  const char* func = nullptr;
  unsigned l = 0;
  if (source_info_lookup(address, &fname, &func, &l) && fname != nullptr && func != nullptr &&
      l != 0) {
    if (debugging(DEBUG_AOUT))
      std::printf("[get_src_info] 0x%lx -> %s:%d (%s)\n", static_cast<unsigned long>(address),
                  fname, static_cast<int>(l), func);
    *file_name = fname;
    *function_name = func;
    *line = static_cast<int>(l);
    return true;
  }
  if (debugging(DEBUG_AOUT))
    std::printf("[get_src_info] no info for 0x%lx (%s:%d,%s)\n",
                static_cast<unsigned long>(address), fname != nullptr ? fname : "<unknown>",
                static_cast<int>(l), func != nullptr ? func : "<unknown>");
  return false;
}

// Opens the image and fills core, which the functions below that build tables from the executable
// depend on. A failure to open it, recognise it, find its code or read its symbols is fatal.
void core_init(const char* image_name) {
  obk_handle* handle = obk_open_read(image_name, nullptr);
  if (handle == nullptr) fatal_system_error(image_name);
  if (!obk_detect_format(handle, obk_object))
    fatal_error("%s: %s: not in executable format\n", settings.whoami, image_name);
  core.handle = handle;

  core.text = obk_section_by_name(handle, ".text");
  // Some object formats name their code section $CODE$ instead of .text.
  if (core.text == nullptr) core.text = obk_section_by_name(handle, "$CODE$");
  if (core.text == nullptr)
    fatal_error("%s: can't find .text section in %s\n", settings.whoami, image_name);

  // The bound is the number of bytes the pointer array needs, not a number of symbols; a negative
  // value signals an error.
  const int32_t bound = obk_symtab_bound(handle);
  if (bound < 0)
    fatal_error("%s: %s: %s\n", settings.whoami, image_name,
                obk_error_message(obk_current_error()));
  core.symbols = static_cast<obk_symbol**>(alloc_or_exit(static_cast<size_t>(bound)));
  const int32_t count = obk_read_symbols(handle, core.symbols);
  if (count < 0)
    fatal_error("%s: %s: %s\n", settings.whoami, image_name,
                obk_error_message(obk_current_error()));
  core.symbol_count = count;

  obk_symbol* synthetic = nullptr;
  // The target may supply further symbols that are not in the file's table. They arrive as one
  // array of records, and pointers to them are appended to the ordinary symbols.
  const int32_t n = handle->target->synthetic_symbols(handle, count, core.symbols, 0, nullptr,
                                                      &synthetic);
  // core.symbols will point into this array, so it is kept until reset_executable_state frees it.
  core.synthetic = synthetic;
  if (n > 0 && synthetic != nullptr) {
    // The extra slot is for the closing null: with 10 symbols and 3 synthetic ones there are 14
    // slots, 10 to 12 take the new pointers and 13 the null.
    core.symbols = static_cast<obk_symbol**>(realloc_or_exit(
        core.symbols, (static_cast<size_t>(count) + n + 1) * sizeof(obk_symbol*)));
    for (int32_t i = 0; i < n; ++i) core.symbols[count + i] = &synthetic[i];
    core.symbol_count += n;
    core.symbols[core.symbol_count] = nullptr;
  }

  // These defaults hold for architectures not named in the switch. The instruction size is also
  // the step of the address scan in core_create_line_syms, so a value of 4 looks up a quarter as
  // many addresses as 1.
  core.min_insn_size = 1;
  core.offset_to_code = 0;
  core.arch = static_cast<int>(obk_handle_arch(handle));
  core.arch_name = obk_handle_arch_printable_name(handle);
  core.big_endian = handle->target->byteorder == OBK_ENDIAN_BIG;
  switch (core.arch) {
    case kArchVax: core.offset_to_code = 2; break;
    case kArchAlpha: core.min_insn_size = 4; break;
    default: break;
  }

  if (settings.function_mapping_file != nullptr)
    read_function_mappings(settings.function_mapping_file);
}

void core_require_intact() {
  // Does nothing when the library reports no file that has shrunk; otherwise the fatal message
  // names that file.
  if (const obk_handle* lost = obk_shrunk_file(true)) fatal_truncated(obk_get_filename(lost));
}

// Reads the whole text section into memory owned by core. Failing to read it is not fatal: a
// warning is printed and text_space stays null, which callers have to check.
void core_get_text_space(obk_handle* handle) {
  obk_section* text = core.text;
  // A size the file cannot hold is refused before anything is allocated.
  const bool fits = !larger_than_file(handle, text);
  // An empty section still asks for one byte, because malloc(0) may return null and would look
  // like running out of memory.
  uint8_t* space = fits ? static_cast<uint8_t*>(std::malloc(text->size ? text->size : 1))
                        : nullptr;
  if (fits && space == nullptr)
    fatal_error("%s: ran out room for %lu bytes of text space\n", settings.whoami,
                static_cast<unsigned long>(text->size));
  // No library call has failed in this case, so the error is set by hand to give obk_print_error a
  // reason to report.
  if (!fits) obk_set_error(OBK_ERR_TRUNCATED);
  // When the section does not fit, the read is skipped, as space is null then.
  if (!fits || !obk_get_section_contents(handle, text, space, 0, text->size)) {
    // Pushes out pending report text first so that the error message appears after it.
    flush_output(stdout);
    obk_print_error("obk_get_section_contents");
    std::free(space);
    warning("%s: can't do -c\n", settings.whoami);
    core.text_space = nullptr;
    return;
  }
  core.text_space = space;
}

// Decides whether a symbol belongs in the report: 0 for no, 'T' for a global function, 't' for a
// static one. Both passes of core_create_function_syms rely on getting the same answer for the
// same symbol.
int core_sym_class(obk_symbol* sym) {
  if (sym->section == nullptr || (sym->flags & OBK_SYM_DEBUGGING) != 0) return 0;
  if (settings.ignore_static_funcs && (sym->flags & OBK_SYM_LOCAL) != 0) {
    if (debugging(DEBUG_AOUT))
      std::printf("[core_sym_class] %s: not a function\n", sym->name ? sym->name : "");
    return 0;
  }
  obk_symbol_info info{};
  core.handle->target->symbol_info(core.handle, sym, &info);
  const char i = info.type;
  // Weak symbols count as global. Returning here means the name checks below apply to static
  // symbols alone.
  if (i == 'T' || i == 'W') return 'T';
  if (i != 't') {
    if (debugging(DEBUG_AOUT))
      std::printf("[core_sym_class] %s is of class %c\n", sym->name ? sym->name : "", i);
    return 0;
  }
  if (settings.ignore_static_funcs) return 0;
  const char* name = sym->name;
  if (name == nullptr || name[0] == '\0') return 0;
  if (!static_name_kept(name)) return 0;
  const char leading = static_cast<char>(core.handle->target->symbol_leading_char);
  // On targets that put a fixed character before C names, a static name without it is rejected.
  if (leading != '\0' && name[0] != leading) return 0;
  // The second spelling is the same marker with one more underscore in front.
  if (starts_with(name, "__vesk_compiled") || starts_with(name, "___vesk_compiled")) return 0;
  if (settings.ignore_non_functions) return (sym->flags & OBK_SYM_FUNCTION) ? 't' : 0;
  return 't';
}

void core_create_function_syms() {
  // In these formats the function flag on a symbol is relied on. In others its absence proves
  // nothing, so every accepted symbol is recorded as a function.
  const obk_flavour flavour = core.handle->target->flavour;
  const bool marks_functions =
      flavour == obk_target_coff_flavour || flavour == obk_target_ecoff_flavour ||
      flavour == obk_target_xcoff_flavour || flavour == obk_target_elf_flavour ||
      flavour == obk_target_som_flavour;
  const bool mapping = !symbol_map.empty();

  // The first of two passes, which sizes the table. Its tests must match those of the filling
  // pass, or records would be dropped or slots left unused.
  long count = 0;
  for (long i = 0; i < core.symbol_count; ++i) {
    obk_symbol* sym = core.symbols[i];
    if (core_sym_class(sym) == 0) continue;
    if (mapping) {
      const function_map_entry* entry = find_function_mapping(sym->name);
      // A mapped symbol adds a record only through the entry marked first; the others sharing its
      // mapping are left out.
      if (entry != nullptr && !entry->is_first) continue;
    }
    ++count;
  }
  if (count == 0)
    fatal_error("%s: file `%s' has no symbols\n", settings.whoami, settings.image_name);

  start_table(&symbol_table, allocate_records(static_cast<size_t>(count)));
  // The bound on len keeps the filling pass inside the allocation.
  for (long i = 0; i < core.symbol_count && symbol_table.len < count; ++i) {
    obk_symbol* sym = core.symbols[i];
    const int cls = core_sym_class(sym);
    if (cls == 0) {
      if (debugging(DEBUG_AOUT))
        std::printf("[core_create_function_syms] rejecting: 0x%lx %s\n",
                    static_cast<unsigned long>(sym->value), sym->name ? sym->name : "");
      continue;
    }
    const function_map_entry* entry = mapping ? find_function_mapping(sym->name) : nullptr;
    if (entry != nullptr && !entry->is_first) continue;

    sym_record* rec = &symbol_table.base[symbol_table.len];
    sym_record_init(rec);
    // Symbol values are relative to their section: value 0x40 in a section at 0x1000 gives address
    // 0x1040.
    rec->address = sym->value + sym->section->vma;
    if (entry != nullptr) {
      // This name is borrowed from the mapping entry, so the mappings must outlive the table.
      rec->name = entry->file_name;
      rec->flags |= SYM_MAPPED;
    } else {
      // A copy: the symbol's name lies in the file's map, and the report
      // is printed once the executable is no longer read.
      rec->name = keep_name(sym->name);
    }
    const char* file_name = nullptr;
    const char* function_name = nullptr;
    int line = 0;
    // If the lookup fails, line stays 0 and the file keeps what sym_record_init gave it.
    if (get_src_info(rec->address, &file_name, &function_name, &line))
      rec->file = source_file_lookup_path(file_name);
    rec->line = line;
    if (!marks_functions || (sym->flags & OBK_SYM_FUNCTION) != 0) rec->flags |= SYM_FUNCTION;
    rec->flags |= SYM_BB_HEAD;
    if (cls == 't') rec->flags |= SYM_STATIC;
    if (debugging(DEBUG_AOUT))
      std::printf("[core_create_function_syms] %ld %s 0x%lx\n",
                  static_cast<long>(symbol_table.len), rec->name ? rec->name : "",
                  static_cast<unsigned long>(rec->address));
    ++symbol_table.len;
  }
  symbol_table.limit = symbol_table.base + symbol_table.len;
  symtab_finalize(&symbol_table);
}

// Builds a table with a record for each run of addresses from the same source line, followed by
// the function records. The function table is built first because its static flags are looked up
// during the scan.
void core_create_line_syms() {
  core_create_function_syms();
  const uint64_t start = core.text->vma;
  // The 64-bit sum lets a section reach the top of the 32-bit address space without the end
  // wrapping round to a small number.
  const uint64_t end = start + line_scan_size(core.handle, core.text);
  const uint64_t step = static_cast<uint64_t>(core.min_insn_size);

  // Counting pass: a line record for every address that begins another
  // line, function or file than the address found before it.
  long count = 0;
  {
    bool have_previous = false;
    int previous_line = 0;
    // Copies are held because the strings belong to the lookup and need not outlast its next call.
    std::string previous_name;
    std::string previous_file;
    for (uint64_t address = start; address < end; address += step) {
      const char* file_name = nullptr;
      const char* function_name = nullptr;
      int line = 0;
      if (!get_src_info(static_cast<uint32_t>(address), &file_name, &function_name, &line))
        continue;
      if (have_previous && line == previous_line && previous_name == function_name &&
          filename_compare(previous_file.c_str(), file_name) == 0)
        continue;
      ++count;
      have_previous = true;
      previous_line = line;
      previous_name = function_name;
      previous_file = file_name;
    }
  }

  // Room for both kinds of record, so the functions can be appended without growing the table.
  const long expected = count + symbol_table.len;
  symtab line_table;
  start_table(&line_table, allocate_records(static_cast<size_t>(expected)));
  sym_record* previous = nullptr;
  // Repeats the scan and has to skip the same addresses as the counting pass. Here the last record
  // written serves as the previous line, and the test on len stops the loop once all counted
  // records are made.
  for (uint64_t address = start; address < end && line_table.len < count; address += step) {
    const char* file_name = nullptr;
    const char* function_name = nullptr;
    int line = 0;
    if (!get_src_info(static_cast<uint32_t>(address), &file_name, &function_name, &line))
      continue;
    if (previous != nullptr && line == previous->line &&
        std::strcmp(previous->name, function_name) == 0 &&
        filename_compare(previous->file->name, file_name) == 0)
      continue;
    source_file* file = source_file_lookup_path(file_name);
    sym_record* rec = &line_table.base[line_table.len];
    sym_record_init(rec);
    rec->name = keep_name(function_name);
    rec->file = file;
    rec->line = line;
    rec->address = static_cast<uint32_t>(address);
    // A further line of the same function in the same file takes the static flag from the record
    // before it, which saves a search. Otherwise the flag comes from the function found for the
    // address.
    if (previous != nullptr && previous->file == file &&
        std::strcmp(previous->name, rec->name) == 0) {
      rec->flags |= previous->flags & SYM_STATIC;
    } else if (const sym_record* function = sym_lookup(&symbol_table, rec->address)) {
      rec->flags |= function->flags & SYM_STATIC;
    }
    if (debugging(DEBUG_AOUT))
      std::printf("[core_create_line_syms] %lu %s 0x%lx\n",
                  static_cast<unsigned long>(line_table.len), rec->name,
                  static_cast<unsigned long>(rec->address));
    previous = rec;
    ++line_table.len;
  }

  // The records are copied by value, name pointers included. The names live outside the table, so
  // freeing the old array below does not affect them.
  for (int i = 0; i < symbol_table.len; ++i) line_table.base[line_table.len++] = symbol_table.base[i];
  // Catches a scan that found fewer lines the second time, which would leave unfilled slots at the
  // end.
  if (line_table.len != expected)
    fatal_error("%s: somebody miscounted: ltab.len=%d instead of %ld\n", settings.whoami,
                static_cast<int>(expected), static_cast<long>(line_table.len));
  line_table.limit = line_table.base + line_table.len;
  symtab_finalize(&line_table);
  std::free(symbol_table.base);
  symbol_table = line_table;
}

// Builds the main table from a text listing in place of the executable's symbols. Lines hold a
// hexadecimal address, a type letter and a name, as in "00001000 T main"; other types and
// incomplete lines are skipped. The file is read twice, to count and then to fill.
void read_symbol_listing(const char* file_name) {
  FILE* f = std::fopen(file_name, "r");
  if (f == nullptr) fatal_error("%s: could not open %s.\n", settings.whoami, file_name);

  char buffer[1024];
  // As large as the line buffer, so one field filling the whole line still fits. The widths of
  // 1023 in the scan format leave room for the terminator and must change with these sizes.
  char address_text[1024];
  char type = 0;
  char name[1024];
  const auto counts = [&]() {
    return std::sscanf(buffer, "%1023s %c %1023s", address_text, &type, name) == 3 &&
           (type == 'T' || type == 't');
  };

  long count = 0;
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
    if (!counts()) continue;
    // Checked while counting, so an oversized listing is refused before its table is allocated.
    if (++count > 21474835) {
      std::fclose(f);
      fatal_error("%s: file `%s' has too many symbols\n", settings.whoami, file_name);
    }
  }
  if (count == 0) {
    std::fclose(f);
    fatal_error("%s: file `%s' has no symbols\n", settings.whoami, file_name);
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) fatal_system_error(file_name);

  start_table(&symbol_table, allocate_records(static_cast<size_t>(count)));
  // Stops at the counted number even if the file has grown since the first pass.
  while (symbol_table.len < count && std::fgets(buffer, sizeof buffer, f) != nullptr) {
    if (!counts()) continue;
    sym_record* rec = &symbol_table.base[symbol_table.len++];
    sym_record_init(rec);
    unsigned long address = 0;
    // Accepts the address with or without a 0x prefix; text that is not hexadecimal leaves it at
    // 0.
    std::sscanf(address_text, "%lx", &address);
    rec->address = static_cast<uint32_t>(address);
    // The next line overwrites the buffer, so the record needs a copy that lasts.
    rec->name = keep_name(name);
    // The listing gives no source positions, so file and line stay as sym_record_init left them.
    rec->flags = SYM_FUNCTION | SYM_BB_HEAD;
    if (type == 't') rec->flags |= SYM_STATIC;
  }
  std::fclose(f);
  symbol_table.limit = symbol_table.base + symbol_table.len;
  symtab_finalize(&symbol_table);
}

}  // namespace tallyrep
