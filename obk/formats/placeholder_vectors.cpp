// Vectors of the configured list whose formats are not built yet: each
// carries its format's identity, and every format check refuses the file,
// so that the list, the lookups and recognition stand already.  Each is
// replaced by its format's own definition when that format is built.
#include "obk/core/vector_defaults.h"

using obk_internal::stub_vector;

extern const obk_target msdos_vec = stub_vector(
    {"msdos", obk_target_msdos_flavour, OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0x2, 0x133, 0, ' ',
     16, 0});
extern const obk_target i386_aout_vec = stub_vector(
    {"a.out-i386", obk_target_aout_flavour, OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0x1ff, 0x137,
     '_', ' ', 15, 0});
