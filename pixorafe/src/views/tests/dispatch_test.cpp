// Keys and clicks through the UI runtime's input dispatch against the lowered regions of real
// frames of the App.

#include <gtest/gtest.h>

#include <set>

#include "app_fixture.hpp"
#include "gfx/font/font.hpp"
#include "gfx/tui/input.hpp"
#include "gfx/tui/tui.hpp"
#include "ui/layout/text.hpp"

namespace {

namespace el = ui::element;
namespace ev = gfx::input::ev;
using gfx::input::InputEvent;
using gfx::input::KeyCode;
using views_testing::AppFixture;
using views_testing::Running;

InputEvent ch(char32_t c) { return ev::Char{{}, c}; }
InputEvent key(KeyCode k) { return ev::Key{k, 0, {}}; }

// The centre of the region with the id, from the last frame.
std::optional<gfx::scene::Vec2> centre_of(const Running& r, std::string_view id) {
  for (const auto& reg : r.rt->regions)
    if (reg.id == pixorafe::views::element_id(id))
      return gfx::scene::Vec2{reg.rect.x + reg.rect.w / 2, reg.rect.y + reg.rect.h / 2};
  return std::nullopt;
}

TEST(Dispatch, QuitsOnEveryPanel) {
  for (std::uint8_t panel = 0; panel < 4; ++panel)
    for (bool viewer : {false, true}) {
      AppFixture f;
      f.items(3).panel(panel).viewer(viewer);
      Running r(std::move(f));
      ASSERT_TRUE(r.frame(100, 30));
      EXPECT_FALSE(r.frame(100, 30, {ch(U'q')})) << "panel " << int(panel) << " viewer " << viewer;
    }
}

TEST(Dispatch, QTypedIntoTheFocusedSearchOnlyEditsIt) {
  AppFixture f;
  f.items(3);
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  auto at = centre_of(r, "timeline-search");
  ASSERT_TRUE(at);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*at}, ev::MouseUp{*at}}));
  ASSERT_EQ(r.rt->focused, pixorafe::views::element_id("timeline-search"));
  ASSERT_TRUE(r.frame(100, 30, {ch(U'q')})) << "the focused input takes q before the global keys";
  EXPECT_EQ(r.app->search, "q");
}

TEST(Dispatch, ArrowsEnterAndEscape) {
  AppFixture f;
  f.items(10).select(3).panel(1);
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  // Enter on the albums panel still opens the viewer.
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Enter)}));
  EXPECT_TRUE(r.app->viewer_open);
  // With the viewer open: Right and Left step, Up and Down do nothing.
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Right)}));
  EXPECT_EQ(r.app->selected, 4u);
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Down), key(KeyCode::Up)}));
  EXPECT_EQ(r.app->selected, 4u);
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Escape)}));
  EXPECT_FALSE(r.app->viewer_open);
  // Closed: Down steps by the column count the last frame wrote (the frame may write a new one).
  const auto step = r.app->grid_columns;
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Down)}));
  EXPECT_EQ(r.app->selected, 4u + step);
  // The albums panel's title field, when it holds focus, takes Left as a caret move; unfocused,
  // Left steps the selection back by one.
  r.rt->focused.reset();
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Left)}));
  EXPECT_EQ(r.app->selected, 3u + step);
}

TEST(Dispatch, ClicksOnTabsAndTiles) {
  AppFixture f;
  f.items(10);
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  // A tile: select it and open the viewer.
  std::optional<gfx::scene::Vec2> tile;
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::OpenItem &&
        reg.click->get<views_testing::AppMsg>().index() == 2)
      tile = gfx::scene::Vec2{reg.rect.x + 1, reg.rect.y + 1};
  ASSERT_TRUE(tile);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*tile}, ev::MouseUp{*tile}}));
  EXPECT_EQ(r.app->selected, 2u);
  EXPECT_TRUE(r.app->viewer_open);
  // The import tab.
  std::optional<gfx::scene::Vec2> tab;
  for (const auto& reg : r.rt->regions)
    if (reg.id == el::key_of("nav-tabs", "tab", "import"))
      tab = gfx::scene::Vec2{reg.rect.x + reg.rect.w / 2, reg.rect.y + reg.rect.h / 2};
  ASSERT_TRUE(tab);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*tab}, ev::MouseUp{*tab}}));
  EXPECT_EQ(r.app->panel, 2u);
  EXPECT_FALSE(r.app->viewer_open);
}

}  // namespace

namespace {

bool one_of(std::uint64_t id, std::initializer_list<std::uint64_t> keys) {
  for (auto k : keys)
    if (k == id) return true;
  return false;
}

TEST(DialogDispatch, EscapeClosesOnlyTheTopDialog) {
  AppFixture f;
  f.items(3).select(0).viewer().picker().login();
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Escape)}));
  EXPECT_FALSE(r.app->login) << "22 closed the sign-in dialog";
  EXPECT_TRUE(r.app->album_picker) << "and nothing else";
  EXPECT_TRUE(r.app->viewer_open);
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Escape)}));
  EXPECT_FALSE(r.app->album_picker) << "then 18(false) closed the picker";
  EXPECT_TRUE(r.app->viewer_open);
}

TEST(DialogDispatch, TheScreenBelowIsInert) {
  AppFixture f;
  f.items(3).select(1).viewer().picker();
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  // The viewer's "add to album" button lies under the scrim, beside the panel.
  ASSERT_TRUE(r.frame(100, 30, {ch(U'q'), key(KeyCode::Left), key(KeyCode::Right), key(KeyCode::Up),
                                key(KeyCode::Down), ch(U'f'), ch(U'x')}))
      << "q does not quit under a dialog";
  EXPECT_EQ(r.app->selected, 1u);
  EXPECT_FALSE(r.app->timeline[1].favorite);
  EXPECT_EQ(r.app->timeline.size(), 3u);
  // A click on the scrim (a corner) and on the place of content below sends nothing.
  for (gfx::scene::Vec2 p : {gfx::scene::Vec2{1, 28}, gfx::scene::Vec2{98, 25}}) {
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{p}, ev::MouseUp{p}}));
    EXPECT_TRUE(r.app->album_picker);
    EXPECT_TRUE(r.app->viewer_open);
    EXPECT_EQ(r.app->selected, 1u);
  }
  // The pill tabs carry the layer flag and answer by design.
  std::optional<gfx::scene::Vec2> tab;
  for (const auto& reg : r.rt->regions)
    if (reg.id == el::key_of("nav-tabs", "tab", "import"))
      tab = gfx::scene::Vec2{reg.rect.x + reg.rect.w / 2, reg.rect.y + reg.rect.h / 2};
  ASSERT_TRUE(tab);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*tab}, ev::MouseUp{*tab}}));
  EXPECT_EQ(r.app->panel, 2u);
}

