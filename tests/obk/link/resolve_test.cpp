// ELF symbol resolution: how a symbol of a new input combines with the
// table's entry of its name, as a table of two- and three-input links.
// Every input is a small object (or shared object) that defines or refers
// to the symbol "x".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_test_util.h"

using linktest::BuiltInput;
using linktest::calls;
using linktest::Link;
using linktest::ObjectSpec;
using linktest::SymbolSpec;

namespace {

// Builds one input around a single symbol. The four sections are the same in each input (code,
// data, zero-filled data and thread-local data), so a row picks where its symbol lives by section
// name alone and two inputs differ only in the symbol and in being shared or not. Flags 0x403 on
// .tdata are write, alloc and TLS.
ObjectSpec object(SymbolSpec x, bool shared = false) {
  ObjectSpec o;
  o.shared = shared;
  o.soname = shared ? "libx.so" : "";
  o.sections = {{".text", 1, 6},  {".data", 1, 3, 16, 4},
                {".bss", 8, 3, 16}, {".tdata", 1, 0x403, 16}};
  // Whatever name the spec came with is overwritten, so the inputs of a row always meet in one
  // table entry.
  x.name = "x";
  o.symbols = {x};
  return o;
}

// The value is an offset into the section. The row about alignment passes 4: offset 4 in .data,
// itself aligned to 4, promises no more than 4-byte alignment, which is less than the 16 of the
// common before it.
SymbolSpec def(const char* section = ".data", unsigned type = STT_OBJECT, uint32_t size = 4,
               uint32_t value = 0) {
  return {"x", STB_GLOBAL, type, section, value, size};
}
// Equal to def() in all but the binding, so rows that pair the two show the effect of weakness
// alone.
SymbolSpec weak_def() { return {"x", STB_WEAK, STT_OBJECT, ".data", 0, 4}; }
// An empty section name makes the symbol undefined. The type matters even for a reference: STT_TLS
// against STT_OBJECT is what the mismatch rows are built on.
SymbolSpec ref(unsigned type = STT_NOTYPE, uint8_t vis = STV_DEFAULT) {
  return {"x", STB_GLOBAL, type, "", 0, 0, vis};
}
// Overwrites the whole st_other byte, whose low two bits hold the visibility. The spec is taken by
// value, so the caller's copy is unchanged.
SymbolSpec with_vis(SymbolSpec s, uint8_t vis) {
  s.other = vis;
  return s;
}
// A common of this size and alignment.
SymbolSpec common(uint32_t size, uint32_t align) {
  // ELF keeps a common symbol's alignment in its value field, hence align goes where the other
  // helpers put an offset.
  return {"x", STB_GLOBAL, STT_OBJECT, "*COM*", align, size};
}

// State of the entry after the last input was offered, including rows where that input is refused.
// The unchecked mark is -1 because 0 is a real expectation: STT_NOTYPE, STV_DEFAULT and size 0 are
// all zero.
struct Expect {
  obk_link_hash_type kind;
  int owner;  // the input that defines (or refers to) the entry
  std::vector<std::string> set, clear;  // entry flags
  int visibility, type, size;  // -1: not checked
  std::string reported;  // a library message or callback line, or ""
  Expect(obk_link_hash_type k, int o, std::vector<std::string> s, std::vector<std::string> c,
         int v = -1, int t = -1, int sz = -1, std::string r = "")
      : kind(k), owner(o), set(std::move(s)), clear(std::move(c)), visibility(v), type(t),
        size(sz), reported(std::move(r)) {}
};

// Inputs are added in vector order, and the expected owner is an index into this same vector. Only
// the last input may be refused; the earlier ones have to be accepted.
struct Case {
  const char* what;
  std::vector<ObjectSpec> inputs;
  bool adds = true;  // false: the last input fails with code 17
  Expect expect;
};

bool flag(const obk_elf_link_hash_entry* h, const std::string& name) {
  if (name == "def_by_regular") return h->def_by_regular;
  if (name == "ref_by_regular") return h->ref_by_regular;
  if (name == "def_by_shared") return h->def_by_shared;
  if (name == "ref_by_shared") return h->ref_by_shared;
  if (name == "made_local") return h->made_local;
  if (name == "dynamic") return h->dyn_index != -1;
  // An unknown name has to fail here, since the false returned below would satisfy a row that
  // lists the name as clear.
  ADD_FAILURE() << "no flag " << name;
  return false;
}

// The union member to read depends on the entry's type: undefined entries hold the input itself,
// while defined and common ones lead to it through their section. Other types give null, which
// never equals the non-null handle the test compares with.
obk_handle* owner_of(const obk_elf_link_hash_entry* h) {
  switch (h->root.type) {
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak:
      return h->root.u.undef.abfd;
    case obk_link_hash_defined:
    case obk_link_hash_defweak:
      return h->root.u.def.section->owner;
    case obk_link_hash_common:
      return h->root.u.c.p->section->owner;
    default:
      return nullptr;
  }
}

}  // namespace

