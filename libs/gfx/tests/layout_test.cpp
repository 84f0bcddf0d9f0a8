// The layout sink: rows tested and recorded, every primitive counted, opaque rectangles, clip
// rectangle and clip mask per character.
#include <gtest/gtest.h>

#include "gfx/scene/layout.hpp"
#include "gfx/scene/scene.hpp"

using namespace gfx::scene;
using namespace gfx::scene::resolve;

namespace {

void text(Scene& s, std::string t, Vec2 pos) {
    cmd::Text c;
    c.text = std::move(t);
    c.pos = pos;
    c.colour = {1, 1, 1, 1};
    s.commands.emplace_back(std::move(c));
}

LayoutSink run(const Scene& s, std::uint64_t row_limit = 100) {
    LayoutSink sink;
    sink.row_limit = row_limit;
    resolve_layout(s, {0, 0, 80, 25}, 0.2f, sink);
    return sink;
}

}  // namespace

TEST(Layout, RowsLimitAndCounter) {
    Scene s;
    text(s, "ab", {1, 2.6f});  // tested on row 2, recorded as row 3
    text(s, "cd", {1, 5.0f});  // at the row limit: ignored but counted
    s.fill_rect({0, 0, 2, 2}, {0, 0, 0, 0.5f});
    s.fill_rect({0, 0, 2, 2}, {0, 0, 0, 1});
    s.fill_rect({0, 30, 2, 2}, {0, 0, 0, 1});  // outside the viewport clip: no area
    s.stroke_path({PathEl::move_to({0, 0}), PathEl::line_to({3, 3})}, {1, 1, 1, 1}, 0.2f);
    const LayoutSink sink = run(s, 5);
    ASSERT_EQ(sink.hits.size(), 2u);
    EXPECT_EQ(sink.hits[0].row, 3u);
    EXPECT_FLOAT_EQ(sink.hits[0].y, 2.6f);
    EXPECT_EQ(sink.hits[0].ch, U'a');
    EXPECT_EQ(sink.hits[0].x0, 1.0f);
    EXPECT_EQ(sink.hits[0].x1, 2.0f);
    EXPECT_EQ(sink.hits[1].x0, 2.0f);
    EXPECT_EQ(sink.hits[0].index, 0u);
    ASSERT_EQ(sink.opaque.size(), 1u) << "translucent and empty rectangles are ignored";
    EXPECT_EQ(sink.opaque[0].index, 3u);
    EXPECT_EQ(sink.counter, 6u) << "every primitive counts";
}

TEST(Layout, ClipAndMaskDropSingleCharacters) {
    Scene s;
    s.push_clip({0, 0, 3, 25});
    text(s, "abcd", {0.5f, 1});  // midpoints 1, 2, 3, 4: c and d fall outside
    s.pop_clip();
    // A clip path covering cells 10..12 and 14..16 of row 3: the character at 13 drops.
    s.push_clip_path({PathEl::move_to({10, 3}), PathEl::line_to({13, 3}), PathEl::line_to({13, 4}),
                      PathEl::line_to({10, 4}), PathEl::close(), PathEl::move_to({14, 3}), PathEl::line_to({17, 3}),
                      PathEl::line_to({17, 4}), PathEl::line_to({14, 4}), PathEl::close()});
    text(s, "wxyzv", {10, 3});
    s.pop_clip();
    const LayoutSink sink = run(s);
    std::u32string got;
    for (const auto& h : sink.hits) got.push_back(h.ch);
    EXPECT_EQ(got, U"abwxyv");
    std::vector<float> e = char_edges("a\xE4\xB8\xAD\t", 0);
    EXPECT_EQ(e, (std::vector<float>{0, 1, 3, 4}));
}
