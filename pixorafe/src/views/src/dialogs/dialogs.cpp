#include "pixorafe/views/dialogs.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gfx/input/input.hpp"
#include "pixorafe/views/modal.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views {

using app::AppMsg;

namespace {
// Beside the picker's list: the panel's padding (1 above, 1 below), its title row and the gap
// under it, and a cell of the scrim above and below the panel.
constexpr float kPickerChrome = 6.0f;
constexpr auto kEnter = static_cast<std::uint8_t>(gfx::input::KeyCode::Enter);
constexpr auto kEscape = static_cast<std::uint8_t>(gfx::input::KeyCode::Escape);
}  // namespace

Element<AppMsg> sign_in_card(FrameArena& a, const UiTheme& theme, std::string_view title, std::string_view subtitle,
                             CardFields fields, const SignInStatus& status, std::string_view button_label,
                             AppMsg button_message, bool busy) {
  auto card = el::column<AppMsg>(a)
                  .width(Length::fixed(48))
                  .padding(Padding{1.5f, 3, 1.5f, 3})
                  .gap(1)
                  .background(theme.color(UiTheme::Panel))
                  .border(theme.color(UiTheme::RaisedPanel))
                  .radius(theme.radius)
                  .child(el::text<AppMsg>(a, title)
                             .bold(true)
                             .color(theme.color(UiTheme::Accent))
                             .height(Length::fixed(1)))
                  .child(el::text<AppMsg>(a, subtitle)
                             .color(theme.color(UiTheme::MutedText))
                             .underline(true)
                             .height(Length::fixed(1)));
  for (auto& f : fields) {
    if (!f) break;
    std::move(card).child(std::move(*f));
  }
  // Always present, so a status appearing does not move the button.
  auto line = el::text<AppMsg>(a, status.kind == SignInStatus::Kind::None ? std::string_view{} : status.text);
  if (status.kind == SignInStatus::Kind::Info) line = std::move(line).color(theme.color(UiTheme::Accent));
  if (status.kind == SignInStatus::Kind::Error) line = std::move(line).color(theme.color(UiTheme::Error));
  std::move(card)
      .child(el::column<AppMsg>(a).height(Length::fixed(1)).child(std::move(line)))
      .child(el::row<AppMsg>(a)
                 .height(Length::fixed(2))
                 .align(Align::End)
                 .child(primary_button<AppMsg>(a, theme, "login-submit", button_label,
                                               busy ? std::nullopt : std::optional<AppMsg>(std::move(button_message)))));
  return el::column<AppMsg>(a).padding(Padding{6, 0, 0, 0}).cross_align(Align::Center).child(std::move(card));
}

