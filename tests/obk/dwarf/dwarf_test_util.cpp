/*
 * Builds DWARF debug data byte by byte, wraps it in small 32-bit ELF files and asks the library
 * for source lines in them. Entries writes the entries that standard_abbrevs describes and
 * LineProgram writes line tables; DebugFile joins their bytes as sections, and the ready-made
 * files further down combine all three. Query opens the built file, loads its symbols and turns
 * lookups into Answer values, which expect_in_every_run compares as text. The abbreviation table
 * and the Entries methods must agree byte for byte, because nothing here checks one against the
 * other.
 */
#include "dwarf_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "obk/elf.h"
#include "tests/common/runs.h"

namespace dwtest {

// Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 gives
// 0xac 0x02. The loop tests at its end so that 0 still writes one byte.
void uleb(Bytes& b, uint64_t v) {
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    b.u8(byte);
  } while (v != 0);
}

// Relies on the right shift keeping the sign, so a negative value settles at -1 and not at 0.
void sleb(Bytes& b, int64_t v) {
  for (;;) {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    // The reader extends the sign from bit 6 of the last byte, so stopping also needs that bit to
    // match the sign. 64 leaves v at 0 with bit 6 set and therefore takes two bytes, 0xc0 0x00,
    // while -1 takes one, 0x7f.
    bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
    b.u8(done ? byte : byte | 0x80);
    if (done) return;
  }
}

void cstr(Bytes& b, std::string_view s) {
  b.raw(s);
  b.u8(0);
}

// Each abbreviation ends with a pair of zeros and the whole table with a zero code. alt_pair takes
// that last byte off to append abbreviations of its own.
byte_vector abbrev_table(const std::vector<Abbrev>& abbrevs) {
  Bytes b;
  for (const Abbrev& a : abbrevs) {
    uleb(b, a.code);
    uleb(b, a.tag);
    b.u8(a.children ? 1 : 0);
    size_t implicit = 0;
    for (auto [name, form] : a.attrs) {
      uleb(b, name);
      uleb(b, form);
      // This form keeps its value in the table and not in the entry. Values are used in the order
      // of the attributes that need them, and at() throws if the list is too short.
      if (form == 0x21) sleb(b, a.implicit_consts.at(implicit++));  // implicit_const
    }
    b.u8(0).u8(0);
  }
  b.u8(0);
  return b.data();
}

// Reserves the length field and returns its position, which end_length needs once the contents are
// written. The 64-bit format is marked by 0xffffffff, followed by a length of 8 bytes.
size_t begin_length(Bytes& b, uint8_t offset_size) {
  const size_t start = b.size();
  if (offset_size == 8) b.u32(0xffffffffu).u64(0);
  else b.u32(0);
  return start;
}

// The length leaves out its own field: 30 bytes in the 32-bit format give 26. `extra` raises the
// claimed length without adding bytes, for a unit that seems to run past its data. `offset_size`
// must be the one given to begin_length, or the wrong bytes are overwritten.
void end_length(Bytes& b, size_t start, uint8_t offset_size, uint32_t extra) {
  const size_t field = offset_size == 8 ? 12 : 4;
  const uint64_t length = b.size() - start - field + extra;
  if (offset_size != 8) {
    b.put32_at(start, static_cast<uint32_t>(length));
    return;
  }
  // Skips the 0xffffffff mark, then writes the length as two halves, low half first.
  b.put32_at(start + 4, static_cast<uint32_t>(length));
  b.put32_at(start + 8, static_cast<uint32_t>(length >> 32));
}

// The width follows the unit's format, 32-bit or 64-bit, and not its address size.
void offset(Bytes& b, uint8_t offset_size, uint64_t value) {
  if (offset_size == 8) b.u64(value);
  else b.u32(static_cast<uint32_t>(value));
}

// Version 5 adds a unit type and puts the address size ahead of the abbreviation offset; earlier
// versions put it after. A version 4 header thus takes 4+2+4+1 = 11 bytes in the 32-bit format and
// 12+2+8+1 = 23 in the 64-bit one, figures that inlined_unit and alt_pair count on.
byte_vector info_unit(uint16_t version, const byte_vector& entries, uint32_t abbrev_offset,
                      uint8_t address_size, uint8_t unit_type, uint8_t offset_size) {
  Bytes b;
  begin_length(b, offset_size);
  b.u16(version);
  if (version >= 5) b.u8(unit_type).u8(address_size);
  offset(b, offset_size, abbrev_offset);
  if (version < 5) b.u8(address_size);
  b.raw(entries);
  end_length(b, 0, offset_size);
  return b.data();
}

