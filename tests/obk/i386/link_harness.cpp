/*
 * Drives an i386 link one pass at a time, so a test can inspect or change the link's state between
 * passes. Inputs put their symbols into the hash table of link_; the later passes hand that table
 * and the inputs' sections to the back end's hooks. The callbacks turn what the back end reports
 * into lines of linktest::calls(). An input has to be added before dynamic(), which makes its
 * sections in the first one, and sizes have to be settled before place(), which lays out addresses
 * and buffers from them. Relocating and finishing then read those addresses.
 */
#include "link_harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/common/library_messages.h"

namespace i386link {

// An empty name gives the directory with its closing slash, the prefix that plain() strips.
std::string fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/link/i386/" + name;
}

namespace {

// Rewrites the linker's own conversions into printf ones before the arguments are formatted: "%P:
// %pT at %v" becomes "LD: %s at %x". A conversion that takes an argument must become exactly one
// that takes the same kind, or every later argument is read from the wrong place.
std::string render(const char* format, va_list args) {
  std::string f;
  for (const char* p = format; *p != '\0'; ++p) {
    // These two take no argument, so dropping them leaves the argument list in step.
    if (p[0] == '%' && (p[1] == 'F' || p[1] == 'X')) {
      ++p;
    } else if (p[0] == '%' && p[1] == 'p' && p[2] == 'T') {
      // A symbol name.
      f += "%s";
      // Two characters are skipped here and the loop's own step skips the third.
      p += 2;
    } else if (p[0] == '%' && p[1] == 'P') {
      f += "LD";
      ++p;
    } else if (p[0] == '%' && p[1] == 'W') {
      // A property type.
      f += "%#x";
      ++p;
    } else if (p[0] == '%' && p[1] == 'v') {
      // A number, in hex.
      f += "%x";
      ++p;
    } else {
      // Ordinary conversions such as %s also pass through here, one character at a time.
      f += *p;
    }
  }
  return test_common::library_text(f.c_str(), args);
}

// The text goes through plain(), so the recorded line does not depend on where the fixtures are
// kept.
void message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  linktest::calls().push_back("message " + plain(render(format, args)));
  va_end(args);
}

void map_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  linktest::calls().push_back("map " + plain(render(format, args)));
  va_end(args);
}

// Offset 0x10 in .text gives ".text+0x10", while offset 0 gives ".text+0", since # adds no prefix
// to a zero. The longest result, "+0xffffffff", fits the buffer.
std::string place(obk_section* s, uint32_t offset) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+%#x", offset);
  return std::string(s->name) + buf;
}

void undefined(obk_link_info*, const char* name, obk_handle*, obk_section* s, uint32_t offset,
               bool error) {
  linktest::calls().push_back(std::string("undefined ") + name + " " + place(s, offset) +
                              (error ? " error" : " warning"));
}

// The hash entry and the number after the kind are left out of the recorded line.
void overflow(obk_link_info*, obk_link_hash_entry*, const char* name, const char* kind, uint32_t,
              obk_handle*, obk_section* s, uint32_t offset) {
  linktest::calls().push_back(std::string("overflow ") + name + " " + kind + " " +
                              place(s, offset));
}

}  // namespace

// Each erase is followed by a new search from the start. The loop ends because the directory text
// is never empty and each pass shortens the string.
std::string plain(std::string text) {
  const std::string dir = fixture("");
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.erase(at, dir.size());
  return text;
}

Harness::Harness(int output_kind, const obk_target* target)
    : link_(output_kind, false, target), target_(target) {
  // The table is copied so that four slots can be replaced while the others keep linktest's
  // functions. The link then points into this object, so a harness must stay where it was built.
  callbacks_ = *link_.info.callbacks;
  callbacks_.message = message;
  callbacks_.map_message = map_message;
  callbacks_.undefined_symbol = undefined;
  callbacks_.reloc_overflow = overflow;
  link_.info.callbacks = &callbacks_;
}

// The harness owns its inputs, also those that failed to open. Handles returned by add() and
// add_shared() must not be used after this.
Harness::~Harness() {
  for (linktest::Input* in : inputs_) delete in;
}

