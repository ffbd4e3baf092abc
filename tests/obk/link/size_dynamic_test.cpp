// Dynamic sizing before the layout: the version definitions and needs, the
// .dynamic entries in their order with their values, undefined versions,
// .preinit_array in libraries, the stack flags, garbage-collected symbols,
// symbols a link script assigns, the stack size and the TLS sections.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dynamic_test_util.h"
#include "link_test_util.h"

using dyntest::DynLink;
using dyntest::Script;
using dyntest::Swap;
using elfout_test::AssertCount;
using test_common::LibraryMessages;
using Tags = std::vector<uint32_t>;

namespace {

// .dynamic tags.
constexpr uint32_t NEEDED = 1, HASH = 4, STRTAB = 5, SYMTAB = 6, STRSZ = 10, SYMENT = 11,
                   INIT = 12, FINI = 13, SONAME = 14, RPATH = 15, SYMBOLIC = 16, BIND_NOW = 24,
                   INIT_ARRAY = 25, INIT_ARRAYSZ = 27,
                   RUNPATH = 29, FLAGS = 30, PREINIT_ARRAY = 32, PREINIT_ARRAYSZ = 33,
                   GNU_HASH = 0x6ffffef5, DEPAUDIT = 0x6ffffefb, AUDIT = 0x6ffffefc,
                   VERSYM = 0x6ffffff0, FLAGS_1 = 0x6ffffffb, VERDEF = 0x6ffffffc,
                   VERDEFNUM = 0x6ffffffd, VERNEED = 0x6ffffffe, VERNEEDNUM = 0x6fffffff,
                   AUXILIARY = 0x7ffffffd, FILTER = 0x7fffffff;

// A shared object of the link with its DT_SONAME.
struct SharedObject {
  // Declared ahead of out because members are built in declaration order and the initialiser of
  // out reads path.path(). Destruction runs the other way, so out goes first and the scratch file
  // after it.
  test_common::ScratchFile path;
  dyntest::Output out;
  explicit SharedObject(const char* soname) : out(path.path()) {
    // The handle is renamed from the scratch path to a path under /usr/lib, while the needed name
    // stays the bare soname. The need records checked later must carry the soname, such as
    // "libc.so.6", and not the path.
    DynLink::rename(out.h, (std::string("/usr/lib/") + soname).c_str());
    out.h->file_flags |= OBK_FILE_DYNAMIC;
    obk_elf_set_needed_name(out.h, soname);
  }
};

// Builds a version definition owned by one library. The other fields start at zero and the name
// pointer is stored as given. Hash entries point at the result, so the caller keeps it in a local
// that lasts through the sizing calls.
elf_version_def version(SharedObject& lib, const char* name) {
  elf_version_def d{};
  d.vd_owner = lib.out.h;
  d.vd_nodename = name;
  return d;
}

// Keeps the order and any repeated tags, so a comparison checks the sequence and not just which
// tags exist. Lists read after obk_elf_size_dynsym_hash_dynstr end with a 0 tag; those read after
// obk_elf_size_dynamic_parts alone do not.
Tags tags_of(const obk_section* dynamic) {
  Tags t;
  for (const auto& e : dyntest::dynamic_entries(dynamic)) t.push_back(e.first);
  return t;
}

// Gives the value of the first entry with this tag. A missing tag yields ~0u, which differs from
// the values expected here, so an absent entry fails the comparison instead of passing as zero.
uint32_t value_of(const obk_section* dynamic, uint32_t tag) {
  for (const auto& e : dyntest::dynamic_entries(dynamic))
    if (e.first == tag) return e.second;
  return ~0u;
}

// Reads the low byte first whatever the host's byte order: the bytes 34 12 give 0x1234. It also
// works at unaligned addresses.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Runs a whole library link through both sizing steps, then decodes the raw bytes of
// .gnu.version_d and .gnu.version_r. The exact tag list ties the settings, the script and the
// imports together, so a change to one of them usually needs a change to the expected tables as
// well.
TEST(DynamicSizing, ALibraryWithAVersionScriptAndVersionedImports) {
  DynLink l(OBK_LINK_SHARED);
  l.info.new_dtags = true;
  l.info.dt_flags_1 = 0x8;  // DF_1_NODELETE stays in a library
  l.info.init_function = "_init";
  // No "_fini" symbol is entered in this link, so the expected tags hold INIT but no FINI. The
  // settings test below shows that a mere reference to the name is enough to get the entry.
  l.info.fini_function = "_fini";
  Script script;
  // V1 lists "foo" and "_init" as its own and hides whatever matches "*". "bar" is claimed by V2,
  // so among the definitions below the "*" catches "helper".
  obk_elf_version_node* v1 = script.node("V1", {"foo", "_init"}, {"*"});
  obk_elf_version_node* v2 = script.node("V2", {"bar"});
  // The dependency gives V2 a second name record, which is why its count below is 2 and its names
  // are V2 and V1.
  script.depend(v2, v1);
  l.info.version_info = script.head();
  // The dynamic sections have to exist before a DT_NEEDED entry can be added to .dynamic. As that
  // entry is added before the sizing, NEEDED leads the expected tags.
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
  ASSERT_EQ(_obk_elf_add_dt_needed_tag(l.owner.h, &l.info, "libc.so.6", true), 0);

  obk_section* text = l.code();
  // The output section is marked as having input, and the expected tags therefore include
  // INIT_ARRAY and INIT_ARRAYSZ. No .fini_array is made, so its tags are absent.
  l.out.section(".init_array", elfout_test::kData, 4)->linker_has_input = 1;
  // Regular definitions: exported, as symbol adding makes them in a library.
  obk_elf_link_hash_entry* foo = l.regular("foo", text);
  obk_elf_link_hash_entry* bar = l.regular("bar", text, 4);
  obk_elf_link_hash_entry* init = l.regular("_init", text, 8);
  obk_elf_link_hash_entry* helper = l.regular("helper", text, 12);
  // Imports with versions of two libraries, and one of an as-needed library
  // nothing needed.
  SharedObject libc("libc.so.6"), libm("libm.so.6"), libz("libz.so.1");
  // "gz" is imported from this library with a version, yet libz must get no need record: the
  // expected count is two libraries, not three.
  obk_elf_set_dynlib_class(libz.out.h, DYN_AS_NEEDED);
  // libc and libm both have a version called GLIBC_2.0. They are separate definitions with
  // separate owners, so each library needs its own record and index for that name.
  elf_version_def glibc20 = version(libc, "GLIBC_2.0"), glibc21 = version(libc, "GLIBC_2.1"),
                  m20 = version(libm, "GLIBC_2.0"), z = version(libz, "ZLIB_1.2");
  // The imports all use this libc section, even "sin" and "gz". The library named in a need record
  // thus has to come from the owner of the version definition, not from the section of the symbol.
  obk_section* libtext = libc.out.section(".text", elfout_test::kCode, 64);
  struct Import {
    const char* name;
    elf_version_def* def;
  };
  std::vector<obk_elf_link_hash_entry*> imports;
  // "puts" and "fputs" share one definition, so five imports lead to three needed versions: two of
  // libc and one of libm, with the libz one left out.
  for (const Import& i : {Import{"puts", &glibc20}, Import{"printf", &glibc21},
                          Import{"fputs", &glibc20}, Import{"sin", &m20}, Import{"gz", &z}}) {
    obk_elf_link_hash_entry* h = l.shared(i.name, libtext);
    h->version_ref.verdef = i.def;
    imports.push_back(h);
  }
  // "helper" is recorded as dynamic too, so the index of -1 checked later shows that the version
  // script took it out again, not that it was never entered.
  for (obk_elf_link_hash_entry* h : {foo, bar, init, helper})
    ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
  for (obk_elf_link_hash_entry* h : imports) ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));

  AssertCount asserts;
  // Preset to a section that is not null, so the null seen after the call proves that the call
  // wrote the result.
  obk_section* interp = obk_abs_section();
  // After the output handle come the soname, the run path, the filter, the audit library, the
  // dependency audit library and a null-ended list of auxiliary filters. A null leaves the
  // matching entry out.
  ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, "libdemo.so.1", "/opt/lib", nullptr, nullptr,
                                         nullptr, nullptr, &l.info, &interp));
  EXPECT_EQ(interp, nullptr);  // a library has none
  // Second step, after the version records and .dynamic entries have been made. The name fields
  // checked below are offsets into the string table as emitted after this call.
  ASSERT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
  bool ok = false;
  const std::string dynstr = elfout_test::emitted_strings(l.table()->dynstr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(AssertCount::count(), 0);

  // The script hid what it does not list; the versions are symbols too.
  EXPECT_TRUE(helper->made_local);
  EXPECT_EQ(helper->dyn_index, -1);
  EXPECT_EQ(foo->version_ref.node, v1);
  EXPECT_EQ(bar->version_ref.node, v2);
  // Each version name also becomes an absolute object symbol in the dynamic symbol table, and "V1"
  // itself belongs to the version node V1.
  for (const char* name : {"V1", "V2"}) {
    obk_elf_link_hash_entry* h = l.get(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_TRUE(obk_is_abs_section(h->root.u.def.section));
    EXPECT_NE(h->dyn_index, -1);
    EXPECT_EQ(h->type, STT_OBJECT);
  }
  EXPECT_EQ(l.get("V1")->version_ref.node, v1);

  obk_section* dynamic = obk_section_by_name(l.owner.h, ".dynamic");
  // INIT is present because "_init" is defined, and RUNPATH stands in place of RPATH because
  // new_dtags is set. The closing 0 is the terminator.
  EXPECT_EQ(tags_of(dynamic),
            (Tags{NEEDED, SONAME, RUNPATH, INIT, INIT_ARRAY, INIT_ARRAYSZ, HASH, STRTAB, SYMTAB,
                  STRSZ, SYMENT, VERDEF, VERDEFNUM, FLAGS_1, VERNEED, VERNEEDNUM, VERSYM, 0}));
  EXPECT_EQ(dyntest::string_at(dynstr, value_of(dynamic, SONAME)), "libdemo.so.1");
  EXPECT_EQ(dyntest::string_at(dynstr, value_of(dynamic, RUNPATH)), "/opt/lib");
  EXPECT_EQ(value_of(dynamic, STRSZ), dynstr.size());
  EXPECT_EQ(value_of(dynamic, SYMENT), 16u);
  // Three definitions: the base version named after the library, V1 and V2. The two needs are libc
  // and libm; this count is of libraries, not of versions.
  EXPECT_EQ(value_of(dynamic, VERDEFNUM), 3u);
  EXPECT_EQ(value_of(dynamic, VERNEEDNUM), 2u);
  EXPECT_EQ(value_of(dynamic, FLAGS_1), 0x8u);
  EXPECT_EQ(l.table()->got_seed.offset, ~0u);  // later entries start without GOT entries

  // .gnu.version_d: the base version named after the library, then V1 and
  // V2 (which depends on V1).
  obk_section* verdef = obk_section_by_name(l.owner.h, ".gnu.version_d");
  // Each definition is a 20-byte header followed by 8 bytes per name. The base and V1 take 28
  // bytes each and V2, with two names, takes 36, which makes 92.
  ASSERT_EQ(verdef->size, 20u + 8 + 20 + 8 + 20 + 8 + 8);
  EXPECT_EQ(verdef->flags & OBK_SEC_EXCLUDE, 0u);
  struct Def {
    uint16_t flags, ndx, cnt;
    const char* name;
    uint32_t aux, next;
    std::vector<const char*> names;
  };
  // Flag 1 marks the base definition. The names start right behind the 20-byte header, and next is
  // the distance to the following header, 20 + 8 = 28, or 0 in the last record.
  const Def defs[] = {{1, 1, 1, "libdemo.so.1", 20, 28, {"libdemo.so.1"}},
                      {0, 2, 1, "V1", 20, 28, {"V1"}},
                      {0, 3, 2, "V2", 20, 0, {"V2", "V1"}}};
  const uint8_t* p = verdef->contents;
  for (const Def& d : defs) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(le16(p), 1);
    EXPECT_EQ(le16(p + 2), d.flags);
    EXPECT_EQ(le16(p + 4), d.ndx);
    EXPECT_EQ(le16(p + 6), d.cnt);
    EXPECT_EQ(dyntest::le32(p + 8), dyntest::sysv_hash(d.name));
    EXPECT_EQ(dyntest::le32(p + 12), d.aux);
    EXPECT_EQ(dyntest::le32(p + 16), d.next);
    const uint8_t* a = p + d.aux;
    // Name records are 8 bytes apart, and each holds the distance to the next or 0 at the end. For
    // V2 the first holds 8 and the second 0.
    for (size_t i = 0; i < d.names.size(); ++i, a += 8) {
      EXPECT_EQ(dyntest::string_at(dynstr, dyntest::le32(a)), d.names[i]);
      EXPECT_EQ(dyntest::le32(a + 4), i + 1 < d.names.size() ? 8u : 0u);
    }
    // The pointer a now stands just past the last name record, where the next header begins. This
    // relies on headers and names being laid out without gaps; d.next has been checked against the
    // same distances.
    p = a;
  }

  // .gnu.version_r: libc with two versions, libm with one; version indices
  // after the three definitions.
  obk_section* verneed = obk_section_by_name(l.owner.h, ".gnu.version_r");
  // Two 16-byte library records and three 16-byte version records make 80 bytes.
  ASSERT_EQ(verneed->size, 16u * 2 + 16 * 3);
  std::map<std::string, std::set<std::string>> needs;
  // A set, so two versions given the same index would leave fewer than three members and fail the
  // comparison with {4, 5, 6}.
  std::set<uint16_t> others;
  // Walks by the stored offsets. The file names and version names go into a map, so the test does
  // not depend on which library or version is written first.
  uint32_t off = 0;
  for (int n = 0; n < 2; ++n) {
    const uint8_t* need = verneed->contents + off;
    EXPECT_EQ(le16(need), 1);
    const std::string file = dyntest::string_at(dynstr, dyntest::le32(need + 4));
    // The offset of the first version record counts from the start of its library record, not from
    // the start of the section.
    uint32_t aux = off + dyntest::le32(need + 8);
    for (uint16_t i = 0; i < le16(need + 2); ++i) {
      const uint8_t* a = verneed->contents + aux;
      const std::string name = dyntest::string_at(dynstr, dyntest::le32(a + 8));
      EXPECT_EQ(dyntest::le32(a), dyntest::sysv_hash(name.c_str()));
      others.insert(le16(a + 6));
      needs[file].insert(name);
      aux += dyntest::le32(a + 12);
    }
    const uint32_t next = dyntest::le32(need + 12);
    // Just the second and last record may have a next offset of 0. A 0 in the first would make the
    // walk read the same record twice.
    EXPECT_EQ(next == 0, n == 1);
    off += next;
  }
  EXPECT_EQ(needs, (std::map<std::string, std::set<std::string>>{
                       {"libc.so.6", {"GLIBC_2.0", "GLIBC_2.1"}}, {"libm.so.6", {"GLIBC_2.0"}}}));
  EXPECT_EQ(others, (std::set<uint16_t>{4, 5, 6}));
  // The stored reference number is one less than the version index, hence the + 1. The indices are
  // 4, 5 and 6 in some order, so their sum is 15 whichever version got which.
  EXPECT_EQ(glibc20.vd_exp_refno + 1 + glibc21.vd_exp_refno + 1 + m20.vd_exp_refno + 1, 15u);
  EXPECT_EQ(elf_tdata(l.out.h)->cverdefs, 3u);
  EXPECT_EQ(elf_tdata(l.out.h)->cverrefs, 2u);
  EXPECT_EQ(obk_section_by_name(l.owner.h, ".gnu.version")->flags & OBK_SEC_EXCLUDE, 0u);
}

