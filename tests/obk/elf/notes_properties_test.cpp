// Notes of objects (build id, program properties, SystemTap probes), the
// x86 property hook, and object attributes read into their store.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../symbols/sym_test_util.h"
#include "obk/i386/elf32_i386.h"

namespace {

// The top byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would
// reach the sign bit of an int. The bytes 44 33 22 11 give 0x11223344.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

using Props = std::vector<std::pair<uint32_t, uint32_t>>;  // type, value

// Keeps the order of the handle's list, so comparing the result checks the sorting and the number
// of nodes as well as the values. A handle without properties gives an empty vector.
Props properties_of(obk_handle* h) {
  Props p;
  for (elf_property_list* l = elf_tdata(h)->properties; l != nullptr; l = l->next)
    p.emplace_back(l->property.pr_type, l->property.value);
  return p;
}

// A note record (name "GNU" unless given) with the descriptor as 32-bit words.
fixture::Bytes& note(fixture::Bytes& b, uint32_t type, const std::vector<uint32_t>& words,
                     std::string_view name = std::string_view("GNU\0", 4)) {
  // The name's size counts its NUL but not the padding behind it, which is why callers pass views
  // with an explicit length. The descriptor {2, 0} becomes the words 4, 8, type, "GNU\0", 2, 0.
  // Whole words keep the end aligned, so another note can follow at once.
  b.u32(uint32_t(name.size())).u32(uint32_t(words.size() * 4)).u32(type).raw(name).align(4);
  for (uint32_t w : words) b.u32(w);
  return b;
}

// An object with the notes in a section of their own, opened and
// recognised (null when it is not) while the library's messages are
// collected.
struct NoteObject {
  // Must stay ahead of the file: members are initialised in the order of their declaration, and
  // messages come up while the file is being recognised.
  test_common::LibraryMessages messages;
  test_common::Opened file;
  // Borrowed from the member above, which therefore has to be declared first.
  obk_handle* const h;
  NoteObject(const fixture::byte_vector& notes, uint16_t machine = 3,
             const char* target = "elf32-i386", const char* section = ".note.gnu.property",
             uint32_t type = 7)
      : file("p.o", object(notes, machine, section, type), target, obk_object), h(file.h) {}

