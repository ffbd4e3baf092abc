#pragma once
// Link callbacks for the link tests that record what they are told, one
// line each, in link_calls(): "member for NAME", "multiple definition NAME",
// "warning NAME: TEXT", "undefined NAME at ADDRESS", "overflow NAME HOWTO",
// "unattached NAME", and the messages with %pB (the file's base name) and
// %pA (the section's name) put in; other conversions stay as they are.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "obk/obk_link.h"

namespace link_recording {

inline std::vector<std::string>& link_calls() {
  static std::vector<std::string> c;
  return c;
}

inline const char* name_or(const char* s) { return s != nullptr ? s : "-"; }

inline void record_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'p' && (p[2] == 'A' || p[2] == 'B')) {
      if (p[2] == 'B') {
        const char* path = obk_get_filename(va_arg(args, obk_handle*));
        const char* slash = std::strrchr(path, '/');
        text += slash != nullptr ? slash + 1 : path;
      } else {
        text += va_arg(args, obk_section*)->name;
      }
      p += 2;
    } else {
      text += *p;
    }
  }
  va_end(args);
  link_calls().push_back(text);
}

inline const obk_link_callbacks recording = {
    [](obk_link_info*, obk_handle*, const char* name, obk_handle**) {
      link_calls().push_back(std::string("member for ") + name);
      return true;
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_section*, uint32_t) {
      link_calls().push_back(std::string("multiple definition ") + h->root.string);
    },
    [](obk_link_info*, obk_link_hash_entry*, obk_handle*, obk_link_hash_type, uint32_t) {},
    [](obk_link_info*, obk_link_hash_entry*, obk_reloc_code, obk_handle*, obk_section*,
       uint32_t) {},
    [](obk_link_info*, bool, const char*, obk_handle*, obk_section*, uint32_t) {},
    [](obk_link_info*, const char* text, const char* name, obk_handle*, obk_section*, uint32_t) {
      link_calls().push_back(std::string("warning ") + name + ": " + text);
      return true;
    },
    [](obk_link_info*, const char* name, obk_handle*, obk_section*, uint32_t address, bool) {
      link_calls().push_back(std::string("undefined ") + name + " at " + std::to_string(address));
    },
    [](obk_link_info*, obk_link_hash_entry*, const char* name, const char* howto, uint32_t,
       obk_handle*, obk_section*, uint32_t) {
      link_calls().push_back(std::string("overflow ") + name_or(name) + " " + name_or(howto));
    },
    [](obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t) {},
    [](obk_link_info*, const char* name, obk_handle*, obk_section*, uint32_t) {
      link_calls().push_back(std::string("unattached ") + name);
    },
    [](obk_link_info*, obk_link_hash_entry*, obk_link_hash_entry*, obk_handle*, obk_section*,
       uint32_t, uint32_t) { return true; },
    record_message,
    record_message,
    record_message,
    nullptr,
};

}  // namespace link_recording
