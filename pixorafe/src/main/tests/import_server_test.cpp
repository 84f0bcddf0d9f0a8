// The import's sync with a real server on 127.0.0.1: what the command says when a blob of
// the library does not reach the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/main/commands.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/util.hpp"
#include "pixoraserver_server/accounts.hpp"
#include "http_support.hpp"
#include "rows_support.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
namespace repo = pixoraserver::repo;

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A blob the server refuses or the library cannot read is not "waiting for the server": the
// sync fails with the reason, and the entry stays pending for the next run.
TEST(ImportSync, ABlobThatCannotReachTheServerFailsTheSyncWithTheReason) {
    struct Case {
        const char* name;
        // Puts the broken blob in place under `data`; answers its name.
        std::function<std::string(const std::filesystem::path& data, sync::replica::Replica&)> arrange;
        const char* reason;
    };
    const Case cases[] = {
        {"changed after import",
         [](const std::filesystem::path& data, sync::replica::Replica&) {
             const std::string name = repo::blobs::sha256_hex("the photo as imported");
             write_file(data / "blobs" / "orig" / name, "the photo, edited in place since");
             return name;
         },
         "denied: http 400"},
        {"removed after queueing",
         [](const std::filesystem::path& data, sync::replica::Replica& r) {
             const std::string name = repo::blobs::sha256_hex("a photo removed since");
             EXPECT_TRUE(sync::upload::enqueue_upload(r, data / "blobs" / "orig" / name, name, "orig"));
             return name;
         },
         "read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_test::LiveServer live;
        const std::string token = server_test::device_token_for(live, "alice");
        sync::testing::TempDir dir;
        auto replica = sync::replica::open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(replica);
        const std::string name = c.arrange(dir.path(), *replica);
        // A good blob beside it still goes.
        const std::string good = "a photo that uploads";
        write_file(dir / "blobs" / "orig" / repo::blobs::sha256_hex(good), good);
        repo::FileBlobStore store(dir.path());
        const sync::replica::RemoteSession session{fmt::format("http://127.0.0.1:{}", live.port()), "alice", token};
        const std::vector<std::string> scopes = {"user/alice"};

        auto r = main::sync_with_server(*replica, store, session, scopes);
        ASSERT_FALSE(r) << (r->has_value() ? **r : std::string("none"));
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("1 files"), std::string::npos) << r.error();
        EXPECT_EQ(sync::upload::pending_upload_count(*replica).value_or(-1), 1);
        EXPECT_TRUE(live.state().blobs->locate(repo::blobs::sha256_hex(good)).value_or(std::nullopt));
        EXPECT_FALSE(live.state().blobs->locate(name).value_or(std::nullopt));
    }
}

// The blobs of a mixed upload queue: one the server takes, one it refuses (its bytes no
// longer match the hash) and one it answers 500 for on every try (its staging path on the
// server is taken by a directory).
enum class Blob { Good, Refused, Broken };

struct MixedQueue {
    const std::string good = "a photo that uploads";
    const std::string broken = "a photo the server cannot stage";
    const std::string good_hash = repo::blobs::sha256_hex(good);
    const std::string refused_hash = repo::blobs::sha256_hex("the photo as imported");
    const std::string broken_hash = repo::blobs::sha256_hex(broken);

    // Queues the blobs under `data` in the given order; the sweep's own queueing adds nothing.
    void arrange(server_test::LiveServer& live, const std::filesystem::path& data, sync::replica::Replica& r,
                 const std::vector<Blob>& order) const {
        auto staging = repo::blobs::user_staging_path(live.state().blobs->root(), "alice", repo::BlobClass::Orig,
                                                      broken_hash);
        ASSERT_TRUE(staging);
        std::filesystem::create_directories(*staging);
        for (Blob b : order) {
            const std::string& hash = b == Blob::Good ? good_hash : b == Blob::Refused ? refused_hash : broken_hash;
            const auto path = data / "blobs" / "orig" / hash;
            write_file(path, b == Blob::Good      ? good
                             : b == Blob::Refused ? std::string("the photo, edited in place since")
                                                  : broken);
            ASSERT_TRUE(sync::upload::enqueue_upload(r, path, hash, "orig"));
        }
    }
    std::string attempts(sync::replica::Replica& r, const std::string& hash) const {
        auto v = sync::testing::column_texts(
            r, fmt::format("SELECT CAST(attempts AS TEXT) AS a FROM upload_queue WHERE hash = '{}'", hash));
        return v.empty() ? "none" : v[0];
    }
};

