/*
 * Builds a text field with a suggestion list under it and turns keys, focus changes and clicks
 * into SuggestMsg values. Nothing here changes SuggestState; the functions only read it, and the
 * wanted changes leave as messages. SuggestKeys reduces the state to the highlighted entry and
 * whether the list shows, input_field captures that in its key callback, and suggestion_list draws
 * the entries. suggest_input joins the two from one spec.
 */
#include "ui_components/suggest/suggest.hpp"

#include <algorithm>
#include <cmath>

namespace ui_components::suggest {

namespace {
// on_key compares these with the input event's key code cast to a byte, so they have to equal the
// values of that code.
constexpr std::uint8_t kEnter = 0, kTab = 1, kEscape = 4, kUp = 5, kDown = 6;
}

SuggestKeys SuggestKeys::from(const SuggestState& state, std::uint64_t count) noexcept {
  SuggestKeys k;
  k.last = count > 0 ? count - 1 : 0;
  // A highlight left over from a longer list is pulled back to the last entry: highlighted 9 with
  // 4 entries gives 3. With no entries sel is 0, but visible is false and on_key returns before
  // reading it.
  k.sel = std::min(state.highlighted, k.last);
  k.visible = count > 0 && state.open && !state.dismissed;
  return k;
}

std::optional<SuggestMsg> SuggestKeys::on_key(std::uint8_t key_code) const {
  // A hidden list leaves Enter as the only key with a message, so the same key submits here and
  // accepts the highlighted entry below.
  if (!visible) {
    if (key_code == kEnter) return SuggestMsg(Submit{});
    return std::nullopt;
  }
  switch (key_code) {
    case kEnter:
    case kTab:
      return SuggestMsg(Accept{sel});
    case kEscape:
      return SuggestMsg(Dismiss{});
    case kUp:
      // Testing for 0 before subtracting makes Up stop at the first entry, as the min with last
      // makes Down stop at the last one; neither wraps round.
      return SuggestMsg(Move{sel == 0 ? 0 : sel - 1});
    case kDown:
      return SuggestMsg(Move{std::min(sel + 1, last)});
    default:
      return std::nullopt;
  }
}

ui::element::Element<SuggestMsg> input_field(const SuggestState& state, ui::element::FrameArena& arena,
                                             const SuggestSpec& spec) {
  using ui::element::Length;
  // The field's event callback sees keys before the text input: Up, Down, Tab, Enter and
  // Escape steer the list while it shows.
  const SuggestKeys keys = SuggestKeys::from(state, spec.count);
  // The callback outlives this call, so it holds its own copy of keys; it answers for the state as
  // it was when the field was built.
  return ui::element::text_input(arena, spec.value, ui::element::wrap_message_closure<SuggestMsg>())
      .on_input([keys](const gfx::input::InputEvent& e) -> std::optional<SuggestMsg> {
        const auto* k = e.get<gfx::input::ev::Key>();
        if (!k) return std::nullopt;
        return keys.on_key(static_cast<std::uint8_t>(k->code));
      })
      .key(spec.id)
      .placeholder(spec.placeholder)
      .on_focus(SuggestMsg(Focus{true}))
      .on_blur(SuggestMsg(Focus{false}))
      .height(Length::fixed(2));
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<ui::element::Element<SuggestMsg>> suggestion_list(const SuggestState& state,
                                                                ui::element::FrameArena& arena,
                                                                const SuggestSpec& spec, float left, float top) {
  namespace el = ui::element;
  using el::Length;
  using ui::runtime::UiTheme;
  // The same test as SuggestKeys::visible, provided spec.count equals the number of suggestions.
  if (spec.suggestions.empty() || !state.open || state.dismissed) return std::nullopt;
  static const UiTheme kDefaultTheme;
  const UiTheme& theme = spec.theme ? *spec.theme : kDefaultTheme;
  // Clamped like SuggestKeys::sel, so the entry drawn as highlighted is the one Enter accepts. The
  // early return above keeps size() - 1 from wrapping.
  const std::uint64_t h = std::min<std::uint64_t>(state.highlighted, spec.suggestions.size() - 1);
  std::size_t longest = 0;
  for (const auto& s : spec.suggestions) longest = std::max(longest, code_points(s.label));
  // Labels of up to 12 code points share one width: a longest label of 5 gives 18, one of 20 gives
  // 26.
  const float box_width = static_cast<float>(std::max<std::size_t>(longest, 12) + 6);

  auto rows = el::column<SuggestMsg>(arena).padding({0.5f, 0.5f, 0.5f, 0.5f});
  for (std::uint64_t i = 0; i < spec.suggestions.size(); ++i) {
    auto label = el::text<SuggestMsg>(arena, spec.suggestions[i].label).height(Length::fixed(1));
    if (i == h) std::move(label).color(theme.color(UiTheme::Accent));
    auto row = el::row<SuggestMsg>(arena)
                   .key(spec.id, "suggest", i)
                   .height(Length::fixed(1.5f))
                   .padding({0, 1, 0, 1})
                   .cross_align(el::Align::Center)
                   .radius(theme.radius)
                   .on_click(SuggestMsg(Accept{i}))
                   .child(std::move(label));
    if (i == h) std::move(row).background(theme.color(UiTheme::Panel));
    std::move(rows).child(std::move(row));
  }
  auto box = el::column<SuggestMsg>(arena)
                 .width(Length::fixed(box_width))
                 .background(theme.color(UiTheme::RaisedPanel))
                 .border(theme.color(UiTheme::Accent))
                 .radius(theme.radius)
                 .child(std::move(rows));
  // fmax: a NaN offset counts as 0 like a negative one.
  return el::column<SuggestMsg>(arena)
      .floating(true)
      .child(el::spacer<SuggestMsg>(arena).width(Length::fill(1)).height(Length::fixed(std::fmax(top, 0.0f))))
      .child(el::row<SuggestMsg>(arena)
                 .child(el::spacer<SuggestMsg>(arena).width(Length::fixed(std::fmax(left, 0.0f))).height(Length::fill(1)))
                 .child(std::move(box))
                 .child(el::spacer<SuggestMsg>(arena).width(Length::fill(1)).height(Length::fill(1))));
}

ui::element::Element<SuggestMsg> suggest_input(const SuggestState& state, ui::element::FrameArena& arena,
                                               const SuggestSpec& spec) {
  using ui::element::Length;
  SuggestSpec field = spec;
  // The key callback works from count and the list from suggestions; setting one from the other in
  // a copy keeps both on the same range, whatever count the caller passed.
  field.count = spec.suggestions.size();
  auto out = ui::element::stack<SuggestMsg>(arena).child(
      input_field(state, arena, field).width(Length::fill(1)).height(Length::fixed(2)));
  // The offset of 2 is the height given to the field, so the list begins right below it.
  if (auto list = suggestion_list(state, arena, spec, 0, 2)) std::move(out).child(std::move(*list));
  return out;
}

}  // namespace ui_components::suggest
