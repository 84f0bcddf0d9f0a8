// Account, server and import actions: the parts that run on the UI thread. Each hands its slow
// part to a worker thread; until those workers exist the hand-off does nothing.

#include "encoding/encoding.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixorafe::app {

namespace {

// Trimmed of white space, without trailing slashes.
std::string normalise_server(std::string_view typed) {
    std::string_view s = encoding::trim_white_space(typed);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

void App::password_sign_in() {
    if (!login) return;
    const std::string server = normalise_server(login->sign_in_server);
    const std::string name(encoding::trim_white_space(login->sign_in_user));
    if (server.empty() || name.empty() || login->sign_in_password.empty()) {
        login->sign_in_error = "server, username, and password required";
        bump();
        return;
    }
}

void App::passkey_sign_in() {
    if (!login) return;
    const std::string server = normalise_server(login->sign_in_server);
    const std::string name(encoding::trim_white_space(login->sign_in_user));
    if (server.empty() || name.empty()) {
        login->sign_in_error = "server and username required for passkey";
        bump();
        return;
    }
}

void App::connect(const std::string& server, const std::string& user_name, const std::string& token) {
    if (session && session->second != token) start_revoke(session->first, session->second);
    // The token is stored sealed; a failed save only loses the session at the next start.
    (void)sync::replica::save_remote_session(replica, server, user_name, token);
    user = user_name;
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
    start_uploads();
    sync_and_reload();
    refresh_users();
}

void App::disconnect() {
    if (session) start_revoke(session->first, session->second);
    (void)sync::replica::clear_remote_session(replica);
    pending_uploads = 0;
    session.reset();
    shared_session->set(std::nullopt);
    admin_users.clear();
    new_user_input.clear();
    admin_message.reset();
    users_loaded = false;
    password_message.reset();
    auto db = pixoraserver::repo::db::open(data_dir / main::LIBRARY_FILE);
    if (!db) {
        sync_status = SyncStatus::failed(db.error().message());
        bump();
        return;
    }
    transport = std::make_unique<sync::LocalTransport>(std::move(*db), user);
    sync_and_reload();
}

void App::start_sync_worker() {}
void App::start_uploads() {}
void App::queue_library_upload() {}
void App::refresh_users() {}
void App::create_user(const std::string&) {}
void App::delete_user(const std::string&) {}
void App::reset_user_password(const std::string&) {}
void App::change_password(const std::string&, const std::string&) {}
void App::start_import() {}

void start_pick_folder(const WorkerSender&) {}
void start_pick_archive(const WorkerSender&) {}
void start_revoke(std::string, std::string) {}

}  // namespace pixorafe::app
