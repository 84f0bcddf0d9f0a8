// The HTTP client against scripted servers on 127.0.0.1: the exact requests, the mapping
// of statuses and transport failures, answer bodies, connection reuse and redirects.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <regex>
#include <fmt/format.h>

#include "http_support.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixoraserver_repo/util.hpp"
#include "rows_support.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::http {
namespace {

using testing::json_answer;
using testing::RawServer;
using testing::Recorded;
using testing::ScriptedServer;

using pixoraserver_types::Change;
using pixoraserver_types::Row;
using pixoraserver_types::SyncTable;

// The offline test searches error messages for this exact text, so it must stay distinctive enough
// not to turn up in one by chance.
constexpr const char* kToken = "tok-SECRET-123";

// Letters, digits and !()*-._~ pass unchanged and other bytes become % with two upper-case hex
// digits. The encoding works on bytes, not characters: é is the two UTF-8 bytes C3 A9 and so gives
// two escapes. A space becomes %20, not a plus sign.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"user/alice,album/7", "user%2Falice%2Calbum%2F7"},
        {"!()*-._~", "!()*-._~"},
        {"AZaz09", "AZaz09"},
        {"\xc3\xa9", "%C3%A9"},
        {"a/b", "a%2Fb"},
        {"a b+c=d&e:f?g#h%", "a%20b%2Bc%3Dd%26e%3Af%3Fg%23h%25"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
    // A parameter with an empty value keeps its name and the equals sign. A wait without cursors
    // relies on this and still sends both parameters.
    EXPECT_EQ(query_string({{"scopes", ""}, {"cursors", ""}}), "?scopes=&cursors=");
}

// Answers each route with a body that its call reads.
httplib::Response canned_answer(const httplib::Request& req) {
    // The order of these checks matters, because the first match wins. Login is matched by its
    // ending, since a base URL with a trailing slash turns the path into //api/auth/login.
    const std::string& p = req.path;
    if (p.ends_with("/api/auth/login")) return json_answer(200, R"({"token":"new-token"})");
    // The list must be told apart by its method before the next check, which takes the same path
    // for creating a user and would answer with a username and password instead of a list.
    if (p == "/api/admin/users" && req.method == "GET")
        return json_answer(200, R"({"users":[{"username":"a","created_at":5,"is_admin":true}]})");
    if (p == "/api/admin/users" || p.ends_with("/reset"))
        return json_answer(200, R"({"username":"u","password":"p"})");
    if (p.ends_with("/share")) return json_answer(200, R"({"scope":"album/x"})");
    if (p.ends_with("/invite")) return json_answer(200, R"({"token":"inv"})");
    if (p.ends_with("/redeem")) return json_answer(200, R"({"album_id":"x","scope":"album/x"})");
    if (p == "/api/sync/notify") return json_answer(200, R"({"updated":[{"scope":"user/alice","high_rev":13}]})");
    if (p == "/api/sync/push") return json_answer(200, R"({"accepted":[],"rejected":[]})");
    if (p == "/api/sync/changes") return json_answer(200, R"({"rows":[],"high_rev":0})");
    // Any chunk is answered as the end of the blob, whatever its done flag says, so an upload
    // against this server stops after one request.
    if (p.starts_with("/api/blobs/")) return json_answer(200, R"({"done":true})");
    // Deleting a user gets here because /api/admin/users/bob neither equals the list path nor ends
    // in /reset. The 204 has no body, so the call has to succeed without parsing one.
    if (req.method == "DELETE") return httplib::Response::empty(httplib::Status{204, "No Content"});
    // What is left, such as the password change and the two kinds of revoke, gets an empty object;
    // those calls need nothing from it.
    return json_answer(200, "{}");
}

// A push of one change whose last member is left empty. The exact-request test checks that this
// leaves no if_null key in the JSON, not even a null one.
PushRequest sample_push() {
    PushRequest p;
    p.schema = 1;
    p.scope = "user/ann";
    p.changes.push_back(Change{"k1", Row(testing::item("i1")), {}});
    return p;
}

// These values appear literally in the JSON expected by the exact-request test, so a change here
// must be made there as well.
ChangesRequest sample_pull() {
    ChangesRequest p;
    p.schema = 1;
    p.scope = "user/ann";
    p.table = SyncTable::Items;
    p.since_rev = 3;
    p.limit = 500;
    return p;
}

// Runs every case against one server and compares the single recorded request with the expected
// method, target, headers and body. Each case also checks that the call could read its answer, so
// the request and the parsing are covered together.
TEST(HttpRequests, EveryCallSendsExactlyItsRequest) {
    ScriptedServer srv([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    const std::string bearer = fmt::format("Bearer {}", kToken);
    const std::string json_type = "application/json; charset=utf-8";
    const PushRequest push = sample_push();
    const ChangesRequest pull = sample_pull();

    // `call` performs the request and reports whether the result was the expected one; the other
    // members describe what the server must have recorded.
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string method, target;
        std::optional<std::string> body;  // exact text; none: no body at all
        bool bearer;
    };
    // Bodies are compared as exact text, so the two-space indentation and the order of the keys
    // are part of what is pinned down. The first case shows that the path is appended to the base
    // URL as it stands: a base ending in a slash gives a double slash in the target.
    const Case cases[] = {
        {"login, base URL ending in /",
         [&] { return password_login(srv.url() + "/", "ann", "pw", "ann's desktop").value_or("") == "new-token"; },
         "POST", "//api/auth/login",
         "{\n  \"username\": \"ann\",\n  \"password\": \"pw\",\n  \"device_name\": \"ann's desktop\"\n}", false},
        {"revoke sends only the hash",
         [&] { return revoke_token(srv.url(), kToken).has_value(); }, "POST", "/api/auth/revoke",
         fmt::format("{{\n  \"token_hash\": \"{}\"\n}}", pixoraserver::repo::blobs::sha256_hex(kToken)), true},
        {"password change, new_password first",
         [&] { return change_password(c, "old", "new").has_value(); }, "POST", "/api/auth/password",
         "{\n  \"new_password\": \"new\",\n  \"old_password\": \"old\"\n}", true},
        {"list users", [&] { return list_users(c).value_or(std::vector<AdminUser>{}).size() == 1; }, "GET",
         "/api/admin/users", std::nullopt, true},
        {"create user", [&] { return create_user(c, "bob").has_value(); }, "POST", "/api/admin/users",
         "{\n  \"username\": \"bob\"\n}", true},
        {"delete user", [&] { return delete_user(c, "bob").has_value(); }, "DELETE", "/api/admin/users/bob",
         std::nullopt, true},
        {"reset é", [&] { return reset_user_password(c, "\xc3\xa9").has_value(); }, "POST",
         "/api/admin/users/%C3%A9/reset", "{}", true},
        {"share keeps !()*-._~", [&] { return share_album(c, "!()*-._~").value_or("") == "album/x"; }, "POST",
         "/api/albums/!()*-._~/share", "{}", true},
        {"revoke share", [&] { return revoke_album_share(c, "a1", "bob").has_value(); }, "POST",
         "/api/albums/a1/revoke", "{\n  \"username\": \"bob\"\n}", true},
        {"invite without role", [&] { return create_invite(c, "a1", std::nullopt).value_or("") == "inv"; }, "POST",
         "/api/albums/a1/invite", "{\n  \"role\": null\n}", true},
        {"invite with role", [&] { return create_invite(c, "a1", "viewer").has_value(); }, "POST",
         "/api/albums/a1/invite", "{\n  \"role\": \"viewer\"\n}", true},
        {"redeem", [&] { return redeem_invite(c, "t:1").has_value(); }, "POST", "/api/invites/t%3A1/redeem", "{}",
         true},
        {"notify, scopes then cursors",
         [&] {
             // Scopes and cursors travel as two parallel lists in the same order, so position
             // alone ties 12 to user/alice and 0 to album/7. The commas that join them are
             // percent-encoded too, as %2C.
             auto r = wait_for_changes(c, {{"user/alice", 12}, {"album/7", 0}});
             return r && r->size() == 1 && (*r)[0].high_rev == 13;
         },
         "GET", "/api/sync/notify?scopes=user%2Falice%2Calbum%2F7&cursors=12%2C0", std::nullopt, true},
        {"notify, no cursors", [&] { return wait_for_changes(c, {}).has_value(); }, "GET",
         "/api/sync/notify?scopes=&cursors=", std::nullopt, true},
        {"negative cursor", [&] { return wait_for_changes(c, {{"user/a", -2}}).has_value(); }, "GET",
         "/api/sync/notify?scopes=user%2Fa&cursors=-2", std::nullopt, true},
        {"push, change without if_null", [&] { return c.push(push).has_value(); }, "POST", "/api/sync/push",
         json_body(push), true},
        {"pull", [&] { return c.pull(pull).has_value(); }, "POST", "/api/sync/changes",
         "{\n  \"schema\": 1,\n  \"scope\": \"user/ann\",\n  \"table\": \"items\",\n  \"since_rev\": 3,\n  "
         "\"limit\": 500\n}",
         true},
        {"pull started, answered later", [&] { return c.start_pull(pull)->answer().has_value(); }, "POST",
         "/api/sync/changes",
         "{\n  \"schema\": 1,\n  \"scope\": \"user/ann\",\n  \"table\": \"items\",\n  \"since_rev\": 3,\n  "
         "\"limit\": 500\n}",
         true},
        {"blob chunk",
         [&] {
             // The three bytes go out raw as the body, while the class, the offset and the done
             // flag travel in the query.
             return upload_blob_chunk(c, "thumb", "ab12", 7, std::span<const char>("xyz", 3), true).has_value();
         },
         "PUT", "/api/blobs/ab12?class=thumb&offset=7&done=1", "xyz", true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // The log is emptied before each call, so that the count of one below covers this case
        // alone and catches a hidden retry.
        srv.clear();
        EXPECT_TRUE(cs.call());
        auto reqs = srv.requests();
        // This has to be an ASSERT: the next line takes the first element, which does not exist if
        // nothing was sent.
        ASSERT_EQ(reqs.size(), 1u);
        const Recorded& r = reqs[0];
        EXPECT_EQ(r.method, cs.method);
        EXPECT_EQ(r.target, cs.target);
        // An Expect header would ask the server for an interim answer before the body is sent,
        // which costs a round trip or a wait.
        EXPECT_EQ(r.header("Expect"), std::nullopt);
        if (cs.bearer) EXPECT_EQ(r.header("Authorization"), bearer);
        else EXPECT_EQ(r.header("Authorization"), std::nullopt);
        // No body and an empty JSON object are different things here: calls such as share and
        // redeem post {} with a content type, while GET and DELETE must send neither a body nor a
        // Content-Type.
        if (cs.body) {
            EXPECT_EQ(r.body, *cs.body);
            // The one PUT is the blob chunk, whose raw bytes are not labelled as JSON or as
            // anything else.
            if (cs.method == "PUT") EXPECT_EQ(r.header("Content-Type"), std::nullopt);
            else EXPECT_EQ(r.header("Content-Type"), json_type);
            // The length is announced up front and counts bytes, so the body is not sent in
            // chunked encoding.
            EXPECT_EQ(r.header("Content-Length"), std::to_string(cs.body->size()));
        } else {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Type"), std::nullopt);
        }
    }
    // The push case compares the request with json_body of the same value, so it would still pass
    // if both wrote a null if_null. This check closes that gap.
    EXPECT_EQ(json_body(push).find("if_null"), std::string::npos);
}

// httplib refuses an encoded "/" in a path, so the raw request line is looked at here.
TEST(HttpRequests, SlashInANameStaysInItsSegment) {
    // The handler fills `head` while the test thread is blocked in the call, so both sides take
    // the lock.
    std::mutex mu;
    std::string head;
    RawServer raw([&](int fd) {
        std::string h = RawServer::read_head(fd);
        {
            std::lock_guard lock(mu);
            head = h;
        }
        // The head is stored before the answer goes out. By the time delete_user returns, the text
        // checked below is therefore in place.
        RawServer::write_all(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        ::close(fd);
    });
    ASSERT_TRUE(delete_user(bearer_client(raw.url(), kToken), "a/b"));
    std::lock_guard lock(mu);
    // With a bare slash the name would become two path segments and address another resource; the
    // encoded form has to reach the wire unchanged.
    EXPECT_TRUE(head.starts_with("DELETE /api/admin/users/a%2Fb HTTP/1.1\r\n")) << head;
}

// 4xx answers read as denied, except 426, which has a message of its own asking for an update. Of
// the 5xx answers listed, 502, 503 and 504 count as transient, while a plain 500 does not.
TEST(HttpStatuses, MapOntoSyncErrors) {
    const struct {
        std::uint16_t status;
        std::string text;
        bool transient;
    } cases[] = {
        {400, "denied: http 400", false}, {401, "denied: http 401", false}, {403, "denied: http 403", false},
        {404, "denied: http 404", false}, {409, "denied: http 409", false}, {429, "denied: http 429", false},
        {499, "denied: http 499", false}, {426, "schema mismatch: update the app to sync", false},
        {500, "server: http 500", false}, {502, "server: http 502", true},  {503, "server: http 503", true},
        {504, "server: http 504", true},
    };
    // One server serves all the cases, and its handler reads the status while the test changes it
    // between calls, hence the atomic.
    std::atomic<int> status{200};
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) {
        // The message in the body is there to be ignored: the exact comparisons below would fail
        // if any of the server's text reached the error.
        return json_answer(static_cast<std::uint16_t>(status.load()), R"({"code":"x","message":"secret reason"})");
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.status);
        status = cs.status;
        auto r = list_users(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), cs.text);
        EXPECT_EQ(r.error().is_transient(), cs.transient);
        // This holds for the 403 case too, because its body does not carry the membership message.
        // The status alone is not enough.
        EXPECT_FALSE(r.error().is_membership_loss());
        // Every call maps the same way, the ones that post a body too.
        auto p = c.push(sample_push());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), cs.text);
    }
}

