// Report symbol tables: sorting, removing duplicates, end addresses and
// the binary search every sampled address goes through.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "obk/obk.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

symtab symbol_table;

void sym_record_init(sym_record* sym) { *sym = sym_record{}; }

bool in_main_table(const sym_record* sym) {
  return symbol_table.base != nullptr && sym >= symbol_table.base && sym < symbol_table.limit;
}

int cmp_symbol_address(const sym_record* a, const sym_record* b) {
  if (a->address != b->address) return a->address < b->address ? -1 : 1;
  const bool a_func = (a->flags & SYM_FUNCTION) != 0, b_func = (b->flags & SYM_FUNCTION) != 0;
  if (a_func != b_func) return a_func ? -1 : 1;
  const bool a_static = (a->flags & SYM_STATIC) != 0, b_static = (b->flags & SYM_STATIC) != 0;
  if (a_static != b_static) return a_static ? 1 : -1;
  return 0;
}

uint32_t text_end_address() {
  if (core.text == nullptr) return 0;
  return core.text->vma + core.text->size - 1;
}

namespace {

const char* name_of(const sym_record* s) { return s->name != nullptr ? s->name : ""; }

// Whether a record at the address of the last kept one should replace it:
// a global beats a static, a function beats a non-function, and a name
// without leading underscores beats one with them.
bool replaces(const sym_record* src, const sym_record* kept) {
  const bool src_static = (src->flags & SYM_STATIC) != 0;
  const bool kept_static = (kept->flags & SYM_STATIC) != 0;
  if (!src_static && kept_static) return true;
  if (src_static != kept_static) return false;
  const bool src_func = (src->flags & SYM_FUNCTION) != 0;
  const bool kept_func = (kept->flags & SYM_FUNCTION) != 0;
  if (src_func && !kept_func) return true;
  if (src_func != kept_func) return false;
  const char* s = name_of(src);
  const char* k = name_of(kept);
  if (s[0] != '_' && k[0] == '_') return true;
  // The second characters are read only where a first one exists.
  return s[0] != '\0' && s[1] != '_' && k[0] != '\0' && k[1] == '_';
}

void trace_favor(const sym_record* winner, const sym_record* loser) {
  std::printf("[symtab_finalize] favor %s@%c%c over %s@%c%c", name_of(winner),
              (winner->flags & SYM_STATIC) ? 't' : 'T', (winner->flags & SYM_FUNCTION) ? 'F' : 'f',
              name_of(loser), (loser->flags & SYM_STATIC) ? 't' : 'T',
              (loser->flags & SYM_FUNCTION) ? 'F' : 'f');
  std::printf(" (addr=%lx)\n", static_cast<unsigned long>(winner->address));
}

}  // namespace

void symtab_finalize(symtab* table) {
  if (table->len == 0) return;
  sym_record* base = table->base;
  std::stable_sort(base, base + table->len, [](const sym_record& a, const sym_record& b) {
    return cmp_symbol_address(&a, &b) < 0;
  });
  const bool trace = debugging(DEBUG_AOUT | DEBUG_IDSYM);
  int out = 0;
  int removed = 0;
  for (int i = 0; i < table->len; ++i) {
    const sym_record* src = &base[i];
    if (out > 0 && src->address == base[out - 1].address) {
      sym_record* kept = &base[out - 1];
      if (replaces(src, kept)) {
        if (trace) trace_favor(src, kept);
        *kept = *src;
      } else if (trace) {
        trace_favor(kept, src);
      }
      ++removed;
      continue;
    }
    if (out > 0 && base[out - 1].end_address == 0) base[out - 1].end_address = src->address - 1;
    if (src->end_address == 0 || src->end_address >= src->address) {
      if (out != i) base[out] = *src;
      ++out;
    }
  }
  if (out > 0 && base[out - 1].end_address == 0) base[out - 1].end_address = text_end_address();
  if (trace) {
    std::printf("[symtab_finalize]: removed %d duplicate entries\n", removed);
    for (int i = 0; i < out; ++i)
      std::printf("[symtab_finalize] 0x%lx-0x%lx\t%s\n", static_cast<unsigned long>(base[i].address),
                  static_cast<unsigned long>(base[i].end_address), name_of(&base[i]));
  }
  table->len = out;
  table->limit = base + out;
}

