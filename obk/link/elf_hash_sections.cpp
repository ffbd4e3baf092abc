// Sizing of the dynamic symbol sections once every dynamic symbol is
// known: .gnu.version and .dynsym get their room, .hash its header, and
// .gnu.hash all of its contents (the hashed symbols are renumbered into
// bucket order on the way); then .dynstr is finished and every string
// offset that points into it is rewritten.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "obk/link/dynamic_internal.h"

namespace {

constexpr uint32_t DT_NULL = 0, DT_NEEDED = 1, DT_STRSZ = 10, DT_SONAME = 14, DT_RPATH = 15,
                   DT_RUNPATH = 29, DT_VERSYM = 0x6ffffff0, DT_AUXILIARY = 0x7ffffffd,
                   DT_FILTER = 0x7fffffff, DT_AUDIT = 0x6ffffefc, DT_DEPAUDIT = 0x6ffffefb;

// The usual bucket counts of .hash: primes spread so that chains stay short
// without wasting room.
constexpr uint32_t kBucketCounts[] = {1,   3,   17,   37,   67,   97,   131,   197,
                                      263, 521, 1031, 2053, 4099, 8209, 16411, 32771};

obk_section* needed_section(const obk_elf_link_hash_table* htab, const char* name) {
  obk_section* s = dynamic_section(htab, name);
  if (s == nullptr) _obk_assert_report(__FILE__, __LINE__);
  return s;
}

// The name that is hashed: a versioned name without its version.
uint32_t hash_of(const obk_elf_link_hash_entry* h, uint32_t (*fn)(const char*)) {
  const char* name = h->root.root.string;
  const char* at = h->version_state >= ELF_VERSION_VERSIONED ? std::strchr(name, '@') : nullptr;
  if (at == nullptr) return fn(name);
  return fn(std::string(name, at).c_str());
}

struct sysv_collect {
  std::vector<uint32_t>* hashes;
};

bool collect_sysv_hash(obk_link_hash_entry* e, void* data) {
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->dyn_index == -1) return true;
  const uint32_t v = hash_of(h, obk_elf_hash);
  static_cast<sysv_collect*>(data)->hashes->push_back(v);
  // Kept for the .hash chains that the final link fills.
  h->alias_or_hash.hash_value = v;
  return true;
}

// The state of the .gnu.hash passes.
struct gnu_hash_state {
  const obk_elf_backend_data* bed;
  obk_handle* output;
  std::vector<uint32_t> hashes;   // in traversal order
  std::vector<uint32_t> by_index;  // by dynamic index
  int64_t min_dynindx = -1;
  // Renumbering.
  uint32_t bucket_count = 0;
  uint32_t symindx = 0;     // the first hashed index
  uint32_t local_indx = 0;  // the next index of an unhashed symbol
  uint32_t shift2 = 0;
  uint32_t bloom_words = 0;
  std::vector<uint32_t> bloom;
  std::vector<uint32_t> counts;  // symbols left per bucket
  std::vector<uint32_t> indx;    // the next index per bucket
  uint8_t* chains = nullptr;
};

bool hashed(const gnu_hash_state* st, obk_elf_link_hash_entry* h) {
  return st->bed->elf_hash_symbol != nullptr ? st->bed->elf_hash_symbol(h)
                                             : _obk_elf_symbol_output_defined(h);
}

bool collect_gnu_hash(obk_link_hash_entry* e, void* data) {
  auto* st = static_cast<gnu_hash_state*>(data);
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->dyn_index == -1 || !hashed(st, h)) return true;
  const uint32_t v = hash_of(h, obk_elf_gnu_hash);
  st->hashes.push_back(v);
  if (static_cast<uint32_t>(h->dyn_index) < st->by_index.size())
    st->by_index[static_cast<uint32_t>(h->dyn_index)] = v;
  if (st->min_dynindx < 0 || st->min_dynindx > h->dyn_index) st->min_dynindx = h->dyn_index;
  return true;
}

