#pragma once
// Start-up of the library server: settings from the environment, the state every route
// handler shares, the bootstrap account and the start operation.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <common/clock.hpp>
#include <httplib/server_runtime.hpp>
#include <pixoraserver_repo/blobs.hpp>
#include <pixoraserver_repo/db.hpp>
#include <passkey/server.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/notify.hpp"
#include "pixoraserver_server/sync_handlers.hpp"

namespace pixoraserver::server {

// What the environment set, and nothing else: the host program picks the defaults.
struct ServerSettings {
    std::optional<std::uint16_t> port;           // PIXORASERVER_PORT
    std::optional<std::uint16_t> fallback_port;  // PORT
    std::optional<std::string> data_dir;         // PIXORASERVER_DATA_DIR
    std::optional<std::string> blob_dir;         // PIXORASERVER_BLOB_DIR
    std::optional<std::string> origin;           // PIXORASERVER_ORIGIN
    std::optional<std::string> bootstrap_user;   // PIXORASERVER_BOOTSTRAP_USER
    bool operator==(const ServerSettings&) const = default;
};

// Looks a variable up: its bytes, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A value that is not UTF-8 counts as unset; a leading "~/" becomes HOME's value and "/";
// a port that is not a decimal number up to 65535 counts as unset.
ServerSettings read_server_env();
ServerSettings read_server_env(const EnvLookup& lookup);

// The shared state of the running server. Only the notifier, the login limiter and the
// passkey session table change while it runs, each behind its own lock.
struct ServerState {
    repo::Db db;                                     // "pixora.sqlite" in the data directory
    std::shared_ptr<repo::FileBlobStore> blobs;      // rooted at the blob directory
    std::optional<std::string> origin;               // public origin, for passkeys
    notify::Notifier notifier;
    handlers::auth::LoginLimiter login_limiter;
    handlers::sync::PollSlots polls;  // waiting notify polls; its limits are set before serving
    handlers::sync::ScopeRevCache scope_revs;
    ::passkey::server::PasskeySessionStore passkey_sessions;
    // Seams between the steps of a sign-in, a registration or a push that a concurrent
    // deletion of the account, or a concurrent sign-in, can fall between, and between a long
    // poll's look and its wait, where a change may land; empty outside tests.
    struct Hooks {
        std::function<void()> after_password_check;  // sign-in, password change: password verified, nothing written
        std::function<void()> before_passkey_save;   // registration: ceremony verified, passkey not saved
        std::function<void()> before_counter_write;  // passkey sign-in: assertion verified, counter not written back
        std::function<void()> after_admin_check;     // user deletion: caller found an administrator
        std::function<void()> before_poll_wait;      // notify poll: its first look found nothing, no wait begun
        std::function<void()> before_push_write;     // push: token accepted, write transaction not begun
        std::function<void()> before_pull_read;      // pull: token accepted, read transaction not begun
        std::function<void()> before_mcp_tool;       // MCP tool call: token accepted, tool not run
        std::function<void()> before_blob_read;      // blob download: token accepted, readability not read
        std::function<void()> after_register_token_check;  // registration session: token accepted, account not read
    };
    Hooks hooks;

    ServerState(repo::Db db, std::shared_ptr<repo::FileBlobStore> blobs, std::optional<std::string> origin,
                std::shared_ptr<common::Clock> clock);

    // Creates both directories (io error), opens and migrates the database.
    static repo::RepoResult<std::shared_ptr<ServerState>> open(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& blob_dir,
                                                               std::optional<std::string> origin,
                                                               std::shared_ptr<common::Clock> clock = {});
    static repo::RepoResult<std::shared_ptr<ServerState>> open_dir(const std::filesystem::path& data_dir);
    static repo::RepoResult<std::shared_ptr<ServerState>> open_dir_with_origin(const std::filesystem::path& data_dir,
                                                                               std::string origin);
};

// Creates the first account once. The account is stored before anything is shown: then
// standard output gets "bootstrap account '{}' created — one-time password: {}" and the log
// an info entry with the name (never the password). An account that exists already, or a
// name of white space only, does nothing.
std::expected<void, std::string> bootstrap_account(ServerState& state, std::string_view user,
                                                   std::FILE* out = stdout);

// The server while it runs, as its host sees it; every operation may be used from any thread.
class RunningServer {
public:
    RunningServer(httplib::server_runtime::Server& http, ServerState& state) : http_(http), state_(state) {}
    std::uint16_t port() const { return http_.port(); }
    std::string local_address() const { return http_.local_address(); }
    httplib::server_runtime::Server& http() { return http_; }
    // Stops accepting; waiting long polls answer at once with no news, so that no worker
    // holds the end back.
    void shutdown();

private:
    httplib::server_runtime::Server& http_;
    ServerState& state_;
};

// How the host program runs the server beyond the fixed configuration.
struct RunOptions {
    std::string bind_address = "0.0.0.0";
    // Called once the listener is bound, before it accepts.
    std::function<void(RunningServer&)> on_bound;
    // Called once the server has stopped serving, before it is destroyed.
    std::function<void()> on_stopped;
    // Whether to start the daily blob sweep thread (tests that run many servers leave it out).
    bool sweep = true;
};

// The HTTP runtime's configuration of the library server.
httplib::ServerConfig server_config(std::string bind_address);

// Starts the sweep thread, builds the routes and serves until shut down.
std::expected<void, std::string> run_server(std::shared_ptr<ServerState> state, std::uint16_t port,
                                            const RunOptions& options = {});

// The whole start: state, bootstrap account when a user is given, then run_server.
std::expected<void, std::string> serve(const std::filesystem::path& data_dir, const std::filesystem::path& blob_dir,
                                       std::uint16_t port, std::optional<std::string> origin,
                                       std::optional<std::string> bootstrap_user, const RunOptions& options = {});
std::expected<void, std::string> serve_dir(const std::filesystem::path& data_dir, std::uint16_t port);
std::expected<void, std::string> serve_dir_with_origin(const std::filesystem::path& data_dir, std::uint16_t port,
                                                       std::string origin);

// Unicode white space trimmed from both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace pixoraserver::server
