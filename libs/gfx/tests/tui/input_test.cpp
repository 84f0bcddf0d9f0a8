#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/cells/cells.hpp"
#include "gfx/tui/input.hpp"
#include "gfx/tui/tui.hpp"

using namespace gfx::tui;
using gfx::input::InputEvent;
using gfx::input::KeyCode;
using gfx::input::Modifiers;
namespace ev = gfx::input::ev;

namespace {

// Feeds each chunk in turn, then lets the ESC wait run out; answers what the loop would see.
std::vector<Translation> parse(std::vector<std::string> chunks, bool timeout = true) {
    InputParser p;
    for (const std::string& c : chunks) p.feed(c);
    if (timeout) p.timeout();
    std::vector<Translation> out;
    ConsoleEvent e;
    while (p.next(e)) {
        Translation t = translate(std::move(e));
        if (!std::holds_alternative<std::monostate>(t)) out.push_back(std::move(t));
    }
    return out;
}

Translation key(KeyCode code, Modifiers m = {}, std::uint8_t function = 0) {
    return InputEvent{ev::Key{code, function, m}};
}
Translation chr(char32_t c, Modifiers m = {}) { return InputEvent{ev::Char{m, c}}; }
// Near the bottom of the cell (col, row).
Translation scroll(float col, float row, float dx, float dy) {
    return InputEvent{ev::Scroll{gfx::input::kScrollLines, {col, row + 0.9375f}, {dx, dy}}};
}

constexpr Modifiers kCtrl{true, false, false, false};
constexpr Modifiers kAlt{false, true, false, false};
constexpr Modifiers kShift{false, false, true, false};
constexpr Modifiers kCtrlShift{true, false, true, false};

std::string describe(const std::vector<Translation>& ts) {
    std::string s;
    for (const Translation& t : ts) {
        if (std::holds_alternative<EndLoop>(t)) s += "[end]";
        else if (const auto* e = std::get_if<InputEvent>(&t)) s += "[kind " + std::to_string(int(e->kind())) + "]";
    }
    return s;
}

}  // namespace