// A lost membership takes both the status 403 and the message about not being a member. The same
// code with another message does not count, nor does the same message under a 404. The distinction
// matters because a lost scope has its local data wiped.
TEST(HttpStatuses, Only403NotAMemberIsALostMembership) {
    const struct {
        std::uint16_t status;
        std::string body;
        bool lost;
    } cases[] = {
        {403, R"({"code":"forbidden","message":"not a member of this scope"})", true},
        {403, R"({"code":"forbidden","message":"admin only"})", false},
        {403, "not json", false},
        {403, "", false},
        {404, R"({"code":"not_found","message":"not a member of this scope"})", false},
    };
    // Status and body have to change together, so one mutex guards the pair instead of an atomic
    // for each.
    std::mutex mu;
    std::pair<std::uint16_t, std::string> answer;
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) {
        std::lock_guard lock(mu);
        return json_answer(answer.first, answer.second);
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    testing::ScopedDataHome home;
    testing::TempDir dir;
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.body);
        {
            std::lock_guard lock(mu);
            answer = {cs.status, cs.body};
        }
        // A refused pass leaves its change in the outbox, so without this the row counts of one
        // case would spill into the next.
        ASSERT_TRUE(r->conn().exec("DELETE FROM outbox; DELETE FROM albums"));
        // Queues one local change for the album scope, which is what the pass below either wipes
        // or keeps.
        ASSERT_TRUE(replica::outbox_enqueue(*r, "album/a1", Row(testing::album("x1", "album/a1"))));
        auto e = c.push(sample_push());
        ASSERT_FALSE(e);
        // A body that is not JSON, or is empty, must still give the ordinary message for its
        // status instead of a parse error.
        EXPECT_EQ(e.error().message(), fmt::format("denied: http {}", cs.status)) << "the server's text is not shown";
        EXPECT_EQ(e.error().is_membership_loss(), cs.lost);
        // The pass over HTTP: a lost album scope is wiped, any other refusal keeps the outbox.
        const std::vector<std::string> scopes = {"album/a1"};
        // The server gives the same answer to whatever the pass asks. A lost membership is dealt
        // with inside the pass, which then succeeds; any other refusal makes the pass itself fail.
        auto pass = replica::sync_once(*r, c, scopes, [](replica::SyncStatus) {});
        EXPECT_EQ(pass.has_value(), cs.lost);
        EXPECT_EQ(testing::count(*r, "outbox"), cs.lost ? 0 : 1);
        // The kept change must also still have zero attempts: a refusal of the whole request is
        // not held against the single change.
        EXPECT_EQ(testing::count(*r, "outbox WHERE attempts = 0"), cs.lost ? 0 : 1);
    }
}