namespace {
constexpr uint32_t TAG_subprogram = 0x2e, TAG_inlined = 0x1d, TAG_variable = 0x34,
                   TAG_compile_unit = 0x11;
constexpr uint32_t AT_name = 0x03, AT_stmt_list = 0x10, AT_low_pc = 0x11, AT_high_pc = 0x12,
                   AT_language = 0x13, AT_comp_dir = 0x1b, AT_abstract_origin = 0x31,
                   AT_decl_file = 0x3a, AT_decl_line = 0x3b, AT_external = 0x3f,
                   AT_specification = 0x47, AT_call_file = 0x58, AT_call_line = 0x59,
                   AT_location = 0x02, AT_linkage_name = 0x6e;
// The form fixes how many bytes a value takes in an entry. FORM_strp_alt is a GNU extension: an
// offset into the string section of the alternate debug file.
constexpr uint32_t FORM_addr = 0x01, FORM_data4 = 0x06, FORM_string = 0x08, FORM_data1 = 0x0b,
                   FORM_strp = 0x0e, FORM_ref_addr = 0x10, FORM_ref4 = 0x13, FORM_exprloc = 0x18,
                   FORM_flag_present = 0x19, FORM_strp_alt = 0x1f21;
}  // namespace

// The order and forms of the attributes are the layout that the Entries methods write, so a change
// here needs the same change there. AT_high_pc has a data form and therefore holds a size, not an
// end address. An abbreviation marked true opens a list of children that has to be closed, even
// when it is empty.
byte_vector standard_abbrevs() {
  const std::vector<std::pair<uint32_t, uint32_t>> function_attrs = {
      {AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
      {AT_decl_file, FORM_data1}, {AT_decl_line, FORM_data1}};
  return abbrev_table({
      {ABBREV_UNIT, TAG_compile_unit, true,
       {{AT_name, FORM_string}, {AT_stmt_list, FORM_data4}, {AT_low_pc, FORM_addr},
        {AT_high_pc, FORM_data4}, {AT_comp_dir, FORM_string}, {AT_language, FORM_data1}}},
      {ABBREV_FUNCTION, TAG_subprogram, false, function_attrs},
      {ABBREV_PARENT, TAG_subprogram, true, function_attrs},
      {ABBREV_INLINED, TAG_inlined, true,
       {{AT_abstract_origin, FORM_ref4}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
        {AT_call_file, FORM_data1}, {AT_call_line, FORM_data1}}},
      {ABBREV_ABSTRACT, TAG_subprogram, false,
       {{AT_name, FORM_string}, {AT_decl_file, FORM_data1}, {AT_decl_line, FORM_data1}}},
      {ABBREV_VARIABLE, TAG_variable, false,
       {{AT_name, FORM_string}, {AT_external, FORM_flag_present}, {AT_decl_file, FORM_data1},
        {AT_decl_line, FORM_data1}, {AT_location, FORM_exprloc}}},
      {ABBREV_SPECIFIED, TAG_subprogram, false,
       {{AT_specification, FORM_ref4}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}},
      {ABBREV_DECLARATION, TAG_subprogram, false,
       {{AT_name, FORM_string}, {AT_specification, FORM_ref4}}},
      {ABBREV_LINKAGE_DECLARATION, TAG_subprogram, false,
       {{AT_linkage_name, FORM_string}, {AT_specification, FORM_ref4}}},
      {ABBREV_NAMED_SPECIFIED, TAG_subprogram, false,
       {{AT_name, FORM_string}, {AT_specification, FORM_ref4}, {AT_low_pc, FORM_addr},
        {AT_high_pc, FORM_data4}}},
      {ABBREV_LINKAGE_SPECIFIED, TAG_subprogram, false,
       {{AT_linkage_name, FORM_string}, {AT_specification, FORM_ref4}, {AT_low_pc, FORM_addr},
        {AT_high_pc, FORM_data4}}},
      {ABBREV_UNNAMED, TAG_subprogram, false,
       {{AT_decl_file, FORM_data1}, {AT_decl_line, FORM_data1}}},
      {ABBREV_INLINED_BY_REF_ADDR, TAG_inlined, false,
       {{AT_abstract_origin, FORM_ref_addr}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
        {AT_call_file, FORM_data1}, {AT_call_line, FORM_data1}}},
      {ABBREV_FUNCTION_STRP, TAG_subprogram, false,
       {{AT_name, FORM_strp}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}},
      {ABBREV_FUNCTION_STRP_ALT, TAG_subprogram, false,
       {{AT_name, FORM_strp_alt}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}},
  });
}

// Like its siblings, returns the position taken before the abbreviation code, so the value names
// the entry itself. The code is written as one byte, which equals its ULEB form only below 0x80.
uint32_t Entries::unit(const char* name, const char* comp_dir, uint32_t low, uint32_t size,
                       uint8_t language, uint32_t stmt_list) {
  uint32_t at = here();
  bytes_.u8(ABBREV_UNIT);
  cstr(bytes_, name);
  bytes_.u32(stmt_list).u32(low).u32(size);
  cstr(bytes_, comp_dir);
  bytes_.u8(language);
  return at;
}

// With `children` the same attributes are written under another code, and the caller must close
// the list with end(). The 1 before the line is the number of the declaring file.
uint32_t Entries::function(const char* name, uint32_t low, uint32_t size, uint8_t line,
                           bool children) {
  uint32_t at = here();
  bytes_.u8(children ? ABBREV_PARENT : ABBREV_FUNCTION);
  cstr(bytes_, name);
  bytes_.u32(low).u32(size).u8(1).u8(line);
  return at;
}

// Has no address range; its position serves as the `origin` of inlined entries.
uint32_t Entries::abstract(const char* name, uint8_t line) {
  uint32_t at = here();
  bytes_.u8(ABBREV_ABSTRACT);
  cstr(bytes_, name);
  bytes_.u8(1).u8(line);
  return at;
}

// The abbreviation has children, so each call needs an end() of its own, as in inlined_unit.
// `origin` is an offset within the same unit.
uint32_t Entries::inlined(uint32_t origin, uint32_t low, uint32_t size, uint8_t call_line) {
  uint32_t at = here();
  bytes_.u8(ABBREV_INLINED).u32(origin).u32(low).u32(size).u8(1).u8(call_line);
  return at;
}

uint32_t Entries::variable(const char* name, uint32_t address, uint8_t line) {
  uint32_t at = here();
  bytes_.u8(ABBREV_VARIABLE);
  cstr(bytes_, name);
  // The location block is 5 bytes long: the operation 0x03, which pushes an address, and the 4
  // bytes of that address. AT_external takes no bytes, since its form alone says that it is
  // present.
  bytes_.u8(1).u8(line).u8(5).u8(0x03).u32(address);
  return at;
}

// Without a name the entry can get one only through its specification, and `linkage` is ignored.
// With a name, `linkage` picks the attribute that holds it.
uint32_t Entries::specified(uint32_t specification, uint32_t low, uint32_t size,
                            const char* name, bool linkage) {
  uint32_t at = here();
  if (name == nullptr) {
    bytes_.u8(ABBREV_SPECIFIED);
  } else {
    bytes_.u8(linkage ? ABBREV_LINKAGE_SPECIFIED : ABBREV_NAMED_SPECIFIED);
    cstr(bytes_, name);
  }
  bytes_.u32(specification).u32(low).u32(size);
  return at;
}

// Gives a name and a further specification but no addresses, so it can be a middle link in a chain
// of references.
uint32_t Entries::declaration(const char* name, uint32_t specification, bool linkage) {
  uint32_t at = here();
  bytes_.u8(linkage ? ABBREV_LINKAGE_DECLARATION : ABBREV_DECLARATION);
  cstr(bytes_, name);
  bytes_.u32(specification);
  return at;
}

uint32_t Entries::unnamed(uint8_t line) {
  uint32_t at = here();
  bytes_.u8(ABBREV_UNNAMED).u8(1).u8(line);
  return at;
}

// Here `origin` counts from the start of the section and not of the unit, so it can reach into
// another unit. Unlike inlined(), the entry has no children and needs no end().
uint32_t Entries::inlined_by_ref_addr(uint32_t origin, uint32_t low, uint32_t size,
                                      uint8_t call_line) {
  uint32_t at = here();
  bytes_.u8(ABBREV_INLINED_BY_REF_ADDR).u32(origin).u32(low).u32(size).u8(1).u8(call_line);
  return at;
}

// The name is an offset into a string section: the file's own, or with `alternate` that of the
// alternate debug file.
uint32_t Entries::function_named_at(uint32_t string_offset, bool alternate, uint32_t low,
                                    uint32_t size) {
  uint32_t at = here();
  bytes_.u8(alternate ? ABBREV_FUNCTION_STRP_ALT : ABBREV_FUNCTION_STRP)
      .u32(string_offset)
      .u32(low)
      .u32(size);
  return at;
}

// An extended opcode is a 0, a length and an operation. The length counts the operation byte too,
// so a 4-byte address gives 0, 5, 2 and then the address.
LineProgram& LineProgram::set_address(uint32_t address) {
  program.u8(0).u8(static_cast<uint8_t>(address_size + 1)).u8(2);
  if (address_size == 2) program.u16(static_cast<uint16_t>(address));
  else program.u32(address);
  return *this;
}
LineProgram& LineProgram::advance_pc(uint32_t n) {
  program.u8(2);
  uleb(program, n);
  return *this;
}
LineProgram& LineProgram::advance_line(int32_t n) {
  program.u8(3);
  sleb(program, n);
  return *this;
}
LineProgram& LineProgram::set_file(uint32_t n) {
  program.u8(4);
  uleb(program, n);
  return *this;
}
LineProgram& LineProgram::copy() {
  program.u8(1);
  return *this;
}
LineProgram& LineProgram::end_sequence() {
  program.u8(0).u8(1).u8(1);
  return *this;
}
LineProgram& LineProgram::const_add_pc() {
  program.u8(8);
  return *this;
}
// The operand is a plain 16-bit number, not a ULEB, and is not scaled by the minimum instruction
// length.
LineProgram& LineProgram::fixed_advance_pc(uint16_t delta) {
  program.u8(9).u16(delta);
  return *this;
}
// The operands are gathered first because their size has to stand before them. For "a.c" that is 1
// for the operation, 4 for the name and, with a small directory index, 3 more: 8.
LineProgram& LineProgram::define_file(const std::string& name, uint32_t dir) {
  Bytes operands;
  operands.u8(3);
  cstr(operands, name);
  uleb(operands, dir);
  operands.u8(0).u8(0);
  program.u8(0);  // an extended opcode: its length, then the operation
  uleb(program, operands.size());
  program.raw(operands.data());
  return *this;
}
LineProgram& LineProgram::sequence(const std::vector<std::pair<uint32_t, uint32_t>>& rows,
                                   uint32_t end) {
  int32_t line = 1;  // as every sequence starts
  for (auto [address, row_line] : rows) {
    set_address(address).advance_line(static_cast<int32_t>(row_line) - line).copy();
    line = static_cast<int32_t>(row_line);
  }
  return set_address(end).end_sequence();
}
// One byte moves both address and line and adds a row. With line_base -5, line_range 14 and
// opcode_base 13, an advance of 1 in both gives 6 + 14 + 13 = 33. The line step must lie in the
// line_range values from line_base up, and the sum must fit in a byte, or the opcode means
// something else.
LineProgram& LineProgram::special(uint32_t address, int32_t line) {
  program.u8(static_cast<uint8_t>((line - line_base) + line_range * address + opcode_base));
  return *this;
}

// Both length fields start as 0 and are filled in once the bytes they cover exist. The table
// always uses the 32-bit format.
byte_vector LineProgram::build() const {
  Bytes b;
  b.u32(0).u16(version);
  if (version >= 5) b.u8(4).u8(0);
  const size_t header_length_at = b.size();
  b.u32(0);
  b.u8(min_inst_length);
  if (version >= 4) b.u8(max_ops);
  b.u8(1).u8(static_cast<uint8_t>(line_base)).u8(line_range).u8(opcode_base);
  // Opcodes count from 1, so the table has opcode_base - 1 entries. Those beyond opcode_lengths
  // are given no operands.
  for (unsigned i = 1; i < opcode_base; ++i)
    b.u8(i <= opcode_lengths.size() ? opcode_lengths[i - 1] : 0);
  if (version >= 5) {
    b.raw(v5_tables);
  } else {
    // Before version 5 an empty string ends each list. The two zeros after a directory index are
    // the file's time and size.
    for (const std::string& d : dirs) cstr(b, d);
    b.u8(0);
    for (const auto& [name, dir] : files) {
      cstr(b, name);
      uleb(b, dir);
      b.u8(0).u8(0);
    }
    b.u8(0);
  }
  // Must run before the program is appended: the field tells where the program begins, counted
  // from the field's own end.
  b.put32_at(header_length_at, static_cast<uint32_t>(b.size() - header_length_at - 4));
  b.raw(program.data());
  b.put32_at(0, static_cast<uint32_t>(b.size() - 4));
  return b.data();
}

LineProgram line_rows(const std::vector<std::pair<uint32_t, uint32_t>>& rows, uint32_t end,
                      const char* file, uint8_t address_size) {
  LineProgram lp;
  lp.address_size = address_size;
  lp.files = {{file, 0}};
  lp.sequence(rows, end);
  return lp;
}

// `files` pairs a name with its index in `dirs`. Version 5 states the format of each list ahead of
// it and gives a count in place of an end mark.
byte_vector v5_tables(const std::vector<std::string>& dirs,
                      const std::vector<std::pair<std::string, uint32_t>>& files, bool md5) {
  Bytes b;
  b.u8(1);             // directory formats: path as a string
  uleb(b, 1);
  uleb(b, 0x08);
  uleb(b, dirs.size());
  for (const std::string& d : dirs) cstr(b, d);
  b.u8(md5 ? 3 : 2);  // file formats: path, directory index, MD5
  uleb(b, 1);
  uleb(b, 0x08);
  uleb(b, 2);
  uleb(b, 0x0b);
  if (md5) {
    uleb(b, 5);
    uleb(b, 0x1e);
  }
  uleb(b, files.size());
  for (const auto& [name, dir] : files) {
    cstr(b, name);
    // Form 0x0b is a single byte, so the index is not a ULEB and has to stay below 256.
    b.u8(static_cast<uint8_t>(dir));
    if (md5) b.fill(16, 0xab);
  }
  return b.data();
}

byte_vector DebugFile::build() const {
  fixture::Elf32Builder elf;
  elf.type = type;
  // Comes first because the symbols that inlined_unit and alt_pair make refer to section 1.
  elf.add_section({.name = ".text",
                   .flags = fixture::SHF_ALLOC | fixture::SHF_EXECINSTR,
                   .addr = text_addr,
                   .data = byte_vector(text_size, 0x90),
                   .align = 16});
  if (data_size != 0)
    elf.add_section({.name = ".data",
                     .flags = fixture::SHF_ALLOC | fixture::SHF_WRITE,
                     .addr = data_addr,
                     .data = byte_vector(data_size, 0),
                     .align = 4});
  for (const auto& [name, data] : sections) {
    uint32_t section_flags = 0;
    // Several flags for one section name add up.
    for (const auto& [flagged, value] : flags)
      if (flagged == name) section_flags |= value;
    elf.add_section({.name = name, .flags = section_flags, .data = data});
  }
  if (!symbols.empty()) {
    Bytes strtab, symtab;
    strtab.u8(0);
    // Both tables open with an empty item: a zero byte as the empty name, and 16 zero bytes as
    // symbol 0.
    symtab.fill(16);
    uint32_t first_global = 1;
    // ELF wants local symbols before all others, and the table's info field holds the index of the
    // first that is not local. Two locals and one global give 3, symbol 0 included. The order
    // within each group is kept.
    std::vector<Symbol> ordered;
    for (const Symbol& s : symbols)
      if (s.bind == STB_LOCAL) ordered.push_back(s);
    first_global += static_cast<uint32_t>(ordered.size());
    for (const Symbol& s : symbols)
      if (s.bind != STB_LOCAL) ordered.push_back(s);
    for (const Symbol& s : ordered) {
      // The name's offset is the size of the string table before the name goes in, so this line
      // has to precede the cstr call.
      symtab.u32(static_cast<uint32_t>(strtab.size()));
      cstr(strtab, s.name);
      symtab.u32(s.value).u32(s.size).u8(static_cast<uint8_t>(s.bind << 4 | s.type)).u8(0);
      symtab.u16(s.shndx);
    }
    // Added before the symbol table, which needs its index for the link field.
    size_t strtab_index = elf.add_section({.name = ".strtab", .type = 3, .data = strtab.data()});
    elf.add_section({.name = ".symtab",
                     .type = 2,
                     .data = symtab.data(),
                     .link = static_cast<uint32_t>(strtab_index),
                     .info = first_global,
                     .align = 4,
                     .entsize = 16});
  }
  return elf.build();
}

// Gives each unit the line program of the same index.
DebugFile file_of_units(const std::vector<LineProgram>& lines, const UnitWriter& write) {
  std::vector<size_t> program_of(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) program_of[i] = i;
  return file_of_units(lines, program_of, write);
}

// Units that share an index in `program_of` share one line table. Each index must be below
// lines.size().
DebugFile file_of_units(const std::vector<LineProgram>& lines,
                        const std::vector<size_t>& program_of, const UnitWriter& write) {
  byte_vector line_section;
  std::vector<uint32_t> stmt_lists;
  for (const LineProgram& lp : lines) {
    stmt_lists.push_back(static_cast<uint32_t>(line_section.size()));
    const byte_vector program = lp.build();
    line_section.insert(line_section.end(), program.begin(), program.end());
  }
  std::vector<uint32_t> starts(program_of.size(), 0);
  byte_vector info;
  // A unit may refer to one that comes later, whose start is not known yet. The first pass runs
  // with all starts 0 just to measure, and the second gets the real ones. `write` is thus called
  // twice for each unit and must produce the same number of bytes whatever the starts are.
  for (int pass = 0; pass < 2; ++pass) {
    info.clear();
    std::vector<uint32_t> found;
    for (size_t i = 0; i < program_of.size(); ++i) {
      found.push_back(static_cast<uint32_t>(info.size()));
      Entries e;
      write(i, stmt_lists[program_of[i]], starts, e);
      const byte_vector unit = e.build();
      info.insert(info.end(), unit.begin(), unit.end());
    }
    starts = found;
  }
  DebugFile f;
  f.text_size = 0x300;
  f.sections = {{".debug_abbrev", standard_abbrevs()},
                {".debug_info", info},
                {".debug_line", line_section}};
  return f;
}

DebugFile units_of_one_program(uint32_t units, uint32_t rows, uint32_t step, UnitRanges ranges,
                               bool functions) {
  LineProgram lines;
  lines.files = {{"rows.c", 0}};
  lines.set_address(0x1000).copy();
  for (uint32_t r = 1; r < rows; ++r) lines.special(step, 1);
  lines.advance_pc(step).end_sequence();
  DebugFile f = file_of_units(
      {lines}, std::vector<size_t>(units, 0),
      [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>&, Entries& e) {
        const auto low = static_cast<uint32_t>(0x1000 + 4 * i);
        const std::string n = std::to_string(i);
        // A unit without a range gets low 0 and size 0, while its function keeps its addresses, so
        // the function is then the only entry that tells which addresses are the unit's.
        const bool ranged =
            ranges == UnitRanges::all || (ranges == UnitRanges::odd_units && i % 2 == 1);
        e.unit(("u" + n + ".c").c_str(), "/cu", ranged ? low : 0, ranged ? 4 : 0, 0x0c, stmt_list);
        if (functions) e.function(("f" + n).c_str(), low, 4, 1);
        e.end();
      });
  // Grown so that the text section is large enough for both the rows and the units' 4-byte ranges.
  f.text_size = std::max({f.text_size, rows * step, 4 * units});
  return f;
}

DebugFile two_functions(uint8_t language) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40, language);
  e.function("f", 0x1000, 0x10, 10);
  e.function("g", 0x1010, 0x30, 20);
  e.end();
  DebugFile f;
  f.sections = {{".debug_abbrev", standard_abbrevs()},
                {".debug_info", e.build()},
                {".debug_line",
                 line_rows({{0x1000, 10}, {0x1008, 11}, {0x1010, 20}, {0x1020, 30}}, 0x1040)
                     .build()}};
  return f;
}

