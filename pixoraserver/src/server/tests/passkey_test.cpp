// The passkey routes over HTTP on 127.0.0.1, with the software authenticator in place of a
// browser. Everything down to debug is logged to a file, which must never name a session id
// or a token.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <common/private_dir.hpp>
#include <encoding/encoding.hpp>
#include <fmt/format.h>
#include <json/reader.hpp>
#include <json/writer.hpp>
#include <loglib/testing.hpp>
#include <pixoraserver_repo/passkeys.hpp>

#include <pixoraserver_server/passkey_handlers.hpp>

#include "authenticator.hpp"
#include "support.hpp"

namespace {

using server_test::http;

using loglib::testing::log_text;

// Unreadable text marks the test as failed and yields a default Value, so the caller runs on. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

std::string compact(const json::Value& v) { return json::to_json(v); }

// A missing member and a member that is not text both come back as empty text, so a check through
// this helper tells them apart from a real value only when the expected text is not empty.
std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

// gtest builds a new fixture object for each test, so every test gets its own server with these
// two accounts, and nothing saved in one test is seen by the next.
struct PasskeyServer : ::testing::Test {
    server_test::LiveServer live;
    std::string origin;
    std::string origin_header;

    void SetUp() override {
        // The port is known only once the server member has been built, so the origin is put
        // together here. The authenticator is given this text and the server receives it in the
        // Origin header; the two have to agree for a credential or assertion to be accepted.
        origin = fmt::format("http://localhost:{}", live.port());
        // The line end belongs to the value, since post() appends further header lines straight
        // after it.
        origin_header = "Origin: " + origin + "\r\n";
        server_test::add_user(live.state(), "admin", "pw-admin-1");
        server_test::add_user(live.state(), "bob", "pw-bob-1");
    }

    // Whatever is passed as extra must be whole header lines, each with its own CRLF, because it
    // is joined to the Origin line without a separator.
    server_test::Answer post(std::string_view path, const std::string& body, std::string extra = {}) {
        return http(live.port(), "POST", path, body, origin_header + extra);
    }

    // A refusal is recorded as a failure but does not stop the test: a body such as
    // {"message":"..."} has no session member, so the result is empty text. The tests that fill
    // the session table rely on this when they check for a non-empty id.
    std::string new_session(std::string_view path = "/api/passkey/session", std::string extra = {}) {
        auto a = post(path, "", std::move(extra));
        EXPECT_EQ(a.code, 200) << a.raw;
        return str(parse(a.body), "session");
    }

    // Each call signs in with the password first, so it also leaves a new device token behind for
    // the user. Tests that count tokens have to reckon with that one.
    std::string register_session(const std::string& user, const std::string& password) {
        const std::string token = server_test::sign_in(live.port(), user, password);
        return new_session("/api/passkey/register/session", "Authorization: Bearer " + token + "\r\n");
    }

    // Registers the authenticator's credential for the user; the finish answer.
    server_test::Answer enroll(soft::Authenticator& a, const std::string& session, const std::string& label_json) {
        // Begin has to come first, since the authenticator builds its credential from the options
        // in this answer. It may be called on a session that was begun before; the exclusions test
        // and the failure test both do so.
        auto begin = post("/api/passkey/register/begin", json::to_json(json::Value(json::Object({{"session", session}}))));
        EXPECT_EQ(begin.code, 200) << begin.raw;
        json::Value cred = a.create(parse(begin.body), origin, "packed");
        // The label text is spliced in after the credential object, so it must be empty or start
        // with a comma, as in ,"label":"laptop". Empty text leaves the member out altogether,
        // which is not the same as an empty label.
        std::string body = "{\"session\":\"" + session + "\",\"credential\":" + compact(cred) + label_json + "}";
        return post("/api/passkey/register/finish", body);
    }

    // The name is put into the JSON as it stands, so it must hold nothing that needs escaping.
    // Only for names expected to succeed: any code but 200 counts as a failure here.
    json::Value begin_login(const std::string& session, const std::string& user) {
        auto a = post("/api/passkey/login/begin", fmt::format(R"({{"session":"{}","username":"{}"}})", session, user));
        EXPECT_EQ(a.code, 200) << a.raw;
        return parse(a.body);
    }

