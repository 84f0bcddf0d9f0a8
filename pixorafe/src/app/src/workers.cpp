#include "pixorafe/app/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <thread>
#include <utility>

#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/ingest/backfill.hpp"
#include "pixorafe/ingest/detect.hpp"
#include "pixorafe/ingest/detect_worker.hpp"
#include "pixoraserver_repo/sweep.hpp"

namespace pixorafe::app {

void start_detection(App& app) {
    if (app.detect_tx) return;
    // One waiting wake says what any number would; unbounded, the wakes of every sync pass would
    // pile up for as long as detection takes none (no models, or a long pass).
    app.detect_tx = common::make_channel<ingest::detect_worker::Wake>(1);
    app.model_files = ingest::detect_worker::all_model_files();
    app.detect_status = "starting\u2026";
    auto cache = std::make_shared<sync::blobcache::BlobCache>(
        sync::blobcache::BlobCache{pixoraserver::repo::FileBlobStore(app.data_dir), app.shared_session});
    ingest::detect_worker::Setup setup;
    setup.replica_path = app.replica_path();
    setup.models_dir = ingest::detect::models_dir(app.data_dir);
    setup.loader = ingest::detect_worker::blob_cache_loader(std::move(cache));
    setup.events = app.events_tx;
    setup.control = app.detect_tx;
    ingest::detect_worker::spawn(std::move(setup));
}

void backfill_worker(const std::filesystem::path& replica_path, const std::filesystem::path& data_dir,
                     const WorkerSender& events) {
    pixoraserver::repo::FileBlobStore store(data_dir);
    // What a killed download, put or import left in staging stays until the same hash comes
    // again; the library's opening clears the week-old ones, as the server's sweep does. A failed
    // sweep only leaves them for the next opening.
    (void)store.sweep_staging(pixoraserver::repo::sweep::kStagingAgeSeconds);
    auto replica = sync::replica::open_replica(replica_path);
    // A failed back-fill reports 0, like one that completed nothing.
    if (!replica) {
        if (events) (void)events->send(WorkerEvent::BackfillFinished{0});
        return;
    }
    auto done = ingest::backfill_derivatives(*replica, store);
    if (events) (void)events->send(WorkerEvent::BackfillFinished{done ? *done : 0});
}

namespace {

struct RunningWorkers {
    std::mutex mu;
    std::condition_variable idle;
    int count = 0;
};

RunningWorkers& running_workers() {
    static RunningWorkers* r = new RunningWorkers();  // never destroyed: workers may outlive main
    return *r;
}

void wait_for_workers_at_exit() {
    auto& r = running_workers();
    std::unique_lock lock(r.mu);
    r.idle.wait_for(lock, std::chrono::seconds(2), [&] { return r.count == 0; });
}

}  // namespace

void spawn_worker(std::function<void()> work) {
    static const bool registered = [] { return std::atexit(wait_for_workers_at_exit) == 0; }();
    (void)registered;
    auto& r = running_workers();
    {
        std::lock_guard lock(r.mu);
        ++r.count;
    }
    std::thread([work = std::move(work)] {
        work();
        auto& w = running_workers();
        std::lock_guard lock(w.mu);
        if (--w.count == 0) w.idle.notify_all();
    }).detach();
}

void start_backfill(App& app) {
    spawn_worker([path = app.replica_path(), dir = app.data_dir, events = app.events_tx] {
        backfill_worker(path, dir, events);
    });
}

std::optional<gfx::bitmap::Bitmap> load_tile(sync::blobcache::BlobCache& cache, const state::cache::TileRequest& request) {
    auto image = sync::blobcache::load_item_image(cache, request.preview ? "preview" : "thumb", request.hash);
    if (!image) return std::nullopt;
    auto bitmap = gfx::bitmap::Bitmap::from_rgba(image->width, image->height, std::move(image->pixels), true);
    if (!bitmap) return std::nullopt;
    return std::move(*bitmap);
}

void tile_loader(common::ChannelPtr<state::cache::TileRequest> requests, WorkerSender events,
                 sync::blobcache::BlobCache cache) {
    if (!requests || !events) return;
    while (auto request = requests->recv()) {
        WorkerEvent::TileLoaded loaded{request->key, load_tile(cache, *request), request->preview};
        if (events->send(std::move(loaded)) == common::SendResult::Closed) return;
    }
}

common::ChannelPtr<state::cache::TileRequest> start_tile_loaders(const App& app) {
    auto requests = common::make_channel<state::cache::TileRequest>(TILE_REQUEST_CAPACITY);
    for (int i = 0; i < 2; ++i) {
        std::thread(tile_loader, requests, app.events_tx,
                    sync::blobcache::BlobCache{pixoraserver::repo::FileBlobStore(app.data_dir), app.shared_session})
            .detach();
    }
    return requests;
}

}  // namespace pixorafe::app

