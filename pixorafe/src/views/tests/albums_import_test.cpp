// The albums tab and the import panel over the real App's state.

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
using gfx::input::KeyCode;
using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::click_of;
using views_testing::named_binding;
using views_testing::text_of;

// Builds the albums screen and the import panel from App state and checks the texts they show and
// the messages their elements would send. The fixture's setters put values into the App, a builder
// lays out one screen as a Built, and the assertions read that tree by text or by id. Messages are
// taken from the elements and compared as values, so no frame runs and the App never handles them.
// Text comparisons cover the whole remaining list, so an extra, absent or reordered line fails
// them.
const std::string kHint = pixorafe::views::albums::kNoPeople;

TEST(Albums, EdgeCases) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; all they change goes
    // through the fixture they are handed.
    void (*make)(AppFixture&);
    std::vector<std::string> texts;  // after the creation row's input value and button
  } cases[] = {
      {"nothing yet", [](AppFixture&) {}, {"no albums yet", "people", kHint}},
      {"filter and people: clear line first, everyone listed",
       [](AppFixture& f) { f.people({"p-x", "p-y"}).person("p-y"); },
       {"no albums yet", "people", "showing one person — clear filter", "person 1", "10 photos", "person 2",
        "20 photos"}},
      {"filter without people: hint only", [](AppFixture& f) { f.person("p-gone"); },
       {"no albums yet", "people", kHint}},
      {"numbered by position, not id", [](AppFixture& f) { f.people({"p-9", "p-1", "p-5"}); },
       {"no albums yet", "people", "person 1", "10 photos", "person 2", "20 photos", "person 3", "30 photos"}},
      {"empty album and control characters",
       [](AppFixture& f) { f.albums({{"Trip", 3}, {"Empty", 0}, {"A\tB", 1}}); },
       {"Trip", "3 items", "Empty", "0 items", "A\xEF\xBF\xBD" "B", "1 items", "people", kHint}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's people, albums or filter from leaking into the
    // next.
    AppFixture f;
    c.make(f);
    auto b = f.albums_screen();
    auto t = b.all_texts();
    ASSERT_GE(t.size(), 2u);
    // The first two texts, the title input's value and its button, are skipped; the size check
    // above keeps begin() + 2 inside the vector.
    EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.end()), c.texts) << c.name;
  }
}

TEST(Albums, MessagesAndSizes) {
  AppFixture f;
  f.people({"p-x", "p-y", "p-z"}).person("p-x");
  f.app().album_title = "Summer";
  auto b = f.albums_screen();
  auto input = b.id("album-title");
  ASSERT_TRUE(input);
  const auto& p = std::get<el::TextInputPayload>(input->element->payload);
  EXPECT_EQ(p.value, "Summer");
  EXPECT_EQ(p.placeholder, "new album title");
  // Calling on_change by hand with the new text yields the type-erased message that an edit to "W"
  // would send.
  EXPECT_EQ(p.on_change(std::string("W")).get<AppMsg>(), AppMsg::album_title_changed("W"));
  EXPECT_EQ(*named_binding<AppMsg>(*input->element, KeyCode::Enter), AppMsg::create_album());
  EXPECT_EQ(input->element->width, el::Length::fixed(40));
  EXPECT_EQ(input->element->height, el::Length::fixed(3));
  auto create = b.id("album-create");
  ASSERT_TRUE(create);
  EXPECT_EQ(*click_of<AppMsg>(*create->element), AppMsg::create_album());
  // An empty optional is the message that removes the filter; the person rows below send the same
  // message with an id.
  EXPECT_EQ(*click_of<AppMsg>(*b.text("showing one person — clear filter")->element),
            AppMsg::set_person_filter(std::nullopt));
  // The person rows carry the person's id; the third is "person 3".
  std::vector<AppMsg> rows;
  // Collects the click message of each clickable Row in tree order. The clear link sends a person
  // filter too, so the exact comparison below also shows that it is not a Row.
  views_testing::walk(b.core(), nullptr, [&](const el::ElementCore& e, const views_testing::LayoutNode*) {
    if (e.kind == el::ElementKind::Row)
      if (auto* m = click_of<AppMsg>(e)) rows.push_back(*m);
  });
  // Three rows although the filter is on p-x: filtering does not shorten the list of people.
  EXPECT_EQ(rows, (std::vector<AppMsg>{AppMsg::set_person_filter("p-x"), AppMsg::set_person_filter("p-y"),
                                       AppMsg::set_person_filter("p-z")}));
}

TEST(Import, Rows) {
  struct Case {
    const char* name;
    void (*make)(pixorafe::app::App&);
    std::vector<std::string> tail;  // texts after the heading, input and buttons and hint
  } cases[] = {
      {"idle", [](pixorafe::app::App&) {}, {}},
      {"finished with nothing found", [](pixorafe::app::App&) {}, {}},
      {"finished with nothing found and an error",
       [](pixorafe::app::App& a) { a.import_last_error = "not a folder:\n/x"; },
       {"last error: not a folder:\xEF\xBF\xBD/x"}},
      {"running",
       [](pixorafe::app::App& a) {
         // The flag alone brings up the progress lines: the counts are listed even at 0, while the
         // idle case with the same zero counts has no tail.
         a.importing = true;
         a.import_found = 0;
       },
       {"importing…", "found 0", "imported 0", "skipped 0", "failed 0"}},
      {"finished",
       [](pixorafe::app::App& a) {
         // Here importing is not set, and the counts bring the "import finished" line; an error
         // without counts, as in the case above, shows only the error line.
         a.import_found = 12;
         a.import_imported = 9;
         a.import_skipped = 2;
         a.import_failed = 1;
         a.import_last_error = "bad.jpg: truncated";
       },
       {"import finished", "found 12", "imported 9", "skipped 2", "failed 1", "last error: bad.jpg: truncated"}},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app().import_path = "/pics";
    c.make(f.app());
    auto b = f.import_panel();
    auto t = b.all_texts();
    const std::vector<std::string> head = {"import",       "/pics", "folder…", "zip…",
                                           "start import", "folder or Google Takeout .zip; also: pixorafe import <path>"};
    // Six texts must exist before the list is split at begin() + 6 into the fixed head and the
    // tail that depends on the case.
    ASSERT_GE(t.size(), head.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 6), head) << c.name;
    EXPECT_EQ(std::vector<std::string>(t.begin() + 6, t.end()), c.tail) << c.name;
  }
}

TEST(Import, EnterAndStartSendTheSameMessage) {
  AppFixture f;
  auto b = f.import_panel();
  auto input = b.id("import-path");
  ASSERT_TRUE(input);
  EXPECT_EQ(*named_binding<AppMsg>(*input->element, KeyCode::Enter), AppMsg::start_import());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("start-import")->element), AppMsg::start_import());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("pick-folder")->element), AppMsg::pick_import_folder());
  EXPECT_EQ(*click_of<AppMsg>(*b.id("pick-zip")->element), AppMsg::pick_import_archive());
  const auto& p = std::get<el::TextInputPayload>(input->element->payload);
  EXPECT_EQ(p.on_change(std::string("/a")).get<AppMsg>(), AppMsg::import_path_changed("/a"));
  // Unlike the album title, which is fixed at 40 cells, the path field takes the width left to it.
  EXPECT_EQ(input->element->width, el::Length::fill(1));
}

}  // namespace
