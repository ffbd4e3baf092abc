#include "tarnel/unmangle/unmangle_filter.h"

#include <cstdlib>
#include <vector>

#include "support/char_tables.h"
#include "support/output_check.h"

bool is_symbol_char(int c) { return char_is_alnum(c) || c == '_' || c == '$' || c == '.'; }

void unmangle_word(const char* word, const unmangle_settings& settings, FILE* out) {
  const char* name = word;
  if (*name == '.' || *name == '$') ++name;
  if (settings.strip_underscore && *name == '_') ++name;

  char* text = demangle_symbol(name, settings.flags);
  if (!text) {
    std::fputs(word, out);
    return;
  }
  if (word[0] == '.') std::putc('.', out);
  std::fputs(text, out);
  std::free(text);
}

bool unmangle_stream(FILE* in, FILE* out, const unmangle_settings& settings) {
  std::vector<char> word(UNMANGLE_WORD_MAX + 1);
  size_t length = 0;
  auto finish_word = [&] {
    if (length == 0) return;
    word[length] = '\0';
    unmangle_word(word.data(), settings, out);
    length = 0;
  };

  for (int c; (c = getc_unlocked(in)) != EOF;) {
    if (is_symbol_char(c) && length < UNMANGLE_WORD_MAX) {
      word[length++] = static_cast<char>(c);
      continue;
    }
    // Any other character ends the word and is copied.  So is a symbol
    // character that finds the buffer full: it is written alone and
    // does not start the next word.
    finish_word();
    putc_unlocked(c, out);
    if (c == '\n' && !flush_output(out)) return false;
  }
  finish_word();
  return flush_output(out);
}
