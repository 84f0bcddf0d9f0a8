// The login command and the run's session flags: arguments, the password prompt (piped
// and on a terminal under tmux), the passkey wait on a manual clock, and the token kept
// out of the process's argument memory.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli_support.hpp"
#include "http_support.hpp"
#include "json/value.hpp"
#include "pixorafe/main/commands.hpp"
#include "pixorafe/main/ui_font.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/replica/token_seal.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using sync::testing::json_answer;
using sync::testing::ScriptedServer;
using sync::testing::TempDir;

// A sign-in server that records each login body and answers with a token.
struct LoginServer {
    // The handler and the test can reach the two vectors at the same moment, so both sides take
    // this lock before touching them.
    std::mutex mu;
    std::vector<std::string> bodies;
    std::vector<std::string> paths;
    // Declared last so that the mutex and vectors exist before the handler can run and outlive it
    // on destruction. Every path gets the same 200 answer, so a revoke request succeeds too and is
    // recorded like a login.
    ScriptedServer srv{[this](const httplib::Request& req, httplib::Connection&) {
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
        paths.push_back(req.path);
        return json_answer(200, R"({"token":"tok-from-server"})");
    }};
    // Returns a copy made under the lock: the body of the latest request on any path, or an empty
    // string before the first one. Call it before another request goes out, or that request's body
    // comes back instead.
    std::string last_body() {
        std::lock_guard lock(mu);
        return bodies.empty() ? "" : bodies.back();
    }
};

// Runs login in-process with `input` on standard input and both outputs captured.
struct LoginRun {
    main::CommandResult result;
    std::string out, err;
};
// Swaps descriptor 0 for a pipe, runs the command with both outputs captured, then puts the old
// descriptor back. It replaces process-wide state, so two calls must not overlap.
LoginRun login_with_input(const std::vector<std::string>& args, const std::string& input,
                          const main::LoginSeams& seams = {}) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // The whole input is written before anything reads it, so it has to fit the pipe's buffer; a
    // longer one would block here for good.
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    // With the write end closed, reading past the input meets end of file instead of waiting,
    // which is how an empty `input` becomes an empty answer at the prompt. The duplicate keeps the
    // real standard input for the restore below.
    const int saved = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    LoginRun r;
    r.result = main::login(args, seams);
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    ::dup2(saved, 0);
    ::close(saved);
    return r;
}

TEST(Login, Arguments) {
    ::setenv("PIXORA_USER", "ann", 1);
    LoginServer server;
    const std::string url = server.srv.url();
    const std::string usage = std::string(main::LOGIN_USAGE);
    const std::string passkey_usage = std::string(main::PASSKEY_USAGE);
    // The wording is spelled out once here; the table below compares against the constants, so a
    // changed text fails in this one place.
    EXPECT_EQ(usage, "usage: pixorafe login <server-url> <username> [--device NAME]\n"
                     "       pixorafe login --passkey <server-url>");
    const struct {
        std::vector<std::string> args;
        // A set error is compared in full and ends the row, so `device` is read only for rows that
        // sign in.
        std::optional<std::string> error;          // none: signs in
        std::string device;                        // the device name sent
    } cases[] = {
        {{}, usage, ""},
        {{url}, usage, ""},
        {{url, "ann", "extra"}, usage, ""},
        {{"--passkey", url, "extra"}, passkey_usage, ""},
        {{"--device", "laptop", "--passkey", url, "x"}, passkey_usage, ""},
        {{url, "ann"}, std::nullopt, "ann's desktop"},
        {{url, "ann", "--device", "laptop"}, std::nullopt, "laptop"},
        {{"--device", "laptop", url, "ann"}, std::nullopt, "laptop"},
        {{url, "ann", "--device"}, std::nullopt, "ann's desktop"},
        {{url, "--passkey"}, usage, ""},  // a passkey flag without URL: the password form
    };
    // The rows show that `--device` may stand before or after the positional arguments, that one
    // with no value falls back to the default name, and that one placed before `--passkey` still
    // leads to the passkey usage text.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        // One input for all rows: from two spaces, "pw", a space, a tab and a newline, the
        // password sent is "  pw", with only the tail cut.
        auto r = login_with_input(c.args, "  pw \t\n");
        if (c.error) {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.result) << r.result.error();
        // Standard output holds the token line and nothing else, so it can be piped or stored; the
        // prompt and the hint go to standard error, checked next.
        EXPECT_EQ(r.out, "tok-from-server\n");
        EXPECT_EQ(r.err, fmt::format("password for ann: \nrun: pixorafe --server {} --token <token>\n", url));
        // Each row that signs in posts again, so the latest body belongs to this row.
        auto body = json::parse(server.last_body());
        ASSERT_TRUE(body);
        EXPECT_EQ(*body->find("password")->as_string(), "  pw") << "leading white space stays";
        EXPECT_EQ(*body->find("device_name")->as_string(), c.device);
    }
    // An empty input is an empty password; a refusal is the mapped error.
    auto empty = login_with_input({url, "ann"}, "");
    ASSERT_TRUE(empty.result);
    EXPECT_EQ(*json::parse(server.last_body())->find("password")->as_string(), "");
    auto offline = login_with_input({fmt::format("http://127.0.0.1:{}", sync::testing::closed_port()), "ann"}, "pw\n");
    ASSERT_FALSE(offline.result);
    // Only the prefix is compared, since the text after it comes from the failed connection and is
    // not fixed by this test.
    EXPECT_TRUE(offline.result.error().starts_with("offline: ")) << offline.result.error();
}

