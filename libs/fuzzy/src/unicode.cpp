/*
 * Lower-cases UTF-8 through ICU, with a table-free path for ASCII, and finds white space by
 * decoding one character at a time. Trimming relies on that same decoding at both ends, so an
 * ill-formed byte counts as text and stops it. No state is kept between calls.
 */
#include "fuzzy/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace fuzzy::unicode {

void lower_text_into(std::string_view text, std::string& out) {
  // `text` must not view `out`'s own storage, which is overwritten from here on.
  out.clear();
  // ASCII texts (most cells and queries) need no case tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return;
  }
  // Only a first guess, as the sink appends and a mapping can grow: U+0130 takes 2 bytes, its
  // lower case 3.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes 32-bit lengths; a longer text goes in pieces cut at character starts.
  constexpr std::size_t kPiece = static_cast<std::size_t>(INT32_MAX) - 8;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = std::min(kPiece, text.size() - pos);
    if (pos + len < text.size()) {
      while (len > 1 && U8_IS_TRAIL(static_cast<std::uint8_t>(text[pos + len]))) --len;
    }
    // Set afresh for each piece, because ICU does nothing when handed a status that already holds
    // a failure.
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data() + pos, static_cast<std::int32_t>(len)), sink,
                              nullptr, status);
    if (U_FAILURE(status)) {
      // Only reachable on allocation failure: keep the piece unchanged rather than lose it.
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
}

std::string lower_text(std::string_view text) {
  std::string out;
  lower_text_into(text, out);
  return out;
}

bool is_white_space(char32_t c) noexcept {
  // The range check comes first because a huge value would turn negative in the signed UChar32.
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = pos;
  UChar32 c = 0;
  U8_NEXT(s, i, text.size(), c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return i - pos;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  // From the end: step back over whole characters.
  std::size_t end = text.size();
  // For "a" and U+3000 (4 bytes), b steps from 3 back to 1, n is 3 and 1 + 3 equals end, so end
  // becomes 1. A space followed by a stray trail byte gives b + n short of end, and both stay.
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && U8_IS_TRAIL(static_cast<std::uint8_t>(text[b]))) --b;
    const std::size_t n = white_space_at(text, b);
    if (n == 0 || b + n != end) break;
    end = b;
  }
  return text.substr(start, end - start);
}

}  // namespace fuzzy::unicode
