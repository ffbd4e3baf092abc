// Execution counts and annotated source.  Both need the line numbers of
// the executable's debugging information, which the report cannot read
// yet; until then they print nothing.  The block counts they would show
// are already read into the symbols' block slots with -l.
#include "tallyrep/tallyrep.h"

namespace tallyrep {

void print_exec_counts() {}

void print_annotated_source() {}

}  // namespace tallyrep