// `sq` is inlined into both functions, at 0x1008 and at 0x1028. `work` and `rec` name just the ELF
// symbols; the debug entries keep their fixed names, so the two can be made to differ.
InlinedUnit inlined_unit(uint8_t language, const char* work, const char* rec) {
  InlinedUnit u;
  Entries e;
  e.unit("a.c", "/cu", 0x1000, 0x40, language);
  u.sq = e.abstract("sq", 1);
  e.function("work", 0x1000, 0x20, 3, true);
  e.inlined(u.sq, 0x1008, 0x8, 4);
  // The first end() closes the inlined entry's empty list, the second the function's.
  e.end();
  e.end();
  e.function("rec", 0x1020, 0x20, 8, true);
  Bytes& b = e.bytes();
  // The header size turns a position in the entries into one in .debug_info, as the unit is the
  // first there.
  constexpr uint32_t kHeader = 11;
  b.u8(ABBREV_VARIABLE);
  cstr(b, "v");
  b.u8(1).u8(9);
  u.block_length_at = kHeader + static_cast<uint32_t>(b.size());
  // The 16 bytes are the operation and a whole 15-byte entry. If the length at block_length_at is
  // changed to 1, those 15 bytes are read as an inlined entry over all of `rec`, with an origin
  // far outside the section.
  b.u8(16).u8(0x91);  // DW_OP_fbreg, then bytes as an entry's would be
  b.u8(ABBREV_INLINED_BY_REF_ADDR).u32(0x7000).u32(0x1020).u32(0x20).u8(1).u8(9);
  u.call = e.inlined(u.sq, 0x1028, 0x8, 10);
  e.end();
  e.end();
  e.end();
  u.file.sections = {
      {".debug_abbrev", standard_abbrevs()},
      {".debug_info", e.build()},
      {".debug_line",
       line_rows({{0x1000, 3}, {0x1008, 1}, {0x1010, 4}, {0x1020, 8}, {0x1028, 1}, {0x1030, 10}},
                 0x1040, "a.c")
           .build()}};
  u.file.symbols = {{work, 0x1000, 0x20, STT_FUNC, STB_GLOBAL, 1},
                    {rec, 0x1020, 0x20, STT_FUNC, STB_GLOBAL, 1}};
  return u;
}

