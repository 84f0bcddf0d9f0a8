// Derived images with the real ffmpeg encoders.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/private_dir.hpp"
#include "import_support.hpp"
#include "media/video/programs.hpp"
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

    // With idle cores lent, the renditions are made in bands: the same files, and every core given back.
    thumbs::SpareCores spare(4);
    auto lent = thumbs::make_derived(ref, jpg, 0, 1, true, {}, &spare);
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->thumbnails.placehash, seq->thumbnails.placehash);
    EXPECT_EQ(lent->thumbnails.thumb, seq->thumbnails.thumb);
    EXPECT_EQ(lent->thumbnails.preview, seq->thumbnails.preview);
    ASSERT_TRUE(lent->full);
    EXPECT_EQ(lent->full->second, seq->full->second);
    EXPECT_EQ(spare.borrow(100), 4u);
}

// However many workers share the pictures, and whether the last ones get the idle workers' cores, the
// import stores what one worker stores: the same items and the same derived files, byte for byte.
TEST(ImportEncoders, EveryWorkerCountStoresTheFilesOfOneWorker) {
    struct Run {
        std::vector<pixorafe::sync::replica::ItemRow> items;
        std::set<std::string> blobs;
    };
    auto capture = [](Library& lib) {
        Run run;
        run.items = lib.items();
        for (auto& item : run.items) item.id.clear();
        std::sort(run.items.begin(), run.items.end(),
                  [](const auto& a, const auto& b) { return a.filename < b.filename; });
        for (const auto& f : std::filesystem::recursive_directory_iterator(lib.data / "blobs"))
            if (f.is_regular_file()) run.blobs.insert(std::filesystem::relative(f.path(), lib.data / "blobs").string());
        return run;
    };
    Library one;
    auto src = one.dir / "pictures";
    // One picture larger than the preview and turned by its orientation, started first and finished
    // last, beside smaller ones that leave its workers idle.
    ingest_test::write_file(src / "a-small.jpg", ingest_test::make_picture("jpg", 64, 48, "red"));
    ingest_test::write_file(src / "b-large.jpg",
                            ingest_test::jpeg_with_exif(ingest_test::make_picture("jpg", 2400, 1800, "blue"),
                                                        ingest_test::exif_block(6, "2021:06:01 10:00:00")));
    ingest_test::write_file(src / "c-medium.png", ingest_test::make_picture("png", 900, 700, "green"));
    auto first = one.import(src, 1);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->imported.size(), 3u);
    const Run expected = capture(one);
    for (const auto& item : expected.items) ASSERT_TRUE(item.thumb_hash && item.preview_hash && item.avif_hash);
    for (unsigned parallel : {2u, 8u}) {
        SCOPED_TRACE(parallel);
        Library many;
        auto report = many.import(src, parallel);
        ASSERT_TRUE(report) << report.error().message();
        const Run got = capture(many);
        EXPECT_EQ(got.items, expected.items);
        EXPECT_EQ(got.blobs, expected.blobs);
    }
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

// A picture that makes ffmpeg inflate more than its bound does not derail the import: it fails
// alone with the decoder's text, or is imported without the texts ffmpeg could not hold. Inflating
// that much takes ffmpeg 20 s on an idle machine and about a minute on a loaded one, so the
// decode's deadline may end it first; that too is a failure of this picture alone.
TEST(ImportEncoders, AnInflatingPictureLeavesTheOthersImported) {
    Library lib;
    auto src = lib.dir / "pictures";
    const std::size_t texts = std::size_t(media::video::decode_memory_limit(16 * 16 * 4) >> 20) + 512;
    ingest_test::write_file(src / "a.jpg", ingest_test::make_picture("jpg", 64, 48, "red"));
    ingest_test::write_file(src / "b.png", ingest_test::png_inflating(ingest_test::make_picture("png", 16, 16), texts));
    ingest_test::write_file(src / "c.png", ingest_test::make_picture("png", 32, 32, "green"));
    auto report = lib.import(src, 3);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->imported.size() + report->failed.size(), 3u);
    for (const auto& [file, text] : report->failed) {
        EXPECT_EQ(file, (src / "b.png").string());
        EXPECT_TRUE(text.starts_with("media: transcode failed: ffmpeg decode exited with ") ||
                    text.starts_with("media: transcode failed: ffmpeg did not produce a frame within "))
            << text;
    }
    EXPECT_EQ(lib.items().size(), report->imported.size());
}

