#pragma once
// The dialogs the screen root layers above its main column: the album picker, and the sign-in
// dialog or, once a sign-in waits for the user's decision, the library-adoption dialog. The
// sign-in panel is the sign-in card: frame, title lines, fields, one status line and the button.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views {

// The card's status line.
struct SignInStatus {
  enum class Kind : std::uint8_t { None, Info, Error };
  Kind kind = Kind::None;
  std::string text;

  static SignInStatus none() { return {}; }
  static SignInStatus info(std::string t) { return {Kind::Info, std::move(t)}; }
  static SignInStatus error(std::string t) { return {Kind::Error, std::move(t)}; }
  friend bool operator==(const SignInStatus&, const SignInStatus&) = default;
};

// Up to four fields; the first absent one ends the list.
using CardFields = std::array<std::optional<ui::element::Element<app::AppMsg>>, 4>;

// While busy the button is disabled: greyed, unkeyed, and the message is dropped.
ui::element::Element<app::AppMsg> sign_in_card(ui::element::FrameArena& arena, const ui::runtime::UiTheme& theme,
                                               std::string_view title, std::string_view subtitle, CardFields fields,
                                               const SignInStatus& status, std::string_view button_label,
                                               app::AppMsg button_message, bool busy);

namespace dialogs {

inline constexpr std::string_view kServerPlaceholder = "https://photos.example.org";

// A running sign-in shows its notice or "signing in…" (hiding an earlier error); else the error.
SignInStatus sign_in_status(const app::SignInForm& form);

// `height`: the viewport's, in cells; a list taller than it leaves room for scrolls.
ui::element::Element<app::AppMsg> album_picker(const app::App& app, ui::element::FrameArena& arena,
                                               const ui::runtime::UiTheme& theme, float width, float height);
// The form's pending adoption must be present.
ui::element::Element<app::AppMsg> adoption(const app::App& app, const app::SignInForm& form,
                                           ui::element::FrameArena& arena, const ui::runtime::UiTheme& theme,
                                           float width);
ui::element::Element<app::AppMsg> sign_in(const app::SignInForm& form, ui::element::FrameArena& arena,
                                          const ui::runtime::UiTheme& theme);

// The dialogs that exist, bottom first: the picker, then the sign-in or adoption dialog.
std::vector<ui::element::Element<app::AppMsg>> layered(const app::App& app, ui::element::FrameArena& arena,
                                                       const ui::runtime::UiTheme& theme, float width, float height);

}  // namespace dialogs

}  // namespace pixorafe::views