TEST(InputParser, ByteTable) {
    struct Case {
        const char* bytes;
        std::vector<Translation> want;
    };
    const Case cases[] = {
        // Keys with modifier parameters, SS3 and CSI forms.
        {"\x1b[1;5A", {key(KeyCode::Up, kCtrl)}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"\x1bOA\x1bOB\x1bOC\x1bOD", {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"\x1b[1;2D", {key(KeyCode::Left, kShift)}},
        {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home),
          key(KeyCode::End)}},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown)}},
        {"\x1b[3;3~", {key(KeyCode::Delete, kAlt)}},
        // F1 to F12 in both forms.
        {"\x1bOP\x1bOQ\x1bOR\x1bOS",
         {key(KeyCode::Function, {}, 1), key(KeyCode::Function, {}, 2), key(KeyCode::Function, {}, 3),
          key(KeyCode::Function, {}, 4)}},
        {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {key(KeyCode::Function, {}, 1), key(KeyCode::Function, {}, 2), key(KeyCode::Function, {}, 3),
          key(KeyCode::Function, {}, 4), key(KeyCode::Function, {}, 5), key(KeyCode::Function, {}, 6),
          key(KeyCode::Function, {}, 7), key(KeyCode::Function, {}, 8), key(KeyCode::Function, {}, 9),
          key(KeyCode::Function, {}, 10), key(KeyCode::Function, {}, 11), key(KeyCode::Function, {}, 12)}},
        {"\x1b[1;5P\x1b[15;2~", {key(KeyCode::Function, kCtrl, 1), key(KeyCode::Function, kShift, 5)}},
        {"\x1b[25~", {}},  // F13 is no key of ours
        // Tab, back-tab, Enter, Backspace, Escape.
        {"\t\x1b[Z\r", {key(KeyCode::Tab), key(KeyCode::Tab, kShift), key(KeyCode::Enter)}},
        {"\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
        {"\x1b", {key(KeyCode::Escape)}},
        {"\x1b\x1b", {key(KeyCode::Escape), key(KeyCode::Escape)}},
        // Alt as an ESC prefix.
        {"\x1b" "a", {chr(U'a', kAlt)}},
        {"\x1b\x7f", {key(KeyCode::Backspace, kAlt)}},
        {"\x1b[", {chr(U'[', kAlt)}},
        // Text, control letters, UTF-8.
        {"aZ 1", {chr(U'a'), chr(U'Z'), chr(U' '), chr(U'1')}},
        {"\x01\x1a", {chr(U'a', kCtrl), chr(U'z', kCtrl)}},
        {"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80", {chr(U'é'), chr(U'世'), chr(U'😀')}},
        {"\xff" "a\xe4\xb8" "b", {chr(0xFFFD), chr(U'a'), chr(0xFFFD), chr(U'b')}},
        // Ctrl+C ends the loop; so does Ctrl+Shift+C in the legacy encoding (the same byte).
        {"\x03", {EndLoop{}}},
        {"\x1b[99;5u", {EndLoop{}}},
        // Terminals that report Ctrl+Shift+C apart.
        {"\x1b[99;6u", {chr(U'C', kCtrlShift)}},
        {"\x1b[27;6;67~", {chr(U'C', kCtrlShift)}},
        {"\x1b[97;3u", {chr(U'a', kAlt)}},
        // SGR mouse.
        {"\x1b[<0;11;6M", {InputEvent{ev::MouseDown{{10, 5.9375f}}}}},
        {"\x1b[<0;11;6m", {InputEvent{ev::MouseUp{{10, 5.9375f}}}}},
        {"\x1b[<2;3;4M", {InputEvent{ev::RightClick{{2, 3.9375f}}}}},
        {"\x1b[<35;3;4M\x1b[<32;5;4M", {InputEvent{ev::MouseMove{{2, 3.9375f}}}, InputEvent{ev::MouseMove{{4, 3.9375f}}}}},
        {"\x1b[<34;3;4M\x1b[<33;3;4M\x1b[<1;3;4M\x1b[<2;3;4m\x1b[<1;3;4m", {}},
        {"\x1b[<64;7;2M\x1b[<65;7;2M", {scroll(6, 1, 0, -1), scroll(6, 1, 0, 1)}},
        {"\x1b[<68;7;2M\x1b[<69;7;2M", {scroll(6, 1, -1, 0), scroll(6, 1, 1, 0)}},
        {"\x1b[<66;7;2M\x1b[<67;7;2M", {scroll(6, 1, -1, 0), scroll(6, 1, 1, 0)}},
        {"\x1b[<16;1;1M", {InputEvent{ev::MouseDown{{0, 0.9375f}}}}},  // Ctrl+click is still a click
        // X10 mouse of terminals without SGR reports: its bytes never become characters.
        {"\x1b[M !!", {InputEvent{ev::MouseDown{{0, 0.9375f}}}}},
        {"\x1b[M`*%", {scroll(9, 4, 0, -1)}},
        // Focus reports and unknown sequences are dropped.
        {"\x1b[I\x1b[O\x1b[?1;2c\x1b[>0;1u" "x", {chr(U'x')}},
    };
    for (const Case& c : cases) {
        const auto got = parse({c.bytes});
        EXPECT_EQ(got, c.want) << "bytes: " << testing::PrintToString(std::string(c.bytes)) << " got "
                               << describe(got);
    }
}

