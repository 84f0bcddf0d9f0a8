// Text editing on hand-made regions (and on the lowering where the lowering takes part), with the
// clipboard behind a fake back end.

#include <gtest/gtest.h>

#include "ui/layout/text.hpp"
#include "ui/runtime/clipboard.hpp"
#include "ui/runtime/editing.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "clipboard_fake.hpp"

namespace {

using namespace ui::runtime;
using namespace ui::runtime::editing;
using gfx::input::KeyCode;
using hit::HitKind;
using hit::HitRegion;
using ui_testing::TestMsg;
namespace el = ui::element;
namespace text = ui::layout::text;

// The one id under which the region, the focus, the carets, the anchors and the recorded texts
// meet. If one of them used another id, an edit would miss its input or start from the wrong
// caret.
constexpr std::uint64_t kId = 42;

// One text input without a frame around it: the region is built by hand, and the editing functions
// get the runtime, the regions, the overlay and the message list directly. What an edit produces
// goes into the overlay, into the runtime's edited_texts and, through on_change, into messages.
// Edits made in a row therefore build on one another although no application echoes them.
struct Editor {
  std::unique_ptr<UiRuntime> rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(
      std::make_unique<ui_testing::TestApp>());
  std::vector<HitRegion> regions;
  TextOverlay overlay;
  Messages messages;

  // No caret is stored here, and a missing caret counts as the end of the text. So Editor("x")
  // followed by a paste appends, and a word deletion without place() starts from the last
  // character.
  explicit Editor(std::string_view value, bool multiline = false, float width = 24, float height = 1) {
    HitRegion r;
    r.id = kId;
    r.kind = HitKind::TextInput;
    r.extras_mut().text = std::string(value);
    r.rect = {0, 0, width, height};
    r.multiline = multiline;
    // The message carries the whole new text, not the typed part, which is why sent() can be
    // compared with complete values.
    r.extras_mut().on_change = el::ChangeFn::make([](std::string v) { return el::MsgBox(TestMsg{ui_testing::kName, 0, std::move(v)}); });
    regions.push_back(std::move(r));
    // The editing calls are given no id; they find their input through the runtime's focus.
    rt->focused = kId;
  }
  HitRegion& region() { return regions[0]; }
  // The overlay's text wins over the region's own, so this is the value after the edits made so
  // far, before any echo.
  std::string value() const { return std::string(current_text(regions[0], overlay)); }
  // Carets count code points, not bytes, and the length passed in is the limit a stored caret is
  // clamped to: a stored 8 read against "abc" gives 3.
  std::size_t caret_at() const { return caret(*rt, kId, to_code_points(value()).size()); }
  // The pair is ordered whichever end the caret is on, and it is nullopt when caret and anchor
  // fall together after clamping.
  std::optional<std::pair<std::size_t, std::size_t>> sel() const {
    return selection(*rt, kId, to_code_points(value()).size());
  }
  // Writes the raw state with no clamping, so a test can store a caret past the end. Leaving out
  // the anchor erases an old one; otherwise the selection of an earlier step would still be in
  // force.
  void place(std::size_t c, std::optional<std::size_t> anchor = std::nullopt) {
    rt->carets[kId] = c;
    if (anchor) rt->anchors[kId] = *anchor;
    else rt->anchors.erase(kId);
  }
  // The 0 passed here and below is the top layer; a region on a layer beneath it is not edited.
  bool key(KeyCode k, bool shift = false) { return edit_key(*rt, k, shift, regions, 0, overlay, messages); }
  bool word(KeyCode k, bool shift = false) { return word_edit(*rt, k, shift, regions, 0, overlay, messages); }
  bool type(char32_t c) { return type_char(*rt, c, regions, 0, overlay, messages); }
  bool ctrl(char32_t c) { return clipboard_command(*rt, c, regions, 0, overlay, messages); }
  void paste(std::string_view s) { paste_text(*rt, s, regions, 0, overlay, messages); }
  // Takes the texts out of the boxes and empties the list, so a call reports only what was sent
  // since the previous one. Tests use it to separate their steps.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(m.take<TestMsg>().text);
    messages.clear();
    return out;
  }
};