// With create_default_symver and no script, the library still gets version definitions, named
// after the output because no soname is passed.
TEST(DynamicSizing, ADefaultVersionWithoutScriptNodes) {
  DynLink l(OBK_LINK_SHARED);
  l.info.create_default_symver = true;
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
  ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &l.info, nullptr));
  ASSERT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
  bool ok = false;
  const std::string dynstr = elfout_test::emitted_strings(l.table()->dynstr, &ok);
  obk_section* verdef = obk_section_by_name(l.owner.h, ".gnu.version_d");
  // Two 20-byte headers and one shared 8-byte name record. With a name record for each definition
  // the size would be 56.
  ASSERT_EQ(verdef->size, 48u);
  const uint8_t* p = verdef->contents;
  // Two definitions of the output's name (base index 1, index 2) that share
  // the aux record behind them.
  EXPECT_EQ(le16(p + 2), 1);
  EXPECT_EQ(le16(p + 4), 1);
  // Both offsets reach the same byte: 0 + 40 for the first header and 20 + 20 for the second.
  // Offsets count from their own header, so the shared record has two different values.
  EXPECT_EQ(dyntest::le32(p + 12), 40u);
  EXPECT_EQ(dyntest::le32(p + 16), 20u);
  // The second header starts at byte 20, so its flags are at 22 and its index at 24. It lacks the
  // base flag and takes index 2.
  EXPECT_EQ(le16(p + 22), 0);
  EXPECT_EQ(le16(p + 24), 2);
  EXPECT_EQ(dyntest::le32(p + 20 + 12), 20u);
  EXPECT_EQ(dyntest::le32(p + 20 + 16), 0u);
  EXPECT_EQ(dyntest::string_at(dynstr, dyntest::le32(p + 40)), "out.so");
  EXPECT_EQ(elf_tdata(l.out.h)->cverdefs, 2u);
  obk_elf_link_hash_entry* base = l.get("out.so");
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base->dyn_index, -1);
}

