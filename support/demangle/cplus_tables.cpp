// The constant tables of the C++ demangler: builtin types, standard
// substitutions and operators.
#include "support/demangle/cplus_internal.h"

// Holds the fixed rows that C++ codes are matched against, and the one function that searches the
// operator rows. Builtin rows are laid out by letter position, substitution rows carry their own
// letter, and operator rows are ordered for a binary search, so a new row has to respect the
// layout of its table. NL turns a string literal into two initialisers, the pointer and the length
// without the terminating zero, so lengths are fixed at compile time. It needs a real literal or
// array: given a char pointer, sizeof would measure the pointer.
#define NL(s) s, (int)(sizeof(s) - 1)

// The first 26 rows follow the alphabet, so a letter's row is its distance from 'a': 'i' gives 8,
// the int row. The null rows for k, p, q, r and u keep the later letters in place and must not be
// removed, and a reader has to expect a null name there. Rows 26 to 32 hold the two-letter D
// codes, in the order of the row comments and not of the alphabet. The second name differs from
// the first only for b, c, j, w and x.
const demangle_builtin_type demangle_builtin_type_table[33] = {
    {NL("signed char"), NL("signed char"), DPK_DEFAULT},                           // a
    {NL("bool"), NL("boolean"), DPK_BOOL},                                         // b
    {NL("char"), NL("byte"), DPK_DEFAULT},                                         // c
    {NL("double"), NL("double"), DPK_FLOAT},                                       // d
    {NL("long double"), NL("long double"), DPK_FLOAT},                             // e
    {NL("float"), NL("float"), DPK_FLOAT},                                         // f
    {NL("__float128"), NL("__float128"), DPK_FLOAT},                               // g
    {NL("unsigned char"), NL("unsigned char"), DPK_DEFAULT},                       // h
    {NL("int"), NL("int"), DPK_INT},                                               // i
    {NL("unsigned int"), NL("unsigned"), DPK_UNSIGNED},                            // j
    {nullptr, 0, nullptr, 0, DPK_DEFAULT},                                         // k
    {NL("long"), NL("long"), DPK_LONG},                                            // l
    {NL("unsigned long"), NL("unsigned long"), DPK_UNSIGNED_LONG},                 // m
    {NL("__int128"), NL("__int128"), DPK_DEFAULT},                                 // n
    {NL("unsigned __int128"), NL("unsigned __int128"), DPK_DEFAULT},               // o
    {nullptr, 0, nullptr, 0, DPK_DEFAULT},                                         // p
    {nullptr, 0, nullptr, 0, DPK_DEFAULT},                                         // q
    {nullptr, 0, nullptr, 0, DPK_DEFAULT},                                         // r
    {NL("short"), NL("short"), DPK_DEFAULT},                                       // s
    {NL("unsigned short"), NL("unsigned short"), DPK_DEFAULT},                     // t
    {nullptr, 0, nullptr, 0, DPK_DEFAULT},                                         // u
    {NL("void"), NL("void"), DPK_VOID},                                            // v
    {NL("wchar_t"), NL("char"), DPK_DEFAULT},                                      // w
    {NL("long long"), NL("long"), DPK_LONG_LONG},                                  // x
    {NL("unsigned long long"), NL("unsigned long long"), DPK_UNSIGNED_LONG_LONG},  // y
    {NL("..."), NL("..."), DPK_DEFAULT},                                           // z
    {NL("decimal32"), NL("decimal32"), DPK_DEFAULT},                               // Df
    {NL("decimal64"), NL("decimal64"), DPK_DEFAULT},                               // Dd
    {NL("decimal128"), NL("decimal128"), DPK_DEFAULT},                             // De
    {NL("half"), NL("half"), DPK_FLOAT},                                           // Dh
    {NL("char16_t"), NL("char16_t"), DPK_DEFAULT},                                 // Ds
    {NL("char32_t"), NL("char32_t"), DPK_DEFAULT},                                 // Di
    {NL("decltype(nullptr)"), NL("decltype(nullptr)"), DPK_DEFAULT},               // Dn
};

