/*
 * Checks the revision counters, member roles and activity log behind sync. A counter belongs to a
 * pair of scope and table: next_rev advances it, table_rev reads it, and scope_high_rev adds up
 * the counters of one scope for its members. Roles come from the scope's own name for user scopes
 * and from membership rows for album scopes. The tests use apply_push and pull_changes where a
 * rule shows only through a whole push or pull, and the expected numbers depend on the order of
 * the writes before them.
 */
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace repo_test;

TEST(Scopes, RevisionsCountPerScopeAndTable) {
    TestDb t;
    auto conn = db::connect(t.db);
    ASSERT_TRUE(conn);
    // A pair that was never written reads as 0, and reading does not advance it: the next call
    // still hands out 1.
    EXPECT_EQ(*sync::table_rev(*conn, "user/a", "items"), 0);
    EXPECT_EQ(*sync::next_rev(*conn, "user/a", "items"), 1);
    EXPECT_EQ(*sync::next_rev(*conn, "user/a", "items"), 2);
    EXPECT_EQ(*sync::next_rev(*conn, "user/a", "tags"), 1);
    EXPECT_EQ(*sync::next_rev(*conn, "user/b", "items"), 1);
    // Still 2 after the calls for tags and for user/b, so neither touched this counter.
    EXPECT_EQ(*sync::table_rev(*conn, "user/a", "items"), 2);
    EXPECT_EQ(*sync::table_rev(*conn, "user/a", "tags"), 1);
}

TEST(Scopes, MemberRoles) {
    TestDb t;
    add_member(t.db, "album/x", "b", "viewer");
    add_member(t.db, "album/x", "c", "contributor");
    // The table accepts role texts that parse_role rejects. Such a row must give its user no role,
    // not an error.
    add_member(t.db, "album/x", "d", "Owner");
    add_member(t.db, "album/x", "e", "admin");
    add_member(t.db, "album/x", "f", "owner");
    struct Case {
        // User "a" owns user/a without any membership row, and the match is case-sensitive, so
        // user/A is not theirs. In album scopes only a row with a known role counts.
        std::string user, scope;
        std::optional<std::string> role;  // role name, none for no role
    } cases[] = {
        {"a", "user/a", "owner"},       {"b", "user/a", std::nullopt}, {"a", "user/A", std::nullopt},
        {"b", "album/x", "viewer"},     {"c", "album/x", "contributor"}, {"f", "album/x", "owner"},
        {"d", "album/x", std::nullopt}, {"e", "album/x", std::nullopt},  {"a", "album/x", std::nullopt},
        {"b", "album/y", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = sync::db_member_role(t.db, c.user, c.scope);
        // Having no role is a successful result with an empty optional; a failed result is kept
        // for malformed scopes, as below.
        ASSERT_TRUE(r) << c.user << " " << c.scope;
        ASSERT_EQ(r->has_value(), c.role.has_value()) << c.user << " " << c.scope;
        if (c.role) {
            EXPECT_EQ(role_name(**r), *c.role);
        }
    }
    // An empty name after the prefix or an unknown prefix is an error, so a mistyped scope cannot
    // pass for one the user merely has no role in.
    for (std::string bad : {"user/", "album/", "albums/x"}) {
        auto r = sync::db_member_role(t.db, "a", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid: bad scope: " + bad);
    }
}

TEST(Scopes, RoleTexts) {
    EXPECT_EQ(parse_role("owner"), pixoraserver_types::Role::Owner);
    EXPECT_EQ(parse_role("contributor"), pixoraserver_types::Role::Contributor);
    EXPECT_EQ(parse_role("viewer"), pixoraserver_types::Role::Viewer);
    // Texts are matched exactly: case is not folded and spaces are not trimmed.
    for (const char* bad : {"Owner", "VIEWER", " viewer", "", "admin"}) EXPECT_FALSE(parse_role(bad)) << bad;
}

TEST(Scopes, HighRevIsForMembersOnly) {
    TestDb t;
    auto r = sync::scope_high_rev(t.db, "b", "user/a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: not a member of this scope");
    EXPECT_EQ(*sync::scope_high_rev(t.db, "a", "user/a"), 0);
}

// The notice number sums the per-table counters of the tables a pass pulls, so a write to
// the table with the lowest counter still raises it.
TEST(Scopes, HighRevRisesOnAWriteToTheLowestCounter) {
    TestDb t;
    std::vector<types::Change> items;
    // Three items and one tag go in with one push, and each change advances the counter of its own
    // table, giving items 3 and tags 1.
    for (int i = 0; i < 3; ++i) items.push_back(change("k" + std::to_string(i), item("i" + std::to_string(i), "a")));
    items.push_back(change("t", tag("t1", "a")));
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", items)));
    EXPECT_EQ(*sync::scope_high_rev(t.db, "a", "user/a"), 4);  // items 3 + tags 1
    // The highest single counter would stay at 3 here and hide the write; the sum goes from 4 to
    // 5.
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("t", tag("t1", "a", "blue"))})));
    EXPECT_EQ(*sync::scope_high_rev(t.db, "a", "user/a"), 5);  // tags is at 2, items still at 3
    // The first item tag adds a third counter: items 3 + tags 2 + item_tags 1 = 6.
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("it", item_tag("t1", "i0"))})));
    EXPECT_EQ(*sync::scope_high_rev(t.db, "a", "user/a"), 6);

    // An album scope counts its three pullable tables.
    add_member(t.db, "album/x", "a", "owner");
    add_member(t.db, "album/x", "v", "viewer");
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/x", {change("a1", album("x", "a", "album/x"))})));
    // Creating the album logged no activity, but this push changes its title and so raises two
    // counters, albums and activity.
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/x", {change("a2", album("x", "a", "album/x", "T2"))})));
    EXPECT_EQ(*sync::scope_high_rev(t.db, "v", "album/x"), 3);  // albums 2 + activity 1 (rename)
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/x", {change("e", album_item("x", "i0", "album/x"))})));
    EXPECT_EQ(*sync::scope_high_rev(t.db, "v", "album/x"), 5);  // + album_items 1 + activity 1 (add)
    // Counters of other scopes never count.
    EXPECT_EQ(*sync::scope_high_rev(t.db, "a", "user/a"), 6);
}

