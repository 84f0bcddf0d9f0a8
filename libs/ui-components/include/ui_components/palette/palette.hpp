#pragma once
// The command palette: a modal card with a query input, at most ten matching commands and a
// footer. The owner keeps a PaletteState, hands its items to the view every frame, maps the
// palette's messages into its own and feeds them back through update.
//
// item_row and modal are templates over the message type: the palette and the finder build
// the same rows and the same frame, each in its own messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"
#include "ui_components/keys.hpp"

namespace ui_components::palette {

using ui::element::Element;
using ui::element::FrameArena;
using ui::runtime::UiTheme;

// ---- messages ----

struct Query {
  std::string text;  // the input's whole new text
  bool operator==(const Query&) const = default;
};
struct Select {
  std::uint64_t position = 0;  // position in the match list
  bool operator==(const Select&) const = default;
};
struct Open {
  std::uint64_t index = 0;  // index into the owner's item list (the flat result list in the finder)
  bool operator==(const Open&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
using PaletteMsg = std::variant<Query, Select, Open, Close>;

// ---- state ----

struct PaletteState {
  std::string query;
  std::uint64_t selected = 0;  // position in the current match list; clamped only for display
  bool open = false;
  // The finder's last report of its result list's scroll container (its offset and extent): the
  // finder builds only the rows near what that container shows. The palette does not use it.
  std::optional<ui::element::ScrollState> scroll{};

  // Applies one message; the opened item index for Open.
  std::optional<std::uint64_t> update(PaletteMsg msg);
  bool operator==(const PaletteState&) const = default;
};

// Applies one message: Query replaces the text and selects the first match, Select stores the
// position as given, Open closes and returns the index, Close closes. Nothing opens the palette
// and nothing clears the query: that is the owner's choice.
std::optional<std::uint64_t> update(PaletteState& state, PaletteMsg msg);

struct PaletteItem {
  std::string_view label;
  std::string_view detail;  // shown at the row's right end; may be empty
};

// Case-insensitive subsequence of the label, else of the detail; the empty query matches all.
bool item_matches(std::string_view query, const PaletteItem& item);
// Indices of the matching items in item order (no ranking).
std::vector<std::uint64_t> matches(std::span<const PaletteItem> items, std::string_view query);
// The same into a caller's list, reusing its storage.
void matches_into(std::span<const PaletteItem> items, std::string_view query, std::vector<std::uint64_t>& out);

// At most this many rows are built, whatever the number of matches.
inline constexpr std::uint64_t kMaxRows = 10;
inline constexpr float kRowHeight = 1.5f;

// Makes sure the process-wide touch-density flag has been read.
void init_touch_density() noexcept;

// ---- shared building blocks ----

// One result row: label, then the middle text taking the free width (or a growing spacer), then
// the detail when there is one. Texts are copied into the arena.
template <class M>
Element<M> item_row(FrameArena& a, const UiTheme& theme, std::string_view label, std::string_view middle,
                    std::string_view detail, bool selected) {
  namespace el = ui::element;
  using el::Length;
  init_touch_density();
  auto first = el::text<M>(a, label).height(Length::fixed(1));
  if (selected) first = std::move(first).color(theme.color(UiTheme::Accent)).bold(true);
  auto row = el::row<M>(a);
  row.children_mut().reserve(3);  // label, middle, detail: not the default eight slots
  std::move(row)
      .height(Length::fixed(kRowHeight))
      .padding({0, 1, 0, 1})
      .gap(1)
      .cross_align(el::Align::Center)
      .child(std::move(first));
  if (!middle.empty())
    row = std::move(row).child(el::text<M>(a, middle).color(theme.color(UiTheme::MutedText)).width(Length::fill(1)));
  else
    row = std::move(row).child(el::spacer<M>(a).width(Length::fill(1)).height(Length::fill(1)));
  if (!detail.empty()) row = std::move(row).child(el::text<M>(a, detail).color(theme.color(UiTheme::MutedText)));
  if (selected) row = std::move(row).background(theme.color(UiTheme::Panel)).radius(theme.radius);
  return row;
}

// The full-screen frame around a card: a fading scrim, the card centred horizontally and, with a
// top offset, that far from the top (else at a third of the free height), sliding up into place.
template <class M>
Element<M> modal(FrameArena& a, const UiTheme& theme, std::string_view id, std::optional<float> top_offset,
                 Element<M> card) {
  namespace el = ui::element;
  using el::Length;
  auto holder = el::column<M>(a).key(id).transition(0.18f).transition_offset({0, 1.5f}).child(std::move(card));
  return el::column<M>(a)
      .key(id, "scrim")
      .background(theme.color(UiTheme::Shadow))
      .transition(0.12f)
      .child(el::spacer<M>(a).width(Length::fill(1)).height(top_offset ? Length::fixed(*top_offset) : Length::fill(1)))
      .child(el::row<M>(a)
                 .child(el::spacer<M>(a).width(Length::fill(1)).height(Length::fill(1)))
                 .child(std::move(holder))
                 .child(el::spacer<M>(a).width(Length::fill(1)).height(Length::fill(1))))
      .child(el::spacer<M>(a).width(Length::fill(1)).height(top_offset ? Length::fill(1) : Length::fill(2)));
}

// ---- the palette ----

// None while the palette is closed. Reads the state, never changes it.
std::optional<Element<PaletteMsg>> view(const PaletteState& state, FrameArena& arena, const UiTheme& theme,
                                        std::span<const PaletteItem> items, float viewport_w, float viewport_h);

struct OverlayArgs {
  const UiTheme& theme;
  std::span<const PaletteItem> items;
  float viewport_w = 0, viewport_h = 0;
};
// The view's element, or a 0 × 0 spacer without a key while closed.
Element<PaletteMsg> overlay(const PaletteState& state, FrameArena& arena, const OverlayArgs& args);

// The card's width for a viewport width: 52 at most, 20 at least, else 8 less than the viewport.
float card_width(float viewport_w) noexcept;

}  // namespace ui_components::palette
