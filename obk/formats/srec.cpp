// Motorola S-records, plain ("srec") and with a block of symbol lines
// ahead of the records ("symbolsrec").  Reading makes one section of every
// run of contiguous data records and absolute global symbols of the symbol
// lines; writing collects the stored contents in address order and writes
// header, data and termination records at close, with the data record
// type (S1, S2 or S3) that the highest address needs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "obk/formats/image_formats.h"
#include "obk/formats/text_formats.h"
#include "obk/obk_symbols.h"

using obk_text::byte_reader;
using obk_text::hex_pair;
using obk_text::is_hex_digit;

// srec_write_object limits this variable in place: zero becomes 1, and a value too large for the
// one-byte count field is cut to what the record type allows. The limited value stays for files
// written later.
uint32_t srec_data_bytes_per_record = 16;
// Non-zero makes srec_store_contents choose S3 whatever the address. It is looked at only when
// contents are stored, so a file with no stored bytes keeps type 1.
uint32_t srec_always_s3 = 0;

namespace {

// Entries and their names live in the handle's pool and are linked in file order.
struct srec_symbol_entry {
  srec_symbol_entry* next;
  const char* name;
  uint32_t value;
};

// State behind format_data. The chunk list and type serve writing; the symbol list and csymbols
// serve reading.
struct srec_private_data {
  hex_chunk* head;
  hex_chunk* tail;
  // Data record type, 1 to 3. It starts at 1 and only rises while contents are stored, because one
  // type serves all data records of the file and also fixes the termination type.
  int type;
  srec_symbol_entry* symbols;
  srec_symbol_entry* symbols_tail;
  // Null until srec_read_symbols first builds the array; later calls hand out pointers into the
  // same array.
  obk_symbol* csymbols;
};

srec_private_data* private_of(obk_handle* h) {
  return static_cast<srec_private_data*>(h->format_data);
}

// Address bytes of each record type (types 4 and 6 have none).
uint32_t address_bytes(int type) {
  switch (type) {
    case 0: case 1: case 5: case 9: return 2;
    case 2: case 8: return 3;
    case 3: case 7: return 4;
    default: return 0;
  }
}

// Serves both recognition and the setting of the format for writing. Zeroed memory gives empty
// lists, but type must be set, since 10 - type has to name a termination record.
bool srec_make_object(obk_handle* h) {
  auto* pd = static_cast<srec_private_data*>(obk_pool_zalloc(h, sizeof(srec_private_data)));
  if (pd == nullptr) return false;
  pd->type = 1;
  h->format_data = pd;
  return true;
}

// An unexpected byte, or the end of the input where more was needed.
void srec_bad_char(obk_handle* h, unsigned line, int c, bool error) {
  if (c < 0) {
    if (!error) obk_set_error(OBK_ERR_TRUNCATED);
    return;
  }
  obk_text::shown_char shown(c);
  _obk_error_report("%pB:%d: unexpected character `%s' in S-record file", h,
                    static_cast<int>(line), shown.text);
  obk_set_error(OBK_ERR_BAD_VALUE);
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }
// End of input is not a name end here, so loops using this must test for a negative byte
// themselves.
bool ends_name(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One line of symbol name-value pairs, after its leading blank.
bool srec_symbol_line(obk_handle* h, byte_reader& in, unsigned* line) {
  srec_private_data* pd = private_of(h);
  for (;;) {
    int c;
    do c = in.get(); while (is_blank(c));
    if (c < 0) return false;
    if (c == '\n') {
      ++*line;
      return true;
    }
    // The line is not counted here: the '\n' after the '\r' is left to srec_scan, which counts it.
    if (c == '\r') return true;
    std::string name;
    while (!ends_name(c)) {
      name.push_back(static_cast<char>(c));
      c = in.get();
      if (c < 0) return false;
    }
    // The name must outlive the local string, so it is copied to the pool with its terminating
    // null.
    auto* copy = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(name.size() + 1)));
    auto* entry = copy != nullptr
                      ? static_cast<srec_symbol_entry*>(obk_pool_zalloc(h, sizeof(srec_symbol_entry)))
                      : nullptr;
    if (entry == nullptr) return false;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    do c = in.get(); while (is_blank(c));
    if (c < 0) return false;
    if (c == '$') {
      c = in.get();
      if (c < 0) return false;
    }
    // No digits leave the value 0. There is no limit on digits; unsigned arithmetic keeps the low
    // 32 bits, so 123456789 is read as 0x23456789.
    uint32_t value = 0;
    while (is_hex_digit(c)) {
      value = value * 16 + static_cast<uint32_t>(hex_value(c));
      c = in.get();
      if (c < 0) return false;
    }
    entry->name = copy;
    entry->value = value;
    if (pd->symbols_tail != nullptr) pd->symbols_tail->next = entry;
    else pd->symbols = entry;
    pd->symbols_tail = entry;
    // Must stay in step with the list, as srec_read_symbols sizes its array by this count.
    ++h->symcount;
    if (is_blank(c)) continue;
    if (c == '\n') {
      ++*line;
      return true;
    }
    if (c == '\r') return true;
    srec_bad_char(h, *line, c, false);
    return false;
  }
}

