/*
 * Feeds hand-made SDL events through translate_event and compares the resulting input events with
 * an expected list. A Translator holds what the translation remembers between events: pointer,
 * modifiers and the composing flag, along with the zoom. feed empties just the output queue, so a
 * key, motion or pre-edit from one step still counts in the next, and the steps of a test depend
 * on their order. Positions come out in cells, 8 x 16 pixels at zoom 1.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>

#include "gfx/testing/fake_platform.hpp"
#include "gfx/window/app.hpp"

namespace {

// The comma fold runs left to right, so the vector keeps the order of the arguments.
template <class... T>
std::vector<gfx::input::InputEvent> evs(T&&... e) {
    std::vector<gfx::input::InputEvent> v;
    (v.emplace_back(std::forward<T>(e)), ...);
    return v;
}

using namespace gfx::input;
using gfx::window::app::translate_event;
namespace se = gfx::testing::sdl_event;

struct Translator {
    std::vector<InputEvent> q;
    Vec2 pointer{0, 0};
    Modifiers mods;
    bool composing = false;
    float zoom = 1.0f;
    // Returns this call's events alone. Touches need the 800 x 600 size: 0.125 of 800 is pixel
    // 100, which is cell 10 at zoom 1.25.
    std::vector<InputEvent> feed(std::initializer_list<SDL_Event> evs) {
        q.clear();
        for (const auto& e : evs) translate_event(e, q, pointer, mods, composing, zoom, {800, 600});
        return q;
    }
};

// Filled by position: Control, Alt, Shift, then the logo key, which the KMOD_LGUI case below
// expects set together with Control.
const Modifiers kNone{}, kCtrl{true, false, false, false}, kShift{false, false, true, false},
    kAlt{false, true, false, false};

TEST(Translate, CharactersComeFromTextWithoutControlAndFromTheKeyWithIt) {
    Translator t;
    // Shift+A: the key event adds nothing, the text 'A' arrives with Shift.
    EXPECT_EQ(t.feed({se::key(true, SDLK_LSHIFT, KMOD_LSHIFT), se::key(true, SDLK_a, KMOD_LSHIFT), se::text("A")}),
              evs(ev::Char{kShift, U'A'}));
    // Ctrl+A: 'a' from the unmodified key with ctrl, the text is ignored.
    EXPECT_EQ(t.feed({se::key(false, SDLK_LSHIFT, 0), se::key(true, SDLK_LCTRL, KMOD_LCTRL),
                      se::key(true, SDLK_a, KMOD_LCTRL), se::text("\x01")}),
              evs(ev::Char{kCtrl, U'a'}));
    // The logo key counts as Control too.
    t.feed({se::key(false, SDLK_LCTRL, 0)});
    EXPECT_EQ(t.feed({se::key(true, SDLK_c, KMOD_LGUI)}),
              evs(ev::Char{{true, false, false, true}, U'c'}));
    // Alt+x gives 'x' with alt.
    EXPECT_EQ(t.feed({se::key(true, SDLK_x, KMOD_LALT), se::text("x")}), evs(ev::Char{kAlt, U'x'}));
    // Space: the text when plain, the key with Control; releases add nothing.
    EXPECT_EQ(t.feed({se::key(true, SDLK_SPACE, 0), se::text(" "), se::key(false, SDLK_SPACE, 0)}),
              evs(ev::Char{kNone, U' '}));
    EXPECT_EQ(t.feed({se::key(true, SDLK_SPACE, KMOD_LCTRL)}), evs(ev::Char{kCtrl, U' '}));
    // No Control key press was fed in this step: the modifier state carried by the Space event
    // itself updates mods.
    EXPECT_EQ(t.mods, kCtrl);
}

TEST(Translate, NamedKeys) {
    Translator t;
    struct Case {
        SDL_Keycode sym;
        // Empty for a key that must give no event; otherwise the code and the function key's
        // number, 0 for other keys.
        std::optional<std::pair<KeyCode, std::uint8_t>> want;
    } cases[] = {
        {SDLK_RETURN, {{KeyCode::Enter, 0}}},  {SDLK_TAB, {{KeyCode::Tab, 0}}},
        {SDLK_BACKSPACE, {{KeyCode::Backspace, 0}}}, {SDLK_DELETE, {{KeyCode::Delete, 0}}},
        {SDLK_ESCAPE, {{KeyCode::Escape, 0}}}, {SDLK_AC_BACK, {{KeyCode::Escape, 0}}},
        {SDLK_UP, {{KeyCode::Up, 0}}},         {SDLK_PAGEDOWN, {{KeyCode::PageDown, 0}}},
        {SDLK_INSERT, {{KeyCode::Insert, 0}}}, {SDLK_F1, {{KeyCode::Function, 1}}},
        {SDLK_F12, {{KeyCode::Function, 12}}}, {SDLK_AUDIOPLAY, {{KeyCode::MediaPlayPause, 0}}},
        {SDLK_AUDIOSTOP, {{KeyCode::MediaStop, 0}}}, {SDLK_F13, std::nullopt},
        {SDLK_LSHIFT, std::nullopt},           {SDLK_CAPSLOCK, std::nullopt},
    };
    for (auto c : cases) {
        auto got = t.feed({se::key(true, c.sym, 0)});
        if (!c.want) {
            EXPECT_TRUE(got.empty()) << c.sym;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.sym;
            EXPECT_EQ(got[0], InputEvent(ev::Key{c.want->first, c.want->second, kNone})) << c.sym;
        }
    }
    // Modifiers travel with the key.
    EXPECT_EQ(t.feed({se::key(true, SDLK_LEFT, KMOD_LSHIFT)}),
              evs(ev::Key{KeyCode::Left, 0, kShift}));
    // A held key's repeats say so.
    EXPECT_EQ(t.feed({se::key(true, SDLK_RETURN, KMOD_LSHIFT, true)}),
              evs(ev::Key{KeyCode::Enter, 0, kShift, true}));
}

TEST(Translate, PointerWheelAndTouchInCells) {
    Translator t;
    t.zoom = 1.25f;
    // At zoom 1.25 a cell is 10 x 20 pixels, so pixel (100, 100) is cell (10, 5).
    EXPECT_EQ(t.feed({se::motion(100, 100)}), evs(ev::MouseMove{{10, 5}}));
    // The buttons are given no position and take the pointer kept from the motion above. Five
    // events give three: the right button's press and release make one RightClick, the middle
    // button nothing.
    EXPECT_EQ(t.feed({se::button(true, SDL_BUTTON_LEFT), se::button(false, SDL_BUTTON_LEFT),
                      se::button(true, SDL_BUTTON_RIGHT), se::button(false, SDL_BUTTON_RIGHT),
                      se::button(true, SDL_BUTTON_MIDDLE)}),
              (evs(ev::MouseDown{{10, 5}}, ev::MouseUp{{10, 5}}, ev::RightClick{{10, 5}})));
    // One wheel notch is three lines with the sign reversed: 1 becomes -3.
    EXPECT_EQ(t.feed({se::wheel(0, 1)}), evs(ev::Scroll{kScrollLines, {10, 5}, {0, -3}}));
    t.feed({se::key(true, SDLK_LSHIFT, KMOD_LSHIFT)});
    EXPECT_EQ(t.feed({se::wheel(0, 1)}), evs(ev::Scroll{kScrollLines, {10, 5}, {-3, 0}}));
    // Shift sends a purely vertical notch to x, but when both axes turn neither is lost.
    EXPECT_EQ(t.feed({se::wheel(1, 1)}), evs(ev::Scroll{kScrollLines, {10, 5}, {-3, -3}}));
    // Leaving the window ends hover effects.
    EXPECT_EQ(t.feed({se::window(SDL_WINDOWEVENT_LEAVE)}), evs(ev::MouseMove{{-1, -1}}));
    EXPECT_EQ(t.pointer, (Vec2{-1, -1}));
    // Touch positions are fractions of the window (800 x 600 here).
    EXPECT_EQ(t.feed({se::finger(SDL_FINGERDOWN, 0.125f, 0.5f), se::finger(SDL_FINGERMOTION, 0.25f, 0.5f),
                      se::finger(SDL_FINGERUP, 0.25f, 0.5f)}),
              (evs(ev::MouseDown{{10, 15}}, ev::MouseMove{{20, 15}}, ev::MouseUp{{20, 15}})));
    char path[] = "/tmp/photo \xC3\xA9.jpg";
    EXPECT_EQ(t.feed({se::pinch(0.25f), se::drop(path)}),
              (evs(ev::Pinch{0.25}, ev::FileDropped{"/tmp/photo \xC3\xA9.jpg"})));
}

TEST(Translate, InputMethodComposition) {
    Translator t;
    EXPECT_TRUE(t.feed({se::editing("ni")}).empty());
    EXPECT_TRUE(t.composing);
    // Keys while composing give nothing.
    EXPECT_TRUE(t.feed({se::key(true, SDLK_h, 0), se::key(true, SDLK_RETURN, 0)}).empty());
    // The commit: one Char per character, modifiers clear.
    t.mods = kShift;
    // Six UTF-8 bytes decode to two characters of three bytes each. The Shift stored in mods,
    // which a plainly typed 'A' carries, is left out of a commit.
    EXPECT_EQ(t.feed({se::text("\xE4\xBD\xA0\xE5\xA5\xBD")}),
              (evs(ev::Char{kNone, U'\u4F60'}, ev::Char{kNone, U'\u597D'})));
    EXPECT_FALSE(t.composing);
    // An emptied pre-edit ends the composition.
    t.feed({se::editing("x")});
    t.feed({se::editing("")});
    EXPECT_FALSE(t.composing);
    // A commit while Alt is held gives nothing.
    t.feed({se::editing("x")});
    // A key event updates mods even while composing; this release reports Alt as held. The text is
    // then dropped, yet it still ends the composition.
    t.feed({se::key(false, SDLK_LALT, KMOD_LALT)});
    EXPECT_TRUE(t.feed({se::text("\xE4\xBD\xA0")}).empty());
    EXPECT_FALSE(t.composing);
}

TEST(Translate, HoverTraceLine) {
    Translator t;
    // Set before the event is fed and removed before the check, so later tests in this process run
    // without it. At zoom 1, pixel (16, 32) is cell (16 / 8, 32 / 16) = (2, 2).
    setenv("GFX_DEBUG_HOVER", "", 1);
    testing::internal::CaptureStderr();
    t.feed({se::motion(16, 32)});
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("GFX_DEBUG_HOVER");
    EXPECT_EQ(err, "hover: SDL_MOUSEMOTION (16, 32) -> MouseMove Vec2 { x: 2.0, y: 2.0 }\n");
}

}  // namespace
