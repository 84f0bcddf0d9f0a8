// Sync passes against the real server's routes, running in-process on 127.0.0.1: a change or
// a row that the server refuses for ever must not stop the passes that come after it.

#include <gtest/gtest.h>

#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "rows_support.hpp"
#include "server_process.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::replica {
namespace {

using namespace pixorafe::sync::testing;

// A signed-in device of `user` on the live server.
http::RemoteClient device(server_test::LiveServer& live, const std::string& user) {
    server_test::add_user(live.state(), user, "password of " + user);
    return http::bearer_client(fmt::format("http://127.0.0.1:{}", live.port()),
                               server_test::sign_in(live.port(), user, "password of " + user));
}

std::expected<SyncReport, SyncError> pass(Replica& r, const SyncTransport& t, const std::vector<std::string>& scopes) {
    return sync_once(r, t, scopes, [](SyncStatus) {});
}

// Two devices of ann's on one live server, each with a replica of its own.
class SyncServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(a && b); }
    ScopedDataHome home;
    server_test::LiveServer live;
    const http::RemoteClient ann = device(live, "ann");
    TempDir dir;
    ReplicaResult<Replica> a = open_replica(dir / "a.sqlite");
    ReplicaResult<Replica> b = open_replica(dir / "b.sqlite");
    const std::vector<std::string> scopes = {"user/ann"};
};

TEST_F(SyncServer, AChangeLeftUnderAnotherAccountsScopeWaitsForItAndThePassGoesOn) {

    // Another device of ann's puts an album on the server.
    ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(album("from-b", "user/ann", 0))));
    ASSERT_TRUE(pass(*b, ann, scopes));

    // This device still holds an edit queued under the scope of the account it used before.
    AlbumRow old = album("kept", "user/old", 0);
    old.owner = "old";
    ASSERT_TRUE(outbox_enqueue(*a, "user/old", Row(old)));
    ASSERT_TRUE(outbox_enqueue(*a, "user/ann", Row(album("from-a", "user/ann", 0))));

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto rep = pass(*a, ann, scopes);
        ASSERT_TRUE(rep) << rep.error().message();
        EXPECT_EQ(column_texts(*a, "SELECT scope FROM outbox"), std::vector<std::string>{"user/old"});
        EXPECT_EQ(column_texts(*a, "SELECT id FROM albums ORDER BY id"),
                  (std::vector<std::string>{"from-a", "from-b", "kept"}))
            << "ann's albums are pulled and the waiting change's row stays";
    }
    EXPECT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"), std::vector<std::string>{"from-b"});
    ASSERT_TRUE(pass(*b, ann, scopes));
    EXPECT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"), (std::vector<std::string>{"from-a", "from-b"}));

    // Its own account signs in on this device again: the change lands.
    const auto old_account = device(live, "old");
    auto rep = pass(*a, old_account, {"user/old"});
    ASSERT_TRUE(rep) << rep.error().message();
    EXPECT_EQ(count(*a, "outbox"), 0);
    auto c = open_replica(dir / "c.sqlite");
    ASSERT_TRUE(c);
    ASSERT_TRUE(pass(*c, old_account, {"user/old"}));
    EXPECT_EQ(column_texts(*c, "SELECT id FROM albums ORDER BY id"), std::vector<std::string>{"kept"});
}

// One member's row too large for any pull answer (the client reads at most 10 MiB of one, and
// a page holds up to 500 rows) would fail that page for every reader of the scope on every
// pass. Such a change is turned down at its push; the rest of its batch lands.
TEST_F(SyncServer, ARowTooLargeForAPullPageIsTurnedDownAndReadersKeepSyncing) {
    const std::string huge(11 * 1024 * 1024, 'x');

    ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(album("old", "user/ann", 0))));
    ASSERT_TRUE(pass(*b, ann, scopes));

    struct Case {
        const char* name;
        AlbumRow row;
        std::vector<std::string> b_after;  // titles on the pushing device afterwards
    };
    AlbumRow renamed = album("old", "user/ann", 0);
    renamed.title = huge;
    AlbumRow fresh = album("new", "user/ann", 0);
    fresh.title = huge;
    const Case cases[] = {
        {"an edit is put back to the stored row", renamed, {"Trip", "Trip"}},
        {"a new row is not kept", fresh, {"Trip", "Trip"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ok_id = fmt::format("ok{}", n++);
        ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(c.row)));
        ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(album(ok_id, "user/ann", 0))));
        auto pushed = pass(*b, ann, scopes);
        ASSERT_TRUE(pushed) << pushed.error().message();
        EXPECT_EQ(pushed->rejected, 1u);
        EXPECT_EQ(pushed->pushed, 1u);
        EXPECT_EQ(count(*b, "outbox"), 0);
        EXPECT_EQ(count(*b, fmt::format("albums WHERE length(title) > 100")), 0);

        for (int i = 0; i < 2; ++i) {
            auto rep = pass(*a, ann, scopes);
            ASSERT_TRUE(rep) << rep.error().message();
        }
        EXPECT_EQ(count(*a, fmt::format("albums WHERE id = '{}'", ok_id)), 1);
        EXPECT_EQ(count(*a, "albums WHERE length(title) > 100"), 0);
    }
    EXPECT_EQ(column_texts(*a, "SELECT id FROM albums ORDER BY id"), (std::vector<std::string>{"ok0", "ok1", "old"}));
    EXPECT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"), (std::vector<std::string>{"ok0", "ok1", "old"}));
}