// The version sections are created with the other dynamic sections before it is known whether
// versions are used. Here nothing defines or needs one, so they are flagged as excluded and leave
// no tags behind.
TEST(DynamicSizing, WithoutVersionsTheVersionSectionsGo) {
  DynLink l(OBK_LINK_EXECUTABLE);
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
  obk_section* interp = nullptr;
  ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &l.info, &interp));
  EXPECT_EQ(interp, obk_section_by_name(l.owner.h, ".interp"));
  for (const char* name : {".gnu.version", ".gnu.version_d", ".gnu.version_r"})
    EXPECT_NE(obk_section_by_name(l.owner.h, name)->flags & OBK_SEC_EXCLUDE, 0u) << name;
  ASSERT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
  const Tags tags = tags_of(obk_section_by_name(l.owner.h, ".dynamic"));
  // This is the minimum for a dynamic link: no library was added, so there is no NEEDED, and
  // neither init functions nor flags were set.
  EXPECT_EQ(tags, (Tags{HASH, STRTAB, SYMTAB, STRSZ, SYMENT, 0}));
}

// Each case starts from a fresh link and changes a few settings, so a difference in the tags comes
// from those settings. The last two parts check filters and the flags of an executable on links of
// their own.
TEST(DynamicSizing, DynamicEntriesFollowTheLinkSettings) {
  struct Case {
    const char* what;
    void (*setup)(obk_link_info&);
    const char* rpath;
    Tags tags;  // between the entries every dynamic link has
  };
  // The list ends with a null pointer; its two names give two AUXILIARY entries.
  static const char* aux[] = {"libaux1.so", "libaux2.so", nullptr};
  const Case cases[] = {
      {"old-style run path", [](obk_link_info&) {}, "/lib/x", {RPATH}},
      {"new-style run path and flags",
       [](obk_link_info& i) {
         // The flag value 0x8 is used in this row and the next. With new tags it is written as
         // FLAGS, without them as a separate BIND_NOW entry.
         i.new_dtags = true;
         i.dt_flags = 0x8;
       },
       "/lib/x",
       {RUNPATH, FLAGS}},
      {"bind-now without new tags", [](obk_link_info& i) { i.dt_flags = 0x8; }, nullptr,
       {BIND_NOW}},
      {"static TLS always takes DT_FLAGS", [](obk_link_info& i) { i.dt_flags = 0x10; }, nullptr,
       {FLAGS}},
      // The symbolic bit goes into DT_FLAGS, which only new tags write.
      {"symbolic binding", [](obk_link_info& i) { i.symbolic = true; }, nullptr, {SYMBOLIC}},
      {"symbolic binding, new tags",
       [](obk_link_info& i) {
         i.symbolic = true;
         i.new_dtags = true;
       },
       nullptr,
       {SYMBOLIC, FLAGS}},
      {"init and fini functions",
       [](obk_link_info& i) {
         i.init_function = "my_init";
         i.fini_function = "my_fini";
       },
       nullptr,
       {INIT, FINI}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynLink l(OBK_LINK_SHARED);
    c.setup(l.info);
    ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
    // Both symbols are entered in every case, but INIT and FINI are expected just where the
    // settings name them. "my_fini" is only referenced, and that is enough for its entry.
    l.regular("my_init", l.code());
    l.undefined("my_fini");
    ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, c.rpath, nullptr, nullptr, nullptr,
                                           nullptr, &l.info, nullptr));
    Tags want = c.tags;
    // DT_SYMBOLIC comes first, DT_FLAGS after the string table entries.
    Tags before, after;
    // Splits the case's tags around the five common ones. For {RUNPATH, FLAGS} the full list is
    // RUNPATH, HASH, STRTAB, SYMTAB, STRSZ, SYMENT, FLAGS. No 0 follows, because the second sizing
    // step is not run here.
    for (uint32_t t : want) (t == FLAGS || t == BIND_NOW ? after : before).push_back(t);
    before.insert(before.end(), {HASH, STRTAB, SYMTAB, STRSZ, SYMENT});
    before.insert(before.end(), after.begin(), after.end());
    EXPECT_EQ(tags_of(obk_section_by_name(l.owner.h, ".dynamic")), before);
    // The bit 0x2 is set in dt_flags in both symbolic cases, even in the one where no FLAGS entry
    // is written.
    if (l.info.symbolic) EXPECT_EQ(l.info.dt_flags, 0x2u);
  }

  // Filters and audit libraries, in their order.
  DynLink l(OBK_LINK_SHARED);
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
  ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, "libfilter.so", "libaudit.so",
                                         "libdep.so", aux, &l.info, nullptr));
  EXPECT_EQ(tags_of(obk_section_by_name(l.owner.h, ".dynamic")),
            (Tags{FILTER, AUXILIARY, AUXILIARY, AUDIT, DEPAUDIT, HASH, STRTAB, SYMTAB, STRSZ,
                  SYMENT}));

  // DT_FLAGS_1 of an executable drops what only a library can use.
  DynLink e(OBK_LINK_EXECUTABLE);
  // Of these four bits only 0x1 survives in an executable. The library in the first test keeps
  // 0x8, so the mask depends on the kind of output.
  e.info.dt_flags_1 = 0x1 | 0x8 | 0x20 | 0x40;
  ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(e.owner.h, &e.info));
  ASSERT_TRUE(obk_elf_size_dynamic_parts(e.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &e.info, nullptr));
  EXPECT_EQ(value_of(obk_section_by_name(e.owner.h, ".dynamic"), FLAGS_1), 0x1u);
}

