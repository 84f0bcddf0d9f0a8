/*
 * Edits the text of the focused input for typed characters, keys, clipboard commands and pastes,
 * and maps pointer positions to carets. An operation looks the input up among the regions, takes
 * its text from the call's overlay or else from the region, changes a copy, and commits that to
 * the overlay, the runtime's edited texts and the input's change message. Carets and anchors live
 * in the runtime by region id, count code points rather than bytes, and are cut to the text's
 * length when read. The anchor must go whenever an edit moves the caret, or the range between them
 * would read as a selection.
 */
#include "ui/runtime/editing.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <cmath>
#include <span>

#include "encoding/utf8.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/clipboard.hpp"

namespace ui::runtime::editing {

namespace text = layout::text;
using hit::HitKind;
using hit::HitRegion;

namespace {

std::span<const char32_t> span_of(std::u32string_view s) { return {s.data(), s.size()}; }

// The characters as drawn: a masked input draws its mask in place of every character, so
// anything measured against the pointer measures those.
std::u32string drawn(const HitRegion& r, std::u32string_view text) {
  if (!r.more().mask) return std::u32string(text);
  // One mask character per real character, so an index found in the drawn text is also an index
  // into the real one.
  return std::u32string(text.size(), *r.more().mask);
}

void store_caret(UiRuntime& rt, std::uint64_t id, std::size_t c) { rt.carets[id] = c; }

// After a caret movement: with shift the anchor stays (or starts at the old caret), without it
// the selection ends.
void move_to(UiRuntime& rt, std::uint64_t id, std::size_t old_caret, std::size_t new_caret, bool shift) {
  if (shift) {
    // try_emplace leaves an existing anchor alone: two shifted steps right from 3 keep the anchor
    // at 3 while the caret goes to 4 and then 5.
    rt.anchors.try_emplace(id, old_caret);
  } else {
    rt.anchors.erase(id);
  }
  store_caret(rt, id, new_caret);
}

// Characters a paste keeps: no control characters except a line feed in a multi-line input.
// (A SetText keeps what it is given, but for line feeds in a single-line input.)
bool keeps(char32_t c, bool multiline) {
  // Tested before the range check, which would drop a line feed as a control character. A tab (9)
  // gets no such exception and is dropped.
  if (c == U'\n') return multiline;
  return c >= 32 && !(c >= 127 && c <= 159);
}

// Unlike keeps, this has no exception for a line feed, so type_char never inserts one; edit_key
// does that for Enter.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// The region points into the caller's list, while the text is a decoded copy: changes to it reach
// nobody until they are committed.
struct Focused {
  const HitRegion* region;
  std::u32string text;
};

std::optional<Focused> focused_text(const UiRuntime& rt, const std::vector<HitRegion>& regions, std::int32_t top,
                                    const TextOverlay& overlay) {
  const HitRegion* r = focused_input(rt, regions, top);
  if (!r) return std::nullopt;
  return Focused{r, to_code_points(current_text(*r, overlay))};
}

// Code points of valid UTF-8: every byte but the continuation bytes (10xxxxxx) starts one.
std::uint64_t continuation_bits(std::uint64_t w) { return w & ~(w << 1) & 0x8080808080808080ULL; }
// Set bits of a word holding them only at bit 7 of each byte (no popcount instruction in the
// baseline instruction set).
std::size_t byte_flags(std::uint64_t m) { return static_cast<std::size_t>(((m >> 7) * 0x0101010101010101ULL) >> 56); }

// Counts the continuation bytes, eight at a time, and subtracts them from the length: "aé" has 3
// bytes, one of them a continuation, so 2 code points.
std::size_t utf8_count(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, cont = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy loads the word whatever its alignment. Byte order does not matter, as only the number
    // of marked bytes is used.
    std::memcpy(&w, p + i, 8);
    // Shifting left by one puts bit 6 of each byte at bit 7, so the mask keeps bytes with bit 7
    // set and bit 6 clear. The multiplication adds the eight flags into the top byte, where a sum
    // of at most 8 fits.
    cont += byte_flags(continuation_bits(w));
  }
  for (; i < n; ++i) cont += (p[i] & 0xC0) == 0x80;
  return n - cont;
}

// Byte offset of code point k of valid UTF-8 (the length when k is the count or more).
std::size_t utf8_offset(std::string_view s, std::size_t k) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, seen = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::size_t starts = 8 - byte_flags(continuation_bits(w));
    // Stops before the word that holds the start of k, and the byte loop finds it there. With nine
    // ASCII letters, k = 7 stops at once (8 > 7), while k = 8 skips the word and returns 8.
    if (seen + starts > k) break;
    seen += starts;
  }
  for (; i < n; ++i) {
    // A skipped word may end inside a character, so its remaining continuation bytes are passed
    // over before the next start is counted.
    if ((p[i] & 0xC0) == 0x80) continue;
    if (seen == k) return i;
    ++seen;
  }
  return n;
}