// Puts the hashed symbols in bucket order behind the unhashed ones, and
// fills the bloom filter and the chains on the way.
bool _obk_elf_gnu_hash_renumber(obk_link_hash_entry* e, void* data) {
  auto* st = static_cast<gnu_hash_state*>(data);
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->dyn_index == -1) return true;
  if (!hashed(st, h)) {
    // Unhashed symbols go below the hashed ones.
    if (h->dyn_index >= st->min_dynindx) h->dyn_index = static_cast<int32_t>(st->local_indx++);
    return true;
  }
  const uint32_t v = st->by_index[static_cast<uint32_t>(h->dyn_index)];
  const uint32_t bucket = v % st->bucket_count;
  uint32_t& word = st->bloom[(v >> 5) & (st->bloom_words - 1)];
  word |= uint32_t{1} << (v & 31);
  word |= uint32_t{1} << ((v >> st->shift2) & 31);
  // The low bit of a chain value ends its bucket's chain.
  const uint32_t chain = --st->counts[bucket] == 0 ? v | 1 : v & ~uint32_t{1};
  st->output->target->data_put_32(chain, st->chains + 4 * (st->indx[bucket] - st->symindx));
  h->dyn_index = static_cast<int32_t>(st->indx[bucket]++);
  return true;
}

}  // namespace

uint32_t _obk_elf_hash_bucket_count(obk_link_info* info, const uint32_t* hashes, uint32_t count,
                                    bool gnu_hash) {
  if (!info->optimize) {
    uint32_t best = kBucketCounts[0];
    for (uint32_t b : kBucketCounts) {
      if (b > count) break;
      best = b;
    }
    return gnu_hash && best < 2 ? 2 : best;
  }

  const obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  const obk_handle* owner =
      htab != nullptr && htab->dyn_owner != nullptr ? htab->dyn_owner : info->output_bfd;
  const uint64_t entry_size = get_elf_backend_data(owner)->s->sizeof_hash_entry;
  const uint64_t dynsym_count = htab != nullptr ? htab->dynsym_count : count;

  // Between count / 4 and 2 × count buckets; .gnu.hash avoids multiples of
  // 32, which would tie the bucket to the bloom word.
  uint64_t minsize = std::max<uint64_t>(count / 4, gnu_hash ? 2 : 1);
  const uint64_t maxsize = uint64_t{count} * 2;
  uint64_t best_size = maxsize;
  if (gnu_hash && (best_size & 31) == 0) ++best_size;
  if (maxsize > 0xffffffffu) return 0;
  auto* counts = static_cast<uint64_t*>(
      obk_checked_malloc_array(static_cast<uint32_t>(std::max<uint64_t>(maxsize, 1)),
                               sizeof(uint64_t)));
  if (counts == nullptr) return 0;
  uint64_t best_cost = ~uint64_t{0};
  unsigned no_improvement = 0;
  for (uint64_t i = minsize; i < maxsize; ++i) {
    if (gnu_hash && (i & 31) == 0) continue;
    std::memset(counts, 0, i * sizeof(uint64_t));
    for (uint32_t j = 0; j < count; ++j) ++counts[hashes[j] % i];
    // Room for the header and the chains, the squared chain lengths (many
    // short chains beat a few long ones), and a penalty per page of table.
    uint64_t cost = (2 + dynsym_count) * entry_size;
    for (uint64_t j = 0; j < i; ++j) cost += counts[j] * counts[j];
    const uint64_t fact = i / (4096 / entry_size) + 1;
    cost *= fact * fact;
    if (cost < best_cost) {
      best_cost = cost;
      best_size = i;
      no_improvement = 0;
    } else if (++no_improvement == 100) {
      break;
    }
  }
  std::free(counts);
  return static_cast<uint32_t>(best_size);
}

namespace {

uint32_t final_offset(obk_elf_strpool* dynstr, uint32_t index) {
  return _obk_elf_strpool_offset(dynstr, index);
}

bool rewrite_entry_name(obk_link_hash_entry* e, void* data) {
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->dyn_index != -1)
    h->dynstr_offset = final_offset(static_cast<obk_elf_strpool*>(data), h->dynstr_offset);
  return true;
}

bool is_string_tag(uint32_t tag) {
  switch (tag) {
    case DT_NEEDED:
    case DT_SONAME:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_AUXILIARY:
    case DT_FILTER:
    case DT_AUDIT:
    case DT_DEPAUDIT:
      return true;
    default:
      return false;
  }
}

