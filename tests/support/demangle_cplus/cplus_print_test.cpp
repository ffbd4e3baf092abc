// The printer: types inside out, templates, literals, packs, the Java
// flavour, option bits, the callback pieces and the printer's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cplus_test_util.h"
#include "support/demangle/cplus_internal.h"

namespace {

constexpr demangle_options P = DEMANGLE_PARAMS;

TEST(CplusPrint, TableOfEdgeCases) {
  const demangle_case cases[] = {
      {"_Z1fPFviE", P, "f(void (*)(int))"},
      {"_Z1fRA4_Kc", P, "f(char const (&) [4])"},
      {"_ZNK1A1fEv", P, "A::f() const"},
      {"_Z1fI1AI1BIiEEEvv", P, "void f<A<B<int> > >()"},
      {"_Z1fPA3_A4_i", P, "f(int (*) [3][4])"},
      {"_Z1fPKA3_i", P, "f(int const (*) [3])"},
      {"_Z1fM1AKFivE", P, "f(int (A::*)() const)"},
      {"_Z1fM1Ai", P, "f(int A::*)"},
      {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
      {"_Z1fRKPFivE", P, "f(int (* const&)())"},
      {"_Z1fPKc", P, "f(char const*)"},
      {"_Z1fKPc", P, "f(char* const)"},
      // literals
      {"_Z1fILi3EEvv", P, "void f<3>()"},
      {"_Z1fILj3EEvv", P, "void f<3u>()"},
      {"_Z1fILl3EEvv", P, "void f<3l>()"},
      {"_Z1fILm3EEvv", P, "void f<3ul>()"},
      {"_Z1fILx3EEvv", P, "void f<3ll>()"},
      {"_Z1fILy3EEvv", P, "void f<3ull>()"},
      {"_Z1fILin3EEvv", P, "void f<-3>()"},
      {"_Z1fILb0EEvv", P, "void f<false>()"},
      {"_Z1fILb1EEvv", P, "void f<true>()"},
      {"_Z1fILb2EEvv", P, "void f<(bool)2>()"},
      {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
      {"_Z1fILd4008000000000000EEvv", P, "void f<(double)[4008000000000000]>()"},
      {"_Z1fILfn3f800000EEvv", P, "void f<(float)-[3f800000]>()"},
      {"_Z1fIL1E3EEvv", P, "void f<(E)3>()"},
      // a ">" inside template arguments
      {"_Z1fIXgtLi1ELi2EEEvv", P, "void f<((1)>(2))>()"},
      {"_Z1fIXltLi1ELi2EEEvv", P, "void f<(1)<(2)>()"},
      // packs
      {"_Z1fIJEEvDpT_", P, "void f<>()"},
      {"_Z1fIiJEEvT_DpT0_", P, "void f<int>(int)"},
      {"_Z1fIJiEEvDpPT_", P, "void f<int>(int*)"},
      {"_Z1fIJicEEvDpRKT_", P, "void f<int, char>(int const&, char const&)"},
      {"_Z1fIJ1AEEvv", P, "void f<A>()"},
      {"_Z1fIJ1AI1BEEEvv", P, "void f<A<B> >()"},
      // the separator taken back before an empty pack leaves "> >" intact
      {"_Z1fI1AIiEJEEvv", P, "void f<A<int> >()"},
      // an empty pack takes no separator wherever it stands in its list
      {"_Z1fIJEEvDpT_i", P, "void f<>(int)"},
      {"_Z1fIJEJEEvDpT_DpT0_i", P, "void f<>(int)"},
      {"_Z1fIJEEviDpT_i", P, "void f<>(int, int)"},
      {"_Z1gIJEEv1AIiDpT_iE", P, "void g<>(A<int, int>)"},
      {"_Z1gIJEEv1AIDpT_iE", P, "void g<>(A<int>)"},
      {"_Z1fIJEEvPFvDpT_iE", P, "void f<>(void (*)(int))"},
      {"_Z1fIJicEEviDpRKT_i", P, "void f<int, char>(int, int const&, char const&, int)"},
      {"_ZN5clang6interp15ByteCodeEmitter6emitOpIJEEEbNS0_6OpcodeEDpRKT_RKNS0_10SourceInfoE", P,
       "bool clang::interp::ByteCodeEmitter::emitOp<>(clang::interp::Opcode, "
       "clang::interp::SourceInfo const&)"},
      {"_ZN1AIiEcvT_IiEEv", P, "A<int>::operator int<int>()"},
      // lambdas and unnamed types
      {"_ZZ1fvENKUliE_clEi", P, "f()::{lambda(int)#1}::operator()(int) const"},
      {"_ZZ1fvENKUlT_E0_clIiEEDaS_", P, "auto f()::{lambda(auto:1)#2}::operator()<int>(int) const"},
      // a pack of a lambda's own parameters has no arguments to expand
      {"_ZZ1fvENKUlDpT_E_clEv", P, "f()::{lambda((auto:1)...)#1}::operator()() const"},
      {"_ZZ1fvENKUlDpOT_E_clIJiEEEDaS1_", P,
       "auto f()::{lambda((auto:1&&)...)#1}::operator()<int>(int&&) const"},
      {"_ZN1AUt0_E", P, "A::{unnamed type#2}"},
      // operators as names
      {"_ZN1AplERKS_", P, "A::operator+(A const&)"},
      {"_ZN1AcviEv", P, "A::operator int()"},
      {"_ZN1AcvT_IiEEv", P, "A::operator int<int>()"},
      {"_ZN1AnwEm", P, "A::operator new(unsigned long)"},
      {"_ZN1AdaEPv", P, "A::operator delete[](void*)"},
      {"_ZN1AixEi", P, "A::operator[](int)"},
      {"_ZN1AclEv", P, "A::operator()()"},
      {"_ZN1Av23fooEv", P, "A::operator foo()"},
      {"_Zli2_xPKc", P, "operator\"\" _x(char const*)"},
      {"_ZN1AaSERKS_", P, "A::operator=(A const&)"},
      // reference collapsing through template arguments
      {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
      {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
      {"_Z1fIOiEvOT_", P, "void f<int&&>(int&&)"},
      {"_Z1fIiEvOT_", P, "void f<int>(int&&)"},
      // decltype and member access
      {"_Z1fIiEDtfp_ET_", P, "decltype ({parm#1}) f<int>(int)"},
      {"_Z1gIiEDTcl1ffp_EET_", P, "decltype (f({parm#1})) g<int>(int)"},
      {"_Z1fIiEDTadsr1AIT_E1gIiEET_", P, "decltype (&A<int>::g<int>) f<int>(int)"},
      // return type options
      {"_Z1fIiEvT_", P | DEMANGLE_RET_LAST, "f<int>(int)void"},
      {"_Z1fIiEvT_", P | DEMANGLE_NO_RET, "f<int>(int)"},
      {"_Z1fIiEPFivET_", P, "int (*f<int>(int))()"},
      // Java flavour
      {"_ZN4java4lang6Object4waitEx", P | DEMANGLE_JAVA, "java.lang.Object.wait(long)"},
      {"_ZN4java4lang6String6concatEPS1_", P | DEMANGLE_JAVA,
       "java.lang.String.concat(java.lang.String)"},
      {"_ZN3Foo3barEP6JArrayIiE", P | DEMANGLE_JAVA, "Foo.bar(int[])"},
      {"_ZN3Foo3barEbjw", P | DEMANGLE_JAVA, "Foo.bar(boolean, unsigned, char)"},
      {"_ZN3Foo8a__U41_bEv", P | DEMANGLE_JAVA, "Foo.aAb()"},
      {"_ZN3Foo8a__U4x_bEv", P | DEMANGLE_JAVA, "Foo.a__U4x_b()"},
      {"_ZN3Foo3barEv", P | DEMANGLE_JAVA, "Foo.bar()"},
      {"_ZN3Foo3bar$Ev", P | DEMANGLE_JAVA, "Foo.bar()"},
      {"_ZGr9_ab$S$_$$", P | DEMANGLE_JAVA, "java resource ab/.$"},
      {"_ZGr4_a$x", P, nullptr},
  };
  expect_cases(cases);
}

TEST(CplusPrint, JavaEntryUsesItsOwnOptions) {
  char* r = demangle_java("_ZN4java4lang6Object4waitEx");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "java.lang.Object.wait(long)");
  free(r);
  std::string out;
  auto cb = [](const char* t, size_t n, void* o) { static_cast<std::string*>(o)->append(t, n); };
  EXPECT_EQ(demangle_java_to_callback("_ZN3Foo3barEv", cb, &out), 1);
  EXPECT_EQ(out, "Foo.bar()");
}

TEST(CplusPrint, LongOutputReachesTheCallbackInPieces) {
  // A name of 300 characters printed twice through a substitution.
  std::string id(300, 'x');
  std::string mangled = "_Z1f300" + id + "S_";
  std::vector<std::string> pieces;
  auto cb = [](const char* t, size_t n, void* o) {
    auto* v = static_cast<std::vector<std::string>*>(o);
    EXPECT_EQ(strlen(t), n);  // each piece is NUL-terminated
    v->emplace_back(t, n);
  };
  ASSERT_EQ(demangle_cxx_to_callback(mangled.c_str(), P, cb, &pieces), 1);
  EXPECT_GE(pieces.size(), 3u);
  std::string all;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 255u);
    all += p;
  }
  EXPECT_EQ(all, "f(" + id + ", " + id + ")");
}

// The printer hands its buffer on every 255 characters; an empty pack
// between two parameters takes back its separator, or writes none, on
// whichever side of such a break it falls.
TEST(CplusPrint, AnEmptyPackTakesNoSeparatorAcrossBufferBreaks) {
  for (size_t n = 235; n <= 255; ++n) {
    const std::string id(n, 'x');
    const std::string mangled = "_Z1fIJEEv" + std::to_string(n) + id + "DpT_i";
    char* r = demangle_cxx(mangled.c_str(), P);
    ASSERT_NE(r, nullptr) << n;
    EXPECT_EQ(std::string(r), "void f<>(" + id + ", int)") << n;
    free(r);
  }
}

TEST(CplusPrint, AllocatingEntryReportsSizes) {
  size_t size = 99;
  char* r = demangle_cxx_alloc("_Z1fv", P, &size);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "f()");
  EXPECT_GE(size, 4u);
  EXPECT_EQ(size & (size - 1), 0u);  // grown by doubling from 2
  free(r);
  EXPECT_EQ(demangle_cxx_alloc("nothing", P, &size), nullptr);
  EXPECT_EQ(size, 0u);

  demangle_growable_buffer gb{nullptr, 0, 0, 0};
  demangle_growable_buffer_append("abc", 3, &gb);
  EXPECT_EQ(gb.alloc, 4u);
  demangle_growable_buffer_append("de", 2, &gb);
  EXPECT_EQ(gb.alloc, 8u);
  EXPECT_STREQ(gb.text, "abcde");
  free(gb.text);
}

TEST(CplusPrint, DepthLimitAndSharedSubtreesFail) {
  // Printing deeper than the recursion limit fails instead of crashing.
  std::string deep = "_Z1f" + std::string(2000, 'P') + "i";
  EXPECT_FALSE(demangled(deep, P | DEMANGLE_NO_LIMITS));
  EXPECT_TRUE(demangled("_Z1f" + std::string(400, 'P') + "i", P));

  // Each template argument list doubles the printed size through
  // substitutions: the printer's work is capped instead of running away.
  // f(A, B<A, A>, B<B<A, A>, B<A, A> >, ...): each parameter names the
  // previous one twice, so the text doubles with every level.
  auto base36 = [](int v) {
    std::string out;
    do {
      int d = v % 36;
      out.insert(out.begin(), (char)(d < 10 ? '0' + d : 'A' + d - 10));
      v /= 36;
    } while (v);
    return out;
  };
  std::string blow = "_Z1f1A1BIS_S_E";
  for (int k = 2; k <= 40; ++k) {
    std::string prev = "S" + base36(2 * k - 3) + "_";
    blow += "1BI" + prev + prev + "E";
  }
  auto eight = demangled(blow.substr(0, blow.find("1BIS5_")));
  ASSERT_TRUE(eight);
  EXPECT_EQ(*eight,
            "f(A, B<A, A>, B<B<A, A>, B<A, A> >, B<B<B<A, A>, B<A, A> >, B<B<A, A>, B<A, A> > >)");
  EXPECT_FALSE(demangled(blow, P));
}

// f<A<int> >(B<A<int>, ... (n times)>, B<...> (m times), A<int>& (r times)):
// every visit of the shared B counts its n templates again.
std::string shared_templates(int n, int m, int r) {
  std::string s = "_Z1fI1AIiEEv1BI";
  for (int i = 0; i < n; ++i) s += "S1_";
  s += "E";
  for (int i = 0; i < m; ++i) s += "S3_";
  for (int i = 0; i < r; ++i) s += "RT_";
  return s;
}

TEST(CplusPrint, ScratchSizesAreCheckedAndCapped) {
  // Within the caps the name prints in full.
  auto small = demangled(shared_templates(3, 2, 2));
  ASSERT_TRUE(small);
  const std::string b = "B<A<int>, A<int>, A<int> >";
  EXPECT_EQ(*small, "void f<A<int> >(" + b + ", " + b + ", " + b + ", A<int>&, A<int>&)");
  // About 5,000 counted templates times 100 references would size the
  // copy pool at half a million entries: the name fails instead.
  std::string big = shared_templates(50, 100, 100);
  ASSERT_LE(big.size(), 1024u);
  EXPECT_FALSE(demangled(big));
}

TEST(CplusPrint, PrintTreeFlushesEvenAfterFailure) {
  std::string out;
  auto cb = [](const char* t, size_t n, void* o) { static_cast<std::string*>(o)->append(t, n); };
  // A template parameter with no template around it fails the print.
  EXPECT_EQ(demangle_cxx_to_callback("_Z1fT_", P, cb, &out), 0);
  EXPECT_EQ(out.substr(0, 2), "f(");
}

}  // namespace

