// Fuzz target: profile data files as tallyrep reads them, and every
// listing made from what was read.  The input is two setting bytes, then
// the profile file:
//   byte 0: bit 0 line granularity, bits 1-2 the executable (prog,
//           profiled, blocks, names of tests/fixtures/tallyrep), bits 3-4
//           the file format (automatic, tagged only, BSD, 4.4BSD), bit 5
//           the static call graph, bit 6 -z and -x, bit 7 the sum file
//   byte 1: bit 0 the function mapping (profiled.map), bit 1 the BSD
//           layout of the listings, bit 2 no static functions, bits 3-4
//           the minimum block count, bits 5-7 the length of the table of
//           top lines
// A message that ends tallyrep ends the input instead: the exit hook
// throws back to here, and the report is cleared for the next input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/obk_quiet.h"
#include "support/alloc.h"
#include "tallyrep/tallyrep.h"

using namespace tallyrep;

namespace {

struct report_ended {};

[[noreturn]] void end_report() { throw report_ended{}; }

const std::string kFixtures = std::string(VT_FUZZ_FIXTURES) + "/tallyrep/";

void report(const std::string& profile, uint8_t first, uint8_t second) {
  static const char* const executables[] = {"prog", "profiled", "blocks", "names"};
  static const int formats[] = {FF_AUTO, FF_MAGIC, FF_BSD, FF_BSD44};
  const std::string image = kFixtures + executables[(first >> 1) & 3];
  const std::string mapping = kFixtures + "profiled.map";

  settings.whoami = "fuzz_profile_files";
  settings.image_name = image.c_str();
  settings.line_granularity = (first & 0x01) != 0;
  settings.file_format = formats[(first >> 3) & 3];
  settings.static_call_graph = (first & 0x20) != 0;
  settings.ignore_zeros = (first & 0x40) == 0;
  settings.print_all_lines = (first & 0x40) != 0;
  if (first & 0x80) {
    settings.output_style |= STYLE_SUMMARY_FILE;
    settings.line_granularity = true;
  }
  if (second & 0x01) settings.function_mapping_file = mapping.c_str();
  settings.bsd_style_output = (second & 0x02) != 0;
  settings.ignore_static_funcs = (second & 0x04) != 0;
  settings.bb_min_calls = (second >> 3) & 3;
  settings.bb_table_length = second >> 5;
  search_path_append(&settings.source_search_list, kFixtures.c_str());
  sym_id_add("spin", EXCL_FLAT);
  sym_id_add("main/alpha", EXCL_ARCS);

  core_init(image.c_str());
  if (settings.static_call_graph) core_get_text_space(core.handle);
  if (settings.line_granularity)
    core_create_line_syms();
  else
    core_create_function_syms();
  sym_id_parse();
  gmon_out_read(profile.c_str());

  if (settings.output_style & STYLE_SUMMARY_FILE) gmon_out_write("gmon.sum");
  if (tallyrep::profile.hz == 0) tallyrep::profile.hz = 1;
  std::vector<sym_record*> graph;
  if (tallyrep::profile.kinds_read & GMON_READ_HISTOGRAM) {
    assign_samples();
    print_flat_profile();
  }
  if (tallyrep::profile.kinds_read & GMON_READ_ARCS) {
    graph = cg_assemble();
    print_call_graph(graph);
    print_call_graph_index();
  }
  print_exec_counts();
  print_annotated_source();
  if (settings.function_mapping_file != nullptr)
    print_file_ordering();
  else
    print_function_ordering();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    fuzz::setup_obk("fuzz_profile_files");
    fuzz::quiet_stdout();
    set_exit_cleanup_hook(end_report);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  const std::string profile = fuzz::input_file("input.gmon", data + 2, size - 2);
  reset_report_state();
  try {
    report(profile, data[0], data[1]);
  } catch (const report_ended&) {
  }
  reset_report_state();
  return 0;
}
