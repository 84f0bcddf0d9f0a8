// The player view read off its elements: controls and hints by width, time texts, the seek
// flash, title fitting, pointer seeking and gestures, key bindings, loading and error screens,
// and the touch sizes in a child process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/process.hpp"
#include "tree.hpp"
#include "ui_components/palette/palette.hpp"
#include "ui_components/player/player.hpp"

namespace {

using namespace ui_components::player;
using gfx::input::KeyCode;
using ui::element::ElementCore;
using ui::element::key_of;
using ui::element::Length;
using ui::element::PointerEvent;
using ui::runtime::UiTheme;
using P = PlayerMsg;

// Shared starting state for the playback tests: 63 s into a two-minute clip, chrome shown,
// everything else at its default. Each test copies it and changes only the fields it is about, so
// a change here shifts expected values in several tests, such as the 63/120 played part.
PlaybackInfo playing(float w_hint = 0) {
  (void)w_hint;
  PlaybackInfo p;
  // Times are in milliseconds: 120000 reads as 2:00, and the position 63000 as 1:03.
  p.duration = 120000;
  p.position = 63000;
  p.title = "Holiday";
  p.chrome = true;
  return p;
}

// Keeps a built view together with the arena and theme it was built from. Members are destroyed in
// reverse order, so the root goes before the theme and the arena; keep root declared last. The
// accessors rely on child positions in the playback view, so a reordered view has to be followed
// here.
struct Built {
  ui::element::FrameArena arena;
  UiTheme theme;
  std::optional<Element<PlayerMsg>> root;
  const ElementCore& core() const { return root->core(); }
  // Indexes without a check, so it holds only for the playback view, whose root has the stack as
  // its first child. The loading page has a top bar and a content area there instead.
  const ElementCore& stack() const { return *tree::kids(core())[0]; }
  // The video area is the bottom of the stack, so overlays start at child index 1. Several tests
  // count on that index.
  const ElementCore& video() const { return *tree::kids(stack())[0]; }
  const ElementCore* by_key(std::string_view k) const { return tree::by_key(core(), key_of(k)); }
  bool has_text(std::string_view s) const { return tree::by_text(core(), s) != nullptr; }
  const ElementCore* find(const std::function<bool(const ElementCore&)>& f) const { return tree::find(core(), f); }
  // The chrome frame: the stack child carrying the key bindings.
  const ElementCore* chrome() const {
    // Looks at the stack's direct children only. The root carries the same bindings, so a search
    // of the whole tree could stop at the root instead. With the chrome hidden no child matches
    // and the result is null.
    for (const auto* c : tree::kids(stack()))
      if (c->handlers && !c->handlers->key_bindings.empty()) return c;
    return nullptr;
  }
  // Finds the bar by its cursor value rather than by a key. It returns null when the position
  // cannot be sought, as happens without a duration.
  const ElementCore* progress() const {
    return find([](const ElementCore& e) { return e.handlers && e.handlers->cursor == 1; });
  }
  const ElementCore* controls() const {
    const auto* c = chrome();
    // The controls row is the first child of the chrome's fourth part; the middle area is the
    // second part. Null means the chrome is hidden, so callers either assert on it or show the
    // chrome first.
    return c ? tree::kids(*tree::kids(*c)[3])[0] : nullptr;
  }
};

// Builds one view without a runtime: no layout, focus or transitions, just the element tree. The
// holder is allocated first because the view is built from its arena and theme, and their
// addresses stay the same when the pointer is returned. Sizes are in cells, and now is in seconds.
std::unique_ptr<Built> build(const PlayerState& s, float w = 100, float h = 30, float now = 0) {
  auto b = std::make_unique<Built>();
  b->root = view(b->arena, b->theme, s, w, h, now);
  return b;
}

// Calls an element's pointer handler directly, with x relative to that element. An element without
// a handler and a handler that sends nothing both give nullopt, so an expected nullopt does not
// tell the two apart.
std::optional<P> pointer(const ElementCore& e, std::uint8_t phase, float x, float y = 0) {
  if (!e.handlers || !e.handlers->on_pointer) return std::nullopt;
  auto m = e.handlers->on_pointer(PointerEvent{x, y, phase});
  if (!m) return std::nullopt;
  return m->get<P>();
}

// Compares the path contents, not the pointers, so two separately made handles to one icon still
// match. An element with another payload gives false instead of throwing.
bool is_icon(const ElementCore& e, std::string_view path) {
  const auto* p = std::get_if<ui::element::IconPayload>(&e.payload);
  return p && *p->path == *ui::element::icon_path(path);
}

// Pins the width steps on both sides: at 59 the row is 1.5 high without a hint, at 60 it is 1 high
// with the short hint, and the long hint is there at 70. The next button follows has_next at every
// width, and the long hint mentions n only when there is a next item.
TEST(PlayerView, ControlsAndHintsByWidth) {
  const std::string long_next = "space pause · arrow keys seek · n next · f chrome · c subs · esc back";
  const std::string long_plain = "space pause · arrow keys seek · f chrome · c subs · esc back";
  struct Case {
    float w;
    bool has_next;
    float row_h;
    std::optional<std::string> hint;
  } cases[] = {
      {50, false, 1.5f, std::nullopt},
      {59, false, 1.5f, std::nullopt},
      {60, false, 1, "space pause · esc back"},
      {65, true, 1, "space pause · esc back"},
      {70, false, 1, long_plain},
      {100, true, 1, long_next},
  };
  for (const auto& c : cases) {
    auto info = playing();
    info.has_next = c.has_next;
    auto b = build(info, c.w);
    const auto* row = b->controls();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->height, Length::fixed(c.row_h)) << c.w;
    // An empty optional equals no string, so this also proves that hints which do not belong to
    // the width are absent, not just that the right one is present.
    for (const auto* hint : {&long_next, &long_plain}) EXPECT_EQ(b->has_text(*hint), c.hint == *hint) << c.w;
    EXPECT_EQ(b->has_text("space pause · esc back"), c.hint == "space pause · esc back") << c.w;
    EXPECT_EQ(b->by_key("player-next") != nullptr, c.has_next) << c.w;
    for (const char* k : {"player-back10", "player-toggle", "player-fwd10"}) EXPECT_NE(b->by_key(k), nullptr);
    // The 'n' binding exists with or without a next item, on the root and the chrome.
    EXPECT_EQ(tree::binding<P>(b->core(), tree::character(U'n')), P{P::Next});
    EXPECT_EQ(tree::binding<P>(*b->chrome(), tree::character(U'n')), P{P::Next});
  }
}