// Covers four ways to fail before a complete response head arrives: no listener, a failed TLS
// handshake, a reset halfway through the head, and silence. All four must give the Offline kind,
// and the message must show neither the token nor the scope.
TEST(HttpOffline, FailuresWithoutAnAnswerAreOffline) {
    AgentOptions quick;
    // One second without enough data ends a request. The silent server never sends a byte, so this
    // limit is what lets its case finish within the ten seconds checked below.
    quick.limits.low_speed_time = std::chrono::seconds(1);
    quick.limits.connect_timeout = std::chrono::milliseconds(1000);
    const Agent agent(quick);

    ScriptedServer plain([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    RawServer cut([](int fd) {
        RawServer::read_head(fd);
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Le");
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end, so the client sees a broken connection in the middle of a header name.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    });
    RawServer silent([](int fd) {
        // The request is read in full first, so the client has nothing left to send and is purely
        // waiting for an answer.
        RawServer::read_head(fd);
        char b;
        (void)::recv(fd, &b, 1, 0);  // until the client gives up
        ::close(fd);
    });
    // Each URL leads to a different failure. The second one speaks TLS to a server that expects
    // plain HTTP, so the handshake cannot complete.
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"refused port", fmt::format("http://127.0.0.1:{}", testing::closed_port())},
        {"TLS to a plain port", fmt::format("https://127.0.0.1:{}", plain.port())},
        {"reset in the head", cut.url()},
        {"silent server", silent.url()},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        const RemoteClient c = bearer_client(cs.url, kToken, agent);
        const auto t0 = std::chrono::steady_clock::now();
        // The scope name ends up in the query string, so finding "secret" in the message would
        // mean that the URL had leaked into it. The token spells that word in capitals, which is
        // why it gets a search of its own.
        auto r = wait_for_changes(c, {{"user/secret-scope", 4}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SyncError::Kind::Offline) << r.error().message();
        EXPECT_TRUE(r.error().message().starts_with("offline: ")) << r.error().message();
        EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
        EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
        // Without the time each attempt took, so that two failures alike read alike.
        EXPECT_FALSE(std::regex_search(r.error().message(), std::regex("after [0-9]+ m"))) << r.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    }
}

// An answer that never ends, ten bytes a second: alive, but far too slow to wait for. The call
// gives up as it would on a body cut short, well before the server would have finished.
TEST(HttpBodies, AnAnswerTrickledOutIsGivenUp) {
    // The low-speed limit is what ends this call. A limit on silence alone would not do, since a
    // byte keeps arriving every tenth of a second.
    AgentOptions quick;
    quick.limits.low_speed_time = std::chrono::seconds(1);
    const Agent agent(quick);
    RawServer trickle([](int fd) {
        RawServer::read_head(fd);
        // Chunked encoding leaves the length open, so the client cannot tell from the head how
        // much is still to come.
        std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise
        // SIGPIPE would kill the whole test process once the client hangs up.
        bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        // 300 pieces at 100 ms each would take about 30 seconds. The loop ends sooner when a send
        // fails because the client has gone.
        for (int i = 0; sent && i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Six bytes on the wire carry one chunk of size 1 holding a space. JSON allows white
            // space before a value, so the parser finds nothing to object to and the slowness
            // alone can end the read.
            sent = ::send(fd, "1\r\n \r\n", 6, MSG_NOSIGNAL) == 6;
        }
        ::close(fd);
    });
    const RemoteClient c = bearer_client(trickle.url(), kToken, agent);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = wait_for_changes(c, {{"user/ann", 4}});
    ASSERT_FALSE(r);
    // The status line and headers had already arrived, so this reads as a bad body and not as
    // being offline.
    EXPECT_TRUE(r.error().message().starts_with("server: bad response body: ")) << r.error().message();
    // Ten seconds is well below the 30 the server would need, so passing shows that the client
    // gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Checks that an answer holds exactly one JSON document, with white space allowed after it, and
// that the size cap is inclusive: MAX_ANSWER_BYTES bytes are read and one byte more is refused.
TEST(HttpBodies, AnswersAreOneBoundedDocument) {
    std::mutex mu;
    std::string body;
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) {
        std::lock_guard lock(mu);
        return json_answer(200, body);
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    // {"token":"t","pad":"xxx…"} padded to an exact size.
    auto padded = [](std::size_t size) {
        std::string head = R"({"token":"t","pad":")";
        // Two bytes are set aside for the closing quote and brace. The head is 20 characters long,
        // so a size of 30 gives 20 + 8 + 2. A size below 22 would wrap the unsigned subtraction.
        std::string s = head + std::string(size - head.size() - 2, 'x') + "\"}";
        return s;
    };
    // The columns count from 1: {"token":"t"} takes 13 characters and the space is the 14th, so
    // the second document starts at column 15. The wrong-type case has no error text here because
    // the loop checks just the start of its message.
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // none: the token is read
    } cases[] = {
        {"empty", "", "server: bad response body: EOF while parsing a value at line 1 column 0"},
        {"trailing newline", "{\"token\":\"t\"}\n", std::nullopt},
        {"second document", "{\"token\":\"t\"} {}", "server: bad response body: trailing characters at line 1 column 15"},
        {"missing field", "{}", "server: bad response body: missing field `token` at line 1 column 2"},
        {"wrong type", "[]", std::nullopt},
        {"exactly the cap", padded(MAX_ANSWER_BYTES), std::nullopt},
        {"one byte over the cap", padded(MAX_ANSWER_BYTES + 1),
         fmt::format("server: bad response body: answer larger than {} bytes", MAX_ANSWER_BYTES)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        {
            std::lock_guard lock(mu);
            body = cs.body;
        }
        auto r = password_login(srv.url(), "u", "p", "d");
        // This must come before the test of cs.error, which is empty for this case and would be
        // taken to mean that the call succeeds.
        if (std::string_view(cs.name) == "wrong type") {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with("server: bad response body: ")) << r.error().message();
            continue;
        }
        if (cs.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *cs.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, "t");
        }
    }
}

