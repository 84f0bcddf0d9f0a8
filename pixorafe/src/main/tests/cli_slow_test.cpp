// The program end to end with the real ffmpeg encoders: thumbnails, previews and full-size AVIF copies.

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "media/video/avif.hpp"
#include "pixoraserver_repo/util.hpp"

namespace {

using cli_test::lines;
using cli_test::run_pixorafe;
using ingest_test::Bytes;
using ingest_test::TempDir;

std::string sha(const Bytes& b) {
    return pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(b.data(), b.size()));
}

Bytes exif(std::uint16_t orientation, const char* when) {
    ingest_test::TiffBuilder t;
    t.ascii(ingest_test::TiffBuilder::Ifd0, 0x010F, "Acme").ascii(ingest_test::TiffBuilder::Ifd0, 0x0110, "Z9");
    t.shorts(ingest_test::TiffBuilder::Ifd0, 0x0112, {orientation});
    t.ascii(ingest_test::TiffBuilder::Exif, 0x9003, when);
    return t.build();
}

// An AVIF made by avifenc with an EXIF payload.
Bytes avif_with_exif(const std::filesystem::path& dir, const Bytes& png, const Bytes& tiff) {
    ingest_test::write_file(dir / "in.png", png);
    Bytes payload = tiff;
    ingest_test::write_file(dir / "exif.bin", payload);
    auto out = dir / "out.avif";
    int rc = ingest_test::run({"avifenc", "-s", "10", "--yuv", "420", "--exif", (dir / "exif.bin").string(),
                               (dir / "in.png").string(), out.string()});
    if (rc != 0) return {};
    return ingest_test::read_file(out);
}

void expect_avif_blob(const std::filesystem::path& data, const char* cls, const std::optional<std::string>& hash,
                      std::uint32_t w, std::uint32_t h) {
    ASSERT_TRUE(hash) << cls;
    auto file = data / "blobs" / cls / *hash;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    Bytes bytes = ingest_test::read_file(file);
    EXPECT_EQ(sha(bytes), *hash) << cls;
    auto img = media::video::avif::decode_avif(bytes);
    ASSERT_TRUE(img) << cls << ": " << img.error().message();
    EXPECT_EQ(img->width, w) << cls;
    EXPECT_EQ(img->height, h) << cls;
}

TEST(CliEncoders, JpegPngAndAvifWithExifGetAllDerivedImages) {
    TempDir dir;
    auto src = dir / "pics";
    Bytes jpg = ingest_test::jpeg_with_exif(ingest_test::make_picture("jpg", 640, 480, "red"), exif(6, "2022:07:08 09:10:11"));
    Bytes png = ingest_test::png_with_exif(ingest_test::make_picture("png", 160, 120, "blue"), exif(1, "2022:07:08 09:10:12"));
    Bytes avif = avif_with_exif(dir.path(), ingest_test::make_picture("png", 96, 64, "green"), exif(3, "2022:07:08 09:10:13"));
    ASSERT_FALSE(avif.empty()) << "avifenc failed";
    ingest_test::write_file(src / "a.jpg", jpg);
    ingest_test::write_file(src / "b.png", png);
    ingest_test::write_file(src / "c.avif", avif);
    auto data = dir / "data";
    const std::map<std::string, std::string> env = {{"PIXORA_USER", "tester"}};

    auto first = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, env);
    ASSERT_EQ(first.status, 0) << first.err;
    auto out = lines(first.out);
    ASSERT_EQ(out.size(), 5u) << first.out;
    EXPECT_EQ(out[0], "found 3 files");
    EXPECT_EQ(out[4], "done: 3 imported, 0 skipped, 0 failed");
    EXPECT_EQ(first.err, "");

    auto items = cli_test::library_items(data / "library.sqlite");
    ASSERT_EQ(items.size(), 3u);
    const auto& a = items[0];
    const auto& b = items[1];
    const auto& c = items[2];
    EXPECT_EQ(a.taken_at, 1657271411);
    EXPECT_EQ(b.taken_at, 1657271412);
    EXPECT_EQ(c.taken_at, 1657271413);
    EXPECT_EQ(c.camera, "Acme Z9");
    // a.jpg is 640x480 turned a quarter: 480x640; thumbnail 384x512, preview at full size.
    EXPECT_EQ(a.width, 480);
    EXPECT_EQ(a.height, 640);
    expect_avif_blob(data, "thumb", a.thumb_hash, 384, 512);
    expect_avif_blob(data, "preview", a.preview_hash, 480, 640);
    expect_avif_blob(data, "avif", a.avif_hash, 480, 640);
    expect_avif_blob(data, "thumb", b.thumb_hash, 160, 120);
    expect_avif_blob(data, "avif", c.avif_hash, 96, 64);
    EXPECT_EQ(a.orig_hash, sha(jpg));
    EXPECT_EQ(c.orig_hash, sha(avif));

    // No scratch file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        EXPECT_FALSE(e.path().filename() == "pixorafe-ingest-scratch") << "scratch folder in the shared temp dir";

    auto second = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, env);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(lines(second.out).back(), "done: 0 imported, 3 skipped, 0 failed");
}

}  // namespace