// Only section extents, symbols and the start address are recorded in this pass; the data bytes
// are summed for the checksum and decoded again later by srec_read_section. Input may end without
// a termination record, if the reader finds the end clean.
bool srec_scan(obk_handle* h) {
  byte_reader in(h);
  if (!in.seek(0)) return false;
  unsigned line = 1;
  obk_section* current = nullptr;
  std::vector<char> body;
  for (;;) {
    const int c = in.get();
    // Anything but a record or a line end closes the run, even if the next address would continue
    // it. srec_read_section relies on this: between the records of a section it skips line ends
    // only.
    if (c != 'S' && c != '\r' && c != '\n') current = nullptr;
    if (c < 0) return in.at_clean_end();
    switch (c) {
      case '\n':
        ++line;
        break;
      case '\r':
        break;
      // Lines such as the "$$" lines around the symbol block carry nothing that is kept and are
      // skipped through their '\n'.
      case '$': {
        int d;
        do d = in.get(); while (d >= 0 && d != '\n');
        if (d < 0) return false;
        ++line;
        break;
      }
      case ' ':
        if (!srec_symbol_line(h, in, &line)) return false;
        break;
      case 'S': {
        // Position of the 'S' itself, which has just been read; srec_read_section seeks to a
        // section's file position and expects an 'S' there.
        const int64_t record_pos = in.tell() - 1;
        char head[3];
        if (!in.read(head, 3)) return false;
        for (int i = 1; i < 3; ++i)
          if (!is_hex_digit(static_cast<unsigned char>(head[i]))) {
            srec_bad_char(h, line, static_cast<unsigned char>(head[i]), false);
            return false;
          }
        const uint32_t count = hex_pair(head + 1);
        const char type = head[0];
        // The count covers address, data and checksum, so the least is the address bytes plus one.
        // This keeps the data size below from wrapping and the indexes inside body.
        uint32_t least = 3;
        if (type == '2' || type == '8') least = 4;
        if (type == '3' || type == '7') least = 5;
        if (count < least) {
          _obk_error_report("%pB:%d: byte count %d too small", h, static_cast<int>(line),
                            static_cast<int>(count));
          obk_set_error(OBK_ERR_BAD_VALUE);
          return false;
        }
        body.resize(2 * count);
        if (!in.read(body.data(), 2 * count)) return false;
        const uint32_t kind = static_cast<uint32_t>(type - '0');
        if (type < '0' || type > '9' || type == '4' || type == '6') break;
        if (type == '0' || type == '5') {
          current = nullptr;
          break;
        }
        const uint32_t nbytes = address_bytes(static_cast<int>(kind));
        uint32_t address = 0, sum = count;
        for (uint32_t i = 0; i < nbytes; ++i) {
          const uint32_t b = hex_pair(&body[2 * i]);
          address = address << 8 | b;
          sum += b;
        }
        if (type >= '1' && type <= '3') {
          // An S1 record with count 0x13 holds 19 - 1 - 2 = 16 data bytes.
          const uint32_t data_bytes = count - 1 - nbytes;
          // With a section at 0x100 of size 0x10, a record at 0x110 extends it and one at 0x120
          // starts a new section.
          if (current != nullptr && current->vma + current->size == address) {
            current->size += data_bytes;
          } else {
            current = obk_text::new_run_section(h, address, data_bytes, record_pos);
            if (current == nullptr) return false;
          }
          for (uint32_t i = 0; i < data_bytes; ++i) sum += hex_pair(&body[2 * (nbytes + i)]);
          // The checksum is the complement of the low byte of the sum of count, address and data.
          // For S1050000AABB the sum is 5 + 0xAA + 0xBB = 0x16A, so the last pair must be 95.
          if (((~sum) & 0xff) != hex_pair(&body[2 * (count - 1)])) {
            _obk_error_report("%pB:%d: bad checksum in S-record file", h, static_cast<int>(line));
            obk_set_error(OBK_ERR_BAD_VALUE);
            return false;
          }
          break;
        }
        // Termination: the start address, and nothing after it is read.
        h->start_address = address;
        if (((~sum) & 0xff) != hex_pair(&body[2 * nbytes])) {
          _obk_error_report("%pB:%d: bad checksum in S-record file", h, static_cast<int>(line));
          obk_set_error(OBK_ERR_BAD_VALUE);
          return false;
        }
        return true;
      }
      default:
        srec_bad_char(h, line, c, false);
        return false;
    }
  }
}

