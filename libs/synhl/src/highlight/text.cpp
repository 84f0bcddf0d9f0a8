/*
 * Decodes UTF-8 through ICU and classifies the resulting code points. Counting and identifier
 * scanning share next_char, which moves forward on ill-formed input too and reports U+FFFD for it,
 * so loops over damaged text still end.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "encoding/utf8.hpp"
#include "highlight/internal.hpp"

namespace synhl::highlight::detail {

// Needs i < text.size(), since U8_NEXT reads a byte before it looks at the length.
char32_t next_char(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto len = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, len, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

bool is_word_char(char32_t c) { return c == U'_' || u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)); }

bool is_utf8(std::string_view text) { return encoding::utf8::is_valid(text); }

}  // namespace synhl::highlight::detail