// The dismiss message reaches the App from the close link; the scrim around the panel, the
// dialog's own layer, holds it in its dismiss slot and sends nothing.
TEST(DialogDispatch, TheCloseLinkDismissesAndTheScrimDoesNot) {
  AppFixture f;
  f.items(3).select(1).viewer().picker();
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  std::optional<gfx::scene::Vec2> link;
  for (const auto& reg : r.rt->regions) {
    if (reg.id == el::key_of("album-picker", "close"))
      link = gfx::scene::Vec2{reg.rect.x + reg.rect.w / 2, reg.rect.y + reg.rect.h / 2};
    if (reg.id == el::key_of("album-picker", "scrim")) {
      EXPECT_TRUE(reg.more().outside_click) << "the slot is lowered";
    }
  }
  ASSERT_TRUE(link);
  // Just left of the panel and just below it: both on the scrim.
  for (gfx::scene::Vec2 p : {gfx::scene::Vec2{2, link->y}, gfx::scene::Vec2{50, 29}}) {
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{p}, ev::MouseUp{p}}));
    EXPECT_TRUE(r.app->album_picker) << p.x << "," << p.y;
  }
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*link}, ev::MouseUp{*link}}));
  EXPECT_FALSE(r.app->album_picker);
  EXPECT_TRUE(r.app->viewer_open);
}

TEST(DialogDispatch, TilesUnderThePickerDoNotOpen) {
  AppFixture f;
  f.items(10).picker();
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  std::size_t tiles = 0;
  for (const auto& reg : r.rt->regions) {
    if (!reg.click || reg.click->get<views_testing::AppMsg>().tag != views_testing::AppMsg::OpenItem) continue;
    ++tiles;
    const gfx::scene::Vec2 p{reg.rect.x + 1, reg.rect.y + 1};
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{p}, ev::MouseUp{p}}));
    EXPECT_FALSE(r.app->viewer_open);
    EXPECT_EQ(r.app->selected, 0u);
    break;
  }
  EXPECT_EQ(tiles, 1u);
}

TEST(DialogDispatch, TabCyclesOnlyThroughTheDialog) {
  AppFixture f;
  f.items(3).panel(3).login();
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  const auto dialog = {pixorafe::views::element_id("login-server"), pixorafe::views::element_id("login-user"),
                       pixorafe::views::element_id("login-password"), pixorafe::views::element_id("login-passkey"),
                       pixorafe::views::element_id("login-submit")};
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Tab)}));
    ASSERT_TRUE(r.rt->focused);
    EXPECT_TRUE(one_of(*r.rt->focused, dialog)) << "tab " << i;
    seen.insert(*r.rt->focused);
  }
  EXPECT_GE(seen.size(), 3u);
}

TEST(DialogDispatch, ViewerTabEnterOpensThePickerAndEscapeClosesOnlyIt) {
  AppFixture f;
  f.items(3).select(0).viewer();
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  bool opened = false;
  for (int i = 0; i < 8 && !opened; ++i) {
    ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Tab)}));
    if (r.rt->focused == pixorafe::views::element_id("add-to-album")) {
      ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Enter)}));
      opened = r.app->album_picker;
    }
  }
  ASSERT_TRUE(opened);
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Escape)}));
  EXPECT_FALSE(r.app->album_picker);
  EXPECT_TRUE(r.app->viewer_open);
  auto scene = r.frame(100, 30);
  ASSERT_TRUE(scene);
  EXPECT_NE(views_testing::grid_text(gfx::cells::render_cells(*scene, 100, 30)).find("1 / 3"), std::string::npos);
}

TEST(DialogDispatch, EnterSignsInOnlyFromThePassword) {
  AppFixture f;
  f.panel(3).login("https://s.example", "alice");
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  auto click = [&](std::string_view id) {
    auto at = centre_of(r, id);
    ASSERT_TRUE(at) << id;
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*at}, ev::MouseUp{*at}}));
  };
  click("login-user");
  ASSERT_EQ(r.rt->focused, pixorafe::views::element_id("login-user"));
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Enter)}));
  EXPECT_FALSE(r.app->login->sign_in_error) << "Enter in the user name does nothing";
  click("login-password");
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Enter)}));
  EXPECT_EQ(r.app->login->sign_in_error, "server, username, and password required");
  auto scene = r.frame(100, 30);
  ASSERT_TRUE(scene);
  EXPECT_NE(views_testing::grid_text(gfx::cells::render_cells(*scene, 100, 30))
                .find("server, username, and password required"),
            std::string::npos);
}

// On a screen shorter than the sign-in card, the wheel brings its passkey link and its button on
// the screen, and the button then answers a click.
TEST(DialogDispatch, TheSignInCardsLowerPartCanBeReachedOnAShortScreen) {
  struct Case {
    float w, h;
  };
  for (const Case c : {Case{80, 24}, Case{100, 30}, Case{60, 16}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    AppFixture f;
    f.panel(3).login("", "alice");
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(c.w, c.h));
    // The centre of the element with the id when it is drawn whole on the screen.
    const auto whole = [&](std::string_view id) -> std::optional<gfx::scene::Vec2> {
      for (const auto& reg : r.rt->regions)
        if (reg.id == pixorafe::views::element_id(id) && reg.rect.h > 0.99f && reg.rect.y >= 0 &&
            reg.rect.y + reg.rect.h <= c.h)
          return gfx::scene::Vec2{reg.rect.x + reg.rect.w / 2, reg.rect.y + reg.rect.h / 2};
      return std::nullopt;
    };
    bool saw_passkey = false;
    std::optional<gfx::scene::Vec2> button;
    for (int turn = 0; turn < 40 && !(button = whole("login-submit")); ++turn) {
      saw_passkey = saw_passkey || whole("login-passkey");
      ASSERT_TRUE(r.frame(c.w, c.h, {ev::Scroll{gfx::input::kScrollLines, {c.w / 2, c.h / 2}, {0, 1}}}));
    }
    saw_passkey = saw_passkey || whole("login-passkey");
    EXPECT_TRUE(saw_passkey) << "the passkey link never came on the screen";
    ASSERT_TRUE(button) << "the sign-in button never came on the screen";
    ASSERT_TRUE(r.frame(c.w, c.h, {ev::MouseDown{*button}, ev::MouseUp{*button}}));
    EXPECT_EQ(r.app->login->sign_in_error, "server, username, and password required");
  }
}

