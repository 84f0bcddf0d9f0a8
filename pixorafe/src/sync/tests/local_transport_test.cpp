// End to end in-process: replica -> LocalTransport -> a real library database -> a fresh
// replica. Also the conversion of store errors.

#include "pixorafe/sync/local_transport.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"

#include "rows_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pixorafe::sync {
namespace {

using namespace pixorafe::sync::testing;
using namespace pixorafe::sync::replica;
using pixoraserver::repo::RepoError;

constexpr const char* kAlbum = "album/6f1c2f1e-8a4b-4c3d-9e5f-0a1b2c3d4e5f";

class LocalSync : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = pixoraserver::repo::db::open(dir_ / "library.sqlite");
        ASSERT_TRUE(db.has_value()) << db.error().message();
        db_ = *db;
        library_exec(fmt::format("INSERT INTO scope_members (scope, username, role) VALUES ('{}', 'ann', 'owner')",
                                 kAlbum));
    }
    Replica open(const std::string& name) {
        auto r = open_replica(dir_ / name);
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    void library_exec(const std::string& sql) {
        auto c = pixoraserver::repo::db::connect(db_);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->exec(sql).has_value()) << sql;
    }
    std::vector<Row> all_rows(Replica& r) {
        std::vector<Row> out;
        for (SyncTable t : {SyncTable::Items, SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Tags,
                            SyncTable::ItemTags, SyncTable::Activity}) {
            auto rows = load_table_rows(r, t);
            EXPECT_TRUE(rows.has_value());
            out.insert(out.end(), rows->begin(), rows->end());
        }
        return out;
    }

    TempDir dir_;
    pixoraserver::repo::Db db_;
    const std::vector<std::string> scopes_{"user/ann", kAlbum};
};

TEST_F(LocalSync, RowsPushedFromOneReplicaComeBackIdenticalInAnother) {
    Replica a = open("a.sqlite");
    ItemRow i1 = full_item("i1");
    i1.deleted_at.reset();
    ItemRow i2 = item("i2");
    ItemRow i3 = item("i3");
    i3.thumb_hash = std::string(64, 'f');
    const std::vector<std::pair<std::string, Row>> edits = {
        {"user/ann", Row(i1)},
        {"user/ann", Row(i2)},
        {"user/ann", Row(i3)},
        {"user/ann", Row(tag("t1"))},
        {"user/ann", Row(item_tag("t1", "i1"))},
        {"user/ann", Row(album("p1", "user/ann"))},
        {"user/ann", Row(album_item("p1", "i2", "user/ann"))},
        {kAlbum, Row(album("shared", kAlbum))},
        {kAlbum, Row(album_item("shared", "i1", kAlbum))},
    };
    for (const auto& [scope, row] : edits) ASSERT_TRUE(outbox_enqueue(a, scope, row));

    LocalTransport local(db_, "ann");
    auto rep = sync_once(a, local, scopes_, nullptr);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->pushed, edits.size());
    EXPECT_EQ(rep->rejected, 0u);
    EXPECT_EQ(*outbox_len(a), 0);
    // Everything pushed came back with the store's revisions, plus the album's activity entry.
    EXPECT_EQ(rep->pulled, edits.size() + 1);

    // The store numbered each (scope, table) from 1 in push order.
    EXPECT_EQ((*get_item(a, "i1"))->rev, 1);
    EXPECT_EQ((*get_item(a, "i2"))->rev, 2);
    EXPECT_EQ((*get_item(a, "i3"))->rev, 3);
    ItemRow want = i1;
    want.rev = 1;
    EXPECT_EQ(*get_item(a, "i1"), want) << "every field survives the round trip";
    auto act = load_table_rows(a, SyncTable::Activity);
    ASSERT_EQ(act->size(), 1u);
    const auto& entry = std::get<ActivityRow>((*act)[0].data);
    EXPECT_EQ(entry.scope, kAlbum);
    EXPECT_EQ(entry.action, ActivityAction::Add);
    EXPECT_EQ(entry.item_id, "i1");
    EXPECT_EQ(*cursor(a, "user/ann", SyncTable::Items), 3);
    EXPECT_EQ(*cursor(a, kAlbum, SyncTable::Activity), 1);

    Replica b = open("b.sqlite");
    auto rep_b = sync_once(b, local, scopes_, nullptr);
    ASSERT_TRUE(rep_b.has_value()) << rep_b.error().message();
    EXPECT_EQ(rep_b->pushed, 0u);
    EXPECT_EQ(all_rows(b), all_rows(a));
    EXPECT_EQ(column_texts(b, "SELECT scope || ' ' || table_name || ' ' || last_rev FROM cursors ORDER BY 1"),
              column_texts(a, "SELECT scope || ' ' || table_name || ' ' || last_rev FROM cursors ORDER BY 1"));

    // A guarded back-fill that lost the race is put back to the store's row.
    ItemRow late = *(*get_item(b, "i3"));
    late.thumb_hash = std::string(64, '0');
    ASSERT_TRUE(outbox_enqueue(b, "user/ann", Row(late), std::vector<std::string>{"thumb_hash"}));
    auto rep_c = sync_once(b, local, scopes_, nullptr);
    ASSERT_TRUE(rep_c.has_value()) << rep_c.error().message();
    EXPECT_EQ(rep_c->rejected, 1u);
    ASSERT_EQ(rep_c->events.size(), 1u);
    EXPECT_EQ(std::get<SyncEvent::ChangeRejected>(rep_c->events[0].value).reason, RejectReason::GuardFailed);
    EXPECT_EQ((*get_item(b, "i3"))->thumb_hash, std::string(64, 'f'));
}

