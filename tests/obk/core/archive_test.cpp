// Archives: walks over ordinary, thin and nested archives, names, symbol
// maps, the member cache, and corrupt headers and maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "support/filenames.h"
#include "test_support.h"

namespace {

using fixture::ArBuilder;
using fixture::byte_vector;
using fixture::Bytes;
using obk_test::FakeVector;
using obk_test::InstalledList;
using test_common::Scratch;

byte_vector bytes(const std::string& s) { return byte_vector(s.begin(), s.end()); }

// The target list is built from the fake target's pointer, so fake has to be declared before list:
// it is then constructed first and destroyed last. Detection in these tests runs against that one
// target, which takes data starting with OBJ! as an object.
struct ArchiveTest : ::testing::Test {
  Scratch dir;
  FakeVector fake{"fake", 1, "OBJ!", true};
  InstalledList list{{fake.get()}};

  // The caller owns the handle and closes it. The check is an EXPECT because a gtest ASSERT cannot
  // be used in a function that returns a value, so a failed open still returns null.
  obk_handle* open_archive(const std::string& name, const byte_vector& data) {
    obk_handle* h = obk_open_read(dir.write(name, data).c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    return h;
  }

  // Names and contents of every member, in order.
  std::vector<std::string> walk(obk_handle* archive, obk_error* end_code = nullptr) {
    std::vector<std::string> out;
    // A null previous member asks for the first one; after that each handle is passed back to get
    // its successor.
    obk_handle* prev = nullptr;
    // The cap ends the walk even if the archive leads back to a member already seen.
    for (int guard = 0; guard < 100; ++guard) {
      obk_handle* m = obk_archive_next_member(archive, prev);
      if (m == nullptr) break;
      std::string data(static_cast<size_t>(obk_file_size(m)), '\0');
      // Members are cached, so a second walk meets handles whose position was moved by earlier
      // reads. Offset 0 is the member's own start, not the archive's.
      EXPECT_EQ(obk_seek(m, 0, SEEK_SET), 0);
      EXPECT_EQ(obk_read(data.data(), static_cast<int64_t>(data.size()), m),
                static_cast<int64_t>(data.size()));
      out.push_back(std::string(m->filename) + "=" + data);
      prev = m;
    }
    // Taken straight after the loop, while the code still tells a normal end from a damaged
    // member.
    if (end_code != nullptr) *end_code = obk_current_error();
    return out;
  }
};

TEST_F(ArchiveTest, OrdinaryArchiveWalk) {
  ArBuilder ar;
  // The three-byte member needs a padding byte before the next header, and the 27-character name
  // does not fit the 16-byte name field, so the walk has to handle both.
  ar.add("a.o", bytes("odd")).add("a-rather-long-member-name.o", bytes("long")).add("b.o", bytes("bb"));
  obk_handle* h = open_archive("lib.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_error end;
  EXPECT_EQ(walk(h, &end), (std::vector<std::string>{"a.o=odd", "a-rather-long-member-name.o=long",
                                                     "b.o=bb"}));
  EXPECT_EQ(end, OBK_ERR_NO_MORE_MEMBERS);
  // Members are cached: asking again gives the same handle.
  obk_handle* first = obk_archive_next_member(h, nullptr);
  EXPECT_EQ(obk_archive_next_member(h, nullptr), first);
  EXPECT_EQ(first->parent_archive, h);
  // A member closed early leaves the cache; the archive's close closes the rest.
  EXPECT_TRUE(obk_close(first));
  obk_handle* again = obk_archive_next_member(h, nullptr);
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, MemberIsRecognisedThroughItsArchive) {
  ArBuilder ar;
  ar.add("x.o", bytes("pad")).add("y.o", bytes("OBJ!payload"));
  obk_handle* h = open_archive("lib.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* x = obk_archive_next_member(h, nullptr);
  obk_handle* y = obk_archive_next_member(h, x);
  // The same target refuses x and accepts y, so recognition reads from each member's start rather
  // than from the front of the file.
  EXPECT_FALSE(obk_detect_format(x, obk_object));
  ASSERT_TRUE(obk_detect_format(y, obk_object));
  obk_section* s = obk_section_by_name(y, "probe");
  ASSERT_NE(s, nullptr);
  // The member is 11 bytes long and the section covers what follows the four magic bytes: 11 - 4 =
  // 7.
  EXPECT_EQ(s->size, 7u);
  char buf[7];
  ASSERT_TRUE(obk_get_section_contents(y, s, buf, 0, 7));
  EXPECT_EQ(std::string(buf, 7), "payload");
  // A section that claims bytes beyond its member is refused.
  s->size = 100;
  obk_set_error(OBK_ERR_NONE);
  // One refusal is enough to pass. The first read lies inside the member; the second covers bytes
  // 90 to 97, within the claimed 100 but far beyond the member's 11.
  EXPECT_FALSE(obk_get_section_contents(y, s, buf, 0, 7) && obk_get_section_contents(y, s, buf, 90, 7));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, BsdNames) {
  ArBuilder ar;
  // The 20-character name is too long for the header, so it is stored in front of the contents and
  // counted in the header's size. Getting exactly 12345 back shows that both the start and the
  // size were corrected for it.
  ar.bsd_names().add("short.o", bytes("s")).add("a name with spaces.o", bytes("12345"));
  obk_handle* h = open_archive("bsd.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(walk(h), (std::vector<std::string>{"short.o=s", "a name with spaces.o=12345"}));
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, SysvSymbolMap) {
  ArBuilder ar;
  // The number after each symbol is the index of the member that defines it, so fb and fb2 share
  // b.o.
  ar.add("a.o", bytes("OBJ!a")).add("b.o", bytes("OBJ!b")).symbol("fa", 0).symbol("fb", 1).symbol("fb2", 1);
  obk_handle* h = open_archive("map.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_TRUE(h->has_armap);
  std::vector<std::string> seen;
  obk_armap_entry* e = nullptr;
  // The value ~0u plays two parts: passed in, it asks for the first entry, and returned, it means
  // there are no more.
  for (uint32_t i = obk_next_map_entry(h, ~0u, &e); i != ~0u; i = obk_next_map_entry(h, i, &e)) {
    // The index counts map entries, not members: entries 1 and 2 both lead to b.o.
    obk_handle* m = obk_member_by_index(h, i);
    ASSERT_NE(m, nullptr);
    seen.push_back(std::string(e->name) + ":" + m->filename);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"fa:a.o", "fb:b.o", "fb2:b.o"}));
  // The map is itself stored as a member but is not handed out by the walk, so two remain.
  EXPECT_EQ(walk(h).size(), 2u);
  EXPECT_TRUE(obk_close(h));
}

// A map member of the given name and data, then one member.
byte_vector archive_with_map(const std::string& map_name, const byte_vector& map,
                             const std::string& member = "OBJ!m") {
  Bytes out;
  out.raw("!<arch>\n");
  fixture::ar_header(out, map_name, map.size());
  // Headers start at even offsets, so odd-sized data gets a newline after it that the header's
  // size does not count.
  out.raw(map).align(2, '\n');
  fixture::ar_header(out, "m.o/", member.size());
  out.raw(member).align(2, '\n');
  return out.data();
}

TEST_F(ArchiveTest, BsdSymbolMap) {
  // Two entries naming the member at offset 8 + 60 + map size.
  Bytes map;  // little-endian, the fake target's header order
  // The layout is the byte length of the entries (2 * 8 = 16), a pair of name offset and member
  // offset for each, the length of the strings, then the strings. This first version has zero
  // member offsets and serves only to measure the map.
  map.u32(16).u32(0).u32(0).u32(4).u32(0).u32(8).raw(std::string("one\0two\0", 8));
  byte_vector data = map.data();
  // The map takes 4 + 16 + 4 + 8 = 32 bytes, so the member's header is at 8 + 60 + 32 = 100.
  // Filling in the offsets does not change the length, which keeps this position right.
  uint32_t member_at = static_cast<uint32_t>(8 + 60 + data.size());
  Bytes fixed;
  fixed.u32(16).u32(0).u32(member_at).u32(4).u32(member_at).u32(8).raw(std::string("one\0two\0", 8));
  obk_handle* h = open_archive("bsd.a", archive_with_map("__.SYMDEF/", fixed.data()));
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_armap_entry* e = nullptr;
  ASSERT_EQ(obk_next_map_entry(h, ~0u, &e), 0u);
  EXPECT_STREQ(e->name, "one");
  ASSERT_EQ(obk_next_map_entry(h, 0, &e), 1u);
  // The second entry's name offset is 4, just past "one" and its terminator.
  EXPECT_STREQ(e->name, "two");
  EXPECT_EQ(obk_next_map_entry(h, 1, &e), ~0u);
  obk_handle* m = obk_member_by_index(h, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->filename, "m.o");
  EXPECT_TRUE(obk_close(h));
}

// A map or long-name table header that claims size bytes, with only a few
// behind it.
byte_vector map_claiming(uint64_t size) {
  Bytes out;
  out.raw("!<arch>\n");
  fixture::ar_header(out, "/", size);
  out.raw(std::string(8, '\0'));
  return out.data();
}
byte_vector table_claiming(uint64_t size) {
  Bytes out;
  out.raw("!<arch>\n");
  // The name "//" marks the long-name table, so the claimed size is met while the archive is being
  // recognised, before a member is asked for.
  fixture::ar_header(out, "//", size);
  out.raw("a.o/\n");
  return out.data();
}

TEST_F(ArchiveTest, SysvMapWithTooFewNames) {
  Bytes map(true);
  // System V maps are big-endian whatever the target's byte order. This one announces three
  // symbols with three offsets but carries only two names.
  map.u32(3).u32(0).u32(0).u32(0).raw(std::string("f\0g\0", 4));
  byte_vector data = map.data();
  obk_handle* h = open_archive("few.a", archive_with_map("/", data));
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_archive_data* ad = obk_archive_data_of(h);
  ASSERT_EQ(ad->symdef_count, 3u);
  EXPECT_STREQ(ad->symdefs[0].name, "f");
  EXPECT_STREQ(ad->symdefs[1].name, "g");
  // Running out of names does not refuse the archive. The third entry stays in the count with a
  // null name and offset 0, so code that goes through symdefs must allow for a null name.
  EXPECT_EQ(ad->symdefs[2].name, nullptr);
  EXPECT_EQ(ad->symdefs[2].file_offset, 0);
  EXPECT_EQ(walk(h), (std::vector<std::string>{"m.o=OBJ!m"}));
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, CorruptMapsAndHeaders) {
  struct Case {
    const char* what;
    byte_vector data;
    obk_error code;
  };
  auto bsd_map = [](uint32_t entry_bytes, uint32_t name_offset) {
    Bytes m;
    // The map is 20 bytes long. An entry length of 800 would mean 100 entries, far more than it
    // holds, and a name offset of 4000 lies outside its four bytes of strings.
    m.u32(entry_bytes).u32(name_offset).u32(0).u32(4).raw(std::string("abc\0", 4));
    return m.data();
  };
  Bytes sysv_short(true);
  sysv_short.u32(1000);  // 1000 symbols in a 4-byte map
  std::vector<Case> cases = {
      {"bad magic", bytes("!<arcx>\nxxxxxxxxxxxxxxxxxxxxxxxx"), OBK_ERR_WRONG_FORMAT},
      {"short magic", bytes("!<ar"), OBK_ERR_WRONG_FORMAT},
      {"64-bit map", archive_with_map("/SYM64/", byte_vector(8, 0)), OBK_ERR_WRONG_FORMAT},
      {"BSD map count past its data", archive_with_map("__.SYMDEF", bsd_map(800, 0)), OBK_ERR_WRONG_FORMAT},
      {"BSD map name outside its strings", archive_with_map("__.SYMDEF", bsd_map(8, 4000)),
       OBK_ERR_WRONG_FORMAT},
      {"System V map longer than its member", archive_with_map("/", sysv_short.data()),
       OBK_ERR_WRONG_FORMAT},
      {"map claiming more bytes than the file has", map_claiming(0x7ffffff0), OBK_ERR_WRONG_FORMAT},
      {"long-name table claiming more bytes than the file has", table_claiming(0x7ffffff0),
       OBK_ERR_WRONG_FORMAT},
  };
  // The archives are tried twice: through detection, which turns the refusal into its own general
  // code, and then through the check itself, where the specific code can be seen.
  for (const Case& c : cases) {
    obk_handle* h = open_archive("bad.a", c.data);
    obk_set_error(OBK_ERR_NONE);
    EXPECT_FALSE(obk_detect_format(h, obk_archive)) << c.what;
    // Every refusal of the only target ends as "not recognised".
    EXPECT_EQ(obk_current_error(), OBK_ERR_UNRECOGNIZED) << c.what;
    EXPECT_TRUE(obk_close(h));
  }
  // Checked directly, each gives its own code.
  for (const Case& c : cases) {
    obk_handle* h = open_archive("bad.a", c.data);
    // The check is called without detection, so the format it expects to find on the handle is set
    // by hand.
    h->format = obk_archive;
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(obk_plain_archive_check(h), nullptr) << c.what;
    EXPECT_EQ(obk_current_error(), c.code) << c.what;
    // No archive was recognised, so the handle goes back to unknown before it is closed.
    h->format = obk_unknown;
    EXPECT_TRUE(obk_close(h));
  }
}

// An archive read through caller callbacks without a stat routine: the
// file's size is unknown.
obk_handle* open_unsized(const byte_vector& bytes) {
  // The handle keeps a pointer to this vector after the function returns, so the vector is static.
  // Another call replaces the bytes, so only one such handle can be in use at a time.
  static byte_vector data;
  data = bytes;
  return obk_open_with_callbacks(
      "cb.a", nullptr, [](obk_handle*, void*) -> void* { return &data; }, nullptr,
      [](obk_handle*, void* stream, void* buffer, int64_t count, int64_t offset) -> int64_t {
        auto* d = static_cast<byte_vector*>(stream);
        // Without this test an offset past the end would make the count below negative. Nearer the
        // end the read is merely shortened.
        if (offset >= static_cast<int64_t>(d->size())) return 0;
        int64_t n = std::min<int64_t>(count, static_cast<int64_t>(d->size()) - offset);
        std::memcpy(buffer, d->data() + offset, static_cast<size_t>(n));
        return n;
      },
      nullptr, nullptr);
}

// Maps and tables claiming more than such a file holds (up to the largest
// size a header can hold) are refused without writing past what was
// allocated and without asking for memory by the claim; sound ones are read.
TEST_F(ArchiveTest, ClaimsInAFileOfUnknownSize) {
  struct Case {
    const char* what;
    const char* member;
  } cases[] = {
      {"BSD map", "__.SYMDEF"},
      {"System V map", "/"},
      {"long-name table", "//"},
  };
  for (const Case& c : cases) {
    // The first claim is 2^32 - 1 and the second, 1610612736, is still positive as a signed 32-bit
    // number. Both fit the ten digits of the size field.
    for (uint64_t claim : {UINT64_C(4294967295), UINT64_C(0x60000000)}) {
      Bytes out;
      out.raw("!<arch>\n");
      fixture::ar_header(out, c.member, claim);
      out.raw(std::string(1 << 20, '\0'));  // more than any pool chunk
      obk_handle* h = open_unsized(out.data());
      ASSERT_NE(h, nullptr) << c.what;
      h->format = obk_archive;
      obk_set_error(OBK_ERR_NONE);
      EXPECT_EQ(obk_plain_archive_check(h), nullptr) << c.what << " " << claim;
      EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT) << c.what << " " << claim;
      h->format = obk_unknown;
      EXPECT_TRUE(obk_close(h)) << c.what;
    }
  }
  Bytes out;
  out.raw("!<arch>\n");
  // The table holds an 11-character name, a slash and a newline, 13 bytes in all, so a padding
  // byte follows. The next header's "/0" points at the name starting at offset 0 of the table.
  fixture::ar_header(out, "//", 13);
  out.raw("long-name.o/\n");
  out.align(2, '\n');
  fixture::ar_header(out, "/0", 4);
  out.raw("OBJ!");
  // Of the 12 bytes, the first 8 are the name, filled up with zeros, and the last 4 are the
  // contents. The zeros must not end up in the name, nor the name in the contents.
  fixture::ar_header(out, "#1/8", 12);
  out.raw(std::string("bsd.o\0\0\0OBJ!", 12));
  obk_handle* h = open_unsized(out.data());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_error end = OBK_ERR_NONE;
  EXPECT_EQ(walk(h, &end), (std::vector<std::string>{"long-name.o=OBJ!", "bsd.o=OBJ!"}));
  EXPECT_EQ(end, OBK_ERR_NO_MORE_MEMBERS);
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, CorruptMemberHeaders) {
  struct Case {
    const char* what;
    std::string name, size, end;
    std::string body;
    obk_error code;
  };
  std::vector<Case> cases = {
      {"bad end marker", "m.o/", "4", "x\n", "abcd", OBK_ERR_BAD_ARCHIVE},
      {"size not a number", "m.o/", "abc", "`\n", "abcd", OBK_ERR_BAD_ARCHIVE},
      {"size too big for 32 bits", "m.o/", "9999999999", "`\n", "abcd", OBK_ERR_BAD_ARCHIVE},
      {"#1/ name longer than the member", "#1/50", "4", "`\n", "abcd", OBK_ERR_BAD_ARCHIVE},
      {"#1/ name past the end of file", "#1/50", "60", "`\n", "abcd", OBK_ERR_NO_MORE_MEMBERS},
      {"long-name index without a table", "/5", "4", "`\n", "abcd", OBK_ERR_NONE},
      {"header cut short", "m.o/", "4", "", "", OBK_ERR_NO_MORE_MEMBERS},
  };
  // Detection succeeds for all these rows, because the magic is sound and no map or table is
  // present. The damage shows only when the first member is asked for.
  for (const Case& c : cases) {
    Bytes out;
    out.raw("!<arch>\n");
    // The header is 60 blanks with the name written at 0, the size at 48 and the two-byte end
    // marker at 58. An empty end marker in a row means the header is cut to 30 bytes instead.
    std::string header(60, ' ');
    header.replace(0, c.name.size(), c.name);
    header.replace(48, c.size.size(), c.size);
    if (c.end.empty()) header.resize(30);
    else header.replace(58, 2, c.end);
    out.raw(header).raw(c.body);
    obk_handle* h = open_archive("hdr.a", out.data());
    ASSERT_TRUE(obk_detect_format(h, obk_archive)) << c.what;
    // Clears whatever detection left behind, so the code checked below comes from the member step.
    obk_set_error(OBK_ERR_NONE);
    obk_handle* m = obk_archive_next_member(h, nullptr);
    // Here OBK_ERR_NONE marks the one row whose member is expected to open.
    if (c.code == OBK_ERR_NONE) {
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_STREQ(m->filename, "") << c.what;  // no table: a plain name ending at "/"
    } else {
      EXPECT_EQ(m, nullptr) << c.what;
      EXPECT_EQ(obk_current_error(), c.code) << c.what;
    }
    EXPECT_TRUE(obk_close(h));
  }
}

TEST_F(ArchiveTest, LongNameIndexOutOfRange) {
  Bytes out;
  out.raw("!<arch>\n");
  // The table is six bytes long, so valid indexes run from 0 to 5 and "/6" is the first one
  // outside it.
  fixture::ar_header(out, "//", 6);
  out.raw("x.o/\n\n");
  fixture::ar_header(out, "/0", 2);
  out.raw("ab");
  fixture::ar_header(out, "/6", 2);
  out.raw("cd");
  obk_handle* h = open_archive("ln.a", out.data());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* first = obk_archive_next_member(h, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->filename, "x.o");
  // The bad index is reported as a damaged archive, not as the end, so a caller can tell that
  // members were lost.
  EXPECT_EQ(obk_archive_next_member(h, first), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_ARCHIVE);
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, MagicOnly) {
  // Eight bytes of magic are a valid archive with no members, so detection succeeds and the first
  // step reports a normal end.
  obk_handle* h = open_archive("empty.a", bytes("!<arch>\n"));
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(obk_archive_next_member(h, nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_NO_MORE_MEMBERS);
  EXPECT_TRUE(obk_close(h));
  // Not an archive handle: code 5.
  obk_handle* plain = open_archive("plain", bytes("OBJ!"));
  EXPECT_EQ(obk_archive_next_member(plain, nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  obk_armap_entry* e;
  // A handle that is no archive gives the same ~0u as a finished map, so a loop over its entries
  // simply does not run.
  EXPECT_EQ(obk_next_map_entry(plain, ~0u, &e), ~0u);
  EXPECT_TRUE(obk_close(plain));
}

TEST_F(ArchiveTest, ThinArchiveOpensMembersBesideIt) {
  // A thin archive records names and sizes but not contents. The files are placed under lib, next
  // to the archive, because relative names are looked up from the archive's directory and not from
  // the current one.
  dir.write("lib/sub/x.o", bytes("OBJ!thin-x"));
  dir.write("lib/y.o", bytes("yy"));
  ArBuilder ar;
  ar.thin().add("sub/x.o", bytes("OBJ!thin-x")).add("y.o", bytes("yy"));
  obk_handle* h = open_archive("lib/t.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_TRUE(h->is_thin_archive);
  // The joined path becomes the member's filename, unlike in an ordinary archive, where the name
  // stays as stored.
  EXPECT_EQ(walk(h), (std::vector<std::string>{dir.path("lib/sub/x.o") + "=OBJ!thin-x",
                                               dir.path("lib/y.o") + "=yy"}));
  obk_handle* x = obk_archive_next_member(h, nullptr);
  ASSERT_TRUE(obk_detect_format(x, obk_object));
  // The member is a file of its own, so its data starts at 0 rather than at an offset inside the
  // archive.
  EXPECT_EQ(x->origin, 0);
  EXPECT_TRUE(obk_close(h));
}

// Names that are absolute, or that carry a drive letter, are not joined to
// the archive's directory.
TEST_F(ArchiveTest, ThinArchiveAbsoluteAndDriveNames) {
  const std::string abs = dir.write("elsewhere/z.o", bytes("OBJ!abs"));
  dir.write("lib/c:/x.o", bytes("OBJ!joined"));  // found only if the name were joined
  ArBuilder ar;
  ar.thin().add(abs, bytes("OBJ!abs")).add("c:/x.o", bytes("OBJ!joined"));
  obk_handle* h = open_archive("lib/t.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* z = obk_archive_next_member(h, nullptr);
  ASSERT_NE(z, nullptr);
  // The absolute name is used exactly as it was stored, without the lib directory in front.
  EXPECT_EQ(std::string(z->filename), abs);
  obk_set_error(OBK_ERR_NONE);
  // The drive name is also opened as written. The file under lib is not tried, so the step fails
  // although that file exists.
  EXPECT_EQ(obk_archive_next_member(h, z), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_ARCHIVE);
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, ThinArchiveMissingMember) {
  ArBuilder ar;
  ar.thin().add("absent.o", bytes("zz"));
  obk_handle* h = open_archive("t.a", ar.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  // A member file that cannot be opened counts as a damaged archive, which keeps it apart from the
  // normal end of a walk.
  EXPECT_EQ(obk_archive_next_member(h, nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_ARCHIVE);
  EXPECT_TRUE(obk_close(h));
}

// A thin archive whose long-name entries are "name" and whose headers
// name "/index:origin".
byte_vector thin_with_origins(const std::vector<std::pair<std::string, int64_t>>& refs) {
  std::string names;
  std::vector<std::string> headers;
  for (const auto& r : refs) {
    // The index is the table's length before this name is added. For two references to inner.a,
    // each taking nine bytes in the table, the headers become "/0:8" and "/9:74".
    headers.push_back("/" + std::to_string(names.size()) + ":" + std::to_string(r.second));
    names += r.first + "/\n";
  }
  Bytes out;
  out.raw("!<thin>\n");
  fixture::ar_header(out, "//", names.size());
  out.raw(names).align(2, '\n');
  // Headers follow one another with no contents between them, as thin archives have none. The size
  // of 4 is the same for all and need not match the real member.
  for (const std::string& hname : headers) fixture::ar_header(out, hname, 4);
  return out.data();
}

TEST_F(ArchiveTest, ThinArchiveWithMembersOfANestedArchive) {
  ArBuilder inner;
  inner.add("p.o", bytes("OBJ!p")).add("q.o", bytes("qq"));
  byte_vector inner_data = inner.build();
  dir.write("inner.a", inner_data);
  // Members of the ordinary archive start at 8 and 8 + 60 + 6.
  obk_handle* h = open_archive("outer.a", thin_with_origins({{"inner.a", 8}, {"inner.a", 74}}));
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  // The contents are 5 and 2 bytes long although both outer headers say 4, so the sizes come from
  // the headers inside inner.a.
  EXPECT_EQ(walk(h), (std::vector<std::string>{"p.o=OBJ!p", "q.o=qq"}));
  obk_handle* p = obk_archive_next_member(h, nullptr);
  ASSERT_NE(p, nullptr);
  test_common::LibraryMessages reports;
  _obk_error_report("%pB", p);
  // The report names the archive that really holds the member, not the thin one through which it
  // was reached.
  EXPECT_EQ(reports.all(), dir.path("inner.a") + "(p.o)\n");
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, ThinArchivesThatNameThemselvesOrEachOther) {
  // Self: code 10.
  obk_handle* h = open_archive("self.a", thin_with_origins({{"self.a", 8}}));
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(obk_archive_next_member(h, nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_ARCHIVE);
  EXPECT_TRUE(obk_close(h));
  // Two thin archives naming each other: the nesting stops at the limit.
  // The member headers sit behind an 8-byte magic, a 60-byte header and a
  // 6-byte name table ("a.a/\n\n" or "b.a/\n\n").
  dir.write("a.a", thin_with_origins({{"b.a", 74}}));
  dir.write("b.a", thin_with_origins({{"a.a", 74}}));
  // The member of a.a is looked up at offset 74 of b.a, which in turn refers to offset 74 of a.a,
  // and so on. The lookup has to give up by itself, and does so with the code for a damaged
  // archive.
  h = obk_open_read(dir.path("a.a").c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(obk_archive_next_member(h, nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_ARCHIVE);
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, ThinArchiveListingItselfEndsAtTheDepthLimit) {
  // The member's size in the header is the archive's own size.
  const size_t length = ArBuilder().thin().add("loop.a", bytes("xx")).build().size();
  ArBuilder ar;
  ar.thin().add("loop.a", byte_vector(length, 'x'));
  obk_handle* h = open_archive("loop.a", ar.build());
  // Walk into every member that is an archive, as a tool might.
  int depth = 0;
  // Each step opens loop.a once more as a member of itself, so the chain grows until the library
  // refuses. The cap of 100 only keeps the test from running on if it never does.
  for (obk_handle* a = h; a != nullptr && depth < 100; ++depth) {
    ASSERT_TRUE(obk_detect_format(a, obk_archive));
    a = obk_archive_next_member(a, nullptr);
    if (a == nullptr) EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_ARCHIVE);
  }
  // The count includes h, the outermost archive, and the last one, whose member was refused.
  EXPECT_EQ(depth, OBK_THIN_NESTING_LIMIT);
  // Only the outermost handle is closed here; the nested ones are members and go with their
  // archives.
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, ArchiveInsideAnArchive) {
  ArBuilder inner;
  inner.add("deep.o", bytes("OBJ!deep")).add("deep2.o", bytes("d2"));
  ArBuilder outer;
  // The one-byte member in front moves inner.a away from the start of the file, so offsets inside
  // it must be added to its own position.
  outer.add("first.o", bytes("f")).add("inner.a", inner.build());
  obk_handle* h = open_archive("outer.a", outer.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* first = obk_archive_next_member(h, nullptr);
  obk_handle* nested = obk_archive_next_member(h, first);
  ASSERT_NE(nested, nullptr);
  // A member has to be recognised as an archive in its own right before its members can be walked.
  ASSERT_TRUE(obk_detect_format(nested, obk_archive));
  EXPECT_EQ(walk(nested), (std::vector<std::string>{"deep.o=OBJ!deep", "deep2.o=d2"}));
  obk_handle* deep = obk_archive_next_member(nested, nullptr);
  ASSERT_TRUE(obk_detect_format(deep, obk_object));
  test_common::LibraryMessages reports;
  _obk_error_report("%pB", deep);
  // Only the nearest archive is shown, under the name stored in the outer one, so neither outer.a
  // nor a directory appears.
  EXPECT_EQ(reports.all(), "inner.a(deep.o)\n");
  EXPECT_TRUE(obk_close(h));
}

TEST_F(ArchiveTest, NestedMemberCannotReadPastItsArchive) {
  // The inner archive's only member claims 40 bytes; the inner archive
  // itself, as a member, holds fewer.
  Bytes inner;
  inner.raw("!<arch>\n");
  fixture::ar_header(inner, "big.o/", 40);
  inner.raw("OBJ!abcd");
  ArBuilder outer;
  outer.add("inner.a", inner.data()).add("after.o", bytes("SECRETSECRET"));
  obk_handle* h = open_archive("outer.a", outer.build());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* nested = obk_archive_next_member(h, nullptr);
  ASSERT_TRUE(obk_detect_format(nested, obk_archive));
  obk_handle* big = obk_archive_next_member(nested, nullptr);
  // The false size does not stop the member from being opened; it is the read that is cut short.
  ASSERT_NE(big, nullptr);
  char buf[40];
  ASSERT_EQ(obk_seek(big, 0, SEEK_SET), 0);
  // The inner archive is 8 + 60 + 8 = 76 bytes long and the member's data starts at 68, which
  // leaves 8. The other 32 bytes asked for would come from the header of after.o.
  EXPECT_EQ(obk_read(buf, 40, big), 8);
  EXPECT_TRUE(obk_close(h));
}

// Every prefix of an archive, and every single-byte change of its headers
// and maps, is read without a crash and with every walk ending.
TEST_F(ArchiveTest, CutAndDamagedArchivesEndCleanly) {
  ArBuilder ar;
  ar.add("a.o", bytes("OBJ!aaa")).add("a-long-member-name.o", bytes("OBJ!bbbb")).symbol("s1", 0).symbol("s2", 1);
  const byte_vector whole = ar.build();
  ArBuilder bsd;
  bsd.bsd_names().add("short.o", bytes("x")).add("a long bsd member name.o", bytes("yy"));
  const byte_vector whole_bsd = bsd.build();
  // Guards against an empty success: if nearly all variants were refused at detection, the loops
  // below would hardly be tried.
  int walked = 0;  // variants that still gave members
  // A variant may be refused or accepted. What counts is that the calls return, that the walk ends
  // and that the handle closes.
  auto exercise = [&](const byte_vector& data) {
    obk_handle* h = obk_open_memory("cut.a", nullptr, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_NE(h, nullptr);
    if (obk_detect_format(h, obk_archive)) {
      int members = 0;
      for (obk_handle* m = obk_archive_next_member(h, nullptr); m != nullptr && members < 50;
           m = obk_archive_next_member(h, m), ++members) {
        // The result does not matter here; the call is made so that recognition also runs on
        // damaged members.
        obk_detect_format(m, obk_object);
        char buf[16];
        obk_seek(m, 0, SEEK_SET);
        obk_read(buf, sizeof buf, m);
      }
      // The sound archives have two members each, so reaching 50 would mean that a damaged size or
      // name sent the walk round in circles.
      EXPECT_LT(members, 50);
      if (members > 0) ++walked;
      obk_armap_entry* e = nullptr;
      for (uint32_t i = obk_next_map_entry(h, ~0u, &e); i != ~0u; i = obk_next_map_entry(h, i, &e))
        obk_member_by_index(h, i);
    }
    EXPECT_TRUE(obk_close(h));
  };
  for (const byte_vector* w : {&whole, &whole_bsd}) {
    // Lengths run from the empty file up to and including the whole archive.
    for (size_t n = 0; n <= w->size(); ++n) exercise(byte_vector(w->begin(), w->begin() + n));
    // Starts behind the eight magic bytes, since damage there would only be refused at once.
    for (size_t i = 8; i < w->size(); ++i) {
      // These bytes hit the text fields in different ways: a zero ends a string, '9' makes numbers
      // larger, '/' ends a name or turns it into a reference, and 0xff is not ASCII.
      for (uint8_t v : {uint8_t{0}, uint8_t{'9'}, uint8_t{'/'}, uint8_t{0xff}}) {
        byte_vector d = *w;
        d[i] = v;
        exercise(d);
      }
    }
  }
  EXPECT_GT(walked, 500);
}

// Archives made with llvm-ar from two i386 objects (tests/fixtures/obk/make.sh).
TEST_F(ArchiveTest, LlvmArArchives) {
  const std::string fixtures = std::string(VT_FIXTURES) + "/obk/";
  // The expected sizes are taken from the object files themselves, so they stay right if the
  // fixtures are rebuilt.
  const size_t one = fixture::read_file(fixtures + "one.o").size();
  const size_t two = fixture::read_file(fixtures + "a-member-with-a-long-name.o").size();
  struct Case {
    const char* file;
    bool thin;
  };
  for (const Case& c : {Case{"gnu.a", false}, Case{"bsd.a", false}, Case{"thin.a", true}}) {
    // Opened in place rather than copied to the scratch directory, because the thin archive needs
    // its member files beside it.
    obk_handle* h = obk_open_read((fixtures + c.file).c_str(), nullptr);
    ASSERT_NE(h, nullptr) << c.file;
    ASSERT_TRUE(obk_detect_format(h, obk_archive)) << c.file;
    EXPECT_TRUE(h->has_armap) << c.file;
    EXPECT_EQ(h->is_thin_archive != 0, c.thin) << c.file;
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    for (obk_handle* m = obk_archive_next_member(h, nullptr); m != nullptr;
         m = obk_archive_next_member(h, m)) {
      // Thin members carry a joined path and the others a bare name. Comparing base names lets one
      // expected list serve all three archives.
      names.push_back(file_base_name(m->filename));
      sizes.push_back(obk_file_size(m));
      char magic[4];
      ASSERT_EQ(obk_seek(m, 0, SEEK_SET), 0);
      ASSERT_EQ(obk_read(magic, 4, m), 4);
      // Finding the ELF magic at offset 0 shows that the member's start is right in each layout,
      // including the BSD one with names in front of the data.
      EXPECT_EQ(std::memcmp(magic, "\x7f" "ELF", 4), 0) << c.file;
    }
    // The reads inside the loop must not hide how the walk ended, so the code is checked before
    // the handle is used again.
    EXPECT_EQ(obk_current_error(), OBK_ERR_NO_MORE_MEMBERS) << c.file;
    EXPECT_EQ(names, (std::vector<std::string>{"one.o", "a-member-with-a-long-name.o"})) << c.file;
    EXPECT_EQ(sizes, (std::vector<int64_t>{static_cast<int64_t>(one), static_cast<int64_t>(two)}))
        << c.file;
    std::vector<std::string> map;
    obk_armap_entry* e = nullptr;
    for (uint32_t i = obk_next_map_entry(h, ~0u, &e); i != ~0u; i = obk_next_map_entry(h, i, &e))
      map.push_back(std::string(e->name) + ":" + file_base_name(obk_member_by_index(h, i)->filename));
    EXPECT_EQ(map, (std::vector<std::string>{"one:one.o", "long_name_fn:a-member-with-a-long-name.o",
                                             "second_fn:a-member-with-a-long-name.o"}))
        << c.file;
    EXPECT_TRUE(obk_close(h));
  }
}

}  // namespace

namespace {

// The stat call parses the text fields of the member's header and returns 0, or -1 when a field
// cannot be read.
TEST_F(ArchiveTest, MemberStatReadsTheHeaderFields) {
  Bytes out;
  out.raw("!<arch>\n");
  // The mode is octal text, so "100640" has to come back as 0100640.
  fixture::ar_header(out, "a.o/", 3, "100640");
  out.raw("abc").align(2, '\n');
  // Same header but with the owner field blank: no digit there.
  size_t second = out.size();
  fixture::ar_header(out, "b.o/", 2, "644");
  out.raw("bb");
  std::memset(out.data().data() + second + 28, ' ', 6);
  obk_handle* h = open_archive("lib.a", out.data());
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  obk_handle* a = obk_archive_next_member(h, nullptr);
  ASSERT_NE(a, nullptr);
  struct stat st;
  ASSERT_EQ(obk_member_stat(a, &st), 0);
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_uid, 0u);
  obk_handle* b = obk_archive_next_member(h, a);
  // The blank owner does not stop the walk. The member opens normally and only the stat call
  // fails.
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(obk_member_stat(b, &st), -1);
  // A handle that is no member has no header to read.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_member_stat(h, &st), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_TRUE(obk_close(h));
}

}  // namespace
