// The settings page over the real App's state and its real tile cache.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
using gfx::input::KeyCode;
using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::click_of;
using views_testing::named_binding;
using views_testing::text_of;

// Matches a whole text, not a part of one: "uploads" is found only if some element shows exactly
// that word, so the absence checks below don't trip over longer sentences containing it.
bool has(const std::vector<std::string>& t, std::string_view s) { return std::find(t.begin(), t.end(), s) != t.end(); }

TEST(Settings, LocalMode) {
  AppFixture f;
  f.items(4);
  auto b = f.settings_page();
  EXPECT_EQ(b.core().key, pixorafe::views::element_id("settings"));
  EXPECT_EQ(b.core().kind, el::ElementKind::Scroll);
  const auto t = b.all_texts();
  EXPECT_TRUE(has(t, "local library (this device)"));
  auto connect = b.id("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(text_of(*connect->element), "connect to a server…");
  EXPECT_EQ(*click_of<AppMsg>(*connect->element), AppMsg::open_sign_in());
  // This fixture never calls remote(), so the controls that need a server account must not be
  // built at all, rather than be shown disabled.
  for (auto* absent : {"disconnect", "relogin", "pw-old", "pw-new", "pw-change", "admin-create"})
    EXPECT_FALSE(b.id(absent)) << absent;
  EXPECT_FALSE(has(t, "uploads"));
  EXPECT_FALSE(has(t, "users"));
  EXPECT_TRUE(has(t, "off (started by the desktop launcher)"));
  EXPECT_TRUE(has(t, pixorafe::views::kVersion));
  // The page lists a row's value right after its label, so the text following "items" is the count
  // of the four items set above.
  EXPECT_EQ(*std::next(std::find(t.begin(), t.end(), "items")), "4");
}

TEST(Settings, UploadsRow) {
  // The first entry spells out its pair type because a bare braced entry cannot take part in the
  // deduction; the second then converts to it. Zero pending uploads gets its own wording instead
  // of "0 pending".
  for (auto [n, want] : {std::pair<std::uint64_t, const char*>{0, "up to date"}, {5, "5 pending"}}) {
    AppFixture f;
    f.remote("https://s.example").uploads(n);
    auto t = f.settings_page().all_texts();
    auto at = std::find(t.begin(), t.end(), "uploads");
    ASSERT_NE(at, t.end());
    EXPECT_EQ(*std::next(at), want);
    EXPECT_TRUE(has(t, "server · https://s.example"));
  }
}

TEST(Settings, UsersOnlyWhenLoadedAndNoDeleteOnOwnRow) {
  AppFixture f;
  f.remote("https://s.example");
  // Being connected is not enough for the admin controls: this page is built before users() fills
  // the list, so the order of these calls matters.
  EXPECT_FALSE(f.settings_page().id("admin-create"));
  // The third name holds an escape byte, to tell the raw name in keys and messages from the
  // cleaned one on screen.
  f.users({{"alice", true}, {"bob", false}, {"c\x1b[2Jd", false}});
  f.app().admin_message = "user bob created";
  auto b = f.settings_page();
  ASSERT_TRUE(b.id("admin-create"));
  EXPECT_EQ(*named_binding<AppMsg>(*b.id("admin-create")->element, KeyCode::Enter), AppMsg::create_user());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("admin-add")->element), AppMsg::create_user());
  EXPECT_FALSE(b.key(el::key_of("admin-del", "alice"))) << "no delete link on one's own row";
  // Key and message must carry the name byte for byte. A cleaned name in the message would refer
  // to a different user.
  for (std::string name : {"alice", "bob", "c\x1b[2Jd"}) {
    auto reset = b.key(el::key_of("admin-reset", name));
    ASSERT_TRUE(reset) << name;
    EXPECT_EQ(*click_of<AppMsg>(*reset->element), AppMsg::reset_user_password(name));
  }
  for (std::string name : {"bob", "c\x1b[2Jd"}) {
    auto del = b.key(el::key_of("admin-del", name));
    ASSERT_TRUE(del) << name;
    EXPECT_EQ(text_of(*del->element), "delete");
    EXPECT_EQ(*click_of<AppMsg>(*del->element), AppMsg::delete_user(name));
  }
  const auto t = b.all_texts();
  // Only the escape byte is replaced, by the three bytes of U+FFFD; the printable "[2J" after it
  // stays.
  EXPECT_TRUE(has(t, "c\xEF\xBF\xBD[2Jd")) << "names are shown on one line";
  EXPECT_TRUE(has(t, "admin"));
  EXPECT_TRUE(has(t, "user bob created"));
}

