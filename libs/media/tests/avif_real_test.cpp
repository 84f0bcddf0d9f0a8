// AVIF stills made by the installed ffmpeg, read back through our box reader and dav1d.
#include <gtest/gtest.h>

#include "media/image.hpp"
#include "media/video/avif.hpp"
#include "test_support.hpp"

using namespace media;
using media_test::TempDir;

namespace {

// Encodes small gradient pictures with ffmpeg in several sizes, bit depths and chroma layouts,
// then checks that our still decoder gives back the stated size and pixels close to the source.
// make_avif returns the source and the encoded bytes together, and empty encoded bytes are its
// sign that ffmpeg failed. The cases share one temporary directory and the same two file names, so
// each result is read into memory before the next case is made.
struct Made {
    std::vector<std::uint8_t> source;  // RGBA
    std::vector<std::uint8_t> avif;
};

// Encodes an RGBA gradient with the given encoder and pixel format; colours are converted with
// BT.709 limited range, the matrix the reader uses.
Made make_avif(const TempDir& t, std::uint32_t w, std::uint32_t h, const std::string& encoder,
               const std::string& pix_fmt) {
    Made m;
    m.source = media_test::gradient_rgba(w, h);
    const auto raw = t / "in.rgba";
    const auto out = t / "out.avif";
    media_test::write_file(raw, m.source);
    // Raw video has no header, so the first -pix_fmt and -s stand before -i to describe the input.
    // The second -pix_fmt comes after it and sets the format of the output.
    std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", w, h), "-i",
                                     raw.string(), "-frames:v", "1", "-vf",
                                     "scale=out_color_matrix=bt709:out_range=tv", "-c:v", encoder, "-pix_fmt",
                                     pix_fmt, "-crf", "8", "-b:v", "0", "-f", "avif"};
    // These are options of the libaom encoder, so the SVT-AV1 case goes without them. They must
    // come before the output path, because ffmpeg applies options to the file that follows them.
    if (encoder == "libaom-av1") args.insert(args.end(), {"-cpu-used", "8", "-still-picture", "1"});
    args.push_back(out.string());
    if (!media_test::run_ffmpeg(args)) return m;
    m.avif = media_test::read_file(out);
    return m;
}

}  // namespace

TEST(AvifFromFfmpeg, DecodesCorrectly) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        const char* encoder;
        const char* pix_fmt;
        // Selects the pixel check: equal R, G and B when true, closeness to the source when false.
        bool grey;
    };
    const Case cases[] = {
        {"8-bit 4:2:0 even (NV12 path)", 64, 48, "libaom-av1", "yuv420p", false},
        {"8-bit odd size", 65, 33, "libaom-av1", "yuv420p", false},
        {"8-bit 1 pixel wide", 1, 9, "libaom-av1", "yuv420p", false},
        {"10-bit", 64, 48, "libaom-av1", "yuv420p10le", false},
        {"10-bit odd size", 33, 17, "libaom-av1", "yuv420p10le", false},
        {"monochrome", 40, 30, "libaom-av1", "gray", true},
        {"4:4:4", 32, 32, "libaom-av1", "yuv444p", false},
        {"SVT-AV1", 64, 64, "libsvtav1", "yuv420p", false},
    };
    TempDir t;
    for (const auto& c : cases) {
        Made m = make_avif(t, c.w, c.h, c.encoder, c.pix_fmt);
        ASSERT_FALSE(m.avif.empty()) << c.name << ": ffmpeg could not make the file";
        ASSERT_TRUE(video::avif::is_avif(m.avif)) << c.name;
        auto img = image::decode_still(m.avif);
        ASSERT_TRUE(img) << c.name << ": " << img.error().message();
        EXPECT_EQ(img->width, c.w) << c.name;
        EXPECT_EQ(img->height, c.h) << c.name;
        EXPECT_EQ(image::still_size(m.avif), std::pair(c.w, c.h)) << c.name;
        // Fatal, because the grey loop below reads four bytes at a time and relies on whole RGBA
        // pixels.
        ASSERT_EQ(img->pixels.size(), std::size_t(c.w) * c.h * 4) << c.name;
        if (c.grey) {
            for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
                ASSERT_EQ(img->pixels[i], img->pixels[i + 1]) << c.name;
                ASSERT_EQ(img->pixels[i], img->pixels[i + 2]) << c.name;
                ASSERT_EQ(img->pixels[i + 3], 255);
            }
        } else {
            // Lossy coding of a smooth gradient; the 9-row picture changes fast between rows, so its
            // shared chroma rows cost more.
            EXPECT_LT(media_test::mean_abs_diff(img->pixels, m.source), c.w == 1 ? 7.0 : 4.0) << c.name;
        }
    }
}