// Finishes .dynstr and turns every index into it into a byte offset.
void finish_dynstr(obk_handle* output, obk_elf_link_hash_table* htab) {
  obk_elf_strpool* dynstr = htab->dynstr;
  obk_handle* owner = htab->dyn_owner;
  const elf_class_info* cls = get_elf_backend_data(owner)->s;
  _obk_elf_strpool_finish(dynstr);
  const uint32_t size = _obk_elf_strpool_size(dynstr);

  if (obk_section* s = dynamic_section(htab, ".dynamic"); s != nullptr && s->contents != nullptr) {
    for (uint32_t off = 0; off + cls->sizeof_dyn <= s->size; off += cls->sizeof_dyn) {
      elf_internal_dyn dyn;
      cls->swap_dyn_in(owner, s->contents + off, &dyn);
      if (dyn.d_tag == DT_STRSZ)
        dyn.d_val = size;
      else if (is_string_tag(dyn.d_tag))
        dyn.d_val = final_offset(dynstr, dyn.d_val);
      else
        continue;
      cls->swap_dyn_out(owner, &dyn, s->contents + off);
    }
  }
  for (obk_elf_local_dynsym* e = htab->local_dynsyms; e != nullptr; e = e->next)
    e->sym.st_name = final_offset(dynstr, e->sym.st_name);
  obk_link_hash_traverse(&htab->root, rewrite_entry_name, dynstr);

  elf_file_data* t = elf_tdata(output);
  if (obk_section* s = dynamic_section(htab, ".gnu.version_d");
      t->cverdefs != 0 && s != nullptr && s->contents != nullptr) {
    // Records and their aux records lie one after the other.
    uint32_t p = 0;
    elf_version_def def{};
    do {
      if (p + ELF_VERDEF_SIZE > s->size) break;
      _obk_elf_verdef_from_file(output, s->contents + p, &def);
      p += ELF_VERDEF_SIZE;
      // The default version's record shares the base record's aux.
      if (def.vd_aux != ELF_VERDEF_SIZE) continue;
      for (uint32_t i = 0; i < def.vd_cnt && p + ELF_VERDAUX_SIZE <= s->size; ++i) {
        elf_version_def_aux aux{};
        _obk_elf_verdaux_from_file(output, s->contents + p, &aux);
        aux.vda_name = final_offset(dynstr, aux.vda_name);
        _obk_elf_verdaux_to_file(output, &aux, s->contents + p);
        p += ELF_VERDAUX_SIZE;
      }
    } while (def.vd_next != 0);
  }
  if (obk_section* s = dynamic_section(htab, ".gnu.version_r");
      t->cverrefs != 0 && s != nullptr && s->contents != nullptr) {
    uint32_t p = 0;
    elf_version_need need{};
    do {
      if (p + ELF_VERNEED_SIZE > s->size) break;
      _obk_elf_verneed_from_file(output, s->contents + p, &need);
      need.vn_file = final_offset(dynstr, need.vn_file);
      _obk_elf_verneed_to_file(output, &need, s->contents + p);
      p += ELF_VERNEED_SIZE;
      for (uint32_t i = 0; i < need.vn_cnt && p + ELF_VERNAUX_SIZE <= s->size; ++i) {
        elf_version_need_aux aux{};
        _obk_elf_vernaux_from_file(output, s->contents + p, &aux);
        aux.vna_name = final_offset(dynstr, aux.vna_name);
        _obk_elf_vernaux_to_file(output, &aux, s->contents + p);
        p += ELF_VERNAUX_SIZE;
      }
    } while (need.vn_next != 0);
  }
}