namespace {

// Enters the globals of an input as the ELF symbol adding leaves them:
// definitions of regular objects, references, weak ones.
void enter_symbols(obk_elf_link_hash_table* table, obk_handle* in) {
  elf_file_data* t = elf_tdata(in);
  elf_section_header* hdr = &t->symtab_hdr;
  // An absent symbol table has entry size 0 and counts as no symbols, which also avoids a division
  // by zero.
  const uint32_t n = hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
  // In ELF, sh_info of a symbol table is the index of its first non-local symbol. With 10 symbols
  // and sh_info 4, indexes 4 to 9 are entered.
  const uint32_t nlocals = hdr->sh_info;
  if (n <= nlocals) return;
  std::vector<elf_raw_symbol> syms(n);
  if (obk_elf_get_elf_syms(in, hdr, n, 0, syms.data(), nullptr, nullptr) == nullptr) return;
  // Indexed by symbol number less nlocals, so symbol 4 of that example is at slot 0. It comes from
  // the input's pool, as the input keeps the pointer after this function returns.
  auto** hashes = static_cast<obk_elf_link_hash_entry**>(
      obk_pool_zalloc(in, (n - nlocals) * sizeof(obk_elf_link_hash_entry*)));
  for (uint32_t i = nlocals; i < n; ++i) {
    const elf_raw_symbol& s = syms[i];
    const char* name = obk_elf_sym_name(in, hdr, &s, nullptr);
    obk_elf_link_hash_entry* h = elf_entry_lookup(table, name, true, true, false);
    const bool weak = elf_st_bind(s.st_info) == STB_WEAK;
    // Section index 0 marks a reference. It changes only a new entry, so a reference cannot undo a
    // definition from an earlier input.
    if (s.st_shndx == 0) {
      if (h->root.type == obk_link_hash_new) {
        h->root.type = weak ? obk_link_hash_undefweak : obk_link_hash_undefined;
        h->root.u.undef.abfd = in;
      }
    } else {
      // The absolute index names no real section, so it is handled before the lookup by index.
      obk_section* sec = s.st_shndx == SHN_ABS_INTERNAL
                             ? obk_abs_section()
                             : obk_section_from_elf_index(in, static_cast<unsigned>(s.st_shndx));
      h->root.type = weak ? obk_link_hash_defweak : obk_link_hash_defined;
      h->root.u.def.section = sec;
      h->root.u.def.value = s.st_value;
      h->def_by_regular = 1;
      h->type = elf_st_type(s.st_info);
      h->size = s.st_size;
      _obk_x86_elf_merge_visibility_bits(h, &s, true, false);
    }
    const unsigned vis = elf_st_visibility(s.st_other);
    const unsigned hvis = elf_st_visibility(h->other);
    // Keeps the stricter visibility. Subtracting 1 wraps default (0) to the largest number, so the
    // order becomes internal 1, hidden 2, protected 3, default. A hidden symbol on a default entry
    // compares 1 < 0xffffffff and is taken; a default symbol never replaces anything. Only the low
    // two bits of other change.
    if (vis - 1u < hvis - 1u) h->other = static_cast<uint8_t>((h->other & ~3u) | vis);
    h->from_foreign = 0;
    hashes[i - nlocals] = h;
  }
  t->sym_hashes = hashes;
}

// power is the base-2 logarithm of the alignment: align_up(0x1001, 4) adds 15 and clears the low
// four bits, giving 0x1010. Power 0 leaves v as it is.
uint32_t align_up(uint32_t v, uint32_t power) {
  const uint32_t a = 1u << power;
  return (v + a - 1) & ~(a - 1);
}

}  // namespace

obk_handle* Harness::add(const std::string& name) {
  auto* in = new linktest::Input(fixture(name), obk_object, target_);
  // Stored before the check, so the destructor also frees an input that could not be opened.
  inputs_.push_back(in);
  if (in->h == nullptr) return nullptr;
  enter_symbols(link_.table(), in->h);
  link_.inputs.push_back(in->h);
  *link_.info.input_bfds_tail = in->h;
  // The tail now points at this input's own next field, where the following add() will hang its
  // input.
  link_.info.input_bfds_tail = &in->h->link.next;
  return in->h;
}

