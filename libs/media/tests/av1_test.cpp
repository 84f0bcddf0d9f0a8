/*
 * Checks AV1 decoding from the inside out. Hand-built planes are turned into frames to test
 * formats, colours, refusals and times without a decoder. The loop that hands a packet to the
 * decoder is then driven by small lambdas that play the decoder's answers, which makes refusals
 * and stalls repeatable. Last, real dav1d decoders get a packet holding one 16x16 red picture,
 * alone or repeated 50 times, through both the direct and the boxed interface. Frames may come
 * from the send or from the drain after it, so tests that need a total count both.
 */
#include "media/video/av1.hpp"

#include <dav1d/dav1d.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <limits>

#include "av1_fixture.hpp"
#include "video/av1/av1_internal.hpp"

using namespace media;
using namespace media::video;
using av1::detail::PictureView;

namespace {

// Owns the bytes that a PictureView points into, so it must outlive the view. Calling make_view
// again with the same Planes refills the vectors and makes earlier views unusable.
struct Planes {
    std::vector<std::uint8_t> y, u, v;
};

// Planes for a w x h picture with the given layout and depth, strides padded by 16 bytes.
PictureView make_view(Planes& store, int w, int h, int layout, int depth) {
    // Samples deeper than 8 bits take two bytes each, so strides and column offsets double.
    const int bps = depth > 8 ? 2 : 1;
    // Layout 1 (4:2:0) halves chroma both ways and layout 2 (4:2:2) only across. The others keep
    // full size.
    const int xs = (layout == 1 || layout == 2) ? 1 : 0, ys = layout == 1 ? 1 : 0;
    PictureView v;
    v.width = w;
    v.height = h;
    v.layout = layout;
    v.bit_depth = depth;
    // The padding stays zero while the picture does not, so code that takes the width for the
    // stride reads wrong colours and fails the checks.
    v.y_stride = w * bps + 16;
    // Odd sizes round up: a width of 63 needs 32 chroma columns, as the last luma column still has
    // a chroma sample.
    v.uv_stride = ((w + xs) >> xs) * bps + 16;
    store.y.assign(std::size_t(v.y_stride) * h, 0);
    const int ch = (h + ys) >> ys;
    store.u.assign(std::size_t(v.uv_stride) * ch, 0);
    store.v.assign(std::size_t(v.uv_stride) * ch, 0);
    // Luma 81, chroma (90, 240), at 8 bits or scaled up.
    auto put = [&](std::vector<std::uint8_t>& plane, std::int64_t stride, int rows, int cols, int val8) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (bps == 1) {
                    plane[std::size_t(r * stride + c)] = std::uint8_t(val8);
                } else {
                    // At 10 bits, 81 becomes 81 << 2 = 324, stored low byte first as 68 and 1.
                    const int val = val8 << (depth - 8);
                    plane[std::size_t(r * stride + 2 * c)] = std::uint8_t(val & 255);
                    plane[std::size_t(r * stride + 2 * c + 1)] = std::uint8_t(val >> 8);
                }
            }
        }
    };
    put(store.y, v.y_stride, h, w, 81);
    put(store.u, v.uv_stride, ch, (w + xs) >> xs, 90);
    put(store.v, v.uv_stride, ch, (w + xs) >> xs, 240);
    v.planes[0] = store.y.data();
    // For monochrome the chroma buffers are filled but not linked, so the view looks like a
    // picture that has luma alone.
    if (layout != 0) {
        v.planes[1] = store.u.data();
        v.planes[2] = store.v.data();
    }
    return v;
}

}  // namespace

