// Sync passes over HTTP against the library store: a scripted httplib server answers the
// push and pull routes with the store's own push and pull, so that one replica's rows
// reach another with the store's revisions.

#include <gtest/gtest.h>

#include "http_support.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/sync.hpp"
#include "rows_support.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::http {
namespace {

using pixoraserver_types::Row;

// The sync routes over a store, for the account "ann" with the token "ann-token".
httplib::HandlerOutcome store_routes(const pixoraserver::repo::Db& db, const httplib::Request& req) {
    if (req.header("Authorization") != std::optional<std::string_view>("Bearer ann-token"))
        return testing::json_answer(401, R"({"code":"unauthorized","message":"unauthorized"})");
    auto answer = [](auto result) {
        if (!result) {
            if (result.error().kind() == pixoraserver::repo::RepoError::Kind::Forbidden)
                return testing::json_answer(403, R"({"code":"forbidden","message":"not a member of this scope"})");
            return testing::json_answer(500, R"({"code":"internal","message":"store"})");
        }
        return testing::json_answer(200, json::to_json(*result));
    };
    if (req.path == "/api/sync/push") {
        auto body = json::from_json<PushRequest>(req.body);
        if (!body) return testing::json_answer(400, "{}");
        if (body->schema != 1) return testing::json_answer(426, "{}");
        return answer(pixoraserver::repo::sync::apply_push(db, "ann", *body));
    }
    if (req.path == "/api/sync/changes") {
        auto body = json::from_json<ChangesRequest>(req.body);
        if (!body) return testing::json_answer(400, "{}");
        if (body->schema != 1) return testing::json_answer(426, "{}");
        return answer(pixoraserver::repo::sync::pull_changes(db, "ann", *body));
    }
    return testing::json_answer(404, "{}");
}

TEST(HttpStore, RowsOfOneReplicaReachAnotherWithTheStoresRevisions) {
    testing::ScopedDataHome home;
    testing::TempDir dir;
    auto db = pixoraserver::repo::db::open(dir / "library.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    testing::ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) { return store_routes(*db, req); });

    auto a = replica::open_replica(dir / "a.sqlite");
    auto b = replica::open_replica(dir / "b.sqlite");
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(replica::outbox_enqueue(*a, "user/ann", Row(testing::item(fmt::format("i{:03}", i), "user/ann", 0))));
    const std::vector<std::string> scopes = {"user/ann"};

    // A wrong token is refused and leaves the outbox as it was.
    auto refused = replica::sync_once(*a, bearer_client(srv.url(), "other"), scopes, [](replica::SyncStatus) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "denied: http 401");
    EXPECT_EQ(testing::count(*a, "outbox WHERE attempts = 0"), 250);

    const RemoteClient client = bearer_client(srv.url(), "ann-token");
    auto pushed = replica::sync_once(*a, client, scopes, [](replica::SyncStatus) {});
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->pushed, 250u);
    EXPECT_EQ(testing::count(*a, "outbox"), 0);

    auto pulled = replica::sync_once(*b, client, scopes, [](replica::SyncStatus) {});
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->pulled, 250u);
    const std::string q = "SELECT id || ' ' || rev FROM items ORDER BY id";
    const auto rows_a = testing::column_texts(*a, q);
    EXPECT_EQ(rows_a.size(), 250u);
    EXPECT_EQ(testing::column_texts(*b, q), rows_a);
    EXPECT_EQ(testing::count(*b, "items WHERE rev <= 0"), 0);

    // The long poll's numbers: B's cursors now sum to the store's revisions.
    auto cursors = notify_cursors(*b, scopes);
    ASSERT_TRUE(cursors);
    EXPECT_EQ((*cursors)[0].second, 250);
}

}  // namespace
}  // namespace pixorafe::sync::http
