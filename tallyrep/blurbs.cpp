// The explanations printed beside the listings (unless -b): one for the
// flat profile, one for the call graph, one for the call graph in the BSD
// layout.  Each ends with a form-feed line and the same closing notice.
#include <cstdio>

#include "tallyrep/tallyrep.h"

namespace tallyrep {

namespace {

// The form feed is the first character here, so the blurbs themselves carry none, and whatever is
// printed before this text must end with a newline for the form feed to stand on a line of its
// own. The adjacent literals join into one array, and each line needs its own "\n".
const char kClosingNotice[] =
    "\f\n"
    "Copyright (C) 2026 The Vesk Tarnel developers.\n"
    "\n"
    "Copying and distribution of this explanation, with or without change,\n"
    "are permitted in any medium without royalty provided this notice is kept.\n";

// Labels fill the first 11 columns and the descriptions start after them; a heading of two rows,
// such as "cumulative" over " seconds", is read downwards while its description runs on beside it.
// The order of sorting stated here (self seconds first, name last) has to follow the code that
// sorts the flat profile.
const char kFlatBlurb[] =
    "\n"
    " %         the percentage of the total running time of the\n"
    "time       program spent in this function.\n"
    "\n"
    "cumulative a running sum of the seconds spent in this function\n"
    " seconds   and in every function listed above it.\n"
    "\n"
    "self       the seconds spent in this function alone; the listing\n"
    "seconds    is sorted by this column first.\n"
    "\n"
    "calls      how many times this function was called, when it was\n"
    "           profiled; empty when its calls were not counted.\n"
    "\n"
    " self      the average time spent in this function alone per\n"
    "ms/call    call, in the unit the heading shows.\n"
    "\n"
    " total     the average time spent in this function and in the\n"
    "ms/call    functions it called, per call, in the same unit.\n"
    "\n"
    "name       the name of the function; the listing is sorted by\n"
    "           it last.  A number in brackets after it is where the\n"
    "           function stands in the call-graph listing, a number in\n"
    "           parentheses where it would stand if it were printed.\n"
    "\n";

// The tabs assume stops every 8 columns: a label with its indent takes 8 to 15 characters, so one
// tab brings it to column 16, where the "\t\t" of the continuation lines also lands. The wording
// follows cg_assemble(), which takes recursive calls out of the call count: 10 recorded calls, 2
// of them from the function to itself, leave 8 calls and 2 self calls. It also passes no time
// along arcs between members of one cycle, hence the remark that those lines show only calls.
const char kCallGraphBlurb[] =
    "\n"
    " This table describes the call tree of the program, and was sorted by\n"
    " the total time spent in each function and its children.\n"
    "\n"
    " Each entry is set off by a line of dashes.  The lines above the\n"
    " function's own line are the functions that called it, the lines\n"
    " below are the functions it called.  The function's own line holds:\n"
    "\n"
    "     index\tthe number of the entry; every function has one, and\n"
    "\t\tit follows the function's name wherever the name appears.\n"
    "\n"
    "     % time\tthe share of the total time accounted for by this\n"
    "\t\tfunction and its descendants.\n"
    "\n"
    "     self\tthe time spent in this function itself.\n"
    "\n"
    "     children\tthe time propagated into this function by its\n"
    "\t\tdescendants.\n"
    "\n"
    "     called\tthe number of calls to the function, and after a \"+\"\n"
    "\t\tthe number of calls it made to itself.\n"
    "\n"
    "     name\tthe name of the function, with its index.  For a member\n"
    "\t\tof a cycle the cycle's number is shown too.\n"
    "\n"
    " On the lines of the callers (parents):\n"
    "\n"
    "     self\tthe time of this function that propagated into the caller.\n"
    "\n"
    "     children\tthe time of this function's descendants that propagated\n"
    "\t\tinto the caller.\n"
    "\n"
    "     called\tthe calls from this caller, then \"/\" and the calls from\n"
    "\t\tall callers, recursive calls left out.\n"
    "\n"
    "     name\tthe name of the caller, with its index.\n"
    "\n"
    " When no caller is known, \"<spontaneous>\" is printed in the name\n"
    " column and the other columns stay empty.\n"
    "\n"
    " On the lines of the callees (children):\n"
    "\n"
    "     self\tthe time of the callee that propagated into this function.\n"
    "\n"
    "     children\tthe time of the callee's descendants that propagated\n"
    "\t\tinto this function.\n"
    "\n"
    "     called\tthe calls made from this function to the callee, then \"/\"\n"
    "\t\tand the calls the callee received in all, recursive calls\n"
    "\t\tleft out.\n"
    "\n"
    "     name\tthe name of the callee, with its index.\n"
    "\n"
    " Functions that call each other, directly or through others, form a\n"
    " cycle.  A cycle has an entry of its own listing its members with their\n"
    " share of its time and calls; inside a cycle the times are not split\n"
    " among the members, so the lines between members show only their calls.\n"
    " Calls from outside the cycle are shown before the \"+\", calls between\n"
    " its members after it.\n"
    "\n";

// This layout is aligned with spaces alone, descriptions starting after 10 columns; "descendents"
// is longer than that, so its description begins on the next line. The "*" and "**" on the labels
// refer to the two notes near the end and must be changed together with them. The denominator rule
// for cycles matches cg_assemble(): 3 calls into a cycle that received 12 from outside give a
// share of 3/12, so a cycle with 2 seconds of its own passes 0.5 of them to that caller.
const char kBsdCallGraphBlurb[] =
    "\n"
    "\n"
    "\n"
    "call graph profile:\n"
    "          The sum of self and descendents is the major sort\n"
    "          for this listing.\n"
    "\n"
    "function entries:\n"
    "\n"
    "index     the number of the entry, unique for every function.\n"
    "\n"
    "%time     the share of the total time spent in this function\n"
    "          and its descendents.\n"
    "\n"
    "self      the time spent in this function itself.\n"
    "\n"
    "descendents\n"
    "          the time spent in the descendents of this function\n"
    "          on its behalf.\n"
    "\n"
    "called    the calls of this function, recursive calls left out.\n"
    "\n"
    "self      the calls this function made to itself.\n"
    "\n"
    "name      the name of the function.\n"
    "\n"
    "index     the number of the entry of the function, after its name.\n"
    "\n"
    "parent listings:\n"
    "\n"
    "self*     the time of this function that propagated into the parent.\n"
    "\n"
    "descendents*\n"
    "          the time of this function's descendents that propagated\n"
    "          into the parent.\n"
    "\n"
    "called**  the calls of this function made by the parent.\n"
    "\n"
    "total*    the calls of this function made by all its parents,\n"
    "          recursive calls left out.\n"
    "\n"
    "parents   the name of the parent.\n"
    "\n"
    "index     the number of the parent's entry.\n"
    "\n"
    "children listings:\n"
    "\n"
    "self*     the time of the child that propagated into this function.\n"
    "\n"
    "descendent*\n"
    "          the time of the child's descendents that propagated\n"
    "          into this function.\n"
    "\n"
    "called**  the calls of the child made by this function.\n"
    "\n"
    "total*    the calls of the child made by all its parents,\n"
    "          recursive calls left out.\n"
    "\n"
    "children  the name of the child.\n"
    "\n"
    "index     the number of the child's entry.\n"
    "\n"
    "* The starred fields are empty for parents and children in the same\n"
    "  cycle as the function.  For a member of a cycle they show the times\n"
    "  of the cycle as a whole and the cycle's calls as the denominator.\n"
    "\n"
    "** Parents and children found only in the machine code (-c) have a\n"
    "   call count of 0.\n"
    "\n"
    "cycle listings:\n"
    "          A cycle is listed like a function, with its members in\n"
    "          place of its children; each member shows its share of the\n"
    "          cycle's time and its calls from inside the cycle.\n"
    "\n";

}  // namespace

// The stream belongs to the caller and must be open; it is neither flushed nor closed here. A
// write that fails shows only in the stream's error indicator, since no result is returned.
void print_flat_blurb(FILE* out) {
  // fputs takes the text literally, so the single "%" in it is printed as it stands; as a printf
  // format it would have to be doubled.
  std::fputs(kFlatBlurb, out);
  std::fputs(kClosingNotice, out);
}

// Nothing here looks at the settings: the caller decides whether a blurb is wanted and picks this
// one or the BSD one to suit the layout of its listing.
void print_call_graph_blurb(FILE* out) {
  std::fputs(kCallGraphBlurb, out);
  // fputs adds no newline, so the form feed starts a line only because the blurb ends with one.
  std::fputs(kClosingNotice, out);
}

void print_bsd_call_graph_blurb(FILE* out) {
  std::fputs(kBsdCallGraphBlurb, out);
  std::fputs(kClosingNotice, out);
}

}  // namespace tallyrep