TEST(Av1Picture, FormsAndSizes) {
    struct Case {
        int w, h, layout, depth;
        bool nv12;
    };
    // NV12 is expected only for 8-bit 4:2:0 with both sides even. Each other row breaks at least
    // one of these conditions and must fall back to RGBA.
    const Case cases[] = {
        {64, 48, 1, 8, true},    // 8-bit 4:2:0 even: NV12
        {63, 48, 1, 8, false},   // odd width: RGBA
        {64, 47, 1, 8, false},   // odd height: RGBA
        {64, 48, 1, 10, false},  // 10-bit: RGBA
        {64, 48, 3, 8, false},   // 4:4:4: RGBA
        {64, 48, 2, 12, false},  // 12-bit 4:2:2
    };
    for (const auto& c : cases) {
        Planes store;
        auto view = make_view(store, c.w, c.h, c.layout, c.depth);
        auto f = av1::detail::picture_to_frame(view);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(f->width, std::uint32_t(c.w));
        EXPECT_EQ(f->height, std::uint32_t(c.h));
        EXPECT_EQ(f->pixels.is_nv12(), c.nv12) << c.w << "x" << c.h << " layout " << c.layout << " depth " << c.depth;
        if (c.nv12) {
            const auto& nv = std::get<FramePixels::Nv12>(f->pixels.form);
            EXPECT_EQ(nv.luma->size(), std::size_t(c.w * c.h));
            // Chroma has a quarter as many positions as luma, but two bytes at each, so 64 × 48
            // gives 1536 bytes.
            EXPECT_EQ(nv.chroma->size(), std::size_t(c.w * c.h / 2));
            // U comes before V in each pair; the two test values differ, so a swap would be
            // noticed.
            EXPECT_EQ((*nv.chroma)[0], 90);
            EXPECT_EQ((*nv.chroma)[1], 240);
        } else {
            EXPECT_EQ(f->to_rgba()->size(), std::size_t(c.w * c.h * 4));
        }
        // Every form shows the same colour.
        auto rgba = f->to_rgba();
        // BT.709 in limited range gives about 276 for red and -5 for blue, which are clamped to
        // 255 and 0, and about 24 for green.
        EXPECT_EQ((*rgba)[0], 255);
        EXPECT_EQ((*rgba)[1], 24);
        EXPECT_EQ((*rgba)[2], 0);
        // This is the green byte of the last pixel. It catches rows that were skipped or read at a
        // wrong offset, which the first pixel would not show.
        EXPECT_EQ((*rgba)[rgba->size() - 3], 24);
    }
}

TEST(Av1Picture, MonochromeWithoutChromaPlanesIsGrey) {
    Planes store;
    auto view = make_view(store, 8, 8, 0, 8);
    ASSERT_EQ(view.planes[1], nullptr);
    auto f = av1::detail::picture_to_frame(view);
    ASSERT_TRUE(f);
    auto rgba = f->to_rgba();
    EXPECT_EQ((*rgba)[0], (*rgba)[1]);
    EXPECT_EQ((*rgba)[1], (*rgba)[2]);
    // Luma 16 to 235 is stretched to the full range: (81 - 16) × 255 / 219 is 75.7, rounded to 76.
    EXPECT_EQ((*rgba)[0], 76);  // Y = 81
}

TEST(Av1Picture, Refusals) {
    Planes store;
    struct Case {
        const char* what;
        // Breaks one aspect of an otherwise valid 4x4 picture, so each message can be traced to a
        // single cause. The case that is too wide still points at the small planes, so the size
        // must be refused before any pixel is read.
        std::function<void(PictureView&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"zero width", [](PictureView& v) { v.width = 0; }, "malformed zero-sized image"},
        {"too wide", [](PictureView& v) { v.width = 16385; v.height = 100; },
         "dimensions 16385x100 exceed the 16384x16384 limit"},
        {"layout", [](PictureView& v) { v.layout = 4; }, "unsupported pixel format: layout 4"},
        {"no luma", [](PictureView& v) { v.planes[0] = nullptr; }, "malformed picture without luma plane"},
        {"no u", [](PictureView& v) { v.planes[1] = nullptr; }, "malformed picture without u plane"},
        {"no v", [](PictureView& v) { v.planes[2] = nullptr; }, "malformed picture without v plane"},
    };
    for (const auto& c : cases) {
        // A fresh view for each case, so damage done by one does not carry over to the next.
        auto view = make_view(store, 4, 4, 1, 8);
        c.spoil(view);
        auto f = av1::detail::picture_to_frame(view);
        ASSERT_FALSE(f) << c.what;
        EXPECT_EQ(f.error().message(), c.message) << c.what;
    }
}

