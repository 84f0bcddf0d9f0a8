// Pre-processing, suppression and the detector decoders, on exact numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/nms.hpp"
#include "vision/postprocess.hpp"
#include "vision/preprocess.hpp"

namespace {

using namespace vision;
using namespace vision::preprocess;
using namespace vision::postprocess;

// Checks image fitting, box suppression and the face, object and text decoders against small
// inputs with known results. Image tests start from solid, which paints an opaque one-colour RGBA
// picture that a test may then edit byte by byte. Decoder tests start from tensor, which gives a
// zero-filled output, and write just the rows or pixels that matter, so nothing else reaches a
// threshold. Many results are compared with EXPECT_EQ, so a change in rounding or in the order of
// float operations can fail them. The tests share no state and can run in any order.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage im;
    im.width = w;
    im.height = h;
    im.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < im.pixels.size(); i += 4) {
        im.pixels[i] = r;
        im.pixels[i + 1] = g;
        im.pixels[i + 2] = b;
        im.pixels[i + 3] = 255;
    }
    return im;
}

TEST(LetterboxTest, GeometryExamples) {
    struct Case {
        std::uint32_t sw, sh, side;
        float scale;
        std::uint32_t nw, nh, px, py;
    };
    // The smaller of the two side ratios is the scale, so the whole picture fits. For 1000 x 333
    // into 640 that is 0.64: 333 * 0.64 = 213.12 gives height 213, and (640 - 213) / 2 = 213.5 is
    // cut to a pad of 213. A 4000 x 1 strip would be 0.16 pixels high, but a side never falls
    // below 1.
    const Case cases[] = {
        {1000, 333, 640, 0.64f, 640, 213, 0, 213},
        {4000, 1, 640, 0.16f, 640, 1, 0, 319},
        {1920, 1080, 640, 640.0f / 1920.0f, 640, 360, 0, 140},
        {3024, 4032, 960, 960.0f / 4032.0f, 720, 960, 120, 0},
        {640, 640, 640, 1.0f, 640, 640, 0, 0},
        {1, 1, 640, 640.0f, 640, 640, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = LetterboxParams::make(c.sw, c.sh, c.side, c.side);
        EXPECT_EQ(p.scale, c.scale) << c.sw << "x" << c.sh;
        EXPECT_EQ(p.new_width, c.nw) << c.sw << "x" << c.sh;
        EXPECT_EQ(p.new_height, c.nh) << c.sw << "x" << c.sh;
        EXPECT_EQ(p.pad_x, c.px) << c.sw << "x" << c.sh;
        EXPECT_EQ(p.pad_y, c.py) << c.sw << "x" << c.sh;
    }
}

TEST(LetterboxTest, BlackValuesPerMode) {
    struct Case {
        NormalizeMode mode;
        std::array<float, 3> black;
    };
    // Each value is what a zero byte becomes under the mode's formula: (0 - 127.5) * 0.0078125 =
    // -0.99609375 for Centered128, -127.5 / 127.5 = -1 for Symmetric, and minus mean over
    // deviation per channel for ImageNet, which is why its three values differ.
    const Case cases[] = {
        {NormalizeMode::RawBgr, {0, 0, 0}},
        {NormalizeMode::Centered128, {-0.99609375f, -0.99609375f, -0.99609375f}},
        {NormalizeMode::Symmetric, {-1, -1, -1}},
        {NormalizeMode::ImageNet, {-2.1179039f, -2.0357141f, -1.8044444f}},
    };
    for (const auto& c : cases) {
        auto b = black_values(c.mode);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], c.black[i], 1e-6) << static_cast<int>(c.mode) << " " << i;
        // A 4000 x 1 strip lands on row 319; every other row is the mode's black.
        auto [t, p] = letterbox(solid(4000, 1, 255, 255, 255), 640, c.mode);
        ASSERT_EQ(t.size(), 3u * 640 * 640);
        for (int plane = 0; plane < 3; ++plane) {
            // The tensor is planar: each channel fills 640 * 640 consecutive floats, rows inside
            // it.
            const float* pl = t.data() + plane * 640 * 640;
            EXPECT_NEAR(pl[318 * 640 + 5], c.black[plane], 1e-6);
            EXPECT_NEAR(pl[320 * 640 + 639], c.black[plane], 1e-6);
            // The strip is white, so its row has to differ from the padding above it in each mode
            // and plane.
            EXPECT_NE(pl[319 * 640 + 5], pl[318 * 640 + 5]);
        }
    }
}

