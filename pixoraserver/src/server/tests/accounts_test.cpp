// Password hashes, one-time passwords, the name rule and the login back-off.

#include <gtest/gtest.h>

#include <argon2.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pixoraserver_server/accounts.hpp"
#include "support.hpp"

using namespace pixoraserver::server::handlers::auth;
using namespace std::chrono_literals;

// Time comes from a manual clock, so the waits are stepped through without sleeping. The first
// failure locks the name for 2 s. Six would give 2^6 = 64 s by doubling, but the wait stops
// growing at 60 s.
TEST(Backoff, WaitingTimesGrowAndCap) {
    auto clock = std::make_shared<common::ManualClock>();
    LoginLimiter lim(clock);
    EXPECT_FALSE(login_rate_check(lim, "alice"));
    login_rate_record(lim, "alice", false);
    EXPECT_TRUE(login_rate_check(lim, "alice"));
    // 1999 ms and then 1 ms pin the boundary: the name is still locked just short of 2 s and free
    // at exactly 2 s.
    clock->advance(1999ms);
    EXPECT_TRUE(login_rate_check(lim, "alice"));
    clock->advance(1ms);
    EXPECT_FALSE(login_rate_check(lim, "alice"));  // 2 s after one failure

    // The end of a wait does not reset the count, so these five failures add to the earlier one
    // and make six. They land at the same instant, and the 60 s run from there.
    for (int i = 0; i < 5; ++i) login_rate_record(lim, "alice", false);
    EXPECT_EQ(lim.failures("alice"), 6u);
    clock->advance(59s);
    EXPECT_TRUE(login_rate_check(lim, "alice"));
    clock->advance(1s);
    EXPECT_FALSE(login_rate_check(lim, "alice"));  // 60 s, not 64
    // A success removes the entry instead of setting its count to zero, hence nullopt and an empty
    // table below.
    login_rate_record(lim, "alice", true);
    EXPECT_EQ(lim.failures("alice"), std::nullopt);
    EXPECT_EQ(lim.size(), 0u);
}

// Names are compared byte for byte, without case folding or trimming. The limiter is given no user
// store, so a name without an account locks like any other.
TEST(Backoff, NamesAreExactAndUnknownNamesLock) {
    auto clock = std::make_shared<common::ManualClock>();
    LoginLimiter lim(clock);
    login_rate_record(lim, "nobody-here", false);
    EXPECT_TRUE(login_rate_check(lim, "nobody-here"));
    EXPECT_FALSE(login_rate_check(lim, "Nobody-here"));
    EXPECT_FALSE(login_rate_check(lim, "nobody-here "));
}

// A full table pushes nobody out: flooding it with made-up names never flushes a victim's
// back-off; instead new names are refused as locked until entries go idle.
TEST(Backoff, TableIsBoundedAndNeverFlushed) {
    auto clock = std::make_shared<common::ManualClock>();
    // Room for four entries, which the victim and u1 to u3 fill exactly.
    LoginLimiter lim(clock, 4);
    for (int i = 0; i < 6; ++i) login_rate_record(lim, "victim", false);
    for (const char* name : {"u1", "u2", "u3"}) {
        login_rate_record(lim, name, false);
        // These three steps of 1 s count towards the victim's wait: 3 s here and 58 s below make
        // 61 s, just past its 60 s.
        clock->advance(1s);
    }
    EXPECT_EQ(lim.size(), 4u);
    // 61 s after the victim's sixth failure: its wait is over, its count still stands.
    clock->advance(58s);
    EXPECT_FALSE(login_rate_check(lim, "victim"));
    // With the table full, recording a failure for a new name stores nothing. Such a name still
    // reads as locked while failures() has no count for it, so a lock does not imply an entry.
    for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) {
        login_rate_record(lim, name, false);
        EXPECT_TRUE(login_rate_check(lim, name)) << name;
        auto attempt = lim.begin_attempt(name);
        ASSERT_FALSE(attempt) << name;
        EXPECT_EQ(attempt.error(), LoginLimiter::Refusal::Locked) << name;
        EXPECT_EQ(lim.failures(name), std::nullopt) << name;
    }
    EXPECT_EQ(lim.size(), 4u);
    EXPECT_EQ(lim.failures("victim"), 6u);
    // Names with an entry are still tried; one more failure keeps the victim at 60 s.
    auto attempt = lim.begin_attempt("victim");
    ASSERT_TRUE(attempt);
    // Finishing an attempt with false counts as a failure, just as login_rate_record does, and
    // starts a new wait.
    attempt->finish(false);
    EXPECT_EQ(lim.failures("victim"), 7u);
    EXPECT_TRUE(login_rate_check(lim, "victim"));
    // Entries idle for 15 minutes are dropped, and new names are taken again.
    clock->advance(15min);
    EXPECT_FALSE(login_rate_check(lim, "fresh"));
    login_rate_record(lim, "fresh", false);
    // A size of 1 shows that all four old entries went, not just one to make room. The victim's
    // last failure is exactly 15 minutes old here, so the idle limit includes that very moment.
    EXPECT_EQ(lim.size(), 1u);
    EXPECT_EQ(lim.failures("fresh"), 1u);
}

