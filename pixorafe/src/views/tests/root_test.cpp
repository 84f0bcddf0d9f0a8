// The screen root over the real App's state: the status line, the top bar's layout and the
// global keys, and the whole frame through the UI runtime.

#include <gtest/gtest.h>

#include <limits>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
namespace pv = pixorafe::views;
using gfx::input::KeyCode;
using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::Running;
using views_testing::SyncStatus;

// Each case is checked twice: on the string status_left returns, and on the built screen, which
// must contain an element with that text.
TEST(StatusLine, LeftText) {
  struct Case {
    const char* name;
    std::function<void(AppFixture&)> make;
    const char* want;
  } cases[] = {
      {"empty library", [](AppFixture&) {}, "0 items"},
      {"favourite turned twice",
       [](AppFixture& f) {
         // The rotation counts quarter turns, so 2 reads as "rot 180". The parts after the file
         // name appear in a fixed order, favourite before rotation.
         f.items(40).select(0);
         f.app().timeline[0].favorite = true;
         f.app().timeline[0].rotation = 2;
       },
       "40 items · IMG_1.jpg · fav · rot 180"},
      {"no file name",
       [](AppFixture& f) {
         // Without a file name the line falls back to "item-0001" for the item at index 1.
         f.items(3).select(1);
         f.app().timeline[1].filename.reset();
       },
       "3 items · item-0001"},
      {"selection past the end", [](AppFixture& f) { f.items(3).select(3); }, "3 items"},
      {"control characters in a shared name",
       [](AppFixture& f) {
         f.items(1);
         // The newline and the escape character each become U+FFFD, whose UTF-8 bytes are EF BF
         // BD, while the printable "[2J" stays. The expected literal is split before the "b"
         // because b is a hex digit and would otherwise be read as part of the \xBD escape.
         f.app().timeline[0].filename = "a\nb\x1b[2J";
       },
       "1 items · a\xEF\xBF\xBD" "b\xEF\xBF\xBD[2J"},
  };
  for (auto& c : cases) {
    AppFixture f;
    c.make(f);
    EXPECT_EQ(pv::status_left(f.app()), c.want) << c.name;
    auto b = f.root();
    EXPECT_TRUE(b.text(c.want)) << c.name;
  }
}

// A pending upload count is appended after the sync state, and a count of 0 adds nothing. A
// failure shows only "sync failed": its detail text is left out, even when that text itself begins
// with "offline".
TEST(StatusLine, RightText) {
  struct Case {
    SyncStatus status;
    std::uint64_t uploads;
    const char* want;
  } cases[] = {
      {SyncStatus(SyncStatus::Syncing), 0, "syncing"},
      {SyncStatus(SyncStatus::Synced), 0, "synced"},
      {SyncStatus(SyncStatus::Offline), 0, "offline"},
      {SyncStatus(SyncStatus::SchemaMismatch), 0, "update the app to sync"},
      {SyncStatus::failed("offline: connection refused"), 0, "sync failed"},
      {SyncStatus(SyncStatus::Synced), 3, "synced · uploading 3"},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.sync(c.status).uploads(c.uploads);
    EXPECT_EQ(pv::status_right(f.app()), c.want);
    EXPECT_TRUE(f.root().text(c.want)) << c.want;
  }
}

// Follows the name through a real frame: first in the scene's text commands, where a raw control
// character would reach the terminal, then in the rendered cell grid.
TEST(StatusLine, AFileNameWithControlsStaysOneLineAndSendsNoEscape) {
  AppFixture f;
  f.items(1);
  f.app().timeline[0].filename = "a\nb\x1b[2J";
  Running r(std::move(f));
  auto scene = r.frame(100, 30);
  ASSERT_TRUE(scene);
  // Looks at all text commands, not just the status line's, so the same name drawn elsewhere on
  // the screen is held to the same rule.
  for (const auto& c : scene->commands)
    if (const auto* t = c.get<gfx::scene::cmd::Text>()) {
      EXPECT_EQ(t->text.find('\x1b'), std::string::npos) << t->text;
      EXPECT_EQ(t->text.find('\n'), std::string::npos) << t->text;
    }
  const auto grid = views_testing::grid_text(gfx::cells::render_cells(*scene, 100, 30));
  // Finding the whole string in the grid also shows that the replaced newline did not split the
  // line.
  EXPECT_NE(grid.find("1 items · a\xEF\xBF\xBD" "b\xEF\xBF\xBD[2J"), std::string::npos) << grid;
}