TEST(ElfSymbolResolution, DecisionTable) {
  // In the shared-then-regular row, x has size 4 in the shared object and 8 in the regular one:
  // the entry ends owned by input 1 with size 8, and def_by_shared gives way to ref_by_shared. In
  // the TLS rows the second input is refused and the entry must still belong to input 0.
  const std::vector<Case> cases = {
      {"a reference, then a definition", {object(ref()), object(def())}, true,
       {obk_link_hash_defined, 1, {"def_by_regular", "ref_by_regular"}, {"def_by_shared"}}},
      {"two strong definitions: reported once, the first stays",
       {object(def()), object(def())}, true,
       {obk_link_hash_defined, 0, {"def_by_regular"}, {}, -1, -1, -1, "multiple definition x"}},
      {"a weak definition after a strong one is skipped", {object(def()), object(weak_def())},
       true, {obk_link_hash_defined, 0, {}, {}}},
      {"a strong definition after a weak one replaces it", {object(weak_def()), object(def())},
       true, {obk_link_hash_defined, 1, {}, {}}},
      {"a regular definition replaces a shared object's",
       {object(def(), true), object(def(".data", STT_OBJECT, 8))}, true,
       {obk_link_hash_defined, 1, {"def_by_regular", "ref_by_shared"}, {"def_by_shared"}, -1,
        -1, 8}},
      {"a shared object's definition after a regular one overrides nothing",
       {object(def()), object(def(".data", STT_OBJECT, 4), true)}, true,
       {obk_link_hash_defined, 0, {"def_by_regular", "ref_by_shared", "dynamic"},
        {"def_by_shared"}}},
      {"a shared definition of a hidden reference is skipped",
       {object(ref(STT_NOTYPE, STV_HIDDEN)), object(def(), true)}, true,
       {obk_link_hash_undefined, 0, {"ref_by_shared"}, {"def_by_shared"}, STV_HIDDEN}},
      {"a hidden reference removes a shared object's definition",
       {object(def(), true), object(ref(STT_NOTYPE, STV_HIDDEN))}, true,
       {obk_link_hash_undefined, 1, {"ref_by_regular"}, {"def_by_shared", "made_local"},
        STV_HIDDEN, STT_NOTYPE, 0}},
      {"TLS definition against a non-TLS reference",
       {object(ref(STT_OBJECT)), object(def(".tdata", STT_TLS))}, false,
       {obk_link_hash_undefined, 0, {}, {}, -1, -1, -1,
        "x: TLS definition in B section .tdata mismatches non-TLS reference in A"}},
      {"TLS reference against a non-TLS definition",
       {object(def()), object(ref(STT_TLS))}, false,
       {obk_link_hash_defined, 0, {}, {}, -1, -1, -1,
        "x: TLS reference in B mismatches non-TLS definition in A section .data"}},
      {"TLS definition against a non-TLS definition",
       {object(def()), object(def(".tdata", STT_TLS))}, false,
       {obk_link_hash_defined, 0, {}, {}, -1, -1, -1,
        "x: TLS definition in B section .tdata mismatches non-TLS definition in A section "
        ".data"}},
      {"TLS reference against a non-TLS reference",
       {object(ref(STT_OBJECT)), object(ref(STT_TLS))}, false,
       {obk_link_hash_undefined, 0, {}, {}, -1, -1, -1,
        "x: TLS reference in B mismatches non-TLS reference in A"}},
      {"internal visibility met after hidden stays internal",
       {object(with_vis(def(), STV_HIDDEN)), object(ref(STT_NOTYPE, STV_INTERNAL))}, true,
       {obk_link_hash_defined, 0, {}, {}, STV_INTERNAL}},
      {"hidden beats protected",
       {object(with_vis(def(), STV_PROTECTED)), object(ref(STT_NOTYPE, STV_HIDDEN))}, true,
       {obk_link_hash_defined, 0, {}, {}, STV_HIDDEN}},
      {"default visibility changes nothing",
       {object(with_vis(def(), STV_HIDDEN)), object(ref())}, true,
       {obk_link_hash_defined, 0, {}, {}, STV_HIDDEN}},
      {"a regular function replacing a shared object's data warns of the type",
       {object(def(), true), object(def(".text", STT_FUNC))}, true,
       {obk_link_hash_defined, 1, {}, {}, -1, STT_FUNC, -1,
        "warning: type of symbol `x' changed from 1 to 2 in B"}},
      {"a definition larger than the common before it warns of the size",
       {object(common(4, 4)), object(def(".data", STT_OBJECT, 8))}, true,
       {obk_link_hash_defined, 1, {}, {}, -1, -1, 8,
        "warning: size of symbol `x' changed from 4 in A to 8 in B"}},
      {"a definition less aligned than the common before it warns",
       {object(common(4, 16)), object(def(".data", STT_OBJECT, 4, 4))}, true,
       {obk_link_hash_defined, 1, {}, {}, -1, -1, -1,
        "warning: alignment 4 of symbol `x' in B is smaller than 16 in A"}},
      {"two commons: the larger size, in the larger one's section",
       {object(common(4, 4)), object(common(16, 16))}, true,
       {obk_link_hash_common, 1, {}, {}, -1, -1, 16, "multiple common x 5 16"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the link, so the inputs are destroyed after it and the handles it chains
    // stay open for its whole life.
    std::vector<std::unique_ptr<BuiltInput>> built;
    for (const ObjectSpec& spec : c.inputs) built.push_back(std::make_unique<BuiltInput>(spec));
    Link l;
    test_common::LibraryMessages messages;
    std::vector<const char*> real_names;
    // A handle may be null here if the input was not recognised; the assertion in the next loop
    // reports that.
    for (auto& b : built) real_names.push_back(b->h() != nullptr ? b->h()->filename : nullptr);
    for (size_t i = 0; i < built.size(); ++i) {
      ASSERT_NE(built[i]->h(), nullptr);
      // Short names for the messages: A, B, C.
      built[i]->h()->filename = i == 0 ? "A" : i == 1 ? "B" : "C";
      // Cleared before each add so that the error checked below comes from this input and not an
      // earlier one.
      obk_set_error(OBK_ERR_NONE);
      const bool last = i + 1 == built.size();
      const bool added = l.add(built[i]->h());
      if (last && !c.adds) {
        EXPECT_FALSE(added);
        EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
      } else {
        ASSERT_TRUE(added);
      }
    }
    obk_elf_link_hash_entry* h = l.get("x", true);
    ASSERT_NE(h, nullptr);
    const Expect& e = c.expect;
    EXPECT_EQ(h->root.type, e.kind);
    EXPECT_EQ(owner_of(h), built[e.owner]->h());
    for (const std::string& f : e.set) EXPECT_TRUE(flag(h, f)) << f;
    for (const std::string& f : e.clear) EXPECT_FALSE(flag(h, f)) << f;
    if (e.visibility >= 0) EXPECT_EQ(elf_st_visibility(h->other), unsigned(e.visibility));
    if (e.type >= 0) EXPECT_EQ(h->type, e.type);
    if (e.size >= 0) EXPECT_EQ(h->size, uint32_t(e.size));
    // A report can arrive by either route, so both are joined and searched for the expected text
    // as a substring. Rows expecting nothing check the library messages only, not the callback
    // lines.
    std::string heard = messages.all();
    for (const std::string& line : calls()) heard += line + "\n";
    if (!e.reported.empty()) EXPECT_NE(heard.find(e.reported), std::string::npos) << heard;
    if (e.reported.empty()) EXPECT_EQ(messages.all(), "");
    // The short names are string literals put in place of the handles' own pointers, which go back
    // before the inputs are closed.
    for (size_t i = 0; i < built.size(); ++i) built[i]->h()->filename = real_names[i];
  }
}
