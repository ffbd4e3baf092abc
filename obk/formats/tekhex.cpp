// Tektronix extended hex: '%' records of printable characters that carry
// data blocks, section ranges and symbols.  Reading passes over the whole
// file once, keeps every non-zero data byte and makes sections and symbols
// of the symbol records; section contents are then copied out of the kept
// bytes.  Writing keeps stored bytes the same way and writes data,
// section and symbol records and a fixed terminator at close.
//
// The data bytes are grouped as the format groups them: 8 KiB chunks, each
// with a flag per 32-byte span that holds a stored byte; the writer emits
// one data record per flagged span, chunk by chunk, newest chunk first.
// The bytes themselves are kept per span and both chunks and spans are
// found through hash tables, so that a file of scattered one-byte records
// costs memory and time in proportion to its size.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "obk/formats/text_formats.h"
#include "obk/obk_symbols.h"

using obk_text::byte_reader;
using obk_text::hex_pair;
using obk_text::is_hex_digit;

namespace {

constexpr uint32_t kChunkShift = 13;  // 8 KiB chunks
constexpr uint32_t kSpanShift = 5;    // 32-byte spans
constexpr uint32_t kSpanSize = 1u << kSpanShift;
constexpr uint32_t kSpansPerChunk = 1u << (kChunkShift - kSpanShift);

struct tekhex_symbol_entry {
  obk_symbol symbol;
  tekhex_symbol_entry* prev;  // the symbol read before this one
};

struct tekhex_chunk {
  tekhex_chunk* next;  // the chunk made before this one
  uint32_t base;       // a multiple of 8 KiB
  uint32_t span_flags[kSpansPerChunk / 32];
};

struct tekhex_span {
  uint32_t key;  // address >> 5
  uint8_t bytes[kSpanSize];
};

// An open-addressing table of pool records, found by a 32-bit key that
// each record carries.
struct pool_table {
  void** slots;
  uint32_t mask;
  uint32_t count;
};

struct tekhex_private_data {
  tekhex_symbol_entry* symbols;  // newest first
  tekhex_chunk* chunks;          // newest first
  pool_table chunk_table;        // by base >> 13
  pool_table span_table;         // by address >> 5
};

// Character weights of the checksum.
constexpr std::array<uint8_t, 256> make_weights() {
  std::array<uint8_t, 256> w{};
  for (int c = '0'; c <= '9'; ++c) w[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) w[c] = static_cast<uint8_t>(c - 'A' + 10);
  w['$'] = 36;
  w['%'] = 37;
  w['.'] = 38;
  w['_'] = 39;
  for (int c = 'a'; c <= 'z'; ++c) w[c] = static_cast<uint8_t>(c - 'a' + 40);
  return w;
}
constexpr std::array<uint8_t, 256> kWeights = make_weights();

tekhex_private_data* private_of(obk_handle* h) {
  return static_cast<tekhex_private_data*>(h->format_data);
}

uint32_t slot_of(uint32_t key, uint32_t mask) { return (key * 2654435761u) & mask; }

template <typename T>
T* table_find(const pool_table& t, uint32_t key, uint32_t (*key_of)(const T*)) {
  if (t.slots == nullptr) return nullptr;
  for (uint32_t i = slot_of(key, t.mask);; i = (i + 1) & t.mask) {
    auto* item = static_cast<T*>(t.slots[i]);
    if (item == nullptr) return nullptr;
    if (key_of(item) == key) return item;
  }
}

// Adds an item that is not in the table; the slot array doubles (from the
// pool) when it is half full.
template <typename T>
bool table_add(obk_handle* h, pool_table& t, T* item, uint32_t (*key_of)(const T*)) {
  if (t.slots == nullptr || 2 * (t.count + 1) > t.mask + 1) {
    const uint32_t size = t.slots == nullptr ? 64 : 2 * (t.mask + 1);
    auto** slots = static_cast<void**>(obk_pool_zalloc_array(h, size, sizeof(void*)));
    if (slots == nullptr) return false;
    for (uint32_t i = 0; t.slots != nullptr && i <= t.mask; ++i) {
      if (t.slots[i] == nullptr) continue;
      uint32_t j = slot_of(key_of(static_cast<T*>(t.slots[i])), size - 1);
      while (slots[j] != nullptr) j = (j + 1) & (size - 1);
      slots[j] = t.slots[i];
    }
    t.slots = slots;
    t.mask = size - 1;
  }
  uint32_t i = slot_of(key_of(item), t.mask);
  while (t.slots[i] != nullptr) i = (i + 1) & t.mask;
  t.slots[i] = item;
  ++t.count;
  return true;
}

uint32_t chunk_key(const tekhex_chunk* c) { return c->base >> kChunkShift; }
uint32_t span_key(const tekhex_span* s) { return s->key; }

tekhex_chunk* find_chunk(obk_handle* h, uint32_t address, bool create) {
  tekhex_private_data* pd = private_of(h);
  tekhex_chunk* c = table_find(pd->chunk_table, address >> kChunkShift, chunk_key);
  if (c != nullptr || !create) return c;
  c = static_cast<tekhex_chunk*>(obk_pool_zalloc(h, sizeof(tekhex_chunk)));
  if (c == nullptr) return nullptr;
  c->base = address & ~((1u << kChunkShift) - 1);
  if (!table_add(h, pd->chunk_table, c, chunk_key)) return nullptr;
  c->next = pd->chunks;
  pd->chunks = c;
  return c;
}

const tekhex_span* find_span(obk_handle* h, uint32_t address) {
  return table_find(private_of(h)->span_table, address >> kSpanShift, span_key);
}

// Stores one non-zero byte; false (code 6) when memory runs out.
bool store_byte(obk_handle* h, tekhex_chunk* chunk, uint32_t address, uint8_t value) {
  tekhex_private_data* pd = private_of(h);
  auto* span = const_cast<tekhex_span*>(find_span(h, address));
  if (span == nullptr) {
    span = static_cast<tekhex_span*>(obk_pool_zalloc(h, sizeof(tekhex_span)));
    if (span == nullptr) return false;
    span->key = address >> kSpanShift;
    if (!table_add(h, pd->span_table, span, span_key)) return false;
  }
  span->bytes[address & (kSpanSize - 1)] = value;
  const uint32_t index = (address - chunk->base) >> kSpanShift;
  chunk->span_flags[index / 32] |= 1u << (index % 32);
  return true;
}

bool tekhex_init_private_data(obk_handle* h) {
  auto* pd = static_cast<tekhex_private_data*>(obk_pool_zalloc(h, sizeof(tekhex_private_data)));
  if (pd == nullptr) return false;
  h->format_data = pd;
  return true;
}

// Number field: a digit count (0 means 16) and that many hex digits.
bool read_number(const char** cursor, const char* end, uint32_t* value) {
  const char* p = *cursor;
  if (p >= end || !is_hex_digit(static_cast<unsigned char>(*p))) return false;
  uint32_t n = static_cast<uint32_t>(hex_value(*p++));
  if (n == 0) n = 16;
  uint32_t v = 0, i = 0;
  for (; i < n && p < end; ++i, ++p) {
    if (!is_hex_digit(static_cast<unsigned char>(*p))) return false;
    v = v * 16 + static_cast<uint32_t>(hex_value(*p));
  }
  *cursor = p;
  *value = v;
  return i == n;
}

// Name field: a length digit (0 means 16) and that many characters.
bool read_name(char out[17], const char** cursor, const char* end) {
  const char* p = *cursor;
  if (p >= end || !is_hex_digit(static_cast<unsigned char>(*p))) return false;
  uint32_t n = static_cast<uint32_t>(hex_value(*p++));
  if (n == 0) n = 16;
  uint32_t i = 0;
  for (; i < n && p < end; ++i) out[i] = *p++;
  out[i] = '\0';
  *cursor = p;
  return i == n;
}

const char* pool_copy(obk_handle* h, const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(n)));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