    // The answer is returned unchecked, because many callers expect a refusal.
    server_test::Answer finish_login(const std::string& session, const json::Value& assertion) {
        return post("/api/passkey/login/finish",
                    "{\"session\":\"" + session + "\",\"assertion\":" + compact(assertion) + "}");
    }
};

TEST_F(PasskeyServer, SessionsAnswerExactBodies) {
    const auto created = post("/api/passkey/session", "");
    ASSERT_EQ(created.code, 200);
    // regex_match must cover the whole body, so an extra member or a space would fail as well as a
    // wrong id. The id is 64 lower-case hex digits, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(created.body, std::regex(R"(\{"session":"[0-9a-f]{64}"\})"))) << created.body;
    const std::string id = str(parse(created.body), "session");
    // Polling a pending session does not use it up; the same id serves for the checks further
    // down.
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + id).body, R"({"status":"pending"})");
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + id + "/meta").body, R"({"mode":"login"})");

    const std::string reg = register_session("admin", "pw-admin-1");
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + reg + "/meta").body,
              R"({"mode":"register","username":"admin"})");

    // The first id has the right shape but was not handed out, the second is malformed. Both must
    // get the same answer, on the poll route and on the meta route alike.
    for (const std::string& path : {"/api/passkey/session/" + std::string(64, 'a'), std::string("/api/passkey/session/zz/meta")}) {
        const auto gone = http(live.port(), "GET", path);
        EXPECT_EQ(gone.code, 404);
        EXPECT_EQ(gone.body, R"({"message":"session not found or expired"})");
    }

    const auto anonymous = post("/api/passkey/register/session", "");
    EXPECT_EQ(anonymous.code, 401);
    EXPECT_EQ(anonymous.body, R"({"code":"unauthorized","message":"missing bearer token"})");

    const auto bad = post("/api/passkey/register/begin", "{}");
    EXPECT_EQ(bad.code, 400);
    EXPECT_EQ(bad.header("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8"));
    // The column is worked out from the body sent: in {} the object closes at the second
    // character, and that is where the missing field is noticed.
    EXPECT_EQ(bad.body, "failed to deserialize request body JSON: missing field `session` at line 1 column 2");

    // Blanks are trimmed before the name is judged, so two spaces count as no name at all. The
    // refusal leaves the session open for the next checks.
    const auto spaces = post("/api/passkey/login/begin", fmt::format(R"({{"session":"{}","username":"  "}})", id));
    EXPECT_EQ(spaces.code, 400);
    EXPECT_EQ(spaces.body, R"({"message":"username is required"})");
    // An unknown name gets the same code and text as a failed assertion does in the later tests,
    // so the answer does not tell whether the account exists.
    const auto nobody = post("/api/passkey/login/begin", fmt::format(R"({{"session":"{}","username":"carol"}})", id));
    EXPECT_EQ(nobody.code, 401);
    EXPECT_EQ(nobody.body, R"({"message":"invalid username or passkey"})");
    // The id came from the sign-in route, and a session keeps the mode it was opened with.
    const auto wrong_mode = post("/api/passkey/register/begin", fmt::format(R"({{"session":"{}"}})", id));
    EXPECT_EQ(wrong_mode.code, 401);
    EXPECT_EQ(wrong_mode.body, R"({"message":"session is not a registration session"})");
    // Both begin calls above were refused, so no challenge is waiting. That is reported before the
    // empty assertion object is looked into.
    const auto not_started = post("/api/passkey/login/finish", fmt::format(R"({{"session":"{}","assertion":{{}}}})", id));
    EXPECT_EQ(not_started.code, 400);
    EXPECT_EQ(not_started.body, R"({"message":"authentication was not started"})");

    const auto page = http(live.port(), "GET", "/passkey");
    EXPECT_EQ(page.code, 200);
    EXPECT_EQ(page.header("Content-Type"), std::optional<std::string>("text/html; charset=utf-8"));
    EXPECT_EQ(page.header("Content-Length"), std::optional<std::string>(std::to_string(page.body.size())));
    EXPECT_EQ(http(live.port(), "GET", "/passkey/").body, page.body);
}

