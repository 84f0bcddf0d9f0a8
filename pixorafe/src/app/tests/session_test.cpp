/*
 * Checks whether a data directory opens with its saved remote session or with a local library for
 * the given user. Each case prepares the replica file first, then opens the session on the same
 * directory and tells the kind of transport by its dynamic type.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pixorafe/app/session.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using sync::testing::ScopedDataHome;
using sync::testing::TempDir;

TEST(OpenSession, RememberedSessionWinsOverTheLocalUser) {
    ScopedDataHome home;
    // With "no token" the server and bob are saved, yet the session must be ann's and local: a
    // partly saved login counts as none, and its user name must not leak through.
    const struct {
        const char* name;
        bool server, user, token;
        bool remote;
    } cases[] = {
        {"all three keys", true, true, true, true},
        {"no token", true, true, false, false},
        {"nothing saved", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir.path() / "nested" / "data";
        std::filesystem::create_directories(data);
        {
            // The replica lives only in this block, so it is closed before open_saved_session
            // opens the same directory.
            auto r = sync::replica::open_replica(data / "replica.sqlite");
            ASSERT_TRUE(r);
            if (c.server && c.user && c.token) {
                ASSERT_TRUE(sync::replica::save_remote_session(*r, "http://srv", "bob", "tok"));
            } else {
                // Keys are written one at a time here, since save_remote_session takes all three
                // values together and can't leave a partial login.
                if (c.server) {
                    ASSERT_TRUE(sync::replica::meta_set(*r, "remote_server", "http://srv"));
                }
                if (c.user) {
                    ASSERT_TRUE(sync::replica::meta_set(*r, "remote_user", "bob"));
                }
            }
        }
        auto s = app::open_saved_session(data, "ann");
        ASSERT_TRUE(s) << s.error();
        if (c.remote) {
            EXPECT_EQ(s->user, "bob");
            ASSERT_TRUE(s->remote);
            EXPECT_EQ(*s->remote, std::make_pair(std::string("http://srv"), std::string("tok")));
            // The cast gives null for another transport type, so it must be checked before the
            // client is used.
            auto* client = dynamic_cast<sync::http::RemoteClient*>(s->transport.get());
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->url(), "http://srv");
            EXPECT_EQ(client->bearer(), "Bearer tok");
        } else {
            EXPECT_EQ(s->user, "ann");
            EXPECT_FALSE(s->remote);
            auto* local = dynamic_cast<sync::LocalTransport*>(s->transport.get());
            ASSERT_NE(local, nullptr);
            EXPECT_EQ(local->user, "ann");
            EXPECT_TRUE(std::filesystem::exists(data / "library.sqlite"));
        }
    }
}

TEST(OpenSession, UnusableDataDirectoryIsAnError) {
    TempDir dir;
    const auto file = dir.path() / "file";
    { std::ofstream(file) << "x"; }
    // The parent is a regular file, so "data" can't be created below it, whatever rights the test
    // runs with.
    auto s = app::open_saved_session(file / "data", "ann");
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().empty());
}

}  // namespace