// Each side is formatted by its own size, so 59:59 may stand beside 1:00:00. For example, 3723000
// ms is 3723 s: one hour, then 123 s, which is 2:03, giving 1:02:03. Part seconds are dropped
// (59999 reads 0:59), a negative position shows as 0:00, and an unknown length as dashes.
TEST(PlayerView, TimeTexts) {
  struct Case {
    std::int64_t position;
    std::optional<std::int64_t> duration;
    std::string text;
  } cases[] = {
      {3723000, 7200000, "1:02:03 / 2:00:00"},
      {63000, 120000, "1:03 / 2:00"},
      {63000, std::nullopt, "1:03 / --:--"},
      {-5000, 59999, "0:00 / 0:59"},
      {3599999, 3600000, "59:59 / 1:00:00"},
  };
  for (const auto& c : cases) {
    auto info = playing();
    info.position = c.position;
    info.duration = c.duration;
    EXPECT_TRUE(build(info)->has_text(c.text)) << c.text;
  }
  EXPECT_EQ(time_text(3723000), "1:02:03");
  EXPECT_EQ(time_text(63000), "1:03");
}

// The flash is full at an age of 0.1 s, half faded at 0.95 s, and at 1.2 s still built but fully
// transparent; at 1.25 s it is no longer in the tree. Part seconds are cut towards zero on both
// sides, so −1500 ms reads -1s and not -2s. The sign picks the icon.
TEST(PlayerView, SeekFlash) {
  struct Case {
    std::int64_t delta;
    float age;
    std::optional<std::string> text;
    std::string_view icon;
    float opacity;
  } cases[] = {
      {-10000, 0.1f, "-10s", icons::kJumpBack, 1},
      {1500, 0.1f, "+1s", icons::kJumpForward, 1},
      {-1500, 0.1f, "-1s", icons::kJumpBack, 1},
      {10000, 0.95f, "+10s", icons::kJumpForward, 0.5f},
      {10000, 1.2f, "+10s", icons::kJumpForward, 0},
      {10000, 1.25f, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    auto info = playing();
    // With the chrome hidden and nothing else active, the flash is the only possible overlay,
    // which is what makes the child count and index below valid.
    info.chrome = false;
    // The second value is the time the seek happened, not an age. Building at 10 + age gives the
    // view the age to work out for itself.
    info.seek_flash = std::pair{c.delta, 10.0f};
    auto b = build(info, 100, 30, 10.0f + c.age);
    const auto* label = c.text ? tree::by_text(b->core(), *c.text) : nullptr;
    EXPECT_EQ(label != nullptr, c.text.has_value()) << c.delta << " " << c.age;
    // An expired flash must leave the tree altogether, so only the video area remains.
    if (!c.text) {
      EXPECT_EQ(tree::kids(b->stack()).size(), 1u);
      continue;
    }
    const auto* flash = tree::kids(b->stack())[1];
    // The age comes from subtracting floats near 11, which loses a few digits, hence a tolerance
    // here and a near-exact check on flash_opacity below.
    EXPECT_NEAR(*flash->opacity, c.opacity, 1e-4) << c.age;
    const auto* chip = tree::kids(*flash)[0];
    EXPECT_TRUE(is_icon(*tree::kids(*chip)[0], c.icon));
    EXPECT_EQ(tree::kids(*chip)[0]->color, b->theme.color(UiTheme::Accent));
    EXPECT_TRUE(label->bold);
  }
  EXPECT_FLOAT_EQ(flash_opacity(0.95f), 0.5f);
  EXPECT_FLOAT_EQ(flash_opacity(0.5f), 1.0f);
}

// The third argument is the status text's length in bytes; playing has 7. The untouched and cut
// lengths here all agree with a limit n = W − 22 − status length: 60 gives 31, enough for all 30
// characters; 50 gives 21, so 20 characters and the ellipsis.
TEST(PlayerView, TitleFitting) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  EXPECT_EQ(fit_title(thirty, 60, 7), thirty);
  EXPECT_EQ(fit_title(thirty, 50, 7), thirty.substr(0, 20) + "…");
  // The cut counts characters, not bytes: each é takes two bytes in UTF-8, so stopping after seven
  // bytes would split the fourth one and leave invalid text.
  EXPECT_EQ(fit_title("ééééééééééé", 0, 7), "ééééééé…");  // n at least 8: 7 characters and the ellipsis
  auto info = playing();
  info.title = thirty;
  EXPECT_TRUE(build(info, 60)->has_text(thirty));
  EXPECT_TRUE(build(info, 50)->has_text(thirty.substr(0, 20) + "…"));
  // A status note lengthens the chip and shortens the title.
  info.status_note = "buffering";
  EXPECT_TRUE(build(info, 60)->has_text("playing · buffering"));
  EXPECT_EQ(fit_title(thirty, 60, std::string("playing · buffering").size()), thirty.substr(0, 17) + "…");  // 20 bytes: n = 18
}