 private:
  static fixture::byte_vector object(const fixture::byte_vector& notes, uint16_t machine,
                                     const char* section, uint32_t type) {
    fixture::Elf32Builder b;
    b.machine = machine;
    b.add_section({.name = ".text", .flags = fixture::SHF_ALLOC, .data = {0xc3}});
    b.add_section({.name = section, .type = type, .flags = fixture::SHF_ALLOC, .data = notes,
                   .align = 4});
    return b.build();
  }
};

TEST(ProgramProperties, TheCompilerMarksCodeForBranchTrackingAndShadowStacks) {
  obk_handle* h = obk_open_read((std::string(VT_FIXTURES) + "/debug/cet.o").c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  // The value 3 has both feature bits set: bit 0 for indirect branch tracking, bit 1 for shadow
  // stacks.
  EXPECT_EQ(properties_of(h), (Props{{0xc0000002, 3}}));
  EXPECT_EQ(elf_tdata(h)->properties->property.pr_kind, PROPERTY_NUMBER);
  obk_close(h);
}

TEST(ProgramProperties, ParsingTable) {
  struct Case {
    const char* what;
    // Each descriptor is a run of properties: type, data size in bytes, data. In {2, 0,
    // 0xdeadbeef} the first property takes 8 of the 12 bytes, and the 4 left cannot hold another
    // type and size, so the whole size 0xc is reported.
    std::vector<std::vector<uint32_t>> notes;  // descriptors of type-5 notes
    // A corrupt property also costs the good ones before it: the stack size 0x1000 ahead of the
    // 8-byte x86 property is gone from the result. An unsupported type is only stepped over by its
    // data size, so the stack size 0x40 behind three of them is still found.
    Props expected;
    std::string messages;
  } cases[] = {
      {"two stack sizes: one node with the second", {{1, 4, 0x1000, 1, 4, 0x2000}},
       {{1, 0x2000}}, ""},
      {"no copy on protected", {{2, 0}}, {{2, 0}}, ""},
      {"sorted by type", {{0xc0000002, 4, 1, 1, 4, 0x10}}, {{1, 0x10}, {0xc0000002, 1}}, ""},
      {"x86 words accumulate across notes", {{0xc0000002, 4, 1}, {0xc0000002, 4, 2}},
       {{0xc0000002, 3}}, ""},
      {"one property and a short tail", {{2, 0, 0xdeadbeef}}, {},
       "warning: p.o: corrupt GNU_PROPERTY_TYPE (5) size: 0xc\n"},
      {"data past the note", {{1, 0x100, 0}}, {},
       "warning: p.o: corrupt GNU_PROPERTY_TYPE (5) type (0x1) datasz: 0x100\n"},
      {"stack size of 8 bytes in ELF32", {{1, 8, 0, 0}}, {},
       "warning: p.o: corrupt stack size: 0x8\n"},
      {"no copy on protected with data", {{2, 4, 0}}, {},
       "warning: p.o: corrupt no copy on protected size: 0x4\n"},
      {"x86 property of 8 bytes", {{1, 4, 0x1000, 0xc0000002, 8, 3, 0}}, {},
       "error: p.o: <corrupt x86 property (0xc0000002) size: 0x8>\n"},
      {"unknown generic, processor and user types are passed over",
       {{3, 0, 0xc0020000, 4, 9, 0xe0000000, 0, 1, 4, 0x40}},
       {{1, 0x40}},
       "warning: p.o: unsupported GNU_PROPERTY_TYPE (5) type: 0x3\n"
       "warning: p.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0020000\n"
       "warning: p.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xe0000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::Bytes b;
    // All notes of a case go into one section, back to back, which is how the x86 words 1 and 2
    // come to be merged into 3.
    for (const auto& d : c.notes) note(b, 5, d);
    NoteObject o(b.data());
    ASSERT_NE(o.h, nullptr);  // faults in notes never stop the file being read
    EXPECT_EQ(properties_of(o.h), c.expected);
    EXPECT_EQ(o.messages.all(), c.messages);
  }
}

TEST(ProgramProperties, NoCopyOnProtectedMarksTheFileAndGenericVectorsSkipProcessorTypes) {
  fixture::Bytes b;
  // This property has no data; its presence alone sets the flag.
  note(b, 5, {2, 0});
  NoteObject marked(b.data());
  ASSERT_NE(marked.h, nullptr);
  EXPECT_TRUE(elf_tdata(marked.h)->has_no_copy_on_protected);

  fixture::Bytes x86;
  // The 8-byte x86 property that elf32-i386 reports as corrupt in the table above. Machine 0 keeps
  // the i386 vector from claiming the file.
  note(x86, 5, {0xc0000002, 8, 3, 0});
  NoteObject generic(x86.data(), /*machine=*/0, "elf32-little");
  ASSERT_NE(generic.h, nullptr);
  EXPECT_EQ(properties_of(generic.h), Props{});
  EXPECT_EQ(generic.messages.all(), "");  // not this vector's to judge
}

TEST(ProgramProperties, GettingAPropertyGrowsItsDataSize) {
  NoteObject o(fixture::byte_vector{});
  ASSERT_NE(o.h, nullptr);
  // The first request creates the node and later ones find it by type. The size only grows: asking
  // for 4, 8 and 4 again leaves 8.
  elf_property* p = _obk_elf_get_property(o.h, 0xc0000001, 4);
  EXPECT_EQ(_obk_elf_get_property(o.h, 0xc0000001, 8), p);
  EXPECT_EQ(p->pr_datasz, 8u);
  EXPECT_EQ(_obk_elf_get_property(o.h, 0xc0000001, 4)->pr_datasz, 8u);
  // With a null data pointer, the hook has to turn this type down without reading the data.
  EXPECT_EQ(_obk_x86_elf_read_gnu_property(o.h, 0xc0018000, nullptr, 4), int(PROPERTY_IGNORED));
}

TEST(ObjectNotes, BuildIdsAndProbeNotes) {
  fixture::Bytes b;
  // All three notes have type 3, so only the name tells a probe from a build id.
  note(b, 3, {0x11223344}, std::string_view("stapsdt\0", 8));
  note(b, 3, {0x55667788, 0x99aabbcc}, std::string_view("stapsdt\0", 8));
  note(b, 3, {0xefcdab01});  // build id
  NoteObject o(b.data(), 3, "elf32-i386", ".note.stapsdt");
  ASSERT_NE(o.h, nullptr);
  elf_sdt_note* first = elf_tdata(o.h)->sdt_note_head;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size, 8u);  // the newest first
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->size, 4u);
  EXPECT_EQ(le32(first->next->data), 0x11223344u);
  auto* id = static_cast<elf_build_id*>(o.h->build_id);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->size, 4u);
  // The descriptor word 0xefcdab01 is stored little-endian, so the id begins with its lowest byte.
  EXPECT_EQ(id->data[0], 0x01);

