// Fuzz target: format recognition and the System V section listing of
// size (-A), then the Berkeley one, through the same per-file road the
// program takes: the input is a file on disk, checked, opened, recognised
// (object, core file or archive with its members) and listed.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/obk_quiet.h"
#include "tarnel/common/tool_common.h"
#include "tarnel/size/size_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  set_program_name("size");
  fuzz::setup_obk("size");
  fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::input_file("input", data, size);
  size_settings settings;
  settings.berkeley = false;
  settings.radix = 16;
  size_program program(settings, nullptr);
  program.display_file(path.c_str());
  program.finish();
  // The Berkeley layout with totals walks the same sections once more.
  settings.berkeley = true;
  settings.radix = 8;
  settings.show_totals = true;
  size_program berkeley(settings, nullptr);
  berkeley.display_file(path.c_str());
  berkeley.finish();
  return 0;
}