// Three different channel values show the plane order: RawBgr puts blue (30) first, Centered128
// puts red (10) first.
TEST(LetterboxTest, PlaneOrderAndOnePixelSource) {
    const auto im = solid(1, 1, 10, 20, 30);
    auto [bgr, p1] = letterbox(im, 640, NormalizeMode::RawBgr);
    EXPECT_EQ(p1.scale, 640.0f);
    const std::size_t plane = 640 * 640;
    // First, last and one inner pixel of a plane. The single source pixel is enlarged to the full
    // square without padding, so all three hold its colour.
    for (std::size_t o : {std::size_t{0}, plane - 1, std::size_t{320 * 640 + 17}}) {
        EXPECT_EQ(bgr[o], 30.0f);
        EXPECT_EQ(bgr[plane + o], 20.0f);
        EXPECT_EQ(bgr[2 * plane + o], 10.0f);
    }
    auto [rgb, p2] = letterbox(im, 640, NormalizeMode::Centered128);
    EXPECT_EQ(rgb[0], (10.0f - 127.5f) * 0.0078125f);
    EXPECT_EQ(rgb[2 * plane], (30.0f - 127.5f) * 0.0078125f);
}

TEST(LetterboxTest, SameSizeIsTheNormalisedSource) {
    // At equal sizes the scale is 1 and samples fall on whole source pixels, so interpolation must
    // not alter a single value.
    RgbaImage im = solid(4, 4, 0, 0, 0);
    // Each channel gets its own ramp, so swapped planes or shifted pixels change the result.
    for (std::size_t i = 0; i < 16; ++i) {
        im.pixels[i * 4] = static_cast<std::uint8_t>(i * 10);
        im.pixels[i * 4 + 1] = static_cast<std::uint8_t>(255 - i);
        im.pixels[i * 4 + 2] = static_cast<std::uint8_t>(i * 3);
    }
    auto [t, p] = letterbox(im, 4, NormalizeMode::Symmetric);
    auto s = resize_to_tensor(im, 4, 4, NormalizeMode::Symmetric);
    for (std::size_t i = 0; i < 16; ++i) {
        const float r = (static_cast<float>(i * 10) - 127.5f) / 127.5f;
        EXPECT_EQ(t[i], r);
        EXPECT_EQ(s[i], r);
        EXPECT_EQ(s[16 + i], (static_cast<float>(255 - i) - 127.5f) / 127.5f);
        EXPECT_EQ(s[32 + i], (static_cast<float>(i * 3) - 127.5f) / 127.5f);
    }
    // Modes other than Symmetric and ImageNet stretch with the HalfMean formula.
    auto h = resize_to_tensor(im, 4, 4, NormalizeMode::RawBgr);
    // Pixel 1 has red 10 and blue 3, so this also shows that the stretch keeps red first, even for
    // RawBgr.
    EXPECT_EQ(h[1], (10.0f / 255.0f - 0.5f) * 2.0f);
}

TEST(LetterboxTest, BilinearAndStretch) {
    RgbaImage im = solid(2, 1, 0, 0, 0);
    // Byte 4 is the red of the second pixel: the picture is black on the left and red on the
    // right.
    im.pixels[4] = 255;
    EXPECT_EQ(sample_bilinear(im, 0.5f, 0)[0], 128);  // 127.5 rounds away from zero
    EXPECT_EQ(sample_bilinear(im, 1.0f, 0)[0], 255);
    auto s = resize_to_tensor(im, 4, 1, NormalizeMode::HalfMean);
    // Columns sample at 0 (clamped), 0.25, 0.75 and 1 (clamped).
    EXPECT_EQ(s[0], -1.0f);
    // The sample is rounded to a byte before it is normalised: 0.25 * 255 = 63.75 becomes 64.
    EXPECT_EQ(s[1], (64.0f / 255.0f - 0.5f) * 2.0f);
    EXPECT_EQ(s[3], 1.0f);
}