// Puts a new fake behind the clipboard for each test, so its text, its count of writes and its
// failure flags start fresh. The back end and the slots are process-wide state, hence the cleaning
// both before and after a test.
class EditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard::testing::reset_slots();
    fake = std::make_shared<clipboard_fake::FakeBackend>();
    clipboard::set_backend(fake);
  }
  void TearDown() override {
    clipboard::set_backend(nullptr);
    clipboard::testing::reset_slots();
  }
  std::shared_ptr<clipboard_fake::FakeBackend> fake;
};

}  // namespace

TEST_F(EditingTest, ShiftLeftSelectsAndLeftCollapsesToTheStart) {
  Editor e("abcdefg");
  e.place(5);
  // The anchor stays at 5 while the caret walks 5, 4, 3, 2. The plain Left that follows lands on
  // 2, the selection's start, and not one further at 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(e.key(KeyCode::Left, true));
  EXPECT_EQ(e.sel(), std::make_pair(std::size_t{2}, std::size_t{5}));
  EXPECT_TRUE(e.key(KeyCode::Left));
  EXPECT_EQ(e.caret_at(), 2u);
  EXPECT_EQ(e.sel(), std::nullopt);
  // Right without shift goes to the selection's end; Home/End on the line.
  e.place(1, 4);
  EXPECT_TRUE(e.key(KeyCode::Right));
  EXPECT_EQ(e.caret_at(), 4u);
  // The collapsed caret at 4 becomes the new anchor as Shift+Home moves to 0. The plain End then
  // goes to the end of the line, 7, not to the selection's end at 4.
  EXPECT_TRUE(e.key(KeyCode::Home, true));
  EXPECT_EQ(e.sel(), std::make_pair(std::size_t{0}, std::size_t{4}));
  EXPECT_TRUE(e.key(KeyCode::End));
  EXPECT_EQ(e.caret_at(), 7u);
  EXPECT_TRUE(e.sent().empty()) << "movements send nothing";
}

// A false result means the key was not consumed and is left to the key bindings, so such a key
// must not send a message either. With submit_on_enter a plain Enter is left to the bindings while
// Shift+Enter still inserts a line break.
TEST_F(EditingTest, KeysThatFallThroughToTheBindings) {
  struct Case {
    const char* name;
    std::string value;
    bool multiline, submit;
    std::size_t caret;
    KeyCode key;
    bool shift;
    bool handled;
  } cases[] = {
      {"backspace at 0", "abc", false, false, 0, KeyCode::Backspace, false, false},
      {"delete at the end", "abc", false, false, 3, KeyCode::Delete, false, false},
      {"enter single-line", "abc", false, false, 1, KeyCode::Enter, false, false},
      {"enter submitting", "abc", true, true, 1, KeyCode::Enter, false, false},
      {"shift+enter submitting", "abc", true, true, 1, KeyCode::Enter, true, true},
      {"enter multi-line", "abc", true, false, 1, KeyCode::Enter, false, true},
      {"up single-line", "abc", false, false, 1, KeyCode::Up, false, false},
      {"tab", "abc", false, false, 1, KeyCode::Tab, false, false},
      {"escape", "abc", false, false, 1, KeyCode::Escape, false, false},
  };
  for (const auto& c : cases) {
    Editor e(c.value, c.multiline);
    e.region().submit_on_enter = c.submit;
    e.place(c.caret);
    EXPECT_EQ(e.key(c.key, c.shift), c.handled) << c.name;
    if (!c.handled) {
      EXPECT_TRUE(e.sent().empty()) << c.name;
    }
  }
  // The break goes in at caret 1 and the caret steps past it to 2.
  Editor e("abc", true);
  e.place(1);
  e.key(KeyCode::Enter);
  EXPECT_EQ(e.sent(), std::vector<std::string>{"a\nbc"});
  EXPECT_EQ(e.caret_at(), 2u);
}

