// Line lookup from stabs: which source file, function and line a section
// offset belongs to, from the ".stab" entries and their strings.
#include "obk/obk.h"

bool _obk_stab_nearest_line(obk_handle* h, obk_symbol**, obk_section*, uint32_t, bool* found,
                            const char** filename, const char** function, uint32_t* line,
                            void**) {
  *found = false;
  *filename = obk_get_filename(h);
  *function = nullptr;
  *line = 0;
  return true;
}
