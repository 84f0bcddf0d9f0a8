// Account, server and import actions: the parts that run on the UI thread. Each hands its slow
// part to a detached worker thread that reports through the event channel.

#include <functional>

#include <fmt/format.h>

#include "encoding/encoding.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/app/session.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixorafe::app {

namespace {

// The local library after a disconnect whose store did not open: each pass tries the open again
// and, until it succeeds, fails with the store's text, so that nothing reaches the old server.
class UnopenedLibrary final : public sync::SyncTransport {
public:
    // `error` is the text of the open that failed before this object was made; each further failed
    // try replaces it.
    UnopenedLibrary(std::filesystem::path path, std::string user, std::string error)
        : path_(std::move(path)), user_(std::move(user)), error_(std::move(error)) {}

    // Tries the store first, so a pass made after the library has become readable goes through
    // without a new transport being set.
    std::expected<sync::PushResponse, sync::SyncError> push(const sync::PushRequest& request) const override {
        if (!open()) return std::unexpected(sync::SyncError::server(error_));
        return local_->push(request);
    }
    std::expected<sync::ChangesResponse, sync::SyncError> pull(const sync::ChangesRequest& request) const override {
        if (!open()) return std::unexpected(sync::SyncError::server(error_));
        return local_->pull(request);
    }

private:
    // Opens the store at most once: after a success `local_` stays set and later calls return at
    // the first line. A failure leaves `local_` null, so the next push or pull tries again, and
    // refreshes `error_` with the latest reason. It is const because push and pull are, hence the
    // mutable members.
    bool open() const {
        if (local_) return true;
        auto db = pixoraserver::repo::db::open(path_);
        if (!db) {
            error_ = db.error().message();
            return false;
        }
        local_ = std::make_unique<sync::LocalTransport>(std::move(*db), user_);
        return true;
    }
    std::filesystem::path path_;
    std::string user_;
    mutable std::string error_;
    mutable std::unique_ptr<sync::LocalTransport> local_;
};

}  // namespace

// A state-only App (the screens' tests) has no channel for a worker to answer on, so none starts.

void App::password_sign_in() {
    if (!login) return;
    const std::string server = normalise_server(login->sign_in_server);
    const std::string name(encoding::trim_white_space(login->sign_in_user));
    // Server and name are tested after trimming, the password as typed: a name of blanks counts as
    // empty, a password of blanks does not.
    if (server.empty() || name.empty() || login->sign_in_password.empty()) {
        login->sign_in_error = "server, username, and password required";
        bump();
        return;
    }
    login->sign_in_busy = true;
    login->sign_in_error.reset();
    // bind_front stores copies, so the worker does not touch `login`, which connect() resets. The
    // agent is spelled out because default arguments do not apply when a function is called
    // through bind_front.
    if (events_tx) spawn_worker(std::bind_front(password_sign_in_worker, events_tx, server, name, login->sign_in_password, sync::http::Agent()));
    bump();
}

void App::passkey_sign_in() {
    if (!login) return;
    const std::string server = normalise_server(login->sign_in_server);
    const std::string name(encoding::trim_white_space(login->sign_in_user));
    // No password takes part here, so `sign_in_password` is neither required nor read.
    if (server.empty() || name.empty()) {
        login->sign_in_error = "server and username required for passkey";
        bump();
        return;
    }
    login->sign_in_busy = true;
    login->sign_in_error.reset();
    // Hands over the App's own clock in place of the worker's default system clock.
    if (events_tx) spawn_worker(std::bind_front(passkey_sign_in_worker, events_tx, server, name, clock, sync::http::Agent()));
    bump();
}

