// libFuzzer target: terminal input bytes never crash the parser; reading them whole or one byte
// at a time gives the same events; a paste is valid UTF-8 within its cap; characters are
// Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <encoding/utf8.hpp>

#include "gfx/tui/input.hpp"
#include "gfx/tui/tui.hpp"

namespace {

std::vector<gfx::tui::ConsoleEvent> drain(gfx::tui::InputParser& p) {
    std::vector<gfx::tui::ConsoleEvent> out;
    gfx::tui::ConsoleEvent e;
    while (p.next(e)) out.push_back(std::move(e));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    gfx::tui::InputParser whole, single;
    whole.feed(bytes);
    for (char c : bytes) single.feed(std::string_view(&c, 1));
    whole.timeout();
    single.timeout();
    auto a = drain(whole), b = drain(single);
    if (a != b) __builtin_trap();
    for (auto& e : a) {
        if (const auto* k = std::get_if<gfx::tui::ConsoleKey>(&e)) {
            if (k->ch > 0x10FFFF || (k->ch >= 0xD800 && k->ch <= 0xDFFF)) __builtin_trap();
        } else if (const auto* p = std::get_if<gfx::tui::ConsolePaste>(&e)) {
            if (!encoding::utf8::is_valid(p->text)) __builtin_trap();
            if (p->text.size() > 4 * gfx::tui::kMaxPasteChars) __builtin_trap();
        }
        (void)gfx::tui::translate(std::move(e));
    }
    return 0;
}
