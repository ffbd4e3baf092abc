// Format recognition: asks the handle's target, or every target of the
// configured list, whether the file is of the wanted kind; saves the
// handle's state after each acceptance and rolls it back between probes,
// then decides by match priority and the default target.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/core/internal.h"
#include "obk/obk.h"

namespace {

constexpr const char* SOURCE = "obk/format";

struct saved_state {
  bool valid = false;
  void* format_data;
  const obk_arch_info* arch_info;
  uint32_t file_flags;
  obk_hash_table section_htab;
  obk_section* sections;
  obk_section* section_last;
  uint32_t section_count;
  uint32_t id_counter;
  void* build_id;
  void* marker;
};

bool save_state(obk_handle* h, saved_state* s) {
  s->format_data = h->format_data;
  s->arch_info = h->arch_info;
  s->file_flags = h->file_flags;
  s->section_htab = h->section_htab;
  s->sections = h->sections;
  s->section_last = h->section_last;
  s->section_count = h->section_count;
  s->id_counter = obk_internal::section_id_counter();
  s->build_id = h->build_id;
  s->marker = obk_pool_alloc(h, 1);
  if (s->marker == nullptr) return false;
  s->valid = true;
  // The next probe gets a table of its own.
  if (!obk_hash_table_init_sized(&h->section_htab, h->section_htab.newfunc,
                                 h->section_htab.entsize, obk_internal::SECTION_TABLE_BUCKETS)) {
    h->section_htab = s->section_htab;
    s->valid = false;
    return false;
  }
  h->sections = h->section_last = nullptr;
  h->section_count = 0;
  return true;
}

void restore_state(obk_handle* h, saved_state* s) {
  obk_hash_table_free(&h->section_htab);
  h->format_data = s->format_data;
  h->arch_info = s->arch_info;
  h->file_flags = s->file_flags;
  h->section_htab = s->section_htab;
  h->sections = s->sections;
  h->section_last = s->section_last;
  h->section_count = s->section_count;
  obk_internal::set_section_id_counter(s->id_counter);
  h->build_id = s->build_id;
  obk_pool_release(h, s->marker);
  s->valid = false;
}

void drop_state(saved_state* s) {
  if (s->valid) obk_hash_table_free(&s->section_htab);
  s->valid = false;
}

// Asked of every target of every probe: most names differ at once.
bool is_binary(const obk_target* t) {
  return t->name[0] == 'b' && std::strcmp(t->name, "binary") == 0;
}

}  // namespace

namespace obk_internal {

void reset_handle_for_probe(obk_handle* h, uint32_t id_start) {
  h->format_data = nullptr;
  h->arch_info = &obk_default_arch_info;
  h->file_flags &= OBK_FILE_FLAGS_KEPT_ACROSS_PROBES;
  h->build_id = nullptr;
  _obk_section_list_clear(h);
  set_section_id_counter(id_start);
}

}  // namespace obk_internal

const char* obk_format_name(int format) {
  switch (format) {
    case obk_unknown: return "unknown";
    case obk_object: return "object";
    case obk_archive: return "archive";
    case obk_core: return "core";
    default: return "invalid";
  }
}

bool obk_assign_format(obk_handle* h, obk_format format) {
  if (h->direction == OBK_READ_DIRECTION || h->direction == OBK_BOTH_DIRECTION ||
      h->format >= obk_format_end || format < 0 || format >= obk_format_end) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  if (h->format != obk_unknown) return h->format == static_cast<unsigned>(format);
  h->format = format;
  if (!h->target->set_format[format](h)) {
    h->format = obk_unknown;
    return false;
  }
  return true;
}

bool obk_detect_format(obk_handle* h, obk_format format) {
  return obk_detect_format_with_candidates(h, format, nullptr);
}

