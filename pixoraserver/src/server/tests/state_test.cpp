// Settings from the environment, opening the state, and the bootstrap account.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/state.hpp"
#include "support.hpp"

using namespace pixoraserver::server;

namespace {

ServerSettings with(void (*set)(ServerSettings&)) {
    ServerSettings s;
    set(s);
    return s;
}

ServerSettings settings_from(std::map<std::string, std::string> env) {
    return read_server_env([env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// What bootstrap_account writes to its output.
struct Captured {
    std::expected<void, std::string> result;
    std::string out;
};
Captured run_bootstrap(ServerState& state, std::string_view user) {
    std::FILE* f = std::tmpfile();
    Captured c{bootstrap_account(state, user, f), {}};
    std::rewind(f);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.out.append(buf, n);
    std::fclose(f);
    return c;
}

}  // namespace

TEST(Settings, EnvironmentTable) {
    struct Case {
        std::map<std::string, std::string> env;
        void (*want)(ServerSettings&);
    };
    const Case cases[] = {
        {{}, +[](ServerSettings&) {}},
        {{{"PIXORASERVER_DATA_DIR", "~/library"}, {"HOME", "/home/u"}}, +[](ServerSettings& s) { s.data_dir = "/home/u/library"; }},
        {{{"PIXORASERVER_DATA_DIR", "~/library"}}, +[](ServerSettings& s) { s.data_dir = "~/library"; }},
        {{{"PIXORASERVER_DATA_DIR", "~"}, {"HOME", "/home/u"}}, +[](ServerSettings& s) { s.data_dir = "~"; }},
        {{{"PIXORASERVER_BLOB_DIR", "~bob/x"}, {"HOME", "/home/u"}}, +[](ServerSettings& s) { s.blob_dir = "~bob/x"; }},
        {{{"PIXORASERVER_PORT", "8080x"}, {"PORT", "9000"}}, +[](ServerSettings& s) { s.fallback_port = 9000; }},
        {{{"PIXORASERVER_PORT", ""}, {"PORT", "9000"}}, +[](ServerSettings& s) { s.fallback_port = 9000; }},
        {{{"PIXORASERVER_PORT", "70000"}, {"PORT", "9000"}}, +[](ServerSettings& s) { s.fallback_port = 9000; }},
        {{{"PIXORASERVER_PORT", "0"}}, +[](ServerSettings& s) { s.port = 0; }},
        {{{"PIXORASERVER_PORT", "65535"}, {"PORT", "-1"}}, +[](ServerSettings& s) { s.port = 65535; }},
        {{{"PIXORASERVER_ORIGIN", ""}}, +[](ServerSettings& s) { s.origin = ""; }},
        {{{"PIXORASERVER_BOOTSTRAP_USER", "\xFF"}}, +[](ServerSettings&) {}},
        {{{"PIXORASERVER_BOOTSTRAP_USER", " admin "}, {"PIXORASERVER_ORIGIN", "https://photos.example"}},
         +[](ServerSettings& s) {
             s.origin = "https://photos.example";
             s.bootstrap_user = " admin ";
         }},
    };
    for (const auto& c : cases) {
        const auto got = settings_from(c.env);
        EXPECT_EQ(got, with(c.want)) << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
    }
}

TEST(State, OpenCreatesDirectoriesAndDatabase) {
    server_test::TempDir dir;
    auto s = ServerState::open_dir(dir.path() / "a" / "b");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "pixora.sqlite"));
    EXPECT_EQ((*s)->blobs->root(), dir.path() / "a" / "b");
    EXPECT_EQ((*s)->notifier.current(), 0u);

    // A data directory that cannot be created is an io error.
    std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
    std::fclose(f);
    auto bad = ServerState::open_dir(dir.path() / "file" / "sub");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("io: ")) << bad.error().message();
}

