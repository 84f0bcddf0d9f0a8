// Math parser and its writers: no sanitizer finding, and the span is produced exactly when
// the text parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "md_parser/math.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = md_parser::math::parse(text);
    if (tree) {
        (void)md_parser::math::to_mathml(*tree);
        (void)md_parser::math::to_text(*tree);
    }
    const auto html = md_parser::math::to_html(text, size % 2 == 0);
    if (html.has_value() != tree.has_value()) std::abort();
    (void)md_parser::math::expression_to_text(text);
    return 0;
}