TEST(PasskeyOrigin, ConfiguredOriginRefusesAnotherAndPlainHttpHostsAreRefused) {
    server_test::LiveServer live;
    live.state().origin = "https://a.example";
    for (const char* path : {"/api/passkey/session"}) {
        // The configured origin is compared as exact text: the slash at the end is enough for a
        // refusal, and the same request without it succeeds below.
        const auto a = http(live.port(), "POST", path, "", "Origin: https://a.example/\r\n");
        EXPECT_EQ(a.code, 503);
        EXPECT_EQ(a.body,
                  R"({"message":"passkeys are not configured on this server: passkey origin does not match server configuration"})");
    }
    EXPECT_EQ(http(live.port(), "POST", "/api/passkey/session", "", "Origin: https://a.example\r\n").code, 200);
    // With nothing configured the request's own origin is used, and then its scheme and host are
    // what decide.
    live.state().origin.reset();
    const auto plain = http(live.port(), "POST", "/api/passkey/session", "", "Origin: http://example.test\r\n");
    EXPECT_EQ(plain.code, 503);
    EXPECT_EQ(plain.body,
              R"({"message":"passkeys are not configured on this server: passkey origin must be https, localhost, or 127.0.0.1"})");
}

// Calls the origin choice directly, without a socket, so that header sets an HTTP client would not
// send, such as one with no Host, can be tried too.
TEST(PasskeyOrigin, RequestOriginTable) {
    server_test::TestState ts;
    const auto req = [](std::vector<httplib::Header> headers) {
        httplib::Request r;
        r.headers = std::move(headers);
        return r;
    };
    const struct {
        std::optional<std::string> configured;
        std::vector<httplib::Header> headers;
        std::string expect;  // or "!" + error
    } cases[] = {
        {std::nullopt, {{"host", "localhost:8080"}}, "http://localhost:8080"},
        {std::nullopt, {{"X-Forwarded-Proto", "https"}, {"Host", "library.example"}}, "https://library.example"},
        {std::nullopt, {{"host", "example.test"}}, "https://example.test"},
        {std::nullopt, {{"host", "example.test"}, {"origin", "http://example.test"}}, "http://example.test"},
        {std::nullopt, {}, "!missing Host header"},
        {"https://a.example", {{"host", "elsewhere:1"}}, "https://a.example"},
        {"https://a.example", {{"origin", "https://a.example"}}, "https://a.example"},
        {"https://a.example", {{"origin", "https://a.example/"}}, "!passkey origin does not match server configuration"},
        {"https://a.example", {{"origin", "https://A.example"}}, "!passkey origin does not match server configuration"},
    };
    for (const auto& c : cases) {
        // Rows without a configured origin assign an empty optional, which also clears what an
        // earlier row set.
        ts.state->origin = c.configured;
        auto o = pixoraserver::server::passkey::request_origin(*ts.state, req(c.headers));
        // An origin starts with its scheme, so a leading exclamation mark cannot be mistaken for
        // one. It is cut off before the comparison with the error text.
        if (c.expect.starts_with('!')) {
            // An ASSERT, so that error() is not read from a result that holds a value.
            ASSERT_FALSE(o.has_value()) << c.expect;
            EXPECT_EQ(o.error(), c.expect.substr(1));
        } else {
            ASSERT_TRUE(o.has_value()) << o.error();
            EXPECT_EQ(*o, c.expect);
        }
    }
}

