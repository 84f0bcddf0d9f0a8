// HEIC pictures made here by heif-enc (and by libheif's encoder, for a container rotation), read
// through the still decoder: libheif, with the AV1 attempt before it kept off the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "media/image.hpp"
#include "media/video/avif.hpp"
#include "test_support.hpp"

using namespace media;
using media_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Whatever the process writes to standard error between construction and text().
class StderrCapture {
public:
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        auto b = media_test::read_file(file_);
        return std::string(b.begin(), b.end());
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// A w x h gradient written as PNG and turned into HEIC by heif-enc at a high quality.
std::vector<std::uint8_t> heic_by_heif_enc(const TempDir& t, std::uint32_t w, std::uint32_t h) {
    media_test::write_file(t / "src.rgba", media_test::gradient_rgba(w, h));
    EXPECT_TRUE(media_test::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", w, h), "-i",
                                        (t / "src.rgba").string(), "-frames:v", "1", (t / "src.png").string()}));
    const std::string cmd = fmt::format("heif-enc -q 95 '{}' -o '{}' >/dev/null 2>&1", (t / "src.png").string(),
                                        (t / "src.heic").string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return media_test::read_file(t / "src.heic");
}

// A w x h gradient encoded by libheif's HEVC encoder with the given container orientation.
std::vector<std::uint8_t> heic_with_orientation(const TempDir& t, std::uint32_t w, std::uint32_t h,
                                                heif_orientation orientation,
                                                heif_compression_format codec = heif_compression_HEVC) {
    const auto rgba = media_test::gradient_rgba(w, h);
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    if (heif_context_get_encoder_for_format(ctx, codec, &enc).code != heif_error_Ok) {
        heif_context_free(ctx);
        return {};
    }
    heif_encoder_set_lossy_quality(enc, 95);
    heif_image* img = nullptr;
    heif_image_create(int(w), int(h), heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &img);
    heif_image_add_plane(img, heif_channel_interleaved, int(w), int(h), 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(plane + std::size_t(y) * stride, &rgba[y * w * 4], w * 4);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = orientation;
    EXPECT_EQ(heif_context_encode_image(ctx, img, enc, options, nullptr).code, heif_error_Ok);
    const fs::path out = t / (codec == heif_compression_AV1 ? "oriented.avif" : "oriented.heic");
    EXPECT_EQ(heif_context_write_to_file(ctx, out.c_str()).code, heif_error_Ok);
    heif_encoding_options_free(options);
    heif_image_release(img);
    heif_encoder_release(enc);
    heif_context_free(ctx);
    return media_test::read_file(out);
}

}  // namespace

TEST(Heic, DecodesQuietlyThroughLibheif) {
    TempDir t;
    const auto heic = heic_by_heif_enc(t, 96, 64);
    ASSERT_FALSE(heic.empty());
    // heif-enc writes the brands "heic" and "mif1": the AVIF sniff takes it, so the AV1 reader tries
    // it first.
    EXPECT_EQ(image::sniff_format(heic), image::ImageFormat::Avif);
    EXPECT_TRUE(image::is_heif(heic));
    EXPECT_FALSE(image::orientation_in_container(heic));

    StderrCapture err(t / "stderr");
    auto av1_only = video::avif::decode_avif(heic);
    auto still = image::decode_still(heic);
    const std::string noise = err.text();
    EXPECT_FALSE(av1_only);
    ASSERT_TRUE(still) << still.error().message();
    EXPECT_EQ(still->width, 96u);
    EXPECT_EQ(still->height, 64u);
    EXPECT_EQ(image::still_size(heic), std::pair(96u, 64u));
    EXPECT_LT(media_test::mean_abs_diff(still->pixels, media_test::gradient_rgba(96, 64)), 4.0);
    EXPECT_EQ(noise, "");

    // Without "mif1" among its brands the file is sniffed as HEIF and goes to libheif at once.
    auto plain = heic;
    const std::size_t ftyp = std::size_t(plain[0]) << 24 | std::size_t(plain[1]) << 16 | plain[2] << 8 | plain[3];
    for (std::size_t off = 16; off + 4 <= ftyp; off += 4) {
        if (std::memcmp(&plain[off], "mif1", 4) == 0) std::memcpy(&plain[off], "heix", 4);
    }
    EXPECT_EQ(image::sniff_format(plain), image::ImageFormat::Heif);
    auto again = image::decode_still(plain);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->pixels, still->pixels);
    EXPECT_EQ(image::still_size(plain), std::pair(96u, 64u));
}

