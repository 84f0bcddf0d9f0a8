#include "pixorafe/views/viewer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "gfx/input/input.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"
#include "ui/layout/text.hpp"

namespace pixorafe::views::viewer {

using app::AppMsg;

namespace {

constexpr float kTagGap = 1.0f;
constexpr float kTagInputWidth = 20.0f;
// The screen's rows beside the picture and the chips: the tab bar, the status line and the gaps
// of the main column, and the viewer's title, date and hint lines with the gaps between its parts.
constexpr float kViewerChrome = 14.0f;

// Cells of a one-line label as the layout measures it in the font the screen is drawn in: a
// wide character or emoji takes two cells, and letters of the window's font need not take one.
float cells_of(std::string_view s, const app::App& app) { return ui::layout::text::text_width(s, app.ui_font.value_or(0)); }

struct ChipBox {
  float width, height;
};

// The box of the tag chips laid out in lines of at most `room` cells: as wide as its widest line
// and as high as its lines, at most `most` high.
ChipBox chip_box(const std::vector<float>& widths, float room, float most) {
  float widest = 0, line = 0, lines = 1;
  for (const float w : widths) {
    if (line > 0 && line + kTagGap + w > room) {
      ++lines;
      line = 0;
    }
    line = line > 0 ? line + kTagGap + w : w;
    widest = std::max(widest, std::min(line, room));
  }
  const float height = lines + kTagGap * (lines - 1);
  // A box that scrolls gives up a column to its bar.
  widest = std::min(std::ceil(widest), room);
  return {height > most ? std::min(widest + 1.0f, room) : widest, std::min(height, most)};
}

}  // namespace

Element<AppMsg> panel(app::App& app, FrameArena& a, float width, float height, UiTheme& theme) {
  if (app.selected >= app.timeline.size()) return el::text<AppMsg>(a, "nothing to view");
  const auto& item = app.timeline[app.selected];
  const auto muted = theme.color(UiTheme::MutedText), accent = theme.color(UiTheme::Accent);

  std::optional<std::string_view> preview, thumb;
  if (item.preview_hash) preview = *item.preview_hash;
  if (item.thumb_hash) thumb = *item.thumb_hash;
  auto bmp = app.tiles.lookup(item.id, preview);
  if (!bmp) bmp = app.tiles.get(item.id, item.placehash, thumb);
  const auto pw = bmp->w, ph = bmp->h;

  auto head = el::row<AppMsg>(a)
                  .child(el::text<AppMsg>(a, one_line(item.filename ? *item.filename : item.id)).bold(true))
                  .child(el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
                  .child(whole_text<AppMsg>(a, fmt::format("{} / {}", app.selected + 1, app.timeline.size())).color(muted));
  auto picture = el::image<AppMsg>(a, std::move(*bmp), pw, ph)
                     .width(Length::fill(1))
                     .height(Length::fill(1))
                     .on_wheel([](el::WheelEvent w) -> std::optional<AppMsg> {
                       if (std::fabs(w.dx) > std::fabs(w.dy)) return AppMsg::wheel(w.dx);
                       return std::nullopt;
                     });
  auto info = el::row<AppMsg>(a).gap(2).child(
      el::text<AppMsg>(a, local_date_time(item.taken_at, item.tz_offset_min)).color(muted));
  if (item.favorite) std::move(info).child(el::text<AppMsg>(a, "fav").color(accent));
  if (item.rotation != 0)
    std::move(info).child(el::text<AppMsg>(a, fmt::format("rot {}", static_cast<unsigned>(item.rotation) * 90)));
  std::move(info)
      .child(el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
      .child(el::button<AppMsg>(a, "add to album", AppMsg::set_album_picker(true)).key("add-to-album"));

  // The chips wrap onto more lines, in a box of at most half of what the screen leaves the picture
  // and the chips, which scrolls when an item carries more tags than that holds: on one line of
  // fixed height a long list was squeezed into slivers that showed and answered nothing, and a
  // long name pushed the others away.
  auto chips = el::wrap<AppMsg>(a).gap(kTagGap);
  std::vector<float> chip_widths;
  if (auto it = app.item_tags.find(item.id); it != app.item_tags.end())
    for (auto tag = it->second.begin(); tag != it->second.end(); ++tag) {
      const auto& [tag_id, name] = *tag;
      // Two tags of one name (made on two devices while apart) show as one chip, whose removal
      // takes the name off the item.
      if (std::any_of(it->second.begin(), tag, [&](const auto& earlier) { return earlier.second == name; })) continue;
      auto label = fmt::format("{} ×", one_line(name));
      chip_widths.push_back(cells_of(label, app));
      // Keyed by what it removes: a chip that a pass moves between press and release is not
      // taken for the one that comes to lie in its place.
      std::move(chips).child(el::text<AppMsg>(a, label)
                                 .color(accent)
                                 .key("viewer-tag", item.id, tag_id)
                                 .on_click(AppMsg::remove_tag(tag_id)));
    }
  auto tags = el::row<AppMsg>(a).gap(1).child(el::text<AppMsg>(a, "tags").color(muted));
  if (!chip_widths.empty()) {
    // Beside the chips: "tags", the tag field and the gaps between them.
    const float room = std::max(width - (4.0f + kTagInputWidth + 2.0f), 1.0f);
    // Never under three rows: a box of one row scrolled by a line would show only the gap between
    // two lines of chips.
    const ChipBox box = chip_box(chip_widths, room, std::max(std::floor((height - kViewerChrome) / 2.0f), 3.0f));
    // Keyed by the item: the next picture's chips start at their first line, not where the
    // chips of the one before were scrolled to.
    std::move(tags).child(el::scroll<AppMsg>(a, std::move(chips))
                              .key("viewer-tags", item.id)
                              .width(Length::fixed(box.width))
                              .height(Length::fixed(box.height)));
  }
  std::move(tags).child(
      el::text_input(a, app.tag_input, [](std::string t) { return AppMsg::tag_input_changed(std::move(t)); })
          .placeholder("add tag…")
          .key("tag-input")
          .width(Length::fixed(kTagInputWidth))
          .height(Length::fixed(1))
          .on_named_key(static_cast<std::uint8_t>(gfx::input::KeyCode::Enter), 0, AppMsg::add_tag()));

  return el::column<AppMsg>(a)
      .gap(1)
      .child(std::move(head))
      .child(std::move(picture))
      .child(std::move(info))
      .child(std::move(tags))
      .child(el::text<AppMsg>(a, kHint).color(muted));
}

}  // namespace pixorafe::views::viewer