namespace {

obk_section* make_linker_section(obk_handle* owner, const char* name, uint32_t flags,
                                 unsigned align) {
  obk_section* s = obk_section_create_with_flags(owner, name, flags | OBK_SEC_LINKER_CREATED);
  if (s != nullptr) s->alignment_power = align;
  return s;
}

}  // namespace

// Does nothing while the link has no table or no input.
void Harness::dynamic() {
  obk_elf_link_hash_table* t = link_.table();
  obk_handle* owner = link_.inputs.empty() ? nullptr : link_.inputs.front();
  if (t == nullptr || owner == nullptr) return;
  t->dyn_owner = owner;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  const uint32_t f = bed->dynamic_sec_flags;
  // The interpreter name and the sections for copy relocations (.rel.bss, .rel.data.rel.ro) are
  // made for executables only.
  const bool exec = obk_link_executable(&link_.info);
  if (exec) make_linker_section(owner, ".interp", f | OBK_SEC_READONLY, 0);
  t->dynsym = make_linker_section(owner, ".dynsym", f | OBK_SEC_READONLY, 2);
  make_linker_section(owner, ".dynstr", f | OBK_SEC_READONLY, 0);
  make_linker_section(owner, ".dynamic", f, 2);
  t->splt = make_linker_section(
      owner, ".plt", f | OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_READONLY,
      elf_bed_plt_alignment(bed));
  if ((bed->flags & ELF_BED_WANT_PLT_SYM) != 0)
    t->plt_symbol =
        _obk_elf_define_linkage_symbol(owner, &link_.info, t->splt, "_PROCEDURE_LINKAGE_TABLE_");
  t->srelplt = make_linker_section(owner, ".rel.plt", f | OBK_SEC_READONLY, 2);
  _obk_elf_make_got_sections(owner, &link_.info);
  // Allocated but not loaded: it takes up memory and has no bytes in the file.
  t->sdynbss = make_linker_section(owner, ".dynbss", OBK_SEC_ALLOC, 0);
  t->sdynrelro = make_linker_section(owner, ".data.rel.ro", f, 0);
  if (exec) {
    t->srelbss = make_linker_section(owner, ".rel.bss", f | OBK_SEC_READONLY, 2);
    t->sreldynrelro = make_linker_section(owner, ".rel.data.rel.ro", f | OBK_SEC_READONLY, 2);
  }
  t->dynamic_sections_made = true;
}

// The library is kept for deletion but not put among link_.inputs, so scan(), adjust()'s section
// loop and place() pass it by and its sections keep their own addresses.
obk_handle* Harness::add_shared(const std::string& name) {
  auto* in = new linktest::Input(fixture(name), obk_object, target_);
  inputs_.push_back(in);
  if (in->h == nullptr) return nullptr;
  obk_handle* lib = in->h;
  elf_section_header* hdr = &elf_tdata(lib)->dynsymtab_hdr;
  const uint32_t n = hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
  std::vector<elf_raw_symbol> syms(n);
  if (n == 0 || obk_elf_get_elf_syms(lib, hdr, n, 0, syms.data(), nullptr, nullptr) == nullptr)
    return lib;
  for (uint32_t i = hdr->sh_info; i < n; ++i) {
    const elf_raw_symbol& s = syms[i];
    // What the library itself leaves undefined makes no entry.
    if (s.st_shndx == 0) continue;
    const char* sym_name = obk_elf_sym_name(lib, hdr, &s, nullptr);
    obk_elf_link_hash_entry* h = elf_entry_lookup(link_.table(), sym_name, true, true, false);
    // Read before the type is overwritten below, because the .dynsym step at the end still needs
    // the answer.
    const bool referenced = h->root.type == obk_link_hash_undefined ||
                            h->root.type == obk_link_hash_undefweak;
    // An entry that already has a definition keeps it: a function defined by an added object wins
    // over the library's function of the same name.
    if (!referenced && h->root.type != obk_link_hash_new) continue;
    obk_section* sec = obk_section_from_elf_index(lib, static_cast<unsigned>(s.st_shndx));
    h->root.type = elf_st_bind(s.st_info) == STB_WEAK ? obk_link_hash_defweak
                                                        : obk_link_hash_defined;
    h->root.u.def.section = sec;
    // Symbol values in a shared library are addresses, while the entry holds an offset into its
    // section. Value 0x2010 in a section at 0x2000 is stored as 0x10, and address_of() adds the
    // 0x2000 back.
    h->root.u.def.value = s.st_value - (sec != nullptr ? sec->vma : 0);
    h->def_by_shared = 1;
    h->type = elf_st_type(s.st_info);
    h->size = s.st_size;
    _obk_x86_elf_merge_visibility_bits(h, &s, true, true);
    h->from_foreign = 0;
    if (referenced) obk_elf_record_dynamic_symbol(&link_.info, h);
  }
  return lib;
}