// Makes a short video at `video` (a file elsewhere on the disk) and returns a playlist naming
// it; empty when ffmpeg could not make it.
std::string playlist_naming_a_new_video(const std::filesystem::path& video) {
    std::filesystem::create_directories(video.parent_path());
    if (ingest_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc2=size=64x48:rate=5", "-frames:v", "3", "-c:v", "mpeg4", "-f", "mp4",
                          video.string()}) != 0)
        return {};
    return fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n{}\n#EXT-X-ENDLIST\n", video.string());
}

TEST(ThumbsEncoders, APlaylistUnderAPictureNameGivesNoOtherFilesFrames) {
    // A text naming a video elsewhere on the disk, saved under a video's or a picture's name (as it
    // may come in a shared archive): its thumbnail would be that video's frame, sent to the server.
    ingest_test::TempDir dir;
    const std::string playlist = playlist_naming_a_new_video(dir / "home" / "private.mp4");
    ASSERT_FALSE(playlist.empty());
    for (const char* name : {"holiday.mp4", "IMG_1.jpg"}) {
        SCOPED_TRACE(name);
        auto file = dir / "import" / name;
        std::filesystem::create_directories(file.parent_path());
        ingest_test::write_text(file, playlist);
        Bytes bytes = ingest_test::read_file(file);
        for (const auto& ref : {thumbs::PictureRef::on_disk(file), thumbs::PictureRef::large_file(file.string(), file)}) {
            auto t = thumbs::make_thumbnails(ref, bytes, 0, 0);
            ASSERT_FALSE(t) << t->width << "x" << t->height;
            EXPECT_EQ(t.error().message(), "media: unknown or unsupported media format");
        }
    }
}

TEST(ThumbsEncoders, AVideoStoredOnItsSideMeasuresUpright) {
    // A phone's portrait clip: stored 64 x 48 with a display matrix that turns it a quarter.
    ingest_test::TempDir dir;
    auto stored = dir / "stored.mp4", file = dir / "portrait.mp4";
    ASSERT_EQ(ingest_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=64x48:rate=5", "-frames:v", "3", "-c:v", "mpeg4", "-f", "mp4",
                                stored.string()}),
              0);
    ASSERT_EQ(ingest_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", stored.string(), "-c", "copy",
                                "-metadata:s:v:0", "rotate=90", file.string()}),
              0);
    Bytes bytes = ingest_test::read_file(file);
    for (const auto& ref : {thumbs::PictureRef::on_disk(file), thumbs::PictureRef::large_file(file.string(), file)}) {
        auto t = thumbs::make_thumbnails(ref, ref.large ? Bytes{} : bytes, 0, 0);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->width, 48u) << ref.large;
        EXPECT_EQ(t->height, 64u) << ref.large;
    }
}

// The file store, with the blobs of one class refused and a hook run before each question about a
// stored blob.
class HookedStore final : public pixoraserver::repo::BlobStore {
public:
    using R = pixoraserver::repo::RepoError;
    using C = pixoraserver::repo::BlobClass;
    explicit HookedStore(pixoraserver::repo::FileBlobStore& inner) : inner_(inner) {}
    using BlobStore::put;
    // The class refused, and the text of the refusal.
    std::optional<std::pair<C, std::string>> refused;
    std::function<void(C)> before_stored_at;
    // Called with "staged_len", "write_staged_chunk" or "commit_staged" before each of them.
    std::function<void(const char*)> before_staging;

