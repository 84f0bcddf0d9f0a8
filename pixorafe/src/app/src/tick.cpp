// The frame hook: applies what the worker threads posted, then hands the screens' tile requests
// to the loaders. It never waits.

#include <fmt/format.h>

#include "pixorafe/app/app.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/sync/upload/upload.hpp"

namespace pixorafe::app {

namespace {

// Only a session uploads: what it left queued is not pending on the local library, where a
// report that was on its way at the disconnect still arrives.
std::uint64_t pending_count(const App& app, sync::replica::Replica& replica) {
    if (!app.session) return 0;
    auto n = sync::upload::pending_upload_count(replica);
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// How often the frame hook counts the upload queue again while uploads show as pending.
constexpr std::chrono::seconds PENDING_RECOUNT{2};

}  // namespace

App::~App() {
    // The channel closes first: a worker blocked on a full channel returns at once instead of
    // waiting for a frame that will never come.
    if (events_tx) events_tx->close();
    if (sync_stop) sync_stop->stop();
    uploader.reset();
    if (tile_requests) tile_requests->close();
    if (detect_tx) detect_tx->close();
}

void App::wake_detection() {
    if (detect_tx) (void)detect_tx->try_send(ingest::detect_worker::Wake{});
}

void App::sign_in_finished(WorkerEvent::SignInFinished& done) {
    if (!done.result) {
        if (login) {
            login->sign_in_busy = false;
            login->sign_in_notice.reset();
            login->sign_in_error = std::move(done.result.error());
        }
        return;
    }
    sync::replica::RemoteSession& next = *done.result;
    if (session) {
        if (session->first == next.server && user == next.user) {
            connect(next.server, next.user, next.token);
            return;
        }
        // Another account's token must not stay valid on the server.
        if (events_tx) start_revoke(next.server, next.token);
        if (login) {
            login->sign_in_busy = false;
            login->sign_in_notice.reset();
            login->sign_in_error = fmt::format(
                "this library belongs to {}@{} \u2014 disconnect first; a different account needs its own library", user,
                session->first);
        }
        return;
    }
    // The question is about the library itself, not what the filters leave of it; an import
    // under way is filling it.
    if (library_items == 0 && albums.empty() && !importing) {
        // The pull positions are those of the passes so far, over the local library: kept, the
        // first pass would ask the server only for rows past them and never get its older ones.
        if (auto reset = sync::replica::reset_cursors(replica); !reset) {
            if (events_tx) start_revoke(next.server, next.token);
            if (login) {
                login->sign_in_busy = false;
                login->sign_in_notice.reset();
                login->sign_in_error = reset.error().message();
            }
            return;
        }
        connect(next.server, next.user, next.token);
        return;
    }
    // The form was closed while the sign-in ran. Connected unasked, the library's photos would
    // stay under the local account, never queued for this one, and (under the same name) the
    // local library's cursors would skip this account's own rows: the form comes back to ask.
    if (!login) {
        login.emplace();
        login->sign_in_server = next.server;
        login->sign_in_user = next.user;
    }
    login->sign_in_busy = false;
    login->sign_in_error.reset();
    login->sign_in_notice.reset();
    // A second sign-in (Enter pressed twice) answers too: the session it replaces is used by no
    // one, and its token must not stay valid on the server.
    if (login->pending_adoption && login->pending_adoption->token != next.token && events_tx)
        start_revoke(login->pending_adoption->server, login->pending_adoption->token);
    login->pending_adoption = std::move(next);
}

void App::apply(WorkerEvent& event) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            using P = WorkerEvent::ImportProgress;
            if constexpr (std::is_same_v<E, P>) {
                switch (e.kind) {
                    case P::Kind::Found: import_found = e.count; break;
                    case P::Kind::Imported: ++import_imported; break;
                    case P::Kind::Skipped: ++import_skipped; break;
                    case P::Kind::Failed:
                        ++import_failed;
                        import_last_error = std::move(e.reason);
                        break;
                }
            } else if constexpr (std::is_same_v<E, WorkerEvent::ImportFinished>) {
                importing = false;
                if (e.error) import_last_error = std::move(e.error);
                // The adoption dialog's refusal named the import that has now ended.
                if (login && login->sign_in_error == IMPORT_RUNNING_ERROR) login->sign_in_error.reset();
                sync_and_reload();
                wake_detection();
                queue_library_upload();
            } else if constexpr (std::is_same_v<E, WorkerEvent::SyncFinished>) {
                // On a server the worker's passes are the ones that count: their outcome is what
                // the status shows.
                if (session)
                    sync_status = e.error ? SyncStatus::failed(std::move(*e.error)) : SyncStatus(SyncStatus::Synced);
                reload();
                if (!e.error) wake_detection();
                // Blobs an `import` beside the window queued while its own push could not reach
                // the server: this pass pushed their items, and nothing else tells the upload
                // worker, which sleeps until woken.
                if (!e.error && pending_uploads != 0 && uploader) (void)uploader->wake();
            } else if constexpr (std::is_same_v<E, WorkerEvent::UploadProgress>) {
                pending_uploads = pending_count(*this, replica);
            } else if constexpr (std::is_same_v<E, WorkerEvent::UploadsQueued>) {
                pending_uploads = pending_count(*this, replica);
                if (e.count != 0 && uploader) (void)uploader->wake();
            } else if constexpr (std::is_same_v<E, WorkerEvent::SyncSchemaMismatch>) {
                sync_status = SyncStatus(SyncStatus::SchemaMismatch);
            } else if constexpr (std::is_same_v<E, WorkerEvent::TileLoaded>) {
                if (!e.bitmap) tiles.load_failed(e.key, e.preview, clock->steady_now());
                else if (e.preview) tiles.insert_preview(e.key, std::move(*e.bitmap));
                else tiles.insert_thumb(e.key, std::move(*e.bitmap));
                ++tile_generation;
            } else if constexpr (std::is_same_v<E, WorkerEvent::ImportPathPicked>) {
                if (e.path) import_path = std::move(*e.path);
            } else if constexpr (std::is_same_v<E, WorkerEvent::SignInFinished>) {
                sign_in_finished(e);
            } else if constexpr (std::is_same_v<E, WorkerEvent::PasskeyPending>) {
                if (login) login->sign_in_notice = fmt::format("finish in the browser: {}", e.url);
            } else if constexpr (std::is_same_v<E, WorkerEvent::UsersLoaded>) {
                if (e.result) {
                    users_loaded = true;
                    admin_users = std::move(*e.result);
                } else {
                    admin_users.clear();
                    new_user_input.clear();
                    admin_message.reset();
                    users_loaded = false;
                }
            } else if constexpr (std::is_same_v<E, WorkerEvent::AdminMessage>) {
                if (e.account) account_calls_running.erase(*e.account);
                admin_message = std::move(e.text);
                refresh_users();
            } else if constexpr (std::is_same_v<E, WorkerEvent::PasswordChanged>) {
                password_change_running = false;
                if (!e.error) {
                    old_password.clear();
                    new_password.clear();
                    password_message = "password changed";
                } else {
                    password_message = fmt::format("error: {}", *e.error);
                }
            } else if constexpr (std::is_same_v<E, WorkerEvent::BackfillFinished>) {
                if (e.count != 0) {
                    sync_and_reload();
                    wake_detection();
                    queue_library_upload();
                }
            } else if constexpr (std::is_same_v<E, WorkerEvent::DetectStatus>) {
                detect_status = std::move(e.text);
            } else {
                static_assert(std::is_same_v<E, WorkerEvent::DetectFinished>);
                reload();
            }
        },
        event.value);
}

