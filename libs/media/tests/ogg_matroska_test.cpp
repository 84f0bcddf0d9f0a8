// Ogg pages and the Matroska writer, checked byte for byte and by walking the written file back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "media/transcode/matroska.hpp"
#include "media/transcode/ogg.hpp"
#include "test_support.hpp"
#include "transcode/matroska/ebml.hpp"

using namespace media::transcode;
using media::Duration;
using media::MediaError;
using B = std::vector<std::uint8_t>;

namespace {

B bytes(std::string_view s) { return B(s.begin(), s.end()); }

TEST(OggPage, LacingAndLayout) {
    // A packet of n bytes takes n / 255 lacing bytes of 255 and then one of n % 255. So 300 gives
    // 255, 45, and 510 gives 255, 255, 0. The closing byte is written even when it is 0, because a
    // value below 255 is what ends a packet.
    struct Case {
        std::vector<std::size_t> sizes;
        B lacing;
    } cases[] = {
        {{}, {}}, {{0}, {0}}, {{255}, {255, 0}}, {{300}, {255, 45}}, {{3, 510}, {3, 255, 255, 0}},
    };
    for (const auto& c : cases) {
        std::vector<B> data;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) data.emplace_back(c.sizes[i], std::uint8_t(i + 1));
        // The spans point into data, so data must stay alive and unchanged while packets is in
        // use.
        std::vector<std::span<const std::uint8_t>> packets(data.begin(), data.end());
        const B page = write_ogg_page(0x11223344, 7, kOggFirstPage, 0x0102030405060708ull, packets);
        std::size_t body = 0;
        for (auto s : c.sizes) body += s;
        // 27 fixed header bytes come first, then the lacing table, then the packets back to back.
        // Sizes 3 and 510 give 27 + 4 + 513 = 544.
        ASSERT_EQ(page.size(), 27 + c.lacing.size() + body);
        EXPECT_EQ(B(page.begin(), page.begin() + 4), bytes("OggS"));
        EXPECT_EQ(page[4], 0);
        EXPECT_EQ(page[5], kOggFirstPage);
        // The numbers in the header are little-endian, so the position, serial and sequence bytes
        // appear in reverse of how the literals are written.
        EXPECT_EQ(B(page.begin() + 6, page.begin() + 14), (B{8, 7, 6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(B(page.begin() + 14, page.begin() + 18), (B{0x44, 0x33, 0x22, 0x11}));
        EXPECT_EQ(B(page.begin() + 18, page.begin() + 22), (B{7, 0, 0, 0}));
        EXPECT_EQ(page[26], c.lacing.size());
        EXPECT_EQ(B(page.begin() + 27, page.begin() + 27 + std::ptrdiff_t(c.lacing.size())), c.lacing);
        // The checksum covers the page with its own four bytes set to zero, so they are cleared in
        // a copy before computing it again.
        B zeroed = page;
        std::memset(zeroed.data() + 22, 0, 4);
        const std::uint32_t crc = ogg_crc(zeroed);
        EXPECT_EQ(page[22] | (page[23] << 8) | (page[24] << 16) | (std::uint32_t(page[25]) << 24), crc);
    }
}

TEST(OggPage, KnownCrcAndTags) {
    // The CRC of "OggS"-free text under this polynomial (unreflected, init 0, no xor): a fixed value.
    EXPECT_EQ(ogg_crc(bytes("123456789")), 0x89A1897Fu);
    B expected = bytes("OpusTags");
    // The vendor string has a 32-bit little-endian length, 5 here, and the last four zeros are the
    // count of comments.
    expected.insert(expected.end(), {5, 0, 0, 0, 'm', 'e', 'd', 'i', 'a', 0, 0, 0, 0});
    EXPECT_EQ(opus_tags_packet(), expected);
}

TEST(Ebml, NumbersAndSizes) {
    // Numbers are big-endian in as few bytes as they need, but zero still takes one byte and not
    // an empty content.
    EXPECT_EQ(ebml_uint(0), B{0});
    EXPECT_EQ(ebml_uint(255), B{255});
    EXPECT_EQ(ebml_uint(256), (B{1, 0}));
    EXPECT_EQ(ebml_uint(1000000), (B{0x0F, 0x42, 0x40}));
    // The leading 1 bit of a size tells its length, leaving 7 value bits in one byte and 14 in
    // two. 126 becomes 0x80 + 0x7E = 0xFE. A size whose value bits would be all ones moves to the
    // next length, so 127 takes two bytes and 16383 takes three.
    struct Case {
        std::uint64_t size;
        B head;
    } cases[] = {
        {0, {0xA3, 0x80}},
        {126, {0xA3, 0xFE}},
        {127, {0xA3, 0x40, 0x7F}},  // 0xFF would mean "unknown"
        {16382, {0xA3, 0x7F, 0xFE}},
        {16383, {0xA3, 0x20, 0x3F, 0xFF}},
    };
    for (const auto& c : cases) {
        B out;
        ebml_id_size(out, 0xA3, c.size);
        EXPECT_EQ(out, c.head) << c.size;
        // Reading the head back checks that reader and writer agree, above all at the sizes just
        // beside the reserved all-ones pattern.
        auto h = ebml::read_head(out);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->size, c.size);
        EXPECT_FALSE(h->unknown);
    }
    B four;
    // The ID already contains its own length marker, so its four bytes go out as they are, and
    // only the size 5 gains the 0x80 bit.
    ebml_id_size(four, 0x1F43B675, 5);
    EXPECT_EQ(four, (B{0x1F, 0x43, 0xB6, 0x75, 0x85}));
    // This form takes eight bytes however small the value is, so a size can be replaced in place
    // without moving what follows.
    const auto s8 = ebml_size8(0x0102);
    EXPECT_EQ(B(s8.begin(), s8.end()), (B{0x01, 0, 0, 0, 0, 0, 0x01, 0x02}));
    // The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
    // dropped: 1500 ns prints as 1.5µs. Error messages use this form.
    EXPECT_EQ(compact_duration({1, 500'000'000}), "1.5s");
    EXPECT_EQ(compact_duration({1, 0}), "1s");
    EXPECT_EQ(compact_duration({0, 40'000'000}), "40ms");
    EXPECT_EQ(compact_duration({0, 1'500}), "1.5µs");
    EXPECT_EQ(compact_duration({0, 7}), "7ns");
    EXPECT_EQ(compact_duration({0, 0}), "0ns");
}

// A parsed element: its ID, content and children (for master elements).
struct El {
    std::uint32_t id;
    B content;
    std::vector<El> kids;
    // Looks at direct children only and returns the first match or null. The pointer goes into
    // kids, so it is valid only as long as this element is.
    const El* find(std::uint32_t want) const {
        for (const auto& k : kids)
            if (k.id == want) return &k;
        return nullptr;
    }
};
// Only the IDs listed here are parsed into children. A container element missing from the list
// keeps its raw content but has empty kids, so find on it gives null.
bool is_master(std::uint32_t id) {
    switch (id) {
        case 0x1A45DFA3: case 0x18538067: case 0x1549A966: case 0x1654AE6B: case 0xAE: case 0xE0: case 0xE1:
        case 0x1F43B675: return true;
        default: return false;
    }
}
// Walks sibling elements and calls itself for containers. It uses EXPECT because the ASSERT macros
// need a function returning void, so the early break has to be written out.
std::vector<El> parse(std::span<const std::uint8_t> b) {
    std::vector<El> out;
    while (!b.empty()) {
        auto h = ebml::read_head(b);
        EXPECT_TRUE(h);
        if (!h) break;
        EXPECT_FALSE(h->unknown);
        EXPECT_LE(h->length + h->size, b.size()) << std::hex << h->id;
        // The size is clamped to the bytes left. A wrong size then fails the check above without
        // making subspan reach past the end, and the advance below uses the clamped length too.
        const auto content = b.subspan(h->length, std::min<std::size_t>(h->size, b.size() - h->length));
        El e{h->id, B(content.begin(), content.end()), {}};
        if (is_master(h->id)) e.kids = parse(content);
        out.push_back(std::move(e));
        b = b.subspan(h->length + content.size());
    }
    return out;
}

// Each payload byte is the low byte of the time, so a block found in the file can be matched to
// its packet: 280 ms fills it with 24.
media::transcode::EncodedPacket pkt(std::uint64_t ms, bool key, std::size_t n = 3) {
    return {B(n, std::uint8_t(ms & 0xFF)), Duration::from_millis(ms), key};
}

TEST(MatroskaWriter, EmptyFileLayout) {
    media_test::TempDir dir;
    const auto path = dir / "empty.mkv";
    const B config{0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B};
    auto w = write_matroska_header(path, 64, 36, std::span<const std::uint8_t>(config), std::nullopt);
    ASSERT_TRUE(w) << w.error().message();
    {
        // Before finish the Segment has the unknown size.
        const B partial = media_test::read_file(path);
        const B head = ebml_header();
        ASSERT_GT(partial.size(), head.size() + 12);
        // The 12 bytes are the four-byte Segment ID and an eight-byte size, where 0x01 is the
        // length marker and the all-ones value means unknown.
        EXPECT_EQ(B(partial.begin() + std::ptrdiff_t(head.size()), partial.begin() + std::ptrdiff_t(head.size()) + 12),
                  (B{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
    // finish is called on an rvalue: it ends the writer, which must not be used afterwards. It
    // also replaces the unknown size with the real one, as checked below.
    ASSERT_TRUE(std::move(*w).finish());
    const B file = media_test::read_file(path);
    const B head = ebml_header();
    // The fifth byte, 0xA3, is a size: 0x80 plus 35, the number of bytes that follow it in this
    // header.
    EXPECT_EQ(B(file.begin(), file.begin() + std::ptrdiff_t(head.size())),
              (B{0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01, 0x42, 0xF2, 0x81, 0x04,
                 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a', 0x42, 0x87, 0x81,
                 0x04, 0x42, 0x85, 0x81, 0x02}));
    const auto top = parse(file);
    ASSERT_EQ(top.size(), 2u);
    const El& seg = top[1];
    EXPECT_EQ(seg.id, 0x18538067u);
    // The 8-byte size counts exactly the rest of the file.
    EXPECT_EQ(file[head.size() + 4], 0x01);
    EXPECT_EQ(head.size() + 12 + seg.content.size(), file.size());
    ASSERT_EQ(seg.kids.size(), 2u);
    const El& info = seg.kids[0];
    EXPECT_EQ(ebml::read_uint(info.find(0x2AD7B1)->content), 1000000u);
    EXPECT_EQ(ebml::read_string(info.find(0x4D80)->content), "zorvel media");
    EXPECT_EQ(ebml::read_string(info.find(0x5741)->content), "kinetra");
    // With no packet written the duration is 0.0, an eight-byte float of zero bytes. The
    // parentheses matter, since B{8, 0} would be two bytes.
    EXPECT_EQ(info.find(0x4489)->content, B(8, 0));
    const El& entry = seg.kids[1].kids.at(0);
    EXPECT_EQ(entry.find(0x63A2)->content, config);
    EXPECT_EQ(ebml::read_string(entry.find(0x86)->content), "V_AV1");
    EXPECT_EQ(ebml::read_uint(entry.find(0xE0)->find(0xB0)->content), 64u);
    EXPECT_EQ(ebml::read_uint(entry.find(0xE0)->find(0xBA)->content), 36u);
    EXPECT_EQ(seg.kids[1].kids.size(), 1u);

    // An empty configuration leaves CodecPrivate out.
    auto w2 = write_matroska_header(path, 64, 36, B{}, std::nullopt);
    ASSERT_TRUE(w2 && std::move(*w2).finish());
    // The parsed tree is a temporary that dies at the end of this statement, so the pointer is
    // only compared with null and not kept. The second writer used the same path, so this reads
    // the new file.
    EXPECT_EQ(parse(media_test::read_file(path))[1].kids[1].kids[0].find(0x63A2), nullptr);
}

TEST(MatroskaWriter, ClustersTimesAndDuration) {
    media_test::TempDir dir;
    const auto path = dir / "clusters.mkv";
    AudioTrackConfig audio{bytes("OpusHead-ish"), 48000, 2};
    auto w = write_matroska_header(path, 640, 360, std::nullopt, audio);
    ASSERT_TRUE(w);
    // Times 0 to 12000 in steps of 40 make 301 packets, with key frames only at 0 and 10000. The
    // cluster expected at 5000 therefore has to come from elapsed time and not from a key frame.
    for (std::uint64_t ms = 0; ms <= 12000; ms += 40) ASSERT_TRUE(w->write_video(pkt(ms, ms % 10000 == 0)));
    ASSERT_TRUE(w->write_audio(pkt(12010, true)));
    ASSERT_TRUE(std::move(*w).finish());
    // Taken by value, because the vector that parse returns is gone after this line and a
    // reference into it would dangle.
    const auto seg = parse(media_test::read_file(path))[1];
    const El& a = seg.kids[1].kids.at(1);
    EXPECT_EQ(ebml::read_string(a.find(0x86)->content), "A_OPUS");
    EXPECT_EQ(ebml::read_float(a.find(0xE1)->find(0xB5)->content), 48000.0);
    EXPECT_EQ(ebml::read_uint(a.find(0xE1)->find(0x9F)->content), 2u);
    std::vector<std::uint64_t> starts;
    std::uint64_t blocks = 0;
    for (const auto& c : seg.kids) {
        if (c.id != 0x1F43B675) continue;
        // A cluster's first child is its timestamp, so the blocks start at index 1.
        const std::uint64_t tc = ebml::read_uint(c.kids.at(0).content);
        starts.push_back(tc);
        for (std::size_t i = 1; i < c.kids.size(); ++i) {
            const B& b = c.kids[i].content;
            // A block begins with a track byte, a signed 16-bit big-endian time relative to the
            // cluster, and a flags byte; the payload starts at index 4. The track byte has the
            // marker bit set, so 0x81 is track 1 and 0x82 track 2.
            const std::uint64_t at = tc + std::uint64_t(std::int16_t((b[1] << 8) | b[2]));
            if (b[0] == 0x81) {
                EXPECT_EQ(at, blocks * 40);
                EXPECT_EQ(b[3], at % 10000 == 0 ? 0x80 : 0x00) << at;
                EXPECT_EQ(b[4], std::uint8_t(at & 0xFF));
                ++blocks;
            } else {
                EXPECT_EQ(b[0], 0x82);
                EXPECT_EQ(at, 12010u);
                EXPECT_EQ(b[3], 0);  // audio blocks carry no key flag
            }
            EXPECT_LE(at - tc, 4999u);
        }
    }
    EXPECT_EQ(blocks, 301u);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 5000, 10000}));
    // The duration is counted in units of 1,000,000 ns, so in milliseconds, and reaches the latest
    // packet of either track: the audio at 12010, not the last video at 12000.
    EXPECT_EQ(ebml::read_float(seg.kids[0].find(0x4489)->content), 12010.0);
}

TEST(MatroskaWriter, Errors) {
    media_test::TempDir dir;
    auto w = write_matroska_header(dir / "e.mkv", 64, 36, std::nullopt, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_video(pkt(1500, true)));
    auto back = w->write_video(pkt(1000, false));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "container demux failed: non-monotonic video pts: 1s after 1.5s");
    // An equal time is allowed, only going back is refused. The refused packet also left the
    // writer usable.
    EXPECT_TRUE(w->write_video(pkt(1500, false)));
    auto audio = w->write_audio(pkt(1500, false));
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().message(), "container demux failed: no audio track configured");
    // One byte over the limit, with a time later than 1.5 s, so that size is the only ground for
    // refusing it.
    EncodedPacket big{B(kMaxBlockBytes + 1), Duration{2, 0}, false};
    auto too_big = w->write_video(big);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "decoded size 67108865 bytes exceeds the 67108864 byte limit");
    // Three refused packets do not spoil the file: it can still be finished.
    EXPECT_TRUE(std::move(*w).finish());

    // The directory "no" was not created, so opening the file fails and the header call itself
    // returns the error.
    auto bad = write_matroska_header(dir / "no" / "such.mkv", 64, 36, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), MediaError::Kind::Io);
    EXPECT_EQ(bad.error().message(), "io error on " + (dir / "no" / "such.mkv").string() + ": No such file or directory");
}

}  // namespace