TEST(DialogDispatch, BusyButtonIgnoresClicks) {
  // Where the button lies when idle: busy changes only its colours, key and message.
  std::optional<gfx::scene::Vec2> at;
  {
    AppFixture f;
    f.panel(3).login("", "alice");
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(100, 30));
    at = centre_of(r, "login-submit");
    ASSERT_TRUE(at);
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*at}, ev::MouseUp{*at}}));
    ASSERT_TRUE(r.app->login->sign_in_error) << "idle, the click signs in (refused: no server)";
  }
  AppFixture f;
  f.panel(3).login("", "alice").form([](auto& s) { s.sign_in_busy = true; });
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  EXPECT_FALSE(centre_of(r, "login-submit"));
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*at}, ev::MouseUp{*at}}));
  EXPECT_FALSE(r.app->login->sign_in_error) << "busy, the click sends nothing";
}

TEST(DialogDispatch, AdoptionButtonsAndEscape) {
  AppFixture f;
  f.items(3).panel(3).login().pending("https://s.example", "alice");
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Escape)}));
  // 29: the App takes the pending session, keeps the library local and shows sign-in again.
  ASSERT_TRUE(r.app->login);
  EXPECT_FALSE(r.app->login->pending_adoption);
  EXPECT_FALSE(r.app->session);
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

std::optional<gfx::scene::Vec2> centre_of_key(const Running& r, std::uint64_t k) {
  for (const auto& reg : r.rt->regions)
    if (reg.id == k) return gfx::scene::Vec2{reg.rect.x + reg.rect.w / 2, reg.rect.y + reg.rect.h / 2};
  return std::nullopt;
}

// The settings of a signed-in library that cannot open: a disconnect that did happen changes
// nothing on disk.
Running signed_in_settings() {
  AppFixture f;
  f.items(3).panel(3).remote("https://photos.example.net").set([](auto& a) {
    a.data_dir = "/nonexistent/pixora-keys-test";
  });
  return Running(std::move(f));
}

// The disconnect question belongs to the moment it was asked: a user who left the settings
// without answering and comes back later must not find it armed, its "yes" holding the focus,
// where the next Enter or space would end the session unasked.
TEST(ConfirmDispatch, TheDisconnectQuestionDoesNotOutliveTheSettings) {
  struct Case {
    const char* name;
    std::vector<gfx::input::InputEvent> (*leave)(const Running&);
  } cases[] = {
      {"a tab click",
       [](const Running& r) {
         auto at = centre_of_key(r, el::key_of("nav-tabs", "tab", "timeline"));
         EXPECT_TRUE(at);
         return std::vector<gfx::input::InputEvent>{ev::MouseDown{*at}, ev::MouseUp{*at}};
       }},
      {"escape", [](const Running&) { return std::vector<gfx::input::InputEvent>{key(KeyCode::Escape)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(signed_in_settings());
    ASSERT_TRUE(r.frame(100, 30));
    auto ask = centre_of(r, "disconnect");
    ASSERT_TRUE(ask);
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*ask}, ev::MouseUp{*ask}}));
    ASSERT_TRUE(r.app->confirm_disconnect);
    ASSERT_TRUE(r.frame(100, 30));
    ASSERT_EQ(r.rt->focused, pixorafe::views::element_id("confirm-yes")) << "asked: yes takes the focus";

    ASSERT_TRUE(r.frame(100, 30, c.leave(r)));
    ASSERT_EQ(r.app->panel, 0u);
    ASSERT_TRUE(r.frame(100, 30));
    auto account = centre_of(r, "nav-account");
    ASSERT_TRUE(account);
    ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*account}, ev::MouseUp{*account}}));
    ASSERT_EQ(r.app->panel, 3u);
    ASSERT_TRUE(r.frame(100, 30));
    EXPECT_FALSE(centre_of(r, "confirm-yes")) << "the question is not shown again unasked";
    ASSERT_TRUE(r.frame(100, 30, {key(KeyCode::Enter), ch(U' ')}));
    EXPECT_TRUE(r.app->session) << "still signed in";
  }
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

// The tag ids of the item's links the replica holds as removed.
std::vector<std::string> removed_tags(pixorafe::app::App& app) {
  std::vector<std::string> out;
  auto st = app.replica.cached("SELECT tag_id FROM item_tags WHERE removed_at IS NOT NULL ORDER BY tag_id");
  if (!st) return {"query failed"};
  while (true) {
    auto row = (*st)->step();
    if (!row || !*row) break;
    out.push_back((*st)->get_text("tag_id"));
  }
  return out;
}

// A press on a tag's "×" that a pass moves before the button comes up (another device added a
// tag before it) removes nothing: the release must not remove the tag that now lies there.
TEST(ViewerDispatch, ATagChipThatMovedUnderThePressIsNotRemovedInItsPlace) {
  AppFixture f;
  f.items(3).select(0).viewer().tags(0, {"beach", "family"});
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  std::optional<gfx::scene::Vec2> beach;
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::RemoveTag &&
        reg.click->get<views_testing::AppMsg>().text() == "tag-beach")
      beach = gfx::scene::Vec2{reg.rect.x + 0.5f, reg.rect.y + 0.5f};
  ASSERT_TRUE(beach);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*beach}}));
  // The pass: "sun" now comes first and takes the place "beach ×" had.
  auto& list = r.app->item_tags[r.app->timeline[0].id];
  list.insert(list.begin(), {"tag-sun", "sun"});
  ++r.app->changes;
  ASSERT_TRUE(r.frame(100, 30));
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseUp{*beach}}));
  EXPECT_EQ(removed_tags(*r.app), std::vector<std::string>{});
}

