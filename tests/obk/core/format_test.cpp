// Format recognition with fake vectors: the default short-cut, priorities,
// ambiguity with its candidate list, named targets, partial archive
// matches, and the roll-back of refused probes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"
#include "test_support.h"

namespace {

using obk_test::FakeVector;
using obk_test::InstalledList;
using test_common::Scratch;

obk_handle* open_text(const Scratch& dir, const std::string& text, const char* target = nullptr) {
  static int n = 0;
  return obk_open_read(dir.write("in" + std::to_string(n++), text).c_str(), target);
}

TEST(ObkFormat, DefaultTargetSettlesAtOnce) {
  Scratch dir;
  FakeVector first("first", 1, "ELFX"), second("second", 2, "ELFX");
  InstalledList list({first.get(), second.get()});
  obk_handle* h = open_text(dir, "ELFXbody");
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_EQ(h->target, first.get());
  EXPECT_EQ(h->format, obk_object);
  ASSERT_NE(obk_section_by_name(h, "probe"), nullptr);
  EXPECT_EQ(obk_section_by_name(h, "probe")->size, 4u);
  EXPECT_EQ(h->section_count, 1u);
  // Asking again: an object is an object, and not an archive.
  EXPECT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_FALSE(obk_detect_format(h, obk_archive));
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, BestPriorityWinsWhenTheDefaultRefuses) {
  Scratch dir;
  FakeVector other("other", 0, "NONE"), i386("i386", 1, "ELFX"), little("little", 2, "ELFX");
  InstalledList list({other.get(), little.get(), i386.get()});
  obk_handle* h = open_text(dir, "ELFXbody");
  char** matching = nullptr;
  ASSERT_TRUE(obk_detect_format_with_candidates(h, obk_object, &matching));
  EXPECT_EQ(matching, nullptr);
  EXPECT_EQ(h->target, i386.get());
  EXPECT_EQ(h->section_count, 1u);
  EXPECT_NE(h->format_data, nullptr);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, AmbiguityListsTheCandidates) {
  Scratch dir;
  FakeVector other("other", 0, "NONE"), a("cand-a", 2, "ELFX"), b("cand-b", 2, "ELFX");
  InstalledList list({other.get(), a.get(), b.get()});
  obk_handle* h = open_text(dir, "ELFXbody");
  uint32_t ids = obk_internal::section_id_counter();
  char** matching = nullptr;
  EXPECT_FALSE(obk_detect_format_with_candidates(h, obk_object, &matching));
  EXPECT_EQ(obk_current_error(), OBK_ERR_AMBIGUOUS);
  ASSERT_NE(matching, nullptr);
  EXPECT_STREQ(matching[0], "cand-a");
  EXPECT_STREQ(matching[1], "cand-b");
  EXPECT_EQ(matching[2], nullptr);
  std::free(matching);
  // Nothing of the probes stays.
  EXPECT_EQ(h->format, obk_unknown);
  EXPECT_EQ(h->target, other.get());
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(h->format_data, nullptr);
  EXPECT_EQ(obk_internal::section_id_counter(), ids);
  // Without a candidate list the code is the same.
  EXPECT_FALSE(obk_detect_format(h, obk_object));
  EXPECT_EQ(obk_current_error(), OBK_ERR_AMBIGUOUS);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, NothingMatches) {
  Scratch dir;
  FakeVector a("a", 0, "AAAA"), binary("binary", 255, "TEXT");
  InstalledList list({a.get(), binary.get()});
  obk_handle* h = open_text(dir, "TEXT: plain text");
  EXPECT_FALSE(obk_detect_format(h, obk_object));
  EXPECT_EQ(obk_current_error(), OBK_ERR_UNRECOGNIZED);  // "binary" is never probed
  EXPECT_TRUE(obk_close(h));
  // An empty file is refused by every probe, with code 12 in the end.
  obk_handle* e = open_text(dir, "");
  EXPECT_FALSE(obk_detect_format(e, obk_object));
  EXPECT_EQ(obk_current_error(), OBK_ERR_UNRECOGNIZED);
  EXPECT_TRUE(obk_close(e));
}

TEST(ObkFormat, NamedTargetIsTriedFirstThenTheList) {
  Scratch dir;
  FakeVector a("a", 0, "AAAA"), b("b", 0, "BBBB"), binary("binary", 255, "BBBB");
  InstalledList list({a.get(), b.get(), binary.get()});
  obk_handle* h = open_text(dir, "BBBBxx", "b");
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_EQ(h->target, b.get());
  EXPECT_TRUE(obk_close(h));
  // A named target that refuses does not stop recognition.
  h = open_text(dir, "AAAAxx", "b");
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_EQ(h->target, a.get());
  EXPECT_EQ(h->section_count, 1u);
  EXPECT_TRUE(obk_close(h));
  // "binary" is used when named.
  h = open_text(dir, "BBBBxx", "binary");
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_EQ(h->target, binary.get());
  EXPECT_TRUE(obk_close(h));
  // An archive asked of a named "binary" that refuses: code 12 at once.
  h = open_text(dir, "BBBBxx", "binary");
  EXPECT_FALSE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(obk_current_error(), OBK_ERR_UNRECOGNIZED);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, RefusedProbesLeaveNothingBehind) {
  Scratch dir;
  FakeVector a("a", 0, "AAAA"), b("b", 0, "BBBB"), c("c", 0, "CCCC");
  InstalledList list({a.get(), b.get(), c.get()});
  obk_handle* h = open_text(dir, "CCCCxx");
  void* before = obk_pool_alloc(h, 8);
  obk_pool_release(h, before);
  uint32_t ids = obk_internal::section_id_counter();
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_EQ(h->target, c.get());
  // Two refused probes each made a section and pool objects; only the
  // accepted probe's section is there and only one id was used.
  EXPECT_EQ(h->section_count, 1u);
  EXPECT_EQ(h->sections->id, ids);
  EXPECT_EQ(obk_internal::section_id_counter(), ids + 1);
  EXPECT_EQ(h->sections->next, nullptr);
  EXPECT_TRUE(obk_close(h));

  // A file that nothing accepts gives the pool back as it was.
  h = open_text(dir, "ZZZZxx");
  void* mark = obk_pool_alloc(h, 8);
  obk_pool_release(h, mark);
  EXPECT_FALSE(obk_detect_format(h, obk_object));
  EXPECT_EQ(obk_pool_alloc(h, 8), mark);
  EXPECT_EQ(obk_internal::section_id_counter(), ids + 1);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, UnexpectedErrorEndsRecognition) {
  Scratch dir;
  FakeVector a("a", 0, "AAAA"), b("b", 0, "BBBB");
  a.vec.check_format[obk_object] = [](obk_handle*) -> const obk_target* {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return nullptr;
  };
  InstalledList list({a.get(), b.get()});
  obk_handle* h = open_text(dir, "BBBB");
  EXPECT_FALSE(obk_detect_format(h, obk_object));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_EQ(h->format, obk_unknown);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, OnlyReadableHandlesAreRecognised) {
  obk_handle* h = obk_create("new", nullptr);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_detect_format(h, obk_object));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  obk_close_no_write(h);
}

