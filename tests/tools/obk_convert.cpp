// obk-convert: the test suite's stand-in for a copying tool.  It copies an
// object file (or an archive, member by member) into a file of another
// format through the object-file library, as any caller of the library
// would: file flags and start address, sections with their names, flags,
// sizes, addresses and alignment, symbols and relocations when both
// formats hold them, the formats' private data through the copy slots,
// then the section contents; closing the output writes it.  The writers'
// program tests run it and then read its output.
//
//   obk-convert [-I INPUT-TARGET] -O OUTPUT-TARGET [-j SECTION]... [-D] INPUT OUTPUT
//
// Exit status 0, or 1 after any failure (the output is then removed).  An
// output that is the input is replaced only by a complete copy; one that
// is a member a thin archive input names is refused.
// Nothing here knows a format but one check: every difference between
// formats lives in the library, except that an ELF input's section of an
// alignment that is no power of two is refused here for every output (only
// the ELF output's copy hook sees the input's alignment as written).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "obk/elf.h"
#include "obk/obk.h"
#include "obk/obk_symbols.h"
#include "support/alloc.h"
#include "support/options.h"
#include "tarnel/common/tool_common.h"
#include "tests/tools/test_tool.h"

namespace {

struct settings {
  const char* input_target = nullptr;   // null: recognise the input
  const char* output_target = nullptr;
  std::vector<std::string> only;         // -j: copy only these sections
  bool deterministic = false;             // -D: archives without dates or owners
};

// What the output handle points into until it is closed: the symbol and
// relocation arrays given to it.
struct copy_state {
  std::vector<obk_symbol*> symbols;
  std::vector<std::unique_ptr<obk_reloc_entry*[]>> relocs;
  obk_symbol** input_symbols = nullptr;
  ~copy_state() { std::free(input_symbols); }
};

[[noreturn]] void usage(FILE* stream, int status) {
  std::fprintf(stream,
               "Usage: %s [-I INPUT-TARGET] -O OUTPUT-TARGET [-j SECTION]... [-D] INPUT OUTPUT\n",
               program_name());
  std::exit(status);
}

bool wanted(const settings& s, const char* name) {
  if (s.only.empty()) return true;
  for (const std::string& n : s.only)
    if (n == name) return true;
  return false;
}

// The file being written when the user knows it by another name, and that
// name: an in-place copy is written to a temporary file, an archive's
// members to scratch files, that the user never named.  Messages, the
// library's too, name the file as the user knows it.
std::string g_written;
std::string g_shown;

const char* shown(const char* name) { return g_written == name ? g_shown.c_str() : name; }

// Names `written` as `as` in messages while it lives.
class shown_as {
 public:
  shown_as(const char* written, std::string as) : written_(g_written), shown_(g_shown) {
    g_written = written;
    g_shown = std::move(as);
  }
  ~shown_as() {
    g_written = written_;
    g_shown = shown_;
  }
  shown_as(const shown_as&) = delete;
  shown_as& operator=(const shown_as&) = delete;

 private:
  std::string written_, shown_;
};

// The library's messages, with the file being written named as the user
// knows it.
void naming_error_handler(const char* format, va_list args) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* stream = g_written == g_shown ? nullptr : open_memstream(&text, &size);
  if (stream == nullptr) {
    error_handler_internal(format, args);
    return;
  }
  _obk_doprnt(stream, format, args);
  std::fclose(stream);
  std::string message(text, size);
  std::free(text);
  for (size_t at = 0; (at = message.find(g_written, at)) != std::string::npos; at += g_shown.size())
    message.replace(at, g_written.size(), g_shown);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
  std::fflush(stderr);
}

bool fail_on(const char* name) {
  report_obk_error(shown(name));
  return false;
}

