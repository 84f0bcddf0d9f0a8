/*
 * Drives the application object the way a frame loop would: messages go into update, worker events
 * go into a bounded channel that tick drains, and the resulting fields and database rows are
 * compared with literal values. Tests on disk write rows through a second connection to the same
 * replica file, in the role of a sync worker or another process, and then cause a reload directly
 * or through an event. The change counter is the shared yardstick for whether a message had an
 * effect, so many expectations are differences of it. Time comes from a manual clock that stands
 * still until a test moves it, and an unreachable server is a closed local port.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "http_support.hpp"
#include "library_fixture.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "sqlite-migrate/sqlite.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::App;
using app::AppMsg;
using app::SyncStatus;
using pixorafe::testing::item;
using pixorafe::testing::put;
using pixorafe::testing::put_item;
using sync::testing::ScopedDataHome;
using sync::testing::TempDir;

// A port on 127.0.0.1 that nobody listens on.
std::string closed_server() { return fmt::format("http://127.0.0.1:{}", sync::testing::closed_port()); }

// Frames until the session's sync worker has reported its first pass (at most 20 s).
void frames_until_reported(App& a) {
    // The loop leaves at the first status other than Synced, so it suits callers that expect a
    // failure. A pass that succeeded would look the same as one that has not reported yet and
    // would use up the whole limit, 2000 rounds of 10 ms.
    for (int i = 0; i < 2000 && a.sync_status.kind == SyncStatus::Synced; ++i) {
        a.tick(0.016f);
        // The status is looked at again after the tick, so the round that brings the report does
        // not sleep for nothing.
        if (a.sync_status.kind == SyncStatus::Synced) std::this_thread::sleep_for(10ms);
    }
}

// One query's single value from a database file, as the sqlite3 shell would show it.
std::string query(const std::filesystem::path& db, const std::string& sql) {
    auto c = sqlite_migrate::Connection::open(db.string());
    // Failures come back as text instead of stopping the test, so a comparison that fails prints
    // the reason in place of the rows.
    if (!c) return "open failed";
    auto st = c->prepare(sql);
    if (!st) return st.error().text();
    std::string out;
    for (;;) {
        auto row = st->step();
        // A step that reports an error ends the loop just as the end of the rows does, so the rows
        // gathered up to then are returned. Every row ends in a newline, which is why expected
        // values read "1\n", and a query without rows gives an empty string.
        if (!row || !*row) break;
        for (int i = 0; i < st->column_count(); ++i) {
            if (i) out += "|";
            // SQLite returns a null pointer for the text of a NULL column. It is shown as nothing
            // between the bars, so a row of 1, NULL, 2 becomes "1||2".
            const auto* p = sqlite3_column_text(st->raw(), i);
            out += p ? reinterpret_cast<const char*>(p) : "";
        }
        out += "\n";
    }
    return out;
}

// Gives the leading number of the first row, or -1 when there is no row. std::stoll stops at the
// newline, so "2\n" is 2, and a text without a number, such as "open failed", makes it throw,
// which fails the test instead of passing as a count.
std::int64_t count(const std::filesystem::path& db, const std::string& sql) {
    const std::string v = query(db, sql);
    return v.empty() ? -1 : std::stoll(v);
}

// Items f0 (newest) … f{n-1}, each with a file name of its id.
void fill(sync::replica::Replica& r, int n) {
    // The times fall by 100 s per item, so f3 is taken at 1'699'999'700 and the newest-first
    // timeline has item f{i} at index i. Tests lean on that when they select by index. The file
    // name lets a search for "f3." find f3 alone, since f30.jpg has no dot after the 3.
    for (int i = 0; i < n; ++i) {
        auto it = item(fmt::format("f{}", i), 1'700'000'000 - i * 100);
        it.filename = fmt::format("f{}.jpg", i);
        put_item(r, it);
    }
}

// A local library in a temporary data directory.
class LocalApp : public ::testing::Test {
protected:
    // The data directory need not exist yet: tests call this on an empty temporary directory and
    // rely on open_local to make it. The manual clock is put in after opening, so it governs what
    // the App does from then on, not the opening itself.
    App open() {
        auto a = App::open_local(data(), "ann");
        EXPECT_TRUE(a) << a.error();
        a->clock = clock;
        return std::move(*a);
    }
    // A separate connection to the file the App reads, so writes through it are foreign to the
    // App, like those of another process. The result is dereferenced unchecked, so the data
    // directory must already be there. Callers hold it in a block of its own to close it before
    // the App goes on.
    sync::replica::Replica writer() { return *sync::replica::open_replica(data() / "replica.sqlite"); }
    App fresh_with_items_and_an_album();
    std::filesystem::path data() const { return dir.path() / data_name; }
    std::filesystem::path library() const { return data() / "library.sqlite"; }
    std::filesystem::path replica_file() const { return data() / "replica.sqlite"; }

    ScopedDataHome home;
    TempDir dir;
    // The three path helpers build on this name at every call, so assigning it moves the fixture
    // to another directory. Set it before opening an App or a writer, or the two would use
    // different files.
    std::string data_name = "data";
    // Shared with the Apps that open() returns, so moving the clock here changes the time they see
    // at once.
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
};

// ---------------------------------------------------------------- messages

TEST(AppMsg, EveryTagHasItsPayloadKind) {
    using K = AppMsg::PayloadKind;
    // The samples cover payloads of different shapes, among them both states of the optional text,
    // a message with no text and one with text, because each must count as well formed.
    const std::vector<AppMsg> made = {
        AppMsg::show_panel(1), AppMsg::select(2), AppMsg::open_item(3), AppMsg::wheel(1.0f),
        AppMsg::search_changed("x"), AppMsg::remove_tag("t"), AppMsg::set_album_picker(true),
        AppMsg::set_person_filter(std::nullopt), AppMsg::set_person_filter("p"), AppMsg::open_memory(0),
        AppMsg::viewport_resized(1, 2), AppMsg::window_action(3), AppMsg::quit(), AppMsg::back(),
    };
    for (const auto& m : made) EXPECT_TRUE(m.well_formed()) << int(m.tag);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::SetPersonFilter), K::OptionalText);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::ViewportResized), K::Size);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::Wheel), K::Float);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::RemoveTag), K::Text);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::Quit), K::None);
    int texts = 0;
    // The sum runs over the whole tag range, adding 1 for each tag whose payload is text. A new
    // text message therefore changes the total and has to be entered here too.
    for (int t = 0; t <= AppMsg::LAST_TAG; ++t) texts += AppMsg::kind_of(AppMsg::Tag(t)) == K::Text;
    EXPECT_EQ(texts, 14);
    // The plain constructor accepts a payload that does not fit its tag; well_formed is what tells
    // them apart. The update handler's last case sends such messages and expects them to be
    // ignored.
    EXPECT_FALSE(AppMsg(AppMsg::Select, std::string("x")).well_formed());

    // A copy owns its text.
    AppMsg original = AppMsg::search_changed("beach");
    AppMsg copy = original.clone();
    original.payload = std::string("gone");
    EXPECT_EQ(copy.text(), "beach");
    EXPECT_EQ(copy, AppMsg::search_changed("beach"));
}

TEST(AppState, StateOnlyConstructionHasTheInitialValues) {
    // Built without a channel, a transport or a session, so nothing runs in the background and the
    // values below cannot shift during the checks.
    App a = App::state_only("ann");
    EXPECT_EQ(a.user, "ann");
    EXPECT_EQ(a.scopes, std::vector<std::string>{"user/ann"});
    EXPECT_FALSE(a.events_tx);
    EXPECT_FALSE(a.transport);
    EXPECT_FALSE(a.session);
    EXPECT_EQ(a.panel, 0);
    EXPECT_EQ(a.grid_columns, 4u);
    EXPECT_EQ(a.sync_status, SyncStatus(SyncStatus::Synced));
    EXPECT_EQ(a.tiles.capacity, 4096u);
    EXPECT_EQ(a.change_counter(), 0u);
    EXPECT_FALSE(a.caption_controls());
    // Its replica is in memory: the reload answers empty lists and counts as a change.
    a.reload();
    EXPECT_TRUE(a.timeline.empty());
    EXPECT_EQ(a.change_counter(), 1u);
    EXPECT_EQ(a.tile_generation, 1u);
    // A pass without a transport keeps the status and still reloads.
    a.sync_and_reload();
    EXPECT_EQ(a.sync_status, SyncStatus(SyncStatus::Synced));
    EXPECT_EQ(a.change_counter(), 2u);
}

TEST_F(LocalApp, TheFrameHookAppliesEveryEventOnce) {
    App a = open();
    ASSERT_TRUE(a.events_tx);
    EXPECT_EQ(a.events_tx->capacity(), 256u);
    auto before = a.change_counter();
    EXPECT_FALSE(a.tick(0.016f));
    EXPECT_EQ(a.change_counter(), before) << "a frame without events changes nothing";
    // Two texts are sent before a single tick: both are applied, in the order sent, and the later
    // one is what remains in detect_status.
    a.events_tx->send(app::WorkerEvent::DetectStatus{"models 1/4"});
    a.events_tx->send(app::WorkerEvent::DetectStatus{"ready"});
    {
        // The row is committed before DetectDone is sent, because the reload that this event
        // causes has to find it.
        auto r = writer();
        fill(r, 1);
    }
    a.events_tx->send(app::WorkerEvent::DetectDone{});
    EXPECT_FALSE(a.tick(0.016f));
    EXPECT_EQ(a.detect_status, "ready");
    EXPECT_EQ(a.timeline.size(), 1u);
    // Each event counts once, and the reload of the last one once more.
    EXPECT_EQ(a.change_counter(), before + 4);
}

TEST(AppState, TheViewHandsTheAppToTheScreens) {
    App a = App::state_only("ann");
    ui::element::FrameArena arena;
    ui::runtime::UiTheme theme;
    (void)a.view(arena, 80, 24, theme);  // no screens installed: an empty tree
    // Static variables can be written by a lambda that captures nothing, so the screens callback
    // stays captureless and can still report which App and which width it was given.
    static App* seen = nullptr;
    static float seen_width = 0;
    a.screens = [](App& app, ui::element::FrameArena& ar, float w, float, ui::runtime::UiTheme&) {
        seen = &app;
        seen_width = w;
        return ui::element::column<AppMsg>(ar);
    };
    (void)a.view(arena, 80, 24, theme);
    EXPECT_EQ(seen, &a);
    EXPECT_EQ(seen_width, 80);
    // take_requests hands the queued window requests over and leaves the queue empty, so the same
    // request is not carried out again on the next frame.
    a.window_actions = {app::WindowRequest::minimise()};
    EXPECT_EQ(a.take_requests().size(), 1u);
    EXPECT_TRUE(a.window_actions.empty());
}

// ---------------------------------------------------------------- the update handler

struct Step {
    AppMsg msg;
    std::chrono::milliseconds advance{0};  // the clock moves before the message
};

// One scripted run. start prepares the App after the common setup, the steps go through update in
// order, and then the three expectations are compared. The numbers that open the names run from 0
// to 50, in step with the 51 tags the runner wants to have seen.
struct HandlerCase {
    const char* name;
    std::function<void(App&)> start;
    std::vector<Step> steps;
    // The answers of earlier steps are overwritten. In the case with three back messages, it is
    // the third that must answer true, once the viewer is closed and the first panel is shown.
    bool answer;          // of the last message
    // Signed, because the unsigned difference is cast before it is compared. Ignored messages must
    // add 0, so the sum over several steps also shows how many of them took effect.
    std::int64_t delta;   // change_counter over all steps
    std::function<void(const App&)> check;
};

// Each case begins with items f0 to f9 in the timeline, the tag t1 in the replica, selection 0,
// panel 0 and four grid columns. data_dir is needed by the disconnect case, which looks for the
// library file made there.
std::vector<HandlerCase> handler_cases(const std::filesystem::path& data_dir) {
    auto none = [](App&) {};
    // Sets the field directly instead of sending a message, so a case starts from the wanted index
    // without depending on another handler.
    auto at = [](std::uint64_t i) { return [i](App& a) { a.selected = i; }; };
    auto viewer_on_albums = [](App& a) {
        a.viewer_open = true;
        a.panel = 1;
    };
    // Clears the lists in memory while the rows stay in the replica. The cases that use it show
    // that stepping, opening and editing depend on the timeline shown.
    auto empty = [](App& a) {
        a.timeline.clear();
        a.days.clear();
    };
    auto with_form = [](App& a) { a.login.emplace(); };
    auto pending = [](App& a) {
        a.login.emplace();
        a.login->pending_adoption = sync::replica::RemoteSession{"http://s", "bob", "tok"};
    };
    // The made-up memory lists the given id first and f0 second. With "nope" as the first id the
    // jump must do nothing, although f0 is in the timeline: the first item alone decides.
    auto memory_of = [](std::string id) {
        return [id](App& a) {
            a.viewer_open = true;
            a.panel = 2;
            a.memories = {ingest::memories::Memory{"m", {id, "f0"}, 0, 0, {}}};
        };
    };
    // Most step cases are checked by the index alone. With four columns, down from 1 gives 5, down
    // from 8 would give 12 and stops at 9, and up from 2 stops at 0. Up from 7 with UINT64_MAX
    // columns must also stop at 0, so the subtraction may not wrap around.
    auto sel = [](std::uint64_t i) { return [i](const App& a) { EXPECT_EQ(a.selected, i); }; };
    // For cases where the answer and the counter difference already say enough.
    auto nothing = [](const App&) {};
    using M = AppMsg;
    // The wheel cases depend on the clock. Starting at 5, the first notch goes to 4, the one 300
    // ms later is dropped, and the one at 700 ms goes to 3, so the counter rises by 2. Values of
    // 0.4, -0.4 and NaN do not move and leave no time behind, whereas a full notch on an empty
    // timeline records its time without counting as a change.
    return {
        {"0 shows a panel and closes the viewer", [](App& a) { a.viewer_open = true; }, {{M::show_panel(2)}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.panel, 2); EXPECT_FALSE(a.viewer_open); }},
        {"0 for the panel shown changes nothing", none, {{M::show_panel(0)}}, false, 0, nothing},
        {"1 selects", none, {{M::select(3)}}, false, 1, sel(3)},
        {"1 at n changes nothing", at(2), {{M::select(10)}}, false, 0, sel(2)},
        {"2 opens an item", none, {{M::open_item(4)}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.selected, 4u); EXPECT_TRUE(a.viewer_open); }},
        {"2 past the end changes nothing", none, {{M::open_item(11)}}, false, 0,
         [](const App& a) { EXPECT_FALSE(a.viewer_open); }},
        {"3 clamps at 0 and still counts", none, {{M::left()}}, false, 1, sel(0)},
        {"4 clamps at 9 and still counts", at(9), {{M::right()}}, false, 1, sel(9)},
        {"5 by a row clamps at 0", at(2), {{M::up()}}, false, 1, sel(0)},
        {"6 by a row", at(1), {{M::down()}}, false, 1, sel(5)},
        {"6 by a row clamps at the end", at(8), {{M::down()}}, false, 1, sel(9)},
        {"6 with one column", [](App& a) { a.set_grid_columns(1); }, {{M::down()}}, false, 1, sel(1)},
        {"5 with more columns than any index", [](App& a) { a.set_grid_columns(UINT64_MAX); a.selected = 7; },
         {{M::up()}}, false, 1, sel(0)},
        {"6 with columns set to 0 steps by 1", [](App& a) { a.set_grid_columns(0); }, {{M::down()}}, false, 1,
         sel(1)},
        {"steps on an empty timeline do nothing", empty, {{M::left()}, {M::right()}, {M::up()}, {M::down()},
         {M::viewer_next()}, {M::viewer_previous()}, {M::open_viewer()}}, false, 0, sel(0)},
        {"7 opens the viewer", none, {{M::open_viewer()}}, false, 1, [](const App& a) { EXPECT_TRUE(a.viewer_open); }},
        {"8 three times: viewer, panel, end", viewer_on_albums, {{M::back()}, {M::back()}, {M::back()}}, true, 2,
         [](const App& a) { EXPECT_EQ(a.panel, 0); EXPECT_FALSE(a.viewer_open); }},
        {"8 first closes only the viewer", viewer_on_albums, {{M::back()}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.panel, 1); EXPECT_FALSE(a.viewer_open); }},
        {"9 and 10 step in the viewer", at(5), {{M::viewer_next()}, {M::viewer_next()}, {M::viewer_previous()}}, false,
         3, sel(6)},
        {"11 twice in 300 ms moves once, again after 400 ms", at(5),
         {{M::wheel(1.0f)}, {M::wheel(1.0f), 300ms}, {M::wheel(1.0f), 400ms}}, false, 2, sel(3)},
        {"11 below half a notch never moves", at(5), {{M::wheel(0.4f)}, {M::wheel(-0.4f), 1s}, {M::wheel(NAN), 1s}},
         false, 0, [](const App& a) { EXPECT_EQ(a.selected, 5u); EXPECT_FALSE(a.last_wheel_step); }},
        {"11 backwards steps to the next item", at(5), {{M::wheel(-2.0f)}}, false, 1, sel(6)},
        {"11 on an empty timeline still records its time", empty, {{M::wheel(1.0f)}}, false, 0,
         [](const App& a) { EXPECT_TRUE(a.last_wheel_step); }},
        {"12 searches and reloads", at(7), {{M::search_changed("f3.")}}, false, 1,
         [](const App& a) {
             // "f3." matches only the file name f3.jpg, so one row is left and selection 7 has to
             // fall back to 0. library_items still says 10 because it counts the library before
             // the search. An ASSERT here leaves just this lambda; the runner goes on to the next
             // case.
             ASSERT_EQ(a.timeline.size(), 1u);
             EXPECT_EQ(a.timeline[0].id, "f3");
             EXPECT_EQ(a.selected, 0u);
             EXPECT_EQ(a.library_items, 10u);
         }},
        {"12 blanks filter nothing", none, {{M::search_changed("   ")}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.timeline.size(), 10u); }},
        {"13 sets the tag field once", none, {{M::tag_input_changed("x")}, {M::tag_input_changed("x")}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.tag_input, "x"); }},
        {"14 with a blank name does nothing", [](App& a) { a.tag_input = "  "; }, {{M::add_tag()}}, false, 0,
         [](const App& a) { EXPECT_EQ(a.tag_input, "  "); }},
        {"14 tags the selection", [](App& a) { a.tag_input = " sea "; }, {{M::add_tag()}}, false, 1,
         [](const App& a) {
             // The blanks around " sea " are cut before the tag is stored, and the field is
             // emptied only because the tag was made: the blank-name case above keeps its text.
             // The tag lands on f0, the item at selection 0, as a pair of id and name.
             EXPECT_EQ(a.tag_input, "");
             ASSERT_TRUE(a.item_tags.contains("f0"));
             EXPECT_EQ(a.item_tags.at("f0").at(0).second, "sea");
         }},
        {"15 removes a tag", none, {{M::remove_tag("t1")}}, false, 1, nothing},
        {"16 sets the album title", none, {{M::album_title_changed("Trip")}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.album_title, "Trip"); }},
        {"17 with a blank title does nothing", [](App& a) { a.album_title = " "; }, {{M::create_album()}}, false, 0,
         [](const App& a) { EXPECT_EQ(a.album_title, " "); EXPECT_TRUE(a.albums.empty()); }},
        {"17 creates an album", [](App& a) { a.album_title = " Trip "; }, {{M::create_album()}}, false, 1,
         [](const App& a) {
             // The stored title is trimmed, and the new album is in the list after the one
             // message, without a further reload by the test.
             ASSERT_EQ(a.albums.size(), 1u);
             EXPECT_EQ(a.albums[0].title, "Trip");
             EXPECT_EQ(a.album_title, "");
         }},
        {"18 opens the album picker", none, {{M::set_album_picker(true)}}, false, 1,
         [](const App& a) { EXPECT_TRUE(a.album_picker); }},
        {"19 adds to an album and closes the picker", [](App& a) { a.album_picker = true; },
         {{M::add_to_album("alb")}}, false, 1, [](const App& a) { EXPECT_FALSE(a.album_picker); }},
        {"20 from the viewer on albums shows the filtered timeline", viewer_on_albums,
         {{M::set_person_filter("p")}}, false, 1,
         [](const App& a) {
             // One message closes the viewer, goes from panel 1 to panel 0 and sets the filter,
             // yet counts as one change. Nobody is stored under "p", so the timeline must be empty
             // and not fall back to showing everything.
             EXPECT_FALSE(a.viewer_open);
             EXPECT_EQ(a.panel, 0);
             EXPECT_EQ(a.person_filter, "p");
             EXPECT_TRUE(a.timeline.empty());
         }},
        {"21 opens a filled form", none, {{M::open_sign_in()}}, false, 1,
         [](const App& a) {
             // No session is remembered in this App's replica, so the form takes the App's own
             // user and leaves the server blank.
             ASSERT_TRUE(a.login);
             EXPECT_EQ(a.login->sign_in_user, "ann");
             EXPECT_EQ(a.login->sign_in_server, "");
         }},
        {"22 closes the form and its pending session", pending, {{M::close_sign_in()}}, false, 1,
         [](const App& a) { EXPECT_FALSE(a.login); }},
        {"22 without a form changes nothing", none, {{M::close_sign_in()}}, false, 0, nothing},
        {"23-25 fill an open form", with_form,
         {{M::sign_in_server_changed("s")}, {M::sign_in_user_changed("u")}, {M::sign_in_password_changed(" p ")}},
         false, 3,
         [](const App& a) {
             // The password keeps its blanks, since they may belong to it.
             EXPECT_EQ(a.login->sign_in_server, "s");
             EXPECT_EQ(a.login->sign_in_user, "u");
             EXPECT_EQ(a.login->sign_in_password, " p ");
         }},
        {"23-25 without a form drop their text", none,
         {{M::sign_in_server_changed("s")}, {M::sign_in_user_changed("u")}, {M::sign_in_password_changed("p")}},
         false, 0, [](const App& a) { EXPECT_FALSE(a.login); }},
        {"26 without a password", [](App& a) {
             // Server and user are given and the password is left empty, so the form's own check
             // answers with an error text. That text has to be drawn, so the refusal counts as a
             // change.
             a.login.emplace();
             a.login->sign_in_server = "http://s";
             a.login->sign_in_user = "u";
         },
         {{M::password_sign_in()}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.login->sign_in_error, "server, username, and password required"); }},
        {"27 without a server", [](App& a) {
             // " / " comes down to nothing once blanks and the slash are taken off, so it must be
             // treated like a missing server although the field is not empty.
             a.login.emplace();
             a.login->sign_in_server = " / ";
             a.login->sign_in_user = "u";
         },
         {{M::passkey_sign_in()}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.login->sign_in_error, "server and username required for passkey"); }},
        {"26 and 27 without a form do nothing", none, {{M::password_sign_in()}, {M::passkey_sign_in()}}, false, 0,
         nothing},
        {"28 and 29 without a pending session do nothing", with_form, {{M::adopt_library()}, {M::keep_library_local()}},
         false, 0, [](const App& a) { EXPECT_FALSE(a.login->sign_in_notice); }},
        {"28 and 29 without a form do nothing", none, {{M::adopt_library()}, {M::keep_library_local()}}, false, 0,
         nothing},
        {"29 keeps the library local", pending, {{M::keep_library_local()}}, false, 1,
         [](const App& a) {
             // Declining drops the pending session but leaves the form open with a notice, so the
             // user sees what happened. No session may come into being on this path.
             ASSERT_TRUE(a.login);
             EXPECT_FALSE(a.login->pending_adoption);
             EXPECT_EQ(a.login->sign_in_notice, "cancelled \u2014 this library stays local");
             EXPECT_FALSE(a.session);
         }},
        {"30 then 32 ask and cancel", none, {{M::ask_disconnect()}, {M::cancel_disconnect()}}, false, 2,
         [](const App& a) { EXPECT_FALSE(a.confirm_disconnect); }},
        {"31 disconnects onto the local library", [](App& a) { a.confirm_disconnect = true; },
         {{M::confirm_disconnect()}}, false, 1,
         [data_dir](const App& a) {
             // Disconnecting clears the question, goes back to a transport of the local kind and
             // creates the library file on disk. The lambda copies the path, so it does not depend
             // on the argument of handler_cases living on.
             EXPECT_FALSE(a.confirm_disconnect);
             EXPECT_EQ(a.sync_status, SyncStatus(SyncStatus::Synced));
             EXPECT_NE(dynamic_cast<const sync::LocalTransport*>(a.transport.get()), nullptr);
             EXPECT_TRUE(std::filesystem::exists(data_dir / "library.sqlite"));
         }},
        {"33 sets the new user field", none, {{M::new_user_name_changed("bob")}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.new_user_input, "bob"); }},
        {"34 with blanks does nothing", [](App& a) { a.new_user_input = "   "; }, {{M::create_user()}}, false, 0,
         [](const App& a) { EXPECT_EQ(a.new_user_input, "   "); }},
        {"34 trims the name and empties the field", [](App& a) { a.new_user_input = "  bob  "; },
         {{M::create_user()}}, false, 1, [](const App& a) { EXPECT_EQ(a.new_user_input, ""); }},
        {"35 and 36 without a session do nothing", none, {{M::delete_user("bob")}, {M::reset_user_password("bob")}},
         false, 0, nothing},
        {"37 and 38 set the password fields", none, {{M::old_password_changed("o")}, {M::new_password_changed("n")}},
         false, 2, [](const App& a) { EXPECT_EQ(a.old_password + a.new_password, "on"); }},
        {"39 keeps the fields", [](App& a) { a.old_password = "o"; }, {{M::change_password()}}, false, 0,
         [](const App& a) { EXPECT_EQ(a.old_password, "o"); }},
        {"40 marks a favourite", at(2), {{M::toggle_favorite()}}, false, 1,
         [](const App& a) { EXPECT_TRUE(a.timeline.at(2).favorite); }},
        {"41 turns the item", at(2), {{M::rotate()}, {M::rotate()}}, false, 2,
         [](const App& a) { EXPECT_EQ(a.timeline.at(2).rotation, 2); }},
        {"42 moves to the trash", at(9), {{M::move_to_trash()}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.timeline.size(), 9u); EXPECT_EQ(a.selected, 8u); }},
        {"40-42 without a selection do nothing", empty, {{M::toggle_favorite()}, {M::rotate()}, {M::move_to_trash()}},
         false, 0, nothing},
        {"43 sets the import path", none, {{M::import_path_changed("/x")}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.import_path, "/x"); }},
        {"44 with a blank path does nothing", [](App& a) { a.import_path = " "; }, {{M::start_import()}}, false, 0,
         [](const App& a) { EXPECT_FALSE(a.importing); }},
        {"45 and 46 without a channel do nothing", none, {{M::pick_import_folder()}, {M::pick_import_archive()}},
         false, 0, nothing},
        {"47 jumps to a memory's first item", memory_of("f4"), {{M::open_memory(0)}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.selected, 4u); EXPECT_EQ(a.panel, 0); EXPECT_FALSE(a.viewer_open); }},
        {"47 out of range or missing item does nothing", memory_of("nope"), {{M::open_memory(0)}, {M::open_memory(1)}},
         false, 0, [](const App& a) { EXPECT_EQ(a.panel, 2); }},
        {"48 ignores less than a unit", [](App& a) { a.viewport = {100, 40}; },
         {{M::viewport_resized(100.5f, 40.5f)}}, false, 0,
         [](const App& a) { EXPECT_EQ(a.viewport, (app::Viewport{100, 40})); }},
        {"48 stores a unit's change", [](App& a) { a.viewport = {100, 40}; },
         {{M::viewport_resized(100.5f, 40.5f)}, {M::viewport_resized(101, 40)}}, false, 1,
         [](const App& a) { EXPECT_EQ(a.viewport, (app::Viewport{101, 40})); }},
        {"49 close ends the program at once", none, {{M::window_action(3)}}, true, 0,
         [](const App& a) { EXPECT_TRUE(a.window_actions.empty()); }},
        {"49 keeps at most eight", none,
         {{M::window_action(1)}, {M::window_action(1)}, {M::window_action(1)}, {M::window_action(1)},
          {M::window_action(1)}, {M::window_action(1)}, {M::window_action(1)}, {M::window_action(1)},
          {M::window_action(1)}},
         false, 0, [](const App& a) { EXPECT_EQ(a.window_actions.size(), 8u); }},
        {"50 quits", none, {{M::quit()}}, true, 0, nothing},
        {"a payload of another kind is ignored", at(4),
         {{AppMsg(M::Select, std::string("1"))}, {AppMsg(M::Quit, std::uint8_t{1})}, {AppMsg(M::Tag(51))}}, false, 0,
         sel(4)},
    };
}

// Runs the cases one after another, each with an App, a clock and an emptied directory of its own,
// so that no case sees what an earlier one left behind.
TEST(UpdateHandler, ScriptedMessages) {
    ScopedDataHome home;
    // Collects the tags that were really sent. The size check after the loop turns a message
    // without a case into a failure.
    std::set<int> tags_seen;
    TempDir dir;
    for (const auto& c : handler_cases(dir.path())) {
        SCOPED_TRACE(c.name);
        // The disconnect case leaves a library file in this directory. Without the removal, a
        // later check for that file could pass on the old one.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        App a = App::state_only("ann", dir.path());
        auto clock = std::make_shared<common::ManualClock>();
        a.clock = clock;
        // The rows go in through the App's own replica, as it is the connection the App reads, and
        // the reload below brings them into the timeline.
        fill(a.replica, 10);
        pixorafe::testing::put_tag(a.replica, "t1", "old");
        a.reload();
        // Runs after the reload, which would otherwise rebuild the lists that some cases clear or
        // replace.
        c.start(a);
        // Taken after start, so changes made while preparing the case, such as setting the grid
        // columns, are not counted against its steps.
        const std::uint64_t before = a.change_counter();
        bool answer = false;
        for (const auto& s : c.steps) {
            clock->advance(s.advance);
            // update gets a clone, so the message in the case stays as it was written whatever the
            // handler does with its argument.
            AppMsg m = s.msg.clone();
            // The last case sends tag 51, one past LAST_TAG, to show that an unknown tag is
            // ignored. It is left out here, or the set would hold 52 entries.
            if (m.tag <= AppMsg::LAST_TAG) tags_seen.insert(m.tag);
            answer = a.update(m);
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(static_cast<std::int64_t>(a.change_counter() - before), c.delta);
        c.check(a);
    }
    // Tags 0 to 50 make 51. Raising LAST_TAG without adding a case leaves the set short of the
    // real range, and this number has to be raised together with it.
    EXPECT_EQ(tags_seen.size(), 51u);
}

TEST(UpdateHandler, TrashBeforeTheEpochWritesZero) {
    ScopedDataHome home;
    App a = App::state_only("ann");
    // The clock stands 100 s before the epoch, where a plain conversion would give the time -100.
    auto clock = std::make_shared<common::ManualClock>(std::chrono::system_clock::time_point{-100s});
    a.clock = clock;
    fill(a.replica, 2);
    a.reload();
    a.update(AppMsg::move_to_trash());
    auto row = sync::replica::get_item(a.replica, "f0");
    // Two checks in one: the read itself must succeed, and it must have found a row.
    ASSERT_TRUE(row && *row);
    // The stored time is 0, not -100. It is still a value and not an absent one, so the item
    // counts as trashed.
    EXPECT_EQ((*row)->deleted_at, 0);
}

// ---------------------------------------------------------------- sessions

TEST_F(LocalApp, OpenSessionFollowsTheRememberedSession) {
    // token says whether the third key, the token, is stored next to server and user; remote says
    // which kind of App must come out.
    struct Case {
        const char* name;
        bool token;
        bool remote;
    } cases[] = {{"three keys open the server", true, true}, {"two keys open the local library", false, false}};
    const std::string server = closed_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own: the last case's session workers may still be closing their
        // replica files, and a new database made at the same place would cut them short.
        data_name = std::string("data-") + (c.remote ? "remote" : "local");
        std::filesystem::create_directories(data());
        {
            auto r = writer();
            if (c.token) {
                ASSERT_TRUE(sync::replica::save_remote_session(r, server, "bob", "tok"));
                // The token is stored sealed, never in the clear.
                EXPECT_EQ(query(replica_file(), "SELECT value FROM meta WHERE key = 'remote_token'").find("tok\n"),
                          std::string::npos);
            } else {
                // Server and user alone are no complete session, so they must not be used: the App
                // below opens as ann, not as the remembered bob.
                ASSERT_TRUE(sync::replica::meta_set(r, "remote_server", server));
                ASSERT_TRUE(sync::replica::meta_set(r, "remote_user", "bob"));
            }
        }
        ::setenv("PIXORA_USER", "ann", 1);
        // The environment names ann while the replica remembers bob, so the resulting user shows
        // which source won. The variable is removed right after the call and before the assertion,
        // which could leave the test early and pass the setting on to later tests.
        auto a = app::open_session(data(), main::user_name());
        ::unsetenv("PIXORA_USER");
        ASSERT_TRUE(a) << a.error();
        if (c.remote) {
            EXPECT_EQ(a->user, "bob");
            EXPECT_EQ(a->scopes, std::vector<std::string>{"user/bob"});
            EXPECT_EQ(a->session, (app::ServerSession{server, "tok"}));
            // The shared holder has to agree with the App's own field from the start, before a
            // frame has run.
            EXPECT_EQ(a->shared_session->get(), (app::ServerSession{server, "tok"}));
            // The server's pass is the sync worker's; its failure reaches the status line.
            frames_until_reported(*a);
            EXPECT_EQ(a->sync_status.kind, SyncStatus::Failed);
            EXPECT_TRUE(a->sync_status.text.starts_with("offline: ")) << a->sync_status.text;
        } else {
            EXPECT_EQ(a->user, "ann");
            EXPECT_FALSE(a->session);
            EXPECT_EQ(a->sync_status, SyncStatus(SyncStatus::Synced));
            // The local case makes its library file while opening; no pass has to be asked for
            // first.
            EXPECT_TRUE(std::filesystem::exists(library()));
        }
    }
}

TEST_F(LocalApp, OpeningFailures) {
    // A replica that is not SQLite.
    std::filesystem::create_directories(data());
    { std::ofstream(replica_file()) << std::string(4096, 'x'); }
    // 4096 bytes of x fill a page but lack the SQLite file header, so SQLite answers with its code
    // 26, not a database. The exact text is pinned because it is what the caller gets as the
    // error.
    auto bad = App::open_local(data(), "ann");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "sqlite: file is not a database (code 26)");

    // A data directory blocked by a file: no database is opened.
    const auto blocked = dir.path() / "file";
    { std::ofstream(blocked) << "x"; }
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two lambdas would have different types and could not share one braced list.
    for (auto* open : {+[](const std::filesystem::path& d) { return App::open_local(d, "ann"); },
                       +[](const std::filesystem::path& d) { return app::open_session(d, "ann"); }}) {
        // The path leads through a regular file, so the directory cannot be created for any
        // account, whatever its rights. A permission bit would not hold back a privileged one.
        auto a = open(blocked / "data");
        ASSERT_FALSE(a);
        EXPECT_FALSE(a.error().empty());
    }
    auto made = App::create(blocked / "data", "ann", nullptr, std::nullopt);
    ASSERT_FALSE(made);
}

// A library an older release made under the caller's umask is open to other accounts; every way of
// opening it closes the data directory itself and leaves the files in it as they are.
TEST_F(LocalApp, OpeningClosesADataDirectoryOpenToOthers) {
    // The mask keeps the permission and special bits and drops the file type. A failed stat gives
    // a value that matches no expected mode, so a missing path fails the comparison.
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
    };
    const struct {
        const char* what;
        std::expected<App, std::string> (*open)(const std::filesystem::path&);
    } cases[] = {
        {"saved session", +[](const std::filesystem::path& d) { return app::open_session(d, "ann"); }},
        {"local library", +[](const std::filesystem::path& d) { return App::open_local(d, "ann"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        data_name = std::string("data-") + c.what;
        std::filesystem::create_directories(data());
        (void)writer();
        // The modes are set explicitly, so the starting point does not depend on the umask of
        // whoever runs the tests.
        ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(replica_file().c_str(), 0644), 0);
        auto a = c.open(data());
        ASSERT_TRUE(a) << a.error();
        // Formatted in octal so that a failure reads like a mode. With 700 on the directory, other
        // accounts cannot pass through it, so the 644 on the file inside no longer lets them read
        // it.
        EXPECT_EQ(fmt::format("{:o}", mode(data())), "700");
        EXPECT_EQ(fmt::format("{:o}", mode(replica_file())), "644");
    }
}

TEST_F(LocalApp, AFailedFirstPassStillFillsTheTimeline) {
    std::filesystem::create_directories(data());
    {
        // The rows are in the file before the App is opened, so they can only come from the reload
        // at opening, not from the unreachable server.
        auto r = writer();
        fill(r, 3);
    }
    auto a = App::open_remote(data(), "ann", closed_server(), "tok");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->timeline.size(), 3u) << "the timeline does not wait for the server";
    // Exactly one change: the first reload. The worker's failure comes later, through the ticks
    // below.
    EXPECT_EQ(a->change_counter(), 1u);
    frames_until_reported(*a);
    EXPECT_EQ(a->sync_status.kind, SyncStatus::Failed);
    EXPECT_TRUE(a->sync_status.text.starts_with("offline: ")) << a->sync_status.text;
    // The failed pass is reported in the status and leaves the three rows in place.
    EXPECT_EQ(a->timeline.size(), 3u);
}

TEST_F(LocalApp, SavedLoginFillsTheForm) {
    App a = open();
    const std::string server = closed_server();
    // The cases share one App and build on each other. The session remembered in the second case
    // is still stored in the third, where the session in use must win, and in the fourth, where
    // the table it was stored in is gone.
    struct Case {
        const char* name;
        std::function<void(App&)> start;
        std::string server, user;
    } cases[] = {
        {"nothing remembered", [](App&) {}, "", "ann"},
        {"remembered session", [](App& x) { ASSERT_TRUE(sync::replica::save_remote_session(x.replica, "http://r", "rob", "t")); },
         "http://r", "rob"},
        {"session in use wins", [](App& x) { x.session = app::ServerSession{"http://s", "t"}; }, "http://s", "ann"},
        {"a failed read falls back to the user",
         [](App& x) {
             // The session set by the case before is removed first; it would win again and hide
             // the failed read that this case is about.
             x.session.reset();
             ASSERT_TRUE(x.replica.conn().exec("DROP TABLE meta"));
         },
         "", "ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.start(a);
        // Every field of the old form is filled, so the comparison below shows that loading
        // replaces the whole form, including password, error, notice and pending session, and not
        // just server and user.
        a.login = app::SignInForm{"old", "old", "pw", "err", "note", sync::replica::RemoteSession{"a", "b", "c"}, true};
        const auto before = a.change_counter();
        app::load_saved_login(a);
        EXPECT_EQ(a.change_counter(), before + 1);
        ASSERT_TRUE(a.login);
        EXPECT_EQ(*a.login, (app::SignInForm{c.server, c.user, "", std::nullopt, std::nullopt, std::nullopt, false}));
    }
}

// ---------------------------------------------------------------- reload and sync

TEST_F(LocalApp, ReloadFiltersAndClamps) {
    App a = open();
    {
        auto r = writer();
        fill(r, 40);
        // Both items get the same face vector, so grouping has to put them together: one person
        // with two items, whose first item is f1, the newer of the two.
        pixorafe::testing::detections(r, "f1", {}, {}, {{1, 0}});
        pixorafe::testing::detections(r, "f2", {}, {}, {{1, 0}});
    }
    a.reload();
    EXPECT_EQ(a.timeline.size(), 40u);
    // Faces without a person were clustered by the reload.
    ASSERT_EQ(a.people.size(), 1u);
    EXPECT_EQ(a.people[0].item_count, 2);
    EXPECT_EQ(a.people[0].first_item, "f1");

    {
        auto r = writer();
        // Three of the forty items get the word "sea", which is neither in their ids nor in their
        // file names, so the search has to look at detections as well.
        for (const char* id : {"f5", "f25", "f35"}) pixorafe::testing::detections(r, id, {"sea"}, {});
    }
    a.search = " sea ";
    a.reload();
    EXPECT_EQ(a.timeline.size(), 3u);
    EXPECT_EQ(a.library_items, 40u);
    a.search = "f1";  // f1, f10..f19
    a.reload();
    EXPECT_EQ(a.timeline.size(), 11u);
    a.search = "f3.";
    a.reload();
    EXPECT_EQ(a.timeline.size(), 1u);
    a.search = "f";
    // "f" matches all forty and the person narrows them to f1 and f2, so both filters have to
    // apply together. Selection 10 is then past the end and becomes 1, the last row.
    a.selected = 10;
    a.person_filter = a.people[0].person_id;
    a.reload();
    EXPECT_EQ(a.timeline.size(), 2u);
    EXPECT_EQ(a.selected, 1u);
    EXPECT_EQ(a.library_items, 40u);

    // Selection 10 after a reload that leaves 4 rows is 3.
    a.person_filter.reset();
    a.search = "f3";  // f3, f30..f39: eleven; narrow to four
    a.reload();
    a.search = "f3";
    {
        auto r = writer();
        // Trashes f30 to f36, seven items. Of the eleven matches f3, f37, f38 and f39 remain, so
        // selection 10 becomes 3, and the library count falls from 40 to 33.
        for (int i = 30; i < 37; ++i) {
            auto it = *sync::replica::get_item(r, fmt::format("f{}", i));
            it->deleted_at = 1;
            put_item(r, *it);
        }
    }
    a.selected = 10;
    a.reload();
    EXPECT_EQ(a.timeline.size(), 4u);
    EXPECT_EQ(a.selected, 3u);
    EXPECT_EQ(a.library_items, 33u);

    // A person filter whose query fails empties the timeline and closes the viewer.
    a.search.clear();
    a.person_filter = "p";
    a.viewer_open = true;
    {
        auto r = writer();
        // Without this table the person's items cannot be read. The reload must then show nothing
        // instead of the unfiltered library, and has to close the viewer, which would have no item
        // left to show.
        ASSERT_TRUE(r.conn().exec("DROP TABLE item_faces"));
    }
    const auto before = a.change_counter();
    a.reload();
    EXPECT_TRUE(a.timeline.empty());
    EXPECT_TRUE(a.days.empty());
    EXPECT_EQ(a.selected, 0u);
    EXPECT_FALSE(a.viewer_open);
    EXPECT_TRUE(a.people.empty());
    EXPECT_EQ(a.change_counter(), before + 1);
}

TEST_F(LocalApp, TheReloadLeavesNoTransactionAndKeepsTheCallers) {
    App a = open();
    {
        auto r = writer();
        fill(r, 3);
    }
    a.reload();
    EXPECT_EQ(a.timeline.size(), 3u);
    EXPECT_FALSE(a.replica.conn().in_transaction()) << "an open read would pin the replica's state";

    // A reload inside the caller's transaction reads its rows and leaves it open.
    ASSERT_TRUE(a.replica.conn().exec("BEGIN"));
    // Not committed, so this row is visible on the App's connection alone. Seeing four rows proves
    // that the reload read inside the open transaction. SQLite does not nest BEGIN, so the reload
    // must notice that one is already open.
    ASSERT_TRUE(a.replica.conn().exec(
        "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash) "
        "VALUES ('uncommitted', 'ann', 'user/ann', 1, 'photo', 5, 'h', '')"));
    a.reload();
    EXPECT_EQ(a.timeline.size(), 4u);
    EXPECT_TRUE(a.replica.conn().in_transaction());
    ASSERT_TRUE(a.replica.conn().exec("ROLLBACK"));
    // After the rollback the fourth row must go again: lists kept from inside the transaction may
    // not be taken for the current state.
    a.reload();
    EXPECT_EQ(a.timeline.size(), 3u);
}

// A reload over an unchanged replica filters the last full read again and keeps the other lists;
// whatever changes the replica in between (a write through another connection, through the
// App's own, a clustering, a local edit) makes it read everything again. Either way the lists
// equal those of an App that reads the replica for the first time.
TEST_F(LocalApp, AReloadOverAnUnchangedReplicaGivesWhatAFullReadGives) {
    App a = open();
    {
        auto r = writer();
        fill(r, 30);
        pixorafe::testing::put_tag(r, "t1", "Beach");
        pixorafe::testing::link_tag(r, "t1", "f3");
        pixorafe::testing::detections(r, "f4", {"beach"}, {}, {{1, 0}});
        pixorafe::testing::detections(r, "f5", {}, {"beach bar"}, {{1, 0}});
    }
    a.reload();
    ASSERT_EQ(a.people.size(), 1u);
    const std::string person = a.people[0].person_id;

    // Runs of the timeline statement on the App's connection: one per full read.
    const char* timeline_sql = state::library_statements()[0].sql;
    // SQLite counts how often a prepared statement has run, and the 0 leaves that counter as it
    // is, so callers compare two readings. This works because the replica hands out the same
    // cached statement for the same text. A failure gives -1.
    auto full_reads = [&] {
        auto st = a.replica.cached(timeline_sql);
        return st ? sqlite3_stmt_status((*st)->raw(), SQLITE_STMTSTATUS_RUN, 0) : -1;
    };
    // Builds a second App on its own connection to the file, with the same filters and session,
    // and lets it read everything. Its lists are the yardstick, so the shortcut taken by the first
    // App is compared with a real read and not with numbers written by hand.
    auto expect_as_read_afresh = [&](const std::string& step) {
        App b = App::state_only("ann", data());
        b.replica = *sync::replica::open_replica(replica_file());
        b.search = a.search;
        b.person_filter = a.person_filter;
        b.session = a.session;
        b.reload();
        EXPECT_EQ(a.timeline, b.timeline) << step;
        EXPECT_EQ(a.days, b.days) << step;
        EXPECT_EQ(a.albums, b.albums) << step;
        EXPECT_EQ(a.memories, b.memories) << step;
        EXPECT_EQ(a.item_tags, b.item_tags) << step;
        EXPECT_EQ(a.people, b.people) << step;
        EXPECT_EQ(a.library_items, b.library_items) << step;
        EXPECT_EQ(a.pending_uploads, b.pending_uploads) << step;
    };
    // The inner lambda copies the write function, because the parameter is gone by the time the
    // step runs. The connection closes when the step returns, before the App reloads.
    auto other = [&](std::function<void(sync::replica::Replica&)> write) {
        return [this, write](App&) {
            auto r = writer();
            write(r);
        };
    };
    auto none = [](App&) {};
    // The steps run in order on one App, and several depend on the one before: "then a search"
    // expects no read because the previous step has just caused one.
    struct Step {
        const char* name;
        std::function<void(App&)> write;
        const char* search;
        bool by_person;
        int full_reads;  // of the reload after the step
    } steps[] = {
        {"nothing", none, "", false, 0},
        {"a search", none, "beach", false, 0},
        {"a narrower search", none, "beach b", false, 0},
        {"a person", none, "", true, 0},
        {"a person and a search", none, "f", true, 0},
        {"no filter again", none, " ", false, 0},
        {"an item through another connection",
         other([](auto& r) { put_item(r, item("new", 1'800'000'000)); }), "", false, 1},
        {"then a search", none, "new", false, 0},
        {"a tag through the App's connection",
         [](App& app) {
             // A write on the App's own connection needs a case of its own: SQLite's data_version
             // does not change for commits made by the same connection, so a check by that value
             // alone would miss it.
             pixorafe::testing::put_tag(app.replica, "t2", "new tag");
             pixorafe::testing::link_tag(app.replica, "t2", "f9");
         },
         "new", false, 1},
        {"an album through another connection",
         other([](auto& r) {
             put(r, sync::replica::Row(sync::replica::AlbumRow{"al", "ann", "Trip", "user/ann", 1, std::nullopt}));
             put(r, sync::replica::Row(
                        sync::replica::AlbumItemRow{"al", "f2", "ann", 1, "user/ann", 1, std::nullopt}));
         }),
         "", false, 1},
        {"plain SQL through another connection",
         other([](auto& r) { ASSERT_TRUE(r.conn().exec("UPDATE items SET favorite = 1 WHERE id = 'f7'")); }), "f7",
         false, 1},
        {"a face to cluster through another connection",
         other([](auto& r) { pixorafe::testing::detections(r, "f6", {}, {}, {{1, 0}}); }), "", true, 1},
        {"then nothing", none, "", true, 0},
        {"a face's removal by SQL",
         other([](auto& r) { ASSERT_TRUE(r.conn().exec("DELETE FROM item_faces WHERE item_id = 'f4'")); }), "", false,
         1},
        {"a local edit", [](App& app) {
             // The edit runs before the counter is read, so the 0 is about the reload that
             // follows: after a local edit the kept lists are already right. Row 0 is then "new",
             // which the check after the loop finds marked.
             app.selected = 0;
             app.toggle_favorite();
         }, "", false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.write(a);
        // The filters are set after the write, so an edit that reloads by itself does so under the
        // previous step's filters, and the counted reload is the first with the new ones.
        a.search = step.search;
        a.person_filter = step.by_person ? std::optional<std::string>(person) : std::nullopt;
        // Read after the write and the filters, so that nothing but the following reload is
        // measured.
        const int before = full_reads();
        a.reload();
        EXPECT_EQ(full_reads() - before, step.full_reads);
        expect_as_read_afresh(step.name);
    }
    // The person began with f4 and f5, f6 joined to make three, and the removal of f4's face
    // leaves two.
    EXPECT_EQ(a.people[0].item_count, 2) << "f4's face left, f6's joined";
    ASSERT_FALSE(a.timeline.empty());
    EXPECT_TRUE(a.timeline[0].favorite) << "the local edit shows";
}

TEST_F(LocalApp, EachLocalEditShowsWhatAFullReloadGives) {
    App a = open();
    {
        auto r = writer();
        // Years apart on one day (the memories), two at one time (the order's ties), and a place.
        for (int i = 0; i < 6; ++i) {
            // The distance is 365 days, so f1 is taken at 1'668'464'000. Rows this far apart also
            // make each item sit on a day of its own, which the list of days must follow when one
            // is trashed.
            auto it = item(fmt::format("f{}", i), 1'700'000'000 - std::int64_t{i} * 365 * 86400);
            it.filename = fmt::format("f{}.jpg", i);
            it.lat = 48.1 + i * 0.001;
            it.lon = 11.5;
            put_item(r, it);
        }
        // t2 goes in before t1 with the same time, so insertion order and id order differ and an
        // edit that reorders ties would be seen.
        put_item(r, item("t2", 1'600'000'000));
        put_item(r, item("t1", 1'600'000'000));
        pixorafe::testing::put_tag(r, "beach", "beach");
        pixorafe::testing::link_tag(r, "beach", "f3");
        put(r, sync::replica::Row(sync::replica::AlbumRow{"al", "ann", "Trip", "user/ann", 1, std::nullopt}));
    }
    a.sync_and_reload();
    ASSERT_FALSE(a.memories.empty());
    clock->set(std::chrono::system_clock::time_point{1'800'000'000s});

    const char* timeline_sql = state::library_statements()[0].sql;
    // Counts full reads of the library by the runs of the timeline statement; an edit that
    // corrects the kept lists in place adds none.
    auto full_reads = [&] {
        auto st = a.replica.cached(timeline_sql);
        return st ? sqlite3_stmt_status((*st)->raw(), SQLITE_STMTSTATUS_RUN, 0) : -1;
    };
    // Looks the row up by id, since trashed and added items shift the indices from step to step.
    // An id that is not shown leaves the selection as it was.
    auto select = [](std::string_view id) {
        return [id](App& app) {
            for (std::size_t i = 0; i < app.timeline.size(); ++i)
                if (app.timeline[i].id == id) app.selected = i;
        };
    };
    auto then = [](std::function<void(App&)> first, std::function<void(App&)> edit) {
        return [first, edit](App& app) {
            first(app);
            edit(app);
        };
    };
    auto tag = [](std::string name) {
        return [name](App& app) {
            app.tag_input = name;
            app.add_tag();
        };
    };
    // Tags added by earlier steps have ids made at run time, so the id is looked up by name. The
    // loop is left with the removal, because that changes the very map it walks.
    auto untag = [](std::string name) {
        return [name](App& app) {
            const auto found = app.item_tags.find(app.selected_item()->id);
            if (found == app.item_tags.end()) return;
            for (const auto& [id, tag_name] : found->second)
                if (tag_name == name) return app.remove_tag(id);
        };
    };
    auto other = [&](std::function<void(sync::replica::Replica&)> write) {
        return [this, write](App&) {
            auto r = writer();
            write(r);
        };
    };
    auto none = [](App&) {};
    // Each step is one edit, made after a reload with the given search. Expecting 0 full reads
    // means the lists were corrected in place; 1 means something else wrote after the last reload,
    // so correcting the old lists would have lost that write.
    struct Step {
        const char* name;
        std::function<void(App&)> before;  // with the search typed and the reload after it
        std::function<void(App&)> edit;
        const char* search;
        int full_reads;  // of the edit's reload
    } steps[] = {
        {"a favourite", none, then(select("f0"), [](App& app) { app.toggle_favorite(); }), "", 0},
        {"a favourite under a search", none, then(select("f1"), [](App& app) { app.toggle_favorite(); }), "f", 0},
        {"a rotation", none, then(select("t1"), [](App& app) { app.rotate_selected(); }), "", 0},
        {"a new tag the search finds", none, then(select("f1"), tag("sea")), "sea", 0},
        {"a known tag on a tied item", none, then(select("t2"), tag("sea")), "", 0},
        {"a second tag, sorted before", none, then(select("f1"), tag("harbour")), "", 0},
        {"a tag's removal the search loses", none, then(select("f1"), untag("sea")), "sea", 0},
        {"the last tag's removal", none, then(select("f3"), untag("beach")), "", 0},
        {"a new album", none, [](App& app) {
             app.album_title = "Summer";
             app.create_album();
         }, "", 0},
        {"an item into an album", none, then(select("f2"), [](App& app) { app.add_to_album("al"); }), "", 0},
        {"the trash", none, then(select("f2"), [](App& app) { app.trash_selected(1'800'000'000); }), "", 0},
        {"the trash of the last row shown", none,
         then(select("f5"), [](App& app) { app.trash_selected(1'800'000'000); }), "f5", 0},
        {"an edit after another connection wrote",
         other([](auto& r) { put_item(r, item("new", 1'750'000'000)); }),
         then(select("f0"), [](App& app) { app.toggle_favorite(); }), "", 1},
        {"an edit after the App's connection wrote",
         [](App& app) { pixorafe::testing::link_tag(app.replica, "beach", "f4"); },
         then(select("f4"), [](App& app) { app.rotate_selected(); }), "", 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        a.search = step.search;
        a.reload();
        // Runs between the reload and the edit. A foreign write placed here is therefore unknown
        // to the App when the edit starts.
        step.before(a);
        const int before = full_reads();
        step.edit(a);
        EXPECT_EQ(full_reads() - before, step.full_reads);

        // A second App without transport or session reads the same files from the start. What the
        // edited App shows must equal what a restart would show.
        auto b = App::create(data(), "ann", nullptr, std::nullopt);
        ASSERT_TRUE(b) << b.error();
        b->search = a.search;
        b->reload();
        EXPECT_EQ(a.timeline, b->timeline);
        EXPECT_EQ(a.days, b->days);
        EXPECT_EQ(a.albums, b->albums);
        EXPECT_EQ(a.memories, b->memories);
        EXPECT_EQ(a.item_tags, b->item_tags);
        EXPECT_EQ(a.people, b->people);
        EXPECT_EQ(a.library_items, b->library_items);
        // The right side caps the selection at the last row, or at 0 for an empty timeline, so the
        // two are equal exactly when the selection is in range.
        EXPECT_EQ(a.selected, std::min<std::uint64_t>(a.selected, b->timeline.empty() ? 0 : b->timeline.size() - 1));
        EXPECT_EQ(a.viewer_open && a.timeline.empty(), false);
        if (std::string_view(step.name) == "the trash of the last row shown") {
            EXPECT_TRUE(a.timeline.empty());
        }
    }
    // Six dated items and two tied ones make eight; f2 and f5 went to the trash and "new" was
    // added, which leaves seven.
    EXPECT_EQ(a.timeline.size(), 7u) << "two in the trash, one added";
}

// Trashing from the viewer takes the picture out of its person and its album's count at once, and
// a person left with no live picture is no longer listed, before and after a restart.
TEST_F(LocalApp, TheTrashLeavesThePeopleAndTheAlbumCounts) {
    App a = open();
    {
        auto r = writer();
        put_item(r, item("f1", 1'700'000'000));
        put_item(r, item("f2", 1'600'000'000));
        put(r, sync::replica::Row(sync::replica::AlbumRow{"al", "ann", "Trip", "user/ann", 1, std::nullopt}));
        for (const char* id : {"f1", "f2"}) {
            put(r, sync::replica::Row(sync::replica::AlbumItemRow{"al", id, "ann", 1, "user/ann", 1, std::nullopt}));
            // The same face vector on both pictures makes them one person.
            pixorafe::testing::detections(r, id, {}, {}, {{1, 0}});
        }
    }
    a.sync_and_reload();
    ASSERT_EQ(a.people.size(), 1u);
    ASSERT_EQ(a.albums.size(), 1u);
    EXPECT_EQ(a.people[0].item_count, 2);
    EXPECT_EQ(a.albums[0].item_count, 2);
    // The ASSERT leaves only this lambda. It guards against trashing another row when the wanted
    // id is not shown.
    auto trash = [&](std::string_view id) {
        for (std::size_t i = 0; i < a.timeline.size(); ++i)
            if (a.timeline[i].id == id) a.selected = i;
        ASSERT_EQ(a.selected_item()->id, id);
        a.trash_selected(1'800'000'000);
    };
    // The person keeps the id p:f1:0 after f1 is trashed: its count falls from 2 to 1 and its
    // first item becomes f2. When f2 goes too, the person is no longer listed, while the album
    // stays in the list with a count of 0.
    struct Case {
        const char* trashed;
        std::vector<state::PersonSummary> people;
        std::int64_t album_count;
    } cases[] = {
        {"f1", {{"p:f1:0", 1, "f2"}}, 1},
        {"f2", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trashed);
        trash(c.trashed);
        EXPECT_EQ(a.people, c.people);
        ASSERT_EQ(a.albums.size(), 1u);
        EXPECT_EQ(a.albums[0].item_count, c.album_count);
        // The second App stands for a restart: it has only the files, so equal lists show that the
        // counts do not live merely in the first App's memory.
        auto b = App::create(data(), "ann", nullptr, std::nullopt);
        ASSERT_TRUE(b) << b.error();
        b->reload();
        EXPECT_EQ(b->people, c.people);
        EXPECT_EQ(b->albums, a.albums);
    }
}

TEST_F(LocalApp, SyncAndReloadRecordsEachOutcome) {
    App a = open();
    {
        auto r = writer();
        fill(r, 2);
    }
    // Success: the local library has the rows.
    a.sync_and_reload();
    EXPECT_EQ(a.sync_status, SyncStatus(SyncStatus::Synced));
    // The rows were written to the replica alone, so finding them in the library file shows that
    // the pass carried them over.
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM items"), 2);
    EXPECT_EQ(a.timeline.size(), 2u);

    // Unreachable: failed with the offline text, and the lists still reload.
    a.transport = std::make_unique<sync::http::RemoteClient>(sync::http::bearer_client(closed_server(), "t"));
    {
        auto r = writer();
        // Written before the failing pass, so the third row in the timeline proves that the reload
        // runs even when the pass does not succeed.
        put_item(r, item("new", 1));
    }
    auto before = a.change_counter();
    a.sync_and_reload();
    EXPECT_EQ(a.sync_status.kind, SyncStatus::Failed);
    EXPECT_TRUE(a.sync_status.text.starts_with("offline: ")) << a.sync_status.text;
    // The label is the short form for display, while the text keeps the detail after "offline: ".
    EXPECT_EQ(a.sync_status.label(), "sync failed");
    EXPECT_EQ(a.timeline.size(), 3u);
    EXPECT_EQ(a.change_counter(), before + 1);

    // A server that refuses this client's schema.
    sync::testing::ScriptedServer server([](const httplib::Request&, httplib::Connection&) {
        // Status 426 with the code "schema" has to become a status of its own. As an ordinary
        // failure it would read as something that trying again could mend, whereas the label asks
        // for an update.
        return httplib::HandlerOutcome(sync::testing::json_answer(426, R"({"code":"schema","message":"old"})"));
    });
    a.transport = std::make_unique<sync::http::RemoteClient>(sync::http::bearer_client(server.url(), "t"));
    before = a.change_counter();
    a.sync_and_reload();
    EXPECT_EQ(a.sync_status, SyncStatus(SyncStatus::SchemaMismatch));
    EXPECT_EQ(a.sync_status.label(), "update the app to sync");
    EXPECT_EQ(a.change_counter(), before + 1);
}

// ---------------------------------------------------------------- local edits

TEST_F(LocalApp, EditsReachTheLibrary) {
    App a = open();
    {
        auto r = writer();
        fill(r, 3);
    }
    // Brings the three rows into the library file before the edits, so that the queries below find
    // rows to have changed.
    a.sync_and_reload();
    clock->set(std::chrono::system_clock::time_point{1'800'000'000s});

    a.selected = 0;  // f0
    a.update(AppMsg::toggle_favorite());
    // No pass is asked for in between: with the local transport an edit has reached the library by
    // the time update returns.
    EXPECT_EQ(query(library(), "SELECT favorite FROM items WHERE id = 'f0'"), "1\n");
    a.update(AppMsg::rotate());
    EXPECT_EQ(query(library(), "SELECT rotation FROM items WHERE id = 'f0'"), "1\n");

    // One name on two items: one tag, two links; blanks around the name find the same tag.
    a.update(AppMsg::tag_input_changed("sea"));
    a.update(AppMsg::add_tag());
    EXPECT_EQ(a.tag_input, "");
    // Moves on to f1, so the second tag, the album entry and the trash below concern this item,
    // while f0 keeps its link.
    a.update(AppMsg::select(1));
    a.update(AppMsg::tag_input_changed("  sea "));
    a.update(AppMsg::add_tag());
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM tags"), 1);
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM item_tags WHERE removed_at IS NULL"), 2);
    // The id is 36 characters long; cutting there drops the newline that query adds after the row.
    const std::string tag = query(library(), "SELECT id FROM tags").substr(0, 36);
    ASSERT_EQ(a.item_tags.at("f1").at(0), (std::pair<std::string, std::string>{tag, "sea"}));

    // A removal writes both times, each time.
    a.update(AppMsg::remove_tag(tag));
    EXPECT_EQ(query(library(), "SELECT added_at, removed_at FROM item_tags WHERE item_id = 'f1'"),
              "1800000000|1800000000\n");
    // The link is already removed, yet the second removal is written again, with both times ten
    // seconds later, at 1800000010.
    clock->advance(10s);
    a.update(AppMsg::remove_tag(tag));
    EXPECT_EQ(query(library(), "SELECT added_at, removed_at FROM item_tags WHERE item_id = 'f1'"),
              "1800000010|1800000010\n");
    EXPECT_FALSE(a.item_tags.contains("f1"));

    // Albums: a blank title writes nothing; a title is trimmed; an item joins it.
    a.update(AppMsg::album_title_changed("   "));
    a.update(AppMsg::create_album());
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM albums"), 0);
    // A refused title stays in the field, so the user can go on editing it.
    EXPECT_EQ(a.album_title, "   ");
    a.update(AppMsg::album_title_changed(" Summer "));
    a.update(AppMsg::create_album());
    EXPECT_EQ(query(library(), "SELECT title, owner, scope FROM albums"), "Summer|ann|user/ann\n");
    a.update(AppMsg::add_to_album(a.albums.at(0).id));
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM album_items WHERE item_id = 'f1' AND scope = 'user/ann'"), 1);

    // The trash.
    a.update(AppMsg::move_to_trash());
    EXPECT_EQ(query(library(), "SELECT deleted_at FROM items WHERE id = 'f1'"), "1800000010\n");
    EXPECT_EQ(a.timeline.size(), 2u);
    // An empty outbox means that none of the edits above is still waiting to be delivered.
    EXPECT_EQ(count(replica_file(), "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(LocalApp, EditsWhileOfflineStayQueued) {
    App a = open();
    {
        auto r = writer();
        fill(r, 2);
        put(r, sync::replica::Row(sync::replica::AlbumRow{"shared", "bob", "Bob's", "album/shared", 3, std::nullopt}),
            "album/shared");
    }
    // Delivers what the setup queued while the local library is still connected, so the outbox
    // below holds the offline edits.
    a.sync_and_reload();
    a.transport = std::make_unique<sync::http::RemoteClient>(sync::http::bearer_client(closed_server(), "t"));
    // The shared album came from another account: put it back into the replica as pulled.
    {
        auto r = writer();
        ASSERT_TRUE(sync::replica::apply_row_in_transaction(
            r, sync::replica::Row(sync::replica::AlbumRow{"shared", "bob", "Bob's", "album/shared", 3, std::nullopt})));
    }

    // Four turns leave one pending entry carrying the last row.
    for (int i = 0; i < 4; ++i) a.update(AppMsg::rotate());
    EXPECT_EQ(count(replica_file(), "SELECT COUNT(*) FROM outbox WHERE table_name = 'items'"), 1);
    EXPECT_NE(query(replica_file(), "SELECT body FROM outbox WHERE table_name = 'items'").find("\"rotation\":0"),
              std::string::npos);
    EXPECT_EQ(a.timeline.at(0).rotation, 0);

    // A shared album takes its scope from the replica; an unknown one the user's.
    a.update(AppMsg::add_to_album("shared"));
    // The replica has no album of that id, so there is no scope to take over and the entry goes
    // under user/ann. The row id joins album and item with a slash.
    a.update(AppMsg::add_to_album("unknown"));
    EXPECT_EQ(query(replica_file(), "SELECT scope, row_id FROM outbox WHERE table_name = 'album_items' ORDER BY scope"),
              "album/shared|shared/f0\nuser/ann|unknown/f0\n");

    // A favourite on a row that has gone from the replica changes nothing.
    {
        auto r = writer();
        // Deleted behind the App's back: its timeline still shows f0, so the handler gets as far
        // as reading the row and finds none.
        ASSERT_TRUE(r.conn().exec("DELETE FROM items WHERE id = 'f0'"));
    }
    const auto before = a.change_counter();
    const auto queued = count(replica_file(), "SELECT COUNT(*) FROM outbox");
    a.update(AppMsg::toggle_favorite());
    EXPECT_EQ(a.change_counter(), before);
    EXPECT_EQ(count(replica_file(), "SELECT COUNT(*) FROM outbox"), queued);
}

// Two devices that tag one picture with the same new name while apart each make a tag of their
// own: the library then holds two live tags of that name on the item. Removing the tag the viewer
// shows takes the name off the item, not just one of the two, which would show again at once.
TEST_F(LocalApp, RemovingATagTakesEveryTagOfThatNameOffTheItem) {
    App a = open();
    {
        auto r = writer();
        fill(r, 2);
        pixorafe::testing::put_tag(r, "tag-from-a", "beach");
        pixorafe::testing::put_tag(r, "tag-from-b", "beach");
        pixorafe::testing::put_tag(r, "tag-sea", "sea");
        // f0 carries both tags named "beach" and one other; f1 carries one of the two. That lets
        // the result show that the removal goes by name, but stays on the selected item.
        for (const char* tag : {"tag-from-a", "tag-from-b", "tag-sea"}) pixorafe::testing::link_tag(r, tag, "f0");
        pixorafe::testing::link_tag(r, "tag-from-b", "f1");
    }
    a.sync_and_reload();
    a.selected = 0;  // f0
    ASSERT_EQ(a.selected_item()->id, "f0");
    // The id belongs to one of the two tags, yet tag-from-a must go from f0 as well. Of the four
    // links, two remain.
    a.update(AppMsg::remove_tag("tag-from-b"));
    EXPECT_EQ(query(library(), "SELECT tag_id || ' ' || item_id FROM item_tags WHERE removed_at IS NULL ORDER BY 1"),
              "tag-from-b f1\ntag-sea f0\n")
        << "the other item keeps its tag, and the item its other tag";
    EXPECT_EQ(a.item_tags.at("f0"), (std::vector<std::pair<std::string, std::string>>{{"tag-sea", "sea"}}));
}

// A pull that lands between an item edit's read of the row and its write (the sync worker or an
// `import` run on their own connections) is kept: the edit changes its field of the row as it
// stands when written, instead of writing back the older read over the pulled trash.
TEST_F(LocalApp, AnItemEditKeepsWhatAPullStoredMeanwhile) {
    App a = open();
    {
        auto r = writer();
        fill(r, 1);
    }
    a.sync_and_reload();
    a.transport.reset();  // the edit's row stays in the replica as written
    ASSERT_EQ(a.timeline.size(), 1u);

    // State for the trace callback, which is a plain C function pointer and can be given nothing
    // but one context pointer.
    struct Hook {
        std::filesystem::path replica;
        bool fired = false;
    } hook{replica_file()};
    // Just before the edit's write transaction starts, another connection stores a pulled row:
    // the item trashed on another device, at a later revision.
    auto on_statement = [](unsigned, void* ctx, void*, void* sql) -> int {
        auto& h = *static_cast<Hook*>(ctx);
        // SQLite reports a statement as it starts to run, so at BEGIN IMMEDIATE the write lock is
        // not held yet and the other connection can still store its row. A later statement would
        // be too late. The flag limits this to the first such transaction.
        if (h.fired || !std::string_view(static_cast<const char*>(sql)).starts_with("BEGIN IMMEDIATE")) return 0;
        h.fired = true;
        // A connection of its own: writing through the traced one from inside its callback would
        // interfere with the statement about to run.
        auto r = sync::replica::open_replica(h.replica);
        if (!r) return 0;
        auto row = sync::replica::get_item(*r, "f0");
        if (!row || !*row) return 0;
        (*row)->deleted_at = 1'750'000'000;
        (*row)->rev = 9;
        (void)sync::replica::apply_row_in_transaction(*r, sync::replica::Row(std::move(**row)));
        return 0;
    };
    ASSERT_EQ(sqlite3_trace_v2(a.replica.conn().raw(), SQLITE_TRACE_STMT, on_statement, &hook), SQLITE_OK);
    a.update(AppMsg::toggle_favorite());
    // The hook is destroyed before the App, so tracing is switched off first; otherwise later
    // statements would call back with a pointer to a dead object.
    sqlite3_trace_v2(a.replica.conn().raw(), 0, nullptr, nullptr);
    // Without this check the test could pass when the edit no longer opens such a transaction and
    // the pull never happened.
    ASSERT_TRUE(hook.fired);

    // The favourite comes from the edit, the trash time and revision 9 from the pull. The queued
    // body must carry the trash time too, or sending it would bring the item back elsewhere.
    EXPECT_EQ(query(replica_file(), "SELECT favorite, deleted_at, rev FROM items WHERE id = 'f0'"), "1|1750000000|9\n");
    EXPECT_NE(query(replica_file(), "SELECT body FROM outbox WHERE row_id = 'f0'").find("\"deleted_at\":1750000000"),
              std::string::npos);
}

// A new library of five items (f0..f4) and the album "al", opened.
App LocalApp::fresh_with_items_and_an_album() {
    // Callers loop over cases, so the files of the round before are removed first. The App that
    // used them has gone out of scope by then.
    std::filesystem::remove_all(data());
    App a = open();
    // Written after the App was opened, so the returned App does not show these rows yet; callers
    // must reload before they select anything.
    auto r = writer();
    fill(r, 5);
    put(r, sync::replica::Row(sync::replica::AlbumRow{"al", "ann", "Trip", "user/ann", 1, std::nullopt}));
    return a;
}

// While the viewer (or its album picker, or its tag field) is on an item, a pass stores rows from
// another device and the reload moves that item to another row: the viewer stays on it, and the
// user's next action lands on it, not on whatever took its old row.
TEST_F(LocalApp, AnActionAfterAPullLandsOnTheItemTheViewerShows) {
    using sync::replica::Replica;
    // The three pulls move f2, shown at index 2, in different ways: a newer row pushes it to 3,
    // the loss of f0 pulls it to 1, and a new time of its own puts it at the top.
    auto newer_item = [](Replica& r) { put_item(r, item("new", 1'750'000'000)); };
    auto newer_trashed = [](Replica& r) {
        auto it = *sync::replica::get_item(r, "f0");
        it->deleted_at = 1'750'000'000;
        put_item(r, *it);
    };
    auto shown_moved = [](Replica& r) {
        auto it = *sync::replica::get_item(r, "f2");
        it->taken_at = 1'750'000'000;
        put_item(r, *it);
    };
    struct Case {
        const char* name;
        std::function<void(Replica&)> pull;
        std::function<void(App&)> act;
        // The queries tell the action's traces from the pull's. An item trashed by the action
        // carries the clock's 1800000000, one trashed by the pull 1750000000.
        const char* changed_sql;  // the ids the action changed
    } cases[] = {
        {"trash after a newer item arrived", newer_item, [](App& a) { a.update(AppMsg::move_to_trash()); },
         "SELECT id FROM items WHERE deleted_at = 1800000000"},
        {"trash after a newer item left", newer_trashed, [](App& a) { a.update(AppMsg::move_to_trash()); },
         "SELECT id FROM items WHERE deleted_at = 1800000000"},
        {"a favourite after the shown item moved", shown_moved, [](App& a) { a.update(AppMsg::toggle_favorite()); },
         "SELECT id FROM items WHERE favorite = 1"},
        {"the album picker after a newer item arrived", newer_item,
         [](App& a) {
             a.update(AppMsg::set_album_picker(true));
             a.update(AppMsg::add_to_album("al"));
         },
         "SELECT item_id FROM album_items WHERE deleted_at IS NULL"},
        {"a tag after a newer item left", newer_trashed,
         [](App& a) {
             a.update(AppMsg::tag_input_changed("sea"));
             a.update(AppMsg::add_tag());
         },
         "SELECT item_id FROM item_tags WHERE removed_at IS NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a = fresh_with_items_and_an_album();
        a.sync_and_reload();
        clock->set(std::chrono::system_clock::time_point{1'800'000'000s});
        a.update(AppMsg::open_item(2));
        ASSERT_EQ(a.selected_item()->id, "f2");

        {
            auto r = writer();
            c.pull(r);
        }
        // The channel can be full, so the result is asserted: a lost event would mean no reload,
        // and the test would pass without having moved the item.
        ASSERT_EQ(a.events_tx->send(app::WorkerEvent::SyncFinished{}), common::SendResult::Sent);
        a.tick(0.016f);
        EXPECT_TRUE(a.viewer_open);
        ASSERT_NE(a.selected_item(), nullptr);
        // The viewer has stayed on f2 by id although its index changed; an index kept as it was
        // would now point to a neighbour.
        EXPECT_EQ(a.selected_item()->id, "f2");

        c.act(a);
        EXPECT_EQ(query(replica_file(), c.changed_sql), "f2\n");
    }
}

// "x" pressed twice within one frame (a key held until it repeats, a console read that brings
// several) trashes the item shown and must not go on to the item that took its place, which no
// frame has shown yet. Once a frame has passed, the next "x" is the user's answer to what it
// showed.
TEST_F(LocalApp, TheTrashKeyActsOnlyOnItemsAFrameHasShown) {
    for (const bool viewer : {true, false}) {
        SCOPED_TRACE(viewer ? "viewer" : "timeline");
        App a = fresh_with_items_and_an_album();
        a.sync_and_reload();
        clock->set(std::chrono::system_clock::time_point{1'800'000'000s});
        a.update(viewer ? AppMsg::open_item(1) : AppMsg::select(1));
        // This frame shows f1, which is what allows the first trash message to act.
        a.tick(0.016f);
        ASSERT_EQ(a.selected_item()->id, "f1");
        const char* trashed = "SELECT id FROM items WHERE deleted_at IS NOT NULL ORDER BY id";
        // Three messages without a frame between them: the first trashes f1 and the selection
        // moves to f2, and the other two must do nothing, since f2 has not been shown yet.
        a.update(AppMsg::move_to_trash());
        a.update(AppMsg::move_to_trash());
        a.update(AppMsg::move_to_trash());
        EXPECT_EQ(query(replica_file(), trashed), "f1\n");
        ASSERT_NE(a.selected_item(), nullptr);
        EXPECT_EQ(a.selected_item()->id, "f2");
        // After this frame f2 counts as shown, so the same message now trashes it.
        a.tick(0.016f);
        a.update(AppMsg::move_to_trash());
        EXPECT_EQ(query(replica_file(), trashed), "f1\nf2\n");
    }
}

// The album picker asks where the shown item goes. When a pass takes that item away, the picker
// must not stay open over the row's next item (or over nothing), where a click would add an item
// the user never chose.
TEST_F(LocalApp, TheAlbumPickerClosesWhenAPullTakesItsItem) {
    // With five items and no search, four rows remain after f2 is gone. The search "f2" shows that
    // one row alone, so nothing is left and there is no neighbour for the picker to move to.
    struct Case {
        const char* name;
        const char* search;
        std::size_t rows_left;
    } cases[] = {
        {"other rows remain", "", 4},
        {"the search finds nothing more", "f2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a = fresh_with_items_and_an_album();
        // Also serves as the first reload after the rows were written; the timeline is still empty
        // before it.
        a.update(AppMsg::search_changed(c.search));
        // f2 is at index 2 without a search and at index 0 with it, so the row is found by id.
        for (std::uint64_t i = 0; i < a.timeline.size(); ++i)
            if (a.timeline[i].id == "f2") a.update(AppMsg::open_item(i));
        a.update(AppMsg::set_album_picker(true));
        ASSERT_EQ(a.selected_item()->id, "f2");
        ASSERT_TRUE(a.album_picker);

        {
            auto r = writer();
            auto it = *sync::replica::get_item(r, "f2");
            it->deleted_at = 1'750'000'000;
            put_item(r, *it);
        }
        ASSERT_EQ(a.events_tx->send(app::WorkerEvent::SyncFinished{}), common::SendResult::Sent);
        a.tick(0.016f);
        EXPECT_EQ(a.timeline.size(), c.rows_left);
        EXPECT_FALSE(a.album_picker);
    }
}

// A tag being typed in the viewer is meant for the item it was typed on. When a pass takes that
// item away, the viewer moves on to the next one; the text must not stay armed there, where the
// Enter that ends the typing would tag an item the user never meant.
TEST_F(LocalApp, TheTagBeingTypedIsDroppedWhenAPullTakesItsItem) {
    App a = fresh_with_items_and_an_album();
    a.sync_and_reload();
    a.update(AppMsg::open_item(2));
    ASSERT_NE(a.selected_item(), nullptr);
    ASSERT_EQ(a.selected_item()->id, "f2");
    // The text is typed but not sent yet, which is the state a pull can interrupt.
    a.update(AppMsg::tag_input_changed("sea"));
    {
        auto r = writer();
        auto it = *sync::replica::get_item(r, "f2");
        it->deleted_at = 1'750'000'000;
        put_item(r, *it);
    }
    ASSERT_EQ(a.events_tx->send(app::WorkerEvent::SyncFinished{}), common::SendResult::Sent);
    a.tick(0.016f);
    ASSERT_TRUE(a.viewer_open);
    ASSERT_NE(a.selected_item(), nullptr);
    ASSERT_NE(a.selected_item()->id, "f2");
    EXPECT_EQ(a.tag_input, "");
    // The field is blank now, so adding a tag does nothing and the link table stays empty.
    a.update(AppMsg::add_tag());
    EXPECT_EQ(query(replica_file(), "SELECT count(*) FROM item_tags"), "0\n");
    // Typed on the item shown now, the tag goes to it.
    a.update(AppMsg::tag_input_changed("sea"));
    a.update(AppMsg::add_tag());
    // The expected id is read from the App, so the test does not fix which neighbour the viewer
    // moves to.
    EXPECT_EQ(query(replica_file(), "SELECT item_id FROM item_tags"), a.selected_item()->id + "\n");
}

// ---------------------------------------------------------------- adoption

TEST_F(LocalApp, AdoptionThatFailsKeepsThePendingSession) {
    App a = open();
    {
        auto r = writer();
        fill(r, 1);
    }
    a.reload();
    const std::string server = closed_server();
    // Puts the form into the state in which a sign-in has succeeded and waits for the user's
    // answer on the local library.
    auto offer = [&] {
        a.login.emplace();
        a.login->pending_adoption = sync::replica::RemoteSession{server, "bob", "tok"};
    };

    // The re-queue fails (a test connection drops a table it reads): no connection is made.
    offer();
    {
        auto r = writer();
        // Makes the adoption fail in the database and not in the network, before a connection is
        // tried.
        ASSERT_TRUE(r.conn().exec("DROP TABLE album_items"));
    }
    const auto before = a.change_counter();
    a.update(AppMsg::adopt_library());
    EXPECT_FALSE(a.session);
    ASSERT_TRUE(a.login);
    // The offer stays whole after the failure, so the user can answer again without signing in
    // anew; the second attempt below uses exactly that.
    EXPECT_EQ(a.login->pending_adoption, (sync::replica::RemoteSession{server, "bob", "tok"}));
    ASSERT_TRUE(a.login->sign_in_error);
    EXPECT_TRUE(a.login->sign_in_error->starts_with("sqlite: no such table: album_items")) << *a.login->sign_in_error;
    EXPECT_EQ(a.change_counter(), before + 1);
    EXPECT_EQ(a.user, "ann");

    // With the table back, the adoption connects under the new account.
    {
        auto r = writer();
        // Made by hand with the columns the adoption needs, because dropping the table also took
        // its definition.
        ASSERT_TRUE(r.conn().exec(
            "CREATE TABLE album_items (album_id TEXT, item_id TEXT, added_by TEXT, added_at INTEGER, scope TEXT NOT "
            "NULL, rev INTEGER NOT NULL, deleted_at INTEGER, PRIMARY KEY (album_id, item_id))"));
    }
    // The same message with no new offer: the pending session kept from the failed attempt is
    // enough.
    a.update(AppMsg::adopt_library());
    EXPECT_EQ(a.session, (app::ServerSession{server, "tok"}));
    EXPECT_EQ(a.user, "bob");
    EXPECT_EQ(a.scopes, std::vector<std::string>{"user/bob"});
    EXPECT_FALSE(a.login);
    frames_until_reported(a);
    EXPECT_EQ(a.sync_status.kind, SyncStatus::Failed);
    // The item queued under the local account now waits under user/bob. The closed server could
    // not take it, so it is still there to be looked at.
    EXPECT_EQ(query(replica_file(), "SELECT scope FROM outbox WHERE table_name = 'items'"), "user/bob\n");
    // The session is stored in the replica as well, so the next start can find it.
    auto saved = sync::replica::load_remote_session(a.replica);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->user, "bob");
}

// A library whose photos were all deleted connects without the adoption question, but its pull
// positions are those of the passes over the local library: kept, the first pass would ask the
// server only for rows past them and skip that many of the account's own rows for good.
TEST_F(LocalApp, ASignInWithoutAdoptionStartsThePullsFromTheBeginning) {
    App a = open();
    // The one item is already in the trash, so the library counts as empty for the adoption
    // question but still has rows that a pass has to carry.
    auto trashed = item("gone", 1'700'000'000);
    trashed.deleted_at = 1'700'000'100;
    put_item(a.replica, trashed);
    put(a.replica, sync::replica::Row(sync::replica::TagRow{"t1", "ann", "old", std::nullopt, 0, 1'700'000'100}));
    a.sync_and_reload();
    ASSERT_EQ(a.library_items, 0u);
    // The starting condition: had the local pass left the position at 0, the final check would
    // hold without a reset.
    ASSERT_GT(sync::replica::cursor(a.replica, "user/ann", sync::replica::SyncTable::Items).value(), 0);

    const std::string server = closed_server();
    a.login.emplace();
    // The account has the same name as the local user, so its scope is user/ann too and the old
    // positions would be found again under the same key.
    a.events_tx->send(app::WorkerEvent::SignInFinished{sync::replica::RemoteSession{server, "ann", "tok"}});
    a.tick(0);
    ASSERT_EQ(a.session, (app::ServerSession{server, "tok"}));
    // Every table of the scope is looked at, as each keeps a position of its own. The server is
    // closed, so no pass can have moved them on in the meantime.
    for (auto table : sync::replica::tables_of_scope("user/ann"))
        EXPECT_EQ(sync::replica::cursor(a.replica, "user/ann", table).value(), 0) << table.name();
}

// An import writes its items under the account it started with; moved to another account while
// it runs, the library would queue them for a scope the server refuses, failing every pass.
TEST_F(LocalApp, AdoptionWaitsForARunningImport) {
    App a = open();
    {
        auto r = writer();
        fill(r, 1);
    }
    a.reload();
    const std::string server = closed_server();
    a.login.emplace();
    a.login->pending_adoption = sync::replica::RemoteSession{server, "bob", "tok"};
    // A folder that does not exist lets the import start and then end by itself without adding
    // items.
    a.import_path = (dir.path() / "no such folder").string();
    a.update(AppMsg::start_import());
    ASSERT_TRUE(a.importing);

    // No frame runs between the start and this attempt, so the App still counts the import as
    // running even if the worker has long finished.
    const auto before = a.change_counter();
    a.update(AppMsg::adopt_library());
    EXPECT_FALSE(a.session);
    EXPECT_EQ(a.user, "ann");
    ASSERT_TRUE(a.login);
    EXPECT_EQ(a.login->pending_adoption, (sync::replica::RemoteSession{server, "bob", "tok"}));
    EXPECT_EQ(a.login->sign_in_error, "an import is running \u2014 connect when it has finished");
    // The refusal puts an error text into the form, which has to be drawn, and so counts as a
    // change.
    EXPECT_EQ(a.change_counter(), before + 1);
    EXPECT_EQ(query(replica_file(), "SELECT DISTINCT scope FROM items"), "user/ann\n");

    // The end of the import arrives as an event that tick applies, so frames have to run; the
    // limit is again 2000 rounds of 10 ms.
    for (int i = 0; i < 2000 && a.importing; ++i) {
        a.tick(0.016f);
        if (a.importing) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(a.importing);
    // The import is over: the dialog no longer says it runs.
    ASSERT_TRUE(a.login);
    EXPECT_FALSE(a.login->sign_in_error) << *a.login->sign_in_error;
    // The offer outlived the refusal, so the same message now connects without another sign-in.
    a.update(AppMsg::adopt_library());
    EXPECT_EQ(a.session, (app::ServerSession{server, "tok"}));
    EXPECT_EQ(a.user, "bob");
}

}  // namespace