// A script that assigns a version to "bar" needs a definition of it, unless undefined versions are
// allowed. The last three cases show the spellings that count as one: the plain name, and the name
// with V1 after one or two "@".
TEST(DynamicSizing, ScriptVersionsThatNothingDefines) {
  struct Case {
    const char* defined;  // null: nothing
    bool allowed;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {nullptr, true, true},
      {"bar", false, true},      // the script names an existing symbol
      {"bar@V1", false, true},   // a definition in that version
      {"bar@@V1", false, true},  // the default version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defined != nullptr ? c.defined : "-");
    LibraryMessages messages;
    DynLink l(OBK_LINK_SHARED);
    l.info.allow_undefined_version = c.allowed;
    Script script;
    script.node("V1", {"bar"});
    l.info.version_info = script.head();
    ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
    if (c.defined != nullptr) l.regular(c.defined, l.code());
    // Cleared so that the BAD_VALUE checked below must have been set by this call.
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &l.info, nullptr),
              c.ok);
    if (!c.ok) {
      // Checks the entire message text, so a second report for the same symbol would fail too.
      EXPECT_EQ(LibraryMessages::all(), "bar: undefined version: V1\n");
      EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
    } else {
      EXPECT_EQ(LibraryMessages::all(), "");
    }
  }
}

