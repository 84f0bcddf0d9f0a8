// The media-decode tool: decodes a still and writes what it made as a PNG; the media-encode
// tool's options.
#include <gtest/gtest.h>

#include <encoding/utf8.hpp>

#include "av1_fixture.hpp"
#include "media/image.hpp"
#include "media/process.hpp"
#include "test_support.hpp"

TEST(MediaDecodeTool, WritesThePixelsAsPng) {
    media_test::TempDir t;
    // A 2x1 GIF: red then blue (built by hand: header, screen, colour table, image, LZW data).
    const std::vector<std::uint8_t> gif = {
        'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,   // screen 2x1, 2-colour table
        255, 0, 0, 0, 0, 255,                                   // red, blue
        0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                        // image 2x1 at 0,0
        2, 2, 0x44, 0x0A, 0,                                    // LZW: clear, 0, 1, end of data
        0x3B};
    media_test::write_file(t / "in.gif", gif);
    auto out = media::process::Command(MEDIA_DECODE_TOOL)
                   .args({(t / "in.gif").string(), (t / "out.png").string()})
                   .output();
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.success()) << media::process::lossy_trimmed(out->err);
    auto png = media::image::decode_still(media_test::read_file(t / "out.png"));
    ASSERT_TRUE(png) << png.error().message();
    auto direct = media::image::decode_still(gif);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(png->width, 2u);
    EXPECT_EQ(png->pixels, direct->pixels);
    EXPECT_EQ(png->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));

    media_test::write_file(t / "bad.bin", "not a picture");
    auto bad = media::process::Command(MEDIA_DECODE_TOOL)
                   .args({(t / "bad.bin").string(), (t / "x.png").string()})
                   .output();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status.code, 1);
    EXPECT_NE(encoding::utf8::lossy(bad->err).find("unknown or unsupported media format"), std::string::npos);

    // A folder opens as a stream whose reading throws: it is refused like an unreadable file.
    auto folder = media::process::Command(MEDIA_DECODE_TOOL).args({t.path().string(), (t / "y.png").string()}).output();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->status.exited);
    EXPECT_EQ(folder->status.code, 1);
    EXPECT_EQ(encoding::utf8::lossy(folder->err), "cannot read " + t.path().string() + "\n");
}

// A quality or speed outside its range, or not a number, is refused with the usage line before any
// file is opened: -5 once became quality 251, "4x" quality 4 and a speed of -1 the byte 255.
TEST(MediaEncodeTool, AQualityOrSpeedOutsideItsRangeIsRefused) {
    media_test::TempDir t;
    const std::vector<std::vector<std::string>> cases = {
        {"--quality", "-5"}, {"--quality", "256"}, {"--quality", "999"}, {"--quality", "4x"}, {"--quality", ""},
        {"--speed", "-1"},   {"--speed", "11"},    {"--speed", "4294967301"}, {"--speed", "fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0] + " " + c[1]);
        std::vector<std::string> args = {(t / "missing.mp4").string(), (t / "out.mkv").string()};
        args.insert(args.end(), c.begin(), c.end());
        auto r = media::process::Command(MEDIA_ENCODE_TOOL).args(args).output();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.code, 2);
        EXPECT_NE(encoding::utf8::lossy(r->err).find("usage: "), std::string::npos) << encoding::utf8::lossy(r->err);
        EXPECT_FALSE(std::filesystem::exists(t / "out.mkv"));
    }
}