TEST(Av1Picture, Timestamps) {
    Planes store;
    auto view = make_view(store, 2, 2, 1, 8);
    // A negative time cannot be held by Duration and becomes zero.
    view.timestamp = -5;
    EXPECT_EQ(av1::detail::picture_to_frame(view)->pts, Duration{});
    view.timestamp = 1'500'000'000;
    EXPECT_EQ(av1::detail::picture_to_frame(view)->pts, (Duration{1, 500'000'000}));

    EXPECT_EQ(av1::detail::to_timestamp({1, 500'000'000}), 1'500'000'000);
    // So many seconds do not fit in 64 bits once multiplied into nanoseconds. The result must stop
    // at the maximum and not wrap around to a small or negative time.
    EXPECT_EQ(av1::detail::to_timestamp({std::numeric_limits<std::uint64_t>::max(), 0}),
              std::numeric_limits<std::int64_t>::max());
    // This is exactly the largest signed 64-bit value, 9223372036854775807. The next line adds one
    // nanosecond and must give the same result.
    EXPECT_EQ(av1::detail::to_timestamp({9223372036, 854775807}), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(av1::detail::to_timestamp({9223372036, 854775808}), std::numeric_limits<std::int64_t>::max());
}

// The decoder keeps refusing, no picture comes out and the bytes left never shrink. Without a
// limit on attempts the loop would run forever.
TEST(Av1SendLoop, GivesUpAfterTheHandOverLimit) {
    int sends = 0;
    // The three callbacks are, in order, handing over the data, asking how many bytes are left,
    // and fetching the next finished picture.
    auto r = av1::detail::send_loop([&] { ++sends; return DAV1D_ERR(EAGAIN); }, [] { return std::size_t(10); },
                                    [] { return std::expected<std::optional<Frame>, MediaError>(std::nullopt); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "av1 decode failed: decoder made no progress");
    EXPECT_EQ(sends, av1::detail::kMaxHandOvers);
}

TEST(Av1SendLoop, DecoderErrorsAndPictureErrors) {
    auto none = [] { return std::expected<std::optional<Frame>, MediaError>(std::nullopt); };
    // Unlike EAGAIN, which asks for another try, any other code such as EINVAL ends the loop. The
    // message gives both the negative code and the plain errno.
    auto r = av1::detail::send_loop([] { return DAV1D_ERR(EINVAL); }, [] { return std::size_t(1); }, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "av1 decode failed: decoder error -22 (errno 22)");

    auto bad = [] { return std::expected<std::optional<Frame>, MediaError>(std::unexpected(MediaError::malformed("x"))); };
    // The packet was taken completely, yet the failed picture still makes the call fail, and its
    // error is passed on without the decoder prefix.
    auto r2 = av1::detail::send_loop([] { return 0; }, [] { return std::size_t(0); }, bad);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "malformed x");
}

TEST(Av1SendLoop, CollectsFramesUntilThePacketIsTaken) {
    // The decoder refuses twice, then takes the packet; a picture is ready after every hand-over.
    int sends = 0;
    std::size_t left = 5;
    auto r = av1::detail::send_loop(
        [&] {
            // The bytes left stay at 5 through two refusals and drop to 0 on the third call, which
            // is what lets the loop end.
            if (++sends < 3) return DAV1D_ERR(EAGAIN);
            left = 0;
            return 0;
        },
        [&] { return left; },
        [n = 0]() mutable -> std::expected<std::optional<Frame>, MediaError> {
            // Calls alternate between a frame and nothing, so each of the three hand-overs yields
            // one frame and then ends its round of fetching.
            if (n++ % 2 == 0) return std::optional<Frame>(Frame{});
            return std::optional<Frame>{};
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ(sends, 3);
}

TEST(Av1SendLoop, StopsOnceTheFramesAskedForAreOut) {
    // Two pictures are ready after each hand-over; the packet would take three.
    for (std::size_t max : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3)}) {
        int sends = 0;
        int taken = 0;
        auto r = av1::detail::send_loop(
            [&] { return ++sends < 3 ? DAV1D_ERR(EAGAIN) : 0; }, [&] { return std::size_t(sends < 3 ? 1 : 0); },
            [&]() -> std::expected<std::optional<Frame>, MediaError> {
                // Every third call reports that nothing is ready, which ends the round after two
                // frames.
                if (taken++ % 3 == 2) return std::optional<Frame>{};
                return std::optional<Frame>(Frame{});
            },
            max);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), max) << max;
        // Asking for none must not touch the decoder at all. One hand-over supplies two frames;
        // the third needs a second hand-over, and the loop stops there though another picture is
        // ready.
        EXPECT_EQ(sends, max == 0 ? 0 : max <= 2 ? 1 : 2) << max;
    }
}

TEST(Av1Decoder, DecodesARealPacketWithItsTime) {
    for (bool single : {true, false}) {
        auto dec = av1::Av1Decoder::open(single);
        ASSERT_TRUE(dec) << dec.error().message();
        // Draining a decoder that has seen no data is not an error and leaves it usable for the
        // packet below.
        auto empty = dec->drain();
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
        auto frames = dec->send_packet(media_test::kRed16Av1, {1, 500'000'000});
        ASSERT_TRUE(frames) << frames.error().message();
        // A decoder with several threads may hold the picture back until it is drained, so frames
        // from both calls are put together before counting.
        auto rest = dec->drain();
        ASSERT_TRUE(rest);
        for (auto& f : *rest) frames->push_back(std::move(f));
        ASSERT_EQ(frames->size(), 1u);
        const Frame& f = frames->front();
        EXPECT_EQ(f.pts, (Duration{1, 500'000'000}));
        EXPECT_TRUE(f.pixels.is_nv12());
        auto rgba = f.to_rgba();
        EXPECT_EQ((*rgba)[0], 255);
        EXPECT_EQ((*rgba)[1], 24);
        EXPECT_EQ((*rgba)[2], 0);
    }
}