bool read_data_record(obk_handle* h, const char* p, const char* end) {
  uint32_t address;
  if (!read_number(&p, end, &address)) return false;
  tekhex_chunk* chunk = nullptr;
  for (; *p != '\0' && end - p >= 2; p += 2, ++address) {
    // A pair that is not two hex digits is no data byte: the file is not
    // Tektronix hex.
    if (!is_hex_digit(static_cast<unsigned char>(p[0])) ||
        !is_hex_digit(static_cast<unsigned char>(p[1])))
      return false;
    const uint32_t byte = hex_pair(p);
    if (byte == 0) continue;
    if (chunk == nullptr || (address >> kChunkShift) != (chunk->base >> kChunkShift)) {
      chunk = find_chunk(h, address, true);
      if (chunk == nullptr) return false;
    }
    if (!store_byte(h, chunk, address, static_cast<uint8_t>(byte))) return false;
  }
  return true;
}

// The section of the record's name that holds its code (or data) symbols
// when the record's section holds the other kind.
obk_section* companion_of(obk_handle* h, obk_section* section, uint32_t kind) {
  obk_section* next = obk_next_section_by_name(h, section);
  if (next != nullptr) return next;
  return obk_section_create_with_flags(
      h, section->name, (section->flags & ~(OBK_SEC_CODE | OBK_SEC_DATA)) | kind);
}