bool size_gnu_hash(obk_handle* output, obk_link_info* info, obk_elf_link_hash_table* htab) {
  gnu_hash_state st;
  st.bed = get_elf_backend_data(output);
  st.output = output;
  st.by_index.assign(htab->dynsym_count, 0);
  obk_link_hash_traverse(&htab->root, collect_gnu_hash, &st);
  const uint32_t n = static_cast<uint32_t>(st.hashes.size());
  const uint32_t bucket_count = _obk_elf_hash_bucket_count(info, st.hashes.data(), n, true);
  if (bucket_count == 0) return false;
  obk_section* s = needed_section(htab, ".gnu.hash");
  if (s == nullptr) return true;
  obk_handle* owner = output;

  if (n == 0) {
    // No exported definition: one empty bucket and a bloom filter that
    // matches nothing.
    if (st.min_dynindx != -1) _obk_assert_report(__FILE__, __LINE__);
    if (!give_section_contents(owner, s, 5 * 4 + 4)) return false;
    for (uint32_t w = 0; w < 3; ++w) output->target->data_put_32(1, s->contents + 4 * w);
    return true;
  }

  uint32_t maskbitslog2 = 1;
  for (uint32_t v = n; v > 1; v >>= 1) ++maskbitslog2;  // floor(log2 n) + 1
  if (maskbitslog2 < 3)
    maskbitslog2 = 5;
  else if (((uint32_t{1} << (maskbitslog2 - 2)) & n) != 0)
    maskbitslog2 += 3;
  else
    maskbitslog2 += 2;
  st.shift2 = maskbitslog2;
  const uint64_t bloom_bits = uint64_t{1} << maskbitslog2;
  st.bloom_words = static_cast<uint32_t>(bloom_bits >> 5);
  st.bucket_count = bucket_count;
  st.symindx = htab->dynsym_count - n;
  st.local_indx = static_cast<uint32_t>(st.min_dynindx);

  st.counts.assign(bucket_count, 0);
  st.indx.assign(bucket_count, 0);
  for (uint32_t v : st.hashes) ++st.counts[v % bucket_count];
  uint32_t next = st.symindx;
  for (uint32_t b = 0; b < bucket_count; ++b)
    if (st.counts[b] != 0) {
      st.indx[b] = next;
      next += st.counts[b];
    }
  if (next != htab->dynsym_count) _obk_assert_report(__FILE__, __LINE__);

  if (!give_section_contents(owner, s, (uint64_t{4} + bucket_count + n) * 4 + bloom_bits / 8))
    return false;
  uint8_t* p = s->contents;
  const obk_target* tv = output->target;
  tv->data_put_32(bucket_count, p);
  tv->data_put_32(st.symindx, p + 4);
  tv->data_put_32(st.bloom_words, p + 8);
  tv->data_put_32(st.shift2, p + 12);
  uint8_t* buckets = p + 16 + 4 * st.bloom_words;
  for (uint32_t b = 0; b < bucket_count; ++b)
    tv->data_put_32(st.counts[b] != 0 ? st.indx[b] : 0, buckets + 4 * b);
  st.chains = buckets + 4 * bucket_count;
  st.bloom.assign(st.bloom_words, 0);

  obk_link_hash_traverse(&htab->root, _obk_elf_gnu_hash_renumber, &st);
  for (uint32_t w = 0; w < st.bloom_words; ++w) tv->data_put_32(st.bloom[w], p + 16 + 4 * w);
  return true;
}

}  // namespace

bool obk_elf_size_dynsym_hash_dynstr(obk_handle* output, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  if (bed->elf_backend_init_index_section != nullptr)
    bed->elf_backend_init_index_section(output, info);
  if (!htab->dynamic_sections_made && (bed->flags & ELF_BED_ALWAYS_RENUMBER_DYNSYMS) == 0)
    return true;
  uint32_t section_syms = 0;
  const uint32_t count = _obk_elf_link_number_dynsyms(output, info, &section_syms);
  if (!htab->dynamic_sections_made) return true;

  if (obk_section* s = needed_section(htab, ".gnu.version");
      s != nullptr && (s->flags & OBK_SEC_EXCLUDE) == 0) {
    if (!give_section_contents(output, s, uint64_t{count} * 2)) return false;
    if (!_obk_elf_append_dynamic_tag(info, DT_VERSYM, 0)) return false;
  }

  if (obk_section* s = needed_section(htab, ".dynsym"); s != nullptr) {
    // The null symbol and the section symbols are written zero; the final
    // link fills the rest.
    if (!give_section_contents(output, s, uint64_t{count} * bed->s->sizeof_sym)) return false;
  }

  htab->bucket_count = 0;
  if (info->emit_hash) {
    std::vector<uint32_t> hashes;
    sysv_collect c{&hashes};
    obk_link_hash_traverse(&htab->root, collect_sysv_hash, &c);
    const uint32_t n = static_cast<uint32_t>(hashes.size());
    const uint32_t buckets = _obk_elf_hash_bucket_count(info, hashes.data(), n, false);
    if (buckets == 0 && n > 0) return false;
    htab->bucket_count = buckets;
    if (obk_section* s = needed_section(htab, ".hash"); s != nullptr) {
      const uint32_t entry = bed->s->sizeof_hash_entry;
      if (!give_section_contents(output, s, (uint64_t{2} + buckets + count) * entry))
        return false;
      output->target->data_put_32(buckets, s->contents);
      output->target->data_put_32(count, s->contents + entry);
    }
  }

  if (info->emit_gnu_hash && !size_gnu_hash(output, info, htab)) return false;

  if (obk_section* s = needed_section(htab, ".dynstr"); s != nullptr) {
    finish_dynstr(output, htab);
    s->size = _obk_elf_strpool_size(htab->dynstr);
  }
  for (unsigned i = 0; i <= info->spare_dynamic_tags; ++i)
    if (!_obk_elf_append_dynamic_tag(info, DT_NULL, 0)) return false;
  return true;
}