    pixoraserver::repo::RepoResult<std::uint64_t> staged_len(C c, std::string_view h) override {
        if (before_staging) before_staging("staged_len");
        return inner_.staged_len(c, h);
    }
    pixoraserver::repo::RepoResult<std::uint64_t> write_staged_chunk(C c, std::string_view h,
                                                                     std::span<const unsigned char> b) override {
        if (before_staging) before_staging("write_staged_chunk");
        return inner_.write_staged_chunk(c, h, b);
    }
    pixoraserver::repo::RepoResult<void> commit_staged(C c, std::string_view h) override {
        if (before_staging) before_staging("commit_staged");
        return inner_.commit_staged(c, h);
    }
    pixoraserver::repo::RepoResult<void> put(C c, std::string_view h, std::span<const unsigned char> b) override {
        if (refused && refused->first == c) return std::unexpected(R::io(refused->second));
        return inner_.put(c, h, b);
    }
    pixoraserver::repo::RepoResult<std::optional<std::pair<std::filesystem::path, C>>> locate(std::string_view h) override {
        return inner_.locate(h);
    }
    pixoraserver::repo::RepoResult<std::vector<std::string>> list(C c) override { return inner_.list(c); }
    pixoraserver::repo::RepoResult<void> remove(C c, std::string_view h) override { return inner_.remove(c, h); }
    pixoraserver::repo::RepoResult<std::uint64_t> sweep_staging(std::uint64_t a) override { return inner_.sweep_staging(a); }
    pixoraserver::repo::RepoResult<std::optional<std::int64_t>> stored_at(C c, std::string_view h) override {
        if (before_stored_at) before_stored_at(c);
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
    HookedStore store(*lib.store);
    store.refused.emplace(HookedStore::C::Thumb, "thumbnails refused");
    auto report = import_with_limits(src, "alice", "user/alice", *lib.replica, store, ImportLimits{}, lib.recorder());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed[0].second, "repo: io: thumbnails refused");
    EXPECT_TRUE(std::filesystem::exists(lib.blob(pixoraserver::repo::BlobClass::Orig, ingest_test::sha256_hex(png))));
    EXPECT_TRUE(lib.items().empty());
}