TEST(Heic, ContainerRotationIsAppliedAndReported) {
    TempDir t;
    struct Case {
        heif_orientation orientation;
        std::uint32_t w, h;
        bool transformed;
        // Where the source's top-left pixel lands: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
        int corner;
    };
    const Case cases[] = {
        {heif_orientation_normal, 64, 48, false, 0},
        {heif_orientation_rotate_90_cw, 48, 64, true, 1},
        {heif_orientation_rotate_180, 64, 48, true, 2},
        {heif_orientation_flip_horizontally, 64, 48, true, 1},
    };
    const auto src = media_test::gradient_rgba(64, 48);
    // The same turns in an AVIF, which our own AV1 reader decodes: it must not leave them undone.
    for (const auto codec : {heif_compression_HEVC, heif_compression_AV1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(codec == heif_compression_AV1 ? "AVIF" : "HEIC");
            const auto heic = heic_with_orientation(t, 64, 48, c.orientation, codec);
            if (codec == heif_compression_AV1 && heic.empty()) GTEST_SKIP() << "libheif has no AV1 encoder";
            ASSERT_FALSE(heic.empty());
            EXPECT_EQ(image::orientation_in_container(heic), c.transformed) << int(c.orientation);
            auto img = image::decode_still(heic);
            ASSERT_TRUE(img) << img.error().message();
            EXPECT_EQ(img->width, c.w) << int(c.orientation);
            EXPECT_EQ(img->height, c.h) << int(c.orientation);
            // The header read gives the size after the container's turn, as the decode does.
            EXPECT_EQ(image::still_size(heic), std::pair(c.w, c.h)) << int(c.orientation);
            const std::size_t x = c.corner == 1 || c.corner == 2 ? img->width - 2 : 1;
            const std::size_t y = c.corner >= 2 ? img->height - 2 : 1;
            const std::uint8_t* got = &img->pixels[(y * img->width + x) * 4];
            const std::uint8_t* want = &src[(1 * 64 + 1) * 4];
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], 12) << int(c.orientation) << " channel " << ch;
        }
    }
}

TEST(Heic, APictureLargerThanItDeclaresIsRefused) {
    TempDir t;
    auto heic = heic_with_orientation(t, 64, 48, heif_orientation_normal);
    ASSERT_FALSE(heic.empty());
    // Every declared size (ispe: version and flags, then width and height) made 8 by 8; the coded
    // picture stays 64 by 48.
    const std::string_view ispe = "ispe";
    int patched = 0;
    for (auto at = heic.begin(); (at = std::search(at, heic.end(), ispe.begin(), ispe.end())) != heic.end(); ++at) {
        const std::size_t w = std::size_t(at - heic.begin()) + 8;
        ASSERT_LE(w + 8, heic.size());
        for (std::size_t i = 0; i < 8; ++i) heic[w + i] = i == 3 || i == 7 ? 8 : 0;
        ++patched;
    }
    ASSERT_GT(patched, 0);
    EXPECT_EQ(image::still_size(heic), std::pair(8u, 8u));
    auto img = image::decode_still(heic);
    ASSERT_FALSE(img) << img->width << "x" << img->height;
    EXPECT_EQ(img.error().message(), "malformed heif: the picture decodes at 64x48, larger than the 8x8 it declares");
}