TEST_F(PasskeyServer, RegisterThenSignInHandsTheTokenOutOnce) {
    soft::Authenticator key(soft::KeyKind::P256);
    const std::string reg = register_session("admin", "pw-admin-1");
    // The extra name member must neither break the request nor end up as the label; the stored row
    // is checked for laptop further down.
    const auto done = enroll(key, reg, R"(,"label":"laptop","name":"ignored")");
    ASSERT_EQ(done.code, 200) << done.raw;
    const std::string cred_id = encoding::base64url_encode(key.credential_id());
    EXPECT_EQ(done.body, R"({"credential_id":")" + cred_id + R"(","message":"passkey registered"})");
    // A finished registration does not turn the session to done: that state carries a token, and
    // none is issued here.
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + reg).body, R"({"status":"pending"})");
    // The first finish used up the registration that begin had started, so the second is turned
    // away before its empty credential matters.
    const auto again = post("/api/passkey/register/finish", "{\"session\":\"" + reg + "\",\"credential\":{}}");
    EXPECT_EQ(again.body, R"({"message":"registration was not started"})");

    const std::string id = new_session();
    // The blanks around the name are deliberate: the lookup trims them, and the answers below
    // carry the bare name.
    json::Value options = begin_login(id, " admin ");
    const auto finished = finish_login(id, key.get(options, origin));
    ASSERT_EQ(finished.code, 200) << finished.raw;
    const json::Value answer = parse(finished.body);
    const std::string token = str(answer, "token");
    // Taken now because the authenticator is asked for another assertion below, which may move its
    // counter on. The stored row has to match the value of the accepted one.
    const std::uint32_t counter_after = key.counter;
    EXPECT_EQ(finished.body, R"({"message":"Login successful","token":")" + token + R"(","username":"admin"})");

    // Final: no second begin or finish on this session, even before the poll.
    EXPECT_EQ(post("/api/passkey/login/begin", fmt::format(R"({{"session":"{}","username":"admin"}})", id)).code, 404);
    EXPECT_EQ(finish_login(id, key.get(options, origin)).body, R"({"message":"session not found or expired"})");

    // The first poll after success delivers the token and removes the session, so the second poll
    // finds nothing.
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + id).body,
              R"({"status":"done","username":"admin","token":")" + token + "\"}");
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + id).code, 404);

    // The token works; the row keeps its label, records the use and the new counter.
    EXPECT_EQ(post("/api/passkey/register/session", "", "Authorization: Bearer " + token + "\r\n").code, 200);
    auto rows = pixoraserver::repo::passkeys::list_passkeys(live.state().db, "admin");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].label, std::optional<std::string>("laptop"));
    // Registration alone is not a use; it is the sign-in that fills this in, together with the
    // counter.
    EXPECT_TRUE((*rows)[0].last_used_at.has_value());
    auto stored = passkey::passkey_from_json((*rows)[0].passkey_json);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->counter, counter_after);
    EXPECT_EQ(counter_after, 1u);

    const std::string log = log_text();
    // Proves that debug lines reach the log at all. Without this, the search for the ids and the
    // token would also pass on a log that was simply too quiet.
    EXPECT_NE(log.find("\"level\":\"debug\""), std::string::npos);
    for (const std::string& secret : {id, reg, token}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(PasskeyServer, CreationOptionsCarryTheStableUserHandleAndExclusions) {
    // The handle is the first 16 bytes of the SHA-256 of the user name. It depends on nothing
    // else, so both rounds must see the same one.
    const auto h = passkey::sha256(std::string_view("admin"));
    const std::string handle = encoding::base64url_encode(std::span<const std::uint8_t>(h.data(), 16));
    soft::Authenticator key(soft::KeyKind::P256);
    // Round 0 finds no passkey and an empty exclusion list, then enrols one at its end. Round 1
    // opens a new session and must find exactly that one excluded.
    for (int round = 0; round < 2; ++round) {
        const std::string reg = register_session("admin", "pw-admin-1");
        auto begin = post("/api/passkey/register/begin", "{\"session\":\"" + reg + "\"}");
        ASSERT_EQ(begin.code, 200) << begin.raw;
        const json::Value options = parse(begin.body);
        const json::Value* pk = options.find("publicKey");
        ASSERT_NE(pk, nullptr) << begin.body;
        EXPECT_EQ(str(*pk->find("user"), "id"), handle);
        EXPECT_EQ(str(*pk->find("rp"), "id"), "localhost");
        const auto* excluded = pk->find("excludeCredentials")->as_array();
        ASSERT_EQ(excluded->size(), round == 0 ? 0u : 1u);
        if (round == 0) {
            ASSERT_EQ(enroll(key, reg, "").code, 200);
        }
    }
}

TEST_F(PasskeyServer, RegistrationFailuresAndDamagedRows) {
    // A damaged row is left out of the exclusions; registration goes on.
    ASSERT_TRUE(pixoraserver::repo::passkeys::save_passkey(live.state().db, "admin", "AAAA", "{broken", std::nullopt));
    const std::string reg = register_session("admin", "pw-admin-1");
    auto begin = post("/api/passkey/register/begin", "{\"session\":\"" + reg + "\"}");
    ASSERT_EQ(begin.code, 200) << begin.raw;
    // The damaged row is still in the table; it is only skipped when the exclusions are built.
    EXPECT_EQ(parse(begin.body).find("publicKey")->find("excludeCredentials")->as_array()->size(), 0u);

    // A credential that fails verification: 400 with the reason, and the session polls as error.
    soft::Authenticator key(soft::KeyKind::P256);
    // Only the origin signed into the credential is wrong. The Origin header of the request is
    // still the right one, so the refusal comes from checking the credential itself.
    json::Value bad = key.create(parse(begin.body), "http://localhost:1");
    const auto refused = post("/api/passkey/register/finish",
                              "{\"session\":\"" + reg + "\",\"credential\":" + compact(bad) + "}");
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(refused.body, R"({"message":"registration failed: origin not allowed: http://localhost:1"})");
    // The poll gives the bare reason, without the prefix that the finish answer puts before it.
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + reg).body,
              R"({"status":"error","message":"origin not allowed: http://localhost:1"})");

    // The session can be begun again; an empty label is stored as empty text.
    ASSERT_EQ(enroll(key, reg, R"(,"label":"")").code, 200);
    auto rows = pixoraserver::repo::passkeys::list_passkeys(live.state().db, "admin");
    // The damaged row is still listed and comes first, so the new passkey is at index 1.
    ASSERT_TRUE(rows && rows->size() == 2);
    EXPECT_EQ((*rows)[1].label, std::optional<std::string>(""));
}

TEST_F(PasskeyServer, CloneCounterAndForeignCredentialsAreRefused) {
    soft::Authenticator key(soft::KeyKind::Ed25519);
    // Set before enrolment so that the stored counter starts at 7. The sign-ins below then present
    // 7, which is refused, and 8, which is accepted.
    key.counter = 7;
    ASSERT_EQ(enroll(key, register_session("admin", "pw-admin-1"), "").code, 200);
    auto rows = pixoraserver::repo::passkeys::list_passkeys(live.state().db, "admin");
    ASSERT_TRUE(rows && rows->size() == 1);
    // No label member is stored as no label, whereas an empty one is stored as empty text.
    EXPECT_EQ((*rows)[0].label, std::nullopt);
    // Copied out because rows is read again below, to show that bob's attempt did not change a
    // single character.
    const std::string admin_row = (*rows)[0].passkey_json;

    // Bob cannot take the credential over; admin's row stays as it was.
    const auto stolen = enroll(key, register_session("bob", "pw-bob-1"), R"(,"label":"mine")");
    EXPECT_EQ(stolen.code, 400);
    EXPECT_EQ(stolen.body, R"({"message":"registration failed: passkey belongs to another user"})");
    rows = pixoraserver::repo::passkeys::list_passkeys(live.state().db, "admin");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].passkey_json, admin_row);

    // A counter that stays where it was marks a cloned key.
    const std::string id = new_session();
    // The new counter must be greater than the stored one, and 7 is not greater than 7. The finish
    // answer stays general, while the reason appears only on the session's own poll.
    const auto replay = finish_login(id, key.get(begin_login(id, "admin"), origin, {.counter = 7u}));
    EXPECT_EQ(replay.code, 401);
    EXPECT_EQ(replay.body, R"({"message":"invalid username or passkey"})");
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + id).body,
              R"({"status":"error","message":"signature counter did not increase"})");
    // The page may try again in the same session; success then wins over the error.
    const auto retry = finish_login(id, key.get(begin_login(id, "admin"), origin, {.counter = 8u}));
    EXPECT_EQ(retry.code, 200) << retry.raw;
    EXPECT_EQ(str(parse(http(live.port(), "GET", "/api/passkey/session/" + id).body), "status"), "done");
}

