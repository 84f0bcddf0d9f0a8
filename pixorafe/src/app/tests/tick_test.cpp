// The frame hook: each worker event's effect, the sign-in decisions and the bounded channel.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "library_fixture.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/sync/upload/upload.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::App;
using app::WorkerEvent;
using P = WorkerEvent::ImportProgress;

App with_channel() {
    App a = App::state_only("ann");
    a.events_tx = common::make_channel<WorkerEvent>(app::EVENT_CHANNEL_CAPACITY);
    a.events_rx = a.events_tx;
    return a;
}

gfx::bitmap::Bitmap pixel(std::uint8_t v) {
    return *gfx::bitmap::Bitmap::from_rgba(1, 1, std::vector<std::uint8_t>{v, v, v, 255}, true);
}

// Each case posts its events, ticks once and checks the App; every event raises the counter by one.
TEST(Tick, EveryEventHasItsEffectAndRaisesTheCounterOnce) {
    struct Case {
        const char* name;
        std::function<void(App&)> before;
        std::vector<WorkerEvent> events;
        std::function<void(const App&)> check;
        bool reloads = false;  // the reload raises the counter too
    };
    const std::vector<Case> cases = {
        {"found is set, not added", nullptr,
         {P{P::Kind::Found, 120, {}, {}}, P{P::Kind::Found, 80, {}, {}}},
         [](const App& a) { EXPECT_EQ(a.import_found, 80u); }},
        {"imported, skipped, failed count; the failure's reason is kept", nullptr,
         {P{P::Kind::Imported, 0, "a", {}}, P{P::Kind::Skipped, 0, "b", "dup"}, P{P::Kind::Failed, 0, "c", "bad"}},
         [](const App& a) {
             EXPECT_EQ(a.import_imported + a.import_skipped + a.import_failed, 3u);
             EXPECT_EQ(a.import_last_error, "bad");
         }},
        {"an import's error ends it as a failure", [](App& a) { a.importing = true; },
         {WorkerEvent::ImportFinished{"io: no such file"}},
         [](const App& a) {
             EXPECT_FALSE(a.importing);
             EXPECT_EQ(a.import_last_error, "io: no such file");
         },
         true},
        {"back-fill of 0 does nothing more", nullptr, {WorkerEvent::BackfillFinished{0}},
         [](const App& a) { EXPECT_EQ(a.timeline.size(), 0u); }},
        {"passkey notice without a form is dropped", nullptr, {WorkerEvent::PasskeyPending{"http://s/passkey/"}},
         [](const App& a) { EXPECT_FALSE(a.login); }},
        {"passkey notice with a form", [](App& a) { a.login.emplace(); },
         {WorkerEvent::PasskeyPending{"http://s/p"}},
         [](const App& a) { EXPECT_EQ(a.login->sign_in_notice, "finish in the browser: http://s/p"); }},
        {"a failed user list clears the administration state",
         [](App& a) {
             a.users_loaded = true;
             a.new_user_input = "x";
             a.admin_message = "m";
         },
         {WorkerEvent::UsersLoaded{std::unexpected(std::string("offline: x"))}},
         [](const App& a) {
             EXPECT_FALSE(a.users_loaded);
             EXPECT_TRUE(a.admin_users.empty() && a.new_user_input.empty() && !a.admin_message);
         }},
        {"password changed", [](App& a) { a.old_password = "o", a.new_password = "n"; },
         {WorkerEvent::PasswordChanged{std::nullopt}},
         [](const App& a) {
             EXPECT_EQ(a.password_message, "password changed");
             EXPECT_TRUE(a.old_password.empty() && a.new_password.empty());
         }},
        {"password refused", nullptr, {WorkerEvent::PasswordChanged{"denied: wrong"}},
         [](const App& a) { EXPECT_EQ(a.password_message, "error: denied: wrong"); }},
        {"a cancelled picker keeps the path", [](App& a) { a.import_path = "/p"; },
         {WorkerEvent::ImportPathPicked{std::nullopt}}, [](const App& a) { EXPECT_EQ(a.import_path, "/p"); }},
        {"a picked path", nullptr, {WorkerEvent::ImportPathPicked{"/q"}},
         [](const App& a) { EXPECT_EQ(a.import_path, "/q"); }},
        {"schema mismatch", nullptr, {WorkerEvent::SyncSchemaMismatch{}},
         [](const App& a) { EXPECT_EQ(a.sync_status.label(), "update the app to sync"); }},
        {"the second tile replaces the first", nullptr,
         {WorkerEvent::TileLoaded{"k", pixel(10), false}, WorkerEvent::TileLoaded{"k", pixel(20), false}},
         [](const App& a) {
             EXPECT_EQ((*a.tiles.thumbs.at("k").bitmap.pixels)[0], 20);
             EXPECT_TRUE(a.tiles.loaded_thumbs.contains("k"));
             EXPECT_EQ(a.tile_generation, 2u);
         }},
        {"a failed tile backs off and stays unloaded", nullptr, {WorkerEvent::TileLoaded{"k", std::nullopt, false}},
         [](const App& a) {
             EXPECT_TRUE(a.tiles.thumb_backoff.contains("k"));
             EXPECT_FALSE(a.tiles.loaded_thumbs.contains("k"));
         }},
        {"detection status", nullptr, {WorkerEvent::DetectStatus{"3 of 9"}},
         [](const App& a) { EXPECT_EQ(a.detect_status, "3 of 9"); }},
        {"a background pass that succeeds after failures says synced",
         [](App& a) {
             a.session = app::ServerSession{"http://127.0.0.1:9", "t"};
             a.sync_status = app::SyncStatus::failed("offline: refused");
         },
         {WorkerEvent::SyncFinished{}},
         [](const App& a) { EXPECT_EQ(a.sync_status.label(), "synced"); },
         true},
        {"a background pass that fails says so, with its text",
         [](App& a) { a.session = app::ServerSession{"http://127.0.0.1:9", "t"}; },
         {WorkerEvent::SyncFinished{}, WorkerEvent::SyncFinished{"offline: refused"}},
         [](const App& a) {
             EXPECT_EQ(a.sync_status.label(), "sync failed");
             EXPECT_EQ(a.sync_status.text, "offline: refused");
         },
         true},
        // Uploads left in the queue by a session: counted while signed in, and not on the local
        // library, where nothing uploads them (a report posted before a disconnect arrives after it).
        {"upload progress while signed in counts the queue",
         [](App& a) {
             a.session = app::ServerSession{"http://127.0.0.1:9", "t"};
             ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/a", "h1", "orig"));
             ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/b", "h2", "orig"));
         },
         {WorkerEvent::UploadProgress{7}}, [](const App& a) { EXPECT_EQ(a.pending_uploads, 2u); }},
        {"upload progress of an ended session counts nothing",
         [](App& a) { ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/a", "h1", "orig")); },
         {WorkerEvent::UploadProgress{1}}, [](const App& a) { EXPECT_EQ(a.pending_uploads, 0u); }},
        {"uploads queued for an ended session count nothing",
         [](App& a) { ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/a", "h1", "orig")); },
         {WorkerEvent::UploadsQueued{1}}, [](const App& a) { EXPECT_EQ(a.pending_uploads, 0u); }},
        {"a pass of a session that has ended leaves the local status", nullptr,
         {WorkerEvent::SyncFinished{"offline: refused"}},
         [](const App& a) { EXPECT_EQ(a.sync_status.label(), "synced"); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a = with_channel();
        if (c.before) c.before(a);
        for (const auto& e : c.events) a.events_tx->send(e);
        a.tile_generation = 0;
        const auto before = a.change_counter();
        EXPECT_FALSE(a.tick(0));
        const auto raised = a.change_counter() - before;
        if (c.reloads) EXPECT_GT(raised, c.events.size());
        else EXPECT_EQ(raised, c.events.size());
        c.check(a);
        EXPECT_FALSE(a.tick(0));
        EXPECT_EQ(a.change_counter() - before, raised) << "a frame without events changes nothing";
    }
}

// An `import` run beside the window uploads what it queued in its own process, and nothing tells
// the window: while its status line says "uploading", the frames count the queue again now and
// then, so it stops saying so once the other process is done.
TEST(Tick, UploadsDoneByAnotherProcessLeaveTheStatusLine) {
    App a = with_channel();
    auto clock = std::make_shared<common::ManualClock>();
    a.clock = clock;
    a.session = app::ServerSession{"http://127.0.0.1:9", "t"};
    ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/a", "h1", "orig"));
    ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/b", "h2", "orig"));
    a.events_tx->send(WorkerEvent::UploadsQueued{0});
    EXPECT_FALSE(a.tick(0));
    ASSERT_EQ(a.pending_uploads, 2u);

    // The other process's uploads, written where its connection would write them.
    ASSERT_TRUE(a.replica.conn().exec("UPDATE upload_queue SET state = 'done' WHERE hash = 'h1'"));
    const auto before = a.change_counter();
    EXPECT_FALSE(a.tick(0));
    EXPECT_EQ(a.pending_uploads, 2u) << "not counted again every frame";
    EXPECT_EQ(a.change_counter(), before);
    for (int i = 0; i < 10 && a.pending_uploads == 2u; ++i) {
        clock->advance(1s);
        EXPECT_FALSE(a.tick(0));
    }
    EXPECT_EQ(a.pending_uploads, 1u);
    EXPECT_GT(a.change_counter(), before) << "the status line is drawn again";

    ASSERT_TRUE(a.replica.conn().exec("UPDATE upload_queue SET state = 'done'"));
    for (int i = 0; i < 10 && a.pending_uploads == 1u; ++i) {
        clock->advance(1s);
        EXPECT_FALSE(a.tick(0));
    }
    EXPECT_EQ(a.pending_uploads, 0u);
}

// An `import` run beside the window whose own push could not reach the server queues the blobs
// and leaves the items to this window's sync worker. The worker's pass that pushes them is the
// only news the window gets: a waiting upload worker is woken then, or the items reach the server
// without their pictures until the window is started again.
TEST(Tick, APassAfterBlobsQueuedByAnotherProcessWakesTheUploads) {
    struct Case {
        const char* name;
        WorkerEvent pass;
        bool woken;
    };
    const Case cases[] = {
        {"a pass that reached the server", WorkerEvent::SyncFinished{}, true},
        {"a failed pass leaves the uploads be", WorkerEvent::SyncFinished{"offline: refused"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App a = with_channel();
        a.session = app::ServerSession{"http://127.0.0.1:9", "t"};
        auto wake = common::make_channel<sync::upload::Wake>(4);
        a.uploader.emplace(wake, std::make_shared<std::atomic<bool>>(false), std::shared_future<void>());
        ASSERT_TRUE(sync::upload::enqueue_upload(a.replica, "/p/a", "h1", "orig"));
        a.events_tx->send(c.pass);
        EXPECT_FALSE(a.tick(0));
        EXPECT_EQ(a.pending_uploads, 1u);
        EXPECT_EQ(wake->try_recv().has_value(), c.woken);
        a.uploader.reset();
    }
}

// The adoption question is about the library, not about what the filters leave of it.
TEST(Tick, SignInOnALocalLibraryAsksAboutTheLibraryNotTheFilteredTimeline) {
    App a = with_channel();
    pixorafe::testing::put_item(a.replica, pixorafe::testing::item("i1", 100, "ann"));
    a.search = "nothing matches this";
    a.reload();
    ASSERT_TRUE(a.timeline.empty());
    a.login.emplace();
    a.events_tx->send(WorkerEvent::SignInFinished{sync::replica::RemoteSession{"http://127.0.0.1:9", "ann", "t"}});
    a.tick(0);
    ASSERT_TRUE(a.login);
    EXPECT_EQ(a.login->pending_adoption, (sync::replica::RemoteSession{"http://127.0.0.1:9", "ann", "t"}));
    EXPECT_FALSE(a.session);
}

// A library still empty while an import fills it is asked about too: connected at once, the
// import's items would stay under the local account.
TEST(Tick, SignInDuringAnImportAsksAboutTheLibrary) {
    App a = with_channel();
    a.reload();
    ASSERT_EQ(a.library_items, 0u);
    a.importing = true;
    a.login.emplace();
    a.events_tx->send(WorkerEvent::SignInFinished{sync::replica::RemoteSession{"http://127.0.0.1:9", "bob", "t"}});
    a.tick(0);
    ASSERT_TRUE(a.login);
    EXPECT_EQ(a.login->pending_adoption, (sync::replica::RemoteSession{"http://127.0.0.1:9", "bob", "t"}));
    EXPECT_FALSE(a.session);
}

TEST(Tick, ASignInForAnotherAccountIsRefusedNamingTheCurrentOne) {
    App a = with_channel();
    a.session = app::ServerSession{"http://127.0.0.1:9", "old"};
    a.login.emplace();
    a.login->sign_in_busy = true;
    a.events_tx->send(WorkerEvent::SignInFinished{sync::replica::RemoteSession{"http://127.0.0.1:9", "bob", "new"}});
    a.tick(0);
    EXPECT_EQ(a.login->sign_in_error,
              "this library belongs to ann@http://127.0.0.1:9 \u2014 disconnect first; a different account needs its "
              "own library");
    EXPECT_FALSE(a.login->sign_in_busy);
    EXPECT_EQ(a.session->second, "old");

    a.events_tx->send(WorkerEvent::SignInFinished{std::unexpected(std::string("denied: bad password"))});
    a.tick(0);
    EXPECT_EQ(a.login->sign_in_error, "denied: bad password");
}

// A worker's 257th post waits until a frame drains the channel; the frame itself never waits.
TEST(Tick, The257thPostWaitsForAFrame) {
    App a = with_channel();
    std::atomic<int> sent{0};
    std::thread worker([events = a.events_tx, &sent] {
        for (int i = 0; i < 257; ++i) {
            events->send(WorkerEvent::DetectStatus{std::to_string(i)});
            ++sent;
        }
    });
    while (sent.load() < 256) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // room for a wrong 257th send to land
    EXPECT_EQ(sent.load(), 256);
    a.tick(0);
    worker.join();
    EXPECT_EQ(sent.load(), 257);
    a.tick(0);
    EXPECT_EQ(a.detect_status, "256");
}

// Dropping the App closes its channel: a post blocked on a full channel returns.
TEST(Tick, DroppingTheAppReleasesABlockedPost) {
    auto a = std::make_unique<App>(with_channel());
    auto events = a->events_tx;
    for (std::size_t i = 0; i < app::EVENT_CHANNEL_CAPACITY; ++i) events->send(WorkerEvent::SyncFinished{});
    std::thread worker([events] { EXPECT_EQ(events->send(WorkerEvent::SyncFinished{}), common::SendResult::Closed); });
    std::this_thread::sleep_for(10ms);
    a.reset();
    worker.join();
}

// No tile requests, no loaders; a state-only App never starts them.
TEST(Tick, LoadersStartWithTheFirstRequestOnly) {
    App a = with_channel();
    a.tick(0);
    EXPECT_FALSE(a.tile_requests);
    a.tiles.get("k", "", "0000");
    a.tick(0);
    EXPECT_TRUE(a.tile_requests);
    App s = App::state_only("ann");
    s.tiles.get("k", "", "0000");
    s.tick(0);
    EXPECT_FALSE(s.tile_requests);
}

}  // namespace
