#include "ui_components/palette/finder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "encoding/encoding.hpp"

namespace ui_components::palette {

namespace el = ui::element;
using el::Length;
using gfx::input::KeyCode;

std::optional<FinderEvent> finder_update(PaletteState& state, FinderMsg msg) {
  return std::visit(
      [&](auto&& m) -> std::optional<FinderEvent> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Query>) {
          state.selected = 0;
          if (m.text == state.query) return std::nullopt;
          state.query = m.text;
          return FinderEvent(QueryChanged{std::move(m.text)});
        } else if constexpr (std::is_same_v<T, Select>) {
          state.selected = m.position;
        } else if constexpr (std::is_same_v<T, Open>) {
          state.open = false;
          return FinderEvent(Opened{m.index});
        } else {
          state.open = false;
        }
        return std::nullopt;
      },
      static_cast<std::variant<Query, Select, Open, Close>&&>(msg));
}

std::uint64_t total_results(std::span<const FinderGroup> groups) noexcept {
  std::uint64_t t = 0;
  for (const auto& g : groups)
    if (const auto* r = std::get_if<Ready>(&g.status)) t += r->results.size();
  return t;
}

float finder_width(float viewport_w) noexcept { return std::max(std::min(viewport_w - 8.0f, 72.0f), 20.0f); }

ProgressGeometry progress_geometry(float time, float width) noexcept {
  const float d = std::max(width, 8.0f);
  const float e = std::max(0.28f * d, 4.0f);
  const float x = 0.9f * time;
  const float f = x - std::floor(x);
  const float s = f * f * (3.0f - 2.0f * f);
  return {d, e, (d - e) * s};
}

namespace {

el::ShadowStyle card_shadow(const UiTheme& theme) {
  auto c = theme.color(UiTheme::Shadow);
  c.a *= 0.45f;
  return el::ShadowStyle{c, 1.5f, 0.0f, 0.5f};
}

FinderMsg fm(auto m) { return FinderMsg(std::move(m)); }

}  // namespace