// One App changed between frames, in place: each frame's status line and top bar show the
// App as it is now (texts and layouts kept from the frame before must follow every change).
TEST(StatusLine, FollowsTheSameAppFromFrameToFrame) {
  AppFixture f;
  f.items(40).select(0);
  Running r(std::move(f));
  // The fixture has been moved into the runner, so later changes must go through the App that the
  // runner holds.
  auto& app = *r.app;
  const auto shows = [&](float w, std::string_view text) {
    // The steps write the App's fields directly, so the change count is raised by hand before each
    // frame.
    ++app.changes;
    auto scene = r.frame(w, 30);
    const auto grid = views_testing::grid_text(gfx::cells::render_cells(*scene, static_cast<std::uint32_t>(w), 30));
    return grid.find(text) != std::string::npos;
  };
  // The steps build on each other: each change stays in place for the following ones. That is why
  // "one fewer" expects 39 items with the second still selected, and "narrow" still counts 39.
  struct Step {
    const char* name;
    std::function<void(pixorafe::app::App&)> change;
    float width;
    const char* want;
  } steps[] = {
      {"as made", [](pixorafe::app::App&) {}, 100, "40 items · IMG_1.jpg"},
      {"favourite", [](pixorafe::app::App& a) { a.timeline[0].favorite = true; }, 100, "40 items · IMG_1.jpg · fav"},
      {"turned", [](pixorafe::app::App& a) { a.timeline[0].rotation = 1; }, 100, "IMG_1.jpg · fav · rot 90"},
      {"renamed in place", [](pixorafe::app::App& a) { (*a.timeline[0].filename)[4] = '7'; }, 100, "40 items · IMG_7.jpg · fav"},
      {"another item", [](pixorafe::app::App& a) { a.selected = 1; }, 100, "40 items · IMG_2.jpg"},
      {"one fewer", [](pixorafe::app::App& a) { a.timeline.pop_back(); }, 100, "39 items · IMG_2.jpg"},
      {"uploads", [](pixorafe::app::App& a) { a.pending_uploads = 2; }, 100, "uploading 2"},
      {"failed", [](pixorafe::app::App& a) { a.sync_status = SyncStatus::failed("x"); a.pending_uploads = 0; }, 100, "sync failed"},
      {"signed in", [](pixorafe::app::App& a) { a.session = pixorafe::app::ServerSession{"https://p.example", "token"}; }, 100,
       "alice"},
      {"narrow", [](pixorafe::app::App&) {}, 59, "39 items"},
      {"wide again", [](pixorafe::app::App&) {}, 100, "alice"},
  };
  // Order matters here, since one App and one runtime serve the whole table. The wanted text is
  // searched for anywhere in the grid, so a step may name just the part that its change affects.
  for (auto& s : steps) {
    s.change(app);
    EXPECT_TRUE(shows(s.width, s.want)) << s.name;
  }
  // The compact bar shows no account name; the albums tab moves the highlight and keeps the name.
  EXPECT_FALSE(shows(59, "alice"));
  // Panel 1 is albums. The frame before this one was compact, so the name must also come back
  // after the width changes from 59 to 100.
  app.panel = 1;
  EXPECT_TRUE(shows(100, "alice"));
}