// The main file takes names and inlined functions from the alternate one. Positions in the
// alternate file are laid out by hand, so a change in the size of any entry moves the offsets that
// others hold, AltPair's constants among them.
AltPair alt_pair(const std::string& link_name) {
  constexpr uint32_t TAG_partial_unit = 0x3c, TAG_imported_unit = 0x3d, AT_import = 0x18;
  constexpr uint32_t FORM_ref_alt = 0x1f20;
  AltPair p;
  // The alternate file.  Strings: "/alt" at 1, "inl" at 6, "declared" at
  // 10, "caller" at 19.
  Bytes str;
  str.u8(0);
  for (const char* s : {"/alt", "inl", "declared", "caller"}) cstr(str, s);
  const byte_vector alt_abbrevs = abbrev_table({
      {1, TAG_partial_unit, true, {{AT_stmt_list, FORM_data4}, {AT_comp_dir, FORM_strp}}},
      {2, TAG_subprogram, false,
       {{AT_name, FORM_strp}, {AT_decl_file, FORM_data1}, {AT_decl_line, FORM_data1}}},
      {3, TAG_subprogram, false, {{AT_specification, FORM_ref_addr}}},
      {5, TAG_imported_unit, false, {{AT_import, FORM_ref_addr}}},
  });
  Bytes info;
  // The first unit, 64-bit: a header of 23 bytes, its entry at 23.
  info.u32(0xffffffffu).u64(0).u16(4).u64(0).u8(4);
  info.u8(1).u32(0).u64(1);               // 23: partial unit, /alt
  info.u8(2).u64(6).u8(1).u8(30);         // 36: inl
  info.u8(3).u64(86);                     // 47: declares what the entry at 86 does
  // Following imports without noting the units already visited would never end here.
  info.u8(5).u64(23);                     // 56: imports its own unit
  info.u8(0);
  const size_t second = info.size();      // 66
  // Only the low half of the 8-byte length is written; the high half stays 0. The 12 is the size
  // of the length field.
  info.put32_at(4, static_cast<uint32_t>(second - 12));
  // The second unit, 32-bit: its entry at 77.
  info.u32(0).u16(4).u32(0).u8(4);
  info.u8(1).u32(0).u32(1);               // 77: partial unit, /alt
  info.u8(2).u32(10).u8(1).u8(40);        // 86: declared
  info.u8(5).u32(23);                     // 93: imports the first unit
  info.u8(0);
  info.put32_at(second, static_cast<uint32_t>(info.size() - second - 4));
  LineProgram alt_lines;
  alt_lines.files = {{"inl.h", 0}};
  // Its build id, which the file's link names.
  Bytes note;
  // A note is the size of its name, the size of its contents and a type, here 4, 20 and 3, then
  // the name and the contents.
  note.u32(4).u32(20).u32(3);
  cstr(note, "GNU");
  note.fill(20, AltPair::kBuildIdByte);
  p.alt.sections = {{".debug_abbrev", alt_abbrevs},
                    {".debug_info", info.data()},
                    {".debug_str", str.data()},
                    {".debug_line", alt_lines.build()},
                    {".note.gnu.build-id", note.data()}};

  // The file, with abbreviations of its own after the standard ones.
  byte_vector abbrevs = standard_abbrevs();
  // Without its closing zero the standard table runs on into the added abbreviations, which bring
  // a closing zero of their own. Their codes must not repeat a standard one.
  abbrevs.pop_back();
  const byte_vector own = abbrev_table({
      {20, TAG_subprogram, true,
       {{AT_name, FORM_strp_alt}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}},
      {21, TAG_inlined, false,
       {{AT_abstract_origin, FORM_ref_alt}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
        {AT_call_file, FORM_data1}, {AT_call_line, FORM_data1}}},
      {22, TAG_subprogram, false,
       {{AT_abstract_origin, FORM_ref_alt}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}},
  });
  abbrevs.insert(abbrevs.end(), own.begin(), own.end());
  Entries e;
  e.unit("main.c", "/cu", 0x1000, 0x40, 0x0c);
  Bytes& b = e.bytes();
  constexpr size_t kHeader = 11;
  // The 1 skips the abbreviation code, so the position is that of the 4-byte name offset itself,
  // ready to be overwritten. inlined_ref_at is found in the same way.
  p.caller_name_at = kHeader + b.size() + 1;
  b.u8(20).u32(19).u32(0x1000).u32(0x20);
  p.inlined_ref_at = kHeader + b.size() + 1;
  b.u8(21).u32(AltPair::kInl).u32(0x1008).u32(0x8).u8(1).u8(7);
  // Closes the children of the entry with code 20; the next one is again a direct child of the
  // unit.
  b.u8(0);
  b.u8(22).u32(AltPair::kDeclaredInstance).u32(0x1020).u32(0x20);
  e.end();
  // The section holds the other file's name with its closing zero, then that file's build id
  // without a length.
  Bytes link;
  cstr(link, link_name.c_str());
  link.fill(20, AltPair::kBuildIdByte);  // the alternate file's build id
  p.main.sections = {
      {".debug_abbrev", abbrevs},
      {".debug_info", e.build()},
      {".debug_line",
       line_rows({{0x1000, 5}, {0x1008, 30}, {0x1010, 6}, {0x1020, 41}}, 0x1040, "main.c")
           .build()},
      {".gnu_debugaltlink", link.data()}};
  p.main.symbols = {{"declared", 0x1020, 0x20, STT_FUNC, STB_GLOBAL, 1}};
  return p;
}

