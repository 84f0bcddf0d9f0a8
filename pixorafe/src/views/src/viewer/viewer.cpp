#include "pixorafe/views/viewer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "gfx/input/input.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views::viewer {

using app::AppMsg;

Element<AppMsg> panel(app::App& app, FrameArena& a, float, float, UiTheme& theme) {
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
                  .child(el::text<AppMsg>(a, fmt::format("{} / {}", app.selected + 1, app.timeline.size())).color(muted));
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

  auto tags = el::row<AppMsg>(a).height(Length::fixed(1)).gap(1).child(el::text<AppMsg>(a, "tags").color(muted));
  if (auto it = app.item_tags.find(item.id); it != app.item_tags.end())
    for (auto tag = it->second.begin(); tag != it->second.end(); ++tag) {
      const auto& [tag_id, name] = *tag;
      // Two tags of one name (made on two devices while apart) show as one chip, whose removal
      // takes the name off the item.
      if (std::any_of(it->second.begin(), tag, [&](const auto& earlier) { return earlier.second == name; })) continue;
      // Keyed by what it removes: a chip that a pass moves between press and release is not
      // taken for the one that comes to lie in its place.
      std::move(tags).child(el::text<AppMsg>(a, fmt::format("{} ×", one_line(name)))
                                .color(accent)
                                .key("viewer-tag", item.id, tag_id)
                                .on_click(AppMsg::remove_tag(tag_id)));
    }
  std::move(tags).child(
      el::text_input(a, app.tag_input, [](std::string t) { return AppMsg::tag_input_changed(std::move(t)); })
          .placeholder("add tag…")
          .key("tag-input")
          .width(Length::fixed(20))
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