// Each row gives the letter, a short spelling, a full spelling and the bare class name without
// scope or arguments. The two spellings differ only for s, i, o and d, which name instances of
// templates. The 't' row has no class name because std is a namespace.
const demangle_standard_sub demangle_standard_substitutions[7] = {
    {'t', NL("std"), NL("std"), nullptr, 0},
    {'a', NL("std::allocator"), NL("std::allocator"), NL("allocator")},
    {'b', NL("std::basic_string"), NL("std::basic_string"), NL("basic_string")},
    {'s', NL("std::string"),
     NL("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     NL("basic_string")},
    {'i', NL("std::istream"), NL("std::basic_istream<char, std::char_traits<char> >"),
     NL("basic_istream")},
    {'o', NL("std::ostream"), NL("std::basic_ostream<char, std::char_traits<char> >"),
     NL("basic_ostream")},
    {'d', NL("std::iostream"), NL("std::basic_iostream<char, std::char_traits<char> >"),
     NL("basic_iostream")},
};

// Sorted by code in byte order: bisection relies on it.
const demangle_operator demangle_operator_table[68] = {
    {"aN", NL("&="), 2},
    {"aS", NL("="), 2},
    {"aa", NL("&&"), 2},
    {"ad", NL("&"), 1},
    {"an", NL("&"), 2},
    {"at", NL("alignof "), 1},
    {"az", NL("alignof "), 1},
    {"cc", NL("const_cast"), 2},
    {"cl", NL("()"), 2},
    {"cm", NL(","), 2},
    {"co", NL("~"), 1},
    {"dV", NL("/="), 2},
    {"da", NL("delete[] "), 1},
    {"dc", NL("dynamic_cast"), 2},
    {"de", NL("*"), 1},
    {"dl", NL("delete "), 1},
    {"ds", NL(".*"), 2},
    {"dt", NL("."), 2},
    {"dv", NL("/"), 2},
    {"eO", NL("^="), 2},
    {"eo", NL("^"), 2},
    {"eq", NL("=="), 2},
    {"fL", NL("..."), 3},
    {"fR", NL("..."), 3},
    {"fl", NL("..."), 2},
    {"fr", NL("..."), 2},
    {"ge", NL(">="), 2},
    {"gs", NL("::"), 1},
    {"gt", NL(">"), 2},
    {"ix", NL("[]"), 2},
    {"lS", NL("<<="), 2},
    {"le", NL("<="), 2},
    {"li", NL("operator\"\" "), 1},
    {"ls", NL("<<"), 2},
    {"lt", NL("<"), 2},
    {"mI", NL("-="), 2},
    {"mL", NL("*="), 2},
    {"mi", NL("-"), 2},
    {"ml", NL("*"), 2},
    {"mm", NL("--"), 1},
    {"na", NL("new[]"), 3},
    {"ne", NL("!="), 2},
    {"ng", NL("-"), 1},
    {"nt", NL("!"), 1},
    {"nw", NL("new"), 3},
    {"oR", NL("|="), 2},
    {"oo", NL("||"), 2},
    {"or", NL("|"), 2},
    {"pL", NL("+="), 2},
    {"pl", NL("+"), 2},
    {"pm", NL("->*"), 2},
    {"pp", NL("++"), 1},
    {"ps", NL("+"), 1},
    {"pt", NL("->"), 2},
    {"qu", NL("?"), 3},
    {"rM", NL("%="), 2},
    {"rS", NL(">>="), 2},
    {"rc", NL("reinterpret_cast"), 2},
    {"rm", NL("%"), 2},
    {"rs", NL(">>"), 2},
    {"sP", NL("sizeof..."), 1},
    {"sZ", NL("sizeof..."), 1},
    {"sc", NL("static_cast"), 2},
    {"st", NL("sizeof "), 1},
    {"sz", NL("sizeof "), 1},
    {"tr", NL("throw"), 0},
    {"tw", NL("throw "), 1},
    {nullptr, nullptr, 0, 0},
};

// Looks up a two-letter operator code by bisection and returns its row, or null. For "cl" it
// probes row 33 ("ls"), then 16 ("ds"), then 8, which matches.
const demangle_operator* demangle_find_operator(char c1, char c2) {
  // The range is half open, so 67 leaves out row 67, the null row, whose code pointer must not be
  // read. This bound has to change together with the table size.
  int lo = 0, hi = 67;  // the null row is not searched
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    const demangle_operator* p = &demangle_operator_table[mid];
    // Comparing as unsigned char gives byte order whether or not plain char is signed. Capitals
    // sort before small letters, so "aS" stands before "aa".
    unsigned char p1 = (unsigned char)p->code[0], p2 = (unsigned char)p->code[1];
    unsigned char k1 = (unsigned char)c1, k2 = (unsigned char)c2;
    if (p1 == k1 && p2 == k2) return p;
    // The second letter decides only when the first ones are equal.
    if (k1 < p1 || (k1 == p1 && k2 < p2))
      hi = mid;
    else
      lo = mid + 1;
  }
  // The range has shrunk to nothing, so the code has no row, as with "zz".
  return nullptr;
}
