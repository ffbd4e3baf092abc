// The call-graph listing, its index by name, and the two routines that
// print a symbol's name everywhere in the report.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/obk.h"
#include "support/demangle.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

namespace {

// Formats into a std::string, so callers need no buffer sizes of their own. The attribute makes
// the compiler check arguments against the format, and it sits on a separate declaration because
// GCC does not accept it in this position on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[64];
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for a
  // second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  // n excludes the terminator: 63 characters still fit in small, while 64 take the second pass.
  if (n < static_cast<int>(sizeof small)) {
    // A negative n, which reports a formatting error, yields an empty string.
    out.assign(small, n > 0 ? static_cast<size_t>(n) : 0);
  } else {
    out.resize(static_cast<size_t>(n));
    // The size passed includes the terminator, which lands on the string's own closing null at
    // data()[size()].
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

// Returns a pointer into file->name, not a copy. Without print_path, "src/lib/a.c" gives "a.c"; a
// name with no slash is returned whole.
const char* shown_file_name(const source_file* file) {
  const char* name = file->name;
  if (!settings.print_path) {
    const char* slash = std::strrchr(name, '/');
    if (slash != nullptr) name = slash + 1;
  }
  return name;
}

// uint32_t is a different basic type on different platforms, so counts and addresses are widened
// to match %lu and %lx.
unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

// Times are held in clock ticks; with hz at 100, 250 ticks print as 2.50 seconds.
double seconds(double ticks) { return ticks / profile.hz; }

// Arc lists are re-chained in sorted order.  Inserting each arc before the
// first one it does not exceed (ascending) or is not below (descending)
// keeps equal arcs newest first, which is a stable sort of the reversed
// list.
template <typename Next>
arc_record* sort_arc_list(arc_record* head, Next next, bool descending) {
  std::vector<arc_record*> list;
  for (arc_record* arc = head; arc != nullptr; arc = arc->*next) list.push_back(arc);
  std::reverse(list.begin(), list.end());
  std::stable_sort(list.begin(), list.end(), [descending](const arc_record* a, const arc_record* b) {
    const int c = cmp_arc(a, b);
    return descending ? c > 0 : c < 0;
  });
  // Relinking goes through the member pointer, so sorting a callers chain leaves the callees chain
  // of the same arcs alone. The last arc gets null, since its old link may point back into the
  // list.
  for (size_t i = 0; i < list.size(); ++i)
    list[i]->*next = i + 1 < list.size() ? list[i + 1] : nullptr;
  return list.empty() ? nullptr : list.front();
}

void print_headings() {
  // The column widths here must agree with the row formats in the functions below, which have the
  // same two layouts. The BSD one gives descendants 11 characters instead of 7.
  if (!settings.bsd_style_output) {
    std::printf("index %% time    self  children    called     name\n");
    return;
  }
  std::printf("%6.6s %5.5s %7.7s %11.11s %7.7s/%-7.7s     %-8.8s\n", "", "", "", "", "called",
              "total", "parents");
  // "%time" is an argument here and needs no doubled percent sign, unlike the one inside the
  // format string above.
  std::printf("%-6.6s %5.5s %7.7s %11.11s %7.7s+%-7.7s %-8.8s\t%5.5s\n", "index", "%time",
              "self", "descendants", "called", "self", "name", "index");
  std::printf("%6.6s %5.5s %7.7s %11.11s %7.7s/%-7.7s     %-8.8s\n", "", "", "", "", "called",
              "total", "children");
  std::printf("\n");
}

// Prints the summary line of a cycle. It divides by print_time, which print_call_graph makes
// nonzero before the first entry.
void print_cycle(sym_record* cyc) {
  // Brackets and number are joined first so that they are padded as one field: "[12]" takes six
  // columns with two trailing blanks.
  const std::string label = format("[%d]", cyc->index);
  std::printf(settings.bsd_style_output ? "%-6.6s %5.1f %7.2f %11.2f %7lu"
                                        : "%-6.6s %5.1f %7.2f %7.2f %7lu",
              label.c_str(), 100 * (cyc->prop_self + cyc->prop_child) / print_time,
              seconds(cyc->prop_self), seconds(cyc->prop_child), ul(cyc->calls));
  // Both branches print eight characters, so what follows stays in line whether or not there were
  // self calls.
  if (cyc->self_calls != 0)
    std::printf("+%-7lu", ul(cyc->self_calls));
  else
    std::printf(" %7.7s", "");
  std::printf(" <cycle %d as a whole> [%d]\n", cyc->cycle_num, cyc->index);
}

// Members in order of propagated time, then calls; earlier members win ties.
void sort_members(sym_record* cyc) {
  std::vector<sym_record*> members;
  for (sym_record* m = cyc->cycle_next; m != nullptr; m = m->cycle_next) members.push_back(m);
  std::stable_sort(members.begin(), members.end(), [](const sym_record* a, const sym_record* b) {
    const double ta = a->prop_self + a->prop_child, tb = b->prop_self + b->prop_child;
    if (ta != tb) return ta > tb;
    // The sums are made in 64 bits because two 32-bit counts added together could wrap and
    // misplace a member.
    return static_cast<uint64_t>(a->calls) + a->self_calls >
           static_cast<uint64_t>(b->calls) + b->self_calls;
  });
  // The chain hangs off the cycle record, which is not itself a member; its cycle_next is set last
  // to the new first member.
  for (size_t i = 0; i < members.size(); ++i)
    members[i]->cycle_next = i + 1 < members.size() ? members[i + 1] : nullptr;
  cyc->cycle_next = members.empty() ? nullptr : members.front();
}

// Sorts the chain in place, then prints a line for each member. The index and percentage columns
// stay blank, as those figures stand on the cycle's own line.
void print_members(sym_record* cyc) {
  sort_members(cyc);
  for (sym_record* m = cyc->cycle_next; m != nullptr; m = m->cycle_next) {
    std::printf(settings.bsd_style_output ? "%6.6s %5.5s %7.2f %11.2f %7lu"
                                          : "%6.6s %5.5s %7.2f %7.2f %7lu",
                "", "", seconds(m->prop_self), seconds(m->prop_child), ul(m->calls));
    if (m->self_calls != 0)
      std::printf("+%-7lu", ul(m->self_calls));
    else
      std::printf(" %7.7s", "");
    std::printf("     ");
    print_name(m);
    std::printf("\n");
  }
}

// One caller or callee line of a function entry.
void print_arc_line(const arc_record* arc, bool intra_cycle, uint32_t total_calls) {
  // An arc inside a cycle shows just its count, with the time columns and the total left blank.
  // Other arcs show a share, so 3 calls out of a total of 12 print as 3/12.
  if (intra_cycle)
    std::printf(settings.bsd_style_output ? "%6.6s %5.5s %7.7s %11.11s %7lu %7.7s     "
                                          : "%6.6s %5.5s %7.7s %7.7s %7lu %7.7s     ",
                "", "", "", "", ul(arc->count), "");
  else
    std::printf(settings.bsd_style_output ? "%6.6s %5.5s %7.2f %11.2f %7lu/%-7lu     "
                                          : "%6.6s %5.5s %7.2f %7.2f %7lu/%-7lu     ",
                "", "", seconds(arc->time), seconds(arc->child_time), ul(arc->count),
                ul(total_calls));
}

// Cycle number 0 means not in a cycle; without the first test, two unrelated functions outside
// cycles would count as sharing one.
bool same_cycle(const sym_record* a, const sym_record* b) {
  return a->cycle_num != 0 && a->cycle_num == b->cycle_num;
}

// Prints the callers above the function's line. Ascending order puts the heaviest caller last,
// right next to that line; print_children sorts the other way for the same effect below it.
void print_parents(sym_record* child) {
  // For a cycle member the total comes from the cycle's head record. If the head has 10 calls, an
  // outside caller's arc of 4 prints as 4/10, whatever the member's own count is.
  const sym_record* head = child->cycle_head != nullptr ? child->cycle_head : child;
  child->parents = sort_arc_list(child->parents, &arc_record::next_parent, false);
  // A function without recorded callers still gets one line, so its entry has a caller section.
  if (child->parents == nullptr) {
    std::printf(settings.bsd_style_output ? "%6.6s %5.5s %7.7s %11.11s %7.7s %7.7s     <spontaneous>\n"
                                          : "%6.6s %5.5s %7.7s %7.7s %7.7s %7.7s     <spontaneous>\n",
                "", "", "", "", "", "");
    return;
  }
  for (arc_record* arc = child->parents; arc != nullptr; arc = arc->next_parent) {
    sym_record* parent = arc->parent;
    print_arc_line(arc, parent == child || same_cycle(parent, child), head->calls);
    print_name(parent);
    std::printf("\n");
  }
}

void print_function_line(sym_record* sym) {
  const std::string label = format("[%d]", sym->index);
  std::printf(settings.bsd_style_output ? "%-6.6s %5.1f %7.2f %11.2f" : "%-6.6s %5.1f %7.2f %7.2f",
              label.c_str(), 100 * (sym->prop_self + sym->prop_child) / print_time,
              seconds(sym->prop_self), seconds(sym->prop_child));
  // The call columns take 17 characters in all three cases: calls with self calls, calls alone,
  // and neither. That keeps the name at a fixed column.
  if (sym->calls != 0 || sym->self_calls != 0) {
    std::printf(" %7lu", ul(sym->calls));
    if (sym->self_calls != 0)
      std::printf("+%-7lu ", ul(sym->self_calls));
    else
      std::printf(" %7.7s ", "");
  } else {
    std::printf(" %7.7s %7.7s ", "", "");
  }
  print_name(sym);
  std::printf("\n");
}

void print_children(sym_record* parent) {
  parent->children = sort_arc_list(parent->children, &arc_record::next_child, true);
  for (arc_record* arc = parent->children; arc != nullptr; arc = arc->next_child) {
    sym_record* child = arc->child;
    // The total belongs to the callee or its cycle, not to the function whose entry this is.
    const sym_record* head = child->cycle_head != nullptr ? child->cycle_head : child;
    print_arc_line(arc, child == parent || same_cycle(child, parent), head->calls);
    print_name(child);
    std::printf("\n");
  }
}

}  // namespace

// Returns how many characters it printed, which print_call_graph_index needs to line up its
// columns. A record without a name prints nothing and returns 0. The debugging additions at the
// end are not counted.
int print_name_only(sym_record* sym) {
  const char* name = sym->name;
  if (name == nullptr) return 0;
  char* demangled = nullptr;
  if (!settings.bsd_style_output && settings.demangle) {
    // A null result means there is no demangled form, and the raw name is printed instead.
    demangled = obk_demangle_symbol(core.handle, name, DEMANGLE_PARAMS | DEMANGLE_QUALIFIERS);
    if (demangled != nullptr) name = demangled;
  }
  std::printf("%s", name);
  int size = static_cast<int>(std::strlen(name));
  if ((settings.line_granularity || settings.inline_file_names) && sym->file != nullptr) {
    const char* file_name = shown_file_name(sym->file);
    // With line granularity the suffix looks like " (a.c:12 @ 4005d0)", otherwise " (a.c:12)". Its
    // length goes into the returned size.
    const std::string where = settings.line_granularity
                                  ? format(" (%s:%d @ %lx)", file_name, sym->line, ul(sym->address))
                                  : format(" (%s:%d)", file_name, sym->line);
    std::printf("%s", where.c_str());
    size += static_cast<int>(where.size());
  }
  // name may point into this buffer, so it is freed after the last use of name. Freeing null is
  // harmless when nothing was demangled.
  std::free(demangled);
  if (debugging(DEBUG_DFN)) std::printf("{%d} ", sym->top_order);
  if (debugging(DEBUG_PROPAGATE)) std::printf("%4.0f%% ", 100.0 * sym->prop_fract);
  return size;
}

// Adds the cycle and index references to the bare name. A cycle's head record gets no cycle
// suffix. The index is in square brackets if the record is marked for printing and in parentheses
// if not; index 0 prints no reference.
void print_name(sym_record* sym) {
  print_name_only(sym);
  if (sym->cycle_num != 0 && sym->cycle_head != sym) std::printf(" <cycle %d>", sym->cycle_num);
  if (sym->index != 0) std::printf(sym->print_flag ? " [%d]" : " (%d)", sym->index);
}

// Ranks arcs from least to most important: self-recursive arcs, then arcs inside a cycle by count,
// then the rest by self plus child time, with the count deciding ties. Callers appear in this
// order and callees in reverse.
int cmp_arc(const arc_record* left, const arc_record* right) {
  if (debugging(DEBUG_CMP_ARC)) {
    for (const arc_record* arc : {left, right}) {
      std::printf("[cmp_arc] ");
      print_name(arc->parent);
      std::printf(" calls ");
      print_name(arc->child);
      std::printf(" %f + %f %lu/%lu\n", arc->time, arc->child_time, ul(arc->count),
                  ul(arc->child->calls));
    }
    std::printf("\n");
  }
  if (left->parent == left->child) return -1;
  if (right->parent == right->child) return 1;
  const bool left_within = same_cycle(left->parent, left->child);
  const bool right_within = same_cycle(right->parent, right->child);
  if (left_within) {
    if (right_within) return left->count < right->count ? -1 : left->count > right->count ? 1 : 0;
    return -1;
  }
  if (right_within) return 1;
  // Arcs with times 1.0 + 0.5 and 1.5 + 0.0 tie here, and the larger count then ranks higher.
  const double left_time = left->time + left->child_time;
  const double right_time = right->time + right->child_time;
  if (left_time < right_time) return -1;
  if (left_time > right_time) return 1;
  return left->count < right->count ? -1 : left->count > right->count ? 1 : 0;
}

// Plain byte order, so capitals sort before small letters. A missing name compares as an empty
// string and comes first.
int cmp_symbol_name(const sym_record* a, const sym_record* b) {
  return std::strcmp(a->name != nullptr ? a->name : "", b->name != nullptr ? b->name : "");
}

// Prints the entries in the order given. The explanatory text comes before the listing in BSD
// style and after it otherwise.
void print_call_graph(const std::vector<sym_record*>& order) {
  if (settings.bsd_style_output && settings.print_descriptions) print_bsd_call_graph_blurb(stdout);
  begin_listing();
  if (!settings.bsd_style_output) {
    if (settings.print_descriptions)
      std::printf("\t\t     Call graph (explanation follows)\n\n");
    else
      std::printf("\t\t\tCall graph\n\n");
  }
  std::printf("\ngranularity: each sample hit covers %ld byte(s)", granularity_bytes());
  if (print_time > 0.0) {
    // print_time is in ticks, so 100 / print_time is the share of a single tick: 400 ticks at 100
    // per second give 0.25% of 4.00 seconds.
    std::printf(" for %.2f%% of %.2f seconds\n\n", 100.0 / print_time, seconds(print_time));
  } else {
    std::printf(" no time propagated\n\n");
    // Avoids dividing by zero in the percentage columns. The change stays in the shared variable
    // after this function returns.
    print_time = 1.0;
  }
  print_headings();

  for (sym_record* sym : order) {
    if (!sym->print_flag) continue;
    // At line granularity the list also holds records for single lines; only those flagged as
    // functions get an entry.
    if (settings.line_granularity && (sym->flags & SYM_FUNCTION) == 0) continue;
    if (settings.ignore_zeros && sym->calls == 0 && sym->self_calls == 0 &&
        sym->prop_self == 0.0 && sym->prop_child == 0.0)
      continue;
    // A record with a cycle number but no name stands for a whole cycle. Its members are listed in
    // place of callers and callees.
    if (sym->name == nullptr && sym->cycle_num != 0) {
      print_cycle(sym);
      print_members(sym);
    } else {
      print_parents(sym);
      print_function_line(sym);
      print_children(sym);
    }
    if (settings.bsd_style_output) std::printf("\n");
    std::printf("-----------------------------------------------\n");
    if (settings.bsd_style_output) std::printf("\n");
  }
  if (!settings.bsd_style_output && settings.print_descriptions) print_call_graph_blurb(stdout);
}

void print_call_graph_index() {
  std::vector<sym_record*> names;
  for (int i = 0; i < symbol_table.len; ++i) {
    // The records are pointed to, not copied, so the table must not be reallocated while names is
    // in use.
    sym_record* sym = &symbol_table.base[i];
    if (settings.ignore_zeros && sym->calls == 0 && sym->time == 0.0) continue;
    names.push_back(sym);
  }
  std::stable_sort(names.begin(), names.end(), [](const sym_record* a, const sym_record* b) {
    return cmp_symbol_name(a, b) < 0;
  });
  // Cycles are added after the sort so that they follow the functions in number order; having no
  // names, they would otherwise sort to the front. Their records start at index 1.
  for (int c = 1; c <= num_cycles(); ++c) names.push_back(&cycle_records[c]);

  std::printf("\f\n");
  std::printf("Index by function name\n\n");
  const size_t count = names.size();
  // Rounds up so that three columns hold every name: 7 names need 3 rows.
  const size_t rows = (count + 2) / 3;
  const int width = (settings.output_width - 1) / 3;
  for (size_t i = 0; i < rows; ++i) {
    int column = 0;
    int starting_column = 0;
    // Names run down the columns, so row 0 of 7 names in 3 rows shows numbers 0, 3 and 6.
    for (size_t j = i; j < count; j += rows) {
      sym_record* sym = names[j];
      const std::string label = format(sym->print_flag ? "[%d]" : "(%d)", sym->index);
      const bool cycle = is_cycle_record(sym);
      if (settings.bsd_style_output) {
        if (!cycle) {
          // BSD cells have a fixed 26 characters, with longer names cut at 19, so no column
          // tracking is needed.
          std::printf("%6.6s %-19.19s", label.c_str(), sym->name != nullptr ? sym->name : "");
        } else {
          std::printf("%6.6s ", label.c_str());
          std::printf("%-19.19s", format("<cycle %d>", sym->cycle_num).c_str());
        }
      } else {
        column += static_cast<int>(label.size());
        // Pads so that the label ends five columns into its cell: "[12]" gets one blank. If the
        // previous name ran past that point the loop does nothing and the cell shifts right.
        for (; column < starting_column + 5; ++column) std::putchar(' ');
        std::printf(" %s ", label.c_str());
        if (!cycle) {
          column += print_name_only(sym);
          // Static functions in different files can share a name, so the file tells them apart. At
          // line granularity print_name_only has already shown it.
          if (!settings.line_granularity && (sym->flags & SYM_STATIC) != 0 && sym->file != nullptr) {
            const char* file_name = shown_file_name(sym->file);
            std::printf(" (%s)", file_name);
            // The 3 covers the blank and the two parentheses.
            column += static_cast<int>(std::strlen(file_name)) + 3;
          }
        } else {
          const std::string text = format("<cycle %d>", sym->cycle_num);
          std::printf("%s", text.c_str());
          column += static_cast<int>(text.size());
        }
      }
      starting_column += width;
    }
    std::printf("\n");
  }
}

}  // namespace tallyrep
