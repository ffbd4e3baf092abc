/*
 * Formats single records of three text object formats as strings, working out the length and
 * checksum fields from the arguments. Each record function adds up its checksum while or after
 * building the fields, and hex2() reduces the sum to its low byte. The Tektronix number and name
 * helpers make pieces to be joined into the body given to tekhex_record().
 */
#include "text_records.h"

#include <cstdio>

namespace fixture {

namespace {

std::string hex2(uint32_t v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xff);
  return b;
}

int tekhex_weight(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 40;
  switch (c) {
    case '$': return 36;
    case '%': return 37;
    case '.': return 38;
    case '_': return 39;
    default: return 0;
  }
}

}  // namespace

std::string ihex_record(uint32_t type, uint32_t address, const std::vector<uint8_t>& data) {
  // Adding the whole address is enough, as just the low byte of the sum is kept. Type 1 at address
  // 0 without data sums to 1 and ends in FF.
  uint32_t sum = static_cast<uint32_t>(data.size()) + (address >> 8) + address + type;
  std::string r = ":" + hex2(static_cast<uint32_t>(data.size())) + hex2(address >> 8) +
                  hex2(address) + hex2(type);
  for (uint8_t b : data) {
    r += hex2(b);
    sum += b;
  }
  return r + hex2(0u - sum);
}

std::string srec_record(int type, uint32_t address, const std::vector<uint8_t>& data) {
  int bytes = 2;
  if (type == 2 || type == 8) bytes = 3;
  if (type == 3 || type == 7) bytes = 4;
  // Counts the address, the data and the checksum byte. Type 9 at address 0 gives 3, and the
  // record "S9030000FC".
  const uint32_t count = static_cast<uint32_t>(bytes + data.size() + 1);
  uint32_t sum = count;
  std::string r = "S" + std::to_string(type) + hex2(count);
  for (int i = bytes - 1; i >= 0; --i) {
    r += hex2(address >> (8 * i));
    sum += (address >> (8 * i)) & 0xff;
  }
  for (uint8_t b : data) {
    r += hex2(b);
    sum += b;
  }
  return r + hex2(~sum);
}

std::string tekhex_record(char type, const std::string& body) {
  // The 5 stands for the two length digits, the type and the two checksum digits; the "%" is left
  // out.
  const std::string length = hex2(static_cast<uint32_t>(body.size() + 5));
  uint32_t sum = tekhex_weight(length[0]) + tekhex_weight(length[1]) + tekhex_weight(type);
  for (char c : body) sum += tekhex_weight(c);
  return "%" + length + type + hex2(sum) + body;
}

std::string tekhex_number(uint32_t value) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%X", value);
  std::string d = digits;
  // Dropping the first hex digit leaves a one-digit length, 1 to 8 here, so zero becomes "10".
  return hex2(static_cast<uint32_t>(d.size())).substr(1) + d;
}

std::string tekhex_name(const std::string& name) {
  return hex2(static_cast<uint32_t>(name.size())).substr(1) + name;
}

}  // namespace fixture
