// Vectors of the configured list whose formats are not built yet: each
// carries its format's identity, and every format check refuses the file,
// so that the list, the lookups and recognition stand already.  Each is
// replaced by its format's own definition when that format is built.
#include "obk/core/vector_defaults.h"

using obk_internal::stub_vector;

extern const obk_target verilog_vec = stub_vector(
    {"verilog", obk_target_verilog_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177,
     0, ' ', 16, 0});
extern const obk_target tekhex_vec = stub_vector(
    {"tekhex", obk_target_tekhex_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177, 0,
     ' ', 16, 0});
