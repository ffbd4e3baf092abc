// Editing headers in plain files and in archive members, at library level:
// every edit is checked against the whole original file, byte for byte,
// so that nothing outside the three fields may change.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixture_builder.h"
#include "tarnel/hdrpatch/hdrpatch.h"
#include "tests/common/scratch.h"

namespace {

namespace fs = std::filesystem;
using fixture::byte_vector;

// Builds the small object that most tests edit. Its header is 52 bytes long, and its EI_OSABI
// byte, at offset 7, is 0, which the "0 is not 9" messages below rely on.
byte_vector elf32(bool big_endian = false, uint16_t machine = 3) {
  fixture::Elf32Builder elf(big_endian);
  elf.machine = machine;
  elf.add_section({.name = ".text", .flags = 6, .data = {0x90, 0xc3}, .align = 4});
  return elf.build();
}

byte_vector fixture_file(const char* name) {
  return fixture::read_file(std::string(VT_FIXTURES) + "/hdrpatch/" + name);
}

// Works on its own copy, so one original can give both a damaged input and an expected result. An
// offset past the end throws instead of growing the vector.
byte_vector with_byte(byte_vector bytes, size_t at, uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// The count must not exceed the size of the input, since the end iterator is formed without a
// check.
byte_vector first_bytes(const byte_vector& bytes, size_t count) {
  return byte_vector(bytes.begin(), bytes.begin() + count);
}

// A member header with every field given as text (for sizes and markers
// no archiver writes).
void raw_header(fixture::Bytes& out, const std::string& name, const std::string& size,
                const std::string& end = "`\n") {
  // Pads with spaces to the field's width and cuts longer text. The widths 16, 12, 6, 6, 8 and 10
  // plus the two-byte end marker make the 60 bytes of a member header.
  auto field = [&out](std::string text, size_t width) {
    text.resize(width, ' ');
    out.raw(text);
  };
  field(name, 16);
  field("0", 12);
  field("0", 6);
  field("0", 6);
  field("644", 8);
  field(size, 10);
  out.raw(end);
}

// Sets one field and leaves the others at their defaults, which neither filter the input nor
// change the type or machine.
hdrpatch_settings osabi_edit(int value) {
  hdrpatch_settings s;
  s.output_osabi = value;
  return s;
}

// Runs the library's entry point on files in a scratch directory. A test writes a file with put,
// calls edit for the status and messages, and reads the result back from disk with get.
class HdrpatchEdit : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const byte_vector& bytes) {
    return scratch_.write(name, bytes);
  }
  byte_vector get(const std::string& path) { return fixture::read_file(path); }

  struct Outcome {
    int status;
    std::string err;
  };
  Outcome edit(const std::string& path, const hdrpatch_settings& settings) {
    // The options are a global that the library reads, so they are replaced as a whole before each
    // run and nothing from an earlier edit remains in force.
    hdrpatch_options = settings;
    ::testing::internal::CaptureStderr();
    // The status is stored first, so the call has finished before the captured text is collected.
    // Each run ends its own capture, which lets a test call edit several times.
    int status = hdrpatch_process_file(path.c_str());
    return {status, ::testing::internal::GetCapturedStderr()};
  }

  test_common::Scratch scratch_;
};

