#pragma once
// Helpers of the DWARF tests: DWARF sections written byte by byte (abbreviation
// tables, units, line programs), an ELF file that carries them beside a
// .text section and a symbol table, and queries through the ELF vector's line
// operations.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../elf/elf_test_util.h"
#include "tests/common/opened.h"
#include "tests/common/scratch.h"
#include "fixture_builder.h"
#include "obk/obk_dwarf.h"

struct dwarf2_debug_state;

namespace dwtest {

using fixture::byte_vector;
using fixture::Bytes;

void uleb(Bytes& b, uint64_t v);
void sleb(Bytes& b, int64_t v);
void cstr(Bytes& b, std::string_view s);  // with its NUL

// ---- .debug_abbrev -------------------------------------------------------
struct Abbrev {
  uint32_t code;
  uint32_t tag;
  bool children;
  std::vector<std::pair<uint32_t, uint32_t>> attrs;  // (attribute, form)
  // The constants of the implicit_const forms among them, in their order.
  std::vector<int64_t> implicit_consts = {};
};
byte_vector abbrev_table(const std::vector<Abbrev>& abbrevs);

// The initial length of a unit, a set or a program in the 32-bit format
// (offset size 4) or the 64-bit one (8, after the 0xffffffff escape):
// begin_length writes it to be filled in, end_length fills it in with the
// size of what has come after it (and `extra` bytes more, claimed but not
// there).
size_t begin_length(Bytes& b, uint8_t offset_size);
void end_length(Bytes& b, size_t start, uint8_t offset_size, uint32_t extra = 0);
// A section offset of the format's size.
void offset(Bytes& b, uint8_t offset_size, uint64_t value);

// ---- .debug_info ---------------------------------------------------------
// A unit: header of the version (type and address size first in version 5),
// then the entries; its offsets (the abbreviation table's, and those its
// entries hold) are `offset_size` bytes.
byte_vector info_unit(uint16_t version, const byte_vector& entries, uint32_t abbrev_offset = 0,
                      uint8_t address_size = 4, uint8_t unit_type = 1, uint8_t offset_size = 4);

// The entries of one unit written with the abbreviations of
// standard_abbrevs(); each writer returns the entry's offset in the unit
// (what a ref4 names).
enum : uint32_t {
  ABBREV_UNIT = 1,       // compile_unit: name, stmt_list, low_pc, high_pc (data4), comp_dir, language
  ABBREV_FUNCTION,       // subprogram: name, low_pc, high_pc, decl_file, decl_line
  ABBREV_PARENT,         // the same with children
  ABBREV_INLINED,        // inlined_subroutine with children: abstract_origin, low_pc, high_pc,
                         // call_file, call_line
  ABBREV_ABSTRACT,       // subprogram: name, decl_file, decl_line
  ABBREV_VARIABLE,       // variable: name, external, decl_file, decl_line, location
  ABBREV_SPECIFIED,      // subprogram: specification, low_pc, high_pc
  ABBREV_DECLARATION,    // subprogram: name, specification (a chain link)
  ABBREV_LINKAGE_DECLARATION,  // subprogram: linkage_name, specification
  ABBREV_NAMED_SPECIFIED,      // subprogram: name, specification, low_pc, high_pc
  ABBREV_LINKAGE_SPECIFIED,    // subprogram: linkage_name, specification, low_pc, high_pc
  ABBREV_UNNAMED,              // subprogram: decl_file, decl_line (a declaration without a name)
  ABBREV_INLINED_BY_REF_ADDR,  // inlined_subroutine without children: abstract_origin (ref_addr),
                               // low_pc, high_pc, call_file, call_line
  ABBREV_FUNCTION_STRP,        // subprogram: name (strp), low_pc, high_pc
  ABBREV_FUNCTION_STRP_ALT,    // subprogram: name (GNU_strp_alt), low_pc, high_pc
};
byte_vector standard_abbrevs();

class Entries {
 public:
  explicit Entries(uint16_t version = 4) : version_(version) {}
  uint32_t unit(const char* name, const char* comp_dir, uint32_t low, uint32_t size,
                uint8_t language = 0x0c, uint32_t stmt_list = 0);
  uint32_t function(const char* name, uint32_t low, uint32_t size, uint8_t line,
                    bool children = false);
  uint32_t abstract(const char* name, uint8_t line);
  uint32_t inlined(uint32_t origin, uint32_t low, uint32_t size, uint8_t call_line);
  uint32_t variable(const char* name, uint32_t address, uint8_t line);
  // With a name, the name (a linkage name when asked) comes before the
  // specification.
  uint32_t specified(uint32_t specification, uint32_t low, uint32_t size,
                     const char* name = nullptr, bool linkage = false);
  uint32_t declaration(const char* name, uint32_t specification, bool linkage = false);
  uint32_t unnamed(uint8_t line);
  // An inlined call of the entry at `origin` of the whole .debug_info.
  uint32_t inlined_by_ref_addr(uint32_t origin, uint32_t low, uint32_t size, uint8_t call_line);
  // A function named by an offset of .debug_str, or of the alternate
  // file's .debug_str.
  uint32_t function_named_at(uint32_t string_offset, bool alternate, uint32_t low, uint32_t size);
  void end() { bytes_.u8(0); }
  Bytes& bytes() { return bytes_; }
  // The unit with its header.
  byte_vector build() const { return info_unit(version_, bytes_.data()); }

