// The sync pass against a scripted transport: push batches and their settling, failure
// classes, pull paging with cursors, scope removal.

#include "pixorafe/sync/replica/sync_pass.hpp"

#include "rows_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pixorafe::sync::replica {
namespace {

using namespace pixorafe::sync::testing;

}  // namespace

// Runs sync_once on a real replica in a temporary directory against transports that answer by
// script, then compares the requests, outbox, rows, cursors and events with what the pass must
// leave behind. A pass first pushes the queued changes scope by scope and settles each answer,
// then pulls the tables of the scopes it was given, storing each page together with its cursor.
// Tests arrange the replica and the script before the call. ScriptedTransport records the
// requests, while the two eager transports also note what the replica holds when a request starts,
// which shows the order of sending and storing.
void PrintTo(const SyncEvent& e, std::ostream* os) {
    struct V {
        std::ostream* os;
        void operator()(const SyncEvent::Pulled& x) const { *os << "Pulled{" << x.scope << " " << x.table.name() << " " << x.count << "}"; }
        void operator()(const SyncEvent::ScopeRemoved& x) const { *os << "ScopeRemoved{" << x.scope << "}"; }
        void operator()(const SyncEvent::ChangeRejected& x) const {
            *os << "ChangeRejected{" << x.scope << " " << x.idem_key << " " << x.reason.name() << "}";
        }
        void operator()(const SyncEvent::ChangeDropped& x) const {
            *os << "ChangeDropped{" << x.scope << " " << x.idem_key << " " << x.error << "}";
        }
    };
    // std::visit needs an overload for each alternative, so an event type added to the variant
    // does not compile until it is printed here.
    std::visit(V{os}, e.value);
}

namespace {

using PushFn = std::function<std::expected<PushResponse, SyncError>(const PushRequest&)>;
using PullFn = std::function<std::expected<ChangesResponse, SyncError>(const ChangesRequest&)>;

// Answers by script and records every request.
class ScriptedTransport final : public SyncTransport {
public:
    // Unless a test replaces these, every push is accepted whole and every pull gets an empty
    // page, so a test scripts only the side it is about.
    PushFn on_push = accept_all;
    PullFn on_pull = [](const ChangesRequest&) { return ChangesResponse{}; };
    // Mutable because push and pull are const in the interface, yet have to record what they were
    // asked.
    mutable std::vector<PushRequest> pushes;
    mutable std::vector<ChangesRequest> pulls;

    // The request is recorded before the script runs, so a refused push shows up in `pushes` just
    // like an accepted one.
    std::expected<PushResponse, SyncError> push(const PushRequest& req) const override {
        pushes.push_back(req);
        return on_push(req);
    }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& req) const override {
        pulls.push_back(req);
        return on_pull(req);
    }

    // Accepts each change under its own idem_key, which is how the pass matches an answer to its
    // outbox entries. Static, so that scripts and the other transports can fall back on it for the
    // scopes they do not care about.
    static std::expected<PushResponse, SyncError> accept_all(const PushRequest& req) {
        PushResponse out;
        for (const auto& c : req.changes) out.accepted.push_back({c.idem_key, 1});
        return out;
    }
};

// The order of the fields matters: members are destroyed in reverse, so the replica in r_ closes
// its database before dir_ goes. r_ is optional because a replica exists only once open_replica
// succeeds, and one test puts fresh replicas in its place.
class SyncPass : public ::testing::Test {
protected:
    // A fatal failure here keeps GoogleTest from running the test body, which would otherwise
    // dereference an empty r_.
    void SetUp() override {
        auto opened = open_replica(dir_ / "replica.sqlite");
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        r_.emplace(std::move(*opened));
    }
    Replica& r() { return *r_; }

    // The scopes name only what is pulled. Queued changes are pushed whatever their scope, so
    // pass({}) is a pass that pushes and pulls nothing. The statuses of an earlier pass are
    // cleared first, and a failure is returned rather than asserted, since many tests expect one.
    std::expected<SyncReport, SyncError> pass(const std::vector<std::string>& scopes) {
        statuses_.clear();
        return sync_once(r(), t_, scopes, [this](SyncStatus s) { statuses_.push_back(s); });
    }
    // The number is padded to four digits so that ids sort as text in the order they were queued:
    // i0009 comes before i0010, where i9 would come after i10.
    void enqueue_items(const std::string& scope, int n, const std::string& prefix = "i") {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(outbox_enqueue(r(), scope, Row(item(fmt::format("{}{:04}", prefix, i), scope))));
    }
    // Reads the counters of the whole outbox, across scopes, in queue order. An entry that was
    // given up is missing from the list instead of showing as a zero.
    std::vector<std::int64_t> attempts() {
        std::vector<std::int64_t> out;
        for (const auto& s : column_texts(r(), "SELECT attempts FROM outbox ORDER BY seq_local"))
            out.push_back(std::stoll(s));
        return out;
    }
    // A table without a stored cursor reads as 0, the position from which a first pull starts. The
    // result is dereferenced unchecked, so this is for replicas that can be read.
    std::int64_t cur(const std::string& scope, SyncTable t) { return *cursor(r(), scope, t); }

    TempDir dir_;
    std::optional<Replica> r_;
    ScriptedTransport t_;
    std::vector<SyncStatus> statuses_;
};

TEST_F(SyncPass, EmptyOutboxAndNoScopesCallsNothing) {
    auto rep = pass({});
    ASSERT_TRUE(rep.has_value());
    EXPECT_TRUE(rep->events.empty());
    EXPECT_EQ(rep->pushed + rep->pulled + rep->rejected, 0u);
    // Syncing is reported even when there is nothing to do, and it is the only status such a pass
    // gives.
    EXPECT_EQ(statuses_, std::vector<SyncStatus>{SyncStatus::Syncing});
    EXPECT_TRUE(t_.pushes.empty());
    EXPECT_TRUE(t_.pulls.empty());
}

TEST_F(SyncPass, PushesInBatchesOfAHundredInQueueOrder) {
    enqueue_items("user/ann", 250);
    auto rep = pass({});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    ASSERT_EQ(t_.pushes.size(), 3u);
    std::vector<std::size_t> sizes;
    std::vector<std::string> keys;
    for (const auto& p : t_.pushes) {
        EXPECT_EQ(p.schema, 1);
        EXPECT_EQ(p.scope, "user/ann");
        sizes.push_back(p.changes.size());
        // Collected across the requests, so the order check below covers the seams between batches
        // as well as the inside of each one.
        for (const auto& c : p.changes) keys.push_back(std::get<ItemRow>(c.row.data).id);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 250u);
    EXPECT_EQ(rep->pushed, 250u);
    EXPECT_EQ(*outbox_len(r()), 0);
}

// The queue reads b0 a0 b1 a1 b2 a2. A request carries one scope, so b1 and b2 overtake a0: the
// scope holding the oldest entry goes first with everything it has, which makes two requests
// instead of six.
TEST_F(SyncPass, ScopeWithTheOlderOldestChangeIsPushedFirstAndWhole) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(outbox_enqueue(r(), "album/b", Row(album(fmt::format("b{}", i), "album/b"))));
        ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item(fmt::format("a{}", i)))));
    }
    ASSERT_TRUE(pass({}).has_value());
    ASSERT_EQ(t_.pushes.size(), 2u);
    EXPECT_EQ(t_.pushes[0].scope, "album/b");
    EXPECT_EQ(t_.pushes[0].changes.size(), 3u);
    EXPECT_EQ(t_.pushes[1].scope, "user/ann");
}

// The column names given to outbox_enqueue are kept with the entry and must arrive as if_null of
// that same change.
TEST_F(SyncPass, GuardListsTravelWithTheirChange) {
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item("i1")), std::vector<std::string>{"thumb_hash"}));
    ASSERT_TRUE(pass({}).has_value());
    ASSERT_EQ(t_.pushes.size(), 1u);
    EXPECT_EQ(t_.pushes[0].changes[0].if_null, std::vector<std::string>{"thumb_hash"});
}

