// Writing archives: headers, padding, long-name tables, symbol maps (System
// V and BSD), thin and deterministic archives, and failures; what is
// written is read back by our reader and, when installed, by llvm-ar and
// llvm-nm.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "obk/elf.h"
#include "obk/obk_symbols.h"
#include "test_support.h"
#include "tests/common/shell.h"
#include "tests/common/written.h"

namespace {

using test_common::Scratch;

// A file that cannot be opened reads as an empty string, so a missing archive shows up as a failed
// comparison in the test. Bytes are appended by count, which keeps the NULs that maps and objects
// contain.
std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A 60-byte member header as a deterministic archive writes it.
std::string header(const std::string& name, uint64_t size, const char* mode = "644     ") {
  // The fields take 16 + 12 + 6 + 6 + 8 + 10 = 58 bytes and the closing "`\n" two more; the 61st
  // byte is for the NUL of snprintf. A name wider than 16 would push the later fields along, so
  // callers pass it as it stands in the field, such as "a.o/" or "/18".
  char buf[61];
  std::snprintf(buf, sizeof buf, "%-16s%-12s%-6s%-6s%-8s%-10llu`\n", name.c_str(), "0", "0", "0",
                mode, static_cast<unsigned long long>(size));
  return std::string(buf, 60);
}

// The header of a table or map: blank but for its name and size.
std::string table_header(const std::string& name, uint64_t size) {
  // The width of 48 spans the name, date, owner, group and mode fields (16 + 12 + 6 + 6 + 8),
  // which leaves all but the name blank.
  char buf[61];
  std::snprintf(buf, sizeof buf, "%-48s%-10llu`\n", name.c_str(),
                static_cast<unsigned long long>(size));
  return std::string(buf, 60);
}

// Runs a command; its output, or "" with false when it failed.
bool run(const std::string& command, std::string* out) {
  // The output is stored whatever the status, so that a failed assertion can print what the
  // command said.
  test_common::ShellResult r = test_common::run_shell(command);
  *out = std::move(r.output);
  return r.status == 0;
}

// An ELF object with the given global symbols in .data, written by the
// library.
std::string write_object(const Scratch& dir, const std::string& name,
                         const std::vector<const char*>& globals) {
  std::string path = dir.path(name);
  test_common::Written h(path, "elf32-i386");
  h->target->set_arch_mach(h, obk_arch_i386, 0);
  obk_section* data = obk_section_create_with_flags(
      h, ".data", OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS | OBK_SEC_DATA);
  obk_section_set_size(h, data, 4);
  std::vector<obk_symbol*> syms;
  for (const char* g : globals) syms.push_back(h.symbol(g, data, 0, OBK_SYM_GLOBAL));
  // Each object also has an undefined symbol. The map tests count only the globals, so they fail
  // if an undefined name gets into a map.
  syms.push_back(h.symbol("undefined_one", obk_und_section(), 0, 0));
  // The list ends with a null pointer that the count leaves out: one global gives three entries
  // and a count of 2.
  syms.push_back(nullptr);
  obk_set_output_symbols(h, syms.data(), static_cast<uint32_t>(syms.size() - 1));
  EXPECT_TRUE(h.close());
  return path;
}

// An archive being written together with its open members. A test sets the flags it needs on
// `arch`, calls add() in the order the members are to have, then close(), which does the writing;
// the file is read back only after that.
struct Writer {
  test_common::Written arch;
  std::vector<obk_handle*> members;
  explicit Writer(const std::string& path, const obk_target* vec = &elf32_i386_vec,
                  bool deterministic = true)
      : arch(path, nullptr, vec, obk_archive) {
    // The headers that header() builds, with zero date and owners and mode 644, match only an
    // archive with this flag.
    if (arch.h != nullptr && deterministic) arch->file_flags |= OBK_FILE_DETERMINISTIC;
  }
  void add(const std::string& path) {
    obk_handle* m = obk_open_read(path.c_str(), nullptr);
    // The members form a list: the archive points to the first, and each one to the next through
    // archive_next.
    if (!members.empty()) members.back()->archive_next = m;
    else obk_archive_set_first_member(arch, m);
    members.push_back(m);
  }
  // The message of a failure, taken while the members it may name are
  // still open.
  std::string message;
  bool close() {
    // The archive goes first because closing it writes it, and that needs the members' contents;
    // they stay open until it is done.
    bool ok = arch.close();
    if (!ok) {
      message = obk_error_message(arch.error);
      arch.discard();
    }
    for (obk_handle* m : members) {
      // The link is cleared before the handle is closed, so no member goes away still tied to the
      // rest of the list.
      m->archive_next = nullptr;
      obk_close(m);
    }
    // With the list empty, a second close() has no member left to close twice.
    members.clear();
    return ok;
  }
  ~Writer() {
    // Reached with the archive still open when a failed assertion leaves the test early; the
    // members are then closed here too.
    if (arch.h != nullptr) close();
  }
};

// Names and sizes of the members, as our reader walks them.
std::vector<std::string> walk(const std::string& path) {
  std::vector<std::string> out;
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  // What cannot be opened or is not an archive gives an empty list, the same as an archive without
  // members.
  if (h == nullptr || !obk_detect_format(h, obk_archive)) {
    if (h != nullptr) obk_close(h);
    return out;
  }
  obk_handle* prev = nullptr;
  // The walk starts from null and hands back the member it got last. Names and sizes are copied
  // into strings before the archive is closed.
  for (obk_handle* m; (m = obk_archive_next_member(h, prev)) != nullptr; prev = m)
    out.push_back(std::string(m->filename) + ":" + std::to_string(obk_file_size(m)));
  obk_close(h);
  return out;
}

TEST(ArchiveWrite, HeadersAndPaddingByteForByte) {
  Scratch dir;
  std::string a = dir.write("a.o", "abc");
  std::string b = dir.write("b.o", "defg");
  std::string empty = dir.write("empty", "");
  std::string out = dir.path("lib.a");
  {
    Writer w(out);
    w.add(a);
    w.add(b);
    w.add(empty);
    ASSERT_TRUE(w.close());
  }
  // Data of odd length gets a newline so that the next header starts at an even offset: "abc" is
  // padded, "defg" is not, and the empty member is a header alone. The size field leaves the
  // padding out, so it says 3 for "abc".
  std::string expected = std::string("!<arch>\n") + header("a.o/", 3) + "abc\n" +
                         header("b.o/", 4) + "defg" + header("empty/", 0);
  EXPECT_EQ(read_file(out), expected);
  EXPECT_EQ(walk(out), (std::vector<std::string>{"a.o:3", "b.o:4", "empty:0"}));
}

TEST(ArchiveWrite, LongNamesGoToTheTable) {
  Scratch dir;
  // The lengths lie around the limit: 15 characters and the closing "/" just fill the 16-byte
  // field, while 16 and more must go to the table.
  const std::string n15(15, 'f'), n16 = std::string(12, 's') + ".o.o",
                    n17 = "seventeen_chars.o", n300 = std::string(298, 'x') + ".o";
  std::string out = dir.path("lib.a");
  {
    Writer w(out);
    for (const std::string& n : {n15, n16, n17}) w.add(dir.write(n, "z"));
    // A name longer than a file name may be: a member made in memory.
    obk_handle* m = obk_open_memory(n300.c_str(), nullptr, "z", 1);
    // add() opens a path, so this member is linked by hand; being in the list, it is closed with
    // the others.
    w.members.back()->archive_next = m;
    w.members.push_back(m);
    ASSERT_TRUE(w.close());
  }
  std::string bytes = read_file(out);
  // 18 + 19 + 302 bytes: an odd table, padded with a newline.
  std::string table = n16 + "/\n" + n17 + "/\n" + n300 + "/\n";
  // Long names are given as offsets into the table: 0, then 16 + 2 = 18, then 18 + 19 = 37. Unlike
  // a member's size, the table's size of 340 counts its padding newline (339 + 1).
  std::string expected = std::string("!<arch>\n") + table_header("//", 340) + table + "\n" +
                         header(n15 + "/", 1) + "z\n" + header("/0", 1) + "z\n" +
                         header("/18", 1) + "z\n" + header("/37", 1) + "z\n";
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(walk(out), (std::vector<std::string>{n15 + ":1", n16 + ":1", n17 + ":1",
                                                  n300 + ":1"}));
  std::string listed;
  ASSERT_TRUE(run("llvm-ar t " + out, &listed)) << listed;
  EXPECT_EQ(listed, n15 + "\n" + n16 + "\n" + n17 + "\n" + n300 + "\n");
}

// The System V map: two symbols of 3 and 4 characters take 4 x 2 + 4 + 9
// = 21 bytes, padded to 22; each names its member's header.
TEST(ArchiveWrite, SystemVSymbolMap) {
  Scratch dir;
  std::string one = write_object(dir, "one.o", {"abc"});
  std::string two = write_object(dir, "two.o", {"defg"});
  std::string out = dir.path("lib.a");
  {
    Writer w(out);
    // The map is asked for by this flag; the tests that leave it unset expect none in the file.
    w.arch->has_armap = 1;
    w.add(one);
    w.add(two);
    ASSERT_TRUE(w.close());
  }
  std::string bytes = read_file(out);
  EXPECT_EQ(bytes.substr(8, 60), header("/", 22, "0       "));
  // The map's data starts after the 8-byte magic and its own 60-byte header. Its numbers are
  // big-endian, although the members are little-endian i386 objects.
  const uint8_t* map = reinterpret_cast<const uint8_t*>(bytes.data()) + 68;
  EXPECT_EQ(obk_get_be32(map), 2u);
  // The first member's header follows the map at offset 90. The second comes after that header and
  // the data of one.o, rounded up to an even offset.
  uint32_t first = 8 + 60 + 22;
  uint32_t second = first + 60 + static_cast<uint32_t>(read_file(one).size());
  second += second & 1;
  EXPECT_EQ(obk_get_be32(map + 4), first);
  EXPECT_EQ(obk_get_be32(map + 8), second);
  // The explicit length keeps the NULs inside the literal: 4 bytes for "abc", 5 for "defg" and one
  // of padding, which with the 12 bytes before them make 22.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map + 12), 10), std::string("abc\0defg\0\0", 10));
  EXPECT_EQ(bytes.substr(second, 16), "two.o/          ");

  // Our reader follows the map to the members.
  obk_handle* h = obk_open_read(out.c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_TRUE(h->has_armap);
  obk_armap_entry* e = nullptr;
  // An index of ~0u asks for the first entry; the index returned is passed in to get the next.
  uint32_t i = obk_next_map_entry(h, ~0u, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "abc");
  obk_next_map_entry(h, i, &e);
  EXPECT_STREQ(e->name, "defg");
  EXPECT_EQ(e->file_offset, second);
  obk_close(h);

  std::string listed;
  // The listing is compared only when the command succeeds, so the test also passes where llvm-nm
  // is not installed.
  if (run("llvm-nm --print-armap " + out, &listed)) {
    EXPECT_NE(listed.find("abc in one.o"), std::string::npos);
    EXPECT_NE(listed.find("defg in two.o"), std::string::npos);
  }
}

TEST(ArchiveWrite, SlimLtoObjectsAreReported) {
  Scratch dir;
  std::string lto = write_object(dir, "lto.o", {"__vesk_lto_slim", "f"});
  // Set up before the archive is written, so that it catches what the library reports on the way.
  test_common::LibraryMessages reports;
  {
    Writer w(dir.path("lib.a"));
    w.arch->has_armap = 1;
    w.add(lto);
    // The report is only a message: the archive is still written and close() succeeds.
    EXPECT_TRUE(w.close());
  }
  EXPECT_EQ(reports.all(), lto + ": plugin needed to handle lto object\n");
}

TEST(ArchiveWrite, ThinArchivesNameTheirMembers) {
  Scratch dir;
  dir.write("sub/a.o", "abc");
  std::string out = dir.path("thin.a");
  // Relative names are kept relative to the archive.
  char* cwd = getcwd(nullptr, 0);
  // Archive and member are both opened by relative names, so the scratch folder must be the
  // working folder until the archive is closed.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    Writer w("thin.a");
    w.arch->is_thin_archive = 1;
    w.add("sub/a.o");
    // Not an ASSERT, which would leave the test before the working folder is restored.
    EXPECT_TRUE(w.close());
  }
  ASSERT_EQ(chdir(cwd), 0);
  std::free(cwd);
  // Even this name of 7 characters goes to the table, where it takes 9 bytes and one of padding.
  // The member's header gives its size of 3, but no data follows it.
  std::string table = "sub/a.o/\n";
  std::string expected =
      std::string("!<thin>\n") + table_header("//", 10) + table + "\n" + header("/0", 3);
  EXPECT_EQ(read_file(out), expected);
  std::vector<std::string> members = walk(out);
  ASSERT_EQ(members.size(), 1u);
  // The reader joins the stored name to the archive's folder, so the result is a full path
  // although "sub/a.o" was written.
  EXPECT_EQ(members[0], dir.path("sub/a.o") + ":3");
}

TEST(ArchiveWrite, NotDeterministicHeadersTakeTheFilesStatus) {
  Scratch dir;
  std::string a = dir.write("a.o", "abc");
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  std::string out = dir.path("lib.a");
  {
    Writer w(out, &elf32_i386_vec, false);
    w.add(a);
    ASSERT_TRUE(w.close());
  }
  obk_handle* h = obk_open_read(out.c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* m = obk_archive_next_member(h, nullptr);
  struct stat got;
  ASSERT_EQ(obk_member_stat(m, &got), 0);
  EXPECT_EQ(got.st_mtime, st.st_mtime);
  EXPECT_EQ(got.st_uid, st.st_uid);
  // The whole mode must come back, file type bits included, not just the permissions.
  EXPECT_EQ(got.st_mode, st.st_mode);
  EXPECT_EQ(got.st_size, 3);
  obk_close(h);
}

// Sizes that the library's 32-bit sizes or the header's ten digits cannot
// hold: sparse files, so nothing of that size is written.
TEST(ArchiveWrite, MembersTooBigForTheHeader) {
  Scratch dir;
  // The first size is 2^32 + 1, which cut to 32 bits would pass for 1 although its ten digits fit
  // the header. The second is the smallest number with eleven digits.
  for (uint64_t size : {uint64_t{0x100000001}, uint64_t{10000000000}}) {
    SCOPED_TRACE(size);
    std::string big = dir.path("big.o");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      GTEST_SKIP() << "no sparse files here";
    }
    close(fd);
    Writer w(dir.path("lib.a"));
    w.add(big);
    EXPECT_FALSE(w.close());
    EXPECT_EQ(obk_current_error(), OBK_ERR_READING_INPUT);
    EXPECT_EQ(w.message, "error reading " + big + ": file too big");
    unlink(big.c_str());
  }
  char field[10];
  // The limit of the field itself, without a file: 9999999999 fills all ten places and leaves no
  // room for a NUL, hence the explicit length below.
  EXPECT_FALSE(_obk_ar_size_field_pad(field, 10, 10000000000ull));
  EXPECT_EQ(obk_current_error(), OBK_ERR_TOO_BIG);
  EXPECT_TRUE(_obk_ar_size_field_pad(field, 10, 9999999999ull));
  EXPECT_EQ(std::string(field, 10), "9999999999");
}

TEST(ArchiveWrite, MembersThatCannotBeWritten) {
  Scratch dir;
  std::string a = dir.write("a.o", "abc");
  {
    // A member that is itself being written.
    Writer w(dir.path("lib.a"));
    obk_handle* busy = obk_open_write(dir.path("busy.o").c_str(), nullptr);
    // Attached directly, since add() would open the path for reading. The member is then not in
    // the Writer's list, and the test closes it itself.
    obk_archive_set_first_member(w.arch, busy);
    EXPECT_FALSE(obk_close(w.arch));
    EXPECT_EQ(obk_current_error(), OBK_ERR_READING_INPUT);
    w.arch.discard();
    obk_close_no_write(busy);
  }
  {
    // A member whose file went away.
    Writer w(dir.path("lib2.a"));
    w.add(a);
    // The member was opened while its file existed; the failure comes at close(), so an open
    // handle alone is not enough to write a member.
    unlink(a.c_str());
    EXPECT_FALSE(w.close());
    // rfind from position 0 tests for a prefix; the system's own text after it is not compared.
    EXPECT_EQ(w.message.rfind("error reading " + a + ": ", 0), 0u);
  }
}

TEST(ArchiveWrite, NamesInHeaders) {
  obk_handle* h = obk_create("lib.a", nullptr);
  h->target = &elf32_i386_vec;  // 15 characters, padded with '/'
  struct Case {
    void (*truncate)(obk_handle*, const char*, char*);
    const char* path;
    const char* field;
  };
  // The routines differ on names over 15 characters. The padded one leaves the field blank, the
  // plain one cuts the name to 15, and the last keeps a final ".o" by cutting before it: 13
  // characters, ".o" and the "/".
  const Case cases[] = {
      {_obk_truncate_name_padded, "dir/short.o", "short.o/        "},
      {_obk_truncate_name_padded, "fifteen_chars.o", "fifteen_chars.o/"},
      {_obk_truncate_name_padded, "sixteen_chars..o", "                "},
      {_obk_truncate_name_plain, "sixteen_chars..o", "sixteen_chars.. "},
      {_obk_truncate_name_plain, "a.o", "a.o/            "},
      {_obk_truncate_name_keep_o, "a_long_object_name.o", "a_long_object.o/"},
      {_obk_truncate_name_keep_o, "a_long_object_name.c", "a_long_object_n/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char field[17];
    // The routines are given a blank field and fill in only the name and its "/". The NUL lies
    // behind the 16 bytes, for the comparison.
    std::memset(field, ' ', 16);
    field[16] = '\0';
    c.truncate(h, c.path, field);
    EXPECT_STREQ(field, c.field);
  }
  obk_close_no_write(h);
}

TEST(ArchiveWrite, RelativePaths) {
  // Leading folders that both paths share are dropped, and each folder left in the archive's path
  // becomes "..". In the last case "a" is shared, "c" and "d" give "../../", and "b/x.o" follows.
  EXPECT_STREQ(archive_relative_path("lib/sub/x.o", "lib/t.a"), "sub/x.o");
  EXPECT_STREQ(archive_relative_path("x.o", "sub/t.a"), "../x.o");
  EXPECT_STREQ(archive_relative_path("a/b/x.o", "a/c/d/t.a"), "../../b/x.o");
}

// An a.out-style vector: BSD maps, "ARFILENAMES/" tables and plain names,
// or BSD 4.4 names in front of the data.
obk_target bsd_vector(bool bsd44) {
  // A copy of the i386 vector, so the members are still i386 ELF objects and only the way archives
  // are written changes.
  obk_target t = elf32_i386_vec;
  t.ar_pad_char = ' ';
  t.build_long_names = bsd44 ? _obk_bsd44_member_names : _obk_build_long_names_plain;
  t.truncate_member_name = _obk_truncate_name_plain;
  t.write_symbol_map = _obk_write_bsd_symbol_map;
  t.write_member_header = bsd44 ? _obk_bsd44_write_member_header : _obk_write_member_header;
  t.update_map_timestamp = _obk_update_bsd_map_timestamp;
  return t;
}

TEST(ArchiveWrite, BsdMapsAndTables) {
  Scratch dir;
  // Static, so that the vector outlives the handles that are opened with its address.
  static const obk_target vec = bsd_vector(false);
  std::string one = write_object(dir, "one.o", {"abc"});
  std::string two = write_object(dir, "a_long_member.o.o", {"defg", "hi"});
  std::string out = dir.path("lib.a");
  {
    Writer w(out, &vec);
    w.arch->has_armap = 1;
    w.add(one);
    w.add(two);
    ASSERT_TRUE(w.close());
  }
  std::string bytes = read_file(out);
  // Map: 8 x 3 entries, strings "abc defg hi" (12 bytes) and two counts.
  char expect_map[61];
  std::snprintf(expect_map, sizeof expect_map, "%-16s%-12s%-6s%-6s%-8s%-10u`\n", "__.SYMDEF", "0",
                "0", "0", "", 8 * 3 + 12 + 8);
  EXPECT_EQ(bytes.substr(8, 60), std::string(expect_map, 60));
  const uint8_t* map = reinterpret_cast<const uint8_t*>(bytes.data()) + 68;
  // The first word is the size of the entries in bytes, 3 x 8, and not their number. The numbers
  // here are little-endian.
  EXPECT_EQ(obk_get_le32(map), 24u);
  uint32_t table = 68 + 44;
  uint32_t first = table + 60 + 18;  // "ARFILENAMES/" holds the long name and "\n"
  uint32_t second = first + 60 + static_cast<uint32_t>(read_file(one).size());
  second += second & 1;
  // Each entry is a string offset and the offset of a member's header. The strings start at 0, 4
  // and 9, and "defg" and "hi" share a member.
  EXPECT_EQ(obk_get_le32(map + 4), 0u);
  EXPECT_EQ(obk_get_le32(map + 8), first);
  EXPECT_EQ(obk_get_le32(map + 12), 4u);
  EXPECT_EQ(obk_get_le32(map + 16), second);
  EXPECT_EQ(obk_get_le32(map + 20), 9u);
  EXPECT_EQ(obk_get_le32(map + 24), second);
  // The second count, behind the entries at 4 + 24, is the size of the strings: 4 + 5 + 3.
  EXPECT_EQ(obk_get_le32(map + 28), 12u);
  EXPECT_EQ(bytes.substr(table, 16), "ARFILENAMES/    ");
  EXPECT_EQ(bytes.substr(table + 60, 18), "a_long_member.o.o\n");
  EXPECT_EQ(bytes.substr(first, 16), "one.o           ");
  // A long name is replaced by a blank and its offset in the table, here 0.
  EXPECT_EQ(bytes.substr(second, 16), " 0              ");
}

TEST(ArchiveWrite, Bsd44NamesPrecedeTheData) {
  Scratch dir;
  static const obk_target vec = bsd_vector(true);
  std::string out = dir.path("lib.a");
  {
    Writer w(out, &vec);
    w.add(dir.write("name with space.o", "abc"));
    w.add(dir.write("b.o", "xy"));
    ASSERT_TRUE(w.close());
  }
  std::string bytes = read_file(out);
  // 17 characters take 20 with padding; the size field counts them.
  char h[61];
  std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10u`\n", "#1/20", "0", "0", "0", "644",
                23);
  // The name is rounded up to a multiple of four, and the 3 bytes of data make the size 23.
  EXPECT_EQ(bytes.substr(8, 60), std::string(h, 60));
  EXPECT_EQ(bytes.substr(68, 23), std::string("name with space.o\0\0\0abc", 23));
  // The first member ends at 68 + 23 = 91, so one byte of padding puts this header at 92. A short
  // name without a space stays in its field.
  EXPECT_EQ(bytes.substr(92, 16), "b.o             ");
}

}  // namespace
