// The AV1 container reader on crafted files: Matroska lacing, unknown sizes and block groups; MP4
// compact sizes, 64-bit chunk offsets and composition offsets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "media/transcode/matroska.hpp"
#include "media/video/source.hpp"
#include "media/video/stream.hpp"
#include "av1_fixture.hpp"
#include "test_support.hpp"

using media::Duration;
using media::video::VideoSource;
using B = std::vector<std::uint8_t>;
namespace mt = media::transcode;

namespace {

B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
B el(std::uint32_t id, const B& content) { return mt::ebml_element(id, content); }
B uel(std::uint32_t id, std::uint64_t v) { return el(id, mt::ebml_uint(v)); }
B sel(std::uint32_t id, std::string_view s) { return el(id, B(s.begin(), s.end())); }
B fill(std::size_t n, std::uint8_t v) { return B(n, v); }
const B kUnknown8{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Want {
    std::uint64_t ms;
    std::size_t size;
    std::uint8_t fill;
    bool key;
};

// Every prefix of a file opens or fails with an error, and reading it ends or fails; never a crash.
void every_prefix_is_handled(const B& file, const media_test::TempDir& dir) {
    for (std::size_t n = 0; n <= file.size(); ++n) {
        media_test::write_file(dir / "prefix", B(file.begin(), file.begin() + std::ptrdiff_t(n)));
        auto src = VideoSource::open(dir / "prefix");
        if (!src) continue;
        for (int guard = 0; guard < 100; ++guard) {
            auto s = src->next_sample();
            if (!s || !*s) break;
        }
    }
}

TEST(MatroskaReading, LacingUnknownSizesAndBlockGroups) {
    const B config{0x81, 0x00, 0x0C, 0x00};
    const B tracks = el(0x1654AE6B, cat({el(0xAE, cat({uel(0xD7, 1), uel(0x83, 2), sel(0x86, "A_OPUS")})),
                                         el(0xAE, cat({uel(0xD7, 2), uel(0x83, 1), sel(0x86, "V_AV1"),
                                                       el(0x63A2, config),
                                                       el(0xE0, cat({uel(0xB0, 16), uel(0xBA, 8)}))}))}));
    const B info = el(0x1549A966, uel(0x2AD7B1, 1000000));
    // Cluster of unknown size at 1 s: Xiph-laced frames of 300, 2 and 5 bytes; a block of the other track.
    const B xiph = cat({B{0x82, 0x00, 0x00, 0x80 | 0x02, 2, 255, 45, 2}, fill(300, 1), fill(2, 2), fill(5, 3)});
    const B cluster1 = cat({B{0x1F, 0x43, 0xB6, 0x75}, kUnknown8, uel(0xE7, 1000), el(0xA3, xiph),
                            el(0xA3, cat({B{0x81, 0x00, 0x00, 0x80}, fill(9, 9)}))});
    // Cluster of known size at 2 s: EBML lacing (10, 12, 3), fixed lacing (2 × 4), then block groups.
    const B ebml_laced = cat({B{0x82, 0x00, 0x0A, 0x06, 2, 0x8A, 0xC1}, fill(10, 4), fill(12, 5), fill(3, 6)});
    const B fixed_laced = cat({B{0x82, 0x00, 0x14, 0x04, 1}, fill(4, 7), fill(4, 8)});
    const B inter = el(0xA0, cat({el(0xA1, cat({B{0x82, 0x00, 0x28, 0x00}, fill(6, 10)})), uel(0xFB, 40)}));
    const B intra = el(0xA0, el(0xA1, cat({B{0x82, 0x00, 0x3C, 0x00}, fill(6, 11)})));
    const B cluster2 = el(0x1F43B675, cat({uel(0xE7, 2000), el(0xA3, ebml_laced), el(0xA3, fixed_laced), inter, intra}));
    const B cues = el(0x1C53BB6B, fill(5, 0));
    const B file = cat({mt::ebml_header(), B{0x18, 0x53, 0x80, 0x67}, kUnknown8, info, tracks, cluster1, cluster2, cues});

    media_test::TempDir dir;
    media_test::write_file(dir / "crafted.mkv", file);
    auto src = VideoSource::open(dir / "crafted.mkv");
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_EQ(src->width(), 16u);
    EXPECT_EQ(src->height(), 8u);
    EXPECT_EQ(src->codec_private(), config);
    const Want want[] = {{1000, 300, 1, true},  {1000, 2, 2, true},  {1000, 5, 3, true},  {2010, 10, 4, false},
                         {2010, 12, 5, false},  {2010, 3, 6, false}, {2020, 4, 7, false}, {2020, 4, 8, false},
                         {2040, 6, 10, false},  {2060, 6, 11, true}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& w : want) {
            auto s = src->next_sample();
            ASSERT_TRUE(s) << s.error().message();
            ASSERT_TRUE(*s);
            EXPECT_EQ((*s)->pts, Duration::from_millis(w.ms));
            EXPECT_EQ((*s)->data, fill(w.size, w.fill)) << w.ms;
            EXPECT_EQ((*s)->keyframe, w.key) << w.ms;
        }
        auto end = src->next_sample();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
        ASSERT_TRUE(src->seek(Duration{2, 0}));
    }

    // Cut inside the second cluster: the whole blocks before the cut still come, then the end.
    media_test::write_file(dir / "cut.mkv", B(file.begin(), file.end() - std::ptrdiff_t(cues.size() + intra.size() + 3)));
    auto cut = VideoSource::open(dir / "cut.mkv");
    ASSERT_TRUE(cut);
    int count = 0;
    for (;;) {
        auto s = cut->next_sample();
        ASSERT_TRUE(s);
        if (!*s) break;
        ++count;
    }
    EXPECT_EQ(count, 8);
    every_prefix_is_handled(file, dir);
}

// A SimpleBlock of track 1 whose EBML lace sizes add up to 2^64 + 5: summed in 64 bits they wrap
// to 5, which the 64 bytes after them would hold.
B wrapping_laced_block() {
    const std::uint64_t bias = (std::uint64_t(1) << 55) - 1;
    auto vint8 = [](std::uint64_t v) {
        B out{0x01};
        for (int i = 6; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
        return out;
    };
    // 2^56 - 2, rising four times by the largest step, 81 more of the same, then one 517 larger.
    B lacing = vint8((std::uint64_t(1) << 56) - 2);
    for (int i = 0; i < 4; ++i) lacing = cat({lacing, vint8(bias + bias)});
    for (int i = 0; i < 81; ++i) lacing = cat({lacing, vint8(bias)});
    lacing = cat({lacing, vint8(bias + 517)});
    return cat({B{0x81, 0x00, 0x00, 0x80 | 0x06, 87}, lacing, fill(64, 0)});
}

B one_block_mkv(const B& block) {
    const B tracks = el(0x1654AE6B, el(0xAE, cat({uel(0xD7, 1), uel(0x83, 1), sel(0x86, "V_AV1"),
                                                  el(0xE0, cat({uel(0xB0, 16), uel(0xBA, 16)}))})));
    const B cluster = el(0x1F43B675, cat({uel(0xE7, 0), el(0xA3, block)}));
    return cat({mt::ebml_header(), el(0x18538067, cat({el(0x1549A966, uel(0x2AD7B1, 1000000)), tracks, cluster}))});
}

TEST(MatroskaReading, LaceSizesAreBoundedByTheBlockBeforeTheyAreSummed) {
    media_test::TempDir dir;
    // The wrapping sum, a lace larger than the block, and laces that together overrun it by one.
    const B block_end{0x81, 0x00, 0x00};
    const B cases[] = {
        wrapping_laced_block(),
        cat({block_end, B{0x80 | 0x06, 1, 0x40, 0x41}, fill(64, 0)}),          // EBML: 65 of 64
        cat({block_end, B{0x80 | 0x02, 2, 255, 255, 255, 10}, fill(40, 0)}),  // Xiph: 775 of 40
        cat({block_end, B{0x80 | 0x02, 2, 20, 21}, fill(40, 0)}),             // Xiph: 41 of 40
    };
    for (const B& block : cases) {
        media_test::write_file(dir / "laced.mkv", one_block_mkv(block));
        auto src = VideoSource::open(dir / "laced.mkv");
        ASSERT_TRUE(src) << src.error().message();
        auto s = src->next_sample();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "container demux failed: malformed lacing");
    }
    // Laces that use the block exactly are read.
    media_test::write_file(dir / "exact.mkv", one_block_mkv(cat({block_end, B{0x80 | 0x02, 1, 39}, fill(40, 0)})));
    auto src = VideoSource::open(dir / "exact.mkv");
    ASSERT_TRUE(src);
    for (std::size_t want : {39u, 1u}) {
        auto s = src->next_sample();
        ASSERT_TRUE(s && *s);
        EXPECT_EQ((*s)->data.size(), want);
    }
}

TEST(VideoStreamWorker, AReaderFailureIsTheHandlesErrorAndEndsTheFrames) {
    media_test::TempDir dir;
    media_test::write_file(dir / "laced.mkv", one_block_mkv(wrapping_laced_block()));
    auto stream = media::video::open_stream(dir / "laced.mkv");
    ASSERT_TRUE(stream) << stream.error().message();
    for (;;) {
        auto got = stream->try_frame();
        EXPECT_FALSE(got.frame);
        if (got.ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto e = stream->take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "container demux failed: malformed lacing");
}

TEST(VideoStreamWorker, ABlockOfManyPicturesReachesTheOwnerFrameByFrame) {
    B pictures;
    for (int i = 0; i < 50; ++i) pictures.insert(pictures.end(), media_test::kRed16Av1.begin(), media_test::kRed16Av1.end());
    media_test::TempDir dir;
    media_test::write_file(dir / "many.mkv", one_block_mkv(cat({B{0x81, 0x00, 0x00, 0x80}, pictures})));
    // Every picture comes out (the worker then waits at the end); a stream dropped after its first
    // frame ends without the rest.
    for (int want : {50, 1}) {
        auto stream = media::video::open_stream(dir / "many.mkv");
        ASSERT_TRUE(stream) << stream.error().message();
        int frames = 0;
        for (int guard = 0; frames < want && guard < 100000; ++guard) {
            auto got = stream->try_frame();
            ASSERT_FALSE(got.ended);
            if (got.frame) {
                EXPECT_EQ(got.frame->width, 16u);
                ++frames;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_FALSE(stream->take_error());
        EXPECT_EQ(frames, want);
    }
}

B be(std::uint64_t v, int n) {
    B out(static_cast<std::size_t>(n));
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[std::size_t(i)] = std::uint8_t(v & 255);
    return out;
}
B str(const char* s) { return B(s, s + std::strlen(s)); }
B box(const char* type, const B& payload) { return cat({be(8 + payload.size(), 4), str(type), payload}); }
B full(const char* type, std::uint8_t version, const B& payload) {
    return box(type, cat({B{version, 0, 0, 0}, payload}));
}

B crafted_mp4(std::uint64_t mdat_at) {
    const B av1c = box("av1C", {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B});
    const B visual = cat({B(6, 0), be(1, 2), B(16, 0), be(16, 2), be(8, 2), B(50, 0), av1c});
    const B stsd = full("stsd", 0, cat({be(1, 4), box("av01", visual)}));
    const B stts = full("stts", 0, cat({be(1, 4), be(3, 4), be(100, 4)}));
    const B ctts = full("ctts", 1, cat({be(3, 4), be(1, 4), be(200, 4), be(1, 4), be(std::uint32_t(-100), 4),
                                        be(1, 4), be(100, 4)}));
    const B stsc = full("stsc", 0, cat({be(2, 4), be(1, 4), be(2, 4), be(1, 4), be(2, 4), be(1, 4), be(1, 4)}));
    // Sizes 3, 5 and 7 in 4-bit fields.
    const B stz2 = full("stz2", 0, cat({B{0, 0, 0, 4}, be(3, 4), B{0x35, 0x70}}));
    const B co64 = full("co64", 0, cat({be(2, 4), be(mdat_at, 8), be(mdat_at + 8 + 100, 8)}));
    const B stss = full("stss", 0, cat({be(1, 4), be(1, 4)}));
    const B stbl = box("stbl", cat({stsd, stts, ctts, stsc, stz2, co64, stss}));
    const B mdhd = full("mdhd", 0, cat({be(0, 4), be(0, 4), be(1000, 4), be(300, 4), be(0, 4)}));
    const B trak = box("trak", box("mdia", cat({mdhd, box("minf", stbl)})));
    return cat({box("ftyp", cat({str("isom"), be(0, 4), str("isom")})), box("moov", trak)});
}

TEST(Mp4Reading, CompactSizesWideOffsetsAndCompositionTimes) {
    const B head = crafted_mp4(0);
    const B moov_ftyp = crafted_mp4(head.size() + 8);
    // Media data: samples of 3 and 5 bytes in the first chunk, then 7 bytes 100 bytes later.
    B mdat_payload(8 + 100 + 7, 0);
    std::memset(mdat_payload.data(), 1, 3);
    std::memset(mdat_payload.data() + 3, 2, 5);
    std::memset(mdat_payload.data() + 108, 3, 7);
    const B file = cat({moov_ftyp, box("mdat", mdat_payload)});
    media_test::TempDir dir;
    media_test::write_file(dir / "crafted.mp4", file);
    auto src = VideoSource::open(dir / "crafted.mp4");
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_EQ(src->width(), 16u);
    EXPECT_EQ(src->height(), 8u);
    EXPECT_EQ(src->codec_private(), (B{0x0A, 0x0B}));
    EXPECT_EQ(src->duration(), (Duration{0, 400'000'000}));
    const Want want[] = {{200, 3, 1, true}, {0, 5, 2, false}, {300, 7, 3, false}};
    for (const auto& w : want) {
        auto s = src->next_sample();
        ASSERT_TRUE(s && *s);
        EXPECT_EQ((*s)->pts, Duration::from_millis(w.ms));
        EXPECT_EQ((*s)->data, fill(w.size, w.fill));
        EXPECT_EQ((*s)->keyframe, w.key);
    }
    auto end = src->next_sample();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    // The last sample at or before 0.25 s in table order is the second; its key frame is the first.
    ASSERT_TRUE(src->seek(Duration{0, 250'000'000}));
    auto s = src->next_sample();
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->data, fill(3, 1));

    // The last sample reaches past the end of a cut file and is left out.
    media_test::write_file(dir / "cut.mp4", B(file.begin(), file.end() - 1));
    auto cut = VideoSource::open(dir / "cut.mp4");
    ASSERT_TRUE(cut) << cut.error().message();
    int n = 0;
    while (true) {
        auto x = cut->next_sample();
        ASSERT_TRUE(x);
        if (!*x) break;
        ++n;
    }
    EXPECT_EQ(n, 2);
    every_prefix_is_handled(file, dir);
}

}  // namespace
