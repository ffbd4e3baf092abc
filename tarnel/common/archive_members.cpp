// Archive members as the tools name and describe them.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "obk/obk.h"
#include "support/alloc.h"
#include "tarnel/common/tool_common.h"

namespace {
// The display name of the last member asked for; reused and grown.
char* g_archive_name = nullptr;
// Allocated bytes, not the length of the stored name; zero makes the first request allocate.
size_t g_archive_name_size = 0;
}  // namespace

// Aborts on a null handle. A member of a thin archive, like a handle with no parent, goes by its
// own file name, so only ordinary members use the shared buffer.
const char* obk_get_archive_filename(const obk_handle* handle) {
  if (handle == nullptr) {
    std::fputs("obk_get_archive_filename: no handle\n", stderr);
    std::abort();
  }
  const obk_handle* archive = handle->parent_archive;
  if (archive == nullptr || obk_is_thin_archive(archive)) return obk_get_filename(handle);
  const char* archive_name = obk_get_filename(archive);
  const char* member_name = obk_get_filename(handle);
  // The 3 covers two parentheses and the terminator: "lib.a" and "x.o" need 5 + 3 + 3 = 11 bytes.
  const size_t needed = std::strlen(archive_name) + std::strlen(member_name) + 3;
  // Frees before allocating because the old text is not needed. Half as much again is reserved, so
  // a need of 11 gives 16 bytes.
  if (needed > g_archive_name_size) {
    std::free(g_archive_name);
    g_archive_name_size = needed + needed / 2;
    g_archive_name = static_cast<char*>(alloc_or_exit(g_archive_name_size));
  }
  std::snprintf(g_archive_name, g_archive_name_size, "%s(%s)", archive_name, member_name);
  return g_archive_name;
}

void describe_archive_member(FILE* stream, obk_handle* member, bool verbose, bool offsets) {
  const obk_handle* archive = member->parent_archive;
  struct stat info;
  // The null test must precede the use of archive->target. When the stat call fails, the columns
  // are dropped but the name is still printed.
  if (verbose && archive != nullptr && archive->target->member_stat(member, &info) == 0) {
    char mode[10];
    mode_string(info.st_mode, mode);
    const time_t when = info.st_mtime;
    const char* text = std::ctime(&when);
    char date[32];
    if (text == nullptr)
      std::snprintf(date, sizeof date, "<time data corrupt>");
    else
      std::snprintf(date, sizeof date, "%.12s %.4s", text + 4, text + 20);
    // mode has no terminator, so the precision of 9 bounds the read; starting at mode + 1 skips
    // the type letter.
    std::fprintf(stream, "%.9s %ld/%ld %6lu %s ", mode + 1, static_cast<long>(info.st_uid),
                 static_cast<long>(info.st_gid), static_cast<unsigned long>(info.st_size), date);
  }
  std::fputs(obk_get_filename(member), stream);
  if (offsets) {
    const bool in_thin = archive != nullptr && obk_is_thin_archive(archive);
    const int64_t where = in_thin ? member->proxy_origin : member->origin;
    if (where != 0) std::fprintf(stream, " 0x%lx", static_cast<unsigned long>(where));
  }
  std::fputc('\n', stream);
}
