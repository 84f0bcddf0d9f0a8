// The sign-in card and the three dialogs over the real App's state.

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
using gfx::input::KeyCode;
using pixorafe::views::CardFields;
using pixorafe::views::SignInStatus;
using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::Built;
using views_testing::click_of;
using views_testing::named_binding;
using views_testing::text_of;

// Checks the sign-in card alone, then the sign-in, album picker and adoption dialogs as layers of
// the whole root tree. The card tests build their tree through card(); the dialog tests set App
// state with the fixture and call root(), whose last child is the topmost layer. Messages are read
// off the elements and compared, not delivered, so a dialog stays as it was built. This theme
// supplies the expected colours and is default-constructed like the one the fixture's build()
// passes to the views.
ui::runtime::UiTheme theme;

Built card(SignInStatus status, bool busy, std::size_t fields = 3) {
  // The fixture serves only for its build(); the card takes its content from the arguments. The
  // returned Built owns its arena, so it outlives this fixture.
  AppFixture f;
  return f.build(100, 30, [&](el::FrameArena& a, ui::runtime::UiTheme& t) {
    CardFields list;
    // Slots from `fields` on stay unset, and the card stops its list there.
    for (std::size_t i = 0; i < fields; ++i) list[i] = el::text<AppMsg>(a, fmt::format("field {}", i));
    return pixorafe::views::sign_in_card(a, t, "PIXORA", "sub", std::move(list), status, "sign in",
                                         AppMsg::password_sign_in(), busy);
  });
}

// The card's status line: the Column of height 1 before the button row.
const el::ElementCore& status_text(const Built& b) {
  const auto& kids = b.core().children_list()[0].children_list();
  // Counted from the end, so the status line is found whatever the number of fields before it.
  return kids[kids.size() - 2].children_list()[0];
}

TEST(SignInCard, StatusInItsColour) {
  struct Case {
    SignInStatus status;
    const char* text;
    // Empty when the status text must carry no colour of its own.
    std::optional<std::size_t> slot;
  } cases[] = {{SignInStatus::none(), "", std::nullopt},
               {SignInStatus::info("signing in…"), "signing in…", ui::runtime::UiTheme::Accent},
               {SignInStatus::error("nope"), "nope", ui::runtime::UiTheme::Error}};
  for (const auto& c : cases) {
    auto b = card(c.status, false);
    const auto& t = status_text(b);
    EXPECT_EQ(text_of(t), c.text);
    if (c.slot)
      EXPECT_EQ(t.color, theme.color(*c.slot)) << c.text;
    else
      EXPECT_FALSE(t.color);
  }
}

TEST(SignInCard, BusyButtonIsGreyUnkeyedAndSilent) {
  // Pins the hash of this id to a fixed number, so a change in how keys are computed shows up
  // here.
  EXPECT_EQ(el::key_of("login-submit"), 0x7328baf9fff4200eull);
  auto idle = card(SignInStatus::none(), false);
  auto button = idle.id("login-submit");
  ASSERT_TRUE(button);
  EXPECT_EQ(*click_of<AppMsg>(*button->element), AppMsg::password_sign_in());

  auto busy = card(SignInStatus::info("signing in…"), true);
  EXPECT_FALSE(busy.id("login-submit"));
  // The busy button has no key, so it can be found only by its label.
  auto label = busy.text("sign in");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->element->color, theme.color(ui::runtime::UiTheme::MutedText));
  // Counts over the whole card, since a click handler left on a wrapper around the label would
  // still send the sign-in.
  std::size_t clickable = 0;
  views_testing::walk(busy.core(), nullptr, [&](const el::ElementCore& e, const views_testing::LayoutNode*) {
    if (click_of<AppMsg>(e)) ++clickable;
  });
  EXPECT_EQ(clickable, 0u);
}

TEST(SignInCard, ButtonStaysPutWhenAnErrorAppears) {
  auto none = card(SignInStatus::none(), false), error = card(SignInStatus::error("server unreachable"), false);
  // Holds because the status line is in the tree even when its text is empty, so an error fills a
  // line that was already there.
  EXPECT_EQ(none.id("login-submit")->node->rect, error.id("login-submit")->node->rect);
}

TEST(SignInCard, AnAbsentFieldEndsTheList) {
  auto b = card(SignInStatus::none(), false, 3);
  const auto t = b.all_texts();
  // The empty string is the status line of SignInStatus::none(); it follows field 2 directly, so
  // unset slots add no texts.
  EXPECT_EQ(t, (std::vector<std::string>{"PIXORA", "sub", "field 0", "field 1", "field 2", "", "sign in"}));
}

