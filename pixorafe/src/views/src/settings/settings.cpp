/*
 * Builds the settings page from the App state and changes nothing in that state: links and fields
 * answer with an AppMsg, and a later build shows what came of it. settings stacks titled sections
 * in one scrolled column, and its plain label and value rows go through info_row, which keeps
 * their columns aligned. connection and users build the parts that take input. What they show
 * follows the state: without a session there is only a connect link, and the users section appears
 * once users_loaded is set.
 */
#include "pixorafe/views/settings.hpp"

#include <fmt/format.h>

#include "gfx/input/input.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views {

using app::AppMsg;

namespace {

// on_named_key takes the key code as a byte, hence the cast made once here for the fields that
// submit on Enter.
constexpr auto kEnter = static_cast<std::uint8_t>(gfx::input::KeyCode::Enter);

// Help text only: the keys themselves are bound in root.cpp, so a change there has to be repeated
// here by hand. The longest key text, "enter / click", has 13 characters and fits the 14 wide
// label column of info_row.
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"arrows", "move selection / navigate viewer"},
    {"enter / click", "open photo"},
    {"esc", "back"},
    {"f", "favorite"},
    {"r", "rotate"},
    {"x", "move to trash"},
    {"q", "quit"},
};

// The confirm bar answers 0 (yes) and 1 (no); they become 31 and 32.
AppMsg from_answer(ConfirmAnswer answer) {
  // Relies on the tag for "no" coming directly after ConfirmDisconnect: answer 0 gives
  // ConfirmDisconnect itself, answer 1 the next tag. Reordering either enum would send a different
  // message.
  return AppMsg(static_cast<AppMsg::Tag>(AppMsg::ConfirmDisconnect + static_cast<std::uint8_t>(answer)));
}

// A one-line field showing the value kept in App; on_change turns edited text into the message
// that carries it back there. The caller adds what differs, such as a mask or an Enter binding.
template <class F>
Element<AppMsg> input(FrameArena& a, std::string_view key, std::string_view value, std::string_view placeholder,
                      F&& on_change) {
  return el::text_input(a, value, std::forward<F>(on_change))
      .placeholder(placeholder)
      .key(key)
      .width(Length::fixed(24))
      .height(Length::fixed(1));
}

Element<AppMsg> connection(FrameArena& a, const app::App& app, const UiTheme& theme) {
  const auto accent = theme.color(UiTheme::Accent);
  // The std::move before each child call only picks the builder's rvalue form: col is extended in
  // place and stays usable until it is returned.
  auto col = el::column<AppMsg>(a).gap(1);
  if (!app.session)
    return std::move(col).child(
        text_link<AppMsg>(a, theme, "connect", "connect to a server…", accent, AppMsg::open_sign_in()));
  // The disconnect link below only asks; this bar, shown while the question is open, sends the
  // answer.
  if (app.confirm_disconnect) {
    // Made once and kept across frames, so it must hold nothing that belongs to a frame, such as
    // the arena.
    static const auto lift = el::SharedFn<AppMsg(ConfirmAnswer)>::make(from_answer);
    std::move(col).child(confirm_bar(a, theme, "stop syncing? your photos stay on this device").map(lift));
  }
  std::move(col)
      // Wider than a narrow window: the links flow onto further lines rather than being cut.
      .child(el::wrap<AppMsg>(a)
                 .gap(2)
                 .child(text_link<AppMsg>(a, theme, "disconnect", "disconnect (back to local library)",
                                          theme.color(UiTheme::Error), AppMsg::ask_disconnect()))
                 .child(text_link<AppMsg>(a, theme, "relogin", "sign in again", accent, AppMsg::open_sign_in())))
      // Wider than a narrow window: the inputs and the link flow onto further lines rather than
      // lying past the right edge.
      .child(el::wrap<AppMsg>(a)
                 .gap(1)
                 .child(input(a, "pw-old", app.old_password, "current password",
                              [](std::string t) { return AppMsg::old_password_changed(std::move(t)); })
                            .mask(U'*'))
                 .child(input(a, "pw-new", app.new_password, "new password (8+)",
                              [](std::string t) { return AppMsg::new_password_changed(std::move(t)); })
                            .mask(U'*')
                            .on_named_key(kEnter, 0, AppMsg::change_password()))
                 .child(text_link<AppMsg>(a, theme, "pw-change", "change password", accent, AppMsg::change_password())));
  // one_line replaces control characters, line breaks among them, so the message stays a single
  // line.
  if (app.password_message)
    std::move(col).child(el::text<AppMsg>(a, one_line(*app.password_message)).color(theme.color(UiTheme::MutedText)));
  return col;
}