// Seeking maps x on the bar to x / width × duration, so 47 of 94 cells gives 60000 of 120000 ms.
// Positions past either end clamp to 0 or the duration, which matters for a captured drag that
// leaves the bar, and a NaN gives 0. Release sends nothing because the press or last move has
// already sought.
TEST(PlayerView, ProgressSeeking) {
  auto b = build(playing(), 100);
  const auto* bar = b->progress();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->height, Length::fixed(2));
  const float w = 94;  // W − 6
  struct Case {
    std::uint8_t phase;
    float x;
    std::optional<P> msg;
  } cases[] = {
      {PointerEvent::Press, w / 2, P::seek_to(60000)},
      {PointerEvent::Press, w * 2, P::seek_to(120000)},
      {PointerEvent::Press, -3, P::seek_to(0)},
      {PointerEvent::Move, w / 4, P::seek_to(30000)},  // a drag while captured keeps seeking
      {PointerEvent::Press, std::nanf(""), P::seek_to(0)},
      {PointerEvent::Release, w / 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer(*bar, c.phase, c.x), c.msg) << int(c.phase) << " " << c.x;
  // The largest 64-bit value has no exact double, and rounding takes it up to 2^63, which does not
  // fit back into the type. A full-width seek must still return the duration itself.
  EXPECT_EQ(seek_position(std::numeric_limits<std::int64_t>::max(), 1, 1), std::numeric_limits<std::int64_t>::max());
  // The played part: (W − 6 − 0.7) × 63/120.
  const auto parts = tree::kids(*tree::kids(*bar)[0]);
  // The marker takes 0.7 of the width, so the played part is scaled over the remaining 93.3: 93.3
  // × 0.525 = 48.98. At the end of the clip the two parts together then fill the bar exactly.
  EXPECT_NEAR(parts[0]->width.value, (w - 0.7f) * 63.0f / 120.0f, 1e-4);
  EXPECT_EQ(parts[1]->width, Length::fixed(0.7f));
  // Without a duration: a bar at 0 and nothing to seek.
  auto info = playing();
  // Clearing the duration must remove the seek target itself, not leave a bar that sends zeros.
  info.duration.reset();
  auto none = build(info);
  EXPECT_EQ(none->progress(), nullptr);
}