// "{}" in an expected message stands for the file's path.
std::string expand(std::string text, const std::string& path) {
  // Each round replaces the first "{}" found, so a message of several lines may name the path more
  // than once. The search starts from the beginning each time, so the path itself must not contain
  // "{}".
  for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

TEST_F(HdrpatchEdit, PlainFileHeaders) {
  hdrpatch_settings machine_and_type;
  machine_and_type.output_machine = 3;
  machine_and_type.output_type = 3;
  const byte_vector le = elf32(), obj64 = fixture_file("obj64.o");
  // The machine starts as 6, stored big-endian as 00 06 at offsets 18 and 19, and must become 00
  // 03. An edit in the wrong byte order would put the 3 at offset 18.
  byte_vector be_expected = elf32(true, 6);
  be_expected[17] = 3;  // type 3, big-endian
  be_expected[19] = 3;  // machine 3, big-endian
  be_expected[18] = 0;
  // Offset 5 is EI_DATA. With it at 0, the type 2 is expected low byte first, at offset 16, and
  // the OSABI value 9 at offset 7.
  byte_vector data0 = with_byte(le, 5, 0);
  byte_vector data0_expected = with_byte(with_byte(data0, 16, 2), 7, 9);
  hdrpatch_settings type_and_osabi;
  type_and_osabi.output_type = 2;
  type_and_osabi.output_osabi = 9;

  // The short inputs sit at the limits: 51 is one byte less than a 32-bit header, 63 one less than
  // a 64-bit one, and 12 does not fill the 16 bytes of identification. The 52-byte case succeeds
  // although the section data is gone, because the edit needs nothing behind the header.
  struct Case {
    const char* label;
    byte_vector input;
    hdrpatch_settings settings;
    int status;
    const char* err;
    byte_vector expected;  // empty: the input unchanged
  } cases[] = {
      {"big-endian fields", elf32(true, 6), machine_and_type, 0, "", be_expected},
      {"EI_DATA 0 is little-endian", data0, type_and_osabi, 0, "", data0_expected},
      {"64-bit", obj64, osabi_edit(16), 0, "", with_byte(obj64, 7, 16)},
      {"EI_VERSION", with_byte(le, 6, 2), osabi_edit(9), 1,
       "hdrpatch: Error: {}: Unsupported EI_VERSION: 2 is not 1\n", {}},
      {"EI_CLASS 3", with_byte(le, 4, 3), osabi_edit(9), 1,
       "hdrpatch: Error: {}: Failed to read ELF header\n", {}},
      {"not ELF", with_byte(le, 3, 'G'), osabi_edit(9), 1,
       "hdrpatch: Error: {}: Failed to read ELF header\n", {}},
      {"32-bit header cut short", first_bytes(le, 51), osabi_edit(9), 1,
       "hdrpatch: Error: {}: Failed to read ELF header\n", {}},
      {"64-bit header cut short", first_bytes(obj64, 63), osabi_edit(9), 1,
       "hdrpatch: Error: {}: Failed to read ELF header\n", {}},
      {"identification cut short", first_bytes(le, 12), osabi_edit(9), 1,
       "hdrpatch: Error: {}: Failed to read ELF header\n", {}},
      {"exactly a 32-bit header", first_bytes(le, 52), osabi_edit(9), 0, "",
       with_byte(first_bytes(le, 52), 7, 9)},
  };
  for (const Case& c : cases) {
    // The same file is overwritten for every case, so each run starts from that case's bytes and
    // not from an earlier edit.
    std::string path = put("plain.o", c.input);
    Outcome out = edit(path, c.settings);
    EXPECT_EQ(out.status, c.status) << c.label;
    EXPECT_EQ(out.err, expand(c.err, path)) << c.label;
    // For the failing cases this compares with the input, which shows that a refused file was not
    // partly written.
    EXPECT_EQ(get(path), c.expected.empty() ? c.input : c.expected) << c.label;
  }
}

TEST_F(HdrpatchEdit, ArchiveWithIndexAndOddLongNameTable) {
  // "a_member_named_at_length_25" is 25 + "/\n": an odd table with a pad byte.
  const byte_vector a = elf32(), b = fixture_file("obj16.o");
  // Builds the input and the expected result the same way from different member bytes. Comparing
  // whole archives therefore also covers the index, the name table, the member headers and the
  // padding.
  auto archive = [](const byte_vector& first, const byte_vector& second) {
    fixture::ArBuilder ar;
    ar.symbol("alpha", 0).symbol("beta", 1);
    ar.add("a_member_named_at_length_25", first).add("b.o", second);
    return ar.build();
  };
  std::string path = put("lib.a", archive(a, b));
  Outcome out = edit(path, osabi_edit(12));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(get(path), archive(with_byte(a, 7, 12), with_byte(b, 7, 12)));
}

TEST_F(HdrpatchEdit, MemberTooShortForItsHeaderIsNotPatchedAcrossTheNextHeader) {
  // 51 bytes (with a pad byte behind them) and 40 bytes of a 52-byte header,
  // each followed by a whole member that must still be edited.
  const byte_vector whole = elf32();
  // A reader that ignored the member's size could complete the header with bytes that are not the
  // member's: at 40 it lacks 12 bytes, which lie in the next member header, and at 51 it lacks
  // one, which the pad byte would supply.
  for (size_t cut : {40u, 51u}) {
    auto archive = [&](const byte_vector& second) {
      fixture::ArBuilder ar;
      ar.add("short.o", first_bytes(whole, cut)).add("whole.o", second);
      return ar.build();
    };
    std::string path = put("lib.a", archive(whole));
    Outcome out = edit(path, osabi_edit(9));
    // The failure of the first member stays in the status although the second one succeeds.
    EXPECT_EQ(out.status, 1) << cut;
    EXPECT_EQ(out.err, expand("hdrpatch: Error: {}(short.o): Failed to read ELF header\n", path))
        << cut;
    // The short member is the same in both archives, so this shows that it was left alone and that
    // the walk went on to edit the whole one.
    EXPECT_EQ(get(path), archive(with_byte(whole, 7, 9))) << cut;
  }
}

TEST_F(HdrpatchEdit, ArchiveWalkFailures) {
  const byte_vector elf = elf32();
  const std::string size = std::to_string(elf.size());
  // Archives whose reading fails: each must end with status 1, its
  // message, and the file untouched, without looping or allocating what
  // the file does not hold.
  struct Case {
    const char* label;
    // Appends the archive's contents after the magic, which the loop below writes for every case.
    std::function<void(fixture::Bytes&)> body;
    const char* err;
  } cases[] = {
      {"negative member size",
       [&](fixture::Bytes& o) {
         raw_header(o, "a.o/", "-120");
         o.raw(elf);
       },
       "hdrpatch: Error: {}: invalid archive header size: -120\n"},
      {"member size past the end",
       [&](fixture::Bytes& o) {
         // Ten nines fill the size field completely, the largest decimal number it can hold.
         raw_header(o, "a.o/", "9999999999");
         o.raw(elf);
       },
       "hdrpatch: Error: {}: invalid archive header size: 9999999999\n"},
      {"index size past the end",
       [&](fixture::Bytes& o) {
         raw_header(o, "/", "9999999998");
         o.fill(4);
       },
       "hdrpatch: Error: {}: invalid archive header size: 9999999998\n"},
      {"negative index size",
       [&](fixture::Bytes& o) { raw_header(o, "/SYM64/", "-8"); },
       "hdrpatch: Error: {}: invalid archive header size: -8\n"},
      {"long-name index that is negative",
       [&](fixture::Bytes& o) {
         // The name table is valid and 8 bytes long, so the member's index -5 is the one thing
         // wrong. Two messages are expected: the reason from the name lookup, then the line that
         // names the archive.
         raw_header(o, "//", "8");
         o.raw("abcdef/\n");
         raw_header(o, "/-5", size);
         o.raw(elf);
       },
       "hdrpatch: Error: Found long name index (-5) beyond end of long name table\n"
       "hdrpatch: Error: {}: bad archive file name\n"},
      {"long-name index past the table",
       [&](fixture::Bytes& o) {
         raw_header(o, "//", "8");
         o.raw("abcdef/\n");
         // The table holds offsets 0 to 7, so 9 lies beyond it.
         raw_header(o, "/9", size);
         o.raw(elf);
       },
       "hdrpatch: Error: Found long name index (9) beyond end of long name table\n"
       "hdrpatch: Error: {}: bad archive file name\n"},
      {"long name without a table",
       [&](fixture::Bytes& o) {
         raw_header(o, "/0", size);
         o.raw(elf);
       },
       "hdrpatch: Error: Archive member uses long names, but no longname table found\n"
       "hdrpatch: Error: {}: bad archive file name\n"},
      {"long-name table too small",
       [&](fixture::Bytes& o) {
         // The table's 4 bytes are really there, so it is refused for its size alone and not for
         // missing data.
         raw_header(o, "//", "4");
         o.raw("ab/\n");
       },
       "hdrpatch: Error: {}: long name table is too small, (size = 4)\n"},
      {"long-name table past the end",
       [&](fixture::Bytes& o) {
         // The size is printed in hexadecimal here: 4000000000 is 0xee6b2800. The next case shows
         // -1 as the unsigned 64-bit value it turns into.
         raw_header(o, "//", "4000000000");
         o.raw("ab/\n");
       },
       "hdrpatch: Error: {}: long name table is too big, (size = 0xee6b2800)\n"},
      {"long-name table of negative size",
       [&](fixture::Bytes& o) { raw_header(o, "//", "-1"); },
       "hdrpatch: Error: {}: long name table is too big, (size = 0xffffffffffffffff)\n"},
      {"bad end marker",
       [&](fixture::Bytes& o) {
         // The size is correct and the member complete; only the second byte of the end marker
         // differs from the newline it should be.
         raw_header(o, "a.o/", size, "`\r");
         o.raw(elf);
       },
       "hdrpatch: Error: {}: did not find a valid archive header\n"},
      {"header cut short",
       [&](fixture::Bytes& o) {
         raw_header(o, "//", "8");
         o.raw("abcdef/\n");
         // Just 8 of a header's 60 bytes follow a valid name table, so the failure comes after the
         // walk has already read one entry. The next case fails at the very first header.
         o.raw("b.o/    ");
       },
       "hdrpatch: Error: {}: failed to read archive header\n"},
      {"first header cut short", [&](fixture::Bytes& o) { o.raw("/       "); },
       "hdrpatch: Error: {}: failed to read archive header\n"},
  };
  for (const Case& c : cases) {
    fixture::Bytes bytes;
    bytes.raw("!<arch>\n");
    c.body(bytes);
    std::string path = put("bad.a", bytes.data());
    Outcome out = edit(path, osabi_edit(9));
    EXPECT_EQ(out.status, 1) << c.label;
    EXPECT_EQ(out.err, expand(c.err, path)) << c.label;
    // Every case asks for a real edit, so an unchanged file shows that the failure came before any
    // write.
    EXPECT_EQ(get(path), bytes.data()) << c.label;
  }
}

TEST_F(HdrpatchEdit, EmptyArchiveNeedsNothing) {
  // The file is the 8-byte magic and nothing else. Reaching the end of the file where a member
  // header could start is a normal end, not a failed read.
  std::string path = put("empty.a", {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'});
  Outcome out = edit(path, osabi_edit(9));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
}

TEST_F(HdrpatchEdit, ShortNamesWithoutSlashKeepAllSixteenBytes) {
  const byte_vector elf = elf32();
  fixture::Bytes bytes;
  bytes.raw("!<arch>\n");
  // No pad byte is written after the member's data, so the object's size must be even for the next
  // header to stand where the reader looks for it.
  raw_header(bytes, "abcdefghijklmnop", std::to_string(elf.size()));
  bytes.raw(elf);
  raw_header(bytes, "short.o", std::to_string(elf.size()));
  bytes.raw(elf);
  std::string path = put("lib.a", bytes.data());
  hdrpatch_settings filter = osabi_edit(3);
  // Both members have OSABI 0, so this filter refuses them, and the refusal is what makes their
  // names visible. Without a slash to end the name, "short.o" keeps the 9 spaces that fill its
  // 16-byte field.
  filter.input_osabi = 9;
  Outcome out = edit(path, filter);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, expand("hdrpatch: Error: {}(abcdefghijklmnop): Unmatched EI_OSABI: 0 is not 9\n"
                            "hdrpatch: Error: {}(short.o         ): Unmatched EI_OSABI: 0 is not 9\n",
                            path));
}

TEST_F(HdrpatchEdit, ThinArchiveMembersAreTheFilesTheyName) {
  // A member named by an absolute path is edited where it stands; a
  // relative one beside the archive.
  const byte_vector x = elf32(), y = fixture_file("obj16.o");
  std::string far = put("elsewhere/far.o", x);
  std::string near = put("t/sub/near.o", y);
  fixture::ArBuilder ar;
  // A thin archive stores headers and names but not the members' data, so an edit has to reach the
  // two files written above.
  ar.thin().add(far, x).add("sub/near.o", y);
  const byte_vector archive = ar.build();
  std::string path = put("t/lib.a", archive);
  Outcome out = edit(path, osabi_edit(6));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(get(far), with_byte(x, 7, 6));
  EXPECT_EQ(get(near), with_byte(y, 7, 6));
  // The archive holds none of the edited bytes, so it must stay exactly as it was.
  EXPECT_EQ(get(path), archive);

  // A member file that is missing stops the walk.
  fs::remove(near);
  // This run writes 7 where the first wrote 6, so the check on the first member can tell the two
  // runs apart. That member is edited before the missing one is met, and the edit is not undone.
  out = edit(path, osabi_edit(7));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, expand("hdrpatch: Error: Input file '{}' is not readable\n",
                            scratch_.path("t/sub/near.o")));
  EXPECT_EQ(get(far), with_byte(x, 7, 7));
}

// A thin archive whose members live inside an ordinary archive beside it:
// the long name "/0:ORIGIN" names that archive and the offset of the
// member's header in it.
class HdrpatchNested : public HdrpatchEdit {
 protected:
  // inner.a: "m1.o" and "m2.o" (short names, no table): headers at 8 and
  // 8 + 60 + size of m1 (even).
  byte_vector inner(const byte_vector& m1, const byte_vector& m2) {
    fixture::ArBuilder ar;
    ar.add("m1.o", m1).add("m2.o", m2);
    return ar.build();
  }
  // Writes one header for each origin, all naming the archive at offset 0 of the name table.
  // "inner.a/\n" is 9 bytes, so a pad byte follows it to put the first of these headers on an even
  // offset. The nested name is relative, so inner.a must stand beside the outer archive.
  byte_vector outer(const std::vector<std::string>& origins) {
    fixture::Bytes out;
    out.raw("!<thin>\n");
    raw_header(out, "//", "9");
    out.raw("inner.a/\n").align(2, '\n');
    for (const std::string& origin : origins) raw_header(out, "/0:" + origin, "0");
    return out.data();
  }
};

TEST_F(HdrpatchNested, MembersAreEditedThroughTheNestedArchive) {
  const byte_vector m1 = elf32(), m2 = fixture_file("obj16.o");
  // Skips the 8-byte magic, the first member's 60-byte header and its data, plus a pad byte if the
  // data's size is odd.
  const std::string origin2 = std::to_string(8 + 60 + m1.size() + (m1.size() & 1));
  std::string inner_path = put("d/inner.a", inner(m1, m2));
  const byte_vector outer_bytes = outer({"8", origin2});
  std::string outer_path = put("d/outer.a", outer_bytes);

  // Display names first: a filter that refuses both.
  hdrpatch_settings filter = osabi_edit(9);
  // The members have OSABI 0, not 5, so both are refused and nothing is written. Their messages
  // show the full form of the name: outer archive, then nested archive and member in brackets.
  filter.input_osabi = 5;
  Outcome out = edit(outer_path, filter);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            expand("hdrpatch: Error: {}[" + inner_path + "(m1.o)]: Unmatched EI_OSABI: 0 is not 5\n"
                   "hdrpatch: Error: {}[" + inner_path + "(m2.o)]: Unmatched EI_OSABI: 0 is not 5\n",
                   outer_path));
  EXPECT_EQ(get(inner_path), inner(m1, m2));

  out = edit(outer_path, osabi_edit(9));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(get(inner_path), inner(with_byte(m1, 7, 9), with_byte(m2, 7, 9)));
  // The edits belong in inner.a; the outer archive contributes just names and offsets.
  EXPECT_EQ(get(outer_path), outer_bytes);
}

