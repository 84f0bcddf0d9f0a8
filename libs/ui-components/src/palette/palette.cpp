/*
 * Filters a list of items by a typed query and builds the modal card that shows the matches. The
 * flow is a loop: view reads the state and attaches messages to keys, rows and outside clicks, and
 * update applies such a message to the state, which the next view reads. The state holds a row
 * position among the matches, while an Open message carries an index into the caller's items, so
 * the two must not be mixed. The match list is recomputed in each view of an open palette.
 */
#include "ui_components/palette/palette.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "fuzzy/fuzzy.hpp"

namespace ui_components::palette {

namespace el = ui::element;
using el::Length;
using gfx::input::KeyCode;

void init_touch_density() noexcept { (void)el::touch_scale(0.0f); }

// Returns an item index for Open and nothing for the other messages. A new query moves the
// highlight back to row 0, because the old position referred to another match list. A Select
// position is stored unchecked; view limits it when it draws.
std::optional<std::uint64_t> update(PaletteState& state, PaletteMsg msg) {
  return std::visit(
      [&](auto&& m) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Query>) {
          state.query = std::move(m.text);
          state.selected = 0;
        } else if constexpr (std::is_same_v<T, Select>) {
          state.selected = m.position;
        } else if constexpr (std::is_same_v<T, Open>) {
          state.open = false;
          return m.index;
        } else {
          state.open = false;
        }
        return std::nullopt;
      },
      std::move(msg));
}

// The namespace qualifier is needed: a plain update here would find this member instead of the
// free function.
std::optional<std::uint64_t> PaletteState::update(PaletteMsg msg) { return palette::update(*this, std::move(msg)); }

// The query must fit within the label or within the detail alone: with label "ab" and detail "cd",
// the query "bc" does not match. An empty query matches every item.
bool item_matches(std::string_view query, const PaletteItem& item) {
  return query.empty() || fuzzy::is_subsequence(query, item.label) || fuzzy::is_subsequence(query, item.detail);
}

// The indices come out in ascending item order, with no ranking. Clearing first keeps the vector's
// storage, so a caller that reuses it seldom allocates.
void matches_into(std::span<const PaletteItem> items, std::string_view query, std::vector<std::uint64_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (item_matches(query, items[i])) out.push_back(i);
}

std::vector<std::uint64_t> matches(std::span<const PaletteItem> items, std::string_view query) {
  std::vector<std::uint64_t> out;
  matches_into(items, query, out);
  return out;
}

// Leaves 8 of the viewport free, within 20 to 52: a viewport of 50 gives 42, 100 gives 52, and 24
// gives 20 rather than 16.
float card_width(float viewport_w) noexcept { return std::max(std::min(viewport_w - 8.0f, 52.0f), 20.0f); }

namespace {

el::ShadowStyle card_shadow(const UiTheme& theme) {
  auto c = theme.color(UiTheme::Shadow);
  c.a *= 0.45f;
  return el::ShadowStyle{c, 1.5f, 0.0f, 0.5f};
}

// The match list of the frame: rebuilt on every view, its storage kept per thread.
std::vector<std::uint64_t>& frame_matches() {
  thread_local std::vector<std::uint64_t> list;
  return list;
}

}  // namespace

