/*
 * Exercises the life of an album invitation against a test database: creating it, redeeming it,
 * revoking it and two threads racing for it. The tests call the invite functions and then read the
 * tables directly, because a refused redeem must also leave the member, invite and activity rows
 * as they were. A successful redeem makes three changes that belong together: the member's role,
 * the spent mark on the invitation and a 'join' row in the activity log. Error messages are
 * compared as exact text, so rewording one in the library breaks these tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/invites.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace pixoraserver::repo::invites;
using namespace repo_test;
using pixoraserver_types::Role;

// The first two cases are well-formed scopes refused for their meaning: a user scope, then an
// album scope whose id 'y' differs from the album id 'x'. The last two do not parse at all:
// 'user/' has no id, and 'albums' is not a known prefix.
TEST(Invites, CreateChecksTheScope) {
    TestDb t;
    struct Case {
        std::string album_id, scope, error;
    } cases[] = {
        {"x", "user/a", "invalid: invites are only for album scopes"},
        {"x", "album/y", "invalid: invite album/scope mismatch"},
        {"x", "user/", "invalid: bad scope: user/"},
        {"x", "albums/x", "invalid: bad scope: albums/x"},
    };
    for (const auto& c : cases) {
        auto r = create_invite(t.db, c.album_id, c.scope, "a", Role::Viewer);
        ASSERT_FALSE(r) << c.scope;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto token = create_invite(t.db, "x", "album/x", "a", Role::Viewer);
    ASSERT_TRUE(token);
    // A token has the same form as a SHA-256 hash in hex, 64 characters, so the hash validator can
    // check it. The stored value is the hash of that text, not of the bytes it spells.
    ASSERT_EQ(token->size(), 64u);
    EXPECT_TRUE(blobs::is_valid_hash(*token));
    // Only the hash is stored.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE token_hash = '" + blobs::sha256_hex(*token) +
                                  "' AND role = 'viewer' AND created_by = 'a' AND album_id = 'x' AND scope = "
                                  "'album/x' AND created_at > 0"),
              1);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE token_hash = '" + *token + "'"), 0);
    // The same arguments give a different token on the second call, so a token cannot be worked
    // out from the album, scope or inviter.
    EXPECT_NE(*token, *create_invite(t.db, "x", "album/x", "a", Role::Viewer));
}

TEST(Invites, RedeemOnce) {
    TestDb t;
    add_member(t.db, "album/x", "a", "owner");
    add_account(t.db, "bob");
    auto token = *create_invite(t.db, "x", "album/x", "a", Role::Contributor);
    auto r = redeem_invite(t.db, token, "bob");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, "x");
    EXPECT_EQ(r->second, "album/x");
    // The first dereference unwraps the result, the second the optional role. A non-member is a
    // successful result holding an empty optional, which is why the check on carol below
    // dereferences once.
    EXPECT_EQ(role_name(**sync::db_member_role(t.db, "bob", "album/x")), "contributor");
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE redeemed_by = 'bob' AND redeemed_at > 0"), 1);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity WHERE scope = 'album/x' AND rev = 1 AND author = "
                              "'bob' AND action = 'join' AND item_id IS NULL AND detail IS NULL"),
              1);

    // Neither the member who spent the invitation nor a newcomer can use it again. carol is given
    // no account here, yet she gets the spent message and not 'not found: user', so the state of
    // the invitation is judged before the account.
    for (const char* who : {"bob", "carol"}) {
        auto again = redeem_invite(t.db, token, who);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "forbidden: invite is no longer valid");
    }
    EXPECT_FALSE(*sync::db_member_role(t.db, "carol", "album/x"));
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity"), 1);
    // Revoking a redeemed invitation changes nothing.
    ASSERT_TRUE(revoke_invite(t.db, token));
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE revoked_at IS NOT NULL"), 0);
}

// The redeem route checks the token before the redeem's transaction: a redeemer whose account
// is deleted in between joins nothing, and the invitation stays unspent.
TEST(Invites, ARedeemerWithoutAnAccountJoinsNothing) {
    TestDb t;
    add_member(t.db, "album/x", "a", "owner");
    auto token = *create_invite(t.db, "x", "album/x", "a", Role::Contributor);
    auto r = redeem_invite(t.db, token, "gone");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found: user");
    EXPECT_FALSE(*sync::db_member_role(t.db, "gone", "album/x"));
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE redeemed_at IS NOT NULL"), 0);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity"), 0);
}

// Nor does one whose name was taken again in between: the old token does not make the new
// account of the name a member or spend the invitation; the new account's own redeem does.
TEST(Invites, ARedeemerWhoseNameWasTakenAgainJoinsNothing) {
    TestDb t;
    add_member(t.db, "album/x", "a", "owner");
    // The rows are written by hand so that both accounts named bob have known, different account
    // ids.
    exec(t.db, "INSERT INTO users (username, pw_hash, account_id) VALUES ('bob', 'x', 'old-bob')");
    exec(t.db, "DELETE FROM users WHERE username = 'bob'");
    exec(t.db, "INSERT INTO users (username, pw_hash, account_id) VALUES ('bob', 'x', 'new-bob')");
    auto token = *create_invite(t.db, "x", "album/x", "a", Role::Contributor);
    // The last argument ties the redeem to one account id. The name bob exists, but under
    // 'new-bob', so 'old-bob' gets the same answer as a missing user.
    auto r = redeem_invite(t.db, token, "bob", "old-bob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found: user");
    EXPECT_FALSE(*sync::db_member_role(t.db, "bob", "album/x"));
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE redeemed_at IS NOT NULL"), 0);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity"), 0);
    EXPECT_TRUE(redeem_invite(t.db, token, "bob", "new-bob"));
}

TEST(Invites, RevokedAndUnknownTokens) {
    TestDb t;
    auto token = *create_invite(t.db, "x", "album/x", "a", Role::Viewer);
    std::string changed = token;
    // Swapping the first character between 'a' and 'b' always changes the token and keeps it valid
    // hex, so it is refused as unknown, not as malformed.
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    std::string upper = token;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& bad : {changed, upper}) {
        auto r = redeem_invite(t.db, bad, "bob");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "not found: invite");
    }
    ASSERT_TRUE(revoke_invite(t.db, token));
    // Revoking is repeatable, and revoking an unknown token succeeds too, so success does not tell
    // the caller that an invitation existed.
    ASSERT_TRUE(revoke_invite(t.db, token));
    ASSERT_TRUE(revoke_invite(t.db, changed));
    auto r = redeem_invite(t.db, token, "bob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: invite is no longer valid");
    EXPECT_FALSE(*sync::db_member_role(t.db, "bob", "album/x"));
}

// The new role overwrites the old one even when it is lower: a goes from owner to viewer. b sends
// the invitation and stays owner throughout.
TEST(Invites, RedeemingReplacesAnEarlierRole) {
    TestDb t;
    add_member(t.db, "album/x", "a", "owner");
    add_member(t.db, "album/x", "b", "owner");
    add_account(t.db, "a");
    auto token = *create_invite(t.db, "x", "album/x", "b", Role::Viewer);
    ASSERT_TRUE(redeem_invite(t.db, token, "a"));
    EXPECT_EQ(role_name(**sync::db_member_role(t.db, "a", "album/x")), "viewer");
}

TEST(Invites, ABadRoleRollsBack) {
    TestDb t;
    auto token = *create_invite(t.db, "x", "album/x", "a", Role::Viewer);
    // create_invite takes a Role value, so a bad role name can only be planted by editing the row.
    exec(t.db, "UPDATE invites SET role = 'Admin'");
    auto r = redeem_invite(t.db, token, "bob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid: bad invite role: Admin");
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM scope_members"), 0);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM invites WHERE redeemed_at IS NOT NULL"), 0);
}

// One round may happen to run the two redeems one after the other, so the race is repeated ten
// times, each on a fresh database. Both users need accounts, or the loser could fail for a reason
// other than the spent invitation.
TEST(Invites, TwoRacingRedemptionsExactlyOneWins) {
    for (int round = 0; round < 10; ++round) {
        TestDb t;
        add_member(t.db, "album/x", "a", "owner");
        add_account(t.db, "u1");
        add_account(t.db, "u2");
        auto token = *create_invite(t.db, "x", "album/x", "a", Role::Contributor);
        std::atomic<int> ready{0};
        std::atomic<int> wins{0}, refused{0};
        auto redeem = [&](std::string user) {
            ++ready;
            // Each thread spins until both have counted themselves in, so the two redeems start as
            // close together as possible.
            while (ready.load() < 2) {
            }
            auto r = redeem_invite(t.db, token, user);
            if (r) {
                ++wins;
            } else if (r.error().message() == "forbidden: invite is no longer valid") {
                ++refused;
            } else {
                // Losing the race must look like an ordinary spent invitation. Any other error,
                // such as one from the database, fails the test.
                ADD_FAILURE() << r.error().message();
            }
        };
        std::thread a(redeem, "u1"), b(redeem, "u2");
        a.join();
        b.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM scope_members WHERE username != 'a'"), 1);
        EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity"), 1);
    }
}

}  // namespace