// A magic that starts with 'S' only selects the pattern test, an 'S' and three hex digits, so
// "S113" passes for "S000"; another magic is compared literally. The buffer limits magic to four
// characters.
const obk_target* srec_recognise_with(obk_handle* h, const char* magic) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(magic));
  char b[4];
  if (obk_seek(h, 0, SEEK_SET) != 0 || obk_read(b, length, h) != length) return nullptr;
  bool ok;
  if (magic[0] == 'S')
    ok = b[0] == 'S' && is_hex_digit(static_cast<unsigned char>(b[1])) &&
         is_hex_digit(static_cast<unsigned char>(b[2])) &&
         is_hex_digit(static_cast<unsigned char>(b[3]));
  else
    ok = std::memcmp(b, magic, length) == 0;
  if (!ok) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (obk_text::recognise_with(h, srec_make_object, srec_scan) == nullptr) return nullptr;
  // The scan has counted the symbols by now, so this test must follow it.
  if (h->symcount > 0) h->file_flags |= OBK_FILE_HAS_SYMS;
  return h->target;
}

const obk_target* srec_recognise(obk_handle* h) { return srec_recognise_with(h, "S000"); }
const obk_target* symbolsrec_recognise(obk_handle* h) { return srec_recognise_with(h, "$$"); }

// Decodes the data records of a section from its file position on, while
// their addresses continue it.  Records that would carry it beyond its
// size (only a file changed since the scan has them) end it there.
bool srec_read_section(obk_handle* h, obk_section* s, uint8_t* block) {
  byte_reader in(h);
  if (!in.seek(s->filepos)) return false;
  uint32_t done = 0;
  std::vector<char> body;
  for (;;) {
    int c = in.get();
    if (c < 0) {
      if (!in.at_clean_end()) return false;
      if (done < s->size) _obk_assert_report(__FILE__, __LINE__);
      return true;
    }
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') _obk_assert_report(__FILE__, __LINE__);
    char head[3];
    if (!in.read(head, 3)) return false;
    if (!is_hex_digit(static_cast<unsigned char>(head[1])) ||
        !is_hex_digit(static_cast<unsigned char>(head[2])))
      _obk_assert_report(__FILE__, __LINE__);
    const uint32_t count = hex_pair(head + 1);
    body.resize(2 * count);
    if (!in.read(body.data(), 2 * count)) return false;
    const char type = head[0];
    bool continues = false;
    uint32_t nbytes = 0;
    if (type >= '1' && type <= '3') {
      nbytes = address_bytes(type - '0');
      uint32_t address = 0;
      // This pass does not enforce a least count, so the loop is also bounded by count to stay
      // inside body.
      for (uint32_t i = 0; i < nbytes && i < count; ++i)
        address = address << 8 | hex_pair(&body[2 * i]);
      // Requiring count > nbytes leaves room for the checksum and keeps count - 1 - nbytes from
      // wrapping. With vma 0x100 and 16 bytes done, only a record at 0x110 continues.
      continues = count > nbytes && address == s->vma + done;
    }
    if (!continues) {
      if (done < s->size) _obk_assert_report(__FILE__, __LINE__);
      return true;
    }
    const uint32_t data_bytes = count - 1 - nbytes;
    for (uint32_t i = 0; i < data_bytes && done < s->size; ++i)
      block[done++] = static_cast<uint8_t>(hex_pair(&body[2 * (nbytes + i)]));
    if (done == s->size) return true;
  }
}

