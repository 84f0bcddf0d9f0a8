#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <span>
#include <utility>

#include "pixoraserver_repo/sweep.hpp"
#include "forwarding_store.hpp"
#include "sync_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace pixoraserver::repo::sweep;
namespace fs = std::filesystem;
using repo_test::Forwarding;
using repo_test::set_mtime;

constexpr std::int64_t kDay = 86400;


class SweepTest : public ::testing::Test {
protected:
    repo_test::TestDb t;
    FileBlobStore store{t.dir.path() / "blobroot"};
    std::int64_t now = now_unix();

    // Stores a blob and ages it to `age_days` (the last commit that long ago).
    std::string stored(BlobClass c, const std::string& content, std::int64_t age_days = 60) {
        std::string h = blobs::sha256_hex(content);
        EXPECT_TRUE(store.put(c, h, content));
        set_mtime(*blobs::blob_path(store.root(), c, h), now - age_days * kDay);
        return h;
    }
    bool exists(BlobClass c, const std::string& h) { return fs::exists(*blobs::blob_path(store.root(), c, h)); }
    void item(const std::string& id, const std::string& column, const std::string& h,
              std::optional<std::int64_t> deleted_at = std::nullopt) {
        std::string orig = column == "orig_hash" ? h : "unrelated-" + id;
        std::string sql =
            "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, deleted_at" +
            (column == "orig_hash" ? std::string() : ", " + column) + ") VALUES ('" + id +
            "', 'a', 'user/a', 1, 'photo', 0, '" + orig + "', 'p', " +
            (deleted_at ? std::to_string(*deleted_at) : std::string("NULL")) +
            (column == "orig_hash" ? std::string() : ", '" + h + "'") + ")";
        repo_test::exec(t.db, sql);
    }
};

TEST_F(SweepTest, EmptyStore) {
    auto r = run_sweep(t.db, store, kGraceSeconds);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (SweepCounts{0, 0, 0}));
}

TEST_F(SweepTest, KeepsReferencedRecentlyTombstonedAndYoungBlobs) {
    auto live = stored(BlobClass::Orig, "live");
    auto tomb29 = stored(BlobClass::Orig, "tombstoned 29 days ago");
    auto tomb31 = stored(BlobClass::Orig, "tombstoned 31 days ago");
    auto orphan_old = stored(BlobClass::Orig, "nobody names me", 31);
    auto orphan_young = stored(BlobClass::Thumb, "uploaded before its item", 29);
    auto wrong_class = stored(BlobClass::Thumb, "named only as an orig");
    item("i1", "orig_hash", live);
    item("i2", "orig_hash", tomb29, now - 29 * kDay);
    item("i3", "orig_hash", tomb31, now - 31 * kDay);
    item("i4", "orig_hash", wrong_class);

    auto r = run_sweep(t.db, store, kGraceSeconds);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(exists(BlobClass::Orig, live));
    EXPECT_TRUE(exists(BlobClass::Orig, tomb29));
    EXPECT_FALSE(exists(BlobClass::Orig, tomb31));
    EXPECT_FALSE(exists(BlobClass::Orig, orphan_old));
    EXPECT_TRUE(exists(BlobClass::Thumb, orphan_young));  // unreferenced, but committed within the grace period
    EXPECT_TRUE(exists(BlobClass::Thumb, wrong_class));  // named as an orig, read by its hash in any class
    EXPECT_EQ(r->deleted, 2u);
    EXPECT_EQ(r->referenced, 3u);  // live, tomb29, wrong_class (as orig)
}

// Item rows are never deleted, so a library without a single one has never named a blob: a
// blob store beside it belongs to another library (a new database where the old one was
// expected, say). The sweep deletes none of its blobs; once the library names blobs, the
// unreferenced ones go as usual.
TEST_F(SweepTest, ALibraryThatNeverNamedABlobDeletesNone) {
    auto a = stored(BlobClass::Orig, "photo of the other library");
    auto b = stored(BlobClass::Preview, "its preview");
    auto r = run_sweep(t.db, store, kGraceSeconds);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (SweepCounts{0, 0, 0}));
    EXPECT_TRUE(exists(BlobClass::Orig, a));
    EXPECT_TRUE(exists(BlobClass::Preview, b));

    item("gone", "orig_hash", blobs::sha256_hex(std::string_view("long deleted")), now - 400 * kDay);
    r = run_sweep(t.db, store, kGraceSeconds);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (SweepCounts{0, 2, 0}));
    EXPECT_FALSE(exists(BlobClass::Orig, a));
    EXPECT_FALSE(exists(BlobClass::Preview, b));
}