// Standard output on a full disk (/dev/full here): the token, issued but written nowhere, would be a
// way in that nobody holds, and the sign-in would look done. It is revoked and the command fails.
TEST(Login, ATokenThatCannotBeWrittenOutIsRevokedAndFails) {
    LoginServer server;
    const std::string url = server.srv.url();
    const struct {
        const char* what;
        std::vector<std::string> args;
        // The password row keeps the default seams and goes to the server for its token. The
        // passkey row replaces both steps of the ceremony, so the revoke is the only request of
        // that row that reaches the server.
        main::LoginSeams seams;
    } cases[] = {
        {"password", {url, "ann"}, {}},
        {"passkey",
         {"--passkey", url},
         {nullptr,
          [](std::string_view) {
              // The pair is the page address to show the user and the session id to poll with.
              return std::expected<std::pair<std::string, std::string>, sync::SyncError>(
                  std::pair<std::string, std::string>{"https://page", "sid"});
          },
          [](std::string_view, std::string_view) {
              // The first poll already brings the token, so this row never has to wait and can
              // leave the clock null.
              return std::expected<std::optional<std::string>, sync::SyncError>(std::string("tok-from-server"));
          },
          {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Cleared for each row; otherwise the revoke of the password row would still be last
            // in the list and could satisfy the check for the passkey row.
            std::lock_guard lock(server.mu);
            server.paths.clear();
        }
        // The descriptors are swapped by hand here because login_with_input captures standard
        // output into a place where the write would succeed.
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], "pw\n", 3), 3);
        ::close(p[1]);
        const int saved_in = ::dup(0);
        ::dup2(p[0], 0);
        ::close(p[0]);
        // Text still buffered from earlier output has to leave before descriptor 1 changes, or it
        // would be lost on the full device and cause a write failure of its own.
        std::fflush(stdout);
        const int saved_out = ::dup(1);
        // Opening this device works and every write to it fails with "no space left", so the
        // failure appears only once the token is really pushed out of the stream's buffer.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ::dup2(full, 1);
        ::close(full);
        ::testing::internal::CaptureStderr();
        auto r = main::login(c.args, c.seams);
        // The capture ends and both descriptors are restored before any assertion runs, so a
        // failure message reaches the real output and later tests find their streams in place.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::dup2(saved_out, 1);
        ::close(saved_out);
        ::dup2(saved_in, 0);
        ::close(saved_in);
        // The failed write leaves the stream's error flag set, and the flag outlives the restored
        // descriptor; later code that checks the stream would take it for a new failure.
        std::clearerr(stdout);

        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the token could not be written to standard output");
        // The hint for starting the program with the token must not appear when nobody received
        // the token.
        EXPECT_EQ(err.find("run: pixorafe"), std::string::npos) << err;
        std::lock_guard lock(server.mu);
        ASSERT_FALSE(server.paths.empty());
        // The revoke has to be the last request: the password row asks for the login first and the
        // revoke second, the passkey row for the revoke alone.
        EXPECT_EQ(server.paths.back(), "/api/auth/revoke");
    }
}

