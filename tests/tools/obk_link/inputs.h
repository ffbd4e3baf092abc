#pragma once
// The inputs of a link: files and archives opened in command-line order,
// libraries found by -l, and the symbols each adds to the link.
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tests/tools/obk_link/options.h"

namespace obk_link {

// The top-level files of the link, closed at the end (after the output,
// whose writing reads them).
struct opened_inputs {
  // A file or library of the command line, as it was opened.
  struct named_file {
    obk_handle* handle;
    std::string path;  // as named, or where -l found it
    bool archive;
  };
  std::vector<named_file> named;     // in command-line order
  std::vector<obk_handle*> handles;  // every file opened, the named ones first
  ~opened_inputs() {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) obk_close(*it);
  }
};

// Opens the files and libraries of the command line and recognises their
// formats, before the output exists.  False after a message.
bool open_inputs(const settings& s, opened_inputs& opened);

// Whether the output path leaves every file the link reads alone: an
// existing output that is one of them (a file, an archive, a library -l
// finds, the version script, a file a thin archive names as its member,
// or a library the needed-library search will read), through any symbolic
// links, is refused with a message before the output is opened, which
// would empty it.
bool output_spares_inputs(const settings& s, const opened_inputs& opened);

// Adds the symbols of every opened input: archives give the members that
// define what is still undefined (groups are searched again while they
// do); the output takes the architecture of the first object that has
// one, and an object, member or shared object of an architecture it
// cannot hold is refused.  False after a message.
bool load_inputs(const settings& s, obk_handle* output, opened_inputs& opened);

// An archive member that the symbol adding pulled into the link; false
// after a message when its architecture is refused.
bool add_member(obk_handle* member);

}  // namespace obk_link