// Hover reports activity whenever the chrome is hidden, but with it shown only when the last
// activity is more than one second old, which keeps the pointer from sending a message on every
// move. Release carries x as a fraction of the area: 25 / 100 = 0.25. A plain move sends nothing.
TEST(PlayerView, VideoAreaGestures) {
  struct Case {
    bool chrome;
    float now, last_activity;
    std::uint8_t phase;
    float x;
    std::optional<P> msg;
  } cases[] = {
      {false, 5, 4.5f, PointerEvent::Press, 10, P{P::VideoPressed}},
      {false, 5, 4.5f, PointerEvent::Release, 25, P::released(0.25f)},
      {false, 5, 4.5f, PointerEvent::Move, 25, std::nullopt},
      {false, 5, 4.5f, PointerEvent::Hover, 25, P{P::PointerActivity}},   // chrome hidden
      {true, 5, 4.5f, PointerEvent::Hover, 25, std::nullopt},             // shown and recent
      {true, 5, 3.9f, PointerEvent::Hover, 25, P{P::PointerActivity}},    // shown, a second ago
      {true, 5, 4.0f, PointerEvent::Hover, 25, std::nullopt},             // exactly 1 s: not yet
  };
  for (const auto& c : cases) {
    auto info = playing();
    info.chrome = c.chrome;
    info.last_activity = c.last_activity;
    auto b = build(info, 100, 30, c.now);
    EXPECT_EQ(pointer(b->video(), c.phase, c.x), c.msg) << c.chrome << " " << int(c.phase);
  }
  // The chrome's middle area: release at a quarter of W − 4.
  auto b = build(playing(), 100, 30, 0);
  // This area is 96 cells wide, so x = 24 gives the same 0.25 as 25 does on the bare video. The
  // fraction has to come from the area's own width.
  const auto* middle = tree::kids(*b->chrome())[1];
  EXPECT_EQ(pointer(*middle, PointerEvent::Press, 3), P{P::VideoPressed});
  EXPECT_EQ(pointer(*middle, PointerEvent::Release, 24), P::released(0.25f));
  EXPECT_EQ(pointer(*b->chrome(), PointerEvent::Hover, 24, 3), std::nullopt);
  // The same state built two seconds later: the age is computed from the time given to the view,
  // so the frame layer above now reports activity.
  auto idle = build(playing(), 100, 30, 2);
  EXPECT_EQ(pointer(*idle->chrome(), PointerEvent::Hover, 24, 3), P{P::PointerActivity});
}

// The centre button has two possible homes: the chrome's middle area when the chrome is shown, a
// stack overlay of its own when it is not. Counting by key in both cases guards against building
// both at once, which would put one key in the tree twice.
TEST(PlayerView, PausedShowsTheCentreButtonOnce) {
  for (bool chrome : {false, true}) {
    auto info = playing();
    info.paused = true;
    info.chrome = chrome;
    auto b = build(info);
    EXPECT_EQ(tree::count(b->core(), [](const ElementCore& e) { return e.key == key_of("player-center-toggle"); }),
              1u);
    EXPECT_EQ(b->chrome() != nullptr, chrome);
    EXPECT_EQ(b->by_key("player-back") != nullptr, chrome);
    const auto* toggle = b->by_key("player-center-toggle");
    EXPECT_EQ(tree::click<P>(*toggle), P{P::TogglePause});
    if (chrome) {
      // Compares addresses, which works because both pointers come from the same tree.
      EXPECT_EQ(tree::kids(*tree::kids(*b->chrome())[1])[0], toggle);  // inside the middle area
      EXPECT_TRUE(b->has_text("paused"));
    } else {
      EXPECT_EQ(tree::kids(b->stack()).size(), 2u);  // video and the centre button only
    }
  }
  // Playing with the chrome hidden must leave the bare video, without a centre button.
  auto info = playing();
  info.chrome = false;
  EXPECT_EQ(tree::kids(build(info)->stack()).size(), 1u);
}