// The letterbox straight from its definition, one sample_bilinear per pixel.
std::vector<float> letterbox_by_definition(const RgbaImage& im, std::uint32_t side, NormalizeMode mode) {
    auto p = LetterboxParams::make(im.width, im.height, side, side);
    auto black = black_values(mode);
    std::vector<float> out(3u * side * side);
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    for (std::uint32_t r = 0; r < side; ++r)
        for (std::uint32_t c = 0; c < side; ++c) {
            const std::size_t o = static_cast<std::size_t>(r) * side + c;
            // Padding is handled before the subtractions below: c and r are unsigned, so c -
            // p.pad_x would wrap to a huge number left of the picture.
            if (r < p.pad_y || c < p.pad_x || c >= p.pad_x + p.new_width || r >= p.pad_y + p.new_height) {
                for (int k = 0; k < 3; ++k) out[k * plane + o] = black[k];
                continue;
            }
            // Output column maps to source column by plain division, without the half-pixel shift
            // of the stretch. The clamp matters at the far edge: for 5 pixels enlarged to 64 the
            // scale is 12.8, and column 63 maps to 4.92, beyond the last index 4.
            const float sx = std::clamp(static_cast<float>(c - p.pad_x) / p.scale, 0.0f, static_cast<float>(im.width - 1));
            const float sy = std::clamp(static_cast<float>(r - p.pad_y) / p.scale, 0.0f, static_cast<float>(im.height - 1));
            auto rgb = sample_bilinear(im, sx, sy);
            // A 1 x 1 stretch normalises one pixel with the same formula as the letterbox.
            RgbaImage one = solid(1, 1, rgb[0], rgb[1], rgb[2]);
            float v[3];
            const float fr = rgb[0], fg = rgb[1], fb = rgb[2];
            // RawBgr and Centered128 are written out because resize_to_tensor would apply the
            // HalfMean formula to them; the default branch can rely on it for Symmetric and
            // ImageNet.
            switch (mode) {
                case NormalizeMode::RawBgr: v[0] = fb; v[1] = fg; v[2] = fr; break;
                case NormalizeMode::Centered128:
                    v[0] = (fr - 127.5f) * 0.0078125f; v[1] = (fg - 127.5f) * 0.0078125f; v[2] = (fb - 127.5f) * 0.0078125f;
                    break;
                default: {
                    auto t = resize_to_tensor(one, 1, 1, mode);
                    v[0] = t[0]; v[1] = t[1]; v[2] = t[2];
                }
            }
            for (int k = 0; k < 3; ++k) out[k * plane + o] = v[k];
        }
    return out;
}

TEST(LetterboxTest, MatchesTheDefinitionExactly) {
    std::uint32_t seed = 1;
    // A fixed seed and unsigned wrap-around give the same pixels on each run, so a mismatch can be
    // reproduced.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Covers a wide and a tall picture being enlarged, a strip shrunk until its height is one row
    // (9 * 33 / 200 = 1.485), and a square without padding.
    for (auto [w, h, side] : {std::array<std::uint32_t, 3>{37, 23, 64}, {23, 37, 50}, {200, 9, 33}, {5, 5, 64}}) {
        RgbaImage im = solid(w, h, 0, 0, 0);
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        for (auto& b : im.pixels) b = static_cast<std::uint8_t>(next() >> 24);
        for (auto mode : {NormalizeMode::RawBgr, NormalizeMode::Centered128, NormalizeMode::Symmetric, NormalizeMode::ImageNet}) {
            auto fast = letterbox(im, side, mode).first;
            // Whole vectors are compared bit for bit in value, with no tolerance, so a faster
            // letterbox has to keep the same order of float operations.
            EXPECT_TRUE(fast == letterbox_by_definition(im, side, mode)) << w << "x" << h << " mode " << static_cast<int>(mode);
        }
    }
}

