// Small file helpers of the tool-common module: permission strings, names
// of temporary files beside a given file, the member-path safety test and
// the checked number parser.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/filenames.h"
#include "support/tempfiles.h"
#include "tarnel/common/tool_common.h"

namespace {

// Owner, group or others: "r", "w" and the execute letter, where a
// set-id bit shows as "s" over an execute bit and as "S" without one.
void put_permission_triple(unsigned mode, unsigned read, unsigned write,
                           unsigned execute, unsigned set_id, char* out) {
  out[0] = (mode & read) ? 'r' : '-';
  out[1] = (mode & write) ? 'w' : '-';
  if (set_id != 0 && (mode & set_id))
    out[2] = (mode & execute) ? 's' : 'S';
  else
    out[2] = (mode & execute) ? 'x' : '-';
}

}  // namespace

void mode_string(unsigned long mode, char* buffer) {
  char type = '-';
  if (S_ISDIR(mode))
    type = 'd';
  else if (S_ISLNK(mode))
    type = 'l';
  else if (S_ISBLK(mode))
    type = 'b';
  else if (S_ISCHR(mode))
    type = 'c';
  else if (S_ISFIFO(mode))
    type = 'p';
  buffer[0] = type;
  put_permission_triple(mode, S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, buffer + 1);
  put_permission_triple(mode, S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, buffer + 4);
  put_permission_triple(mode, S_IROTH, S_IWOTH, S_IXOTH, 0, buffer + 7);
}

char* make_temp_template(const char* path) {
  return strdup_or_exit(temp_template_beside(path).c_str());
}

char* make_temp_file_beside(const char* path) {
  char* name = make_temp_template(path);
  int fd = mkstemp(name);
  if (fd == -1) {
    std::free(name);
    return nullptr;
  }
  close(fd);
  return name;
}

char* make_temp_dir_beside(const char* path) {
  char* name = make_temp_template(path);
  if (mkdtemp(name) == nullptr) {
    std::free(name);
    return nullptr;
  }
  return name;
}

bool is_safe_member_path(const char* path) { return filename_stays_below(path); }

uint32_t parse_number_or_die(const char* text, const char* what) {
  char* end = nullptr;
  const uint32_t value = obk_parse_address(text, &end, 0);
  if (*end != '\0') fatal("%s: bad number: %s", what, text);
  return value;
}