// Symbols go to the output only when the input has some and the output
// format can hold them; those of sections left behind are dropped.
bool copy_symbols(obk_handle* in, obk_handle* out, copy_state& state) {
  if ((out->target->object_flags & OBK_FILE_HAS_SYMS) == 0) return true;
  if ((in->file_flags & OBK_FILE_HAS_SYMS) == 0 && in->symcount == 0) return true;
  const int32_t bound = obk_symtab_bound(in);
  if (bound < 0) return fail_on(in->filename);
  state.input_symbols = static_cast<obk_symbol**>(alloc_or_exit(bound > 0 ? bound : 1));
  const int32_t count = obk_read_symbols(in, state.input_symbols);
  if (count < 0) return fail_on(in->filename);
  for (int32_t i = 0; i < count; ++i) {
    obk_symbol* sym = state.input_symbols[i];
    if (sym->section == nullptr ||
        (!obk_is_std_section(sym->section) && sym->section->output_section == nullptr))
      continue;
    if (!out->target->copy_private_symbol_data(in, sym, out, sym)) return fail_on(in->filename);
    state.symbols.push_back(sym);
  }
  const uint32_t kept = static_cast<uint32_t>(state.symbols.size());
  state.symbols.push_back(nullptr);
  if (!obk_set_output_symbols(out, state.symbols.data(), kept)) return fail_on(out->filename);
  return true;
}

uint32_t osec_size(const obk_section* osec) { return osec != nullptr ? osec->size : 0; }

bool copy_relocs(obk_handle* in, obk_section* isec, obk_handle* out, copy_state& state) {
  const int32_t bound = obk_reloc_array_bound(in, isec);
  if (bound < 0) return fail_on(in->filename);
  const size_t slots = static_cast<size_t>(bound) / sizeof(obk_reloc_entry*) + 1;
  auto relocs = std::make_unique<obk_reloc_entry*[]>(slots);
  const int32_t count = obk_read_section_relocs(in, isec, relocs.get(), state.input_symbols);
  if (count < 0) return fail_on(in->filename);
  if (count == 0) return true;
  out->target->set_relocs(out, isec->output_section, relocs.get(), static_cast<uint32_t>(count));
  isec->output_section->flags |= OBK_SEC_RELOC;
  state.relocs.push_back(std::move(relocs));
  return true;
}