// How each kind of push failure treats the batch's entries.
TEST_F(SyncPass, PushFailureClasses) {
    struct Case {
        const char* name;
        std::string scope;
        SyncError error;
        std::vector<std::int64_t> attempts_after;  // empty: entries gone
        bool pass_fails;
        bool scope_removed;
    };
    // There are three outcomes. The pass ends and both entries gain an attempt, the pass ends and
    // they wait at 0, or the pass goes on, with the entries kept for a user scope and gone for an
    // album scope. Both entries always fare alike, because the failure belongs to the request and
    // not to one change.
    const Case cases[] = {
        {"server error counts", "user/ann", SyncError::server("HTTP 500", 500), {1, 1}, true, false},
        {"unreadable answer counts", "user/ann", SyncError::server("bad response body: x"), {1, 1}, true, false},
        {"502 waits", "user/ann", SyncError::server("HTTP 502", 502), {0, 0}, true, false},
        {"503 waits", "user/ann", SyncError::server("HTTP 503", 503), {0, 0}, true, false},
        {"504 waits", "user/ann", SyncError::server("HTTP 504", 504), {0, 0}, true, false},
        {"busy store waits", "user/ann", SyncError::server_busy("sqlite: database is locked (code 5)"), {0, 0}, true, false},
        {"offline waits", "user/ann", SyncError::offline("connection refused"), {0, 0}, true, false},
        {"schema mismatch waits", "user/ann", SyncError::schema_mismatch(), {0, 0}, true, false},
        {"expired token waits", "album/a1", SyncError::denied("token expired", 401), {0, 0}, true, false},
        {"rate limit waits", "album/a1", SyncError::denied("slow down", 429), {0, 0}, true, false},
        // A user's scope is refused to any other account: its changes wait for their own
        // account, and the pass goes on without them.
        {"user scope refusal keeps its changes (store)", "user/ann", SyncError::denied("not a member of this scope"), {0, 0}, false, false},
        {"user scope refusal keeps its changes (403, not a member)", "user/ann", SyncError::denied_not_member("http 403", 403), {0, 0}, false, false},
        {"other 403 of a user scope waits", "user/ann", SyncError::denied("http 403", 403), {0, 0}, true, false},
        {"album membership lost (store)", "album/a1", SyncError::denied("not a member of this scope"), {}, false, true},
        {"album membership lost (403, not a member)", "album/a1", SyncError::denied_not_member("http 403", 403), {}, false, true},
        {"other 403 keeps the outbox", "album/a1", SyncError::denied("http 403", 403), {0, 0}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one replica, so whatever an earlier one queued, stored or pulled up to
        // is cleared. Items stay: the only one is z1, which each case queues again.
        ASSERT_TRUE(r().conn().exec("DELETE FROM outbox; DELETE FROM albums; DELETE FROM cursors"));
        // Album rows serve both kinds of scope, so the same count of albums tells a wiped scope
        // (0) from one left alone (2).
        ASSERT_TRUE(outbox_enqueue(r(), c.scope, Row(album("x1", c.scope))));
        ASSERT_TRUE(outbox_enqueue(r(), c.scope, Row(album("x2", c.scope))));
        // A position of 7 can be told apart from both a deleted cursor and one set back to the
        // start, which would read as 0.
        ASSERT_TRUE(r().conn().exec(fmt::format(
            "INSERT INTO cursors (scope, table_name, last_rev) VALUES ('{}', 'albums', 7)", c.scope)));
        // A later scope that must still be pushed when the first one is removed.
        ASSERT_TRUE(outbox_enqueue(r(), "user/zed", Row(item("z1", "user/zed"))));
        t_.pushes.clear();
        t_.pulls.clear();
        t_.on_push = [&](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
            // Only the scope under test is refused. What happens to user/zed then shows whether
            // the pass stopped or went on.
            if (req.scope == c.scope) return std::unexpected(c.error);
            return ScriptedTransport::accept_all(req);
        };
        // The other side's counter is where the stored cursor says.
        t_.on_pull = [&](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
            ChangesResponse out;
            // A counter below the cursor would be taken for lost revisions and restart the table:
            // with 0 here, albums would be pulled twice, giving 13 pulls instead of 12, and the
            // cursor would not stay at 7.
            if (req.scope == c.scope && req.table == SyncTable::Albums) out.high_rev = 7;
            return out;
        };
        auto rep = pass({c.scope, "user/zed"});
        EXPECT_EQ(!rep.has_value(), c.pass_fails);
        if (!rep) {
            // The transport's error must come back unchanged and not wrapped in another one, since
            // the caller sees only this value.
            EXPECT_EQ(rep.error(), c.error);
            EXPECT_TRUE(t_.pulls.empty()) << "a failed push ends the pass before any pull";
        }
        std::vector<std::int64_t> scope_attempts;
        for (const auto& s : column_texts(r(), fmt::format("SELECT attempts FROM outbox WHERE scope = '{}' "
                                                           "ORDER BY seq_local", c.scope)))
            scope_attempts.push_back(std::stoll(s));
        EXPECT_EQ(scope_attempts, c.attempts_after);
        if (c.scope_removed) {
            ASSERT_TRUE(rep.has_value());
            // The wipe takes the local rows and the cursors along with the queued changes. A
            // cursor left behind would make a later pull of this scope, should it be joined again,
            // start past rows that are no longer here.
            EXPECT_EQ(count(r(), "albums"), 0);
            EXPECT_EQ(count(r(), "cursors WHERE scope = 'album/a1'"), 0);
            ASSERT_FALSE(rep->events.empty());
            EXPECT_EQ(rep->events[0], SyncEvent(SyncEvent::ScopeRemoved{c.scope}));
            // The one pushed change is z1. The two entries discarded with the scope are not
            // counted as pushed.
            EXPECT_EQ(rep->pushed, 1u) << "the next scope is pushed";
            for (const auto& p : t_.pulls) EXPECT_NE(p.scope, c.scope) << "a removed scope is not pulled again";
            // Six pulls are the six tables of user/zed alone. The failed push already removed
            // album/a1, so its three tables are skipped although the caller named the scope.
            EXPECT_EQ(t_.pulls.size(), 6u);
        } else {
            EXPECT_EQ(count(r(), "albums"), 2) << "local rows untouched";
        }
        if (!c.pass_fails && !c.scope_removed) {
            // Kept: nothing is given up, and the rest of the pass goes on.
            ASSERT_TRUE(rep.has_value());
            for (const auto& e : rep->events)
                EXPECT_FALSE(std::holds_alternative<SyncEvent::ChangeDropped>(e.value));
            EXPECT_EQ(rep->pushed, 1u) << "the next scope is pushed";
            // Both scopes in these cases are user scopes of six tables each, hence 12: a scope
            // whose push was refused is still pulled.
            EXPECT_EQ(t_.pulls.size(), 12u) << "and every scope is pulled";
            EXPECT_EQ(cur(c.scope, SyncTable::Albums), 7) << "pull positions are kept";
        }
    }
}

// Each pass makes one failing request for both entries, so their counters rise together: 1, 2, 3,
// 4. The fifth counted failure removes them from the outbox.
TEST_F(SyncPass, FiveServerFailuresInARowGiveTheEntriesUp) {
    enqueue_items("user/ann", 2);
    t_.on_push = [](const PushRequest&) -> std::expected<PushResponse, SyncError> {
        return std::unexpected(SyncError::server("HTTP 500", 500));
    };
    for (int i = 1; i <= 4; ++i) {
        auto rep = pass({"user/ann"});
        ASSERT_FALSE(rep.has_value());
        EXPECT_EQ(attempts(), (std::vector<std::int64_t>{i, i}));
    }
    // A transient failure in between does not count.
    t_.on_push = [](const PushRequest&) -> std::expected<PushResponse, SyncError> {
        return std::unexpected(SyncError::server("HTTP 503", 503));
    };
    // The 503 does not reset the counter either: both entries stay at 4, so the next 500 is the
    // fifth failure and not the first of a new row.
    ASSERT_FALSE(pass({"user/ann"}).has_value());
    EXPECT_EQ(attempts(), (std::vector<std::int64_t>{4, 4}));

    t_.on_push = [](const PushRequest&) -> std::expected<PushResponse, SyncError> {
        return std::unexpected(SyncError::server("HTTP 500", 500));
    };
    auto rep = pass({"user/ann"});
    // The pass that gives the entries up still fails with the server's error. An empty outbox
    // afterwards therefore does not mean that the changes arrived.
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().message(), "server: HTTP 500");
    EXPECT_EQ(*outbox_len(r()), 0);
    EXPECT_EQ(count(r(), "items"), 2) << "the local rows keep their unpushed state";
}