namespace {

// The start addresses of the main table's records, side by side: most
// lookups go to the main table, and a binary search over a dense array
// touches a few cache lines where one over the records touches one per
// probe.  Rebuilt whenever the table is another one.
struct address_index {
  const sym_record* base = nullptr;
  int len = 0;
  std::vector<uint32_t> addresses;
};
address_index main_index;

const uint32_t* start_addresses(const symtab* table) {
  if (table != &symbol_table) return nullptr;
  if (main_index.base != table->base || main_index.len != table->len) {
    main_index.base = table->base;
    main_index.len = table->len;
    main_index.addresses.resize(static_cast<size_t>(table->len));
    for (int i = 0; i < table->len; ++i) main_index.addresses[i] = table->base[i].address;
  }
  return main_index.addresses.data();
}

}  // namespace

void reset_lookup_index() { main_index = address_index{}; }

sym_record* sym_lookup(const symtab* table, uint32_t address) {
  if (table->len == 0 || table->base == nullptr) return nullptr;
  sym_record* sym = table->base;
  const uint32_t* dense = start_addresses(table);
  if (dense != nullptr && !debugging(DEBUG_LOOKUP)) {
    // The main table's starts are distinct and ascending: the record is
    // the last one starting at or below the address, if that one reaches
    // it.  The halving below compiles without branches to mispredict.
    const uint32_t* first = dense;
    size_t n = static_cast<size_t>(table->len);
    while (n > 1) {
      const size_t half = n / 2;
      first = first[half] <= address ? first + half : first;
      n -= half;
    }
    if (*first > address) return nullptr;
    sym_record* found = &sym[first - dense];
    return address <= found->end_address ? found : nullptr;
  }
  const auto start = [sym, dense](int i) { return dense != nullptr ? dense[i] : sym[i].address; };
  int low = 0;
  int high = table->len - 1;
  int mid = -1;
  int probes = 0;
  while (low != high) {
    ++probes;
    mid = (high + low) / 2;
    if (start(mid) <= address && address < start(mid + 1)) {
      if (address > sym[mid].end_address) return nullptr;
      if (debugging(DEBUG_LOOKUP))
        std::printf("[sym_lookup] %d probes (symtab->len=%u)\n", probes,
                    static_cast<unsigned>(table->len));
      return &sym[mid];
    }
    if (address < start(mid))
      high = mid;
    else
      low = mid + 1;
  }
  if (debugging(DEBUG_LOOKUP))
    std::printf("[sym_lookup] %d (%u) probes, fall off\n", probes,
                static_cast<unsigned>(table->len - 1));
  sym_record* candidate = &sym[mid + 1];
  if (candidate->address <= address && address <= candidate->end_address) return candidate;
  return nullptr;
}

sym_record* dbg_sym_lookup(const symtab* table, uint32_t address) {
  if (table->len == 0 || table->base == nullptr) return nullptr;
  sym_record* sym = table->base;
  long low = 0;
  long high = table->len - 1;
  std::fprintf(stderr, "[dbg_sym_lookup] address 0x%lx\n", static_cast<unsigned long>(address));
  while (high >= low) {
    const long mid = (high + low) / 2;
    std::fprintf(stderr, "[dbg_sym_lookup] low=0x%lx, mid=0x%lx, high=0x%lx\n",
                 static_cast<unsigned long>(low), static_cast<unsigned long>(mid),
                 static_cast<unsigned long>(high));
    const bool has_next = mid + 1 < table->len;
    std::fprintf(stderr, "[dbg_sym_lookup] sym[m]=0x%lx sym[m + 1]=0x%lx\n",
                 static_cast<unsigned long>(sym[mid].address),
                 static_cast<unsigned long>(has_next ? sym[mid + 1].address : 0));
    if (sym[mid].address <= address && (!has_next || address < sym[mid + 1].address))
      return &sym[mid];
    if (sym[mid].address > address)
      high = mid - 1;
    else
      low = mid + 1;
  }
  std::fprintf(stderr, "[dbg_sym_lookup] binary search fails???\n");
  return nullptr;
}

}  // namespace tallyrep
