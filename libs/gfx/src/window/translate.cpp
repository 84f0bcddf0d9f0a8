// Window events (SDL) into InputEvents in cell units.

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "font/chars.hpp"
#include "gfx/window/app.hpp"

namespace gfx::window::app {

using namespace input;

namespace {

// Each KMOD_ mask joins the left and right key, so either side sets the flag. The logo key also
// counts as Control: KMOD_LGUI alone gives logo and ctrl both true, and later tests of
// modifiers.ctrl hold for it too.
Modifiers from_sdl(std::uint16_t mod) {
    Modifiers m;
    m.logo = (mod & KMOD_GUI) != 0;
    m.ctrl = (mod & KMOD_CTRL) != 0 || m.logo;
    m.alt = (mod & KMOD_ALT) != 0;
    m.shift = (mod & KMOD_SHIFT) != 0;
    return m;
}

// The function field carries a number only with KeyCode::Function, 1 to 12; the other codes leave
// it 0.
struct Named {
    KeyCode code;
    std::uint8_t function;
};

// Keys that act rather than type. Keypad twins fold into the main key, so a consumer cannot tell
// SDLK_KP_ENTER from SDLK_RETURN. An empty result sends translate_event on to key_char.
std::optional<Named> named_key(SDL_Keycode k) {
    switch (k) {
        case SDLK_RETURN:
        case SDLK_RETURN2:
        case SDLK_KP_ENTER:
            return Named{KeyCode::Enter, 0};
        case SDLK_TAB:
        case SDLK_KP_TAB:
            return Named{KeyCode::Tab, 0};
        case SDLK_BACKSPACE:
        case SDLK_KP_BACKSPACE:
            return Named{KeyCode::Backspace, 0};
        case SDLK_DELETE:
            return Named{KeyCode::Delete, 0};
        case SDLK_ESCAPE:
        case SDLK_AC_BACK:  // the browser's (and a phone's) back key
            return Named{KeyCode::Escape, 0};
        case SDLK_UP:
            return Named{KeyCode::Up, 0};
        case SDLK_DOWN:
            return Named{KeyCode::Down, 0};
        case SDLK_LEFT:
            return Named{KeyCode::Left, 0};
        case SDLK_RIGHT:
            return Named{KeyCode::Right, 0};
        case SDLK_HOME:
            return Named{KeyCode::Home, 0};
        case SDLK_END:
            return Named{KeyCode::End, 0};
        case SDLK_PAGEUP:
            return Named{KeyCode::PageUp, 0};
        case SDLK_PAGEDOWN:
            return Named{KeyCode::PageDown, 0};
        case SDLK_INSERT:
            return Named{KeyCode::Insert, 0};
        case SDLK_AUDIOPLAY:
            return Named{KeyCode::MediaPlayPause, 0};
        case SDLK_AUDIONEXT:
            return Named{KeyCode::MediaNext, 0};
        case SDLK_AUDIOPREV:
            return Named{KeyCode::MediaPrev, 0};
        case SDLK_AUDIOSTOP:
            return Named{KeyCode::MediaStop, 0};
        default:
            break;
    }
    // SDL numbers F1 to F12 consecutively, so the offset gives the digit: SDLK_F5 - SDLK_F1 + 1 =
    // 5. F13 and above are not mapped.
    if (k >= SDLK_F1 && k <= SDLK_F12) return Named{KeyCode::Function, static_cast<std::uint8_t>(k - SDLK_F1 + 1)};
    return std::nullopt;
}

// The character a key gives without modifiers, if it is a character key.
std::optional<char32_t> key_char(SDL_Keycode k) {
    // SDL sets this bit on keycodes built from a scancode, for keys with no character of their
    // own. Without the bit, the keycode is itself the Unicode value.
    if ((k & SDLK_SCANCODE_MASK) == 0) {
        // Leaves out control codes, DEL, surrogates and values past the end of Unicode, so the
        // cast yields a printable-range scalar value. Return, Tab and Escape also fall below 0x20,
        // but named_key has already taken them.
        if (k >= 0x20 && k != 0x7F && k <= 0x10FFFF && !(k >= 0xD800 && k <= 0xDFFF)) return static_cast<char32_t>(k);
        return std::nullopt;
    }
    switch (k) {
        case SDLK_KP_DIVIDE:
            return U'/';
        case SDLK_KP_MULTIPLY:
            return U'*';
        case SDLK_KP_MINUS:
            return U'-';
        case SDLK_KP_PLUS:
            return U'+';
        case SDLK_KP_PERIOD:
            return U'.';
        case SDLK_KP_EQUALS:
            return U'=';
        case SDLK_KP_COMMA:
            return U',';
        default:
            break;
    }
    // Keypad digits run 1 to 9 and then 0 in SDL's numbering, hence the separate test for zero.
    // SDLK_KP_7 gives U'1' + 6 = U'7'.
    if (k >= SDLK_KP_1 && k <= SDLK_KP_9) return static_cast<char32_t>(U'1' + (k - SDLK_KP_1));
    if (k == SDLK_KP_0) return U'0';
    return std::nullopt;
}

// A cell is 8 by 16 pixels at scale 1, and f must not be zero. The result keeps its fraction: (80,
// 48) at f = 2 becomes (80 / 16, 48 / 32) = (5, 1.5).
Vec2 to_cells(double x, double y, float f) {
    return {static_cast<float>(x) / (8.0f * f), static_cast<float>(y) / (16.0f * f)};
}

// Queues one Char per decoded character, all with the same modifiers, so a text event holding "ab"
// becomes two input events.
void append_text(std::vector<InputEvent>& q, const char* text, Modifiers m) {
    font::detail::for_each_char(text, [&](char32_t c) { q.emplace_back(ev::Char{m, c}); });
}

}  // namespace

// Appends to q whatever one SDL event means, which may be nothing or several entries. pointer,
// modifiers and composing are the caller's and must persist between calls, with events passed in
// arrival order: clicks and scrolls use the position left by earlier events, and text depends on
// the key and editing events before it.
void translate_event(const SDL_Event& e, std::vector<InputEvent>& q, Vec2& pointer, Modifiers& modifiers,
                     bool& composing, float f, std::pair<std::uint32_t, std::uint32_t> window_px) {
    switch (e.type) {
        case SDL_MOUSEMOTION: {
            if (e.motion.which == SDL_TOUCH_MOUSEID) return;  // the finger events carry touch
            pointer = to_cells(e.motion.x, e.motion.y, f);
            q.emplace_back(ev::MouseMove{pointer});
            if (std::getenv("GFX_DEBUG_HOVER") != nullptr)
                std::fprintf(stderr, "hover: SDL_MOUSEMOTION (%d, %d) -> MouseMove %s\n", e.motion.x, e.motion.y,
                             debug_vec2(pointer).c_str());
            return;
        }
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
                // Negative coordinates lie outside the grid, so a hover ends when the mouse
                // leaves. Clicks and scrolls would report this position too until the next motion.
                pointer = {-1, -1};
                q.emplace_back(ev::MouseMove{pointer});
            }
            return;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (e.button.which == SDL_TOUCH_MOUSEID) return;
            const bool down = e.type == SDL_MOUSEBUTTONDOWN;
            // Buttons use the stored pointer, not the coordinates in the event. The right button
            // acts on press and its release queues nothing; other buttons are ignored.
            if (e.button.button == SDL_BUTTON_LEFT)
                if (down)
                    q.emplace_back(ev::MouseDown{pointer});
                else
                    q.emplace_back(ev::MouseUp{pointer});
            else if (e.button.button == SDL_BUTTON_RIGHT && down)
                q.emplace_back(ev::RightClick{pointer});
            return;
        }
        case SDL_MOUSEWHEEL: {
            if (e.wheel.which == SDL_TOUCH_MOUSEID) return;
            float dx = e.wheel.preciseX, dy = e.wheel.preciseY;
            // A flipped wheel reports reversed signs; negating restores the normal sense before
            // the common scaling below.
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                dx = -dx;
                dy = -dy;
            }
            // X11 wheels turn in lines: three cells per line, direction reversed.
            Vec2 delta{dx * -3.0f, dy * -3.0f};
            // Shift turns a purely vertical wheel sideways: dy = 1 gives delta (0, -3), which
            // becomes (-3, 0). A wheel that already moves horizontally is left as it is.
            if (modifiers.shift && delta.x == 0.0f) delta = {delta.y, 0};
            q.emplace_back(ev::Scroll{kScrollLines, pointer, delta});
            return;
        }
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            // SDL gives finger positions as fractions of the window, so they are multiplied by its
            // pixel size first. With a width of 960 and f = 1, x = 0.5 becomes 480 pixels, or
            // column 60.
            pointer = to_cells(static_cast<double>(e.tfinger.x) * window_px.first,
                               static_cast<double>(e.tfinger.y) * window_px.second, f);
            if (e.type == SDL_FINGERDOWN)
                q.emplace_back(ev::MouseDown{pointer});
            else if (e.type == SDL_FINGERMOTION)
                q.emplace_back(ev::MouseMove{pointer});
            else
                q.emplace_back(ev::MouseUp{pointer});
            return;
        }
        case SDL_MULTIGESTURE:
            q.emplace_back(ev::Pinch{static_cast<double>(e.mgesture.dDist)});
            return;
        case SDL_DROPFILE:
            // The path is copied into the queued event; e.drop.file itself is not freed here.
            if (e.drop.file) q.emplace_back(ev::FileDropped{std::string(e.drop.file)});
            return;
        case SDL_TEXTEDITING:
            // An empty editing string means the composition has ended or been cancelled. While
            // this is true, key presses below are held back, since the input method is using them.
            composing = e.edit.text[0] != '\0';
            return;
        case SDL_TEXTINPUT: {
            // Typed text and an input method's commit both arrive here. With Control
            // or Alt held the key event already gave the character.
            if (modifiers.ctrl || modifiers.alt) {
                composing = false;
                return;
            }
            // Read before the reset, because it decides the modifiers. Committed text carries
            // none, so a Shift held during composition does not mark it; plainly typed text keeps
            // the current ones.
            const bool commit = composing;
            composing = false;
            append_text(q, e.text.text, commit ? Modifiers{} : modifiers);
            return;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            // Runs before the early return, so releases and keys pressed during composition still
            // refresh the modifiers that wheel and text events rely on.
            modifiers = from_sdl(e.key.keysym.mod);
            if (e.type == SDL_KEYUP || composing) return;
            const SDL_Keycode k = e.key.keysym.sym;
            // Handled apart from key_char so that a plain space is not queued twice, once here and
            // once from its text event.
            if (k == SDLK_SPACE) {
                // Without Control or Alt the space arrives as text.
                if (modifiers.ctrl || modifiers.alt) q.emplace_back(ev::Char{modifiers, U' '});
                return;
            }
            // Must come before the character branch: named keys are reported with or without
            // modifiers, and produce a Key that also tells whether it is an auto-repeat.
            if (auto n = named_key(k)) {
                q.emplace_back(ev::Key{n->code, n->function, modifiers, e.key.repeat != 0});
                return;
            }
            // Character keys: with Control or Alt the unmodified key gives the
            // character; otherwise the text event that follows does.
            if (modifiers.ctrl || modifiers.alt) {
                if (auto c = key_char(k)) q.emplace_back(ev::Char{modifiers, *c});
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace gfx::window::app
