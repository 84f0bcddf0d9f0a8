// Sync passes against the real server's routes, running in-process on 127.0.0.1: a change or
// a row that the server refuses for ever must not stop the passes that come after it.

#include <gtest/gtest.h>

#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "rows_support.hpp"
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

TEST(SyncServer, AChangeLeftUnderAnotherAccountsScopeIsGivenUpAndThePassGoesOn) {
    ScopedDataHome home;
    server_test::LiveServer live;
    const auto ann = device(live, "ann");
    TempDir dir;
    auto a = open_replica(dir / "a.sqlite");
    auto b = open_replica(dir / "b.sqlite");
    ASSERT_TRUE(a && b);
    const std::vector<std::string> scopes = {"user/ann"};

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
        EXPECT_EQ(count(*a, "outbox"), 0);
        EXPECT_EQ(column_texts(*a, "SELECT id FROM albums ORDER BY id"),
                  (std::vector<std::string>{"from-a", "from-b", "kept"}))
            << "ann's albums are pulled and the given-up change's row stays";
    }
    EXPECT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"), std::vector<std::string>{"from-b"});
    ASSERT_TRUE(pass(*b, ann, scopes));
    EXPECT_EQ(column_texts(*b, "SELECT id FROM albums ORDER BY id"), (std::vector<std::string>{"from-a", "from-b"}));
}

}  // namespace
}  // namespace pixorafe::sync::replica