// Switches the App to a signed-in server. The old session is revoked and its workers are told to
// stop, then the new state is set, then the new workers start. The calls at the end read
// `session`, `scopes` and `user` instead of the parameters, so those must be set before them.
void App::connect(const std::string& server, const std::string& user_name, const std::string& token) {
    // Runs before `session` is overwritten, as it needs the old server and token. An unchanged
    // token is left alone, since revoking it would end the session being opened.
    if (events_tx && session && session->second != token) start_revoke(session->first, session->second);
    // The token is stored sealed; a failed save only loses the session at the next start.
    (void)sync::replica::save_remote_session(replica, server, user_name, token);
    // Must precede the scope, which is built from it: the user "local" gives "user/local".
    user = user_name;
    // Only signals the old worker, without waiting for it; the worker shares ownership of the
    // signal, so letting go of it here is fine.
    if (auto stop = std::exchange(sync_stop, nullptr)) stop->stop();
    scopes = {main::user_scope(user)};
    transport = std::make_unique<sync::http::RemoteClient>(sync::http::bearer_client(server, token));
    shared_session->set(ServerSession{server, token});
    session = ServerSession{server, token};
    login.reset();
    admin_users.clear();
    new_user_input.clear();
    admin_message.reset();
    users_loaded = false;
    confirm_disconnect = false;
    start_sync_worker();
    // start_uploads() returns before its own reset when there is no event channel, so the old
    // server's worker is dropped here in any case.
    uploader.reset();
    start_uploads();
    sync_and_reload();
    refresh_users();
}

// Leaves the server and goes back to the local library, still under the current `user`. The
// revocation comes first because it reads the session that is cleared below.
void App::disconnect() {
    if (events_tx && session) start_revoke(session->first, session->second);
    (void)sync::replica::clear_remote_session(replica);
    if (auto stop = std::exchange(sync_stop, nullptr)) stop->stop();
    uploader.reset();
    pending_uploads = 0;
    session.reset();
    shared_session->set(std::nullopt);
    admin_users.clear();
    new_user_input.clear();
    admin_message.reset();
    users_loaded = false;
    password_message.reset();
    // Until here `transport` is still the one of the server just left, so both outcomes below have
    // to replace it.
    auto db = pixoraserver::repo::db::open(data_dir / main::LIBRARY_FILE);
    if (!db) {
        sync_status = SyncStatus::failed(db.error().message());
        // Nothing more may reach the server just left: passes fail with the store's text and
        // retry the open.
        transport = std::make_unique<UnopenedLibrary>(data_dir / main::LIBRARY_FILE, user, db.error().message());
        bump();
        return;
    }
    transport = std::make_unique<sync::LocalTransport>(std::move(*db), user);
    sync_and_reload();
}

void App::start_sync_worker() {
    if (!session) return;
    // StopSignal offers no way to undo a stop, so each worker gets a new one.
    sync_stop = std::make_shared<StopSignal>();
    // Its first turn is a pass: what waits in the outbox goes out, the server's news comes in.
    sync_stop->wake();
    // Positional, so the order must match the fields of SyncWorkerSetup. The worker gets its own
    // copy of the scopes but shares the signal with the App.
    SyncWorkerSetup setup{events_tx, session->first, session->second, replica_path(), scopes, sync_stop, clock};
    if (events_tx) spawn_worker(std::bind_front(sync_worker, std::move(setup)));
}

void App::start_uploads() {
    if (!session || !events_tx) return;
    // Dropping the handle tells a previous worker to stop before its next chunk; it may still be
    // finishing one when the new worker starts.
    uploader.reset();
    auto started = start_upload_worker(replica_path(), session->first, session->second,
                                       [events = events_tx](std::uint64_t n) {
                                           // Called by the upload worker, so it only sends on its
                                           // own copy of the channel pointer and touches nothing
                                           // of the App.
                                           if (events) (void)events->send(WorkerEvent::UploadProgress{n});
                                       });
    if (started) uploader = std::move(*started);
    queue_library_upload();
}

void App::queue_library_upload() {
    if (!session) return;
    if (events_tx) spawn_worker(std::bind_front(adopt_library_worker, events_tx, replica_path(), data_dir));
}

namespace {

using AccountCall = std::function<WorkerEvent(const sync::http::RemoteClient&)>;

// Common body of the account calls: builds a client, runs `call` and posts the event it returns.
// Failures come back as events too, which is how the App learns that a call has ended.
void account_worker(WorkerSender events, std::string server, std::string token, AccountCall call) {
    auto client = sync::http::bearer_client(server, token);
    // Has to follow the client's construction, which reads the token. This is the function's own
    // copy, so the App's session keeps its token.
    std::fill(token.begin(), token.end(), '\0');
    auto event = call(client);
    if (events) (void)events->send(std::move(event));
}

// Shared by creation and password reset. `account` is passed through on success and failure alike;
// creation gives none, as it takes no entry in `account_calls_running`.
WorkerEvent one_time_password(const std::expected<pixoraserver_types::OneTimePasswordResponse, sync::SyncError>& r,
                              std::optional<std::string> account) {
    if (!r) return WorkerEvent::AdminMessage{fmt::format("error: {}", r.error().message()), std::move(account)};
    return WorkerEvent::AdminMessage{fmt::format("{} \u2014 one-time password: {}", r->username, r->password),
                                     std::move(account)};
}

}  // namespace