TEST_F(LocalSync, NonMemberIsDeniedWithTheStoresText) {
    LocalTransport mallory(db_, "mallory");
    auto push = mallory.push(PushRequest{1, kAlbum, {}});
    ASSERT_FALSE(push.has_value());
    EXPECT_EQ(push.error().kind(), SyncError::Kind::Denied);
    EXPECT_EQ(push.error().text(), "not a member of this scope");
    EXPECT_EQ(push.error().message(), "denied: not a member of this scope");

    auto pull = mallory.pull(ChangesRequest{1, "user/ann", SyncTable::Items, 0, 500});
    ASSERT_FALSE(pull.has_value());
    EXPECT_EQ(pull.error().message(), "denied: not a member of this scope");

    auto bad = mallory.pull(ChangesRequest{1, "nope", SyncTable::Items, 0, 500});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), SyncError::Kind::Server);
    EXPECT_TRUE(bad.error().message().starts_with("server: invalid: ")) << bad.error().message();

    // Through a pass: pending changes of the personal scope of another user (ann's device run
    // by someone whose saved token does not open, which then works on the local library) wait
    // for ann; the local row stays, and the pass goes on to its pulls.
    Replica r = open("m.sqlite");
    ASSERT_TRUE(outbox_enqueue(r, "user/ann", Row(item("i1"))));
    ItemRow own = item("i2", "user/mallory");
    own.owner = "mallory";
    ASSERT_TRUE(outbox_enqueue(r, "user/mallory", Row(own)));
    auto rep = sync_once(r, mallory, std::vector<std::string>{"user/mallory"}, nullptr);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    for (const auto& e : rep->events) EXPECT_FALSE(std::holds_alternative<SyncEvent::ChangeDropped>(e.value));
    EXPECT_EQ(rep->pushed + rep->rejected, 1u) << "mallory's own change is settled";
    EXPECT_EQ(column_texts(r, "SELECT scope FROM outbox"), std::vector<std::string>{"user/ann"});
    EXPECT_EQ(count(r, "items"), 2);
}