TEST(Settings, PasswordInputs) {
  AppFixture f;
  f.remote("https://s.example");
  f.app().old_password = "old-secret";
  f.app().new_password = "new-secret";
  f.app().password_message = "password changed";
  auto b = f.settings_page();
  auto old_pw = b.id("pw-old"), new_pw = b.id("pw-new");
  ASSERT_TRUE(old_pw && new_pw);
  // Enter submits from the new password field only; in the old one it has no binding.
  EXPECT_EQ(named_binding<AppMsg>(*old_pw->element, KeyCode::Enter), nullptr);
  EXPECT_EQ(*named_binding<AppMsg>(*new_pw->element, KeyCode::Enter), AppMsg::change_password());
  for (auto* e : {old_pw->element, new_pw->element}) {
    const auto& p = std::get<el::TextInputPayload>(e->payload);
    EXPECT_EQ(p.mask, U'*');
    EXPECT_EQ(e->width, el::Length::fixed(24));
  }
  // Each field reports edits through its own message. If both shared one, typing in one field
  // would overwrite the other's value.
  EXPECT_EQ(std::get<el::TextInputPayload>(old_pw->element->payload).on_change(std::string("a")).get<AppMsg>(),
            AppMsg::old_password_changed("a"));
  EXPECT_EQ(std::get<el::TextInputPayload>(new_pw->element->payload).on_change(std::string("b")).get<AppMsg>(),
            AppMsg::new_password_changed("b"));
  EXPECT_EQ(*click_of<AppMsg>(*b.id("pw-change")->element), AppMsg::change_password());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("disconnect")->element), AppMsg::ask_disconnect());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("relogin")->element), AppMsg::open_sign_in());
  EXPECT_TRUE(has(b.all_texts(), "password changed"));
}

// The password row is wider than a narrow window: its inputs and the link flow onto further
// lines instead of lying past the right edge, where nothing can be clicked.
TEST(Settings, PasswordRowStaysInsideANarrowWindow) {
  // The three parts need at least 24 + 24 + 15 = 63 cells before any gaps, so 50 and 40 force a
  // wrap; at 40 even the two inputs (48) cannot share a line.
  for (const float w : {98.f, 64.f, 50.f, 40.f}) {
    SCOPED_TRACE(fmt::format("{} wide", w));
    AppFixture f;
    f.remote("https://s.example");
    auto b = f.settings_page(w, 40);
    for (const auto& [key, width] : {std::pair{"pw-old", 24.f}, {"pw-new", 24.f}, {"pw-change", 15.f}}) {
      auto found = b.id(key);
      ASSERT_TRUE(found && found->node) << key;
      const auto& r = found->node->rect;
      EXPECT_GE(r.x, 0) << key;
      // Checked together with the right edge below: shrinking the inputs would satisfy that check
      // alone, so only wrapping passes both.
      EXPECT_GE(r.w, width) << key << " is squeezed";
      EXPECT_LE(r.x + r.w, w) << key << " lies past the right edge";
    }
  }
}

TEST(Settings, ConfirmBarAboveTheLinks) {
  AppFixture f;
  f.remote("https://s.example");
  EXPECT_FALSE(f.settings_page().id("confirm-yes"));
  f.app().confirm_disconnect = true;
  auto b = f.settings_page();
  auto yes = b.id("confirm-yes"), no = b.id("confirm-no"), disconnect = b.id("disconnect");
  ASSERT_TRUE(yes && no && disconnect);
  EXPECT_EQ(*click_of<AppMsg>(*yes->element), AppMsg::confirm_disconnect());
  EXPECT_EQ(*click_of<AppMsg>(*no->element), AppMsg::cancel_disconnect());
  EXPECT_TRUE(yes->element->handlers->autofocus);
  // y grows downwards, so the smaller value is the higher element.
  EXPECT_LT(yes->node->rect.y, disconnect->node->rect.y);
  EXPECT_TRUE(b.text("stop syncing? your photos stay on this device"));
}

TEST(Settings, CountsDetectionAndCache) {
  AppFixture f;
  // The two albums hold 1 and 2 items, so the expected "2" counts albums, not their contents.
  f.items(6).albums({{"A", 1}, {"B", 2}}).people({"p"});
  auto& a = f.app();
  for (auto* k : {"t1", "t2", "t3"}) a.tiles.insert_thumb(k, pixorafe::state::cache::static_tile());
  // The trailing newline is not trimmed: it shows up as one replacement character, as does the
  // control byte in the model's licence text below.
  a.detect_status = "running\n";
  a.model_files = {{"face.onnx", "MIT\x07"}};
  auto t = f.settings_page().all_texts();
  // Captures t by reference, so once t is reassigned further down the same lambda reads the new
  // page.
  auto after = [&](std::string_view label) { return *std::next(std::find(t.begin(), t.end(), label)); };
  EXPECT_EQ(after("items"), "6");
  EXPECT_EQ(after("albums"), "2");
  EXPECT_EQ(after("people"), "1");
  EXPECT_EQ(after("thumb cache"), "3 bitmaps");
  EXPECT_EQ(after("status"), "running\xEF\xBF\xBD");
  EXPECT_EQ(after("face.onnx"), "MIT\xEF\xBF\xBD");
  EXPECT_EQ(after("q"), "quit");
  EXPECT_EQ(after("pixorafe"), "v0.3.0 · pixora/docs/trd.md");
  // A search lowers the items count: it follows the timeline's current length.
  f.items(2);
  // t is a snapshot of the earlier page's texts, so the page has to be built again before the new
  // count can be seen.
  t = f.settings_page().all_texts();
  EXPECT_EQ(after("items"), "2");
}

}  // namespace