// The same input is linked as a library and as an executable. The first must be refused with a
// message naming the input, the second must get the two array entries.
TEST(DynamicSizing, PreinitArraysBelongToExecutables) {
  for (int kind : {OBK_LINK_SHARED, OBK_LINK_EXECUTABLE}) {
    SCOPED_TRACE(kind);
    LibraryMessages messages;
    DynLink l(kind);
    ASSERT_TRUE(_obk_elf_link_make_dynamic_sections(l.owner.h, &l.info));
    obk_section* in = l.code(".preinit_array", elfout_test::kData);
    // The section type is set by hand, as the helper creates the section from a name and flags.
    // The output section also has to be marked as having input.
    elf_section_data(in)->this_hdr.sh_type = SHT_PREINIT_ARRAY;
    in->output_section->linker_has_input = 1;
    obk_set_error(OBK_ERR_NONE);
    const bool ok = obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, &l.info, nullptr);
    if (kind == OBK_LINK_SHARED) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(LibraryMessages::all(), "input.o: .preinit_array section is not allowed in DSO\n");
      EXPECT_EQ(obk_current_error(), OBK_ERR_NOT_REPRESENTABLE);
    } else {
      EXPECT_TRUE(ok);
      const Tags tags = tags_of(obk_section_by_name(l.owner.h, ".dynamic"));
      // PREINIT_ARRAY and its size come before the common entries. Only these two are compared, so
      // the rest of the list may change without touching this test.
      EXPECT_EQ(Tags(tags.begin(), tags.begin() + 2), (Tags{PREINIT_ARRAY, PREINIT_ARRAYSZ}));
    }
  }
}