TEST_F(LocalSync, LostAlbumMembershipWipesThatScopeAndSyncGoesOn) {
    Replica r = open("r.sqlite");
    LocalTransport local(db_, "ann");
    ASSERT_TRUE(outbox_enqueue(r, kAlbum, Row(album("shared", kAlbum))));
    ASSERT_TRUE(sync_once(r, local, scopes_, nullptr).has_value());
    ASSERT_EQ(count(r, "albums"), 1);

    library_exec("DELETE FROM scope_members WHERE username = 'ann'");
    AlbumRow renamed = album("shared", kAlbum);
    renamed.title = "Renamed";
    ASSERT_TRUE(outbox_enqueue(r, kAlbum, Row(renamed)));
    ASSERT_TRUE(outbox_enqueue(r, "user/ann", Row(item("i9"))));

    auto rep = sync_once(r, local, scopes_, nullptr);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->events.front(), SyncEvent(SyncEvent::ScopeRemoved{kAlbum}));
    EXPECT_EQ(rep->pushed, 1u);
    EXPECT_EQ(*outbox_len(r), 0);
    EXPECT_EQ(count(r, "albums"), 0);
    EXPECT_EQ(count(r, fmt::format("cursors WHERE scope = '{}'", kAlbum)), 0);
    EXPECT_EQ((*get_item(r, "i9"))->rev, 1);
}

TEST(LocalTransportError, Conversion) {
    struct Case {
        RepoError in;
        std::string text;
        SyncError::Kind kind;
        bool transient;
    } cases[] = {
        {RepoError::forbidden("not a member of this scope"), "denied: not a member of this scope",
         SyncError::Kind::Denied, false},
        {RepoError::not_found("item x"), "server: not found: item x", SyncError::Kind::Server, false},
        {RepoError::invalid("bad scope: x"), "server: invalid: bad scope: x", SyncError::Kind::Server, false},
        {RepoError::io("disk"), "server: io: disk", SyncError::Kind::Server, false},
        {RepoError::blob_mismatch("abc"), "server: blob content does not match hash abc", SyncError::Kind::Server,
         false},
        {RepoError::sqlite("database is locked (code 5)"), "server: sqlite: database is locked (code 5)",
         SyncError::Kind::Server, true},
        {RepoError::sqlite("database table is locked (code 6)"), "server: sqlite: database table is locked (code 6)",
         SyncError::Kind::Server, true},
        {RepoError::sqlite("database is locked (code 517)"), "server: sqlite: database is locked (code 517)",
         SyncError::Kind::Server, true},
        {RepoError::sqlite("disk I/O error (code 10)"), "server: sqlite: disk I/O error (code 10)",
         SyncError::Kind::Server, false},
        {RepoError::sqlite("no such table: x (code 1)"), "server: sqlite: no such table: x (code 1)",
         SyncError::Kind::Server, false},
    };
    for (const auto& c : cases) {
        SyncError e = local_transport_error(c.in);
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.is_transient(), c.transient) << c.text;
    }
}

}  // namespace
}  // namespace pixorafe::sync

namespace pixorafe::sync {
namespace {

using namespace pixorafe::sync::testing;
using namespace pixorafe::sync::replica;
using namespace std::chrono_literals;

// Holds the first push until released; records the pushed favourites in arrival order.
// A store on real files that ann syncs with in-process, and the replicas a test opens of it.
struct AnnsStore {
    TempDir dir;
    pixoraserver::repo::Db db = pixoraserver::repo::db::open(dir / "library.sqlite").value();
    LocalTransport local{db, "ann"};
    const std::vector<std::string> scopes{"user/ann"};
    ReplicaResult<Replica> replica(const char* name) const { return open_replica(dir / name); }
};

class HeldTransport final : public SyncTransport {
public:
    explicit HeldTransport(const SyncTransport& inner) : inner_(inner) {}
    std::expected<PushResponse, SyncError> push(const PushRequest& req) const override {
        std::unique_lock lock(mu_);
        for (const auto& c : req.changes)
            if (const auto* i = std::get_if<ItemRow>(&c.row.data)) arrived.push_back(i->favorite);
        cv_.notify_all();
        if (arrived.size() == 1) cv_.wait_for(lock, 20s, [&] { return released_; });
        lock.unlock();
        return inner_.push(req);
    }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& req) const override { return inner_.pull(req); }
    // Until `n` favourites arrived, at most `limit`; whether they did.
    bool wait_arrived(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return arrived.size() >= n; });
    }
    void release() const {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    mutable std::vector<bool> arrived;

private:
    const SyncTransport& inner_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable bool released_ = false;
};