// begin_attempt hands out an object that holds the name for as long as it lives. The inner blocks
// matter: leaving them destroys the attempt and frees the name.
TEST(Backoff, OneVerificationPerNameAtATime) {
    auto clock = std::make_shared<common::ManualClock>();
    LoginLimiter lim(clock);
    {
        auto first = lim.begin_attempt("alice");
        ASSERT_TRUE(first);
        auto second = lim.begin_attempt("alice");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), LoginLimiter::Refusal::Busy);
        // This attempt is a temporary that ends with the statement, so bob is released at once and
        // nothing is recorded for him.
        EXPECT_TRUE(lim.begin_attempt("bob"));  // other names are free
        // Being turned away as busy is not a failed login and leaves the count untouched.
        EXPECT_EQ(lim.failures("alice"), std::nullopt);
        // The failure is recorded by finish itself, while the attempt still exists, not when it is
        // destroyed.
        first->finish(false);
        EXPECT_EQ(lim.failures("alice"), 1u);
    }
    auto locked = lim.begin_attempt("alice");
    ASSERT_FALSE(locked);
    // The name is no longer held by an attempt, so the refusal now comes from the 2 s back-off and
    // reads Locked instead of Busy.
    EXPECT_EQ(locked.error(), LoginLimiter::Refusal::Locked);
    clock->advance(2s);
    {
        auto a = lim.begin_attempt("alice");
        ASSERT_TRUE(a);
        // Dropped without finishing (a store error): nothing recorded, the name is free again.
    }
    EXPECT_EQ(lim.failures("alice"), 1u);
    EXPECT_TRUE(lim.begin_attempt("alice"));
}

