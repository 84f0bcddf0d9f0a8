// Derived images with the real ffmpeg encoders.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/private_dir.hpp"
#include "import_support.hpp"
#include "media/video/avif.hpp"
#include "media/video/encode.hpp"
#include "pixorafe/ingest/thumbs.hpp"

namespace {

// Scratch files of other test processes must not count here: this process gets a runtime directory
// of its own before anything asks for the private temporary directory.
std::string& own_runtime_dir() {
    static std::string dir;
    return dir;
}
const bool kOwnRuntimeDir = [] {
    char templ[] = "/tmp/ingest-slow-XXXXXX";
    if (::mkdtemp(templ)) {
        own_runtime_dir() = templ;
        ::setenv("XDG_RUNTIME_DIR", templ, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(own_runtime_dir(), ec);
        });
    }
    return true;
}();

using namespace pixorafe::ingest;
using ingest_test::Bytes;
using ingest_test::Library;

std::size_t scratch_files() {
    auto base = common::private_temp_dir();
    if (!base) return 0;
    auto dir = *base / thumbs::SCRATCH_DIR;
    if (!std::filesystem::exists(dir)) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(ThumbsEncoders, SmallPicturesAreNeverScaledUp) {
    ASSERT_TRUE(kOwnRuntimeDir);
    ASSERT_TRUE(media::video::ffmpeg_available());
    Bytes png = ingest_test::make_picture("png", 300, 200);
    const std::size_t scratch_before = scratch_files();
    auto t = thumbs::make_thumbnails(thumbs::PictureRef::archive_entry("x.zip!/p.png"), png, 0, 0);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->width, 300u);
    EXPECT_EQ(t->height, 200u);
    ASSERT_TRUE(t->thumb && t->preview);
    for (const auto* bytes : {&*t->thumb, &*t->preview}) {
        auto img = media::video::avif::decode_avif(*bytes);
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_EQ(img->width, 300u);
        EXPECT_EQ(img->height, 200u);
    }
    EXPECT_EQ(scratch_files(), scratch_before);

    auto full = thumbs::full_size_avif(thumbs::PictureRef::archive_entry("x.zip!/p.png"), png, 1, 1);
    ASSERT_TRUE(full && *full) << (full ? "no encoder" : full.error().message());
    EXPECT_EQ((*full)->second.size(), 64u);
    auto img = media::video::avif::decode_avif((*full)->first);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 200u);
    EXPECT_EQ(img->height, 300u);
    EXPECT_EQ(scratch_files(), scratch_before);
}

TEST(ThumbsEncoders, ConcurrentAndSequentialEncodesAgree) {
    Bytes jpg = ingest_test::make_picture("jpg", 800, 600);
    auto ref = thumbs::PictureRef::archive_entry("a.zip!/x.jpg");
    auto seq = thumbs::make_derived(ref, jpg, 0, 1, false);
    auto con = thumbs::make_derived(ref, jpg, 0, 1, true);
    ASSERT_TRUE(seq && con);
    EXPECT_EQ(seq->thumbnails.placehash, con->thumbnails.placehash);
    EXPECT_EQ(seq->thumbnails.thumb, con->thumbnails.thumb);
    EXPECT_EQ(seq->thumbnails.preview, con->thumbnails.preview);
    ASSERT_TRUE(seq->full && con->full);
    EXPECT_EQ(seq->full->second, con->full->second);
    EXPECT_EQ(seq->thumbnails.width, 600u);
    EXPECT_EQ(seq->thumbnails.height, 800u);
}

TEST(ThumbsEncoders, AFileTheStillDecoderCannotReadGoesThroughFfmpeg) {
    // A short video stored under a picture's name: its first frame stands for it.
    ingest_test::TempDir dir;
    auto file = dir / "clip.heic";
    ASSERT_EQ(ingest_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=64x48:rate=5", "-frames:v", "3", "-c:v", "mpeg4", "-f", "mp4",
                                file.string()}),
              0);
    Bytes bytes = ingest_test::read_file(file);
    auto t = thumbs::make_thumbnails(thumbs::PictureRef::on_disk(file), bytes, 0, 0);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->width, 64u);
    EXPECT_EQ(t->height, 48u);
    // The same bytes as an archive entry are never handed to ffmpeg.
    auto entry = thumbs::make_thumbnails(thumbs::PictureRef::archive_entry("a.zip!/clip.heic"), bytes, 0, 0);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), "media: unknown or unsupported media format");
}

// A store that refuses thumbnails.
class NoThumbs final : public pixoraserver::repo::BlobStore {
public:
    explicit NoThumbs(pixoraserver::repo::FileBlobStore& inner) : inner_(inner) {}
    using BlobStore::put;
    using R = pixoraserver::repo::RepoError;
    using C = pixoraserver::repo::BlobClass;
    pixoraserver::repo::RepoResult<std::uint64_t> staged_len(C c, std::string_view h) override { return inner_.staged_len(c, h); }
    pixoraserver::repo::RepoResult<std::uint64_t> write_staged_chunk(C c, std::string_view h,
                                                                     std::span<const unsigned char> b) override {
        return inner_.write_staged_chunk(c, h, b);
    }
    pixoraserver::repo::RepoResult<void> commit_staged(C c, std::string_view h) override { return inner_.commit_staged(c, h); }
    pixoraserver::repo::RepoResult<void> put(C c, std::string_view h, std::span<const unsigned char> b) override {
        if (c == C::Thumb) return std::unexpected(R::io("thumbnails refused"));
        return inner_.put(c, h, b);
    }
    pixoraserver::repo::RepoResult<std::optional<std::pair<std::filesystem::path, C>>> locate(std::string_view h) override {
        return inner_.locate(h);
    }
    pixoraserver::repo::RepoResult<std::vector<std::string>> list(C c) override { return inner_.list(c); }
    pixoraserver::repo::RepoResult<void> remove(C c, std::string_view h) override { return inner_.remove(c, h); }
    pixoraserver::repo::RepoResult<std::uint64_t> sweep_staging(std::uint64_t a) override { return inner_.sweep_staging(a); }
    pixoraserver::repo::RepoResult<std::optional<std::int64_t>> stored_at(C c, std::string_view h) override {
        return inner_.stored_at(c, h);
    }

private:
    pixoraserver::repo::FileBlobStore& inner_;
};

TEST(ThumbsEncoders, ARefusedThumbnailFailsTheFileButKeepsItsOriginal) {
    Library lib;
    auto src = lib.dir / "one";
    Bytes png = ingest_test::make_picture("png", 64, 64);
    ingest_test::write_file(src / "p.png", png);
    NoThumbs store(*lib.store);
    auto report = import_with_limits(src, "alice", "user/alice", *lib.replica, store, ImportLimits{}, lib.recorder());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed[0].second, "repo: io: thumbnails refused");
    EXPECT_TRUE(std::filesystem::exists(lib.blob(pixoraserver::repo::BlobClass::Orig, ingest_test::sha256_hex(png))));
    EXPECT_TRUE(lib.items().empty());
}

}  // namespace