// The result is in program header flags: 7 is read, write and execute, 6 lacks execute, and 0
// means that no stack flags were settled. An explicit request beats the notes: the second case
// gives 6 although the owner's note asks for execution.
TEST(DynamicSizing, StackFlagsFromRequestsAndNotes) {
  struct Case {
    const char* what;
    bool execstack, noexecstack;
    int notes;        // inputs with a .note.GNU-stack: 0, 1 (owner) or 2
    // Has an effect only when notes is at least 1, as otherwise the owner has no note to carry the
    // flag.
    bool code_note;   // the owner's note asks for execution
    int32_t stacksize;
    unsigned flags;
  };
  const Case cases[] = {
      {"asked for an executable stack", true, false, 0, false, 0, 7},
      {"asked for a plain stack", false, true, 2, true, 0, 6},
      {"every input says plain", false, false, 2, false, 0, 6},
      {"a note asks for execution", false, false, 2, true, 0, 7},
      // An input without the note may need execution on i386.
      {"an input says nothing", false, false, 1, false, 0, 7},
      {"nobody says anything", false, false, 0, false, 0, 0},
      {"a stack size alone", false, false, 0, false, 0x10000, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynLink l(OBK_LINK_EXECUTABLE);
    l.info.execstack = c.execstack;
    l.info.noexecstack = c.noexecstack;
    l.info.stacksize = c.stacksize;
    // The owner and the other input both get a code section in every case, so with notes at 1 the
    // second input is one that has code but no note. That gives 7, while no notes at all gives 0.
    l.owner.section(".text", elfout_test::kCode, 4);
    l.code();
    if (c.notes >= 1) l.owner.section(".note.GNU-stack", c.code_note ? OBK_SEC_CODE : 0, 0);
    if (c.notes >= 2) l.input.section(".note.GNU-stack", 0, 0);
    ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &l.info, nullptr));
    EXPECT_EQ(elf_tdata(l.out.h)->o->stack_flags, c.flags);
  }
  // A relocatable link keeps the request on the note's output section.
  DynLink r(OBK_LINK_RELOCATABLE);
  obk_section* note = r.code(".note.GNU-stack", OBK_SEC_CODE);
  // Cleared first, so the code flag found after sizing must come from the input's note and not
  // from the way the helper made the output section.
  note->output_section->flags = 0;
  r.owner.section(".note.GNU-stack", 0, 0);
  ASSERT_TRUE(obk_elf_size_dynamic_parts(r.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &r.info, nullptr));
  EXPECT_NE(note->output_section->flags & OBK_SEC_CODE, 0u);
}

// Symbols leave the dynamic table when garbage collection dropped what they stood for. The cases
// cover a live section, a dropped one, a marked symbol in a dropped section, a bare reference and
// a shared object's definition.
TEST(DynamicSizing, SymbolsOfCollectedSectionsLeaveDynsym) {
  DynLink l(OBK_LINK_SHARED);
  l.info.gc_sections = true;
  obk_section* kept = l.code();
  kept->gc_mark = 1;
  obk_section* removed = l.code(".text.cold");
  struct Case {
    obk_elf_link_hash_entry* h;
    bool swept;
  };
  obk_elf_link_hash_entry* rooted = l.regular("rooted", removed);
  // The mark on the symbol itself is enough: "rooted" stays dynamic although its section is not
  // marked. "dead" lies in the same section without a mark and goes.
  rooted->gc_mark = 1;
  const Case cases[] = {{l.regular("live", kept), false},
                        {l.regular("dead", removed), true},
                        {rooted, false},
                        {l.undefined("unref"), true},
                        {l.shared("from_lib", kept), true}};
  // Recorded before the sizing, so that an index of -1 afterwards means removal. "from_lib" is
  // swept although its section is marked, since it has neither a regular definition nor a mark of
  // its own.
  for (const Case& c : cases) ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, c.h));
  ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &l.info, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h->root.root.string);
    EXPECT_EQ(c.h->dyn_index == -1, c.swept);
    EXPECT_EQ(c.h->made_local != 0, c.swept);
    // Swept symbols also lose their regular definition and reference flags, so later steps no
    // longer see them as used by this output.
    if (c.swept) EXPECT_FALSE(c.h->def_by_regular || c.h->ref_by_regular);
  }
}

// The two booleans of obk_elf_note_script_assignment are PROVIDE and HIDDEN, in that order. The
// parts share one link, so each uses symbol names of its own.
TEST(ScriptAssignments, DefinedByTheScript) {
  DynLink l(OBK_LINK_SHARED);
  obk_elf_link_hash_table* t = l.table();
  // A reference on the undefined list becomes a script definition.
  obk_elf_link_hash_entry* ref = l.undefined("end");
  // Placed on the undefined list by hand, so the test can check that the assignment also unlinks
  // the entry. It is the sole entry, which is why the list must be null afterwards.
  _obk_link_add_undef(&t->root, &ref->root);
  ASSERT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, "end", false, false));
  EXPECT_EQ(ref->root.type, obk_link_hash_new);
  EXPECT_EQ(t->root.undefs, nullptr);
  // The mark keeps garbage collection from dropping a symbol that only the script defines.
  EXPECT_TRUE(ref->def_by_regular && ref->gc_mark);
  EXPECT_NE(ref->dyn_index, -1);  // a library exports it

  // PROVIDE of a name nobody uses makes nothing; a plain assignment does.
  EXPECT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, "unused", true, false));
  EXPECT_EQ(l.get("unused"), nullptr);
  EXPECT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, "made", false, false));
  ASSERT_NE(l.get("made"), nullptr);
  EXPECT_FALSE(l.get("made")->from_foreign);

  // PROVIDE over a shared object's definition takes it over.
  SharedObject lib("libx.so");
  elf_version_def v = version(lib, "X_1");
  obk_elf_link_hash_entry* shared = l.shared("edata", lib.out.section(".data", 0, 4));
  shared->version_ref.verdef = &v;
  ASSERT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, "edata", true, false));
  // The entry goes back to undefined so that the library's value no longer counts. Its version is
  // cleared as well; otherwise the script's symbol would still carry X_1 from the library.
  EXPECT_EQ(shared->root.type, obk_link_hash_undefined);
  EXPECT_EQ(shared->version_ref.verdef, nullptr);

  // HIDDEN: local to the output.
  obk_elf_link_hash_entry* hid = l.regular("hid", l.code());
  // Made dynamic first, so the index of -1 below shows that hiding withdraws a symbol that was
  // already exported.
  ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, hid));
  ASSERT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, "hid", false, true));
  EXPECT_EQ(elf_st_visibility(hid->other), STV_HIDDEN);
  EXPECT_TRUE(hid->made_local);
  EXPECT_EQ(hid->dyn_index, -1);

  // The versioned name a shared object's default version made indirect now
  // points at the script's definition.
  obk_elf_link_hash_entry* versioned = l.shared("sym@@X_1", lib.out.section(".text", 0, 4));
  obk_elf_link_hash_entry* plain = l.entry("sym");
  // Sets up the state by hand: "sym" forwards to "sym@@X_1". After the assignment the link is
  // reversed, and the versioned name forwards to "sym", so both names reach the script's value.
  plain->root.type = obk_link_hash_indirect;
  plain->root.u.i.link = &versioned->root;
  ASSERT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, "sym", false, false));
  EXPECT_EQ(plain->root.type, obk_link_hash_undefined);
  EXPECT_EQ(versioned->root.type, obk_link_hash_indirect);
  EXPECT_EQ(versioned->root.u.i.link, &plain->root);

  // The version state comes from the name.
  for (const auto& [name, state] : {std::pair{"a@V", ELF_VERSION_HIDDEN},
                                    std::pair{"b@@V", ELF_VERSION_VERSIONED}}) {
    ASSERT_TRUE(obk_elf_note_script_assignment(l.out.h, &l.info, name, false, false));
    EXPECT_EQ(l.get(name)->version_state, state) << name;
  }
}