namespace {

TEST(CplusPrint, PrintToBufferStartsAtThePowerOfTwoOfTheHint) {
  const char* text = "_ZN1A1fEv";
  std::vector<demangle_node> comps(2 * strlen(text));
  std::vector<demangle_node*> subs(strlen(text));
  demangle_parse_state st;
  demangle_parse_state_init(&st, text, DEMANGLE_PARAMS, strlen(text), comps.data(), subs.data());
  demangle_node* tree = demangle_parse_input(&st);
  ASSERT_NE(tree, nullptr);
  const struct {
    size_t hint, size;
  } cases[] = {{0, 8}, {1, 8}, {3, 8}, {20, 32}, {64, 64}, {65, 128}};
  for (const auto& c : cases) {
    size_t size = 0;
    char* r = demangle_print_to_buffer(DEMANGLE_PARAMS, tree, c.hint, &size);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "A::f()");
    EXPECT_EQ(size, c.size) << c.hint;
    free(r);
  }
}

TEST(CplusPrint, QualifiersBitChangesNothing) {
  for (const char* name : {"_ZNK1A1fEv", "_Z1fPVKi", "_ZN1AC1ERKS_"})
    EXPECT_EQ(show(demangled(name, DEMANGLE_PARAMS | DEMANGLE_QUALIFIERS)), show(demangled(name)));
}

}  // namespace