TEST(Accounts, NameRule) {
    // The length limit is tested on both sides, 32 and 33. The last case is a single accented
    // letter in UTF-8, whose two bytes both lie outside the permitted set.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"alice", true},
        {"a-b_c.d09", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
        {"", false},
        {"Alice", false},
        {"al ice", false},
        {"al/ice", false},
        {"\xC3\xA9", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(valid_username(name), ok) << name;
}

// The alphabet is the 62 ASCII letters and digits without the six look-alikes l, o, I, O, 0 and 1,
// which leaves 56.
TEST(Accounts, OneTimePasswordAlphabet) {
    std::map<char, int> counts;
    for (int i = 0; i < 10000; ++i) {
        auto p = one_time_password();
        ASSERT_TRUE(p);
        ASSERT_EQ(p->size(), 24u);
        for (char c : *p) ++counts[c];
    }
    EXPECT_EQ(counts.size(), 56u);
    for (char c : std::string("loIO01")) EXPECT_EQ(counts.count(c), 0u) << c;
    // 240000 draws over 56 characters: each near 4286.
    for (const auto& [c, n] : counts) {
        EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
        // The bounds lie more than seven standard deviations (about 65) from the mean, so fair
        // draws practically never fail. Taking a random byte modulo 56 would: 256 = 4 * 56 + 32,
        // so 24 characters would come up about 240000 * 4 / 256 = 3750 times, below 3800.
        EXPECT_GT(n, 3800) << c;
        EXPECT_LT(n, 4800) << c;
    }
}

TEST(Accounts, PhcStrings) {
    auto h = hash_password("correct horse");
    ASSERT_TRUE(h);
    // Pins the cost of new hashes: 19456 KiB of memory, two passes and one lane. Changing the cost
    // means changing this line, while stored hashes keep verifying with the parameters written in
    // them.
    EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *h;
    EXPECT_EQ(verify_phc(*h, "correct horse"), true);
    EXPECT_EQ(verify_phc(*h, "correct horsE"), false);

    // Other parameters verify from the string itself.
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char encoded[256];
    // Three passes over 4096 KiB, unlike hash_password's settings, so a verifier that assumed its
    // own parameters would fail here.
    ASSERT_EQ(argon2id_hash_encoded(3, 4096, 1, "pw", 2, salt, sizeof salt, 32, encoded, sizeof encoded), ARGON2_OK);
    EXPECT_EQ(verify_phc(encoded, "pw"), true);
    EXPECT_EQ(verify_phc(encoded, "pW"), false);

    // A well-formed hash of another scheme is answered with false, whereas text that does not
    // parse, as in the loop below, is an error of kind Invalid.
    EXPECT_EQ(verify_phc("$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
                         "pw"),
              false);
    for (std::string bad : {"plain text", "", "$", "$Argon2id$x", "$argon2id$v=19$m=1,t$salt$hash$more$x"}) {
        auto r = verify_phc(bad, "pw");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), pixoraserver::repo::RepoError::Kind::Invalid) << bad;
        EXPECT_TRUE(r.error().detail().starts_with("hash: ")) << r.error().detail();
    }
}

// Verification answers what argon2_verify answers for the same text, for every form of it.
TEST(Accounts, PhcVerificationAgreesWithArgon2) {
    const unsigned char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    auto encode = [&](argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p) {
        char out[256];
        // The raw hash is not needed, so its output pointer is null and just the encoded text is
        // kept.
        EXPECT_EQ(argon2_hash(t, m, p, "pw", 2, salt, sizeof salt, nullptr, 32, out, sizeof out, type, version),
                  ARGON2_OK);
        return std::string(out);
    };
    // Fails the test when the text to replace is absent; otherwise a case could silently run on
    // the unmodified string.
    auto replaced = [](std::string s, std::string_view from, std::string_view to) {
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << s << " has no " << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    const std::string id = encode(Argon2_id, ARGON2_VERSION_13, 2, 64, 1);
    const std::string old = encode(Argon2_id, ARGON2_VERSION_10, 1, 64, 1);
    // The salt bytes 9, 8, 7 encode as "CQgH". 16 bytes are 128 bits, or 21 full characters and 2
    // bits in the 22nd, whose other 4 bits are unused. Here that character is "g" (100000), and
    // the altered case below uses "h" (100001), which differs in unused bits alone.
    const std::string b64_salt = id.substr(id.find("$CQgH"), 23);  // "$" and 22 characters
    // No expected answers are listed, since argon2_verify supplies them. It has to be told the
    // variant, hence the type beside each text, while verify_phc reads it from the string.
    const std::vector<std::pair<std::string, argon2_type>> cases = {
        {id, Argon2_id},
        {encode(Argon2_i, ARGON2_VERSION_13, 1, 64, 1), Argon2_i},
        {encode(Argon2_d, ARGON2_VERSION_13, 1, 64, 1), Argon2_d},
        {encode(Argon2_id, ARGON2_VERSION_13, 1, 128, 4), Argon2_id},    // several lanes
        {encode(Argon2_id, ARGON2_VERSION_13, 1, 24576, 1), Argon2_id},  // more memory than new hashes
        {old, Argon2_id},
        {replaced(old, "$v=16", ""), Argon2_id},  // no version: the first one
        {replaced(id, "$v=19", ""), Argon2_id},
        {replaced(id, "m=64", "m=064"), Argon2_id},
        {replaced(id, "t=2", "t=3"), Argon2_id},
        {replaced(id, "$v=19", "$v=99"), Argon2_id},
        {replaced(id, "m=64", "m=4294967296"), Argon2_id},
        {replaced(id, b64_salt, b64_salt.substr(0, 22) + "h"), Argon2_id},  // unused bits set
        {replaced(id, b64_salt, "$c2FsdA"), Argon2_id},                   // salt too short
        {replaced(id, b64_salt, b64_salt + "=="), Argon2_id},
        {id.substr(0, id.size() - 4), Argon2_id},  // shorter hash
        {id + "A", Argon2_id},
        {id.substr(0, id.rfind('$')), Argon2_id},
        {replaced(id, ",p=1", ""), Argon2_id},
    };
    for (const auto& [text, type] : cases) {
        for (std::string_view pw : {"pw", "pW", ""}) {
            const bool expected = argon2_verify(text.c_str(), pw.data(), pw.size(), type) == ARGON2_OK;
            const auto got = verify_phc(text, pw);
            // argon2_verify's errors and mismatches both count as false. verify_phc may answer
            // such a text with false or with an error, but an error where the library accepts the
            // password fails the test.
            if (got) EXPECT_EQ(*got, expected) << text << " / " << pw;
            else EXPECT_FALSE(expected) << text << " / " << pw << ": " << got.error().detail();
        }
    }

    // More verifications at once than there are cores: each waits its turn and agrees.
    const auto fresh = hash_password("many at once");
    ASSERT_TRUE(fresh);
    // hardware_concurrency may return 0 when the count is unknown; max keeps n at 5 or more.
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 3;
    // Each thread writes its own element, so no lock is needed. 0 and 1 are answers, 2 is an error
    // and -1 means that nothing was written.
    std::vector<int> answers(n, -1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            // Odd threads use the right password and even ones a wrong one, so the expected answer
            // is i % 2 and a result mixed up between threads would show.
            auto r = verify_phc(*fresh, i % 2 ? "many at once" : "many at twice");
            answers[i] = r ? int(*r) : 2;
        });
    // The joins must come before the answers are read, and before the locals that the threads hold
    // by reference go away.
    for (auto& t : threads) t.join();
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(answers[i], int(i % 2)) << i;
}