// Two sign-ins with one credential overlap: the second finishes while the first has verified
// its assertion but not yet written its counter back. Taken one after the other, the later
// assertion must carry a higher counter than the one already accepted.
TEST_F(PasskeyServer, OverlappingSignInsCannotReuseOrLowerTheCounter) {
    // Both cases start from a stored counter of 7, so each assertion would be accepted on its own.
    struct Case {
        const char* name;
        std::uint32_t outer;  // the assertion whose write-back is overtaken
        std::uint32_t inner;  // the one that finishes meanwhile
        std::size_t id_len;   // a credential of its own per case
    } cases[] = {
        {"a clone presents the same counter at the same time", 8, 8, 16},
        {"an older assertion lands after a newer one", 8, 9, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is made anew for each case, and the id lengths of 16 and 17 bytes keep the two
        // credentials apart although both belong to admin.
        soft::Authenticator key(soft::KeyKind::P256, c.id_len);
        key.counter = 7;
        const auto enrolled = enroll(key, register_session("admin", "pw-admin-1"), "");
        ASSERT_EQ(enrolled.code, 200) << enrolled.raw;
        // Each sign-in needs a session of its own, and both assertions are made before either is
        // finished, so neither depends on the outcome of the other.
        const std::string outer_id = new_session(), inner_id = new_session();
        const json::Value outer = key.get(begin_login(outer_id, "admin"), origin, {.counter = c.outer});
        const json::Value inner = key.get(begin_login(inner_id, "admin"), origin, {.counter = c.inner});
        std::atomic<bool> fired = false;
        server_test::Answer inner_answer;
        // The inner sign-in runs to its end inside the outer one, so the server must answer a
        // second request while the first is held here. In the first case the inner one stores 8
        // and the outer 8 is no longer higher; in the second it stores 9 and the outer 8 is lower.
        // The counter therefore has to be compared again when it is written.
        live.state().hooks.before_counter_write = [&] {
            // The inner sign-in reaches this hook as well. The exchange lets only the first
            // arrival start it; otherwise each finish would start another.
            if (!fired.exchange(true)) inner_answer = finish_login(inner_id, inner);
        };
        const auto outer_answer = finish_login(outer_id, outer);
        // The hook refers to locals of this round, so it must be gone before they are.
        live.state().hooks.before_counter_write = nullptr;
        ASSERT_TRUE(fired.load());
        EXPECT_EQ(inner_answer.code, 200) << inner_answer.raw;
        EXPECT_EQ(outer_answer.code, 401) << outer_answer.raw;
        EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/" + outer_id).body,
                  R"({"status":"error","message":"signature counter did not increase"})");
        auto rows = pixoraserver::repo::passkeys::list_passkeys(live.state().db, "admin");
        ASSERT_TRUE(rows.has_value());
        const std::string cred_id = encoding::base64url_encode(key.credential_id());
        // In the second round admin has two passkeys, so the row is found by credential id and not
        // by position.
        auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.cred_id == cred_id; });
        ASSERT_NE(row, rows->end());
        auto stored = passkey::passkey_from_json(row->passkey_json);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->counter, c.inner);
    }
}

