#include "link_test_util.h"

#include <cstdarg>
#include <cstdio>

#include "obk/i386/x86_link.h"
#include "obk/link/pending_link.h"

namespace linktest {

std::string fixture_path(const std::string& name) {
  return std::string(VT_FIXTURES) + "/link/" + name;
}

Input::Input(const std::string& path, obk_format format) {
  h = obk_open_read(path.c_str(), nullptr);
  if (h != nullptr && !obk_detect_format(h, format)) {
    obk_close(h);
    h = nullptr;
  }
}

Input::~Input() {
  if (h != nullptr) obk_close(h);
}

std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

namespace {

std::string name_of(obk_link_hash_entry* h) { return h != nullptr ? h->root.string : "-"; }

std::string printed(const char* format, va_list args) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  _obk_doprnt(f, format, args);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

void message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  calls().push_back("message " + printed(format, args));
  va_end(args);
}

void map_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  calls().push_back("map " + printed(format, args));
  va_end(args);
}

const obk_link_callbacks recording = {
    [](obk_link_info*, obk_handle*, const char* name, obk_handle**) {
      calls().push_back(std::string("archive ") + name);
      return true;
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_section*, uint32_t) {
      calls().push_back("multiple definition " + name_of(h));
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_link_hash_type kind,
       uint32_t size) {
      calls().push_back("multiple common " + name_of(h) + " " + std::to_string(kind) + " " +
                        std::to_string(size));
    },
    _obk_stub_nothing,
    _obk_stub_nothing,
    [](obk_link_info*, const char* text, const char* symbol, obk_handle*, obk_section*,
       uint32_t) {
      calls().push_back(std::string("warning ") + symbol + ": " + text);
      return true;
    },
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    _obk_stub_nothing,
    [](obk_link_info*, obk_link_hash_entry* h, obk_link_hash_entry*, obk_handle*, obk_section*,
       uint32_t, uint32_t flags) {
      calls().push_back("notice " + name_of(h) + " " + std::to_string(flags));
      return true;
    },
    message,
    message,
    map_message,
    nullptr,
};

}  // namespace

Link::Link(int output_kind, bool plain_table) : out(fixture_path("out.o")) {
  calls().clear();
  _obk_already_linked_free();
  info.output_kind = output_kind;
  info.callbacks = &recording;
  info.output_bfd = out.h;
  info.input_bfds_tail = &info.input_bfds;
  if (out.h != nullptr)
    info.hash = plain_table ? _obk_elf_link_table_create(out.h)
                            : _obk_x86_elf_link_table_create(out.h);
}

Link::~Link() { _obk_already_linked_free(); }

bool Link::add(obk_handle* input) {
  inputs.push_back(input);
  *info.input_bfds_tail = input;
  info.input_bfds_tail = &input->link.next;
  return input->target->link_add_symbols(input, &info);
}

obk_elf_link_hash_entry* Link::get(const char* name, bool follow) const {
  return elf_entry(obk_link_hash_lookup(info.hash, name, false, false, follow));
}

}  // namespace linktest