// A pull stored while a change of the row waited passed over the pulled row, and the cursor went
// past it. However the change then leaves the outbox unpushed (given up after the server kept
// failing, refused with a row that is not its own, or no longer readable), its table is pulled
// again from the start and the other side's state of the row replaces the unsent one, instead of
// this replica keeping a state nobody else holds for good.
TEST_F(SyncPass, AChangeLeftUnpushedBringsBackTheRowItsWaitKeptOut) {
    // Both rows are item i1 of user/ann, told apart by caption: the queued local state and the
    // other side's state at rev 5. Row i2 stands in for a refusal's answer that belongs to a
    // different row.
    ItemRow mine = item("i1");
    mine.caption = "mine";
    ItemRow theirs = item("i1", "user/ann", 5);
    theirs.caption = "theirs";
    const ItemRow other = item("i2", "user/ann", 9);
    using Pass = std::expected<SyncReport, SyncError>;
    struct Case {
        const char* name;
        int failing_passes;  // before the pass that settles the change
        // Runs once the pull has been passed over and on_pull is set, because it breaks the push
        // side or the queued entry only for the passes that follow.
        std::function<void()> arrange;
        std::function<void(const Pass&)> also;
    };
    const Case cases[] = {
        {"given up after the server kept failing", MAX_PUSH_ATTEMPTS,
         [&] {
             // The last of the failing passes gives the entry up but ends before its pull. The
             // pass after it finds an empty outbox, pushes nothing and fetches the row, which is
             // why this case needs MAX_PUSH_ATTEMPTS passes first.
             t_.on_push = [](const PushRequest&) -> std::expected<PushResponse, SyncError> {
                 return std::unexpected(SyncError::server("HTTP 500", 500));
             };
         },
         [](const Pass&) {}},
        {"refused with a row that is not its own", 0,
         [&] {
             t_.on_push = [&](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
                 PushResponse out;
                 for (const auto& ch : req.changes)
                     out.rejected.push_back({ch.idem_key, RejectReason::GuardFailed, Row(other)});
                 return out;
             };
         },
         [&](const Pass& rep) {
             // The refusal settles the change, so it is counted, but the row it carries is not
             // stored under its own id either.
             EXPECT_EQ(rep->rejected, 1u);
             EXPECT_EQ(*get_item(r(), "i2"), std::nullopt);
         }},
        {"no longer readable", 0,
         [&] { ASSERT_TRUE(r().conn().exec("UPDATE outbox SET body = '{\"table\":\"items\",\"row\":'")); },
         [&](const Pass&) { EXPECT_TRUE(t_.pushes.empty()); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a database file of its own, so no cursor or row of the previous case can
        // decide the result.
        auto opened = open_replica(dir_ / fmt::format("kept-out-{}.sqlite", n++));
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        r_.emplace(std::move(*opened));
        // A fresh transport drops the recorded requests and the previous push script. The last
        // case relies on both when it expects no pushes at all.
        t_ = ScriptedTransport{};
        ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(mine)));
        // This sets up the gap: the waiting change keeps `theirs` out, but the cursor moves to 5
        // all the same. The check on the next line makes sure that the row really was passed over.
        ASSERT_TRUE(apply_page(r(), "user/ann", SyncTable::Items, std::vector<Row>{Row(theirs)}, 5));
        ASSERT_EQ(*get_item(r(), "i1"), mine);
        t_.on_pull = [&](const ChangesRequest& req) {
            ChangesResponse out;
            if (req.table != SyncTable::Items) return out;
            out.high_rev = 5;
            // Handed out only to a pull from below rev 5. From the stored cursor the answer is
            // empty, so `theirs` can reach the replica only if the table was set back to the
            // start.
            if (req.since_rev < 5) out.rows.push_back(Row(theirs));
            return out;
        };
        c.arrange();
        for (int i = 0; i < c.failing_passes; ++i) ASSERT_FALSE(pass({"user/ann"}).has_value());

        auto rep = pass({"user/ann"});
        ASSERT_TRUE(rep.has_value()) << rep.error().message();
        EXPECT_EQ(*outbox_len(r()), 0);
        EXPECT_EQ(*get_item(r(), "i1"), theirs);
        // After the pull from the start the cursor is back at 5, so the following pass does not
        // fetch the row yet again.
        EXPECT_EQ(cur("user/ann", SyncTable::Items), 5);
        c.also(rep);
    }
}

// If the pass went on until the scope was empty, an answer that settles nothing would make it send
// the same batch without end. It leaves the scope instead, adds no attempt, and carries on with
// the next one.
TEST_F(SyncPass, AnswerSettlingNothingEndsThatScopesPush) {
    enqueue_items("user/ann", 3);
    enqueue_items("user/bob", 2, "b");
    t_.on_push = [](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
        // The accepted key belongs to none of the changes sent. It must neither count as pushed
        // nor remove an entry.
        if (req.scope == "user/ann") return PushResponse{{{"someone-else-1", 4}}, {}};
        return ScriptedTransport::accept_all(req);
    };
    auto rep = pass({"user/ann"});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    ASSERT_EQ(t_.pushes.size(), 2u) << "one request for ann, one for bob";
    EXPECT_EQ(rep->pushed, 2u);
    EXPECT_EQ(*outbox_len(r()), 3) << "ann's entries wait for the next pass";
    EXPECT_EQ(attempts(), (std::vector<std::int64_t>{0, 0, 0}));
    // Only user/ann was named for the pull, so these are its six tables. user/bob had changes to
    // push but is not pulled.
    EXPECT_EQ(t_.pulls.size(), 6u) << "and the pull still runs";
}

TEST_F(SyncPass, PartlySettledAnswersKeepGoingUntilTheScopeIsEmpty) {
    enqueue_items("user/ann", 4);
    t_.on_push = [](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
        PushResponse out;
        out.accepted.push_back({req.changes[0].idem_key, 1});  // one per answer
        out.accepted.push_back({req.changes[0].idem_key, 1});  // named twice: counted once
        return out;
    };
    auto rep = pass({});
    ASSERT_TRUE(rep.has_value());
    // The requests carry 4, 3, 2 and 1 changes, since each answer settles the first entry and the
    // rest are sent again. The total below is 4 and not 8, because a key named twice settles one
    // entry.
    EXPECT_EQ(t_.pushes.size(), 4u);
    EXPECT_EQ(rep->pushed, 4u);
    EXPECT_EQ(*outbox_len(r()), 0);
}

// Sends every push at once, as a transport over a network does, and notes what the outbox
// still holds at that moment; answers from `on_push` when the pass asks.
class EagerPushTransport final : public SyncTransport {
public:
    // Keeps a reference to the replica, so the outbox can be read at the moment a push leaves. The
    // replica has to outlive the transport.
    EagerPushTransport(Replica& r, PushFn on_push) : r_(r), on_push_(std::move(on_push)) {}
    std::expected<PushResponse, SyncError> push(const PushRequest& req) const override { return on_push_(req); }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest&) const override { return ChangesResponse{}; }
    std::unique_ptr<PendingPush> start_push(const PushRequest& req) const override {
        // Written down at the start and not at the answer: `queued` tells whether the batch before
        // this one had already left the outbox when this one was sent.
        started.push_back({first_id(req), req.changes.size(), *outbox_len(r_)});
        return std::make_unique<Answer>(*this, req);
    }
    struct Started {
        std::string first;     // id of the first row sent
        std::size_t size = 0;  // changes sent
        std::int64_t queued = 0;  // outbox entries when it left
        bool operator==(const Started&) const = default;
    };
    mutable std::vector<Started> started;
    mutable std::vector<std::string> answered;  // first row id of each answer taken

private:
    // Works only for pushes of items with at least one change: at(0) throws on an empty batch, and
    // std::get throws on a row of another table.
    static std::string first_id(const PushRequest& req) { return std::get<ItemRow>(req.changes.at(0).row.data).id; }
    // Holds its own copy of the request, so the answer does not depend on the caller keeping the
    // batch. The transport is only referenced and must live until the answer is taken or the
    // object is dropped.
    struct Answer final : PendingPush {
        Answer(const EagerPushTransport& t, PushRequest req) : t(t), req(std::move(req)) {}
        std::expected<PushResponse, SyncError> answer() override {
            // Noted when the pass asks for the answer. A batch that was sent but never asked about
            // therefore appears in `started` and not here.
            t.answered.push_back(first_id(req));
            return t.on_push_(req);
        }
        const EagerPushTransport& t;
        PushRequest req;
    };
    Replica& r_;
    PushFn on_push_;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failed comparison would show the raw bytes of each entry.
void PrintTo(const EagerPushTransport::Started& s, std::ostream* os) {
    *os << "{" << s.first << " " << s.size << " " << s.queued << "}";
}