namespace {

struct adjust_walk {
  obk_link_info* info;
  bool failed;
};

// Called for each entry of the hash table. Returning false ends the walk, and failed carries the
// reason back to adjust().
bool adjust_one(obk_link_hash_entry* bh, void* arg) {
  auto* w = static_cast<adjust_walk*>(arg);
  obk_elf_link_hash_entry* h = elf_entry(bh);
  if (h->root.type == obk_link_hash_indirect) return true;
  obk_elf_link_hash_table* t = obk_elf_link_table(w->info);
  // The back end sees a symbol that wants a PLT entry, an IFUNC, or one that regular objects refer
  // to and only a shared library defines. The rest are marked as having no PLT use.
  if (!h->wants_plt && h->type != STT_GNU_IFUNC &&
      (h->def_by_regular || !h->def_by_shared || !h->ref_by_regular)) {
    h->plt_use = t->plt_none;
    return true;
  }
  if (h->dyn_adjusted) return true;
  // Set before the hook runs, so a later walk does not adjust the same symbol twice.
  h->dyn_adjusted = 1;
  if (!get_elf_backend_data(w->info->output_bfd)->elf_backend_adjust_dynamic_symbol(w->info, h)) {
    w->failed = true;
    return false;
  }
  return true;
}

}  // namespace