// A server typed with trailing slashes ("http://host/") is asked at its own routes, not at
// "//api/...", which no route of the server's matches; so is the revoke of a token that could
// not be written out.
TEST(Login, AServerTypedWithTrailingSlashesIsAskedAtItsRoutes) {
    LoginServer server;
    const std::string url = server.srv.url();
    // One and two slashes, so that removing just a single one is not enough to pass.
    for (const std::string& typed : {url + "/", url + "//"}) {
        SCOPED_TRACE(typed);
        {
            std::lock_guard lock(server.mu);
            server.paths.clear();
        }
        auto r = login_with_input({typed, "ann"}, "pw\n");
        ASSERT_TRUE(r.result) << r.result.error();
        EXPECT_EQ(r.out, "tok-from-server\n");
        std::lock_guard lock(server.mu);
        // The whole list is compared: a path starting with "//" fails, and so does a second
        // request, such as a first try at the wrong route followed by a retry.
        EXPECT_EQ(server.paths, std::vector<std::string>{"/api/auth/login"});
    }
}

// The multi-byte sequences are UTF-8. White space among them is cut as whole characters, while a
// letter that ends in a non-ASCII byte stays complete, so trimming cannot go byte by byte. Leading
// space is kept, and a line holding only a newline becomes an empty string.
TEST(Login, TrailingUnicodeWhiteSpaceIsRemoved) {
    EXPECT_EQ(main::trim_trailing_space("pw\r\n"), "pw");
    EXPECT_EQ(main::trim_trailing_space(" pw\xc2\xa0\xe3\x80\x80\n"), " pw");
    EXPECT_EQ(main::trim_trailing_space("p\xc3\xa9"), "p\xc3\xa9");
    EXPECT_EQ(main::trim_trailing_space("\n"), "");
}

// A trace log of a passkey sign-in shows the requests, never the session id in their paths
// (it would let a reader of the log collect the token) nor the token.
TEST(Login, ATraceLogOfAPasskeySignInHidesTheSessionId) {
    // A long, distinctive id, so that finding it in the log can only mean the path was written
    // out.
    const std::string id = "sess-9f3c2b71e0d4";
    ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
        if (req.method == "POST" && req.path == "/api/passkey/session")
            return json_answer(200, fmt::format(R"({{"session":"{}"}})", id));
        // The first poll finds the ceremony done, which keeps this run short: the program is a
        // child process here and has no manual clock.
        if (req.path == "/api/passkey/session/" + id)
            return json_answer(200, R"({"status":"done","username":"ann","token":"pk-token-77"})");
        return json_answer(404, R"({"code":"not_found","message":"no such session"})");
    });
    // LOG_LEVEL is set for the child alone, and its standard error is where the trace log is read
    // from.
    auto o = cli_test::run_pixorafe({"login", "--passkey", srv.url()}, {{"LOG_LEVEL", "trace"}});
    ASSERT_EQ(o.status, 0) << o.err;
    // Both values must still be printed for the user: the id inside the page address and the token
    // on its own line. Only the log has to hide them.
    EXPECT_EQ(o.out, fmt::format("{}/passkey/?session={}\npk-token-77\n", srv.url(), id));
    // This proves that the polls were logged, with "…" in place of the id; without it the two
    // checks for absent text would also pass on an empty log.
    EXPECT_NE(o.err.find("GET /api/passkey/session/… HTTP/1.1"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(id), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("pk-token-77"), std::string::npos) << o.err;
}