// ---- the session's and the user's workers ----

#include <fmt/format.h>

#include "common/process.hpp"
#include "pixorafe/ingest/import.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/http/passkey.hpp"
#include "pixorafe/sync/upload/upload.hpp"

namespace pixorafe::app {

void StopSignal::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        interrupt_.fire();
        stop_interrupt_.fire();
    }
    cv_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

bool StopSignal::wait(common::Clock& clock, std::chrono::nanoseconds d) {
    if (dynamic_cast<common::SystemClock*>(&clock)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return stopped_; });
    }
    if (stopped()) return true;
    clock.sleep_for(d);
    return stopped();
}

void StopSignal::wake() {
    {
        // Under the lock, so that a take_wake cannot clear the interrupt between the two.
        std::lock_guard lock(mu_);
        woken_ = true;
        interrupt_.fire();
    }
    cv_.notify_all();
}

bool StopSignal::take_wake() {
    std::lock_guard lock(mu_);
    const bool was = std::exchange(woken_, false);
    if (!stopped_) interrupt_.reset();
    return was;
}

bool StopSignal::woken() const {
    std::lock_guard lock(mu_);
    return woken_;
}

bool StopSignal::wait_or_wake(common::Clock& clock, std::chrono::nanoseconds d) {
    if (dynamic_cast<common::SystemClock*>(&clock)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return stopped_ || woken_; }) && stopped_;
    }
    if (stopped() || woken()) return stopped();
    clock.sleep_for(d);
    return stopped();
}

namespace {

void post(const WorkerSender& events, WorkerEvent event) {
    if (events) (void)events->send(std::move(event));
}

bool outbox_pending(sync::replica::Replica& replica) {
    auto n = sync::replica::outbox_len(replica);
    return n && *n > 0;
}

// Whether a pass took anything out of the outbox: pushed, put back after a rejection, or dropped.
bool settled_any(const sync::replica::SyncReport& report) {
    if (report.pushed > 0 || report.rejected > 0) return true;
    return std::any_of(report.events.begin(), report.events.end(), [](const sync::replica::SyncEvent& e) {
        return std::holds_alternative<sync::replica::SyncEvent::ChangeDropped>(e.value);
    });
}

}  // namespace

