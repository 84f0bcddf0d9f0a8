// The import driver without an AVIF encoder: this program points FFMPEG at a missing program, so
// pictures are decoded by the still decoder and get their placeholder and size, but no encodes.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "import_support.hpp"
#include "pixorafe/ingest/backfill.hpp"
#include "pixorafe/ingest/schedule.hpp"
#include "media/video/encode.hpp"
#include "pixorafe/ingest/thumbs.hpp"

namespace {

// The environment is changed while this program's globals are initialised, before gtest runs a
// test, so no import can look for the encoder first. The last argument of setenv replaces an
// FFMPEG value that is already set; without it, a developer's own setting would bring a real
// encoder into these tests. The bool only gives the call a place to run.
const bool kNoFfmpeg = [] {
    ::setenv("FFMPEG", "/nonexistent/ffmpeg", 1);
    return true;
}();

using namespace pixorafe::ingest;
using ingest_test::Bytes;
using ingest_test::Library;
using pixoraserver::repo::BlobClass;
namespace replica = pixorafe::sync::replica;

// Doubled braces are fmt's escape for literal ones. The timestamp goes in as a quoted string while
// the coordinates are bare numbers: "1500000000", 48.25 and 11.5 give
// {"photoTakenTime":{"timestamp":"1500000000"},"geoData":{"latitude":48.25,"longitude":11.5}}.
std::string sidecar_json(const char* timestamp, double lat, double lon) {
    return fmt::format(R"({{"photoTakenTime":{{"timestamp":"{}"}},"geoData":{{"latitude":{},"longitude":{}}}}})",
                       timestamp, lat, lon);
}

// The result points into the caller's vector, so that vector must be kept in a variable and left
// unchanged while the pointer is used. The first of several equal names wins, and a missing name
// gives null, which callers assert on before reading.
const replica::ItemRow* by_name(const std::vector<replica::ItemRow>& items, const std::string& name) {
    for (const auto& i : items)
        if (i.filename == name) return &i;
    return nullptr;
}

// An event holds one alternative, so at most one of the three tests below adds a path and Found
// adds none. The result is one path per picture event in the order reported, which can be compared
// directly with the paths of collect_candidates.
std::vector<std::string> event_paths(const std::vector<ImportEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (auto* i = std::get_if<ImportEvent::Imported>(&e.value)) out.push_back(i->path);
        if (auto* s = std::get_if<ImportEvent::Skipped>(&e.value)) out.push_back(s->path);
        if (auto* f = std::get_if<ImportEvent::Failed>(&e.value)) out.push_back(f->path);
    }
    return out;
}

struct Pictures {
    Bytes jpg, png, plain;
};

// A 64x48 JPEG turned by EXIF orientation 6, a 40x30 PNG with EXIF time and offset and a JPEG
// without EXIF that has a Takeout sidecar.
Pictures write_pictures(const std::filesystem::path& dir) {
    Pictures p;
    p.jpg = ingest_test::jpeg_with_exif(ingest_test::make_picture("jpg", 64, 48, "red"),
                                        ingest_test::exif_block(6, "2021:06:01 10:00:00", "+02:00", true));
    p.png = ingest_test::png_with_exif(ingest_test::make_picture("png", 40, 30, "blue"),
                                       ingest_test::exif_block(1, "2020:01:02 03:04:05", nullptr, false, false));
    p.plain = ingest_test::make_picture("jpg", 32, 32, "green");
    ingest_test::write_file(dir / "turned.jpg", p.jpg);
    ingest_test::write_file(dir / "sub" / "flat.png", p.png);
    ingest_test::write_file(dir / "plain.jpg", p.plain);
    // The sidecar is tied to its picture by name: the whole file name, extension included, with
    // .json added.
    ingest_test::write_text(dir / "plain.jpg.json", sidecar_json("1500000000", 48.25, 11.5));
    // Five files are written, yet the folder test expects Found{3}: neither this text nor the
    // sidecar counts as a candidate.
    ingest_test::write_text(dir / "readme.txt", "not a picture");
    return p;
}