// Two passes of one replica push in turns: while the first state of a row is on its way, a
// second pass (another connection, as another thread or an import run would use) waits, so the
// newer state lands last and stays.
TEST(PushTurns, ALateOlderStateNeverOverwritesANewerOne) {
    AnnsStore s;
    HeldTransport held(s.local);
    auto first = s.replica("replica.sqlite");
    auto second = s.replica("replica.sqlite");
    ASSERT_TRUE(first && second);
    ItemRow row = item("i1");
    row.rev = 0;
    row.favorite = true;
    ASSERT_TRUE(outbox_enqueue(*first, "user/ann", Row(row)));

    std::thread older([&] { EXPECT_TRUE(sync_once(*first, held, s.scopes, {})); });
    ASSERT_TRUE(held.wait_arrived(1, 20s));
    row.favorite = false;
    ASSERT_TRUE(outbox_enqueue(*second, "user/ann", Row(row)));
    std::thread newer([&] { EXPECT_TRUE(sync_once(*second, held, s.scopes, {})); });
    // Room for a second pusher to overtake the held one.
    EXPECT_FALSE(held.wait_arrived(2, 1s)) << "a second push went out while the first was on its way";
    held.release();
    older.join();
    newer.join();

    auto check = s.replica("check.sqlite");
    ASSERT_TRUE(check);
    ASSERT_TRUE(sync_once(*check, s.local, s.scopes, {}));
    auto stored = get_item(*check, "i1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->favorite) << "the older state landed last";
    EXPECT_EQ(held.arrived, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace pixorafe::sync

namespace pixorafe::sync {
namespace {

using namespace pixorafe::sync::testing;
using namespace pixorafe::sync::replica;

// The local library, with a hook that runs once the store has answered a call and before the
// pass has the answer: what another thread of the client does meanwhile. Once `offline` is
// set, every later call fails as a lost connection would.
class RacedTransport final : public SyncTransport {
public:
    explicit RacedTransport(const SyncTransport& inner) : inner_(inner) {}
    mutable std::function<void(const PushRequest&)> after_push;
    mutable std::function<void(const ChangesRequest&)> after_pull;
    mutable bool offline = false;

    std::expected<PushResponse, SyncError> push(const PushRequest& req) const override {
        if (offline) return std::unexpected(SyncError::offline("connection lost"));
        auto out = inner_.push(req);
        if (after_push) std::exchange(after_push, nullptr)(req);
        return out;
    }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& req) const override {
        if (offline) return std::unexpected(SyncError::offline("connection lost"));
        auto out = inner_.pull(req);
        if (after_pull && req.table == SyncTable::Items) std::exchange(after_pull, nullptr)(req);
        return out;
    }

private:
    const SyncTransport& inner_;
};

// A local edit made while a pass is under way (on another connection, as the UI thread edits
// while the sync worker runs its pass) stays in the replica whatever the pass then stores for
// that row; an edit that follows it, made from what the replica shows, keeps both.
TEST(EditsDuringAPass, StayUntilTheirOwnPushSettlesThem) {
    struct Case {
        const char* name;
        // Sets the race up on `raced`; `edit` makes the user's first edit.
        std::function<void(RacedTransport& raced, Replica& ui, const std::function<void()>& edit)> race;
    } cases[] = {
        {"an edit made while the page holding the row's older state is on its way",
         [](RacedTransport& raced, Replica&, const std::function<void()>& edit) {
             raced.after_pull = [edit](const ChangesRequest&) { edit(); };
         }},
        {"an edit made while a guarded change of the row is being turned down, then offline",
         [](RacedTransport& raced, Replica& ui, const std::function<void()>& edit) {
             ItemRow late = *(*get_item(ui, "i1"));
             late.thumb_hash = std::string(64, '0');
             ASSERT_TRUE(outbox_enqueue(ui, "user/ann", Row(late), std::vector<std::string>{"thumb_hash"}));
             raced.after_push = [edit, &raced](const PushRequest&) {
                 edit();
                 raced.offline = true;
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnsStore s;
        RacedTransport raced(s.local);
        auto worker = s.replica("replica.sqlite");
        auto ui = s.replica("replica.sqlite");
        ASSERT_TRUE(worker && ui);

        // The item is in the store, with a thumbnail, and in the replica.
        ItemRow first = item("i1");
        first.rev = 0;
        first.thumb_hash = std::string(64, 'f');
        ASSERT_TRUE(outbox_enqueue(*ui, "user/ann", Row(first)));
        ASSERT_TRUE(sync_once(*worker, s.local, s.scopes, {}));
        // A caption edit goes out in the next pass, whose pull brings the row back.
        ItemRow captioned = *(*get_item(*ui, "i1"));
        captioned.caption = "beach";
        ASSERT_TRUE(outbox_enqueue(*ui, "user/ann", Row(captioned)));

        auto favourite = [&] {
            ItemRow row = *(*get_item(*ui, "i1"));
            row.favorite = true;
            ASSERT_TRUE(outbox_enqueue(*ui, "user/ann", Row(row)));
        };
        c.race(raced, *ui, favourite);
        (void)sync_once(*worker, raced, s.scopes, {});

        auto shown = get_item(*ui, "i1");
        ASSERT_TRUE(shown && *shown);
        EXPECT_TRUE((*shown)->favorite) << "the replica no longer shows the edit";

        // The next edit starts from what the replica shows.
        ItemRow rotated = **shown;
        rotated.rotation = 1;
        ASSERT_TRUE(outbox_enqueue(*ui, "user/ann", Row(rotated)));
        ASSERT_TRUE(sync_once(*worker, s.local, s.scopes, {}));
        EXPECT_EQ(*outbox_len(*worker), 0);

        auto other = s.replica("other.sqlite");
        ASSERT_TRUE(other);
        ASSERT_TRUE(sync_once(*other, s.local, s.scopes, {}));
        auto stored = get_item(*other, "i1");
        ASSERT_TRUE(stored && *stored);
        EXPECT_TRUE((*stored)->favorite) << "the favourite was lost";
        EXPECT_EQ((*stored)->rotation, 1);
        EXPECT_EQ((*stored)->caption, "beach");
        EXPECT_EQ(*get_item(*worker, "i1"), *stored) << "the replica and the store disagree";
    }
}

// Two passes of one replica at once (the App's sync worker and an `import` run): a page read by
// the first before the second stored newer states of its rows is never stored over them, nor its
// cursor beneath theirs; the first pass goes on from where the second left the table.
TEST(OverlappingPasses, APageReadBeforeAnotherPassStoredNeverOverwritesWhatThatPassStored) {
    AnnsStore s;
    RacedTransport raced(s.local);
    auto device = s.replica("device.sqlite");
    auto worker = s.replica("replica.sqlite");
    auto import = s.replica("replica.sqlite");
    ASSERT_TRUE(device && worker && import);
    auto caption_elsewhere = [&](const char* text) {
        ItemRow row = item("i1");
        row.rev = 0;
        if (auto held = get_item(*device, "i1"); held && *held) row = **held;
        row.caption = text;
        ASSERT_TRUE(outbox_enqueue(*device, "user/ann", Row(row)));
        ASSERT_TRUE(sync_once(*device, s.local, s.scopes, {}));
    };
    caption_elsewhere("one");
    ASSERT_TRUE(sync_once(*worker, s.local, s.scopes, {}));
    caption_elsewhere("two");
    raced.after_pull = [&](const ChangesRequest&) {
        // The page holding "two" has been read; the row moves on and the other pass stores it.
        caption_elsewhere("three");
        EXPECT_TRUE(sync_once(*import, s.local, s.scopes, {}));
    };
    auto rep = sync_once(*worker, raced, s.scopes, {});
    ASSERT_TRUE(rep) << rep.error().message();

    EXPECT_EQ((*get_item(*worker, "i1"))->caption, "three") << "an older page was stored over a newer one";
    EXPECT_EQ(*cursor(*worker, "user/ann", SyncTable::Items), 3);
}

// The local library, with the pull of items held until released, and word once the pass has gone
// past storing that page (its next call, or its end).
class HeldPullTransport final : public SyncTransport {
public:
    explicit HeldPullTransport(const SyncTransport& inner) : inner_(inner) {}
    std::expected<PushResponse, SyncError> push(const PushRequest& req) const override { return inner_.push(req); }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& req) const override {
        if (req.table == SyncTable::Items) {
            std::unique_lock lock(mu_);
            at_items_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return go_; });
        } else {
            past_items();
        }
        return inner_.pull(req);
    }
    void wait_at_items() const {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return at_items_; });
    }
    void go() const {
        std::lock_guard lock(mu_);
        go_ = true;
        cv_.notify_all();
    }
    void past_items() const {
        std::lock_guard lock(mu_);
        past_ = true;
        cv_.notify_all();
    }
    // Whether the pass went past the page within `limit`.
    bool wait_past_items(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return past_; });
    }

private:
    const SyncTransport& inner_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable bool at_items_ = false;
    mutable bool go_ = false;
    mutable bool past_ = false;
};