TEST_F(EditingTest, TypingReplacesTheSelectionAndEditsCumulate) {
  Editor e("hello");
  // The selection 1 to 4 covers "ell", so one typed character turns "hello" into "héo". The caret
  // becomes 2, although "hé" is three bytes long.
  e.place(1, 4);
  EXPECT_TRUE(e.type(U'é'));
  EXPECT_EQ(e.value(), "héo");
  EXPECT_EQ(e.caret_at(), 2u);
  // Starts from "héo" in the overlay; the region still says "hello". Both texts are sent, one
  // message for each edit.
  EXPECT_TRUE(e.type(U'中'));
  EXPECT_EQ(e.sent(), (std::vector<std::string>{"héo", "hé中o"}));
  EXPECT_TRUE(e.type(U'\x7f')) << "control characters are consumed";
  EXPECT_TRUE(e.type(U'\x85'));
  EXPECT_TRUE(e.sent().empty());
  EXPECT_EQ(e.rt->edited_texts[kId], "hé中o");
  // The caret stands at 3, after "中". Backspace removes that character and leaves the caret at 2,
  // where Delete then takes the "o".
  EXPECT_TRUE(e.key(KeyCode::Backspace));
  EXPECT_TRUE(e.key(KeyCode::Delete));
  EXPECT_EQ(e.sent(), (std::vector<std::string>{"héo", "hé"}));
  // Ctrl+A, then typing replaces everything.
  EXPECT_TRUE(e.ctrl(U'a'));
  // Select all does count as handled, and the selection covers the two code points of "hé".
  EXPECT_EQ(e.sel(), std::make_pair(std::size_t{0}, std::size_t{2}));
  EXPECT_TRUE(e.sent().empty()) << "select all commits nothing";
  e.type(U'z');
  EXPECT_EQ(e.sent(), std::vector<std::string>{"z"});
}

// Typing without a selection, at every kind of caret: the text is what decoding, inserting and
// encoding again gives (bad bytes become U+FFFD), the caret moves past the character.
TEST_F(EditingTest, TypingAtACaretInAnyText) {
  struct Case {
    std::string text;
    std::size_t caret;
    std::optional<std::size_t> anchor;  // equal to the caret: no selection
    char32_t c;
    std::string want;
  };
  // The 37 ASCII bytes make index and byte offset agree up to the "é" and differ after it: caret
  // 37 is byte 37, but caret 38 is byte 39.
  const std::string long_ascii(37, 'a');
  // The literal with \xff is split before the b, because a hex escape would otherwise take the b
  // as a further digit. A bad byte counts as one code point, so caret 2 in that text stands
  // between the replacement character and the b.
  const std::vector<Case> cases = {
      {"", 0, {}, U'x', "x"},
      {"abc", 0, {}, U'x', "xabc"},
      {"abc", 3, {}, U'é', "abcé"},
      {"abc", 99, {}, U'x', "abcx"},  // a caret past the end is clamped
      {"hé中o", 2, {}, U'x', "héx中o"},
      {"hé中o", 3, 3, U'\U0001F600', "hé中\U0001F600o"},
      {"中中中中中中中中中中", 9, {}, U'x', "中中中中中中中中中x中"},
      {long_ascii + "é" + long_ascii, 38, {}, U'x', long_ascii + "éx" + long_ascii},
      {long_ascii + "é" + long_ascii, 37, {}, U'x', long_ascii + "xé" + long_ascii},
      {"a\xff" "b", 2, {}, U'x', "a\uFFFDxb"},
      {"ab\xe4", 3, {}, U'x', "ab\uFFFDx"},
  };
  for (const auto& c : cases) {
    Editor e(c.text, true);
    e.place(c.caret, c.anchor);
    EXPECT_TRUE(e.type(c.c));
    EXPECT_EQ(e.value(), c.want) << c.text << " at " << c.caret;
    EXPECT_EQ(e.sent(), std::vector<std::string>{c.want});
    EXPECT_EQ(e.rt->edited_texts[kId], c.want);
    // The clamp comes before the step: caret 99 in "abc" is taken as 3 and ends at 4.
    EXPECT_EQ(e.caret_at(), std::min(c.caret, to_code_points(c.text).size()) + 1) << c.text;
    // Typing erases the anchor even where it equalled the caret; left behind, it would turn into a
    // selection as soon as the caret moved on.
    EXPECT_FALSE(e.rt->anchors.contains(kId));
  }
}

