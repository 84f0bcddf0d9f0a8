#pragma once
// The App: the client's whole application state. It opens the library, turns the replica into
// the lists the screens show, applies each message the screens send and writes the user's edits
// through the outbox. Only the UI thread touches it; worker threads reach it through its
// WorkerEvent channel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "gfx/input/input.hpp"
#include "pixorafe/app/app_msg.hpp"
#include "pixorafe/app/upload_worker.hpp"
#include "pixorafe/app/worker_event.hpp"
#include "pixorafe/ingest/detect_worker.hpp"
#include "pixorafe/ingest/memories.hpp"
#include "pixorafe/state/cache/tile_cache.hpp"
#include "pixorafe/state/queries.hpp"
#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/transport.hpp"
#include "pixoraserver_types/api.hpp"
#include "ui/app.hpp"

namespace pixorafe::app {

using WindowRequest = gfx::input::WindowRequest;
using sync::replica::SyncStatus;
// Server URL and bearer token.
using ServerSession = std::pair<std::string, std::string>;

// Panels of the navigation bar.
inline constexpr std::uint8_t PANEL_TIMELINE = 0;
inline constexpr std::uint8_t PANEL_ALBUMS = 1;
inline constexpr std::uint8_t PANEL_IMPORT = 2;
inline constexpr std::uint8_t PANEL_SETTINGS = 3;

// Room of the WorkerEvent channel: a worker's post waits while this many are undelivered.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;
// Page cache of the App's replica connection, in KiB: room for the indexes every reload reads
// (about 40 MB at 100,000 items), so that a reload does not fetch them from the file again.
inline constexpr std::int64_t REPLICA_PAGE_CACHE_KIB = 65536;
// Thumbnails the App's tile cache keeps.
inline constexpr std::uint64_t TILE_CAPACITY = 4096;
// Horizontal wheel steps in the viewer pass at most one item per this time.
inline constexpr std::chrono::milliseconds WHEEL_STEP_INTERVAL{350};
// The adoption dialog's answer while an import runs; it holds only until the import ends.
inline constexpr std::string_view IMPORT_RUNNING_ERROR = "an import is running \u2014 connect when it has finished";

// The sign-in form while it is open.
struct SignInForm {
    std::string sign_in_server;  // as typed
    std::string sign_in_user;
    std::string sign_in_password;
    std::optional<std::string> sign_in_error;
    std::optional<std::string> sign_in_notice;
    // A session that signed in and waits for the choice between adopting the local library
    // and keeping it local.
    std::optional<sync::replica::RemoteSession> pending_adoption;
    bool sign_in_busy = false;

    friend bool operator==(const SignInForm&, const SignInForm&) = default;
};

class App;
class StopSignal;

// The screens; the App's view hands itself to them. Installed by whoever links the screens
// (the program), so that the App's own library does not depend on them.
using ScreensFn = ui::element::Element<AppMsg> (*)(App& app, ui::element::FrameArena& arena, float width,
                                                   float height, ui::runtime::UiTheme& theme);

class App final : public ui::App<AppMsg, WindowRequest> {
public:
    // ---- channels ----
    // Both ends of one channel (bounded at 256); absent in a state-only App.
    WorkerSender events_tx;
    WorkerSender events_rx;

    // ---- identity, session and storage ----
    std::string user;
    std::vector<std::string> scopes;  // "user/" + user
    std::filesystem::path data_dir;
    std::optional<ServerSession> session;
    // The copy of `session` that worker threads read.
    std::shared_ptr<sync::blobcache::RemoteCell> shared_session = std::make_shared<sync::blobcache::RemoteCell>();
    // The other side of every sync pass; none in a state-only App (its passes do nothing).
    std::unique_ptr<sync::SyncTransport> transport;
    sync::replica::Replica replica{sqlite_migrate::Connection{}};

