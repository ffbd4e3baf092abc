// Source-file records (one per path the line information names) and the
// search list of source directories.
#include <cstring>

#include "support/alloc.h"
#include "support/filenames.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

// Keeps one record per distinct path in a linked list, and splits semicolon-separated text into a
// list of directories. source_file_lookup_path adds a record when none matches, while
// source_file_lookup_name only searches. Records stay in place until reset_report_state frees
// them, so symbol patterns can compare files by pointer.
source_file* first_source_file = nullptr;

source_file* source_file_lookup_path(const char* path) {
  for (source_file* sf = first_source_file; sf != nullptr; sf = sf->next)
    if (filename_compare(path, sf->name) == 0) return sf;
  auto* sf = static_cast<source_file*>(calloc_or_exit(1, sizeof(source_file)));
  sf->name = strdup_or_exit(path);
  sf->next = first_source_file;
  first_source_file = sf;
  return sf;
}

// Compares with the part after the last slash: "a.c" finds "src/a.c". If several paths match, the
// one added last wins, since new records go in front.
source_file* source_file_lookup_name(const char* name) {
  for (source_file* sf = first_source_file; sf != nullptr; sf = sf->next) {
    const char* slash = std::strrchr(sf->name, '/');
    const char* base = slash != nullptr ? slash + 1 : sf->name;
    if (filename_compare(name, base) == 0) return sf;
  }
  return nullptr;
}

// Empty pieces are kept: "a;;b" appends "a", "" and "b".
void search_path_append(search_path* list, const char* text) {
  const char* piece = text;
  for (;;) {
    const char* end = std::strchr(piece, ';');
    const size_t length = end != nullptr ? static_cast<size_t>(end - piece) : std::strlen(piece);
    auto* node = static_cast<search_path_node*>(calloc_or_exit(1, sizeof(search_path_node)));
    char* directory = static_cast<char*>(alloc_or_exit(length + 1));
    std::memcpy(directory, piece, length);
    directory[length] = '\0';
    node->directory = directory;
    if (list->tail != nullptr)
      list->tail->next = node;
    else
      list->head = node;
    list->tail = node;
    if (end == nullptr) break;
    piece = end + 1;
  }
}

}  // namespace tallyrep