void App::refresh_users() {
    if (!session) return;
    if (events_tx) spawn_worker(std::bind_front(account_worker, events_tx, session->first, session->second, AccountCall([](const auto& c) {
                    auto users = sync::http::list_users(c);
                    // The error travels inside UsersLoaded, so the App gets the same kind of event
                    // either way.
                    if (!users) return WorkerEvent(WorkerEvent::UsersLoaded{std::unexpected(users.error().message())});
                    return WorkerEvent(WorkerEvent::UsersLoaded{std::move(*users)});
                })));
}

void App::create_user(const std::string& name) {
    if (!session) return;
    if (events_tx) spawn_worker(std::bind_front(account_worker, events_tx, session->first, session->second,
                AccountCall([name](const auto& c) { return one_time_password(sync::http::create_user(c, name), std::nullopt); })));
}

void App::delete_user(const std::string& name) {
    // The insert comes last, so a name is entered only when a worker will start and answer for it.
    // A name already present means a deletion or reset of that account is running, and the request
    // is dropped; both actions share the set.
    if (!session || !events_tx || !account_calls_running.insert(name).second) return;
    spawn_worker(std::bind_front(account_worker, events_tx, session->first, session->second, AccountCall([name](const auto& c) {
                    auto r = sync::http::delete_user(c, name);
                    // The name goes back with the error as well, so a failed call also reports its
                    // account as finished.
                    if (!r) return WorkerEvent(WorkerEvent::AdminMessage{fmt::format("error: {}", r.error().message()), name});
                    return WorkerEvent(WorkerEvent::AdminMessage{fmt::format("{} deleted", name), name});
                })));
}

void App::reset_user_password(const std::string& name) {
    if (!session || !events_tx || !account_calls_running.insert(name).second) return;
    spawn_worker(std::bind_front(account_worker, events_tx, session->first, session->second, AccountCall([name](const auto& c) {
                    return one_time_password(sync::http::reset_user_password(c, name), name);
                })));
}

void App::change_password(const std::string& old_pw, const std::string& new_pw) {
    if (!session || password_change_running) return;
    if (!events_tx) return;
    // Set only once a worker is certain to start, since its PasswordChanged event is what reports
    // the end.
    password_change_running = true;
    spawn_worker(std::bind_front(account_worker, events_tx, session->first, session->second,
                AccountCall([old_pw, new_pw](const auto& c) {
                    auto r = sync::http::change_password(c, old_pw, new_pw);
                    if (!r) return WorkerEvent(WorkerEvent::PasswordChanged{r.error().message()});
                    return WorkerEvent(WorkerEvent::PasswordChanged{std::nullopt});
                })));
}

void App::start_import() {
    if (importing) return;
    const std::string path(encoding::trim_white_space(import_path));
    // A blank path returns before the resets below, so the last import's counts and error stay.
    if (path.empty()) return;
    import_last_error.reset();
    import_found = import_imported = import_skipped = import_failed = 0;
    importing = true;
    if (events_tx) spawn_worker(std::bind_front(import_worker, events_tx, std::filesystem::path(path), replica_path(), data_dir, user, user_scope()));
    bump();
}

void start_pick_folder(const WorkerSender& events) { spawn_worker(std::bind_front(pick_worker, events, false)); }
void start_pick_archive(const WorkerSender& events) { spawn_worker(std::bind_front(pick_worker, events, true)); }
// Takes both strings by value because the callers replace or clear the session right afterwards.
// The worker gets no event channel, so the outcome is not reported to the App.
void start_revoke(std::string server, std::string token) {
    spawn_worker(std::bind_front(revoke_worker, std::move(server), std::move(token), sync::http::Agent()));
}

}  // namespace pixorafe::app
