#pragma once
// The files whose function entries nest deeper than any stack would hold a
// call per level, written at build time by make_nesting_fixtures into the
// folder NESTING_FIXTURES names (megabytes each: not kept in the tree).
//
// Each is one C unit a.c of /cu over .text [0x1000, 0x1100), whose lines are
// 5 from 0x1000 and 6 from 0x1080.  It declares `inl` (line 2, abstract)
// and `counter` (line 9, a variable at 0x3000 of .data, named by a symbol
// there), then main over all of .text (line 1), in which the entries nest
// kDepth deep; every inlined call there is of inl, at line 3, over all of
// .text.  The kinds:
//   inlined      kDepth inlined calls, each inside the one before;
//   bare         the same, but only the innermost call has addresses: the
//                others are its callers alone;
//   blocks       kDepth lexical blocks, each holding an inlined call in
//                which the next block lies;
//   subprograms  kDepth subprograms `sub` (line 4) over all of .text, each
//                inside the one before, the innermost holding one inlined
//                call;
//   siblings     kDepth lexical blocks around main (outside any function),
//                and kDepth inlined calls in main side by side.
// Each is written as `<kind>`; `inlined-compressed` is `inlined` with its
// debugging sections compressed.
#include <cstdint>

namespace nesting {

inline constexpr uint32_t kDepth = 300000;

inline constexpr const char* kKinds[] = {"inlined", "bare", "blocks", "subprograms", "siblings"};

}  // namespace nesting