    // ---- library data (filled by reload) ----
    std::vector<state::TimelineItem> timeline;  // newest first, after the person and search filters
    std::vector<state::DayGroup> days;
    // Set from `next_days_generation()` whenever `days` is replaced or edited: the timeline
    // keeps each day's offset per generation instead of walking every day each frame. 0: not
    // tracked (the timeline then works them out every frame).
    std::uint64_t days_generation = 0;
    // Process-wide, so that no two lists of days, of one App or of two, share a generation.
    static std::uint64_t next_days_generation() noexcept {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::vector<state::AlbumSummary> albums;
    std::vector<state::PersonSummary> people;
    std::vector<ingest::memories::Memory> memories;
    state::ItemTags item_tags;
    std::uint64_t pending_uploads = 0;
    // When the frame hook next counts the upload queue while uploads show as pending.
    std::optional<std::chrono::steady_clock::time_point> pending_recount_at;
    // Live items of the library before the filters.
    std::uint64_t library_items = 0;

    // ---- caches ----
    // The view queues tile requests while it only reads the App, hence mutable.
    mutable state::cache::TileCache tiles = state::cache::TileCache::with_capacity(TILE_CAPACITY);
    std::uint64_t tile_generation = 0;
    // The tile loaders' request channel, made with the first request.
    common::ChannelPtr<state::cache::TileRequest> tile_requests;
    // Wakes the detection thread; present once it was started.
    common::ChannelPtr<ingest::detect_worker::Wake> detect_tx;
    // Stops the session's sync worker, when one runs.
    std::shared_ptr<StopSignal> sync_stop;
    // The upload worker of the session, when one runs.
    std::optional<UploadWorker> uploader;

    // ---- input fields ----
    std::string search;
    std::string tag_input;
    std::string album_title;
    std::string import_path;
    std::string new_user_input;
    std::string old_password;
    std::string new_password;

    // ---- screen state ----
    std::uint8_t panel = PANEL_TIMELINE;
    std::uint64_t selected = 0;
    // The selection moved by a key (the timeline's arrows, the viewer's steps): the next built
    // timeline scrolls the selected row into view and clears it, so a wheel scroll later stays.
    bool reveal_selected = false;
    // Thumbnails per timeline row, the step of Up and Down: the timeline writes it while it
    // lays the grid out (hence mutable); at least 1.
    mutable std::uint64_t grid_columns = 4;
    bool viewer_open = false;
    bool album_picker = false;
    bool confirm_disconnect = false;
    std::optional<std::string> person_filter;
    std::optional<std::chrono::steady_clock::time_point> last_wheel_step;
    // The trash took the shown item away and no frame has shown what took its place: a further
    // trash key of this frame (a held key's repeat) is dropped. The frame hook clears it.
    bool trashed_unseen = false;
    Viewport viewport;
    std::optional<SignInForm> login;
    bool window_controls = false;
    std::optional<std::uint16_t> ui_font;
    std::vector<WindowRequest> window_actions;  // at most 8

    // ---- status and administration ----
    SyncStatus sync_status{SyncStatus::Synced};
    std::optional<std::string> detect_status;
    std::vector<std::pair<std::string, std::string>> model_files;  // (file name, licence line)
    std::uint64_t import_found = 0;
    std::uint64_t import_imported = 0;
    std::uint64_t import_skipped = 0;
    std::uint64_t import_failed = 0;
    std::optional<std::string> import_last_error;
    bool importing = false;
    std::vector<pixoraserver_types::AdminUser> admin_users;
    bool users_loaded = false;
    std::optional<std::string> admin_message;
    std::optional<std::string> password_message;
    // A password change is on its way to the server: another one (a double click, Enter pressed
    // twice) would carry the old password the first replaces, and be refused after it.
    bool password_change_running = false;
    // Accounts whose deletion or password reset is on its way: a second one for the same account
    // (a double click) would answer in any order, showing a one-time password already replaced
    // or "not found" after the deletion succeeded.
    std::set<std::string, std::less<>> account_calls_running;

    // ---- change counter ----
    // Raised by one on every change the screens show; `change_counter()` reads it.
    std::uint64_t changes = 0;

    // ---- seams ----
    // Time of the wheel step and of the edits.
    std::shared_ptr<common::Clock> clock = common::system_clock();
    ScreensFn screens = nullptr;

    App() = default;
    App(App&&) noexcept = default;
    App& operator=(App&&) noexcept = default;
    // Closes the channels the App's workers wait on or post to, so that they end.
    ~App() override;

    // Creates the data directory, opens its replica and event channel, keeps the transport and
    // session, then runs one sync pass (on a server, that is left to the sync worker) and the
    // reload (whose failure only shows in sync_status).
    // Errors: the file system's text, "sqlite: {}", "migration: {}", "bad replica row: {}".
    static std::expected<App, std::string> create(const std::filesystem::path& data_dir, std::string user,
                                                  std::unique_ptr<sync::SyncTransport> transport,
                                                  std::optional<ServerSession> session,
                                                  std::shared_ptr<common::Clock> clock = common::system_clock());
    // The local library ("library.sqlite", created when missing) through the store in-process.
    static std::expected<App, std::string> open_local(const std::filesystem::path& data_dir, std::string_view user);
    // A server with a bearer token; then the session's workers start.
    static std::expected<App, std::string> open_remote(const std::filesystem::path& data_dir, std::string_view user,
                                                       std::string_view server, std::string_view token);
    // An App with no replica file, workers or channels: its replica lives in memory, it has no
    // transport, and the fields are the constructor's initial values. For the screens' tests.
    static App state_only(std::string user = "local", std::filesystem::path data_dir = {});

    // ---- the UI runtime's hooks ----
    bool update(AppMsg& msg) override;
    bool update(AppMsg&& msg) { return update(msg); }
    bool tick(float seconds) override;
    std::uint64_t change_counter() const override { return changes; }
    std::vector<WindowRequest> take_requests() override { return std::exchange(window_actions, {}); }
    bool caption_controls() const override { return window_controls; }
    ui::element::Element<AppMsg> view(ui::element::FrameArena& arena, float width, float height,
                                      ui::runtime::UiTheme& theme) override;

    // ---- queries ----
    // Re-reads every list from the replica, filters the timeline, groups its days and clamps
    // the selection. Failures show as empty lists. When the replica has not changed since the
    // last reload that read every list without a failure (no write through any connection), the
    // live items are filtered again from that read, and albums, memories, item_tags and people
    // stay as it left them: a search keystroke runs only the search.
    void reload();
    // One sync pass over `transport` (its outcome in sync_status), then reload. On a server the
    // reload comes at once and the sync worker is woken to push: nothing here waits on the network.
    void sync_and_reload();
    // What a local edit wrote, so that the reload after it reads only that and leaves the rest
    // of the last reload's lists as they are; the state equals what a full reload gives.
    struct LocalWrite {
        std::string item_id{};    // the item the edit touched
        bool item_row = false;    // its timeline row
        bool item_tags = false;   // its live tags
        bool albums = false;      // the album list and counts
        bool memories = false;    // the items the memories are built from
        bool people = false;      // the people and their counts (the live items among their faces)
        std::uint64_t rows = 0;   // rows the edit put in the outbox
        std::optional<unsigned> base{};  // the data version before the write, when the lists were current
    };
    // Starts a local edit: notes whether the lists are those of the replica as it is now.
    LocalWrite local_write(LocalWrite touched);
    // sync_and_reload after a local edit: when neither the pass nor any other connection wrote
    // since the last reload, only what `wrote` names is read again.
    void sync_and_reload(const LocalWrite& wrote);

    // ---- local edits (written through the outbox, then synchronised) ----
    void toggle_favorite();
    void rotate_selected();
    void trash_selected(std::int64_t now);
    void create_album();
    void add_tag();
    void remove_tag(std::string_view tag_id);
    void add_to_album(std::string_view album_id);

    // ---- account, server and import actions ----
    void password_sign_in();
    void passkey_sign_in();
    void connect(const std::string& server, const std::string& user_name, const std::string& token);
    void disconnect();
    void start_sync_worker();
    void start_uploads();
    void queue_library_upload();
    void refresh_users();
    void create_user(const std::string& name);
    void delete_user(const std::string& name);
    void reset_user_password(const std::string& name);
    void change_password(const std::string& old_password, const std::string& new_password);
    void start_import();

    // Sets the columns, at least 1.
    void set_grid_columns(std::uint64_t columns) const { grid_columns = columns > 0 ? columns : 1; }
    // The timeline row at `selected`, when there is one.
    const state::TimelineItem* selected_item() const;
    // "user/" + user.
    std::string user_scope() const;
    // The data directory's "replica.sqlite".
    std::filesystem::path replica_path() const;

private:
    // The last reload's full read of the replica, while the replica stays unchanged.
    struct LibraryRead {
        const void* conn = nullptr;       // the connection that read it
        std::optional<unsigned> version;  // the replica's data version then; none: read again
        std::optional<std::int64_t> others;  // the data version of other connections' commits then
        state::TimelineRows rows;         // the live items, before the filters
        std::vector<state::TimelineItem> spare;  // storage of rows a filter left out, for the next
    };
    LibraryRead library_read_;

    void bump() { ++changes; }
    // The person and search filters' test on an id (none: every row), over the given id sets.
    std::function<bool(std::string_view)> read_filters(std::optional<state::IdSet>& person_ids,
                                                       std::optional<state::IdSet>& search_ids);
    // Filters the last read's rows into the timeline, groups its days and clamps the selection.
    void show_timeline(const std::function<bool(std::string_view)>& keep);
    // Reads again only what `wrote` names; false (the lists as before) when that is not enough or
    // a read failed.
    bool reload_touched(const LocalWrite& wrote);
    void apply(WorkerEvent& event);
    void sign_in_finished(WorkerEvent::SignInFinished& done);
    void wake_detection();
    void selection_step(std::int64_t step);
    std::int64_t row_step() const;
    void wheel_step(float delta);
    bool back();
    void open_memory(std::uint64_t index);
    void resize_viewport(Viewport size);
    void adopt_pending();
    void keep_local();
    void new_user_step();
    // The current time in whole seconds, 0 before the Unix epoch.
    std::int64_t now_seconds() const;
};

// A run without "--server": the remembered session under its own user name, else the local
// library for `local_user`.
std::expected<App, std::string> open_session(const std::filesystem::path& data_dir, std::string_view local_user);

// Opens a fresh sign-in form filled from the session in use, else the remembered one, else the
// App's user with an empty server.
void load_saved_login(App& app);

// A detached worker shows the native picker and posts the chosen path.
void start_pick_folder(const WorkerSender& events);
void start_pick_archive(const WorkerSender& events);
// Revokes a token on its server in the background.
void start_revoke(std::string server, std::string token);

}  // namespace pixorafe::app
