/*
 * Builds small element trees in a frame arena and checks what the builder calls leave behind:
 * payloads, keys, handlers, the order of children, and when messages and captured objects are
 * released. Builder calls pass the element along by move, and the result is read through core() or
 * children_mut(). Many tests keep the tree in an inner block, because it has to be gone before
 * live() can be 0 and before the arena may be reset; a reset with living elements ends the
 * process. What ends the process, or depends on state read once per process, runs in a child
 * process through death tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/siphash.hpp"
#include "ui/element/element.hpp"

namespace {

using namespace ui::element;

using Msg = int;

// EXPECT_DEATH searches the child's error output for this text, so a crash for another reason does
// not pass.
constexpr const char* kNotContainer =
    "internal error: entered unreachable code: only containers collect children";

TEST(ElementTreeDeathTest, OnlyContainersCollectChildren) {
  // In this style the child starts the test binary again and runs the test from its beginning,
  // instead of going on from a fork in the middle of a possibly threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FrameArena a;
        auto t = text<Msg>(a, "x").child(text<Msg>(a, "y"));
      },
      kNotContainer);
  // The list is empty, so the kind of the element decides, not whether there is something to add.
  EXPECT_DEATH(
      {
        FrameArena a;
        std::vector<Element<Msg>> none;
        auto b = button<Msg>(a, "ok", 1).children(std::move(none));
      },
      kNotContainer);
  // Even asking a leaf for its list stops the process, before anything is put in it.
  EXPECT_DEATH(
      {
        FrameArena a;
        auto s = spacer<Msg>(a);
        s.children_mut();
      },
      kNotContainer);
}

// An absent child is the exception to the rule that leaves take no children: nothing would be
// added, so the call passes the element through unchanged. A view can thus hand over an optional
// child without testing it first.
TEST(ElementTree, AbsentChildOnLeafIsIgnored) {
  FrameArena a;
  auto t = text<Msg>(a, "x").child(std::nullopt);
  EXPECT_EQ(t.kind(), ElementKind::Text);
  EXPECT_EQ(std::get<TextPayload>(t.core().payload).text, "x");
}

TEST(ElementTree, ChildrenKeepOrderAcrossGrowth) {
  FrameArena a(256);  // small chunks: lists move between chunks while growing
  auto col = column<Msg>(a);
  for (int i = 0; i < 100; ++i) {
    col = std::move(col).child(text<Msg>(a, std::to_string(i)));
    if (i % 7 == 0) (void)a.copy("interleaved");  // the list is no longer the newest allocation
  }
  // The bulk call has to append behind the 100 children already there, not replace them.
  std::vector<Element<Msg>> more;
  for (int i = 100; i < 110; ++i) more.push_back(text<Msg>(a, std::to_string(i)));
  col = std::move(col).children(std::move(more));
  auto& list = col.children_mut();
  ASSERT_EQ(list.size(), 110u);
  for (int i = 0; i < 110; ++i) EXPECT_EQ(std::get<TextPayload>(list[i].payload).text, std::to_string(i));
}

// Growth in place is seen by the data pointer: it stays while the list can extend where it lies
// and changes once its items had to move. A pointer or reference into a list is therefore not to
// be kept across growth.
TEST(ElementTree, ListGrowsInPlaceWhenNewest) {
  FrameArena a;
  auto row_e = row<Msg>(a);
  auto& list = row_e.children_mut();
  list.reserve(4);
  const void* first = list.data();
  list.reserve(8);
  EXPECT_EQ(list.data(), first);
  // Strings and records come from blocks of their own: they never stand in a list's way.
  (void)a.copy("z");
  list.reserve(16);
  EXPECT_EQ(list.data(), first);
  // Another list allocated after it does: the list moves.
  auto other = column<Msg>(a);
  // Reserving gives the second list storage right behind the first one, which then has no room to
  // extend to 32.
  other.children_mut().reserve(4);
  list.reserve(32);
  EXPECT_NE(list.data(), first);
}

TEST(ElementTree, OpacityClampedAndPlaceholderOnlyOnTextInput) {
  FrameArena a;
  struct Case {
    float in, out;
  };
  // Values outside 0 to 1 go to the nearer limit. NaN has no nearer limit and becomes 1, fully
  // opaque, so that it never reaches the core.
  for (Case c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.25f, 0.25f}, Case{NAN, 1.0f}}) {
    auto e = spacer<Msg>(a).opacity(c.in);
    ASSERT_TRUE(e.core().opacity.has_value());
    EXPECT_EQ(*e.core().opacity, c.out) << c.in;
  }
  // A text has no placeholder, so the call is ignored and the payload stays a text.
  auto t = text<Msg>(a, "a").placeholder("p");
  EXPECT_EQ(std::get<TextPayload>(t.core().payload).text, "a");

  // The message type is not named here but follows from what the callback returns.
  auto in = text_input(a, "v", [](std::string s) { return static_cast<Msg>(s.size()); });
  const auto& p = std::get<TextInputPayload>(in.core().payload);
  EXPECT_EQ(p.placeholder, "");
  EXPECT_FALSE(p.mask.has_value());
  EXPECT_FALSE(p.multiline);
  EXPECT_FALSE(p.submit_on_enter);
  // p refers into the element that is moved from here, so the new element's payload is looked up
  // again.
  auto in2 = std::move(in).placeholder("search");
  EXPECT_EQ(std::get<TextInputPayload>(in2.core().payload).placeholder, "search");
}

// A path that cannot be read completely gives no path at all: "M5 15l" has a valid start but lacks
// the numbers of its last command, and even the start is dropped. The pointer is set all the same,
// so a reader has to test for an empty path, not for null. The size is 4 by 2 whatever the data.
TEST(ElementTree, IconFromJunkHasEmptyPathAndFixedSize) {
  FrameArena a;
  struct Case {
    const char* data;
    bool empty;
  };
  for (Case c : {Case{"junk", true}, Case{"M5 15l", true}, Case{"M19 9l-7 7-7-7", false}}) {
    auto i = icon<Msg>(a, c.data, 1.8f);
    const auto& p = std::get<IconPayload>(i.core().payload);
    ASSERT_TRUE(p.path);
    EXPECT_EQ(p.path->empty(), c.empty) << c.data;
    EXPECT_EQ(i.core().width, Length::fixed(4));
    EXPECT_EQ(i.core().height, Length::fixed(2));
    EXPECT_EQ(p.stroke_width, 1.8f);
  }
}

TEST(ElementTree, KeysSeparateParts) {
  FrameArena a;
  auto k = [&](auto... parts) { return *spacer<Msg>(a).key(parts...).core().key; };
  // Both calls join to "abc", yet the hashes differ, because the end of a string part is hashed
  // too. The fixed numbers pin the hash itself: a change in how parts are fed to it would give
  // existing keys other ids.
  EXPECT_EQ(k("ab", "c"), 0x483b522d8a90da0bULL);
  EXPECT_EQ(k("a", "bc"), 0x6752b020134185f3ULL);
  EXPECT_EQ(k("win-close"), 0x8a1e61c5a3a709b4ULL);
  EXPECT_EQ(k("win-close"), key_of("win-close"));
  // An empty part still counts as a part through its end mark.
  EXPECT_NE(k("a", "b", "c"), k("a", "bc", ""));
  // An integer part is its 8 little-endian bytes.
  common::siphash::SipHasher13 h;
  // Rebuilds the key by hand: a 0xff byte closes each string part, and "t", 0xff, "row", 0xff make
  // 6 bytes. The integer needs no such mark, since its length is fixed.
  h.write(std::string_view("t\xff" "row\xff", 6));
  // The length is given because a view made from the pointer alone would end at the first zero
  // byte.
  h.write(std::string_view("\x05\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(k("t", "row", std::uint64_t{5}), h.finish());
}

// Meant for a child process: it sets or removes the variable before the first touch_scale call and
// packs the outcome into an exit code, the only thing the parent sees. 1 means a scale of 1 was
// raised to 1.5, 2 that it was kept, 3 that a scale of 2 was changed, 4 anything else.
int touch_child(const char* value) {
  if (value)
    setenv("UI_DENSITY", value, 1);
  else
    unsetenv("UI_DENSITY");
  const bool low = touch_scale(1.0f) == 1.5f;
  // 2.0 has to stay in both modes: the touch setting is a lower bound, not a factor, which would
  // give 3.0.
  const bool high_kept = touch_scale(2.0f) == 2.0f;
  const bool low_kept = touch_scale(1.0f) == 1.0f;
  if (!high_kept) return 3;
  return low ? 1 : (low_kept ? 2 : 4);
}

TEST(ElementTreeDeathTest, TouchDensityReadOncePerProcess) {
  // The setting is remembered after the first read, so each value needs a process in which
  // touch_scale has not run yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit 1: raised to 1.5; exit 2: unchanged.
  EXPECT_EXIT(std::exit(touch_child("touch")), testing::ExitedWithCode(1), "");
  // The value has to match exactly: another case or a trailing space leaves the scale alone, just
  // like an unset variable.
  EXPECT_EXIT(std::exit(touch_child("Touch")), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::exit(touch_child("touch ")), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::exit(touch_child(nullptr)), testing::ExitedWithCode(2), "");
  // Read once: a later change of the variable is not seen.
  EXPECT_EXIT(
      {
        unsetenv("UI_DENSITY");
        (void)touch_scale(1.0f);
        std::exit(touch_child("touch"));
      },
      testing::ExitedWithCode(2), "");
}

TEST(ElementHandlers, DescriptorBytesAndDefaults) {
  FrameArena a;
  auto e = spacer<Msg>(a);
  // An element without handlers has no record at all, so readers must test for null before they
  // look inside.
  EXPECT_EQ(e.core().handlers, nullptr);
  auto esc = spacer<Msg>(a).on_named_key(4, 0, 1).on_char(U'q', 2);
  const auto& kb = esc.core().handlers->key_bindings;
  ASSERT_EQ(kb.size(), 2u);
  // Byte 0 tells the two forms apart: 0 for a named key, with its code in byte 1, and 1 for a
  // character, with its code point in bytes 4 to 7, low byte first. 'q' is 0x71. Unused bytes are
  // 0.
  EXPECT_EQ(kb[0].key.bytes(), (std::array<std::uint8_t, 8>{0, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(kb[1].key.bytes(), (std::array<std::uint8_t, 8>{1, 0, 0, 0, 0x71, 0, 0, 0}));
  EXPECT_EQ(kb[0].message.get<Msg>(), 1);
  EXPECT_EQ(kb[1].message.get<Msg>(), 2);

  // Setting one handler creates the record, and the fields not set must read as absent.
  auto c = spacer<Msg>(a).cursor(1);
  const HandlersCore& h = *c.core().handlers;
  EXPECT_EQ(h.cursor, std::optional<std::uint8_t>(1));
  EXPECT_FALSE(h.drag_payload || h.focus_request || h.scroll_request);
  EXPECT_TRUE(h.key_bindings.empty());
  EXPECT_FALSE(h.on_click || h.on_secondary || h.on_focus || h.on_blur || h.on_outside_click);
  EXPECT_FALSE(h.on_input || h.on_file_drop || h.on_secondary_at || h.on_pointer || h.on_drop || h.on_wheel ||
               h.on_resize);
  EXPECT_FALSE(h.autofocus || h.blur_on_escape);

  // A second on_click replaces the first; the two are not both kept.
  auto twice = spacer<Msg>(a).on_click(1).on_click(2);
  EXPECT_EQ(*message_in<Msg>(twice.core().handlers->on_click), 2);
}

TEST(ElementHandlers, CallableSlotReplacesAndReleasesThePrevious) {
  FrameArena a;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  // The token is moved into the first callable, which is then its only owner. The expired watch,
  // checked while the element still lives, shows that replacing a handler destroys the old one at
  // once and not with the tree.
  auto e = spacer<Msg>(a)
               .on_pointer([t = std::move(token)](PointerEvent) -> std::optional<Msg> { return *t; })
               .on_pointer([](PointerEvent p) -> std::optional<Msg> { return p.phase; });
  EXPECT_TRUE(watch.expired());
  auto r = e.core().handlers->on_pointer(PointerEvent{0, 0, PointerEvent::Release});
  ASSERT_TRUE(r);
  // The second callable answers with the event's phase, and Release has the value 2.
  EXPECT_EQ(r->get<Msg>(), 2);
}

// A callable kept for the program's life answers through every copy, which count nothing.
TEST(ElementHandlers, LastingCallablesAreSharedWithoutCounts) {
  static const auto twice = SharedFn<int(int)>::lasting([](int v) { return 2 * v; });
  std::vector<SharedFn<int(int)>> copies(3, twice);
  // A count of 0 despite the original and three copies: nothing tracks the owners.
  EXPECT_EQ(twice.use_count(), 0);
  for (const auto& c : copies) EXPECT_EQ(c(21), 42);
  // Destroying the copies must not destroy the callable, or the call below would reach a dead
  // object.
  copies.clear();
  EXPECT_EQ(twice(4), 8);
  EXPECT_EQ(SharedFn<int(int)>::lasting([](int v) { return v + 1; })(1), 2);
}

TEST(FrameArena, DroppingTheTreeReleasesImagesAndIconPaths) {
  FrameArena a;
  // Two pixels by one at four bytes each make the 8 bytes passed in.
  auto bmp = gfx::bitmap::Bitmap::from_rgba(2, 1, std::vector<std::uint8_t>(8, 255), true);
  ASSERT_TRUE(bmp.has_value());
  std::shared_ptr<const gfx::scene::PathEls> path;
  {
    auto root = row<Msg>(a).child(image<Msg>(a, *bmp, 2, 1)).child(icon<Msg>(a, "M5 15l7-7 7 7", 1.8f));
    path = std::get<IconPayload>(root.children_mut()[1].payload).path;
    // One count is the local bitmap's and one the tree's; likewise for the path, which the
    // variable outside the block keeps. Both fall to 1 when the tree drops, before the arena is
    // reset: the release is the elements' doing, not the arena's.
    EXPECT_EQ(bmp->pixels.use_count(), 2);
    EXPECT_EQ(path.use_count(), 2);
  }
  EXPECT_EQ(bmp->pixels.use_count(), 1);
  EXPECT_EQ(path.use_count(), 1);
  a.reset();
}

TEST(FrameArena, CopiesStringsOfEveryShortLengthExactly) {
  FrameArena a(256);
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  // The start shifts by n % 5 so that the source is read from different offsets. The furthest
  // read, at n = 39, ends at 43 of the 46 characters, so s has n characters in every round.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string s = source.substr(n % 5, n);
    // The copies made before and after c are compared last, so a copy that writes past its end, or
    // over its neighbour, shows up there.
    auto before = a.copy("#");
    auto c = a.copy(s);
    auto after = a.copy("#");
    EXPECT_EQ(c, s) << n;
    EXPECT_EQ(before, "#");
    EXPECT_EQ(after, "#");
  }
}

TEST(Element, StylingKeptOutOfLineSurvivesMovesIntoGrowingLists) {
  FrameArena a;
  {
    auto plain = text<Msg>(a, "p");
    // The rarely used styles share one record outside the core; without it all five accessors read
    // as empty.
    EXPECT_FALSE(plain.core().extras);
    EXPECT_FALSE(plain.core().border() || plain.core().shadow() || plain.core().text_scale() ||
                 plain.core().transition() || plain.core().transition_offset());
    auto root = column<Msg>(a);
    for (int i = 0; i < 20; ++i) {
      auto e = button<Msg>(a, "b", i).radius(1);
      // Only odd children get the record. The even ones between them show that moving does not
      // lose it or hand it to a neighbour, and the radius, read directly from the core, is set on
      // all of them.
      if (i % 2) {
        e = std::move(e)
                .border(Rgba{0.1f, 0.2f, 0.3f, 1})
                .shadow(ShadowStyle{Rgba{0, 0, 0, 0.5f}, 2, 1, float(i)})
                .text_scale(1.5f)
                .transition(0.25f)
                .transition_offset(Vec2{0, float(i)});
      }
      root = std::move(root).child(std::move(e));
    }
    const auto& kids = root.core().children_list();
    ASSERT_EQ(kids.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      const auto& k = kids[i];
      EXPECT_EQ(std::get<ButtonPayload>(k.payload).message.get<Msg>(), i);
      EXPECT_EQ(k.radius, 1);
      if (i % 2) {
        EXPECT_EQ(k.border(), (Rgba{0.1f, 0.2f, 0.3f, 1}));
        EXPECT_EQ(k.shadow(), (ShadowStyle{Rgba{0, 0, 0, 0.5f}, 2, 1, float(i)}));
        EXPECT_EQ(k.text_scale(), 1.5f);
        EXPECT_EQ(k.transition(), 0.25f);
        EXPECT_EQ(k.transition_offset(), (Vec2{0, float(i)}));
      } else {
        EXPECT_FALSE(k.border() || k.shadow() || k.text_scale() || k.transition() || k.transition_offset()) << i;
      }
    }
  }
  // Children moved out of an outgrown list must not stay counted, or this would be above 0.
  EXPECT_EQ(a.live(), 0u);
  a.reset();
}

TEST(MsgBox, InlineAndHeapValuesMoveAndClone) {
  // The 64 bytes of padding make the type too large for the box's own storage, while a std::string
  // fits.
  struct Big {
    std::string s;
    char pad[64];
  };
  MsgBox small(std::string("abc"));
  EXPECT_TRUE(small.is_inline());
  MsgBox big(Big{"long message", {}});
  EXPECT_FALSE(big.is_inline());
  MsgBox moved(std::move(big));
  // A move leaves the source empty, here as well as for take below. A clone leaves its source
  // filled, which is why small can still be taken after it was cloned.
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(moved.get<Big>().s, "long message");
  MsgBox copy = moved.clone();
  EXPECT_EQ(copy.get<Big>().s, "long message");
  EXPECT_EQ(small.clone().get<std::string>(), "abc");
  EXPECT_EQ(small.take<std::string>(), "abc");
  EXPECT_TRUE(small.empty());
}

// Destructors of elements would otherwise run on memory already given out again, so the reset
// checks the live count and stops. The tree here is complete and still in scope when reset is
// called.
TEST(FrameArenaDeathTest, ResetWithALiveTreeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FrameArena a;
        auto root = column<Msg>(a).child(text<Msg>(a, "x"));
        a.reset();
      },
      "frame arena reset while elements built in it are alive");
}

TEST(FrameArena, DroppedTreeReleasesEverythingAndArenaIsReused) {
  FrameArena a(1024);
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  for (int frame = 0; frame < 3; ++frame) {
    {
      auto root = column<Msg>(a);
      for (int i = 0; i < 50; ++i) {
        root = std::move(root).child(
            scroll<Msg>(a, button<Msg>(a, "b", i).on_wheel([t = token](WheelEvent) -> std::optional<Msg> {
              return *t;
            })));
      }
      // One column and 50 pairs of a scroll and the button inside it: 1 + 50 * 2 = 101.
      EXPECT_EQ(a.live(), 101u);
    }
    EXPECT_EQ(a.live(), 0u);
    a.reset();
  }
  // Taken after three equal frames. The small tree built below must fit the chunks already there,
  // so the count may not grow.
  const auto chunks = a.chunk_count();
  // Drops the test's own share. The watch expires only if the 150 callables made over the three
  // frames were destroyed with their trees.
  token.reset();
  EXPECT_TRUE(watch.expired());
  {
    auto again = column<Msg>(a).child(text<Msg>(a, "y"));
  }
  a.reset();
  EXPECT_EQ(a.chunk_count(), chunks);
}

}  // namespace

// Messages that point into themselves (short strings) or own a heap block survive being boxed in
// place, moved into lists that grow, and are released when the tree drops.
TEST(Element, OwningMessagesSurviveGrowingListsAndDropWithTheTree) {
  FrameArena a;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  {
    auto root = column<std::string>(a);
    for (int i = 0; i < 20; ++i) {
      // Odd numbers give a text short enough for the string's own buffer in common libraries, even
      // ones a text of more than 40 characters on the heap. One kind breaks if a box is moved by
      // copying its bytes, the other would be leaked or freed twice.
      const std::string m = (i % 2 ? "short " : std::string(40, 'x') + " long ") + std::to_string(i);
      // Every third child is a checkbox, which also carries a handler holding the token, so both
      // payload types and the handler record take part in the moves.
      root = std::move(root).child(i % 3 ? button<std::string>(a, "b", m)
                                         : checkbox<std::string>(a, "c", i % 2 == 0, m).on_wheel(
                                               [t = token](WheelEvent) -> std::optional<std::string> { return {}; }));
    }
    const auto& kids = root.core().children_list();
    ASSERT_EQ(kids.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      const std::string m = (i % 2 ? "short " : std::string(40, 'x') + " long ") + std::to_string(i);
      const MsgBox& box = i % 3 ? std::get<ButtonPayload>(kids[i].payload).message
                                : std::get<CheckboxPayload>(kids[i].payload).message;
      EXPECT_EQ(box.get<std::string>(), m) << i;
    }
  }
  EXPECT_EQ(a.live(), 0u);
  token.reset();
  EXPECT_TRUE(watch.expired());
  MsgBox b(std::string("first"));
  // Putting a new value into a filled box destroys the old one first; the box then gives back the
  // long text.
  b.emplace(std::string(50, 'y'));
  EXPECT_EQ(b.get<std::string>(), std::string(50, 'y'));
  a.reset();
}

namespace {

std::string numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// A message that counts its live copies: each is destroyed exactly once.
struct Counted {
  // One counter for the whole process, so a test that uses it has to bring it back to 0 before it
  // ends.
  static inline int alive = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
  Counted(const Counted& o) : text(o.text) { ++alive; }
  // A moved-from object still gets destroyed, so it stays in the count.
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++alive; }
  // Assignment creates no object and leaves the count alone.
  Counted& operator=(const Counted&) = default;
  ~Counted() { --alive; }
};

}  // namespace

// A button's message that a byte copy would not move is placed in the arena: copies of it are
// boxes of their own, taking it out or dropping the tree destroys it once.
TEST(Element, PlacedMessagesCloneTakeAndDropOnce) {
  FrameArena a;
  {
    auto root = column<Counted>(a);
    for (int i = 0; i < 12; ++i)
      root = std::move(root).child(button<Counted>(a, "b", Counted(numbered("message number ", i))));
    // The temporaries passed to button are gone by now, so just the 12 messages in the tree
    // remain.
    EXPECT_EQ(Counted::alive, 12);
    auto& kids = root.core().children_list();
    const MsgBox& placed = std::get<ButtonPayload>(kids[3].payload).message;
    EXPECT_TRUE(placed.holds<Counted>());
    // The clone is a thirteenth message, and it lies inside its own box although the original is
    // placed in the arena.
    MsgBox copy = placed.clone();
    EXPECT_TRUE(copy.is_inline());
    EXPECT_EQ(copy.get<Counted>().text, "message number 3");
    EXPECT_EQ(Counted::alive, 13);
    // Moves only the box; the message is destroyed when take hands its value out. That leaves 11
    // messages in the tree and the copy, 12 in all.
    MsgBox moved(std::move(std::get<ButtonPayload>(kids[5].payload).message));
    EXPECT_EQ(moved.take<Counted>().text, "message number 5");
    EXPECT_EQ(Counted::alive, 12);  // the taken value and the placed one are gone
    // One column and 12 buttons. live() counts elements, not messages, so emptying a button's box
    // does not change it.
    EXPECT_EQ(a.live(), 13u);
  }
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(a.live(), 0u);
  a.reset();
}

// A click-only element carries a light handler record: read through ->, it is the whole record
// with the same message; setting anything else keeps the message; both forms convert with map.
TEST(Element, ClickOnlyHandlersReadAsTheWholeRecord) {
  FrameArena a;
  {
    auto light = text<Msg>(a, "t").on_click(7);
    // click_only() and full() only look at which form is there; reading through -> changes it, so
    // the form has to be checked first.
    ASSERT_TRUE(light.core().handlers.click_only());
    EXPECT_FALSE(light.core().handlers.full());
    EXPECT_TRUE(light.core().handlers.has_click());
    EXPECT_EQ(light.core().handlers.click_only()->value().get<Msg>(), 7);
    // Replacing the message alone keeps the light form.
    auto again = std::move(light).on_click(8);
    EXPECT_EQ(again.core().handlers.click_only()->value().get<Msg>(), 8);

    // The cursor has no place in the light form, so the record becomes whole and takes the message
    // 3 with it.
    auto whole = text<Msg>(a, "w").on_click(3).cursor(2);
    EXPECT_FALSE(whole.core().handlers.click_only());
    ASSERT_TRUE(whole.core().handlers.full());
    EXPECT_EQ(whole.core().handlers->on_click->get<Msg>(), 3);
    EXPECT_EQ(whole.core().handlers->cursor, 2);

    auto read = text<Msg>(a, "r").on_click(4);
    const ElementCore& core = read.core();
    // The conversion happens even through a const core, so pointers to the light form are not to
    // be used after such a read.
    EXPECT_EQ(core.handlers->on_click->get<Msg>(), 4);  // made whole
    EXPECT_TRUE(core.handlers.full());
    EXPECT_FALSE(core.handlers->on_secondary || core.handlers->on_pointer || core.handlers->autofocus);

    // The mapping reaches the container's own message as well as its child's: 6 becomes "n6" and 5
    // becomes "n5", and both stay in the light form.
    auto mapped = column<Msg>(a).child(text<Msg>(a, "m").on_click(5)).on_click(6).map(
        SharedFn<std::string(Msg)>::make([](Msg m) { return numbered("n", m); }));
    EXPECT_EQ(mapped.core().handlers.click_only()->value().get<std::string>(), "n6");
    EXPECT_EQ(mapped.core().children_list()[0].handlers.click_only()->value().get<std::string>(), "n5");
  }
  EXPECT_EQ(a.live(), 0u);
  a.reset();
}

// Children built one after another are taken where they were made; a child built while its
// parent's list had grown elsewhere, or a nested container, is moved in. Order, contents and
// counts are the same either way.
TEST(Element, ChildrenTakenInPlaceOrMovedKeepOrderAndCounts) {
  FrameArena a(4096);  // small chunks: some children start a new one
  {
    auto outer = column<Msg>(a);
    for (int r = 0; r < 6; ++r) {
      auto line = row<Msg>(a).key("row", "r", std::uint64_t(r));
      for (int i = 0; i < 9; ++i) {
        if (i == 4) {
          line = std::move(line).child(column<Msg>(a).child(text<Msg>(a, "inner")).child(spacer<Msg>(a)));
        } else if (i == 6) {
          line = std::move(line).child(column<Msg>(a).child(text<Msg>(a, "label")));  // a cell and its label
        } else if (i == 7) {
          line = std::move(line).child(column<Msg>(a).child(text<Msg>(a, "label").on_click(i)));
        } else {
          line = std::move(line).child(button<Msg>(a, numbered("b", i), r * 100 + i));
        }
      }
      outer = std::move(outer).child(std::move(line));
    }
    // Per row: the row itself, its 9 children, 2 elements in the nested column at 4, and a label
    // each at 6 and 7, so 14. With the outer column that makes 85. A child counted twice on its
    // way into the list would raise it.
    EXPECT_EQ(a.live(), 1u + 6 * (1 + 9 + 2 + 1 + 1));
    const auto& rows = outer.core().children_list();
    ASSERT_EQ(rows.size(), 6u);
    for (int r = 0; r < 6; ++r) {
      const auto& kids = rows[r].children_list();
      ASSERT_EQ(kids.size(), 9u);
      for (int i = 0; i < 9; ++i) {
        if (i == 4) {
          ASSERT_EQ(kids[i].children_list().size(), 2u);
          EXPECT_EQ(std::get<TextPayload>(kids[i].children_list()[0].payload).text, "inner");
        } else if (i == 6 || i == 7) {
          ASSERT_EQ(kids[i].children_list().size(), 1u);
          // The two labelled cells differ only in the click handler of the label, which must be
          // neither lost nor carried over to the other.
          EXPECT_EQ(kids[i].children_list()[0].handlers.has_click(), i == 7);
        } else {
          EXPECT_EQ(std::get<ButtonPayload>(kids[i].payload).label, numbered("b", i));
          // The number names row and place: 203 is the button at 3 in row 2.
          EXPECT_EQ(std::get<ButtonPayload>(kids[i].payload).message.get<Msg>(), r * 100 + i);
        }
      }
    }
  }
  EXPECT_EQ(a.live(), 0u);
  a.reset();
}

// Children left to be made are made once, on the first read from any reader (the list accessor,
// a mapping of the tree), after those the container already held; a tree dropped unread makes
// none and leaves its arena empty.
TEST(Element, DeferredChildrenAreMadeOnFirstReadOnly) {
  // What the filling function needs, handed over by value. It points to the counter, which
  // therefore has to outlive the trees.
  struct Fill {
    int* calls;
    int first, count;
  };
  // Runs when the children are wanted, not when they are deferred. It captures nothing, so the +
  // at the calls can turn it into a plain function pointer, and all it needs comes through Fill
  // and the parent.
  const auto fill = [](const Fill& f, ElementCore& parent) {
    ++*f.calls;
    // Building in the parent's own arena keeps the children alive as long as the parent, and
    // release() gives up the element so that the list owns it.
    for (int i = 0; i < f.count; ++i) parent.append_child(std::move(text<Msg>(*parent.arena, "t").on_click(f.first + i)).release());
  };
  FrameArena a;
  int calls = 0;
  {
    auto unread = column<Msg>(a).child(text<Msg>(a, "kept"));
    unread.children_mut();  // read before deferring: nothing pending yet
    unread.core().defer_children(Fill{&calls, 0, 3}, +fill);
    EXPECT_TRUE(unread.core().children_pending());
  }
  // The tree was dropped while its children were still pending, so the function never ran.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(a.live(), 0u);
  {
    auto list = column<Msg>(a).child(text<Msg>(a, "kept"));
    list.core().defer_children(Fill{&calls, 10, 3}, +fill);
    const ElementCore& read = list.core();
    // This read makes the three children behind "kept", with messages 10, 11 and 12; the last is
    // at index 3.
    ASSERT_EQ(read.children_list().size(), 4u);
    EXPECT_FALSE(read.children_pending());
    EXPECT_EQ(std::get<TextPayload>(read.children_list()[0].payload).text, "kept");
    EXPECT_EQ(read.children_list()[3].handlers.click_only()->value().get<Msg>(), 12);
    // A second read finds the list complete, so the size stays 4 and the count of calls stays 1.
    EXPECT_EQ(read.children_list().size(), 4u);
    EXPECT_EQ(calls, 1);

    auto mapped = row<Msg>(a);
    mapped.core().defer_children(Fill{&calls, 20, 2}, +fill);
    auto strings = std::move(mapped).map(SharedFn<std::string(Msg)>::make([](Msg m) { return numbered("n", m); }));
    // The counter goes on from 1: mapping needed the children and had them made once. Reading the
    // mapped tree below finds messages 20 and 21, the second converted to "n21".
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(strings.core().children_list().size(), 2u);
    EXPECT_EQ(strings.core().children_list()[1].handlers.click_only()->value().get<std::string>(), "n21");
  }
  EXPECT_EQ(a.live(), 0u);
  a.reset();
}