TEST(InputParser, HeldEscapeWaitsForTheTimeout) {
    InputParser p;
    p.feed("\x1b");
    EXPECT_TRUE(p.pending());
    EXPECT_FALSE(p.has_events());
    p.feed("[1;5");
    EXPECT_TRUE(p.pending());
    p.feed("B");
    EXPECT_FALSE(p.pending());
    ConsoleEvent e;
    ASSERT_TRUE(p.next(e));
    EXPECT_EQ(std::get<ConsoleKey>(e).code, ConsoleKeyCode::Down);
    // A sequence cut off by the timeout is dropped, not typed.
    p.feed("\x1b[1;");
    p.timeout();
    EXPECT_FALSE(p.next(e));
    EXPECT_FALSE(p.pending());
}

TEST(InputParser, OverlongSequenceIsDropped) {
    const std::string params(70, '1');
    EXPECT_EQ(parse({"\x1b[" + params + "A" + "b"}), (std::vector<Translation>{chr(U'b')}));
    EXPECT_EQ(parse({"\x1b[<" + params + ";1;1M" + "c"}), (std::vector<Translation>{chr(U'c')}));
    // Up to the limit it is read.
    EXPECT_EQ(parse({"\x1b[" + std::string(58, '0') + "1;5A"}), (std::vector<Translation>{key(KeyCode::Up, kCtrl)}));
}