bool Harness::adjust() {
  // Input sections have their output sections before the adjustment:
  // here each is its own.
  for (obk_handle* in : link_.inputs)
    for (obk_section* s = in->sections; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = s;
  adjust_walk w{&link_.info, false};
  obk_link_hash_traverse(link_.info.hash, adjust_one, &w);
  return !w.failed;
}

bool Harness::size() {
  return get_elf_backend_data(link_.out.h)->elf_backend_size_dynamic_sections(link_.out.h,
                                                                                &link_.info);
}

bool Harness::finish(obk_elf_link_hash_entry* h, elf_raw_symbol* sym) {
  return get_elf_backend_data(link_.out.h)->elf_backend_finish_dynamic_symbol(link_.out.h,
                                                                              &link_.info, h, sym);
}

elf_raw_symbol Harness::finish(const char* name) {
  obk_elf_link_hash_entry* h = sym(name);
  elf_raw_symbol s{};
  // The entry must exist, as its type is read without a check.
  s.st_info = elf_st_info(STB_GLOBAL, h->type);
  // Starting from a nonzero index lets a test see when the hook makes the symbol undefined by
  // setting 0.
  s.st_shndx = 1;
  if (elf_entry_is_defined(h) && h->root.u.def.section != nullptr)
    s.st_value = h->root.u.def.value + h->root.u.def.section->vma;
  // The hook's success is not passed on here; a test that needs it calls the other overload.
  finish(h, &s);
  return s;
}

bool Harness::finish_sections() {
  const obk_elf_backend_data* bed = get_elf_backend_data(link_.out.h);
  // The local symbols come first, and if they fail the sections are not finished.
  return bed->elf_backend_output_arch_local_syms(link_.out.h, &link_.info, nullptr, nullptr) &&
         bed->elf_backend_finish_dynamic_sections(link_.out.h, &link_.info);
}

obk_section* Harness::made(const char* name) const {
  obk_handle* owner = link_.table()->dyn_owner;
  return owner != nullptr ? obk_linker_section_by_name(owner, name) : nullptr;
}

// Each record takes 8 bytes, an offset and an info word. A size of 20 yields two records and
// ignores the last 4 bytes; a null section or one without contents yields none.
std::vector<elf_internal_rela> Harness::records(const obk_section* rel) const {
  std::vector<elf_internal_rela> out;
  for (uint32_t at = 0; rel != nullptr && rel->contents != nullptr && at + 8 <= rel->size;
       at += 8) {
    elf_internal_rela r{};
    obk_elf32_swap_rel_in(link_.out.h, rel->contents + at, &r);
    out.push_back(r);
  }
  return out;
}

obk_handle* Harness::setup_properties() { return elf_i386_link_setup_properties(&link_.info); }

// A null result from setup_properties() is normal when no input carries properties, so success is
// judged by the dynamic owner instead.
bool Harness::setup() {
  setup_properties();
  return link_.table()->dyn_owner != nullptr;
}

obk_section* Harness::section(obk_handle* input, const char* name) const {
  return obk_section_by_name(input, name);
}

elf_internal_rela* Harness::relocs(obk_handle* input, const char* name) {
  obk_section* s = section(input, name);
  if (s == nullptr) return nullptr;
  return _obk_elf_link_load_relocs(input, s, nullptr, nullptr, true);
}

elf_internal_rela* Harness::record(obk_handle* input, const char* name, uint32_t offset) {
  elf_internal_rela* r = relocs(input, name);
  // The first record at the offset wins if several share it.
  for (uint32_t i = 0; r != nullptr && i < section(input, name)->reloc_count; ++i)
    if (r[i].r_offset == offset) return &r[i];
  return nullptr;
}

void Harness::retype(obk_handle* input, const char* name, uint32_t offset, unsigned type) {
  // The low 8 bits of r_info hold the type and the rest the symbol index: 0x503 given type 0x2b
  // becomes 0x52b. The type must fit in 8 bits. Without a record at the offset nothing happens.
  if (elf_internal_rela* r = record(input, name, offset)) r->r_info = (r->r_info & ~0xffu) | type;
}

// Stops at the first input whose check fails, leaving later inputs unchecked.
bool Harness::scan(bool keep_memory) {
  link_.info.keep_memory = keep_memory;
  for (obk_handle* in : link_.inputs)
    if (!in->target->link_check_relocs(in, &link_.info)) return false;
  return true;
}

void Harness::place(uint32_t base, const std::map<std::string, uint32_t>& fixed) {
  uint32_t addr = base;
  std::vector<obk_handle*> all = link_.inputs;
  obk_handle* owner = link_.table()->dyn_owner;
  auto place_one = [&](obk_section* s) {
    auto it = fixed.find(s->name);
    if (it != fixed.end()) {
      // A fixed address does not move the running one, so the caller has to choose addresses that
      // do not overlap the rest.
      s->vma = s->lma = it->second;
    } else {
      addr = align_up(addr, s->alignment_power);
      s->vma = s->lma = addr;
      // An empty section still uses one byte, so the next one gets a different address.
      addr += s->size != 0 ? s->size : 1;
    }
    // With each section its own output at offset 0, its vma alone is its final address.
    s->output_section = s;
    s->output_offset = 0;
  };
  // TLS first, together: the link's TLS segment.
  obk_section* first_tls = nullptr;
  uint32_t tls_end = 0;
  for (obk_handle* in : all)
    for (obk_section* s = in->sections; s != nullptr; s = s->next)
      if ((s->flags & OBK_SEC_THREAD_LOCAL) != 0 && (s->flags & OBK_SEC_ALLOC) != 0) {
        place_one(s);
        if (first_tls == nullptr) first_tls = s;
        // Ends up as the end of the last TLS section. With .tdata at 0x10000 of size 8 and .tbss
        // at 0x10008 of size 4, the TLS size is 12.
        tls_end = s->vma + s->size;
      }
  if (first_tls != nullptr) {
    link_.table()->tls_section = first_tls;
    link_.table()->tls_size = tls_end - first_tls->vma;
  }
  // The remaining sections start on a fresh 4096-byte boundary.
  addr = align_up(addr, 12);
  for (obk_handle* in : all)
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & OBK_SEC_ALLOC) == 0 || (s->flags & OBK_SEC_THREAD_LOCAL) != 0) continue;
      if (in == owner && (s->flags & OBK_SEC_LINKER_CREATED) != 0) {
        // Contents that already exist are kept, so only sized sections without a buffer get one.
        if (s->size != 0 && s->contents == nullptr) {
          s->contents = static_cast<uint8_t*>(obk_pool_zalloc(in, s->size));
          // The new buffer holds no records yet, so the count starts again from zero.
          s->reloc_count = 0;
        }
      }
      place_one(s);
    }
}

