// Object attributes: the store of a file's attributes (two vendors, the
// processor's and "gnu"; tags 0-70 in a table, higher tags in a sorted
// list) and the parsing of an SHT_GNU_ATTRIBUTES section into it.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "obk/elf.h"
#include "obk/obk_symbols.h"

namespace {

// The string at s, up to its NUL or end, copied into the handle's pool.
char* pool_string(obk_handle* h, const char* s, const char* end) {
  // A null end means s is known to be NUL-terminated; with an end, the scan stops there, so an
  // unterminated string from a file is cut at the bound. The copy always gets its own NUL.
  size_t n = end != nullptr ? strnlen(s, static_cast<size_t>(end - s)) : std::strlen(s);
  auto* copy = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(n + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

// The record of a tag: the table's for tags 0-70; for higher tags a new
// node of the list, after every node of a lower or equal tag.
obj_attribute* new_attribute(obk_handle* h, int vendor, unsigned tag) {
  elf_file_data* t = elf_tdata(h);
  // A repeated low tag gets the same record again, so its later value overwrites the earlier one.
  // A repeated high tag gets a second node instead.
  if (tag < OBJ_ATTR_KNOWN) return &t->known_obj_attributes[vendor][tag];
  auto* node = static_cast<obj_attribute_list*>(obk_pool_zalloc(h, sizeof(obj_attribute_list)));
  if (node == nullptr) return nullptr;
  node->tag = tag;
  // The slot is the address of the link to change, so inserting at the head needs no special case.
  // With 80 and 90 in the list, another 80 goes between them, and a lookup still finds the older
  // 80 first.
  obj_attribute_list** slot = &t->other_obj_attributes[vendor];
  while (*slot != nullptr && (*slot)->tag <= tag) slot = &(*slot)->next;
  node->next = *slot;
  *slot = node;
  return &node->attr;
}

obj_attribute* add_string(obk_handle* h, int vendor, unsigned tag, const char* s,
                          const char* end) {
  obj_attribute* a = new_attribute(h, vendor, tag);
  if (a == nullptr) return nullptr;
  // The type comes from the vendor and tag, not from the caller, so the size and write code later
  // emits the value kinds that the tag calls for.
  a->type = _obk_elf_obj_attrs_arg_type(h, vendor, tag);
  a->s = pool_string(h, s, end);
  return a;
}

obj_attribute* add_int_string(obk_handle* h, int vendor, unsigned tag, unsigned value,
                              const char* s, const char* end) {
  obj_attribute* a = new_attribute(h, vendor, tag);
  if (a == nullptr) return nullptr;
  a->type = _obk_elf_obj_attrs_arg_type(h, vendor, tag);
  a->i = value;
  a->s = pool_string(h, s, end);
  return a;
}

}  // namespace

// Never creates a record. A low tag always yields its table slot, even if nothing was stored
// there; null is possible only for a higher tag.
obj_attribute* _obk_elf_find_obj_attribute(obk_handle* h, int vendor, unsigned tag) {
  elf_file_data* t = elf_tdata(h);
  if (tag < OBJ_ATTR_KNOWN) return &t->known_obj_attributes[vendor][tag];
  for (obj_attribute_list* p = t->other_obj_attributes[vendor]; p != nullptr; p = p->next) {
    if (p->tag == tag) return &p->attr;
    // The list is sorted by tag, so a larger tag proves that the wanted one is absent.
    if (p->tag > tag) break;
  }
  return nullptr;
}

obj_attribute* _obk_elf_add_obj_attr_int(obk_handle* h, int vendor, unsigned tag,
                                         unsigned value) {
  obj_attribute* a = new_attribute(h, vendor, tag);
  if (a == nullptr) return nullptr;
  a->type = _obk_elf_obj_attrs_arg_type(h, vendor, tag);
  a->i = value;
  return a;
}

obj_attribute* _obk_elf_add_obj_attr_string(obk_handle* h, int vendor, unsigned tag,
                                            const char* string) {
  return add_string(h, vendor, tag, string, nullptr);
}

obj_attribute* _obk_elf_add_obj_attr_int_string(obk_handle* h, int vendor, unsigned tag,
                                                unsigned value, const char* string) {
  return add_int_string(h, vendor, tag, value, string, nullptr);
}

int _obk_elf_obj_attrs_arg_type(obk_handle* h, int vendor, unsigned tag) {
  switch (vendor) {
    case OBJ_ATTR_PROC: {
      auto hook = get_elf_backend_data(h)->obj_attrs_arg_type;
      // Without a hook the type is 0, meaning neither an integer nor a string.
      return hook != nullptr ? hook(static_cast<int>(tag)) : 0;
    }
    case OBJ_ATTR_GNU:
      // This tag carries both values, so it is tested before the parity rule: otherwise odd tags
      // hold strings and even ones integers, as in 5 and 4.
      if (tag == static_cast<unsigned>(Tag_compatibility))
        return ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL;
      return (tag & 1) != 0 ? ATTR_TYPE_FLAG_STR_VAL : ATTR_TYPE_FLAG_INT_VAL;
    default:
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_obj_attrs_arg_type");
  }
}

// Decides whether an attribute is left out of the output. The never-write flag wins over any
// value; a zero integer and an empty string count as default unless the no-default flag is set. A
// record of type 0 is default too.
bool _obk_elf_obj_attr_is_default(const obj_attribute* a) {
  if (a->type & ATTR_TYPE_FLAG_NEVER_WRITE) return true;
  if ((a->type & ATTR_TYPE_FLAG_INT_VAL) && a->i != 0) return false;
  if ((a->type & ATTR_TYPE_FLAG_STR_VAL) && a->s != nullptr && a->s[0] != '\0') return false;
  return (a->type & ATTR_TYPE_FLAG_NO_DEFAULT) == 0;
}

// Reads nested records: the version byte, vendor subsections, then tagged sub-subsections holding
// the attributes. Nothing is returned, and attributes stored before a malformed length stay in the
// handle.
void _obk_elf_parse_attributes(obk_handle* h, elf_section_header* hdr) {
  if (hdr->sh_size == 0) return;
  int64_t file_size = obk_get_size(h);
  // The limit applies only when the file size is known, and it comes before the allocation so that
  // a corrupt header cannot ask for a huge block.
  if (file_size > 0 && hdr->sh_size > file_size) {
    _obk_error_report("%pB: error: attribute section '%pA' too big: %#llx", h, hdr->section,
                      static_cast<unsigned long long>(hdr->sh_size));
    obk_set_error(OBK_ERR_INVALID_OP);
    return;
  }
  const uint32_t size = hdr->sh_size;
  std::unique_ptr<uint8_t, decltype(&std::free)> block(
      static_cast<uint8_t*>(obk_checked_malloc(size + 1)), &std::free);
  if (!block || hdr->section == nullptr ||
      !obk_get_section_contents(h, hdr->section, block.get(), 0, size))
    return;
  uint8_t* const contents = block.get();
  // The extra byte allocated above ends any string that runs up to the last byte of the section.
  contents[size] = 0;
  const uint8_t* p = contents;
  const uint8_t* const p_end = contents + size;
  const char* std_vendor = get_elf_backend_data(h)->obj_attrs_vendor;
  // Reads one LEB128 number no further than end and moves the caller's pointer past it.
  auto leb = [h](const uint8_t*& at, const uint8_t* end) {
    uint32_t length = 0;
    uint32_t v = _obk_read_leb128_bounded(h, at, &length, false, end);
    at += length;
    return v;
  };

  if (*p++ != 'A') return;
  while (p_end - p >= 4) {
    // Taken before the length word is consumed, because the length counts its own four bytes. With
    // 20 bytes left, a length of 30 is cut to 20, leaving 16 after the word.
    size_t left = static_cast<size_t>(p_end - p);
    uint64_t section_len = h->target->data_get_32(p);
    p += 4;
    if (section_len == 0) break;
    if (section_len > left) section_len = left;
    if (section_len <= 4) {
      _obk_error_report("%pB: error: attribute section length too small: %lld", h,
                        static_cast<long long>(section_len));
      break;
    }
    section_len -= 4;
    const char* vendor_name = reinterpret_cast<const char*>(p);
    // Counts the NUL. If there is none within the subsection, the sum exceeds section_len and
    // parsing stops before the name is compared.
    size_t namelen = strnlen(vendor_name, section_len) + 1;
    if (namelen >= section_len) break;
    int vendor;
    // A back end without a vendor of its own has only the "gnu" one.
    if (std_vendor != nullptr && std::strcmp(vendor_name, std_vendor) == 0)
      vendor = OBJ_ATTR_PROC;
    else if (std::strcmp(vendor_name, "gnu") == 0)
      vendor = OBJ_ATTR_GNU;
    else {
      // Another vendor's subsection is stepped over whole by its length.
      p += section_len;
      continue;
    }
    p += namelen;
    section_len -= namelen;
    while (section_len > 0) {
      // The length that follows counts from the tag, so the start must be kept. A one-byte tag and
      // a length of 15 leave 10 bytes of attributes.
      const uint8_t* start = p;
      unsigned tag = leb(p, p_end);
      if (p_end - p < 4) {
        // Moving to the end stops the outer loop as well.
        p = p_end;
        break;
      }
      uint64_t sub_len = h->target->data_get_32(p);
      p += 4;
      // A sub-subsection ends inside its subsection.
      if (sub_len > section_len) sub_len = section_len;
      section_len -= sub_len;
      const uint8_t* end = start + sub_len;
      // A length shorter than its own tag and length word would place the end behind p.
      if (end < p) break;
      // Only attributes that apply to the whole file are stored; other scopes are skipped by
      // length.
      if (tag != static_cast<unsigned>(Tag_File)) {
        p = end;
        continue;
      }
      while (p < end) {
        unsigned attr_tag = leb(p, end);
        // The data does not say what kind of value follows a tag, so the type must be known before
        // anything more is read.
        int type = _obk_elf_obj_attrs_arg_type(h, vendor, attr_tag);
        switch (type & (ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL)) {
          case ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL: {
            unsigned value = leb(p, end);
            const char* s = reinterpret_cast<const char*>(p);
            add_int_string(h, vendor, attr_tag, value, s, reinterpret_cast<const char*>(end));
            p += strnlen(s, static_cast<size_t>(end - p));
            // Steps over the NUL, unless the string was cut off by the end.
            if (p < end) ++p;
            break;
          }
          case ATTR_TYPE_FLAG_STR_VAL: {
            const char* s = reinterpret_cast<const char*>(p);
            add_string(h, vendor, attr_tag, s, reinterpret_cast<const char*>(end));
            p += strnlen(s, static_cast<size_t>(end - p));
            if (p < end) ++p;
            break;
          }
          case ATTR_TYPE_FLAG_INT_VAL:
            _obk_elf_add_obj_attr_int(h, vendor, attr_tag, leb(p, end));
            break;
          default:
            _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_parse_attributes");
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sizing and writing the attributes section of an output.

namespace {

// Seven bits fit in a byte: 127 takes one, 128 takes two, and 0 still takes one.
unsigned uleb_size(uint32_t value) {
  unsigned n = 1;
  while ((value >>= 7) != 0) ++n;
  return n;
}

// Emits the low seven bits first, with the top bit set while more follow: 300 becomes AC 02. The
// length must agree with uleb_size.
uint8_t* put_uleb(uint8_t* p, uint32_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    *p++ = byte;
  } while (value != 0);
  return p;
}

// Must count exactly what write_attribute emits. A string attribute with tag 5 and value "abc"
// takes 1 + 4 = 5 bytes.
uint32_t attribute_size(unsigned tag, const obj_attribute* a) {
  if (_obk_elf_obj_attr_is_default(a)) return 0;
  uint32_t size = uleb_size(tag);
  if (a->type & ATTR_TYPE_FLAG_INT_VAL) size += uleb_size(a->i);
  if (a->type & ATTR_TYPE_FLAG_STR_VAL) size += static_cast<uint32_t>(std::strlen(a->s)) + 1;
  return size;
}

uint8_t* write_attribute(uint8_t* p, unsigned tag, const obj_attribute* a) {
  if (_obk_elf_obj_attr_is_default(a)) return p;
  p = put_uleb(p, tag);
  if (a->type & ATTR_TYPE_FLAG_INT_VAL) p = put_uleb(p, a->i);
  if (a->type & ATTR_TYPE_FLAG_STR_VAL) {
    const size_t n = std::strlen(a->s) + 1;
    std::memcpy(p, a->s, n);
    p += n;
  }
  return p;
}

const char* vendor_name(obk_handle* h, int vendor) {
  return vendor == OBJ_ATTR_PROC ? get_elf_backend_data(h)->obj_attrs_vendor : "gnu";
}

uint32_t vendor_size(obk_handle* h, int vendor) {
  const char* name = vendor_name(h, vendor);
  // A back end without a vendor name contributes nothing, and the resulting 0 also keeps the
  // writer from using the null name.
  if (name == nullptr) return 0;
  elf_file_data* t = elf_tdata(h);
  uint32_t size = 0;
  for (unsigned tag = 2; tag < OBJ_ATTR_KNOWN; ++tag)
    size += attribute_size(tag, &t->known_obj_attributes[vendor][tag]);
  for (obj_attribute_list* l = t->other_obj_attributes[vendor]; l != nullptr; l = l->next)
    size += attribute_size(l->tag, &l->attr);
  // The 10 covers two 4-byte lengths, the name's NUL and the Tag_File byte. Two bytes of "gnu"
  // attributes thus give 2 + 10 + 3 = 15.
  return size != 0 ? size + 10 + static_cast<uint32_t>(std::strlen(name)) : 0;
}

}  // namespace

uint32_t obk_elf_obj_attr_size(obk_handle* h) {
  const uint32_t size = vendor_size(h, OBJ_ATTR_PROC) + vendor_size(h, OBJ_ATTR_GNU);
  // The extra byte is the leading 'A', needed only if some vendor has something to write.
  return size != 0 ? size + 1 : 0;
}

// The size must come from obk_elf_obj_attr_size, with no attribute changed in between, since the
// vendor sizes are computed afresh here.
void obk_elf_set_obj_attr_contents(obk_handle* h, uint8_t* contents, uint32_t size) {
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  elf_file_data* t = elf_tdata(h);
  uint8_t* p = contents;
  *p++ = 'A';
  for (int vendor = 0; vendor < OBJ_ATTR_VENDORS; ++vendor) {
    const uint32_t vsize = vendor_size(h, vendor);
    if (vsize == 0) continue;
    const char* name = vendor_name(h, vendor);
    const uint32_t namelen = static_cast<uint32_t>(std::strlen(name)) + 1;
    h->target->data_put_32(vsize, p);
    p += 4;
    std::memcpy(p, name, namelen);
    p += namelen;
    *p++ = Tag_File;
    // The inner length leaves out the outer length word and the name: for the 15-byte "gnu" case,
    // 15 - 4 - 4 = 7, which is tag, length word and two attribute bytes.
    h->target->data_put_32(vsize - namelen - 4, p);
    p += 4;
    for (int i = 2; i < OBJ_ATTR_KNOWN; ++i) {
      // The hook maps a position to a tag and so changes only the order. It has to yield each tag
      // from 2 up once, or the bytes written no longer match the size counted.
      const unsigned tag =
          bed->obj_attrs_order != nullptr ? static_cast<unsigned>(bed->obj_attrs_order(i))
                                          : static_cast<unsigned>(i);
      if (tag < OBJ_ATTR_KNOWN) p = write_attribute(p, tag, &t->known_obj_attributes[vendor][tag]);
    }
    for (obj_attribute_list* l = t->other_obj_attributes[vendor]; l != nullptr; l = l->next)
      p = write_attribute(p, l->tag, &l->attr);
  }
  // Catches any disagreement between the sizing and writing passes.
  if (static_cast<uint32_t>(p - contents) != size)
    _obk_abort_internal(__FILE__, __LINE__, "obk_elf_set_obj_attr_contents");
}
