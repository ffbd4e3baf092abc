#pragma once
// The inputs of a link: files and archives opened in command-line order,
// libraries found by -l, and the symbols each adds to the link.
#include <vector>

#include "obk/obk.h"
#include "tests/tools/obk_link/options.h"

namespace obk_link {

// The top-level files of the link, closed at the end (after the output,
// whose writing reads them).
struct opened_inputs {
  std::vector<obk_handle*> handles;
  ~opened_inputs() {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) obk_close(*it);
  }
};

// Whether the output path leaves every input alone: an existing output
// that is one of the inputs (a file, an archive, a library -l finds, the
// version script), through any symbolic links, is refused with a message
// before the output is opened, which would empty it.
bool output_spares_inputs(const settings& s);

// Opens every input and adds its symbols: archives give the members that
// define what is still undefined (groups are searched again while they
// do); the output takes the architecture of the first object.  False
// after a message.
bool load_inputs(const settings& s, obk_handle* output, opened_inputs& opened);

// An archive member that the symbol adding pulled into the link.
void add_member(obk_handle* member);

}  // namespace obk_link
