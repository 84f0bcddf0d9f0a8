// `pixorafe import` of a folder of real HEIC pictures made here: heif-enc pictures with their EXIF
// written by exiftool, and one whose container rotates it (as phones write them) with the same turn
// in its EXIF as well.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>

#include "cli_support.hpp"
#include "media/image.hpp"
#include "media/video/avif.hpp"
#include "test_support.hpp"

namespace {

using cli_test::lines;
using cli_test::run_pixorafe;
using ingest_test::Bytes;
using ingest_test::TempDir;
namespace fs = std::filesystem;

// A w x h picture whose left half is red and right half blue, so that a turn shows in the pixels.
Bytes halves_png(const TempDir& dir, int w, int h) {
    const fs::path png = dir / "halves.png";
    const int rc = ingest_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     fmt::format("color=red:size={}x{}", w / 2, h), "-f", "lavfi", "-i",
                                     fmt::format("color=blue:size={}x{}", w - w / 2, h), "-filter_complex",
                                     "[0][1]hstack", "-frames:v", "1", png.string()});
    EXPECT_EQ(rc, 0);
    return ingest_test::read_file(png);
}

// heif-enc's HEIC of the halves picture, then exiftool's EXIF.
Bytes heic_by_tools(const TempDir& dir, int w, int h, const std::string& when, int orientation) {
    ingest_test::write_file(dir / "src.png", halves_png(dir, w, h));
    const fs::path heic = dir / "tool.heic";
    EXPECT_EQ(ingest_test::run({"heif-enc", "-q", "90", (dir / "src.png").string(), "-o", heic.string()}), 0);
    EXPECT_EQ(ingest_test::run({"exiftool", "-q", "-overwrite_original", "-Make=Apple", "-Model=iPhone 12",
                                "-DateTimeOriginal=" + when, fmt::format("-Orientation#={}", orientation),
                                heic.string()}),
              0);
    return ingest_test::read_file(heic);
}

// libheif's HEIC of the halves picture turned a quarter clockwise by its container, with an EXIF
// block that says the same turn (orientation 6).
Bytes heic_rotated_in_container(const TempDir& dir, int w, int h, const std::string& when) {
    const fs::path png = dir / "src.png";
    ingest_test::write_file(png, halves_png(dir, w, h));
    const fs::path rgba = dir / "src.rgba";
    EXPECT_EQ(ingest_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", png.string(), "-f",
                                "rawvideo", "-pix_fmt", "rgba", rgba.string()}),
              0);
    const Bytes pixels = ingest_test::read_file(rgba);
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    EXPECT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code, heif_error_Ok);
    heif_encoder_set_lossy_quality(enc, 90);
    heif_image* img = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &img);
    heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y) std::memcpy(plane + std::size_t(y) * stride, &pixels[std::size_t(y) * w * 4], std::size_t(w) * 4);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = heif_orientation_rotate_90_cw;
    heif_image_handle* handle = nullptr;
    EXPECT_EQ(heif_context_encode_image(ctx, img, enc, options, &handle).code, heif_error_Ok);
    ingest_test::TiffBuilder t;
    t.ascii(ingest_test::TiffBuilder::Ifd0, 0x010F, "Apple").ascii(ingest_test::TiffBuilder::Ifd0, 0x0110, "iPhone 13");
    t.shorts(ingest_test::TiffBuilder::Ifd0, 0x0112, {6});
    t.ascii(ingest_test::TiffBuilder::Exif, 0x9003, when);
    const Bytes tiff = t.build();
    EXPECT_EQ(heif_context_add_exif_metadata(ctx, handle, tiff.data(), int(tiff.size())).code, heif_error_Ok);
    const fs::path out = dir / "rotated.heic";
    EXPECT_EQ(heif_context_write_to_file(ctx, out.c_str()).code, heif_error_Ok);
    heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_image_release(img);
    heif_encoder_release(enc);
    heif_context_free(ctx);
    return ingest_test::read_file(out);
}

// Whether the top-left pixel of a decoded AVIF blob is red (else blue).
bool top_left_is_red(const fs::path& data, const std::optional<std::string>& hash, std::uint32_t w, std::uint32_t h) {
    EXPECT_TRUE(hash);
    if (!hash) return false;
    auto img = media::video::avif::decode_avif(ingest_test::read_file(data / "blobs" / "avif" / *hash));
    EXPECT_TRUE(img) << img.error().message();
    if (!img) return false;
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
    const std::uint8_t* p = &img->pixels[(2 * std::size_t(img->width) + 2) * 4];
    return p[0] > 150 && p[2] < 100;
}