// The server announces 100 bytes, sends five and closes. The head was complete, so the failure is
// of the Server kind and not Offline.
TEST(HttpBodies, TruncatedBodyFails) {
    RawServer short_body([](int fd) {
        RawServer::read_head(fd);
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tok");
        ::close(fd);
    });
    auto r = password_login(short_body.url(), "u", "p", "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Server);
    EXPECT_TRUE(r.error().message().starts_with("server: bad response body: ")) << r.error().message();
}

// A body produced piece by piece, so that the server holds little of it either.
class PaddedSource final : public httplib::BodySource {
public:
    // The size must be at least 22: the fixed 20-character head plus the two closing characters.
    explicit PaddedSource(std::size_t size) : size_(size) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override {
        // Bytes are worked out from the position alone, so nothing the size of the body is ever
        // held. A buffer of any length gets the next stretch, and once pos_ has reached size_ the
        // result is 0.
        static constexpr std::string_view head = R"({"token":"t","pad":")";
        std::size_t n = 0;
        while (n < buf.size() && pos_ < size_) {
            char ch;
            // The head is tried first, then the last two positions, which hold the closing quote
            // and brace; whatever lies between is padding. Together the bytes form one valid JSON
            // object of exactly size_ bytes.
            if (pos_ < head.size()) ch = head[pos_];
            else if (pos_ == size_ - 2) ch = '"';
            else if (pos_ == size_ - 1) ch = '}';
            else ch = 'x';
            buf[n++] = ch;
            ++pos_;
        }
        return n;
    }

private:
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Samples the heap in use after every read of the answer.
class HeapWatch final : public json::ByteSource {
public:
    // The baseline is taken on construction, so memory already in use by then, the server's
    // included, does not count towards the peak.
    explicit HeapWatch(json::ByteSource& inner) : inner_(inner), base_(mallinfo2().uordblks) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override {
        // Sampling comes after the inner read, when whatever the parser kept from earlier pieces
        // is still allocated. A parser that gathered the whole body would show up as a steadily
        // growing figure.
        auto n = inner_.read(buf);
        const std::size_t now = mallinfo2().uordblks;
        // The comparison guards an unsigned subtraction: if memory has been freed since the
        // baseline, the difference would wrap to a huge number and become the peak.
        if (now > base_) peak_ = std::max(peak_, now - base_);
        return n;
    }
    std::size_t peak() const { return peak_; }

private:
    json::ByteSource& inner_;
    std::size_t base_;
    std::size_t peak_ = 0;
};

// Reads a 10 MiB answer through the streaming parser and checks that the heap grows by less than a
// twentieth of it, 524,288 bytes.
TEST(HttpBodies, TenMebibyteAnswerIsReadInSmallPieces) {
    const std::size_t size = 10 * 1024 * 1024;
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) {
        httplib::Response resp;
        resp.status = httplib::Status{200, "OK"};
        resp.headers.emplace_back("Content-Type", "application/json");
        resp.body = httplib::ResponseBody::reader(std::make_unique<PaddedSource>(size), size, 16 * 1024);
        return resp;
    });
    // Uses send directly instead of a login call, so that the test can put its own sources between
    // the transfer and the parser.
    auto t = send(Agent(), Request{"GET", srv.url() + "/big", nullptr, std::nullopt, {}});
    ASSERT_TRUE(t);
    // The bytes pass from the transfer through the size limit and the heap watch to the JSON
    // reader. Each layer refers to the one before it, so they must be declared in this order and
    // outlive the reader.
    json::LimitedSource limited(**t, MAX_ANSWER_BYTES, "over");
    HeapWatch watch(limited);
    json::Reader reader(watch);
    // The response type wants just the token. The long pad field has to be skipped without being
    // stored, and that is where memory use would show.
    auto v = pixoraserver_types::LoginResponse::deserialize(reader);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(v->token, "t");
    EXPECT_LT(watch.peak(), size / 20) << "peak heap while reading: " << watch.peak();
}