TEST(Import, FolderWithoutEncoderThenAgain) {
    ASSERT_TRUE(kNoFfmpeg);
    // The expectations on missing thumbnail, preview and encode hashes hold only without an
    // encoder, so the test stops here if one is found after all.
    ASSERT_FALSE(media::video::ffmpeg_available());
    Library lib;
    auto src = lib.dir / "pics";
    Pictures p = write_pictures(src);

    auto report = lib.import(src);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->imported.size(), 3u);
    EXPECT_TRUE(report->skipped.empty());
    EXPECT_TRUE(report->failed.empty());
    // One Found event, then one event for each of the three pictures.
    ASSERT_EQ(lib.events.size(), 4u);
    EXPECT_EQ(lib.events[0], ImportEvent(ImportEvent::Found{3}));

    auto items = lib.items();
    ASSERT_EQ(items.size(), 3u);
    const replica::ItemRow* turned = by_name(items, "turned.jpg");
    const replica::ItemRow* flat = by_name(items, "flat.png");
    const replica::ItemRow* plain = by_name(items, "plain.jpg");
    ASSERT_TRUE(turned && flat && plain);

    EXPECT_EQ(turned->owner, "alice");
    EXPECT_EQ(turned->scope, "user/alice");
    EXPECT_EQ(turned->rev, 0);
    EXPECT_EQ(turned->kind, replica::ItemKind::Photo);
    // 10:00:00 at +02:00 is 08:00:00 UTC on 2021-06-01, which is 1622534400. The offset is kept
    // apart as 120 minutes, so taken_at itself is in UTC.
    EXPECT_EQ(turned->taken_at, 1622534400);
    EXPECT_EQ(turned->tz_offset_min, 120);
    EXPECT_EQ(turned->width, 48u);  // orientation 6: a quarter turn
    EXPECT_EQ(turned->height, 64u);
    ASSERT_TRUE(turned->lat && turned->lon);
    EXPECT_DOUBLE_EQ(*turned->lat, 52.5);
    EXPECT_DOUBLE_EQ(*turned->lon, -1.25);
    EXPECT_EQ(turned->camera, "Acme X1");
    EXPECT_EQ(turned->orig_hash, ingest_test::sha256_hex(p.jpg));
    // Joining the four with "or" demands that every one of them is empty. Only the content hash of
    // the picture itself is known when nothing can be encoded.
    EXPECT_FALSE(turned->thumb_hash || turned->preview_hash || turned->avif_hash || turned->mkv_hash);
    EXPECT_FALSE(turned->duration_ms || turned->caption || turned->deleted_at);
    EXPECT_FALSE(turned->favorite);
    EXPECT_EQ(turned->rotation, 0);
    // Only the shape of the placeholder is pinned, an even length of at least ten characters,
    // because its value depends on the decoded pixels.
    EXPECT_EQ(turned->placehash.size() % 2, 0u);
    EXPECT_GE(turned->placehash.size(), 10u);
    EXPECT_EQ(turned->id.size(), 36u);
    // In the 36 character text form of a UUID, index 14 is the version digit (8 digits, a dash, 4
    // digits, a dash come before it), and 4 marks a random one.
    EXPECT_EQ(turned->id[14], '4');

    EXPECT_EQ(flat->taken_at, 1577934245);  // 2020-01-02 03:04:05 read as UTC
    EXPECT_EQ(flat->tz_offset_min, std::nullopt);
    EXPECT_EQ(flat->width, 40u);
    EXPECT_EQ(flat->height, 30u);

    // This picture has no EXIF, so its time and position can only have come from the sidecar.
    EXPECT_EQ(plain->taken_at, 1500000000);
    EXPECT_EQ(plain->lat, 48.25);
    EXPECT_EQ(plain->lon, 11.5);
    EXPECT_EQ(plain->camera, std::nullopt);

    for (const auto* item : {turned, flat, plain}) {
        auto blob = lib.blob(BlobClass::Orig, item->orig_hash);
        ASSERT_TRUE(std::filesystem::exists(blob)) << blob;
        // Hashing the stored file again shows that the blob filed under this hash really has that
        // content, not merely that a file of that name exists.
        EXPECT_EQ(ingest_test::sha256_hex(ingest_test::read_file(blob)), item->orig_hash);
    }
    EXPECT_FALSE(std::filesystem::exists(lib.data / "blobs" / "thumb"));

    // Same folder, same library: content that already has an item is skipped with a reason and is
    // not an error, so repeating an import adds no rows.
    auto again = lib.import(src);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->imported.empty());
    ASSERT_EQ(again->skipped.size(), 3u);
    for (const auto& [path, reason] : again->skipped) EXPECT_EQ(reason, "duplicate orig_hash");
    EXPECT_EQ(lib.items().size(), 3u);
}

TEST(Import, DuplicatesInTheImportInOtherScopesAndTombstones) {
    ingest_test::TempDir dir;
    auto src = dir / "dups";
    Bytes a = ingest_test::make_picture("png", 20, 20, "red");
    Bytes b = ingest_test::make_picture("png", 20, 20, "blue");
    ingest_test::write_file(src / "a1.png", a);
    ingest_test::write_file(src / "a2.png", a);
    ingest_test::write_file(src / "b.png", b);

    // b's content is already known, as a deleted item of someone else.
    replica::ItemRow old;
    old.id = "00000000-0000-4000-8000-000000000001";
    old.owner = "bob";
    old.scope = "user/bob";
    old.kind = replica::ItemKind::Photo;
    old.orig_hash = ingest_test::sha256_hex(b);
    old.placehash = "00";
    // A deletion time turns the row into a tombstone. Its hash must still count as known, even
    // though the owner and scope differ from those of the import, or deleted pictures would come
    // back.
    old.deleted_at = 5;

    auto candidates = collect_candidates(src, ImportLimits{});
    ASSERT_TRUE(candidates);
    std::vector<std::string> order;
    // The expected skips are worked out from the collected order, so the test doesn't depend on
    // which copy of a is listed first.
    std::set<std::string> expected_skips;
    bool seen_a = false;
    for (const auto& c : *candidates) {
        order.push_back(c.path);
        bool is_a = c.path.ends_with("/a1.png") || c.path.ends_with("/a2.png");
        // Everything but the first copy of a is skipped. With the order a1, a2, b: a1 is kept as
        // seen_a is still false, a2 is skipped as seen_a is now true, and b is skipped because it
        // is no copy of a.
        if (!is_a || seen_a) expected_skips.insert(c.path);
        seen_a = seen_a || is_a;
    }
    for (unsigned parallel : {1u, 4u}) {
        // Each round needs a fresh library: in a used one, a would already be known and nothing
        // would be imported.
        Library lib;
        ASSERT_TRUE(replica::apply_row_in_transaction(*lib.replica, replica::Row(old)));
        auto report = lib.import(src, parallel);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->imported.size(), 1u) << parallel;
        std::set<std::string> skipped;
        for (const auto& [path, reason] : report->skipped) {
            skipped.insert(path);
            EXPECT_EQ(reason, "duplicate orig_hash");
        }
        EXPECT_EQ(skipped, expected_skips) << parallel;
        // Skipped pictures take their place in the event order too, with four workers as with one.
        EXPECT_EQ(event_paths(lib.events), order) << parallel;
    }
}