// Replaces [a, b) of the text with the characters, puts the caret after them and commits.
void replace_and_commit(UiRuntime& rt, const HitRegion& r, std::u32string& t, std::size_t a, std::size_t b,
                        std::u32string_view with, TextOverlay& overlay, Messages& messages) {
  // Needs a <= b <= t.size(): a smaller b would wrap the length around, and a start past the end
  // makes replace throw.
  t.replace(a, b - a, with);
  rt.anchors.erase(r.id);
  // With no replacement characters the caret lands at a, which is what deleting backwards needs.
  store_caret(rt, r.id, a + with.size());
  commit_text(rt, r, t, overlay, messages);
}

}  // namespace

// ---- state ----

std::size_t caret(const UiRuntime& rt, std::uint64_t id, std::size_t length) {
  auto it = rt.carets.find(id);
  // An input whose caret was never stored has it at the end of its text.
  if (it == rt.carets.end()) return length;
  // The text can be shorter than when the caret was stored: a stored 9 reads as 4 in a text of 4.
  return static_cast<std::size_t>(std::min<std::uint64_t>(it->second, length));
}

std::optional<std::pair<std::size_t, std::size_t>> selection(const UiRuntime& rt, std::uint64_t id,
                                                             std::size_t length) {
  auto it = rt.anchors.find(id);
  if (it == rt.anchors.end()) return std::nullopt;
  const std::size_t a = static_cast<std::size_t>(std::min<std::uint64_t>(it->second, length));
  const std::size_t c = caret(rt, id, length);
  // Compared after both are cut to the length, so an anchor of 9 and a caret of 7 in a text of 5
  // select nothing. An anchor of 4 and a caret of 1 give (1, 4).
  if (a == c) return std::nullopt;
  return std::make_pair(std::min(a, c), std::max(a, c));
}

// Changes only the given text and the caret state; the caller still has to commit. Returns where
// new characters go: the start of the removed range, or the caret when nothing was selected.
std::size_t delete_selection(UiRuntime& rt, std::uint64_t id, std::u32string& t) {
  std::size_t p;
  if (auto sel = selection(rt, id, t.size())) {
    t.erase(sel->first, sel->second - sel->first);
    p = sel->first;
  } else {
    p = caret(rt, id, t.size());
  }
  // Erased only after selection has read it, and also when there was no selection, since an anchor
  // equal to the caret may still be stored.
  rt.anchors.erase(id);
  store_caret(rt, id, p);
  return p;
}

namespace {
// Room for an edited text: whole 32 KiB steps. The copies a keystroke makes are freed within the
// frame; in one size class they come back to the next keystroke, instead of a search among the
// heap's blocks of nearby sizes (every other copy of a growing text is a byte longer than the
// last).
std::size_t room_for(std::size_t n) { return (n + 32768) & ~std::size_t{32767}; }

// The counterpart of commit_text for text already in UTF-8. It copies into the overlay's existing
// buffer, so that buffer's room is kept from one character to the next within a call.
void commit_utf8(UiRuntime& rt, const HitRegion& region, std::string s, TextOverlay& overlay, Messages& messages) {
  std::string& o = overlay[region.id];
  // The rounding gives more than was asked for, even at a whole step: 5 bytes get 32768 and 32768
  // bytes get 65536.
  if (o.capacity() < s.size()) o.reserve(room_for(s.size()));
  o = s;
  rt.edited_texts[region.id] = s;
  // Comes last because it moves the string away, after both copies have been taken.
  if (const auto& f = region.more().on_change) messages.push_back(f(std::move(s)));
}
}  // namespace

void commit_text(UiRuntime& rt, const HitRegion& region, std::u32string_view t, TextOverlay& overlay,
                 Messages& messages) {
  std::string s = to_utf8(t);
  // current_text looks here first, so a later edit in the same dispatch call builds on this text
  // and not on the region's older one.
  overlay[region.id] = s;
  rt.edited_texts[region.id] = s;
  if (const auto& f = region.more().on_change) messages.push_back(f(std::move(s)));
}

