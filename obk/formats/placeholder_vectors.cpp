// Vectors of the configured list whose formats are not built yet: each
// carries its format's identity, and every format check refuses the file,
// so that the list, the lookups and recognition stand already.  Each is
// replaced by its format's own definition when that format is built.
#include "obk/core/vector_defaults.h"

using obk_internal::stub_vector;

extern const obk_target srec_vec = stub_vector(
    {"srec", obk_target_srec_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177, 0,
     ' ', 16, 0});
extern const obk_target symbolsrec_vec = stub_vector(
    {"symbolsrec", obk_target_srec_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177,
     0, ' ', 16, 0});
extern const obk_target verilog_vec = stub_vector(
    {"verilog", obk_target_verilog_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177,
     0, ' ', 16, 0});
extern const obk_target tekhex_vec = stub_vector(
    {"tekhex", obk_target_tekhex_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177, 0,
     ' ', 16, 0});
extern const obk_target binary_vec = stub_vector(
    {"binary", obk_target_unknown_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x2, 0x17b, 0,
     ' ', 16, 255});
extern const obk_target ihex_vec = stub_vector(
    {"ihex", obk_target_ihex_flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x0, 0x103, 0, ' ',
     16, 0});