std::optional<Element<FinderMsg>> finder_view(const PaletteState& state, FrameArena& a, const UiTheme& theme,
                                              std::span<const FinderGroup> groups, bool searching, float viewport_w,
                                              float viewport_h, float time) {
  if (!state.open) return std::nullopt;
  const std::uint64_t total = total_results(groups);
  const std::uint64_t last = total > 0 ? total - 1 : 0;
  const std::uint64_t sel = std::min(state.selected, last);
  const float width = finder_width(viewport_w);

  auto input = el::text_input(a, state.query, [](std::string t) { return FinderMsg(Query{std::move(t)}); })
                   .placeholder("search everything…")
                   .key("finder-input")
                   .autofocus()
                   .width(Length::fill(1))
                   .height(Length::fixed(1.5f))
                   .on_named_key(static_cast<std::uint8_t>(KeyCode::Escape), 0, fm(Close{}))
                   .on_named_key(static_cast<std::uint8_t>(KeyCode::Up), 0, fm(Select{sel == 0 ? 0 : sel - 1}))
                   .on_named_key(static_cast<std::uint8_t>(KeyCode::Down), 0, fm(Select{std::min(sel + 1, last)}));
  if (total > 0) input = std::move(input).on_named_key(static_cast<std::uint8_t>(KeyCode::Enter), 0, fm(Open{sel}));

  auto card = el::column<FinderMsg>(a)
                  .padding({1, 1, 1, 1})
                  .gap(1)
                  .radius(theme.radius)
                  .shadow(card_shadow(theme))
                  .background(theme.color(UiTheme::RaisedPanel))
                  .border(theme.color(UiTheme::FloatingBorder))
                  .on_outside_click(fm(Close{}))
                  .width(Length::fixed(width))
                  .child(std::move(input));
  if (searching)
    card = std::move(card).child(el::column<FinderMsg>(a)
                                     .height(Length::fixed(1))
                                     .align(el::Align::Center)
                                     .child(progress_bar<FinderMsg>(a, theme, time, width - 2.0f)));

  if (encoding::trim_white_space(state.query).empty() && total == 0) {
    card = std::move(card).child(
        el::text<FinderMsg>(a, "type to search").color(theme.color(UiTheme::MutedText)).height(Length::fixed(1)));
    return modal<FinderMsg>(a, theme, "finder-modal", 2.0f, std::move(card));
  }

  const auto muted = theme.color(UiTheme::MutedText);
  auto list = el::column<FinderMsg>(a);
  list.children_mut().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, 1u << 20)) + groups.size());
  float y = 0, reveal_y = 0;
  std::uint64_t i = 0;
  bool pending = false;
  const KeyPrefix row_key("finder-row");  // pair_key("finder-row", i), the name hashed once
  for (const auto& g : groups) {
    if (std::holds_alternative<Pending>(g.status)) {
      pending = true;
    } else if (const auto* f = std::get_if<Failed>(&g.status)) {
      list = std::move(list).child(el::text<FinderMsg>(a, fmt::format("✕ {}: failed: {}", g.name, f->error))
                                       .color(theme.color(UiTheme::Error))
                                       .height(Length::fixed(1)));
      y += 1;
    } else if (const auto* r = std::get_if<Ready>(&g.status); r && !r->results.empty()) {
      list = std::move(list).child(el::text<FinderMsg>(a, g.name).bold(true).height(Length::fixed(1)));
      y += 1;
      for (const auto& h : r->results) {
        if (i == sel) reveal_y = y;
        list = std::move(list).child(
            with_key(item_row<FinderMsg>(a, theme, h.title, h.subtitle, h.detail, i == sel), row_key.finish(i))
                .on_click(fm(Open{i}))
                .selected(i == sel));
        y += kRowHeight;
        ++i;
      }
    }
  }
  if (y > 0)
    card = std::move(card).child(
        el::scroll<FinderMsg>(a, std::move(list))
            .key("finder-rows")
            .hide_scrollbars(true)
            .height(Length::fixed(std::min(y, std::max(viewport_h - 10.0f, 3.0f))))
            .scroll_to(el::ScrollRequest{el::ScrollRequest::Reveal, 0, reveal_y, 1, kRowHeight}));
  if (!searching && !pending && total == 0)
    card = std::move(card).child(el::text<FinderMsg>(a, "no matches").color(muted).height(Length::fixed(1)));

  const std::string count = searching && total == 0 ? std::string("searching…") : fmt::format("{} results", total);
  card = std::move(card).child(
      el::row<FinderMsg>(a)
          .height(Length::fixed(1))
          .child(el::text<FinderMsg>(a, width >= 44.0f ? "↑↓ move · enter open · esc close" : "esc close").color(muted))
          .child(el::spacer<FinderMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
          .child(el::text<FinderMsg>(a, count).color(muted)));
  return modal<FinderMsg>(a, theme, "finder-modal", 2.0f, std::move(card));
}

Element<FinderMsg> finder_overlay(const PaletteState& state, FrameArena& a, const FinderOverlayArgs& args) {
  if (auto v = finder_view(state, a, args.theme, args.groups, args.searching, args.viewport_w, args.viewport_h,
                           args.time))
    return std::move(*v);
  // Floating for the same reason as the palette's placeholder: no layer of its own.
  return el::spacer<FinderMsg>(a).width(Length::fixed(0)).height(Length::fixed(0)).floating(true);
}

std::pair<GridCursor, std::uint64_t> grid_cursor(std::uint64_t count, float width, float cell_width, float gap,
                                                 std::uint64_t selected, float narrow_threshold, bool narrow) {
  const float raw = std::floor((width + gap) / (std::max(cell_width, 1.0f) + gap));
  std::uint64_t columns;
  if (!(raw > 0))  // negative, zero or NaN
    columns = 0;
  else if (raw >= 18446744073709551616.0f)
    columns = std::numeric_limits<std::uint64_t>::max();
  else
    columns = static_cast<std::uint64_t>(raw);
  columns = std::max<std::uint64_t>(columns, 1);
  const std::uint64_t items = std::max<std::uint64_t>(count, 1);
  GridCursor c;
  c.columns = columns;
  c.rows = items / columns + (items % columns != 0 ? 1 : 0);
  c.selected = std::min(selected, count > 0 ? count - 1 : 0);
  c.selected_row = c.selected / columns;
  c.narrow = narrow || narrow_threshold > width;
  return {c, c.selected % columns};
}

}  // namespace ui_components::palette
