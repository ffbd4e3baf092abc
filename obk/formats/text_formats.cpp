// The chunk list and the buffered reader of the text object formats.
#include "obk/formats/text_formats.h"

#include "obk/obk_symbols.h"

#include <cstdio>
#include <cstring>

namespace obk_text {

// Keeps output pieces in a list sorted by address and supplies buffered input for the text object
// formats. A store goes through store_loaded, which filters by section flags, then store_chunk,
// which copies the bytes, then insert_chunk; head and tail describe one list and have to be passed
// as a pair. Reading starts in recognise_with, whose scan callback can draw characters from a
// byte_reader and make sections with new_run_section, while decoded_contents decodes a section's
// bytes when they are first asked for.
void insert_chunk(hex_chunk** head, hex_chunk** tail, hex_chunk* chunk) {
  if (*tail != nullptr && chunk->where >= (*tail)->where) {
    (*tail)->next = chunk;
    chunk->next = nullptr;
    *tail = chunk;
    return;
  }
  hex_chunk** link = head;
  while (*link != nullptr && (*link)->where < chunk->where) link = &(*link)->next;
  chunk->next = *link;
  *link = chunk;
  // True only for a list that was empty: otherwise the chunk lies below the tail, and the walk
  // stops at the tail or before it.
  if (chunk->next == nullptr) *tail = chunk;
}

bool store_chunk(obk_handle* h, hex_chunk** head, hex_chunk** tail, uint32_t where,
                 const void* data, uint32_t count) {
  auto* chunk = static_cast<hex_chunk*>(obk_pool_alloc(h, sizeof(hex_chunk)));
  auto* bytes = chunk != nullptr ? static_cast<uint8_t*>(obk_pool_alloc(h, count)) : nullptr;
  // A null chunk leaves bytes null too, so one test covers both allocations.
  if (bytes == nullptr) return false;
  std::memcpy(bytes, data, count);
  chunk->data = bytes;
  chunk->where = where;
  chunk->size = count;
  insert_chunk(head, tail, chunk);
  return true;
}

bool make_chunk_list(obk_handle* h) {
  auto* list = static_cast<chunk_list*>(obk_pool_zalloc(h, sizeof(chunk_list)));
  if (list == nullptr) return false;
  h->format_data = list;
  return true;
}

bool store_in_chunk_list(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                         uint32_t count) {
  auto* list = static_cast<chunk_list*>(h->format_data);
  return store_loaded(h, &list->head, &list->tail, s, data, offset, count);
}

bool store_loaded(obk_handle* h, hex_chunk** head, hex_chunk** tail, obk_section* s,
                  const void* data, int64_t offset, uint32_t count) {
  if (count == 0 || (s->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD)) != (OBK_SEC_ALLOC | OBK_SEC_LOAD))
    return true;
  return store_chunk(h, head, tail, s->lma + static_cast<uint32_t>(offset), data, count);
}

bool set_arch_or_unknown(obk_handle* h, obk_architecture arch, uint32_t mach) {
  if (arch != obk_arch_unknown) return obk_default_set_arch_and_mach(h, arch, mach);
  obk_set_handle_arch_entry(h, &obk_default_arch_info);
  return true;
}

bool accept_arch_or_unknown(obk_handle* h, obk_architecture arch, uint32_t mach) {
  return obk_default_set_arch_and_mach(h, arch, mach) || arch == obk_arch_unknown;
}

void generic_symbol_info(obk_handle*, obk_symbol* symbol, obk_symbol_info* info) {
  obk_fill_symbol_info(symbol, info);
}

obk_section* new_run_section(obk_handle* h, uint32_t address, uint32_t size, int64_t filepos) {
  char name[16];
  // With a 32-bit count the name needs at most 4 + 10 + 1 = 15 characters. It is then copied to
  // the pool because this buffer ends with the call.
  std::snprintf(name, sizeof name, ".sec%u", h->section_count + 1);
  auto* copy = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(std::strlen(name) + 1)));
  if (copy == nullptr) return nullptr;
  std::strcpy(copy, name);
  obk_section* s = obk_section_create_with_flags(h, copy, kLoadedSectionFlags);
  if (s == nullptr) return nullptr;
  s->vma = s->lma = address;
  s->size = size;
  s->filepos = filepos;
  return s;
}

const obk_target* recognise_with(obk_handle* h, bool (*make)(obk_handle*),
                                 bool (*scan)(obk_handle*)) {
  void* kept = h->format_data;
  if (!make(h) || !scan(h)) {
    // Compared before the old pointer is put back: if make failed without replacing the format
    // data, the pointer still is the earlier block, which must not be released.
    if (h->format_data != kept && h->format_data != nullptr) obk_pool_release(h, h->format_data);
    h->format_data = kept;
    return nullptr;
  }
  return h->target;
}

bool decoded_contents(obk_handle* h, obk_section* s, void* out, int64_t offset, uint32_t count,
                      bool (*fill)(obk_handle*, obk_section*, uint8_t*)) {
  auto* block = static_cast<uint8_t*>(s->format_data);
  if (block == nullptr) {
    block = static_cast<uint8_t*>(obk_pool_alloc(h, s->size));
    if (block == nullptr) return false;
    if (!fill(h, s, block)) {
      obk_pool_release(h, block);
      return false;
    }
    // Kept only after a successful fill, so a failed one is tried afresh at the next request.
    s->format_data = block;
  }
  std::memcpy(out, block + offset, count);
  return true;
}

bool byte_reader::seek(int64_t position) {
  next_ = end_ = 0;
  clean_end_ = false;
  if (obk_seek(handle_, position, SEEK_SET) != 0) return false;
  base_ = position;
  return true;
}

int byte_reader::refill() {
  // The base moves past the bytes just used up, so tell() stays right: base 0 with 4096 buffered
  // bytes becomes base 4096 with next_ 0. After the end or an error end_ is 0, and further calls
  // leave the position unmoved.
  base_ += end_;
  next_ = end_ = 0;
  int64_t n = obk_read(buffer_, sizeof buffer_, handle_);
  if (n > 0) {
    end_ = static_cast<uint32_t>(n);
    return buffer_[next_++];
  }
  // A member's end reads as an access outside the member: for these
  // scanners it is the end of their input like any other.
  obk_error code = obk_current_error();
  if (n == 0 || code == OBK_ERR_TRUNCATED ||
      (code == OBK_ERR_INVALID_OP && handle_->member_data != nullptr)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    clean_end_ = true;
  } else {
    clean_end_ = false;
  }
  return -1;
}

bool byte_reader::read(char* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (next_ < end_) {
      uint32_t take = end_ - next_;
      if (take > count - i) take = count - i;
      std::memcpy(out + i, buffer_ + next_, take);
      next_ += take;
      // The loop adds the last one. With 10 bytes wanted and 4 buffered, i goes to 3, then 4;
      // refill() supplies byte 4 and the next pass copies the remaining 5.
      i += take - 1;
      continue;
    }
    int c = refill();
    if (c < 0) return false;
    out[i] = static_cast<char>(c);
  }
  return true;
}

}  // namespace obk_text
