// The back-fill with the real ffmpeg encoders, over items whose derived images are missing.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "import_support.hpp"
#include "media/video/avif.hpp"
#include "media/video/encode.hpp"
#include "pixorafe/ingest/backfill.hpp"

namespace {

using ingest_test::Library;
using pixoraserver::repo::BlobClass;

// Runs a query and returns its first column as text, one entry for each row. A statement that
// fails to prepare is recorded as a test failure and gives an empty list; an error while stepping
// ends the list just as the last row does.
std::vector<std::string> column(pixorafe::sync::replica::Replica& r, const std::string& sql) {
    std::vector<std::string> out;
    auto st = r.conn().prepare(sql);
    EXPECT_TRUE(st) << r.conn().failure().text();
    while (st && st->step().value_or(false)) {
        // SQLite owns this text and may free it at the next step, so it is copied into the result
        // at once. An SQL NULL comes back as a null pointer and is written as the word NULL.
        auto* t = sqlite3_column_text(st->raw(), 0);
        out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    return out;
}

// Four imported items are put into different states of missing renditions, then back-filled twice:
// the first run must fill just the two it can, the second must find nothing more to fill.
TEST(Backfill, FillsWhatAnEncoderLessImportLeftEmpty) {
    ASSERT_TRUE(media::video::ffmpeg_available());
    Library lib;
    const auto src = lib.dir / "pictures";
    std::filesystem::create_directories(src);
    const char* colors[] = {"red", "green", "blue", "yellow"};
    const char* names[] = {"both.png", "preview.png", "deleted.png", "lost.png"};
    for (int i = 0; i < 4; ++i) {
        // A colour for each name gives the files different contents, hence different hashes:
        // removing the original of lost.png below leaves the other three in place.
        auto bytes = ingest_test::make_picture("png", 64, 48, colors[i]);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the import reads it.
        std::ofstream(src / names[i], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
    }
    auto report = lib.import(src);
    ASSERT_TRUE(report && report->imported.size() == 4u);
    auto& db = lib.replica->conn();
    // What an import without an encoder leaves behind.
    ASSERT_TRUE(db.exec("UPDATE items SET thumb_hash = NULL, preview_hash = NULL WHERE filename != 'preview.png'; "
                        "UPDATE items SET preview_hash = NULL WHERE filename = 'preview.png'; "
                        "UPDATE items SET deleted_at = 5 WHERE filename = 'deleted.png'; DELETE FROM outbox;"));
    // Read after the hashes were cleared, so preview.png alone still has a thumbnail hash here.
    const auto before = column(*lib.replica, "SELECT filename || ' ' || coalesce(thumb_hash, 'NULL') FROM items ORDER BY filename");
    // The row stays while its original goes, which leaves the back-fill nothing to decode for this
    // item.
    for (const auto& item : lib.items())
        if (item.filename == "lost.png") std::filesystem::remove(lib.blob(BlobClass::Orig, item.orig_hash));

    auto filled = pixorafe::ingest::backfill_derivatives(*lib.replica, *lib.store);
    ASSERT_TRUE(filled) << filled.error().message();
    // Both.png and preview.png count. The deleted item and the one without its original are passed
    // over, and neither makes the whole call fail.
    EXPECT_EQ(*filled, 2u);

    // The outbox was emptied above, so these rows come from the back-fill. Each names just the
    // columns that were empty: preview.png kept its thumbnail, so only preview_hash is listed for
    // it.
    EXPECT_EQ(column(*lib.replica, "SELECT i.filename || ' ' || o.if_null FROM outbox o JOIN items i ON i.id = o.row_id "
                                   "ORDER BY i.filename"),
              (std::vector<std::string>{R"(both.png ["thumb_hash","preview_hash"])", R"(preview.png ["preview_hash"])"}));
    for (const auto& item : lib.items()) {
        const bool changed = item.filename == "both.png" || item.filename == "preview.png";
        EXPECT_EQ(item.preview_hash.has_value(), changed) << item.filename.value_or("");
        EXPECT_EQ(item.thumb_hash.has_value(), changed) << item.filename.value_or("");
        if (changed) {
            EXPECT_TRUE(std::filesystem::exists(lib.blob(BlobClass::Thumb, *item.thumb_hash)));
            EXPECT_TRUE(std::filesystem::exists(lib.blob(BlobClass::Preview, *item.preview_hash)));
        }
    }
    // The kept thumbnail stays as it was.
    const auto after = column(*lib.replica, "SELECT filename || ' ' || coalesce(thumb_hash, 'NULL') FROM items ORDER BY filename");
    // Sorted by name the rows are both, deleted, lost, preview, so index 3 is preview.png.
    EXPECT_EQ(after[3], before[3]);

    auto again = pixorafe::ingest::backfill_derivatives(*lib.replica, *lib.store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST(Backfill, AnOriginalTooLargeToHoldIsDecodedFromItsFileAndFitted) {
    ASSERT_TRUE(media::video::ffmpeg_available());
    // Wider than the preview, so ffmpeg hands the picture over already fitted to it; the JPEG is
    // wide enough for its decoder to work at half size.
    struct Picture {
        const char* ext;
        int width, height;
    };
    // Half of 4200 is 2100, still above the preview's 2048; half of 2600 would be 1300, below it.
    for (const Picture p : {Picture{"png", 2600, 1000}, Picture{"jpg", 4200, 1616}}) {
        SCOPED_TRACE(p.ext);
        // A new library for each picture keeps the counts of one below true on the second round.
        Library lib;
        const auto src = lib.dir / "pictures";
        std::filesystem::create_directories(src);
        auto bytes = ingest_test::make_picture(p.ext, p.width, p.height, "teal");
        std::ofstream(src / (std::string("wide.") + p.ext), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto report = lib.import(src);
        ASSERT_TRUE(report && report->imported.size() == 1u);
        // The import had an encoder and made its own renditions; clearing both hashes makes the
        // ones checked below the work of the back-fill.
        ASSERT_TRUE(lib.replica->conn().exec("UPDATE items SET thumb_hash = NULL, preview_hash = NULL; DELETE FROM outbox;"));

        // Any original over 1 KiB counts as too large to hold here.
        auto filled = pixorafe::ingest::backfill_derivatives(*lib.replica, *lib.store, 1024);
        ASSERT_TRUE(filled) << filled.error().message();
        EXPECT_EQ(*filled, 1u);
        const auto items = lib.items();
        ASSERT_EQ(items.size(), 1u);
        ASSERT_TRUE(items[0].thumb_hash && items[0].preview_hash);
        struct Rendition {
            BlobClass cls;
            std::string hash;
            std::uint32_t edge;
        };
        for (const Rendition& r : {Rendition{BlobClass::Thumb, *items[0].thumb_hash, 512},
                                  Rendition{BlobClass::Preview, *items[0].preview_hash, 2048}}) {
            std::ifstream in(lib.blob(r.cls, r.hash), std::ios::binary);
            std::vector<std::uint8_t> avif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto image = media::video::avif::decode_avif(avif);
            ASSERT_TRUE(image) << image.error().message();
            EXPECT_EQ(image->width, r.edge);
            // For 2600 by 1000 the expected heights are about 787.7 at 2048 and 196.9 at 512. The
            // margin of 2 leaves room for rounding to whole pixels.
            EXPECT_NEAR(static_cast<double>(image->height), double(r.edge) * p.height / p.width, 2.0);
        }
    }
}

}  // namespace