// The alternate file is always called alt.debug, so a different `link_name` or a false `with_alt`
// leaves the link pointing at something this call did not write.
std::string AltPair::write(const test_common::Scratch& dir, bool with_alt) const {
  if (with_alt) dir.write("alt.debug", alt.build());
  return dir.write("prog", main.build());
}

// The query holds the file it made from the bytes. The other constructor leaves file_ empty and
// works on a path that belongs to the caller.
Query::Query(const byte_vector& bytes) : file_(std::in_place, bytes) { open(file_->path()); }

Query::Query(const at_path& file) { open(file.path); }

void Query::open(const std::string& path) {
  handle_ = test_common::Opened(path, "elf32-i386");
  if (handle_ == nullptr) return;
  // Set ahead of recognition, so that it is already in force while the object is being read.
  handle_->file_flags |= OBK_FILE_DECOMPRESS;
  if (!handle_.recognise_or_close(obk_object)) return;
  int32_t bound = obk_symtab_bound(handle_);
  if (bound > 0) {
    // The bound is in bytes. The extra slot keeps a null after the last symbol, where
    // line_of_symbol stops; the later resize to count + 1 keeps it too. With 8-byte pointers a
    // bound of 24 gives 4 slots, and 2 symbols leave 3.
    symbols_.resize(static_cast<size_t>(bound) / sizeof(obk_symbol*) + 1);
    int32_t count = obk_read_symbols(handle_, symbols_.data());
    if (count <= 0) symbols_.clear();
    else symbols_.resize(static_cast<size_t>(count) + 1);
  }
}