bool read_symbol_record(obk_handle* h, const char* p, const char* end) {
  char name[17];
  if (!read_name(name, &p, end)) return false;
  obk_section* section = obk_section_by_name(h, name);
  if (section == nullptr) {
    const char* copy = pool_copy(h, name);
    if (copy == nullptr) return false;
    section = obk_section_create(h, copy);
    if (section == nullptr) return false;
  }
  obk_section* companion = nullptr;
  tekhex_private_data* pd = private_of(h);
  while (p < end && *p != '\0') {
    const char type = *p++;
    switch (type) {
      case '1': {
        uint32_t start, stop;
        if (!read_number(&p, end, &start) || !read_number(&p, end, &stop)) return false;
        if (stop < start) stop = start;
        if (stop - start >= 0x80000000u) return false;
        // A text image has no load address apart from the run address.
        section->vma = section->lma = start;
        section->size = stop - start;
        section->flags = obk_text::kLoadedSectionFlags;
        break;
      }
      case '0': case '2': case '3': case '4': case '6': case '7': case '8': {
        auto* e = static_cast<tekhex_symbol_entry*>(obk_pool_zalloc(h, sizeof(tekhex_symbol_entry)));
        if (e == nullptr) return false;
        e->symbol.owner = h;
        ++h->symcount;
        h->file_flags |= OBK_FILE_HAS_SYMS;
        e->prev = pd->symbols;
        pd->symbols = e;
        char symbol_name[17];
        if (!read_name(symbol_name, &p, end)) return false;
        e->symbol.name = pool_copy(h, symbol_name);
        if (e->symbol.name == nullptr) return false;
        e->symbol.section = section;
        e->symbol.flags = type < '5' ? OBK_SYM_GLOBAL : OBK_SYM_LOCAL;
        if (type == '2' || type == '6') {
          e->symbol.section = obk_abs_section();
        } else if (type != '0') {
          const bool code = type == '3' || type == '7';
          const uint32_t mine = code ? OBK_SEC_CODE : OBK_SEC_DATA;
          const uint32_t other = code ? OBK_SEC_DATA : OBK_SEC_CODE;
          if ((section->flags & other) == 0) {
            section->flags |= mine;
          } else {
            if (companion == nullptr) companion = companion_of(h, section, mine);
            if (companion == nullptr) return false;
            e->symbol.section = companion;
          }
        }
        uint32_t value;
        if (!read_number(&p, end, &value)) return false;
        e->symbol.value = value - section->vma;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool tekhex_pass(obk_handle* h) {
  byte_reader in(h);
  if (!in.seek(0)) return false;
  std::vector<char> body;
  for (;;) {
    int c;
    do c = in.get(); while (c >= 0 && c != '%');
    if (c < 0) return in.at_clean_end();
    char head[5];
    if (!in.read(head, 5)) return false;
    if (!is_hex_digit(static_cast<unsigned char>(head[0])) ||
        !is_hex_digit(static_cast<unsigned char>(head[1])))
      return true;
    const int length = static_cast<int>(hex_pair(head)) - 5;
    if (length < 0 || length > 254) return false;
    body.resize(static_cast<size_t>(length) + 1);
    if (!in.read(body.data(), static_cast<uint32_t>(length))) return false;
    body[static_cast<size_t>(length)] = '\0';
    const char* start = body.data();
    const char* end = start + length;
    if (head[2] == '6' && !read_data_record(h, start, end)) return false;
    if (head[2] == '3' && !read_symbol_record(h, start, end)) return false;
  }
}

const obk_target* tekhex_recognise(obk_handle* h) {
  char b[4];
  if (obk_seek(h, 0, SEEK_SET) != 0 || obk_read(b, 4, h) != 4) return nullptr;
  if (b[0] != '%' || !is_hex_digit(static_cast<unsigned char>(b[1])) ||
      !is_hex_digit(static_cast<unsigned char>(b[2])) ||
      !is_hex_digit(static_cast<unsigned char>(b[3])))
    return nullptr;
  return obk_text::recognise_with(h, tekhex_init_private_data, tekhex_pass);
}

// Only sections of the memory image have contents here; others fail with
// a code of their own rather than whatever code an earlier call left.
bool loaded_or_allocated(const obk_section* s) {
  if ((s->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD)) != 0) return true;
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}

bool tekhex_section_contents(obk_handle* h, obk_section* s, void* location, int64_t offset,
                             uint32_t count) {
  if (!loaded_or_allocated(s)) return false;
  auto* out = static_cast<uint8_t*>(location);
  const uint32_t start = s->vma + static_cast<uint32_t>(offset);
  const tekhex_span* span = nullptr;
  uint32_t span_key_now = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t address = start + i;
    if (i == 0 || (address >> kSpanShift) != span_key_now) {
      span_key_now = address >> kSpanShift;
      span = find_span(h, address);
    }
    out[i] = span != nullptr ? span->bytes[address & (kSpanSize - 1)] : 0;
  }
  return true;
}

bool tekhex_store_contents(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                           uint32_t count) {
  // The image holds what is loaded into memory: a section that is not
  // (comments, debugging data) is left out of it, as the other text
  // formats leave it out.
  if ((s->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD)) != (OBK_SEC_ALLOC | OBK_SEC_LOAD)) return true;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint32_t start = s->vma + static_cast<uint32_t>(offset);
  tekhex_chunk* chunk = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (in[i] == 0) continue;
    const uint32_t address = start + i;
    if (chunk == nullptr || (address >> kChunkShift) != (chunk->base >> kChunkShift)) {
      chunk = find_chunk(h, address, true);
      if (chunk == nullptr) return false;
    }
    if (!store_byte(h, chunk, address, in[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

void put_value(std::string& out, uint32_t value) {
  int digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  out += obk_text::kUpperDigits[digits];
  for (int i = digits - 1; i >= 0; --i) out += obk_text::kUpperDigits[(value >> (4 * i)) & 0xf];
}

void put_name(std::string& out, const char* name) {
  const size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n == 0) {
    out += "1$";
  } else if (n >= 16) {
    out += '0';
    out.append(name, 16);
  } else {
    out += obk_text::kUpperDigits[n];
    out += name;
  }
}

// One record: '%', length, type, checksum, body, LF.  A failed write ends
// the program, as the format has no way to report it.
void out(obk_handle* h, char type, const std::string& body) {
  std::string record = "%";
  char length[2];
  obk_text::put_hex_pair(length, static_cast<uint32_t>(body.size() + 5));
  uint32_t sum = kWeights[static_cast<unsigned char>(length[0])] +
                 kWeights[static_cast<unsigned char>(length[1])] +
                 kWeights[static_cast<unsigned char>(type)];
  for (char c : body) sum += kWeights[static_cast<unsigned char>(c)];
  record.append(length, 2);
  record += type;
  char checksum[2];
  obk_text::put_hex_pair(checksum, sum & 0xff);
  record.append(checksum, 2);
  record += body;
  record += '\n';
  const auto n = static_cast<int64_t>(record.size());
  if (obk_write(record.data(), n, h) != n) _obk_abort_internal(__FILE__, __LINE__, "out");
}

// The symbol type character of a symbol class, 0 for a symbol that is
// left out, -1 for one that cannot be written (common or undefined).
// Classes without a type of their own (weak, read-only, small data and
// the like) are written as global or local code or data by their section.
int symbol_type_of(const obk_symbol* sym) {
  const char letter = obk_symbol_class_letter(sym);
  switch (letter) {
    case 'A': return '2';
    case 'a': return '6';
    case 'B': case 'D': case 'O': return '4';
    case 'b': case 'd': case 'o': return '8';
    case 'T': return '3';
    case 't': return '7';
    case 'C': case 'U': return -1;
    case '?': case 'N': case 'I': case 'w': case 'v': return 0;
    default: break;
  }
  const bool global = letter >= 'A' && letter <= 'Z';
  const bool code = sym->section != nullptr && (sym->section->flags & OBK_SEC_CODE) != 0;
  if (code) return global ? '3' : '7';
  return global ? '4' : '8';
}

bool tekhex_write_object_contents(obk_handle* h) {
  tekhex_private_data* pd = private_of(h);
  for (const tekhex_chunk* c = pd->chunks; c != nullptr; c = c->next) {
    for (uint32_t i = 0; i < kSpansPerChunk; ++i) {
      if ((c->span_flags[i / 32] & (1u << (i % 32))) == 0) continue;
      const uint32_t address = c->base + i * kSpanSize;
      const tekhex_span* span = find_span(h, address);
      std::string body;
      put_value(body, address);
      for (uint32_t j = 0; j < kSpanSize; ++j) {
        char pair[2];
        obk_text::put_hex_pair(pair, span != nullptr ? span->bytes[j] : 0);
        body.append(pair, 2);
      }
      out(h, '6', body);
    }
  }
  for (const obk_section* s = h->sections; s != nullptr; s = s->next) {
    // Read back, a range would make a section of the image.
    if ((s->flags & OBK_SEC_ALLOC) == 0) continue;
    std::string body;
    put_name(body, s->name);
    body += '1';
    put_value(body, s->vma);
    put_value(body, s->vma + s->size);
    out(h, '3', body);
  }
  for (uint32_t i = 0; h->outsymbols != nullptr && i < h->symcount; ++i) {
    const obk_symbol* sym = h->outsymbols[i];
    const int type = symbol_type_of(sym);
    if (type == 0) continue;
    if (type < 0) {
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return false;
    }
    std::string body;
    put_name(body, sym->section->name);
    body += static_cast<char>(type);
    put_name(body, sym->name);
    put_value(body, sym->value + sym->section->vma);
    out(h, '3', body);
  }
  static const char terminator[] = "%0781010\n";
  if (obk_write(terminator, 9, h) != 9)
    _obk_abort_internal(__FILE__, __LINE__, "tekhex_write_object_contents");
  return true;
}

int32_t tekhex_symtab_bound(obk_handle* h) {
  return static_cast<int32_t>((h->symcount + 1) * sizeof(obk_symbol*));
}

int32_t tekhex_read_symbols(obk_handle* h, obk_symbol** symbols) {
  const uint32_t n = h->symcount;
  symbols[n] = nullptr;
  uint32_t i = n;
  for (tekhex_symbol_entry* e = private_of(h)->symbols; e != nullptr && i > 0; e = e->prev)
    symbols[--i] = &e->symbol;
  return static_cast<int32_t>(n);
}

obk_symbol* tekhex_new_symbol(obk_handle* h) {
  auto* e = static_cast<tekhex_symbol_entry*>(obk_pool_zalloc(h, sizeof(tekhex_symbol_entry)));
  if (e == nullptr) return nullptr;
  e->symbol.owner = h;
  return &e->symbol;
}

void tekhex_show_symbol(obk_handle* h, std::FILE* stream, obk_symbol* symbol,
                        obk_print_symbol_type how) {
  if (how == obk_print_symbol_name) {
    std::fprintf(stream, "%s", symbol->name);
  } else if (how == obk_print_symbol_all) {
    obk_print_symbol_value_flags(h, stream, symbol);
    std::fprintf(stream, " %-5s %s", symbol->section->name, symbol->name);
  }
}

constexpr obk_target tekhex_vector() {
  obk_target t = obk_text::symbol_text_vector("tekhex", obk_target_tekhex_flavour);
  t.check_format[obk_object] = tekhex_recognise;
  t.set_format[obk_object] = tekhex_init_private_data;
  t.write_contents[obk_object] = tekhex_write_object_contents;
  t.get_section_contents = tekhex_section_contents;
  t.set_section_contents = tekhex_store_contents;
  t.symtab_bound = tekhex_symtab_bound;
  t.read_symbols = tekhex_read_symbols;
  t.make_empty_symbol = tekhex_new_symbol;
  t.print_symbol = tekhex_show_symbol;
  t.set_arch_mach = obk_text::accept_arch_or_unknown;
  return t;
}

}  // namespace

extern const obk_target tekhex_vec = tekhex_vector();