  // An empty build id stops the walk: the notes behind it are not read.
  fixture::Bytes e;
  note(e, 3, {});
  note(e, 3, {0x11223344}, std::string_view("stapsdt\0", 8));
  NoteObject stopped(e.data(), 3, "elf32-i386", ".note.gnu.build-id");
  ASSERT_NE(stopped.h, nullptr);
  EXPECT_EQ(stopped.h->build_id, nullptr);
  EXPECT_EQ(elf_tdata(stopped.h)->sdt_note_head, nullptr);
}

// ---------------------------------------------------------------------------
// Object attributes

// A subsection: length, vendor name, then the given bytes.
void subsection(fixture::Bytes& b, std::string_view vendor, const fixture::byte_vector& body) {
  // The length covers its own 4 bytes and the vendor's NUL. For "gnu" with a body of 7 bytes it is
  // 4 + 3 + 1 + 7 = 15.
  b.u32(uint32_t(4 + vendor.size() + 1 + body.size())).raw(vendor).u8(0).raw(body);
}

// A Tag_File sub-subsection with the given attribute bytes (length as
// given, or the true one).
fixture::byte_vector file_attributes(const fixture::byte_vector& attrs, uint32_t length = 0) {
  fixture::Bytes b;
  // The length counts the tag byte and itself, 5 bytes in all, besides the attributes: {4, 1}
  // gives 7. A length argument of 0 selects this computed value, so a stored length of 0 cannot be
  // asked for.
  b.u8(1).u32(length != 0 ? length : uint32_t(5 + attrs.size())).raw(attrs);
  return b.data();
}

struct Attributes : NoteObject {
  explicit Attributes(const fixture::byte_vector& section)
      : NoteObject(section, 3, "elf32-i386", ".gnu.attributes", SHT_GNU_ATTRIBUTES) {}
  // Low tags have an entry even when nothing set them, with type 0. A high tag that was not read,
  // such as 102, gives null.
  obj_attribute* get(int vendor, unsigned tag) {
    return _obk_elf_find_obj_attribute(h, vendor, tag);
  }
};

