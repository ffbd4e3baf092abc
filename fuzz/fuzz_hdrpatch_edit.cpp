// Fuzz target: the ELF header editor on a copy of the input.  The first
// byte picks the output machine and class, the second which input
// conditions and which other fields are set; the rest is the file, edited
// in place as a plain file, an archive or a thin archive (whose members
// resolve inside the scratch folder and are restored before each run).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

void restore_members() {
  const std::string& dir = fuzz::scratch();
  fuzz::copy_fixture("hdrpatch/thin/sub/x.o", dir + "/sub/x.o");
  fuzz::copy_fixture("hdrpatch/thin/sub/y.o", dir + "/sub/y.o");
  fuzz::copy_fixture("size/i386.o", dir + "/i386.o");
  fuzz::copy_fixture("size/ia16.o", dir + "/ia16.o");
  fuzz::copy_fixture("size/lib.a", dir + "/lib.a");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Machines: i386 (32-bit), x86-64 (64-bit), the Intel MCU, and one the
  // editor has no class for.
  static const int machines[] = {3, 62, 6, 0x1234};
  static const int classes[] = {HDRPATCH_CLASS_32, HDRPATCH_CLASS_64, HDRPATCH_CLASS_32,
                                HDRPATCH_CLASS_ANY};
  const uint8_t a = data[0], b = data[1];
  hdrpatch_settings s;
  if ((a & 0x4) != 0) {
    s.output_machine = machines[a & 0x3];
    s.output_class = classes[a & 0x3];
  }
  if ((a & 0x8) != 0) {
    s.input_machine = machines[(a >> 4) & 0x3];
    s.input_class = classes[(a >> 4) & 0x3];
  }
  if ((b & 0x1) != 0) s.output_type = 1 + ((b >> 4) & 0x3);
  if ((b & 0x2) != 0) s.input_type = 1 + ((b >> 6) & 0x3);
  if ((b & 0x4) != 0) s.output_osabi = (a & 0x40) != 0 ? 3 : 0;
  if ((b & 0x8) != 0) s.input_osabi = (a & 0x80) != 0 ? 0 : 9;
  hdrpatch_options = s;

  if (size - 2 >= 8 && std::memcmp(data + 2, "!<thin>\n", 8) == 0) restore_members();
  const std::string path = fuzz::input_file("input", data + 2, size - 2);
  hdrpatch_process_file(path.c_str());
  return 0;
}