// A second import into the same library brings the same pictures in while the first runs
// (from its progress, after its first picture): every picture is kept once.
TEST(Import, TwoImportsOfTheSamePicturesAtOnceKeepOneItemEach) {
    ingest_test::TempDir dir;
    auto src = dir / "same";
    const char* colours[] = {"red", "blue", "green", "yellow"};
    for (int i = 0; i < 4; ++i)
        ingest_test::write_file(src / fmt::format("p{}.png", i), ingest_test::make_picture("png", 24, 24, colours[i]));
    Library lib;
    // The second import gets a replica handle of its own on the same database file, so it can run
    // inside the first one's progress callback while both write to the same blob store.
    auto other = replica::open_replica(lib.data / "replica.sqlite");
    ASSERT_TRUE(other);
    ImportTuning tuning;
    // With one picture at a time, exactly one is finished when the callback starts the other
    // import. The counts below depend on that.
    tuning.parallel_pictures = 1;
    std::optional<ImportReport> second;
    auto first = import_tuned(
        src, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{},
        [&](ImportEvent e) {
            // Found is ignored and so is every event once the second import has run. The nested
            // import gets an empty callback, so it can't start a third.
            if (second || !std::holds_alternative<ImportEvent::Imported>(e.value)) return;
            auto r = import_tuned(src, "alice", "user/alice", *other, *lib.store, ImportLimits{}, {}, tuning);
            // A failed ASSERT leaves only this lambda, not the test. The optional then stays empty
            // and the check after the outer import catches it.
            ASSERT_TRUE(r);
            second = std::move(*r);
        },
        tuning);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The first import has kept one picture, so the nested one adds the other three. Back in the
    // first, those three have become duplicates: 1 + 3 gives four items, one for each colour.
    EXPECT_EQ(second->imported.size(), 3u);
    EXPECT_EQ(first->imported.size(), 1u);
    EXPECT_EQ(first->skipped.size(), 3u);
    EXPECT_EQ(lib.items().size(), 4u);
}

TEST(Import, ACorruptPictureFailsAndTheOthersImport) {
    Library lib;
    auto src = lib.dir / "mixed";
    ingest_test::write_file(src / "good.png", ingest_test::make_picture("png", 16, 16));
    // These are the first bytes of a JPEG with no picture behind them, whereas worse.heic has no
    // known signature, so only the latter's exact message is pinned. The space after the last
    // escape matters: a hex digit there would be read as part of it.
    ingest_test::write_text(src / "bad.jpg", "\xFF\xD8\xFF garbage that is no JPEG");
    ingest_test::write_text(src / "worse.heic", "not even a container");
    auto report = lib.import(src);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->imported.size(), 1u);
    ASSERT_EQ(report->failed.size(), 2u);
    for (const auto& [path, error] : report->failed) {
        EXPECT_TRUE(error.starts_with("media: ")) << error;
        if (path.ends_with("worse.heic")) {
            EXPECT_EQ(error, "media: unknown or unsupported media format");
        }
    }
    EXPECT_EQ(lib.items().size(), 1u);
}

// A store that refuses the blobs of one hash: every time, or the first `times` writes.
class RefusingStore final : public pixoraserver::repo::BlobStore {
public:
    // Leaving out times gives -1, which refuses the hash for good. The inner store is held by
    // reference and must outlive this one.
    RefusingStore(pixoraserver::repo::FileBlobStore& inner, std::string refused, int times = -1)
        : inner_(inner), refused_(std::move(refused)), times_(times) {}
    using BlobStore::put;
    using BlobStore::write_staged_chunk;
    pixoraserver::repo::RepoResult<std::uint64_t> staged_len(BlobClass c, std::string_view h) override { return inner_.staged_len(c, h); }
    pixoraserver::repo::RepoResult<std::uint64_t> write_staged_chunk(BlobClass c, std::string_view h,
                                                                     std::span<const unsigned char> b) override {
        // Both ways of writing content, in staged chunks and in one put, are refused, so the test
        // holds whichever one the import picks for a picture. Each refused chunk uses up one of
        // the allowed refusals.
        if (refuse(h)) return std::unexpected(pixoraserver::repo::RepoError::io("disk full"));
        return inner_.write_staged_chunk(c, h, b);
    }
    pixoraserver::repo::RepoResult<void> commit_staged(BlobClass c, std::string_view h) override { return inner_.commit_staged(c, h); }
    pixoraserver::repo::RepoResult<void> put(BlobClass c, std::string_view h, std::span<const unsigned char> b) override {
        if (refuse(h)) return std::unexpected(pixoraserver::repo::RepoError::io("disk full"));
        return inner_.put(c, h, b);
    }
    pixoraserver::repo::RepoResult<std::optional<std::pair<std::filesystem::path, BlobClass>>> locate(std::string_view h) override {
        return inner_.locate(h);
    }
    pixoraserver::repo::RepoResult<std::vector<std::string>> list(BlobClass c) override { return inner_.list(c); }
    pixoraserver::repo::RepoResult<void> remove(BlobClass c, std::string_view h) override { return inner_.remove(c, h); }
    pixoraserver::repo::RepoResult<std::uint64_t> sweep_staging(std::uint64_t age) override { return inner_.sweep_staging(age); }
    pixoraserver::repo::RepoResult<std::optional<std::int64_t>> stored_at(BlobClass c, std::string_view h) override {
        return inner_.stored_at(c, h);
    }

private:
    // Asking changes the state: a positive count goes down with each refusal, so this must be
    // called once per write. With times 1, the first write of the hash is refused and takes the
    // count to 0, and later ones pass. A negative count never moves, and other hashes pass without
    // touching it.
    bool refuse(std::string_view h) {
        if (h != refused_ || times_ == 0) return false;
        if (times_ > 0) --times_;
        return true;
    }
    pixoraserver::repo::FileBlobStore& inner_;
    std::string refused_;
    // Refusals left: negative means no end to them, 0 means none.
    int times_;
};

TEST(Import, ARefusedBlobFailsThatFileOnly) {
    Library lib;
    auto src = lib.dir / "two";
    // Different colours give different content hashes, so refusing a's hash leaves b's writes
    // alone.
    Bytes a = ingest_test::make_picture("png", 16, 16, "red"), b = ingest_test::make_picture("png", 16, 16, "blue");
    ingest_test::write_file(src / "a.png", a);
    ingest_test::write_file(src / "b.png", b);
    RefusingStore store(*lib.store, ingest_test::sha256_hex(a));
    auto report = import_with_limits(src, "alice", "user/alice", *lib.replica, store, ImportLimits{}, lib.recorder());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->imported.size(), 1u);
    ASSERT_EQ(report->failed.size(), 1u);
    // The store's own error text reaches the report behind its prefixes, while the import as a
    // whole still succeeds.
    EXPECT_EQ(report->failed[0].second, "repo: io: disk full");
    EXPECT_EQ(lib.items().size(), 1u);
}