TEST(Accounts, UserRecords) {
    server_test::TestState ts;
    const auto& db = ts.state->db;
    // An unknown user gives false, the same answer as a wrong password, not an error.
    EXPECT_EQ(verify_password(db, "alice", "pw"), false);  // unknown user
    // The order of these two matters: the first account in an empty store becomes the
    // administrator, the next one does not.
    ASSERT_TRUE(create_user_record(db, "alice", "first password"));
    ASSERT_TRUE(create_user_record(db, "bob", "second password"));
    EXPECT_EQ(server_test::query_int(db, "SELECT is_admin FROM users WHERE username = ?", "alice"), 1);
    EXPECT_EQ(server_test::query_int(db, "SELECT is_admin FROM users WHERE username = ?", "bob"), 0);
    EXPECT_EQ(verify_password(db, "alice", "first password"), true);
    EXPECT_EQ(verify_password(db, "alice", "second password"), false);

    auto dup = create_user_record(db, "alice", "x");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "invalid: username already exists");
    // The refused duplicate must not have overwritten the stored hash.
    EXPECT_EQ(verify_password(db, "alice", "first password"), true);
    auto bad = create_user_record(db, "Alice", "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid: username: 1-32 chars of a-z 0-9 - _ .");

    ASSERT_TRUE(set_password(db, "bob", "changed password"));
    EXPECT_EQ(verify_password(db, "bob", "changed password"), true);
    auto missing = set_password(db, "carol", "whatever");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "not found: user");

    // A stored text that is not a PHC string is an error, not a wrong password.
    auto conn = pixoraserver::repo::db::connect(db);
    ASSERT_TRUE(conn);
    // Written by SQL because set_password would store a proper hash of whatever it is given.
    ASSERT_TRUE(conn->exec("UPDATE users SET pw_hash = 'garbage' WHERE username = 'bob'"));
    auto broken = verify_password(db, "bob", "changed password");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("invalid: hash: ")) << broken.error().message();
}
