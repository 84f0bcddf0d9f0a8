/*
 * Checks the embedded math font through the font lookups: metrics, italic mapping, tall variants,
 * outlines, and what happens with broken bytes or no font at all. Lookups without a font argument
 * share one font per process and an outline cache; the overloads given a font pointer also accept
 * null. Lengths are in em. The exact counts and sizes come from the font data, so another font
 * file needs them measured again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include <hb-ot.h>
#include <hb.h>

#include "ui_components/math/font.hpp"

using namespace ui_components::math;
namespace mf = ui_components::math::font;

TEST(MathFontFile, EmbeddedFontMetrics) {
  const auto bytes = mf::embedded_bytes();
  EXPECT_EQ(bytes.size(), 577708u);
  const MathFont* f = mf::math_font();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->units_per_em(), 1000.0f);
  EXPECT_EQ(f->glyph_count(), 4282u);
  hb_font_extents_t ext{};
  ASSERT_TRUE(hb_font_get_h_extents(f->font(), &ext));
  // With 1000 units per em these are 0.792 and -0.208 em, so a line is exactly 1 em tall.
  EXPECT_EQ(ext.ascender, 792);
  EXPECT_EQ(ext.descender, -208);
  EXPECT_TRUE(hb_ot_math_has_data(hb_font_get_face(f->font())));
  // The table blob is a reference owned by this test and must be released once its bytes have been
  // read.
  hb_blob_t* math = hb_face_reference_table(hb_font_get_face(f->font()), HB_TAG('M', 'A', 'T', 'H'));
  unsigned len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(hb_blob_get_data(math, &len));
  ASSERT_GE(len, 4u);
  // OpenType stores 16-bit numbers high byte first, so they are put together by hand, whatever the
  // machine's byte order.
  EXPECT_EQ((d[0] << 8) | d[1], 1);  // major version
  EXPECT_EQ((d[2] << 8) | d[3], 0);  // minor version
  hb_blob_destroy(math);
}

TEST(MathFontFile, ItalicAlphabetAndAdvances) {
  struct Case {
    char32_t c;
    std::optional<char32_t> italic;
  };
  // Unicode's italic letters run in order, so "x" is U+1D44E + 23 = U+1D465. The exception is "h",
  // whose slot U+1D455 is unassigned; its italic is the older U+210E. Digits and capital Greek
  // have no italic here.
  const Case cases[] = {{U'h', U'\u210E'},           {U'x', U'\U0001D465'}, {U'a', U'\U0001D44E'},
                        {U'Z', U'\U0001D44D'},       {U'\u03B1', U'\U0001D6FC'}, {U'\u03C2', U'\U0001D70D'},
                        {U'\u03C9', U'\U0001D714'}, {U'1', std::nullopt},  {U'\u0391', std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(mf::italic_char(c.c), c.italic) << static_cast<unsigned>(c.c);
    if (c.italic) {
      EXPECT_TRUE(mf::has_glyph(*c.italic)) << static_cast<unsigned>(c.c);
    }
  }
  // Italic "x" draws the italic glyph unslanted; italic "1" the digit, slanted.
  auto x = mf::glyph_for_drawing(U'x', true);
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->slanted);
  // Both ways of asking lead to the same shared outline, not to an equal copy.
  EXPECT_EQ(x->outline, mf::glyph_for_drawing(U'\U0001D465', false)->outline);
  auto one = mf::glyph_for_drawing(U'1', true);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->slanted);
  // Slanting changes only the drawing, so the digit keeps its upright advance; a real italic glyph
  // brings its own.
  EXPECT_FLOAT_EQ(mf::advance(U'1', true), mf::advance(U'1', false));
  EXPECT_NE(mf::advance(U'x', true), mf::advance(U'x', false));
  // An absent character: 0.6 em, missing for drawing; a space always has a glyph.
  EXPECT_FALSE(mf::has_glyph(U'\U0001F600'));
  EXPECT_FLOAT_EQ(mf::advance(U'\U0001F600', false), 0.6f);
  EXPECT_FALSE(mf::glyph_for_drawing(U'\U0001F600', false));
  EXPECT_TRUE(mf::has_glyph(U' '));
  // A space's glyph is there with no contours: it draws nothing rather than a placeholder.
  ASSERT_TRUE(mf::glyph_for_drawing(U' ', false));
  EXPECT_TRUE(mf::glyph_for_drawing(U' ', false)->outline->contours.empty());
}

TEST(MathFontFile, VerticalVariants) {
  // "(": variants in the font's order, smallest first, up to about 2.59 em; taller asks get none.
  float last = 0;
  int count = 0;
  // Asks in steps of 0.01 em, fine enough to meet each variant, and counts one whenever the
  // returned height changes. The first miss ends the loop, leaving the tallest height in last.
  for (float h = 0.5f; h < 3.2f; h += 0.01f) {
    auto v = mf::vertical_variant(U'(', h);
    if (!v) break;
    // A variant must be at least as tall as asked, less a thousandth of an em.
    EXPECT_GE(v->height + 0.001f, h);
    if (v->height != last) ++count;
    last = v->height;
  }
  EXPECT_EQ(count, 7);
  EXPECT_NEAR(last, 2.59f, 0.01f);
  EXPECT_FALSE(mf::vertical_variant(U'(', 3.0f));
  EXPECT_FALSE(mf::vertical_variant(U'\U0001F600', 1.0f));
  EXPECT_FALSE(mf::vertical_variant(U'a', 0.1f));  // not in the vertical coverage

  // "∑": the first variant is 1.05 em tall, the big operator's 1.35 em ask takes the 1.51 em one.
  auto small = mf::vertical_variant(U'\u2211', 1.0f);
  ASSERT_TRUE(small);
  EXPECT_NEAR(small->height, 1.05f, 1e-5f);
  auto sum = mf::vertical_variant(U'\u2211', 1.35f);
  ASSERT_TRUE(sum);
  EXPECT_NEAR(sum->height, 1.512f, 1e-5f);
  EXPECT_NEAR(sum->top, 1.031f, 1e-5f);
  EXPECT_NEAR(sum->advance, 1.249f, 1e-5f);
  // "√" reaches about 2.87 em at most.
  EXPECT_NEAR(mf::vertical_variant(U'\u221A', 2.8f)->height, 2.866f, 1e-5f);
  EXPECT_FALSE(mf::vertical_variant(U'\u221A', 2.9f));

  int ints = 0;
  float tallest = 0;
  for (float h = 0.5f; h < 4; h += 0.01f) {
    auto v = mf::vertical_variant(U'\u222B', h);
    if (!v) break;
    if (v->height != tallest) ++ints;
    tallest = v->height;
    // The correction belongs to the chosen variant, so it is checked at each size against the
    // range of the whole set.
    EXPECT_GE(v->italic_correction, 0.153f - 1e-5f);
    EXPECT_LE(v->italic_correction, 0.211f + 1e-5f);
  }
  EXPECT_EQ(ints, 7);
  EXPECT_NEAR(tallest, 3.06f, 0.01f);
}

TEST(MathFontFile, JunkBytesGiveNoFontAndEveryLookupMissing) {
  const auto all = mf::embedded_bytes();
  std::vector<std::uint8_t> zeros(4096, 0);
  const std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
  // Nothing, plain text, zeros, and a real font cut off after 1000 bytes, which starts correctly
  // but lacks most of its data.
  const std::span<const std::uint8_t> inputs[] = {{}, text, zeros, all.first(1000)};
  for (const auto& in : inputs) {
    auto f = mf::load(in);
    EXPECT_FALSE(f) << in.size();
  }
  // A head table whose units per em is 0.
  std::vector<std::uint8_t> bad(all.begin(), all.end());
  // Read-only mode makes the blob point into the copy instead of duplicating it. That is what lets
  // the head table's address be turned into an offset within the copy.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bad.data()), static_cast<unsigned>(bad.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
  unsigned len = 0;
  const char* hd = hb_blob_get_data(head, &len);
  const std::size_t off = static_cast<std::size_t>(hd - reinterpret_cast<const char*>(bad.data()));
  hb_blob_destroy(head);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  // Bytes 18 and 19 of the head table hold the units per em. They are changed only after the
  // HarfBuzz objects are released, since those were promised read-only data.
  bad[off + 18] = 0;
  bad[off + 19] = 0;
  EXPECT_FALSE(mf::load(bad));
  // The unchanged bytes load, so the refusal above comes from the two zeroed bytes alone.
  EXPECT_TRUE(mf::load(all));

  const MathFont* none = nullptr;
  EXPECT_FALSE(mf::has_glyph(none, U'x'));
  // A space counts as present even with no font; other characters are missing and take the 0.6 em
  // fallback advance.
  EXPECT_TRUE(mf::has_glyph(none, U' '));
  EXPECT_FLOAT_EQ(mf::advance(none, U'x', true), 0.6f);
  EXPECT_FALSE(mf::glyph_for_drawing(none, U'x', false));
  EXPECT_FALSE(mf::glyph_outline(none, 5));
  EXPECT_FALSE(mf::vertical_variant(none, U'(', 1.0f));
}

TEST(MathFontFile, OutlineCacheEmptiesWhenFullWithUnchangedResults) {
  mf::glyph_cache::clear();
  const auto first = mf::glyph_outline(36);
  ASSERT_TRUE(first);
  // Copied by value, so the later comparison is with the contents and not with a shared object.
  const auto copy = *first;
  EXPECT_EQ(mf::glyph_outline(36), first);  // a hit shares the outline
  // With glyph 36 this asks for 2049 different glyphs, all within the font's 4282. A size still
  // below 2048 afterwards shows that the cache was emptied on the way.
  for (std::uint16_t g = 100; g < 100 + 2048; ++g) (void)mf::glyph_outline(g);
  EXPECT_LT(mf::glyph_cache::size(), 2048u);
  const auto again = mf::glyph_outline(36);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->contours, copy.contours);
  EXPECT_EQ(again->advance, copy.advance);
  EXPECT_FALSE(mf::glyph_outline(60000));  // beyond the glyph count
}

TEST(MathFontFile, ThreadsShareOneLoad) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> points(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so no lock is needed.
    threads.emplace_back([&, i] {
      auto o = mf::glyph_for_drawing(U'x', true);
      std::size_t n = 0;
      for (const auto& c : o->outline->contours) n += c.size();
      points[static_cast<std::size_t>(i)] = n;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mf::load_count(), 1u);
  // A set of size 1 means that all eight threads saw the same number of points.
  EXPECT_EQ(std::set<std::size_t>(points.begin(), points.end()).size(), 1u);
}