TEST(ObjectAttributes, TheGnuVendorsAttributesAreStored) {
  fixture::Bytes b;
  b.u8('A');
  // tag 4 = 1 (integer), tag 5 = "abc" (string), tag 32 = 1, "gnu" (both),
  // tag 100 = 7 and again 8 (list), tag 101 = "x".
  subsection(b, "gnu", file_attributes({4, 1, 5, 'a', 'b', 'c', 0, 32, 1, 'g', 'n', 'u', 0, 100,
                                        7, 100, 8, 101, 'x', 0}));
  // Reuses tag 4 with another value, so a reader that ignored the vendor name would overwrite the
  // 1 checked below.
  subsection(b, "xyz", file_attributes({4, 9}));  // another vendor: skipped
  Attributes a(b.data());
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(a.get(OBJ_ATTR_GNU, 4)->i, 1u);
  EXPECT_EQ(a.get(OBJ_ATTR_GNU, 4)->type, ATTR_TYPE_FLAG_INT_VAL);
  EXPECT_STREQ(a.get(OBJ_ATTR_GNU, 5)->s, "abc");
  EXPECT_EQ(a.get(OBJ_ATTR_GNU, 32)->i, 1u);
  EXPECT_STREQ(a.get(OBJ_ATTR_GNU, 32)->s, "gnu");
  obj_attribute_list* list = elf_tdata(a.h)->other_obj_attributes[OBJ_ATTR_GNU];
  std::vector<std::pair<unsigned, unsigned>> tags;
  // Only tags 100 and 101 turn up here; 4, 5 and 32 are kept outside the list. A repeated tag adds
  // a second node instead of replacing the first, and tag 101 shows 0 because it has only a
  // string.
  for (; list != nullptr; list = list->next) tags.emplace_back(list->tag, list->attr.i);
  EXPECT_EQ(tags, (std::vector<std::pair<unsigned, unsigned>>{{100, 7}, {100, 8}, {101, 0}}));
  EXPECT_STREQ(a.get(OBJ_ATTR_GNU, 101)->s, "x");
  EXPECT_EQ(a.get(OBJ_ATTR_GNU, 102), nullptr);
  EXPECT_EQ(a.get(OBJ_ATTR_PROC, 4)->type, 0);  // no processor vendor on i386
  EXPECT_EQ(a.messages.all(), "");
}

TEST(ObjectAttributes, LengthsAreClampedAndTooSmallOnesEndTheWalk) {
  // A Tag_File length far past its subsection stops at the subsection's
  // end: the next subsection is read as one of its own.
  fixture::Bytes b;
  b.u8('A');
  // Only the inner length is wrong. The subsection's own length is still 15 and sets the limit.
  subsection(b, "gnu", file_attributes({4, 1}, 0x7fffffff));
  subsection(b, "gnu", file_attributes({6, 9}));
  // A length below the 4 bytes of the length field itself cannot move the walk forward. What was
  // read before it is kept.
  b.u32(3);  // too small
  b.fill(4);
  Attributes a(b.data());
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(a.get(OBJ_ATTR_GNU, 4)->i, 1u);
  EXPECT_EQ(a.get(OBJ_ATTR_GNU, 6)->i, 9u);
  EXPECT_EQ(a.messages.all(), "p.o: error: attribute section length too small: 3\n");
}

TEST(ObjectAttributes, TypesAndDefaults) {
  NoteObject o(fixture::byte_vector{});
  ASSERT_NE(o.h, nullptr);
  // Tag 32 carries a number and a string, hence both flags. Of the other two, the odd tag is a
  // string and the even one a number.
  EXPECT_EQ(_obk_elf_obj_attrs_arg_type(o.h, OBJ_ATTR_GNU, 32), 3);
  EXPECT_EQ(_obk_elf_obj_attrs_arg_type(o.h, OBJ_ATTR_GNU, 7), ATTR_TYPE_FLAG_STR_VAL);
  EXPECT_EQ(_obk_elf_obj_attrs_arg_type(o.h, OBJ_ATTR_GNU, 8), ATTR_TYPE_FLAG_INT_VAL);
  char empty[] = "", text[] = "t";
  struct Case {
    obj_attribute a;
    // A zero number or an empty string is the default. NO_DEFAULT makes even a zero count as set,
    // while NEVER_WRITE makes even a 5 count as default.
    bool is_default;
  } cases[] = {
      {{ATTR_TYPE_FLAG_INT_VAL, 0, nullptr}, true},
      {{ATTR_TYPE_FLAG_INT_VAL, 2, nullptr}, false},
      {{ATTR_TYPE_FLAG_STR_VAL, 0, empty}, true},
      {{ATTR_TYPE_FLAG_STR_VAL, 0, text}, false},
      {{ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_NO_DEFAULT, 0, nullptr}, false},
      {{ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_NEVER_WRITE, 5, nullptr}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(_obk_elf_obj_attr_is_default(&c.a), c.is_default);
  _obk_elf_add_obj_attr_int_string(o.h, OBJ_ATTR_GNU, 32, 2, "vendor");
  EXPECT_STREQ(_obk_elf_find_obj_attribute(o.h, OBJ_ATTR_GNU, 32)->s, "vendor");
}

}  // namespace