bool srec_store_contents(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                         uint32_t count) {
  // Sections that are not both allocated and loaded have no place in the image; storing to them
  // succeeds and keeps nothing.
  if (count == 0 || (s->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD)) != (OBK_SEC_ALLOC | OBK_SEC_LOAD))
    return true;
  srec_private_data* pd = private_of(h);
  const uint64_t octets = obk_arch_octets_per_unit(h);
  if (srec_always_s3 != 0) {
    pd->type = 3;
  } else {
    // One past the last address used. Sixteen bytes at 0xFFF0 end at 0x10000 and still fit S1; a
    // seventeenth needs S2. Offsets count octets while addresses count units, hence the division.
    const uint64_t end = s->lma + (static_cast<uint64_t>(offset) + count) / octets;
    if (end > 0x1000000)
      pd->type = 3;
    else if (end > 0x10000 && pd->type < 2)
      pd->type = 2;
  }
  return obk_text::store_chunk(h, &pd->head, &pd->tail,
                               s->lma + static_cast<uint32_t>(static_cast<uint64_t>(offset) / octets),
                               data, count);
}

// The caller must keep address, data and checksum within 255 bytes, the most the count field can
// hold; the buffer has room for that. Null for both data and end writes a record without data.
bool srec_put_record(obk_handle* h, int type, uint32_t address, const uint8_t* data,
                     const uint8_t* end) {
  char buffer[4 + 2 * 256 + 2];
  char* p = buffer;
  const uint32_t nbytes = address_bytes(type);
  const uint32_t count = nbytes + static_cast<uint32_t>(end - data) + 1;
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  obk_text::put_hex_pair(p, count);
  p += 2;
  uint32_t sum = count;
  // Most significant byte first: with two address bytes, 0x1234 is written as 12 then 34.
  for (uint32_t i = nbytes; i-- > 0; p += 2) {
    const uint32_t b = (address >> (8 * i)) & 0xff;
    obk_text::put_hex_pair(p, b);
    sum += b;
  }
  for (const uint8_t* d = data; d < end; ++d, p += 2) {
    obk_text::put_hex_pair(p, *d);
    sum += *d;
  }
  // p is not moved past the checksum, so the line end goes to p[2] and p[3] and the length is p +
  // 4 - buffer.
  obk_text::put_hex_pair(p, ~sum & 0xff);
  p[2] = '\r';
  p[3] = '\n';
  const int64_t length = p + 4 - buffer;
  return obk_write(buffer, length, h) == length;
}

bool write_text(obk_handle* h, const std::string& text) {
  return obk_write(text.data(), static_cast<int64_t>(text.size()), h) ==
         static_cast<int64_t>(text.size());
}

bool srec_write_symbols(obk_handle* h) {
  std::string text = "$$ ";
  text += h->filename;
  text += "\r\n";
  for (uint32_t i = 0; i < h->symcount; ++i) {
    const obk_symbol* sym = h->outsymbols[i];
    if (obk_symbol_is_local_label(h, sym) || (sym->flags & OBK_SYM_DEBUGGING) != 0) continue;
    const obk_section* s = sym->section;
    // A section without an output section stands for itself. The load address is added below
    // because the data records are placed by load address too.
    const obk_section* out = s->output_section != nullptr ? s->output_section : s;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lx",
                  static_cast<unsigned long>(sym->value + s->output_offset + out->lma));
    const char* d = digits;
    while (d[0] == '0' && d[1] != '\0') ++d;
    text += "  ";
    text += sym->name;
    text += " $";
    text += d;
    text += "\r\n";
  }
  text += "$$ \r\n";
  return write_text(h, text);
}

bool srec_write_object(obk_handle* h, bool with_symbols) {
  srec_private_data* pd = private_of(h);
  // Without symbols no "$$" block is written at all, so the file begins with its header record
  // like a plain one.
  if (with_symbols && h->symcount != 0 && !srec_write_symbols(h)) return false;
  const size_t name_length = std::strlen(h->filename);
  const auto* name = reinterpret_cast<const uint8_t*>(h->filename);
  if (!srec_put_record(h, 0, 0, name, name + (name_length < 40 ? name_length : 40))) return false;
  if (srec_data_bytes_per_record == 0) srec_data_bytes_per_record = 1;
  // 255 counted bytes less type + 1 address bytes and one checksum byte: 252 data bytes for S1,
  // 250 for S3.
  const uint32_t most = 253u - static_cast<uint32_t>(pd->type);
  if (srec_data_bytes_per_record > most) srec_data_bytes_per_record = most;
  const uint32_t octets = obk_arch_octets_per_unit(h);
  for (const hex_chunk* c = pd->head; c != nullptr; c = c->next) {
    for (uint32_t done = 0; done < c->size;) {
      uint32_t n = c->size - done;
      if (n > srec_data_bytes_per_record) n = srec_data_bytes_per_record;
      // done counts octets but addresses count units: with two octets per unit, 16 octets on is 8
      // addresses on.
      if (!srec_put_record(h, pd->type, c->where + done / octets, c->data + done,
                           c->data + done + n))
        return false;
      done += n;
    }
  }
  // Pairs S1 with S9, S2 with S8 and S3 with S7, so the start address has the same width as the
  // data addresses.
  return srec_put_record(h, 10 - pd->type, h->start_address, nullptr, nullptr);
}

