// mdtool: the Markdown inline writer, the math writers, the raw-HTML sanitizer and word
// wrapping from the command line. Input comes from standard input, except math.
//
//   mdtool inline [--spans] [--base URL]   HTML of the inline text, or its top-level nodes
//   mdtool math --mathml|--html [--display]|--text EXPR
//   mdtool sanitize
//   mdtool wrap WIDTH
//   mdtool blocks FILE.json                HTML of a block tree (blocks_json.hpp)

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "md_parser/inline.hpp"
#include "md_parser/math.hpp"
#include "md_parser/render.hpp"
#include "ui_components/markdown.hpp"
#include "blocks_json.hpp"
#include "common/parse_number.hpp"

namespace {

// Takes the whole of standard input as raw bytes, so spaces and newlines arrive unchanged. It
// returns only at end of input, and empty input gives an empty string.
std::string read_stdin() {
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return all;
}

// Returns 2 so that callers can write `return usage();`. Status 1 is kept for an expression the
// math code rejects.
int usage() {
    std::fputs(
        "usage: mdtool inline [--spans] [--base URL]\n"
        "       mdtool math --mathml|--html [--display]|--text EXPR\n"
        "       mdtool sanitize\n"
        "       mdtool wrap WIDTH\n"
        "       mdtool blocks FILE.json\n",
        stderr);
    return 2;
}

int run_inline(int argc, char** argv) {
    bool spans = false;
    std::optional<std::string> base;
    // Arguments start at 2, after the program name and the subcommand. A --base with nothing after
    // it fails the `i + 1 < argc` test and ends in usage().
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--spans") {
            spans = true;
        } else if (a == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else {
            return usage();
        }
    }
    // Read only after the options are accepted, so a bad option fails at once instead of waiting
    // for input.
    const std::string text = read_stdin();
    if (!spans) {
        std::cout << md_parser::render::render_inlines(md_parser::inline_::parse(text), base);
        return 0;
    }
    // With --spans each node is printed as start, end and description. The base URL plays no part
    // here, since nothing is rendered.
    for (const auto& n : md_parser::inline_::parse_spanned(text))
        std::cout << n.start << ' ' << n.end << ' ' << md_parser::describe(n.node) << '\n';
    return 0;
}

int run_math(int argc, char** argv) {
    std::string_view mode;
    bool display = false;
    std::optional<std::string> expr;
    for (int i = 2; i < argc; ++i) {
        // Options are matched by their whole text, so an expression such as -x is still taken as
        // the expression. If several modes are given the last one wins, while a second expression
        // is an error.
        const std::string_view a = argv[i];
        if (a == "--mathml" || a == "--html" || a == "--text") {
            mode = a;
        } else if (a == "--display") {
            display = true;
        } else if (!expr) {
            expr = std::string(a);
        } else {
            return usage();
        }
    }
    if (mode.empty() || !expr) return usage();
    std::string out;
    if (mode == "--html") {
        auto r = md_parser::math::to_html(*expr, display);
        if (!r) {
            std::cerr << r.error() << '\n';
            return 1;
        }
        out = std::move(*r);
    } else if (mode == "--text") {
        auto r = md_parser::math::expression_to_text(*expr);
        if (!r) {
            std::cerr << r.error() << '\n';
            return 1;
        }
        out = std::move(*r);
    } else {
        // What remains is --mathml, as an empty mode was turned away above. This path parses first
        // and then writes the tree, so the display flag has no effect on it.
        auto r = md_parser::math::parse(*expr);
        if (!r) {
            std::cerr << r.error() << '\n';
            return 1;
        }
        out = md_parser::math::to_mathml(*r);
    }
    std::cout << out << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view cmd = argv[1];
    if (cmd == "inline") return run_inline(argc, argv);
    if (cmd == "math") return run_math(argc, argv);
    if (cmd == "blocks") return mdtool_blocks::run(argc, argv);
    // The argument count is part of the match, so a stray extra argument falls through to usage().
    if (cmd == "sanitize" && argc == 2) {
        std::cout << md_parser::render::sanitize_html(read_stdin());
        return 0;
    }
    if (cmd == "wrap" && argc == 3) {
        // The width is checked before standard input is read, so an argument that does not parse
        // ends in usage() without waiting for text.
        const auto width = common::parse_whole_unsigned<std::size_t>(argv[2]);
        if (!width) return usage();
        for (const auto& line : ui_components::markdown::blocks::wrap_words(read_stdin(), *width)) std::cout << line << '\n';
        return 0;
    }
    return usage();
}