namespace {

// One recognition: the handle and the kind asked for, what the handle was
// before, the candidates found so far and how well each matched, and where
// the probes have left the handle.
struct detection {
  obk_handle* h = nullptr;
  obk_format format = obk_unknown;
  char*** matching = nullptr;
  // The matching targets, when the caller asked for them: full matches
  // from the start, partial ones (archives without a usable map) from
  // `back` on.
  const obk_target** cands = nullptr;
  uint32_t back = 0;
  const obk_target* save_target = nullptr;
  const obk_target* default_target = nullptr;
  uint32_t id_start = 0;
  void* initial_marker = nullptr;
  saved_state saved;  // the handle as the last accepting probe left it
  const obk_target* right_targ = nullptr;
  const obk_target* ar_right_targ = nullptr;
  const obk_target* last_accepted = nullptr;
  uint32_t match_count = 0, best_count = 0, ar_match_index = 0;
  int best_match = 256;
  obk_error fail_code = OBK_ERR_UNRECOGNIZED;
  bool failed_inside = false;
  // Once the plain archive check refused the file's magic, the other
  // targets that share the check would read the same bytes and refuse
  // them too: they are passed over, leaving the handle as their probes
  // would (reset, positioned behind the bytes the magic read took, code 3).
  bool magic_refused = false;
  int64_t magic_bytes = 0;
  // Whether the handle stands reset since the last probe that looked (a
  // reset changes nothing more when nothing was accepted since), and where
  // the probes passed over left it with code 3 (-1: not known): seeking
  // there again, or setting the code again, changes nothing.
  bool handle_reset = false;
  int64_t refused_at = -1;
};

// What one probe of the list leaves to the loop.
enum class probe_step { next, stop, default_accepted };

// Gives up: the handle goes back to what it was, and the candidates of an
// ambiguous match are handed to the caller who asked for them.
bool finish_failure(detection& d, obk_error code, bool ambiguous_list) {
  obk_handle* h = d.h;
  drop_state(&d.saved);
  obk_internal::reset_handle_for_probe(h, d.id_start);
  if (d.initial_marker != nullptr) obk_pool_release(h, d.initial_marker);
  h->target = d.save_target;
  h->format = obk_unknown;
  if (ambiguous_list && d.cands != nullptr && d.match_count > 1) {
    auto** names = reinterpret_cast<const char**>(d.cands);
    for (uint32_t i = 0; i < d.match_count; ++i) names[i] = d.cands[i]->name;
    names[d.match_count] = nullptr;
    *d.matching = const_cast<char**>(names);
  } else {
    std::free(d.cands);
  }
  if (code < OBK_ERR_READING_INPUT) obk_set_error(code);
  return false;
}

bool succeed(detection& d) {
  if (d.h->direction == OBK_BOTH_DIRECTION) d.h->output_begun = 1;
  std::free(d.cands);
  return true;
}

// A target the caller named is tried first.  True when that settles the
// recognition, its result in *result; false when the list is to be tried.
bool named_target_settles(detection& d, bool* result) {
  obk_handle* h = d.h;
  if (obk_seek(h, 0, SEEK_SET) != 0) {
    *result = finish_failure(d, obk_current_error(), false);
    return true;
  }
  const obk_target* temp = h->target->check_format[d.format](h);
  if (temp != nullptr) {
    h->target = temp;
    *result = succeed(d);
    return true;
  }
  if (d.format == obk_archive && is_binary(d.save_target)) {
    *result = finish_failure(d, OBK_ERR_UNRECOGNIZED, false);
    return true;
  }
  // Nothing of the refused probe stays.
  obk_internal::reset_handle_for_probe(h, d.id_start);
  obk_pool_release(h, d.initial_marker);
  d.initial_marker = obk_pool_alloc(h, 1);
  if (d.initial_marker == nullptr) {
    *result = finish_failure(d, OBK_ERR_MEMORY, false);
    return true;
  }
  return false;
}

// A probe refused without looking: the handle is positioned as it would
// leave it and code 3 is set; false when the seek fails.
bool refuse_at(detection& d, int64_t position) {
  if (d.refused_at == position) return true;
  if (obk_seek(d.h, position, SEEK_SET) != 0) {
    d.fail_code = obk_current_error();
    d.failed_inside = true;
    return false;
  }
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  d.refused_at = position;
  return true;
}

// A probe that refused the file: whatever it built goes, and a refusal for
// another cause than the format ends the list.
probe_step refused(detection& d, const obk_target* t, void* probe_marker) {
  obk_handle* h = d.h;
  obk_error code = obk_current_error();
  if (code == OBK_ERR_WRONG_FORMAT && t->check_format[d.format] == obk_plain_archive_check &&
      obk_internal::last_archive_magic_refusal.handle == h) {
    d.magic_refused = true;
    d.magic_bytes = obk_internal::last_archive_magic_refusal.bytes_read;
    d.refused_at = d.magic_bytes;
  }
  // Whatever the refused probe built goes: sections, pool, ids.
  obk_internal::reset_handle_for_probe(h, d.id_start);
  d.handle_reset = true;
  obk_pool_release(h, probe_marker);
  if (code != OBK_ERR_WRONG_FORMAT) {
    d.fail_code = code;
    d.failed_inside = true;
    return probe_step::stop;
  }
  return probe_step::next;
}

// A probe that accepted the file as `temp`: counted as a full or a partial
// match, and the handle's state kept for it.  The default target settles
// the recognition at once.
probe_step accepted(detection& d, const obk_target* t, const obk_target* temp) {
  obk_handle* h = d.h;
  int priority = temp->match_priority;
  bool full = d.format != obk_archive ||
              (h->has_armap && obk_current_error() != OBK_ERR_MEMBER_FORMAT);
  if (full) {
    if (temp == d.default_target) {
      // The default target settles it at once.
      drop_state(&d.saved);
      h->target = temp;
      return probe_step::default_accepted;
    }
    if (d.cands != nullptr) d.cands[d.match_count] = temp;
    ++d.match_count;
    if (priority < d.best_match) {
      d.best_match = priority;
      d.best_count = 1;
      d.right_targ = temp;
    } else if (priority == d.best_match) {
      ++d.best_count;
      d.right_targ = temp;
    }
  } else {
    if (d.ar_right_targ != d.default_target) d.ar_right_targ = t;
    if (d.cands != nullptr) d.cands[d.ar_match_index] = t;
    ++d.ar_match_index;
  }
  drop_state(&d.saved);
  d.handle_reset = false;
  if (!save_state(h, &d.saved)) {
    d.fail_code = OBK_ERR_MEMORY;
    d.failed_inside = true;
    return probe_step::stop;
  }
  d.last_accepted = temp;
  return probe_step::next;
}

// One target of the list: passed over when it cannot be of the kind, or
// asked whether the file is of its format.
probe_step probe_target(detection& d, const obk_target* t) {
  obk_handle* h = d.h;
  const obk_format format = d.format;
  if (is_binary(t)) return probe_step::next;
  if (!h->target_defaulted && t == d.save_target) return probe_step::next;
  if (d.magic_refused && t->check_format[format] == obk_plain_archive_check) {
    if (!d.handle_reset) obk_internal::reset_handle_for_probe(h, d.id_start);
    d.handle_reset = true;
    h->target = t;
    return refuse_at(d, d.magic_bytes) ? probe_step::next : probe_step::stop;
  }
  if (t->check_format[format] == _obk_stub_wrong_format) {
    // A format that cannot be of this kind refuses without looking: of
    // its probe only the seek to the start is left (whatever the earlier
    // probes left on the handle, every way out of the loop resets or
    // restores).
    return refuse_at(d, 0) ? probe_step::next : probe_step::stop;
  }
  d.refused_at = -1;
  obk_internal::reset_handle_for_probe(h, d.id_start);
  h->target = t;
  void* probe_marker = obk_pool_alloc(h, 1);
  if (probe_marker == nullptr) {
    d.fail_code = OBK_ERR_MEMORY;
    d.failed_inside = true;
    return probe_step::stop;
  }
  if (obk_seek(h, 0, SEEK_SET) != 0) {
    d.fail_code = obk_current_error();
    d.failed_inside = true;
    return probe_step::stop;
  }
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  obk_internal::last_archive_magic_refusal.handle = nullptr;
  const obk_target* temp = t->check_format[format](h);
  if (temp == nullptr) return refused(d, t, probe_marker);
  return accepted(d, t, temp);
}

// The matches counted into one target where they allow it: a single best
// full match, the default target among partial ones, a single partial
// match, or the first candidate of the best priority.
void settle_matches(detection& d) {
  if (d.best_count == 1) d.match_count = 1;
  if (d.match_count == 0) {
    if (d.ar_right_targ != nullptr && d.ar_right_targ == d.default_target) {
      d.right_targ = d.default_target;
      d.match_count = 1;
    } else {
      d.match_count = d.ar_match_index - d.back;
      if (d.match_count == 1) {
        d.right_targ = d.ar_right_targ;
      } else if (d.match_count > 1 && d.cands != nullptr) {
        std::memmove(d.cands, d.cands + d.back, d.match_count * sizeof(obk_target*));
      }
    }
  }
  if (d.match_count > 1 && d.cands != nullptr && d.best_count != d.match_count) {
    for (uint32_t i = 0; i < d.match_count; ++i) {
      if (d.cands[i]->match_priority <= d.best_match) {
        d.right_targ = d.cands[i];
        d.match_count = 1;
        break;
      }
    }
  }
}

// The one target settled on: the handle gets the state its probe left,
// probing again when a later probe's state was the one kept.
bool take_target(detection& d) {
  obk_handle* h = d.h;
  if (d.saved.valid) restore_state(h, &d.saved);
  h->target = d.right_targ;
  if (d.right_targ != d.last_accepted) {
    obk_internal::reset_handle_for_probe(h, d.id_start);
    if (obk_seek(h, 0, SEEK_SET) != 0) return finish_failure(d, obk_current_error(), false);
    if (d.right_targ->check_format[d.format](h) == nullptr) _obk_assert_report(SOURCE, __LINE__);
  }
  return succeed(d);
}

}  // namespace