// A batch whose answer settles all of it lets the next one leave before it leaves the outbox;
// an answer that leaves entries unsettled sends nothing ahead: the next batch starts with them.
TEST_F(SyncPass, TheNextBatchLeavesWhileTheSettledOneIsWritten) {
    using Started = std::vector<EagerPushTransport::Started>;
    struct Case {
        std::string name;
        int entries;
        std::size_t settled_per_answer;  // the first ones of each batch
        // With 250 entries all settled, i0100 leaves while 250 are still queued, and i0200 at 150,
        // when the first batch is gone and the second is not. With 60 settled per answer nothing
        // goes ahead: 150 - 60 leaves 90, sent from i0060 with 90 queued, and then 30 from i0120.
        Started started;
    } cases[] = {
        {"all settled", 250, 100, {{"i0000", 100, 250}, {"i0100", 100, 250}, {"i0200", 50, 150}}},
        {"partly settled", 150, 60, {{"i0000", 100, 150}, {"i0060", 90, 90}, {"i0120", 30, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r().conn().exec("DELETE FROM outbox"));
        enqueue_items("user/ann", c.entries);
        EagerPushTransport t(r(), [&](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
            PushResponse out;
            for (std::size_t i = 0; i < req.changes.size() && i < c.settled_per_answer; ++i)
                out.accepted.push_back({req.changes[i].idem_key, 1});
            return out;
        });
        // An empty status callback is allowed, and without scopes the pass ends after the push.
        auto rep = sync_once(r(), t, std::vector<std::string>{}, {});
        ASSERT_TRUE(rep) << rep.error().message();
        EXPECT_EQ(t.started, c.started);
        std::vector<std::string> firsts;
        for (const auto& s : c.started) firsts.push_back(s.first);
        // Answers are taken in the order the batches left, so sending ahead does not change the
        // order in which entries are settled.
        EXPECT_EQ(t.answered, firsts);
        EXPECT_EQ(rep->pushed, static_cast<std::uint64_t>(c.entries));
        EXPECT_EQ(*outbox_len(r()), 0);
    }
}

// Should the settled batch fail to leave the outbox, the pass ends with the batch sent ahead
// unanswered; both stay queued and go again, in order, in the next pass.
TEST_F(SyncPass, BatchThatFailsToSettleKeepsItAndTheOneSentAhead) {
    enqueue_items("user/ann", 150);
    EagerPushTransport t(r(), ScriptedTransport::accept_all);
    // The trigger refuses to delete one entry in the middle of the first batch, which makes the
    // settling fail after the server has already accepted it. Being a TEMP trigger, it lives only
    // in this connection, the one the pass uses.
    ASSERT_TRUE(r().conn().exec(
        "CREATE TEMP TRIGGER boom BEFORE DELETE ON outbox WHEN OLD.row_id = 'i0005' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    auto rep = sync_once(r(), t, std::vector<std::string>{}, {});
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().message(), "server: replica: sqlite: boom (code 19)");
    using Started = std::vector<EagerPushTransport::Started>;
    // The second batch left with 150 entries still queued, before the settling of the first one
    // failed. Its answer is then never asked for, so only i0000 appears as answered.
    EXPECT_EQ(t.started, (Started{{"i0000", 100, 150}, {"i0100", 50, 150}}));
    EXPECT_EQ(t.answered, std::vector<std::string>{"i0000"});
    // Settling a batch is all or nothing: the accepted entries other than i0005 stay queued as
    // well.
    EXPECT_EQ(*outbox_len(r()), 150);

    ASSERT_TRUE(r().conn().exec("DROP TRIGGER boom"));
    t.started.clear();
    t.answered.clear();
    rep = sync_once(r(), t, std::vector<std::string>{}, {});
    ASSERT_TRUE(rep) << rep.error().message();
    // The same two batches as before, although the first had been accepted once already: the
    // outbox forgets a change only when its removal is stored.
    EXPECT_EQ(t.started, (Started{{"i0000", 100, 150}, {"i0100", 50, 150}}));
    EXPECT_EQ(rep->pushed, 150u);
    EXPECT_EQ(*outbox_len(r()), 0);
}

TEST_F(SyncPass, RejectedChangesPutTheRowBack) {
    ItemRow mine = item("i1");
    mine.caption = "mine";
    ItemRow theirs = item("i1", "user/ann", 9);
    theirs.caption = "theirs";
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(mine)));
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item("i2"))));
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item("i3"))));
    // The keys are given out when a change is queued, so the script has to read them back before
    // it can name them in its answer.
    auto keys = column_texts(r(), "SELECT idem_key FROM outbox ORDER BY seq_local");
    t_.on_push = [&](const PushRequest&) -> std::expected<PushResponse, SyncError> {
        PushResponse out;
        // One answer holds four outcomes. A refusal with the stored row replaces the local one, a
        // refusal without a row removes it, a key outside the batch is ignored, and an accepted
        // change keeps its row. Hence 2 rejected and not 3, and events for keys[0] and keys[1]
        // only.
        out.rejected.push_back({keys[0], RejectReason::GuardFailed, Row(theirs)});
        out.rejected.push_back({keys[1], RejectReason::RoleDenied, std::nullopt});
        out.rejected.push_back({"not-in-batch", RejectReason::Invalid, std::nullopt});
        out.accepted.push_back({keys[2], 3});
        return out;
    };
    auto rep = pass({});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->rejected, 2u);
    EXPECT_EQ(rep->pushed, 1u);
    EXPECT_EQ(*outbox_len(r()), 0);
    // Nothing is pulled in this pass, so both the replaced i1 and the removed i2 come from
    // settling the answer alone.
    EXPECT_EQ(*get_item(r(), "i1"), theirs);
    EXPECT_EQ(*get_item(r(), "i2"), std::nullopt);
    EXPECT_TRUE(get_item(r(), "i3")->has_value());
    EXPECT_EQ(rep->events, (std::vector<SyncEvent>{SyncEvent::ChangeRejected{"user/ann", keys[0], RejectReason::GuardFailed},
                                                   SyncEvent::ChangeRejected{"user/ann", keys[1], RejectReason::RoleDenied}}));
}

// The row a refusal carries back is the other side's state of the refused row: one of another
// key, table or scope (a compromised server) replaces nothing, and the refused row keeps its
// local state rather than being removed as if the other side held none.
TEST_F(SyncPass, ARefusalCarryingAnotherRowTouchesNeitherRow) {
    ItemRow other = item("i2", "user/ann", 9);
    other.caption = "taken over";
    other.deleted_at = 1700000500;
    ItemRow moved = item("i1", "user/bob", 9);
    moved.caption = "taken over";
    AlbumRow same_id = album("i1", "user/ann", 9);
    // The refused row is item i1 of user/ann. Each case differs from it in one respect only, the
    // id, the scope or the table, so the three parts of the match are tested apart.
    const std::pair<const char*, Row> cases[] = {
        {"another row of the table", Row(other)},
        {"the row under another scope", Row(moved)},
        {"a row of another table with the same id", Row(same_id)},
    };
    for (const auto& [what, current] : cases) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(r().conn().exec("DELETE FROM outbox; DELETE FROM items; DELETE FROM albums"));
        // i2 has no queued change that would shield it. If the row from the refusal were stored,
        // its newer rev, caption and deletion mark would show here.
        ItemRow kept = item("i2");
        kept.caption = "kept";
        ASSERT_TRUE(apply_row(r(), Row(kept)));
        ItemRow mine = item("i1");
        mine.caption = "mine";
        ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(mine)));
        t_.on_push = [&](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
            PushResponse out;
            for (const auto& ch : req.changes) out.rejected.push_back({ch.idem_key, RejectReason::GuardFailed, current});
            return out;
        };
        auto rep = pass({});
        ASSERT_TRUE(rep.has_value()) << rep.error().message();
        EXPECT_EQ(rep->rejected, 1u);
        EXPECT_EQ(*outbox_len(r()), 0);
        EXPECT_EQ(*get_item(r(), "i2"), kept);
        // The mismatched row must not be read as "the other side has none" either, which would
        // remove i1. Without scopes the pass pulls nothing, so i1 simply stays as it was.
        EXPECT_EQ(*get_item(r(), "i1"), mine);
        EXPECT_EQ(count(r(), "albums"), 0);
    }
}

