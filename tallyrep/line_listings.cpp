// Execution counts (-C) and annotated source (-A): the calls of the
// symbols and the counts of their basic blocks, as a list and as a column
// in front of every line of a copy of the sources.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/filenames.h"
#include "support/output_check.h"
#include "support/whole_file.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

// Maps the line numbers of one source file to their symbols. The table holds bare pointers, into
// the symbol table or into merged_copies, so deleting it frees no symbol. A slot can be null,
// because source_line_slot creates it before the caller fills it.
struct source_line_table {
  std::map<int, sym_record*> slots;
};

namespace {

// The arrow " -> " takes four of these sixteen characters, which leaves twelve for the counts in
// front of it.
constexpr int kAnnotationWidth = 16;
constexpr size_t kSourceBlock = 8192;

// Counters of the file being annotated, and the count carried from one
// annotated line to the next (for the whole run).
long executable_lines = 0;
// annotate_line_counts raises this and the execution summary reads it, so print_annotated_source
// sets it to zero before each file; carried_count is not reset there.
long lines_executed = 0;
unsigned long carried_count = 0;

// Whether a file was already annotated on standard output.
bool first_annotated_file = true;

// The -y file being written; it takes its name when it is finished whole.
whole_file annotation_file;

// Copies standing for several symbols of one line; they live as long as
// the report.
std::deque<sym_record> merged_copies;

// The %lu conversions need an unsigned long, while the values come in as 64 bits; where unsigned
// long has 32 bits, the upper half is cut off.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

bool annotation_listed(const sym_record* sym) {
  return sym_in_listing(INCL_ANNO, EXCL_ANNO, sym->address);
}

// The system's message for a name, without ending the program.
void report_system_error(const char* name) {
  // The flush may change errno itself, so the value is saved before it and put back for perror.
  // Flushing first keeps the message behind the listing text that was still buffered.
  const int error = errno;
  flush_output(stdout);
  errno = error;
  std::perror(name);
}

std::string join(const char* directory, const char* name) {
  std::string path = directory;
  const size_t length = path.size();
  // A directory that ends in a colon gets "./": "c:" and "a.c" give "c:./a.c", which stays
  // relative to the current directory of the drive, where "c:/a.c" would start at its root. "src"
  // and "a.c" give "src/a.c".
  path += length > 0 && path[length - 1] == ':' ? "./" : "/";
  path += name;
  return path;
}

// The name of the -y output of a source: its base name, so that whatever
// the debugging information calls the file, the output stays in the
// current directory.
std::string annotation_file_name(const char* source_name) {
  const char* base = file_base_name(source_name);
  std::string name = std::string(base) + "-ann";
  // A file system that cuts long names may make "foo.c-ann" the very file
  // "foo.c"; then the output is "foo.ann".
  struct stat source_stat, output_stat;
  // Two names mean the same file when device and inode number agree. Both stat calls must succeed,
  // so a missing source or an output that does not exist yet keeps the "-ann" name.
  if (stat(base, &source_stat) == 0 && stat(name.c_str(), &output_stat) == 0 &&
      source_stat.st_dev == output_stat.st_dev && source_stat.st_ino == output_stat.st_ino) {
    const char* dot = std::strrchr(base, '.');
    // The cut is made at the last dot: "foo.tab.c" becomes "foo.tab.ann".
    name = (dot != nullptr ? std::string(base, static_cast<size_t>(dot - base)) : std::string(base)) +
           ".ann";
  }
  return name;
}

// Collects the candidate paths in order of preference and opens the first that works: the recorded
// name, then the search directories. The caller closes the file; null means that the failure has
// been reported already.
FILE* open_source(const source_file* sf) {
  const char* name = sf->name;
  const char* base = file_base_name(name);
  std::vector<std::string> attempts;
  attempts.emplace_back(name);
  const search_path_node* list = settings.source_search_list.head;
  // Putting a directory in front of an absolute name makes no sense, so here the search
  // directories are combined with the base name alone.
  if (filename_is_absolute(name)) {
    for (const search_path_node* n = list; n != nullptr; n = n->next)
      attempts.push_back(join(n->directory, base));
  } else {
    for (const search_path_node* n = list; n != nullptr; n = n->next)
      attempts.push_back(join(n->directory, name));
    // This compares pointers, not texts: they are equal when the name has no directory part, and
    // then these attempts would repeat the ones just added.
    if (base != name)
      for (const search_path_node* n = list; n != nullptr; n = n->next)
        attempts.push_back(join(n->directory, base));
  }
  int error = 0;
  for (const std::string& path : attempts) {
    if (debugging(DEBUG_ANNOTATE))
      std::printf("[annotate_source]: looking for %s, trying %s\n", name, path.c_str());
    if (FILE* f = std::fopen(path.c_str(), "rb")) return f;
    // The last failure decides the message: if the first path is unreadable and the last one does
    // not exist, the report is "could not locate".
    error = errno;
  }
  if (error == ENOENT) {
    warning("%s: could not locate `%s'\n", settings.whoami, name);
  } else {
    errno = error;
    report_system_error(name);
  }
  return nullptr;
}

}  // namespace