// A runtime that drew the App before each change (its layouts and drawings kept under their
// keys) shows, once the highlight has slid, the same screen as a runtime starting afresh. (The
// settings screen is left out: it counts the thumbnails the timeline's frames loaded.)
TEST(TopBar, AKeptFrameEqualsAFreshOneAfterEachChange) {
  using Change = std::function<void(pixorafe::app::App&)>;
  // A change is applied to two Apps, once to the kept one and again when the fresh one is brought
  // up to date, so it must depend on nothing but the App passed in.
  struct Step {
    const char* name;
    Change change;
    float width;
  } steps[] = {
      {"as made", [](pixorafe::app::App&) {}, 100},
      {"albums", [](pixorafe::app::App& a) { a.panel = 1; }, 100},
      {"import", [](pixorafe::app::App& a) { a.panel = 2; }, 100},
      {"signed in",
       [](pixorafe::app::App& a) { a.session = pixorafe::app::ServerSession{"https://p.example", "token"}; }, 100},
      {"renamed", [](pixorafe::app::App& a) { a.user = "a much longer account name"; }, 100},
      {"caption buttons", [](pixorafe::app::App& a) { a.window_controls = true; }, 100},
      {"compact", [](pixorafe::app::App&) {}, 59},
      {"timeline again", [](pixorafe::app::App& a) { a.panel = 0; }, 59},
      {"wide", [](pixorafe::app::App&) {}, 100},
  };
  // Both sides start from the same state, so a difference between the grids can come only from
  // what the kept runtime remembers.
  const auto make = [] {
    AppFixture f;
    f.items(12).select(3);
    return f;
  };
  Running kept(make());
  // Collects the changes already made, to be replayed on each fresh App.
  std::vector<Change> so_far;
  for (const auto& s : steps) {
    s.change(*kept.app);
    so_far.push_back(s.change);
    ++kept.app->changes;
    // This frame's scene is dropped and the next one is compared. The fresh runtime below also
    // draws twice, so both sides are compared on the second frame after the change.
    kept.frame(s.width, 30);
    const auto w = static_cast<std::uint32_t>(s.width);
    const auto kept_grid = views_testing::grid_text(gfx::cells::render_cells(*kept.frame(s.width, 30), w, 30));
    AppFixture f = make();
    // Replays the whole history, not just the latest step, before the fresh runtime draws
    // anything. At "compact", for example, the fresh App also has the import panel, the session,
    // the longer name and the caption buttons.
    for (const auto& c : so_far) c(f.app());
    Running fresh(std::move(f));
    fresh.frame(s.width, 30);
    const auto fresh_grid = views_testing::grid_text(gfx::cells::render_cells(*fresh.frame(s.width, 30), w, 30));
    EXPECT_EQ(kept_grid, fresh_grid) << s.name;
  }
}

// The limit is strict: 59.9 columns is compact and 60.0 is not. The compact bar is taller, 3 rows
// with 2-row tabs against 2 rows with 1.5-row tabs.
TEST(TopBar, CompactBelowSixtyColumns) {
  struct Case {
    float width;
    float tab_h, bar_h;
    bool name;
  } cases[] = {{59.9f, 2.0f, 3.0f, false}, {60.0f, 1.5f, 2.0f, true}};
  for (const auto& c : cases) {
    AppFixture f;
    // The fixture needs a server here, because without a session the account name is missing at
    // either width and the check on it would prove nothing.
    f.items(3).remote("https://photos.example");
    auto b = f.root(c.width, 30);
    // The root's first child is the main column, and the column's first child is the top bar.
    const auto& main = b.core().children_list()[0];
    const auto& top = main.children_list()[0];
    EXPECT_EQ(top.height, el::Length::fixed(c.bar_h)) << c.width;
    EXPECT_EQ(top.children_list()[0].height, el::Length::fixed(c.tab_h)) << c.width;
    EXPECT_EQ(b.id("nav-account-name").has_value(), c.name) << c.width;
    // The account button stays in the compact bar; only the name beside it goes.
    ASSERT_TRUE(b.id("nav-account")) << c.width;
    EXPECT_EQ(b.id("nav-account")->element->height, el::Length::fixed(c.tab_h));
    // Compact tabs show their icons alone.
    const bool label = b.text("timeline").has_value();
    EXPECT_EQ(label, !(c.width < 60)) << c.width;
  }
}

