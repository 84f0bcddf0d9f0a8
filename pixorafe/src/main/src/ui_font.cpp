/*
 * Embeds five font files in the program's read-only data and registers them with the gfx font
 * library on first use. A begin and an end label bound each embedded file, and the bytes between
 * them are copied into a vector for registration. ui_font_family() triggers this once and keeps
 * the result, while a counter records how often registration was started.
 */
#include "pixorafe/main/ui_font.hpp"

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "gfx/font/faces.hpp"
#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"

// The font files are assembled into the program byte for byte; the build names their paths.
#define PIXORAFE_INCBIN(sym, file)                                                                   \
    __asm__(".pushsection .rodata\n.balign 16\n.local " #sym "_begin\n" #sym "_begin:\n.incbin \"" file \
            "\"\n.local " #sym "_end\n" #sym "_end:\n.byte 0\n.popsection\n")

PIXORAFE_INCBIN(pixorafe_font_regular, PIXORAFE_FONT_REGULAR);
PIXORAFE_INCBIN(pixorafe_font_bold, PIXORAFE_FONT_BOLD);
PIXORAFE_INCBIN(pixorafe_font_italic, PIXORAFE_FONT_ITALIC);
PIXORAFE_INCBIN(pixorafe_font_symbols, PIXORAFE_FONT_SYMBOLS);
PIXORAFE_INCBIN(pixorafe_font_dejavu, PIXORAFE_FONT_DEJAVU);

extern "C" {
// These names must match the labels PIXORAFE_INCBIN emits. Being arrays, they stand for the
// label's address; a pointer declaration would take font bytes for an address.
extern const unsigned char pixorafe_font_regular_begin[], pixorafe_font_regular_end[];
extern const unsigned char pixorafe_font_bold_begin[], pixorafe_font_bold_end[];
extern const unsigned char pixorafe_font_italic_begin[], pixorafe_font_italic_end[];
extern const unsigned char pixorafe_font_symbols_begin[], pixorafe_font_symbols_end[];
extern const unsigned char pixorafe_font_dejavu_begin[], pixorafe_font_dejavu_end[];
}

namespace pixorafe::main {

namespace {

std::atomic<unsigned> g_registrations{0};

std::vector<std::uint8_t> bytes(const unsigned char* begin, const unsigned char* end) {
    // The end label stands before the macro's extra zero byte, so the vector holds exactly the
    // file's bytes.
    return std::vector<std::uint8_t>(begin, end);
}

// The regular face goes first because the bold and italic links need its id; without it nothing
// else is registered.
std::optional<std::uint16_t> register_family() {
    ++g_registrations;
    auto base = gfx::font::register_font(bytes(pixorafe_font_regular_begin, pixorafe_font_regular_end));
    if (!base) return std::nullopt;
    // A styled face or a fallback that does not register only loses that style or those characters.
    if (auto bold = gfx::font::register_font(bytes(pixorafe_font_bold_begin, pixorafe_font_bold_end)))
        gfx::font::link_bold_face(*base, *bold);
    if (auto italic = gfx::font::register_font(bytes(pixorafe_font_italic_begin, pixorafe_font_italic_end)))
        gfx::font::link_italic_face(*base, *italic);
    (void)gfx::font::fallback::register_font(bytes(pixorafe_font_symbols_begin, pixorafe_font_symbols_end));
    (void)gfx::font::fallback::register_font(bytes(pixorafe_font_dejavu_begin, pixorafe_font_dejavu_end));
    return *base;
}

}  // namespace

std::optional<std::uint16_t> ui_font_family() {
    // Initialised once even when threads call together. An empty result is kept too, so a failed
    // registration is not retried.
    static const std::optional<std::uint16_t> family = register_family();
    return family;
}

unsigned ui_font_registrations() { return g_registrations.load(); }

}  // namespace pixorafe::main
