#include "pixorafe/views/albums.hpp"

#include <fmt/format.h>

#include "gfx/input/input.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views::albums {

using app::AppMsg;

Element<AppMsg> view(const app::App& app, FrameArena& a, const UiTheme& theme) {
  const auto muted = theme.color(UiTheme::MutedText);
  auto screen = el::column<AppMsg>(a).gap(1);
  // In a narrow window the button flows onto a further line rather than past the right edge.
  std::move(screen).child(
      el::wrap<AppMsg>(a)
          .gap(1)
          .child(el::text_input(a, app.album_title, [](std::string t) { return AppMsg::album_title_changed(std::move(t)); })
                     .placeholder("new album title")
                     .key("album-title")
                     .width(Length::fixed(40))
                     .height(Length::fixed(3))
                     .on_named_key(static_cast<std::uint8_t>(gfx::input::KeyCode::Enter), 0, AppMsg::create_album()))
          .child(el::button<AppMsg>(a, "create album", AppMsg::create_album())
                     .key("album-create")
                     .height(Length::fixed(3))));
  if (app.albums.empty()) std::move(screen).child(el::text<AppMsg>(a, "no albums yet").color(muted));
  for (const auto& album : app.albums)
    std::move(screen).child(el::row<AppMsg>(a)
                                .gap(1)
                                .child(el::text<AppMsg>(a, one_line(album.title)))
                                .child(whole_text<AppMsg>(a, fmt::format("{} items", album.item_count)).color(muted)));
  std::move(screen).child(el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fixed(1)));

  auto people = el::column<AppMsg>(a).gap(1);
  if (app.people.empty()) {
    std::move(people).child(el::text<AppMsg>(a, kNoPeople).color(muted));
  } else {
    if (app.person_filter)
      std::move(people).child(el::text<AppMsg>(a, "showing one person — clear filter")
                                  .color(theme.color(UiTheme::Accent))
                                  .on_click(AppMsg::set_person_filter(std::nullopt)));
    // Numbered by position: ids are not names.
    std::size_t n = 0;
    for (const auto& p : app.people)
      std::move(people).child(el::row<AppMsg>(a)
                                  .gap(1)
                                  .child(el::text<AppMsg>(a, fmt::format("person {}", ++n)).bold(true))
                                  .child(el::text<AppMsg>(a, fmt::format("{} photos", p.item_count)).color(muted))
                                  .on_click(AppMsg::set_person_filter(p.person_id)));
  }
  std::move(screen).child(section<AppMsg>(a, theme, "people", std::move(people)));
  // A library's albums and people outgrow any screen: those past its bottom edge are reached by
  // scrolling instead of being drawn over the status line out of reach.
  return el::scroll<AppMsg>(a, std::move(screen)).key("albums");
}

}  // namespace pixorafe::views::albums