// The account button is there with or without a session, and both it and the name open panel 3,
// the settings tab.
TEST(TopBar, AccountNameOnlyWhenSignedIn) {
  AppFixture local;
  local.items(1);
  auto b = local.root(100, 30);
  EXPECT_FALSE(b.id("nav-account-name"));
  ASSERT_TRUE(b.id("nav-account"));
  EXPECT_EQ(*views_testing::click_of<AppMsg>(*b.id("nav-account")->element), AppMsg::show_panel(3));

  AppFixture remote;
  remote.remote("https://photos.example");
  auto r = remote.root(100, 30);
  ASSERT_TRUE(r.id("nav-account-name"));
  EXPECT_EQ(views_testing::text_of(*r.id("nav-account-name")->element), "alice");
  EXPECT_EQ(*views_testing::click_of<AppMsg>(*r.id("nav-account-name")->element), AppMsg::show_panel(3));
}

// The three buttons send window actions 1 to 3; action 0 is the one sent by dragging the empty
// part of the tab row.
TEST(TopBar, CaptionButtonsOnlyWithWindowControls) {
  AppFixture off;
  EXPECT_FALSE(off.root().id("win-close"));
  AppFixture on;
  on.window_controls();
  auto b = on.root();
  const std::pair<const char*, std::uint8_t> buttons[] = {{"win-min", 1}, {"win-max", 2}, {"win-close", 3}};
  for (const auto& [id, action] : buttons) {
    auto found = b.id(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(*views_testing::click_of<AppMsg>(*found->element), AppMsg::window_action(action)) << id;
  }
}

TEST(TopBar, TabsSelectPanelsAndTheEmptyRowDragsTheWindow) {
  AppFixture f;
  // Starts on albums, not on the first tab, so a highlight stuck at its default place would be
  // noticed.
  f.panel(1);
  auto b = f.root();
  // A label's position in this array is the panel number its tab must send, so the order here
  // matters.
  const char* labels[] = {"timeline", "albums", "import", "settings"};
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto tab = b.key(el::key_of("nav-tabs", "tab", labels[i]));
    ASSERT_TRUE(tab) << labels[i];
    EXPECT_EQ(*views_testing::click_of<AppMsg>(*tab->element), AppMsg::show_panel(i));
  }
  auto hl = b.key(el::key_of("nav-tabs", "pill"));
  ASSERT_TRUE(hl);
  // The highlight has a key of its own and must cover exactly the rect of the selected tab.
  EXPECT_EQ(hl->node->rect, b.key(el::key_of("nav-tabs", "tab", "albums"))->node->rect);
  // The drag area: the tab row's Fill spacer.
  const auto& row = b.core().children_list()[0].children_list()[0].children_list()[0];
  const auto& drag = row.children_list()[1];
  ASSERT_TRUE(drag.handlers && drag.handlers->on_pointer);
  // Only the press starts a drag. The handler answers with an optional message, and for a move or
  // a release it must be empty, or one drag would send the action several times.
  auto press = drag.handlers->on_pointer(el::PointerEvent{1, 1, el::PointerEvent::Press});
  ASSERT_TRUE(press);
  EXPECT_EQ(press->get<AppMsg>(), AppMsg::window_action(0));
  EXPECT_FALSE(drag.handlers->on_pointer(el::PointerEvent{1, 1, el::PointerEvent::Move}));
  EXPECT_FALSE(drag.handlers->on_pointer(el::PointerEvent{1, 1, el::PointerEvent::Release}));
}

