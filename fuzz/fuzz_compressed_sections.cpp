// Fuzz target: compressed sections.  Every section of a recognised object
// is asked whether it is compressed (with its header read) and the whole
// contents of each section that has contents in the file are read, which
// inflates a compressed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/obk_quiet.h"
#include "obk/obk_symbols.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup_obk("compress");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obk_handle* file = fuzz::open_object(data, size);
  if (file == nullptr) return 0;
  for (obk_section* s = file->sections; s != nullptr; s = s->next) {
    int header_size = 0;
    uint32_t uncompressed = 0;
    unsigned alignment = 0;
    obk_is_section_compressed_with_header(file, s, &header_size, &uncompressed, &alignment);
    obk_is_section_compressed(file, s);
    // Callers read the contents of sections that have some in the file;
    // a section without them reads as zeros of whatever size it claims.
    if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0) continue;
    uint8_t* contents = nullptr;
    if (obk_get_full_section_contents(file, s, &contents)) std::free(contents);
  }
  obk_close(file);
  return 0;
}