TEST_F(PasskeyServer, ACredentialOfADeletedAccountSignsNobodyIn) {
    soft::Authenticator key(soft::KeyKind::Rsa2048);
    ASSERT_EQ(enroll(key, register_session("bob", "pw-bob-1"), "").code, 200);
    const std::string id = new_session();
    // Begin comes before the deletion, so that the account is missing only when the assertion is
    // finished.
    const json::Value options = begin_login(id, "bob");
    {
        // The row is deleted straight in the database and not through the admin route, so the
        // session and the passkey flow get no notice of it and finish has to look for the account
        // itself.
        auto conn = pixoraserver::repo::db::connect(live.state().db);
        ASSERT_TRUE(conn.has_value());
        auto st = conn->prepare("DELETE FROM users WHERE username = ?");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind_all(std::string("bob")).has_value());
        ASSERT_TRUE(st->run().has_value());
    }
    const auto a = finish_login(id, key.get(options, origin));
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, R"({"message":"invalid username or passkey"})");
    // The one token is from the password sign-in that opened the registration session. A second
    // would mean that finish had issued one for an account that is gone.
    EXPECT_EQ(server_test::query_int(live.state().db, "SELECT COUNT(*) FROM device_tokens WHERE username = ?", "bob"), 1);
}

// An administrator deletes bob while his registration runs, and may give the name to a new
// account at once: the passkey is never saved, for neither account.
TEST_F(PasskeyServer, ARegistrationNeverOutlivesItsAccount) {
    const std::string admin = server_test::sign_in(live.port(), "admin", "pw-admin-1");
    // An ASSERT inside a lambda leaves only the lambda, so the test itself goes on after a failed
    // deletion.
    auto delete_bob = [&] {
        const auto a = http(live.port(), "DELETE", "/api/admin/users/bob", {}, server_test::bearer(admin));
        ASSERT_EQ(a.code, 200) << a.body;
    };
    const std::string gone = R"({"message":"session not found or expired"})";
    auto passkeys_of_bob = [&] {
        return server_test::query_int(live.state().db, "SELECT COUNT(*) FROM passkeys WHERE username = ?", "bob");
    };
    struct Case {
        const char* name;
        bool after_begin;  // deleted between begin and finish, else between the check and the save
        bool recreate;     // the name is given to a new account right after
    } cases[] = {
        {"deleted after begin", true, false},
        {"deleted and created again after begin", true, true},
        {"deleted while the passkey is checked", false, false},
        {"deleted and created again while the passkey is checked", false, true},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already made bob for the first case. Every case ends with him deleted,
        // so each later one has to add him again.
        if (!std::exchange(first, false)) server_test::add_user(live.state(), "bob", "pw-bob-1");
        soft::Authenticator key(soft::KeyKind::Rsa2048);
        const std::string session = register_session("bob", "pw-bob-1");
        auto begin = post("/api/passkey/register/begin", json::to_json(json::Value(json::Object({{"session", session}}))));
        ASSERT_EQ(begin.code, 200) << begin.raw;
        json::Value cred = key.create(parse(begin.body), origin, "packed");
        // Used in two ways: called at once between begin and finish, or installed as the hook that
        // runs after the check and before the save.
        auto deletion = [&] {
            delete_bob();
            if (c.recreate) server_test::add_user(live.state(), "bob", "pw-bob-2");
        };
        if (c.after_begin) {
            deletion();
            // Beginning again must fail even where a new bob exists by now: the session belongs to
            // the deleted account, not to the name.
            auto again = post("/api/passkey/register/begin",
                              json::to_json(json::Value(json::Object({{"session", session}}))));
            EXPECT_EQ(again.code, 404);
            EXPECT_EQ(again.body, gone);
        } else {
            live.state().hooks.before_passkey_save = deletion;
        }
        const auto finish = post("/api/passkey/register/finish",
                                 "{\"session\":\"" + session + "\",\"credential\":" + compact(cred) + "}");
        // The hook holds references to this round's case, so it is cleared before the next round.
        live.state().hooks.before_passkey_save = nullptr;
        // Where bob was created again, a lookup by name would succeed at this point. The refusal
        // shows that the old account and the new one are told apart.
        EXPECT_EQ(finish.code, 404);
        EXPECT_EQ(finish.body, gone);
        EXPECT_EQ(passkeys_of_bob(), 0);
        // Removes the new account, so that the next round can add bob afresh.
        if (c.recreate) delete_bob();
    }
}