// Returns the slot by reference so that the caller can fill it. The lookup inserts a null slot for
// a new line, which is why annotate_line_counts uses find instead.
sym_record*& source_line_slot(source_file* sf, int line) {
  if (sf->line == nullptr) sf->line = new source_line_table;
  return sf->line->slots[line];
}

void free_line_table(source_file* sf) {
  delete sf->line;
  // With the pointer back at null, source_line_slot can build a new table, and a second call
  // deletes nothing.
  sf->line = nullptr;
}

void reset_line_listing_state() {
  executable_lines = lines_executed = 0;
  carried_count = 0;
  first_annotated_file = true;
  annotation_file.discard();
  merged_copies.clear();
}

// Orders by file name, line and then address. When either symbol has no file, the address alone
// decides.
int cmp_bb_location(const sym_record* a, const sym_record* b) {
  if (a->file != nullptr && b->file != nullptr) {
    const int by_name = filename_compare(a->file->name, b->file->name);
    if (by_name != 0) return by_name;
    if (a->line != b->line) return a->line - b->line;
  }
  if (a->address != b->address) return a->address < b->address ? -1 : 1;
  return 0;
}

// Puts higher call counts first, breaks ties by the lower line, and sorts null after every symbol.
int cmp_line_count(const sym_record* a, const sym_record* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a == nullptr ? 1 : -1;
  }
  if (a->calls != b->calls) return a->calls > b->calls ? -1 : 1;
  return a->line - b->line;
}

void print_exec_counts() {
  begin_listing();
  std::vector<sym_record*> listed;
  for (sym_record* sym = symbol_table.base; sym != nullptr && sym < symbol_table.limit; ++sym)
    if (sym_in_listing(INCL_EXEC, EXCL_EXEC, sym->address)) listed.push_back(sym);
  std::stable_sort(listed.begin(), listed.end(), [](const sym_record* a, const sym_record* b) {
    return cmp_bb_location(a, b) < 0;
  });
  for (const sym_record* sym : listed) {
    const char* file = sym->file != nullptr ? sym->file->name : "<unknown>";
    const char* name = sym->name != nullptr ? sym->name : "";
    if (sym->calls != 0 || !settings.ignore_zeros)
      std::printf("%s:%d: (%s:0x%lx) %lu executions\n", file, sym->line, name, ul(sym->address),
                  ul(sym->calls));
    // The block list ends at the first zero address, or at NBBS when the array is full.
    for (int i = 0; i < NBBS && sym->bb_addr[i] != 0; ++i)
      if (sym->bb_calls[i] != 0 || !settings.ignore_zeros)
        std::printf("%s:%d: (%s:0x%lx) %lu executions\n", file, sym->line, name,
                    ul(sym->bb_addr[i]), ul(sym->bb_calls[i]));
  }
}

