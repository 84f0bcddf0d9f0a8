#pragma once
// The Unicode text rules shared by the matchers and the data widgets: whole-text lower case
// (ICU's full mapping in the root locale, context included: a capital sigma at the end of a
// word becomes the final small sigma, U+0130 becomes "i" and U+0307) and the White_Space
// property.

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzzy::unicode {

// The lower case of a UTF-8 text; ill-formed bytes are kept as they are.
std::string lower_text(std::string_view text);
// The same, replacing `out` (whose storage is reused: no allocation once it is large enough
// for an ASCII text).
void lower_text_into(std::string_view text, std::string& out);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// The length in bytes of the white-space character starting at byte `pos`, or 0 when the
// character there is not white space (or ill-formed, or pos is at the end).
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept;
// The text without white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace fuzzy::unicode