// ---- the focused input ----

const HitRegion* focused_input(const UiRuntime& rt, const std::vector<HitRegion>& regions, std::int32_t top) {
  if (!rt.focused) return nullptr;
  for (const auto& r : regions) {
    if (r.id != *rt.focused) continue;
    // The same id may also occur on a layer that does not take input now; the search goes on past
    // it.
    if (!r.layer_exempt && r.layer != top) continue;
    // The first region that passes decides: if it is not a text input, no later one with the same
    // id is tried.
    return r.kind == HitKind::TextInput ? &r : nullptr;
  }
  return nullptr;
}

// The view points into the overlay or the region, so a commit for the same id can leave it
// dangling. Finish reading it before committing.
std::string_view current_text(const HitRegion& region, const TextOverlay& overlay) {
  if (auto it = overlay.find(region.id); it != overlay.end()) return it->second;
  return region.more().text;
}

// ---- operations ----

void paste_text(UiRuntime& rt, std::string_view pasted, const std::vector<HitRegion>& regions, std::int32_t top,
                TextOverlay& overlay, Messages& messages) {
  auto f = focused_text(rt, regions, top, overlay);
  if (!f) return;
  std::u32string kept;
  for (char32_t c : to_code_points(pasted))
    if (keeps(c, f->region->multiline)) kept.push_back(c);
  // A paste with nothing left to insert keeps the selection, since this returns before it would be
  // deleted.
  if (kept.empty()) return;
  // Only the local text loses the selection here. The one commit that follows covers both removal
  // and insertion, so the change message is built once.
  const std::size_t p = delete_selection(rt, f->region->id, f->text);
  replace_and_commit(rt, *f->region, f->text, p, p, kept, overlay, messages);
}

// Word-wise variant of the editing keys. For a focused input, Backspace and Delete count as
// handled even when there is nothing to remove, unlike in edit_key.
bool word_edit(UiRuntime& rt, KeyCode key, bool shift, const std::vector<HitRegion>& regions, std::int32_t top,
               TextOverlay& overlay, Messages& messages) {
  auto f = focused_text(rt, regions, top, overlay);
  if (!f) return false;
  const HitRegion& r = *f->region;
  std::u32string& t = f->text;
  const std::size_t p = caret(rt, r.id, t.size());
  switch (key) {
    case KeyCode::Backspace:
    case KeyCode::Delete: {
      if (selection(rt, r.id, t.size())) {
        delete_selection(rt, r.id, t);
        commit_text(rt, r, t, overlay, messages);
        return true;
      }
      if (key == KeyCode::Backspace) {
        // In "foo bar" with the caret at 7 this gives 4, which leaves "foo " with the caret behind
        // the space.
        const std::size_t w = prev_word_start(t, p);
        if (w < p) replace_and_commit(rt, r, t, w, p, {}, overlay, messages);
      } else {
        const std::size_t w = next_word_end(t, p);
        if (w > p) {
          t.erase(p, w - p);
          rt.anchors.erase(r.id);
          // The characters removed lie after the caret, so its index stays the same; storing it
          // writes back the value already cut to the length.
          store_caret(rt, r.id, p);
          commit_text(rt, r, t, overlay, messages);
        }
      }
      return true;
    }
    case KeyCode::Left:
      // Starts from the caret even when text is selected, whereas edit_key first collapses to an
      // edge of the selection.
      move_to(rt, r.id, p, prev_word_start(t, p), shift);
      return true;
    case KeyCode::Right:
      move_to(rt, r.id, p, next_word_end(t, p), shift);
      return true;
    default:
      return false;
  }
}