// A picture with fifty tags: each chip can be brought whole on the screen (the wheel over the
// chips) clear of the tag field and of "add to album", and a click there removes that tag; the
// tag field stays whole beside them.
TEST(ViewerDispatch, EveryTagOfAPictureWithManyTagsCanBeReachedAndRemoved) {
  struct Case {
    float w, h;
  };
  for (const Case c : {Case{100, 30}, Case{80, 24}, Case{60, 16}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) names.push_back(fmt::format("label-{:02}", i + 1));
    AppFixture f;
    f.items(3).select(0).viewer().tags(0, names);
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(c.w, c.h));
    const auto on_screen = [&](const ui::layout::Rect& q) {
      return q.h > 0.99f && q.x >= 0 && q.y >= 0 && q.x + q.w <= c.w && q.y + q.h <= c.h;
    };
    const auto overlaps = [](const ui::layout::Rect& p, const ui::layout::Rect& q) {
      return p.x < q.x + q.w && q.x < p.x + p.w && p.y < q.y + q.h && q.y < p.y + p.h;
    };
    const auto region = [&](std::string_view id) -> std::optional<ui::layout::Rect> {
      for (const auto& reg : r.rt->regions)
        if (reg.id == pixorafe::views::element_id(id)) return reg.rect;
      return std::nullopt;
    };
    // The chip of tag n when it is drawn whole ("label-nn ×", 10 cells) on the screen.
    const auto chip = [&](int n) -> std::optional<ui::layout::Rect> {
      for (const auto& reg : r.rt->regions)
        if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::RemoveTag &&
            reg.click->get<views_testing::AppMsg>().text() == fmt::format("tag-label-{:02}", n) &&
            reg.rect.w > 9.99f && on_screen(reg.rect))
          return reg.rect;
      return std::nullopt;
    };
    for (int n = 1; n <= 50; ++n) {
      SCOPED_TRACE(n);
      std::optional<ui::layout::Rect> at;
      for (int turn = 0; turn < 60 && !(at = chip(n)); ++turn) {
        std::optional<ui::layout::Rect> over;
        for (int i = 1; i <= 50 && !over; ++i) over = chip(i);
        ASSERT_TRUE(over) << "no tag chip drawn whole on the screen";
        ASSERT_TRUE(r.frame(c.w, c.h, {ev::Scroll{gfx::input::kScrollLines, {over->x + 1, over->y + 0.5f}, {0, 2}}}));
      }
      ASSERT_TRUE(at) << "the chip never came whole on the screen";
      const auto input = region("tag-input");
      const auto add = region("add-to-album");
      ASSERT_TRUE(input && add);
      EXPECT_TRUE(on_screen(*input) && input->w > 19.99f) << "the tag field is cut";
      EXPECT_FALSE(overlaps(*at, *input));
      EXPECT_FALSE(overlaps(*at, *add));
      if (n == 50) {
        const gfx::scene::Vec2 p{at->x + 1, at->y + 0.5f};
        ASSERT_TRUE(r.frame(c.w, c.h, {ev::MouseDown{p}, ev::MouseUp{p}}));
        EXPECT_EQ(removed_tags(*r.app), std::vector<std::string>{"tag-label-50"});
      }
    }
  }
}

// A face of the window's kind whose "W" is wider than a cell.
float wide_w_advance(char32_t c, ui::layout::text::FontId) {
  return c == U'W' ? 1.5f : static_cast<float>(gfx::font::cell_width(c));
}
float wide_w_width(std::string_view s, ui::layout::text::FontId f) {
  float w = 0;
  for (const char32_t c : ui::layout::text::code_points(s)) w += wide_w_advance(c, f);
  return w;
}

// A tag whose name is drawn wider than it has characters (wide characters, emoji, letters wider
// than a cell in the window's font) is drawn whole in the chips' box, not cut at its edge.
TEST(ViewerDispatch, AChipOfWideCharactersIsDrawnWhole) {
  namespace tx = ui::layout::text;
  const struct {
    const char* name;
    bool window_font;
  } cases[] = {{"日本語のタグ", false}, {"🎉🎉🎉🎉", false}, {"WWWWWWWWWWWW", true}, {"日本語のタグ", true}};
  struct Metrics {
    Metrics() {
      tx::set_metrics({&wide_w_width, &wide_w_advance});
      tx::clear_thread_caches();
    }
    ~Metrics() {
      tx::set_metrics(tx::default_metrics());
      tx::clear_thread_caches();
    }
  } metrics;
  for (const auto& c : cases)
    for (const float w : {100.0f, 60.0f}) {
      SCOPED_TRACE(fmt::format("{}{} at {} wide", c.name, c.window_font ? " (window font)" : "", w));
      AppFixture f;
      f.items(3).select(0).viewer().tags(0, {c.name});
      if (c.window_font) f.set([](pixorafe::app::App& a) { a.ui_font = 5; });
      Running r(std::move(f));
      ASSERT_TRUE(r.frame(w, 30));
      const float drawn = tx::text_width(fmt::format("{} ×", c.name), r.app->ui_font.value_or(0));
      std::optional<ui::layout::Rect> chip;
      for (const auto& reg : r.rt->regions)
        if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::RemoveTag) chip = reg.rect;
      ASSERT_TRUE(chip);
      EXPECT_GE(chip->w, drawn - 0.01f) << "the chip is cut";
      EXPECT_LE(chip->h, 1.0f) << "the chip is broken over two lines";
    }
}

// Unmoved, the press and release on a tag's "×" remove that tag.
TEST(ViewerDispatch, ATagChipClickedRemovesItsTag) {
  AppFixture f;
  f.items(3).select(0).viewer().tags(0, {"beach", "family"});
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  std::optional<gfx::scene::Vec2> family;
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::RemoveTag &&
        reg.click->get<views_testing::AppMsg>().text() == "tag-family")
      family = gfx::scene::Vec2{reg.rect.x + 0.5f, reg.rect.y + 0.5f};
  ASSERT_TRUE(family);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*family}}));
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseUp{*family}}));
  EXPECT_EQ(removed_tags(*r.app), std::vector<std::string>{"tag-family"});
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

std::vector<std::string> filed_in(pixorafe::app::App& app) {
  std::vector<std::string> out;
  auto st = app.replica.cached("SELECT album_id FROM album_items ORDER BY album_id");
  if (!st) return {"query failed"};
  while (true) {
    auto row = (*st)->step();
    if (!row || !*row) break;
    out.push_back((*st)->get_text("album_id"));
  }
  return out;
}

std::optional<gfx::scene::Vec2> album_row(const Running& r, std::string_view album_id) {
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::AddToAlbum &&
        reg.click->get<views_testing::AppMsg>().text() == album_id)
      return gfx::scene::Vec2{reg.rect.x + 1, reg.rect.y + 0.5f};
  return std::nullopt;
}

// A press on an album of the picker that a pass moves before the release (renamed on another
// device, it sorts elsewhere) files the item nowhere, not in the album that came to lie there.
TEST(PickerDispatch, AnAlbumRowThatMovedUnderThePressDoesNotFileInItsPlace) {
  AppFixture f;
  f.items(3).select(0).viewer().picker().albums({{"Holidays", 2}, {"Trip", 0}});
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  auto first = album_row(r, "album-1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*first}}));
  // Renamed on another device, the albums sort the other way round.
  std::swap(r.app->albums[0], r.app->albums[1]);
  r.app->albums[1].title = "Zanzibar";
  ++r.app->changes;
  ASSERT_TRUE(r.frame(100, 30));
  std::string under;
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::AddToAlbum &&
        first->x >= reg.rect.x && first->x < reg.rect.x + reg.rect.w && first->y >= reg.rect.y &&
        first->y < reg.rect.y + reg.rect.h)
      under = reg.click->get<views_testing::AppMsg>().text();
  ASSERT_FALSE(under.empty());
  ASSERT_NE(under, "album-1") << "another album lies where the pressed one was";
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseUp{*first}}));
  EXPECT_EQ(filed_in(*r.app), std::vector<std::string>{});
  EXPECT_TRUE(r.app->album_picker);
  // Pressed and released where it lies now, the album takes the item.
  auto moved = album_row(r, "album-1");
  ASSERT_TRUE(moved);
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseDown{*moved}}));
  ASSERT_TRUE(r.frame(100, 30, {ev::MouseUp{*moved}}));
  EXPECT_EQ(filed_in(*r.app), std::vector<std::string>{"album-1"});
}