TEST(Heic, TheSizeThatMemoryIsReservedByIsTheStreamsWhenItIsFarLarger) {
    TempDir t;
    struct Case {
        heif_compression_format codec;
        heif_orientation orientation;
        std::pair<std::uint32_t, std::uint32_t> size;
    };
    const Case cases[] = {
        {heif_compression_HEVC, heif_orientation_normal, {512, 384}},
        // A turned AVIF is libheif's to decode as well.
        {heif_compression_AV1, heif_orientation_rotate_90_cw, {384, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec == heif_compression_AV1 ? "AVIF" : "HEIC");
        auto heic = heic_with_orientation(t, 512, 384, c.orientation, c.codec);
        if (c.codec == heif_compression_AV1 && heic.empty()) GTEST_SKIP() << "libheif has no AV1 encoder";
        ASSERT_FALSE(heic.empty());
        EXPECT_EQ(image::still_size(heic), c.size);
        // Declared 8 by 8 (ispe), as in the test above: a small file may so claim a few bytes of
        // pixels for a picture whose decode takes hundreds of megabytes.
        const std::string_view ispe = "ispe";
        for (auto at = heic.begin(); (at = std::search(at, heic.end(), ispe.begin(), ispe.end())) != heic.end(); ++at) {
            const std::size_t w = std::size_t(at - heic.begin()) + 8;
            for (std::size_t i = 0; i < 8; ++i) heic[w + i] = i == 3 || i == 7 ? 8 : 0;
        }
        const auto size = image::still_size(heic);
        ASSERT_TRUE(size);
        EXPECT_GE(std::uint64_t{size->first} * size->second, 512u * 384u) << size->first << "x" << size->second;
        if (c.codec != heif_compression_HEVC) continue;
        auto img = image::decode_still(heic);
        ASSERT_FALSE(img);
        EXPECT_EQ(img.error().message(), "malformed heif: the picture decodes at 512x384, larger than the 8x8 it declares");
    }
}

// Real files carry pictures besides the primary one, which libheif does not decode for it: the
// size memory is reserved by stays the primary's, alpha and all.
TEST(Heic, TheSizeThatMemoryIsReservedByIsThePrimarysAmongOtherPictures) {
    TempDir t;
    const auto png = [&](const std::string& name, std::uint32_t w, std::uint32_t h) {
        media_test::write_file(t / "src.rgba", media_test::gradient_rgba(w, h));
        EXPECT_TRUE(media_test::run_ffmpeg({"-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", w, h),
                                            "-i", (t / "src.rgba").string(), "-frames:v", "1", (t / name).string()}));
        return "'" + (t / name).string() + "'";
    };
    struct Case {
        const char* name;
        std::string options;
        std::pair<std::uint32_t, std::uint32_t> second;  // a second picture after the primary
    };
    const Case cases[] = {
        {"a thumbnail", "-t 96", {0, 0}},
        {"a second, larger picture", "", {1600, 1200}},
        {"a second, larger picture and a thumbnail", "-t 96", {1600, 1200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string inputs = png("primary.png", 240, 160);
        if (c.second.first) inputs += " " + png("second.png", c.second.first, c.second.second);
        const std::string cmd =
            fmt::format("heif-enc -q 90 {} {} -o '{}' >/dev/null 2>&1", c.options, inputs, (t / "out.heic").string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto heic = media_test::read_file(t / "out.heic");
        auto img = image::decode_still(heic);
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_EQ(std::pair(img->width, img->height), std::pair(240u, 160u));
        EXPECT_EQ(image::still_size(heic), std::pair(240u, 160u));
    }
}

TEST(Heic, DamagedFilesFailCleanly) {
    TempDir t;
    const auto heic = heic_by_heif_enc(t, 32, 32);
    ASSERT_GT(heic.size(), 200u);
    const std::vector<std::uint8_t> cut(heic.begin(), heic.begin() + std::ptrdiff_t(heic.size() / 2));
    StderrCapture err(t / "stderr");
    auto r = image::decode_still(cut);
    EXPECT_FALSE(r);
    std::vector<std::uint8_t> only_ftyp(heic.begin(), heic.begin() + 28);
    auto r2 = image::decode_still(only_ftyp);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message().find("heif: ") != std::string::npos) << r2.error().message();
    EXPECT_EQ(image::still_size(only_ftyp), std::nullopt);
    EXPECT_EQ(err.text(), "");
}

namespace {

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// heif-enc's file (ftyp, meta, mdat; an iloc of version 0 with 4-byte offsets, lengths and bases,
// each item of one extent) with the extent of the first item (the picture) listed `times` times.
std::vector<std::uint8_t> with_extent_repeated(const std::vector<std::uint8_t>& heic, std::uint32_t times) {
    const std::size_t meta = be32_at(heic, 0);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&heic[meta + 4]), 4), "meta");
    std::size_t iloc = meta + 12;
    while (std::string_view(reinterpret_cast<const char*>(&heic[iloc + 4]), 4) != "iloc") iloc += be32_at(heic, iloc);
    const std::size_t iloc_size = be32_at(heic, iloc);
    EXPECT_EQ(heic[iloc + 8], 0);
    EXPECT_EQ(heic[iloc + 12], 0x44);
    EXPECT_EQ(heic[iloc + 13], 0x40);
    const std::size_t items = std::size_t(heic[iloc + 14]) << 8 | heic[iloc + 15];
    EXPECT_EQ(iloc_size, 16 + 18 * items);
    const std::uint32_t grown = (times - 1) * 8;
    // Up to the first item's extent count, then its extents, then the other items; every base
    // moves with the data after meta.
    std::vector<std::uint8_t> out(heic.begin(), heic.begin() + std::ptrdiff_t(iloc + 24));
    out.push_back(std::uint8_t(times >> 8));
    out.push_back(std::uint8_t(times));
    for (std::uint32_t i = 0; i < times; ++i)
        out.insert(out.end(), heic.begin() + std::ptrdiff_t(iloc + 26), heic.begin() + std::ptrdiff_t(iloc + 34));
    out.insert(out.end(), heic.begin() + std::ptrdiff_t(iloc + 34), heic.end());
    put_be32(out, meta, be32_at(heic, meta) + grown);
    put_be32(out, iloc, std::uint32_t(iloc_size) + grown);
    for (std::size_t i = 0; i < items; ++i) {
        const std::size_t base = iloc + 20 + 18 * i + (i == 0 ? 0 : grown);
        put_be32(out, base, be32_at(out, base) + grown);
    }
    return out;
}

}  // namespace