TEST_F(EditingTest, NoFocusedInputMeansNothingHappens) {
  Editor e("abc");
  e.region().layer = 1;  // below the top layer 2
  auto top = [&] { return 2; };
  EXPECT_FALSE(type_char(*e.rt, U'x', e.regions, top(), e.overlay, e.messages));
  EXPECT_FALSE(word_edit(*e.rt, KeyCode::Left, false, e.regions, top(), e.overlay, e.messages));
  // Back on the top layer, so that from here the kind alone is what rules the region out.
  e.region().layer = 0;
  e.region().kind = HitKind::Button;
  EXPECT_FALSE(e.type(U'x'));
  EXPECT_FALSE(e.key(KeyCode::Left));
  e.paste("x");
  // paste_text returns nothing here, so the empty message list is its only check.
  EXPECT_TRUE(e.messages.empty());
}

// Deleting backwards first skips the spaces before the caret and then removes one run of
// characters of the same class. "foo bar  " loses "bar" with its trailing spaces, "a.b" loses only
// the b, and "a..." loses the three dots together. Ideographs share the class of letters, so
// "ab中文" goes as one word. An empty text is still reported as handled.
TEST_F(EditingTest, WordDeletionAndMovement) {
  struct Case {
    std::string value;
    std::string after;
  } cases[] = {{"foo bar  ", "foo "}, {"a.b", "a."}, {"a...", "a"}, {"   ", ""}, {"", ""}, {"x.中文", "x."}, {"ab中文", ""}};
  for (const auto& c : cases) {
    Editor e(c.value);
    EXPECT_TRUE(e.word(KeyCode::Backspace)) << c.value;
    EXPECT_EQ(e.value(), c.after) << c.value;
    EXPECT_EQ(e.caret_at(), to_code_points(c.after).size());
  }
  {
    Editor e("one two three");
    // Deleting forwards takes only "two" and leaves both spaces around it, with the caret still at
    // 4.
    e.place(4);
    EXPECT_TRUE(e.word(KeyCode::Delete));
    EXPECT_EQ(e.value(), "one  three");
    EXPECT_EQ(e.caret_at(), 4u);
    EXPECT_TRUE(e.word(KeyCode::Left, true));
    EXPECT_EQ(e.sel(), std::make_pair(std::size_t{0}, std::size_t{4}));
    // Unlike the plain arrow keys, a word movement starts from the caret and not from an end of
    // the selection: from 0 it reaches 3, whereas the selection ended at 4.
    EXPECT_TRUE(e.word(KeyCode::Right));
    EXPECT_EQ(e.caret_at(), 3u) << "next word end from 0";
    EXPECT_EQ(e.sel(), std::nullopt);
    // Home is no word key, so it is not consumed.
    EXPECT_FALSE(e.word(KeyCode::Home));
  }
  {
    // Ctrl+W: the selection, else the word before the caret; consumed even when nothing changes.
    Editor e("abc def");
    // The selection 5 to 7 is "ef" and goes alone. The second Ctrl+W finds no selection and takes
    // the word "d"; the third, at caret 0, has nothing to remove and adds no message.
    e.place(7, 5);
    EXPECT_TRUE(e.ctrl(U'w'));
    EXPECT_EQ(e.value(), "abc d");
    EXPECT_TRUE(e.ctrl(U'w'));
    EXPECT_EQ(e.value(), "abc ");
    e.place(0);
    EXPECT_TRUE(e.ctrl(U'w'));
    EXPECT_EQ(e.sent(), (std::vector<std::string>{"abc d", "abc "}));
  }
}