TEST(HeicImport, PicturesFromPhonesImportWithTheirTimesSizesAndOrientation) {
    TempDir dir;
    const fs::path pics = dir / "pics";
    fs::create_directories(pics);
    {
        TempDir work;
        ingest_test::write_file(pics / "IMG_0001.HEIC", heic_by_tools(work, 96, 64, "2022:07:08 09:10:11", 1));
    }
    {
        TempDir work;
        ingest_test::write_file(pics / "IMG_0002.heic", heic_by_tools(work, 96, 64, "2022:07:08 09:10:12", 6));
    }
    {
        TempDir work;
        ingest_test::write_file(pics / "IMG_0003.heic", heic_rotated_in_container(work, 96, 64, "2022:07:08 09:10:13"));
    }
    // What the test relies on: the tools' files carry "mif1" (so they meet the AV1 reader first) and
    // only the third rotates in its container.
    const Bytes first = ingest_test::read_file(pics / "IMG_0001.HEIC");
    EXPECT_EQ(media::image::sniff_format(first), media::image::ImageFormat::Avif);
    EXPECT_FALSE(media::image::orientation_in_container(ingest_test::read_file(pics / "IMG_0002.heic")));
    EXPECT_TRUE(media::image::orientation_in_container(ingest_test::read_file(pics / "IMG_0003.heic")));

    const fs::path data = dir / "data";
    auto run = run_pixorafe({"import", pics.string(), "--data-dir", data.string()}, {{"PIXORA_USER", "tester"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto out = lines(run.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "found 3 files");
    EXPECT_EQ(out.back(), "done: 3 imported, 0 skipped, 0 failed") << run.out;
    // No decoder noise ("Unknown OBU type ...") or anything else on the terminal's error stream.
    EXPECT_EQ(run.err, "");

    auto items = cli_test::library_items(data / "library.sqlite");
    ASSERT_EQ(items.size(), 3u);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.taken_at < b.taken_at; });
    struct Want {
        const char* name;
        std::int64_t taken_at;
        std::int64_t w, h;
        bool red_top_left;  // red left half: upright; turned a quarter clockwise, red is on top
    };
    const Want want[] = {
        {"IMG_0001.HEIC", 1657271411, 96, 64, true},
        {"IMG_0002.heic", 1657271412, 64, 96, true},
        {"IMG_0003.heic", 1657271413, 64, 96, true},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& it = items[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(it.filename, want[i].name);
        EXPECT_EQ(it.taken_at, want[i].taken_at);
        EXPECT_EQ(it.width, want[i].w);
        EXPECT_EQ(it.height, want[i].h);
        EXPECT_EQ(it.camera, i < 2 ? "Apple iPhone 12" : "Apple iPhone 13");
        EXPECT_TRUE(it.thumb_hash);
        EXPECT_TRUE(it.preview_hash);
        EXPECT_FALSE(it.placehash.empty());
        EXPECT_EQ(top_left_is_red(data, it.avif_hash, std::uint32_t(want[i].w), std::uint32_t(want[i].h)),
                  want[i].red_top_left);
    }
}

TEST(HeicImport, TakeoutArchiveEntryDecodesFromMemory) {
    // An archive entry names no file ffmpeg could open: the picture is decoded from its bytes.
    TempDir dir;
    const fs::path src = dir / "export";
    const fs::path trip = src / "Takeout" / "Google Photos" / "Trip";
    {
        TempDir work;
        ingest_test::write_file(trip / "IMG_0100.HEIC", heic_by_tools(work, 96, 64, "2022:07:08 09:10:14", 6));
    }
    ingest_test::write_text(trip / "IMG_0100.HEIC.json",
                            R"({"title":"IMG_0100.HEIC","photoTakenTime":{"timestamp":"1262304000"}})");
    const fs::path zip = dir / "takeout-001.zip";
    ASSERT_EQ(ingest_test::run({"sh", "-c", "cd \"$0\" && zip -q -r \"$1\" Takeout", src.string(), zip.string()}), 0);
    const fs::path data = dir / "data";
    auto run = run_pixorafe({"import", zip.string(), "--data-dir", data.string()}, {{"PIXORA_USER", "tester"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(lines(run.out).back(), "done: 1 imported, 0 skipped, 0 failed") << run.out;
    EXPECT_EQ(run.err, "");
    auto items = cli_test::library_items(data / "library.sqlite");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].taken_at, 1657271414);  // the picture's own EXIF time
    EXPECT_EQ(items[0].width, 64);
    EXPECT_EQ(items[0].height, 96);
    EXPECT_TRUE(top_left_is_red(data, items[0].avif_hash, 64, 96));
}

}  // namespace