TEST(Heic, ExtentsThatRepeatTheFileAreRefusedBeforeLibheifGathersThem) {
    TempDir t;
    const auto heic = heic_by_heif_enc(t, 96, 64);
    ASSERT_FALSE(heic.empty());
    // libheif copies every listed extent into one buffer: a 60 MB file listing its data 32 times
    // would take 2 GB before a 96x64 picture is decoded.
    struct Case {
        std::uint32_t times;
        bool refused;
    };
    // The picture's data is most of this file: eight times it is more than the file holds.
    for (const Case c : {Case{1, false}, Case{8, true}, Case{255, true}}) {
        SCOPED_TRACE(c.times);
        const auto file = with_extent_repeated(heic, c.times);
        EXPECT_EQ(video::avif::extents_overclaim(file), c.refused);
        StderrCapture err(t / "stderr");
        auto img = image::decode_still(file);
        if (!c.refused) {
            ASSERT_TRUE(img) << img.error().message();
            EXPECT_EQ(img->width, 96u);
            EXPECT_EQ(image::still_size(file), std::pair(96u, 64u));
            continue;
        }
        ASSERT_FALSE(img) << img->width << "x" << img->height;
        EXPECT_EQ(img.error().message(), "malformed heif: an item's extents claim more bytes than the file holds");
        EXPECT_EQ(image::still_size(file), std::nullopt);
    }
}