// These two calls replace parse details with a fixed message. A blob answer needs either a
// non-negative whole count or done set to true; a share answer needs a scope that is a string.
TEST(HttpBodies, BlobAndShareAnswersOfTheWrongShape) {
    std::mutex mu;
    std::string body;
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) {
        std::lock_guard lock(mu);
        return json_answer(200, body);
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    for (std::string b : {R"({"staged":-1})", R"({"done":false})", R"({"staged":1.5})", "[]", R"({"done":"yes"})"}) {
        SCOPED_TRACE(b);
        {
            std::lock_guard lock(mu);
            body = b;
        }
        // The chunk is empty because the request does not matter here, just the reading of the
        // answer.
        auto r = upload_blob_chunk(c, "orig", "h", 0, {}, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "server: bad blob response");
    }
    for (std::string b : {R"({})", R"({"scope":5})", "[]"}) {
        {
            std::lock_guard lock(mu);
            body = b;
        }
        auto r = share_album(c, "a1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "server: bad share response");
    }
}

// A blob server that stages what it is sent, optionally overriding its count once.
struct ChunkLog {
    // One request as the server saw it: where the chunk starts, how many bytes came with it, and
    // whether it was marked as the last. The defaulted comparison lets a whole log be checked
    // against the expected list at once.
    std::uint64_t offset;
    std::size_t size;
    bool done;
    friend bool operator==(const ChunkLog&, const ChunkLog&) = default;
};

// The client takes its next offset from the server's answer and not from its own tally. That lets
// an upload skip what the server already has, or go back over what it lost.
TEST(HttpUpload, ChunksFollowTheServersCount) {
    std::mutex mu;
    std::vector<ChunkLog> log;
    std::vector<std::optional<std::string>> overrides;  // per request: answer instead of the count
    std::uint64_t staged = 0;
    ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
        std::lock_guard lock(mu);
        const std::uint64_t off = std::stoull(std::string(*req.query_param("offset")));
        const bool done = *req.query_param("done") == "1";
        log.push_back({off, req.body.size(), done});
        // Each request uses up one entry from the front. An empty entry is used up too but leaves
        // the normal answer in place, which is how an override can be aimed at the second request.
        if (!overrides.empty()) {
            auto o = overrides.front();
            overrides.erase(overrides.begin());
            if (o) return json_answer(200, *o);
        }
        // The normal count is the end of the chunk just received, so the client carries on from
        // there. The last chunk is answered with done instead of a count.
        staged = off + req.body.size();
        return json_answer(200, done ? R"({"done":true})" : fmt::format(R"({{"staged":{}}})", staged));
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    const std::size_t MiB = 1024 * 1024;
    // With a chunk of 1,048,576 bytes, 3,000,000 bytes split into two full chunks and 902,848
    // more. When the first answer claims 2,097,152, the middle chunk is skipped. When the second
    // answer falls back to 0, both chunks are sent again, four requests in all. A done answer ends
    // the upload at once, even with two chunks unsent.
    const struct {
        const char* name;
        std::size_t len;
        // Zero is raised to 1, since a chunk of no bytes would never move the offset forward.
        std::size_t chunk;
        std::vector<std::optional<std::string>> overrides;
        // The flag is true on the chunk that reaches the end of the data. An empty blob still
        // takes one request, with no bytes and the flag set, because otherwise the server would
        // never hear of it.
        std::vector<ChunkLog> expected;
    } cases[] = {
        {"zero bytes", 0, MiB, {}, {{0, 0, true}}},
        {"one chunk", MiB, MiB, {}, {{0, MiB, true}}},
        {"one byte more", MiB + 1, MiB, {}, {{0, MiB, false}, {MiB, 1, true}}},
        {"3,000,000 bytes", 3'000'000, MiB, {}, {{0, MiB, false}, {MiB, MiB, false}, {2 * MiB, 3'000'000 - 2 * MiB, true}}},
        {"staged jumps to 2097152", 3'000'000, MiB, {std::string(R"({"staged":2097152})")},
         {{0, MiB, false}, {2 * MiB, 3'000'000 - 2 * MiB, true}}},
        {"staged back to 0", 2 * MiB, MiB, {std::nullopt, std::string(R"({"staged":0})")},
         {{0, MiB, false}, {MiB, MiB, true}, {0, MiB, false}, {MiB, MiB, true}}},
        {"done ends at once", 3 * MiB, MiB, {std::string(R"({"done":true})")}, {{0, MiB, false}}},
        {"chunk size 0 counts as 1", 2, 0, {}, {{0, 1, false}, {1, 1, true}}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        {
            // Log and overrides are reset together under the lock that the handler takes, so no
            // request sees half of the change.
            std::lock_guard lock(mu);
            log.clear();
            overrides = cs.overrides;
        }
        const std::string bytes(cs.len, 'b');
        auto r = upload_bytes(c, "orig", "hash", bytes, cs.chunk);
        ASSERT_TRUE(r) << r.error().message();
        std::lock_guard lock(mu);
        EXPECT_EQ(log, cs.expected);
    }
}

// A server that keeps answering "staged" without ever reaching the end is given up after every
// chunk was sent twice and two requests more, as the file uploader does; the call never spins.
TEST(HttpUpload, AServerThatNeverFinishesIsGivenUp) {
    std::atomic<int> requests{0};
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) {
        // Past any sensible count the server fails, so that a client without a bound still ends.
        if (++requests > 100) return json_answer(500, R"({"error":"enough"})");
        // A count of 0 sends the client back to the start of the data each time, so it makes no
        // lasting progress.
        return json_answer(200, R"({"staged":0})");
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    const struct {
        const char* name;
        std::size_t len;
        // Ten bytes fit in one chunk, so the limit is 2 x 1 + 2 = 4 requests. 1,500,000 bytes need
        // two chunks of 1 MiB, which gives 2 x 2 + 2 = 6.
        int requests;  // 2 x chunks + 2
    } cases[] = {
        {"one chunk", 10, 4},
        {"two chunks", 1'500'000, 6},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        requests = 0;
        const std::string bytes(cs.len, 'b');
        auto r = upload_bytes(c, "orig", "hash", bytes, 1024 * 1024);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("server: blob upload did not finish after {} requests", cs.requests));
        // The server's own count is compared with the number in the message, so the text cannot
        // drift away from what was really sent.
        EXPECT_EQ(requests.load(), cs.requests);
    }
}

// A started pull is on the wire before its answer is asked for, so the server reads the next
// page while the pass stores the last one. Its answer, a failure status included, reads as
// `pull` would give it, and one that is never asked for costs the next call nothing.
TEST(HttpPendingPull, TheRequestLeavesAtOnceAndTheAnswerIsReadWhenAsked) {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    const ChangesResponse served{{Row(pixoraserver_types::TagRow{"t1", "ann", "x", std::nullopt, 7, std::nullopt})}, 9};
    std::pair<std::uint16_t, std::string> answer{200, json::to_json(served)};
    ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
        // Just the pulls are counted in `arrived`; the call that opens the connection is answered
        // separately and must not satisfy the wait.
        if (req.path != "/api/sync/changes") return canned_answer(req);
        std::lock_guard lock(mu);
        ++arrived;
        cv.notify_all();
        return json_answer(answer.first, answer.second);
    });
    // Waits until the server has seen n pulls. The predicate also covers a pull that arrived
    // before the wait began, and the 20-second limit turns a missing request into a failed
    // assertion instead of a hang.
    auto wait_arrived = [&](int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= n; });
    };
    const RemoteClient c = bearer_client(srv.url(), kToken);
    const ChangesRequest req = sample_pull();
    // On an open connection (the pass's pulls follow earlier calls) the request leaves at once.
    ASSERT_TRUE(list_users(c));
    auto pending = c.start_pull(req);
    // This comes before answer() is called, so it can pass only if start_pull itself sent the
    // request.
    ASSERT_TRUE(wait_arrived(1)) << "the server saw nothing before the answer was asked for";
    auto page = pending->answer();
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(std::get<pixoraserver_types::TagRow>(page->rows[0].data).id, "t1");
    EXPECT_EQ(page->high_rev, 9);

    // Waits until the server has the request and then drops it unread. The pull that follows must
    // get a page of its own and not be disturbed by the abandoned answer.
    auto dropped = c.start_pull(req);
    ASSERT_TRUE(wait_arrived(2));
    dropped.reset();
    auto next = c.pull(req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->high_rev, 9);

    {
        std::lock_guard lock(mu);
        answer = {403, R"({"code":"forbidden","message":"not a member of this scope"})"};
    }
    // A refusal does not show when the pull is started; it arrives through answer(), with the same
    // message and membership check as a direct pull.
    auto refused = c.start_pull(req)->answer();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "denied: http 403");
    EXPECT_TRUE(refused.error().is_membership_loss());
    // Starting a pull against a closed port gives back a pending pull as usual, and the failure
    // shows in answer(). The client here is a temporary that is gone by the next line, so a
    // pending pull must not depend on the client that started it.
    auto offline = bearer_client(fmt::format("http://127.0.0.1:{}", testing::closed_port()), kToken).start_pull(req);
    auto gone = offline->answer();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), SyncError::Kind::Offline);
    // The five are the list call, the first pull, the dropped one, the one after it and the
    // refused one. The pull to the closed port never reached this server.
    EXPECT_EQ(srv.requests().size(), 5u);
}

