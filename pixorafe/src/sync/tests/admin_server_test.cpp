// The administrator's account calls against the real server's routes, running in-process on
// 127.0.0.1: every name the server lets an account have must be one the client can reset and
// delete, and only that account.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "support.hpp"

namespace pixorafe::sync::http {
namespace {

std::int64_t accounts_named(server_test::LiveServer& live, const std::string& name) {
    return server_test::query_int(live.state().db, "SELECT COUNT(*) FROM users WHERE username = ?", name);
}

// "." and ".." are whole path segments that a URL's dot-segment rules would take away.
TEST(AdminServer, EveryAccountNameReachesItsOwnAccount) {
    server_test::LiveServer live;
    const RemoteClient admin =
        bearer_client(fmt::format("http://127.0.0.1:{}", live.port()), server_test::device_token_for(live, "admin"));
    server_test::add_user(live.state(), "users", "password of users");
    for (const std::string name : {".", "..", "...", ".a", "a.", "-", "_"}) {
        SCOPED_TRACE(name);
        auto created = create_user(admin, name);
        ASSERT_TRUE(created) << created.error().message();

        auto reset = reset_user_password(admin, name);
        ASSERT_TRUE(reset) << reset.error().message();
        EXPECT_EQ(reset->username, name);
        EXPECT_NO_THROW(server_test::sign_in(live.port(), name, reset->password));

        auto deleted = delete_user(admin, name);
        ASSERT_TRUE(deleted) << deleted.error().message();
        EXPECT_EQ(accounts_named(live, name), 0);
        EXPECT_EQ(accounts_named(live, "admin"), 1);
        EXPECT_EQ(accounts_named(live, "users"), 1);
    }
}

}  // namespace
}  // namespace pixorafe::sync::http
