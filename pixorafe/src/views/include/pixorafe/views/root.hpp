#pragma once
// The screen root: every frame's whole tree built from the App — the top bar with the
// navigation tabs, the current screen, the status line and the global keys.

#include <cstdint>
#include <string>

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views {

using app::App;
using app::AppMsg;

// The UI runtime's view hook: the root with the same arguments.
ui::element::Element<AppMsg> view(App& app, ui::element::FrameArena& arena, float width, float height,
                                  ui::runtime::UiTheme& theme);

// The App is mutable: the timeline writes its column count and the screens borrow the tiles.
ui::element::Element<AppMsg> root(ui::element::FrameArena& arena, App& app, float width, float height,
                                  ui::runtime::UiTheme& theme);

// The left text of the status line: the item count, then the selected item's name, "fav" and
// its turn, joined with " · ".
std::string status_left(const App& app);
// The right text: the sync state, with the upload count while blobs wait.
std::string status_right(const App& app);

// Gives the font to every element of the subtree that has none: a Scroll passes it to its
// child, a container to each child; other kinds stop.
void set_font_deep(ui::element::ElementCore& e, std::uint16_t font);

// Below this width the top bar is compact: taller tabs of icons alone, no account name.
inline constexpr float kCompactWidth = 60.0f;

}  // namespace pixorafe::views