// Three copies of one picture, two pictures at a time: the first copy is handed to a worker, the second
// waits behind it, the first fails (its blob refused once), so the third is handed out while the second
// is being imported. The third must then be a duplicate, not a second item with the same content.
TEST(Import, ACopyHandedOutBehindAFailedOneIsStillADuplicate) {
    Library lib;
    auto src = lib.dir / "copies";
    Bytes pic = ingest_test::make_picture("png", 16, 16, "red");
    for (const char* name : {"a.png", "b.png", "c.png"}) ingest_test::write_file(src / name, pic);
    // A single refusal: the first copy to be written fails, and the same content can be stored
    // afterwards.
    RefusingStore store(*lib.store, ingest_test::sha256_hex(pic), 1);
    ImportTuning tuning;
    tuning.parallel_pictures = 2;
    auto report = import_tuned(src, "alice", "user/alice", *lib.replica, store, ImportLimits{}, lib.recorder(), tuning);
    ASSERT_TRUE(report);
    // Three copies end as one failed, one imported and one skipped. A failed copy must not make
    // its content count as known, or no item would be left; two imported would mean that the third
    // copy was not checked again.
    EXPECT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->imported.size(), 1u);
    ASSERT_EQ(report->skipped.size(), 1u);
    EXPECT_EQ(report->skipped[0].second, DUPLICATE_REASON);
    EXPECT_EQ(lib.items().size(), 1u);
}

// A picture rewritten between its hashing and its loading, whose first content is stored already (an
// earlier import was stopped after storing it): the item would name that content as its original while
// its size and placeholder came from the new one. The first copy fails (it is no picture), so the second,
// hashed behind it, is loaded after the rewrite.
TEST(Import, APictureChangedAfterItsHashIsFailedNotTakenForTheHashedContent) {
    Library lib;
    auto src = lib.dir / "changing";
    // Both files start with these bytes and so share a hash, which makes b.png wait behind a.png.
    const Bytes first = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    const Bytes later = ingest_test::make_picture("png", 30, 20, "red");
    ingest_test::write_file(src / "a.png", first);
    ingest_test::write_file(src / "b.png", first);
    // With the first content already in the store, a blob missing under the hash can't give the
    // change away: the import has to notice that the bytes it loaded are not those it hashed.
    ASSERT_TRUE(lib.store->put(BlobClass::Orig, ingest_test::sha256_hex(first),
                               std::span<const unsigned char>(first.data(), first.size())));
    ImportTuning tuning;
    tuning.parallel_pictures = 2;
    auto report = import_tuned(
        src, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{},
        [&](ImportEvent e) {
            // The failure of a.png is the moment between the hashing and the loading of b.png. The
            // callback runs again when b.png fails, and that second write comes too late to
            // matter.
            if (std::holds_alternative<ImportEvent::Failed>(e.value)) ingest_test::write_file(src / "b.png", later);
        },
        tuning);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->imported.empty());
    ASSERT_EQ(report->failed.size(), 2u);
    EXPECT_EQ(report->failed[1].first, (src / "b.png").string());
    // The new content is a valid picture, so this failure can come only from the comparison with
    // the hashed content, not from decoding.
    EXPECT_EQ(report->failed[1].second,
              fmt::format("io error on {}: changed while it was being imported", (src / "b.png").string()));
    EXPECT_TRUE(lib.items().empty());
}

// Four workers and a decode memory budget of less than two of the pictures: each waits its turn and
// every picture is imported. The most held at once is one picture, or the whole budget when a single
// one is larger than it.
TEST(Import, DecodesStayWithinTheirMemoryBudget) {
    constexpr std::uint32_t kSide = 2000;
    // Four bytes a pixel make 2000 * 2000 * 4 = 16,000,000 bytes for one copy, times the copies
    // held while a picture is processed. The braces make the product 64 bits wide from the first
    // factor on.
    const std::uint64_t one = std::uint64_t{kSide} * kSide * 4 * thumbs::DECODED_COPIES;
    ingest_test::TempDir dir;
    auto src = dir / "large";
    const char* colours[] = {"red", "blue", "green", "yellow", "purple"};
    for (int i = 0; i < 5; ++i) {
        const char* ext = i % 2 ? "png" : "jpg";
        ingest_test::write_file(src / fmt::format("p{}.{}", i, ext),
                                ingest_test::make_picture(ext, kSide, kSide, colours[i]));
    }
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::uint64_t peak;
    };
    // A budget of one and a quarter pictures has no room for a second, so the peak is one picture.
    // With a fifth of a picture, the charge is cut to the whole budget: the picture runs alone
    // instead of waiting for room that can never come.
    const Case cases[] = {
        {"room for one", one + one / 4, one},
        {"smaller than one", one / 5, one / 5},
    };
    for (const auto& c : cases) {
        Library lib;
        StageTimes times;
        ImportTuning tuning;
        tuning.parallel_pictures = 4;
        tuning.decode_memory = c.budget;
        // The import writes its measurements through this pointer, so times has to live until the
        // call returns.
        tuning.times = &times;
        auto report =
            import_tuned(src, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{}, lib.recorder(), tuning);
        ASSERT_TRUE(report) << c.name;
        EXPECT_EQ(report->imported.size(), 5u) << c.name;
        EXPECT_TRUE(report->failed.empty()) << c.name;
        // The peak must match exactly. A mere upper bound would also pass if the decodes were
        // never counted.
        EXPECT_EQ(times.decode_memory_peak, c.peak) << c.name;
        // A small budget delays pictures but must not shrink them.
        for (const auto& item : lib.items()) EXPECT_EQ(item.width, kSide) << c.name;
    }
}