 private:
  uint32_t here() const {
    return static_cast<uint32_t>(bytes_.size()) + (version_ >= 5 ? 12 : 11);
  }
  uint16_t version_;
  Bytes bytes_;
};

// ---- .debug_line ---------------------------------------------------------
class LineProgram {
 public:
  uint16_t version = 4;
  uint8_t min_inst_length = 1;
  uint8_t max_ops = 1;
  int8_t line_base = -5;
  uint8_t line_range = 14;
  uint8_t opcode_base = 13;
  uint8_t address_size = 4;  // of set_address
  // The operand counts of opcodes 1 .. opcode_base - 1 that the header
  // gives; those past the list have none.
  std::vector<uint8_t> opcode_lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  std::vector<std::string> dirs;                     // versions 2-4
  std::vector<std::pair<std::string, uint32_t>> files;  // (name, directory)
  byte_vector v5_tables;  // version 5: the directory and file tables as written
  Bytes program;

  LineProgram& set_address(uint32_t address);
  LineProgram& advance_pc(uint32_t n);
  LineProgram& advance_line(int32_t n);
  LineProgram& set_file(uint32_t n);
  LineProgram& copy();
  LineProgram& end_sequence();
  LineProgram& const_add_pc();
  LineProgram& fixed_advance_pc(uint16_t delta);
  // DW_LNE_define_file: the next file number names `name` (time and size 0).
  LineProgram& define_file(const std::string& name, uint32_t dir);
  // A sequence of rows (address, line) in the current file, ended at `end`.
  LineProgram& sequence(const std::vector<std::pair<uint32_t, uint32_t>>& rows, uint32_t end);
  // Moves the address by `address` and the line by `line` in one special
  // opcode (both within the opcode's reach).
  LineProgram& special(uint32_t address, int32_t line);
  byte_vector build() const;
};

// A program of one sequence: rows (address, line) in file 1, ended at `end`.
LineProgram line_rows(const std::vector<std::pair<uint32_t, uint32_t>>& rows, uint32_t end,
                      const char* file = "unit.c", uint8_t address_size = 4);

// The version 5 tables of a line program: one directory and the files with
// path (string form) and directory index, with an MD5 column (data16) when
// asked.
byte_vector v5_tables(const std::vector<std::string>& dirs,
                      const std::vector<std::pair<std::string, uint32_t>>& files, bool md5);

// ---- The ELF file --------------------------------------------------------
inline constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_FILE = 4;
inline constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1;

struct Symbol {
  std::string name;
  uint32_t value;
  uint32_t size;
  uint8_t type;
  uint8_t bind;
  uint16_t shndx;  // 1 is .text, 2 .data when there is one, 0xfff1 absolute
};

struct DebugFile {
  uint16_t type = 2;  // ET_EXEC
  uint32_t text_addr = 0x1000;
  uint32_t text_size = 0x100;
  uint32_t data_addr = 0x3000;
  uint32_t data_size = 0;  // a .data section (index 2) when not 0
  std::vector<std::pair<std::string, byte_vector>> sections;  // after .text
  // Flags of sections named here (SHF_COMPRESSED for one whose data is a
  // compression header and a zlib stream).
  std::vector<std::pair<std::string, uint32_t>> flags;
  std::vector<Symbol> symbols;
  byte_vector build() const;
};

// A file of several units, in this order in .debug_info, each with its
// line program (one after another in .debug_line).  `write` writes the
// entries of unit `index`, given the offset of its line program and where
// every unit starts in .debug_info (for references between units); it is
// called twice, first with every start 0 to learn the sizes of the units.
// .text is [0x1000, 0x1300).
using UnitWriter = std::function<void(size_t index, uint32_t stmt_list,
                                      const std::vector<uint32_t>& starts, Entries& entries)>;
DebugFile file_of_units(const std::vector<LineProgram>& lines, const UnitWriter& write);
// The same where unit i names program program_of[i] (units that share a
// program), one unit for each entry.
DebugFile file_of_units(const std::vector<LineProgram>& lines,
                        const std::vector<size_t>& program_of, const UnitWriter& write);

// `units` units, unit i ("u<i>.c" in /cu) over [0x1000 + 4i, +4) (or
// without ranges of its own, as `ranges` says) and with a function f<i>
// there when asked, all naming one program of `rows` rows: row r at
// 0x1000 + r * step with line r + 1 in rows.c, the last one ending at
// 0x1000 + rows * step.  .text holds every row and unit.
enum class UnitRanges { all, none, odd_units };
DebugFile units_of_one_program(uint32_t units, uint32_t rows, uint32_t step, UnitRanges ranges,
                               bool functions);

// One unit over [0x1000, 0x1040) in unit.c of /cu: f [0x1000, 0x1010) and g
// [0x1010, 0x1040), rows of lines 10, 11, 20 and 30 at 0x1000, 0x1008,
// 0x1010 and 0x1020.  Sections: .debug_abbrev, .debug_info, .debug_line.
DebugFile two_functions(uint8_t language = 0x0c);

// A file whose entries refer into an alternate file, as a compressor that
// shares entries out leaves them, and that file.
//
// The file: unit main.c of /cu (C) over [0x1000, 0x1040), rows of lines 5,
// 30, 6 and 41 at 0x1000, 0x1008, 0x1010 and 0x1020; "caller" [0x1000,
// 0x1020), named by an alternate-file string, with an inlined call at
// [0x1008, 0x1010) (call line 7) of the alternate file's "inl"; and
// [0x1020, 0x1040), an instance of the alternate file's entry that declares
// "declared" through a declaration in the alternate file's second unit.
// Its symbol table names "declared".
//
// The alternate file: two partial units of compilation directory /alt
// sharing one abbreviation table whose numbers mean other entries than the
// file's; the first unit has 64-bit offsets, the second 32-bit ones.  Their
// line table names file 1 "inl.h"; "inl" is declared at line 30 and
// "declared" at 40.  Each unit also imports the first (a loop of imports).
// Its build-id note holds the id that the file's link names.
struct AltPair {
  DebugFile main;
  DebugFile alt;
  // Positions in the file's .debug_info of the inlined call's reference
  // into the alternate file and of caller's name.
  size_t inlined_ref_at = 0;
  size_t caller_name_at = 0;
  // Offsets in the alternate file's .debug_info: inl's entry, and the
  // entry declaring "declared", and the position of its specification.
  static constexpr uint32_t kInl = 36, kDeclaredInstance = 47, kDeclaredSpecAt = 48;
  // The alternate file's build id (in its ".note.gnu.build-id", and named
  // by the file's link) is 20 bytes of this value.
  static constexpr uint8_t kBuildIdByte = 0x5a;
  // Writes the file as "prog" and, unless left out, the alternate file as
  // "alt.debug" (the name .gnu_debugaltlink gives) into the folder; returns
  // the file's path.
  std::string write(const test_common::Scratch& dir, bool with_alt = true) const;
};
// The file's .gnu_debugaltlink names the alternate file `link_name`.
AltPair alt_pair(const std::string& link_name = "alt.debug");

// One unit as a compiler leaves one, for damaging: sq (line 1) is inlined
// in work [0x1000, 0x1020) (line 3) at line 4 and in rec [0x1020, 0x1040)
// (line 8) at line 10, with rows of those lines at the functions' starts,
// at their calls and 8 bytes after them.  rec also holds a variable whose
// location block (16 bytes) holds what reads as an entry: an inlined call,
// of no function, over all of rec.  The symbols name work and rec as the
// unit's language writes them (`work`, `rec`).
struct InlinedUnit {
  DebugFile file;
  // Offsets in .debug_info: sq's entry, rec's inlined call, and the length
  // of the location block.
  uint32_t sq = 0, call = 0, block_length_at = 0;
  byte_vector& info() { return file.sections[1].second; }
};
InlinedUnit inlined_unit(uint8_t language, const char* work, const char* rec);

// One answer of the nearest-line operation.
struct Answer {
  bool found = false;
  std::string file;      // "(null)" when none
  std::string function;  // "(null)" when none
  uint32_t line = 0;
  uint32_t discriminator = 0;
  // The inlined callers, "function file:line" each.
  std::vector<std::string> callers;
};

// An open and recognised file with its symbols, asked through its vector.
// It is opened as the tools open files: compressed debugging sections are
// read inflated.
class Query {
 public:
  // The bytes, written to a temporary file.
  explicit Query(const byte_vector& bytes);
  // A file that exists.
  struct at_path {
    std::string path;
  };
  explicit Query(const at_path& file);
  bool ok() const { return handle_ != nullptr; }
  obk_handle* handle() const { return handle_; }
  obk_symbol** symbols() const { return symbols_.empty() ? nullptr : const_cast<obk_symbol**>(symbols_.data()); }
  // The nearest line of an offset of a section (".text" unless named).
  Answer at(uint32_t offset, const char* section = ".text");
  // The line of the symbol of that name (0 when none answers), and its
  // file.
  uint32_t line_of_symbol(const char* name, std::string* file);
  // The reader's state, once a query made it.
  dwarf2_debug_state* state() const;

 private:
  void open(const std::string& path);
  std::optional<test_common::ScratchFile> file_;
  test_common::Opened handle_;
  std::vector<obk_symbol*> symbols_;
};

// What an address of .text (or of the section named) must answer; a null
// function or file is not checked.
struct Expected {
  uint32_t offset;
  const char* function;
  const char* file;
  uint32_t line;
  std::vector<std::string> callers = {};
  bool found = true;
  const char* section = ".text";
};
// An address that nothing answers.
inline Expected not_found(uint32_t offset) { return {offset, nullptr, nullptr, 0, {}, false}; }

// Asks a fresh reader of the file the addresses in every run (see
// tests/common/runs.h): each answer must be the expected one.
void expect_in_every_run(const byte_vector& file, const std::vector<Expected>& expected,
                         const std::string& what);

}  // namespace dwtest
