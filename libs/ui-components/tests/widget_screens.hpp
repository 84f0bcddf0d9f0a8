/*
 * Each screen struct owns a widget's state and data, and its constructor installs lambdas in an
 * App that read and change them through a captured this. The runtime then owns the App, while the
 * screen keeps a plain pointer to it. A test sets the fields, calls settle to push frames through
 * the runtime, and passes what it renders from the resulting scene to expect_golden. State that a
 * test edits directly does not pass through App::update, so the test raises app->changes itself
 * before it settles again.
 */
#pragma once
// The table and the grid driven through the real UI runtime with scripted frames, for the
// golden tests: a small application per widget that applies the widget's messages.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/app.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui_components/table/table.hpp"
#include "ui_components/virtual_grid/virtual_grid.hpp"

namespace widget_screens {

struct Request {
  std::uint8_t kind = 0, flag = 0;
  float seconds = 0;
};

template <class Msg>
class App : public ui::App<Msg, Request> {
 public:
  // Both functions must be set before the runtime first calls view or update: an empty
  // std::function throws std::bad_function_call.
  std::function<ui::element::Element<Msg>(ui::element::FrameArena&, ui::runtime::UiTheme&)> view_fn;
  std::function<void(Msg&)> update_fn;
  std::uint64_t changes = 1;
  bool update(Msg& m) override {
    update_fn(m);
    ++changes;
    return false;
  }
  bool tick(float) override { return false; }
  std::uint64_t change_counter() const override { return changes; }
  std::vector<Request> take_requests() override { return {}; }
  bool caption_controls() const override { return false; }
  ui::element::Element<Msg> view(ui::element::FrameArena& a, float, float, ui::runtime::UiTheme& theme) override {
    return view_fn(a, theme);
  }
};

namespace table = ui_components::table;
namespace grid = ui_components::virtual_grid;

inline const table::TableColumn kColumns[] = {{"id", ui::element::Length::fixed(4)},
                                              {"Status", ui::element::Length::fixed(9)},
                                              {"Start date", ui::element::Length::fixed(12)},
                                              {"owner", ui::element::Length::fixed(7)},
                                              {"size", ui::element::Length::fixed(6)}};

// The rows depend on i alone, so the golden files stay reproducible. Row 7, for example, is "7",
// "closed" (21 % 5 = 1), "2024-08-22", "eli" (14 % 5 = 4), "259". Days stay within 1 to 28, which
// is valid in every month. The cells follow the order of kColumns.
inline std::vector<table::Row> table_rows(std::size_t n) {
  static const char* statuses[] = {"open", "closed", "pending", "Open", "reopened"};
  static const char* owners[] = {"ana", "bo", "chen", "dita", "eli"};
  std::vector<table::Row> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back({std::to_string(i), statuses[(i * 3) % 5], fmt::format("2024-{:02}-{:02}", i % 12 + 1, (i * 7) % 28 + 1),
                    owners[(i * 2) % 5], std::to_string((i * 37) % 1000)});
  return rows;
}

// The lambdas hold this, so a screen must stay where it was constructed. rt is declared last and
// therefore destroyed first, while the state and rows its view reads still exist.
struct TableScreen {
  table::TableState state;
  std::vector<table::Row> rows = table_rows(40);
  table::TableSpec spec{kColumns, "tbl", true, false};
  App<table::TableMsg>* app = nullptr;
  std::unique_ptr<ui::runtime::UiRuntime> rt;
  TableScreen() {
    auto a = std::make_unique<App<table::TableMsg>>();
    a->view_fn = [this](ui::element::FrameArena& arena, ui::runtime::UiTheme& theme) {
      return table::view(spec, arena, theme, state, rows);
    };
    a->update_fn = [this](table::TableMsg& m) { table::update(state, std::move(m)); };
    // Taken before the move below, which leaves a null. The pointer does not own the App and is
    // good only as long as rt keeps it.
    app = a.get();
    rt = ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<table::TableMsg, Request>>(std::move(a)));
  }
};