// The name is given to a new account between the check of bob's token and the opening of his
// registration session: the old token opens no session for the new account, whose sign-in a
// passkey of the old holder's would otherwise become.
TEST_F(PasskeyServer, ARegistrationSessionIsNeverOpenedForAnAccountMadeSinceTheTokenCheck) {
    const std::string admin = server_test::sign_in(live.port(), "admin", "pw-admin-1");
    const std::string token = server_test::sign_in(live.port(), "bob", "pw-bob-1");
    // The token is still good when it is checked; the account behind it is replaced right after.
    // Opening the session must notice this, although the name exists again.
    live.state().hooks.after_register_token_check = [&] {
        const auto a = http(live.port(), "DELETE", "/api/admin/users/bob", {}, server_test::bearer(admin));
        ASSERT_EQ(a.code, 200) << a.body;
        server_test::add_user(live.state(), "bob", "pw-bob-2");
    };
    const auto opened =
        post("/api/passkey/register/session", "", "Authorization: Bearer " + token + "\r\n");
    live.state().hooks.after_register_token_check = nullptr;
    EXPECT_EQ(opened.code, 401);
    EXPECT_EQ(opened.body, R"({"code":"unauthorized","message":"unknown or revoked token"})");
    // Entered only if the check above has already failed. It carries the registration through, so
    // that the count at the end shows whether a passkey was saved as well.
    if (opened.code == 200) {
        // Had it been opened, the old holder's passkey would sign in as the new account.
        soft::Authenticator key(soft::KeyKind::Rsa2048);
        const std::string session = str(parse(opened.body), "session");
        (void)enroll(key, session, "");
    }
    EXPECT_EQ(server_test::query_int(live.state().db, "SELECT COUNT(*) FROM passkeys WHERE username = ?", "bob"), 0);
}

