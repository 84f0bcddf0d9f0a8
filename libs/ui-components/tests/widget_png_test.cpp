// The table and the grid through the runtime in window metrics, drawn by the software renderer
// at 8 x 16 pixels a cell and compared with committed PNG files.

#include <gtest/gtest.h>

#include "gfx/image/bands.hpp"
#include "gfx/scene/offscreen.hpp"
#include "ui_components/suggest/suggest.hpp"
#include "widget_screens.hpp"

namespace {

using namespace widget_screens;

std::string png_of(const gfx::scene::Scene& scene, std::uint32_t columns, std::uint32_t rows) {
  const std::uint32_t w = columns * 8, h = rows * 16;
  const auto px = gfx::scene::render_to_pixels(scene, w, h, 1);
  const auto png = gfx::image::encode_png(px, w, h);
  return std::string(png.begin(), png.end());
}

TEST(WidgetPng, TableSortedWithASelection) {
  TableScreen s;
  s.state.sort_column = 4;
  s.state.sort_direction = 1;
  s.state.selected = 2;
  float t = 0;
  auto scene = settle(*s.rt, 60, 20, true, t);
  ASSERT_TRUE(scene);
  expect_golden("table_sorted_60x20.png", png_of(*scene, 60, 20));
}

TEST(WidgetPng, TableSuggestionsAfterSta) {
  TableScreen s;
  s.state.query = "sta";
  float t = 0;
  auto scene = settle(*s.rt, 60, 20, true, t);
  ASSERT_TRUE(scene);
  expect_golden("table_suggest_60x20.png", png_of(*scene, 60, 20));
}

TEST(WidgetPng, GridTwoSectionsSelectionShortLastRow) {
  GridScreen s;
  s.state.selected = 13;
  float t = 0;
  auto scene = settle(*s.rt, 60, 20, true, t);
  ASSERT_TRUE(scene);
  expect_golden("grid_60x20.png", png_of(*scene, 60, 20));
}

// A suggestion field over the paragraph that follows it, light and dark.
TEST(WidgetPng, SuggestionListOverAParagraph) {
  namespace sg = ui_components::suggest;
  for (const bool dark : {false, true}) {
    sg::SuggestState state{1, true, false};
    const sg::Suggestion list[] = {{"apple"}, {"apricot"}, {"april showers"}, {"apse"}};
    auto a = std::make_unique<App<sg::SuggestMsg>>();
    a->update_fn = [](sg::SuggestMsg&) {};
    a->view_fn = [&](ui::element::FrameArena& arena, ui::runtime::UiTheme& theme) {
      using ui::runtime::UiTheme;
      if (!dark) {
        // A light theme: light panels, dark text.
        theme.colors[UiTheme::Background] = {0.97f, 0.97f, 0.96f, 1};
        theme.colors[UiTheme::Text] = {0.1f, 0.1f, 0.12f, 1};
        theme.colors[UiTheme::MutedText] = {0.45f, 0.46f, 0.5f, 1};
        theme.colors[UiTheme::Panel] = {0.86f, 0.89f, 0.96f, 1};
        theme.colors[UiTheme::RaisedPanel] = {1, 1, 1, 1};
        theme.colors[UiTheme::Accent] = {0.1f, 0.35f, 0.8f, 1};
        theme.colors[UiTheme::ButtonFace] = {0.9f, 0.9f, 0.92f, 1};
        theme.colors[UiTheme::DisabledFace] = {0.9f, 0.91f, 0.93f, 1};
        theme.colors[UiTheme::FloatingBorder] = {0.75f, 0.77f, 0.82f, 1};
        theme.colors[UiTheme::Shadow] = {0, 0, 0, 0.15f};
      }
      sg::SuggestSpec spec{"fruit", "ap", "a fruit", 4, &theme, list};
      namespace el = ui::element;
      // The page places the list itself, as a floating child of its top Stack, so that it lies
      // over everything the page draws; the field sits 1 row and 2 columns in.
      auto page = el::column<sg::SuggestMsg>(arena)
                      .padding({1, 2, 1, 2})
                      .gap(1)
                      .child(sg::input_field(state, arena, spec).width(el::Length::fill(1)))
                      .child(el::text<sg::SuggestMsg>(arena,
                                                      "The paragraph after the field runs under the list of "
                                                      "suggestions, which floats above it.")
                                 .wrap(true));
      return el::stack<sg::SuggestMsg>(arena).child(std::move(page)).child(*sg::suggestion_list(state, arena, spec, 2, 3));
    };
    auto rt = ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<sg::SuggestMsg, Request>>(std::move(a)));
    float t = 0;
    auto scene = settle(*rt, 40, 12, true, t);
    ASSERT_TRUE(scene);
    expect_golden(dark ? "suggest_dark_40x12.png" : "suggest_light_40x12.png", png_of(*scene, 40, 12));
  }
}

}  // namespace