struct GridScreen {
  grid::VirtualGridState state;
  // The number is the index of the section's first item. With 22 items in 6 columns, Holidays
  // fills two rows (0 to 11) and Garden has one full row and a last row of 4.
  std::vector<grid::GridSection> sections{{"Holidays", 0}, {"Garden", 12}};
  grid::VirtualGrid desc{"pics", {}, 22, 60, 8, 4, 1, 1};  // 6 columns, rows 3.3 tall
  // Rows and headers keyed only by name, index and column count, as if the key left out what
  // they show: the subtree cache then replays them stale.
  bool plain_keys = false;
  // Relies on the shape that grid::view builds: the first child is the scroll element, and its
  // payload holds the content. std::get throws if that payload is of another kind.
  void strip_keys(ui::element::ElementCore& nav) {
    auto& scroll = nav.children_list()[0];
    auto& content = *std::get<ui::element::ScrollPayload>(scroll.payload).child;
    const auto m = grid::metrics(desc, state.scroll ? state.scroll->viewport_w : desc.width);
    for (auto& e : content.children_list()) {
      if (!e.cache_key) continue;
      // The index is found by rebuilding the key for each candidate, so rows and headers from
      // index 64 on would keep their full cache keys.
      for (std::uint64_t i = 0; i < 64; ++i) {
        if (e.key == ui::element::key_of(desc.name, "row", i)) e.cache_key = grid::cache_key(desc.name, i, m.columns);
        // The maximum stands where a row has its column count, which keeps header i and row i from
        // sharing a cache key.
        if (e.key == ui::element::key_of(desc.name, "section", i))
          e.cache_key = grid::cache_key(desc.name, i, std::numeric_limits<std::uint64_t>::max());
      }
    }
  }
  App<grid::VirtualGridMsg>* app = nullptr;
  std::unique_ptr<ui::runtime::UiRuntime> rt;
  GridScreen() {
    auto a = std::make_unique<App<grid::VirtualGridMsg>>();
    a->view_fn = [this](ui::element::FrameArena& arena, ui::runtime::UiTheme& theme) {
      // Assigned again for each view, so a title changed in sections between frames reaches the
      // grid.
      desc.sections = sections;
      auto e = grid::view(state, arena, theme, desc);
      if (plain_keys) strip_keys(e.core());
      return e;
    };
    a->update_fn = [this](grid::VirtualGridMsg& m) { grid::update(state, std::move(m)); };
    app = a.get();
    rt = ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<grid::VirtualGridMsg, Request>>(std::move(a)));
  }
};

// Runs frames until the screen stops rebuilding (scroll reports settle); the last scene.
inline gfx::scene::SharedScene settle(ui::runtime::UiRuntime& rt, float w, float h, bool windowed, float& t) {
  // Eight frames run on every call, so t grows by 8: a first call from 0 uses times 0 to 7 and the
  // next starts at 8. Pass the same t for one runtime to keep its clock moving forward. The result
  // is null if no frame returned a scene.
  gfx::scene::SharedScene last;
  for (int i = 0; i < 8; ++i) {
    gfx::input::FrameInput in;
    in.viewport = {w, h};
    in.time = t;
    in.windowed = windowed;
    if (windowed) in.cell_px = {8, 16};
    t += 1.0f;  // past every entry transition
    auto s = rt.frame(in);
    if (s) last = s;
  }
  return last;
}

// Compares with the committed golden file; PIXORA_UPDATE_GOLDENS=1 writes it instead.
inline void expect_golden(const std::string& name, const std::string& got) {
  const std::filesystem::path path = std::filesystem::path(WIDGET_GOLDEN_DIR) / name;
  // Only the presence of the variable counts, so even an empty value writes the file and skips the
  // comparison.
  if (std::getenv("PIXORA_UPDATE_GOLDENS")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  // A golden file that cannot be opened leaves want empty, so it is reported as a difference for
  // any non-empty result.
  want << in.rdbuf();
  if (want.str() != got) {
    const std::string out = ::testing::TempDir() + name;
    std::ofstream(out, std::ios::binary) << got;
    ADD_FAILURE() << name << " differs from " << path << " (got written to " << out << ")";
  }
}

}  // namespace widget_screens