// While busy, the notice wins, or "signing in…" if there is none, and an old error stays hidden.
// When not busy, only the error counts: a leftover notice gives none().
TEST(SignInDialog, StatusPrecedence) {
  struct Case {
    bool busy;
    // In the rows below the second value is the notice and the third the error.
    std::optional<std::string> notice, error;
    SignInStatus want;
  } cases[] = {
      {true, "opening the browser…", "old", SignInStatus::info("opening the browser…")},
      {true, std::nullopt, "old error", SignInStatus::info("signing in…")},
      {false, "cancelled — this library stays local", "bad password", SignInStatus::error("bad password")},
      {false, "cancelled — this library stays local", std::nullopt, SignInStatus::none()},
      {false, std::nullopt, "line\nbreak", SignInStatus::error("line\xEF\xBF\xBD" "break")},
  };
  for (const auto& c : cases) {
    pixorafe::app::SignInForm form;
    form.sign_in_busy = c.busy;
    form.sign_in_notice = c.notice;
    form.sign_in_error = c.error;
    EXPECT_EQ(pixorafe::views::dialogs::sign_in_status(form), c.want) << c.busy;
  }
}

TEST(SignInDialog, FieldsKeysAndMessages) {
  AppFixture f;
  // login() must come before form(), which dereferences the form that login() creates.
  f.login("https://a.example", "bob").form([](auto& s) { s.sign_in_password = "hunter2"; });
  auto b = f.root();
  auto server = b.id("login-server"), user = b.id("login-user"), pw = b.id("login-password");
  ASSERT_TRUE(server && user && pw);
  const auto& sp = std::get<el::TextInputPayload>(server->element->payload);
  EXPECT_EQ(sp.placeholder, "https://photos.example.org");
  EXPECT_EQ(sp.on_change(std::string("x")).get<AppMsg>(), AppMsg::sign_in_server_changed("x"));
  const auto& up = std::get<el::TextInputPayload>(user->element->payload);
  EXPECT_EQ(up.value, "bob");
  EXPECT_EQ(up.on_change(std::string("y")).get<AppMsg>(), AppMsg::sign_in_user_changed("y"));
  EXPECT_EQ(named_binding<AppMsg>(*user->element, KeyCode::Enter), nullptr) << "Enter in the user name does nothing";
  const auto& pp = std::get<el::TextInputPayload>(pw->element->payload);
  EXPECT_EQ(pp.mask, U'*');
  EXPECT_EQ(pp.on_change(std::string("z")).get<AppMsg>(), AppMsg::sign_in_password_changed("z"));
  EXPECT_EQ(*named_binding<AppMsg>(*pw->element, KeyCode::Enter), AppMsg::password_sign_in());
  auto passkey = b.id("login-passkey");
  ASSERT_TRUE(passkey);
  EXPECT_EQ(*click_of<AppMsg>(*passkey->element), AppMsg::passkey_sign_in());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("login-submit")->element), AppMsg::password_sign_in());
  // The layer's Escape closes the form.
  const auto& layer = views_testing::last_child(b.core());
  EXPECT_EQ(*named_binding<AppMsg>(layer, KeyCode::Escape), AppMsg::close_sign_in());
  // Elements are looked up by key, so two with the same key in one tree would make such a lookup
  // ambiguous.
  EXPECT_TRUE(views_testing::duplicate_keys(b.core()).empty());
}

TEST(AlbumPicker, EmptyShowsOnlyTheHint) {
  AppFixture f;
  f.items(3).viewer().picker();
  auto b = f.root();
  const auto& scrim = views_testing::last_child(b.core());
  // Goes down by position from the scrim to the panel; a wrapper added or removed in the dialog's
  // layout changes this path.
  const auto& panel = scrim.children_list()[1].children_list()[1].children_list()[0];
  ASSERT_EQ(panel.children_list().size(), 2u) << "header and hint: no rows, no action row";
  EXPECT_EQ(text_of(panel.children_list()[1]), "no albums yet — create one on the albums tab");
}

TEST(AlbumPicker, SameTitlesGiveTwoRowsWithTheirOwnIds) {
  AppFixture f;
  // The fixture numbers ids by position, so the two "Trip" albums are album-1 and album-2 and only
  // the id tells them apart.
  f.items(3).viewer().picker().albums({{"Trip", 2}, {"Trip", 5}, {"Bad\nname", 1}});
  auto b = f.root();
  const auto& scrim = views_testing::last_child(b.core());
  const auto& panel = scrim.children_list()[1].children_list()[1].children_list()[0];
  ASSERT_EQ(panel.children_list().size(), 4u);
  const char* want_title[] = {"Trip", "Trip", "Bad\xEF\xBF\xBDname"};
  const char* want_count[] = {"2 items", "5 items", "1 items"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Child 0 is the header, so album i is child i + 1; for i = 2 that is child 3, whose click
    // must carry "album-3".
    const auto& row = panel.children_list()[i + 1];
    EXPECT_EQ(text_of(row.children_list()[0]), want_title[i]);
    EXPECT_EQ(text_of(row.children_list()[2]), want_count[i]);
    EXPECT_EQ(*click_of<AppMsg>(row), AppMsg::add_to_album(fmt::format("album-{}", i + 1)));
  }
  EXPECT_EQ(*named_binding<AppMsg>(scrim.children_list()[1].children_list()[1].children_list()[0], KeyCode::Escape),
            AppMsg::set_album_picker(false));
}