// The per-line callback of annotate_source: fills buffer with exactly width characters and a
// terminator, so buffer needs width + 1 bytes. A called function shows its calls first, then the
// counts of its blocks, separated by commas.
void annotate_line_counts(char* buffer, int width, int line_number, void* arg) {
  const auto* sf = static_cast<const source_file*>(arg);
  const sym_record* b = nullptr;
  if (line_number >= 1 && line_number <= sf->num_lines && sf->line != nullptr) {
    const auto it = sf->line->slots.find(line_number);
    if (it != sf->line->slots.end()) b = it->second;
  }
  if (b == nullptr) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    buffer[width] = '\0';
    return;
  }
  ++executable_lines;
  std::string text;
  // The largest value serves as "nothing printed yet", so that a first block count of zero is not
  // taken for a repetition.
  unsigned long last_printed = ~0UL;
  unsigned long total = 0;
  bool have_total = false;
  if (b->flags & SYM_FUNCTION) {
    text = std::to_string(ul(b->calls));
    carried_count = last_printed = total = b->calls;
    have_total = true;
  } else if (settings.print_all_lines && b->bb_addr[0] != 0 && b->bb_addr[0] > b->address) {
    // The line begins inside the block before it.
    text = std::to_string(carried_count);
    last_printed = total = carried_count;
    have_total = true;
  }
  // The total adds up the blocks, including those whose text is left out. With -x, a function with
  // 3 calls and blocks of 3 and 10 shows "3,10", since the first block repeats the 3, but its
  // total is 16. Without -x it shows "3,3,10".
  for (int i = 0; i < NBBS && b->bb_addr[i] != 0; ++i) {
    carried_count = b->bb_calls[i];
    if (!have_total) total = 0;
    total += carried_count;
    have_total = true;
    if (settings.print_all_lines && carried_count == last_printed) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(carried_count);
    last_printed = carried_count;
  }
  // With -x, a line that has a symbol but no count of its own repeats the count of the line before
  // it.
  if (settings.print_all_lines && text.empty()) {
    text = std::to_string(carried_count);
    total = carried_count;
    have_total = true;
  }
  if (!have_total) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    buffer[width] = '\0';
    return;
  }
  ++lines_executed;
  // With a minimum of 5, a total of 4 shows "#####" and a total of 5 shows the counts.
  if (total < settings.bb_min_calls) text = "#####";
  text += " -> ";
  const size_t w = static_cast<size_t>(width);
  // Counts are aligned to the right: "3,10 -> " has 8 characters and gets 8 blanks in front at
  // width 16. A longer text is cut at its end by the copy below, so the arrow goes first.
  if (text.size() < w) text.insert(0, w - text.size(), ' ');
  std::memcpy(buffer, text.data(), w);
  buffer[width] = '\0';
}

// Copies the source to the output with the column of per_line in front of its lines. The stream
// returned stays open, so that the caller can append to it and then pass it to
// finish_annotated_source. Null means that the source or the output could not be opened.
FILE* annotate_source(source_file* sf, int width, annotate_line_fn per_line, void* arg) {
  FILE* source = open_source(sf);
  if (source == nullptr) return nullptr;

  FILE* out;
  if (settings.create_annotation_files) {
    const std::string name = annotation_file_name(sf->name);
    if (!annotation_file.open(name.c_str())) {
      report_system_error(name.c_str());
      std::fclose(source);
      return nullptr;
    }
    out = annotation_file.stream();
  } else {
    out = stdout;
    if (first_annotated_file)
      first_annotated_file = false;
    else
      std::fputc('\n', out);
    begin_listing();
    std::fprintf(out, "*** File %s:\n", sf->name);
  }

  std::vector<char> column(static_cast<size_t>(width) + 1);
  std::vector<char> block(kSourceBlock);
  // This flag outlives the block, so a line that spans two reads gets one column. The column is
  // written when the first character of a line arrives, so a final newline starts no extra line.
  bool line_start = true;
  int line_number = 0;
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), source)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (line_start) {
        per_line(column.data(), width, ++line_number, arg);
        std::fputs(column.data(), out);
        line_start = false;
      }
      std::fputc(block[i], out);
      if (block[i] == '\n') line_start = true;
    }
  }
  std::fclose(source);
  return out;
}

