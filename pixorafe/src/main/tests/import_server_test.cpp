// The import's sync with a real server on 127.0.0.1: what the command says when a blob of
// the library does not reach the server.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "pixorafe/main/commands.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/util.hpp"
#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
namespace repo = pixoraserver::repo;

std::string token_for(server_test::LiveServer& live, const std::string& user) {
    (void)pixoraserver::server::handlers::auth::create_user_record(live.state().db, user, "password of " + user);
    auto t = pixoraserver::server::auth::issue_device_token(live.state().db, user, "device", "test");
    if (!t) throw std::runtime_error(t.error().message());
    return *t;
}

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
        const std::string token = token_for(live, "alice");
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

}  // namespace
