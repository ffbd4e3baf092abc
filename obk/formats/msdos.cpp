// The "msdos" target vector: a DOS MZ executable read as one ".text"
// section holding its load image, and an output written as a fixed 512-byte
// MZ header without relocations followed by the loaded sections at their
// addresses.  The handle's data is the a.out record.  MZ files hold no
// symbols and come in no archives.
#include <algorithm>
#include <cstring>

#include "obk/core/link_slots.h"
#include "obk/core/vector_defaults.h"
#include "obk/formats/aout.h"

namespace {

constexpr uint32_t kMzMagic = 0x5a4d;  // "MZ"
constexpr uint32_t kHeaderBytes = 512;

// The failure code of a read or seek: a system call error stays, anything
// else means the file is not of this format.
const obk_target* fail_wrong_format() {
  if (obk_current_error() != OBK_ERR_SYSTEM) obk_set_error(OBK_ERR_WRONG_FORMAT);
  return nullptr;
}

bool is_newer_executable(uint32_t word) {
  return word == 0x4550 /* PE */ || word == 0x454e /* NE */ || word == 0x454c /* LE */ ||
         word == 0x584c /* LX */;
}

}  // namespace

const obk_target* msdos_recognise(obk_handle* h) {
  uint8_t header[128] = {};
  if (obk_seek(h, 0, SEEK_SET) != 0) return fail_wrong_format();
  const int64_t got = obk_read(header, sizeof header, h);
  if (got < 28) return fail_wrong_format();
  if (obk_get_le16(header) != kMzMagic) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  const uint32_t paragraphs = obk_get_le16(header + 8);
  if (paragraphs >= 4) {
    // A newer executable (PE, NE, LE, LX) keeps an MZ stub in front.
    uint8_t word[2];
    const uint32_t at = obk_get_le32(header + 0x3c);
    if (obk_seek(h, at, SEEK_SET) != 0 || obk_read(word, 2, h) != 2) {
      if (obk_current_error() == OBK_ERR_SYSTEM) return nullptr;
    } else if (is_newer_executable(obk_get_le16(word))) {
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return nullptr;
    }
  }
  if (!obk_default_set_arch_and_mach(h, obk_arch_i386, obk_mach_i8086) || !aout_make_object(h))
    return nullptr;
  h->file_flags = (h->file_flags & OBK_FILE_FLAGS_KEPT_ACROSS_PROBES) | OBK_FILE_EXECUTABLE;
  h->start_address = obk_get_le16(header + 0x14);

  obk_section* text = obk_section_create(h, ".text");
  if (text == nullptr) return nullptr;
  text->flags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_HAS_CONTENTS;
  text->filepos = paragraphs * 16;
  const uint32_t pages = obk_get_le16(header + 4);
  const uint32_t last_page = obk_get_le16(header + 2);
  // DOS loads a whole last page when its byte count is 0: that is how an
  // image ending on a page boundary is written, by us and by other tools.
  const uint32_t last_bytes = last_page != 0 ? last_page : 512;
  const uint32_t size = (pages - 1) * 512 + last_bytes - static_cast<uint32_t>(text->filepos);
  text->alignment_power = 4;
  // The image must lie inside the file: a header without pages, one that
  // wraps (a header longer than the image) or claims more pages than there
  // are is not a program of this format.
  const int64_t end = text->filepos + static_cast<int64_t>(size);
  if (pages == 0 || end > obk_file_size(h) || obk_seek(h, end, SEEK_SET) != 0) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  text->size = size;
  return h->target;
}

bool msdos_make_object(obk_handle* h) {
  obk_default_set_arch_and_mach(h, obk_arch_i386, obk_mach_i8086);
  return aout_make_object(h);
}

bool msdos_write_section(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                         uint32_t count) {
  if (count == 0) return true;
  s->filepos = kHeaderBytes + static_cast<int64_t>(s->vma);
  if ((s->flags & OBK_SEC_LOAD) == 0) return true;
  if (obk_seek(h, s->filepos + offset, SEEK_SET) != 0) return false;
  return obk_write(data, count, h) == static_cast<int64_t>(count);
}

bool msdos_write_header(obk_handle* h) {
  uint64_t highest = 0;
  int64_t file_size = kHeaderBytes;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    if (s->size == 0) continue;
    const uint64_t end = static_cast<uint64_t>(s->vma) + s->size;
    if (s->flags & OBK_SEC_ALLOC) highest = std::max(highest, end);
    if (s->flags & OBK_SEC_LOAD)
      file_size = std::max(file_size, static_cast<int64_t>(kHeaderBytes + end));
  }
  if (highest > 0xffff) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  uint8_t header[kHeaderBytes] = {};
  obk_put_le16(kMzMagic, header);
  obk_put_le16(static_cast<uint32_t>(file_size % 512), header + 2);
  obk_put_le16(static_cast<uint32_t>((file_size + 511) / 512), header + 4);
  obk_put_le16(0x20, header + 8);
  obk_put_le16(0xffff, header + 0xc);
  obk_put_le16(static_cast<uint32_t>(highest), header + 0x10);
  obk_put_le16(0x3e, header + 0x18);
  obk_put_le16(0x0001, header + 0x1c);
  obk_put_le16(0x30fb, header + 0x1e);
  obk_put_le16(0x726a, header + 0x20);
  if (obk_seek(h, 0, SEEK_SET) != 0) return false;
  return obk_write(header, sizeof header, h) == static_cast<int64_t>(sizeof header);
}

namespace {

int msdos_sizeof_headers(obk_handle*, obk_link_info*) { return 0; }

constexpr obk_target msdos_vector() {
  obk_target t = obk_internal::stub_vector(
      {"msdos", obk_target_msdos_flavour, OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0x2, 0x133, 0,
       ' ', 16, 0});
  t.check_format[obk_object] = msdos_recognise;
  t.set_format[obk_object] = msdos_make_object;
  t.write_contents[obk_object] = msdos_write_header;
  t.set_section_contents = msdos_write_section;
  t.make_empty_symbol = aout_new_symbol;
  t.howto_for_code = aout_howto_for_code;
  t.howto_for_name = aout_howto_for_name;
  t.sizeof_headers = msdos_sizeof_headers;
  obk_internal::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern const obk_target msdos_vec = msdos_vector();