// The size comes from the setting if there is one, else from an absolute __stacksize, else from
// the default of 0x100000. A setting of -1 means no stack and is kept as it is.
TEST(StackSize, FromTheLegacySymbolOrTheDefault) {
  struct Case {
    const char* what;
    int32_t preset;
    obk_link_hash_type kind;  // of __stacksize; new: absent
    bool absolute;
    int32_t size;
    const char* message;
  };
  const Case cases[] = {
      {"the symbol gives it", 0, obk_link_hash_defined, true, 0x4000, ""},
      {"both given", 0x2000, obk_link_hash_defined, true, 0x2000,
       "out.so: stack size specified and __stacksize set\n"},
      {"a relative symbol", 0, obk_link_hash_defined, false, 0x100000,
       "out.so: __stacksize not absolute\n"},
      {"nothing given", 0, obk_link_hash_new, true, 0x100000, ""},
      {"a reference gets the size", 0x3000, obk_link_hash_undefined, true, 0x3000, ""},
      {"no stack: the reference gets 0", -1, obk_link_hash_undefined, true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMessages messages;
    DynLink l(OBK_LINK_SHARED);
    l.info.stacksize = c.preset;
    obk_elf_link_hash_entry* h = nullptr;
    // For the kind obk_link_hash_new no symbol is entered and h stays null, so the symbol checks
    // at the end of the loop are skipped.
    if (c.kind == obk_link_hash_defined) {
      h = l.regular("__stacksize", c.absolute ? obk_abs_section() : l.code(), 0x4000,
                    STT_NOTYPE);
    } else if (c.kind == obk_link_hash_undefined) {
      h = l.undefined("__stacksize");
    }
    // Succeeds even in the cases that print a message: the conflict and the relative symbol are
    // reported, but the link goes on with the setting or the default.
    ASSERT_TRUE(obk_elf_settle_stack_size(l.out.h, &l.info, "__stacksize", 0x100000));
    EXPECT_EQ(l.info.stacksize, c.size);
    EXPECT_EQ(LibraryMessages::all(), c.message);
    if (h == nullptr) continue;
    // A defined __stacksize was entered without a type and is turned into an object, including the
    // relative one whose value was not used.
    EXPECT_EQ(h->type, STT_OBJECT);
    if (c.kind == obk_link_hash_undefined) {
      EXPECT_EQ(h->root.type, obk_link_hash_defined);
      // A reference is defined with the settled size. The setting of -1 must not leak into the
      // symbol as 0xffffffff, so it becomes 0.
      EXPECT_EQ(h->root.u.def.value, c.size > 0 ? static_cast<uint32_t>(c.size) : 0u);
      EXPECT_TRUE(h->def_by_regular);
    }
  }
}

TEST(TlsSections, TheFirstTakesTheLargestAlignment) {
  DynLink l(OBK_LINK_EXECUTABLE);
  // Asked before any section exists: without thread-local sections both the result and the table's
  // field are null.
  EXPECT_EQ(obk_elf_find_tls_sections(l.out.h, &l.info), nullptr);
  EXPECT_EQ(l.table()->tls_section, nullptr);
  l.out.section(".text", elfout_test::kCode, 4, 4);
  // The last argument is a power of two. .tdata starts at 2 (4 bytes) and is raised to the 3 (8
  // bytes) of .tbss, since the first section has to satisfy the alignment of the whole TLS block.
  // The 5 of .data must not count, as that section is not thread-local.
  obk_section* tdata = l.out.section(".tdata", elfout_test::kData | OBK_SEC_THREAD_LOCAL, 4, 2);
  l.out.section(".tbss", OBK_SEC_ALLOC | OBK_SEC_THREAD_LOCAL, 4, 3);
  l.out.section(".data", elfout_test::kData, 4, 5);
  EXPECT_EQ(obk_elf_find_tls_sections(l.out.h, &l.info), tdata);
  EXPECT_EQ(l.table()->tls_section, tdata);
  EXPECT_EQ(tdata->alignment_power, 3u);
}

}  // namespace