// The answer of a started pull is read on a thread of its own; a pending pull that is given up
// (the pass failed to store the page before it) ends its transfer at once instead of waiting
// for an answer that may never come.
TEST(HttpPendingPull, OneGivenUpIsCutShortNotAwaited) {
    std::mutex mu;
    std::condition_variable cv;
    // All three flags are guarded by mu. `arrived` and `answered` are set by the server,
    // `released` by the test.
    bool arrived = false, released = false, answered = false;
    ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
        if (req.path != "/api/sync/changes") return canned_answer(req);
        std::unique_lock lock(mu);
        // Has to be read before `arrived` is set on the next line. It makes the first pull alone
        // hang, so that the later one is answered without delay.
        const bool first = !arrived;
        arrived = true;
        cv.notify_all();
        if (first) {
            // Waiting lets go of the lock, so the test can take it to look at the flags.
            // `answered` is set after the wait, which means that a reset which waited for the
            // answer would find it true.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
            answered = true;
        }
        return json_answer(200, json::to_json(ChangesResponse{{}, 3}));
    });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    ASSERT_TRUE(list_users(c));
    auto pending = c.start_pull(sample_pull());
    {
        std::unique_lock lock(mu);
        // Makes sure that the request is in flight at the server; otherwise the reset might cancel
        // a transfer that had not begun.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived; }));
    }
    // Dropping the pending pull must return while the server is still holding the answer back.
    pending.reset();
    {
        std::lock_guard lock(mu);
        EXPECT_FALSE(answered) << "giving the pull up waited for its answer";
        released = true;
    }
    // Wakes the held handler, which would otherwise sit out the rest of its 20 seconds.
    cv.notify_all();
    // Cutting a transfer short must leave the client usable: the next pull gets its own answer.
    auto next = c.pull(sample_pull());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->high_rev, 3);
}

