// Parsing and every renderer on arbitrary sources at small sizes: an SVG is well-formed XML,
// every failure is a parse error text (or a too-large text), and no text drawing holds more
// cells than the canvas cap.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libdiag/canvas.hpp"
#include "libdiag/libdiag.hpp"

namespace {

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void check_error(const std::string& e) {
    if (e.starts_with("diagram too large to draw as text: ") || e.starts_with("diagram too large to lay out: ")) return;
    const auto at = e.rfind(" at byte ");
    if (!e.starts_with("expected ") || e.find(", found ") == std::string::npos || at == std::string::npos ||
        !digits(std::string_view(e).substr(at + 9)))
        std::abort();
}

void check_cells(const std::string& text) {
    std::uint64_t rows = text.empty() ? 0 : 1, widest = 0, width = 0;
    for (unsigned char c : text) {
        if (c == '\n') {
            ++rows;
            width = 0;
        } else if ((c & 0xC0) != 0x80) {
            widest = std::max(widest, ++width);
        }
    }
    if (rows * widest > libdiag::kMaxCanvasCells) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlInitParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t width = data[0] % 160, height = data[1] % 60;
    const std::string_view source(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto parsed = libdiag::parse::parse(source);
    const auto svg = libdiag::render_svg(source);
    // A source that parses is refused only when its graph's names would grow too large.
    if (!parsed && svg) std::abort();
    if (!svg) {
        check_error(svg.error());
        if (parsed && !svg.error().starts_with("diagram too large to lay out: ")) std::abort();
    } else if (!svg->empty()) {
        xmlDocPtr doc = xmlReadMemory(svg->data(), static_cast<int>(svg->size()), "diagram.svg", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc) std::abort();
        xmlFreeDoc(doc);
    }
    const auto text = libdiag::render_text(source, width, height);
    if (!text) check_error(text.error());
    else check_cells(*text);
    if (parsed) {
        const auto again = libdiag::render_diagram_text(*parsed, width, height);
        if (text && again != *text) std::abort();
    }
    return 0;
}
