/*
 * Checks what a push may write, what it answers and what it leaves behind. A push has two kinds of
 * failure: an error for the push as a whole, which must leave the database as it was, and a
 * rejection of a single change, next to which other changes of the batch are still accepted. A
 * large table of cases covers the rules for single changes, each run on a freshly seeded database
 * and compared with a text dump taken just before. The tests after it cover whole batches, such as
 * answer size, order, rollback and accounts, and finally pushes that meet another writer.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <json/writer.hpp>

#include "sync_fixture.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace repo_test;
using types::RejectReason;
using types::Row;

// Every syncable row and counter as text: equal dumps mean nothing was written.
std::string dump(const Db& db) {
    auto conn = db::connect(db);
    EXPECT_TRUE(conn);
    std::string out;
    // scope_revs is part of the dump, so a refused change that used up a revision is noticed even
    // when no row was written. Accounts and memberships are not in it.
    for (const char* t : {"items", "albums", "album_items", "tags", "item_tags", "activity", "scope_revs"}) {
        // The fixed order makes two dumps comparable as plain text.
        auto st = conn->prepare(std::string("SELECT * FROM ") + t + " ORDER BY rowid");
        EXPECT_TRUE(st);
        out += t;
        while (*st->step()) {
            out += "\n";
            for (int i = 0; i < st->column_count(); ++i) {
                const auto* p = sqlite3_column_text(st->raw(), i);
                out += p ? reinterpret_cast<const char*>(p) : "NULL";
                // The mark after each value keeps neighbours apart: without it the columns \"ab\",
                // \"c\" and \"a\", \"bc\" would give the same text.
                out += "|";
            }
        }
        out += "\n";
    }
    return out;
}

// Returns the entries logged after the given rowid, oldest first, each as action, item and detail
// joined by colons. Empty parts are left out, so an added item reads \"add:ia\" and a renamed
// album \"rename:Beach\". Callers take the highest rowid before the push they want to look at.
std::vector<std::string> activity_since(const Db& db, std::int64_t rowid) {
    auto conn = db::connect(db);
    auto st = conn->prepare("SELECT action, IFNULL(item_id, '') AS item, IFNULL(detail, '') AS detail "
                            "FROM activity WHERE rowid > ? ORDER BY rowid");
    EXPECT_TRUE(st->bind(1, rowid));
    std::vector<std::string> out;
    while (*st->step()) {
        std::string s = st->get_text("action");
        // Appended piecewise: g++ 12 at -O3 warns falsely on ":" + std::string.
        if (!st->get_text("item").empty()) s.append(":").append(st->get_text("item"));
        if (!st->get_text("detail").empty()) s.append(":").append(st->get_text("detail"));
        out.push_back(s);
    }
    return out;
}

// One push of a single change, made by the given user into the given scope.
struct Step {
    std::string user;
    std::string scope;
    types::Change change;
};

// One row of the rules table: the state to build on top of base_seed, the change to push with key
// \"k\", and the expected outcome. An empty activity list is an expectation too: the change must
// log nothing.
struct PushCase {
    std::string name;
    std::vector<Step> seed;  // pushed first, each must be accepted
    std::string user;
    std::string scope;
    types::Change change;
    std::optional<RejectReason> reject;  // none: accepted
    // Whether the rejection must carry the stored row. It is false when nothing is stored under
    // that key, and also when the stored row belongs to another user or scope, as with item ib
    // pushed by a: the answer then does not show that row.
    bool with_current = false;
    std::vector<std::string> activity = {};  // entries the change logs
};

// Members of album/X: a owner, c contributor, v viewer. Album X ("Trip") is live, album Y
// ("Dead") tombstoned. Items: ia (a's), it (a's, thumbnail set), ib (b's). Tags: ta (a's),
// tdead (a's, tombstoned), tb (b's).
void base_seed(const Db& db) {
    add_member(db, "album/X", "a", "owner");
    add_member(db, "album/X", "c", "contributor");
    add_member(db, "album/X", "v", "viewer");
    // The thumbnail makes a change of this item guarded by thumb_hash fail, while ia, which has
    // none, lets the same guard pass.
    auto it = item("it", "a");
    it.thumb_hash = std::string(64, 't');
    // The order fixes the revisions that tests rely on: in user/a, ia is item 1 and it is item 2,
    // ta is tag 1 and tdead tag 2; in album/X, album X has 1 and album Y has 2.
    std::vector<std::pair<std::string, types::PushRequest>> pushes = {
        {"a", push_request("album/X", {change("s1", album("X", "a", "album/X", "Trip")),
                                       change("s2", tombstoned(album("Y", "a", "album/X", "Dead")))})},
        {"a", push_request("user/a", {change("s3", item("ia", "a")), change("s4", it), change("s5", tag("ta", "a")),
                                      change("s6", tombstoned(tag("tdead", "a")))})},
        {"b", push_request("user/b", {change("s7", item("ib", "b")), change("s8", tag("tb", "b"))})},
    };
    for (const auto& [user, req] : pushes) {
        auto r = sync::apply_push(db, user, req);
        ASSERT_TRUE(r) << r.error().message();
        // A push with rejected changes still succeeds as a call, so the seed has to look at the
        // rejected list as well.
        ASSERT_TRUE(r->rejected.empty());
    }
}

// An activity row with its main fields filled in. The store logs activity itself while it applies
// album changes and turns pushed entries down in personal and album scopes alike, so the values
// matter little.
types::ActivityRow some_activity(std::string scope) {
    types::ActivityRow r;
    r.scope = std::move(scope);
    r.rev = 1;
    r.author = "a";
    r.action = types::ActivityAction::Join;
    r.created_at = 1;
    return r;
}

// `row` with the text `field` names lengthened so that its Row's compact JSON text is `bytes`
// long: the size the store's row cap counts.
template <typename T, typename Field>
T sized(T row, std::size_t bytes, Field field) {
    // The field is emptied first, so that the JSON measured below is the row without its text,
    // including the quotes and the key. The reference points into the local copy of the row, which
    // is what gets returned.
    std::string& text = field(row);
    text.clear();
    std::string json;
    json::Writer w(json);
    Row(row).serialize(w);
    // If the bare row were already longer than the target, the unsigned subtraction below would
    // wrap round to a huge count.
    EXPECT_LE(json.size(), bytes);
    // An x takes exactly one byte in JSON, with no escape, so the padding hits the size exactly. A
    // bare row of 200 bytes and a target of 1000 gives 800 letters.
    text.append(bytes - json.size(), 'x');
    return row;
}

// Builds the cases for RulesTable. Each one assumes only base_seed and its own seed steps, so
// cases can be added, removed or moved without touching the others.
std::vector<PushCase> push_cases() {
    const std::string X = "album/X";
    // The thumbnail that base_seed gave this item is absent here. An unguarded change may replace
    // the stored row as a whole, which is why this one is accepted although thumb_hash is already
    // set.
    auto it = item("it", "a");
    it.caption = "replaced";
    // Serves both as seed and as tested change, so that pushing it twice really sends the same
    // entry. That is what tells an entry sent again, which logs nothing, from one added or
    // revived, which logs add.
    auto entry = album_item("X", "ia", X);
    // Cases come in pairs around this limit: a row of exactly this size is accepted, and one byte
    // more is rejected as Invalid.
    const std::size_t cap = sync::MAX_ROW_BYTES;
    // emplace creates the optional text before sized measures the row, so the key and its quotes
    // are counted. The plain string fields below need no such step.
    auto caption = [](types::ItemRow& r) -> std::string& { return r.caption.emplace(); };
    auto thumb = [](types::ItemRow& r) -> std::string& { return r.thumb_hash.emplace(); };
    auto title = [](types::AlbumRow& r) -> std::string& { return r.title; };
    auto entry_item = [](types::AlbumItemRow& r) -> std::string& { return r.item_id; };
    auto tag_name = [](types::TagRow& r) -> std::string& { return r.name; };
    auto tagged_item = [](types::ItemTagRow& r) -> std::string& { return r.item_id; };
    // Some cases fix the order of the checks, not just their result. The guard orig_hash is
    // Invalid against the stored ia, but GuardFailed for n1, because without a stored item its
    // name is not looked at. For it, the list thumb_hash, orig_hash fails at the first name, so
    // the wrong second one goes unnoticed. Reordering the checks in the store would change these
    // answers.
    return {
        // rows too large for a pull page
        {"new item at the row cap", {}, "a", "user/a", change("k", sized(item("n1", "a"), cap, caption)), std::nullopt},
        {"new item over the row cap", {}, "a", "user/a", change("k", sized(item("n1", "a"), cap + 1, caption)),
         RejectReason::Invalid},
        {"item edit over the row cap", {}, "a", "user/a", change("k", sized(item("ia", "a"), cap + 1, caption)),
         RejectReason::Invalid, true},
        {"guarded fill over the row cap", {}, "a", "user/a",
         change("k", sized(item("ia", "a"), cap + 1, thumb), {"thumb_hash"}), RejectReason::Invalid, true},
        {"album rename over the row cap", {}, "a", X, change("k", sized(album("X", "a", X), cap + 1, title)),
         RejectReason::Invalid, true},
        {"album rename at the row cap", {}, "a", X, change("k", sized(album("X", "a", X), cap, title)), std::nullopt,
         false, {"rename:" + sized(album("X", "a", X), cap, title).title}},
        {"album entry over the row cap", {}, "a", X, change("k", sized(album_item("X", "", X), cap + 1, entry_item)),
         RejectReason::Invalid},
        {"tag over the row cap", {}, "a", "user/a", change("k", sized(tag("ta", "a"), cap + 1, tag_name)),
         RejectReason::Invalid, true},
        {"assignment over the row cap", {}, "a", "user/a",
         change("k", sized(item_tag("ta", ""), cap + 1, tagged_item)), RejectReason::Invalid},
        // items
        {"item in an album push", {}, "a", X, change("k", item("n1", "a", X)), RejectReason::Invalid},
        {"item whose scope is another user's", {}, "a", "user/a", change("k", item("n1", "a", "user/b")),
         RejectReason::Invalid},
        {"item whose owner is another user", {}, "a", "user/a", change("k", item("n1", "b", "user/a")),
         RejectReason::Invalid},
        {"item id of another user's item", {}, "a", "user/a", change("k", item("ib", "a")), RejectReason::RoleDenied},
        {"guard with no stored item", {}, "a", "user/a", change("k", item("n1", "a"), {"thumb_hash"}),
         RejectReason::GuardFailed},
        {"guard on a column still null", {}, "a", "user/a", change("k", item("ia", "a"), {"thumb_hash"}),
         std::nullopt},
        {"guard on a column already set", {}, "a", "user/a", change("k", item("it", "a"), {"thumb_hash"}),
         RejectReason::GuardFailed, true},
        {"guard naming a column that is no guard", {}, "a", "user/a", change("k", item("ia", "a"), {"orig_hash"}),
         RejectReason::Invalid, true},
        {"guard names not examined without a stored item", {}, "a", "user/a",
         change("k", item("n1", "a"), {"orig_hash"}), RejectReason::GuardFailed},
        {"first guard name decides", {}, "a", "user/a", change("k", item("it", "a"), {"thumb_hash", "orig_hash"}),
         RejectReason::GuardFailed, true},
        {"no guard replaces the stored item", {}, "a", "user/a", change("k", it), std::nullopt},
        // a guarded change fills columns in: it never brings back a deleted item
        {"guarded live row of a deleted item", {{"a", "user/a", change("s", tombstoned(item("ia", "a")))}}, "a",
         "user/a", change("k", item("ia", "a"), {"thumb_hash"}), RejectReason::GuardFailed, true},
        {"guarded deleted row of a deleted item", {{"a", "user/a", change("s", tombstoned(item("ia", "a")))}}, "a",
         "user/a", change("k", tombstoned(item("ia", "a")), {"thumb_hash"}), std::nullopt},
        {"unguarded live row of a deleted item", {{"a", "user/a", change("s", tombstoned(item("ia", "a")))}}, "a",
         "user/a", change("k", item("ia", "a")), std::nullopt},
        // albums
        {"album whose scope is not the push scope", {}, "a", "user/a", change("k", album("N", "a", X)),
         RejectReason::Invalid},
        {"personal album of another owner", {}, "a", "user/a", change("k", album("N", "b", "user/a")),
         RejectReason::Invalid},
        {"album stored in another scope", {}, "a", "user/a", change("k", album("X", "a", "user/a")),
         RejectReason::RoleDenied},
        {"owner creates an album", {}, "a", X, change("k", album("N", "a", X)), std::nullopt},
        {"owner renames an album", {}, "a", X, change("k", album("X", "a", X, "Beach")), std::nullopt, false,
         {"rename:Beach"}},
        {"owner tombstones an album", {}, "a", X, change("k", tombstoned(album("X", "a", X))), std::nullopt},
        {"viewer changes an album", {}, "v", X, change("k", album("X", "a", X, "Mine")), RejectReason::RoleDenied,
         true},
        {"viewer creates an album", {}, "v", X, change("k", album("N", "v", X)), RejectReason::RoleDenied},
        {"contributor creates an album", {}, "c", X, change("k", album("N", "c", X)), RejectReason::RoleDenied},
        {"contributor tombstones a live album", {}, "c", X, change("k", tombstoned(album("X", "a", X))),
         RejectReason::RoleDenied, true},
        {"contributor renames an album", {}, "c", X, change("k", album("X", "a", X, "Renamed")), std::nullopt, false,
         {"rename:Renamed"}},
        {"contributor sends the same title", {}, "c", X, change("k", album("X", "a", X, "Trip")), std::nullopt},
        {"contributor revives a tombstoned album", {}, "c", X, change("k", album("Y", "a", X, "Dead")),
         std::nullopt},
        {"contributor sends a deletion again", {}, "c", X, change("k", tombstoned(album("Y", "a", X, "Dead"))),
         std::nullopt},
        // the album's owner decides who may share it
        {"contributor makes themself the album's owner", {}, "c", X, change("k", album("X", "c", X)),
         RejectReason::RoleDenied, true},
        {"contributor hands the album to an outsider", {}, "c", X, change("k", album("X", "b", X)),
         RejectReason::RoleDenied, true},
        {"owner member hands the album to another user", {}, "a", X, change("k", album("X", "c", X)),
         RejectReason::RoleDenied, true},
        // album entries
        {"entry whose scope is not the push scope", {}, "a", X, change("k", album_item("X", "ia", "user/a")),
         RejectReason::Invalid},
        {"entry stored in another scope", {{"a", X, change("s", entry)}}, "a", "user/a",
         change("k", album_item("X", "ia", "user/a")), RejectReason::RoleDenied},
        {"viewer adds an entry", {}, "v", X, change("k", entry), RejectReason::RoleDenied},
        {"viewer changes a stored entry", {{"a", X, change("s", entry)}}, "v", X, change("k", tombstoned(entry)),
         RejectReason::RoleDenied, true},
        {"entry of a missing album", {}, "a", X, change("k", album_item("Q", "ia", X)), RejectReason::ScopeClosed},
        {"entry of a tombstoned album", {}, "a", X, change("k", album_item("Y", "ia", X)),
         RejectReason::ScopeClosed},
        {"stored entry of an album tombstoned since",
         {{"a", X, change("s1", entry)}, {"a", X, change("s2", tombstoned(album("X", "a", X)))}}, "a", X,
         change("k", entry), RejectReason::ScopeClosed, true},
        {"entry naming an album of another scope", {{"a", "user/a", change("s", album("P", "a", "user/a"))}}, "a", X,
         change("k", album_item("P", "ia", X)), RejectReason::Invalid},
        {"personal entry of a missing album", {}, "a", "user/a", change("k", album_item("Q", "ia", "user/a")),
         std::nullopt},
        // a device that has not seen its album shared yet still files entries under its own scope
        {"personal entry naming an own album shared since", {}, "a", "user/a",
         change("k", album_item("X", "ia", "user/a")), RejectReason::Invalid},
        {"personal entry naming another user's shared album", {}, "c", "user/c",
         change("k", album_item("X", "ic", "user/c", "c")), std::nullopt},
        {"entry added logs add", {}, "a", X, change("k", entry), std::nullopt, false, {"add:ia"}},
        {"entry sent again logs nothing", {{"a", X, change("s", entry)}}, "a", X, change("k", entry), std::nullopt},
        {"entry tombstoned logs remove", {{"a", X, change("s", entry)}}, "a", X, change("k", tombstoned(entry)),
         std::nullopt, false, {"remove:ia"}},
        {"entry tombstoned again logs nothing",
         {{"a", X, change("s1", entry)}, {"a", X, change("s2", tombstoned(entry))}}, "a", X,
         change("k", tombstoned(entry)), std::nullopt},
        {"entry revived logs add", {{"a", X, change("s1", entry)}, {"a", X, change("s2", tombstoned(entry))}}, "a",
         X, change("k", entry), std::nullopt, false, {"add:ia"}},
        {"contributor cannot revive an entry of an item no longer shared",
         {{"a", X, change("s1", entry)}, {"a", X, change("s2", tombstoned(entry))}}, "c", X, change("k", entry),
         RejectReason::RoleDenied, true},
        {"personal entry logs nothing", {}, "a", "user/a", change("k", album_item("P", "ia", "user/a")),
         std::nullopt},
        // album entries grant read access to the item's blobs
        {"entry naming another user's item", {}, "a", X, change("k", album_item("X", "ib", X)),
         RejectReason::RoleDenied},
        {"contributor's entry naming the owner's unshared item", {}, "c", X, change("k", album_item("X", "ia", X)),
         RejectReason::RoleDenied},
        {"personal entry naming another user's item", {}, "a", "user/a",
         change("k", album_item("P", "ib", "user/a")), RejectReason::RoleDenied},
        {"contributor's entry naming an item shared with them", {{"a", X, change("s", entry)}}, "c", X,
         change("k", album_item("X", "ia", X, "c")), std::nullopt},
        {"contributor removes the owner's entry", {{"a", X, change("s", entry)}}, "c", X,
         change("k", tombstoned(entry)), std::nullopt, false, {"remove:ia"}},
        {"item shared with the user put in an album of their own", {{"a", X, change("s", entry)}}, "c", "user/c",
         change("k", album_item("P", "ia", "user/c", "c")), RejectReason::RoleDenied},
        {"item shared with a viewer put in an album of their own", {{"a", X, change("s", entry)}}, "v", "user/v",
         change("k", album_item("P", "ia", "user/v", "v")), RejectReason::RoleDenied},
        {"entry naming an item the store does not hold yet", {}, "c", X, change("k", album_item("X", "future", X)),
         std::nullopt, false, {"add:future"}},
        // tags
        {"tag in an album push", {}, "a", X, change("k", tag("n", "a")), RejectReason::Invalid},
        {"tag of another owner", {}, "a", "user/a", change("k", tag("n", "b")), RejectReason::Invalid},
        {"tag with a guard", {}, "a", "user/a", change("k", tag("n", "a"), {"thumb_hash"}), RejectReason::Invalid},
        {"tag id owned by another user", {}, "a", "user/a", change("k", tag("tb", "a")), RejectReason::RoleDenied},
        {"own tag", {}, "a", "user/a", change("k", tag("n", "a")), std::nullopt},
        // tag assignments
        {"assignment in an album push", {}, "a", X, change("k", item_tag("ta", "ia")), RejectReason::Invalid},
        {"assignment with a guard", {}, "a", "user/a", change("k", item_tag("ta", "ia"), {"thumb_hash"}),
         RejectReason::Invalid},
        {"assignment of a missing tag", {}, "a", "user/a", change("k", item_tag("zz", "ia")), RejectReason::Invalid},
        {"assignment of another user's tag", {}, "a", "user/a", change("k", item_tag("tb", "ia")),
         RejectReason::Invalid},
        {"assignment of an own tombstoned tag", {}, "a", "user/a", change("k", item_tag("tdead", "ia")),
         std::nullopt},
        {"assignment naming any item", {}, "a", "user/a", change("k", item_tag("ta", "not-an-item")), std::nullopt},
        // activity
        {"activity in a personal push", {}, "a", "user/a", change("k", some_activity("user/a")),
         RejectReason::Invalid},
        {"activity in an album push", {}, "a", X, change("k", some_activity(X)), RejectReason::Invalid},
    };
}

TEST(Push, RulesTable) {
    for (const auto& c : push_cases()) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so that revisions, activity and rows of one case cannot
        // reach the next.
        TestDb t;
        base_seed(t.db);
        for (const auto& s : c.seed) {
            // Each step is a push of its own, in the order listed. Cases that add an entry and
            // then tombstone it depend on that.
            auto r = sync::apply_push(t.db, s.user, push_request(s.scope, {s.change}));
            ASSERT_TRUE(r) << r.error().message();
            // Without this a rejected seed step would go unseen, and the case would test a
            // different state from the one its name tells.
            ASSERT_EQ(r->accepted.size(), 1u) << "seed " << s.change.idem_key;
        }
        // Taken after all seeding, so that any difference later comes from the tested change
        // alone. The activity and counter marks below are read at the same point for the same
        // reason.
        std::string before = dump(t.db);
        auto last_activity = query_int(t.db, "SELECT IFNULL(MAX(rowid), 0) AS v FROM activity");
        auto table = c.change.row.table();
        // In spite of its name, next_rev holds the last revision given out. SUM over no rows is
        // NULL, which becomes 0 for a table not yet written in this scope. For items in user/a it
        // is 2 after base_seed, so an accepted change there must get 3.
        auto counter_before = query_int(t.db, "SELECT IFNULL(SUM(next_rev), 0) AS v FROM scope_revs WHERE scope = '" +
                                                  c.scope + "' AND table_name = '" + std::string(table.name()) + "'");

        auto r = sync::apply_push(t.db, c.user, push_request(c.scope, {c.change}));
        ASSERT_TRUE(r) << r.error().message();
        if (c.reject) {
            ASSERT_EQ(r->rejected.size(), 1u);
            EXPECT_TRUE(r->accepted.empty());
            const auto& rej = r->rejected[0];
            EXPECT_EQ(rej.idem_key, "k");
            EXPECT_EQ(rej.reason.name(), c.reject->name());
            EXPECT_EQ(rej.current.has_value(), c.with_current);
            if (rej.current) {
                // The returned row must be of the same table as the pushed change.
                EXPECT_EQ(rej.current->table().name(), table.name());
            }
            EXPECT_EQ(dump(t.db), before) << "a rejected change wrote something";
        } else {
            ASSERT_EQ(r->accepted.size(), 1u);
            EXPECT_TRUE(r->rejected.empty());
            EXPECT_EQ(r->accepted[0].idem_key, "k");
            EXPECT_EQ(r->accepted[0].rev, counter_before + 1);
        }
        // Checked for rejected cases as well; their list is empty, so they must not log anything.
        EXPECT_EQ(activity_since(t.db, last_activity), c.activity);
    }
}

TEST(Push, RejectionsCarryTheStoredRow) {
    TestDb t;
    base_seed(t.db);
    auto r = sync::apply_push(t.db, "a", push_request("user/a", {change("k", item("it", "a"), {"thumb_hash"})}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rejected.size(), 1u);
    const auto* current = r->rejected[0].current->get_if<types::ItemRow>();
    ASSERT_TRUE(current);
    // The pushed item had no thumbnail, so this value can only come from the stored row and not
    // from an echo of the change.
    EXPECT_EQ(current->thumb_hash, std::string(64, 't'));
    // The second item that base_seed pushes into user/a.
    EXPECT_EQ(current->rev, 2);
}

// Many small guarded changes turned down against one large stored row: the answer would carry
// that row once per change. Up to the bound it is answered; past it nothing of the batch is
// written and the push is refused, so the client sends it again in smaller batches.
TEST(Push, AnAnswerCarryingTooManyStoredRowsRefusesTheBatch) {
    TestDb t;
    auto big = item("big", "a");
    // The thumbnail is what makes each guarded change of the batch fail and brings this large row
    // into the answer.
    big.thumb_hash = std::string(64, 't');
    big.caption = std::string(900'000, 'c');
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("s", big)})));
    // One change that can be accepted comes first, followed by the given number of changes that
    // fail on big. The first is there to show whether a refused batch undoes work already done.
    auto batch = [](int guarded) {
        std::vector<types::Change> changes{change("new", item("new", "a"))};
        for (int i = 0; i < guarded; ++i) changes.push_back(change(fmt::format("g{}", i), item("big", "a"), {"thumb_hash"}));
        return push_request("user/a", changes);
    };

    // Eleven copies carry about 9.9 million bytes of caption and fit; the twelfth brings it to
    // 10.8 million and past the bound.
    auto within = sync::apply_push(t.db, "a", batch(11));
    ASSERT_TRUE(within) << within.error().message();
    EXPECT_EQ(within->accepted.size(), 1u);
    EXPECT_EQ(within->rejected.size(), 11u);

    // The item new is already stored by now, with revision 2. If the next batch were not rolled
    // back, the item and its counter would move to 3, and the dumps would differ.
    const auto before = dump(t.db);
    auto past = sync::apply_push(t.db, "a", batch(12));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), RepoError::Kind::TooLarge);
    EXPECT_EQ(past.error().message(), "too large: push answer too large: push fewer changes");
    EXPECT_EQ(dump(t.db), before) << "the accepted change of a refused batch is rolled back";
}

// A device fills in the thumbnail of an item from the row it held when it started; another
// device changed the item since. The fill takes the guarded columns only: the other device's
// change stays.
TEST(Push, AGuardedFillKeepsWhatTheStoredItemHolds) {
    TestDb t;
    auto held = item("i", "a");
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("s1", held)})));
    auto edited = held;
    edited.caption = "edited elsewhere";
    edited.favorite = true;
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("s2", edited)})));

    // Built from held and not from edited, so it lacks the new caption. Storing this row as a
    // whole would wipe out the other device's change.
    auto filled = held;
    filled.thumb_hash = std::string(64, 't');
    filled.preview_hash = std::string(64, 'p');
    // Both named columns are still null in the stored item, so the guard passes and both are
    // filled.
    auto r = sync::apply_push(t.db, "a", push_request("user/a", {change("k", filled, {"thumb_hash", "preview_hash"})}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->accepted.size(), 1u);
    EXPECT_EQ(r->accepted[0].rev, 3);
    auto conn = db::connect(t.db);
    auto stored = sync::find_item(*conn, "i");
    // Two things are checked: that the lookup worked, and that it found an item.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->caption, "edited elsewhere");
    EXPECT_TRUE((*stored)->favorite);
    EXPECT_EQ((*stored)->thumb_hash, std::string(64, 't'));
    EXPECT_EQ((*stored)->preview_hash, std::string(64, 'p'));
    // The fill takes a new revision although it changes two columns only; without one, devices
    // whose cursor already stands at 2 would not get the thumbnail.
    EXPECT_EQ((*stored)->rev, 3);
}

TEST(Push, AnotherUsersItemStaysUntouched) {
    TestDb t;
    base_seed(t.db);
    auto mine = item("ib", "a");
    mine.caption = "taken over";
    // This holds even though the change is turned down, because a rejection is not an error of the
    // push. What counts is the stored row read below.
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("k", mine)})));
    auto conn = db::connect(t.db);
    auto stored = sync::find_item(*conn, "ib");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->owner, "b");
    EXPECT_FALSE((*stored)->caption);
}

// A checked push (the server's) writes only for a name that is an account when its
// transaction begins; a trusted one (a local library, seeding) needs no account.
TEST(Push, ACheckedPushNeedsTheAccount) {
    TestDb t;
    const auto before = dump(t.db);
    // With no row in users the push fails as a whole, instead of answering with a rejected change.
    auto gone = sync::apply_push(t.db, "a", push_request("user/a", {change("k", item("i", "a"))}),
                                 sync::BlobClaims::Checked);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "not found: user");
    EXPECT_EQ(dump(t.db), before);

    // The same change is pushed again below, so the new account is the only difference between the
    // two outcomes.
    exec(t.db, "INSERT INTO users (username, pw_hash) VALUES ('a', 'x')");
    auto present = sync::apply_push(t.db, "a", push_request("user/a", {change("k", item("i", "a"))}),
                                    sync::BlobClaims::Checked);
    ASSERT_TRUE(present) << present.error().message();
    EXPECT_EQ(present->accepted.size(), 1u);

    // The last argument is left out here, and b has no account: by default a push does not look
    // for one.
    auto trusted = sync::apply_push(t.db, "b", push_request("user/b", {change("k", item("j", "b"))}));
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(trusted->accepted.size(), 1u);
}

TEST(Push, MembershipIsCheckedFirst) {
    TestDb t;
    auto before = dump(t.db);
    // A personal scope belongs to the user it names, so a cannot push into user/b. The whole push
    // fails, not the single change.
    auto r = sync::apply_push(t.db, "a", push_request("user/b", {change("k", item("i", "b"))}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: not a member of this scope");
    // Even a push without changes is checked for membership, so an outsider gets the same error
    // with or without data.
    auto album_r = sync::apply_push(t.db, "a", push_request("album/Z", {}));
    EXPECT_EQ(album_r.error().message(), "forbidden: not a member of this scope");
    // The scope text is examined before membership: users/a is not a known form, so the answer is
    // invalid and not forbidden.
    auto bad = sync::apply_push(t.db, "a", push_request("users/a", {}));
    EXPECT_EQ(bad.error().message(), "invalid: bad scope: users/a");
    EXPECT_EQ(dump(t.db), before);

    // For a member, an empty push is a success with two empty lists.
    auto empty = sync::apply_push(t.db, "a", push_request("user/a", {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->accepted.empty());
    EXPECT_TRUE(empty->rejected.empty());
}

TEST(Push, RevisionsAreAssignedNotTaken) {
    TestDb t;
    auto i = item("i1", "a");
    // A revision sent by the client is ignored; the row below gets 1, not 999.
    i.rev = 999;
    auto r = sync::apply_push(t.db, "a", push_request("user/a", {change("k1", i), change("k2", i)}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->accepted.size(), 2u);
    EXPECT_EQ(r->accepted[0].rev, 1);  // the same change twice: two consecutive revisions
    EXPECT_EQ(r->accepted[1].rev, 2);
    EXPECT_EQ(query_int(t.db, "SELECT rev AS v FROM items WHERE id = 'i1'"), 2);
    // The keys k1 and k2 were used before, yet the changes are applied again and get 3 and 4. The
    // key only ties an answer to its change and does not filter out repeats.
    auto again = sync::apply_push(t.db, "a", push_request("user/a", {change("k1", i), change("k2", i)}));
    EXPECT_EQ(again->accepted[0].rev, 3);
    EXPECT_EQ(again->accepted[1].rev, 4);
}

TEST(Push, AnswersKeepPushOrder) {
    TestDb t;
    // k2 and k4 name another owner and are rejected. Of the accepted ones, i1 takes item revision
    // 1, the tag takes revision 1 of its own table, and i3 takes item revision 2. Accepted and
    // rejected answers each keep the order of the push.
    auto r = sync::apply_push(t.db, "a",
                              push_request("user/a", {change("k1", item("i1", "a")), change("k2", tag("x", "b")),
                                                      change("k3", tag("t", "a")), change("k4", item("i2", "b")),
                                                      change("k5", item("i3", "a"))}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->accepted.size(), 3u);
    EXPECT_EQ(r->accepted[0].idem_key, "k1");
    EXPECT_EQ(r->accepted[1].idem_key, "k3");
    EXPECT_EQ(r->accepted[2].idem_key, "k5");
    EXPECT_EQ(r->accepted[2].rev, 2);  // the rejected item between consumed no revision
    ASSERT_EQ(r->rejected.size(), 2u);
    EXPECT_EQ(r->rejected[0].idem_key, "k2");
    EXPECT_EQ(r->rejected[1].idem_key, "k4");
}

TEST(Push, AStoreFailureOnTheThirdChangeRollsBackTheWholeBatch) {
    TestDb t;
    add_member(t.db, "album/X", "a", "owner");
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/X", {change("s", album("X", "a", "album/X"))})));
    // Makes the database itself fail in the middle of a batch. RAISE(ABORT) undoes only the
    // statement that failed, so k1 and k2 disappear only if the push rolls back its whole
    // transaction.
    exec(t.db, "CREATE TRIGGER fail_boom BEFORE INSERT ON album_items WHEN new.item_id = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
    auto before = dump(t.db);
    // k1 renames the album and so writes a row, a counter and an activity entry; k2 adds an entry.
    // Both have been done when k3 fails, and k4 comes after the failure.
    auto r = sync::apply_push(t.db, "a",
                              push_request("album/X", {change("k1", album("X", "a", "album/X", "Renamed")),
                                                       change("k2", album_item("X", "ok", "album/X")),
                                                       change("k3", album_item("X", "boom", "album/X")),
                                                       change("k4", album_item("X", "never", "album/X"))}));
    ASSERT_FALSE(r);
    // A failure of the store is an error of the push and not a rejection of k3, so the client
    // cannot take k1 and k2 for accepted.
    EXPECT_EQ(r.error().kind(), RepoError::Kind::Sqlite);
    EXPECT_NE(r.error().message().find("boom refused"), std::string::npos) << r.error().message();
    EXPECT_EQ(dump(t.db), before);  // rows, activity and counters as before
    // The revisions were not consumed.
    exec(t.db, "DROP TRIGGER fail_boom");
    auto ok = sync::apply_push(t.db, "a", push_request("album/X", {change("k2", album_item("X", "ok", "album/X"))}));
    ASSERT_TRUE(ok);
    // The entry ok got revision 1 in the failed batch too. Getting 1 again shows that the counter
    // went back along with the rows.
    EXPECT_EQ(ok->accepted[0].rev, 1);
}

// Fires once, on the connection it is attached to, when a statement starts the write
// transaction or returns a member row: the moment a push has begun to decide on the user's role.
struct RoleReadSignal {
    std::promise<void> fired;
    // A promise may be set only once; a second set_value would throw inside the SQLite callback.
    std::atomic<bool> done{false};

    // SQLite calls this for statement starts and for returned rows. In both cases p is the
    // prepared statement, and ctx is the pointer given when the trace was attached.
    static int on_trace(unsigned type, void* ctx, void* p, void*) {
        auto* self = static_cast<RoleReadSignal*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        // 15 is the length of BEGIN IMMEDIATE, so anything after these words in the statement is
        // ignored.
        const bool begins = type == SQLITE_TRACE_STMT && sql && std::strncmp(sql, "BEGIN IMMEDIATE", 15) == 0;
        // Covers a push that reads the role before it asks for the write lock. It would signal
        // here, with the old role in hand, and the test would then catch it writing after the
        // removal.
        const bool role_row = type == SQLITE_TRACE_ROW && sql && std::strstr(sql, "FROM scope_members");
        // exchange returns the previous value, so only the first matching event gets through.
        if ((begins || role_row) && !self->done.exchange(true)) self->fired.set_value();
        return 0;
    }
};

// The owner removes a member while the member's push waits for the write lock: the push must
// not write as a member of a scope it no longer belongs to.
TEST(Push, AMemberRemovedWhileThePushWaitsWritesNothing) {
    // Declared before the database so that it is destroyed after it: the pooled connection keeps a
    // pointer to this object for its trace.
    RoleReadSignal signal;
    TestDb t;
    add_member(t.db, "album/X", "a", "owner");
    add_member(t.db, "album/X", "m", "contributor");
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/X", {change("s", album("X", "a", "album/X"))})));
    {
        // The idle connection that the push will take next.
        auto conn = t.db.pool()->acquire();
        ASSERT_TRUE(conn);
        // The trace stays attached when the connection goes back to the pool at the end of this
        // block, so the push runs with it.
        sqlite3_trace_v2(conn->raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &RoleReadSignal::on_trace, &signal);
    }
    // The owner works on a connection of its own, outside the pool, so it can hold the write lock
    // while the push uses a pooled one.
    sqlite3* owner = nullptr;
    ASSERT_EQ(sqlite3_open((t.dir.path() / "library.sqlite").c_str(), &owner), SQLITE_OK);
    // The removal is made but not yet committed. Until the COMMIT below, other connections still
    // see m as a contributor, and no one else can start a write transaction.
    ASSERT_EQ(sqlite3_exec(owner, "BEGIN IMMEDIATE; DELETE FROM scope_members WHERE username = 'm'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Runs on another thread because the push blocks on the write lock until this thread commits.
    auto push = std::async(std::launch::async, [&] {
        return sync::apply_push(t.db, "m", push_request("album/X", {change("k", album_item("X", "im", "album/X", "m"))}));
    });
    // A safety bound only: the push reaches its role check at once.
    ASSERT_EQ(signal.fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Comes only after the signal. Committing earlier could let the push start after the removal,
    // and the test would pass without trying the overlap. A push that reads the role once it holds
    // the lock now finds no membership.
    ASSERT_EQ(sqlite3_exec(owner, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(owner);
    // Waits for the push to end and takes over its result.
    auto r = push.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: not a member of this scope");
    // Neither the entry nor its log line may be left, since the refusal has to come before the
    // first write.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM album_items"), 0);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM activity"), 0);
}

// 8 writers, each push on its own connection, into one scope: unique, gapless revisions and
// no busy failure.
TEST(Push, ConcurrentPushesGetGaplessRevisions) {
    TestDb t;
    constexpr int kThreads = 8, kPushes = 50;
    // One list per thread, all created before the threads start, so each writer appends to its own
    // list without a lock.
    std::vector<std::vector<std::int64_t>> revs(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
        threads.emplace_back([&, th] {
            for (int i = 0; i < kPushes; ++i) {
                std::string id = fmt::format("t{}-{}", th, i);
                auto r = sync::apply_push(t.db, "a", push_request("user/a", {change(id, item(id, "a"))}));
                // The two failures are kept apart: only an error has a message to report, while a
                // rejected change is just counted.
                if (!r || r->accepted.size() != 1) {
                    ++failures;
                    if (!r) ADD_FAILURE() << r.error().message();
                    continue;
                }
                revs[th].push_back(r->accepted[0].rev);
            }
        });
    }
    // The lists are read only after the join, when no thread writes to them any more.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::int64_t> all;
    for (const auto& v : revs) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each writer sees its revisions in commit order
        all.insert(all.end(), v.begin(), v.end());
    }
    // Together the writers make 8 × 50 = 400 pushes. Once sorted, the revisions must read 1 to
    // 400: a duplicate or a gap would shift a value away from its index plus one.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPushes));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<std::int64_t>(i + 1));
    // The counter must stop at 400, the last revision handed out, so no push used up one without
    // reporting it.
    EXPECT_EQ(query_int(t.db, "SELECT next_rev AS v FROM scope_revs WHERE scope = 'user/a' AND table_name = 'items'"),
              kThreads * kPushes);
}

}  // namespace