// First one client makes 100 calls, then 100 clients make one call each. The peer list stays at a
// single entry throughout, so the connection is kept by something that outlives the clients.
TEST(HttpReuse, HundredCallsUseOneConnection) {
    ScriptedServer srv([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    const RemoteClient one = bearer_client(srv.url(), kToken);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(list_users(one));
    EXPECT_EQ(srv.requests().size(), 100u);
    EXPECT_EQ(srv.peers().size(), 1u);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(list_users(bearer_client(srv.url(), kToken)));
    EXPECT_EQ(srv.requests().size(), 200u);
    EXPECT_EQ(srv.peers().size(), 1u) << "one-call clients share the pool";
}

// Eight threads make 25 calls each on one client, 200 in all, and each answer must parse to one
// user. Calls running side by side need separate connections, but no more than one per thread.
TEST(HttpReuse, ThreadsShareOneClient) {
    ScriptedServer srv([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    const RemoteClient c = bearer_client(srv.url(), kToken);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (auto r = list_users(c); r && r->size() == 1) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 200);
    EXPECT_LE(srv.peers().size(), 8u);
}

// A token holding control characters would end the Authorization line and write the rest into
// the request as headers (or a second request) of the token's choosing. Such a token is never
// sent, whoever gave it, and a sign-in answer carrying one is refused rather than saved.
TEST(HttpTokens, ATokenWithControlCharactersIsNeverSentNorTakenFromASignIn) {
    // The token with a zero byte needs its length given, or the string would end at "ab". The
    // literal with \x7f is split in two because a following c would be read as part of the hex
    // number. All the tokens start with "ab", the text that the error messages are searched for.
    const std::string tokens[] = {"abc\r\nX-Injected: 1", "abc\nX-Injected: 1", std::string("ab\0c", 4), "ab\tc",
                                  "ab\x7f" "c", "abc\r\n\r\nGET /other HTTP/1.1"};
    std::mutex mu;
    std::string login_token;
    ScriptedServer srv([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target == "/api/auth/login") {
            std::lock_guard lock(mu);
            // The token is written as a JSON string with its control characters escaped, so the
            // answer is valid JSON and the refusal must come from the check of the token itself.
            return json_answer(200, fmt::format("{{\"token\":{}}}", json::to_json(login_token)));
        }
        return json_answer(200, R"({"updated":[]})");
    });
    for (const std::string& token : tokens) {
        SCOPED_TRACE(json::to_json(token));
        const RemoteClient c = bearer_client(srv.url(), token);
        auto r = wait_for_changes(c, {{"user/ann", 4}});
        ASSERT_FALSE(r);
        // The kind depends on where the token came from: one given to the client is Denied before
        // anything is sent, while one received in a sign-in answer is the Server's error.
        EXPECT_EQ(r.error().kind(), SyncError::Kind::Denied) << r.error().message();
        EXPECT_EQ(r.error().message().find("ab"), std::string::npos) << "the token is not shown";
        {
            std::lock_guard lock(mu);
            login_token = token;
        }
        auto signed_in = password_login(srv.url(), "ann", "pw", "d");
        ASSERT_FALSE(signed_in);
        EXPECT_EQ(signed_in.error().kind(), SyncError::Kind::Server) << signed_in.error().message();
        EXPECT_EQ(signed_in.error().message().find("ab"), std::string::npos) << "the token is not shown";
    }
    // The sign-ins carry no token and do reach the server. Any other target in the log would mean
    // that a wait went out with a bad one.
    for (const auto& q : srv.requests()) EXPECT_EQ(q.target, "/api/auth/login") << "no request carried a token";
}

// A GET without a body is followed to another server, but without its Authorization header. The
// same host on a different port already counts as another server.
TEST(HttpRedirect, AnotherPortNeverSeesTheBearer) {
    ScriptedServer target([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    ScriptedServer origin([&](const httplib::Request&, httplib::Connection&) {
        httplib::Response r = httplib::Response::empty(httplib::Status{307, "Temporary Redirect"});
        r.headers.emplace_back("Location", target.url() + "/api/admin/users");
        return r;
    });
    auto r = list_users(bearer_client(origin.url(), kToken));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(origin.requests()[0].header("Authorization"));
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].header("Authorization"), std::nullopt);
}

// A body goes only where the bearer would: a redirect to another server ends the request, so
// that neither a sign-in's password nor a password change reaches that server; a redirect to
// another path of the same server is followed with the body.
TEST(HttpRedirect, ABodyNeverFollowsARedirectToAnotherServer) {
    ScriptedServer target([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    ScriptedServer origin([&](const httplib::Request& req, httplib::Connection&) {
        const std::string& p = req.path;
        auto moved = [](std::uint16_t code, std::string to) {
            httplib::Response r = httplib::Response::empty(httplib::Status{code, "Moved"});
            r.headers.emplace_back("Location", std::move(to));
            return r;
        };
        // The prefixes /r307, /r308 and /same are all five characters long, so cutting five leaves
        // the original path, such as /api/auth/login. The first two redirect to the other server
        // by full URL, the last by a path on the same one.
        if (p.starts_with("/r307/")) return moved(307, target.url() + p.substr(5));
        if (p.starts_with("/r308/")) return moved(308, target.url() + p.substr(5));
        if (p.starts_with("/same/")) return moved(307, p.substr(5));
        return canned_answer(req);
    });
    const struct {
        const char* name;
        std::string prefix;
        bool change_password;  // else a sign-in
        bool reaches;          // the request ends at a server that answers it
    } cases[] = {
        {"sign-in, 307 to another port", "/r307", false, false},
        {"sign-in, 308 to another port", "/r308", false, false},
        {"password change, 307 to another port", "/r307", true, false},
        {"sign-in, 307 to the same server", "/same", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        origin.clear();
        target.clear();
        const std::string base = origin.url() + c.prefix;
        // Starts out as success. A sign-in that works leaves it so after its token is checked, and
        // a failed one puts its error here, so both kinds of call share the checks below.
        std::expected<void, SyncError> r;
        if (c.change_password) {
            r = change_password(bearer_client(base, kToken), "old-pw-SECRET", "new-pw-SECRET");
        } else if (auto t = password_login(base, "ann", "pw-SECRET", "desk", Agent()); t) {
            EXPECT_EQ(*t, "new-token");
        } else {
            r = std::unexpected(t.error());
        }
        // Runs before the check for an empty log so that, on a failure, the output names the
        // request that carried a password.
        for (const auto& q : target.requests()) EXPECT_EQ(q.body.find("SECRET"), std::string::npos) << q.target;
        EXPECT_TRUE(target.requests().empty());
        if (c.reaches) {
            EXPECT_TRUE(r) << r.error().message();
            // Two requests reach the origin, the redirected one and the one that followed it. The
            // second must carry the password again, or the sign-in could not have worked.
            EXPECT_EQ(origin.requests().size(), 2u);
            EXPECT_NE(origin.requests().back().body.find("pw-SECRET"), std::string::npos);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "offline: redirect to another server refused");
        }
    }
}

// A redirection the client does not follow (no Location to go to) is no answer from the server:
// a call that reads nothing back must not report it done.
TEST(HttpRedirect, AnAnswerOfThreeHundredAndSomethingIsNotASuccess) {
    // Two fixed codes from the range and its upper end, 399. Both calls below return no value, so
    // there is no parsing step that would notice the missing answer; the status has to be checked
    // by itself.
    for (std::uint16_t code : {300, 304, 399}) {
        SCOPED_TRACE(code);
        ScriptedServer odd([code](const httplib::Request&, httplib::Connection&) {
            return httplib::Response::empty(httplib::Status{code, "Odd"});
        });
        const auto c = bearer_client(odd.url(), kToken);
        const std::string want = fmt::format("server: http {}", code);
        auto deleted = delete_user(c, "bob");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().message(), want);
        auto revoked = revoke_album_share(c, "a1", "bob");
        ASSERT_FALSE(revoked);
        EXPECT_EQ(revoked.error().message(), want);
    }
}

TEST(HttpRedirect, EndlessRedirectsAreOffline) {
    ScriptedServer loop([](const httplib::Request& req, httplib::Connection&) {
        httplib::Response r = httplib::Response::empty(httplib::Status{302, "Found"});
        // The redirect points back to the path just requested, so following it can never lead
        // anywhere else.
        r.headers.emplace_back("Location", req.path);
        return r;
    });
    auto r = list_users(bearer_client(loop.url(), kToken));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Offline) << r.error().message();
    EXPECT_EQ(loop.requests().size(), 6u) << "the first request and five redirects";
}

// Each scope adds up the cursors of its own tables, and the result keeps the order in which the
// scopes were given. user/ann has 5 + 2 = 7. album/a has 3 + 4 = 7, because an items row under an
// album scope is left out. A scope without rows gives 0 and is not dropped.
TEST(NotifyCursors, SumEachScopesTables) {
    testing::ScopedDataHome home;
    testing::TempDir dir;
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->conn().exec("INSERT INTO cursors (scope, table_name, last_rev) VALUES "
                               "('user/ann','items',5),('user/ann','tags',2),('album/a','albums',3),"
                               "('album/a','album_items',4),('album/a','items',100)"));
    const std::vector<std::string> scopes = {"user/ann", "album/a", "user/none"};
    auto c = notify_cursors(*r, scopes);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (CursorList{{"user/ann", 7}, {"album/a", 7}, {"user/none", 0}}));

    // Cursors a server set at the largest revision: their sum stays at it instead of wrapping.
    ASSERT_TRUE(r->conn().exec("INSERT INTO cursors (scope, table_name, last_rev) VALUES "
                               "('user/max','items',9223372036854775807),('user/max','tags',9223372036854775807)"));
    const std::vector<std::string> huge = {"user/max"};
    auto m = notify_cursors(*r, huge);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (CursorList{{"user/max", INT64_MAX}}));
}