TEST(PlayerView, KeyBindings) {
  struct Case {
    ui::element::KeyDescriptor key;
    P msg;
  };
  ui::element::KeyDescriptor ctrl_q;
  // The descriptor is filled by hand because a Ctrl combination has its own tag, apart from the
  // plain character that tree::character makes.
  ctrl_q.tag = ui::element::KeyDescriptor::CtrlCharacter;
  ctrl_q.code_point = 'q';
  const Case cases[] = {
      {tree::named(KeyCode::Escape), P{P::Back}},     {tree::character(U' '), P{P::TogglePause}},
      {tree::named(KeyCode::Left), P::seek_by(-10000)}, {tree::named(KeyCode::Right), P::seek_by(10000)},
      {tree::character(U'f'), P{P::ToggleChrome}},    {tree::character(U'c'), P{P::ToggleSubtitles}},
      {tree::character(U'n'), P{P::Next}},            {ctrl_q, P{P::CtrlQ}},
  };
  auto b = build(playing());
  // Must stop the test on failure, because the loop below indexes the bindings by the case number.
  ASSERT_EQ(b->core().handlers->key_bindings.size(), 8u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(b->core().handlers->key_bindings[i].key, cases[i].key) << i;  // in this order
    EXPECT_EQ(tree::binding<P>(b->core(), cases[i].key), cases[i].msg) << i;
  }
  // Buttons send the same messages.
  EXPECT_EQ(tree::click<P>(*b->by_key("player-back10")), P::seek_by(-10000));
  EXPECT_EQ(tree::click<P>(*b->by_key("player-fwd10")), P::seek_by(10000));
  EXPECT_EQ(tree::click<P>(*b->by_key("player-toggle")), P{P::TogglePause});
  EXPECT_EQ(tree::click<P>(*b->by_key("player-back")), P{P::Back});
}

// Both overlays are checked with the chrome hidden and shown, as they share the stack with it. The
// subtitle stays directly above the video in either case, and its third padding value grows from 2
// to 5 when the chrome is there.
TEST(PlayerView, SubtitlesAndSeekingIndicator) {
  for (bool chrome : {false, true}) {
    auto info = playing();
    info.chrome = chrome;
    info.subtitle = "Hello there";
    info.seeking = true;
    auto b = build(info, 100, 30);
    const auto* sub = tree::kids(b->stack())[1];
    EXPECT_EQ(sub->padding, (ui::element::Padding{0, 4, chrome ? 5.0f : 2.0f, 4}));
    EXPECT_EQ(sub->align, ui::element::Align::End);
    const auto* box = tree::kids(*sub)[0];
    EXPECT_EQ(box->width, Length::fixed(80));
    EXPECT_EQ(box->background, (gfx::scene::Rgba{0, 0, 0, 0.7f}));
    EXPECT_TRUE(tree::kids(*box)[0]->bold);
    // The seeking indicator is the last overlay, with its spinner.
    const auto* seeking = tree::kids(b->stack()).back();
    EXPECT_NE(tree::by_text(*seeking, "seeking…"), nullptr);
    EXPECT_EQ(tree::count(*seeking, [](const ElementCore& e) { return e.kind == ui::element::ElementKind::Canvas; }), 1u);
  }
  auto info = playing();
  info.subtitle = "x";
  // At 20 cells the box is as wide as the view, against 80 at a width of 100. The temporary view
  // lives until the end of this statement, so the element pointers inside it remain valid.
  EXPECT_EQ(tree::kids(*tree::kids(build(info, 20)->stack())[1])[0]->width, Length::fixed(20));
}

