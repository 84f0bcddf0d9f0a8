// Origins and relying parties per request, the hand-off session table and the page.

#include <gtest/gtest.h>

#include <thread>

#include <common/clock.hpp>
#include <passkey/server.hpp>

namespace {

using namespace passkey::server;

// Method and path are the same for each test; only the headers vary, as they are what the origin
// functions are tested on.
httplib::Request request(std::vector<httplib::Header> headers) {
    httplib::Request r;
    r.method = "POST";
    r.path = "/api/passkey/session";
    r.headers = std::move(headers);
    return r;
}

// Apart from the name, the fields are a fixed origin, a relying-party domain and a list of further
// domains. With all three unset, as here, the relying party has to come from the request's own
// origin.
const PasskeyConfig kServerConfig{"Pixora", std::nullopt, std::nullopt, {}};

TEST(Origin, FromHostTable) {
    // Loopback hosts get http and keep their port, the other hosts get https, and a missing or
    // undecodable Host is an error.
    const struct {
        std::vector<httplib::Header> headers;
        std::string expect;  // origin, or "!" + error
    } cases[] = {
        {{{"host", "localhost:8080"}}, "http://localhost:8080"},
        {{{"host", "127.0.0.1:9"}}, "http://127.0.0.1:9"},
        {{{"host", "[::1]:3000"}}, "http://[::1]:3000"},
        {{{"host", "library.example"}, {"x-forwarded-proto", "https"}}, "https://library.example"},
        {{{"host", "example.test"}}, "https://example.test"},
        {{}, "!missing Host header"},
        {{{"host", "\xff"}}, "!request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto o = origin_from_host(request(c.headers));
        if (c.expect.starts_with('!')) {
            // ASSERT leaves the test at once, which keeps the next line from reading an error that
            // isn't there; it also means that one bad row hides the rows after it.
            ASSERT_FALSE(o.has_value());
            EXPECT_EQ(o.error(), c.expect.substr(1));
        } else {
            ASSERT_TRUE(o.has_value()) << o.error();
            EXPECT_EQ(*o, c.expect);
        }
    }
    EXPECT_EQ(origin_header(request({{"origin", "http://a"}})), std::optional<std::string>("http://a"));
    // A Host header is no substitute: the result stays empty without an Origin header, and bytes
    // that are not UTF-8 count as no origin instead of as an error.
    EXPECT_EQ(origin_header(request({{"host", "a"}})), std::nullopt);
    EXPECT_EQ(origin_header(request({{"origin", "\xfe"}})), std::nullopt);
}

TEST(RelyingParty, PerOriginTable) {
    // The rows go from a config with nothing set, through a fixed origin that works without a
    // request origin, to configured domains. "badexample.test" ends in the same letters as
    // "example.test" but must fail, since a match has to begin at a dot. In the last row the id is
    // the further domain that matched, not the main one.
    const struct {
        PasskeyConfig config;
        std::optional<std::string> origin;
        std::string id;  // expected id, or "!" + error
        bool subdomains = false;
    } cases[] = {
        {kServerConfig, "http://localhost:8080", "localhost"},
        {kServerConfig, "https://library.example", "library.example", true},
        {kServerConfig, "http://example.test", "!passkey origin must be https, localhost, or 127.0.0.1"},
        {kServerConfig, "http://[::1]:3000", "[::1]"},
        {kServerConfig, "http://127.0.0.1:5", "127.0.0.1"},
        {kServerConfig, std::nullopt, "!passkeys are not configured on this server"},
        {kServerConfig, "not a url", "!invalid passkey origin: Bad scheme"},
        {kServerConfig, "file:///etc", "!passkey origin must be https, localhost, or 127.0.0.1"},
        {{"Pixora", "https://fixed.example", std::nullopt, {}}, std::nullopt, "fixed.example", true},
        {{"Pixora", std::nullopt, "example.test", {}}, "https://app.example.test", "example.test", true},
        {{"Pixora", std::nullopt, "example.test", {}},
         "https://badexample.test",
         "!passkey origin 'https://badexample.test' is not an https origin on a configured relying-party domain"},
        {{"Pixora", std::nullopt, "example.test", {}},
         "http://app.example.test",
         "!passkey origin 'http://app.example.test' is not an https origin on a configured relying-party domain"},
        {{"Pixora", std::nullopt, "example.test", {"other.test"}}, "https://x.other.test", "other.test", true},
    };
    for (const auto& c : cases) {
        auto rp = relying_party_for_request(c.config, c.origin);
        const std::string what = c.origin.value_or("(none)");
        if (c.id.starts_with('!')) {
            ASSERT_FALSE(rp.has_value()) << what;
            EXPECT_EQ(rp.error(), c.id.substr(1)) << what;
        } else {
            ASSERT_TRUE(rp.has_value()) << what << ": " << rp.error();
            EXPECT_EQ(rp->id, c.id) << what;
            // Subdomains are expected for the https rows only; the loopback rows leave the default
            // of false.
            EXPECT_EQ(rp->allow_subdomains, c.subdomains) << what;
        }
    }
}

TEST(RelyingParty, SubdomainsOnlyWithTheHttpsSwitch) {
    auto https = relying_party_for_request({"Pixora", std::nullopt, "example.test", {}}, "https://example.test");
    ASSERT_TRUE(https.has_value());
    // Allowing subdomains loosens the host alone: the scheme must still be https, and the
    // lookalike domain still fails.
    EXPECT_TRUE(passkey::origin_allowed(*https, "https://app.example.test"));
    EXPECT_FALSE(passkey::origin_allowed(*https, "https://badexample.test"));
    EXPECT_FALSE(passkey::origin_allowed(*https, "http://app.example.test"));
    auto local = relying_party_for_request(kServerConfig, "http://localhost:8080");
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(passkey::origin_allowed(*local, "http://localhost:8080"));
    // Host names compare without regard to case, but the port must match, and even a lone trailing
    // slash makes the text something other than an origin.
    EXPECT_TRUE(passkey::origin_allowed(*local, "http://LOCALHOST:8080"));
    EXPECT_FALSE(passkey::origin_allowed(*local, "http://a.localhost:8080"));
    EXPECT_FALSE(passkey::origin_allowed(*local, "http://localhost:8081"));
    EXPECT_FALSE(passkey::origin_allowed(*local, "http://localhost:8080/"));
    EXPECT_FALSE(passkey::origin_allowed(*local, "http://localhost:8080/x"));
}

// ---- sessions ----

struct StoreFixture : ::testing::Test {
    // The store shares this clock, so advancing it here ages the sessions without any waiting. It
    // must stay declared above the store, whose initialiser reads it.
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    PasskeySessionStore store{clock};
};

TEST_F(StoreFixture, IdsAreTwoUuidsOfHex) {
    auto a = store.create(SessionMode::login());
    auto b = store.create(SessionMode::login());
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const auto& id : {*a, *b}) {
        EXPECT_EQ(id.size(), 64u);
        // Two UUIDs without hyphens make 2 x 32 = 64 lowercase hex digits. The version digit of a
        // random UUID is at index 12, so the second one's is at 32 + 12 = 44.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(id[12], '4');
        EXPECT_EQ(id[44], '4');
    }
}

TEST_F(StoreFixture, LivesThreeHundredSeconds) {
    auto id = *store.create(SessionMode::login());
    // Pins the exact edge: at 299,999 ms the session is still pending, and one millisecond later,
    // at 300,000 ms, it is gone.
    clock->advance(std::chrono::milliseconds(299'999));
    EXPECT_EQ(store.poll(id)->status, "pending");
    clock->advance(std::chrono::milliseconds(1));
    auto gone = store.poll(id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), PasskeyError::not_found("session not found or expired"));

    // An entry that is already expired must be invisible to both the count and the lookup, with no
    // poll in between.
    store.insert_expired("x");
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(store.meta("x").has_value());
}

TEST_F(StoreFixture, ResultWinsOverErrorAndIsHandedOutOnce) {
    auto id = *store.create(SessionMode::login());
    // A failure is not final: it can be polled again and again, and a later success replaces it,
    // so the user can retry within the same session.
    store.fail(id, "signature counter did not increase");
    EXPECT_EQ(*store.poll(id), (PollAnswer{"error", {}, {}, "signature counter did not increase"}));
    EXPECT_EQ(*store.poll(id), (PollAnswer{"error", {}, {}, "signature counter did not increase"}));
    EXPECT_TRUE(store.complete(id, "admin", "tok"));
    EXPECT_EQ(*store.poll(id), (PollAnswer{"done", "admin", "tok", {}}));
    // The poll that delivers the token also uses up the session, so a second poll gets the same
    // answer as for an unknown id.
    EXPECT_EQ(store.poll(id).error().message(), "session not found or expired");
}

TEST_F(StoreFixture, AFinishedSignInIsFinal) {
    auto id = *store.create(SessionMode::login());
    // Walks the normal order first: store the ceremony, take it, then complete.
    store.store_ceremony(id, passkey::AuthenticationState{}, "http://localhost");
    ASSERT_TRUE(store.take_authentication(id).has_value());
    ASSERT_TRUE(store.complete(id, "admin", "tok"));
    // No further begin, finish or second result before the poller has taken the first.
    EXPECT_EQ(store.require_login(id).error().message(), "session not found or expired");
    // Storing on a finished session has no effect. The take that follows reports a missing
    // session, not a ceremony that was never started.
    store.store_ceremony(id, passkey::AuthenticationState{}, "http://localhost");
    EXPECT_EQ(store.take_authentication(id).error().message(), "session not found or expired");
    // The refused second result must not replace the first, and neither must the late failure; the
    // final poll proves both by still returning the first user and token.
    EXPECT_FALSE(store.complete(id, "mallory", "tok2"));
    store.fail(id, "late");
    EXPECT_EQ(*store.poll(id), (PollAnswer{"done", "admin", "tok", {}}));
}

TEST_F(StoreFixture, WrongModeTexts) {
    auto login = *store.create(SessionMode::login());
    auto reg = *store.create(SessionMode::registration("admin"));
    // The two mismatches answer differently: a login session used for registration is
    // unauthorized, while a registration session used for login looks as if it did not exist.
    EXPECT_EQ(store.registration_user(login).error(), PasskeyError::unauthorized("session is not a registration session"));
    EXPECT_EQ(store.take_registration(login).error(), PasskeyError::unauthorized("session is not a registration session"));
    EXPECT_EQ(store.require_login(reg).error(), PasskeyError::not_found("session not found or expired"));
    EXPECT_EQ(*store.registration_user(reg), "admin");
    // The answer is nested: the outer value says that the session exists, the inner one carries
    // the user name. A login session therefore has an outer value with nothing inside.
    EXPECT_EQ(*store.meta(reg), std::optional<std::string>("admin"));
    EXPECT_EQ(*store.meta(login), std::nullopt);

    // Here the modes are right but no ceremony was stored, which is a bad request and leaves the
    // session usable for the steps below.
    EXPECT_EQ(store.take_registration(reg).error(), PasskeyError::bad_request("registration was not started"));
    EXPECT_EQ(store.take_authentication(login).error(), PasskeyError::bad_request("authentication was not started"));
    // The other kind of state is discarded by a take.
    store.store_ceremony(reg, passkey::AuthenticationState{}, "o");
    EXPECT_EQ(store.take_registration(reg).error(), PasskeyError::bad_request("registration was not started"));
    store.store_ceremony(reg, passkey::RegistrationState{}, "o");
    // The failed take for sign-in also throws away the stored registration state, so the matching
    // take on the next line finds nothing.
    EXPECT_EQ(store.take_authentication(reg).error(), PasskeyError::bad_request("authentication was not started"));
    EXPECT_EQ(store.take_registration(reg).error(), PasskeyError::bad_request("registration was not started"));
    // The state has to be stored afresh because the mismatched take consumed it. This time the
    // kinds match, and the take returns the session's user name with the origin given here.
    store.store_ceremony(reg, passkey::RegistrationState{}, "http://o");
    auto taken = store.take_registration(reg);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->username, "admin");
    EXPECT_EQ(taken->origin, std::optional<std::string>("http://o"));
}

TEST(Store, TableIsBounded) {
    auto clock = std::make_shared<common::ManualClock>();
    // A capacity of three makes the limit quick to reach: the fourth create is refused with an
    // error, and no older session is pushed out for it.
    PasskeySessionStore store(clock, 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.create(SessionMode::login()).has_value());
    auto full = store.create(SessionMode::login());
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), PasskeyError::unavailable("too many pending passkey sessions"));
    // Once the lifetime has passed, the three old sessions no longer count against the limit,
    // although nobody polled or removed them.
    clock->advance(std::chrono::seconds(300));
    EXPECT_TRUE(store.create(SessionMode::login()).has_value());
}

