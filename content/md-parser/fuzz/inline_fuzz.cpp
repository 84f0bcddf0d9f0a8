// Inline scanner and HTML writer: no sanitizer finding; top-level ranges increase and stay
// inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "md_parser/inline.hpp"
#include "md_parser/render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto spanned = md_parser::inline_::parse_spanned(text);
    std::size_t last = 0;
    for (const auto& n : spanned) {
        if (n.start < last || n.end < n.start || n.end > size) std::abort();
        last = n.end;
    }
    (void)md_parser::render::render_inlines(md_parser::inline_::parse(text), std::string("/base/"));
    return 0;
}
