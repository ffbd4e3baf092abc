#pragma once
// The profile report generator: the records its parts share (report
// symbols and their tables, call-graph arcs, histogram records, source
// files), the process-wide settings and state, and the operations of each
// part.  The report's own code runs on one thread (the object-file library
// inflates compressed sections on threads of its own, which touch none of
// this), and everything lives until the program ends.
#include <cstdint>
#include <cstdio>
#include <vector>

struct obk_handle;
struct obk_section;
struct obk_symbol;

namespace tallyrep {

struct arc_record;
struct source_file;

// ===========================================================================
// Report symbols and tables
// ===========================================================================

// Flag bits of sym_record.
inline constexpr uint32_t SYM_FUNCTION = 0x1;
inline constexpr uint32_t SYM_STATIC = 0x2;
inline constexpr uint32_t SYM_BB_HEAD = 0x4;
inline constexpr uint32_t SYM_MAPPED = 0x8;    // named after its object file
inline constexpr uint32_t SYM_PLACED = 0x10;   // used by the function ordering
// A copy made by the source annotation to stand for several symbols of
// one line (its address is 0, which a real symbol may have too).
inline constexpr uint32_t SYM_MERGED_COPY = 0x20;

inline constexpr int NBBS = 10;  // basic-block slots per symbol

// One symbol of the report: a function, a source line (with line
// granularity), a symbol-specification range or a cycle of the call graph.
struct sym_record {
  uint32_t address = 0;
  uint32_t end_address = 0;  // last address covered; 0 until set
  const char* name = nullptr;
  source_file* file = nullptr;
  int line = 0;
  uint32_t flags = 0;
  uint32_t calls = 0;
  int uses = 0;
  uint32_t bb_addr[NBBS] = {};
  uint32_t bb_calls[NBBS] = {};
  sym_record* next = nullptr;
  sym_record* prev = nullptr;
  double time = 0.0;
  uint32_t scaled_address = 0;  // in 2-byte histogram units
  uint32_t self_calls = 0;
  double child_time = 0.0;
  int index = 0;      // position in the call-graph listing
  int top_order = 0;  // 0 new, -1 being visited, above 0 finished
  int print_flag = 0;
  double prop_fract = 0.0;
  double prop_self = 0.0;
  double prop_child = 0.0;
  int cycle_num = 0;
  sym_record* cycle_head = nullptr;
  sym_record* cycle_next = nullptr;
  arc_record* parents = nullptr;
  arc_record* children = nullptr;