// What a picture is expected to take while its derived images are made: its declared size, however
// small the file; the preview's size where ffmpeg fits the picture; all there is for a file on disk
// of unknown size, which ffmpeg decodes at whatever size it has.
TEST(Derived, DecodedMemoryEstimates) {
    constexpr std::uint64_t kCopies = thumbs::DECODED_COPIES;
    const Bytes jpg = ingest_test::make_picture("jpg", 300, 200);
    const Bytes junk = {'n', 'o', 'p', 'e'};
    const std::filesystem::path file = "/pictures/x.jpg";
    // No test writes this file: the size is read from the bytes passed along with the reference.
    struct Case {
        const char* name;
        thumbs::PictureRef ref;
        const Bytes* bytes;
        bool fitted;
        std::uint64_t want;
    };
    // The JPEG is 300x200, so decoded whole it counts 300 * 200 * 4 = 240,000 bytes per copy.
    // Where ffmpeg fits it, the estimate is a full square of the preview's edge, whatever the
    // picture's shape. The largest 64-bit number stands for all the memory there is, and 0 for
    // nothing to decode.
    const Case cases[] = {
        {"in memory", thumbs::PictureRef::on_disk(file), &jpg, false, 300 * 200 * 4 * kCopies},
        {"too large to hold, decoded whole", thumbs::PictureRef::large_file("x.jpg", file), &jpg, false,
         300 * 200 * 4 * kCopies},
        {"too large to hold, fitted by ffmpeg", thumbs::PictureRef::large_file("x.jpg", file), &jpg, true,
         std::uint64_t{thumbs::PREVIEW_EDGE} * thumbs::PREVIEW_EDGE * 4 * kCopies},
        {"unknown, on disk", thumbs::PictureRef::on_disk(file), &junk, false,
         std::numeric_limits<std::uint64_t>::max()},
        {"unknown archive entry: never decoded", thumbs::PictureRef::archive_entry("a.zip!/x.jpg"), &junk, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(thumbs::decoded_memory(c.ref, *c.bytes, c.fitted), c.want) << c.name;
}

// The thumbnail encode runs on the calling thread while the preview and full-size encodes run on their
// own: a throw there must wait for them rather than end the process.
TEST(Derived, AThrowingThumbnailEncodeJoinsTheOtherEncodes) {
    Bytes jpg = ingest_test::make_picture("jpg", 64, 48, "red");
    std::atomic<int> finished{0};
    thumbs::AvifEncode encode = [&](const thumbs::RgbaImage&, std::uint32_t crf)
        -> std::expected<std::vector<std::uint8_t>, ImportError> {
        if (crf == thumbs::THUMB_CRF) throw std::runtime_error("encoder blew up");
        // The pause keeps the other encodes busy when the thumbnail throws, so leaving without
        // waiting for them would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++finished;
        return std::vector<std::uint8_t>{1, 2, 3};
    };
    auto ref = thumbs::PictureRef::archive_entry("x.jpg");
    EXPECT_THROW((void)thumbs::make_derived(ref, jpg, 0, 0, true, encode), std::runtime_error);
    // Read straight after the throw with no waiting here: a count of 2 means both encodes had
    // ended before the exception reached the caller.
    EXPECT_EQ(finished.load(), 2);
}

TEST(Import, EmptySourcesAndAnUnreadableReplica) {
    Library lib;
    std::filesystem::create_directories(lib.dir / "empty");
    auto empty = lib.import(lib.dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(lib.events, (std::vector<ImportEvent>{ImportEvent::Found{0}}));
    EXPECT_TRUE(empty->imported.empty() && empty->skipped.empty() && empty->failed.empty());

    ingest_test::write_text(lib.dir / "text.txt", "x");
    auto text = lib.import(lib.dir / "text.txt");
    ASSERT_TRUE(text);
    // A single file that is no picture behaves like an empty folder. The list holds this import's
    // event alone, so the recorded events start afresh with each import.
    EXPECT_EQ(lib.events, (std::vector<ImportEvent>{ImportEvent::Found{0}}));

    ingest_test::write_file(lib.dir / "one" / "a.png", ingest_test::make_picture("png", 8, 8));
    // Renaming the table leaves the database open but makes queries on items fail, which stands
    // for a replica that can't be read.
    ASSERT_TRUE(lib.replica->conn().exec("ALTER TABLE items RENAME TO items_elsewhere"));
    auto broken = lib.import(lib.dir / "one");
    // A replica failure ends the whole import with an error, unlike a bad picture, which only adds
    // a line to the failed list.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ImportError::Kind::Replica);
    EXPECT_TRUE(broken.error().message().starts_with("replica: sqlite: ")) << broken.error().message();
    // Found is reported before the replica is read, so a caller sees it even from an import that
    // then fails.
    EXPECT_EQ(lib.events, (std::vector<ImportEvent>{ImportEvent::Found{1}}));
}

TEST(Import, CollectionErrorsComeBeforeAnyEvent) {
    Library lib;
    // A missing source fails while candidates are collected, before their number is known, so not
    // even Found is reported.
    auto missing = lib.import(lib.dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "io error on " + (lib.dir / "missing").string() + ": No such file or directory");
    EXPECT_TRUE(lib.events.empty());
}

TEST(Import, ParallelPicturesKeepCollectionOrder) {
    // Each run has its own library, otherwise the second would find nothing but duplicates. Both
    // read the same folder, which lies in the first one's directory.
    Library seq, par;
    auto src = seq.dir / "many";
    // The widths run from 24 to 32, so no two pictures share their content and none is skipped as
    // a duplicate.
    for (int i = 0; i < 9; ++i)
        ingest_test::write_file(src / fmt::format("p{}.png", i),
                                ingest_test::make_picture("png", 24 + i, 16, i % 2 ? "red" : "yellow"));
    ingest_test::write_text(src / "broken.png", "\x89PNG\r\n\x1a\n broken");
    auto candidates = collect_candidates(src, ImportLimits{});
    ASSERT_TRUE(candidates);
    std::vector<std::string> order;
    for (const auto& c : *candidates) order.push_back(c.path);

    auto a = seq.import(src, 1);
    auto b = par.import(src, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(event_paths(seq.events), order);
    EXPECT_EQ(event_paths(par.events), order);
    EXPECT_EQ(a->imported.size(), 9u);
    EXPECT_EQ(b->imported.size(), 9u);
    EXPECT_EQ(a->failed, b->failed);
    // Items get new ids in each run, so only content hash and placeholder are compared. The set
    // drops the row order, which the event paths have covered already.
    auto hashes = [](std::vector<replica::ItemRow> items) {
        std::set<std::pair<std::string, std::string>> s;
        for (auto& i : items) s.emplace(i.orig_hash, i.placehash);
        return s;
    };
    EXPECT_EQ(hashes(seq.items()), hashes(par.items()));
}

// Pictures are handed to the workers largest first; what the import writes and reports must be what one
// worker, taking them in order, makes of the same folder: the same events, the same items in the same
// order, the same blobs.
TEST(Import, LargestFirstSchedulingKeepsTheResultsOfOneWorker) {
    struct Run {
        std::vector<std::string> events;  // kind, path and text; an item's id stands for its row
        std::vector<replica::ItemRow> items;
        std::set<std::string> blobs;
    };
    Library seq;
    auto src = seq.dir / "mixed";
    // Sizes out of name order, so largest first departs from collection order; a copy of a large picture
    // behind a small one, and a broken file in between.
    const int sides[] = {12, 96, 20, 160, 8, 64, 128, 16, 40, 200};
    // Pictures 0, 3, 6 and 9 hold JPEG data under a .png name, and all ten are expected to import,
    // so the content has to decide how a picture is read. The sides all differ, which rules out
    // accidental duplicates.
    for (int i = 0; i < 10; ++i)
        ingest_test::write_file(src / fmt::format("p{}.png", i),
                                ingest_test::make_picture(i % 3 ? "png" : "jpg", sides[i], sides[i] * 3 / 4,
                                                          i % 2 ? "red" : "blue"));
    std::filesystem::copy_file(src / "p3.png", src / "q-copy.png");
    ingest_test::write_text(src / "p5-broken.png", "\x89PNG\r\n\x1a\n broken");

    // Turns a finished library into something two runs can be compared by. Items follow the order
    // of their Imported events, not the order in which the replica lists them.
    auto capture = [](Library& lib, const ImportReport& report) {
        Run run;
        std::map<std::string, replica::ItemRow> by_id;
        for (auto& item : lib.items()) by_id.emplace(item.id, item);
        for (const auto& e : lib.events) {
            if (auto* i = std::get_if<ImportEvent::Imported>(&e.value)) {
                run.events.push_back("imported " + i->path);
                // An event that names an id without a row makes at() throw, which fails the test.
                replica::ItemRow item = by_id.at(i->id);
                // Ids differ between runs, so the id is blanked and every other field of the row
                // takes part in the comparison.
                item.id.clear();
                run.items.push_back(item);
            } else if (auto* s = std::get_if<ImportEvent::Skipped>(&e.value)) {
                run.events.push_back("skipped " + s->path + ": " + s->reason);
            } else if (auto* f = std::get_if<ImportEvent::Failed>(&e.value)) {
                run.events.push_back("failed " + f->path + ": " + f->error);
            } else if (auto* n = std::get_if<ImportEvent::Found>(&e.value)) {
                run.events.push_back(fmt::format("found {}", n->count));
            }
        }
        EXPECT_EQ(report.imported.size(), run.items.size());
        for (const auto& [path, text] : report.skipped) run.events.push_back("report skipped " + path + ": " + text);
        for (const auto& [path, text] : report.failed) run.events.push_back("report failed " + path + ": " + text);
        // Paths relative to the blob folder keep the class folder and file name but drop the
        // library's own temporary directory, which differs from run to run.
        for (const auto& f : std::filesystem::recursive_directory_iterator(lib.data / "blobs"))
            if (f.is_regular_file()) run.blobs.insert(std::filesystem::relative(f.path(), lib.data / "blobs").string());
        return run;
    };
    auto one = seq.import(src, 1);
    ASSERT_TRUE(one);
    const Run expected = capture(seq, *one);
    // Twelve candidates: ten pictures, one copy that is skipped and one broken file that fails.
    ASSERT_EQ(expected.items.size(), 10u);
    for (unsigned parallel : {2u, 3u, 8u}) {
        SCOPED_TRACE(parallel);
        Library par;
        auto many = par.import(src, parallel);
        ASSERT_TRUE(many);
        const Run got = capture(par, *many);
        EXPECT_EQ(got.events, expected.events);
        EXPECT_EQ(got.items, expected.items);
        EXPECT_EQ(got.blobs, expected.blobs);
    }
}

// The schedule driven as an import drives it, each picture taking as many ticks as its size on one of
// `workers` workers, results finished in candidate order. Large pictures behind many small ones, and
// spread over the candidates, must neither run last nor leave workers idle while held results wait for
// their turn: the import ends within half the longest picture of the work shared out perfectly, and
// never holds more than three results per worker.
TEST(Import, TheScheduleKeepsTheWorkersBusyWithBoundedHeldResults) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;
        unsigned workers;
    };
    // Repeats the pattern as a whole, so {1, 2, 5, 12, 40} ten times gives 50 candidates with a
    // large one in every fifth place.
    auto repeat = [](std::vector<std::uint64_t> part, int times) {
        std::vector<std::uint64_t> all;
        for (int k = 0; k < times; ++k) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    std::vector<std::uint64_t> small_then_large(30, 1);
    for (int k = 0; k < 8; ++k) small_then_large.push_back(40);
    std::vector<std::uint64_t> large_then_small(8, 40);
    for (int k = 0; k < 30; ++k) large_then_small.push_back(1);
    const Case cases[] = {
        {"camera mix", repeat({1, 2, 5, 12, 40}, 10), 4},
        {"camera mix", repeat({1, 2, 5, 12, 40}, 10), 8},
        {"one large among many small", repeat({1, 1, 1, 1, 1, 1, 1, 1, 1, 60}, 6), 4},
        {"small then large", small_then_large, 2},
        {"small then large", small_then_large, 4},
        {"large then small", large_then_small, 3},
        {"all alike", std::vector<std::uint64_t>(20, 5), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " on " << c.workers << " workers");
        PictureSchedule schedule(c.sizes, c.workers);
        std::map<std::size_t, std::uint64_t> running;  // candidate, ticks left
        std::set<std::size_t> ready;
        std::vector<std::size_t> order;
        // A picture counts as held from its start until finished() is called for it, so both
        // running pictures and results waiting for their turn are included.
        std::size_t held = 0, most_held = 0;
        std::uint64_t ticks = 0;
        while (!schedule.done()) {
            while (running.size() < c.workers) {
                auto i = schedule.next();
                // The schedule may refuse a start although a worker is idle, which is how it
                // bounds the held results. The loop then goes on to finish a result or let time
                // pass.
                if (!i) break;
                order.push_back(*i);
                running.emplace(*i, c.sizes[*i]);
                most_held = std::max(most_held, ++held);
            }
            // Results are finished only at the head, in candidate order. Finishing costs no tick,
            // and the continue goes back to fill workers first, because a finished result may
            // allow another start.
            if (ready.erase(schedule.head())) {
                schedule.finished();
                --held;
                continue;
            }
            // With nothing running and no result at the head, time could pass forever without
            // progress, so the test stops here instead of hanging.
            ASSERT_FALSE(running.empty()) << "the next to finish never started";
            ++ticks;
            for (auto it = running.begin(); it != running.end();) {
                if (--it->second == 0) {
                    ready.insert(it->first);
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
        }
        ASSERT_EQ(order.size(), c.sizes.size());
        // Together with the count above, this shows that every candidate was started exactly once.
        EXPECT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), c.sizes.size());
        const std::uint64_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), std::uint64_t{0});
        const std::uint64_t longest = *std::max_element(c.sizes.begin(), c.sizes.end());
        // The first term is the work per worker, rounded up. The first case has 10 * 60 = 600
        // ticks of work on 4 workers, so it must end within 150 + 40 / 2 = 170 ticks.
        EXPECT_LE(ticks, (total + c.workers - 1) / c.workers + longest / 2);
        EXPECT_LE(most_held, 3u * c.workers);
        // The first to start are the largest of all.
        std::vector<std::uint64_t> sorted = c.sizes;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // Sizes are compared, not candidate numbers, since pictures of equal size may start in
        // either order.
        for (unsigned k = 0; k < c.workers; ++k) EXPECT_EQ(c.sizes[order[k]], sorted[k]) << "start " << k;
    }
    // One worker, or none: every candidate in turn.
    PictureSchedule one({3, 9, 1}, 1);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(one.next(), i);
        EXPECT_EQ(one.next(), std::nullopt);
        one.finished();
    }
    EXPECT_TRUE(one.done());
}