bool obk_detect_format_with_candidates(obk_handle* h, obk_format format, char*** matching) {
  if (matching != nullptr) *matching = nullptr;
  if ((h->direction != OBK_READ_DIRECTION && h->direction != OBK_BOTH_DIRECTION) ||
      h->format >= obk_format_end || format < 0 || format >= obk_format_end) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  if (h->format != obk_unknown) return h->format == static_cast<unsigned>(format);

  const obk_target* const* list = obk_active_target_list();
  uint32_t list_size = 0;
  while (list[list_size] != nullptr) ++list_size;
  detection d;
  d.h = h;
  d.format = format;
  d.matching = matching;
  d.back = list_size + 1;  // where partial matches start
  if (matching != nullptr) {
    d.cands = static_cast<const obk_target**>(
        obk_checked_malloc_zeroed_array(2 * d.back, sizeof(obk_target*)));
    if (d.cands == nullptr) return false;
  }

  d.save_target = h->target;
  d.default_target = obk_default_target();
  d.id_start = obk_internal::section_id_counter();
  h->format = format;

  d.initial_marker = obk_pool_alloc(h, 1);
  d.ar_match_index = d.back;

  if (d.initial_marker == nullptr) return finish_failure(d, OBK_ERR_MEMORY, false);

  bool result;
  if (!h->target_defaulted && named_target_settles(d, &result)) return result;

  for (uint32_t i = 0; i < list_size; ++i) {
    const probe_step step = probe_target(d, list[i]);
    if (step == probe_step::default_accepted) return succeed(d);
    if (step == probe_step::stop) break;
  }

  if (d.failed_inside) return finish_failure(d, d.fail_code, false);

  settle_matches(d);
  if (d.match_count != 1)
    return finish_failure(d, d.match_count == 0 ? OBK_ERR_UNRECOGNIZED : OBK_ERR_AMBIGUOUS, true);
  return take_target(d);
}