TEST_F(EditingTest, WordClassesAreUnicodes) {
  struct Case {
    char32_t c;
    CharClass k;
  } cases[] = {{U'\u00A0', CharClass::Space}, {U'\u3000', CharClass::Space}, {U'\u2029', CharClass::Space},
               {U'\t', CharClass::Space},     {U'é', CharClass::Word},       {U'中', CharClass::Word},
               {U'٣', CharClass::Word},       {U'Ⅻ', CharClass::Word},       {U'_', CharClass::Word},
               {U'7', CharClass::Word},       {U'.', CharClass::Other},      {U'€', CharClass::Other},
               {U'-', CharClass::Other}};
  for (const auto& c : cases) EXPECT_EQ(char_class(c.c), c.k) << std::uint32_t(c.c);
  // Indices for the checks below: x is 0, the no-break space 1, "café" 2 to 5, the ideographic
  // space 6, the two digits 7 and 8, the full stop 9. The length is 10.
  const std::u32string t = U"x\u00A0café\u3000٣٤.";
  EXPECT_EQ(prev_word_start(t, t.size()), 9u);
  EXPECT_EQ(prev_word_start(t, 9), 7u) << "Arabic-Indic digits are one word";
  EXPECT_EQ(prev_word_start(t, 7), 2u) << "the ideographic space separates";
  EXPECT_EQ(prev_word_start(t, 2), 0u) << "so does the no-break space";
  // From the space at 1 the search skips to the word and stops behind it, at 6.
  EXPECT_EQ(next_word_end(t, 1), 6u);
  EXPECT_EQ(next_word_end(t, t.size()), t.size());
  // The line break at 2 belongs to neither result: the second line starts at 3, the first one ends
  // at 2, and the last line ends with the text at 5.
  EXPECT_EQ(line_start(U"ab\ncd", 4), 3u);
  EXPECT_EQ(line_end(U"ab\ncd", 1), 2u);
  EXPECT_EQ(line_end(U"ab\ncd", 3), 5u);
}

// Carriage returns, tabs and the escape character are dropped, and line breaks stay only in a
// multi-line input. Only the control character itself goes, so "[1m" remains as text. If nothing
// is left, no message is sent, which nullopt stands for.
TEST_F(EditingTest, PasteFiltersToTheInputsCharacters) {
  struct Case {
    std::string pasted;
    bool multiline;
    std::optional<std::string> sent;
  } cases[] = {{"a\r\nb", false, "xab"},    {"a\r\nb", true, "xa\nb"},  {"a\tb", true, "xab"},
               {"\r\n\t", false, std::nullopt}, {"\x1b[1m", false, "x[1m"}, {"\xff", false, "x\uFFFD"}};
  for (const auto& c : cases) {
    Editor e("x", c.multiline);
    e.paste(c.pasted);
    const auto got = e.sent();
    if (c.sent) {
      EXPECT_EQ(got, std::vector<std::string>{*c.sent}) << c.pasted;
    } else {
      EXPECT_TRUE(got.empty()) << c.pasted;
    }
  }
  Editor e("hello");
  // The caret is at the front of the selection here; after the paste it stands behind the inserted
  // text, at 2.
  e.place(0, 2);
  e.paste("HE");
  EXPECT_EQ(e.value(), "HEllo");
  EXPECT_EQ(e.caret_at(), 2u);
  EXPECT_EQ(e.sel(), std::nullopt);
}