TEST(Import, TakeoutArchiveEntries) {
    Library lib;
    Bytes pic = ingest_test::make_picture("jpg", 30, 20, "red");
    // The added EXIF block carries an orientation but no time. It also makes the bytes differ from
    // the plain picture, which would otherwise be skipped as a duplicate of this one.
    Bytes with_exif = ingest_test::jpeg_with_exif(pic, ingest_test::exif_block(8, nullptr));
    auto zip = lib.dir / "takeout.zip";
    ingest_test::write_file(
        zip, ingest_test::build_zip({ingest_test::zip_deflated("Takeout/Google Photos/2019/IMG_1.jpg", with_exif),
                                     ingest_test::zip_stored("Takeout/Google Photos/2019/IMG_1.jpg.json",
                                                             [] {
                                                                 auto s = sidecar_json("1546300800", 40.5, -3.25);
                                                                 return Bytes(s.begin(), s.end());
                                                             }()),
                                     ingest_test::zip_stored("Takeout/Google Photos/2020/IMG_1.jpg", pic),
                                     ingest_test::zip_stored("Takeout/Google Photos/2020/broken.heic",
                                                             Bytes{'n', 'o', 'p', 'e'})}));
    // A fixed clock makes the fallback time predictable for the entry that has neither an EXIF
    // time nor a sidecar. The tuning holds only a pointer to it, so it must outlive the import.
    common::ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}});
    ImportTuning tuning;
    tuning.clock = &clock;
    auto report = import_tuned(zip, "alice", "user/alice", *lib.replica, *lib.store, ImportLimits{}, lib.recorder(), tuning);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->imported.size(), 2u);
    ASSERT_EQ(report->failed.size(), 1u);
    // An entry is named by the archive's path, then "!/", then its path inside the archive.
    EXPECT_EQ(report->failed[0].first, zip.string() + "!/Takeout/Google Photos/2020/broken.heic");
    EXPECT_EQ(report->failed[0].second, "media: unknown or unsupported media format");

    auto items = lib.items();
    ASSERT_EQ(items.size(), 2u);
    const replica::ItemRow* with_sidecar = nullptr;
    const replica::ItemRow* without = nullptr;
    // Both items are called IMG_1.jpg, so they are told apart by content hash.
    for (const auto& i : items) (i.orig_hash == ingest_test::sha256_hex(with_exif) ? with_sidecar : without) = &i;
    ASSERT_TRUE(with_sidecar && without);
    EXPECT_EQ(with_sidecar->taken_at, 1546300800);
    EXPECT_EQ(with_sidecar->lat, 40.5);
    EXPECT_EQ(with_sidecar->lon, -3.25);
    EXPECT_EQ(with_sidecar->width, 20u);  // orientation 8
    EXPECT_EQ(with_sidecar->height, 30u);
    EXPECT_EQ(with_sidecar->filename, "IMG_1.jpg");
    // The same name in another folder of the archive keeps the archive's read time and no position.
    EXPECT_EQ(without->taken_at, 1700000000);
    EXPECT_EQ(without->lat, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(lib.blob(BlobClass::Orig, without->orig_hash)));
}