bool App::tick(float) {
    // This frame's rebuild shows what took the trashed item's place.
    trashed_unseen = false;
    if (events_rx) {
        while (auto event = events_rx->try_recv()) {
            apply(*event);
            bump();
        }
    }
    tiles.now = clock->steady_now();
    // An `import` run beside the window uploads what it queued in its own process, and nothing
    // tells this one: while uploads show as pending the queue is counted again now and then, so
    // the status line stops saying "uploading" once they are done.
    if (pending_uploads == 0) {
        pending_recount_at.reset();
    } else if (!pending_recount_at) {
        pending_recount_at = tiles.now + PENDING_RECOUNT;
    } else if (tiles.now >= *pending_recount_at) {
        pending_recount_at.reset();
        if (const std::uint64_t n = pending_count(*this, replica); n != pending_uploads) {
            pending_uploads = n;
            bump();
        }
    }
    std::vector<state::cache::TileRequest> requests = tiles.take_requests();
    // A state-only App has no channel for the loaders to answer on: its requests stay asked.
    if (requests.empty() || !events_tx) return false;
    if (!tile_requests) tile_requests = start_tile_loaders(*this);
    for (auto& r : requests) {
        const std::string key = r.key;
        const bool preview = r.preview;
        // Dropped when 1024 already wait: the key is released so a later frame asks again.
        if (tile_requests->try_send(std::move(r)) != common::SendResult::Sent) tiles.release(key, preview);
    }
    return false;
}

}  // namespace pixorafe::app