bool type_char(UiRuntime& rt, char32_t c, const std::vector<HitRegion>& regions, std::int32_t top,
               TextOverlay& overlay, Messages& messages) {
  const HitRegion* r = focused_input(rt, regions, top);
  if (!r) return false;
  // Reported as handled, though nothing changes, so the caller does not pass the character on.
  if (is_control(c)) return true;
  // A character typed without a selection into valid UTF-8 goes straight into the bytes: the
  // same text as decoding, inserting and encoding again, without converting a long text twice.
  const std::string_view current = current_text(*r, overlay);
  // Counting start bytes agrees with the decoded text only for valid UTF-8. Other text takes the
  // decoding path below.
  if (encoding::utf8::is_valid(current)) {
    const std::size_t n = utf8_count(current);
    if (!selection(rt, r->id, n)) {
      const std::size_t p = caret(rt, r->id, n);
      // The caret counts characters and the splice needs bytes: in "aéb" a caret of 2 is byte
      // offset 3.
      const std::size_t at = utf8_offset(current, p);
      std::string s;
      // One code point takes at most four bytes in UTF-8.
      s.reserve(room_for(current.size() + 4));
      s.append(current.substr(0, at));
      encoding::utf8::append(s, c);
      s.append(current.substr(at));
      // An anchor equal to the caret is not a selection but may still be stored; left there, the
      // caret's step forward would select the new character.
      rt.anchors.erase(r->id);
      store_caret(rt, r->id, p + 1);
      commit_utf8(rt, *r, std::move(s), overlay, messages);
      return true;
    }
  }
  auto f = focused_text(rt, regions, top, overlay);
  if (!f) return false;
  const std::size_t p = delete_selection(rt, f->region->id, f->text);
  const char32_t one[1] = {c};
  replace_and_commit(rt, *f->region, f->text, p, p, std::u32string_view(one, 1), overlay, messages);
  return true;
}

// False tells the caller that the key was not used here, as for Backspace at the start of the text
// or Up in a single-line input.
bool edit_key(UiRuntime& rt, KeyCode key, bool shift, const std::vector<HitRegion>& regions, std::int32_t top,
              TextOverlay& overlay, Messages& messages) {
  auto f = focused_text(rt, regions, top, overlay);
  if (!f) return false;
  const HitRegion& r = *f->region;
  std::u32string& t = f->text;
  const std::size_t n = t.size();
  const std::size_t p = caret(rt, r.id, n);
  const auto sel = selection(rt, r.id, n);
  switch (key) {
    case KeyCode::Enter: {
      // A multi-line input that submits on Enter takes a line feed only with shift; otherwise the
      // key is left to the caller.
      if (!r.multiline || (r.submit_on_enter && !shift)) return false;
      const std::size_t q = delete_selection(rt, r.id, t);
      replace_and_commit(rt, r, t, q, q, U"\n", overlay, messages);
      return true;
    }
    case KeyCode::Backspace:
    case KeyCode::Delete: {
      if (sel) {
        delete_selection(rt, r.id, t);
        commit_text(rt, r, t, overlay, messages);
        return true;
      }
      if (key == KeyCode::Backspace) {
        if (p == 0) return false;
        replace_and_commit(rt, r, t, p - 1, p, {}, overlay, messages);
      } else {
        if (p >= n) return false;
        t.erase(p, 1);
        rt.anchors.erase(r.id);
        store_caret(rt, r.id, p);
        commit_text(rt, r, t, overlay, messages);
      }
      return true;
    }
    case KeyCode::Up:
    case KeyCode::Down: {
      if (!r.multiline) return false;
      // The same width as in caret_from_point, so keys and pointer see the same row breaks. The
      // floor of 1 keeps it positive in a very narrow input.
      const float w = std::max(r.rect.w - 4.0f, 1.0f);
      // Wraps the drawn characters, as a mask can have another width than the real ones; the
      // resulting index fits both texts.
      const std::size_t q = move_caret_lines(drawn(r, t), p, key == KeyCode::Up ? -1 : 1, w, r.font);
      move_to(rt, r.id, p, q, shift);
      return true;
    }
    case KeyCode::Left:
      // Without shift, a selection collapses to its near edge instead of moving the caret: with 2
      // to 5 selected, Left goes to 2 and Right to 5.
      if (!shift && sel) {
        rt.anchors.erase(r.id);
        store_caret(rt, r.id, sel->first);
      } else {
        move_to(rt, r.id, p, p > 0 ? p - 1 : 0, shift);
      }
      return true;
    case KeyCode::Right:
      if (!shift && sel) {
        rt.anchors.erase(r.id);
        store_caret(rt, r.id, sel->second);
      } else {
        move_to(rt, r.id, p, std::min(p + 1, n), shift);
      }
      return true;
    case KeyCode::Home:
      // Home and End go by line feeds, not by wrapped rows, so in a wrapped line they jump across
      // all its rows.
      move_to(rt, r.id, p, line_start(t, p), shift);
      return true;
    case KeyCode::End:
      move_to(rt, r.id, p, line_end(t, p), shift);
      return true;
    default:
      return false;
  }
}

