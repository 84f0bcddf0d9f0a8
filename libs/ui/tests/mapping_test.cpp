/*
 * Checks how map turns an element tree with one message type into a tree with another. Messages
 * already stored in payloads, bindings and click or focus slots are converted during the map call,
 * while callables are wrapped and convert their result when they are called. Recorder supplies a
 * conversion that logs its inputs, which makes the number, order and time of conversions visible.
 * Further tests cover what map must leave alone, such as keys, shared binding lists and fields
 * that hold no message, and that the arena's live count returns to zero once the elements are
 * gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/element/element.hpp"

namespace {

using namespace ui::element;

// Records every message it converts, in order.
struct Recorder {
  // Held by shared_ptr because the functions made by fn() capture a copy of the pointer: they
  // append to the same vector the test reads, and stay valid after the Recorder is gone.
  std::shared_ptr<std::vector<int>> seen = std::make_shared<std::vector<int>>();
  SharedFn<std::string(int)> fn() const {
    return SharedFn<std::string(int)>::make([s = seen](int m) {
      s->push_back(m);
      std::string out = "f";
      out += std::to_string(m);
      return out;
    });
  }
};

TEST(Mapping, EachStoredMessageOnceBindingsThenTheFiveSlots) {
  FrameArena a;
  Recorder r;
  {
    // The slots are filled in the reverse of the expected order, so the sequence checked below
    // must come from map and not from the order of these calls.
    auto e = button<int>(a, "b", 100)
                 .on_outside_click(5)
                 .on_blur(4)
                 .on_focus(3)
                 .on_secondary(2)
                 .on_click(1)
                 .on_char(U'x', 10)
                 .on_named_key(4, 0, 11)
                 .on_key(KeyDescriptor{KeyDescriptor::CtrlCharacter, 0, 0, 0, U'k'}, 12);
    auto m = std::move(e).map(r.fn());
    // The payload first, then bindings in order, then click, secondary, focus, blur, outside click.
    EXPECT_EQ(*r.seen, (std::vector<int>{100, 10, 11, 12, 1, 2, 3, 4, 5}));
    const auto& h = *m.core().handlers;
    ASSERT_EQ(h.key_bindings.size(), 3u);
    EXPECT_EQ(h.key_bindings[0].key.code_point, U'x');
    EXPECT_EQ(h.key_bindings[1].key.code, 4);
    EXPECT_EQ(h.key_bindings[2].key.tag, KeyDescriptor::CtrlCharacter);
    EXPECT_EQ(h.key_bindings[2].message.get<std::string>(), "f12");
    EXPECT_EQ(std::get<ButtonPayload>(m.core().payload).message.get<std::string>(), "f100");
    EXPECT_EQ(*message_in<std::string>(h.on_click), "f1");
    EXPECT_EQ(*message_in<std::string>(h.on_outside_click), "f5");
  }
  // The block above ends first, so both elements are destroyed before the arena's live count is
  // read.
  EXPECT_EQ(a.live(), 0u);
}

// A shared list is read as it is; changing or mapping the element's bindings copies it first and
// leaves the list itself (which other frames' elements share) as it was.
TEST(Mapping, SharedBindingsAreCopiedBeforeAnyChange) {
  FrameArena a;
  auto list = std::make_shared<KeyBindings::List>();
  list->push_back(KeyBinding{KeyDescriptor{KeyDescriptor::Character, 0, 0, 0, U'q'}, MsgBox(1)});
  list->push_back(KeyBinding{KeyDescriptor{KeyDescriptor::Named, 4, 0, 0, 0}, MsgBox(2)});
  // From here the list has two owners, list and shared. The use count at the end of the test is
  // compared with exactly these two.
  const std::shared_ptr<const KeyBindings::List> shared = list;
  {
    auto e = spacer<int>(a);
    e.core().handlers_record().key_bindings.share(shared);
    const auto& kb = e.core().handlers->key_bindings;
    EXPECT_EQ(kb.shared(), shared);
    ASSERT_EQ(kb.size(), 2u);
    // Equal addresses prove that the element reads the shared list itself and not a copy with
    // equal contents.
    EXPECT_EQ(&kb[0], &(*shared)[0]) << "read in place";
    // Adding a binding makes the list private: shared() turns null, the two old bindings come
    // first and the new one is third, while the shared list still holds two.
    auto more = std::move(e).on_char(U'z', 3);
    const auto& own = more.core().handlers->key_bindings;
    EXPECT_EQ(own.shared(), nullptr);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].message.get<int>(), 1);
    EXPECT_EQ(own[2].key.code_point, U'z');
    EXPECT_EQ(shared->size(), 2u);
  }
  {
    Recorder r;
    auto e = spacer<int>(a);
    e.core().handlers_record().key_bindings.share(shared);
    auto m = std::move(e).map(r.fn());
    // The messages are read from the shared list in its order, but the results go into the
    // element's own bindings. The check on (*shared)[1] below confirms that the original still
    // holds the int 2.
    EXPECT_EQ(*r.seen, (std::vector<int>{1, 2}));
    const auto& kb = m.core().handlers->key_bindings;
    ASSERT_EQ(kb.size(), 2u);
    EXPECT_EQ(kb[1].message.get<std::string>(), "f2");
    EXPECT_EQ(kb[1].key.code, 4);
    EXPECT_EQ((*shared)[1].message.get<int>(), 2);
  }
  // A count of 2 means that the elements of both blocks have given up their references to the
  // list.
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(a.live(), 0u);
}

TEST(Mapping, CallablesAreMappedLazily) {
  FrameArena a;
  Recorder r;
  auto e = spacer<int>(a)
               .on_pointer([](PointerEvent p) -> std::optional<int> {
                 if (p.phase == PointerEvent::Press) return 7;
                 return std::nullopt;
               })
               .on_wheel([](WheelEvent w) -> std::optional<int> { return static_cast<int>(w.dy); });
  // Mapping alone must not run the recorder's function, hence the empty log. A Hover yields no
  // message and leaves it empty too; Press gives 7, which is converted at that moment to "f7".
  auto m = std::move(e).map(r.fn());
  EXPECT_TRUE(r.seen->empty());
  const auto& h = *m.core().handlers;
  EXPECT_FALSE(h.on_pointer(PointerEvent{0, 0, PointerEvent::Hover}).has_value());
  EXPECT_TRUE(r.seen->empty());
  auto pressed = h.on_pointer(PointerEvent{0, 0, PointerEvent::Press});
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->get<std::string>(), "f7");
  EXPECT_EQ(h.on_wheel(WheelEvent{0, 0, 0, 3, 0})->get<std::string>(), "f3");
  EXPECT_EQ(*r.seen, (std::vector<int>{7, 3}));
  // A callable that was not set must stay empty after mapping, so that code testing for a handler
  // does not find a wrapper around nothing.
  EXPECT_FALSE(h.on_resize);
}

TEST(Mapping, TextInputSendsFOfTheOldChange) {
  FrameArena a;
  Recorder r;
  // The callback turns the new text into its length, and map chains the conversion after it:
  // "hello" gives 5, then "f5". The value, placeholder and mask hold no message and pass through
  // unchanged.
  auto e = text_input(a, "abc", [](std::string t) { return static_cast<int>(t.size()); }).placeholder("p").mask(U'*');
  auto m = std::move(e).map(r.fn());
  const auto& p = std::get<TextInputPayload>(m.core().payload);
  EXPECT_EQ(p.value, "abc");
  EXPECT_EQ(p.placeholder, "p");
  EXPECT_EQ(p.mask, std::optional<char32_t>(U'*'));
  EXPECT_EQ(p.on_change("hello").get<std::string>(), "f5");
}

TEST(Mapping, TwiceAppliesFThenG) {
  FrameArena a;
  auto f = SharedFn<int(int)>::make([](int m) { return m + 1; });
  auto g = SharedFn<std::string(int)>::make([](int m) {
    std::string out = "g";
    out += std::to_string(m * 10);
    return out;
  });
  auto e = spacer<int>(a).on_click(1).on_resize([](ScrollState s) -> std::optional<int> {
    return static_cast<int>(s.content_h);
  });
  // The functions apply in the order of the map calls, for stored and computed messages alike: the
  // click goes 1, 2, "g20", and the resize height 4 goes 4, 5, "g50".
  auto m = std::move(e).map(f).map(g);
  EXPECT_EQ(*message_in<std::string>(m.core().handlers->on_click), "g20");
  ScrollState s;
  s.content_h = 4;
  EXPECT_EQ(m.core().handlers->on_resize(s)->get<std::string>(), "g50");
}

TEST(Mapping, KeysAndShapeKeptThroughScrollAndContainers) {
  FrameArena a;
  Recorder r;
  // The tree reaches its button through both kinds of nesting: a Scroll keeps its single child in
  // its payload, a container in its child list. Mapping has to descend through both.
  auto tree = column<int>(a)
                  .key("root")
                  .cache_key(99)
                  .child(scroll<int>(a, row<int>(a).key("inner").child(button<int>(a, "x", 1).key("btn")))
                             .horizontal(true))
                  .child(text<int>(a, "plain"));
  auto m = std::move(tree).map(r.fn());
  EXPECT_EQ(m.core().key, key_of("root"));
  EXPECT_EQ(m.core().cache_key, std::optional<std::uint64_t>(99));
  auto& kids = m.children_mut();
  ASSERT_EQ(kids.size(), 2u);
  const auto& sp = std::get<ScrollPayload>(kids[0].payload);
  EXPECT_TRUE(sp.horizontal);
  EXPECT_EQ(sp.child->key, key_of("inner"));
  auto& inner = sp.child->children_list();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].key, key_of("btn"));
  EXPECT_EQ(std::get<ButtonPayload>(inner[0].payload).message.get<std::string>(), "f1");
  EXPECT_EQ(std::get<TextPayload>(kids[1].payload).text, "plain");
  // The plain text had no handler record, and mapping must not create an empty one for it.
  EXPECT_EQ(kids[1].handlers, nullptr);
}

TEST(Mapping, HandlerRecordMapsOnItsOwn) {
  ElementHandlers<int> h;
  h.core().on_click.emplace(3);
  // This number is not a message, so it must come out as 42 and not doubled like the click
  // message, which goes from 3 to 6.
  h.core().drag_payload = 42;
  h.core().autofocus = true;
  auto n = std::move(h).map(SharedFn<long(int)>::make([](int m) { return long{m} * 2; }));
  EXPECT_EQ(*message_in<long>(n.core().on_click), 6);
  EXPECT_EQ(n.core().drag_payload, std::optional<std::uint64_t>(42));
  EXPECT_TRUE(n.core().autofocus);
}

// Many elements with handlers, heap-boxed messages, Scroll children and
// callables, mapped twice; one converted callable outlives the tree and the
// arena's reset. Run under the sanitizers this checks that nothing leaks.
TEST(Mapping, LargeTreeMappedTwiceReleasesEverything) {
  // The padding makes the message large, so that it takes the heap-boxed path.
  struct Heavy {
    std::string text;
    char pad[48];
  };
  FrameArena a;
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  // Declared outside the block so that the copied callable survives the tree. Its captures share
  // ownership of the int, which watch observes without owning it.
  PointerFn kept;
  {
    auto root = column<Heavy>(a);
    auto& list = root.children_mut();
    for (int i = 0; i < 10000; ++i) {
      auto leaf = button<Heavy>(a, "b", Heavy{"message number " + std::to_string(i), {}})
                      .on_click(Heavy{"click", {}})
                      .on_char(U'a', Heavy{"key", {}})
                      .on_pointer([p = payload, i](PointerEvent) -> std::optional<Heavy> {
                        return Heavy{std::to_string(i + *p), {}};
                      });
      // Index 9999 is divisible by 3 and ends up inside a Scroll, while 9998 is a plain button.
      // The checks below use these two to cover both forms.
      if (i % 3 == 0)
        list.push_back(scroll<Heavy>(a, std::move(leaf)).release());
      else
        list.push_back(std::move(leaf).release());
    }
    auto once = std::move(root).map(SharedFn<std::string(Heavy)>::make([](Heavy h) { return h.text + "!"; }));
    auto twice = std::move(once).map(SharedFn<Heavy(std::string)>::make([](std::string s) {
      return Heavy{s + "?", {}};
    }));
    // Every third button sits inside a Scroll.
    const auto& scrolled = *std::get<ScrollPayload>(twice.children_mut()[9999].payload).child;
    EXPECT_EQ(std::get<ButtonPayload>(scrolled.payload).message.get<Heavy>().text, "message number 9999!?");
    EXPECT_EQ(message_in<Heavy>(scrolled.handlers->on_click)->text, "click!?");
    const auto& last = twice.children_mut()[9998];
    EXPECT_EQ(last.handlers->key_bindings[0].message.get<Heavy>().text, "key!?");
    // This callable came from i = 9998, so calling it later computes 9998 + 1 and passes through
    // both conversions, giving "9999!?".
    kept = last.handlers->on_pointer;
  }
  EXPECT_EQ(a.live(), 0u);
  a.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(kept(PointerEvent{})->get<Heavy>().text, "9999!?");
  // The kept callable and payload both own the int, so both must be reset before watch can expire.
  // An owner left behind by the mapped tree would keep it alive and fail the last check.
  kept.reset();
  payload.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