TEST(InputParser, BracketedPaste) {
    // Split anywhere over reads, the end marker too.
    const auto got = parse({"\x1b[200~hel", "lo \x1b[<0;1;1M w", "\xc3", "\xa9\x1b[2", "01~", "x"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Translation(InputEvent{ev::Paste{"hello \x1b[<0;1;1M w\xc3\xa9"}}));
    EXPECT_EQ(got[1], chr(U'x'));
    // A false start of the end marker stays text; Ctrl+C inside a paste is text too.
    EXPECT_EQ(parse({"\x1b[200~a\x1b[2x\x03\x1b\x1b[201~"}),
              (std::vector<Translation>{InputEvent{ev::Paste{"a\x1b[2x\x03\x1b"}}}));
    // A paste never ends on the timeout: it waits for its end marker.
    InputParser p;
    p.feed("\x1b[200~abc");
    EXPECT_FALSE(p.pending());
    p.timeout();
    EXPECT_FALSE(p.has_events());
    p.feed("\x1b[201~");
    ConsoleEvent e;
    ASSERT_TRUE(p.next(e));
    EXPECT_EQ(std::get<ConsolePaste>(e).text, "abc");
}

TEST(InputParser, StalledPasteEndsWithItsText) {
    // The end marker never comes: the reader ends the paste, keeping its text, and later bytes are
    // keys again. Whatever the paste stopped in, a half end marker or a half character.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"text", "\x1b[200~abc", "abc"},
        {"half an end marker", "\x1b[200~abc\x1b[20", "abc"},
        {"half a character", "\x1b[200~ab\xc3", "ab\xef\xbf\xbd"},
        {"nothing", "\x1b[200~", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputParser p;
        p.feed(c.bytes);
        ASSERT_TRUE(p.in_paste());
        p.end_stalled_paste();
        EXPECT_FALSE(p.in_paste());
        p.feed("\x03\x1b");
        p.timeout();
        std::vector<ConsoleEvent> got;
        ConsoleEvent e;
        while (p.next(e)) got.push_back(std::move(e));
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(std::get<ConsolePaste>(got[0]).text, c.text);
        EXPECT_EQ(std::get<ConsoleKey>(got[1]), (ConsoleKey{ConsoleKeyCode::Char, U'c', 0, {false, false, true, false}}));
        EXPECT_EQ(std::get<ConsoleKey>(got[2]).code, ConsoleKeyCode::Escape);
    }
    // Outside a paste it does nothing.
    InputParser q;
    q.feed("a");
    q.end_stalled_paste();
    ConsoleEvent e;
    ASSERT_TRUE(q.next(e));
    EXPECT_EQ(std::get<ConsoleKey>(e).ch, U'a');
    EXPECT_FALSE(q.next(e));
}

TEST(InputParser, LongPasteIsCutWhileRead) {
    InputParser p;
    p.feed("\x1b[200~");
    const std::string chunk(100'000, 'a');
    for (int i = 0; i < 20; ++i) p.feed(chunk);  // 2,000,000 characters
    p.feed("\x1b[201~z");
    ConsoleEvent e;
    ASSERT_TRUE(p.next(e));
    EXPECT_EQ(std::get<ConsolePaste>(e).text.size(), kMaxPasteChars);
    ASSERT_TRUE(p.next(e));
    EXPECT_EQ(std::get<ConsoleKey>(e).ch, U'z');

    // Multi-byte characters count as one each; bytes that are no characters have a bound too.
    InputParser q;
    q.feed("\x1b[200~");
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "世";
    for (int i = 0; i < 1100; ++i) q.feed(wide);
    q.feed(std::string(5'000'000, '\x80'));
    q.feed("\x1b[201~");
    ASSERT_TRUE(q.next(e));
    const std::string& text = std::get<ConsolePaste>(e).text;
    EXPECT_EQ(text.size(), kMaxPasteChars * 3);
    EXPECT_EQ(text.substr(text.size() - 3), "世");
}

// A click lands on what the console drew in the row clicked, also for a row that a layout placed
// on a fraction of a cell (centred in an odd height, or a third of the way down), which the
// console draws in the cell it starts in.
TEST(InputParser, AClickLandsOnWhatTheCellShows) {
    namespace scene = gfx::scene;
    for (const scene::Vec2 at : {scene::Vec2{0, 0}, scene::Vec2{3, 2}, scene::Vec2{3, 2.5f}, scene::Vec2{0, 1.5f},
                                 scene::Vec2{3, 2.0f / 3.0f}, scene::Vec2{0, 40.0f / 3.0f}, scene::Vec2{3, 2.75f}}) {
        scene::Scene s;
        s.clear_colour = {0, 0, 0, 1};
        s.commands.emplace_back(scene::cmd::Text{"ab", at, {1, 1, 1, 1}, 1.0f, 0, false, false, false, false});
        const auto grid = gfx::cells::render_cells(s, 10, 5);
        for (std::uint32_t row = 0; row < grid.rows; ++row)
            for (std::uint32_t col = 0; col < grid.columns; ++col) {
                if (grid.at(col, row).ch != U'a' && grid.at(col, row).ch != U'b') continue;
                ConsoleMouse click;
                click.action = MouseAction::Down;
                click.button = MouseButton::Left;
                click.col = col;
                click.row = row;
                const auto t = translate(click);
                const auto* e = std::get_if<InputEvent>(&t);
                ASSERT_NE(e, nullptr);
                const auto* down = std::get_if<ev::MouseDown>(&e->payload);
                ASSERT_NE(down, nullptr);
                const scene::Vec2 p = down->pos;
                EXPECT_TRUE(p.x >= at.x && p.x < at.x + 2 && p.y >= at.y && p.y < at.y + 1)
                    << "text at (" << at.x << ", " << at.y << ") drawn in cell (" << col << ", " << row
                    << "), clicked at (" << p.x << ", " << p.y << ")";
            }
    }
}

TEST(InputParser, TranslationOfEventsTheParserDoesNotMake) {
    // Key releases are not reported by xterm terminals; the translation drops focus events.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(translate(ConsoleFocus{true})));
    ConsoleMouse middle;
    middle.action = MouseAction::Down;
    middle.button = MouseButton::Middle;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(translate(middle)));
    // Control with the lower-case c ends the loop whatever else is held; the upper-case C does not.
    EXPECT_EQ(translate(ConsoleKey{ConsoleKeyCode::Char, U'c', 0, {true, false, true, false}}), Translation(EndLoop{}));
    EXPECT_EQ(translate(ConsoleKey{ConsoleKeyCode::Char, U'C', 0, {false, false, false, false}}), chr(U'C'));
}