bool clipboard_command(UiRuntime& rt, char32_t c, const std::vector<HitRegion>& regions, std::int32_t top,
                       TextOverlay& overlay, Messages& messages) {
  auto f = focused_text(rt, regions, top, overlay);
  if (!f) return false;
  const HitRegion& r = *f->region;
  std::u32string& t = f->text;
  switch (c) {
    case U'c':
    case U'x': {
      const auto sel = selection(rt, r.id, t.size());
      if (!sel) return false;
      // A masked input never hands its hidden value out, not even to the clipboard.
      if (r.more().mask) return true;
      (void)clipboard::set_text(to_utf8(std::u32string_view(t).substr(sel->first, sel->second - sel->first)));
      // Cutting goes on from the copy above; a masked input has already returned, so its text
      // stays as it is.
      if (c == U'x') {
        delete_selection(rt, r.id, t);
        commit_text(rt, r, t, overlay, messages);
      }
      return true;
    }
    case U'v': {
      if (auto pasted = clipboard::get_text()) paste_text(rt, *pasted, regions, top, overlay, messages);
      return true;
    }
    case U'a':
      // In an empty text the anchor and the caret are both 0, which selection reports as none.
      rt.anchors[r.id] = 0;
      store_caret(rt, r.id, t.size());
      return true;
    case U'w': {
      if (selection(rt, r.id, t.size())) {
        delete_selection(rt, r.id, t);
        commit_text(rt, r, t, overlay, messages);
        return true;
      }
      const std::size_t p = caret(rt, r.id, t.size());
      const std::size_t w = prev_word_start(t, p);
      if (w < p) replace_and_commit(rt, r, t, w, p, {}, overlay, messages);
      return true;
    }
    default:
      return false;
  }
}

bool set_text(UiRuntime& rt, std::uint64_t new_caret, std::string_view value, const std::vector<HitRegion>& regions,
              std::int32_t top, TextOverlay& overlay, Messages& messages) {
  const HitRegion* r = focused_input(rt, regions, top);
  if (!r) return false;
  std::u32string t = to_code_points(value);
  // Done before the caret is cut to the length: "a\nb" with a caret of 3 becomes "ab" with a caret
  // of 2.
  if (!r->multiline) std::erase(t, U'\n');
  rt.anchors.erase(r->id);
  store_caret(rt, r->id, static_cast<std::size_t>(std::min<std::uint64_t>(new_caret, t.size())));
  commit_text(rt, *r, t, overlay, messages);
  return true;
}

// ---- pointer ----

std::size_t caret_from_point(const HitRegion& r, float x, float y) {
  const std::u32string chars = drawn(r, to_code_points(r.more().text));
  // The text starts two units inside the rectangle; a point left of that counts as the very start.
  const float xr = std::max(x - r.rect.x - 2.0f, 0.0f);
  if (!r.multiline) return text::fit_chars_after_ellipsis(span_of(chars), r.more().first_char, xr, r.font);
  const float yr = std::max(y - r.rect.y - 1.0f, 0.0f);
  // Counts from the first row of the text, not the first visible one: 1.5 below the text's top
  // with first_row 4 asks for row 5.
  const std::uint64_t want = static_cast<std::uint64_t>(std::floor(yr)) + r.more().first_row;
  const float w = std::max(r.rect.w - 4.0f, 1.0f);
  std::uint64_t row = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < chars.size() && chars[end] != U'\n') ++end;
    const auto line = span_of(chars).subspan(start, end - start);
    const auto rows = text::wrap_chars_cached(line, w, r.font);
    // An empty line wraps to no rows but still takes up one, so it must count for the lines below
    // it to match.
    const std::size_t count = std::max<std::size_t>(rows->size(), 1);
    if (want < row + count) {
      if (rows->empty()) return start;
      // The row's bounds count from the start of its line, so the result adds the line's start,
      // the row's start and the characters that fit.
      const auto [s, e] = (*rows)[want - row];
      return start + s + text::fit_chars_after_ellipsis(line.subspan(s, e - s), 0, xr, r.font);
    }
    row += count;
    // A point below the last row puts the caret at the end of the text.
    if (end >= chars.size()) return chars.size();
    start = end + 1;
  }
}

// ---- text positions ----