TEST(Adoption, TextsAndMessages) {
  AppFixture f;
  // The timeline gets 3 items and the library count is 40; the text below must quote the 40.
  f.items(3).login().pending("https://photos.example.net", "alice").library(40);
  auto b = f.root();
  EXPECT_TRUE(b.text("connect it to https://photos.example.net as alice"));
  EXPECT_TRUE(b.text("this library (40 items) uploads to the server and stays in sync on every device signed in as alice"));
  auto stay = b.id("login-stay-local"), confirm = b.id("login-confirm");
  ASSERT_TRUE(stay && confirm);
  EXPECT_EQ(text_of(*stay->element), "stay local");
  // "stay local" and the close link further down send the same message, so closing the dialog
  // counts as declining.
  EXPECT_EQ(*click_of<AppMsg>(*stay->element), AppMsg::keep_library_local());
  EXPECT_EQ(*click_of<AppMsg>(*confirm->element), AppMsg::adopt_library());
  auto close = b.key(el::key_of("adopt-library", "close"));
  ASSERT_TRUE(close);
  EXPECT_EQ(*click_of<AppMsg>(*close->element), AppMsg::keep_library_local());
  // The adoption dialog replaces the sign-in dialog; the token is never shown.
  EXPECT_FALSE(b.id("login-server"));
  // The fixture's pending session carries this token, so a view that printed the session's fields
  // would be caught here.
  for (const auto& t : b.all_texts()) EXPECT_EQ(t.find("secret-token"), std::string::npos) << t;
}

// An adoption refused (the re-queue failed, an import still runs) keeps the dialog open: its
// reason shows there, on one line, or the click would seem to do nothing.
TEST(Adoption, ShowsWhyTheLastAttemptWasRefused) {
  AppFixture f;
  f.items(3).login().pending("https://s.example", "bob").library(3);
  // Without an error the line is absent, so finding it later is due to the assignment that
  // follows.
  EXPECT_FALSE(f.root().text("sqlite: disk I/O error"));
  // The line break must come out as one replacement character, which keeps the reason on a single
  // line.
  f.app().login->sign_in_error = "sqlite: disk\nI/O error";
  auto b = f.root();
  EXPECT_TRUE(b.text("sqlite: disk\xEF\xBF\xBDI/O error"));
  EXPECT_TRUE(b.id("login-confirm"));
}

TEST(Adoption, QuotesTheWholeLibraryWhileASearchShowsFewer) {
  AppFixture f;
  // The search is set as well, so a text that counted the shown items could not reach 40.
  f.items(3).search("IMG_1").login().pending("https://s.example", "bob").library(40);
  auto b = f.root();
  EXPECT_TRUE(b.text("this library (40 items) uploads to the server and stays in sync on every device signed in as bob"));
}

TEST(Adoption, ControlCharactersInServerAndUserAreReplaced) {
  AppFixture f;
  f.login().pending("https://s.example\x1b[2J", "bo\nb").library(1);
  auto b = f.root();
  // Only the escape byte and the newline are replaced, one character for each; the "[2J" after the
  // escape stays as plain text. The literal is split before the last "b" because b is a hex digit
  // and would otherwise be read as part of \xBD.
  EXPECT_TRUE(b.text("connect it to https://s.example\xEF\xBF\xBD[2J as bo\xEF\xBF\xBD" "b"));
}

TEST(Dialogs, LayerOrder) {
  struct Case {
    bool picker, login, pending;
    // A 0 stands for a layer without a key, which is how the sign-in layer appears.
    std::vector<std::uint64_t> want;  // the Stack's children after the main column, by key
  } cases[] = {
      {false, false, false, {}},
      {true, false, false, {el::key_of("album-picker", "scrim")}},
      {false, true, false, {0}},
      {true, true, false, {el::key_of("album-picker", "scrim"), 0}},
      {true, true, true, {el::key_of("album-picker", "scrim"), el::key_of("adopt-library", "scrim")}},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.items(3).viewer().picker(c.picker);
    if (c.login) f.login();
    // Runs after login(), so with both set the form exists and the pending session is added to it;
    // the adoption layer then takes the place of the sign-in layer.
    if (c.pending) f.pending("https://s.example", "alice");
    auto b = f.root();
    const auto& kids = b.core().children_list();
    // The 1 is the main column. With picker, login and pending all set there are 1 + 2 = 3
    // children, the picker below the adoption dialog.
    ASSERT_EQ(kids.size(), 1 + c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(kids[i + 1].key.value_or(0), c.want[i]);
    // The server field exists only while the sign-in dialog itself is shown, so a pending adoption
    // must remove it.
    EXPECT_EQ(b.id("login-server").has_value(), c.login && !c.pending);
  }
}

}  // namespace
