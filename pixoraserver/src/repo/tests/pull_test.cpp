/*
 * Checks how a client reads changes page by page: rows come in revision order after a cursor,
 * together with high_rev, the newest revision of that scope and table. Data goes in through real
 * pushes, with plain SQL only for states a push would not leave behind. Revisions are counted
 * separately for each scope and table, so on a fresh database the expected numbers follow directly
 * from the order of the pushes. The later tests cover pulls running beside writers and pages whose
 * rows are large.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "sync_fixture.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace repo_test;
using types::SyncTable;

// Works for whichever row type the variant holds, because the lambda is generic and needs nothing
// but a rev member.
std::int64_t rev_of(const types::Row& row) {
    return std::visit([](const auto& r) { return r.rev; }, row.data);
}

std::vector<std::int64_t> revs(const types::ChangesResponse& r) {
    std::vector<std::int64_t> out;
    for (const auto& row : r.rows) out.push_back(rev_of(row));
    return out;
}

// Pushes n items as one batch, so a fresh database gives them revisions 1 to n in the order of
// their ids. The ASSERT macros leave only this helper when they fail; the calling test goes on
// with its next line.
void push_items(const Db& db, int n, const std::string& prefix = "i") {
    std::vector<types::Change> changes;
    for (int i = 0; i < n; ++i) changes.push_back(change("k" + std::to_string(i), item(prefix + std::to_string(i), "a")));
    auto r = sync::apply_push(db, "a", push_request("user/a", changes));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->accepted.size(), static_cast<std::size_t>(n));
}

TEST(Pull, PageSizeClamps) {
    EXPECT_EQ(sync::page_size(0), 1u);
    EXPECT_EQ(sync::page_size(1), 1u);
    EXPECT_EQ(sync::page_size(500), 500u);
    EXPECT_EQ(sync::page_size(1000), 1000u);
    EXPECT_EQ(sync::page_size(1001), 1000u);
    EXPECT_EQ(sync::page_size(UINT32_MAX), 1000u);

    TestDb t;
    // Five more than the largest page: a pull from 0 that asks for 5000 gets revisions 1 to 1000,
    // and one from 1000 gets the remaining 1001 to 1005.
    push_items(t.db, 1005);
    // A limit of 0 is raised to 1 instead of giving an empty page, which a client could take for
    // the end of the data.
    auto zero = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 0, 0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(revs(*zero), std::vector<std::int64_t>{1});
    auto big = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 0, 5000));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->rows.size(), 1000u);
    EXPECT_EQ(big->high_rev, 1005);
    auto rest = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 1000, 5000));
    EXPECT_EQ(revs(*rest), (std::vector<std::int64_t>{1001, 1002, 1003, 1004, 1005}));
    // The cursor is exclusive: since 7 with limit 1 gives revision 8, so a client passes the last
    // revision it has seen, without adding one.
    auto one = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 7, 1));
    EXPECT_EQ(revs(*one), std::vector<std::int64_t>{8});
}

TEST(Pull, PagingAfterACursor) {
    TestDb t;
    auto empty = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 0, 10));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_EQ(empty->high_rev, 0);

    push_items(t.db, 3);
    auto first = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 0, 2));
    EXPECT_EQ(revs(*first), (std::vector<std::int64_t>{1, 2}));
    // The page ends at 2 but high_rev says 3, which tells the client to pull once more from cursor
    // 2.
    EXPECT_EQ(first->high_rev, 3);
    auto next = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 2, 2));
    EXPECT_EQ(revs(*next), std::vector<std::int64_t>{3});
    EXPECT_EQ(next->high_rev, 3);
}

TEST(Pull, ARowWrittenAgainComesOnceAtItsNewRevision) {
    TestDb t;
    push_items(t.db, 2);
    auto again = item("i0", "a");
    again.caption = "second";
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("k", again)})));
    auto r = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, 0, 100));
    ASSERT_TRUE(r);
    // i0 and i1 first got revisions 1 and 2. Writing i0 again moves it to 3, so revision 1 is gone
    // from the answer and i0 now comes after i1.
    EXPECT_EQ(revs(*r), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(r->rows[1].get_if<types::ItemRow>()->caption, "second");
    EXPECT_EQ(r->rows[1].get_if<types::ItemRow>()->id, "i0");
}

TEST(Pull, AlbumScopes) {
    TestDb t;
    add_member(t.db, "album/x", "a", "owner");
    add_member(t.db, "album/x", "v", "viewer");
    push_items(t.db, 1);
    ASSERT_TRUE(sync::apply_push(t.db, "a",
                                 push_request("album/x", {change("1", album("x", "a", "album/x")),
                                                          change("2", album_item("x", "i0", "album/x"))})));
    // Each of these tables has its own counter in the scope, so one row gives a high_rev of 1 in
    // all three. The single activity row comes from adding the entry; creating the album logs
    // nothing. A viewer's role is enough to pull.
    for (SyncTable table : {SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Activity}) {
        auto r = sync::pull_changes(t.db, "v", pull_request("album/x", table, 0, 100));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->rows.size(), 1u) << table.name();
        EXPECT_EQ(r->high_rev, 1);
        EXPECT_EQ(r->rows[0].table().name(), table.name());
    }
    for (SyncTable table : {SyncTable::Items, SyncTable::Tags, SyncTable::ItemTags}) {
        auto r = sync::pull_changes(t.db, "v", pull_request("album/x", table, 0, 100));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "invalid: table " + std::string(table.name()) + " is not pullable from an album scope");
    }
    auto stranger = sync::pull_changes(t.db, "b", pull_request("album/x", SyncTable::Albums, 0, 100));
    EXPECT_EQ(stranger.error().message(), "forbidden: not a member of this scope");
    auto other = sync::pull_changes(t.db, "b", pull_request("user/a", SyncTable::Items, 0, 100));
    EXPECT_EQ(other.error().message(), "forbidden: not a member of this scope");
    // The user name after the slash is empty, so the scope text itself is refused as invalid, not
    // as a scope the user does not belong to.
    auto bad = sync::pull_changes(t.db, "a", pull_request("user/", SyncTable::Items, 0, 100));
    EXPECT_EQ(bad.error().message(), "invalid: bad scope: user/");
}

TEST(Pull, TagsAndAssignmentsByOwner) {
    TestDb t;
    // One batch, two counters: ta, tgone and the deletion of tgone take tag revisions 1, 2 and 3,
    // while the two assignments take 1 and 2 in their own table. After it tgone stands at 3 only,
    // so a tag pull gives two rows.
    ASSERT_TRUE(sync::apply_push(t.db, "a",
                                 push_request("user/a", {change("1", tag("ta", "a")), change("2", tag("tgone", "a")),
                                                         change("3", item_tag("ta", "i1")),
                                                         change("4", item_tag("tgone", "i1")),
                                                         change("5", tombstoned(tag("tgone", "a")))})));
    ASSERT_TRUE(sync::apply_push(t.db, "b",
                                 push_request("user/b", {change("1", tag("tb", "b")), change("2", item_tag("tb", "i1"))})));
    // An assignment whose tag row is missing is never returned.
    exec(t.db, "INSERT INTO item_tags (tag_id, item_id, added_at, rev) VALUES ('ghost', 'i1', 0, 99)");

    auto tags = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Tags, 0, 100));
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->rows.size(), 2u);
    EXPECT_EQ(tags->rows[0].get_if<types::TagRow>()->id, "ta");
    EXPECT_TRUE(tags->rows[1].get_if<types::TagRow>()->deleted_at);
    EXPECT_EQ(tags->high_rev, 3);

    auto assigned = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::ItemTags, 0, 100));
    ASSERT_TRUE(assigned);
    ASSERT_EQ(assigned->rows.size(), 2u);  // b's assignment and the ghost are not a's
    EXPECT_EQ(assigned->rows[0].get_if<types::ItemTagRow>()->tag_id, "ta");
    EXPECT_EQ(assigned->rows[1].get_if<types::ItemTagRow>()->tag_id, "tgone");  // tag tombstoned: still returned
    // The ghost row was inserted with rev 99 and must not show here: a client that took 99 as its
    // cursor would miss the next real assignments, which start at 3.
    EXPECT_EQ(assigned->high_rev, 2);

    auto activity = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Activity, 0, 100));
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->rows.empty());
    EXPECT_EQ(activity->high_rev, 0);
}

TEST(Pull, AnUnreadableRowFailsTheWholePull) {
    TestDb t;
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("1", tag("t1", "a")), change("2", tag("t2", "a"))})));
    // t1 can still be read, yet no page holding only t1 is returned: a client would move its
    // cursor on and never learn of t2.
    exec(t.db, "UPDATE tags SET name = NULL WHERE id = 't2'");
    auto r = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Tags, 0, 100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RepoError::Kind::Sqlite);
}

// A page and its high_rev come from one snapshot: with writers committing all the time, a
// page shorter than asked always ends exactly at high_rev, so the cursor never skips a row.
TEST(Pull, PageAndHighRevAreOneSnapshot) {
    TestDb t;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        // w is captured by value because the loop changes it while the threads run; it keeps the
        // ids of the writers apart. The rest is shared by reference.
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
                auto r = sync::apply_push(t.db, "a", push_request("user/a", {change(id, item(id, "a"))}));
                if (!r) ADD_FAILURE() << r.error().message();
            }
        });
    }
    std::int64_t cursor = 0;
    std::size_t seen = 0;
    // At least 400 pulls, and on until the writers' rows have shown up: a reader can get
    // through 400 pulls before the first push commits.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int pulls = 0; pulls < 400 || (seen == 0 && std::chrono::steady_clock::now() < give_up); ++pulls) {
        auto r = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, cursor, 1000));
        ASSERT_TRUE(r) << r.error().message();
        // Taken before the loop below moves the cursor. An empty page must have high_rev equal to
        // the cursor it was asked with.
        std::int64_t last = r->rows.empty() ? cursor : rev_of(r->rows.back());
        for (const auto& row : r->rows) {
            // The writers push only items into this one scope, so its revisions have no gaps and
            // each row must follow the one before by exactly 1, across page borders too.
            EXPECT_EQ(rev_of(row), cursor + 1) << "a revision was skipped";
            cursor = rev_of(row);
        }
        seen += r->rows.size();
        // A full page may rightly end before high_rev, so only a shorter one is checked.
        if (r->rows.size() < 1000) {
            EXPECT_EQ(r->high_rev, last) << "short page whose high_rev lies past its last row";
            if (r->high_rev != last) break;
        }
    }
    // The writers loop until they see this flag, so it has to be set before they are joined.
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_GT(seen, 0u);
}

// Rows each within the row cap may still make a page of up to 1000 of them about a gigabyte: a
// member's large rows would make the server build that for every reader's pull, while the client
// reads at most 10 MiB of one answer. Up to the bound a page is answered; past it the pull is
// refused and the client asks again for fewer rows; one row is always answered.
TEST(Pull, APageCarryingTooManyRowBytesIsRefused) {
    TestDb t;
    std::vector<types::Change> changes;
    // The captions alone make 12 × 900,000 = 10.8 million bytes, which is past the bound, while 11
    // of them make 9.9 million, which is below it.
    for (int i = 0; i < 12; ++i) {
        auto big = item("big" + std::to_string(i), "a");
        big.caption = std::string(900'000, 'c');
        changes.push_back(change("k" + std::to_string(i), big));
    }
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", changes)));

    // The rows found decide, not the limit asked for: limit 1000 since 0 meets all 12 rows and is
    // refused, but since 1 only revisions 2 to 12 are left, 11 rows, and the same limit is
    // answered.
    struct Case {
        std::uint32_t limit;
        std::int64_t since;
        std::size_t rows;  // 0: refused
    } cases[] = {{1000, 0, 0}, {12, 0, 0}, {11, 0, 11}, {11, 11, 1}, {1, 0, 1}, {1000, 1, 11 /* below the bound */}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("limit {} since {}", c.limit, c.since));
        auto page = sync::pull_changes(t.db, "a", pull_request("user/a", SyncTable::Items, c.since, c.limit));
        if (c.rows == 0) {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error().kind(), RepoError::Kind::TooLarge);
            EXPECT_EQ(page.error().message(), "too large: pull answer too large: ask for fewer rows");
        } else {
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_EQ(page->rows.size(), c.rows);
            // high_rev stays 12 even for a page of one row, since it describes the table and not
            // the page.
            EXPECT_EQ(page->high_rev, 12);
        }
    }
}

}  // namespace