bool srec_write_plain(obk_handle* h) { return srec_write_object(h, false); }
bool srec_write_with_symbols(obk_handle* h) { return srec_write_object(h, true); }

int32_t srec_symtab_bound(obk_handle* h) {
  return static_cast<int32_t>((h->symcount + 1) * sizeof(obk_symbol*));
}

// out needs room for symcount + 1 pointers, as srec_symtab_bound computes, the last being the null
// terminator. Returns the count, or -1 when the array cannot be allocated.
int32_t srec_read_symbols(obk_handle* h, obk_symbol** out) {
  srec_private_data* pd = private_of(h);
  const uint32_t count = h->symcount;
  if (count != 0 && pd->csymbols == nullptr) {
    auto* syms = static_cast<obk_symbol*>(obk_pool_zalloc_array(h, count, sizeof(obk_symbol)));
    if (syms == nullptr) return -1;
    uint32_t i = 0;
    for (const srec_symbol_entry* e = pd->symbols; e != nullptr && i < count; e = e->next, ++i) {
      syms[i].owner = h;
      syms[i].name = e->name;
      syms[i].value = e->value;
      syms[i].flags = OBK_SYM_GLOBAL;
      // The values in the file are full addresses, so they belong to the absolute section and not
      // to any data section.
      syms[i].section = obk_abs_section();
      syms[i].udata.p = nullptr;
    }
    pd->csymbols = syms;
  }
  for (uint32_t i = 0; i < count; ++i) out[i] = &pd->csymbols[i];
  out[count] = nullptr;
  return static_cast<int32_t>(count);
}

void srec_show_symbol(obk_handle* h, std::FILE* stream, obk_symbol* symbol,
                      obk_print_symbol_type how) {
  if (how == obk_print_symbol_name) {
    std::fprintf(stream, "%s", symbol->name);
    return;
  }
  obk_print_symbol_value_flags(h, stream, symbol);
  std::fprintf(stream, " %-5s %s", symbol->section->name, symbol->name);
}

// Starts from the shared text vector and replaces the S-record entries; the two vectors differ
// only in name, recogniser and writer.
constexpr obk_target srec_vector(const char* name, const obk_target* (*recognise)(obk_handle*),
                                 bool (*write)(obk_handle*)) {
  obk_target t = obk_text::symbol_text_vector(name, obk_target_srec_flavour);
  t.check_format[obk_object] = recognise;
  t.set_format[obk_object] = srec_make_object;
  t.write_contents[obk_object] = write;
  t.get_section_contents = _obk_srec_get_section_contents;
  t.set_section_contents = srec_store_contents;
  t.symtab_bound = srec_symtab_bound;
  t.read_symbols = srec_read_symbols;
  t.print_symbol = srec_show_symbol;
  t.set_arch_mach = obk_text::set_arch_or_unknown;
  return t;
}

}  // namespace

bool _obk_srec_get_section_contents(obk_handle* h, obk_section* s, void* buffer, int64_t offset,
                                    uint32_t count) {
  // An empty request succeeds before the range check, whatever its offset.
  if (count == 0) return true;
  // The negative test comes first so that the cast is exact; the sum is taken in 64 bits and
  // cannot wrap.
  if (offset < 0 || static_cast<uint64_t>(offset) + count > s->size) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  return obk_text::decoded_contents(h, s, buffer, offset, count, srec_read_section);
}

// A const object at namespace scope has internal linkage by default; extern makes the vector
// visible to other files.
extern const obk_target srec_vec = srec_vector("srec", srec_recognise, srec_write_plain);
extern const obk_target symbolsrec_vec =
    srec_vector("symbolsrec", symbolsrec_recognise, srec_write_with_symbols);