  // Bookkeeping of the depth-first numbering, so that closing a cycle
  // costs no walk along the stack or along a member chain.
  sym_record* cycle_tail = nullptr;  // last member chained behind a head
  int dfn_position = 0;              // depth at which it was pushed
  bool foreign_children = false;     // an arc leads outside the main table
};

// An array of records from base (inclusive) to limit (exclusive).
struct symtab {
  int len = 0;
  sym_record* base = nullptr;
  sym_record* limit = nullptr;
};

// The main table: every sampled address, arc end and block address is
// resolved against it.
extern symtab symbol_table;

void sym_record_init(sym_record* sym);
// Address ascending; at equal addresses functions first, then globals.
int cmp_symbol_address(const sym_record* a, const sym_record* b);
// Sorts, drops duplicates and gives every record its end address.
void symtab_finalize(symtab* table);
sym_record* sym_lookup(const symtab* table, uint32_t address);
sym_record* dbg_sym_lookup(const symtab* table, uint32_t address);
// True when the record lies inside the main table's array.
bool in_main_table(const sym_record* sym);

// ===========================================================================
// Settings (the command line) and the listing order
// ===========================================================================

// Report styles.
inline constexpr uint32_t STYLE_FLAT_PROFILE = 0x01;
inline constexpr uint32_t STYLE_CALL_GRAPH = 0x02;
inline constexpr uint32_t STYLE_SUMMARY_FILE = 0x04;
inline constexpr uint32_t STYLE_EXEC_COUNTS = 0x08;
inline constexpr uint32_t STYLE_ANNOTATED_SOURCE = 0x10;
inline constexpr uint32_t STYLE_GMON_INFO = 0x20;
inline constexpr uint32_t STYLE_FUNCTION_ORDER = 0x40;
inline constexpr uint32_t STYLE_FILE_ORDER = 0x80;

// Profile file formats (-O).
enum profile_file_format : int {
  FF_AUTO = 0,
  FF_MAGIC = 1,   // tagged "gmon" files only
  FF_BSD = 2,
  FF_BSD44 = 3,
  FF_PROF = 4,
};

// Debug-level bits (-d); traces go to standard output.
inline constexpr int DEBUG_DFN = 0x2;
inline constexpr int DEBUG_CYCLE = 0x4;
inline constexpr int DEBUG_TALLY = 0x10;
inline constexpr int DEBUG_CMP_ARC = 0x20;
inline constexpr int DEBUG_SAMPLE = 0x40;
inline constexpr int DEBUG_AOUT = 0x80;
inline constexpr int DEBUG_CALL = 0x100;
inline constexpr int DEBUG_LOOKUP = 0x200;
inline constexpr int DEBUG_PROPAGATE = 0x400;
inline constexpr int DEBUG_BB = 0x800;
inline constexpr int DEBUG_IDSYM = 0x1000;
inline constexpr int DEBUG_ANNOTATE = 0x2000;

struct search_path_node {
  search_path_node* next;
  const char* directory;
};
struct search_path {
  search_path_node* head = nullptr;
  search_path_node* tail = nullptr;
};

struct report_settings {
  const char* whoami = "tallyrep";  // program name of every message
  const char* image_name = "a.out";
  uint32_t output_style = 0;
  uint32_t user_specified = 0;  // styles named on the command line
  int file_format = FF_AUTO;
  bool line_granularity = false;
  bool ignore_non_functions = false;
  bool ignore_static_funcs = false;
  bool static_call_graph = false;
  bool print_path = false;
  bool bsd_style_output = false;
  bool inline_file_names = false;
  bool print_all_lines = false;
  bool create_annotation_files = false;
  bool print_descriptions = true;
  bool ignore_zeros = true;
  bool demangle = true;
  int output_width = 80;
  int bb_table_length = 10;
  unsigned long bb_min_calls = 1;
  const char* symbol_listing_file = nullptr;
  const char* function_mapping_file = nullptr;
  int debug_level = 0;
  search_path source_search_list;
  bool first_output = true;  // no listing printed yet
};

extern report_settings settings;

inline bool debugging(int bits) { return (settings.debug_level & bits) != 0; }

// Prints the form-feed line that separates a listing from the one before
// it, or notes that the first listing has begun.
void begin_listing();

// Flushes standard output, prints the formatted text on standard error and
// ends the program with status 1.  The formats carry their own "%s: "
// and newline, as the messages name the program or a profile file first.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same without ending the program.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "name: system message" as perror prints it, then status 1.
[[noreturn]] void fatal_system_error(const char* name);
// "<program>: name: file truncated", then status 1: a file that shrank
// under the reading.
[[noreturn]] void fatal_truncated(const char* name);
[[noreturn]] void exit_with_status(int status);
// "<program>: <message>" for a standard output the system refused (the
// message of support/output_check.h).
void report_write_error(const char* message);

// ===========================================================================
// The executable
// ===========================================================================

struct executable_state {
  obk_handle* handle = nullptr;
  obk_section* text = nullptr;
  obk_symbol** symbols = nullptr;  // ended by null
  long symbol_count = 0;
  obk_symbol* synthetic = nullptr;  // the records the synthetic entries point at
  uint8_t* text_space = nullptr;   // the text bytes for the static call graph
  int min_insn_size = 1;
  int offset_to_code = 0;
  int arch = 0;                    // architecture number of the library
  const char* arch_name = "unknown";  // its printable name
  bool big_endian = false;         // byte order of the executable's data
};

extern executable_state core;

void core_init(const char* image_name);
void core_get_text_space(obk_handle* handle);
int core_sym_class(obk_symbol* sym);
void core_create_function_syms();
void core_create_line_syms();
void read_symbol_listing(const char* file_name);
// Ends the run with the executable's error when it shrank under the
// reading (what was read of it since may be zeros that are none of its
// bytes); called once all the report prints of it is in its own memory.
void core_require_intact();
// Source file, function and line of an address; false unless all three
// are known.
bool get_src_info(uint32_t address, const char** file_name, const char** function_name,
                  int* line);
// Where get_src_info asks; by default the executable's nearest-line
// query.  Tests install their own answers; null restores the default.
using source_info_fn = bool (*)(uint32_t address, const char** file_name,
                                const char** function_name, unsigned* line);
void set_source_info_lookup(source_info_fn lookup);
// Last address of the text section (where the last record of a table ends).
uint32_t text_end_address();

// ===========================================================================
// Profile data files
// ===========================================================================

struct hist_record {
  uint32_t lowpc = 0;
  uint32_t highpc = 0;
  uint32_t num_bins = 0;
  std::vector<uint32_t> sample;  // sums of the bin counts
};

// Kinds of data read.
inline constexpr uint32_t GMON_READ_HISTOGRAM = 1;
inline constexpr uint32_t GMON_READ_ARCS = 2;
inline constexpr uint32_t GMON_READ_BB_COUNTS = 4;

struct profile_state {
  std::vector<hist_record> histograms;
  uint32_t hz = 0;               // profiling ticks per second, 0 until known
  char dimen[16] = "seconds";    // 15 characters and a terminator
  char dimen_abbrev = 's';
  double hist_scale = 0.0;       // 2-byte units per bin
  uint32_t kinds_read = 0;
  int file_version = 0;
};

extern profile_state profile;

// A profile file read whole into memory, read from front to back.
struct gmon_input {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  size_t remaining() const { return pos < bytes.size() ? bytes.size() - pos : 0; }
};

void gmon_out_read(const char* file_name);
void gmon_out_write(const char* file_name);
void hist_read_rec(gmon_input& in, const char* file_name);
void cg_read_rec(gmon_input& in, const char* file_name);
void bb_read_rec(gmon_input& in, const char* file_name);
void hist_write_recs(FILE* out, const char* file_name);
void cg_write_arcs(FILE* out, const char* file_name);
void bb_write_records(FILE* out, const char* file_name);

// 0 on success, 1 on a short read or write.
int gmon_field_read_32(gmon_input& in, uint32_t* value);
int gmon_field_read_64(gmon_input& in, uint64_t* value);
int gmon_field_read_address(gmon_input& in, uint32_t* value);
int gmon_field_read_bytes(gmon_input& in, void* buffer, size_t count);
int gmon_field_write_8(FILE* out, uint8_t value);
int gmon_field_write_32(FILE* out, uint32_t value);
int gmon_field_write_64(FILE* out, uint64_t value);
int gmon_field_write_address(FILE* out, uint32_t value);
int gmon_field_write_bytes(FILE* out, const void* buffer, size_t count);

// Address size of the executable in bits (32 or 64; anything else ends
// the program).
unsigned gmon_address_size();

// Profiling ticks per second of this machine.  No timer is armed to find
// it: the system's clock-tick rate is taken.  Tests install their own
// source; null restores the default.
uint32_t profiling_clock_rate();
void set_profiling_clock_rate_source(uint32_t (*source)());

// ===========================================================================
// Histogram and flat profile
// ===========================================================================

extern double total_time;  // ticks credited to symbols

void assign_samples();
void print_flat_profile();
int cmp_flat_order(const sym_record* a, const sym_record* b);
bool hist_check_address(uint32_t address);
void hist_clip_address_range(uint32_t* low, uint32_t* high);
// Bytes per histogram bin, as the listings print it.
long granularity_bytes();

// ===========================================================================
// Call-graph arcs, cycles and propagation
// ===========================================================================

struct arc_record {
  sym_record* parent = nullptr;
  sym_record* child = nullptr;
  uint32_t count = 0;
  double time = 0.0;
  double child_time = 0.0;
  arc_record* next_parent = nullptr;  // next arc in the child's caller list
  arc_record* next_child = nullptr;   // next arc in the parent's callee list
  int has_been_placed = 0;
};

// Arcs between distinct symbols, in the order they were made.
extern std::vector<arc_record*> arcs;
extern double print_time;   // propagated self time of all symbols
extern std::vector<sym_record> cycle_records;  // element 0 unused
inline int num_cycles() {
  return cycle_records.empty() ? 0 : static_cast<int>(cycle_records.size()) - 1;
}
inline bool is_cycle_record(const sym_record* s) {
  return s->cycle_num != 0 && s->cycle_head == s;
}

void cg_tally(uint32_t from_pc, uint32_t self_pc, uint32_t count);
arc_record* arc_lookup(sym_record* parent, sym_record* child);
void arc_add(sym_record* parent, sym_record* child, uint32_t count);
// Every main-table symbol and every cycle record in listing order.
std::vector<sym_record*> cg_assemble();
void dfn(sym_record* root);
int cmp_top_order(const sym_record* a, const sym_record* b);
int cmp_call_graph_order(const sym_record* a, const sym_record* b);

// ===========================================================================
// Call-graph listing, index and names
// ===========================================================================

void print_call_graph(const std::vector<sym_record*>& order);
void print_call_graph_index();
int print_name_only(sym_record* sym);
void print_name(sym_record* sym);
int cmp_arc(const arc_record* a, const arc_record* b);
int cmp_symbol_name(const sym_record* a, const sym_record* b);
void print_flat_blurb(FILE* out);
void print_call_graph_blurb(FILE* out);
void print_bsd_call_graph_blurb(FILE* out);

// ===========================================================================
// Symbol specifications
// ===========================================================================

enum table_kind : int {
  INCL_GRAPH = 0,
  EXCL_GRAPH,
  INCL_ARCS,
  EXCL_ARCS,
  INCL_FLAT,
  EXCL_FLAT,
  INCL_TIME,
  EXCL_TIME,
  INCL_ANNO,
  EXCL_ANNO,
  INCL_EXEC,
  EXCL_EXEC,
  NUM_TABLES,
};

extern symtab syms[NUM_TABLES];

void sym_id_add(const char* spec, table_kind which);
void sym_id_parse();
void parse_sym_spec(char* spec, sym_record* pattern);
bool sym_spec_matches(const sym_record* pattern, const sym_record* sym);
bool sym_id_arc_listed(const symtab* table, sym_record* parent, sym_record* child);
// The listing test: in the INCL table, or that table empty and the
// address not in the EXCL table.
bool sym_in_listing(table_kind incl, table_kind excl, uint32_t address);

// ===========================================================================
// Source files and the source search list
// ===========================================================================

// The symbol of each annotated line of a source file.  Only lines that
// have a symbol take room, whatever line numbers the debugging
// information gives.
struct source_line_table;

struct source_file {
  source_file* next = nullptr;
  const char* name = nullptr;
  uint32_t ncalls = 0;
  int num_lines = 0;  // the highest annotated line
  source_line_table* line = nullptr;
};

// The slot of a line (1 to num_lines) of the file's line table, made with
// the table when there is none yet.
sym_record*& source_line_slot(source_file* sf, int line);
void free_line_table(source_file* sf);

extern source_file* first_source_file;

source_file* source_file_lookup_path(const char* path);
source_file* source_file_lookup_name(const char* name);
void search_path_append(search_path* list, const char* text);

// Listings that come with line numbers: execution counts and annotated
// source.
void print_exec_counts();
void print_annotated_source();
int cmp_bb_location(const sym_record* a, const sym_record* b);
// Over line-table slots: empty slots last, more calls first, lower line.
int cmp_line_count(const sym_record* a, const sym_record* b);
// Fills a buffer of width + 1 bytes with the column put before a line.
using annotate_line_fn = void (*)(char* buffer, int width, int line_number, void* arg);
// Finds the source (through the source search list) and copies it
// with a column before every line to standard output, or to a file of the
// current directory with -y; returns that output (the caller hands it to
// finish_annotated_source) or null when the source or the output cannot
// be opened.
FILE* annotate_source(source_file* sf, int width, annotate_line_fn per_line, void* arg);
// A -y file is closed and takes its name only now, written whole; when
// any write failed the name keeps what it held before (or stays free),
// and the system's message for the name ends the run with status 1.
// Standard output is left alone.
void finish_annotated_source(FILE* out);
// The count column of a line: its symbol's calls and block counts.
void annotate_line_counts(char* buffer, int width, int line_number, void* arg);
void reset_line_listing_state();

// ===========================================================================
// Function and file ordering
// ===========================================================================

struct function_map_entry {
  char* function_name;
  char* file_name;
  unsigned is_first : 1;
};

extern std::vector<function_map_entry> symbol_map;

void read_function_mappings(const char* file_name);
// The mapping entry of a function, or null.
const function_map_entry* find_function_mapping(const char* function_name);
void print_function_ordering();
void print_file_ordering();
// Joins symbols into chains along the arcs, in the order given, and prints
// the chains it completes; arcs it cannot place are appended to unplaced
// (room for n more).  Without all, the lightest 1 % of the counts are
// left for later.
void order_functions_by_arcs(arc_record** the_arcs, size_t n, bool all, arc_record** unplaced,
                             size_t* unplaced_count);
int cmp_arc_count(const arc_record* a, const arc_record* b);         // count descending
int cmp_symbol_arc_uses(const sym_record* a, const sym_record* b);   // uses descending
int cmp_mapping_function_name(const function_map_entry* a, const function_map_entry* b);
int search_mapping_function_name(const char* name, const function_map_entry* entry);
int cmp_file_name(const function_map_entry* a, const function_map_entry* b);
void reset_function_mappings();

// ===========================================================================
// Static call graph
// ===========================================================================

void find_call(sym_record* parent, uint32_t low, uint32_t high);
// One finder per architecture: each scans [low, high) of the text bytes.
void i386_find_call(sym_record* parent, uint32_t low, uint32_t high);
void alpha_find_call(sym_record* parent, uint32_t low, uint32_t high);
void vax_find_call(sym_record* parent, uint32_t low, uint32_t high);
void sparc_find_call(sym_record* parent, uint32_t low, uint32_t high);
void mips_find_call(sym_record* parent, uint32_t low, uint32_t high);
void aarch64_find_call(sym_record* parent, uint32_t low, uint32_t high);

// VAX operand specifiers: the addressing mode (0..20) of a specifier byte,
// its name, and the length of a whole operand.  The length reads at most
// `available` bytes and is 0 when the operand does not fit in them.
enum vax_operand_mode : int {
  VAX_LITERAL = 0,
  VAX_INDEXED,
  VAX_REGISTER,
  VAX_REGISTER_DEFERRED,
  VAX_AUTODECREMENT,
  VAX_AUTOINCREMENT,
  VAX_AUTOINCREMENT_DEFERRED,
  VAX_BYTE_DISPLACEMENT,
  VAX_BYTE_DISPLACEMENT_DEFERRED,
  VAX_WORD_DISPLACEMENT,
  VAX_WORD_DISPLACEMENT_DEFERRED,
  VAX_LONG_DISPLACEMENT,
  VAX_LONG_DISPLACEMENT_DEFERRED,
  VAX_IMMEDIATE,
  VAX_ABSOLUTE,
  VAX_BYTE_RELATIVE,
  VAX_BYTE_RELATIVE_DEFERRED,
  VAX_WORD_RELATIVE,
  VAX_WORD_RELATIVE_DEFERRED,
  VAX_LONG_RELATIVE,
  VAX_LONG_RELATIVE_DEFERRED,
};
int vax_operand_kind(uint8_t specifier);
const char* vax_operand_kind_name(int mode);
size_t vax_operand_size(const uint8_t* operand, size_t available);
// The records that stand for every target of an indirect call, one per
// finder that recognises such calls (null until first used).
sym_record* indirect_child(int arch);
void reset_static_call_state();

// Clears every process-wide table and setting (tests run several reports
// in one process); the other three clear what their parts keep to
// themselves.
void reset_report_state();
void reset_executable_state();
void reset_lookup_index();
void reset_spec_state();
void reset_call_graph_state();
void reset_gmon_state();

}  // namespace tallyrep