TEST(Login, PasskeyWaitsOnTheClock) {
    std::atomic<int> polls{0};
    // The number of the poll that is answered with "done"; zero keeps the session pending however
    // often it is asked.
    std::atomic<int> done_after{3};
    ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
        if (req.method == "POST" && req.path == "/api/passkey/session") return json_answer(200, R"({"session":"s 1"})");
        // The session id holds a space, so the client has to escape it in the path. Both spellings
        // are accepted, whether or not the server hands over the path decoded.
        if (req.path == "/api/passkey/session/s%201" || req.path == "/api/passkey/session/s 1") {
            const int n = ++polls;
            if (done_after > 0 && n >= done_after)
                return json_answer(200, R"({"status":"done","username":"ann","token":"pk-token"})");
            return json_answer(200, R"({"status":"pending"})");
        }
        return json_answer(404, R"({"code":"not_found","message":"no such session"})");
    });
    // Nothing in this test moves the clock forward, yet 300 seconds pass on it further down:
    // waiting on it advances its time instead of sleeping, so the test takes no real minutes.
    auto clock = std::make_shared<common::ManualClock>();
    main::LoginSeams seams;
    seams.clock = clock;
    // The two extra slashes show a difference: the page address is built from the shortened server
    // URL, while the hint on standard error repeats what was typed.
    const std::string typed = srv.url() + "//";

    auto ok = login_with_input({"--passkey", typed}, "", seams);
    ASSERT_TRUE(ok.result) << ok.result.error();
    EXPECT_EQ(ok.out, fmt::format("{}/passkey/?session=s%201\npk-token\n", srv.url()));
    EXPECT_EQ(ok.err, fmt::format("run: pixorafe --server {} --token <token>\n", typed));
    // Two pending answers, then "done" on the third; no poll follows once the token has arrived.
    EXPECT_EQ(polls.load(), 3);

    // A ceremony never completed: 300 seconds of one poll a second, then the timeout.
    int pending_polls = 0;
    main::LoginSeams never;
    never.clock = clock;
    never.passkey_start = [](std::string_view) {
        return std::expected<std::pair<std::string, std::string>, sync::SyncError>(
            std::make_pair(std::string("http://x/passkey/?session=s"), std::string("s")));
    };
    never.passkey_poll = [&](std::string_view, std::string_view) {
        ++pending_polls;
        return std::expected<std::optional<std::string>, sync::SyncError>(std::nullopt);
    };
    // The clock has already moved during the first sign-in, so the elapsed time is measured from
    // here and not from its starting value.
    const auto t0 = clock->steady_now();
    auto late = login_with_input({"--passkey", "http://x"}, "", never);
    ASSERT_FALSE(late.result);
    EXPECT_EQ(late.result.error(), "passkey login timed out");
    EXPECT_EQ(clock->steady_now() - t0, std::chrono::seconds(300));
    // An exact count: an extra poll at the deadline or a missing one at the start changes the
    // number even if the elapsed time stays at 300 seconds.
    EXPECT_EQ(pending_polls, 300);

    // The server's refusal of the session is the command's error.
    done_after = 0;
    polls = 0;
    // The start succeeds and the poll is refused, so the error has to come from the waiting phase;
    // the answer's message, not its code, ends up in the text.
    ScriptedServer refusing([](const httplib::Request& req, httplib::Connection&) {
        if (req.method == "POST") return json_answer(200, R"({"session":"s"})");
        return json_answer(404, R"({"code":"not_found","message":"unknown session"})");
    });
    auto refused = login_with_input({"--passkey", refusing.url()}, "", seams);
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error(), "denied: unknown session");
}