// ---- page ----

TEST(Page, RendersEveryPlaceholderWithItsOwnEscaping) {
    // The four values are the title, the heading, the message shown on completion and the name of
    // a key in the request body.
    const std::string page = render_page({"Pixora passkey", "Pixora passkey", "Login complete. Return to the Pixora app.", "label"});
    // No opening braces may remain, which shows that each placeholder was filled in.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_NE(page.find("<title>Pixora passkey</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Pixora passkey</h1>"), std::string::npos);
    for (const char* t : {"Preparing\u2026", "Starting registration\u2026", "Starting sign-in\u2026"})
        EXPECT_NE(page.find(t), std::string::npos) << t;
    // The texts use the single ellipsis character. This check covers the whole page, so three
    // plain dots in its script would fail it too.
    EXPECT_EQ(page.find("..."), std::string::npos);
    for (const char* id : {"id=\"intro\"", "id=\"login\"", "id=\"username\"", "id=\"login-button\"", "id=\"register\"",
                           "id=\"label\"", "id=\"register-button\"", "id=\"status\"", "autocomplete=\"username webauthn\"",
                           "placeholder=\"MacBook Touch ID\""})
        EXPECT_NE(page.find(id), std::string::npos) << id;

    // Each value is escaped for the place where it lands: title and heading as HTML, the message
    // as a script string. Text that already looks escaped is escaped again, so "&amp;" becomes
    // "&amp;amp;" and displays as typed.
    const std::string odd = render_page({"a<b>&c \"q\"", "&amp;", "say \"hi\" \\o/", "name"});
    EXPECT_NE(odd.find("<title>a&lt;b&gt;&amp;c &quot;q&quot;</title>"), std::string::npos);
    EXPECT_NE(odd.find("<h1>&amp;amp;</h1>"), std::string::npos);
    // In the script string, quotes and the backslash each gain a backslash, while the forward
    // slash stays as it is.
    EXPECT_NE(odd.find(R"(show("say \"hi\" \\o/");)"), std::string::npos);
    EXPECT_NE(odd.find(R"(body["name"])"), std::string::npos);
}

}  // namespace