Element<AppMsg> users(FrameArena& a, const app::App& app, const UiTheme& theme) {
  const auto accent = theme.color(UiTheme::Accent);
  auto col = el::column<AppMsg>(a).gap(1).child(
      el::row<AppMsg>(a)
          .gap(1)
          .child(input(a, "admin-create", app.new_user_input, "new username",
                       [](std::string t) { return AppMsg::new_user_name_changed(std::move(t)); })
                     .on_named_key(kEnter, 0, AppMsg::create_user()))
          .child(text_link<AppMsg>(a, theme, "admin-add", "add user", accent, AppMsg::create_user())));
  // The cleaned name is for display only; the messages carry the username unchanged, so that they
  // still name the right account. Someone who is not an admin gets an empty text of the same width
  // 7, which keeps the links of all rows in the same column.
  for (const auto& u : app.admin_users) {
    // Wider than a narrow window: the links flow onto further lines rather than being cut or
    // lying past the right edge.
    auto row = el::wrap<AppMsg>(a)
                   .gap(2)
                   .child(el::text<AppMsg>(a, one_line(u.username)).width(Length::fixed(20)))
                   .child(el::text<AppMsg>(a, u.is_admin ? "admin" : "").color(accent).width(Length::fixed(7)))
                   .child(text_link_for<AppMsg>(a, theme, "admin-reset", u.username, "reset password",
                                                theme.color(UiTheme::MutedText),
                                                AppMsg::reset_user_password(u.username)));
    // No way to delete oneself from here.
    if (u.username != app.user)
      std::move(row).child(text_link_for<AppMsg>(a, theme, "admin-del", u.username, "delete",
                                                 theme.color(UiTheme::Error), AppMsg::delete_user(u.username)));
    std::move(col).child(std::move(row));
  }
  if (app.admin_message) std::move(col).child(el::text<AppMsg>(a, one_line(*app.admin_message)).color(accent));
  return col;
}

}  // namespace

// Values start at 15: the label's fixed 14 plus the gap of 1. Callers pass views of temporary
// strings, so this relies on el::text taking its own copy.
Element<AppMsg> info_row(FrameArena& a, const UiTheme& theme, std::string_view label, std::string_view value) {
  return el::row<AppMsg>(a)
      .gap(1)
      .child(el::text<AppMsg>(a, label).color(theme.color(UiTheme::MutedText)).width(Length::fixed(14)))
      .child(el::text<AppMsg>(a, value));
}

Element<AppMsg> key_help_row(FrameArena& a, const UiTheme& theme, std::string_view key, std::string_view description) {
  return info_row(a, theme, key, description);
}

// Thumbnails and previews are counted together: 40 thumbs and 3 previews show as "43 bitmaps".
std::uint64_t cached_bitmaps(const app::App& app) { return app.tiles.thumbs.size() + app.tiles.previews.size(); }

Element<AppMsg> settings(FrameArena& a, const app::App& app, const UiTheme& theme) {
  const std::string mode =
      app.session ? fmt::format("server · {}", app.session->first) : std::string("local library (this device)");
  auto account = el::column<AppMsg>(a)
                     .gap(1)
                     .child(info_row(a, theme, "account", app.user))
                     .child(info_row(a, theme, "mode", mode))
                     .child(info_row(a, theme, "data dir", app.data_dir.string()));
  auto page = el::column<AppMsg>(a)
                  .gap(1)
                  .child(section<AppMsg>(a, theme, "account", std::move(account)))
                  .child(section<AppMsg>(a, theme, "connection", connection(a, app, theme)));
  if (app.users_loaded) std::move(page).child(section<AppMsg>(a, theme, "users", users(a, app, theme)));

  auto library = el::column<AppMsg>(a)
                     .gap(1)
                     .child(info_row(a, theme, "items", fmt::format("{}", app.timeline.size())))
                     .child(info_row(a, theme, "albums", fmt::format("{}", app.albums.size())))
                     .child(info_row(a, theme, "people", fmt::format("{}", app.people.size())))
                     .child(info_row(a, theme, "thumb cache", fmt::format("{} bitmaps", cached_bitmaps(app))));
  // Uploads matter only with a server, so a local library has no such row. A count of 0 reads "up
  // to date", 3 reads "3 pending".
  if (app.session)
    std::move(library).child(info_row(
        a, theme, "uploads",
        app.pending_uploads != 0 ? fmt::format("{} pending", app.pending_uploads) : std::string("up to date")));
  std::move(page).child(section<AppMsg>(a, theme, "library", std::move(library)));

  auto detection = el::column<AppMsg>(a).gap(1).child(info_row(
      a, theme, "status",
      app.detect_status ? one_line(*app.detect_status) : std::string("off (started by the desktop launcher)")));
  for (const auto& [label, value] : app.model_files)
    std::move(detection).child(info_row(a, theme, one_line(label), one_line(value)));
  std::move(page).child(section<AppMsg>(a, theme, "detection", std::move(detection)));

  auto keys = el::column<AppMsg>(a).gap(1);
  for (const auto& [k, d] : kKeys) std::move(keys).child(key_help_row(a, theme, k, d));
  std::move(page)
      .child(section<AppMsg>(a, theme, "keyboard", std::move(keys)))
      .child(section<AppMsg>(a, theme, "about", info_row(a, theme, "pixorafe", kVersion)));
  // root gives this element the body's remaining height, so a longer page scrolls inside it rather
  // than pushing the status line away.
  return el::scroll<AppMsg>(a, std::move(page)).key("settings");
}

}  // namespace pixorafe::views