namespace {
// A std::string cannot be made from a null pointer, so a missing name becomes a text that tests
// can compare.
std::string text_of(const char* s) { return s != nullptr ? s : "(null)"; }
}  // namespace

// The first symbol with the name decides, even if its lookup fails. Returns 0 when nothing is
// found, and then leaves *file as it was.
uint32_t Query::line_of_symbol(const char* name, std::string* file) {
  for (obk_symbol** s = symbols(); s != nullptr && *s != nullptr; ++s)
    if (std::string((*s)->name) == name) {
      const char* f = nullptr;
      uint32_t line = 0;
      if (!handle_->target->find_line(handle_, symbols(), *s, &f, &line)) return 0;
      *file = text_of(f);
      return line;
    }
  return 0;
}

dwarf2_debug_state* Query::state() const {
  return static_cast<dwarf2_debug_state*>(elf_tdata(handle_)->dwarf2_find_line_info);
}

// A missing section gives a default Answer. The names are copied before the inliner walk, which
// reuses the same pointers.
Answer Query::at(uint32_t offset, const char* section_name) {
  Answer a;
  obk_section* s = obk_section_by_name(handle_, section_name);
  if (s == nullptr) return a;
  const char* file = nullptr;
  const char* function = nullptr;
  a.found = handle_->target->find_nearest_line(handle_, symbols(), s, offset, &file, &function,
                                               &a.line, &a.discriminator);
  a.file = text_of(file);
  a.function = text_of(function);
  if (!a.found) return a;
  uint32_t line = 0;
  // Each call steps one caller outwards from the last find_nearest_line on this handle, so no
  // other lookup may come between. The limit of 64 ends the walk even if the chain goes round.
  for (int guard = 0; guard < 64 &&
                      handle_->target->find_inliner_info(handle_, &file, &function, &line);
       ++guard)
    a.callers.push_back(text_of(function) + " " + text_of(file) + ":" + std::to_string(line));
  return a;
}

