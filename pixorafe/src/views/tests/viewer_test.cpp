// The viewer over the real App's state and its real tile cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
using views_testing::AppFixture;
using views_testing::AppMsg;

TEST(Viewer, NothingToView) {
  // The unary plus turns each captureless lambda into a plain function pointer, so both entries of
  // the braced list have one type. The first case leaves the timeline empty; the second selects
  // index 3 of 3 items, one past the last valid index 2.
  for (auto make : {+[](AppFixture&) {}, +[](AppFixture& f) { f.items(3).select(3); }}) {
    AppFixture f;
    make(f);
    auto b = f.viewer_panel();
    EXPECT_EQ(b.core().kind, el::ElementKind::Text);
    EXPECT_EQ(b.all_texts(), std::vector<std::string>{"nothing to view"});
  }
}

TEST(Viewer, TitlePositionMarksAndTags) {
  AppFixture f;
  f.items(120, 10).select(0).tags(0, {"beach", "family"});
  // Each change to the item drives one entry of the list below: without a filename the title is
  // item-0000, and rotation counts quarter turns, so 2 reads as "rot 180".
  auto& item = f.app().timeline[0];
  item.rotation = 2;
  item.favorite = true;
  item.filename.reset();
  f.app().tag_input = "sun";
  auto b = f.viewer_panel();
  // The order is the building order of the tree. "sun" appears among the texts because text_of
  // returns a text input's value.
  const std::vector<std::string> want = {"item-0000", "1 / 120",  "5 Mar 2024 14:07", "fav",    "rot 180",
                                         "add to album", "tags",  "beach ×",         "family ×", "sun",
                                         "esc back · arrows/swipe navigate · f fav · r rotate"};
  EXPECT_EQ(b.all_texts(), want);
  auto chip = b.text("beach ×");
  ASSERT_TRUE(chip);
  // The chip shows the tag's name but its message carries the tag's id.
  EXPECT_EQ(*views_testing::click_of<AppMsg>(*chip->element), AppMsg::remove_tag("tag-beach"));
  auto add = b.id("add-to-album");
  ASSERT_TRUE(add);
  EXPECT_EQ(*views_testing::click_of<AppMsg>(*add->element), AppMsg::set_album_picker(true));
  auto input = b.id("tag-input");
  ASSERT_TRUE(input);
  const auto& p = std::get<el::TextInputPayload>(input->element->payload);
  EXPECT_EQ(p.placeholder, "add tag…");
  EXPECT_EQ(p.on_change(std::string("x")).get<AppMsg>(), AppMsg::tag_input_changed("x"));
  EXPECT_EQ(*views_testing::named_binding<AppMsg>(*input->element, gfx::input::KeyCode::Enter), AppMsg::add_tag());
  EXPECT_EQ(input->element->width, el::Length::fixed(20));
}

// Two tags of one name on the item (made on two devices while apart) show as one chip, which
// removes the name.
TEST(Viewer, TagsOfOneNameShowAsOneChip) {
  AppFixture f;
  f.items(3).select(0).set([](pixorafe::app::App& a) {
    // Tags are stored per item id as pairs of tag id and name, so tag-a and tag-b differ although
    // both read "beach".
    a.item_tags[a.timeline.at(0).id] = {{"tag-a", "beach"}, {"tag-b", "beach"}, {"tag-c", "sea"}};
  });
  auto b = f.viewer_panel();
  const auto t = b.all_texts();
  EXPECT_EQ(std::count(t.begin(), t.end(), "beach ×"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "sea ×"), 1);
  auto chip = b.text("beach ×");
  ASSERT_TRUE(chip);
  // The message names the first id of the merged pair, tag-a rather than tag-b.
  EXPECT_EQ(*views_testing::click_of<AppMsg>(*chip->element), AppMsg::remove_tag("tag-a"));
}