// Two passes of one replica at once: while the first pass's push of a row is being answered,
// another device changes the row and the second pass pulls that newer state, which it passes over
// as the row's change still waits in the outbox. Whatever the push's answer then does to the row
// (accepted, or turned down with the row the other side held), the newer state reaches the
// replica.
TEST(OverlappingPasses, ARowChangedElsewhereWhileItsPushIsAnsweredReachesTheReplica) {
    struct Case {
        const char* name;
        // Queues the worker's change of the synced item.
        std::function<void(Replica& worker, ItemRow row)> change;
    } cases[] = {
        {"an accepted change",
         [](Replica& worker, ItemRow row) {
             row.favorite = true;
             ASSERT_TRUE(outbox_enqueue(worker, "user/ann", Row(row)));
         }},
        {"a guarded change turned down",
         [](Replica& worker, ItemRow row) {
             row.thumb_hash = std::string(64, '0');
             ASSERT_TRUE(outbox_enqueue(worker, "user/ann", Row(row), std::vector<std::string>{"thumb_hash"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using namespace std::chrono_literals;
        AnnsStore s;
        auto device = s.replica("device.sqlite");
        auto worker = s.replica("replica.sqlite");
        auto import = s.replica("replica.sqlite");
        ASSERT_TRUE(device && worker && import);
        ItemRow first = item("i1");
        first.rev = 0;
        first.thumb_hash = std::string(64, 'f');
        ASSERT_TRUE(outbox_enqueue(*device, "user/ann", Row(first)));
        ASSERT_TRUE(sync_once(*device, s.local, s.scopes, {}));
        ASSERT_TRUE(sync_once(*worker, s.local, s.scopes, {}));

        // The import pass has pushed (nothing) and is about to pull the items.
        HeldPullTransport held(s.local);
        std::thread import_pass([&] {
            EXPECT_TRUE(sync_once(*import, held, s.scopes, {}));
            held.past_items();
        });
        held.wait_at_items();
        c.change(*worker, *(*get_item(*worker, "i1")));

        RacedTransport raced(s.local);
        raced.after_push = [&](const PushRequest&) {
            // The store has answered the push; the row moves on elsewhere and the import pass reads it.
            ItemRow row = *(*get_item(*device, "i1"));
            row.caption = "newer";
            ASSERT_TRUE(outbox_enqueue(*device, "user/ann", Row(row)));
            ASSERT_TRUE(sync_once(*device, s.local, s.scopes, {}));
            held.go();
            // Room for the import pass to store that page before this answer is settled.
            (void)held.wait_past_items(1s);
        };
        auto rep = sync_once(*worker, raced, s.scopes, {});
        import_pass.join();
        ASSERT_TRUE(rep) << rep.error().message();

        auto other = s.replica("other.sqlite");
        ASSERT_TRUE(other);
        ASSERT_TRUE(sync_once(*other, s.local, s.scopes, {}));
        auto stored = get_item(*other, "i1");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->caption, "newer");
        EXPECT_EQ((*get_item(*worker, "i1"))->caption, "newer") << "the newer state never reached the replica";
        EXPECT_EQ(*get_item(*worker, "i1"), *stored) << "the replica and the store disagree";
        // Another pass finds nothing missing either.
        ASSERT_TRUE(sync_once(*worker, s.local, s.scopes, {}));
        EXPECT_EQ(*get_item(*worker, "i1"), *stored) << "the replica and the store disagree after another pass";
    }
}

// A guarded change fills its columns into the row as it stands when it is queued: the back-fill
// reads an item, spends seconds making its thumbnails, and queues the row it read with them; an
// edit the user made meanwhile stays, in the replica and where both land.
TEST(GuardedFill, KeepsWhatChangedSinceTheRowWasRead) {
    AnnsStore s;
    auto backfill = s.replica("replica.sqlite");
    auto ui = s.replica("replica.sqlite");
    ASSERT_TRUE(backfill && ui);
    ItemRow plain = item("i1");
    plain.rev = 0;
    ASSERT_TRUE(outbox_enqueue(*ui, "user/ann", Row(plain)));
    ASSERT_TRUE(sync_once(*ui, s.local, s.scopes, {}));

    ItemRow read = *(*get_item(*backfill, "i1"));
    ItemRow edited = *(*get_item(*ui, "i1"));
    edited.favorite = true;
    edited.deleted_at = 1700000500;
    ASSERT_TRUE(outbox_enqueue(*ui, "user/ann", Row(edited)));
    read.thumb_hash = std::string(64, '1');
    read.preview_hash = std::string(64, '2');
    ASSERT_TRUE(outbox_enqueue(*backfill, "user/ann", Row(read), std::vector<std::string>{"thumb_hash", "preview_hash"}));

    auto check = [](const ItemRow& x, const char* where) {
        EXPECT_TRUE(x.favorite) << where;
        EXPECT_EQ(x.deleted_at, 1700000500) << where;
        EXPECT_EQ(x.thumb_hash, std::string(64, '1')) << where;
        EXPECT_EQ(x.preview_hash, std::string(64, '2')) << where;
    };
    check(*(*get_item(*ui, "i1")), "in the replica");
    auto rep = sync_once(*ui, s.local, s.scopes, {});
    ASSERT_TRUE(rep) << rep.error().message();
    EXPECT_EQ(rep->pushed, 2u);
    auto other = s.replica("other.sqlite");
    ASSERT_TRUE(other);
    ASSERT_TRUE(sync_once(*other, s.local, s.scopes, {}));
    check(*(*get_item(*other, "i1")), "in the store");
}

}  // namespace
}  // namespace pixorafe::sync
