#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libdiag/libdiag.hpp"
#include "libdiag/render.hpp"

namespace {

struct TextCase {
    const char* name;
    const char* source;
    std::uint64_t width;
    std::uint64_t height;
    const char* text;
};

#include "text_cases.inc"

TEST(TextDrawings, Goldens) {
    for (const auto& c : kTextCases) {
        const auto out = libdiag::render_text(c.source, c.width, c.height);
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
        EXPECT_EQ(*out, c.text) << c.name << "\n" << *out;
    }
}

std::vector<std::string> rows(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        const auto nl = text.find('\n', i);
        out.emplace_back(text.substr(i, nl == std::string_view::npos ? nl : nl - i));
        if (nl == std::string_view::npos) return out;
        i = nl + 1;
    }
}

TEST(TextDrawings, GraphRules) {
    // a -> b downwards: │, │ and v in the third column between the boxes; nine rows in all.
    const auto ab = rows(*libdiag::render_text("a -> b", 80, 24));
    ASSERT_EQ(ab.size(), 9u);
    EXPECT_EQ(ab[3], "  │");
    EXPECT_EQ(ab[5], "  v");
    // The label of a short horizontal edge is cut bare, without an ellipsis.
    const auto cut = *libdiag::render_text("dir: right\na -> b: a long label\nc -> a", 24, 100);
    EXPECT_EQ(cut.find("\u2026"), std::string::npos);
    // Drawings of the other kinds ignore the size.
    EXPECT_EQ(*libdiag::render_text("tree\na\n  b", 1, 1), "└── a\n    └── b");
}

TEST(TextDrawings, SeqHeightsAndActors) {
    using namespace libdiag;
    const auto seq = std::get<Seq>(parse::parse("seq\nloop {\na -> a: x\n}\nelse {\na -> b: y\n}\ngroup {\n}\n")->v);
    EXPECT_EQ(render::seq::statement_height(seq.statements[0]), 4u + 4u + 2u + 2u);
    EXPECT_EQ(render::seq::statement_height(seq.statements[1]), 4u);
    std::vector<std::string> actors{"b"};
    render::seq::collect_actors(seq.statements, actors);
    EXPECT_EQ(actors, (std::vector<std::string>{"b", "a"}));
    // A label of 30 between neighbours needs 33; three columns apart only 11.
    const auto spaced = std::get<Seq>(parse::parse("seq\na -> b: 123456789012345678901234567890")->v);
    EXPECT_EQ(render::seq::label_spacing(spaced.statements, {{"a", 0}, {"b", 1}}), 33u);
    EXPECT_EQ(render::seq::label_spacing(spaced.statements, {{"a", 0}, {"b", 3}}), 11u);
    EXPECT_EQ(render::erd::field_text(Field{"id", "int", {Constraint::PK, Constraint::NN, Constraint::PK}}),
              "int PK NN PK");
}

TEST(TextDrawings, CanvasesAboveTheCapAreRefused) {
    // A graph: one node whose label makes the canvas 2,500,008 × 7 cells.
    const std::string label(2'500'000, 'x');
    const auto big = libdiag::render_text("a: " + label, ~0ULL, ~0ULL);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), "diagram too large to draw as text: 2500008 \u00d7 7 cells");
    // A sequence diagram: two actors with long names, tall enough to pass the cap.
    const auto seq = [](std::size_t name_length, int messages) {
        std::string s = "seq\nactors: " + std::string(name_length, 'a') + ", b\n";
        for (int i = 0; i < messages; ++i) s += "b -> b: m\n";
        return s;
    };
    const auto tall = libdiag::render_text(seq(300'000, 6), 80, 24);
    ASSERT_FALSE(tall.has_value());
    EXPECT_EQ(tall.error(), "diagram too large to draw as text: 600014 \u00d7 30 cells");
    const auto parsed = libdiag::parse::parse(seq(300'000, 6));
    EXPECT_EQ(libdiag::render_diagram_text(*parsed, 80, 24), tall.error());
    // Actors collected from messages: the cap is checked as the list grows, so 60,000 of them are
    // refused once the columns so far (at least 14 cells each) cannot fit the 60,006 rows.
    std::string many = "seq\n";
    for (int i = 0; i < 30'000; ++i)
        many.append("a").append(std::to_string(2 * i)).append(" -> a").append(std::to_string(2 * i + 1)).append(": m\n");
    const auto refused = libdiag::render_text(many, 80, 24);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "diagram too large to draw as text: 282 \u00d7 60006 cells");
    // Just under the cap still draws.
    EXPECT_TRUE(libdiag::render_text(seq(100'000, 2), 80, 24).has_value());
    // An entity-relationship diagram with a very wide field text has no 65535 limit.
    const std::string wide(70000, 't');
    const auto erd = libdiag::render_text("erd\ntable t {\nf: " + wide + "\n}\n", 0, 0);
    ASSERT_TRUE(erd.has_value());
    EXPECT_NE(erd->find(wide + " \u2502"), std::string::npos);
}

TEST(TextDrawings, EdgeRoutingAboveTheCapIsRefused) {
    // Every edge of a star routes along the row below the hub, as wide as all the leaves: the
    // routes cost edges × (width + height + nodes).
    const auto star = [](int leaves) {
        std::string s;
        for (int i = 0; i < leaves; ++i) s.append("hub -> a").append(std::to_string(i)).append("\n");
        return s;
    };
    const auto refused = libdiag::render_text(star(12'000), 80, 24);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "diagram too large to draw as text: 12000 edges across 84002 \u00d7 13 cells");
    EXPECT_EQ(libdiag::render_diagram_text(*libdiag::parse::parse(star(12'000)), 80, 24), refused.error());
    const auto drawn = libdiag::render_text(star(1'000), ~0ULL, ~0ULL);
    ASSERT_TRUE(drawn.has_value()) << drawn.error();
    EXPECT_NE(drawn->find("a999"), std::string::npos);
    // The SVG form routes no edges on a canvas and is not limited so.
    EXPECT_TRUE(libdiag::render_svg(star(12'000)).has_value());
    // Entity relations between the first and the last of a row of tables run across all of them.
    const auto erd = [](int tables, int relations) {
        std::string s = "erd\n";
        for (int i = 0; i < tables; ++i) s.append("table t").append(std::to_string(i)).append(" {\n id: int\n}\n");
        for (int i = 0; i < relations; ++i) s.append("t0.id -- t").append(std::to_string(tables - 1)).append(".id\n");
        return s;
    };
    const auto across = libdiag::render_text(erd(4'000, 40'000), 80, 24);
    ASSERT_FALSE(across.has_value());
    EXPECT_EQ(across.error(), "diagram too large to draw as text: 40000 edges across 86884 \u00d7 5 cells");
    const auto few = libdiag::render_text(erd(100, 3), 80, 24);
    ASSERT_TRUE(few.has_value()) << few.error();
    EXPECT_NE(few->find("\u2500 t99 "), std::string::npos);
    // The cap itself: 2^30 is allowed, one edge more is not.
    EXPECT_EQ(libdiag::routes_too_large(std::uint64_t{1} << 20, 0, 1000, 24), "");
    EXPECT_EQ(libdiag::routes_too_large((std::uint64_t{1} << 20) + 1, 0, 1000, 24),
              "diagram too large to draw as text: 1048577 edges across 1000 \u00d7 24 cells");
    EXPECT_EQ(libdiag::routes_too_large(~0ULL, ~0ULL, ~0ULL, ~0ULL),
              "diagram too large to draw as text: 18446744073709551615 edges across 18446744073709551615 \u00d7 "
              "18446744073709551615 cells");
}

}  // namespace
