#include "ui/runtime/editing.hpp"

namespace ui::runtime::editing {

std::size_t caret(const UiRuntime&, std::uint64_t, std::size_t length) { return length; }
std::optional<std::pair<std::size_t, std::size_t>> selection(const UiRuntime&, std::uint64_t, std::size_t) {
  return std::nullopt;
}
std::size_t delete_selection(UiRuntime&, std::uint64_t, std::u32string& text) { return text.size(); }
void commit_text(UiRuntime&, const hit::HitRegion&, std::u32string_view, TextOverlay&, Messages&) {}
const hit::HitRegion* focused_input(const UiRuntime&, const std::vector<hit::HitRegion>&, std::int32_t) {
  return nullptr;
}
std::string_view current_text(const hit::HitRegion& region, const TextOverlay&) { return region.text; }
void paste_text(UiRuntime&, std::string_view, const std::vector<hit::HitRegion>&, std::int32_t, TextOverlay&,
                Messages&) {}
bool word_edit(UiRuntime&, KeyCode, bool, const std::vector<hit::HitRegion>&, std::int32_t, TextOverlay&,
               Messages&) {
  return false;
}
bool type_char(UiRuntime&, char32_t, const std::vector<hit::HitRegion>&, std::int32_t, TextOverlay&, Messages&) {
  return false;
}
bool edit_key(UiRuntime&, KeyCode, bool, const std::vector<hit::HitRegion>&, std::int32_t, TextOverlay&,
              Messages&) {
  return false;
}
bool clipboard_command(UiRuntime&, char32_t, const std::vector<hit::HitRegion>&, std::int32_t, TextOverlay&,
                       Messages&) {
  return false;
}
bool set_text(UiRuntime&, std::uint64_t, std::string_view, const std::vector<hit::HitRegion>&, std::int32_t,
              TextOverlay&, Messages&) {
  return false;
}
std::size_t caret_from_point(const hit::HitRegion&, float, float) { return 0; }
std::size_t line_start(std::u32string_view, std::size_t index) { return index; }
std::size_t line_end(std::u32string_view, std::size_t index) { return index; }
std::size_t prev_word_start(std::u32string_view, std::size_t index) { return index; }
std::size_t next_word_end(std::u32string_view, std::size_t index) { return index; }
std::size_t move_caret_lines(std::u32string_view, std::size_t caret, int, float, std::uint16_t) { return caret; }
CharClass char_class(char32_t) { return CharClass::Other; }
std::u32string to_code_points(std::string_view) { return {}; }
std::string to_utf8(std::u32string_view) { return {}; }

}  // namespace ui::runtime::editing
