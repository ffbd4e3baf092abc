// Writes the byte-built inputs of the text-format program tests into a
// folder (run by hand: make_format_fixtures tests/fixtures/formats):
//   prog.tek         Tektronix hex: code and a message with sections and
//                    symbols, as a small boot image would have them
//   prog.sym.srec    symbol S-records: a symbol block, then S1 records
//   bad-*, *-past-*, ...  damaged files, one fault each (see below)
#include <cstdio>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "text_records.h"

using fixture::byte_vector;

namespace {

const std::string kMessage = "tektronix image says hello";
const byte_vector kCode = {0xb8, 0x34, 0x12, 0x8e, 0xd8, 0x31, 0xf6, 0xf4, 0xeb, 0xfd};

void put(const std::string& dir, const char* name, const std::string& text) {
  fixture::write_file(dir + "/" + name, byte_vector(text.begin(), text.end()));
}

std::string tekhex_file() {
  using fixture::tekhex_name;
  using fixture::tekhex_number;
  using fixture::tekhex_record;
  auto data = [](uint32_t address, const byte_vector& bytes) {
    std::string body = tekhex_number(address);
    for (uint8_t b : bytes) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", b);
      body += pair;
    }
    return tekhex_record('6', body) + "\n";
  };
  std::string t = data(0x1000, kCode);
  t += data(0x2000, byte_vector(kMessage.begin(), kMessage.end()));
  const uint32_t code_end = 0x1000 + static_cast<uint32_t>(kCode.size());
  const uint32_t data_end = 0x2000 + static_cast<uint32_t>(kMessage.size());
  t += tekhex_record('3', tekhex_name(".text") + "1" + tekhex_number(0x1000) +
                              tekhex_number(code_end)) + "\n";
  t += tekhex_record('3', tekhex_name(".data") + "1" + tekhex_number(0x2000) +
                              tekhex_number(data_end)) + "\n";
  t += tekhex_record('3', tekhex_name(".bss") + "1" + tekhex_number(0x3000) +
                              tekhex_number(0x3100)) + "\n";
  t += tekhex_record('3', tekhex_name(".text") + "3" + tekhex_name("_start") +
                              tekhex_number(0x1000) + "7" + tekhex_name("halt") +
                              tekhex_number(0x1007)) + "\n";
  t += tekhex_record('3', tekhex_name(".data") + "4" + tekhex_name("message") +
                              tekhex_number(0x2000)) + "\n";
  t += tekhex_record('3', tekhex_name("*ABS*") + "2" + tekhex_name("msglen") +
                              tekhex_number(static_cast<uint32_t>(kMessage.size()))) + "\n";
  return t + "%0781010\n";
}

std::string symbol_srec_file() {
  std::string t = "$$ prog\r\n  _start $1000\r\n  message $2000  msglen $1a\r\n$$ \r\n";
  t += fixture::srec_record(0, 0, byte_vector{'p', 'r', 'o', 'g'}) + "\r\n";
  t += fixture::srec_record(1, 0x1000, kCode) + "\r\n";
  t += fixture::srec_record(1, 0x2000, byte_vector(kMessage.begin(), kMessage.begin() + 16)) + "\r\n";
  t += fixture::srec_record(1, 0x2010, byte_vector(kMessage.begin() + 16, kMessage.end())) + "\r\n";
  return t + fixture::srec_record(9, 0x1000, {}) + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_format_fixtures DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  put(dir, "prog.tek", tekhex_file());
  put(dir, "prog.sym.srec", symbol_srec_file());

  const std::string good = fixture::ihex_record(0, 0x30, {2, 0x33, 0x7a});
  std::string bad = fixture::ihex_record(0, 0x33, {2, 0x33, 0x7a});
  bad[bad.size() - 1] = bad[bad.size() - 1] == 'F' ? '0' : static_cast<char>(bad.back() + 1);
  // Intel hex: a checksum off by one on line 2; a letter that is no hex
  // digit; a count that runs into the next line; a record type 6; data
  // whose address runs past 0xffffffff (read as it wraps).
  put(dir, "bad-checksum.hex", good + "\r\n" + bad + "\r\n:00000001FF\r\n");
  put(dir, "bad-digit.hex", ":0300300002G37A1E\r\n:00000001FF\r\n");
  put(dir, "count-past-line.hex",
      ":10003000023378\r\n" + good + "\r\n" + good + "\r\n" + good + "\r\n:00000001FF\r\n");
  put(dir, "unknown-type.hex", good + "\r\n" + fixture::ihex_record(6, 0, {}) + "\r\n");
  put(dir, "wrapping.hex", fixture::ihex_record(4, 0, {0xff, 0xff}) + "\r\n" +
                               fixture::ihex_record(0, 0xfffe, {'w', 'r', 'a', 'p'}) +
                               "\r\n:00000001FF\r\n");
  // S-records: a checksum error; a byte count too small for an S2 record; a
  // record cut short by the end of the file; a record count (S6) of 16
  // million records, which is read and passed over.
  std::string s1 = fixture::srec_record(1, 0x100, {1, 2, 3});
  std::string s1bad = s1;
  s1bad[s1bad.size() - 1] = s1bad.back() == 'F' ? '0' : static_cast<char>(s1bad.back() + 1);
  put(dir, "bad-checksum.s19", s1 + "\r\n" + s1bad + "\r\n");
  put(dir, "count-too-small.s28", "S203000FC\r\n");
  put(dir, "truncated.s19", s1 + "\r\n" + s1.substr(0, 9));
  put(dir, "huge-count.s28",
      fixture::srec_record(2, 0x12345, {'c', 'o', 'u', 'n', 't', 'e', 'd'}) + "\r\n" +
          fixture::srec_record(6, 0, {0xff, 0xff, 0xff}) + "\r\n" +
          fixture::srec_record(8, 0x12345, {}) + "\r\n");
  // Tektronix hex: a record length below the five characters it counts.
  put(dir, "bad-length.tek", "%04300\n%0781010\n");
  return 0;
}