// These screens come from other alternatives of the player state and have their own page layout,
// so they are read by text and key, not through the stack and chrome accessors.
TEST(PlayerView, LoadingAndErrorScreens) {
  auto loading = build(Loading{"Holiday", "opening the stream", 3.4f});
  EXPECT_TRUE(loading->has_text("3s elapsed"));
  EXPECT_TRUE(loading->has_text("opening the stream"));
  EXPECT_NE(loading->by_key("player-back"), nullptr);
  EXPECT_EQ(tree::count(loading->core(), [](const ElementCore& e) { return e.kind == ui::element::ElementKind::Canvas; }),
            1u);
  // The page: a top bar, then the content stretched below it.
  EXPECT_EQ(tree::kids(loading->core())[1]->height, Length::fill(1));

  // The retry flag decides two buttons at once: the retry button and the second back button appear
  // together or not at all.
  for (bool retry : {false, true}) {
    auto b = build(Error{"Holiday", "the file could not be read", retry});
    EXPECT_TRUE(b->has_text("the file could not be read"));
    EXPECT_EQ(b->by_key("player-retry") != nullptr, retry);
    EXPECT_EQ(b->by_key("player-back-2") != nullptr, retry);
    if (retry) {
      EXPECT_EQ(tree::click<P>(*b->by_key("player-retry")), P{P::Retry});
    }
    const auto* msg = tree::by_text(b->core(), "the file could not be read");
    // Wrapping goes with the fixed width: a long error has to break into lines within 60 cells.
    EXPECT_TRUE(std::get<ui::element::TextPayload>(msg->payload).wrap);
    EXPECT_EQ(msg->width, Length::fixed(60));
  }
}

// Touch sizes: the density flag is read once per process, so a child process runs these.
TEST(PlayerTouch, SizesUnderTouchDensity) {
  // The null test comes first because a string_view must not be made from a null pointer. Skipping
  // keeps this case harmless in an ordinary run of the whole binary.
  const char* v = std::getenv("UI_DENSITY");
  if (v == nullptr || std::string_view(v) != "touch") GTEST_SKIP() << "runs in the child of PlayerTouchChild";
  ASSERT_TRUE(touch_density());
  auto b = build(playing(), 100);
  EXPECT_EQ(b->controls()->height, Length::fixed(1.5f));
  EXPECT_EQ(b->progress()->height, Length::fixed(2.5f));
  const auto* toggle = b->by_key("player-toggle");
  // Under touch density the button is a 4 × 1.5 column around a 3.4-wide icon, where the default
  // is a bare icon 1.5 wide. The click belongs to the column, so the area around the icon reacts
  // too.
  EXPECT_EQ(toggle->kind, ui::element::ElementKind::Column);
  EXPECT_EQ(toggle->width, Length::fixed(4));
  EXPECT_EQ(toggle->height, Length::fixed(1.5f));
  EXPECT_NEAR(tree::kids(*toggle)[0]->width.value, 3.4f, 1e-6);
  EXPECT_EQ(tree::click<P>(*toggle), P{P::TogglePause});
  // The palette's and the finder's result rows keep their height.
  ui::element::FrameArena a;
  EXPECT_EQ(ui_components::palette::item_row<int>(a, b->theme, "x", "", "", false).core().height, Length::fixed(1.5f));
}

// The counterpart of the touch case, skipped when the whole binary is started under touch density.
TEST(PlayerTouch, DefaultSizesWithoutIt) {
  if (touch_density()) GTEST_SKIP();
  auto b = build(playing(), 100);
  const auto* toggle = b->by_key("player-toggle");
  EXPECT_EQ(toggle->kind, ui::element::ElementKind::Icon);
  EXPECT_EQ(toggle->width, Length::fixed(1.5f));
  EXPECT_EQ(b->progress()->height, Length::fixed(2));
}

TEST(PlayerTouchChild, RunsTheTouchCasesInAChildProcess) {
  // With the variable already set by the caller, this process no longer stands for the default
  // case, so no child is started.
  if (std::getenv("UI_DENSITY") != nullptr) GTEST_SKIP();
  // Runs this same test binary again through the Linux link to the running executable, limited to
  // one case by the filter.
  auto out = common::process::Command(std::filesystem::read_symlink("/proc/self/exe"))
                 .arg("--gtest_filter=PlayerTouch.SizesUnderTouchDensity")
                 .env("UI_DENSITY", "touch")
                 .output();
  ASSERT_TRUE(out);
  const std::string text = std::string(out->out.begin(), out->out.end()) + std::string(out->err.begin(), out->err.end());
  EXPECT_TRUE(out->status.success()) << text;
  // The exit status alone proves too little: GoogleTest also succeeds when the case is skipped or
  // the filter matches nothing. Only the count of one passed test and no skip show that the sizes
  // were really checked.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace
