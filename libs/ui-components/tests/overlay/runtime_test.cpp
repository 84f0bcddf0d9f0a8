// The overlays through the real runtime: cell-grid and PNG goldens of what a person sees, and
// what the runtime does with them (autofocus, entry transitions, layers, frames kept coming by
// a spinner). PIXORA_UPDATE_GOLDEN=1 rewrites the golden files instead (then look at them).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gfx/cells/cells.hpp"
#include "ui/testing_cells.hpp"
#include "gfx/image/bands.hpp"
#include "gfx/scene/offscreen.hpp"
#include "tree.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "ui_components/palette/finder.hpp"
#include "ui_components/palette/palette.hpp"
#include "ui_components/player/player.hpp"
#include "ui_components/spinner/spinner.hpp"
#include "ui_components/toast/toast.hpp"

namespace {

namespace el = ui::element;
namespace pal = ui_components::palette;
namespace toast = ui_components::toast;
namespace player = ui_components::player;
using el::FrameArena;
using el::Length;
using ui::runtime::UiRuntime;
namespace hit = ui::runtime::hit;
using ui::runtime::UiTheme;
using ui_testing::TestApp;
using ui_testing::TestMsg;

// Each overlay gets its own range of tags, so one message log can tell them apart. The offset
// inside a range is the variant index or the player's tag, so a range must be wider than its
// number of messages; the palette uses 100 to 103.
constexpr std::uint32_t kPaletteTag = 100, kFinderTag = 110, kToastTag = 120, kPlayerTag = 130;

// Turns an overlay's element into one sending TestMsg, keeping only what the tests compare. A
// toast message becomes its id as a byte, so ids above 255 would wrap; a player message keeps its
// tag but loses its milliseconds; palette and finder messages keep only their variant index. Tests
// that need the payload map the messages themselves.
template <class M>
el::Element<TestMsg> to_test(el::Element<M> e, std::uint32_t base) {
  // The base is captured by value because the mapping function is called on later input, long
  // after this call has returned.
  return std::move(e).template map<TestMsg>(el::SharedFn<TestMsg(M)>::make([base](M m) {
    if constexpr (std::is_same_v<M, toast::ToastMsg>) {
      return TestMsg{base, static_cast<std::uint8_t>(m)};
    } else if constexpr (std::is_same_v<M, player::PlayerMsg>) {
      return TestMsg{base + m.tag};
    } else {
      return TestMsg{static_cast<std::uint32_t>(base + m.index())};
    }
  }));
}

// A plain screen underneath the overlays.
el::Element<TestMsg> screen(FrameArena& a, const UiTheme& theme) {
  // The text is fixed, with no clock or random input, so golden files differ only when the drawing
  // does. Overlays with a scrim need something visible under them.
  auto col = el::column<TestMsg>(a).padding({1, 2, 1, 2}).gap(1).background(theme.color(UiTheme::Background));
  col = std::move(col).child(el::text<TestMsg>(a, "Library").bold(true));
  for (int i = 0; i < 8; ++i)
    col = std::move(col).child(el::text<TestMsg>(a, "photo_" + std::to_string(1000 + i) + ".jpg    2024-05-0" +
                                                        std::to_string(i + 1)));
  return col;
}

// Static, so the list outlives each view built from it. The order matters: tests name items by
// index, and the query gt matches two of the eight, Go To Line by its label and Jump To Mark
// (index 5) by its detail.
const std::vector<pal::PaletteItem>& commands() {
  static const std::vector<pal::PaletteItem> items = {
      {"Open File", "Ctrl+O"}, {"Save File", "Ctrl+S"},  {"Go To Line", "Ctrl+L"}, {"Close Tab", "Ctrl+W"},
      {"Find", "Ctrl+F"},      {"Jump To Mark", "Ctrl+G then T"}, {"Quit", "Ctrl+Q"}, {"Help", "F1"},
  };
  return items;
}

// A synthetic video frame that needs no decoder: red runs across, green runs down, and t moves the
// red part by 40 steps per unit, wrapping at 256. The same arguments give the same pixels, as the
// goldens require.
gfx::bitmap::Bitmap gradient(std::uint32_t w, std::uint32_t h, float t) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  const auto shift = static_cast<std::uint32_t>(t * 40.0f);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Four bytes per pixel, row by row; the index is widened before multiplying so that large
      // sizes do not overflow 32 bits.
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255 / w + shift) & 255);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 140;
      p[3] = 255;
    }
  return *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), true);
}

// Runs a TestApp inside the real runtime. The runtime owns the app; the raw pointer is taken
// before ownership moves and stays usable as long as rt does. Tests set view_fn through it, then
// call frame with explicit times, so nothing depends on the wall clock.
struct Driver {
  TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  Driver() {
    auto a = std::make_unique<TestApp>();
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
  }
  gfx::scene::SharedScene frame(float t, float w, float h, bool windowed = false) {
    gfx::input::FrameInput in;
    in.viewport = {w, h};
    in.time = t;
    in.windowed = windowed;
    // Only the windowed mode gets a cell size in pixels. It matches the 8 × 16 factor with which
    // golden_pair sizes its PNG.
    if (windowed) in.cell_px = {8, 16};
    return rt->frame(in);
  }
  // Returns the first region with this id, or null if the element has none. The pointer leads into
  // the runtime's own list, so copy what is needed before running another frame.
  const ui::runtime::hit::HitRegion* region(std::uint64_t id) const {
    for (const auto& r : rt->regions)
      if (r.id == id) return &r;
    return nullptr;
  }
};


using ui_testing::grid_text;

// Binary mode keeps the bytes as they are, which PNG data needs. A file that cannot be opened
// reads as an empty string, so check_golden tests for existence first.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares (or, with PIXORA_UPDATE_GOLDEN, writes) one golden file.
void check_golden(const std::string& name, const std::string& got) {
  const std::filesystem::path path = std::filesystem::path(OVERLAY_GOLDEN_DIR) / name;
  // In update mode nothing is compared, so the test passes whatever was drawn.
  if (std::getenv("PIXORA_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with PIXORA_UPDATE_GOLDEN=1 and look at it";
  // The comparison is byte for byte. On a difference the actual output goes to the temporary
  // directory under the same name, ready to be opened beside the golden.
  if (read_file(path) != got) {
    const auto out = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(out, std::ios::binary) << got;
    ADD_FAILURE() << name << " differs from " << path << "; got " << out;
  }
}

using ViewFn = std::function<el::Element<TestMsg>(FrameArena&, float, float, UiTheme&, float)>;

// The settled frame of a view (entry transitions over), as a cell grid and as a PNG.
void golden_pair(const std::string& name, float cols, float rows, float t, const ViewFn& view) {
  // Text metrics are set before anything is laid out, so that widths are counted the same way for
  // both outputs.
  ui::layout::text::set_terminal_metrics();
  for (bool windowed : {false, true}) {
    Driver d;
    float now = 0;
    d.app->view_fn = [&](FrameArena& a, float w, float h, UiTheme& theme) { return view(a, w, h, theme, now); };
    // Two frames are needed: this one, at time 0, starts the entry transitions, and the next one,
    // at t, shows them finished. With t = 1 the palette's 0.18 s slide is long over. A single
    // frame would capture the start of the slide.
    d.frame(0, cols, rows, windowed);
    now = t;
    // The view's time lives outside the app, so the change counter has to move for the runtime to
    // build the view again with the new value.
    ++d.app->changes;
    auto scene = d.frame(t, cols, rows, windowed);
    ASSERT_TRUE(scene) << name;
    if (!windowed) {
      check_golden(name + ".txt", grid_text(gfx::cells::render_cells(*scene, static_cast<std::uint32_t>(cols),
                                                                      static_cast<std::uint32_t>(rows))));
    } else {
      // Pixels per cell match the frame's cell size: 80 × 24 cells give a 640 × 384 image. As the
      // encoded file is compared, a change in the PNG encoder also changes these goldens.
      const auto w = static_cast<std::uint32_t>(cols * 8), h = static_cast<std::uint32_t>(rows * 16);
      const auto px = gfx::scene::render_to_pixels(*scene, w, h, 1);
      const auto png = gfx::image::encode_png(px, w, h);
      check_golden(name + ".png", std::string(png.begin(), png.end()));
    }
  }
}

// Later children are drawn over earlier ones, so the overlay has to come second.
el::Element<TestMsg> over_screen(FrameArena& a, UiTheme& theme, el::Element<TestMsg> overlay) {
  return el::stack<TestMsg>(a).child(screen(a, theme)).child(std::move(overlay));
}

// A partly typed query with the first match selected, in a grid of 70 × 22 cells.
TEST(OverlayGolden, PaletteAfterGt) {
  golden_pair("palette_gt", 70, 22, 1.0f, [](FrameArena& a, float w, float h, UiTheme& theme, float) {
    const pal::PaletteState st{"gt", 0, true};
    return over_screen(a, theme,
                       to_test(pal::overlay(st, a, pal::OverlayArgs{theme, commands(), w, h}), kPaletteTag));
  });
}

// One picture holds each kind of group result: two ready groups, one that failed and one still
// pending. The selection is 1, so the highlight is not on the default row.
TEST(OverlayGolden, FinderWithGroupsAFailureAndTheBar) {
  golden_pair("finder_groups", 80, 24, 1.0f, [](FrameArena& a, float w, float h, UiTheme& theme, float t) {
    // Static because the lambda returns an element before it is drawn, and the arguments refer to
    // this list.
    static const std::vector<pal::FinderGroup> groups = {
        pal::FinderGroup{pal::Ready{{{"cat.jpg", "2024 · Garden", "3.1 MB"}, {"catalog.pdf", "Documents", "120 KB"}}},
                         "files"},
        pal::FinderGroup{pal::Failed{"index offline"}, "text"},
        pal::FinderGroup{pal::Ready{{{"cats", "tag", "41 photos"}}}, "tags"},
        pal::FinderGroup{pal::Pending{}, "people"},
    };
    const pal::PaletteState st{"cat", 1, true};
    return over_screen(
        a, theme, to_test(pal::finder_overlay(st, a, pal::FinderOverlayArgs{theme, groups, w, h, true, t}), kFinderTag));
  });
}

// The middle text is too long for one line, so the golden also covers a tall card between two
// short ones, along with three different kinds.
TEST(OverlayGolden, ThreeToastsOverAScreen) {
  golden_pair("toasts_three", 80, 22, 1.0f, [](FrameArena& a, float, float, UiTheme& theme, float) {
    static const std::vector<toast::Toast> ts = {
        {"Library synced", 100.0f, 1, toast::ToastKind::Success},
        {"Uploading 3 photos in the background; this can take a while on a slow connection", 100.0f, 2,
         toast::ToastKind::Info},
        {"Server unreachable", 100.0f, 3, toast::ToastKind::Error},
    };
    return over_screen(a, theme, to_test(toast::overlay(ts, a, theme), kToastTag));
  });
}

// A spinner's picture depends only on the time it is drawn at, so two fixed times give two stable
// pictures. The 0 case draws both of its frames at time 0.
TEST(OverlayGolden, SpinnerAtTwoTimes) {
  for (float t : {0.0f, 0.25f}) {
    golden_pair(t == 0 ? "spinner_t0" : "spinner_t025", 12, 6, t, [](FrameArena& a, float, float, UiTheme& theme, float) {
      return el::column<TestMsg>(a)
          .align(el::Align::Center)
          .cross_align(el::Align::Center)
          .width(Length::fill(1))
          .height(Length::fill(1))
          .child(ui_components::spinner_sized<TestMsg>(a, theme, 4));
    });
  }
}

// A 90-minute film at 30:30, about a third of the way along the bar. It is long enough for the
// total to need an hours field.
player::PlaybackInfo movie() {
  player::PlaybackInfo p;
  p.duration = 5400000;
  p.position = 1830000;
  p.title = "Summer at the lake";
  p.frame = gradient(64, 36, 0);
  p.chrome = true;
  p.has_next = true;
  return p;
}

TEST(OverlayGolden, PlayerScreens) {
  struct Case {
    std::string name;
    player::PlayerState state;
  };
  auto with_all = movie();
  with_all.subtitle = "We should have come here years ago.";
  // The goldens are drawn at time 1, which makes the flash 0.5 s old and so still fully opaque.
  with_all.seek_flash = std::pair<std::int64_t, float>{10000, 0.5f};
  auto paused = movie();
  // Hiding the chrome puts the centre button over the bare video, the arrangement the playing case
  // does not show.
  paused.chrome = false;
  paused.paused = true;
  const Case cases[] = {
      {"player_playing", with_all},
      {"player_paused", paused},
      {"player_loading", player::Loading{"Summer at the lake", "opening the stream", 3.0f}},
      {"player_error", player::Error{"Summer at the lake", "the video could not be decoded", true}},
  };
  for (const auto& c : cases)
    golden_pair(c.name, 80, 24, 1.0f, [&](FrameArena& a, float w, float h, UiTheme& theme, float t) {
      return to_test(player::view(a, theme, c.state, w, h, t), kPlayerTag);
    });
}

// Follows the palette from its first frame to rest: focus goes to its input at once, transitions
// start for the scrim and the card, and the scenes change until the slide ends. After that the
// runtime must go quiet, or an open palette would keep the program drawing for nothing.
TEST(OverlayRuntime, PaletteTakesFocusAndAnimatesIn) {
  Driver d;
  d.app->view_fn = [](FrameArena& a, float w, float h, UiTheme& theme) {
    const pal::PaletteState st{"", 0, true};
    return over_screen(a, theme, to_test(pal::overlay(st, a, pal::OverlayArgs{theme, commands(), w, h}), kPaletteTag));
  };
  d.frame(0, 80, 24);
  EXPECT_EQ(d.rt->focused, el::key_of("palette-input"));  // autofocus on the first frame
  EXPECT_TRUE(d.rt->transition_starts.contains(el::key_of("palette-modal", "scrim")));
  EXPECT_TRUE(d.rt->transition_starts.contains(el::key_of("palette-modal")));
  // Mid-transition frames keep coming and differ; once the 0.18 s slide is over the runtime idles.
  auto mid = d.frame(0.09f, 80, 24);
  // 0.3 s is past the end of the slide, so this frame is the settled one that the idle check
  // compares with.
  auto end = d.frame(0.3f, 80, 24);
  ASSERT_TRUE(mid && end);
  EXPECT_NE(mid.get(), end.get());
  EXPECT_FALSE(mid->commands == end->commands);
  auto idle = d.frame(0.5f, 80, 24);
  // Comparing addresses, not contents, proves that no new scene was made: the runtime handed back
  // the one it had.
  EXPECT_EQ(idle.get(), end.get());
  // The card's outside-click message is Close; the scrim lies below it.
  const auto* card = d.region(el::key_of("palette-modal"));
  (void)card;
  bool close_found = false;
  // to_test adds the variant index to the tag, and Close is the fourth alternative, hence + 3.
  for (const auto& r : d.rt->regions)
    if (r.more().outside_click && r.more().outside_click->get<TestMsg>() == TestMsg{kPaletteTag + 3}) close_found = true;
  EXPECT_TRUE(close_found);
}

// An open palette takes the top layer, which would normally keep input from what lies in other
// layers. The toast's close button is exempt from that rule, so a toast can be dismissed without
// closing the palette first.
TEST(OverlayRuntime, ToastCloseStaysAboveAnOpenPalette) {
  Driver d;
  const std::vector<toast::Toast> ts = {{"saved", 100.0f, 7, toast::ToastKind::Success}};
  d.app->view_fn = [&](FrameArena& a, float w, float h, UiTheme& theme) {
    const pal::PaletteState st{"", 0, true};
    return el::stack<TestMsg>(a)
        .child(screen(a, theme))
        .child(to_test(pal::overlay(st, a, pal::OverlayArgs{theme, commands(), w, h}), kPaletteTag))
        .child(to_test(toast::overlay(ts, a, theme), kToastTag));
  };
  d.frame(0, 80, 24);
  const auto* x = d.region(ui_components::pair_key("toast-x", 7));
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->layer_exempt);  // reachable whatever the top layer
  // The toast's id travels as the message value, so the owner knows which one to remove.
  EXPECT_EQ(x->click->get<TestMsg>(), (TestMsg{kToastTag, 7}));
  const auto* input = d.region(el::key_of("palette-input"));
  ASSERT_NE(input, nullptr);
  // Shows that the palette really holds the top layer here; without this, the exemption checked
  // above would prove little.
  EXPECT_EQ(input->layer, ui::runtime::hit::top_layer(d.rt->regions));
  // The card lies at the bottom right, above the palette's scrim in drawing order.
  const auto* card = d.region(ui_components::pair_key("toast", 7));
  if (card) {
    // The grid is 80 × 24 and the list keeps one cell free at the edge: 80 − 1 = 79 and 24 − 1 =
    // 23.
    EXPECT_NEAR(card->rect.x + card->rect.w, 79, 1e-4);
    EXPECT_NEAR(card->rect.y + card->rect.h, 23, 1e-4);
  }
}

// The app reports no change between the first three frames, so the new scenes can only come from
// the animated canvas. Once the spinner is gone from the view, the runtime has to return to
// reusing its last scene.
TEST(OverlayRuntime, SpinnerKeepsFramesComingOnlyWhileBuilt) {
  Driver d;
  bool show = true;
  d.app->view_fn = [&](FrameArena& a, float, float, UiTheme& theme) {
    auto col = el::column<TestMsg>(a).child(el::text<TestMsg>(a, "loading"));
    if (show) col = std::move(col).child(ui_components::spinner_sized<TestMsg>(a, theme, 2));
    return col;
  };
  auto s0 = d.frame(0, 40, 10);
  auto s1 = d.frame(0.1f, 40, 10);
  auto s2 = d.frame(0.2f, 40, 10);
  ASSERT_TRUE(s0 && s1 && s2);
  EXPECT_NE(s1.get(), s0.get());
  EXPECT_NE(s2.get(), s1.get());
  EXPECT_TRUE(d.rt->canvas_animating);
  show = false;
  // Changing show alone is invisible to the runtime; moving the counter makes it build the view
  // without the spinner.
  ++d.app->changes;
  auto gone = d.frame(0.3f, 40, 10);
  EXPECT_FALSE(d.rt->canvas_animating);
  auto later = d.frame(0.4f, 40, 10);
  // The same address twice means that nothing asks for new frames any more.
  EXPECT_EQ(later.get(), gone.get());
}

// Checks positions from layout alone, without a runtime. The first toast in the list ends up
// highest and the last one sits at the bottom; the free cell around the list puts the edges at 99
// and 29 in a 100 × 30 area.
TEST(OverlayRuntime, ToastsStackBottomRightInListOrder) {
  ui::layout::text::set_terminal_metrics();
  FrameArena a;
  UiTheme theme;
  const std::vector<toast::Toast> ts = {{"a", 1.0f, 1}, {"b", 1.0f, 2}, {std::string(50, 'c'), 1.0f, 3}};
  auto stack = toast::overlay(ts, a, theme);
  const auto node = tree::lay_out(stack.core(), 100, 30);
  std::vector<tree::Rect> cards;
  for (const auto& n : node.children) cards.push_back(n.rect);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_LT(cards[0].y, cards[1].y);
  EXPECT_LT(cards[1].y, cards[2].y);
  for (const auto& r : cards) EXPECT_FLOAT_EQ(r.x + r.w, 99);  // right-aligned inside the padding
  EXPECT_FLOAT_EQ(cards[2].y + cards[2].h, 29);
  EXPECT_FLOAT_EQ(cards[2].w, 56);
  EXPECT_GT(cards[2].h, cards[0].h);  // 50 characters wrap in a 56-wide card
  // An empty list: a zero-height column that takes no room.
  auto col = el::column<toast::ToastMsg>(a).child(toast::overlay({}, a, theme)).child(el::text<toast::ToastMsg>(a, "x"));
  const auto laid = tree::lay_out(col.core(), 100, 30);
  EXPECT_FLOAT_EQ(laid.children[0].rect.h, 0);
  EXPECT_FLOAT_EQ(laid.children[1].rect.y, 0);
}

}  // namespace

namespace {

using gfx::input::InputEvent;
using gfx::input::KeyCode;
namespace ev = gfx::input::ev;

// An owner of a palette and a toast list that applies their messages, as a program does.
class OwnerApp final : public ui::App<TestMsg, ui_testing::PendingRequest> {
 public:
  // Takes its own copy of the items, so each view built from items_ stays valid as long as the app
  // does.
  explicit OwnerApp(std::vector<pal::PaletteItem> items) : items_(std::move(items)) {}

  bool update(TestMsg& m) override {
    // Moves for every message, even one with an unknown tag, because the runtime reads this
    // counter to learn that the view has to be rebuilt. One test sends tag 999 for just that
    // effect.
    ++changes_;
    log.push_back(m);
    if (m.tag == kToastTag) {
      toast::dismiss(toasts, m.value);
    } else if (m.tag >= kPaletteTag && m.tag < kPaletteTag + 4) {
      // Rebuilds the palette message from its tag; the offsets follow the order of the variant:
      // Query, Select, Open, Close. This has to stay the exact reverse of map_palette in view, or
      // messages would arrive as the wrong kind.
      pal::PaletteMsg msg = m.tag == kPaletteTag       ? pal::PaletteMsg(pal::Query{m.text})
                            : m.tag == kPaletteTag + 1 ? pal::PaletteMsg(pal::Select{m.value})
                            : m.tag == kPaletteTag + 2 ? pal::PaletteMsg(pal::Open{m.value})
                                                       : pal::PaletteMsg(pal::Close{});
      // The update gives back an item index only when something is to be opened, so moving the
      // selection or closing adds nothing to the list.
      if (auto i = pal::update(state, std::move(msg))) opened.push_back(*i);
    }
    return false;
  }
  bool tick(float) override { return false; }
  std::uint64_t change_counter() const override { return changes_; }
  std::vector<ui_testing::PendingRequest> take_requests() override { return {}; }
  bool caption_controls() const override { return false; }
  el::Element<TestMsg> view(FrameArena& a, float w, float h, UiTheme& theme) override {
    // Unlike to_test, this mapping carries the query text, the selected position or the opened
    // index along, since update needs them to act. Numbers are cut to a byte, which is enough for
    // the lists of at most 15 items used here.
    auto map_palette = el::SharedFn<TestMsg(pal::PaletteMsg)>::make([](pal::PaletteMsg m) {
      TestMsg t{kPaletteTag + static_cast<std::uint32_t>(m.index())};
      if (auto* q = std::get_if<pal::Query>(&m)) t.text = q->text;
      if (auto* s = std::get_if<pal::Select>(&m)) t.value = static_cast<std::uint8_t>(s->position);
      if (auto* o = std::get_if<pal::Open>(&m)) t.value = static_cast<std::uint8_t>(o->index);
      return t;
    });
    return el::stack<TestMsg>(a)
        .child(screen(a, theme))
        .child(pal::overlay(state, a, pal::OverlayArgs{theme, items_, w, h}).map<TestMsg>(map_palette))
        .child(to_test(toast::overlay(toasts, a, theme), kToastTag));
  }

  pal::PaletteState state{"", 0, true};
  std::vector<toast::Toast> toasts;
  std::vector<std::uint64_t> opened;
  std::vector<TestMsg> log;

 private:
  std::vector<pal::PaletteItem> items_;
  std::uint64_t changes_ = 1;
};

// Plays a person at the keyboard and mouse of an OwnerApp. Input passes through the runtime and
// reaches the app as messages, and the tests then read the app's state. The constructor already
// runs one frame, so focus and regions exist before the first input.
struct Owner {
  OwnerApp* app;
  std::unique_ptr<UiRuntime> rt;
  float t = 0;
  explicit Owner(std::vector<pal::PaletteItem> items) {
    auto a = std::make_unique<OwnerApp>(std::move(items));
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    frame();
  }
  void frame(std::vector<InputEvent> events = {}) {
    gfx::input::FrameInput in;
    in.viewport = {80, 24};
    // Every call moves time on by half a second, more than the palette's 0.18 s slide, so a
    // transition that starts in one frame is over by the next.
    in.time = (t += 0.5f);
    in.events = events;
    rt->frame(in);
  }
  // One frame per character, as in real typing, so each one meets the state left by the one
  // before. Each byte is taken as a character of its own, so only ASCII text works.
  void type(std::string_view s) {
    for (char c : s) frame({InputEvent(ev::Char{{}, static_cast<char32_t>(c)})});
  }
  void key(KeyCode k) { frame({InputEvent(ev::Key{k, 0, {}})}); }
  // Press and release come in separate frames, so a click also has to survive a frame between the
  // two.
  void click(float x, float y) {
    frame({InputEvent(ev::MouseDown{{x, y}})});
    frame({InputEvent(ev::MouseUp{{x, y}})});
  }
  // Returns a copy, so the rectangle can still be used after later frames have replaced the
  // regions.
  std::optional<tree::Rect> rect(std::uint64_t id) const {
    for (const auto& r : rt->regions)
      if (r.id == id) return r.rect;
    return std::nullopt;
  }
  std::string grid() const {
    // Draws the last scene at the same 80 × 24 size that frame uses as its viewport.
    return grid_text(gfx::cells::render_cells(*rt->last_scene, 80, 24));
  }
};

// The label texts are kept in a static list that is filled completely before any item is made, so
// items may refer to them after the return. A second call clears that list, so use only the latest
// result.
std::vector<pal::PaletteItem> many(int n) {
  static std::vector<std::string> labels;
  labels.clear();
  labels.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) labels.push_back("match " + std::to_string(i));
  std::vector<pal::PaletteItem> out;
  for (const auto& l : labels) out.push_back({l, ""});
  return out;
}

}  // namespace

TEST(OverlayDispatch, TypeMoveAndOpen) {
  ui::layout::text::set_terminal_metrics();
  Owner o(commands());
  EXPECT_EQ(o.rt->focused, el::key_of("palette-input"));
  // Each letter goes through the focused input, so this also proves that autofocus works without a
  // click.
  o.type("gt");
  EXPECT_EQ(o.app->state.query, "gt");
  // The last letter changed the state during its own frame; one more frame is run so that the grid
  // read below shows the filtered list.
  o.frame();
  EXPECT_NE(o.grid().find("2 of 8"), std::string::npos) << o.grid();
  o.key(KeyCode::Down);
  EXPECT_EQ(o.app->state.selected, 1u);
  o.key(KeyCode::Enter);
  // The selection is a position among the matches, while opening reports the index in the full
  // list: position 1 of the two matches is item 5.
  EXPECT_EQ(o.app->opened, (std::vector<std::uint64_t>{5}));  // Jump To Mark, matched by its detail
  EXPECT_FALSE(o.app->state.open);
  EXPECT_EQ(o.app->state.query, "gt");  // kept for the next opening
  o.frame();
  EXPECT_EQ(o.grid().find("2 of 8"), std::string::npos);
}

// A fresh owner for each case, because the first close would leave nothing for the next one to
// test. The two clicks lie near opposite corners of the 80 × 24 screen, both outside the card.
TEST(OverlayDispatch, EscapeAndOutsideClicksClose) {
  ui::layout::text::set_terminal_metrics();
  struct Case {
    const char* name;
    std::function<void(Owner&)> act;
  } cases[] = {
      {"Escape", [](Owner& o) { o.key(KeyCode::Escape); }},
      {"press and release on the scrim", [](Owner& o) { o.click(2, 20); }},
      {"press and release far right", [](Owner& o) { o.click(78, 1); }},
  };
  for (const auto& c : cases) {
    Owner o(commands());
    c.act(o);
    EXPECT_FALSE(o.app->state.open) << c.name;
    EXPECT_TRUE(o.app->opened.empty()) << c.name;
  }
  // A press and release inside the card keeps it open.
  Owner o(commands());
  const auto input = o.rect(el::key_of("palette-input"));
  ASSERT_TRUE(input);
  // Half a cell down puts the click in the middle of the row and not on its edge.
  o.click(input->x + 2, input->y + 0.5f);
  EXPECT_TRUE(o.app->state.open);
}

// The row's key is made from the item's index, so the region looked up for 3 must open item 3. A
// single click both opens the item and closes the palette.
TEST(OverlayDispatch, ClickOnARowOpensItsItem) {
  ui::layout::text::set_terminal_metrics();
  Owner o(commands());
  const auto row = o.rect(ui_components::pair_key("palette-item", 3));
  ASSERT_TRUE(row);
  o.click(row->x + 1, row->y + 0.5f);
  EXPECT_EQ(o.app->opened, (std::vector<std::uint64_t>{3}));
  EXPECT_FALSE(o.app->state.open);
}

// The result list hides its scroll bars, so its right-most column belongs to the rows: a click
// there opens the row's item rather than starting an invisible thumb drag.
TEST(OverlayDispatch, ClickOnTheLastColumnOfARowOpensItsItem) {
  ui::layout::text::set_terminal_metrics();
  // Fifteen items are more than the list has room for; only an overflowing list would have a
  // scroll bar to get in the way.
  Owner o(many(15));
  const auto row = o.rect(ui_components::pair_key("palette-item", 2));
  ASSERT_TRUE(row);
  const hit::HitRegion* list = nullptr;
  // Picks the scroll region that covers the row. The loop does not stop early, so when several
  // overlap, the last one in the list wins.
  for (const auto& r : o.rt->regions)
    if (r.kind == hit::HitKind::Scroll && hit::contains(r.rect, row->x + 1, row->y + 0.5f)) list = &r;
  ASSERT_TRUE(list);
  ASSERT_GT(list->content_h, list->rect.h);  // the list overflows: a drawn bar would sit here
  EXPECT_TRUE(list->scrollbars_hidden);
  // Half a cell in from the right edge is the centre of the last column, just where a thumb would
  // be.
  o.click(list->rect.x + list->rect.w - 0.5f, row->y + 0.5f);
  EXPECT_EQ(o.app->opened, (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(o.app->state.open);
}

// Fifteen items match but only ten rows are built, so twelve presses of Down stop at position 9.
// Going further would select something that is not on the screen, and Enter would open an item the
// person cannot see.
TEST(OverlayDispatch, SelectionStopsAtTheTenthBuiltRow) {
  ui::layout::text::set_terminal_metrics();
  Owner o(many(15));
  for (int i = 0; i < 12; ++i) o.key(KeyCode::Down);
  EXPECT_EQ(o.app->state.selected, 9u);
  o.key(KeyCode::Enter);
  EXPECT_EQ(o.app->opened, (std::vector<std::uint64_t>{9}));
}

TEST(OverlayDispatch, ToastCloseIsClickableAboveTheOpenPalette) {
  ui::layout::text::set_terminal_metrics();
  Owner o(commands());
  o.app->toasts = {{"saved", 100.0f, 7, toast::ToastKind::Success}};
  // The toast list was changed behind the app's back. Tag 999 belongs to no overlay, so update
  // touches neither the toasts nor the palette.
  TestMsg nothing{999};
  o.app->update(nothing);  // moves the change counter: the next frame shows the toast
  o.frame();
  const auto x = o.rect(ui_components::pair_key("toast-x", 7));
  ASSERT_TRUE(x);
  o.click(x->x + x->w / 2, x->y + x->h / 2);
  EXPECT_TRUE(o.app->toasts.empty());
  // The click landed outside the palette's card, yet it must not count as an outside click that
  // closes the palette.
  EXPECT_TRUE(o.app->state.open);
}

namespace {

// A player view under the real dispatch; its messages logged as (tag, ms).
struct PlayerDriver {
  // The runtime owns the app, as in Driver. Unlike Owner, time does not move by itself: t stays at
  // 10 until a test changes it, so ages such as that of the last activity are exact.
  TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  player::PlayerState state;
  float t = 10;
  explicit PlayerDriver(player::PlayerState s) : state(std::move(s)) {
    auto a = std::make_unique<TestApp>();
    app = a.get();
    // Captures this, so the driver has to stay where it was made; moving it would leave the view
    // function pointing at the old object. It reads state and t anew at every build.
    app->view_fn = [this](FrameArena& ar, float w, float h, UiTheme& theme) {
      return player::view(ar, theme, state, w, h, t)
          .map<TestMsg>(el::SharedFn<TestMsg(player::PlayerMsg)>::make([](player::PlayerMsg m) {
            // The milliseconds travel as text, because the value field elsewhere holds just a byte
            // and could not carry a seek target.
            return TestMsg{kPlayerTag + m.tag, 0, std::to_string(m.ms)};
          }));
    };
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    frame();
  }
  void frame(std::vector<InputEvent> events = {}) {
    gfx::input::FrameInput in;
    in.viewport = {100, 30};
    in.time = t;
    in.events = events;
    rt->frame(in);
  }
  // Hands over the log and empties it, so each check sees only what happened since the last one.
  // Tags are given without the player's base, ready to compare with PlayerMsg constants.
  std::vector<std::pair<std::uint32_t, std::string>> take() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& m : app->messages) out.emplace_back(m.tag - kPlayerTag, m.text);
    app->messages.clear();
    return out;
  }
};

using Log = std::vector<std::pair<std::uint32_t, std::string>>;

}  // namespace

// The press seeks at once and captures the pointer, so moves keep seeking even after it leaves the
// bar, until release. With 94 cells for 94000 ms, x = 13 is cell 10 and gives 10000; a move far to
// the right clamps to the full 94000. The release adds no message.
TEST(OverlayDispatch, PlayerBarSeeksWhilePressedAndDragged) {
  player::PlaybackInfo info;
  info.duration = 94000;  // one second per cell of the 94-cell bar
  info.chrome = true;
  PlayerDriver p(info);
  // The bar starts at x 3; the progress area lies above the controls and the bottom padding.
  const float y = 30 - 1 - 1 - 1;
  p.frame({InputEvent(ev::MouseDown{{3 + 10, y}})});
  p.frame({InputEvent(ev::MouseMove{{3 + 47, y}})});
  p.frame({InputEvent(ev::MouseMove{{3 + 200, y - 10}})});  // captured: still seeking, clamped
  p.frame({InputEvent(ev::MouseUp{{3 + 200, y - 10}})});
  const Log want = {{player::PlayerMsg::SeekTo, "10000"},
                    {player::PlayerMsg::SeekTo, "47000"},
                    {player::PlayerMsg::SeekTo, "94000"}};
  EXPECT_EQ(p.take(), want);
}

TEST(OverlayDispatch, PlayerKeysAndHoverWithOverlaysShown) {
  // Chrome hidden, paused, with a subtitle, a seek flash and the seeking indicator: the overlays
  // take no layer of their own, so the root's keys and the video area's pointer still work.
  player::PlaybackInfo info;
  info.duration = 60000;
  info.paused = true;
  info.subtitle = "hello";
  // At t = 10 this flash is 0.1 s old, so it is on the screen during all the input below.
  info.seek_flash = std::pair<std::int64_t, float>{10000, 9.9f};
  info.seeking = true;
  // The activity is only 0.2 s old, which would silence hovering if the chrome were shown. With it
  // hidden, the move below must still be reported.
  info.last_activity = 9.8f;
  PlayerDriver p(info);
  p.frame({InputEvent(ev::Char{{}, U' '})});
  p.frame({InputEvent(ev::Key{KeyCode::Right, 0, {}})});
  gfx::input::Modifiers ctrl;
  ctrl.ctrl = true;
  p.frame({InputEvent(ev::Char{ctrl, U'q'})});
  p.frame({InputEvent(ev::MouseMove{{20, 5}})});  // hover over the video with the chrome hidden
  const Log want = {{player::PlayerMsg::TogglePause, "0"},
                    {player::PlayerMsg::SeekBy, "10000"},
                    {player::PlayerMsg::CtrlQ, "0"},
                    {player::PlayerMsg::PointerActivity, "0"}};
  EXPECT_EQ(p.take(), want);
  // The centre button over the video is clickable.
  p.frame({InputEvent(ev::MouseDown{{50, 15}})});
  p.frame({InputEvent(ev::MouseUp{{50, 15}})});
  const auto got = p.take();
  ASSERT_FALSE(got.empty());
  // Looks at the last message only, as the pointer's arrival there may also be logged as activity.
  EXPECT_EQ(got.back(), (std::pair<std::uint32_t, std::string>{player::PlayerMsg::TogglePause, "0"}));

  // With the chrome shown and recent activity, hovering sends nothing; a second later it does.
  auto shown = std::get<player::PlaybackInfo>(p.state);
  shown.chrome = true;
  shown.paused = false;
  // Half a second old at t = 10, so the first move stays silent. At 10.6 the age is 1.1 s, past
  // the one-second limit.
  shown.last_activity = 9.5f;
  PlayerDriver c(shown);
  c.frame({InputEvent(ev::MouseMove{{40, 10}})});
  EXPECT_TRUE(c.take().empty());
  c.t = 10.6f;
  // The view takes the time when it is built, so a rebuild is needed before the pointer handlers
  // can know that a second has passed.
  ++c.app->changes;
  c.frame();
  c.frame({InputEvent(ev::MouseMove{{41, 10}})});
  EXPECT_EQ(c.take(), (Log{{player::PlayerMsg::PointerActivity, "0"}}));
}

// An owner can leave closed overlays in its stack at all times. Though they come after the screen
// and so lie above it, they must not catch clicks or keys meant for what is underneath.
TEST(OverlayDispatch, ClosedOverlaysLeaveTheScreenInteractive) {
  Driver d;
  const std::vector<pal::FinderGroup> groups;
  d.app->view_fn = [&](FrameArena& a, float w, float h, UiTheme& theme) {
    auto under = el::column<TestMsg>(a)
                     .on_key(tree::character(U'k'), TestMsg{7})
                     .child(el::button<TestMsg>(a, "under", TestMsg{8}).key("under").width(Length::fixed(10)));
    return el::stack<TestMsg>(a)
        .child(std::move(under))
        .child(to_test(pal::overlay(pal::PaletteState{}, a, pal::OverlayArgs{theme, commands(), w, h}), kPaletteTag))
        .child(to_test(pal::finder_overlay(pal::PaletteState{}, a, pal::FinderOverlayArgs{theme, groups, w, h, false, 0}),
                       kFinderTag))
        .child(to_test(toast::overlay({}, a, theme), kToastTag));
  };
  d.frame(0, 80, 24);
  const auto* b = d.region(el::key_of("under"));
  ASSERT_NE(b, nullptr);
  // The position is copied out before the next frame, so the region pointer is not used once the
  // list may have changed.
  const float x = b->rect.x + 1, y = b->rect.y + b->rect.h / 2;
  gfx::input::FrameInput in;
  in.viewport = {80, 24};
  // Press, release and key arrive in one frame and must be handled in this order: the button's
  // message comes first, then the column's.
  const std::vector<InputEvent> click = {InputEvent(ev::MouseDown{{x, y}}), InputEvent(ev::MouseUp{{x, y}}),
                                         InputEvent(ev::Char{{}, U'k'})};
  in.events = click;
  in.time = 0.5f;
  d.rt->frame(in);
  EXPECT_EQ(d.app->messages, (std::vector<TestMsg>{TestMsg{8}, TestMsg{7}}));
}