TEST(Viewer, PlainItemHasNoMarksAndTagsLeadStraightToTheInput) {
  AppFixture f;
  f.items(3).select(1);
  auto b = f.viewer_panel();
  // The empty entry is the tag input's empty value: text_of still returns a string for it, so it
  // is listed right after "tags" when there are no chips.
  const auto t = b.all_texts();
  EXPECT_EQ(t, (std::vector<std::string>{"IMG_2.jpg", "2 / 3", "5 Mar 2024 14:06", "add to album", "tags", "",
                                         "esc back · arrows/swipe navigate · f fav · r rotate"}));
}

TEST(Viewer, DateText) {
  struct Case {
    std::int64_t taken_at;
    std::int32_t tz;
    const char* want;
  } cases[] = {
      {1709644020, 60, "5 Mar 2024 14:07"},
      {std::numeric_limits<std::int64_t>::max(), 0, ""},
      {std::numeric_limits<std::int64_t>::max(), 60, ""},
      {std::numeric_limits<std::int64_t>::min(), -1, ""},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.items(1).select(0);
    f.app().timeline[0].taken_at = c.taken_at;
    f.app().timeline[0].tz_offset_min = c.tz;
    auto b = f.viewer_panel();
    // The panel's children are read by position here and below: the picture is at index 1 and the
    // info part at index 2, with the date as its first child.
    const auto& info = b.core().children_list()[2];
    EXPECT_EQ(views_testing::text_of(info.children_list()[0]), c.want) << c.taken_at;
  }
}

TEST(Viewer, WheelSendsOnlyHorizontalMovement) {
  AppFixture f;
  f.items(3).select(0);
  auto b = f.viewer_panel();
  const auto& picture = b.core().children_list()[1];
  ASSERT_EQ(picture.kind, el::ElementKind::Image);
  ASSERT_TRUE(picture.handlers && picture.handlers->on_wheel);
  const auto& wheel = picture.handlers->on_wheel;
  // The last two fields are the horizontal and the vertical movement. A message is sent when the
  // horizontal part is strictly larger in magnitude: 1 against -1 is a tie and sends nothing, 0.3
  // against 0.1 sends 0.3, and -2 against 1 sends -2 with its sign kept.
  EXPECT_FALSE(wheel(el::WheelEvent{0, 0, 0, 3}));
  EXPECT_FALSE(wheel(el::WheelEvent{0, 0, 1, -1}));
  auto m = wheel(el::WheelEvent{0, 0, 0.3f, 0.1f});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get<AppMsg>(), AppMsg::wheel(0.3f));
  EXPECT_EQ(wheel(el::WheelEvent{0, 0, -2, 1})->get<AppMsg>(), AppMsg::wheel(-2));
}

TEST(Viewer, ThePreviewWinsOverTheThumbnail) {
  AppFixture f;
  f.items(2).select(0);
  f.app().timeline[0].preview_hash = "preview-0";
  // Two by two pixels at four bytes each need the 16 bytes given here.
  auto preview = *gfx::bitmap::Bitmap::from_rgba(2, 2, std::vector<std::uint8_t>(16, 200), true);
  auto first = f.viewer_panel();
  // Not loaded yet: the thumbnail's placeholder now, and one preview request queued.
  const auto& req = f.app().tiles.requests;
  ASSERT_FALSE(req.empty());
  EXPECT_TRUE(std::any_of(req.begin(), req.end(), [](const auto& r) { return r.preview && r.hash == "preview-0"; }));
  EXPECT_NE(std::get<el::ImagePayload>(first.core().children_list()[1].payload).image.id, preview.id);
  // The preview goes in under item-0000, whereas the request above carried the hash preview-0. The
  // panel must be built again to pick it up.
  f.app().tiles.insert_preview("item-0000", preview);
  auto second = f.viewer_panel();
  const auto& img = std::get<el::ImagePayload>(second.core().children_list()[1].payload);
  EXPECT_EQ(img.image.id, preview.id);
  EXPECT_EQ(img.pixel_width, 2u);
  // Without a preview hash the picture stays the thumbnail and nothing is asked of previews.
  AppFixture g;
  g.items(1).select(0);
  // The panel is built for its effect on the request queue; the returned tree is not needed.
  g.viewer_panel();
  for (const auto& r : g.app().tiles.requests) EXPECT_FALSE(r.preview);
}

}  // namespace