TEST_F(SweepTest, SameHashInTwoClassesCountsTwice) {
    auto h = stored(BlobClass::Orig, "both");
    stored(BlobClass::Thumb, "both");
    item("i1", "orig_hash", h);
    repo_test::exec(t.db, "UPDATE items SET thumb_hash = '" + h + "'");
    auto r = run_sweep(t.db, store, kGraceSeconds);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (SweepCounts{2, 0, 0}));
}

TEST_F(SweepTest, StaleStagingFilesGo) {
    auto old_h = blobs::sha256_hex(std::string_view("old upload"));
    auto young_h = blobs::sha256_hex(std::string_view("young upload"));
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, old_h, std::string_view("old")));
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, young_h, std::string_view("you")));
    set_mtime(*blobs::staging_path(store.root(), BlobClass::Orig, old_h), now - 8 * kDay);
    set_mtime(*blobs::staging_path(store.root(), BlobClass::Orig, young_h), now - 6 * kDay);
    auto r = run_sweep(t.db, store, kGraceSeconds);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stale_staging_deleted, 1u);
    EXPECT_EQ(*store.staged_len(BlobClass::Orig, young_h), 3u);
    EXPECT_EQ(*store.staged_len(BlobClass::Orig, old_h), 0u);
}

TEST_F(SweepTest, FailureInMkvLeavesEarlierDeletionsAndReportsTheLine) {
    auto orig = stored(BlobClass::Orig, "orig orphan");
    auto avif = stored(BlobClass::Avif, "avif orphan");
    auto thumb = stored(BlobClass::Thumb, "thumb orphan");
    item("gone", "orig_hash", blobs::sha256_hex(std::string_view("long deleted")), now - 400 * kDay);
    auto stale = blobs::sha256_hex(std::string_view("stale"));
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, stale, std::string_view("s")));
    set_mtime(*blobs::staging_path(store.root(), BlobClass::Orig, stale), now - 8 * kDay);

    // A store whose mkv listing fails.
    struct FailingMkv final : Forwarding {
        using Forwarding::Forwarding;
        RepoResult<std::vector<std::string>> list(BlobClass c) override {
            if (c == BlobClass::Mkv) return std::unexpected(RepoError::io_errno(EACCES));
            return inner.list(c);
        }
    } failing(store);

    auto r = run_sweep(t.db, failing, kGraceSeconds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io: Permission denied (os error 13)");
    EXPECT_FALSE(exists(BlobClass::Orig, orig));
    EXPECT_FALSE(exists(BlobClass::Avif, avif));
    EXPECT_TRUE(exists(BlobClass::Thumb, thumb));
    EXPECT_EQ(*store.staged_len(BlobClass::Orig, stale), 1u);  // staging not swept

    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    sweep_and_report(t.db, failing, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "sweep failed (will retry tomorrow): io: Permission denied (os error 13)\n");
    std::free(buf);

    out = ::open_memstream(&buf, &len);
    sweep_and_report(t.db, store, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "sweep: SweepCounts { referenced: 0, deleted: 1, stale_staging_deleted: 1 }\n");
    std::free(buf);
}