CharClass char_class(char32_t c) {
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) return CharClass::Space;
  // The check for c < 128 must come first, as isalnum is defined only for values of an unsigned
  // char (and EOF).
  if ((c < 128 && (std::isalnum(static_cast<int>(c)) || c == U'_')) ||
      u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
    return CharClass::Word;
  // Catches numbers that are not alphabetic, such as digits of other scripts, so that they join
  // words as ASCII digits do.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return CharClass::Word;
    default:
      return CharClass::Other;
  }
}

// A position on a line feed belongs to the line it ends: in "ab\ncd", 2 gives 0 and 4 gives 3.
std::size_t line_start(std::u32string_view t, std::size_t n) {
  n = std::min(n, t.size());
  while (n > 0 && t[n - 1] != U'\n') --n;
  return n;
}

std::size_t line_end(std::u32string_view t, std::size_t n) {
  n = std::min(n, t.size());
  while (n < t.size() && t[n] != U'\n') ++n;
  return n;
}

// Skips white space, then one run of a single class, so punctuation is a stop of its own:
// "foo.bar" from 7 gives 4, then 3, then 0. Line feeds are white space, so the move crosses lines.
std::size_t prev_word_start(std::u32string_view t, std::size_t n) {
  n = std::min(n, t.size());
  while (n > 0 && char_class(t[n - 1]) == CharClass::Space) --n;
  if (n == 0) return 0;
  const CharClass k = char_class(t[n - 1]);
  while (n > 0 && char_class(t[n - 1]) == k) --n;
  return n;
}

std::size_t next_word_end(std::u32string_view t, std::size_t n) {
  if (n >= t.size()) return n;
  while (n < t.size() && char_class(t[n]) == CharClass::Space) ++n;
  // Only white space was left, so the move ends at the end of the text; reading a class there
  // would run past it.
  if (n == t.size()) return n;
  const CharClass k = char_class(t[n]);
  while (n < t.size() && char_class(t[n]) == k) ++n;
  return n;
}

std::size_t move_caret_lines(std::u32string_view t, std::size_t p, int d, float width, std::uint16_t font) {
  p = std::min(p, t.size());
  const std::size_t L = line_start(t, p), E = line_end(t, p);
  const std::size_t c = p - L;
  auto rows_of = [&](std::size_t a, std::size_t b) {
    auto rows = text::wrap_chars_cached(span_of(t).subspan(a, b - a), width, font);
    // Copied so that an empty line can be given one empty row; the code below relies on at least
    // one.
    text::Spans out = *rows;
    if (out.empty()) out.emplace_back(0, 0);
    return out;
  };
  const auto rows = rows_of(L, E);
  // Falls back to the last row when the caret lies in none, as wrapping may leave characters
  // outside the rows.
  std::size_t r = rows.size() - 1;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].first <= c && c <= rows[i].second) {
      r = i;
      break;
    }
  // The column within the row. Taking the smaller value stops the subtraction from wrapping when
  // the caret lies before the row.
  const std::size_t k = c - std::min<std::size_t>(rows[r].first, c);
  auto len = [](const std::pair<std::uint32_t, std::uint32_t>& row) { return std::size_t(row.second - row.first); };
  if (d < 0) {
    if (r > 0) return L + rows[r - 1].first + std::min(len(rows[r - 1]), k);
    if (L == 0) return p;
    // L - 1 is the line feed that ends the previous line, so this finds that line's start, and the
    // caret goes to its last row.
    const std::size_t P = line_start(t, L - 1);
    const auto prev = rows_of(P, L - 1);
    const auto& last = prev.back();
    return P + last.first + std::min(len(last), c);
  }
  // A shorter row cuts the column: from column 4 with rows (0, 5) and (5, 8), the caret goes to
  // offset 8 of the line.
  if (r + 1 < rows.size()) return L + rows[r + 1].first + std::min(len(rows[r + 1]), k);
  if (E >= t.size()) return p;
  const auto next = rows_of(E + 1, line_end(t, E + 1));
  const auto& first = next.front();
  return E + 1 + first.first + std::min(len(first), c);
}

// ---- conversions ----

std::u32string to_code_points(std::string_view utf8) {
  const auto cps = text::code_points(utf8);
  return std::u32string(cps.begin(), cps.end());
}

std::string to_utf8(std::u32string_view t) {
  std::string out;
  // One byte for each character is the least it can take; text beyond ASCII makes the string grow.
  out.reserve(t.size());
  for (char32_t c : t) encoding::utf8::append(out, c);
  return out;
}

}  // namespace ui::runtime::editing