TEST_F(EditingTest, SetTextClampsTheCaretAndDropsNewlinesOfASingleLine) {
  Editor e("old");
  // The caret is clamped against the filtered text: "a\nb" becomes "ab", so the requested 99 ends
  // at 2 and not at 3.
  EXPECT_TRUE(set_text(*e.rt, 99, "a\nb", e.regions, 0, e.overlay, e.messages));
  EXPECT_EQ(e.sent(), std::vector<std::string>{"ab"});
  EXPECT_EQ(e.caret_at(), 2u);
  e.region().multiline = true;
  // Sets up a selection that set_text has to remove, since it gives only a caret.
  e.place(0, 1);
  EXPECT_TRUE(set_text(*e.rt, 1, "a\nb", e.regions, 0, e.overlay, e.messages));
  EXPECT_EQ(e.sent(), std::vector<std::string>{"a\nb"});
  EXPECT_EQ(e.caret_at(), 1u);
  EXPECT_EQ(e.sel(), std::nullopt);
}

TEST_F(EditingTest, CaretsBeyondAShortenedTextAreClamped) {
  Editor e("abcdefgh");
  e.place(8, 6);
  e.region().extras_mut().text = "abc";  // the application shortened it
  EXPECT_EQ(e.caret_at(), 3u);
  EXPECT_EQ(e.sel(), std::nullopt) << "anchor and caret both clamp to 3";
  // With the selection clamped away this is an ordinary Backspace at 3, which takes the "c" alone.
  EXPECT_TRUE(e.key(KeyCode::Backspace));
  EXPECT_EQ(e.value(), "ab");
  e.region().extras_mut().text = "xyz";
  // The overlay still holds "ab" and would hide the region's new text.
  e.overlay.clear();
  e.place(9, 1);
  EXPECT_EQ(e.sel(), std::make_pair(std::size_t{1}, std::size_t{3}));
  // Without a change callback the text is recorded and nothing is sent.
  e.region().extras_mut().on_change = {};
  // Called only to empty the list, so that the check below concerns the "q" alone. That "q"
  // replaces the selected "yz".
  e.sent();
  e.type(U'q');
  EXPECT_EQ(e.value(), "xq");
  EXPECT_TRUE(e.messages.empty());
  EXPECT_EQ(e.rt->edited_texts[kId], "xq");
}