TEST(Av1Decoder, GarbageIsAnErrorNotACrash) {
    auto dec = av1::Av1Decoder::new_single_threaded();
    ASSERT_TRUE(dec);
    std::vector<std::uint8_t> junk(64, 0xff);
    auto r = dec->send_packet(junk, {});
    // Both outcomes are accepted: the decoder may reject the bytes at once, or take them and
    // produce no picture. Producing a frame from them is the outcome that fails.
    if (r) {
        auto d = dec->drain();
        EXPECT_TRUE(!d || d->empty());
    } else {
        EXPECT_EQ(r.error().kind(), MediaError::Kind::Av1Decode);
    }
}

TEST(Av1Decoder, BoxedInterface) {
    auto boxed = av1::boxed_decoder();
    ASSERT_TRUE(boxed);
    EXPECT_EQ(boxed->name, "dav1d");
    EXPECT_TRUE(boxed->decoder->is_open());
    std::size_t frames = 0;
    // The comma expression counts the frame and then returns true, which asks for more.
    const media::video::FrameSink count = [&](Frame) { return ++frames, true; };
    ASSERT_TRUE(boxed->decoder->send_packet(media_test::kRed16Av1, {}, count));
    ASSERT_TRUE(boxed->decoder->drain(count));
    EXPECT_EQ(frames, 1u);
    boxed->decoder->flush();
    boxed->decoder->release();
}

TEST(Av1Decoder, APacketOfManyPicturesHandsOverOnlyThoseAskedFor) {
    std::vector<std::uint8_t> many;
    // The same packet 50 times in a row forms one large packet; every copy decodes to a picture of
    // its own.
    for (int i = 0; i < 50; ++i) many.insert(many.end(), media_test::kRed16Av1.begin(), media_test::kRed16Av1.end());
    for (std::size_t max : {std::size_t(1), std::size_t(3), std::size_t(50), std::numeric_limits<std::size_t>::max()}) {
        auto dec = av1::Av1Decoder::new_single_threaded();
        ASSERT_TRUE(dec) << dec.error().message();
        auto frames = dec->send_packet(many, {}, max);
        ASSERT_TRUE(frames) << frames.error().message();
        // The 50 pictures must come from the send itself, before any drain. The largest size_t
        // serves as no limit, so the result is the smaller of the limit and 50.
        EXPECT_EQ(frames->size(), std::min<std::size_t>(max, 50)) << max;
        auto rest = dec->drain(max);
        ASSERT_TRUE(rest);
        // After a limited send, the test does not fix how many pictures are still waiting, only
        // that drain keeps to its limit as well.
        EXPECT_LE(rest->size(), max);
    }
}

TEST(Av1VideoDecoder, APacketOfManyPicturesIsHandedOverAFrameAtATime) {
    // 50 pictures in one packet: the receiver sees each as it is ready and may stop the rest.
    std::vector<std::uint8_t> many;
    for (int i = 0; i < 50; ++i) many.insert(many.end(), media_test::kRed16Av1.begin(), media_test::kRed16Av1.end());
    // Zero stands for a receiver that never stops.
    for (std::size_t stop_after : {std::size_t(1), std::size_t(3), std::size_t(0)}) {
        auto boxed = av1::boxed_decoder();
        ASSERT_TRUE(boxed) << boxed.error().message();
        std::size_t seen = 0;
        const media::video::FrameSink sink = [&](Frame f) {
            EXPECT_EQ(f.width, 16u);
            ++seen;
            // False tells the decoder to stop. With stop_after at 3 the answers are true, true,
            // false, so exactly three frames arrive.
            return stop_after == 0 || seen < stop_after;
        };
        auto sent = boxed->decoder->send_packet(many, {}, sink);
        // Stopping early counts as success, not as a decoding error.
        ASSERT_TRUE(sent) << sent.error().message();
        if (stop_after != 0) {
            EXPECT_EQ(seen, stop_after);
            continue;
        }
        // Reached only when the receiver wants everything; pictures still held by the decoder are
        // added to the same count to make 50.
        auto rest = boxed->decoder->drain(sink);
        ASSERT_TRUE(rest) << rest.error().message();
        EXPECT_EQ(seen, 50u);
    }
}