// Rows each well within the size cap can still fill a page past the 10 MiB a client reads
// of one answer: the page is asked for with fewer rows, and nothing is skipped.
TEST_F(SyncServer, APageOfLargeRowsArrivesInSmallerPages) {
    for (int i = 0; i < 400; ++i) {
        AlbumRow row = album(fmt::format("al{:03}", i), "user/ann", 0);
        row.title = fmt::format("{:03}", i) + std::string(30'000, 'x');
        ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(row)));
    }
    auto pushed = pass(*b, ann, {});
    ASSERT_TRUE(pushed) << pushed.error().message();
    ASSERT_EQ(pushed->pushed, 400u);

    auto rep = pass(*a, ann, scopes);
    ASSERT_TRUE(rep) << rep.error().message();
    EXPECT_EQ(rep->pulled, 400u);
    EXPECT_EQ(count(*a, "albums"), 400);
    EXPECT_EQ(*cursor(*a, "user/ann", SyncTable::Albums), 400);
}

// A batch of changes the server turns down, each answered with its stored row, can make a push
// answer longer than the 10 MiB a client reads of one: the batch is sent again in smaller ones
// rather than counted as a server failure, which would give the changes up after five passes
// and leave nothing pulled meanwhile.
TEST_F(SyncServer, ABatchWhoseAnswerIsTooLargeIsPushedInSmallerBatches) {
    constexpr int kItems = static_cast<int>(PUSH_BATCH_SIZE);
    auto id_of = [](int i) { return fmt::format("it{:03}", i); };

    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(item(id_of(i)))));
    ASSERT_TRUE(pass(*b, ann, scopes));
    ASSERT_TRUE(pass(*a, ann, scopes));
    ASSERT_EQ(count(*a, "items"), kItems);

    // Device b fills the thumbnails in, with long captions, while a makes its own.
    for (int i = 0; i < kItems; ++i) {
        ItemRow row = item(id_of(i));
        row.thumb_hash = std::string(64, 'b');
        row.caption = fmt::format("{:03}", i) + std::string(120'000, 'c');
        ASSERT_TRUE(outbox_enqueue(*b, "user/ann", Row(row)));
    }
    auto filled = pass(*b, ann, {});
    ASSERT_TRUE(filled) << filled.error().message();
    ASSERT_EQ(filled->pushed, static_cast<std::uint64_t>(kItems));
    const std::vector<std::string> thumb = {"thumb_hash"};
    for (int i = 0; i < kItems; ++i) {
        ItemRow row = item(id_of(i));
        row.thumb_hash = std::string(64, 'a');
        ASSERT_TRUE(outbox_enqueue(*a, "user/ann", Row(row), thumb));
    }

    auto rep = pass(*a, ann, scopes);
    ASSERT_TRUE(rep) << rep.error().message();
    EXPECT_EQ(rep->rejected, static_cast<std::uint64_t>(kItems));
    EXPECT_EQ(count(*a, "outbox"), 0);
    EXPECT_EQ(count(*a, fmt::format("items WHERE thumb_hash = '{}' AND length(caption) > 120000", std::string(64, 'b'))),
              kItems)
        << "each item is put back to the row the server holds";
}

// The server program brought back from a copy of its database taken earlier: it numbers new
// changes from where the copy left off, at or below revisions that devices have already pulled.
class RestoredServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(token) << token.error().message();
    }
    http::RemoteClient client() const { return http::bearer_client(server.url(), *token); }
    std::expected<SyncReport, SyncError> push(Replica& r, const std::string& id) {
        AlbumRow row = album(id, "user/admin", 0);
        row.owner = "admin";
        if (!outbox_enqueue(r, "user/admin", Row(row))) return std::unexpected(SyncError::server("enqueue"));
        return pass(r, client(), scopes);
    }
    // With the program stopped: the database files move between the data directory and `to`.
    void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
        server.stop();
        std::filesystem::create_directories(to);
        for (const char* name : {"pixora.sqlite", "pixora.sqlite-wal", "pixora.sqlite-shm"}) {
            std::filesystem::remove(to / name);
            if (std::filesystem::exists(from / name)) std::filesystem::copy_file(from / name, to / name);
        }
        server.start();
    }
    TempDir dir;
    ServerProcess server{PIXORASERVER_BIN, dir / "server"};
    std::expected<std::string, SyncError> token = http::password_login(server.url(), "admin", server.password(), "test");
    ReplicaResult<Replica> a = open_replica(dir / "a.sqlite");
    ReplicaResult<Replica> b = open_replica(dir / "b.sqlite");
    const std::vector<std::string> scopes = {"user/admin"};
};

TEST_F(RestoredServer, ChangesNumberedBelowWhatADeviceSawStillReachIt) {
    ASSERT_TRUE(push(*a, "one"));
    ASSERT_TRUE(push(*a, "two"));
    copy_database(server.data_dir(), dir / "backup");
    ASSERT_TRUE(push(*a, "three"));
    ASSERT_TRUE(push(*a, "four"));
    ASSERT_TRUE(pass(*b, client(), scopes));
    ASSERT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"),
              (std::vector<std::string>{"four", "one", "three", "two"}));

    copy_database(dir / "backup", server.data_dir());
    ASSERT_TRUE(push(*a, "five"));  // numbered 3 by the restored server
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto rep = pass(*b, client(), scopes);
        ASSERT_TRUE(rep) << rep.error().message();
        EXPECT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"),
                  (std::vector<std::string>{"five", "four", "one", "three", "two"}))
            << "the new album arrives; the rows the server lost stay";
        EXPECT_EQ(cursor(*b, "user/admin", SyncTable::Albums).value(), 3);
    }
}

}  // namespace
}  // namespace pixorafe::sync::replica
