/*
 * Pins the cell positions, box sizes, gaps and cut texts that the graph layout computes. Sources
 * are written as diagram text and go through lay(), which parses them and lays them out, by
 * default with limits too large to matter. Tests that pass a smaller width or height force
 * narrower gaps and shortened texts. The last test covers the cap on qualified names, from the
 * check itself to the rendering entry points.
 */
#include <gtest/gtest.h>

#include "libdiag/libdiag.hpp"
#include "libdiag/layout.hpp"

namespace {

using namespace libdiag;
using namespace libdiag::render::graph::layout;

constexpr std::uint64_t kNoLimit = 9223372036854775807ULL;

// Failures here are recorded without stopping the test, and a source without a layout gives back
// an empty one. The source must be a graph, since std::get throws for another kind.
GraphLayout lay(std::string_view src, std::uint64_t w = kNoLimit, std::uint64_t h = kNoLimit) {
    auto d = libdiag::parse::parse(src);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    auto l = layout(std::get<Graph>(d->v), w, h);
    EXPECT_TRUE(l.has_value());
    return l ? std::move(*l) : GraphLayout{};
}

TEST(Layout, OneNodeAndOneEdge) {
    const auto one = lay("a");
    EXPECT_EQ(one.col_x, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(one.positions.at("a"), (Point{0, 0}));
    // A text of one cell gets four more in width and two more in height. The whole layout is again
    // two larger than the box, giving 7 by 5.
    EXPECT_EQ(one.boxes.at("a").width, 5u);
    EXPECT_EQ(one.boxes.at("a").height, 3u);
    EXPECT_EQ(one.width, 7u);
    EXPECT_EQ(one.height, 5u);

    // All four forms put a on top: an arrow without a direction, or with both, ranks the name
    // written first above the other, and "b <- a" has a as its source.
    for (const char* src : {"a -> b", "a -- b", "a <-> b", "b <- a"}) {
        const auto l = lay(src);
        // Row 6 is a box height of 3 plus a gap of 3. The total height is 6 + 3 + 2 = 11.
        EXPECT_EQ(l.row_y, (std::vector<std::uint64_t>{0, 6})) << src;
        EXPECT_EQ(l.positions.at("a"), (Point{0, 0})) << src;
        EXPECT_EQ(l.positions.at("b"), (Point{0, 6})) << src;
        EXPECT_EQ(l.height, 11u) << src;
    }
    // a <- b: b is the source.
    EXPECT_EQ(lay("a <- b").positions.at("b"), (Point{0, 0}));
    // An empty graph has no layout, which the renderers turn into an empty string.
    EXPECT_FALSE(layout(Graph{}, 10, 10).has_value());
}

TEST(Layout, CyclesSelfEdgesAndOrder) {
    const auto cyc = lay("a -> b\nb -> a");
    EXPECT_EQ(cyc.positions.at("a").y, 0u);
    EXPECT_EQ(cyc.positions.at("b").y, 6u);
    // The edge that closes the cycle does not affect the rows, yet it stays in the graph so that
    // it can be drawn.
    EXPECT_EQ(cyc.graph.edges.size(), 2u);
    const auto self = lay("a -> a");
    // A self edge must not push its node into a second layer.
    EXPECT_EQ(self.row_y.size(), 1u);
    EXPECT_EQ(self.graph.edges.size(), 1u);
    // A node first met in an edge takes the place of its later declaration.
    EXPECT_EQ(lay("a -> b\nb").graph.order, (std::vector<std::string>{"b", "a"}));
}

TEST(Layout, SlotsFromPredecessorKeys) {
    // d's key is floor((0 + 1) / 2) = 0.
    const auto l = lay("a -> b\na -> c\nb -> d\nc -> d");
    EXPECT_EQ(l.positions.at("b").x, l.col_x[0]);
    EXPECT_EQ(l.positions.at("c").x, l.col_x[1]);
    EXPECT_EQ(l.positions.at("d").x, l.col_x[0]);
    // Layer 1 holds x (key 2) and y (key 0): y takes slot 0, x slot 2, slot 1 stays empty.
    const auto gap = lay("p\nq\nr\nr -> x\np -> y");
    EXPECT_EQ(gap.col_x.size(), 3u);
    EXPECT_EQ(gap.positions.at("y").x, gap.col_x[0]);
    EXPECT_EQ(gap.positions.at("x").x, gap.col_x[2]);
}

TEST(Layout, GroupsQualifyNames) {
    const auto l = lay("g {\n  x\n\n  x -> y.z\n}\n");
    // A plain name inside a group gets the group's prefix, while a name that already has a dot
    // stays as written.
    EXPECT_EQ(l.graph.order, (std::vector<std::string>{"g.x", "y.z"}));
    ASSERT_EQ(l.graph.groups.size(), 1u);
    // Being mentioned in an edge inside the group is enough to become a member, even with another
    // prefix.
    EXPECT_EQ(l.graph.groups[0].members, (std::vector<std::string>{"g.x", "y.z"}));
    EXPECT_EQ(l.graph.nodes.at("y.z").label, "z");
    const auto nested = lay("o {\ni {\na\n}\nb\n}\n");
    ASSERT_EQ(nested.graph.groups.size(), 2u);
    // The inner group comes first, and the outer one lists its own node before those it takes over
    // from the inner group.
    EXPECT_EQ(nested.graph.groups[0].members, (std::vector<std::string>{"o.i.a"}));
    EXPECT_EQ(nested.graph.groups[1].members, (std::vector<std::string>{"o.b", "o.i.a"}));
}

TEST(Layout, BoxesAndTexts) {
    const auto dia = lay("x [diamond]");
    // The diamond marks are part of the text: "< x >" is 5 cells, plus 4 makes the width 9.
    EXPECT_EQ(dia.boxes.at("x").lines, (std::vector<std::string>{"< x >"}));
    EXPECT_EQ(dia.boxes.at("x").width, 9u);
    const auto two = lay("x [diamond]: \"  a\\nbb\"");
    // With several lines the marks are left out and leading spaces are trimmed. The plain box
    // below keeps its spaces.
    EXPECT_EQ(two.boxes.at("x").lines, (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(two.boxes.at("x").height, 4u);
    EXPECT_EQ(lay("x: \"  a \"").boxes.at("x").lines, (std::vector<std::string>{"  a "}));
    const auto empty = lay("x:");
    EXPECT_EQ(empty.boxes.at("x").lines, (std::vector<std::string>{""}));
    // An empty text still counts as one cell wide, so the box never gets narrower than 5.
    EXPECT_EQ(empty.boxes.at("x").text_width, 1u);
    EXPECT_EQ(empty.boxes.at("x").width, 5u);
    EXPECT_EQ(libdiag::render::graph::layout::decorate("x", NodeShape::Person), "@ x");
    // The limit counts code points and includes the ellipsis: two characters and "…" make 3.
    EXPECT_EQ(libdiag::render::graph::layout::truncate("h\xc3\xa9llo", 3), "h\xc3\xa9\u2026");
    // A limit of 0 means no limit, not an empty text.
    EXPECT_EQ(libdiag::render::graph::layout::truncate("hello", 0), "hello");
    EXPECT_EQ(libdiag::render::graph::layout::truncate("hello", 1), "\u2026");
}

TEST(Layout, FittingTheWidth) {
    // Three columns of width 1: base 19, gaps 6 + 6.
    const auto wide = lay("a\nb\nc");
    EXPECT_EQ(wide.col_x, (std::vector<std::uint64_t>{0, 11, 22}));
    // 25 cells: available 6 of 12, each gap 6 * 6 / 12 = 3.
    EXPECT_EQ(lay("a\nb\nc", 25).col_x, (std::vector<std::uint64_t>{0, 8, 16}));
    // Gaps never go below 2.
    EXPECT_EQ(lay("a\nb\nc", 20).col_x, (std::vector<std::uint64_t>{0, 7, 14}));
    // Then columns are capped and texts end in "…".
    const auto cut = lay("abcdef\nb", 20);
    EXPECT_EQ(cut.boxes.at("abcdef").lines, (std::vector<std::string>{"ab\u2026"}));
    const auto one = lay("abcdef\nxy\nz", 10);
    EXPECT_EQ(one.boxes.at("abcdef").lines, (std::vector<std::string>{"\u2026"}));
    // A text that already fits the capped column is left alone, without an ellipsis.
    EXPECT_EQ(one.boxes.at("z").lines, (std::vector<std::string>{"z"}));
    const auto lone = lay(std::string(20, 'q'), 10);
    EXPECT_EQ(lone.boxes.at(std::string(20, 'q')).lines, (std::vector<std::string>{"q\u2026"}));
    EXPECT_EQ(lone.boxes.at(std::string(20, 'q')).width, 6u);
    // The row gap drops to 2 when the height is short.
    EXPECT_EQ(lay("a -> b", kNoLimit, 13).row_y, (std::vector<std::uint64_t>{0, 6}));
    EXPECT_EQ(lay("a -> b", kNoLimit, 12).row_y, (std::vector<std::uint64_t>{0, 5}));
}

TEST(Layout, DirectionsMirror) {
    const auto right = lay("dir: right\na -> b\na -> c");
    // In a horizontal layout the layers run along x and the slots along y.
    EXPECT_TRUE(right.horizontal);
    EXPECT_FALSE(right.reversed);
    EXPECT_EQ(right.positions.at("a").x, 0u);
    EXPECT_GT(right.positions.at("b").x, 0u);
    EXPECT_LT(right.positions.at("b").y, right.positions.at("c").y);
    const auto left = lay("dir: left\na -> b\na -> c");
    EXPECT_TRUE(left.reversed);
    // Mirroring puts the last layer at 0, so the target is now on the left of its source.
    EXPECT_EQ(left.positions.at("b").x, 0u);
    EXPECT_GT(left.positions.at("a").x, left.positions.at("b").x);
    EXPECT_LT(left.positions.at("b").y, left.positions.at("c").y);  // slots keep their order
    const auto up = lay("dir: up\na -> b\na -> c");
    EXPECT_EQ(up.positions.at("b").y, 0u);
    EXPECT_GT(up.positions.at("a").y, 0u);
    EXPECT_LT(up.positions.at("b").x, up.positions.at("c").x);
}

TEST(Layout, LabelsWidenHorizontalGaps) {
    const auto l = lay("dir: right\na -> b: abcd\na -> c: abcdefghij");
    // Column 0 is 1 + 4 wide; the gap after it is 10 + 3.
    EXPECT_EQ(l.col_x[1], 5u + 13u);
    // Vertical layouts do not widen.
    const auto v = lay("a -> b: abcdefghij\nc");
    EXPECT_EQ(v.col_x[1], 5u + 6u);
}

// 256 nested groups with 250-letter names around `nodes` node lines and one edge: a source of
// about 65 KB whose every node name is 64 KB long once qualified, held once more per group.
std::string deep_long_groups(int nodes) {
    std::string src;
    // The name is 250 letters and its dot makes 251 bytes a level, so 256 levels give 64256 bytes
    // of prefix.
    for (std::size_t d = 0; d < kMaxNesting; ++d) src += "g" + std::string(249, static_cast<char>('a' + d % 26)) + " {\n";
    for (int i = 0; i < nodes; ++i) src += "n" + std::to_string(i) + "\n";
    src += "n0 -> top.x\n";
    for (std::size_t d = 0; d < kMaxNesting; ++d) src += "}\n";
    return src;
}

TEST(Layout, NamesThatWouldExpandPastTheCapAreRefused) {
    const std::string refused = "diagram too large to lay out: its qualified node names pass 67108864 bytes";
    // Each node costs about 16.5 MB: three fit under the cap, eight do not.
    const auto fits = libdiag::parse::parse(deep_long_groups(3));
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(names_too_large(std::get<Graph>(fits->v)), "");
    const auto svg = libdiag::render_svg(deep_long_groups(3));
    ASSERT_TRUE(svg.has_value()) << svg.error();
    EXPECT_NE(svg->find("<svg"), std::string::npos);

    const std::string big = deep_long_groups(8);
    const auto parsed = libdiag::parse::parse(big);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(names_too_large(std::get<Graph>(parsed->v)), refused);
    // The entry points report the refusal in different ways: render_svg and render_text return an
    // error, render_diagram_text returns the message as its text, and render_diagram_svg returns
    // an empty string.
    EXPECT_EQ(libdiag::render_svg(big), std::unexpected(refused));
    EXPECT_EQ(libdiag::render_text(big, 80, 24), std::unexpected(refused));
    EXPECT_EQ(libdiag::render_diagram_text(*parsed, 80, 24), refused);
    EXPECT_EQ(libdiag::render_diagram_svg(*parsed), "");

    // A flat graph counts each name once: long names alone are not refused.
    EXPECT_EQ(names_too_large(std::get<Graph>(libdiag::parse::parse("a" + std::string(100'000, 'b') + " -> c")->v)), "");
}

}  // namespace