void sync_worker(SyncWorkerSetup s) {
    auto client = sync::http::bearer_client(s.server, s.token, s.agent, &s.stop->stop_interrupt());
    auto replica = sync::replica::open_replica(s.replica_path);
    if (!replica) return;
    std::chrono::seconds retry = SYNC_RETRY_FIRST;
    auto failed = [&] {
        const bool stop = s.stop->wait_or_wake(*s.clock, retry);
        retry = std::min(retry * 2, SYNC_RETRY_LAST);
        return stop;
    };
    // The failure text last posted; none after a success.
    std::optional<std::string> posted_failure;
    bool pass_due = false;
    // The last pass left changes that the other side's answers settled none of: pushing them
    // again at once would go round for ever, so they wait for the next notice or local edit.
    bool outbox_stuck = false;
    // A notice was refused since the last one answered.
    bool notice_refused = false;
    // The server was out of reach since the last pass that reached it. What answers next may
    // be that server restored from an older copy, or another one at its address: its counters
    // then sit below this replica's cursors, and no notice would ever name its new changes.
    bool was_unreachable = false;
    // Empty notices answered at once, in a row. The server holds an empty notice until its wait
    // runs out; one that answers at once for ever would keep this thread asking as fast as the
    // network goes.
    int quick_empty = 0;
    while (!s.stop->stopped()) {
        // Pending local changes are pushed whether or not the server reports anything.
        pass_due = s.stop->take_wake() || pass_due || (!outbox_stuck && outbox_pending(*replica));
        outbox_stuck = false;
        if (pass_due) {
            pass_due = false;
            auto pass = sync::replica::sync_once(*replica, client, s.scopes, [](sync::replica::SyncStatus) {});
            // A stopped worker's session has ended: what it would report is no longer the App's.
            if (s.stop->stopped()) return;
            if (pass) {
                was_unreachable = false;
                outbox_stuck = !settled_any(*pass) && outbox_pending(*replica);
                retry = SYNC_RETRY_FIRST;
                posted_failure.reset();
                post(s.events, WorkerEvent::SyncFinished{});
            } else if (pass.error().kind() == sync::SyncError::Kind::SchemaMismatch) {
                // The mismatch takes the failure's place on the status line: a failure after it
                // is news again.
                posted_failure.reset();
                post(s.events, WorkerEvent::SyncSchemaMismatch{});
                if (s.stop->wait(*s.clock, SCHEMA_RETRY)) return;
            } else {
                if (pass.error().kind() == sync::SyncError::Kind::Offline) was_unreachable = true;
                std::string text = pass.error().message();
                if (posted_failure != text) {
                    posted_failure = text;
                    post(s.events, WorkerEvent::SyncFinished{std::move(text)});
                }
                // A failed pass would otherwise be retried at once while the notice keeps answering.
                if (failed()) return;
            }
            continue;
        }
        auto cursors = sync::http::notify_cursors(*replica, s.scopes);
        if (!cursors) {
            if (failed()) return;
            continue;
        }
        const auto asked = s.clock->steady_now();
        auto changed = sync::http::wait_for_changes(client, *cursors, &s.stop->interrupt());
        if (s.stop->stopped()) return;
        if (!changed) {
            // A local change cut the poll short: the next turn pushes it.
            if (s.stop->woken()) continue;
            if (changed.error().kind() == sync::SyncError::Kind::Offline) was_unreachable = true;
            if (changed.error().kind() == sync::SyncError::Kind::SchemaMismatch) {
                posted_failure.reset();
                post(s.events, WorkerEvent::SyncSchemaMismatch{});
                if (s.stop->wait(*s.clock, SCHEMA_RETRY)) return;
            } else {
                // A refused token (revoked on another device, the password changed elsewhere) is
                // said once: the status must not go on showing a session that syncs. An
                // unreachable server stays quiet.
                if (changed.error().kind() == sync::SyncError::Kind::Denied) {
                    std::string text = changed.error().message();
                    if (posted_failure != text) {
                        posted_failure = text;
                        post(s.events, WorkerEvent::SyncFinished{std::move(text)});
                    }
                    notice_refused = true;
                }
                if (failed()) return;
            }
            continue;
        }
        const bool quick = changed->empty() && s.clock->steady_now() - asked < NOTICE_QUICK_ANSWER;
        quick_empty = quick ? quick_empty + 1 : 0;
        if (quick_empty >= NOTICE_QUICK_EMPTY_LIMIT && !notice_refused && !was_unreachable) {
            quick_empty = 0;
            if (failed()) return;
            continue;
        }
        // Let in again after a refusal: a pass settles what the status shows. Reached again
        // after an outage: a pass finds out whether the server lost what this replica saw.
        pass_due = !changed->empty() || std::exchange(notice_refused, false) || was_unreachable;
    }
}

void password_sign_in_worker(WorkerSender events, std::string server, std::string user, std::string password,
                             sync::http::Agent agent) {
    auto token = sync::http::password_login(server, user, password, fmt::format("{}'s pixorafe", user), agent);
    std::fill(password.begin(), password.end(), '\0');
    if (!token) return post(events, WorkerEvent::SignInFinished{std::unexpected(token.error().message())});
    post(events, WorkerEvent::SignInFinished{sync::replica::RemoteSession{server, user, *token}});
}