// Everything but writing the file, which closing the output does.
bool copy_object(obk_handle* in, obk_handle* out, const settings& s, copy_state& state) {
  if (!obk_assign_format(out, obk_object)) return fail_on(out->filename);
  if (!obk_set_file_flags(out, in->file_flags & out->target->object_flags) ||
      !obk_store_start_address(out, in->start_address))
    return fail_on(out->filename);
  // An input of no known architecture (a raw or text image) leaves the
  // output's as it is.
  if (!out->target->set_arch_mach(out, obk_handle_arch(in), obk_handle_mach(in)) &&
      obk_handle_arch(in) != obk_arch_unknown) {
    report_non_fatal("%s: cannot represent architecture `%s'", shown(out->filename),
                     obk_handle_arch_printable_name(in));
    return false;
  }

  // A program's sections stay where it was linked to run, as addresses
  // the copy sets itself; an object's are all 0 and for the output format
  // to lay out.
  const bool placed = (in->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0;
  for (obk_section* isec = in->sections; isec != nullptr; isec = isec->next) {
    isec->output_section = nullptr;
    isec->output_offset = 0;
    if (!wanted(s, isec->name)) continue;
    // The other formats keep no alignment that could be laid out wrong,
    // but the same damaged input is refused for them too, as a link
    // refuses it.
    if (in->target->flavour == obk_target_elf_flavour &&
        !_obk_elf_section_alignment_valid(in, isec))
      return fail_on(out->filename);
    obk_section* osec = obk_section_create_with_flags(out, isec->name, isec->flags);
    if (osec == nullptr || !obk_section_set_size(out, osec, isec->size))
      return fail_on(out->filename);
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->user_set_vma = placed;
    osec->alignment_power = isec->alignment_power;
    osec->entsize = isec->entsize;
    isec->output_section = osec;
    if (!out->target->copy_private_section_data(in, isec, out, osec))
      return fail_on(out->filename);
  }

  if (!copy_symbols(in, out, state)) return false;
  const bool relocs = (out->target->object_flags & OBK_FILE_HAS_RELOCS) != 0 &&
                      (in->file_flags & OBK_FILE_HAS_RELOCS) != 0 &&
                      state.input_symbols != nullptr;
  for (obk_section* isec = in->sections; relocs && isec != nullptr; isec = isec->next)
    if (isec->output_section != nullptr && !copy_relocs(in, isec, out, state)) return false;
  if (!out->target->copy_private_header_data(in, out)) return fail_on(out->filename);

  for (obk_section* isec = in->sections; isec != nullptr; isec = isec->next) {
    obk_section* osec = isec->output_section;
    // The output format may have made a section smaller (a group that lost
    // members); it takes what it has room for.
    const uint32_t size = isec->size < osec_size(osec) ? isec->size : osec_size(osec);
    if (osec == nullptr || (isec->flags & OBK_SEC_HAS_CONTENTS) == 0 || size == 0) continue;
    uint8_t* contents = nullptr;
    if (!obk_section_read_whole(in, isec, &contents)) {
      report_obk_error_in_context(nullptr, in, isec, nullptr);
      return false;
    }
    const bool stored = obk_section_set_contents(out, osec, contents, 0, size);
    std::free(contents);
    if (!stored) {
      report_obk_error_in_context(shown(out->filename), out, osec, nullptr);
      return false;
    }
  }
  if (!out->target->copy_private_file_data(in, out)) return fail_on(out->filename);
  return true;
}

// Copies one opened object into a new file, named `as` in messages; on
// failure nothing of the output is left.
bool convert_object(obk_handle* in, const char* output, const std::string& as, const settings& s) {
  shown_as naming(output, as);
  obk_handle* out = obk_open_write(output, s.output_target);
  if (out == nullptr) return fail_on(output);
  bool ok;
  {
    copy_state state;
    ok = copy_object(in, out, s, state);
    if (ok) {
      ok = close_output(out, shown(output));
    } else {
      obk_close_no_write(out);
    }
  }
  if (!ok) remove_output(output);
  return ok;
}

bool recognise_object(obk_handle* in) {
  char** matching = nullptr;
  if (obk_detect_format_with_candidates(in, obk_object, &matching)) return true;
  report_obk_error(in->filename);
  if (obk_current_error() == OBK_ERR_AMBIGUOUS && matching != nullptr)
    print_matching_formats(matching);
  std::free(matching);
  return false;
}

// The members, each converted into a file of its own in a scratch folder
// beside the output and reopened, become the members of a new archive.
bool convert_archive(obk_handle* in, const char* output, const settings& s) {
  char* dir = make_temp_dir_beside(output);
  if (dir == nullptr) {
    report_non_fatal("cannot create a temporary folder beside %s", shown(output));
    return false;
  }
  std::vector<std::string> paths;
  std::vector<obk_handle*> converted;
  bool ok = true;
  obk_handle* member = nullptr;
  for (;;) {
    obk_set_error(OBK_ERR_NONE);
    obk_handle* next = obk_archive_next_member(in, member);
    if (next == nullptr) {
      if (obk_current_error() != OBK_ERR_NO_MORE_MEMBERS) ok = fail_on(in->filename);
      break;
    }
    member = next;
    const char* name = member->filename;
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    if (!is_safe_member_path(name) || *base == '\0') {
      report_non_fatal("%s: member name `%s' cannot be a file name", in->filename, name);
      ok = false;
      break;
    }
    std::string sub = std::string(dir) + "/" + std::to_string(paths.size());
    if (mkdir(sub.c_str(), 0700) != 0) {
      report_non_fatal("cannot create %s", sub.c_str());
      ok = false;
      break;
    }
    paths.push_back(sub);
    const std::string file = sub + "/" + base;
    if (!recognise_object(member) ||
        !convert_object(member, file.c_str(), std::string(shown(output)) + "(" + name + ")", s)) {
      ok = false;
      break;
    }
    paths.push_back(file);
    obk_handle* back = obk_open_read(file.c_str(), s.output_target);
    if (back == nullptr) {
      ok = fail_on(file.c_str());
      break;
    }
    converted.push_back(back);
  }

  if (ok) {
    obk_handle* out = obk_open_write(output, s.output_target);
    if (out == nullptr) {
      ok = fail_on(output);
    } else if (!obk_assign_format(out, obk_archive)) {
      ok = fail_on(output);
      obk_close_no_write(out);
    } else {
      for (size_t i = 0; i + 1 < converted.size(); ++i)
        converted[i]->archive_next = converted[i + 1];
      obk_archive_set_first_member(out, converted.empty() ? nullptr : converted[0]);
      // A map of the members' symbols when the input had one.
      out->has_armap = in->has_armap;
      if (s.deterministic) out->file_flags |= OBK_FILE_DETERMINISTIC;
      ok = close_output(out, shown(output));
    }
    if (!ok) remove_output(output);
  }
  for (obk_handle* h : converted) {
    h->archive_next = nullptr;
    obk_close(h);
  }
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) std::remove(p->c_str());
  rmdir(dir);
  std::free(dir);
  return ok;
}