TEST_F(HdrpatchNested, MembersOfTwoNestedArchivesInTurn) {
  // The second nested archive names its member in its own long-name table.
  const byte_vector a = elf32(), b = fixture_file("obj16.o");
  auto one = [](const byte_vector& m) {
    fixture::ArBuilder ar;
    ar.add("a.o", m);
    return ar.build();
  };
  auto two = [](const byte_vector& m) {
    fixture::ArBuilder ar;
    ar.add("member_with_a_long_name.o", m);
    return ar.build();
  };
  std::string one_path = put("one.a", one(a));
  std::string two_path = put("two.a", two(b));
  // two.a: "//" table of 27 bytes (+ pad), then the member header.
  const std::string two_origin = std::to_string(8 + 60 + 28);
  fixture::Bytes outer;
  outer.raw("!<thin>\n");
  raw_header(outer, "//", "14");
  // Each entry takes 7 bytes, so one.a starts at offset 0 and two.a at 7, which are the numbers
  // before the colons below.
  outer.raw("one.a/\ntwo.a/\n");
  raw_header(outer, "/0:8", "0");
  raw_header(outer, "/7:" + two_origin, "0");
  // Goes back to the first nested archive, so the reader has to switch from one.a to two.a and
  // back again without keeping names or positions from the wrong one.
  raw_header(outer, "/0:8", "0");
  std::string path = put("outer.a", outer.data());

  hdrpatch_settings filter = osabi_edit(9);
  filter.input_osabi = 1;
  Outcome out = edit(path, filter);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, expand("hdrpatch: Error: {}[" + one_path + "(a.o)]: Unmatched EI_OSABI: 0 is not 1\n"
                            "hdrpatch: Error: {}[" + two_path + "(member_with_a_long_name.o)]: "
                            "Unmatched EI_OSABI: 0 is not 1\n"
                            "hdrpatch: Error: {}[" + one_path + "(a.o)]: Unmatched EI_OSABI: 0 is not 1\n",
                            path));
  out = edit(path, osabi_edit(9));
  // The member of one.a is reached twice in this run. The second visit finds 9 already in place
  // and still counts as a success.
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(get(one_path), one(with_byte(a, 7, 9)));
  EXPECT_EQ(get(two_path), two(with_byte(b, 7, 9)));
}