// One address may hold only so many open hand-off sessions; others are not held back.
TEST_F(PasskeyServer, OneClientCannotFillTheSessionTable) {
    using Store = passkey::server::PasskeySessionStore;
    // All these requests come from the same loopback address and so count against one limit. The
    // next one is the first over it.
    for (std::size_t i = 0; i < Store::kMaxSessionsPerClient; ++i) ASSERT_FALSE(new_session().empty());
    const auto refused = post("/api/passkey/session", "");
    EXPECT_EQ(refused.code, 503);
    EXPECT_EQ(refused.body, R"({"message":"too many pending passkey sessions"})");
    // Put into the store directly with a different address. That it succeeds shows the refusal
    // came from the limit per address and not from a full table.
    EXPECT_TRUE(live.state().passkey_sessions.create(passkey::server::SessionMode::login(), "192.0.2.7"));
    // Sessions opened after sign-in are not counted against the address.
    EXPECT_FALSE(register_session("bob", "pw-bob-1").empty());
}

// Registration sessions need a sign-in but no address of their own: one account may still
// hold only so many, so that no signed-in user can fill the table and turn every sign-in away.
TEST_F(PasskeyServer, OneAccountCannotFillTheSessionTable) {
    using Store = passkey::server::PasskeySessionStore;
    // One token serves for the whole loop, so the limit is met by a single account with a single
    // sign-in.
    const std::string token = server_test::sign_in(live.port(), "bob", "pw-bob-1");
    httplib::Request req;
    req.method = "POST";
    req.path = req.target = "/api/passkey/register/session";
    // The request has no Host header, so the Origin header is needed: with neither, no origin
    // could be worked out and the handler would refuse for that reason.
    req.headers = {{"authorization", "Bearer " + token}, {"origin", origin}};
    // Straight into the handler: the flood needs no sockets.
    std::size_t opened = 0;
    // The bound is the size of the whole table, so the loop ends even if the limit per account
    // does not hold. The count after it must then be the smaller limit.
    for (; opened < Store::kDefaultMaxSessions; ++opened)
        if (pixoraserver::server::passkey::create_register_session(live.state(), req).status.code != 200) break;
    EXPECT_EQ(opened, Store::kMaxSessionsPerClient);
    // The same account over HTTP: the sessions opened by direct calls count against it here too.
    const auto refused = post("/api/passkey/register/session", "", "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(refused.code, 503);
    EXPECT_EQ(refused.body, R"({"message":"too many pending passkey sessions"})");
    // Others are not held back: a sign-in session, and another account's registration.
    EXPECT_FALSE(new_session().empty());
    EXPECT_FALSE(register_session("admin", "pw-admin-1").empty());
}

TEST_F(PasskeyServer, PendingSessionsAreBounded) {
    // Created without a client address, so the limit per client does not end the loop early and
    // the table itself fills up. The request after it is refused with the same text as in the two
    // tests above, but here for the total.
    for (std::size_t i = 0; i < passkey::server::PasskeySessionStore::kDefaultMaxSessions; ++i)
        ASSERT_TRUE(live.state().passkey_sessions.create(passkey::server::SessionMode::login()).has_value());
    const auto full = post("/api/passkey/session", "");
    EXPECT_EQ(full.code, 503);
    EXPECT_EQ(full.body, R"({"message":"too many pending passkey sessions"})");
}

}  // namespace
