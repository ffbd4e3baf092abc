// Entries, limits, parser productions: substitutions, template arguments,
// expressions, special names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cplus_test_util.h"
#include "support/demangle/cplus_internal.h"

namespace {

// Asks for parameters in the output. With it the whole input has to be used up: "_Z1fvX" gives no
// result, while options 0 stop after the name and give "f".
constexpr demangle_options P = DEMANGLE_PARAMS;

// Each row holds a name, the options and the expected text, with null meaning that no result may
// come back. A name is repeated under other options where they change the outcome: "_Z1fSs" prints
// std::string normally and the full basic_string under DEMANGLE_VERBOSE.
TEST(CplusParse, TableOfEdgeCases) {
  // Back-references count from S_ as the first entry and S0_ as the second, in base 36. In the
  // a::b::...::k row the eleven prefixes fill S_ to S9_, so PS9_ is a pointer to the whole name.
  // That pointer becomes the twelfth entry, SA_, and PSA_ prints two stars. Template parameters
  // count the same way: T_ is the first argument and T0_ the second, so "_Z1fIicEvT0_" takes a
  // char and the same reference with a single argument fails.
  const demangle_case cases[] = {
      // whole input only with parameters; clone suffixes only then
      {"_Z1fv", P, "f()"},
      {"_Z1fvX", P, nullptr},
      {"_Z1fvX", 0, "f"},
      {"_Z1fv.constprop.0", P, "f() [clone .constprop.0]"},
      {"_Z1fv.constprop.0", 0, "f"},
      {"_Z1fv.isra.0.part.1", P, "f() [clone .isra.0] [clone .part.1]"},
      {"_Z1fv.cold", P, "f() [clone .cold]"},
      {"_Z1fv.42", P, "f() [clone .42]"},
      {"_Z1fv.constprop.0.isra.1", P, "f() [clone .constprop.0] [clone .isra.1]"},
      // anonymous namespace and global constructor lists
      {"_ZN12_GLOBAL__N_11fEv", P, "(anonymous namespace)::f()"},
      {"_GLOBAL__I_main", P, "global constructors keyed to main"},
      {"_GLOBAL__D_foo", P, "global destructors keyed to foo"},
      {"_GLOBAL__sub_I_main", P, nullptr},
      {"_GLOBAL__I__Z1fv", P, "global constructors keyed to f()"},
      {"_GLOBAL_.D_x", 0, "global destructors keyed to x"},
      {"_GLOBAL_$I$x", 0, nullptr},
      // constructors and destructors
      {"_ZN1AC4Ev", P, "A::A()"},
      {"_ZN1AD4Ev", P, "A::~A()"},
      {"_ZN1AD3Ev", P, nullptr},
      {"_ZN1AC6Ev", P, nullptr},
      {"_ZN1AD0Ev", P, "A::~A()"},
      {"_ZN1BCI11AEi", P, "B::B(int)"},
      {"_ZC1v", P, nullptr},  // no source name before the constructor
      // ... named after the class a back-reference stands for, plain,
      // ABI-tagged or a template, not after the last name read
      {"_ZN1N1A1gIZNS0_C2EvEUlvE_EEvT_", P,
       "void N::A::g<N::A::A()::{lambda()#1}>(N::A::A()::{lambda()#1})"},
      {"_ZN1N1A1gIZNS0_D0EvEUlvE_EEvT_", P,
       "void N::A::g<N::A::~A()::{lambda()#1}>(N::A::~A()::{lambda()#1})"},
      {"_ZN1N1AB3tag1gIZNS0_D4EvEUlvE_EEvT_", P,
       "void N::A[abi:tag]::g<N::A[abi:tag]::~A()::{lambda()#1}>"
       "(N::A[abi:tag]::~A()::{lambda()#1})"},
      {"_ZN1N1BIiE1hIZNS1_C4EvEUlvE_EEvT_", P,
       "void N::B<int>::h<N::B<int>::B()::{lambda()#1}>(N::B<int>::B()::{lambda()#1})"},
      {"_ZN1N1BIiE1hIZNS0_IcED2EvEUlvE_EEvT_", P,
       "void N::B<int>::h<N::B<char>::~B()::{lambda()#1}>(N::B<char>::~B()::{lambda()#1})"},
      {"_ZZN13rocksdb_cache20BinnedLRUHandleTable22ApplyToAllCacheEntriesIZNS0_D4EvEUlPNS_"
       "15BinnedLRUHandleEE_EEvT_E15assert_data_ctx",
       P,
       "rocksdb_cache::BinnedLRUHandleTable::ApplyToAllCacheEntries<rocksdb_cache::"
       "BinnedLRUHandleTable::~BinnedLRUHandleTable()::{lambda(rocksdb_cache::BinnedLRUHandle*)#1}>"
       "(rocksdb_cache::BinnedLRUHandleTable::~BinnedLRUHandleTable()::{lambda(rocksdb_cache::"
       "BinnedLRUHandle*)#1})::assert_data_ctx"},
      // standard substitutions keep the names they set themselves
      {"_ZNSaIcEC1Ev", P, "std::allocator<char>::allocator()"},
      {"_ZNSaIcED2Ev", P, "std::allocator<char>::~allocator()"},
      // substitutions
      {"_Z1fP1AS_", P, "f(A*, A)"},
      {"_Z1fP1AS0_", P, "f(A*, A*)"},
      {"_Z1fP1AS1_", P, nullptr},
      {"_Z1fP1AS0", P, nullptr},
      {"_Z1fN1a1b1c1d1e1f1g1h1i1j1kEPS9_PSA_", P,
       "f(a::b::c::d::e::f::g::h::i::j::k, a::b::c::d::e::f::g::h::i::j::k*, "
       "a::b::c::d::e::f::g::h::i::j::k**)"},
      {"_Z1fN1a1bEPS_", P, "f(a::b, a*)"},
      {"_Z1fSaIcE", P, "f(std::allocator<char>)"},
      {"_Z1fSaIcE", P | DEMANGLE_VERBOSE, "f(std::allocator<char>)"},
      {"_Z1fSs", P, "f(std::string)"},
      {"_Z1fSs", P | DEMANGLE_VERBOSE,
       "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
      {"_ZNSsC1Ev", P,
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
      {"_ZNSoD1Ev", P, "std::basic_ostream<char, std::char_traits<char> >::~basic_ostream()"},
      {"_ZNSo5flushEv", P, "std::ostream::flush()"},
      {"_ZSt4cout", P, "std::cout"},
      {"_Z1fSx", P, nullptr},
      // a closure or unnamed type is no entry of its own: only the prefix,
      // local name or type it ends is
      {"_ZN2ns3MgrIZNS_3getEPiEUlvE_E6manageERKNS_3BufERS4_i", P,
       "ns::Mgr<ns::get(int*)::{lambda()#1}>::manage(ns::Buf const&, ns::Buf&, int)"},
      {"_ZN2ns1gINS_1SUt_EEEvT_RKNS_3BufERS4_", P,
       "void ns::g<ns::S::{unnamed type#1}>(ns::S::{unnamed type#1}, ns::Buf const&, ns::Buf&)"},
      {"_ZZ1fvENKUlvE_clEPKcS0_", P,
       "f()::{lambda()#1}::operator()(char const*, char const) const"},
      {"_ZZ1fvENUt_1gEPKcS0_", P, "f()::{unnamed type#1}::g(char const*, char const)"},
      // template parameters and arguments
      {"_Z1fIiEvT_", P, "void f<int>(int)"},
      {"_Z1fIicEvT0_", P, "void f<int, char>(char)"},
      {"_Z1fIiEvT0_", P, nullptr},
      {"_Z1fIEvv", P, "void f<>()"},
      {"_Z1fILDnEEvv", P, nullptr},
      {"_Z1fILDn0EEvv", P, "void f<(decltype(nullptr))0>()"},
      {"_Z1fIXadL_ZN1A1gEvEEEvv", P, "void f<&A::g>()"},
      {"_Z1fIXadL_Z1gvEEEvv", P, "void f<&(g())>()"},
      {"_Z1fIL_Z1gvEEvv", P, "void f<g()>()"},
      // operators and expressions
      {"_Z1fIiEvRAplT_Li1E_i", P, "void f<int>(int (&) [(int)+(1)])"},
      {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
      {"_Z1fIiEDTzzfp_ET_", P, nullptr},
      {"_Z1fIiEDTcl1gfp_EET_", P, "decltype (g({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTqufp_Li1ELi2EET_", P, "decltype ({parm#1}?(1) : (2)) f<int>(int)"},
      {"_Z1fIiEDTscPT_fp_ET_", P, "decltype (static_cast<int*>({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTdtfp_1xET_", P, "decltype ({parm#1}.x) f<int>(int)"},
      {"_Z1fIiEDTstT_ET_", P, "decltype (sizeof (int)) f<int>(int)"},
      {"_Z1fIiEDTnw_T_EET_", P, "decltype (new int) f<int>(int)"},
      {"_Z1fIiEDTnw_T_piLi3EEET_", P, "decltype (new int(3)) f<int>(int)"},
      {"_Z1fIiEDTtlT_Li1EEET_", P, "decltype (int{1}) f<int>(int)"},
      {"_Z1fIiEDTcvT__EET_", P, "decltype ((int)()) f<int>(int)"},
      {"_Z1fIiEDTsrT_1xET_", P, "decltype (int::x) f<int>(int)"},
      {"_Z1fIiEDTfpTET_", P, "decltype (this) f<int>(int)"},
      {"_Z1fIJicEEvDpT_", P, "void f<int, char>(int, char)"},
      {"_Z1fIJicEEDTsZT_EDpT_", P, "decltype (2) f<int, char>(int, char)"},
      {"_Z1fIJicEEDTflplfp_EDpT_", P, "decltype ((...+{parm#1})) f<int, char>(int, char)"},
      {"_Z1fIJicEEDTfrplfp_EDpT_", P, "decltype (({parm#1}+...)) f<int, char>(int, char)"},
      {"_Z1fIJicEEDTfLplLi0Efp_EDpT_", P, "decltype (((0)+...+{parm#1})) f<int, char>(int, char)"},
      // special names
      {"_ZTV1A", P, "vtable for A"},
      {"_ZTT1A", P, "VTT for A"},
      {"_ZTI1A", P, "typeinfo for A"},
      {"_ZTS1A", P, "typeinfo name for A"},
      {"_ZTF1A", P, "typeinfo fn for A"},
      {"_ZTJ1A", P, "java Class for A"},
      {"_ZTH1x", P, "TLS init function for x"},
      {"_ZTW1x", P, "TLS wrapper function for x"},
      {"_ZThn8_N1A1fEv", P, "non-virtual thunk to A::f()"},
      {"_ZTv0_n24_N1A1fEv", P, "virtual thunk to A::f()"},
      {"_ZTch0_h8_N1A1fEv", P, "covariant return thunk to A::f()"},
      {"_ZTC1B8_1A", P, "construction vtable for A-in-B"},
      {"_ZGVZ1fvE1x", P, "guard variable for f()::x"},
      {"_ZGR1x_", P, "reference temporary #0 for x"},
      {"_ZGR1x0_", P, "reference temporary #1 for x"},
      {"_ZGA1fv", P, "hidden alias for f()"},
      {"_ZGTt1fv", P, "transaction clone for f()"},
      {"_ZGTn1fv", P, "non-transaction clone for f()"},
      {"_ZTAXtl1AEE", P, "template parameter object for A{}"},
      {"_ZGr", P, nullptr},
      {"_ZT", P, nullptr},
      // local names
      {"_ZZ1fvE1x", P, "f()::x"},
      {"_ZZ1fvE1x_0", P, "f()::x"},
      {"_ZZ1fvE1x__12_", P, "f()::x"},
      {"_ZZ1fvEs", P, "f()::string literal"},
      {"_ZZ1fvEd_1x", P, "f()::{default arg#1}::x"},
      {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
      {"_ZZ1fvENUt_1gEv", P, "f()::{unnamed type#1}::g()"},
      // qualifiers and function types
      {"_Z1fPVKi", P, "f(int const volatile*)"},
      {"_Z1fPrKi", P, "f(int const restrict*)"},
      {"_ZNR1A1fEv", P, "A::f() &"},
      {"_ZNO1A1fEv", P, "A::f() &&"},
      {"_ZNKO1A1fEv", P, "A::f() const &&"},
      {"_Z1fPFvvRE", P, "f(void (*)() &)"},
      {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
      {"_Z1fPDxFvvE", P, "f(void (*)() transaction_safe)"},
      {"_Z1fPDwiEFvvE", P, "f(void (*)() throw(int))"},
      {"_Z1fPKFvvE", P, "f(void (*)() const)"},
      {"_Z1fU8__vectori", P, "f(int __vector)"},
      {"_Z1fDv4_f", P, "f(float __vector(4))"},
      {"_Z1fu3foo", P, "f(foo)"},
      {"_Z1fCd", P, "f(double complex)"},
      {"_Z1fGd", P, "f(double imaginary)"},
      {"_Z1fPCd", P, "f(double complex*)"},
      {"_Z1fDF16_s", P, nullptr},
      {"_Z1fDFis", P, "f(_Sat _Fract)"},
      {"_Z1fDF1l0n", P, "f(long _Accum)"},
      {"_Z1fDF1s0n", P, "f(short _Accum)"},
      {"_Z1fDa", P, "f(auto)"},
      {"_Z1fDc", P, "f(decltype(auto))"},
      {"_Z1fDs", P, "f(char16_t)"},
      {"_Z1fDi", P, "f(char32_t)"},
      {"_Z1fDh", P, "f(half)"},
      {"_Z1fDf", P, "f(decimal32)"},
      {"_Z1fDu", P, nullptr},
      {"_Z1fk", P, nullptr},
      // ABI tags
      {"_Z1fB5cxx11v", P, "f[abi:cxx11]()"},
      {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEED1Ev", P,
       "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> "
       ">::~basic_string()"},
      // types with DEMANGLE_TYPES
      {"PFivE", DEMANGLE_TYPES, "int (*)()"},
      {"i", DEMANGLE_TYPES, "int"},
      {"i", 0, nullptr},
      {"A10_i", DEMANGLE_TYPES, "int [10]"},
      // arbitrary trailing or truncated text
      {"_Z", P, nullptr},
      {"_ZN", P, nullptr},
      {"_ZN1A", P, nullptr},
      {"_Z3abc", P, "abc"},
      {"_Z4abc", P, nullptr},
      {"_Z1fIi", P, nullptr},
      {"_ZL1xv", P, "x()"},
  };
  expect_cases(cases);
}

// Input of up to 1024 characters is accepted, counting the "_Z" and the length digits as well as
// the name. DEMANGLE_NO_LIMITS lifts the bound.
TEST(CplusParse, InputLengthLimitAndNoLimits) {
  // _Z + name of n characters: "_Z" "1000" + 1020 letters = 1026 > 1024
  std::string name(1020, 'a');
  // Six characters of prefix and 1020 letters. The name is well formed, so the length alone makes
  // the first call fail, as the second call shows by succeeding.
  std::string longer = "_Z1020" + name;  // 1026 characters
  EXPECT_FALSE(demangled(longer));
  EXPECT_EQ(show(demangled(longer, P | DEMANGLE_NO_LIMITS)), name);
  std::string exact = "_Z1018" + std::string(1018, 'b');  // 1024 characters
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(show(demangled(exact)), std::string(1018, 'b'));
  // At 1025 characters this is the shortest input that must be refused, which pins the bound
  // together with the 1024-character case above.
  std::string one_more = "_Z1019" + std::string(1019, 'b');
  EXPECT_FALSE(demangled(one_more));
}

// Parses a type directly, with the arrays on the heap of the test.
demangle_node* parse_type(const std::string& text, demangle_options options,
                          std::vector<demangle_node>& comps, std::vector<demangle_node*>& subs) {
  // The init call receives the text length but no array sizes, so the arrays must match what the
  // parser derives from that length: two nodes and one substitution per character. Smaller vectors
  // would let it write past their ends. The caller owns both because the returned node outlives
  // this function's parse state. A later call may reallocate them, so an earlier result must not
  // be used after it.
  comps.resize(2 * text.size());
  subs.resize(text.size());
  demangle_parse_state st;
  demangle_parse_state_init(&st, text.data(), options, text.size(), comps.data(), subs.data());
  return demangle_parse_type(&st);
}

// Pins the deepest function type the parser accepts: 2049 levels parse, 2050 do not, and
// DEMANGLE_NO_LIMITS lets the deeper one through. Calling the type parser directly keeps the input
// length limit and the printer out of the result.
TEST(CplusParse, FunctionTypeNestingLimit) {
  // Each level is the return type of the one around it.
  auto nested = [](int n) {
    // Builds n opening F's, the innermost return type, then a void parameter list and closing E
    // for each level. For n = 2 this is "FFvvEvE": the inner "FvvE" is the return type of the
    // outer function.
    std::string s(n, 'F');
    s += "v";
    for (int i = 0; i < n; ++i) s += "vE";
    return s;
  };
  std::vector<demangle_node> comps;
  std::vector<demangle_node*> subs;
  EXPECT_NE(parse_type(nested(2049), 0, comps, subs), nullptr);
  EXPECT_EQ(parse_type(nested(2050), 0, comps, subs), nullptr);
  EXPECT_NE(parse_type(nested(2050), DEMANGLE_NO_LIMITS, comps, subs), nullptr);
  // Through the entry a nest that deep only prints with the limits lifted,
  // and then only as deep as the printer goes: failure, never a crash.
  EXPECT_FALSE(demangled("PF" + nested(3000).substr(1), DEMANGLE_TYPES | DEMANGLE_NO_LIMITS));
  // One level is "FvvE", a function returning void and taking nothing, which confirms that the
  // generated texts are valid types.
  EXPECT_EQ(show(demangled(nested(1), DEMANGLE_TYPES)), "void ()");
}

TEST(CplusParse, DeepNestingWithoutLimitsFailsCleanly) {
  // Stack guards: very deep input with the limits lifted must not crash.
  for (const char* unit : {"P", "A_", "N1a", "Z", "IS_", "Xpp"}) {
    // Each unit starts another nested construct, so 200000 copies drive the recursion far deeper
    // than the call stack could follow unchecked. The test wants a plain failure back; a missing
    // guard would show up as a crash of the whole test program.
    std::string s = "_Z1f" + std::string();
    for (int i = 0; i < 200000; ++i) s += unit;
    s += "iE";
    EXPECT_FALSE(demangled(s, P | DEMANGLE_NO_LIMITS)) << unit;
    // With DEMANGLE_TYPES a bare type is accepted as input too, so the same text is tried under
    // that option as well.
    EXPECT_FALSE(demangled(s, P | DEMANGLE_TYPES | DEMANGLE_NO_LIMITS)) << unit;
  }
}

// Nothing here measures time: a parser that reread without a bound would hang the test rather than
// fail an expectation.
TEST(CplusParse, NestedConversionRetriesStayBounded) {
  // A conversion operator's template arguments are read twice; nested
  // inside each other the rereads would multiply to 2^60 here.
  std::string s = "_ZN1AcvT_I";
  // Each "T_I" opens one more argument list inside the previous one, and the loop below closes
  // these sixty again.
  for (int i = 0; i < 60; ++i) s += "T_I";
  s += "i";
  for (int i = 0; i < 60; ++i) s += "E";
  // The first E closes the conversion operator's own argument list, the second the nested name,
  // and v is the empty parameter list.
  s += "EEv";
  EXPECT_FALSE(demangled(s));
  EXPECT_FALSE(demangled(s, 0));
}

TEST(CplusParse, CtorAndDtorKinds) {
  const struct {
    const char* name;
    // Zero means not of that sort, and both functions run on each name, so a constructor must not
    // be reported as a destructor. Constructor kinds equal the digit in the name. Destructor kinds
    // do not: D0, D1 and D2 give 1, 2 and 3, while D4 and D5 give 4 and 5. D3 is no valid name and
    // gives 0.
    int ctor, dtor;
  } cases[] = {
      {"_ZN1AC1Ev", 1, 0},  {"_ZN1AC2Ev", 2, 0}, {"_ZN1AC3Ev", 3, 0}, {"_ZN1AC4Ev", 4, 0},
      {"_ZN1AC5Ev", 5, 0},  {"_ZN1AD0Ev", 0, 1}, {"_ZN1AD1Ev", 0, 2}, {"_ZN1AD2Ev", 0, 3},
      {"_ZN1AD4Ev", 0, 4},  {"_ZN1AD5Ev", 0, 5}, {"_Z1fv", 0, 0},     {"_ZN1AC2IiEET_", 2, 0},
      {"_ZNK1A1fEv", 0, 0}, {"garbage", 0, 0},   {"_ZN1AD3Ev", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(demangle_ctor_kind(c.name), c.ctor) << c.name;
    EXPECT_EQ(demangle_dtor_kind(c.name), c.dtor) << c.name;
  }
}

// The lookup halves the table at each step, so a row out of order could make other rows
// unfindable. The test checks the order first and then looks up each row by its own code.
TEST(CplusParse, OperatorTableIsSortedAndSearchedByBisection) {
  int rows = 0;
  while (demangle_operator_table[rows].code) ++rows;
  // A row with a null code ends the table and is not counted. Adding or removing an operator means
  // changing this number too.
  EXPECT_EQ(rows, 67);
  // Strictly less, so a duplicated code fails as well as a misplaced one.
  for (int i = 1; i < rows; ++i)
    EXPECT_LT(strcmp(demangle_operator_table[i - 1].code, demangle_operator_table[i].code), 0) << i;
  for (int i = 0; i < rows; ++i) {
    const demangle_operator* op = demangle_find_operator(demangle_operator_table[i].code[0],
                                                         demangle_operator_table[i].code[1]);
    // Compares addresses: the lookup has to return the table's own row, including the first and
    // the last, where bisection bounds tend to go wrong.
    EXPECT_EQ(op, &demangle_operator_table[i]);
  }
  // A code that is absent must give null, not the row where the search happened to stop.
  EXPECT_EQ(demangle_find_operator('z', 'z'), nullptr);
  EXPECT_EQ(demangle_find_operator('a', 'b'), nullptr);
}

TEST(CplusParse, NumbersAndFillers) {
  auto number = [](const char* text, bool compact) {
    // Ample for these texts: the longest has 10 characters, which calls for 20 nodes and 10
    // substitutions.
    std::vector<demangle_node> comps(64);
    std::vector<demangle_node*> subs(32);
    demangle_parse_state st;
    demangle_parse_state_init(&st, text, 0, strlen(text), comps.data(), subs.data());
    return compact ? demangle_parse_compact_number(&st) : demangle_parse_number(&st);
  };
  // The largest int still parses; one more would overflow and gives -1 instead of a wrapped value.
  EXPECT_EQ(number("2147483647", false), 2147483647);
  EXPECT_EQ(number("2147483648", false), -1);
  // A leading n is the minus sign of the encoding.
  EXPECT_EQ(number("n12", false), -12);
  // In the compact form a lone underscore is 0 and a written number stands for one more than
  // itself, so "4_" gives 5. Without the closing underscore, or with a minus sign, the result is
  // -1.
  EXPECT_EQ(number("_", true), 0);
  EXPECT_EQ(number("4_", true), 5);
  EXPECT_EQ(number("4", true), -1);
  EXPECT_EQ(number("n4_", true), -1);

  // The fill functions write into nodes the caller provides and need no parse state, so plain
  // locals will do. They return 1 on success and 0 when an argument is refused.
  demangle_node n, name;
  // Asserted because the calls below use this node as their operand.
  ASSERT_EQ(demangle_fill_name(&name, "x", 1), 1);
  EXPECT_EQ(demangle_fill_name(nullptr, "x", 1), 0);
  EXPECT_EQ(demangle_fill_name(&n, nullptr, 1), 0);
  EXPECT_EQ(demangle_fill_name(&n, "x", 0), 0);
  // Constructor kinds run from 1 to 5, so the values just outside are refused even with a good
  // name. A valid kind with a null name is refused too.
  EXPECT_EQ(demangle_fill_ctor(&n, 0, &name), 0);
  EXPECT_EQ(demangle_fill_ctor(&n, 6, &name), 0);
  EXPECT_EQ(demangle_fill_ctor(&n, 5, nullptr), 0);
  // Kind 3 is valid although "D3" is not: it is the number that D2 maps to.
  EXPECT_EQ(demangle_fill_dtor(&n, 3, &name), 1);
  EXPECT_EQ(n.kind, DK_DTOR);
  // A negative number is refused even though the name operand is good.
  EXPECT_EQ(demangle_fill_extended_operator(&n, -1, &name), 0);
  EXPECT_EQ(demangle_fill_extended_operator(&n, 2, &name), 1);
  EXPECT_EQ(n.kind, DK_EXTENDED_OPERATOR);
}

TEST(CplusParse, GenericConstructorRefusesMissingOperandsAndFullArray) {
  // Sized for the text length of 1 passed below: two nodes and one substitution, so both arrays
  // can be filled within a few calls.
  std::vector<demangle_node> comps(2);
  std::vector<demangle_node*> subs(1);
  demangle_parse_state st;
  demangle_parse_state_init(&st, "x", 0, 1, comps.data(), subs.data());
  demangle_node dummy{};
  // A qualified name needs both operands, and the right one is missing.
  EXPECT_EQ(demangle_new_component(&st, DK_QUAL_NAME, &dummy, nullptr), nullptr);
  // A name node holds text and a length, which demangle_fill_name sets, so the generic constructor
  // refuses this kind even with two operands.
  EXPECT_EQ(demangle_new_component(&st, DK_NAME, &dummy, &dummy), nullptr);
  EXPECT_EQ(demangle_new_component(&st, 81, &dummy, &dummy), nullptr);
  // The refused calls above must not have used up a node, since exactly two successes have to fit
  // from here on.
  EXPECT_NE(demangle_new_component(&st, DK_POINTER, &dummy, nullptr), nullptr);
  // A qualifier may be created without its operand, unlike the qualified name above.
  EXPECT_NE(demangle_new_component(&st, DK_CONST, nullptr, nullptr), nullptr);
  EXPECT_EQ(demangle_new_component(&st, DK_CONST, nullptr, nullptr), nullptr);  // full
  // There is one slot, so the second call must return 0 and not write past the vector.
  EXPECT_EQ(demangle_add_substitution(&st, &dummy), 1);
  EXPECT_EQ(demangle_add_substitution(&st, &dummy), 0);
}

}  // namespace
