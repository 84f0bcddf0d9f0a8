#include "ui_components/palette/finder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "encoding/encoding.hpp"

namespace ui_components::palette {

namespace el = ui::element;
using el::Length;
using gfx::input::KeyCode;
using ui::element::ScrollState;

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
        } else if constexpr (std::is_same_v<T, Scrolled>) {
          state.scroll = m.state;
        } else if constexpr (std::is_same_v<T, Open>) {
          // A closed finder's list is no longer built, so the runtime forgets its offset: the
          // next opening starts at the top.
          state.open = false;
          state.scroll.reset();
          return FinderEvent(Opened{m.index});
        } else {
          state.open = false;
          state.scroll.reset();
        }
        return std::nullopt;
      },
      static_cast<std::variant<Query, Select, Open, Close, Scrolled>&&>(msg));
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

// The result list's extent and the selected row's top, found without building it: a header or
// failure line is 1 high, a row kRowHeight.
struct ListGeometry {
  float height = 0, reveal_y = 0;
  bool pending = false;
};

ListGeometry list_geometry(std::span<const FinderGroup> groups, std::uint64_t sel) {
  ListGeometry g;
  std::uint64_t i = 0;
  for (const auto& group : groups) {
    if (std::holds_alternative<Pending>(group.status)) {
      g.pending = true;
    } else if (std::holds_alternative<Failed>(group.status)) {
      g.height += 1;
    } else if (const auto& results = std::get<Ready>(group.status).results; !results.empty()) {
      const float top = g.height + 1;
      const std::uint64_t n = results.size();
      if (sel >= i && sel - i < n) g.reveal_y = top + kRowHeight * static_cast<float>(sel - i);
      g.height = top + kRowHeight * static_cast<float>(n);
      i += n;
    }
  }
  return g;
}

// The parts of the list to build: what the scroll container shows at its reported offset and at
// the offset the reveal of the selected row moves it to (the runtime skips the reveal in a frame
// the pointer scrolled it), each with a row of slack. Any other offset is reported after the
// frame's layout, and the owner's rebuild then builds the rows there.
struct BuildWindow {
  std::array<std::pair<float, float>, 2> all{};
  std::size_t count = 1;
  std::span<const std::pair<float, float>> spans() const noexcept { return std::span(all).first(count); }
  bool touches(float from, float to) const noexcept {
    for (const auto& [a, b] : spans())
      if (from < b && to > a) return true;
    return false;
  }
  // Room for the rows and headers the spans may hold (a guess: it only sizes the list once).
  std::size_t capacity(std::size_t groups, std::uint64_t results) const noexcept {
    double rows = 0;
    for (const auto& [a, b] : spans()) rows += (static_cast<double>(b) - a) / kRowHeight + 2;
    rows = std::min({rows, static_cast<double>(results), 4096.0});
    return static_cast<std::size_t>(std::max(rows, 0.0)) + 2 * groups + 2;
  }
};

// The offset a Reveal of [y, y + h) leaves a container of height v at, from offset o (as the
// runtime resolves it), clamped to the content.
float revealed(float y, float h, float v, float o, float content) {
  float want = o;
  if (y < o)
    want = y;
  else if (y + h > v + o)
    want = y + h - v;
  return std::clamp(want, 0.0f, std::max(content - v, 0.0f));
}

BuildWindow build_window(const std::optional<ScrollState>& scroll, const ListGeometry& geo, float view_h) {
  BuildWindow w;
  float o = scroll ? scroll->offset_y : 0.0f;
  if (!std::isfinite(o)) o = 0;
  if (!(view_h < geo.height)) {  // everything fits (or a NaN height): build it all
    w.all[0] = {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    return w;
  }
  const float r = revealed(geo.reveal_y, kRowHeight, view_h, o, geo.height);
  std::pair<float, float> a{o - kRowHeight, o + view_h + kRowHeight}, b{r - kRowHeight, r + view_h + kRowHeight};
  if (b.first < a.first) std::swap(a, b);
  if (b.first <= a.second) {
    w.all[0] = {a.first, std::max(a.second, b.second)};
  } else {
    w.all = {a, b};
    w.count = 2;
  }
  return w;
}

// The row (of n) that holds offset d from the top of a group's first row: 0 for negative or NaN
// offsets, n past the end.
std::uint64_t row_at(float d, std::uint64_t n) {
  const double k = std::floor(static_cast<double>(d) / kRowHeight);
  if (!(k > 0)) return 0;
  if (k >= static_cast<double>(n)) return n;
  return static_cast<std::uint64_t>(k);
}

}  // namespace