TEST(Bootstrap, CreatesOnceAndOnlyAfterStoring) {
    server_test::TestState ts;
    auto& state = *ts.state;

    auto blank = run_bootstrap(state, "   ");
    EXPECT_TRUE(blank.result);
    EXPECT_EQ(blank.out, "");

    auto first = run_bootstrap(state, "  alice  ");
    ASSERT_TRUE(first.result) << first.result.error();
    const std::string prefix = "bootstrap account 'alice' created \u2014 one-time password: ";
    ASSERT_TRUE(first.out.starts_with(prefix)) << first.out;
    const std::string password = first.out.substr(prefix.size(), 24);
    EXPECT_EQ(first.out.size(), prefix.size() + 25);  // the password and a line feed
    EXPECT_EQ(handlers::auth::verify_password(state.db, "alice", password), true);
    EXPECT_EQ(server_test::query_int(state.db, "SELECT is_admin FROM users WHERE username = ?", "alice"), 1);

    // Existing account: nothing printed, password unchanged.
    auto again = run_bootstrap(state, "alice");
    EXPECT_TRUE(again.result);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(handlers::auth::verify_password(state.db, "alice", password), true);

    // A second bootstrap name on a library with accounts is no administrator.
    ASSERT_TRUE(run_bootstrap(state, "bob").result);
    EXPECT_EQ(server_test::query_int(state.db, "SELECT is_admin FROM users WHERE username = ?", "bob"), 0);
}

TEST(Bootstrap, BadNameEndsTheStartWithoutPrinting) {
    server_test::TestState ts;
    auto r = run_bootstrap(*ts.state, "Alice");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), "bootstrap user Alice: invalid: username: 1-32 chars of a-z 0-9 - _ .");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server_test::query_int(ts.state->db, "SELECT COUNT(*) FROM users"), 0);
}

// Standard output that takes nothing (a full disk, a closed descriptor): the password would be
// known to no one, and later starts would find the account and print nothing again.
TEST(Bootstrap, UnwritablePasswordLineLeavesNoAccount) {
    server_test::TestState ts;
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_TRUE(full);
    auto r = bootstrap_account(*ts.state, "alice", full);
    std::fclose(full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bootstrap user alice: the one-time password could not be written to standard output");
    EXPECT_EQ(server_test::query_int(ts.state->db, "SELECT COUNT(*) FROM users"), 0);

    // The next start tries again.
    auto again = run_bootstrap(*ts.state, "alice");
    ASSERT_TRUE(again.result) << again.result.error();
    EXPECT_TRUE(again.out.starts_with("bootstrap account 'alice' created")) << again.out;
    EXPECT_EQ(server_test::query_int(ts.state->db, "SELECT is_admin FROM users WHERE username = ?", "alice"), 1);
}

TEST(Bootstrap, FailingExistenceQueryEndsTheStart) {
    server_test::TestState ts;
    auto conn = pixoraserver::repo::db::connect(ts.state->db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("DROP TABLE users"));
    auto r = run_bootstrap(*ts.state, "alice");
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().find("users"), std::string::npos) << r.result.error();
    EXPECT_EQ(r.out, "");
}

TEST(Serve, ReportsStartFailures) {
    server_test::TempDir dir;
    std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
    std::fclose(f);
    auto r = serve_dir(dir.path() / "file" / "data", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("io: ")) << r.error();

    RunOptions opts;
    opts.bind_address = "127.0.0.1";
    opts.sweep = false;
    auto bad_user = serve(dir.path() / "d", dir.path() / "b", 0, std::nullopt, std::string("Alice"), opts);
    ASSERT_FALSE(bad_user);
    EXPECT_EQ(bad_user.error(), "bootstrap user Alice: invalid: username: 1-32 chars of a-z 0-9 - _ .");

    // The port is taken: the listener's error comes back.
    server_test::LiveServer live;
    auto taken = serve(dir.path() / "d", dir.path() / "b", live.port(), std::nullopt, std::nullopt, opts);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("failed to bind to port " + std::to_string(live.port()))) << taken.error();
}