// An upload that finds the blob stored (answered "already stored", or its own commit finding
// the one copy) marks it young, and its client then pushes the item that names it. When that
// happens after the sweep judged the blob old, the sweep must not delete it: the item would
// name a missing blob for ever.
TEST_F(SweepTest, ABlobFoundStoredAfterTheAgeCheckIsNotDeleted) {
    struct Case {
        const char* name;
        std::function<bool(FileBlobStore&, const std::string& hash, const std::string& content)> step;
    };
    const Case cases[] = {
        {"already stored", [](FileBlobStore& s, const std::string& h,
                              const std::string&) { return s.keep(BlobClass::Orig, h).value_or(false); }},
        {"upload commit", [](FileBlobStore& s, const std::string& h, const std::string& c) {
             auto step = s.stage_chunk_for("bob", BlobClass::Orig, h, 0,
                                           std::span(reinterpret_cast<const unsigned char*>(c.data()), c.size()), true);
             return step && step->done;
         }},
        {"put", [](FileBlobStore& s, const std::string& h,
                   const std::string& c) { return s.put(BlobClass::Orig, h, c).has_value(); }},
    };
    item("gone", "orig_hash", blobs::sha256_hex(std::string_view("long deleted")), now - 400 * kDay);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string content = std::string("old orphan for ") + tc.name;
        auto h = stored(BlobClass::Orig, content);

        // The upload's step runs right after the sweep has read the blob's age.
        struct StepAfterAge final : Forwarding {
            std::function<void()> step;
            using Forwarding::Forwarding;
            RepoResult<std::optional<std::int64_t>> stored_at(BlobClass c, std::string_view h) override {
                auto at = inner.stored_at(c, h);
                if (step) std::exchange(step, nullptr)();
                return at;
            }
        } racing(store);
        bool answered_stored = false;
        racing.step = [&] { answered_stored = tc.step(store, h, content); };

        auto r = run_sweep(t.db, racing, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(answered_stored);
        EXPECT_TRUE(exists(BlobClass::Orig, h));
        EXPECT_EQ(r->deleted, 0u);
    }
}

// A staging file that an upload holds under its lock is being appended to or committed: the
// staging sweep leaves it, however old its last write. Removed under the upload, the upload's
// commit would rename whatever file took the name next, unchecked, into the blob store.
TEST_F(SweepTest, AStagingFileUnderAnUploadsLockIsNotSwept) {
    auto h = blobs::sha256_hex(std::string_view("resumed after a week"));
    ASSERT_TRUE(store.stage_chunk_for("bob", BlobClass::Orig, h, 0,
                                      std::span(reinterpret_cast<const unsigned char*>("resumed"), 7), false));
    auto path = *blobs::user_staging_path(store.root(), "bob", BlobClass::Orig, h);
    set_mtime(path, now - 8 * kDay);
    {
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as an upload holds it while it writes
        auto swept = store.sweep_staging(kStagingAgeSeconds);
        ::close(fd);
        ASSERT_TRUE(swept);
        EXPECT_EQ(*swept, 0u);
        EXPECT_TRUE(fs::exists(path));
    }
    auto swept = store.sweep_staging(kStagingAgeSeconds);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 1u);
    EXPECT_FALSE(fs::exists(path));
}