namespace {

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", v);
  return text;
}

// An answer as "function file:line" and its callers, with what the
// expectation leaves unchecked as "*".
std::string answer_text(bool found, const std::string& function, const std::string& file,
                        uint32_t line, const std::vector<std::string>& callers, const Expected& x) {
  if (!found) return "(not found)";
  std::string text = x.function != nullptr ? function : "*";
  text += " " + (x.file != nullptr ? file : "*") + ":" + std::to_string(line);
  for (const std::string& caller : callers) text += " < " + caller;
  return text;
}

}  // namespace

// Each run opens the file anew, so what the library keeps from one run's lookups cannot affect
// another, while lookups within a run share a handle. `asked` collects the offsets so far, so a
// failure shows the order that led to it.
void expect_in_every_run(const byte_vector& file, const std::vector<Expected>& expected,
                         const std::string& what) {
  for (const std::vector<size_t>& run : test_common::runs_of(expected.size())) {
    test_common::LibraryMessages quiet;
    Query q(file);
    ASSERT_TRUE(q.ok()) << what;
    std::string asked;
    for (size_t i : run) {
      const Expected& x = expected[i];
      asked += (asked.empty() ? "" : " ") + hex(x.offset);
      Answer a = q.at(x.offset, x.section);
      const std::string answer =
          answer_text(a.found, a.function, a.file, a.line,
                      x.function != nullptr ? a.callers : std::vector<std::string>{}, x);
      const std::string wanted = answer_text(x.found, x.function != nullptr ? x.function : "",
                                             x.file != nullptr ? x.file : "", x.line, x.callers, x);
      EXPECT_EQ(answer, wanted) << what << ", asked " << asked;
    }
  }
}

}  // namespace dwtest
