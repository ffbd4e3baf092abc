// Calls found in the machine code (-c).  No decoder is built yet: the
// static call graph adds no arcs.
#include "tallyrep/tallyrep.h"

namespace tallyrep {

void find_call(sym_record*, uint32_t, uint32_t) {}

}  // namespace tallyrep