// A second server on a directory a running one uses would keep its own notifier and caches
// beside the first (polls on one never hear of pushes through the other), and one sharing only
// the blob directory would sweep away every blob the other's library names.
TEST(Serve, DirectoriesInUseByARunningServerAreRefused) {
    server_test::TempDir dir;
    const auto data = dir.path() / "data";
    const auto blobs = dir.path() / "blobs";
    RunOptions opts;
    opts.bind_address = "127.0.0.1";
    opts.sweep = false;
    // A server that starts stops again at once, so that one which should have been refused
    // fails the case instead of serving on.
    RunOptions stop_at_once = opts;
    stop_at_once.on_bound = [](RunningServer& s) { s.shutdown(); };

    // Run as root, the lock goes to the directory's owner, who runs the server after.
    const bool root = ::geteuid() == 0;
    if (root) {
        std::filesystem::create_directories(data);
        ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    }

    std::mutex mu;
    std::condition_variable cv;
    RunningServer* first = nullptr;
    bool first_done = false;
    RunOptions first_opts = opts;
    first_opts.on_bound = [&](RunningServer& s) {
        std::lock_guard lock(mu);
        first = &s;
        cv.notify_all();
    };
    first_opts.on_stopped = [&] {
        std::lock_guard lock(mu);
        first = nullptr;
    };
    std::expected<void, std::string> first_result;
    std::thread runner([&] {
        first_result = serve(data, blobs, 0, std::nullopt, std::nullopt, first_opts);
        std::lock_guard lock(mu);
        first_done = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return first || first_done; });
    }
    ASSERT_FALSE(first_done) << first_result.error();
    if (root) {
        struct stat st {};
        EXPECT_EQ(::stat((data / "pixoraserver.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }

    struct Case {
        const char* what;
        std::filesystem::path data, blobs;
        std::string error;
    };
    const Case cases[] = {
        {"same data directory", data, dir.path() / "other-blobs",
         "the data directory " + data.string() + " is in use by another server"},
        {"same blob directory", dir.path() / "other-data", blobs,
         "the blob directory " + blobs.string() + " is in use by another server"},
        {"blobs in the running server's data directory", dir.path() / "third-data", data,
         "the blob directory " + data.string() + " is in use by another server"},
    };
    for (const auto& c : cases) {
        auto r = serve(c.data, c.blobs, 0, std::nullopt, std::nullopt, stop_at_once);
        EXPECT_FALSE(r) << c.what;
        if (!r) {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }

    {
        std::lock_guard lock(mu);
        ASSERT_NE(first, nullptr);
        first->shutdown();
    }
    runner.join();
    EXPECT_TRUE(first_result) << first_result.error();

    // Once it has stopped the directories are free again, also for a server keeping its blobs
    // beside its database.
    auto again = serve(data, blobs, 0, std::nullopt, std::nullopt, stop_at_once);
    EXPECT_TRUE(again) << again.error();
    auto shared = serve(data, data, 0, std::nullopt, std::nullopt, stop_at_once);
    EXPECT_TRUE(shared) << shared.error();
}

// A data or blob directory made before the server set its umask is open to other accounts: the
// library (password and token hashes) and every user's pictures with it. A start closes the
// directories themselves, which shuts away everything inside, and changes nothing else; one of
// another owner is served as it is.
TEST(Serve, ClosesItsDirectoriesToOtherAccounts) {
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : std::string("missing");
    };
    RunOptions stop_at_once;
    stop_at_once.bind_address = "127.0.0.1";
    stop_at_once.sweep = false;
    stop_at_once.on_bound = [](RunningServer& s) { s.shutdown(); };
    struct Case {
        const char* what;
        bool separate_blobs, foreign;
        const char* want;
    };
    const Case cases[] = {
        {"blobs beside the library", false, false, "700"},
        {"blobs in a directory of their own", true, false, "700"},
        {"directories of another owner", true, true, "755"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && ::geteuid() != 0) continue;  // only root can give a directory away
        server_test::TempDir dir;
        const auto data = dir.path() / "data";
        const auto blobs = c.separate_blobs ? dir.path() / "blobs" : data;
        ASSERT_TRUE(serve(data, blobs, 0, std::nullopt, std::nullopt, stop_at_once));
        std::filesystem::create_directories(blobs / "blobs" / "original");
        // The modes an older release left: the caller's umask 022 throughout.
        for (const auto& d : {data, blobs}) {
            ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
            for (const auto& e : std::filesystem::recursive_directory_iterator(d))
                ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644), 0) << e.path();
            if (c.foreign) {
                ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
            }
        }
        auto again = serve(data, blobs, 0, std::nullopt, std::nullopt, stop_at_once);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(mode(data), c.want);
        EXPECT_EQ(mode(blobs), c.want);
        EXPECT_EQ(mode(data / "pixora.sqlite"), "644");
        EXPECT_EQ(mode(blobs / "blobs" / "original"), "755");
    }
}