// ffmpeg exits 0 though the disk refused the end of its output ("Error writing trailer"): the file
// it leaves is cut short. A full scratch disk (a file size limit here) must fail the encode, so the
// item keeps no thumbnail for the back-fill to make later, never a broken one under its own hash.
TEST(ThumbsEncoders, AnEncodeTheDiskCutsShortFails) {
    ASSERT_TRUE(kOwnRuntimeDir);
    ASSERT_TRUE(media::video::ffmpeg_available());
    // Noise: no encoder makes it small.
    media::image::RgbaImage noise{{}, 256, 256};
    std::uint32_t x = 2463534242u;
    for (std::uint32_t i = 0; i < 256u * 256u; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise.pixels.insert(noise.pixels.end(), {std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(x >> 16), 255});
    }
    const std::size_t scratch_before = scratch_files();
    auto whole = thumbs::encode_avif(noise, thumbs::THUMB_CRF);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_GT(whole->size(), 16u * 1024);

    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto cut = thumbs::encode_avif(noise, thumbs::THUMB_CRF);
    Bytes png = ingest_test::make_picture("png", 64, 64);
    auto derived = thumbs::make_thumbnails(thumbs::PictureRef::archive_entry("x.zip!/p.png"), png, 0, 0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(cut) << "stored " << cut->size() << " bytes of " << whole->size();
    ASSERT_TRUE(derived) << derived.error().message();
    for (const auto* encoded : {&derived->thumb, &derived->preview}) {
        if (*encoded) {
            EXPECT_TRUE(media::video::avif::decode_avif(**encoded)) << (*encoded)->size() << " bytes";
        }
    }
    EXPECT_EQ(scratch_files(), scratch_before);

    auto again = thumbs::encode_avif(noise, thumbs::THUMB_CRF);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(media::video::avif::decode_avif(*again));
}

// Pictures above the in-memory limit are never read whole: ffmpeg decodes them from their file (an
// archive entry's from a scratch copy), their EXIF comes from the head, and the original is stored in
// pieces through the staging file, over a staging file of an earlier attempt whether it holds the
// start of the content or not.
TEST(LargePictures, DecodedFromTheirFilesAndStoredInPieces) {
    Library lib;
    auto src = lib.dir / "large";
    Bytes jpg = ingest_test::jpeg_with_exif(ingest_test::make_picture("jpg", 64, 48, "red"),
                                            ingest_test::exif_block(6, "2021:06:01 10:00:00", "+02:00", true));
    Bytes png = ingest_test::make_picture("png", 40, 30, "blue");
    Bytes other = ingest_test::make_picture("jpg", 20, 10, "green");
    ingest_test::write_file(src / "a.jpg", jpg);
    ingest_test::write_file(src / "in.zip", ingest_test::build_zip({ingest_test::zip_deflated("t/b.png", png),
                                                                   ingest_test::zip_stored("t/c.jpg", other)}));
    auto staging = [&](const Bytes& b) { return lib.data / "staging" / "orig" / ingest_test::sha256_hex(b); };
    ingest_test::write_text(staging(jpg), "not the start of a.jpg");
    ingest_test::write_file(staging(png), Bytes(png.begin(), png.begin() + 20));

    ImportTuning tuning;
    tuning.parallel_pictures = 2;
    tuning.in_memory_limit = 100;
    auto report = import_tuned(src, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{}, lib.recorder(), tuning);
    ASSERT_TRUE(report) << report.error().message();
    for (const auto& [path, error] : report->failed) ADD_FAILURE() << path << ": " << error;
    ASSERT_EQ(report->imported.size(), 3u);
    for (const Bytes* b : {&jpg, &png, &other}) {
        EXPECT_EQ(ingest_test::read_file(lib.blob(pixoraserver::repo::BlobClass::Orig, ingest_test::sha256_hex(*b))), *b);
        EXPECT_FALSE(std::filesystem::exists(staging(*b)));
    }
    auto items = lib.items();
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
        SCOPED_TRACE(item.filename.value_or(""));
        EXPECT_TRUE(item.thumb_hash && item.preview_hash && item.avif_hash);
        if (item.filename == "a.jpg") {
            EXPECT_EQ(item.width, 48);  // turned by its orientation
            EXPECT_EQ(item.height, 64);
            EXPECT_EQ(item.taken_at, 1622534400);
            EXPECT_TRUE(item.lat && item.lon);
        } else if (item.filename == "b.png") {
            EXPECT_EQ(item.width, 40);
            EXPECT_EQ(item.height, 30);
        } else {
            EXPECT_EQ(item.width, 20);
            EXPECT_EQ(item.height, 10);
        }
    }
    // The import's scratch directory, with the staged copies, is gone.
    auto base = common::private_user_dir();
    ASSERT_TRUE(base);
    for (const auto& e : std::filesystem::directory_iterator(*base))
        EXPECT_FALSE(e.path().filename().string().starts_with(SCRATCH_NAME)) << e.path();
}