TEST(LetterboxTest, UnmapBox) {
    auto p = LetterboxParams::make(1000, 333, 640, 640);  // scale 0.64, pad_y 213
    // The box spans rows 0 to 100, entirely inside the top padding of 213, so both edges clamp to
    // 0 and the height collapses to 0.
    auto top = p.unmap_box({10, 0, 50, 100});
    EXPECT_EQ(top.y, 0.0f);
    EXPECT_EQ(top.h, 0.0f);
    // The left edge is 600 / 0.64 = 937.5. The right edge, 700 / 0.64 = 1093.75, clamps to the
    // width 1000, which leaves 62.5.
    auto right = p.unmap_box({600, 213, 100, 64});
    EXPECT_FLOAT_EQ(right.x, 937.5f);
    EXPECT_FLOAT_EQ(right.w, 62.5f);
    EXPECT_FLOAT_EQ(right.y, 0.0f);
    EXPECT_FLOAT_EQ(right.h, 100.0f);
    // Edges are clamped, not sizes: x runs from -5 to 15 and becomes 0 to 10, y runs from 2 to 202
    // and becomes 2 to 100, hence the height 98.
    auto c = BBox::clamp({-5, 2, 20, 200}, 10, 100);
    EXPECT_EQ(c, (BBox{0, 2, 10, 98}));
}

// Suppression works on a bbox and a score; the tag only tells the test which inputs survived and
// in what order.
struct Det {
    BBox bbox;
    float score;
    int tag;
};

std::vector<int> tags(const std::vector<Det>& d) {
    std::vector<int> t;
    for (const auto& x : d) t.push_back(x.tag);
    return t;
}