std::optional<Element<PaletteMsg>> view(const PaletteState& state, FrameArena& a, const UiTheme& theme,
                                        std::span<const PaletteItem> items, float viewport_w, float viewport_h) {
  if (!state.open) return std::nullopt;
  // The next view on this thread overwrites this list, so the messages below copy indices out of
  // it and keep no reference.
  auto& list = frame_matches();
  matches_into(items, state.query, list);
  const std::uint64_t n = list.size();
  // Rows exist only for the first ten matches; the highlight never leaves them, so Enter opens
  // the highlighted row's item and the reveal stays inside the built rows.
  const std::uint64_t shown = std::min(n, kMaxRows);
  // With no rows this stays 0; an unsigned 0 - 1 would wrap to a huge position.
  const std::uint64_t last = shown > 0 ? shown - 1 : 0;
  // The stored position may lie past a list that has since shrunk. Up and Down count from the
  // limited value: with 3 matches and a stored 7, sel is 2 and Up selects 1.
  const std::uint64_t sel = std::min(state.selected, last);

  auto input = el::text_input(a, state.query, [](std::string t) { return PaletteMsg(Query{std::move(t)}); })
                   .placeholder("search…")
                   .key("palette-input")
                   .autofocus()
                   .width(Length::fill(1))
                   .height(Length::fixed(1.5f))
                   .on_named_key(static_cast<std::uint8_t>(KeyCode::Escape), 0, PaletteMsg(Close{}))
                   .on_named_key(static_cast<std::uint8_t>(KeyCode::Up), 0, PaletteMsg(Select{sel == 0 ? 0 : sel - 1}))
                   .on_named_key(static_cast<std::uint8_t>(KeyCode::Down), 0,
                                 PaletteMsg(Select{std::min(sel + 1, last)}));
  // Enter is bound only when there is a match, since list[sel] does not exist otherwise. With the
  // list {2, 5, 9} and sel 1, it opens item 5.
  if (n > 0) input = std::move(input).on_named_key(static_cast<std::uint8_t>(KeyCode::Enter), 0, PaletteMsg(Open{list[sel]}));

  auto card = el::column<PaletteMsg>(a)
                  .padding({1, 1, 1, 1})
                  .gap(1)
                  .background(theme.color(UiTheme::PaletteBackground))
                  .border(theme.color(UiTheme::PaletteBorder))
                  .radius(theme.radius)
                  .shadow(card_shadow(theme))
                  .on_outside_click(PaletteMsg(Close{}))
                  .width(Length::fixed(card_width(viewport_w)))
                  .child(std::move(input));
  if (n > 0) {
    auto rows = el::column<PaletteMsg>(a);
    for (std::uint64_t p = 0; p < shown; ++p) {
      const auto i = list[p];
      // The key comes from the item index, not the row position, so a row keeps its key when the
      // filter moves it up or down.
      rows = std::move(rows).child(
          with_key(item_row<PaletteMsg>(a, theme, items[i].label, {}, items[i].detail, p == sel), pair_key("palette-item", i))
              .on_click(PaletteMsg(Open{i})));
    }
    // The rows' full height, unless the viewport allows less: a viewport of 24 caps it at 14, and
    // one of 10 still leaves 3.
    const float h = std::min(static_cast<float>(shown) * kRowHeight, std::max(viewport_h - 10.0f, 3.0f));
    card = std::move(card).child(
        el::scroll<PaletteMsg>(a, std::move(rows))
            .key("palette-rows")
            .hide_scrollbars(true)
            .height(Length::fixed(h))
            .scroll_to(el::ScrollRequest{el::ScrollRequest::Reveal, 0, static_cast<float>(sel) * kRowHeight, 1,
                                         kRowHeight}));
  } else {
    card = std::move(card).child(
        el::text<PaletteMsg>(a, "no matches").color(theme.color(UiTheme::MutedText)).height(Length::fixed(1)));
  }
  // n counts all matches, including those beyond the built rows, so "12 of 40" can stand above or
  // below a list of ten.
  const std::string count = state.query.empty() ? fmt::format("{}", items.size())
                                                : fmt::format("{} of {}", n, items.size());
  card = std::move(card).child(el::row<PaletteMsg>(a)
                                   .height(Length::fixed(1))
                                   .child(el::text<PaletteMsg>(a, "↑↓ move · enter open · esc close").dim(true))
                                   .child(el::spacer<PaletteMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
                                   .child(el::text<PaletteMsg>(a, count).dim(true)));
  return modal<PaletteMsg>(a, theme, "palette-modal", 2.0f, std::move(card));
}

// Yields an element for a closed palette too, where view yields none, so a caller can add the
// result as a child without testing it.
Element<PaletteMsg> overlay(const PaletteState& state, FrameArena& a, const OverlayArgs& args) {
  if (auto v = view(state, a, args.theme, args.items, args.viewport_w, args.viewport_h)) return std::move(*v);
  // Floating, so that the placeholder of a closed palette makes no layer of its own: as a later
  // Stack child it would otherwise become the top layer and take all input from the screen.
  return el::spacer<PaletteMsg>(a).width(Length::fixed(0)).height(Length::fixed(0)).floating(true);
}

}  // namespace ui_components::palette