// A change turned down without a stored row, whose row the replica meanwhile holds from a pull of
// another scope (an album shared from another device while this one added to it or renamed it
// under the personal scope): the pulled row is the other side's state and stays. Removed, it
// would never come back, since that scope's cursor is already past it.
TEST_F(SyncPass, ARejectionWithoutRowKeepsTheRowPulledFromAnotherScope) {
    const std::string shared = "album/x";
    const std::vector<std::pair<std::string, std::pair<Row, Row>>> cases = {
        {"album entry", {Row(album_item("X", "i1", "user/ann", 0)), Row(album_item("X", "i1", shared, 4))}},
        {"album", {Row(album("X", "user/ann", 0)), Row(album("X", shared, 4))}},
    };
    for (const auto& [name, rows] : cases) {
        SCOPED_TRACE(name);
        const auto& [queued, pulled] = rows;
        // The same row exists under two scopes: queued as the user's own at rev 0, then delivered
        // by the shared album's page at rev 4. The refusal that follows concerns only the first.
        ASSERT_TRUE(outbox_enqueue(r(), "user/ann", queued));
        ASSERT_TRUE(apply_page(r(), shared, pulled.table(), std::vector<Row>{pulled}, 4));
        t_.on_push = [](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
            PushResponse out;
            for (const auto& c : req.changes) out.rejected.push_back({c.idem_key, RejectReason::RoleDenied, std::nullopt});
            return out;
        };
        // Repeating since_rev as the counter says that nothing is new and never falls below the
        // cursor. The pull therefore cannot bring the row back, and a wrong removal would remain
        // visible.
        t_.on_pull = [](const ChangesRequest& req) { return ChangesResponse{{}, req.since_rev}; };
        auto rep = pass({"user/ann", shared});
        ASSERT_TRUE(rep.has_value()) << rep.error().message();
        EXPECT_EQ(rep->rejected, 1u);
        EXPECT_EQ(*outbox_len(r()), 0);
        // Compares the whole table, so a second copy left under the personal scope would fail as
        // well as a missing row.
        EXPECT_EQ(*load_table_rows(r(), pulled.table()), std::vector<Row>{pulled});
    }
}

// A turned-down change whose row cannot be put back (the write refused, as by a full disk) stays in
// the outbox: given up while the row kept its own state, the row would differ from the other side's
// for good, with nothing left to send or pull that would mend it. The next pass settles it.
TEST_F(SyncPass, ARejectedChangeWhoseRowCannotBePutBackStaysQueued) {
    struct Case {
        const char* what;
        bool theirs_exists;  // the answer carries the stored row (else the row is removed)
        const char* trigger;
    } cases[] = {
        {"stored row written back", true,
         "CREATE TEMP TRIGGER full BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"},
        {"row removed", false,
         "CREATE TEMP TRIGGER full BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also clears the row that the first case wrote back, so both cases start from a replica
        // holding neither row nor change.
        ASSERT_TRUE(r().conn().exec("DELETE FROM outbox"));
        ASSERT_TRUE(r().conn().exec("DELETE FROM items"));
        ItemRow mine = item("i1");
        mine.caption = "mine";
        ItemRow theirs = item("i1", "user/ann", 9);
        theirs.caption = "theirs";
        ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(mine)));
        t_.on_push = [&](const PushRequest& req) -> std::expected<PushResponse, SyncError> {
            PushResponse out;
            for (const auto& ch : req.changes)
                out.rejected.push_back({ch.idem_key, RejectReason::GuardFailed,
                                        c.theirs_exists ? std::optional<Row>(Row(theirs)) : std::nullopt});
            return out;
        };
        // Installed only after the change is queued, because queuing writes the local row too and
        // that write has to succeed.
        ASSERT_TRUE(r().conn().exec(c.trigger));
        auto rep = pass({});
        ASSERT_TRUE(r().conn().exec("DROP TRIGGER full"));
        ASSERT_FALSE(rep.has_value());
        EXPECT_EQ(rep.error().message(), "server: replica: sqlite: database or disk is full (code 19)");
        // Putting the row back and removing the entry succeed or fail together. Here the write
        // fails, so the entry is still queued and the row still holds the local caption.
        EXPECT_EQ(*outbox_len(r()), 1);
        EXPECT_EQ(*get_item(r(), "i1"), mine);

        // The script gives the same refusal to the repeated push. With the trigger gone the row
        // can be written, so the change is now settled and counted once.
        rep = pass({});
        ASSERT_TRUE(rep.has_value()) << rep.error().message();
        EXPECT_EQ(rep->rejected, 1u);
        EXPECT_EQ(*outbox_len(r()), 0);
        EXPECT_EQ(*get_item(r(), "i1"), c.theirs_exists ? std::optional<ItemRow>(theirs) : std::nullopt);
    }
}

TEST_F(SyncPass, UnreadableEntryIsDroppedWithTheReadersText) {
    enqueue_items("user/ann", 3);
    // The text stops after 23 characters, right behind the colon, which is the column the reader
    // reports. The guard list in the next statement is valid up to its bracket at column 14, and
    // the stray x stands at column 16.
    ASSERT_TRUE(r().conn().exec("UPDATE outbox SET body = '{\"table\":\"items\",\"row\":' WHERE seq_local = 2"));
    ASSERT_TRUE(r().conn().exec("UPDATE outbox SET if_null = '[\"thumb_hash\"] x' WHERE seq_local = 3"));
    auto keys = column_texts(r(), "SELECT idem_key FROM outbox ORDER BY seq_local");

    // outbox_batch fails as a whole on the first entry it cannot read. The pass must not be held
    // up like that: below it drops the two broken entries, each with the reader's text, and still
    // sends the good one.
    auto strict = outbox_batch(r(), "user/ann", 100);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind(), ReplicaError::Kind::BadRow);
    EXPECT_EQ(strict.error().message(), "bad replica row: EOF while parsing a value at line 1 column 23");

    auto rep = pass({});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->events, (std::vector<SyncEvent>{
                               SyncEvent::ChangeDropped{"user/ann", keys[1], "EOF while parsing a value at line 1 column 23"},
                               SyncEvent::ChangeDropped{"user/ann", keys[2], "trailing characters at line 1 column 16"}}));
    ASSERT_EQ(t_.pushes.size(), 1u);
    EXPECT_EQ(t_.pushes[0].changes.size(), 1u);
    // Dropped entries leave the outbox without being counted as pushed, so the empty queue is made
    // up of one push and two drops.
    EXPECT_EQ(rep->pushed, 1u);
    EXPECT_EQ(*outbox_len(r()), 0);
}

// A table whose rows come from a list, paged like the store does.
PullFn serve(std::map<std::pair<std::string, std::string>, std::vector<Row>> rows,
             std::map<std::pair<std::string, std::string>, std::int64_t> high = {}) {
    // The lists are moved into the function, because it goes on answering long after the arguments
    // of serve are gone.
    return [rows = std::move(rows), high = std::move(high)](const ChangesRequest& req)
               -> std::expected<ChangesResponse, SyncError> {
        ChangesResponse out;
        auto key = std::make_pair(req.scope, std::string(req.table.name()));
        if (auto it = rows.find(key); it != rows.end()) {
            for (const Row& row : it->second) {
                std::int64_t rev = std::visit([](const auto& x) { return x.rev; }, row.data);
                // Takes the first rows past since_rev until the limit is reached, so the list has
                // to be in ascending rev order. Otherwise a client that goes on from the last rev
                // of a page would miss rows.
                if (rev > req.since_rev && out.rows.size() < req.limit) out.rows.push_back(row);
                // Taken over all rows and not just those on the page: even the answer to a first,
                // full page names the revision of the table's last row.
                out.high_rev = std::max(out.high_rev, rev);
            }
        }
        // A given counter replaces the computed one. It may lie above the last row, or stand for a
        // table without any rows.
        if (auto it = high.find(key); it != high.end()) out.high_rev = it->second;
        return out;
    };
}