TEST(NmsTest, Edges) {
    using V = std::vector<int>;
    const BBox a{0, 0, 10, 10}, b{5, 0, 10, 10};
    // The overlap is 50 of a union of 150. The computed value serves as the threshold below, since
    // a literal 1/3 might differ in the last bit and spoil the equality case.
    const float third = BBox::iou(a, b);
    EXPECT_FLOAT_EQ(third, 1.0f / 3.0f);
    struct Case {
        const char* name;
        std::vector<Det> in;
        float threshold;
        V kept;
    };
    // Input order differs from score order in several rows, so sorting is tested too. In the
    // chain, box 0 removes box 1 (40 / 160 = 0.25, above 0.2); box 2 overlaps only box 1, and a
    // removed box suppresses nothing, so 2 stays. Two zero-width boxes have an empty union, which
    // must count as no overlap rather than 0 / 0.
    const Case cases[] = {
        {"empty", {}, 0.5f, {}},
        {"equal IoU kept", {{a, 0.9f, 0}, {b, 0.8f, 1}}, third, {0, 1}},
        {"a hair above dropped", {{a, 0.9f, 0}, {b, 0.8f, 1}}, std::nextafter(third, 0.0f), {0}},
        {"ties by index", {{a, 0.5f, 0}, {a, 0.5f, 1}}, 0.5f, {0}},
        {"zero width", {{{0, 0, 0, 10}, 0.9f, 0}, {a, 0.8f, 1}, {{2, 0, 0, 10}, 0.7f, 2}}, 0.0f, {0, 1, 2}},
        {"chain", {{{12, 0, 10, 10}, 0.7f, 2}, {a, 0.9f, 0}, {{6, 0, 10, 10}, 0.8f, 1}}, 0.2f, {0, 2}},
        {"person and dog", {{{0, 0, 10, 6}, 0.8f, 1}, {a, 0.9f, 0}}, 0.5f, {0}},
        {"highest first", {{{0, 0, 1, 1}, 0.1f, 0}, {{5, 5, 1, 1}, 0.9f, 1}}, 0.5f, {1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(tags(non_max_suppression(c.in, c.threshold)), c.kept) << c.name;
    EXPECT_FLOAT_EQ(BBox::iou(a, {0, 0, 10, 6}), 0.6f);
}

TensorOutput tensor(std::vector<std::uint64_t> shape) {
    // The product of the dimensions sizes the buffer, so shape and value count agree until a test
    // alters the shape.
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    return {shape, std::vector<float>(n, 0.0f)};
}

TEST(ScrfdTest, DecodesClampsAndSuppresses) {
    const std::uint64_t strides[] = {8, 16, 32};
    // One row per anchor, two anchors per cell: (640 / 8)^2 * 2 = 12800, and likewise 3200 and 800
    // for strides 16 and 32.
    const std::uint64_t counts[] = {12800, 3200, 800};
    std::vector<TensorOutput> outs;
    for (auto n : counts) outs.push_back(tensor({n, 1}));
    for (auto n : counts) outs.push_back(tensor({n, 4}));
    for (auto n : counts) outs.push_back(tensor({n, 10}));
    // Outputs are grouped by kind, not by stride: scores at k, boxes at 3 + k, landmarks at 6 + k.
    // Box values are distances from the cell's point to the left, top, right and bottom edges, in
    // units of the stride.
    auto set = [&](int k, std::uint64_t i, float score, std::array<float, 4> box, float lm) {
        outs[k].values[i] = score;
        for (int j = 0; j < 4; ++j) outs[3 + k].values[i * 4 + j] = box[j];
        for (int j = 0; j < 10; ++j) outs[6 + k].values[i * 10 + j] = lm;
    };
    set(2, (1 * 20 + 2) * 2 + 1, 1.3f, {1, 1, 1, 1}, 0.5f);  // stride 32, cell (2, 1), anchor 1
    set(0, 0, 0.7f, {1, 1, 2, 2}, -1.0f);                     // stride 8, cell (0, 0): exactly the threshold
    set(2, (19 * 20 + 19) * 2, 0.8f, {1, 1, 2, 2}, 0.0f);     // past the right and bottom edges
    set(1, 7, 0.69f, {1, 1, 1, 1}, 0.0f);                     // below the threshold
    auto faces = decode_scrfd(outs, strides, 2, 0.7f, 0.3f, 640, 640);
    ASSERT_EQ(faces.size(), 3u);
    // The raw score 1.3 is capped at 1.
    EXPECT_EQ(faces[0].score, 1.0f);
    // Cell (2, 1) at stride 32 is the point (64, 32). One stride each way gives x 32 to 96 and y 0
    // to 64, and the landmark offset 0.5 adds 16, giving (80, 48).
    EXPECT_EQ(faces[0].bbox, (BBox{32, 0, 64, 64}));
    EXPECT_EQ(faces[0].landmarks[4], (Point{80, 48}));
    EXPECT_EQ(faces[1].score, 0.8f);
    // The point is 19 * 32 = 608, so the right edge 608 + 64 = 672 clamps to 640 and the width is
    // 64 instead of 96.
    EXPECT_EQ(faces[1].bbox, (BBox{576, 576, 64, 64}));
    EXPECT_EQ(faces[2].score, 0.7f);
    EXPECT_EQ(faces[2].bbox, (BBox{0, 0, 16, 16}));
    EXPECT_EQ(faces[2].landmarks[0], (Point{-8, -8}));  // landmarks are not clamped here
    // Back to a 320 x 320 source (scale 2): landmarks clamp to the image.
    auto un = unmap_face(faces[2], LetterboxParams::make(320, 320, 640, 640));
    EXPECT_EQ(un.landmarks[0], (Point{0, 0}));
    EXPECT_EQ(un.bbox, (BBox{0, 0, 8, 8}));
    auto un0 = unmap_face(faces[0], LetterboxParams::make(320, 320, 640, 640));
    EXPECT_EQ(un0.landmarks[1], (Point{40, 24}));

    // A stride whose tensors do not fit contributes nothing; missing landmark outputs drop the stride.
    outs[2].shape = {800, 2};
    // Both stride 32 faces are gone and stride 16 has only a score below the threshold, so the
    // stride 8 face remains.
    EXPECT_EQ(decode_scrfd(outs, strides, 2, 0.7f, 0.3f, 640, 640).size(), 1u);
    // Removes the landmarks of stride 32 alone; the smaller strides still find theirs.
    outs.resize(8);
    EXPECT_EQ(decode_scrfd(outs, strides, 2, 0.7f, 0.3f, 640, 640).size(), 1u);
    EXPECT_TRUE(decode_scrfd(outs, strides, 0, 0.7f, 0.3f, 640, 640).empty());
}

TEST(YoloxTest, ProbabilityRule) {
    EXPECT_EQ(to_probability(0.8f), 0.8f);
    EXPECT_EQ(to_probability(1.0f), 1.0f);
    EXPECT_EQ(to_probability(0.0f), 0.0f);
    // Values from 0 to 1 pass unchanged and others go through the logistic, so the rule is not
    // monotonic: 2 gives 0.88, less than 1 does.
    EXPECT_NEAR(to_probability(2.0f), 0.8807971f, 1e-6);
    EXPECT_NEAR(to_probability(-0.5f), 1.0f / (1.0f + std::exp(0.5f)), 1e-7);
}

TEST(YoloxTest, GridRowsLogisticAndLaterClassWins) {
    // The grids of strides 8, 16 and 32 follow each other: 6400 + 1600 + 400 = 8400 rows, plus one
    // extra here. A row is 4 box values, the objectness and 80 class scores.
    auto out = tensor({1, 8401, 85});
    auto row = [&](std::size_t r) { return out.values.data() + r * 85; };
    // Stride 8, gy 1, gx 2: row 82.
    row(82)[0] = 0.5f;
    row(82)[1] = 0.5f;
    row(82)[4] = 0.9f;
    row(82)[5] = 0.8f;
    // The last grid row, stride 32 at (19, 19): a raw class score of 2 goes through the logistic.
    row(8399)[4] = 1.0f;
    row(8399)[5 + 2] = 2.0f;
    // Two classes tie: the later one is reported. Stride 16 row 6400 + 3.
    row(6403)[4] = 1.0f;
    row(6403)[5 + 3] = 0.6f;
    row(6403)[5 + 5] = 0.6f;
    // Negative scores always go through the logistic: 0.269 is below 0.35.
    row(6500)[4] = 1.0f;
    row(6500)[5] = -1.0f;
    // Beyond the 8,400 grid rows: ignored.
    row(8400)[4] = 1.0f;
    row(8400)[5] = 1.0f;
    auto dets = decode_yolox(out, COCO_LABELS, 80, 640, 0.35f, 0.5f);
    ASSERT_EQ(dets.size(), 3u);
    EXPECT_EQ(dets[0].label, "car");
    EXPECT_NEAR(dets[0].score, 0.8807971f, 1e-6);
    EXPECT_EQ(dets[0].bbox, (BBox{592, 592, 32, 32}));
    EXPECT_EQ(dets[1].label, "person");
    EXPECT_EQ(dets[1].score, 0.9f * 0.8f);
    // The centre is ((2 + 0.5) * 8, (1 + 0.5) * 8) = (20, 12). Sizes are exponents, so 0 means
    // exp(0) * 8 = 8.
    EXPECT_EQ(dets[1].bbox, (BBox{16, 8, 8, 8}));
    EXPECT_EQ(dets[2].label, "bus");
    // Column 3 of the top row at stride 16 is centred on (48, 0). The upper half of the 16-pixel
    // box lies outside the image, so its height is 8.
    EXPECT_EQ(dets[2].bbox, (BBox{40, -0.0f + 0, 16, 8}));
    auto labels = into_labels(dets);
    EXPECT_EQ(labels[2], (ObjectLabel{"bus", 0.6f}));
}

TEST(YoloxTest, PixelRowsAndShapes) {
    auto out = tensor({1, 200, 85});
    out.values[0] = 700;  // a centre beyond 640 among the first 128 rows
    // In pixel rows the centre and size are used as they are: 100 - 20 / 2 = 90 and 100 - 10 / 2 =
    // 95.
    float* r = out.values.data() + 5 * 85;
    r[0] = 100;
    r[1] = 100;
    r[2] = 20;
    r[3] = 10;
    r[4] = 0.9f;
    r[5 + 16] = 0.9f;
    auto dets = decode_yolox(out, COCO_LABELS, 80, 640, 0.35f, 0.5f);
    ASSERT_EQ(dets.size(), 1u);
    EXPECT_EQ(dets[0].label, "dog");
    EXPECT_EQ(dets[0].bbox, (BBox{90, 95, 20, 10}));
    // Refused shapes: no batch dimension, then 84 columns where 5 + 80 are needed, then a class
    // count that does not match the columns.
    EXPECT_TRUE(decode_yolox(tensor({200, 85}), COCO_LABELS, 80, 640, 0.35f, 0.5f).empty());
    EXPECT_TRUE(decode_yolox(tensor({1, 200, 84}), COCO_LABELS, 80, 640, 0.35f, 0.5f).empty());
    EXPECT_TRUE(decode_yolox(out, COCO_LABELS, 0, 640, 0.35f, 0.5f).empty());
}

// A row whose score is not a number (an objectness or a class score of NaN) is no detection: it
// neither becomes a label (whose score the store could not keep) nor suppresses the real ones
// under it by sorting above every score.
TEST(YoloxTest, ScoresThatAreNotNumbersAreSkipped) {
    // Comparisons with NaN are false, so a filter written as score < threshold would let such a
    // row through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float objectness, class_score;
    };
    for (const Case c : {Case{"objectness", nan, 0.9f}, Case{"class score", 1.0f, nan}}) {
        SCOPED_TRACE(c.name);
        auto out = tensor({1, 200, 85});
        out.values[0] = 700;  // pixel rows
        auto set = [&](std::size_t row, float x, float y, float w, float h, float obj, std::size_t k, float score) {
            float* r = out.values.data() + row * 85;
            r[0] = x;
            r[1] = y;
            r[2] = w;
            r[3] = h;
            r[4] = obj;
            r[5 + k] = score;
        };
        // The broken row covers the whole input, the dog lies inside it.
        set(3, 320, 320, 640, 640, c.objectness, 0, c.class_score);
        set(5, 100, 100, 20, 10, 0.9f, 16, 0.9f);
        auto dets = decode_yolox(out, COCO_LABELS, 80, 640, 0.35f, 0.5f);
        ASSERT_EQ(dets.size(), 1u);
        EXPECT_EQ(dets[0].label, "dog");
    }
}

TEST(TextMapTest, RegionsExpandFilterAndSort) {
    auto map = tensor({1, 1, 20, 40});
    auto fill = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, float v) {
        for (auto y = y0; y < y0 + h; ++y)
            for (auto x = x0; x < x0 + w; ++x) map.values[y * 40 + x] = v;
    };
    fill(25, 2, 5, 5, 0.9f);   // A
    fill(2, 2, 5, 5, 0.7f);    // B: same top as A, to its left
    fill(33, 0, 5, 5, 0.8f);   // C: higher, to the right
    fill(0, 17, 40, 2, 1.0f);  // two pixels high: never a region
    fill(10, 10, 10, 3, 0.3f);  // above the pixel threshold but its mean is below 0.6
    // Map and source have the same size, so scale 1 and no padding leave map coordinates
    // unchanged.
    auto params = LetterboxParams::make(40, 20, 40, 20);
    auto boxes = decode_text_map(map, params, 0.2f, 0.6f);
    ASSERT_EQ(boxes.size(), 3u);
    // Each side moves out by area * 1.5 / perimeter, here 1.875. Region C touches the top, so its
    // upper edge clamps to 0 and the height grows by d only once.
    const float d = 25 * 1.5f / 20;
    EXPECT_EQ(boxes[0].bbox, (BBox{33 - d, 0, 5 + 2 * d, 5 + 2 * d - d}));
    EXPECT_FLOAT_EQ(boxes[0].score, 0.8f);
    // A and B share the top 0.125, so the smaller x decides and B comes before A.
    EXPECT_EQ(boxes[1].bbox.x, 2 - d);
    EXPECT_EQ(boxes[1].bbox.y, 2 - d);
    EXPECT_FLOAT_EQ(boxes[1].score, 0.7f);
    EXPECT_EQ(boxes[2].bbox.x, 25 - d);
}

TEST(TextMapTest, TenByTenExpandsByThreeAndThreeQuarters) {
    auto map = tensor({1, 1, 30, 30});
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x) map.values[y * 30 + x] = 0.9f;
    // The rest of row 10 and column 10 still belongs to the region, so its bounds stay 10 x 10 and
    // the margin is 100 * 1.5 / 40 = 3.75.
    map.values[10 * 30 + 10] = 0.1f;  // a hole counts in the mean but not in the region
    auto boxes = decode_text_map(map, LetterboxParams::make(30, 30, 30, 30), 0.2f, 0.6f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].bbox, (BBox{6.25f, 6.25f, 17.5f, 17.5f}));
    EXPECT_FLOAT_EQ(boxes[0].score, (99 * 0.9f + 0.1f) / 100);
    // Shapes other than 1 x 1 x H x W give nothing.
    map.shape = {1, 2, 15, 30};
    EXPECT_TRUE(decode_text_map(map, LetterboxParams::make(30, 30, 30, 30), 0.2f, 0.6f).empty());
}

}  // namespace