namespace {

// A program linked against a versioned shared object through ELF symbol
// adding (clang objects; libver.so made by ld.lld from ver.map, see
// tests/fixtures/elflink/make.sh): the imports become dynamic symbols with
// the versions the object gave them.
TEST(DynamicSizing, AProgramImportingVersionedSymbols) {
  // With both i386 hooks null during this test, the sizes checked below come from the generic code
  // alone.
  Swap<bool (*)(obk_handle*, obk_link_info*)> no_early_sizing(
      &elf32_i386_backend_data.elf_backend_always_size_sections, nullptr);
  Swap<bool (*)(obk_handle*, obk_link_info*)> no_target_sizing(
      &elf32_i386_backend_data.elf_backend_size_dynamic_sections, nullptr);
  // The inputs are declared before the link and so are destroyed after it; the link's table refers
  // to their sections and version definitions.
  linktest::Input user(linktest::fixture_path("user_ver.o"));
  linktest::Input lib(linktest::fixture_path("libver.so"));
  ASSERT_NE(user.h, nullptr);
  ASSERT_NE(lib.h, nullptr);
  AssertCount asserts;
  linktest::Link l(OBK_LINK_EXECUTABLE);
  l.info.emit_gnu_hash = true;
  // The program is added first and becomes the owner of the dynamic sections, which is why the
  // lookups below go through user.h.
  ASSERT_TRUE(l.add(user.h));
  ASSERT_TRUE(l.add(lib.h));
  obk_elf_link_hash_table* t = l.table();
  ASSERT_TRUE(t->dynamic_sections_made);
  EXPECT_EQ(t->dyn_owner, user.h);  // the shared object carries none of ours

  ASSERT_TRUE(obk_elf_size_dynamic_parts(l.out.h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &l.info, nullptr));
  ASSERT_TRUE(obk_elf_size_dynsym_hash_dynstr(l.out.h, &l.info));
  bool ok = false;
  const std::string dynstr = elfout_test::emitted_strings(t->dynstr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(AssertCount::count(), 0);

  // foo is the default version foo@@VERS_2; bar and the weak alias (with
  // its strong definition) are VERS_1.
  std::map<std::string, std::string> versions;
  for (const char* name : {"foo", "bar", "weak_alias", "strong_data"}) {
    obk_elf_link_hash_entry* h = l.get(name, true);
    ASSERT_NE(h, nullptr) << name;
    ASSERT_NE(h->dyn_index, -1) << name;
    // The string table holds the plain name; the version is kept apart from it in the version
    // sections.
    EXPECT_EQ(dyntest::string_at(dynstr, h->dynstr_offset), name);
    ASSERT_NE(h->version_ref.verdef, nullptr) << name;
    versions[name] = h->version_ref.verdef->vd_nodename;
  }
  EXPECT_EQ(versions, (std::map<std::string, std::string>{{"foo", "VERS_2"},
                                                          {"bar", "VERS_1"},
                                                          {"weak_alias", "VERS_1"},
                                                          {"strong_data", "VERS_1"}}));

  obk_section* dynamic = obk_section_by_name(user.h, ".dynamic");
  // GNU_HASH follows HASH because emit_gnu_hash is set. NEEDED was not added by the test: it came
  // with the shared object. There are no VERDEF entries, as the program defines no versions.
  EXPECT_EQ(tags_of(dynamic), (Tags{NEEDED, HASH, GNU_HASH, STRTAB, SYMTAB, STRSZ, SYMENT,
                                    VERNEED, VERNEEDNUM, VERSYM, 0}));
  EXPECT_EQ(dyntest::string_at(dynstr, value_of(dynamic, NEEDED)), "libver.so");
  EXPECT_EQ(value_of(dynamic, VERNEEDNUM), 1u);

  // One need record for libver.so with both versions, numbered from 2.
  obk_section* verneed = obk_section_by_name(user.h, ".gnu.version_r");
  // One 16-byte library record with two 16-byte version records, 48 bytes in all. Four imports
  // share these two versions.
  ASSERT_EQ(verneed->size, 16u + 2 * 16);
  const uint8_t* p = verneed->contents;
  EXPECT_EQ(le16(p + 2), 2);
  EXPECT_EQ(dyntest::string_at(dynstr, dyntest::le32(p + 4)), "libver.so");
  EXPECT_EQ(dyntest::le32(p + 12), 0u);
  std::map<std::string, uint16_t> needed;
  // Steps through the version records at a fixed distance, which works because a single library
  // record is followed directly by its versions. The map keeps the index of each name.
  for (const uint8_t* a = p + 16; a < p + verneed->size; a += 16)
    needed[dyntest::string_at(dynstr, dyntest::le32(a + 8))] = le16(a + 6);
  EXPECT_EQ(needed.size(), 2u);
  // The operator[] lookups would add a missing name with index 0, so the set comparison fails in
  // that case too. Either version may come first; only the pair of indices is fixed.
  EXPECT_EQ(std::set<uint16_t>({needed["VERS_1"], needed["VERS_2"]}),
            (std::set<uint16_t>{2, 3}));
  EXPECT_EQ(obk_section_by_name(user.h, ".gnu.version")->flags & OBK_SEC_EXCLUDE, 0u);
  EXPECT_EQ(obk_section_by_name(user.h, ".gnu.version_d")->flags & OBK_SEC_EXCLUDE,
            OBK_SEC_EXCLUDE);
  // Nothing the program defines is exported: the smallest .gnu.hash.
  EXPECT_EQ(obk_section_by_name(user.h, ".gnu.hash")->size, 24u);
}

}  // namespace