// A page whose answer is longer than the client reads of one is asked for again with half
// the rows, down to one; other failures, and a single row too large alone, still end the pass.
TEST_F(SyncPass, PagesTooLargeToReadAreAskedForWithFewerRows) {
    struct Case {
        const char* name;
        std::uint32_t fits;                  // the most rows an answer may carry
        std::vector<std::uint32_t> refused;  // limits of the items pulls that did not fit
        std::uint32_t pages;                 // then pulls of the limit below the last refused one
        bool pass_fails;
    };
    // The limit is halved with integer division, 500, 250, 125, 62, and stays at the first size
    // that fits for the rest of the table. With 62, the 1234 rows take 19 pages of 62 (1178) and
    // one of 56. After a refusal at 1 there is nothing left to halve, so the pass fails.
    const Case cases[] = {
        {"every page fits", 500, {}, 3, false},  // 500, 500, 234
        {"half a page fits", 300, {500}, 5, false},
        {"a page of 100 fits", 100, {500, 250, 125}, 20, false},  // 19 of 62, one of 56
        {"no row fits alone", 0, {500, 250, 125, 62, 31, 15, 7, 3, 1}, 0, true},
    };
    std::vector<Row> rows;
    for (int i = 1; i <= 1234; ++i) rows.push_back(Row(item(fmt::format("i{:05}", i), "user/ann", i)));
    const auto serve_all = serve({{{"user/ann", "items"}, rows}}, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r().conn().exec("DELETE FROM items; DELETE FROM cursors"));
        t_.pulls.clear();
        t_.on_pull = [&](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
            auto page = serve_all(req);
            // The size is counted in rows here. The refusal comes from server_too_large, since a
            // plain server error would end the pass instead of bringing a smaller request.
            if (page && page->rows.size() > c.fits)
                return std::unexpected(SyncError::server_too_large("bad response body: answer larger than 10485760 bytes"));
            return page;
        };
        auto rep = pass({"user/ann"});
        std::vector<std::uint32_t> limits;
        for (const auto& p : t_.pulls)
            if (p.table == SyncTable::Items) limits.push_back(p.limit);
        std::vector<std::uint32_t> want = c.refused;
        // The expected limits are the refused ones followed by the size that worked, half of the
        // last refusal: 125 / 2 gives 62. Without a refusal each page keeps 500, and the failing
        // case adds none.
        want.insert(want.end(), c.pages, c.refused.empty() ? 500 : c.refused.back() / 2);
        EXPECT_EQ(limits, want);
        EXPECT_EQ(!rep.has_value(), c.pass_fails);
        if (c.pass_fails) {
            EXPECT_EQ(count(r(), "items"), 0);
            // Refused pages leave the cursor alone, so a later pass starts again from the same
            // place.
            EXPECT_EQ(cur("user/ann", SyncTable::Items), 0);
            continue;
        }
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(count(r(), "items"), 1234) << "no row is skipped";
        EXPECT_EQ(cur("user/ann", SyncTable::Items), 1234);
        // The five other tables of a user scope take one pull each, on top of those for items.
        EXPECT_EQ(t_.pulls.size(), limits.size() + 5) << "the other tables are pulled";
    }
}

TEST_F(SyncPass, PullsPagesOfFiveHundredWithTheirCursors) {
    std::vector<Row> rows;
    // Revs run from 11 to 1244, so a position is never mistaken for a count of rows: the 500th row
    // has rev 510.
    for (int i = 1; i <= 1234; ++i) rows.push_back(Row(item(fmt::format("i{:05}", i), "user/ann", 10 + i)));
    t_.on_pull = serve({{{"user/ann", "items"}, rows}}, {{{"user/ann", "items"}, 2000}});
    // A failure right after the first page shows that page and its cursor are stored together.
    int calls = 0;
    // Copied before on_pull is replaced. The new script calls the copy, and calling on_pull itself
    // would never return.
    auto real = t_.on_pull;
    t_.on_pull = [&](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
        if (req.table == SyncTable::Items && ++calls == 2) return std::unexpected(SyncError::offline("gone"));
        return real(req);
    };
    ASSERT_FALSE(pass({"user/ann"}).has_value());
    EXPECT_EQ(count(r(), "items"), 500);
    // After a full page the cursor takes the last row's rev and not the counter of 2000, because
    // more rows may follow. Moving to 2000 here would skip the remaining 734.
    EXPECT_EQ(cur("user/ann", SyncTable::Items), 510) << "the rev of the 500th row";

    t_.on_pull = real;
    t_.pulls.clear();
    auto rep = pass({"user/ann"});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    std::vector<std::int64_t> since;
    for (const auto& p : t_.pulls) {
        EXPECT_EQ(p.limit, 500u);
        EXPECT_EQ(p.schema, 1);
        if (p.table == SyncTable::Items) since.push_back(p.since_rev);
    }
    // The pass resumes at 510, gets 500 rows up to rev 1010, and then 234. A page shorter than the
    // limit is the last, so no third request follows, and only now may the cursor move up to 2000.
    EXPECT_EQ(since, (std::vector<std::int64_t>{510, 1010}));
    EXPECT_EQ(count(r(), "items"), 1234);
    EXPECT_EQ(cur("user/ann", SyncTable::Items), 2000) << "the larger of the last rev and high_rev";
    EXPECT_EQ(rep->pulled, 734u);
    // There is one event for the table with the sum of its pages, 500 + 234. The tables that
    // brought no rows give no event.
    EXPECT_EQ(rep->events, (std::vector<SyncEvent>{SyncEvent::Pulled{"user/ann", SyncTable::Items, 734}}));

    // From scratch: pages of 500, 500 and 234, one event.
    ASSERT_TRUE(r().conn().exec("DELETE FROM items; DELETE FROM cursors"));
    t_.pulls.clear();
    rep = pass({"user/ann"});
    ASSERT_TRUE(rep.has_value());
    since.clear();
    for (const auto& p : t_.pulls)
        if (p.table == SyncTable::Items) since.push_back(p.since_rev);
    EXPECT_EQ(since, (std::vector<std::int64_t>{0, 510, 1010}));
    EXPECT_EQ(rep->events, (std::vector<SyncEvent>{SyncEvent::Pulled{"user/ann", SyncTable::Items, 1234}}));
    EXPECT_EQ(rep->pulled, 1234u);
}

// Starts every pull at once, as a transport over a network does, and notes the stored cursor
// of the pulled table at that moment; answers from `on_pull` when the pass asks.
class EagerTransport final : public SyncTransport {
public:
    EagerTransport(Replica& r, PullFn on_pull) : r_(r), on_pull_(std::move(on_pull)) {}
    std::expected<PushResponse, SyncError> push(const PushRequest& req) const override {
        return ScriptedTransport::accept_all(req);
    }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& req) const override { return on_pull_(req); }
    // The pass also pulls the five other tables of the scope. They are answered too but not noted,
    // so the lists below hold the pages of items only.
    std::unique_ptr<PendingPull> start_pull(const ChangesRequest& req) const override {
        // The stored cursor is read at this moment, before the pass can go on, which shows whether
        // the previous page had been written when this one was requested.
        if (req.table == SyncTable::Items) started.emplace_back(req.since_rev, *cursor(r_, req.scope, req.table));
        return std::make_unique<Answer>(*this, req);
    }
    // (since_rev, stored cursor) of each items pull when it was started; since_rev of each answered.
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> started;
    mutable std::vector<std::int64_t> answered;

private:
    struct Answer final : PendingPull {
        // The request is copied, because the pass stores a page between starting this pull and
        // asking for its answer.
        Answer(const EagerTransport& t, ChangesRequest req) : t(t), req(std::move(req)) {}
        std::expected<ChangesResponse, SyncError> answer() override {
            // Recorded when the answer is asked for, which is what tells a page that was used from
            // one that was only requested.
            if (req.table == SyncTable::Items) t.answered.push_back(req.since_rev);
            return t.on_pull_(req);
        }
        const EagerTransport& t;
        ChangesRequest req;
    };
    Replica& r_;
    PullFn on_pull_;
};

// The next page is asked for before the page in hand is stored: the other side reads it
// meanwhile. A page that fails to store ends the pass with the next answer never taken.
TEST_F(SyncPass, TheNextPageIsAskedForWhileThePageInHandIsStored) {
    std::vector<Row> rows;
    for (int i = 1; i <= 1234; ++i) rows.push_back(Row(item(fmt::format("i{:05}", i), "user/ann", 10 + i)));
    EagerTransport t(r(), serve({{{"user/ann", "items"}, rows}}, {{{"user/ann", "items"}, 2000}}));
    const std::vector<std::string> scopes{"user/ann"};
    auto rep = sync_once(r(), t, scopes, {});
    ASSERT_TRUE(rep) << rep.error().message();
    using Started = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // The page from 510 was requested while the stored cursor was still 0: its start comes from
    // the last row in hand and not from the database. The one from 1010 left when page one had
    // been stored. The third page has 234 rows, fewer than 500, so no fourth is started.
    EXPECT_EQ(t.started, (Started{{0, 0}, {510, 0}, {1010, 510}}));
    EXPECT_EQ(t.answered, (std::vector<std::int64_t>{0, 510, 1010}));
    EXPECT_EQ(count(r(), "items"), 1234);
    EXPECT_EQ(cur("user/ann", SyncTable::Items), 2000);
    EXPECT_EQ(rep->pulled, 1234u);

    ASSERT_TRUE(r().conn().exec("DELETE FROM items; DELETE FROM cursors"));
    // Row i00002 is the second of the first page, so the failure strikes when one row has been
    // written and the request for the second page is already out.
    ASSERT_TRUE(r().conn().exec(
        "CREATE TEMP TRIGGER boom BEFORE INSERT ON items WHEN NEW.id = 'i00002' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    t.started.clear();
    t.answered.clear();
    rep = sync_once(r(), t, scopes, {});
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().message(), "server: replica: sqlite: boom (code 19)");
    EXPECT_EQ(t.started, (Started{{0, 0}, {510, 0}}));
    EXPECT_EQ(t.answered, (std::vector<std::int64_t>{0}));
    // Row i00001 was inserted before the failure and is undone with the rest of its page, and no
    // cursor is left that would claim it.
    EXPECT_EQ(count(r(), "items"), 0);
    EXPECT_EQ(count(r(), "cursors"), 0);
}

TEST_F(SyncPass, EmptyPageMovesTheCursorUpToHighRevWithoutEvent) {
    ASSERT_TRUE(r().conn().exec("INSERT INTO cursors (scope, table_name, last_rev) VALUES ('user/ann', 'tags', 40)"));
    // Serves no rows at all, only counters: 12 for albums, which has no cursor yet, and 30 for
    // tags, which is below the stored 40.
    t_.on_pull = serve({}, {{{"user/ann", "albums"}, 12}, {{"user/ann", "tags"}, 30}});
    auto rep = pass({"user/ann"});
    ASSERT_TRUE(rep.has_value());
    EXPECT_TRUE(rep->events.empty());
    EXPECT_EQ(cur("user/ann", SyncTable::Albums), 12);
    // A counter below the cursor: the other side lost revisions, so the table is pulled
    // again from the start and the cursor follows the counter down.
    EXPECT_EQ(cur("user/ann", SyncTable::Tags), 30);
    // Six tables, plus tags a second time. Items, albums and album_items come first, so the two
    // pulls of tags are at places 3 and 4.
    ASSERT_EQ(t_.pulls.size(), 7u);
    EXPECT_EQ(t_.pulls[3].table, SyncTable::Tags);
    EXPECT_EQ(t_.pulls[3].since_rev, 40);
    EXPECT_EQ(t_.pulls[4].table, SyncTable::Tags);
    EXPECT_EQ(t_.pulls[4].since_rev, 0);
}

// The prefix "album/" with its slash decides. With nothing after it the scope still counts as an
// album, while "album" alone gets the six tables of a user scope. The comparison also fixes the
// order in which the tables are pulled.
TEST_F(SyncPass, TablesOfAScope) {
    struct Case {
        std::string scope;
        std::vector<SyncTable> tables;
    } cases[] = {
        {"user/ann", {SyncTable::Items, SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Tags, SyncTable::ItemTags,
                      SyncTable::Activity}},
        {"album/", {SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Activity}},
        {"album/x", {SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Activity}},
        {"album", {SyncTable::Items, SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Tags, SyncTable::ItemTags,
                   SyncTable::Activity}},
    };
    for (const auto& c : cases) {
        t_.pulls.clear();
        ASSERT_TRUE(pass({c.scope}).has_value());
        std::vector<SyncTable> got;
        for (const auto& p : t_.pulls) got.push_back(p.table);
        EXPECT_EQ(got, c.tables) << c.scope;
    }
}

TEST_F(SyncPass, DeniedAlbumPullWipesThatScopeAndGoesOn) {
    // Every kind of row an album pull brings is stored under album/a1, together with an item of
    // the same scope and an album of another, to show how far the wipe reaches.
    for (const Row& row : {Row(album("a1", "album/a1")), Row(album_item("a1", "i1", "album/a1")),
                           Row(activity("album/a1", 1)), Row(album("a2", "album/a2")), Row(item("i1", "album/a1"))})
        ASSERT_TRUE(apply_row(r(), row));
    ASSERT_TRUE(r().conn().exec("INSERT INTO cursors VALUES ('album/a1', 'albums', 5), ('album/a2', 'albums', 6)"));
    t_.on_pull = [](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
        if (req.scope == "album/a1") return std::unexpected(SyncError::denied("not a member of this scope"));
        // The counter equals the albums cursor of album/a2, so that table does not restart. The
        // other two tables of the scope have no cursor and move from 0 to 6.
        return ChangesResponse{{}, 6};
    };
    auto rep = pass({"album/a1", "album/a2"});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->events, (std::vector<SyncEvent>{SyncEvent::ScopeRemoved{"album/a1"}}));
    EXPECT_EQ(column_texts(r(), "SELECT id FROM albums"), std::vector<std::string>{"a2"});
    EXPECT_EQ(count(r(), "album_items"), 0);
    EXPECT_EQ(count(r(), "activity"), 0);
    EXPECT_EQ(count(r(), "items"), 1) << "items are not part of an album wipe";
    // All cursors of the removed scope are gone. Of the three for album/a2 one was there before,
    // and the other two were created by empty pages.
    EXPECT_EQ(column_texts(r(), "SELECT scope FROM cursors ORDER BY scope, table_name"),
              (std::vector<std::string>{"album/a2", "album/a2", "album/a2"}));
    // One denied request, then the three tables of the next scope.
    ASSERT_EQ(t_.pulls.size(), 4u);
}

TEST_F(SyncPass, OtherRefusalOfAnAlbumPullKeepsTheScope) {
    ASSERT_TRUE(apply_row(r(), Row(album("a1", "album/a1"))));
    // An expired login, a plain 403 and a rate limit say nothing about membership. Wiping the
    // album for one of them would throw away rows the user is still entitled to.
    for (const SyncError& e : {SyncError::denied("http 401", 401), SyncError::denied("http 403", 403),
                               SyncError::denied("http 429", 429)}) {
        SCOPED_TRACE(e.message());
        t_.on_pull = [&](const ChangesRequest&) -> std::expected<ChangesResponse, SyncError> { return std::unexpected(e); };
        auto rep = pass({"album/a1"});
        ASSERT_FALSE(rep.has_value());
        EXPECT_EQ(rep.error(), e);
        EXPECT_EQ(count(r(), "albums"), 1);
    }
    // Same text and status as the 403 in the loop above, but built as not a member. Only this one
    // removes the scope, so neither the message nor the number can be what decides.
    t_.on_pull = [](const ChangesRequest&) -> std::expected<ChangesResponse, SyncError> {
        return std::unexpected(SyncError::denied_not_member("http 403", 403));
    };
    auto rep = pass({"album/a1"});
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(count(r(), "albums"), 0);
}

TEST_F(SyncPass, DeniedUserPullEndsThePassKeepingStoredPages) {
    t_.on_pull = [](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
        // Tags is the fourth table of the scope, so the refusal arrives after items has been
        // stored with its cursor. Both remain, and a later pass goes on from rev 3.
        if (req.table == SyncTable::Tags) return std::unexpected(SyncError::denied("token revoked", 401));
        if (req.table == SyncTable::Items) return ChangesResponse{{Row(item("i1", "user/ann", 3))}, 3};
        return ChangesResponse{};
    };
    auto rep = pass({"user/ann", "album/a1"});
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().message(), "denied: token revoked");
    EXPECT_EQ(count(r(), "items"), 1);
    EXPECT_EQ(cur("user/ann", SyncTable::Items), 3);
    // The last request is the refused one: neither the remaining tables nor album/a1 are tried
    // after it.
    EXPECT_EQ(t_.pulls.back().table, SyncTable::Tags);
}

TEST_F(SyncPass, FullPageThatDoesNotAdvanceEndsThePass) {
    t_.on_pull = [](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
        ChangesResponse out;
        // A full page announces more rows, but its last rev of 0 does not lie past the cursor, so
        // the next request would be the same one again. The pass ends with a server error before
        // storing any of these rows.
        if (req.table == SyncTable::Items)
            for (int i = 0; i < 500; ++i) out.rows.push_back(Row(item(fmt::format("i{}", i), "user/ann", 0)));
        return out;
    };
    auto rep = pass({"user/ann"});
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().kind(), SyncError::Kind::Server);
    EXPECT_EQ(t_.pulls.size(), 1u);
    EXPECT_EQ(count(r(), "items"), 0);
}