void passkey_sign_in_worker(WorkerSender events, std::string server, std::string user,
                            std::shared_ptr<common::Clock> clock, sync::http::Agent agent) {
    auto session = sync::http::passkey_session_start(fmt::format("{}/api/passkey/session", server), std::nullopt, agent);
    if (!session)
        return post(events,
                    WorkerEvent::SignInFinished{std::unexpected(session.error().to_sync_error().message())});
    post(events, WorkerEvent::PasskeyPending{
                     fmt::format("{}/passkey/?session={}", server, sync::http::percent_encode(*session))});
    const auto deadline = clock->steady_now() + PASSKEY_SIGN_IN_DEADLINE;
    for (;;) {
        if (clock->steady_now() >= deadline)
            return post(events, WorkerEvent::SignInFinished{std::unexpected(std::string("passkey sign-in timed out"))});
        auto polled = sync::http::passkey_session_poll(server, *session, agent);
        if (!polled)
            return post(events,
                        WorkerEvent::SignInFinished{std::unexpected(polled.error().to_sync_error().message())});
        if (*polled) {
            // The ceremony decides the account, whatever name was typed.
            std::string account = (*polled)->username.empty() ? user : (*polled)->username;
            return post(events, WorkerEvent::SignInFinished{
                                    sync::replica::RemoteSession{server, std::move(account), (*polled)->token}});
        }
        clock->sleep_for(std::chrono::seconds(1));
    }
}

void revoke_worker(std::string server, std::string token, sync::http::Agent agent) {
    (void)sync::http::revoke_token(server, token, agent);
    std::fill(token.begin(), token.end(), '\0');
}

void import_worker(WorkerSender events, std::filesystem::path source, std::filesystem::path replica_path,
                   std::filesystem::path data_dir, std::string user, std::string scope) {
    auto replica = sync::replica::open_replica(replica_path);
    if (!replica) return post(events, WorkerEvent::ImportFinished{replica.error().message()});
    pixoraserver::repo::FileBlobStore store(data_dir);
    using P = WorkerEvent::ImportProgress;
    auto report = ingest::import_with_limits(
        source, user, scope, *replica, store, ingest::ImportLimits{}, [&](const ingest::ImportEvent& e) {
            std::visit(
                [&](const auto& v) {
                    using E = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<E, ingest::ImportEvent::Found>)
                        post(events, P{P::Kind::Found, v.count, {}, {}});
                    else if constexpr (std::is_same_v<E, ingest::ImportEvent::Imported>)
                        post(events, P{P::Kind::Imported, 0, v.path, {}});
                    else if constexpr (std::is_same_v<E, ingest::ImportEvent::Skipped>)
                        post(events, P{P::Kind::Skipped, 0, v.path, v.reason});
                    else post(events, P{P::Kind::Failed, 0, v.path, v.error});
                },
                e.value);
        });
    // A missing path or a broken archive is not an empty success.
    post(events, WorkerEvent::ImportFinished{report ? std::nullopt : std::optional(report.error().message())});
}

void adopt_library_worker(WorkerSender events, std::filesystem::path replica_path, std::filesystem::path data_dir) {
    auto replica = sync::replica::open_replica(replica_path);
    // A queueing that fails reports 0 offered blobs.
    if (!replica) return post(events, WorkerEvent::UploadsQueued{0});
    pixoraserver::repo::FileBlobStore store(data_dir);
    auto queued = sync::upload::queue_local_blobs(*replica, store);
    post(events, WorkerEvent::UploadsQueued{queued ? *queued : 0});
}

void pick_worker(WorkerSender events, bool archive) {
    common::process::Command zenity("zenity");
    zenity.arg("--file-selection");
    if (archive) zenity.arg("--file-filter=zip archive | *.zip");
    else zenity.arg("--directory");
    std::optional<std::string> path;
    if (auto out = zenity.stderr_to(common::process::Stdio::Null).output(); out && out->status.success()) {
        std::string text(out->out.begin(), out->out.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) path = std::move(text);
    }
    post(events, WorkerEvent::ImportPathPicked{std::move(path)});
}

}  // namespace pixorafe::app