// A large picture of a walked folder is stored from its file after ffmpeg has decoded it. A pipe or a
// link put in its place by then is not read: the picture fails, and nothing of the pipe's writer or
// the link's target is stored.
TEST(LargePictures, APipeOrLinkPutInAPicturesPlaceBeforeItIsStoredIsNotRead) {
    struct Case {
        const char* name;
        bool pipe;  // else a link to a copy outside the folder
        std::string error;
    };
    for (const Case& k : {Case{"pipe", true, "not a regular file"}, Case{"link", false, "Too many levels of symbolic links"}}) {
        SCOPED_TRACE(k.name);
        Library lib;
        auto src = lib.dir / "walked";
        const auto picture = src / "a.png";
        const Bytes png = ingest_test::make_picture("png", 40, 30, "red");
        ingest_test::write_file(picture, png);
        ingest_test::write_file(lib.dir / "outside" / "a.png", png);

        HookedStore store(*lib.store);
        std::thread writer;
        bool swapped = false;
        store.before_stored_at = [&](HookedStore::C c) {
            if (c != HookedStore::C::Orig || swapped) return;
            swapped = true;
            std::filesystem::remove(picture);
            if (!k.pipe) {
                std::filesystem::create_symlink(lib.dir / "outside" / "a.png", picture);
                return;
            }
            ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
            // Its writer offers the hashed bytes, so that a read of the pipe would store them.
            writer = std::thread([&] {
                // The import may open the pipe only to see what it is and close it at once: the
                // write then fails (EPIPE) instead of the signal ending the test.
                sigset_t pipe_signal;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
                int fd = ::open(picture.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return;
                (void)!::write(fd, png.data(), png.size());
                ::close(fd);
            });
        };
        ImportTuning tuning;
        tuning.in_memory_limit = 100;
        ASSERT_GT(png.size(), tuning.in_memory_limit);
        auto report = import_tuned(src, "alice", "user/alice", *lib.replica, store, ImportLimits{}, lib.recorder(), tuning);
        if (writer.joinable()) {
            // A reader of our own lets a writer go that the import never met.
            int fd = ::open(picture.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (fd >= 0) ::close(fd);
        }
        ASSERT_TRUE(swapped);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->imported.empty());
        ASSERT_EQ(report->failed.size(), 1u);
        EXPECT_EQ(report->failed[0].second, fmt::format("io error on {}: {}", picture.string(), k.error));
        EXPECT_FALSE(std::filesystem::exists(lib.blob(pixoraserver::repo::BlobClass::Orig, ingest_test::sha256_hex(png))));
        EXPECT_TRUE(lib.items().empty());
    }
}

// The App's import and `pixorafe import` of one folder store its large picture from the file at the
// same time. Their pieces must not land mixed in one staging file, which neither could then commit.
TEST(LargePictures, TwoImportsStoringOneLargePictureAtOnceKeepOneItem) {
    Library lib;
    auto src = lib.dir / "shared";
    const Bytes png = ingest_test::make_picture("png", 40, 30, "red");
    ingest_test::write_file(src / "a.png", png);
    auto other = pixorafe::sync::replica::open_replica(lib.data / "replica.sqlite");
    ASSERT_TRUE(other);

    // Both imports first come to store the original; then their staging steps are let through in
    // the order that mixes them. Once both are there, a step waits for its turn only a while: an
    // import held back from staging gives the order up.
    struct Steps {
        std::mutex mu;
        std::condition_variable cv;
        std::set<std::string> arrived;
        std::vector<std::string> order{"A staged_len",        "B staged_len",    "A write_staged_chunk",
                                       "B write_staged_chunk", "A commit_staged", "B commit_staged"};
        std::size_t next = 0;
        void arrive(const std::string& who) {
            std::unique_lock lock(mu);
            arrived.insert(who);
            cv.notify_all();
            // Only a guard against a hang when the other import never gets this far.
            cv.wait_for(lock, std::chrono::minutes(1), [&] { return arrived.size() == 2; });
        }
        void take(const std::string& step) {
            std::unique_lock lock(mu);
            auto turn = [&] { return next >= order.size() || order[next] == step; };
            if (!cv.wait_for(lock, std::chrono::seconds(2), turn)) next = order.size();
            if (next < order.size()) ++next;
            cv.notify_all();
        }
    } steps;
    HookedStore store_a(*lib.store), store_b(*lib.store);
    for (auto [store, who] : {std::pair{&store_a, "A"}, std::pair{&store_b, "B"}}) {
        store->before_stored_at = [&steps, who](HookedStore::C c) {
            if (c == HookedStore::C::Orig) steps.arrive(who);
        };
        store->before_staging = [&steps, who](const char* op) { steps.take(fmt::format("{} {}", who, op)); };
    }

    ImportTuning tuning;
    tuning.in_memory_limit = 100;
    ASSERT_GT(png.size(), tuning.in_memory_limit);
    std::optional<std::expected<ImportReport, ImportError>> a, b;
    std::thread ta([&] { a = import_tuned(src, "alice", "user/alice", *lib.replica, store_a, ImportLimits{}, {}, tuning); });
    std::thread tb([&] { b = import_tuned(src, "alice", "user/alice", *other, store_b, ImportLimits{}, {}, tuning); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && *a) << (a ? a->error().message() : "");
    ASSERT_TRUE(b && *b) << (b ? b->error().message() : "");
    for (const auto* r : {&**a, &**b})
        for (const auto& [path, error] : r->failed) ADD_FAILURE() << path << ": " << error;
    EXPECT_EQ((*a)->imported.size() + (*b)->imported.size(), 1u);
    EXPECT_EQ(lib.items().size(), 1u);
    EXPECT_EQ(ingest_test::read_file(lib.blob(pixoraserver::repo::BlobClass::Orig, ingest_test::sha256_hex(png))), png);
}

TEST(LargePictures, AnArchivedPlaylistBringsInNoOtherFile) {
    // A shared archive whose "picture" is a playlist naming a video in the importing user's home:
    // its scratch copy goes to ffmpeg, which would read that video, and the thumbnails made of it
    // would go to the server with the item.
    Library lib;
    const std::string playlist = playlist_naming_a_new_video(lib.dir / "home" / "private.mp4");
    ASSERT_FALSE(playlist.empty());
    const Bytes text(playlist.begin(), playlist.end());
    auto src = lib.dir / "shared";
    ingest_test::write_file(src / "Takeout.zip", ingest_test::build_zip({ingest_test::zip_stored("Photos/IMG_1.jpg", text),
                                                                       ingest_test::zip_deflated("Photos/IMG_2.heic", text)}));

    ImportTuning tuning;
    tuning.in_memory_limit = 100;  // the entries go to ffmpeg through scratch copies
    ASSERT_GT(text.size(), tuning.in_memory_limit);
    auto report = import_tuned(src, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{}, lib.recorder(), tuning);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->imported.empty());
    EXPECT_EQ(report->failed.size(), 2u);
    for (const auto& item : lib.items())
        ADD_FAILURE() << item.filename.value_or("") << " " << item.width.value_or(0) << "x" << item.height.value_or(0);
    EXPECT_EQ(scratch_files(), 0u);
}

TEST(LargePictures, APercentSignInTheNameIsNoFrameNumber) {
    // ffmpeg would take "a%d.png" for the sequence a0.png, a1.png, ... and decode a1.png for it; a
    // "%d" in a folder's name works the same way.
    Library lib;
    auto src = lib.dir / "percent";
    ingest_test::write_file(src / "a%d.png", ingest_test::make_picture("png", 40, 30, "red"));
    ingest_test::write_file(src / "a1.png", ingest_test::make_picture("png", 20, 10, "blue"));
    ingest_test::write_file(src / "b%03d.jpg", ingest_test::make_picture("jpg", 36, 24, "red"));
    ingest_test::write_file(src / "b001.jpg", ingest_test::make_picture("jpg", 20, 10, "blue"));
    ingest_test::write_file(src / "c%d" / "c.png", ingest_test::make_picture("png", 28, 20, "red"));
    ingest_test::write_file(src / "c1" / "c.png", ingest_test::make_picture("png", 20, 10, "green"));

    ImportTuning tuning;
    tuning.in_memory_limit = 100;
    auto report = import_tuned(src, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{}, lib.recorder(), tuning);
    ASSERT_TRUE(report) << report.error().message();
    for (const auto& [path, error] : report->failed) ADD_FAILURE() << path << ": " << error;
    std::multiset<std::string> sizes;
    for (const auto& item : lib.items())
        sizes.insert(fmt::format("{} {}x{}", item.filename.value_or(""), item.width.value_or(0), item.height.value_or(0)));
    EXPECT_EQ(sizes, (std::multiset<std::string>{"a%d.png 40x30", "a1.png 20x10", "b%03d.jpg 36x24", "b001.jpg 20x10",
                                                 "c.png 28x20", "c.png 20x10"}));
    EXPECT_EQ(scratch_files(), 0u);  // the links handed to ffmpeg are gone
}

}  // namespace