// What the server says about the session becomes the command's error: refusals and failed
// ceremonies are denials, everything else a server error with the passkey client's own text.
TEST(Login, PasskeyErrorsAreTheCommandsErrorTexts) {
    // One scripted ceremony: the POST that starts it gets the start answer, each poll gets the
    // poll answer. Where the start itself fails, the poll fields are never used.
    struct Case {
        std::uint16_t start_status;
        std::string start_body;
        std::uint16_t poll_status;
        std::string poll_body;
        std::string error;
    };
    // A missing message is replaced by the client's own text, and a body that is not JSON is
    // passed on as it stands. An empty session id fails at the start, although the status is 200.
    // The last two rows show the status deciding the prefix: 403 gives "denied", 500 gives
    // "server".
    const std::vector<Case> cases = {
        {200, R"({"session":"s"})", 200, R"({"status":"error","message":"user cancelled"})", "denied: user cancelled"},
        {200, R"({"session":"s"})", 200, R"({"status":"error"})", "denied: passkey ceremony failed"},
        {200, R"({"session":"s"})", 200, R"({"status":"expired"})", "server: session not found or expired"},
        {200, R"({"session":"s"})", 200, R"({"status":"done","token":"t"})", "server: passkey response has no username"},
        {200, R"({"session":"s"})", 502, "<html>bad gateway</html>", "server: <html>bad gateway</html>"},
        {200, R"({"session":""})", 200, R"({"status":"pending"})", "server: server returned no session"},
        {403, R"({"code":"forbidden","message":"passkeys are off"})", 200, "", "denied: passkeys are off"},
        {500, R"({"code":"internal","message":"boom"})", 200, "", "server: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
            if (req.method == "POST") return json_answer(c.start_status, c.start_body);
            return json_answer(c.poll_status, c.poll_body);
        });
        main::LoginSeams seams;
        // A fresh manual clock for each row: should a row wrongly keep polling, it would run into
        // the timeout at once instead of holding up the test for minutes.
        seams.clock = std::make_shared<common::ManualClock>();
        auto r = login_with_input({"--passkey", srv.url()}, "", seams);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error(), c.error);
    }
    // No server at all: the client's request failure, as a server error.
    auto gone = login_with_input({"--passkey", fmt::format("http://127.0.0.1:{}", sync::testing::closed_port())}, "");
    ASSERT_FALSE(gone.result);
    EXPECT_TRUE(gone.result.error().starts_with("server: request failed: ")) << gone.result.error();
}

TEST(Run, ServerAndTokenSaveTheSessionAndLeaveNoTokenInArgv) {
    sync::testing::ScopedDataHome home;
    TempDir dir;
    const std::string token = "tok-ARGV-0123456789";
    // The token is a separate word after its flag, so it has an argument buffer of its own that
    // can be inspected after the run.
    std::vector<std::string> words = {"pixorafe", "--server", "http://127.0.0.1:9", "--token", token,
                                      "--data-dir", (dir.path() / "data").string()};
    std::vector<std::vector<char>> storage;
    // Each word gets its own writable, NUL-terminated buffer, as real argument memory has, so main
    // can overwrite it in place and the test can look at what is left.
    for (const auto& w : words) storage.emplace_back(w.begin(), w.end()), storage.back().push_back('\0');
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    // C and C++ promise a null pointer after the last argument, and it is not counted in the
    // number passed to main.
    argv.push_back(nullptr);

    // Without a display the window front end fails after the session was opened and saved.
    const char* display = std::getenv("DISPLAY");
    // The value is copied because the pointer from getenv cannot be relied on after unsetenv; from
    // here on `display` only tells whether there was a value to put back.
    const std::string saved_display = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("SDL_VIDEODRIVER");
    ::testing::internal::CaptureStderr();
    const int status = main::main(static_cast<int>(words.size()), argv.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
    // The failure is expected. The window backend's own error text shows that the run got past its
    // arguments and the session before it stopped.
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("error: window backend: "), std::string::npos) << err;
    EXPECT_EQ(err.find(token), std::string::npos);
    for (const auto& s : storage) {
        const std::string_view bytes(s.data(), s.size());
        // Two fragments are searched for instead of the whole token, so a word that was only
        // partly overwritten is still noticed. The search covers every argument buffer, not only
        // the token's own.
        EXPECT_EQ(bytes.find("tok-"), std::string_view::npos);
        EXPECT_EQ(bytes.find("0123456789"), std::string_view::npos);
    }
    auto r = sync::replica::open_replica(dir.path() / "data" / "replica.sqlite");
    ASSERT_TRUE(r);
    auto stored = sync::replica::meta_get(*r, "remote_token");
    // The outer value is empty when the lookup fails, the inner one when the key is not stored;
    // both must be ruled out before the text is read.
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->starts_with(sync::replica::SEALED_TOKEN_PREFIX));
    // The raw entry carries the sealed prefix, while loading the session gives back the original
    // token, so the saved form can still be used for signing in.
    auto session = sync::replica::load_remote_session(*r);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->token, token);
    EXPECT_EQ((*session)->server, "http://127.0.0.1:9");
}