// Inside a wrapped line the column is counted from the start of the row; when the caret moves down
// out of the line, it is counted from the start of the line. In the text, "xy" begins at 11 and
// "longer line" at 14.
TEST_F(EditingTest, VerticalMovementOverWrappedRows) {
  // Width 4 at one cell a character: "abcdefghij" wraps into rows of 4.
  const std::u32string t = U"abcdefghij\nxy\nlonger line";
  struct Case {
    std::size_t from;
    int dir;
    std::size_t to;
  } cases[] = {
      {9, 1, 13},   // last row of a wrapped line (column 9) → next line, capped at its length 2
      {1, 1, 5},    // within the wrapped line keeps the row column
      {5, -1, 1},   {0, -1, 0},  // the first row of the text stays
      {12, -1, 9},  // column 1 of "xy" up → the wrapped line's last row "ij" at column min(2, 1) = 1
      {11, 1, 14},  // "xy" column 0 down
      {t.size(), 1, t.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(move_caret_lines(t, c.from, c.dir, 4, 0), c.to) << c.from << " " << c.dir;
  // The same movement through the key: the width now comes from the region, and Shift leaves the
  // anchor at 9.
  Editor e("abcdefghij\nxy", true, 8, 5);  // text width 8 − 4 = 4
  e.place(9);
  EXPECT_TRUE(e.key(KeyCode::Down, true));
  EXPECT_EQ(e.caret_at(), 13u);
  EXPECT_EQ(e.sel(), std::make_pair(std::size_t{9}, std::size_t{13}));
}

TEST_F(EditingTest, CaretFromAPoint) {
  HitRegion r;
  r.kind = HitKind::TextInput;
  // The text starts two cells in, at x 12, and y 6 falls on its first row. The rows are "abcd",
  // "efgh", "ij" and "xy", so y 7 starts at 4 and y 9 at 11. A point right of a row gives the
  // row's end: x 20 on "ij" gives 10.
  r.rect = {10, 5, 8, 4};  // text width 4
  r.multiline = true;
  r.extras_mut().text = "abcdefghij\nxy";
  struct Case {
    float x, y;
    std::size_t caret;
  } cases[] = {
      {12, 6, 0},      {13.6f, 6, 2},  // half a character rounds to the nearer edge
      {12, 7, 4},      {20, 8, 10},    {12, 9, 11},
      {13, 30, 13},  // below the last line → the end
      {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(caret_from_point(r, c.x, c.y), c.caret) << c.x << "," << c.y;
  r.extras_mut().first_row = 1;
  EXPECT_EQ(caret_from_point(r, 12, 6), 4u) << "scrolled down a row";

  // Single line scrolled sideways: the leading "…" takes a cell, and the two cells left of the
  // text give the first visible character.
  HitRegion s;
  s.kind = HitKind::TextInput;
  s.rect = {0, 0, 10, 1};
  s.extras_mut().text = "abcdefghijkl";
  s.extras_mut().first_char = 5;
  EXPECT_EQ(caret_from_point(s, 0.5f, 0), 5u);
  EXPECT_EQ(caret_from_point(s, 2.4f, 0), 5u) << "inside the ellipsis";
  EXPECT_EQ(caret_from_point(s, 3.6f, 0), 7u) << "1.6 cells after the ellipsis: past 'g', nearer to 'h'";
  // Unscrolled, the same point lies 1.6 cells into the text and rounds to 2.
  s.extras_mut().first_char = 0;
  EXPECT_EQ(caret_from_point(s, 3.6f, 0), 2u);
}

namespace {
// Makes a W wider than other characters, the mask's dot included, so that a caret position tells
// which of the two was measured.
float font7_advance(char32_t c, text::FontId) {
  if (c == U'W') return 0.75f;
  if (c == U'•') return 0.5f;
  return 0.5f;
}
// The sum of the advances, so that the width of a string and its per-character steps agree.
float font7_width(std::string_view s, text::FontId f) {
  float w = 0;
  for (char32_t c : text::code_points(s)) w += font7_advance(c, f);
  return w;
}
}  // namespace

TEST_F(EditingTest, AMaskedInputMeasuresItsMaskAndNeverCopies) {
  const auto saved = text::default_metrics();
  // The metrics are global. The caches are cleared after both switches, or widths measured with
  // the previous metrics could still be used.
  text::set_metrics({&font7_width, &font7_advance});
  text::clear_thread_caches();
  HitRegion r;
  r.kind = HitKind::TextInput;
  r.rect = {0, 0, 20, 1};
  r.extras_mut().text = "WWWW";
  r.font = 7;
  // The point is one cell into the text. The W's have edges at 0.75 and 1.5, and 0.75 is nearer,
  // giving 1; the dots have an edge exactly at 1.0, giving 2.
  EXPECT_EQ(caret_from_point(r, 3.0f, 0), 1u) << "unmasked: the W's";
  r.extras_mut().mask = U'•';
  EXPECT_EQ(caret_from_point(r, 3.0f, 0), 2u) << "masked: the dots drawn";
  text::set_metrics(saved);
  text::clear_thread_caches();

  // A known content, to tell that neither copy nor cut replaced it. Cut must not delete the hidden
  // text either.
  fake->text = "before";
  for (char32_t c : {U'c', U'x'}) {
    Editor e("password");
    e.region().extras_mut().mask = U'*';
    EXPECT_TRUE(e.ctrl(U'a'));
    EXPECT_TRUE(e.ctrl(c)) << "consumed with a selection";
    EXPECT_EQ(e.value(), "password");
    EXPECT_TRUE(e.messages.empty());
    EXPECT_EQ(fake->text, "before");
    e.place(3);
    EXPECT_FALSE(e.ctrl(c)) << "without a selection it goes to the bindings";
  }
  EXPECT_EQ(fake->sets, 0);
}

TEST_F(EditingTest, ClipboardCommands) {
  Editor e("hello world");
  // The caret is in front of its anchor here and behind it in the cut below, so both directions of
  // a selection are read.
  e.place(0, 5);
  EXPECT_TRUE(e.ctrl(U'c'));
  EXPECT_EQ(fake->text, "hello");
  EXPECT_TRUE(e.sent().empty());
  e.place(11, 5);
  EXPECT_TRUE(e.ctrl(U'x'));
  EXPECT_EQ(fake->text, " world");
  EXPECT_EQ(e.sent(), std::vector<std::string>{"hello"});
  e.place(5);
  EXPECT_FALSE(e.ctrl(U'c')) << "no selection: the ctrl+c binding fires";
  EXPECT_FALSE(e.ctrl(U'x'));
  EXPECT_FALSE(e.ctrl(U'q'));
  // The pasted text passes the same filter as paste_text: tab and line end go, and "there" is
  // added at caret 5.
  fake->text = "\tthere\r\n";
  EXPECT_TRUE(e.ctrl(U'v'));
  EXPECT_EQ(e.sent(), std::vector<std::string>{"hellothere"});
  fake->fail_get = true;
  EXPECT_TRUE(e.ctrl(U'v')) << "consumed though the read failed";
  EXPECT_TRUE(e.sent().empty());
  fake->fail_set = true;
  // Selects "he" of "hellothere", which the cut removes although the clipboard refuses the write.
  e.place(0, 2);
  EXPECT_TRUE(e.ctrl(U'x')) << "a failed write is ignored; the cut still happens";
  EXPECT_EQ(e.sent(), std::vector<std::string>{"llothere"});
}

TEST_F(EditingTest, TheLoweringKeepsTheCaretWhenTheAppEchoesAnEdit) {
  for (bool masked : {false, true}) {
    auto app = std::make_unique<ui_testing::TestApp>();
    // The runtime takes ownership of the application; this pointer is how the test still reaches
    // it.
    auto* a = app.get();
    auto rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(app));
    std::string value = "abcd";
    // Captures value by reference, so assigning to value below changes what the next built view
    // shows.
    a->view_fn = [&](el::FrameArena& ar, float, float, UiTheme&) {
      auto in = el::text_input(ar, value, [](std::string v) { return TestMsg{ui_testing::kName, 0, std::move(v)}; })
                    .key("in")
                    .width(el::Length::fixed(20))
                    .height(el::Length::fixed(1));
      if (masked) std::move(in).mask(U'•');
      return el::column<TestMsg>(ar).child(std::move(in));
    };
    gfx::input::FrameInput in;
    in.viewport = {30, 5};
    rt->frame(in);
    const auto id = el::key_of("in");
    ASSERT_EQ(rt->regions.size(), 1u);
    EXPECT_EQ(rt->regions[0].more().mask, masked ? std::optional<char32_t>(U'•') : std::nullopt);
    rt->focused = id;
    TextOverlay overlay;
    Messages msgs;
    // Typing at 1 gives "aXbcd" with the caret at 2. The echoed text equals the one recorded for
    // the edit, and so the caret is kept.
    rt->carets[id] = 1;
    type_char(*rt, U'X', rt->regions, 0, overlay, msgs);
    ASSERT_EQ(msgs.size(), 1u);
    value = msgs[0].take<TestMsg>().text;  // the application echoes the edit
    ++a->changes;
    in.time = 0.1f;
    rt->frame(in);
    EXPECT_EQ(caret(*rt, id, 5), 2u) << "masked " << masked;
    value = "other";  // a change from outside moves the caret to the end
    ++a->changes;
    in.time = 0.2f;
    rt->frame(in);
    // "other" has five characters like "aXbcd", so the old caret 2 would still be valid. The 5
    // therefore comes from recognising a foreign text, not from clamping.
    EXPECT_EQ(caret(*rt, id, 5), 5u);
    EXPECT_FALSE(rt->anchors.contains(id));
  }
}
