// ui-layout TREE.json [--size WxH] [--terminal]: lays a tree described in JSON out and prints each
// node's rectangle and a character picture of its text.
// ui-layout --wrap W [--font 0|7|8]: wraps standard input. Fonts 7 and 8 are fixed-advance tables
// (7: 'i' 0.25, 'W' 0.75, others 0.5; 8: all 0.1) for trying proportional wrapping by hand.
//
// Tree nodes: {"kind": "column|row|wrap|stack|scroll|text|button|spacer", "width"/"height": "auto" |
// {"fixed": n} | {"fill": n}, "padding": [t, r, b, l], "gap", "align"/"cross_align": "start|center|end",
// "text", "wrap", "font", "scale", "label", "children": [...], "child": {...}, "horizontal", "key"}.

#include <json/json.hpp>
#include <ui/element/element.hpp>
#include <ui/layout/layout.hpp>
#include <ui/layout/memo.hpp>
#include <ui/layout/text.hpp>

#include <gfx/numeric.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace ui::element;
namespace L = ui::layout;
using Msg = int;
using E = Element<Msg>;

namespace {

// Fonts other than 8 share one table here: 'i' 0.25, 'W' 0.75 and everything else 0.5.
float fixed_advance(char32_t c, std::uint16_t font) {
    if (font == 8) return 0.1f;
    if (c == U'i') return 0.25f;
    if (c == U'W') return 0.75f;
    return 0.5f;
}
// Adds up advances by code point and not by byte: "Wié" is 0.75 + 0.25 + 0.5 = 1.5. It is
// installed together with fixed_advance and must agree with it, or measuring and breaking a line
// would differ.
float fixed_width(std::string_view s, std::uint16_t font) {
    float w = 0.0f;
    for (char32_t c : L::text::code_points(s)) w += fixed_advance(c, font);
    return w;
}

// The parsed value may hold a number as unsigned, signed or floating point, so all three are
// tried. A missing value or one of another type gives dflt.
double num(const json::Value* v, double dflt) {
    if (!v) return dflt;
    if (auto* u = v->as_unsigned()) return static_cast<double>(*u);
    if (auto* s = v->as_signed()) return static_cast<double>(*s);
    if (auto* f = v->as_float()) return *f;
    return dflt;
}
// A missing or non-string value becomes an empty string, which the callers turn into their
// defaults: a spacer for a kind, Start for an alignment.
std::string str(const json::Value* v) { return v && v->as_string() ? *v->as_string() : std::string(); }

// Anything but an object, the string "auto" included, means automatic. When both keys are given,
// "fixed" wins; a value that is not a number counts as 0 for "fixed" and 1 for "fill".
Length length(const json::Value* v) {
    if (!v || !v->is_object()) return Length::automatic();
    if (auto* f = v->find("fixed")) return Length::fixed(static_cast<float>(num(f, 0)));
    if (auto* f = v->find("fill")) return Length::fill(static_cast<float>(num(f, 1)));
    return Length::automatic();
}
Align align(const json::Value* v) {
    const std::string s = str(v);
    return s == "center" ? Align::Center : s == "end" ? Align::End : Align::Start;
}

// Builds the node first, then applies the properties shared by all kinds, then adds the children
// by recursion. The elements use the arena, so it has to outlive the returned tree.
E build(FrameArena& a, const json::Value& v) {
    const std::string kind = str(v.find("kind"));
    E e = [&] {
        if (kind == "column") return column<Msg>(a);
        if (kind == "row") return row<Msg>(a);
        if (kind == "wrap") return wrap<Msg>(a);
        if (kind == "stack") return stack<Msg>(a);
        if (kind == "scroll") {
            const json::Value* c = v.find("child");
            // A scroll node needs a child, so a missing one is replaced by a spacer.
            return scroll<Msg>(a, c ? build(a, *c) : spacer<Msg>(a));
        }
        // str returns a temporary, so the text is copied into the arena, where it lasts as long as
        // the tree.
        if (kind == "text") return text<Msg>(a, a.copy(str(v.find("text"))));
        // The 0 is the message a press would send; this tool only lays out and prints, so its
        // value does not matter.
        if (kind == "button") return button<Msg>(a, a.copy(str(v.find("label"))), 0);
        return spacer<Msg>(a);
    }();
    auto& c = e.core();
    c.width = length(v.find("width"));
    c.height = length(v.find("height"));
    // Padding counts only as a list of exactly four numbers in the order top, right, bottom, left;
    // a list such as [1, 2] is ignored.
    if (auto* p = v.find("padding"); p && p->as_array() && p->as_array()->size() == 4) {
        const auto& arr = *p->as_array();
        c.padding = Padding{static_cast<float>(num(&arr[0], 0)), static_cast<float>(num(&arr[1], 0)),
                            static_cast<float>(num(&arr[2], 0)), static_cast<float>(num(&arr[3], 0))};
    }
    c.gap = static_cast<float>(num(v.find("gap"), 0));
    c.align = align(v.find("align"));
    c.cross_align = align(v.find("cross_align"));
    // Font, scale and key are touched only when present, so a node without them keeps the
    // element's own defaults.
    if (auto* f = v.find("font")) c.font = static_cast<std::uint16_t>(gfx::num::sat_cast<std::uint16_t>(num(f, 0)));
    if (auto* s = v.find("scale")) c.extras_record().text_scale = static_cast<float>(num(s, 1));
    if (auto* k = v.find("key")) c.cache_key = static_cast<std::uint64_t>(gfx::num::sat_cast<std::uint64_t>(num(k, 0)));
    // Only a text node may carry a true "wrap" property, since std::get throws on any other
    // payload. The "wrap" kind is a separate thing; "horizontal" is bound to scroll nodes in the
    // same way.
    if (auto* w = v.find("wrap"); w && w->as_bool() && *w->as_bool()) std::get<TextPayload>(c.payload).wrap = true;
    if (auto* h = v.find("horizontal"); h && h->as_bool() && *h->as_bool()) {
        std::get<ScrollPayload>(c.payload).horizontal = true;
    }
    if (auto* ch = v.find("children"); ch && ch->as_array()) {
        // child consumes the element and returns it, so e is reassigned at each step and the
        // reference c must not be used from here on.
        for (const auto& k : *ch->as_array()) e = std::move(e).child(build(a, k));
    }
    return e;
}

// Walks the element tree and the layout tree side by side, matching children by index. It prints
// each rectangle at once, indented two spaces a level, and draws text into grid for the caller to
// print later.
void print(const ElementCore& e, const L::LayoutNode& n, int depth, std::vector<std::string>& grid) {
    std::printf("%*s%s (%g, %g, %g, %g)", depth * 2, "", e.is_container() ? "container" : "leaf", n.rect.x, n.rect.y,
                n.rect.w, n.rect.h);
    // The content size is shown only where it differs from the rectangle, as with content larger
    // than its frame.
    if (n.content_w != n.rect.w || n.content_h != n.rect.h) std::printf(" content %g x %g", n.content_w, n.content_h);
    std::printf("\n");
    if (const auto* t = std::get_if<TextPayload>(&e.payload)) {
        // Wraps again at the width the layout gave the node. Text without wrapping is taken as a
        // single line.
        const auto lines = t->wrap ? L::text::wrap_text(t->text, n.rect.w, e.font.value_or(0))
                                   : std::make_shared<const L::text::Lines>(L::text::Lines{std::string(t->text)});
        // Rounds down and not towards zero: 2.7 becomes column 2, while -0.5 becomes -1 and falls
        // outside the grid instead of landing in column 0.
        const auto x0 = gfx::num::sat_cast<std::int64_t>(std::floor(n.rect.x));
        auto y = gfx::num::sat_cast<std::int64_t>(std::floor(n.rect.y));
        for (const auto& line : *lines) {
            if (y >= 0 && y < static_cast<std::int64_t>(grid.size())) {
                auto& row = grid[static_cast<std::size_t>(y)];
                std::int64_t x = x0;
                for (char ch : line) {
                    // Characters outside the grid are skipped while x still advances, so a line
                    // starting at column -2 shows from its third character on.
                    if (x >= 0 && x < static_cast<std::int64_t>(row.size())) row[static_cast<std::size_t>(x)] = ch;
                    ++x;
                }
            }
            ++y;
        }
    }
    // Containers keep a list of children and a scroll node a single one behind a pointer; both are
    // reduced to a pointer and a count for one loop. Other nodes have none.
    const ElementCore* kids = nullptr;
    std::size_t count = 0;
    if (e.is_container()) {
        kids = e.children_list().begin();
        count = e.children_list().size();
    } else if (const auto* s = std::get_if<ScrollPayload>(&e.payload); s && s->child) {
        kids = s->child.get();
        count = 1;
    }
    for (std::size_t i = 0; i < count && i < n.children.size(); ++i) print(kids[i], n.children[i], depth + 1, grid);
}

int usage() {
    std::fprintf(stderr, "usage: ui-layout TREE.json [--size WxH] [--terminal] | ui-layout --wrap W [--font 0|7|8]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Installed ahead of both modes, since wrapping and layout each measure text through it.
    L::text::set_metrics({&fixed_width, &fixed_advance});
    if (!args.empty() && args[0] == "--wrap") {
        if (args.size() < 2) return usage();
        const float w = std::strtof(args[1].c_str(), nullptr);
        std::uint16_t font = 0;
        if (args.size() >= 4 && args[2] == "--font") font = static_cast<std::uint16_t>(std::atoi(args[3].c_str()));
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        // Drops one final newline, so piped input such as "a b\n" does not end in an extra empty
        // line. Further newlines are kept.
        if (!input.empty() && input.back() == '\n') input.pop_back();
        for (const auto& line : *L::text::wrap_text(input, w, font)) std::printf("%s\n", line.c_str());
        return 0;
    }
    if (args.empty()) return usage();
    float width = 80, height = 24;
    bool terminal = false;
    // Starts at 1 because args[0] is the tree file.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--terminal") {
            terminal = true;
        } else if (args[i] == "--size" && i + 1 < args.size()) {
            // Both numbers are required: "100x30" sets 100 and 30, while "100" converts only one
            // value and leads to the usage text.
            if (std::sscanf(args[++i].c_str(), "%fx%f", &width, &height) != 2) return usage();
        } else {
            return usage();
        }
    }
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ui-layout: cannot read %s\n", args[0].c_str());
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto tree = json::parse(ss.str());
    if (!tree) {
        std::fprintf(stderr, "ui-layout: %s\n", tree.error().message().c_str());
        return 1;
    }
    // Declared before root, so it is destroyed after it and the tree's memory stays valid to the
    // end.
    FrameArena arena;
    E root = build(arena, *tree);
    L::Context ctx;
    ctx.terminal = terminal;
    const auto node = L::layout_cached(root.core(), {0, 0, width, height}, ctx);
    std::vector<std::string> grid(static_cast<std::size_t>(gfx::num::sat_cast<std::uint32_t>(height)),
                                  std::string(static_cast<std::size_t>(gfx::num::sat_cast<std::uint32_t>(width)), '.'));
    // The rectangles are printed during this walk; the picture follows only afterwards, because it
    // is complete only once the last text is drawn. Cells without text keep their dot.
    print(root.core(), node, 0, grid);
    for (const auto& row : grid) std::printf("%s\n", row.c_str());
    return 0;
}
