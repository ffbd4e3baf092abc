#pragma once
// The named entry points and settings of the raw binary, Intel hex,
// S-record, Tektronix hex and Verilog formats beyond their target vectors
// (declared in obk/obk.h).
#include <cstdint>

#include "obk/obk.h"

// "_binary_<file name>_<suffix>" with every character that is not a letter
// or digit made '_', from the handle's pool ("" when that fails).
char* _obk_binary_symbol_name(obk_handle* handle, const char* suffix);

// Writes one Intel hex record: ':', count, the low 16 address bits, type,
// data, checksum and CR LF; true when every character was written.
bool _obk_ihex_write_record(obk_handle* handle, uint32_t count, uint32_t address,
                            uint32_t type, const uint8_t* data);

// The S-record writer's settings, read when a file is written: data bytes
// per record (16) and whether every data record is an S3 record (0).
extern uint32_t srec_data_bytes_per_record;
extern uint32_t srec_always_s3;

bool _obk_srec_get_section_contents(obk_handle* handle, obk_section* section, void* buffer,
                                    int64_t offset, uint32_t count);