// ---- TLS through socat in front of a plain scripted server ----

namespace tls {

// Runs a command through the shell. The result is a wait status and not a plain exit code, so
// callers compare it with 0 and read nothing else into it.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// socat terminating TLS on `port` with a certificate, forwarding to a plain port.
class Socat {
public:
    Socat(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t target)
        : port_(testing::ClosedPort().port()) {  // freed at once, for socat to take
        // The fork option matters: without it socat would end after its first connection, and the
        // readiness probe below already uses one. verify=0 means that socat asks the client for no
        // certificate; the client still checks socat's.
        const std::string listen = fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0",
                                               port_, cert.string(), key.string());
        const std::string to = fmt::format("TCP:127.0.0.1:{}", target);
        // Both argument strings are built before the fork. The servers run threads in this
        // process, and an allocation in the child could block on a lock that another thread held
        // at that moment.
        pid_ = ::fork();
        // The child replaces itself with socat, its error output discarded. If that fails it must
        // leave through _exit, or a second copy of the test program would carry on from here.
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execlp("socat", "socat", listen.c_str(), to.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it accepts.
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A plain TCP connect is enough to see the listener, so no TLS is spoken here. Up to
            // 200 tries, 20 ms apart, allow about four seconds for socat to start.
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waiting for the child after the signal reaps it, so no zombie process stays behind between
    // cases.
    ~Socat() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return fmt::format("https://127.0.0.1:{}", port_); }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace tls

TEST(HttpTls, VerificationIsAlwaysOn) {
    // The certificates and the TLS front need both tools, so without either one the test is
    // skipped instead of failing.
    if (tls::sh("command -v socat >/dev/null && command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "socat or openssl not installed";
    testing::TempDir dir;
    const auto d = dir.path().string();
    // The keys are written without a passphrase, as socat has to load them with nobody there to
    // type one.
    const std::string key_opts = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // A test CA, a certificate it signs for 127.0.0.1, one it signs for another name, and a
    // self-signed one for 127.0.0.1.
    ASSERT_EQ(tls::sh(fmt::format("cd {} && openssl req -x509 {} -keyout ca.key -out ca.pem -days 2 "
                                  "-subj /CN=pixora-test-ca 2>/dev/null",
                                  d, key_opts)),
              0);
    // For each name this makes a key and a signing request, then signs the request with the test
    // CA. The host name goes into an extension file at the signing step, because openssl does not
    // by default copy it from the request.
    for (auto [name, san] : {std::pair{"good", "IP:127.0.0.1"}, std::pair{"other", "DNS:other.example"}}) {
        ASSERT_EQ(tls::sh(fmt::format(
                      "cd {0} && openssl req {1} -keyout {2}.key -out {2}.csr -subj /CN={2} 2>/dev/null && "
                      "printf 'subjectAltName={3}\\n' > {2}.ext && "
                      "openssl x509 -req -in {2}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                      "-extfile {2}.ext -out {2}.pem 2>/dev/null",
                      d, key_opts, name, san)),
                  0);
    }
    // The address in this certificate is right, so the issuer is all that a client can object to.
    ASSERT_EQ(tls::sh(fmt::format("cd {} && openssl req -x509 {} -keyout self.key -out self.pem -days 2 "
                                  "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null",
                                  d, key_opts)),
              0);

    ScriptedServer plain([](const httplib::Request& req, httplib::Connection&) { return canned_answer(req); });
    AgentOptions with_ca;
    with_ca.ca_file = dir.path() / "ca.pem";
    // One case works: a trusted CA together with the right address. The others each break one of
    // these. Without the test CA the default agent is used, which does not know it.
    const struct {
        const char* name;
        const char* cert;
        bool trust_test_ca;
        bool works;
    } cases[] = {
        {"signed by the test CA", "good", true, true},
        {"test CA not trusted", "good", false, false},
        {"self-signed", "self", true, false},
        {"self-signed, system CAs", "self", false, false},
        {"wrong host name", "other", true, false},
    };
    // https never redirects down to http.
    ScriptedServer downgrade([&](const httplib::Request&, httplib::Connection&) {
        // The Location names the plain server by its http URL, so following it would leave TLS.
        httplib::Response r = httplib::Response::empty(httplib::Status{307, "Temporary Redirect"});
        r.headers.emplace_back("Location", plain.url() + "/api/admin/users");
        return r;
    });
    {
        tls::Socat front(dir.path() / "good.pem", dir.path() / "good.key", downgrade.port());
        auto r = list_users(bearer_client(front.url(), kToken, Agent(with_ca)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SyncError::Kind::Offline) << r.error().message();
        // One request at the redirecting server shows that the TLS handshake went through and that
        // it was the step down to http that was refused. The plain server must have seen nothing.
        EXPECT_EQ(downgrade.requests().size(), 1u);
        EXPECT_TRUE(plain.requests().empty());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new front for each case, as the certificate is fixed when socat starts. It is stopped
        // at the end of the iteration.
        tls::Socat front(dir.path() / fmt::format("{}.pem", c.cert), dir.path() / fmt::format("{}.key", c.cert),
                         plain.port());
        const Agent agent = c.trust_test_ca ? Agent(with_ca) : Agent();
        auto r = list_users(bearer_client(front.url(), kToken, agent));
        if (c.works) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            // A certificate that fails the check is reported like any other missing answer, since
            // no HTTP exchange took place.
            EXPECT_EQ(r.error().kind(), SyncError::Kind::Offline) << r.error().message();
        }
    }
}

}  // namespace
}  // namespace pixorafe::sync::http