TEST(Scopes, ActivityAppends) {
    TestDb t;
    auto conn = db::connect(t.db);
    auto first = sync::append_activity(*conn, "album/x", "amy", types::ActivityAction::Add, "i1", "note");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rev, 1);
    EXPECT_EQ(first->author, "amy");
    EXPECT_EQ(first->item_id, "i1");
    EXPECT_EQ(first->detail, "note");
    // Absent optionals must reach the table as SQL NULL, and the action as its lower-case text,
    // which the query below checks.
    auto second = sync::append_activity(*conn, "album/x", "bob", types::ActivityAction::Join, std::nullopt,
                                        std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rev, 2);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity WHERE rev = 2 AND item_id IS NULL AND detail IS NULL "
                              "AND action = 'join'"),
              1);
    // Amy wrote the first entry, but it belongs to album/x, so a pull of her own scope does not
    // return it.
    auto pulled = sync::pull_changes(t.db, "amy", pull_request("user/amy", types::SyncTable::Activity, 0, 10));
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(pulled->rows.empty());

    exec(t.db, "UPDATE activity SET action = 'joined' WHERE rev = 2");
    // Without this membership amy would have no role in album/x, and the pull would not test the
    // unreadable action.
    add_member(t.db, "album/x", "amy", "viewer");
    // Revision 1 is still a valid entry, yet the pull fails as a whole instead of skipping the bad
    // row at revision 2.
    auto bad = sync::pull_changes(t.db, "amy", pull_request("album/x", types::SyncTable::Activity, 0, 10));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), RepoError::Kind::Invalid);
    EXPECT_TRUE(bad.error().message().starts_with("invalid: bad activity action: ")) << bad.error().message();
    EXPECT_NE(bad.error().message().find("joined"), std::string::npos);
}

}  // namespace
