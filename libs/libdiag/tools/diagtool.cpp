// diagtool svg|text|parse FILE [--width W --height H]
// Prints the SVG, the text drawing or the parsed diagram of a diagram source; a parse error
// prints its text on standard error and exits with status 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "libdiag/libdiag.hpp"
#include "common/read_file.hpp"
#include "common/parse_number.hpp"

namespace {

int usage() {
    std::cerr << "usage: diagtool svg|text|parse FILE [--width W --height H]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    std::uint64_t width = 80, height = 24;
    for (int i = 3; i < argc; i += 2) {
        const std::string opt = argv[i];
        if ((opt != "--width" && opt != "--height") || i + 1 >= argc) return usage();
        // strtoull read "abc" as 0 and "-5" as a huge width.
        const auto v = common::parse_whole_unsigned<std::uint64_t>(argv[i + 1]);
        if (!v) return usage();
        (opt == "--width" ? width : height) = *v;
    }
    // A folder must not pass for an empty diagram.
    const auto read = common::read_whole_file(argv[2]);
    if (!read) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 2;
    }
    const std::string& source = *read;
    std::expected<std::string, std::string> out;
    if (mode == "svg") {
        out = libdiag::render_svg(source);
    } else if (mode == "text") {
        out = libdiag::render_text(source, width, height);
        if (out) *out += '\n';
    } else if (mode == "parse") {
        auto d = libdiag::parse::parse(source);
        if (d) out = libdiag::parse::describe(*d);
        else out = std::unexpected(d.error());
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    if (!out) {
        std::cerr << out.error() << "\n";
        return 1;
    }
    std::cout << *out;
    return 0;
}