// Covers four panels with the viewer closed and open, eight cases in all. An open viewer turns
// Left and Right into previous and next and drops Up and Down; the other bindings stay as they
// are.
TEST(GlobalKeys, BindingsFollowTheViewerOnEveryPanel) {
  for (std::uint8_t panel = 0; panel < 4; ++panel)
    for (bool open : {false, true}) {
      AppFixture f;
      f.items(5).panel(panel).viewer(open);
      auto b = f.root();
      const auto& main = b.core().children_list()[0];
      using views_testing::char_binding;
      using views_testing::named_binding;
      const auto at = [&](KeyCode k) { return named_binding<AppMsg>(main, k); };
      SCOPED_TRACE(::testing::Message() << "panel " << int(panel) << (open ? " viewer open" : ""));
      // Checked first because the lines below dereference these bindings.
      ASSERT_TRUE(at(KeyCode::Escape) && at(KeyCode::Left) && at(KeyCode::Right) && at(KeyCode::Enter));
      EXPECT_EQ(*at(KeyCode::Escape), AppMsg::back());
      EXPECT_EQ(at(KeyCode::Left)->tag, open ? AppMsg::ViewerPrevious : AppMsg::Left);
      EXPECT_EQ(at(KeyCode::Right)->tag, open ? AppMsg::ViewerNext : AppMsg::Right);
      // Enter sends OpenViewer even while the viewer is already open.
      EXPECT_EQ(at(KeyCode::Enter)->tag, AppMsg::OpenViewer);
      // With the viewer open, Up and Down must have no binding at all, not one that sends some
      // other message.
      EXPECT_EQ(at(KeyCode::Up) != nullptr, !open);
      EXPECT_EQ(at(KeyCode::Down) != nullptr, !open);
      if (!open) {
        EXPECT_EQ(at(KeyCode::Up)->tag, AppMsg::Up);
        EXPECT_EQ(at(KeyCode::Down)->tag, AppMsg::Down);
      }
      // The letter keys do the same in all eight cases.
      const std::pair<char32_t, AppMsg::Tag> chars[] = {
          {U'f', AppMsg::ToggleFavorite}, {U'r', AppMsg::Rotate}, {U'x', AppMsg::MoveToTrash}, {U'q', AppMsg::Quit}};
      for (const auto& [c, tag] : chars) {
        ASSERT_TRUE(char_binding<AppMsg>(main, c));
        EXPECT_EQ(char_binding<AppMsg>(main, c)->tag, tag);
      }
    }
}

// Comparing the whole list catches an added or missing binding as well as a changed order. The
// viewer is closed here, so Up and Down are present, and they come last.
TEST(GlobalKeys, TheOrderOfTheBindings) {
  AppFixture f;
  f.items(2);
  auto b = f.root();
  const auto& bindings = b.core().children_list()[0].handlers->key_bindings;
  std::vector<AppMsg::Tag> tags;
  for (const auto& k : bindings) tags.push_back(k.message.get<AppMsg>().tag);
  EXPECT_EQ(tags, (std::vector<AppMsg::Tag>{AppMsg::Back, AppMsg::Left, AppMsg::Right, AppMsg::OpenViewer,
                                            AppMsg::ToggleFavorite, AppMsg::Rotate, AppMsg::MoveToTrash,
                                            AppMsg::Quit, AppMsg::Up, AppMsg::Down}));
}

// Counts the elements and those whose font is 7. An element with no font set compares unequal to
// 7, so equal totals mean that none was passed over.
TEST(Root, FontOverrideReachesEveryElementWithoutItsOwn) {
  AppFixture f;
  f.items(3).set([](views_testing::App& a) { a.ui_font = 7; });
  auto b = f.root();
  std::size_t total = 0, with = 0;
  views_testing::walk(b.core(), nullptr, [&](const el::ElementCore& e, const views_testing::LayoutNode*) {
    ++total;
    with += e.font == std::uint16_t{7};
  });
  EXPECT_EQ(with, total);
  AppFixture none;
  auto n = none.root();
  // Without an override the root's font stays unset instead of getting some default number.
  EXPECT_FALSE(n.core().font);
}

TEST(Root, NoScreenHasTwoElementsWithOneKey) {
  for (const auto& nf : views_testing::named_fixtures())
    for (float w : {100.0f, 59.0f}) {
      AppFixture f;
      nf.make(f);
      // Adds the account name and the caption buttons to the fixture's own screen, so that their
      // keys are checked against the others as well. The compact width is tried too, because it
      // builds a different top bar.
      f.remote("https://photos.example").window_controls();
      auto b = f.root(w, 30);
      EXPECT_TRUE(views_testing::duplicate_keys(b.core()).empty()) << nf.name << " at " << w;
    }
}

