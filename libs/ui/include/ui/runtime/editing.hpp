#pragma once
// Editing of text inputs: carets, selections, typing, editing keys, word movement, the clipboard
// commands and pasting. Texts are lists of code points; every index is a code-point index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gfx/input/input.hpp"
#include "ui/element/core.hpp"
#include "ui/runtime/hit.hpp"
#include "ui/runtime/runtime.hpp"

namespace ui::runtime::editing {

using gfx::input::KeyCode;
using Messages = std::vector<element::MsgBox>;
// The texts edited during one dispatch call, by input id (UTF-8).
using TextOverlay = IdMap<std::string>;

// ---- state ----
// The stored caret clamped to the length, or the length when none is stored.
std::size_t caret(const UiRuntime& rt, std::uint64_t id, std::size_t length);
// [min(anchor, caret), max(anchor, caret)) when an anchor is stored and differs from the caret.
std::optional<std::pair<std::size_t, std::size_t>> selection(const UiRuntime& rt, std::uint64_t id,
                                                             std::size_t length);
// Removes the selection from the text (when there is one); the anchor goes; returns the caret,
// which is stored.
std::size_t delete_selection(UiRuntime& rt, std::uint64_t id, std::u32string& text);
// Records the text in the overlay and in `edited_texts` and appends the change message.
void commit_text(UiRuntime& rt, const hit::HitRegion& region, std::u32string_view text, TextOverlay& overlay,
                 Messages& messages);

// ---- the focused input ----
// The focused region (first in list order with the focused id passing the layer rule) when it is
// a text input.
const hit::HitRegion* focused_input(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions,
                                    std::int32_t top_layer);
// The input's current text: its overlay entry, else its region's text.
std::string_view current_text(const hit::HitRegion& region, const TextOverlay& overlay);

// ---- operations routed by dispatch ----
// Inserts the pasted text (filtered to the input's characters) into the focused input.
void paste_text(UiRuntime& rt, std::string_view pasted, const std::vector<hit::HitRegion>& regions,
                std::int32_t top_layer, TextOverlay& overlay, Messages& messages);
// Ctrl/Alt + Backspace, Delete, Left, Right on the focused input; whether it was handled.
bool word_edit(UiRuntime& rt, KeyCode key, bool shift, const std::vector<hit::HitRegion>& regions,
               std::int32_t top_layer, TextOverlay& overlay, Messages& messages);
// A character typed without ctrl or alt into the focused input (control characters ignored).
// Whether there was a focused input (the event is then consumed).
bool type_char(UiRuntime& rt, char32_t c, const std::vector<hit::HitRegion>& regions, std::int32_t top_layer,
               TextOverlay& overlay, Messages& messages);
// Enter, Backspace, Delete, Up, Down, Left, Right, Home, End on the focused input without ctrl or
// alt; whether the key was handled (an unhandled key goes on to the key bindings).
bool edit_key(UiRuntime& rt, KeyCode key, bool shift, const std::vector<hit::HitRegion>& regions,
              std::int32_t top_layer, TextOverlay& overlay, Messages& messages);
// Ctrl + 'c', 'x', 'v', 'a', 'w' on the focused input; whether the event was consumed ('c' and
// 'x' only with a selection; in a masked input 'c' and 'x' with a selection are consumed and do
// nothing, so a hidden value never reaches the clipboard).
bool clipboard_command(UiRuntime& rt, char32_t c, const std::vector<hit::HitRegion>& regions,
                       std::int32_t top_layer, TextOverlay& overlay, Messages& messages);
// `InputEvent::SetText` on the focused input: the text (newlines dropped when single-line), the
// caret at min(caret, length), no anchor, committed. Whether there was a focused input.
bool set_text(UiRuntime& rt, std::uint64_t caret, std::string_view text, const std::vector<hit::HitRegion>& regions,
              std::int32_t top_layer, TextOverlay& overlay, Messages& messages);

// ---- pointer ----
// The caret index under a point of the input's region.
std::size_t caret_from_point(const hit::HitRegion& region, float x, float y);

// ---- text positions ----
std::size_t line_start(std::u32string_view text, std::size_t index);
std::size_t line_end(std::u32string_view text, std::size_t index);
std::size_t prev_word_start(std::u32string_view text, std::size_t index);
std::size_t next_word_end(std::u32string_view text, std::size_t index);
// Up (-1) or Down (+1) over the wrapped rows of the text at width `width` with the font.
std::size_t move_caret_lines(std::u32string_view text, std::size_t caret, int direction, float width,
                             std::uint16_t font);

// Character classes of word movement.
enum class CharClass : std::uint8_t { Space, Word, Other };
CharClass char_class(char32_t c);

// UTF-8 to code points (invalid bytes become U+FFFD) and back.
std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

}  // namespace ui::runtime::editing