// An answer whose counter lies below the cursor restarts the table from the start once; an
// answer that does so again within the pass (the counter going back each time the cursor has
// moved on) ends the pass instead of pulling the same pages round and round.
TEST_F(SyncPass, ACounterGoingBackAgainEndsThePass) {
    std::vector<Row> rows;
    for (int i = 1; i <= 500; ++i) rows.push_back(Row(item(fmt::format("i{:04}", i), "user/ann", i)));
    ASSERT_TRUE(r().conn().exec("INSERT INTO cursors VALUES ('user/ann', 'items', 900)"));
    int items_pulls = 0;
    // The first pull from 900 meets a counter of 10 and restarts the table. The pull from 0 brings
    // a full page up to rev 500, and the pull from there meets 10 again. This second step back
    // ends the pass.
    t_.on_pull = [&](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
        if (req.table != SyncTable::Items) return ChangesResponse{};
        // Bounds the test itself: should the pass keep restarting, it fails after 50 pulls instead
        // of hanging.
        if (++items_pulls > 50) return std::unexpected(SyncError::offline("the test ends the loop"));
        if (req.since_rev == 0) return ChangesResponse{rows, 1000};
        return ChangesResponse{{}, 10};
    };
    auto rep = pass({"user/ann"});
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().kind(), SyncError::Kind::Server) << rep.error().message();
    EXPECT_EQ(items_pulls, 3) << "back once, the start, back again";
    EXPECT_EQ(count(r(), "items"), 500) << "the pages stored stay";
    // The second step back does not reset the cursor. It stays at the last stored row, in keeping
    // with the 500 rows that are there.
    EXPECT_EQ(cur("user/ann", SyncTable::Items), 500);
}

TEST_F(SyncPass, PageThatFailsToStoreKeepsItsCursorOut) {
    // The page lists "good" before "bad", so the failure comes after one insert has succeeded.
    // That row has to disappear as well, or it would be stored without its cursor.
    ASSERT_TRUE(r().conn().exec(
        "CREATE TEMP TRIGGER boom BEFORE INSERT ON items WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    t_.on_pull = [](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
        if (req.table == SyncTable::Items)
            return ChangesResponse{{Row(item("good", "user/ann", 1)), Row(item("bad", "user/ann", 2))}, 2};
        return ChangesResponse{};
    };
    auto rep = pass({"user/ann"});
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().message(), "server: replica: sqlite: boom (code 19)");
    EXPECT_EQ(count(r(), "items"), 0);
    EXPECT_EQ(count(r(), "cursors"), 0);
    // A transaction left open would swallow the next statements and make the next BEGIN on this
    // connection fail.
    EXPECT_FALSE(r().conn().in_transaction());

    // A COMMIT that fails (a deferred foreign key broken by a trigger) is rolled back too,
    // and the same connection runs the next pass.
    ASSERT_TRUE(r().conn().exec(
        "DROP TRIGGER temp.boom; PRAGMA foreign_keys = ON;"
        "CREATE TEMP TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TEMP TABLE child (pid TEXT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TRIGGER late AFTER INSERT ON cursors BEGIN INSERT INTO child VALUES ('nobody'); END"));
    rep = pass({"user/ann"});
    ASSERT_FALSE(rep.has_value());
    EXPECT_NE(rep.error().message().find("FOREIGN KEY"), std::string::npos) << rep.error().message();
    EXPECT_FALSE(r().conn().in_transaction());
    EXPECT_EQ(count(r(), "items"), 0);
    EXPECT_EQ(count(r(), "cursors"), 0);
    ASSERT_TRUE(r().conn().exec("DROP TRIGGER temp.late"));
    // With both triggers gone the same page goes in whole, including the row named "bad", over the
    // connection that failed twice.
    rep = pass({"user/ann"});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(count(r(), "items"), 2);
    EXPECT_EQ(cur("user/ann", SyncTable::Items), 2);
}

}  // namespace
}  // namespace pixorafe::sync::replica

namespace pixorafe::sync::replica {
namespace {

using namespace pixorafe::sync::testing;

// A pull answer holding rows of another scope or table (a compromised server, or an answer for
// an album whose other members are outside parties) never reaches the rows of scopes the page
// was not asked for; the page's own rows are stored and its cursor moves as usual.
TEST(PullForeignRows, RowsOfAnotherScopeOrTableAreNotStored) {
    struct Case {
        const char* name;
        std::string scope;  // the pulled scope
        SyncTable table;    // the table whose page carries the stray row
        Row stray;
        std::string check;  // a query of the user's own row, whose answer must stay `kept`
        std::string kept;
    };
    // The stray rows for albums, album_items and items carry rev 3, newer than the rev 2 stored
    // below, so they cannot be turned down for being old. Their changed title or caption and the
    // deletion mark would show in the check query if one were stored.
    AlbumRow gone = album("mine", "user/ann", 3);
    gone.title = "taken over";
    gone.deleted_at = 1700000500;
    AlbumItemRow unlinked = album_item("mine", "i1", "user/ann", 3);
    unlinked.deleted_at = 1700000500;
    ItemRow edited = item("i1", "user/ann", 3);
    edited.caption = "taken over";
    edited.deleted_at = 1700000500;
    // Right table and right id, but the scope is another user's. Storing it would move the user's
    // own i1 out of user/ann as well as delete it.
    ItemRow elsewhere = item("i1", "user/bob", 3);
    elsewhere.deleted_at = 1700000500;
    ActivityRow forged = activity("user/ann", 1, "mallory");
    const Case cases[] = {
        {"an album of the user's own scope", "album/a1", SyncTable::Albums, Row(gone),
         "SELECT title || '|' || scope || '|' || ifnull(deleted_at, '-') FROM albums WHERE id = 'mine'",
         "Trip|user/ann|-"},
        {"an entry of the user's own album", "album/a1", SyncTable::AlbumItems, Row(unlinked),
         "SELECT scope || '|' || ifnull(deleted_at, '-') FROM album_items WHERE album_id = 'mine'", "user/ann|-"},
        {"an item inside an album page", "album/a1", SyncTable::Albums, Row(edited),
         "SELECT ifnull(caption, '-') || '|' || ifnull(deleted_at, '-') FROM items WHERE id = 'i1'", "-|-"},
        {"an item of another user's scope", "user/ann", SyncTable::Items, Row(elsewhere),
         "SELECT scope || '|' || ifnull(deleted_at, '-') FROM items WHERE id = 'i1'", "user/ann|-"},
        {"activity of another scope", "album/a1", SyncTable::Activity, Row(forged),
         "SELECT count(*) FROM activity WHERE scope = 'user/ann'", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory and replica. The directory is declared first, so it is
        // removed only after the database has closed.
        TempDir dir;
        auto opened = open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(opened.has_value());
        Replica& r = *opened;
        // The user's own rows, which are what the stray ones aim at. Activity has none, so its
        // check expects a count of 0.
        for (const Row& row : {Row(album("mine", "user/ann", 2)), Row(album_item("mine", "i1", "user/ann", 2)),
                               Row(item("i1", "user/ann", 2))})
            ASSERT_TRUE(apply_row(r, row));
        // The page's own row comes after the stray one: the cursor moves past both.
        Row own = c.table == SyncTable::Albums       ? Row(album("a1", c.scope, 7))
                  : c.table == SyncTable::AlbumItems ? Row(album_item("a1", "i9", c.scope, 7))
                  : c.table == SyncTable::Activity   ? Row(activity(c.scope, 7))
                                                     : Row(item("i2", c.scope, 7));
        ScriptedTransport t;
        t.on_pull = [&](const ChangesRequest& req) -> std::expected<ChangesResponse, SyncError> {
            // Only the page under test carries rows. The other tables of the scope get empty
            // answers, so the count of pulled rows comes from this page alone.
            if (req.scope != c.scope || req.table != c.table) return ChangesResponse{};
            return ChangesResponse{{c.stray, own}, 7};
        };
        const std::vector<std::string> scopes{c.scope};
        auto rep = sync_once(r, t, scopes, nullptr);
        ASSERT_TRUE(rep.has_value()) << rep.error().message();
        EXPECT_EQ(column_texts(r, c.check), std::vector<std::string>{c.kept});
        EXPECT_EQ(rep->pulled, 1u) << "only the page's own row counts";
        // The skipped row does not hold the cursor back. Otherwise each later pass would ask for
        // the same page again and skip the same row.
        EXPECT_EQ(*cursor(r, c.scope, c.table), 7);
        // The second argument of count is put into the query after the table name, so it can carry
        // a condition. Only the page's own row has rev 7.
        EXPECT_EQ(count(r, std::string(c.table.name()) + " WHERE rev = 7"), 1) << "the page's own row is stored";
    }
}

}  // namespace
}  // namespace pixorafe::sync::replica