// The lowered regions of a real frame carry the root's bindings whatever the panel; a focused
// text input takes typed characters before them.
TEST(Lowered, TheMainColumnRegionCarriesTheGlobalKeys) {
  for (std::uint8_t panel = 0; panel < 4; ++panel) {
    AppFixture f;
    f.items(3).panel(panel);
    Running r(std::move(f));
    ASSERT_TRUE(r.frame(100, 30));
    // A count and not a flag, so that a binding carried by two regions fails just like one carried
    // by none.
    std::size_t quit = 0;
    for (const auto& reg : r.rt->regions)
      for (const auto& k : reg.more().key_bindings)
        if (k.key.tag == el::KeyDescriptor::Character && k.key.code_point == U'q' &&
            k.message.get<AppMsg>().tag == AppMsg::Quit)
          ++quit;
    EXPECT_EQ(quit, 1u) << int(panel);
  }
  AppFixture f;
  f.items(3);
  Running r(std::move(f));
  r.frame(100, 30);
  // Without this flag a missing search region would let the test pass, since the checks in the
  // loop would never run.
  bool search = false;
  for (const auto& reg : r.rt->regions)
    if (reg.id == pv::element_id("timeline-search")) {
      search = true;
      EXPECT_EQ(reg.kind, ui::runtime::hit::HitKind::TextInput);
      ASSERT_TRUE(reg.more().on_change);
      // The letter q is also the quit key, yet typed into the search field it must arrive as a
      // search change.
      EXPECT_EQ(reg.more().on_change(std::string("q")).get<AppMsg>(), AppMsg::search_changed("q"));
    }
  EXPECT_TRUE(search);
}

}  // namespace

namespace {

// Beside a name too long for its line, the count or position next to it stays whole: the name is
// the part that is cut, not "3 items" cut down to a bare "3".
TEST(LongNames, TheCountBesideALongNameStaysWhole) {
  // Twice as long as the widest screen tried, so the name cannot fit in any of the cases.
  const std::string long_name(200, 'n');
  // The fixtures put the name beside a text that must survive whole: the album count 42 on two
  // screens, and in the viewer the position, where index 0 of three items reads "1 / 3".
  const struct {
    const char* screen;
    void (*make)(views_testing::AppFixture&, const std::string&);
    const char* whole;
  } cases[] = {
      {"albums tab",
       [](views_testing::AppFixture& f, const std::string& n) { f.items(3).panel(1).albums({{n, 42}}); }, "42 items"},
      {"album picker",
       [](views_testing::AppFixture& f, const std::string& n) { f.items(3).select(0).viewer().picker().albums({{n, 42}}); },
       "42 items"},
      {"viewer",
       [](views_testing::AppFixture& f, const std::string& n) {
         f.items(3).select(0).viewer().set([&](pixorafe::app::App& a) { a.timeline[0].filename = n; });
       },
       "1 / 3"},
  };
  // Each of the three screens is drawn at three widths; 50 columns falls in the compact range.
  for (const auto& c : cases)
    for (const std::uint32_t w : {100u, 80u, 50u}) {
      SCOPED_TRACE(fmt::format("{} at {} wide", c.screen, w));
      views_testing::AppFixture f;
      c.make(f, long_name);
      views_testing::Running r(std::move(f));
      ASSERT_TRUE(r.frame(static_cast<float>(w), 24));
      // The second frame is the one examined. A frame call can return no scene, in which case one
      // more is asked for before the test gives up.
      auto scene = r.frame(static_cast<float>(w), 24);
      if (!scene) scene = r.frame(static_cast<float>(w), 24);
      ASSERT_TRUE(scene);
      const auto grid = views_testing::grid_text(gfx::cells::render_cells(*scene, w, 24));
      EXPECT_NE(grid.find(c.whole), std::string::npos) << grid;
      // Four letters and then the ellipsis show that the name was shortened at its end and not
      // dropped to make room.
      EXPECT_NE(grid.find("nnnn…"), std::string::npos) << "the name is cut\n" << grid;
    }
}

}  // namespace