// A blob answered 500 for ever fails on its own: the blobs queued after it still go in the
// same run, and the sync fails naming how many did not go and each reason, in any order.
TEST(ImportSync, ABlobAnswered500ForEverIsCountedFailedAndTheOthersStillGo) {
    const std::vector<std::vector<Blob>> orders = {
        {Blob::Broken, Blob::Good},
        {Blob::Broken, Blob::Refused, Blob::Good},
        {Blob::Refused, Blob::Broken, Blob::Good},
        {Blob::Good, Blob::Broken, Blob::Refused},
    };
    const MixedQueue q;
    for (const auto& order : orders) {
        std::string trace;
        for (Blob b : order) trace += b == Blob::Good ? "good " : b == Blob::Refused ? "refused " : "broken ";
        SCOPED_TRACE(trace);
        server_test::LiveServer live;
        const std::string token = server_test::device_token_for(live, "alice");
        sync::testing::TempDir dir;
        auto replica = sync::replica::open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(replica);
        q.arrange(live, dir.path(), *replica, order);
        repo::FileBlobStore store(dir.path());
        const sync::replica::RemoteSession session{fmt::format("http://127.0.0.1:{}", live.port()), "alice", token};
        const std::vector<std::string> scopes = {"user/alice"};

        auto r = main::sync_with_server(*replica, store, session, scopes);
        ASSERT_FALSE(r) << (r->has_value() ? **r : std::string("none"));
        const bool refused = std::ranges::find(order, Blob::Refused) != order.end();
        const std::size_t failed = refused ? 2 : 1;
        EXPECT_NE(r.error().find(fmt::format("{} files not uploaded: ", failed)), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("server: http 500"), std::string::npos) << r.error();
        if (refused) {
            EXPECT_NE(r.error().find("denied: http 400"), std::string::npos) << r.error();
        }
        EXPECT_TRUE(live.state().blobs->locate(q.good_hash).value_or(std::nullopt));
        EXPECT_FALSE(live.state().blobs->locate(q.broken_hash).value_or(std::nullopt));
        // Each failed blob was tried once and waits for the next run.
        EXPECT_EQ(sync::upload::pending_upload_count(*replica).value_or(-1), static_cast<std::int64_t>(failed));
        EXPECT_EQ(q.attempts(*replica, q.broken_hash), "1");
    }
}

// The command over a signed-in library: the mixed queue fails it (exit status 1) with both
// reasons and the count, and the done line is not printed as if all had gone.
TEST(ImportSync, TheImportCommandFailsNamingEachReasonForAMixedQueue) {
    const MixedQueue q;
    server_test::LiveServer live;
    const std::string token = server_test::device_token_for(live, "alice");
    sync::testing::TempDir dir;
    // The session's sealing key goes under the test's own directory, not the user's.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    struct Restore {
        const std::optional<std::string>& v;
        ~Restore() { v ? ::setenv("XDG_DATA_HOME", v->c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    } restore{saved_xdg};
    {
        auto replica = sync::replica::open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(replica);
        ASSERT_TRUE(sync::replica::save_remote_session(*replica, fmt::format("http://127.0.0.1:{}", live.port()),
                                                       "alice", token));
        q.arrange(live, dir.path(), *replica, {Blob::Refused, Blob::Broken, Blob::Good});
    }
    std::filesystem::create_directories(dir / "nothing new");
    const std::vector<std::string> args = {(dir / "nothing new").string(), "--data-dir", dir.path().string()};

    ::testing::internal::CaptureStdout();
    auto r = main::import(args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error(), "2 files not uploaded: denied: http 400; server: http 500");
    EXPECT_EQ(out.find("done: "), std::string::npos) << out;
    EXPECT_TRUE(live.state().blobs->locate(q.good_hash).value_or(std::nullopt));
    auto replica = sync::replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(replica);
    EXPECT_EQ(sync::upload::pending_upload_count(*replica).value_or(-1), 2);
}

}  // namespace

