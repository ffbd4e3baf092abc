#pragma once
// Records of the text object formats, with their checksums, for tests and
// fixture generators that write such files (also broken ones) by hand.
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// ":" count, address, type, data, checksum (no line end).
std::string ihex_record(uint32_t type, uint32_t address, const std::vector<uint8_t>& data);
// "S" type, count, address (2, 3 or 4 bytes by type), data, checksum.
std::string srec_record(int type, uint32_t address, const std::vector<uint8_t>& data);
// "%" length, type, checksum of character weights, body (no line end).
std::string tekhex_record(char type, const std::string& body);
// Tektronix number field ("15" for 5) and name field ("5.text").
std::string tekhex_number(uint32_t value);
std::string tekhex_name(const std::string& name);

}  // namespace fixture