Element<FinderMsg> finder_card(const PaletteState& state, FrameArena& a, const UiTheme& theme,
                               std::span<const FinderGroup> groups, float viewport_w) {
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

  return el::column<FinderMsg>(a)
                  .padding({1, 1, 1, 1})
                  .gap(1)
                  .radius(theme.radius)
                  .shadow(card_shadow(theme))
                  .background(theme.color(UiTheme::RaisedPanel))
                  .border(theme.color(UiTheme::FloatingBorder))
                  .on_outside_click(fm(Close{}))
                  .width(Length::fixed(width))
                  .child(std::move(input));
}

std::optional<Element<FinderMsg>> finder_view(const PaletteState& state, FrameArena& a, const UiTheme& theme,
                                              std::span<const FinderGroup> groups, bool searching, float viewport_w,
                                              float viewport_h, float time) {
  if (!state.open) return std::nullopt;
  const std::uint64_t total = total_results(groups);
  const std::uint64_t last = total > 0 ? total - 1 : 0;
  const std::uint64_t sel = std::min(state.selected, last);
  const float width = finder_width(viewport_w);
  auto card = finder_card(state, a, theme, groups, viewport_w);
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
  const ListGeometry geo = list_geometry(groups, sel);
  if (geo.height > 0) {
    const float view_h = std::min(geo.height, std::max(viewport_h - 10.0f, 3.0f));
    const BuildWindow window = build_window(state.scroll, geo, view_h);
    auto list = el::column<FinderMsg>(a);
    list.children_mut().reserve(window.capacity(groups.size(), total));
    // The list in walk order; the parts of it outside the window become spacers of their height,
    // so every built element sits where it would with everything built.
    float built_to = 0;
    auto place = [&](float at, float height, Element<FinderMsg> e) {
      if (at > built_to)
        std::move(list).child(el::spacer<FinderMsg>(a).width(Length::fixed(0)).height(Length::fixed(at - built_to)));
      std::move(list).child(std::move(e));
      built_to = at + height;
    };
    const KeyPrefix row_key("finder-row"), group_key("finder-group");
    float y = 0;
    std::uint64_t i = 0, gi = 0;
    for (const auto& g : groups) {
      const std::uint64_t group = gi++;
      if (const auto* f = std::get_if<Failed>(&g.status)) {
        if (window.touches(y, y + 1))
          place(y, 1,
                with_key(el::text<FinderMsg>(a, fmt::format("✕ {}: failed: {}", g.name, f->error)), group_key.finish(group))
                    .color(theme.color(UiTheme::Error))
                    .height(Length::fixed(1)));
        y += 1;
        continue;
      }
      const auto* r = std::get_if<Ready>(&g.status);
      if (!r || r->results.empty()) continue;
      if (window.touches(y, y + 1))
        place(y, 1, with_key(el::text<FinderMsg>(a, g.name), group_key.finish(group)).bold(true).height(Length::fixed(1)));
      const float top = y + 1;
      const std::uint64_t n = r->results.size();
      for (const auto& [from, to] : window.spans()) {
        // The rows of this group that the span may touch, each then tested exactly.
        const std::uint64_t k0 = row_at(from - top - kRowHeight, n), k1 = std::min(row_at(to - top, n) + 1, n);
        for (std::uint64_t k = k0; k < k1; ++k) {
          const float at = top + kRowHeight * static_cast<float>(k);
          if (at < built_to || !window.touches(at, at + kRowHeight)) continue;
          const std::uint64_t p = i + k;
          const auto& h = r->results[k];
          place(at, kRowHeight,
                with_key(item_row<FinderMsg>(a, theme, h.title, h.subtitle, h.detail, p == sel), row_key.finish(p))
                    .on_click(fm(Open{p}))
                    .selected(p == sel));
        }
      }
      y = top + kRowHeight * static_cast<float>(n);
      i += n;
    }
    if (geo.height > built_to)
      std::move(list).child(
          el::spacer<FinderMsg>(a).width(Length::fixed(0)).height(Length::fixed(geo.height - built_to)));
    card = std::move(card).child(
        el::scroll<FinderMsg>(a, std::move(list))
            .key("finder-rows")
            .hide_scrollbars(true)
            .height(Length::fixed(view_h))
            .scroll_to(el::ScrollRequest{el::ScrollRequest::Reveal, 0, geo.reveal_y, 1, kRowHeight})
            .on_resize([](ScrollState s) { return std::optional<FinderMsg>(Scrolled{s}); }));
  }
  if (!searching && !geo.pending && total == 0)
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