// A trash is stamped with its device's clock. A clock months behind (or before 1970, which
// stamps 0) must not make the sweep delete the original at once: the grace runs from when the
// library accepted the trash, and a restore from any device finds the original again. The row
// keeps the stamp its device sent.
TEST_F(SweepTest, ATrashStampedByAClockBehindKeepsTheOriginalForTheGrace) {
    struct Case {
        const char* name;
        std::int64_t deleted_at;
    };
    const Case cases[] = {
        {"clock years behind", 1'000'000'000},
        {"clock before 1970", 0},
        {"clock 31 days behind", now - 31 * kDay},
    };
    auto push = [&](const pixoraserver_types::ItemRow& row) {
        auto r = sync::apply_push(t.db, "a", repo_test::push_request("user/a", {repo_test::change("k", row)}));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->accepted.size(), 1u);
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string id = std::string("item ") + tc.name;
        auto row = repo_test::item(id, "a");
        row.orig_hash = stored(BlobClass::Orig, std::string("original of ") + tc.name);
        push(row);
        push(repo_test::tombstoned(row, tc.deleted_at));
        EXPECT_EQ(repo_test::query_int(t.db, "SELECT deleted_at AS v FROM items WHERE id = '" + id + "'"),
                  tc.deleted_at);

        auto r = run_sweep(t.db, store, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(exists(BlobClass::Orig, row.orig_hash));

        // Trashed again while in the trash, with a stamp as old: the grace still runs from the
        // first acceptance.
        push(repo_test::tombstoned(row, tc.deleted_at));
        r = run_sweep(t.db, store, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(exists(BlobClass::Orig, row.orig_hash));

        push(row);  // restored
        r = run_sweep(t.db, store, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(exists(BlobClass::Orig, row.orig_hash));

        // Trashed once more: once the grace has passed since the library accepted it, the
        // original goes.
        push(repo_test::tombstoned(row, tc.deleted_at));
        r = run_sweep(t.db, store, 0);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(exists(BlobClass::Orig, row.orig_hash));
    }
}

// An item already in the trash when the library is upgraded has no record of when its trash
// was accepted: it counts as accepted at the upgrade, so one stamped by a clock far behind is
// not swept by the upgraded server's first sweep.
TEST(SweepUpgrade, AnItemTrashedBeforeTheUpgradeKeepsItsOriginalForTheGrace) {
    repo_test::TempDir dir;
    const auto file = dir.path() / "library.sqlite";
    FileBlobStore store{dir.path() / "blobroot"};
    const std::string hash = blobs::sha256_hex(std::string_view("trashed by a clock at 0"));
    ASSERT_TRUE(store.put(BlobClass::Orig, hash, "trashed by a clock at 0"));
    set_mtime(*blobs::blob_path(store.root(), BlobClass::Orig, hash), now_unix() - 60 * kDay);
    {
        const Db before(file);
        auto conn = db::connect(before);
        ASSERT_TRUE(conn);
        auto list = db::migrations();
        ASSERT_TRUE(sqlite_migrate::run_migrations(*conn, list.first(list.size() - 1)));
        ASSERT_TRUE(conn->exec("INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, "
                               "deleted_at) VALUES ('i', 'a', 'user/a', 1, 'photo', 0, '" + hash + "', 'p', 0)"));
    }
    auto upgraded = db::open(file);
    ASSERT_TRUE(upgraded) << upgraded.error().message();
    auto r = run_sweep(*upgraded, store, kGraceSeconds);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(fs::exists(*blobs::blob_path(store.root(), BlobClass::Orig, hash)));
    EXPECT_EQ(repo_test::query_int(*upgraded, "SELECT deleted_at AS v FROM items WHERE id = 'i'"), 0);
}

// The library's clock ran ahead when it accepted a trash and was set back since: the trash
// counts as accepted at the next sweep, and its original goes once the grace has passed from
// there, not when the clock reaches the stamp.
TEST_F(SweepTest, ATrashAcceptedWhileTheClockRanAheadIsNotKeptUntilTheClockCatchesUp) {
    struct Case {
        const char* name;
        std::int64_t ahead;
    };
    const Case cases[] = {
        {"a year ahead", 365 * kDay},
        {"an hour ahead", 3600},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string id = std::string("item ") + tc.name;
        auto row = repo_test::item(id, "a");
        row.orig_hash = stored(BlobClass::Orig, std::string("original of ") + tc.name);
        for (const auto& r : {row, repo_test::tombstoned(row, now - 31 * kDay)}) {
            auto pushed = sync::apply_push(t.db, "a", repo_test::push_request("user/a", {repo_test::change("k", r)}));
            ASSERT_TRUE(pushed) << pushed.error().message();
            ASSERT_EQ(pushed->accepted.size(), 1u);
        }
        repo_test::exec(t.db, "UPDATE trash_accepted SET accepted_at = " + std::to_string(now + tc.ahead) +
                                  " WHERE item_id = '" + id + "'");

        auto r = run_sweep(t.db, store, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(exists(BlobClass::Orig, row.orig_hash));
        EXPECT_LE(repo_test::query_int(t.db, "SELECT accepted_at AS v FROM trash_accepted WHERE item_id = '" + id + "'"),
                  now_unix());

        r = run_sweep(t.db, store, 0);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(exists(BlobClass::Orig, row.orig_hash));
    }
}

// Blobs committed while the library's clock ran ahead (set back since) are marked in the
// future: an unreferenced one is young as of the sweep and marked so, not kept until the clock
// reaches its mark. Kept either way at this sweep.
TEST_F(SweepTest, AnUnreferencedBlobMarkedAheadOfTheClockIsMarkedAsNow) {
    struct Case {
        const char* name;
        BlobClass cls;
        std::int64_t ahead;
    };
    const Case cases[] = {
        {"orig a year ahead", BlobClass::Orig, 365 * kDay},
        {"thumb an hour ahead", BlobClass::Thumb, 3600},
    };
    item("named", "orig_hash", stored(BlobClass::Orig, "named by an item"));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto h = stored(tc.cls, std::string("unreferenced ") + tc.name);
        set_mtime(*blobs::blob_path(store.root(), tc.cls, h), now + tc.ahead);

        auto r = run_sweep(t.db, store, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(exists(tc.cls, h));
        auto at = store.stored_at(tc.cls, h);
        ASSERT_TRUE(at && *at);
        EXPECT_LE(**at, now_unix());
    }
}

// A staging file written while the library's clock ran ahead (set back since) counts as
// written at the sweep: it goes once the staging age has passed from there.
TEST_F(SweepTest, AStagingFileWrittenAheadOfTheClockIsCountedAsWrittenNow) {
    const std::int64_t aheads[] = {365 * kDay, 3600};
    for (auto ahead : aheads) {
        SCOPED_TRACE(ahead);
        auto h = blobs::sha256_hex("staged " + std::to_string(ahead));
        ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, h, std::string_view("par")));
        auto path = *blobs::staging_path(store.root(), BlobClass::Orig, h);
        set_mtime(path, now + ahead);

        auto swept = store.sweep_staging(kStagingAgeSeconds);
        ASSERT_TRUE(swept) << swept.error().message();
        EXPECT_EQ(*swept, 0u);
        EXPECT_EQ(*store.staged_len(BlobClass::Orig, h), 3u);
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_LE(st.st_mtim.tv_sec, now_unix());
    }
}

// A trash stamped by a device clock ahead of the library's: the grace runs from when the
// library accepted it, not from the stamp. Without a record of the acceptance, the stamp
// still keeps the original.
TEST_F(SweepTest, ATrashStampedByAClockAheadIsKeptForTheGraceFromItsAcceptance) {
    struct Case {
        const char* name;
        std::int64_t ahead;
        bool accepted_record;
        bool kept_without_grace;
    };
    const Case cases[] = {
        {"clock a year ahead", 365 * kDay, true, false},
        {"clock an hour ahead", 3600, true, false},
        {"clock a year ahead, no acceptance on record", 365 * kDay, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string id = std::string("item ") + tc.name;
        auto row = repo_test::item(id, "a");
        row.orig_hash = stored(BlobClass::Orig, std::string("original of ") + tc.name);
        for (const auto& r : {row, repo_test::tombstoned(row, now + tc.ahead)}) {
            auto pushed = sync::apply_push(t.db, "a", repo_test::push_request("user/a", {repo_test::change("k", r)}));
            ASSERT_TRUE(pushed) << pushed.error().message();
            ASSERT_EQ(pushed->accepted.size(), 1u);
        }
        if (!tc.accepted_record) repo_test::exec(t.db, "DELETE FROM trash_accepted WHERE item_id = '" + id + "'");

        auto r = run_sweep(t.db, store, kGraceSeconds);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(exists(BlobClass::Orig, row.orig_hash));

        r = run_sweep(t.db, store, 0);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(exists(BlobClass::Orig, row.orig_hash), tc.kept_without_grace);
    }
}

TEST_F(SweepTest, OnlyHashColumnsAreQueried) {
    auto conn = db::connect(t.db);
    ASSERT_TRUE(conn);
    ReferencedSets sets;
    auto r = referenced_hashes(*conn, "id FROM items; DROP TABLE items; --", BlobClass::Orig, 0, sets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RepoError::Kind::Invalid);
}

}  // namespace
