// libFuzzer target: SVG path data never crashes the parser, and a parse that
// succeeds gives only the five element kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gfx/svg/svg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = gfx::svg::parse_path_data(text);
    if (r)
        for (const auto& el : *r)
            if (static_cast<std::uint32_t>(el.kind) > 4) __builtin_trap();
    return 0;
}
