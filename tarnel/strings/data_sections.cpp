// The -d scan: asks the object-file library for the file's sections and
// scans only those that are loaded into memory from the file.
#include "tarnel/strings/data_sections.h"

#include <cstdlib>
#include <span>

#include "obk/obk.h"
#include "tarnel/common/tool_common.h"

namespace {

constexpr uint32_t kLoadedData = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;

}  // namespace

data_scan_result scan_data_sections(string_scanner& scanner, const char* file,
                                    const char* target, bool* failed) {
  // The library may report on the file while it opens, reads or closes
  // it: what was printed before goes out first each time.
  scanner.flush();
  obk_handle* handle = obk_open_read(file, target);
  if (handle == nullptr) return data_scan_result::whole_file;
  if (!obk_detect_format(handle, obk_object)) {
    obk_close(handle);
    return data_scan_result::whole_file;
  }
  bool scanned = false;
  for (obk_section* section = handle->sections; section != nullptr; section = section->next) {
    if ((section->flags & kLoadedData) != kLoadedData || section->size == 0) continue;
    uint8_t* contents = nullptr;
    scanner.flush();
    const bool read = obk_section_read_whole(handle, section, &contents);
    // A file that shrank under the reading gives no more strings: what
    // was read of it since may be zeros that are none of its bytes.
    if (report_shrunk_file(true) != nullptr) {
      std::free(contents);
      *failed = true;
      scanned = true;
      break;
    }
    if (!read) {
      report_non_fatal("%s: Reading section %s failed: %s", file, section->name,
                       obk_error_message(obk_current_error()));
      *failed = true;
      continue;
    }
    scanner.scan_buffer(std::span<const uint8_t>(contents, section->size), section->filepos, file);
    std::free(contents);
    scanned = true;
  }
  scanner.flush();
  if (!obk_close(handle)) {
    report_obk_error(file);
    *failed = true;
    return data_scan_result::whole_file;
  }
  return scanned ? data_scan_result::done : data_scan_result::whole_file;
}