// Loaded on first use and then kept per input and section name. A std::map does not move its
// elements, so the reference stays valid as more are loaded, and relocate() works on these same
// bytes. The section must exist.
std::vector<uint8_t>& Harness::contents(obk_handle* input, const char* name) {
  auto key = std::make_pair(input, std::string(name));
  auto it = contents_.find(key);
  if (it != contents_.end()) return it->second;
  obk_section* s = section(input, name);
  std::vector<uint8_t> bytes(s->size);
  // Bytes kept in memory by an earlier pass are preferred to the file's, so changes made to them
  // are carried over.
  if (uint8_t* cached = elf_section_data(s)->this_hdr.contents) {
    std::memcpy(bytes.data(), cached, s->size);
  } else if (s->size != 0) {
    obk_get_section_contents(input, s, bytes.data(), 0, s->size);
  }
  return contents_[key] = std::move(bytes);
}

// i386 REL records keep their addends in the section's bytes, so a second call on the same section
// would take relocated words for addends.
bool Harness::relocate(obk_handle* input, const char* name) {
  obk_section* s = section(input, name);
  std::vector<uint8_t>& bytes = contents(input, name);
  elf_internal_rela* rels = relocs(input, name);
  elf_section_header* hdr = &elf_tdata(input)->symtab_hdr;
  const uint32_t nlocals = hdr->sh_info;
  std::vector<elf_raw_symbol> locals(nlocals);
  std::vector<obk_section*> local_sections(nlocals);
  obk_elf_get_elf_syms(input, hdr, nlocals, 0, locals.data(), nullptr, nullptr);
  // Runs parallel to locals, so both are indexed by symbol number. Symbols without a section, such
  // as the empty symbol 0, get null.
  for (uint32_t i = 0; i < nlocals; ++i) {
    const int32_t shndx = locals[i].st_shndx;
    local_sections[i] = shndx == SHN_ABS_INTERNAL ? obk_abs_section()
                        : shndx > 0 ? obk_section_from_elf_index(input, static_cast<unsigned>(shndx))
                                    : nullptr;
  }
  return get_elf_backend_data(input)->elf_backend_relocate_section(
      link_.out.h, &link_.info, input, s, bytes.data(), rels, locals.data(),
      local_sections.data());
}

obk_elf_link_hash_entry* Harness::sym(const char* name) const { return link_.get(name); }

// Only for a defined symbol with a section, since the def fields hold nothing meaningful
// otherwise. Call it after place() to get the laid-out address.
uint32_t Harness::address_of(const char* symbol) const {
  obk_elf_link_hash_entry* h = sym(symbol);
  return h->root.u.def.value + h->root.u.def.section->vma;
}

uint32_t Harness::address_of(obk_handle* input, const char* name) const {
  return section(input, name)->vma;
}

// All four bytes from offset on must lie inside the buffer.
uint32_t word_at(const std::vector<uint8_t>& b, uint32_t offset) { return obk_get_le32(&b[offset]); }

std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& b, uint32_t offset, uint32_t count) {
  return std::vector<uint8_t>(b.begin() + offset, b.begin() + offset + count);
}

// A run of other characters becomes one "_", with none at either end: "R_386_32: local (abs)"
// gives "R_386_32_local_abs". Descriptions that differ only in punctuation end up with the same
// name.
std::string test_name(const std::string& description) {
  std::string name;
  for (char c : description) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) name += c;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

}  // namespace i386link
