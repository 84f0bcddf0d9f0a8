#include "pixorafe/app/app.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "encoding/encoding.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/app/session.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/ingest/people.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "ui/element/element.hpp"
#include "vision/models.hpp"

namespace pixorafe::app {

namespace {

// The faces of the installed model set are the ones the clustering looks at.
const std::string& model_revision() {
    static const std::string rev = vision::models::model_pack_revision();
    return rev;
}

}  // namespace

std::expected<App, std::string> App::create(const std::filesystem::path& data_dir, std::string user,
                                            std::unique_ptr<sync::SyncTransport> transport,
                                            std::optional<ServerSession> session,
                                            std::shared_ptr<common::Clock> clock) {
    if (auto d = main::make_data_dir(data_dir); !d) return std::unexpected(d.error());
    auto replica = sync::replica::open_replica(data_dir / main::REPLICA_FILE);
    if (!replica) return std::unexpected(replica.error().message());
    // Without room the reload's indexes are read from the file on every call. A refusal leaves
    // SQLite's default and costs only speed.
    (void)replica->conn().exec(fmt::format("PRAGMA cache_size = -{}", REPLICA_PAGE_CACHE_KIB));
    App app;
    app.scopes = {main::user_scope(user)};
    app.events_tx = common::make_channel<WorkerEvent>(EVENT_CHANNEL_CAPACITY);
    app.events_rx = app.events_tx;
    app.user = std::move(user);
    app.data_dir = data_dir;
    app.shared_session->set(session);
    app.session = std::move(session);
    app.transport = std::move(transport);
    app.replica = std::move(*replica);
    app.clock = std::move(clock);
    app.sync_and_reload();
    return app;
}

App App::state_only(std::string user, std::filesystem::path data_dir) {
    App app;
    app.scopes = {main::user_scope(user)};
    app.user = std::move(user);
    app.data_dir = std::move(data_dir);
    // An in-memory replica with the full schema: queries answer empty lists, edits stay in memory.
    if (auto r = sync::replica::open_replica(":memory:")) app.replica = std::move(*r);
    return app;
}

std::expected<App, std::string> App::open_local(const std::filesystem::path& data_dir, std::string_view user) {
    auto opened = app::open_local(data_dir, user);
    if (!opened) return std::unexpected(opened.error());
    return create(data_dir, std::move(opened->user), std::move(opened->transport), std::nullopt);
}

std::expected<App, std::string> App::open_remote(const std::filesystem::path& data_dir, std::string_view user,
                                                 std::string_view server, std::string_view token) {
    auto opened = app::open_remote(user, server, token);
    auto app = create(data_dir, std::move(opened.user), std::move(opened.transport), std::move(opened.remote));
    if (!app) return app;
    app->start_sync_worker();
    app->start_uploads();
    app->refresh_users();
    return app;
}

std::expected<App, std::string> open_session(const std::filesystem::path& data_dir, std::string_view local_user) {
    // The remembered server under its own user name, else the local library.
    auto opened = open_saved_session(data_dir, local_user);
    if (!opened) return std::unexpected(opened.error());
    auto app = App::create(data_dir, std::move(opened->user), std::move(opened->transport), std::move(opened->remote));
    if (app && app->session) {
        app->start_sync_worker();
        app->start_uploads();
        app->refresh_users();
    }
    return app;
}

void load_saved_login(App& app) {
    SignInForm form;
    if (app.session) {
        form.sign_in_server = app.session->first;
        form.sign_in_user = app.user;
    } else if (auto saved = sync::replica::load_remote_session(app.replica); saved && *saved) {
        form.sign_in_server = (*saved)->server;
        form.sign_in_user = (*saved)->user;
    } else {
        form.sign_in_user = app.user;
    }
    app.login = std::move(form);
    ++app.changes;
}

std::string App::user_scope() const { return main::user_scope(user); }

std::filesystem::path App::replica_path() const { return data_dir / main::REPLICA_FILE; }

const state::TimelineItem* App::selected_item() const {
    return selected < timeline.size() ? &timeline[selected] : nullptr;
}

std::int64_t App::now_seconds() const { return std::max<std::int64_t>(0, clock->unix_seconds()); }

std::function<bool(std::string_view)> App::read_filters(std::optional<state::IdSet>& person_ids,
                                                         std::optional<state::IdSet>& search_ids) {
    // A failed filter query keeps no row.
    if (person_filter) {
        auto ids = state::person_items(replica, *person_filter);
        person_ids = ids ? std::move(*ids) : state::IdSet{};
    }
    if (const std::string_view text = encoding::trim_white_space(search); !text.empty()) {
        auto ids = state::search_items(replica, text);
        search_ids = ids ? std::move(*ids) : state::IdSet{};
    }
    if (!person_ids && !search_ids) return {};
    return [person = &person_ids, found = &search_ids](std::string_view id) {
        return (!*person || (*person)->contains(id)) && (!*found || (*found)->contains(id));
    };
}

void App::show_timeline(const std::function<bool(std::string_view)>& keep) {
    library_items = library_read_.rows.size();
    // The selection names an item, not a row: rows that come or go before it (a pull, another
    // device's edit) must not hand the viewer, and the next action, to a neighbour. Only when
    // the item itself is gone does the row count.
    std::optional<std::string> shown;
    if (selected < timeline.size()) shown = timeline[selected].id;
    library_read_.rows.copy_to(timeline, keep, library_read_.spare);
    days = state::day_groups(timeline);
    days_generation = next_days_generation();
    if (timeline.empty()) {
        selected = 0;
        viewer_open = false;
        album_picker = false;
        if (shown) tag_input.clear();
        return;
    }
    if (shown && (selected >= timeline.size() || timeline[selected].id != *shown)) {
        const auto at = std::ranges::find(timeline, *shown, &state::TimelineItem::id);
        if (at != timeline.end()) selected = static_cast<std::uint64_t>(at - timeline.begin());
        // The picker was asked for the item that left: a click in it would file another one.
        // Likewise the tag being typed for it: the Enter ending it would tag the next item.
        else {
            album_picker = false;
            tag_input.clear();
        }
    }
    selected = std::min<std::uint64_t>(selected, timeline.size() - 1);
}

void App::reload() {
    // Faces without a person are clustered first, so that the people list includes them.
    if (auto unassigned = ingest::people::count_unassigned_faces(replica, model_revision());
        unassigned && *unassigned > 0)
        (void)ingest::people::cluster_people(replica, model_revision());

    // One read transaction, so that every list comes from one state of the replica while workers
    // write to it; inside a caller's transaction, that one serves (and its uncommitted writes,
    // which the data version does not show, make every list read again).
    auto& conn = replica.conn();
    const bool own_read = !conn.in_transaction() && conn.exec("BEGIN").has_value();
    const std::optional<unsigned> version = own_read ? state::data_version(replica) : std::nullopt;
    const std::optional<std::int64_t> others = version ? state::others_data_version(replica) : std::nullopt;
    const bool unchanged = version && library_read_.version == version && library_read_.conn == conn.raw();
    library_read_.version.reset();

    std::optional<state::IdSet> person_ids, search_ids;
    const auto keep = read_filters(person_ids, search_ids);
    bool all_read = true;
    if (!unchanged) all_read = state::load_timeline_rows(replica, library_read_.rows).has_value();
    show_timeline(keep);

    if (!unchanged) {
        auto album_list = state::albums_with_counts(replica);
        albums = album_list ? std::move(*album_list) : std::vector<state::AlbumSummary>{};
        auto memory_list = ingest::memories::load_memories(replica);
        memories = memory_list ? std::move(*memory_list) : std::vector<ingest::memories::Memory>{};
        auto tags = state::item_tags(replica);
        item_tags = tags ? std::move(*tags) : state::ItemTags{};
        auto people_list = state::people(replica);
        people = people_list ? std::move(*people_list) : std::vector<state::PersonSummary>{};
        all_read = all_read && album_list && memory_list && tags && people_list;
    }

    pending_uploads = 0;
    if (session) {
        if (auto n = sync::upload::pending_upload_count(replica); n && *n > 0) pending_uploads = static_cast<std::uint64_t>(*n);
    }
    if (own_read && !conn.exec("COMMIT")) (void)conn.exec("ROLLBACK");
    // A read that failed anywhere is not kept: the next reload tries every list again.
    if (unchanged || all_read) {
        library_read_.version = version;
        library_read_.others = others;
        library_read_.conn = conn.raw();
    }
    ++tile_generation;
    bump();
}

App::LocalWrite App::local_write(LocalWrite touched) {
    touched.base.reset();
    auto& conn = replica.conn();
    if (conn.in_transaction() || library_read_.conn != conn.raw() || !library_read_.version) return touched;
    if (const auto now = state::data_version(replica); now == library_read_.version) touched.base = now;
    return touched;
}

bool App::reload_touched(const LocalWrite& wrote) {
    auto& conn = replica.conn();
    if (!wrote.base || wrote.base != library_read_.version || library_read_.conn != conn.raw() ||
        conn.in_transaction())
        return false;
    // Faces left without a person (a clustering that failed) are the full reload's to cluster.
    if (auto unassigned = ingest::people::count_unassigned_faces(replica, model_revision());
        !unassigned || *unassigned > 0)
        return false;
    if (!conn.exec("BEGIN")) return false;
    // Since the last reload the replica changed only through this connection (other commits
    // move the pragma's number), and from the edit's start only by the edit and its pass.
    const std::optional<unsigned> version = state::data_version(replica);
    const std::optional<std::int64_t> others = version ? state::others_data_version(replica) : std::nullopt;
    bool read = version && others && others == library_read_.others;
    // The last read is no longer the replica's until this one succeeds.
    library_read_.version.reset();
    std::optional<state::IdSet> person_ids, search_ids;
    std::function<bool(std::string_view)> keep;
    if (read) keep = read_filters(person_ids, search_ids);
    if (read && wrote.item_row) read = library_read_.rows.reread(replica, wrote.item_id).has_value();
    if (read && wrote.item_tags) {
        auto tags = state::tags_of_item(replica, wrote.item_id);
        read = tags.has_value();
        if (read && tags->empty()) item_tags.erase(wrote.item_id);
        else if (read) item_tags[wrote.item_id] = std::move(*tags);
    }
    if (read && wrote.albums) {
        auto album_list = state::albums_with_counts(replica);
        read = album_list.has_value();
        if (read) albums = std::move(*album_list);
    }
    if (read && wrote.memories) {
        auto memory_list = ingest::memories::load_memories(replica);
        read = memory_list.has_value();
        if (read) memories = std::move(*memory_list);
    }
    if (read && wrote.people) {
        auto people_list = state::people(replica);
        read = people_list.has_value();
        if (read) people = std::move(*people_list);
    }
    if (read && session) {
        pending_uploads = 0;
        auto n = sync::upload::pending_upload_count(replica);
        read = n.has_value();
        if (read && *n > 0) pending_uploads = static_cast<std::uint64_t>(*n);
    }
    if (read) show_timeline(keep);
    if (!conn.exec("COMMIT")) (void)conn.exec("ROLLBACK");
    if (!read) return false;
    library_read_.version = version;
    ++tile_generation;
    bump();
    return true;
}

void App::sync_and_reload() { sync_and_reload(LocalWrite{}); }

void App::sync_and_reload(const LocalWrite& wrote) {
    // On a server the session's sync worker pushes and pulls: the UI thread never waits on the
    // network. What the edit wrote is in the replica already, so the reload shows it now.
    if (session) {
        if (sync_stop) sync_stop->wake();
        if (!reload_touched(wrote)) reload();
        return;
    }
    SyncStatus status = sync_status;
    // Only a pass that stored nothing of its own leaves the edit as the one change to show.
    bool touched_only = true;
    if (transport) {
        auto pass = sync::replica::sync_once(replica, *transport, scopes, [&](SyncStatus s) { status = std::move(s); });
        // A pass that pushed just the edit's rows pulls them back (with what the other side made
        // of them), and nothing else when it pulls as many: those are rows the edit touched.
        touched_only = pass && pass->rejected == 0 && pass->pushed == wrote.rows && pass->pulled == pass->pushed &&
                       std::ranges::all_of(pass->events, [](const sync::replica::SyncEvent& e) {
                           return std::holds_alternative<sync::replica::SyncEvent::Pulled>(e.value);
                       });
        if (pass) status = SyncStatus(SyncStatus::Synced);
        else if (pass.error().kind() == sync::SyncError::Kind::SchemaMismatch)
            status = SyncStatus(SyncStatus::SchemaMismatch);
        else status = SyncStatus::failed(pass.error().message());
    }
    sync_status = std::move(status);
    if (!touched_only || !reload_touched(wrote)) reload();
}

ui::element::Element<AppMsg> App::view(ui::element::FrameArena& arena, float width, float height,
                                      ui::runtime::UiTheme& theme) {
    if (screens) return screens(*this, arena, width, height, theme);
    return ui::element::column<AppMsg>(arena);
}

}  // namespace pixorafe::app