TEST(Import, AFolderNamedWithBangSlashIsHashedFromDisk) {
    Library lib;
    // The folder's name ends in the first character of the "!/" that separates an archive from its
    // entry, so the picture's path looks like an archive entry's. It must still be read as a plain
    // file.
    auto src = lib.dir / "trip!";
    ingest_test::write_file(src / "x.png", ingest_test::make_picture("png", 8, 8));
    auto report = lib.import(src);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->imported.size(), 1u);
    // Event 0 is Found and event 1 the picture. The check proves that the path really contains the
    // separator and that the case was put to the test.
    EXPECT_NE(std::get<ImportEvent::Imported>(lib.events[1].value).path.find("!/"), std::string::npos);
}

TEST(Thumbs, FitWithinSizes) {
    // The longer side is brought down to the edge, and the other follows, rounded and never below
    // 1. For 300x200 to 100 it is 200 * 100 / 300 = 66.7, so 67; for 5000x10 it is 0.2, so 1. A
    // picture smaller than the edge keeps its size, and an edge of 0 acts like 1.
    struct Case {
        std::uint32_t w, h, edge, ow, oh;
    } cases[] = {{300, 200, 100, 100, 67}, {5000, 10, 100, 100, 1}, {300, 200, 512, 300, 200},
                 {4000, 3000, 2048, 2048, 1536}, {10, 10, 0, 1, 1}, {3, 2000, 512, 1, 512}};
    for (const auto& c : cases) {
        thumbs::RgbaImage img;
        img.width = c.w;
        img.height = c.h;
        img.pixels.assign(std::size_t{c.w} * c.h * 4, 200);
        auto out = thumbs::fit_within(img, c.edge);
        ASSERT_TRUE(out) << c.w << "x" << c.h;
        EXPECT_EQ(out->width, c.ow) << c.w << "x" << c.h << " to " << c.edge;
        EXPECT_EQ(out->height, c.oh) << c.w << "x" << c.h << " to " << c.edge;
    }
    // It claims 2000x2 but holds no pixels. The mismatch must come back as an error, not as a read
    // past the end of the buffer.
    thumbs::RgbaImage bad;
    bad.width = 2000;
    bad.height = 2;
    auto err = thumbs::fit_within(bad, 100);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with("unsupported media: resize source: ")) << err.error().message();
}