// The argument table, and what each front end is handed: the window's options and the App's
// window fields, or the console; the fonts are registered once.
TEST(Run, FrontEndsAndTheirOptions) {
    sync::testing::ScopedDataHome home;
    TempDir dir;
    const std::string data = (dir.path() / "data").string();
    // What the seams saw during one row. It starts empty for each row, so an empty `front_end`
    // means that neither seam was called.
    struct Seen {
        std::string front_end;
        std::optional<gfx::window::WindowOptions> options;
        bool controls = false;
        std::optional<std::uint16_t> font;
        int terminals = 0;
    };
    struct Case {
        std::vector<std::string> args;
        std::string error;       // empty: success
        std::string front_end;   // "tui" for the console
    };
    // The last front-end flag wins: "--tui --cpu" opens the window with "cpu", "--cpu --tui" the
    // console, and no flag at all means "gpu". A "--token" without a value counts as missing.
    const std::vector<Case> cases = {
        {{"--data-dir", data}, "", "gpu"},
        {{"--tui", "--cpu", "--data-dir", data}, "", "cpu"},
        {{"--cpu", "--tui", "--data-dir", data}, "", "tui"},
        {{"--gpu", "--data-dir", data}, "", "gpu"},
        {{"--server", "http://127.0.0.1:9"}, "--server and --token go together", ""},
        {{"--server", "http://127.0.0.1:9", "--token"}, "--server and --token go together", ""},
        {{"--frobnicate"}, "unknown argument: --frobnicate", ""},
        {{"LOGIN"}, "unknown argument: LOGIN", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Seen seen;
        main::RunSeams seams;
        // The App and the runtime are only borrowed here, so the fields the checks need are copied
        // out before the call returns. The console seam below is given ownership of its runtime
        // instead.
        seams.window = [&](std::string_view fe, gfx::window::WindowOptions o, gfx::input::Runtime&, const app::App& a) {
            seen.front_end = fe;
            seen.options = std::move(o);
            seen.controls = a.window_controls;
            seen.font = a.ui_font;
            return std::expected<void, std::string>{};
        };
        seams.terminal = [&](std::unique_ptr<gfx::input::Runtime>, const app::App& a) {
            seen.front_end = "tui";
            seen.controls = a.window_controls;
            ++seen.terminals;
            return std::expected<void, std::string>{};
        };
        auto r = main::run(c.args, seams);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // Bad arguments have to be refused before any front end starts.
            EXPECT_TRUE(seen.front_end.empty());
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(seen.front_end, c.front_end);
        if (c.front_end == "tui") {
            EXPECT_EQ(seen.terminals, 1);
            // The console has no window to control, so the App must not be told otherwise.
            EXPECT_FALSE(seen.controls);
            continue;
        }
        ASSERT_TRUE(seen.options);
        EXPECT_EQ(seen.options->title, "pixora");
        EXPECT_EQ(seen.options->zoom, 1.25f);
        // Decorations off and `window_controls` on belong together: the window comes without a
        // frame, and the App is told to provide the controls.
        EXPECT_FALSE(seen.options->decorations);
        EXPECT_TRUE(seen.options->maximized);
        EXPECT_FALSE(seen.options->fullscreen);
        EXPECT_TRUE(seen.controls);
        ASSERT_TRUE(seen.font);
        EXPECT_EQ(seen.font, main::ui_font_family());
    }
    // Three rows handed a font to a window, yet the process-wide count stays at one.
    EXPECT_EQ(main::ui_font_registrations(), 1u);
}

// A failing front end's text is the command's error.
TEST(Run, AFrontEndErrorIsTheCommandsError) {
    sync::testing::ScopedDataHome home;
    TempDir dir;
    main::RunSeams seams;
    seams.window = [](std::string_view, gfx::window::WindowOptions, gfx::input::Runtime&, const app::App&) {
        return std::expected<void, std::string>(std::unexpected(std::string("no GL")));
    };
    seams.terminal = [](std::unique_ptr<gfx::input::Runtime>, const app::App&) {
        return std::expected<void, std::string>(std::unexpected(std::string("not a tty")));
    };
    const std::string data = (dir.path() / "data").string();
    // The command puts the kind of front end before the text and leaves the text itself unchanged.
    EXPECT_EQ(main::run(std::vector<std::string>{"--cpu", "--data-dir", data}, seams).error(), "window backend: no GL");
    EXPECT_EQ(main::run(std::vector<std::string>{"--tui", "--data-dir", data}, seams).error(),
              "terminal backend: not a tty");
}

// ---- on a terminal ----

std::string tmux_capture(const std::string& sock) {
    // The socket name gives the test a tmux server of its own, apart from any session of the user;
    // "-p" prints the pane's visible text to standard output.
    auto o = cli_test::run_program({"/usr/bin/tmux", "-L", sock, "capture-pane", "-p", "-t", "t"});
    return o.out;
}

// Looks up to 200 times with 50 ms between, so at least 10 seconds pass before it gives up. `pane`
// receives every capture, so after a timeout it still holds the last screen for the failure
// message.
bool wait_for_pane(const std::string& sock, const std::string& text, std::string* pane = nullptr) {
    for (int i = 0; i < 200; ++i) {
        std::string p = tmux_capture(sock);
        if (pane) *pane = p;
        if (p.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(LoginTerminal, PasswordNeverShowsAndEchoComesBack) {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux not installed";
    LoginServer server;
    const struct {
        const char* name;
        // Null selects the row that is interrupted halfway through typing.
        const char* keys;  // typed at the prompt
        bool signs_in;
    } cases[] = {
        {"password typed", "hunter2-secret", true},
        {"interrupted", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process id keeps parallel test runs apart, and the flag separates the two rows.
        const std::string sock = fmt::format("pixorafe-login-{}-{}", ::getpid(), c.signs_in);
        // Ctrl-C reaches the shell as well as the program; the trap keeps the shell alive so that
        // it can go on to stty. The settings are split into one word per line and grep keeps an
        // exact "echo" or "-echo", which tells whether echo is back on. The sleep holds the pane
        // open for the captures.
        const std::string cmd = fmt::format(
            "trap 'echo interrupted' INT; env PIXORA_USER=ann {} login {} ann; stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo; sleep 30",
            PIXORAFE_BINARY, server.srv.url());
        // A wide pane keeps long lines from wrapping, which would split the texts searched for.
        auto started = cli_test::run_program(
            {"/usr/bin/tmux", "-L", sock, "new-session", "-d", "-s", "t", "-x", "200", "-y", "20", cmd});
        ASSERT_EQ(started.status, 0) << started.err;
        // Keys are sent only after the prompt is visible; typed earlier, they could arrive while
        // the terminal still echoes.
        ASSERT_TRUE(wait_for_pane(sock, "password for ann:"));
        if (c.keys) {
            // With "-l" the text is typed literally, while Enter, and C-c below, go without it
            // because tmux has to read them as key names.
            cli_test::run_program({"/usr/bin/tmux", "-L", sock, "send-keys", "-t", "t", "-l", c.keys});
            cli_test::run_program({"/usr/bin/tmux", "-L", sock, "send-keys", "-t", "t", "Enter"});
        } else {
            cli_test::run_program({"/usr/bin/tmux", "-L", sock, "send-keys", "-t", "t", "-l", "half-typed"});
            cli_test::run_program({"/usr/bin/tmux", "-L", sock, "send-keys", "-t", "t", "C-c"});
        }
        std::string pane;
        // The word must fill a whole line, so "-echo" does not match. It is printed after the
        // program has ended, so this capture also shows whatever the program left on the screen.
        EXPECT_TRUE(wait_for_pane(sock, "\necho\n", &pane)) << pane;
        EXPECT_EQ(pane.find("-echo"), std::string::npos) << pane;
        EXPECT_EQ(pane.find("hunter2"), std::string::npos) << pane;
        EXPECT_EQ(pane.find("half-typed"), std::string::npos) << pane;
        if (c.signs_in) {
            EXPECT_NE(pane.find("tok-from-server"), std::string::npos) << pane;
            // The quotes on both sides show that the password arrived whole, with nothing added or
            // cut.
            EXPECT_NE(server.last_body().find("\"hunter2-secret\""), std::string::npos);
        }
        cli_test::run_program({"/usr/bin/tmux", "-L", sock, "kill-server"});
    }
}

}  // namespace