namespace {

// A session saved by a release that kept the server as typed ("http://host/"): the import's
// sync asks the server's own routes, not "//api/...", which no route matches.
TEST(ImportSync, ASessionSavedWithATrailingSlashSyncsWithTheServer) {
    server_test::LiveServer live;
    const std::string token = server_test::device_token_for(live, "alice");
    sync::testing::TempDir dir;
    const sync::testing::ScopedDataHome home;
    {
        auto replica = sync::replica::open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(replica);
        ASSERT_TRUE(sync::replica::save_remote_session(*replica, fmt::format("http://127.0.0.1:{}/", live.port()),
                                                       "alice", token));
    }
    std::filesystem::create_directories(dir / "nothing new");
    const std::vector<std::string> args = {(dir / "nothing new").string(), "--data-dir", dir.path().string()};

    ::testing::internal::CaptureStdout();
    auto r = main::import(args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out, "found 0 files\ndone: 0 imported, 0 skipped, 0 failed\n");
}


// A pass that cannot reach the server leaves the items in the outbox for whoever pushes them
// next, a window running beside the command among them: their blobs are queued all the same, or
// the items would reach the server without their pictures until the window was started again.
TEST(ImportSync, AServerOutOfReachStillQueuesTheBlobs) {
    sync::testing::TempDir dir;
    auto replica = sync::replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(replica);
    ASSERT_TRUE(sync::replica::outbox_enqueue(*replica, "user/alice",
                                              sync::replica::Row(sync::testing::item("queued", "user/alice"))));
    const std::string photo = "a photo imported while the network was down";
    write_file(dir / "blobs" / "orig" / repo::blobs::sha256_hex(photo), photo);
    repo::FileBlobStore store(dir.path());
    const sync::replica::RemoteSession session{
        fmt::format("http://127.0.0.1:{}", sync::testing::closed_port()), "alice", "the token"};
    const std::vector<std::string> scopes = {"user/alice"};

    auto r = main::sync_with_server(*replica, store, session, scopes);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value()) << "the run says what did not reach the server";
    EXPECT_EQ(sync::upload::pending_upload_count(*replica).value_or(-1), 1);
    EXPECT_EQ(sync::replica::outbox_len(*replica).value_or(-1), 1);
}

// A library signed in on one home directory, imported into from another (whose key does not
// open the saved token): the import refuses, instead of importing under the local user's name
// into a local library beside the signed-in one.
TEST(ImportSync, ASavedTokenThatDoesNotOpenHereRefusesTheImport) {
    sync::testing::TempDir dir;
    {
        const sync::testing::ScopedDataHome home;
        auto replica = sync::replica::open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(replica);
        ASSERT_TRUE(sync::replica::save_remote_session(*replica, "http://127.0.0.1:9", "alice", "the token"));
        ASSERT_TRUE(sync::replica::outbox_enqueue(*replica, "user/alice",
                                                  sync::replica::Row(sync::testing::item("queued", "user/alice"))));
    }
    const sync::testing::ScopedDataHome other_home;
    write_file(dir / "pictures" / "a.jpg", "not looked at");
    const std::vector<std::string> args = {(dir / "pictures").string(), "--data-dir", dir.path().string()};
    auto r = main::import(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "this library is signed in to http://127.0.0.1:9 as alice, but its saved token does not open here "
              "(another home directory, or its key file is gone): sign in again with pixorafe --server "
              "http://127.0.0.1:9 --token <token>");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / main::LIBRARY_FILE)) << "no local library is made";
    auto replica = sync::replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(replica);
    EXPECT_EQ(sync::testing::column_texts(*replica, "SELECT id FROM items"), std::vector<std::string>{"queued"})
        << "nothing is imported";
    EXPECT_EQ(sync::testing::column_texts(*replica, "SELECT scope FROM outbox"), std::vector<std::string>{"user/alice"});
}

}  // namespace
