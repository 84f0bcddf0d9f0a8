#include "pixorafe/views/import.hpp"

#include <fmt/format.h>

#include "gfx/input/input.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views::import {

using app::AppMsg;

Element<AppMsg> panel(const app::App& app, FrameArena& a, const UiTheme& theme) {
  const auto muted = theme.color(UiTheme::MutedText);
  auto out = el::column<AppMsg>(a).gap(1).child(el::text<AppMsg>(a, "import"));
  auto button = [&](std::string_view key, std::string_view label, AppMsg m) {
    return el::button<AppMsg>(a, label, std::move(m)).key(key).height(Length::fixed(3));
  };
  // In a narrow window the buttons flow onto a further line rather than squeezing the path
  // input away: it keeps at least its natural width and takes whatever its line leaves.
  std::move(out).child(
      el::wrap<AppMsg>(a)
          .gap(1)
          .child(el::text_input(a, app.import_path, [](std::string t) { return AppMsg::import_path_changed(std::move(t)); })
                     .key("import-path")
                     .width(Length::fill(1))
                     .height(Length::fixed(3))
                     .on_named_key(static_cast<std::uint8_t>(gfx::input::KeyCode::Enter), 0, AppMsg::start_import()))
          .child(button("pick-folder", "folder…", AppMsg::pick_import_folder()))
          .child(button("pick-zip", "zip…", AppMsg::pick_import_archive()))
          .child(button("start-import", "start import", AppMsg::start_import())));
  std::move(out).child(
      el::text<AppMsg>(a, "folder or Google Takeout .zip; also: pixorafe import <path>").color(muted));
  if (app.importing || app.import_found > 0)
    std::move(out).child(
        // The counts flow onto further lines rather than being cut in a narrow window.
        el::wrap<AppMsg>(a)
            .gap(2)
            .child(el::text<AppMsg>(a, app.importing ? "importing…" : "import finished").bold(true))
            .child(el::text<AppMsg>(a, fmt::format("found {}", app.import_found)).color(muted))
            .child(el::text<AppMsg>(a, fmt::format("imported {}", app.import_imported)))
            .child(el::text<AppMsg>(a, fmt::format("skipped {}", app.import_skipped)).color(muted))
            .child(el::text<AppMsg>(a, fmt::format("failed {}", app.import_failed)).color(muted)));
  if (app.import_last_error)
    std::move(out).child(
        el::text<AppMsg>(a, fmt::format("last error: {}", one_line(*app.import_last_error))).color(muted));
  return out;
}

}  // namespace pixorafe::views::import