TEST(Thumbs, OrientationTable) {
    // A 3x2 picture whose pixels carry their own coordinates.
    thumbs::RgbaImage img;
    img.width = 3;
    img.height = 2;
    // Red holds x and green holds y, so each output pixel tells where it came from.
    for (std::uint8_t y = 0; y < 2; ++y)
        for (std::uint8_t x = 0; x < 3; ++x) img.pixels.insert(img.pixels.end(), {x, y, 0, 255});
    struct Case {
        // Quarter turns go clockwise and come first, the left-right mirror second. With one turn
        // and a mirror, pixel (0, 0) moves to (1, 0) and then to (0, 0), as the row with at = (y,
        // x) says. Mirroring first would give another result for odd turns.
        std::uint8_t mirror, turns;
        std::uint32_t w, h;
        // where input pixel (x, y) lands
        std::pair<std::uint32_t, std::uint32_t> (*at)(std::uint32_t x, std::uint32_t y);
    } cases[] = {
        {0, 0, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair(x, y); }},
        {1, 0, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair(2 - x, y); }},
        {0, 2, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair(2 - x, 1 - y); }},
        {1, 2, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair(x, 1 - y); }},
        {1, 1, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair(y, x); }},
        {0, 1, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair(1 - y, x); }},
        {1, 3, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair(1 - y, 2 - x); }},
        {0, 3, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair(y, 2 - x); }},
    };
    for (const auto& c : cases) {
        auto out = thumbs::orient(img, c.mirror, c.turns);
        ASSERT_EQ(out.width, c.w);
        ASSERT_EQ(out.height, c.h);
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 3; ++x) {
                auto [ox, oy] = c.at(x, y);
                // Rows lie one after another with four bytes a pixel. For one turn without a
                // mirror, input (2, 1) lands at (0, 2) in a picture 2 wide, at byte (2 * 2 + 0) *
                // 4 = 16.
                const std::uint8_t* p = &out.pixels[(oy * out.width + ox) * 4];
                EXPECT_EQ(p[0], x) << int(c.mirror) << "/" << int(c.turns);
                EXPECT_EQ(p[1], y) << int(c.mirror) << "/" << int(c.turns);
            }
    }
}

TEST(Thumbs, WithoutEncoderOnlyThePlaceholder) {
    Bytes png = ingest_test::make_picture("png", 300, 200);
    auto t = thumbs::make_thumbnails(thumbs::PictureRef::archive_entry("a.zip!/p.png"), png, 0, 1);
    ASSERT_TRUE(t) << t.error().message();
    // The last argument asks for one quarter turn, so 300x200 is reported as 200x300: the size is
    // that of the picture as shown.
    EXPECT_EQ(t->width, 200u);
    EXPECT_EQ(t->height, 300u);
    EXPECT_FALSE(t->thumb || t->preview);
    auto full = thumbs::full_size_avif(thumbs::PictureRef::archive_entry("a.zip!/p.png"), png, 0, 0);
    // Two layers are checked: the call succeeds, and the optional inside it is empty. A missing
    // encoder is no error here.
    ASSERT_TRUE(full);
    EXPECT_FALSE(*full);
    EXPECT_EQ(thumbs::transcode_video().error().message(),
              "unsupported media: video transcode lands with the video milestone");
}

}  // namespace

namespace {

// Without an encoder the back-fill reads nothing: even a replica without its items table gives 0.
TEST(Backfill, WithoutAnEncoderReturnsZeroWithoutAQuery) {
    Library lib;
    // Without the table a query on items would fail, so a successful 0 shows that the back-fill
    // returned before asking for them.
    ASSERT_TRUE(lib.replica->conn().exec("DROP TABLE items"));
    auto r = pixorafe::ingest::backfill_derivatives(*lib.replica, *lib.store);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 0u);
}

}  // namespace