TEST_F(HdrpatchNested, BrokenNestedMembers) {
  const byte_vector whole = elf32();
  const byte_vector cut = first_bytes(whole, 30);
  // m1 too short for its header; m2 whole and edited.
  std::string inner_path = put("d/inner.a", inner(cut, whole));
  // The cut member has 30 bytes, an even number, so no pad byte is added: 8 + 60 + 30 = 98.
  std::string origin2 = std::to_string(8 + 60 + cut.size());
  std::string outer_path = put("d/outer.a", outer({"8", origin2}));
  Outcome out = edit(outer_path, osabi_edit(9));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, expand("hdrpatch: Error: {}[" + inner_path +
                                "(m1.o)]: Failed to read ELF header\n",
                            outer_path));
  EXPECT_EQ(get(inner_path), inner(cut, with_byte(whole, 7, 9)));

  // An origin that is not a member header, and one past the end.
  struct Case {
    // Offset 10 lies two bytes into the first member's header, so 60 bytes can be read but the end
    // marker is not where it belongs. At 99999 there is nothing left to read.
    const char* origin;
    const char* err;
  } cases[] = {
      {"10", "hdrpatch: Error: {}: did not find a valid archive header\n"},
      {"99999", "hdrpatch: Error: {}: failed to read archive header\n"},
  };
  for (const Case& c : cases) {
    // Replaces the outer archive under the same name, so outer_path stays valid.
    put("d/outer.a", outer({c.origin}));
    out = edit(outer_path, osabi_edit(9));
    EXPECT_EQ(out.status, 1) << c.origin;
    // The two lines name different files, so each is expanded with its own path: the bad header is
    // blamed on the nested archive, the unusable name on the outer one.
    EXPECT_EQ(out.err, expand(c.err, inner_path) +
                           expand("hdrpatch: Error: {}: bad archive file name\n", outer_path))
        << c.origin;
  }

  // A nested archive that does not exist.
  fs::remove(inner_path);
  put("d/outer.a", outer({"8"}));
  out = edit(outer_path, osabi_edit(9));
  EXPECT_EQ(out.status, 1);
  // Here the outer archive's line stands alone, without a separate message for the nested file
  // that could not be opened.
  EXPECT_EQ(out.err, expand("hdrpatch: Error: {}: bad archive file name\n", outer_path));
}

TEST_F(HdrpatchNested, EmptyNestedNameIsRefused) {
  fixture::Bytes out;
  out.raw("!<thin>\n");
  raw_header(out, "//", "8");
  // The entry at offset 0 ends at once with its slash, so the name has no characters. The
  // remaining 6 bytes fill the table to the 8 its header declares, which keeps the table itself
  // acceptable.
  out.raw("/\nabcde\n");
  raw_header(out, "/0:8", "0");
  std::string path = put("outer.a", out.data());
  Outcome result = edit(path, osabi_edit(9));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, expand("hdrpatch: Error: Invalid Thin archive member name\n"
                               "hdrpatch: Error: {}: bad archive file name\n",
                               path));
}

}  // namespace
