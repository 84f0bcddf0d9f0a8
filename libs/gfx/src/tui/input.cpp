/*
 * Turns the raw byte stream of a terminal into key, mouse, focus and paste events. Bytes run one
 * at a time through a state machine whose state survives between feed() calls, so a sequence split
 * across two reads still decodes. Plain bytes go through ground(), escape sequences are collected
 * in seq_ until their final byte picks csi_final() or ss3_final(), and pasted text bypasses key
 * decoding. Finished events queue in events_ until next() takes them. A lone ESC looks just like
 * the start of a sequence, so the caller must call timeout() once input has been quiet while
 * pending() holds.
 */
#include "gfx/tui/input.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include <encoding/utf8.hpp>

#include "../font/chars.hpp"

namespace gfx::tui {

namespace {

// paste_byte() relies on ESC occurring just once here, at the front; a terminator without that
// property would need a fuller fallback after a partial match.
constexpr std::string_view kPasteEnd = "\x1b[201~";

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4 | super 8).
KeyMods decode_mods(std::uint32_t m) {
    // An absent parameter arrives as 0 and means no modifiers; without this test m - 1 would wrap
    // and set them all. For example, 6 gives bits 5, which is shift and ctrl.
    if (m < 1) return {};
    const std::uint32_t bits = m - 1;
    return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

// The finals CSI and SS3 share: the cursor keys, Home, End and F1 to F4.
struct FinalKey {
    ConsoleKeyCode code;
    std::uint8_t function = 0;
};
std::optional<FinalKey> shared_final_key(unsigned char final) {
    switch (final) {
        case 'A': return FinalKey{ConsoleKeyCode::Up};
        case 'B': return FinalKey{ConsoleKeyCode::Down};
        case 'C': return FinalKey{ConsoleKeyCode::Right};
        case 'D': return FinalKey{ConsoleKeyCode::Left};
        case 'H': return FinalKey{ConsoleKeyCode::Home};
        case 'F': return FinalKey{ConsoleKeyCode::End};
        case 'P':
        case 'Q':
        case 'R':
        // The four finals are consecutive letters, so 'R' - 'P' + 1 gives F3.
        case 'S': return FinalKey{ConsoleKeyCode::Function, static_cast<std::uint8_t>(final - 'P' + 1)};
        default: return std::nullopt;
    }
}

// Numeric parameters separated by ';'; a sub-parameter after ':' is ignored; an empty field is
// absent (0). Anything else (private markers, intermediates) makes the sequence unknown.
std::optional<std::vector<std::uint32_t>> numeric_params(std::string_view s) {
    // An empty string gives an empty list, while a lone ';' gives two zeros; the focus reports
    // depend on telling no parameters from a zero one. "1;5:2" gives {1, 5}.
    std::vector<std::uint32_t> out;
    if (s.empty()) return out;
    std::size_t i = 0;
    while (true) {
        const std::size_t end = s.find(';', i);
        std::string_view field = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        field = field.substr(0, field.find(':'));
        std::uint32_t v = 0;
        if (!field.empty()) {
            const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
            // Requiring the whole field to be consumed rejects "5x", and the error code also
            // catches a number too large for 32 bits.
            if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
        }
        out.push_back(v);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return out;
}

// A missing trailing parameter reads the same as an empty one, so callers need no length check.
std::uint32_t param(const std::vector<std::uint32_t>& p, std::size_t i) { return i < p.size() ? p[i] : 0; }

bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

void InputParser::feed(std::string_view bytes) {
    for (const char c : bytes) byte(static_cast<unsigned char>(c));
}

// Paste is left out on purpose of the short wait: a paste may pause between reads, and timeout()
// does not end it. The caller ends a stalled one with end_stalled_paste().
bool InputParser::pending() const noexcept {
    return state_ == State::Esc || state_ == State::Csi || state_ == State::Ss3 || state_ == State::Utf8 ||
           state_ == State::X10;
}

bool InputParser::next(ConsoleEvent& out) {
    if (events_.empty()) return false;
    out = std::move(events_.front());
    events_.pop_front();
    return true;
}

// alt_ is a one-shot prefix: it is merged into the next key and cleared here. Paths that drop a
// sequence without calling key() clear it themselves, or a later key would wrongly carry Alt.
void InputParser::key(ConsoleKeyCode code, KeyMods mods, char32_t ch, std::uint8_t function) {
    if (alt_) mods.alt = true;
    alt_ = false;
    events_.push_back(ConsoleKey{code, ch, function, mods});
}

void InputParser::text_char(char32_t c) { key(ConsoleKeyCode::Char, {}, c); }

// Settles an unfinished sequence as if no more bytes will come. A lone ESC becomes Escape, and ESC
// '[' or ESC 'O' with nothing after it becomes Alt with that character. A sequence that already
// has parameters, or a partial X10 report, is dropped.
void InputParser::timeout() {
    const State s = state_;
    state_ = State::Ground;
    switch (s) {
        case State::Esc:
            alt_ = false;
            key(ConsoleKeyCode::Escape);
            break;
        case State::Csi:
        case State::Ss3:
            if (seq_.empty() && !overlong_) {
                alt_ = true;
                text_char(s == State::Csi ? U'[' : U'O');
            } else {
                alt_ = false;
            }
            break;
        case State::Utf8:
            text_char(0xFFFD);
            break;
        case State::X10:
            alt_ = false;
            break;
        case State::Ground:
        case State::Paste:
            // Nothing was waiting on the short timeout, so the state set to Ground above is put
            // back.
            state_ = s;
            break;
    }
    // overlong_ may stay set here; byte() clears it whenever a new CSI or SS3 sequence begins.
    seq_.clear();
    utf8_.clear();
}

void InputParser::end_stalled_paste() {
    if (state_ != State::Paste) return;
    end_paste();
}

void InputParser::byte(unsigned char b) {
    switch (state_) {
        case State::Ground:
            ground(b);
            return;
        case State::Esc:
            if (b == '[') {
                state_ = State::Csi;
                seq_.clear();
                overlong_ = false;
            } else if (b == 'O') {
                state_ = State::Ss3;
                seq_.clear();
                overlong_ = false;
            } else if (b == 0x1B) {
                // Two ESCs: the first was the Escape key; the second may start a sequence.
                alt_ = false;
                // state_ stays Esc, so ESC ESC '[' 'A' yields Escape and then Up.
                key(ConsoleKeyCode::Escape);
            } else {
                // The state must be Ground before ground() runs, because a UTF-8 lead byte makes
                // it move on to Utf8. In that case alt_ stays set until the character is complete.
                state_ = State::Ground;
                alt_ = true;
                ground(b);
            }
            return;
        case State::Csi:
        case State::Ss3:
            if (b >= 0x40 && b <= 0x7E) {
                const State s = state_;
                // Reset before the final is handled, since csi_final() may itself switch to X10 or
                // Paste and a later reset would undo that.
                state_ = State::Ground;
                // An overlong sequence is still swallowed up to its final byte, so its tail does
                // not show up as typed text.
                if (overlong_) {
                    alt_ = false;
                } else if (s == State::Csi) {
                    csi_final(b);
                } else {
                    ss3_final(b);
                }
                // Cleared after the handlers return, because csi_final() works on a view into
                // seq_.
                seq_.clear();
                overlong_ = false;
            } else if (b >= 0x20 && b <= 0x3F) {
                // ESC, '[' and the final byte count too.
                if (seq_.size() + 3 >= kMaxSequenceBytes) overlong_ = true;
                else seq_.push_back(static_cast<char>(b));
            } else {
                // A control byte or non-ASCII byte cuts the sequence off; it is read afresh.
                state_ = State::Ground;
                alt_ = false;
                seq_.clear();
                overlong_ = false;
                // Recurses just once, as the state is now Ground.
                byte(b);
            }
            return;
        case State::Utf8:
            // A byte that does not continue the character ends it as one U+FFFD and is then read
            // again, so an Enter after a truncated character is not lost.
            if ((b & 0xC0) == 0x80) {
                utf8_.push_back(static_cast<char>(b));
                if (--utf8_need_ == 0) finish_utf8();
            } else {
                state_ = State::Ground;
                utf8_.clear();
                text_char(0xFFFD);
                byte(b);
            }
            return;
        case State::X10: {
            // The three bytes are raw data: even an ESC value here is a coordinate or button code,
            // not a new sequence.
            x10_[x10_have_++] = b;
            if (x10_have_ < 3) return;
            state_ = State::Ground;
            alt_ = false;
            // Values are sent with 32 added, and positions also count from 1, hence 33 below: a
            // column byte of 43 becomes column 10. Smaller bytes are clamped to 0 rather than
            // wrapping.
            const std::uint32_t code = x10_[0] >= 32 ? x10_[0] - 32u : 0u;
            ConsoleMouse m;
            m.col = x10_[1] > 32 ? x10_[1] - 33u : 0u;
            m.row = x10_[2] > 32 ? x10_[2] - 33u : 0u;
            m.mods = {(code & 4) != 0, (code & 8) != 0, (code & 16) != 0, false};
            // The low two bits choose the button or wheel direction, 32 marks motion and 64 the
            // wheel. Byte 96 is code 64, a wheel up; byte 67 is code 35, a move with no button
            // held. The MouseButton casts tie that enum's values to these bits.
            const std::uint32_t base = code & 3;
            if (code & 64) {
                static constexpr MouseAction wheel[4] = {MouseAction::WheelUp, MouseAction::WheelDown,
                                                         MouseAction::WheelLeft, MouseAction::WheelRight};
                m.action = wheel[base];
            } else if (code & 32) {
                m.action = base == 3 ? MouseAction::Move : MouseAction::Drag;
                m.button = static_cast<MouseButton>(base);
            } else if (base == 3) {
                // X10 releases do not say which button; the left one is by far the likeliest.
                m.action = MouseAction::Up;
                m.button = MouseButton::Left;
            } else {
                m.action = MouseAction::Down;
                m.button = static_cast<MouseButton>(base);
            }
            events_.push_back(m);
            return;
        }
        case State::Paste:
            paste_byte(b);
            return;
    }
}

void InputParser::ground(unsigned char b) {
    if (b == 0x1B) {
        state_ = State::Esc;
        return;
    }
    if (b == 0x0D || b == 0x0A) return key(ConsoleKeyCode::Enter);
    if (b == 0x09) return key(ConsoleKeyCode::Tab);
    if (b == 0x7F || b == 0x08) return key(ConsoleKeyCode::Backspace);
    KeyMods ctrl;
    ctrl.ctrl = true;
    if (b == 0x00) return key(ConsoleKeyCode::Char, ctrl, U' ');
    if (b < 0x1B) return key(ConsoleKeyCode::Char, ctrl, static_cast<char32_t>('a' + b - 1));
    if (b < 0x20) return key(ConsoleKeyCode::Char, ctrl, static_cast<char32_t>('4' + b - 0x1C));
    if (b < 0x80) return text_char(b);
    std::size_t need = 0;
    // need counts the continuation bytes still to come. Stray continuation bytes, 0xC0, 0xC1 and
    // values above 0xF4 cannot start a character, so they leave it at 0 and become U+FFFD at once.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) need = 2;
    else if (b >= 0xF0 && b <= 0xF4) need = 3;
    if (need == 0) return text_char(0xFFFD);
    utf8_.assign(1, static_cast<char>(b));
    utf8_need_ = need;
    state_ = State::Utf8;
}

// byte() checked just the shape of the continuation bytes, so an ill-formed group such as E0 80 80
// reaches this point and is replaced by lossy(). If several characters result, a pending Alt goes
// to the first one alone.
void InputParser::finish_utf8() {
    state_ = State::Ground;
    const std::string text = encoding::utf8::lossy(utf8_);
    utf8_.clear();
    font::detail::for_each_valid_char(text, [&](char32_t c) { text_char(c); });
}

void InputParser::csi_final(unsigned char final) {
    const std::string_view s = seq_;
    // SGR mouse report: code, column and row as decimal numbers counted from 1, with 'M' for a
    // press and 'm' for a release. "<20;10;5" with 'M' is a left press with shift and ctrl at
    // column 9, row 4.
    if (!s.empty() && s[0] == '<') {
        alt_ = false;
        if (final != 'M' && final != 'm') return;
        const auto p = numeric_params(s.substr(1));
        if (!p || p->size() != 3) return;
        const std::uint32_t code = (*p)[0];
        ConsoleMouse m;
        m.col = (*p)[1] > 0 ? (*p)[1] - 1 : 0;
        m.row = (*p)[2] > 0 ? (*p)[2] - 1 : 0;
        m.mods = {(code & 4) != 0, (code & 8) != 0, (code & 16) != 0, false};
        const std::uint32_t base = code & 3;
        if (code & 128) return;  // buttons 8 to 11
        if (code & 64) {
            if (final == 'm') return;
            static constexpr MouseAction wheel[4] = {MouseAction::WheelUp, MouseAction::WheelDown,
                                                     MouseAction::WheelLeft, MouseAction::WheelRight};
            m.action = wheel[base];
        } else if (code & 32) {
            m.action = base == 3 ? MouseAction::Move : MouseAction::Drag;
            m.button = static_cast<MouseButton>(base);
        } else {
            // A release names its button in this form, so the "no button" value without motion has
            // no meaning and is dropped.
            if (base == 3) return;
            m.action = final == 'M' ? MouseAction::Down : MouseAction::Up;
            m.button = static_cast<MouseButton>(base);
        }
        events_.push_back(m);
        return;
    }
    // A bare CSI M announces an X10 report whose three bytes follow the final, so the event is
    // built later in byte().
    if (s.empty() && final == 'M') {
        state_ = State::X10;
        x10_have_ = 0;
        return;
    }
    const auto p = numeric_params(s);
    if (!p) {
        alt_ = false;
        return;
    }
    // The second parameter holds the modifiers: "1;5" with final 'A' is Ctrl+Up.
    const KeyMods mods = decode_mods(param(*p, 1));
    if (const auto k = shared_final_key(final)) return key(k->code, mods, 0, k->function);
    switch (final) {
        case 'Z': {
            KeyMods m = mods;
            // This final itself means Shift+Tab, so shift is set even when no modifier parameter
            // came.
            m.shift = true;
            return key(ConsoleKeyCode::BackTab, m);
        }
        case 'I':
        case 'O':
            alt_ = false;
            if (p->empty()) events_.push_back(ConsoleFocus{final == 'I'});
            return;
        case 'u': {
            // The first parameter is the key's code point. Codes with a named key are mapped
            // first, because the control range check below would discard them.
            const std::uint32_t cp = param(*p, 0);
            switch (cp) {
                case 13: return key(ConsoleKeyCode::Enter, mods);
                case 9: return key(ConsoleKeyCode::Tab, mods);
                case 27: return key(ConsoleKeyCode::Escape, mods);
                case 8:
                case 127: return key(ConsoleKeyCode::Backspace, mods);
                default: break;
            }
            // Also drops a missing code, which reads as 0.
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || !is_scalar(cp)) {
                alt_ = false;
                return;
            }
            char32_t c = cp;
            // The code names the unshifted key, so "97;2" becomes 'A'. Other characters keep their
            // code, with shift still reported in mods.
            if (mods.shift && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
            return key(ConsoleKeyCode::Char, mods, c);
        }
        case '~': {
            const std::uint32_t n = param(*p, 0);
            // Start of a bracketed paste. All paste state is reset here, and from the next byte on
            // input goes to paste_byte() until the terminator arrives.
            if (n == 200) {
                alt_ = false;
                state_ = State::Paste;
                paste_.clear();
                paste_chars_ = 0;
                paste_full_ = false;
                paste_match_ = 0;
                return;
            }
            if (n == 27) {
                // modifyOtherKeys: CSI 27 ; modifiers ; code ~
                const std::uint32_t cp = param(*p, 2);
                if (cp == 13) return key(ConsoleKeyCode::Enter, mods);
                if (cp == 9) return key(ConsoleKeyCode::Tab, mods);
                if (cp == 27) return key(ConsoleKeyCode::Escape, mods);
                if (cp == 8 || cp == 127) return key(ConsoleKeyCode::Backspace, mods);
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || !is_scalar(cp)) {
                    alt_ = false;
                    return;
                }
                return key(ConsoleKeyCode::Char, mods, static_cast<char32_t>(cp));
            }
            switch (n) {
                case 1:
                case 7: return key(ConsoleKeyCode::Home, mods);
                case 2: return key(ConsoleKeyCode::Insert, mods);
                case 3: return key(ConsoleKeyCode::Delete, mods);
                case 4:
                case 8: return key(ConsoleKeyCode::End, mods);
                case 5: return key(ConsoleKeyCode::PageUp, mods);
                case 6: return key(ConsoleKeyCode::PageDown, mods);
                default: break;
            }
            // A table is needed because the numbering skips 16 and 22, so no single offset fits.
            static constexpr std::array<std::pair<std::uint32_t, std::uint8_t>, 12> fkeys = {{{11, 1},
                                                                                              {12, 2},
                                                                                              {13, 3},
                                                                                              {14, 4},
                                                                                              {15, 5},
                                                                                              {17, 6},
                                                                                              {18, 7},
                                                                                              {19, 8},
                                                                                              {20, 9},
                                                                                              {21, 10},
                                                                                              {23, 11},
                                                                                              {24, 12}}};
            for (const auto& [code, f] : fkeys)
                if (code == n) return key(ConsoleKeyCode::Function, mods, 0, f);
            alt_ = false;
            return;
        }
        default:
            alt_ = false;
            return;
    }
}

void InputParser::ss3_final(unsigned char final) {
    const auto p = numeric_params(seq_);
    // The last parameter is taken as the modifiers, so both "5" and "1;5" mean ctrl. Unreadable
    // parameters lose the modifiers but not the key.
    const KeyMods mods = p && !p->empty() ? decode_mods(p->back()) : KeyMods{};
    if (const auto k = shared_final_key(final)) return key(k->code, mods, 0, k->function);
    if (final == 'M') return key(ConsoleKeyCode::Enter, mods);
    alt_ = false;
}

void InputParser::paste_append(unsigned char b) {
    if (paste_full_) return;
    // Counting bytes that are not continuations counts characters. When the limit is hit at a new
    // character, paste_full_ also rejects its continuation bytes, so no part of it is kept.
    if ((b & 0xC0) != 0x80) {
        if (paste_chars_ == kMaxPasteChars) {
            paste_full_ = true;
            return;
        }
        ++paste_chars_;
    }
    // Stray continuation bytes count no character, so the bytes have a bound of their own.
    if (paste_.size() >= 4 * kMaxPasteChars) {
        paste_full_ = true;
        return;
    }
    paste_.push_back(static_cast<char>(b));
}

// Bytes that match the terminator are held back as a count in paste_match_ instead of being
// stored. On a mismatch they turn out to be text and are appended first, keeping the order.
// Matching goes on after the paste is full, so the end is still found.
void InputParser::paste_byte(unsigned char b) {
    if (b == static_cast<unsigned char>(kPasteEnd[paste_match_])) {
        if (++paste_match_ == kPasteEnd.size()) end_paste();
        return;
    }
    for (std::size_t i = 0; i < paste_match_; ++i) paste_append(static_cast<unsigned char>(kPasteEnd[i]));
    paste_match_ = 0;
    // The mismatching byte may itself start the terminator: after ESC '[' a second ESC leaves the
    // first two bytes as text and restarts at one match.
    if (b == static_cast<unsigned char>(kPasteEnd[0])) {
        paste_match_ = 1;
        return;
    }
    paste_append(b);
}

void InputParser::end_paste() {
    state_ = State::Ground;
    std::string text = encoding::utf8::lossy(paste_);
    // Swapping with an empty string releases the buffer, whereas clear() would usually keep a
    // large paste's memory.
    std::string().swap(paste_);
    // Bad bytes each became U+FFFD, which can make more characters than were counted.
    std::size_t chars = 0, i = 0;
    // Stops on the first byte of the first character over the limit, so the resize below never
    // splits a character.
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == kMaxPasteChars) break;
            ++chars;
        }
    }
    text.resize(i);
    paste_match_ = 0;
    events_.push_back(ConsolePaste{std::move(text)});
}

}  // namespace gfx::tui