// More albums than the screen has rows for: each of them can still be reached with the wheel
// and chosen, and no row answers a click outside the screen.
TEST(PickerDispatch, EveryAlbumOfALongListCanBeChosen) {
  struct Case {
    float w, h;
  };
  for (const Case c : {Case{100, 30}, Case{80, 24}, Case{60, 12}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    std::vector<std::pair<std::string, std::int64_t>> albums;
    for (int i = 0; i < 19; ++i) albums.emplace_back(fmt::format("Album {:02}", i + 1), i);
    AppFixture f;
    f.items(3).select(0).viewer().picker().albums(albums);
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(c.w, c.h));
    // The middle of a whole row drawn on the screen (a row scrolled out of its box has none).
    const auto shown = [&](std::string_view album) -> std::optional<gfx::scene::Vec2> {
      for (const auto& reg : r.rt->regions)
        if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::AddToAlbum &&
            reg.click->get<views_testing::AppMsg>().text() == album && reg.rect.h > 0.99f && reg.rect.y >= 0 &&
            reg.rect.y + reg.rect.h <= c.h)
          return gfx::scene::Vec2{reg.rect.x + 1, reg.rect.y + 0.5f};
      return std::nullopt;
    };
    std::optional<gfx::scene::Vec2> last;
    for (int turn = 0; turn < 40 && !(last = shown("album-19")); ++turn) {
      std::optional<gfx::scene::Vec2> over;
      for (int i = 1; i <= 19 && !over; ++i) over = shown(fmt::format("album-{}", i));
      ASSERT_TRUE(over) << "no album row on the screen";
      ASSERT_TRUE(r.frame(c.w, c.h, {ev::Scroll{gfx::input::kScrollLines, *over, {0, 2}}}));
    }
    ASSERT_TRUE(last) << "the last album never came on the screen";
    ASSERT_TRUE(r.frame(c.w, c.h, {ev::MouseDown{*last}, ev::MouseUp{*last}}));
    EXPECT_EQ(filed_in(*r.app), std::vector<std::string>{"album-19"});
  }
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::Running;

bool acts_on_a_user(const AppMsg& m) { return m.tag == AppMsg::DeleteUser || m.tag == AppMsg::ResetUserPassword; }

// The administrator deletes bob with Enter on his "delete"; when bob's row is gone the focus goes
// back to a link the administrator had only moved across on the way, where the repeat of the same
// Enter must not act on a user nobody chose.
TEST(AdminDispatch, TheEnterThatDeletedAUserDoesNotActWhereTheFocusFellBack) {
  const struct {
    const char* name;
    std::uint64_t passed;  // focused before bob's links
  } cases[] = {
      {"carol's delete", el::key_of("admin-del", "carol")},
      {"carol's reset", el::key_of("admin-reset", "carol")},
      {"alice's reset", el::key_of("admin-reset", "alice")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.panel(3).remote("https://photos.example.net").users({{"alice", true}, {"bob", false}, {"carol", false}});
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(100, 80));
    for (auto id : {c.passed, el::key_of("admin-reset", "bob"), el::key_of("admin-del", "bob")}) {
      ASSERT_TRUE(centre_of_key(r, id));
      r.rt->focused = id;
      ASSERT_TRUE(r.frame(100, 80));
    }
    // The deletion came back: bob is gone.
    std::erase_if(r.app->admin_users, [](const auto& u) { return u.username == "bob"; });
    ++r.app->changes;
    ASSERT_TRUE(r.frame(100, 80));
    ASSERT_FALSE(centre_of_key(r, el::key_of("admin-del", "bob")));
    ASSERT_TRUE(centre_of_key(r, c.passed));
    EXPECT_EQ(r.rt->focused, c.passed) << "the focus goes back to the link focused before";
    // Neither a key read in the frame that removed bob's row nor, frames later, the repeat of the
    // Enter that deleted him, held, acts on the link the focus went back to.
    const gfx::input::InputEvent enter = key(KeyCode::Enter);
    const gfx::input::InputEvent repeat = ev::Key{KeyCode::Enter, 0, {}, true};
    for (const auto* press : {&enter, &repeat}) {
      for (const auto& m : ui::runtime::dispatch(*r.rt, std::span(press, 1)))
        EXPECT_FALSE(acts_on_a_user(m.get<AppMsg>())) << "Enter acts on " << m.get<AppMsg>().text();
      ASSERT_TRUE(r.frame(100, 80));
    }
  }
}

// A double click on a user's "delete" deletes that user alone: the list comes back without them
// between the two presses, and the second one lands on the next user's link.
TEST(AdminDispatch, ADoubleClickOnDeleteDoesNotDeleteTheNextUser) {
  AppFixture f;
  f.panel(3).remote("https://photos.example.net").users({{"alice", true}, {"bob", false}, {"carol", false}});
  Running r(std::move(f));
  r.time = 10.0f;
  ASSERT_TRUE(r.frame(100, 80));
  const auto at = centre_of_key(r, el::key_of("admin-del", "bob"));
  ASSERT_TRUE(at);
  const gfx::input::InputEvent click[] = {ev::MouseDown{*at}, ev::MouseUp{*at}};
  std::vector<std::string> deleted;
  auto press = [&] {
    for (const auto& e : click)
      for (const auto& m : ui::runtime::dispatch(*r.rt, std::span(&e, 1)))
        if (acts_on_a_user(m.get<AppMsg>())) deleted.push_back(m.get<AppMsg>().text());
  };
  press();
  EXPECT_EQ(deleted, std::vector<std::string>{"bob"});
  // The deletion came back a tenth of a second later: carol's link is where bob's was.
  std::erase_if(r.app->admin_users, [](const auto& u) { return u.username == "bob"; });
  ++r.app->changes;
  r.time = 10.1f;
  ASSERT_TRUE(r.frame(100, 80));
  ASSERT_EQ(centre_of_key(r, el::key_of("admin-del", "carol")), at);
  press();
  EXPECT_EQ(deleted, std::vector<std::string>{"bob"}) << "the second press of the double click";
  // A click of its own, later, deletes carol.
  r.time = 12.0f;
  ASSERT_TRUE(r.frame(100, 80));
  press();
  EXPECT_EQ(deleted, (std::vector<std::string>{"bob", "carol"}));
}