TEST(ObkFormat, ArchiveWithoutIndexIsAPartialMatch) {
  Scratch dir;
  FakeVector objects("objects", 0, "OOOO"), arch("arch", 1, "AAAA", true);
  InstalledList list({objects.get(), arch.get()});
  fixture::ArBuilder ar;
  ar.add("m.o", {'A', 'A', 'A', 'A'});
  obk_handle* h = obk_open_read(dir.write("p.a", ar.build()).c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(h->target, arch.get());
  EXPECT_FALSE(h->has_armap);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, TwoPartialMatches) {
  Scratch dir;
  FakeVector objects("objects", 0, "OOOO"), a1("arch1", 1, "AAAA", true),
      a2("arch2", 1, "AAAA", true);
  InstalledList list({objects.get(), a1.get(), a2.get()});
  fixture::ArBuilder ar;
  ar.add("m.o", {'A', 'A', 'A', 'A'});
  obk_handle* h = obk_open_read(dir.write("p.a", ar.build()).c_str(), nullptr);
  // Without a candidate list the two stay ambiguous; with one, the first of
  // the best priority (every partial match is better than no match) wins.
  EXPECT_FALSE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(obk_current_error(), OBK_ERR_AMBIGUOUS);
  char** matching = nullptr;
  ASSERT_TRUE(obk_detect_format_with_candidates(h, obk_archive, &matching));
  EXPECT_EQ(matching, nullptr);
  EXPECT_EQ(h->target, a1.get());
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFormat, IndexedArchiveOfTheDefaultTarget) {
  Scratch dir;
  FakeVector arch("arch", 1, "AAAA", true), other("other", 1, "BBBB", true);
  InstalledList list({arch.get(), other.get()});
  fixture::ArBuilder good;
  good.add("m.o", {'A', 'A', 'A', 'A'}).symbol("sym", 0);
  obk_handle* h = obk_open_read(dir.write("g.a", good.build()).c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(h->target, arch.get());
  EXPECT_TRUE(h->has_armap);
  EXPECT_TRUE(obk_close(h));
  // Its first member belongs to another target: only a partial match for
  // the default target, a full one for the members' target.
  fixture::ArBuilder foreign;
  foreign.add("m.o", {'B', 'B', 'B', 'B'}).symbol("sym", 0);
  h = obk_open_read(dir.write("f.a", foreign.build()).c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_EQ(h->target, other.get());
  EXPECT_TRUE(obk_close(h));
}

// Asking whether a file that is no archive is one: each target that reads
// archives reads the file's first eight bytes (fewer in a shorter file) and
// refuses them, and a target that reads no archives only seeks to the
// start.  However the two kinds follow each other in the list, the handle
// ends as the last probe left it, with nothing of the probes behind.
TEST(ObkFormat, ArchiveProbesOfAFileThatIsNone) {
  struct Case {
    const char* what;
    const char* text;
    bool reader_last;  // else a target that reads no archives comes last
    int64_t position;
  };
  const Case cases[] = {
      {"object", "ELFXbody and more", true, 8},
      {"short file", "ELF", true, 3},
      {"object, reader of no archives last", "ELFXbody and more", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    FakeVector a1("a1", 1, "AAAA", true), none1("none1", 1, "NNNN"), a2("a2", 1, "AAAA", true),
        a3("a3", 1, "AAAA", true), obj("obj", 1, "ELFX"), a4("a4", 1, "AAAA", true),
        none2("none2", 1, "MMMM");
    InstalledList list({a1.get(), none1.get(), a2.get(), a3.get(), obj.get(),
                        c.reader_last ? a4.get() : none2.get()});
    obk_handle* h = open_text(dir, c.text);
    const obk_target* target = h->target;
    void* mark = obk_pool_alloc(h, 8);
    obk_pool_release(h, mark);
    const uint32_t ids = obk_internal::section_id_counter();
    EXPECT_FALSE(obk_detect_format(h, obk_archive));
    EXPECT_EQ(obk_current_error(), OBK_ERR_UNRECOGNIZED);
    EXPECT_EQ(h->format, obk_unknown);
    EXPECT_EQ(h->target, target);
    EXPECT_EQ(obk_tell(h), c.position);
    EXPECT_EQ(h->section_count, 0u);
    EXPECT_EQ(h->format_data, nullptr);
    EXPECT_EQ(obk_internal::section_id_counter(), ids);
    EXPECT_EQ(obk_pool_alloc(h, 8), mark);
    // The handle is as good as new: an object is still recognised.
    EXPECT_EQ(obk_detect_format(h, obk_object), std::string(c.text).size() >= 4);
    EXPECT_TRUE(obk_close(h));
  }
}

}  // namespace
