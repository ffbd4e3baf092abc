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
  const uint32_t back = list_size + 1;  // where partial matches start
  const obk_target** cands = nullptr;
  if (matching != nullptr) {
    cands = static_cast<const obk_target**>(
        obk_checked_malloc_zeroed_array(2 * back, sizeof(obk_target*)));
    if (cands == nullptr) return false;
  }

  const obk_target* const save_target = h->target;
  const obk_target* const default_target = obk_default_target();
  const uint32_t id_start = obk_internal::section_id_counter();
  h->format = format;

  void* initial_marker = obk_pool_alloc(h, 1);
  saved_state saved;
  const obk_target* right_targ = nullptr;
  const obk_target* ar_right_targ = nullptr;
  const obk_target* last_accepted = nullptr;
  uint32_t match_count = 0, best_count = 0, ar_match_index = back;
  int best_match = 256;
  obk_error fail_code = OBK_ERR_UNRECOGNIZED;
  bool failed_inside = false;

  auto finish_failure = [&](obk_error code, bool ambiguous_list) {
    drop_state(&saved);
    obk_internal::reset_handle_for_probe(h, id_start);
    if (initial_marker != nullptr) obk_pool_release(h, initial_marker);
    h->target = save_target;
    h->format = obk_unknown;
    if (ambiguous_list && cands != nullptr && match_count > 1) {
      auto** names = reinterpret_cast<const char**>(cands);
      for (uint32_t i = 0; i < match_count; ++i) names[i] = cands[i]->name;
      names[match_count] = nullptr;
      *matching = const_cast<char**>(names);
    } else {
      std::free(cands);
    }
    if (code < OBK_ERR_READING_INPUT) obk_set_error(code);
    return false;
  };
  auto succeed = [&]() {
    if (h->direction == OBK_BOTH_DIRECTION) h->output_begun = 1;
    std::free(cands);
    return true;
  };

  if (initial_marker == nullptr) return finish_failure(OBK_ERR_MEMORY, false);

  // A target the caller named is tried first.
  if (!h->target_defaulted) {
    if (obk_seek(h, 0, SEEK_SET) != 0) return finish_failure(obk_current_error(), false);
    const obk_target* temp = h->target->check_format[format](h);
    if (temp != nullptr) {
      h->target = temp;
      return succeed();
    }
    if (format == obk_archive && is_binary(save_target))
      return finish_failure(OBK_ERR_UNRECOGNIZED, false);
    // Nothing of the refused probe stays.
    obk_internal::reset_handle_for_probe(h, id_start);
    obk_pool_release(h, initial_marker);
    initial_marker = obk_pool_alloc(h, 1);
    if (initial_marker == nullptr) return finish_failure(OBK_ERR_MEMORY, false);
  }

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
  // A probe refused without looking: the handle is positioned as it would
  // leave it and code 3 is set; false when the seek fails.
  auto refuse_at = [&](int64_t position) {
    if (refused_at == position) return true;
    if (obk_seek(h, position, SEEK_SET) != 0) {
      fail_code = obk_current_error();
      failed_inside = true;
      return false;
    }
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    refused_at = position;
    return true;
  };
  for (uint32_t i = 0; i < list_size; ++i) {
    const obk_target* t = list[i];
    if (is_binary(t)) continue;
    if (!h->target_defaulted && t == save_target) continue;
    if (magic_refused && t->check_format[format] == obk_plain_archive_check) {
      if (!handle_reset) obk_internal::reset_handle_for_probe(h, id_start);
      handle_reset = true;
      h->target = t;
      if (!refuse_at(magic_bytes)) break;
      continue;
    }
    if (t->check_format[format] == _obk_stub_wrong_format) {
      // A format that cannot be of this kind refuses without looking: of
      // its probe only the seek to the start is left (whatever the earlier
      // probes left on the handle, every way out of the loop resets or
      // restores).
      if (!refuse_at(0)) break;
      continue;
    }
    refused_at = -1;
    obk_internal::reset_handle_for_probe(h, id_start);
    h->target = t;
    void* probe_marker = obk_pool_alloc(h, 1);
    if (probe_marker == nullptr) {
      fail_code = OBK_ERR_MEMORY;
      failed_inside = true;
      break;
    }
    if (obk_seek(h, 0, SEEK_SET) != 0) {
      fail_code = obk_current_error();
      failed_inside = true;
      break;
    }
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    obk_internal::last_archive_magic_refusal.handle = nullptr;
    const obk_target* temp = t->check_format[format](h);
    if (temp == nullptr) {
      obk_error code = obk_current_error();
      if (code == OBK_ERR_WRONG_FORMAT && t->check_format[format] == obk_plain_archive_check &&
          obk_internal::last_archive_magic_refusal.handle == h) {
        magic_refused = true;
        magic_bytes = obk_internal::last_archive_magic_refusal.bytes_read;
        refused_at = magic_bytes;
      }
      // Whatever the refused probe built goes: sections, pool, ids.
      obk_internal::reset_handle_for_probe(h, id_start);
      handle_reset = true;
      obk_pool_release(h, probe_marker);
      if (code != OBK_ERR_WRONG_FORMAT) {
        fail_code = code;
        failed_inside = true;
        break;
      }
      continue;
    }
    int priority = temp->match_priority;
    bool full = format != obk_archive ||
                (h->has_armap && obk_current_error() != OBK_ERR_MEMBER_FORMAT);
    if (full) {
      if (temp == default_target) {
        // The default target settles it at once.
        drop_state(&saved);
        h->target = temp;
        return succeed();
      }
      if (cands != nullptr) cands[match_count] = temp;
      ++match_count;
      if (priority < best_match) {
        best_match = priority;
        best_count = 1;
        right_targ = temp;
      } else if (priority == best_match) {
        ++best_count;
        right_targ = temp;
      }
    } else {
      if (ar_right_targ != default_target) ar_right_targ = t;
      if (cands != nullptr) cands[ar_match_index] = t;
      ++ar_match_index;
    }
    drop_state(&saved);
    handle_reset = false;
    if (!save_state(h, &saved)) {
      fail_code = OBK_ERR_MEMORY;
      failed_inside = true;
      break;
    }
    last_accepted = temp;
  }

  if (failed_inside) return finish_failure(fail_code, false);

  if (best_count == 1) match_count = 1;
  if (match_count == 0) {
    if (ar_right_targ != nullptr && ar_right_targ == default_target) {
      right_targ = default_target;
      match_count = 1;
    } else {
      match_count = ar_match_index - back;
      if (match_count == 1) {
        right_targ = ar_right_targ;
      } else if (match_count > 1 && cands != nullptr) {
        std::memmove(cands, cands + back, match_count * sizeof(obk_target*));
      }
    }
  }
  if (match_count > 1 && cands != nullptr && best_count != match_count) {
    for (uint32_t i = 0; i < match_count; ++i) {
      if (cands[i]->match_priority <= best_match) {
        right_targ = cands[i];
        match_count = 1;
        break;
      }
    }
  }

  if (match_count != 1) return finish_failure(match_count == 0 ? OBK_ERR_UNRECOGNIZED : OBK_ERR_AMBIGUOUS, true);

  if (saved.valid) restore_state(h, &saved);
  h->target = right_targ;
  if (right_targ != last_accepted) {
    obk_internal::reset_handle_for_probe(h, id_start);
    if (obk_seek(h, 0, SEEK_SET) != 0) return finish_failure(obk_current_error(), false);
    if (right_targ->check_format[format](h) == nullptr) _obk_assert_report(SOURCE, __LINE__);
  }
  return succeed();
}