// Enter on "disconnect" asks first; the question wants a press of its own. Neither the repeat of
// the press that asked nor keys read together with it (a console cannot tell repeats) answer it,
// while a later press does.
TEST(ConfirmDispatch, TheKeyThatAskedDoesNotAnswerTheDisconnectQuestion) {
  const gfx::input::InputEvent enter = key(KeyCode::Enter);
  const gfx::input::InputEvent repeat = ev::Key{KeyCode::Enter, 0, {}, true};
  const struct {
    const char* name;
    std::vector<std::vector<gfx::input::InputEvent>> frames;  // the first Enter opens the question
  } cases[] = {
      {"a held Enter repeating", {{enter}, {repeat}, {repeat}}},
      {"an Enter read with it", {{enter, enter}}},
      {"a space read with it", {{enter, ch(U' ')}}},
      {"a held space repeating", {{ch(U' ')}, {ev::Char{{}, U' ', true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(signed_in_settings());
    ASSERT_TRUE(r.frame(100, 30));
    r.rt->focused = pixorafe::views::element_id("disconnect");
    ASSERT_TRUE(r.frame(100, 30));
    for (const auto& events : c.frames) ASSERT_TRUE(r.frame(100, 30, events));
    ASSERT_TRUE(r.app->confirm_disconnect) << "asked";
    ASSERT_EQ(r.rt->focused, pixorafe::views::element_id("confirm-yes"));
    EXPECT_TRUE(r.app->session) << "still signed in";
    ASSERT_TRUE(r.frame(100, 30, {enter}));
    EXPECT_FALSE(r.app->confirm_disconnect) << "a fresh press answers";
    EXPECT_FALSE(r.app->session);
  }
}

// The cells (column, row) in which the console shows the text, in the frame's grid.
std::vector<std::pair<std::uint32_t, std::uint32_t>> cells_showing(const gfx::cells::CellGrid& grid, std::u32string_view t) {
  for (std::uint32_t row = 0; row < grid.rows; ++row)
    for (std::uint32_t col = 0; col + t.size() <= grid.columns; ++col) {
      std::size_t i = 0;
      while (i < t.size() && grid.at(col + static_cast<std::uint32_t>(i), row).ch == t[i]) ++i;
      if (i < t.size()) continue;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;
      for (i = 0; i < t.size(); ++i) cells.emplace_back(col + static_cast<std::uint32_t>(i), row);
      return cells;
    }
  return {};
}

InputEvent console_click(std::uint32_t col, std::uint32_t row, gfx::tui::MouseAction action) {
  gfx::tui::ConsoleMouse m;
  m.action = action;
  m.button = gfx::tui::MouseButton::Left;
  m.col = col;
  m.row = row;
  return std::get<InputEvent>(gfx::tui::translate(m));
}

// A dialog is placed a third of the way down the screen, so its rows lie two thirds into a cell
// at some console sizes (the default 100 × 30 among them): a console click on any character of a
// link answers where the console draws it.
TEST(ConsoleClicks, ALinkOfADialogAnswersOnTheRowItIsDrawnIn) {
  const struct {
    const char* fixture;
    std::uint32_t w, h;
    std::u32string_view label;
    bool (*done)(const pixorafe::app::App&);
  } cases[] = {
      {"adoption", 100, 30, U"stay local", [](const pixorafe::app::App& a) { return !a.login->pending_adoption; }},
      {"picker-empty", 80, 25, U"esc close", [](const pixorafe::app::App& a) { return !a.album_picker; }},
      {"picker-albums", 41, 23, U"esc close", [](const pixorafe::app::App& a) { return !a.album_picker; }},
  };
  for (const auto& c : cases) {
    const auto* nf = views_testing::named_fixture(c.fixture);
    ASSERT_TRUE(nf);
    const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    AppFixture shown;
    nf->make(shown);
    Running probe(std::move(shown));
    probe.frame(w, h);
    const auto scene = probe.frame(w, h);
    ASSERT_TRUE(scene);
    const auto cells = cells_showing(gfx::cells::render_cells(*scene, c.w, c.h), c.label);
    ASSERT_FALSE(cells.empty()) << c.fixture;
    for (const auto& [col, row] : cells) {
      SCOPED_TRACE(::testing::Message() << c.fixture << " at " << c.w << "x" << c.h << ", cell (" << col << ", " << row << ")");
      AppFixture f;
      nf->make(f);
      Running r(std::move(f));
      r.frame(w, h);
      ASSERT_TRUE(r.frame(w, h));
      ASSERT_FALSE(c.done(*r.app));
      r.frame(w, h, {console_click(col, row, gfx::tui::MouseAction::Down), console_click(col, row, gfx::tui::MouseAction::Up)});
      EXPECT_TRUE(c.done(*r.app));
    }
  }
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

// A library with more albums and people than the albums tab has rows for: the wheel brings the
// last album and the last person on the screen, and a click there filters the timeline to that
// person.
TEST(AlbumsDispatch, TheLastAlbumAndPersonOfALongLibraryCanBeReached) {
  struct Case {
    float w, h;
  };
  for (const Case c : {Case{100, 30}, Case{80, 24}, Case{60, 14}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    std::vector<std::pair<std::string, std::int64_t>> albums;
    for (int i = 0; i < 30; ++i) albums.emplace_back(fmt::format("Album {:02}", i + 1), i);
    std::vector<std::string> people;
    for (int i = 0; i < 20; ++i) people.push_back(fmt::format("person-id-{}", i + 1));
    AppFixture f;
    f.items(3).panel(1).albums(albums).people(people);
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(c.w, c.h));
    const auto grid = [&] {
      auto scene = r.frame(c.w, c.h);
      return scene ? views_testing::grid_text(gfx::cells::render_cells(*scene, std::uint32_t(c.w), std::uint32_t(c.h)))
                   : std::string();
    };
    // The middle of a person's row drawn whole on the screen.
    const auto shown = [&](int n) -> std::optional<gfx::scene::Vec2> {
      for (const auto& reg : r.rt->regions)
        if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::SetPersonFilter &&
            reg.click->get<views_testing::AppMsg>().optional_text() == fmt::format("person-id-{}", n) &&
            reg.rect.h > 0.99f && reg.rect.y >= 0 && reg.rect.y + reg.rect.h <= c.h)
          return gfx::scene::Vec2{reg.rect.x + 1, reg.rect.y + 0.5f};
      return std::nullopt;
    };
    const gfx::scene::Vec2 over{c.w / 2, c.h / 2};
    bool saw_last_album = false;
    std::optional<gfx::scene::Vec2> last;
    for (int turn = 0; turn < 80 && !(last = shown(20)); ++turn) {
      saw_last_album = saw_last_album || grid().find("Album 30") != std::string::npos;
      ASSERT_TRUE(r.frame(c.w, c.h, {ev::Scroll{gfx::input::kScrollLines, over, {0, 3}}}));
    }
    EXPECT_TRUE(saw_last_album) << "the last album never came on the screen";
    ASSERT_TRUE(last) << "the last person never came on the screen";
    ASSERT_TRUE(r.frame(c.w, c.h, {ev::MouseDown{*last}, ev::MouseUp{*last}}));
    EXPECT_EQ(r.app->person_filter, std::optional<std::string>("person-id-20"));
  }
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

// A signed-in account with a very long name: the four tabs keep the widths they have beside a
// short name, and the account button stays whole on the screen, each answering its click.
TEST(RootDispatch, ALongAccountNameLeavesTheTabsAndTheAccountButtonWhole) {
  struct Case {
    float w, h;
  };
  // The clickable parts of the top bar, each with its panel, left to right.
  const auto bar = [](const Running& r) {
    std::vector<std::pair<std::uint8_t, ui::layout::Rect>> out;
    for (const auto& reg : r.rt->regions)
      if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::ShowPanel &&
          reg.rect.y < 1)
        out.emplace_back(reg.click->get<views_testing::AppMsg>().byte(), reg.rect);
    return out;
  };
  for (const Case c : {Case{100, 30}, Case{80, 24}, Case{60, 24}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    const auto with_user = [&](std::string user) {
      AppFixture f;
      f.items(3).remote("https://photos.example.net").set([&](pixorafe::app::App& a) { a.user = user; });
      return f;
    };
    Running short_name(with_user("alice"));
    ASSERT_TRUE(short_name.frame(c.w, c.h));
    const auto expected = bar(short_name);
    Running long_name(with_user(std::string(200, 'U')));
    ASSERT_TRUE(long_name.frame(c.w, c.h));
    const auto got = bar(long_name);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].first, i);
      EXPECT_FLOAT_EQ(got[i].second.x, expected[i].second.x);
      EXPECT_FLOAT_EQ(got[i].second.w, expected[i].second.w);
    }
    // The account button: the last part, whole inside the screen's width.
    EXPECT_FLOAT_EQ(got.back().second.w, expected.back().second.w);
    EXPECT_LE(got.back().second.x + got.back().second.w, c.w);
    for (std::uint8_t panel : {std::uint8_t{1}, std::uint8_t{0}}) {
      const auto& q = got[panel].second;
      const gfx::scene::Vec2 p{q.x + q.w / 2, q.y + q.h / 2};
      ASSERT_TRUE(long_name.frame(c.w, c.h, {ev::MouseDown{p}, ev::MouseUp{p}}));
      EXPECT_EQ(long_name.app->panel, panel);
    }
  }
}

}  // namespace

namespace {

// Arrow keys that carry the selection past the bottom of the list (or the viewer stepping past
// it) bring the selected row into view; the wheel afterwards still scrolls away from it.
TEST(Dispatch, TheSelectionMovedByKeysComesIntoView) {
  AppFixture f;
  f.items(200, 5);  // one day per row at 100 cells wide: the rows lie 9 cells apart
  Running r(std::move(f));
  const float w = 100, h = 30;
  ASSERT_TRUE(r.frame(w, h));
  ASSERT_TRUE(r.frame(w, h));
  const auto id = pixorafe::views::element_id("timeline");
  const auto row_top = [&](std::uint64_t k) { return 2.0f + static_cast<float>(k / 5) * 9.0f + 2.0f; };
  const auto in_view = [&] {
    const float offset = r.rt->scroll_offsets[id].y, top = row_top(r.app->selected);
    return top >= offset - 0.01f && top + 6 <= offset + r.app->viewport.height + 0.01f;
  };
  for (const auto& [name, keys, viewer] :
       {std::tuple{"down", std::vector<InputEvent>(12, key(KeyCode::Down)), false},
        std::tuple{"up", std::vector<InputEvent>(5, key(KeyCode::Up)), false},
        std::tuple{"viewer right", std::vector<InputEvent>(40, key(KeyCode::Right)), true}}) {
    SCOPED_TRACE(name);
    if (viewer) {
      ASSERT_TRUE(r.frame(w, h, {key(KeyCode::Enter)}));
    }
    for (const auto& k : keys) ASSERT_TRUE(r.frame(w, h, {k}));
    if (viewer) {
      ASSERT_TRUE(r.frame(w, h, {key(KeyCode::Escape)}));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.frame(w, h));
    ASSERT_GT(r.app->viewport.height, 0);
    EXPECT_TRUE(in_view()) << "selected " << r.app->selected << " (row at " << row_top(r.app->selected)
                           << ") with the list at " << r.rt->scroll_offsets[id].y;
  }
  const float before = r.rt->scroll_offsets[id].y;
  ASSERT_GT(before, 20);
  ASSERT_TRUE(r.frame(w, h, {ev::Scroll{gfx::input::kScrollLines, {w / 2, h / 2}, {0, -4}}}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.frame(w, h));
  EXPECT_LT(r.rt->scroll_offsets[id].y, before - 1) << "the wheel's scroll was undone";
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

// The top bar's empty space drags the window whatever the length of the account name beside it:
// one character more in the name takes one cell of it, not half of all that is left; and a long
// name that the room beside the tabs holds is shown whole, not cut to half of that room.
TEST(RootDispatch, TheTopBarsEmptySpaceStillDragsTheWindowBesideALongName) {
  // Width of the top row that a press turns into a window drag.
  const auto drag_width = [](std::string user, float w) {
    AppFixture f;
    f.items(3).remote("https://photos.example.net").set([&](pixorafe::app::App& a) { a.user = user; });
    Running r(std::move(f));
    EXPECT_TRUE(r.frame(w, 30));
    float out = 0;
    for (const auto& reg : r.rt->regions)
      if (reg.rect.y < 1 && reg.more().on_pointer) out += reg.rect.w;
    return out;
  };
  for (const float w : {120.0f, 100.0f}) {
    SCOPED_TRACE(w);
    const float short_name = drag_width(std::string(16, 'u'), w);
    const float longer = drag_width(std::string(17, 'u'), w);
    ASSERT_GT(short_name, 10.0f);
    EXPECT_GE(longer, short_name - 1.01f);
  }
  const std::string fits = "someone.with.a.long.name@photos.example";  // 39 of the 68 cells left at 120
  AppFixture f;
  f.items(3).remote("https://photos.example.net").set([&](pixorafe::app::App& a) { a.user = fits; });
  Running r(std::move(f));
  auto scene = r.frame(120, 30);
  if (scene) scene = r.frame(120, 30);
  ASSERT_TRUE(scene);
  const auto grid = views_testing::grid_text(gfx::cells::render_cells(*scene, 120, 30));
  EXPECT_NE(grid.find(fits), std::string::npos) << grid;
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::Running;

// The tag chips of the next picture start at their first line, not at the line the chips of the
// picture before were scrolled to.
TEST(ViewerDispatch, TheNextPicturesTagsStartAtTheTop) {
  std::vector<std::string> first, second;
  for (int i = 0; i < 50; ++i) {
    first.push_back(fmt::format("first-{:02}", i + 1));
    second.push_back(fmt::format("second-{:02}", i + 1));
  }
  AppFixture f;
  f.items(3).select(0).viewer().tags(0, first).tags(1, second);
  Running r(std::move(f));
  ASSERT_TRUE(r.frame(80, 24));
  // The chip removing `tag`, when its whole row is inside the box of the chips.
  const auto shown = [&](std::string_view tag) {
    for (const auto& chip : r.rt->regions) {
      if (!chip.click || chip.click->get<views_testing::AppMsg>().tag != views_testing::AppMsg::RemoveTag ||
          chip.click->get<views_testing::AppMsg>().text() != tag)
        continue;
      // The box of the chips: the narrowest scrolling region across the chip's columns.
      std::optional<ui::layout::Rect> box;
      for (const auto& reg : r.rt->regions)
        if (reg.kind == ui::runtime::hit::HitKind::Scroll && reg.rect.x <= chip.rect.x &&
            chip.rect.x + chip.rect.w <= reg.rect.x + reg.rect.w + 0.01f && (!box || reg.rect.w < box->w))
          box = reg.rect;
      // A chip scrolled out of the box keeps a region clipped to nothing.
      return box && chip.rect.h > 0.99f && chip.rect.y >= box->y - 0.01f &&
             chip.rect.y + chip.rect.h <= box->y + box->h + 0.01f;
    }
    return false;
  };
  ASSERT_TRUE(shown("tag-first-01"));
  std::optional<gfx::scene::Vec2> over;
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<views_testing::AppMsg>().tag == views_testing::AppMsg::RemoveTag &&
        reg.click->get<views_testing::AppMsg>().text() == "tag-first-01")
      over = gfx::scene::Vec2{reg.rect.x + 1, reg.rect.y + 0.5f};
  ASSERT_TRUE(over);
  for (int turn = 0; turn < 10; ++turn)
    ASSERT_TRUE(r.frame(80, 24, {ev::Scroll{gfx::input::kScrollLines, *over, {0, 2}}}));
  ASSERT_FALSE(shown("tag-first-01")) << "the chips did not scroll";
  ASSERT_TRUE(r.frame(80, 24, {key(KeyCode::Right)}));
  ASSERT_TRUE(r.frame(80, 24));
  ASSERT_EQ(r.app->selected, 1u);
  EXPECT_TRUE(shown("tag-second-01"));
}

}  // namespace

namespace {

using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::Running;

// In a console 40 to 60 columns wide, every link, button and field of a screen lies whole on the
// screen, at least as wide as its label (a field: as wide as a short path or title), and a click
// on it acts: a link or button sends its message, a field takes the focus.
TEST(NarrowDispatch, EveryLinkAndFieldIsWholeOnTheScreenAndAnswersAClick) {
  struct Target {
    std::uint64_t id;
    float min_w;
    std::optional<AppMsg> sends;  // none: a field, which the click focuses
  };
  struct Screen {
    const char* name;
    void (*make)(AppFixture&);
    float h;
    std::vector<Target> targets;
  };
  const auto id = [](std::string_view s) { return pixorafe::views::element_id(s); };
  const Screen screens[] = {
      {"import",
       [](AppFixture& f) {
         f.panel(2).set([](views_testing::App& a) {
           a.import_path = "/home/alice/Pictures";
           a.import_found = 120;
         });
       },
       24,
       {{id("import-path"), 16, std::nullopt},
        {id("pick-folder"), 7, AppMsg::pick_import_folder()},
        {id("pick-zip"), 4, AppMsg::pick_import_archive()},
        {id("start-import"), 12, AppMsg::start_import()}}},
      {"albums",
       [](AppFixture& f) { f.panel(1).albums({{"Holidays", 12}}).app().album_title = "Summer"; },
       24,
       {{id("album-title"), 30, std::nullopt}, {id("album-create"), 12, AppMsg::create_album()}}},
      {"settings of an administrator",
       [](AppFixture& f) { f.panel(3).remote("https://photos.example.net").users({{"alice", true}, {"bob", false}}); },
       80,
       {{id("disconnect"), 34, AppMsg::ask_disconnect()},
        {id("relogin"), 13, AppMsg::open_sign_in()},
        {id("admin-create"), 20, std::nullopt},
        {id("admin-add"), 8, AppMsg::create_user()},
        {el::key_of("admin-reset", "alice"), 14, AppMsg::reset_user_password("alice")},
        {el::key_of("admin-reset", "bob"), 14, AppMsg::reset_user_password("bob")},
        {el::key_of("admin-del", "bob"), 6, AppMsg::delete_user("bob")}}},
  };
  for (const auto& s : screens)
    for (const float w : {40.f, 50.f, 60.f}) {
      SCOPED_TRACE(fmt::format("{} at {} columns", s.name, w));
      AppFixture f;
      s.make(f);
      Running r(std::move(f));
      ASSERT_TRUE(r.frame(w, s.h));
      for (const auto& t : s.targets) {
        SCOPED_TRACE(fmt::format("target {:x}", t.id));
        const ui::runtime::hit::HitRegion* found = nullptr;
        for (const auto& reg : r.rt->regions)
          if (reg.id == t.id) found = &reg;
        ASSERT_TRUE(found) << "not on the screen, or no width left to it";
        const auto rect = found->rect;
        EXPECT_GE(rect.x, 0);
        EXPECT_LE(rect.x + rect.w, w) << "past the right edge";
        EXPECT_GE(rect.w, t.min_w) << "squeezed";
        EXPECT_GE(rect.y, 0);
        EXPECT_LE(rect.y + rect.h, s.h) << "below the bottom edge";
        const gfx::scene::Vec2 at{rect.x + rect.w / 2, rect.y + rect.h / 2};
        const InputEvent click[] = {ev::MouseDown{at}, ev::MouseUp{at}};
        const auto sent = ui::runtime::dispatch(*r.rt, click);
        if (t.sends) {
          ASSERT_EQ(sent.size(), 1u);
          EXPECT_EQ(sent[0].get<AppMsg>(), *t.sends);
        } else {
          EXPECT_EQ(r.rt->focused, t.id) << "the click does not focus the field";
        }
      }
    }
}

}  // namespace