void finish_annotated_source(FILE* out) {
  // Standard output has nothing to commit.
  if (out == stdout || out != annotation_file.stream()) return;
  if (!annotation_file.commit()) fatal_system_error(annotation_file.target().c_str());
}

void print_annotated_source() {
  std::vector<sym_record*> listed;
  for (sym_record* sym = symbol_table.base; sym != nullptr && sym < symbol_table.limit; ++sym)
    if (sym->file != nullptr && annotation_listed(sym)) listed.push_back(sym);

  // The highest listed line becomes the line count of the file, because annotate_line_counts
  // leaves lines beyond num_lines blank.
  for (sym_record* sym : listed)
    if (sym->line > sym->file->num_lines) sym->file->num_lines = sym->line;
  for (source_file* sf = first_source_file; sf != nullptr; sf = sf->next)
    if (sf->num_lines > 0 && sf->line == nullptr) sf->line = new source_line_table;

  for (sym_record* sym : listed) {
    source_file* sf = sym->file;
    if (sf->line == nullptr || sym->line < 1) continue;
    sf->ncalls += sym->calls;
    sym_record*& slot = source_line_slot(sf, sym->line);
    if (slot == nullptr) {
      slot = sym;
    } else if (slot->flags & SYM_MERGED_COPY) {
      slot->calls += sym->calls;
    } else {
      // Several symbols on one line: a copy of the first carries their
      // summed calls, so that no real symbol is changed.
      sym_record& copy = merged_copies.emplace_back(*slot);
      copy.address = 0;
      copy.flags |= SYM_MERGED_COPY;
      copy.calls = slot->calls + sym->calls;
      slot = &copy;
    }
  }

  for (source_file* sf = first_source_file; sf != nullptr; sf = sf->next) {
    if (sf->num_lines == 0 || (settings.ignore_zeros && sf->ncalls == 0)) continue;
    executable_lines = lines_executed = 0;
    FILE* out = annotate_source(sf, kAnnotationWidth, annotate_line_counts, sf);
    if (out == nullptr) continue;

    if (settings.bb_table_length > 0) {
      std::fprintf(out, "\n\nTop %d Lines:\n\n     Line      Count\n\n", settings.bb_table_length);
      // Empty slots sort last, and the table stops at the first of them.
      std::vector<const sym_record*> by_count;
      for (const auto& [line, sym] : sf->line->slots)
        if (sym != nullptr) by_count.push_back(sym);
      std::sort(by_count.begin(), by_count.end(), [](const sym_record* a, const sym_record* b) {
        return cmp_line_count(a, b) < 0;
      });
      const size_t shown = std::min(static_cast<size_t>(settings.bb_table_length), by_count.size());
      for (size_t i = 0; i < shown; ++i) {
        const sym_record* s = by_count[i];
        // The list is sorted by falling count, so the lines after the first zero are zeros too.
        if (s->calls == 0) break;
        std::fprintf(out, "%9d %10lu\n", s->line, ul(s->calls));
      }
    }
    // Both the column callback and the table of top lines read the slots, so they are freed after
    // those two.
    free_line_table(sf);

    std::fprintf(out, "\nExecution Summary:\n\n");
    std::fprintf(out, "%9ld   Executable lines in this file\n", executable_lines);
    std::fprintf(out, "%9ld   Lines executed\n", lines_executed);
    std::fprintf(out, "%9.2f   Percent of the file executed\n",
                 executable_lines > 0 ? 100.0 * static_cast<double>(lines_executed) /
                                            static_cast<double>(executable_lines)
                                      : 100.0);
    std::fprintf(out, "\n%9lu   Total number of line executions\n", ul(sf->ncalls));
    std::fprintf(out, "%9.2f   Average executions per line\n",
                 executable_lines > 0
                     ? static_cast<double>(sf->ncalls) / static_cast<double>(executable_lines)
                     : 0.0);
    // The commit comes after the last write to the file; the summary belongs to it as well.
    finish_annotated_source(out);
  }
}

}  // namespace tallyrep