namespace dialogs {

SignInStatus sign_in_status(const app::SignInForm& form) {
  if (form.sign_in_busy) return SignInStatus::info(form.sign_in_notice ? *form.sign_in_notice : "signing in…");
  if (form.sign_in_error) return SignInStatus::error(one_line(*form.sign_in_error));
  return SignInStatus::none();
}

Element<AppMsg> album_picker(const app::App& app, FrameArena& a, const UiTheme& theme, float width, float height) {
  const auto muted = theme.color(UiTheme::MutedText);
  Modal m("album-picker", "add to album", AppMsg::set_album_picker(false));
  // Rows that would run past the screen's edge could never be chosen: the list then scrolls
  // inside what the screen leaves beside the title and a cell above and below the panel.
  const float rows = app.albums.empty() ? 0.0f : 2.0f * static_cast<float>(app.albums.size()) - 1.0f;
  const float room = std::floor(height - kPickerChrome);
  if (rows > room) m.body_height = std::max(room, 1.0f);
  if (app.albums.empty()) m.add(el::text<AppMsg>(a, "no albums yet — create one on the albums tab").color(muted));
  // Each row keyed by its album: a row that a pass moves between press and release is not taken
  // for the album that comes to lie in its place.
  for (const auto& album : app.albums)
    m.add(el::row<AppMsg>(a)
              .key("album-picker", "album", album.id)
              .height(Length::fixed(1))
              .gap(1)
              .child(el::text<AppMsg>(a, one_line(album.title)))
              .child(el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
              .child(whole_text<AppMsg>(a, fmt::format("{} items", album.item_count)).color(muted))
              .on_click(AppMsg::add_to_album(album.id)));
  return modal::view(std::move(m), a, theme, width);
}

Element<AppMsg> adoption(const app::App& app, const app::SignInForm& form, FrameArena& a, const UiTheme& theme,
                         float width) {
  const auto& pending = *form.pending_adoption;  // the token stays out of every text
  const std::string user = one_line(pending.user);
  Modal m("adopt-library", "upload this library?", AppMsg::keep_library_local());
  m.subtitle = fmt::format("connect it to {} as {}", one_line(pending.server), user);
  // The whole library uploads, whatever the timeline's search or person filter shows.
  m.add(el::text<AppMsg>(
      a, fmt::format("this library ({} items) uploads to the server and stays in sync on every device signed in as {}",
                     app.library_items, user)));
  // A refused adoption leaves the dialog open; without its reason the click would seem lost.
  if (form.sign_in_error)
    m.add(el::text<AppMsg>(a, one_line(*form.sign_in_error)).color(theme.color(UiTheme::Error)));
  m.action(text_link<AppMsg>(a, theme, "login-stay-local", "stay local", theme.color(UiTheme::MutedText),
                             AppMsg::keep_library_local()));
  m.action(primary_button<AppMsg>(a, theme, "login-confirm", "upload & connect", AppMsg::adopt_library()));
  return modal::view(std::move(m), a, theme, width);
}

Element<AppMsg> sign_in(const app::SignInForm& form, FrameArena& a, const UiTheme& theme) {
  CardFields fields;
  fields[0] = labelled_field<AppMsg>(
      a, theme, "server",
      el::text_input(a, form.sign_in_server, [](std::string t) { return AppMsg::sign_in_server_changed(std::move(t)); })
          .placeholder(kServerPlaceholder)
          .key("login-server"),
      2);
  fields[1] = labelled_field<AppMsg>(
      a, theme, "username",
      el::text_input(a, form.sign_in_user, [](std::string t) { return AppMsg::sign_in_user_changed(std::move(t)); })
          .key("login-user"),
      2);
  fields[2] = labelled_field<AppMsg>(a, theme, "password",
                                     el::text_input(a, form.sign_in_password,
                                                    [](std::string t) {
                                                      return AppMsg::sign_in_password_changed(std::move(t));
                                                    })
                                         .mask(U'*')
                                         .key("login-password")
                                         .on_named_key(kEnter, 0, AppMsg::password_sign_in()),
                                     2);
  fields[3] = el::row<AppMsg>(a).height(Length::fixed(1)).child(
      text_link<AppMsg>(a, theme, "login-passkey", "sign in with passkey (browser)", theme.color(UiTheme::Accent),
                        AppMsg::passkey_sign_in()));
  auto card = sign_in_card(a, theme, "PIXORA", "connect this library to your pixoraserver", std::move(fields),
                           sign_in_status(form), "sign in", AppMsg::password_sign_in(), form.sign_in_busy);
  // Centred in a box that scrolls: on a screen shorter than the card (a terminal of 24 rows) its
  // passkey link and button would otherwise lie below the bottom edge out of reach.
  return el::column<AppMsg>(a)
      .width(Length::fill(1))
      .height(Length::fill(1))
      .background(theme.color(UiTheme::Shadow))
      .on_named_key(kEscape, 0, AppMsg::close_sign_in())
      .child(el::scroll<AppMsg>(a, el::column<AppMsg>(a)
                                       .width(Length::fill(1))
                                       .align(Align::Center)
                                       .cross_align(Align::Center)
                                       .child(std::move(card)))
                 .key("login-card")
                 .width(Length::fill(1))
                 .height(Length::fill(1)));
}

std::vector<Element<AppMsg>> layered(const app::App& app, FrameArena& a, const UiTheme& theme, float width,
                                     float height) {
  std::vector<Element<AppMsg>> out;
  if (app.album_picker) out.push_back(album_picker(app, a, theme, width, height));
  if (app.login) {
    if (app.login->pending_adoption)
      out.push_back(adoption(app, *app.login, a, theme, width));
    else
      out.push_back(sign_in(*app.login, a, theme));
  }
  return out;
}

}  // namespace dialogs

}  // namespace pixorafe::views