// Whether the output leaves the files a thin archive's members are read
// from alone: one of them as the output is refused before anything is
// written.
bool output_spares_members(obk_handle* archive, const char* output) {
  struct stat st;
  if (stat(output, &st) != 0) return true;
  const char* member = thin_member_file(archive, st);
  if (member == nullptr) return true;
  report_non_fatal("%s: output would overwrite input %s", shown(output), member);
  return false;
}

// Copies the input into `output`, named `as` in messages.
bool convert_to(const char* input, const char* output, const char* as, const settings& s) {
  obk_handle* in = obk_open_read(input, s.input_target);
  if (in == nullptr) return fail_on(input);
  shown_as naming(output, as);
  bool ok;
  if (obk_detect_format(in, obk_archive))
    ok = output_spares_members(in, output) && convert_archive(in, output, s);
  else
    ok = recognise_object(in) && convert_object(in, output, as, s);
  if (!obk_close(in)) ok = fail_on(input);
  return ok;
}

// An output that is the input itself (by any name, a symbolic link
// included) would be emptied before the input is read: the copy is
// written to a new file beside the file itself, with its permissions, and
// takes its place once complete.  A failed copy leaves the input as it
// was.
bool convert_in_place(const char* input, const char* output, const struct stat& st,
                      const settings& s) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(output, nullptr), std::free);
  if (real == nullptr) {
    report_non_fatal("%s: %s", output, std::strerror(errno));
    return false;
  }
  std::unique_ptr<char, decltype(&std::free)> temp(make_temp_file_beside(real.get()), std::free);
  if (temp == nullptr) {
    report_non_fatal("cannot create a temporary file beside %s", real.get());
    return false;
  }
  bool ok = chmod(temp.get(), st.st_mode & 07777) == 0;
  if (!ok) report_non_fatal("%s: %s", temp.get(), std::strerror(errno));
  ok = ok && convert_to(input, temp.get(), output, s);
  if (ok && std::rename(temp.get(), real.get()) != 0) {
    report_non_fatal("cannot rename %s to %s: %s", temp.get(), real.get(), std::strerror(errno));
    ok = false;
  }
  if (!ok) remove_output(temp.get());
  return ok;
}

bool convert(const char* input, const char* output, const settings& s) {
  struct stat st;
  if (stat(input, &st) == 0 && is_same_file(st, output))
    return convert_in_place(input, output, st, s);
  return convert_to(input, output, output, s);
}

}  // namespace

int main(int argc, char** argv) {
  start_test_tool(argv[0]);
  obk_install_error_handler(naming_error_handler);

  settings s;
  int c;
  while ((c = parse_options(argc, argv, "I:O:j:Dh")) != -1) {
    switch (c) {
      case 'I': s.input_target = support::optarg; break;
      case 'O': s.output_target = support::optarg; break;
      case 'j': s.only.emplace_back(support::optarg); break;
      case 'D': s.deterministic = true; break;
      case 'h': usage(stdout, 0);
      default: usage(stderr, 1);
    }
  }
  if (s.output_target == nullptr || argc - support::optind != 2) usage(stderr, 1);
  return convert(argv[support::optind], argv[support::optind + 1], s) ? 0 : 1;
}
