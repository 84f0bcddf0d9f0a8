#include "pixoraserver_server/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <common/private_dir.hpp>
#include <common/process.hpp>
#include <encoding/utf8.hpp>
#include <fmt/format.h>
#include <loglib/log.hpp>
#include <pixoraserver_repo/sweep.hpp>

#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/routes.hpp"

LOGLIB_MODULE("pixoraserver::server")

namespace pixoraserver::server {

using repo::RepoError;
using repo::RepoResult;

// ---- settings ----

namespace {

std::optional<std::string> env_text(const EnvLookup& lookup, const char* name) {
    auto v = lookup(name);
    if (!v || !encoding::utf8::is_valid(*v)) return std::nullopt;
    if (v->starts_with("~/")) {
        auto home = lookup("HOME");
        if (home && encoding::utf8::is_valid(*home)) return *home + "/" + v->substr(2);
    }
    return v;
}

std::optional<std::uint16_t> env_port(const EnvLookup& lookup, const char* name) {
    auto v = env_text(lookup, name);
    if (!v || v->empty()) return std::nullopt;
    std::uint16_t port = 0;
    const char* end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, port);
    if (ec != std::errc() || p != end) return std::nullopt;
    return port;
}

}  // namespace

ServerSettings read_server_env(const EnvLookup& lookup) {
    ServerSettings s;
    s.port = env_port(lookup, "PIXORASERVER_PORT");
    s.fallback_port = env_port(lookup, "PORT");
    s.data_dir = env_text(lookup, "PIXORASERVER_DATA_DIR");
    s.blob_dir = env_text(lookup, "PIXORASERVER_BLOB_DIR");
    s.origin = env_text(lookup, "PIXORASERVER_ORIGIN");
    s.bootstrap_user = env_text(lookup, "PIXORASERVER_BOOTSTRAP_USER");
    return s;
}

ServerSettings read_server_env() {
    return read_server_env([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

// ---- state ----

ServerState::ServerState(repo::Db db_, std::shared_ptr<repo::FileBlobStore> blobs_, std::optional<std::string> origin_,
                         std::shared_ptr<common::Clock> clock)
    : db(std::move(db_)), blobs(std::move(blobs_)), origin(std::move(origin_)), login_limiter(clock), passkey_sessions(clock ? clock : common::system_clock()) {}

namespace {
RepoResult<void> make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(RepoError::io(ec.message()));
    return {};
}
}  // namespace

RepoResult<std::shared_ptr<ServerState>> ServerState::open(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& blob_dir,
                                                           std::optional<std::string> origin,
                                                           std::shared_ptr<common::Clock> clock) {
    if (auto r = make_dirs(data_dir); !r) return std::unexpected(r.error());
    if (auto r = make_dirs(blob_dir); !r) return std::unexpected(r.error());
    auto db = repo::db::open(data_dir / "pixora.sqlite");
    if (!db) return std::unexpected(db.error());
    return std::make_shared<ServerState>(std::move(*db), std::make_shared<repo::FileBlobStore>(blob_dir),
                                         std::move(origin), clock ? std::move(clock) : common::system_clock());
}

RepoResult<std::shared_ptr<ServerState>> ServerState::open_dir(const std::filesystem::path& data_dir) {
    return open(data_dir, data_dir, std::nullopt);
}

RepoResult<std::shared_ptr<ServerState>> ServerState::open_dir_with_origin(const std::filesystem::path& data_dir,
                                                                           std::string origin) {
    return open(data_dir, data_dir, std::move(origin));
}

// ---- bootstrap ----

std::string_view trim_unicode_space(std::string_view s) {
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (auto sp : kSpaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                changed = true;
            }
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                changed = true;
            }
        }
    }
    return s;
}

std::expected<void, std::string> bootstrap_account(ServerState& state, std::string_view user, std::FILE* out) {
    const std::string name(trim_unicode_space(user));
    if (name.empty()) return {};
    {
        auto conn = repo::db::connect(state.db);
        if (!conn) return std::unexpected(conn.error().message());
        auto st = conn->prepare("SELECT 1 FROM users WHERE username = ?");
        if (!st) return std::unexpected(st.error().text());
        if (auto b = st->bind(1, name); !b) return std::unexpected(b.error().text());
        // A failing query ends the start: creating the account on a guess could fail later
        // for a reason that hides this one.
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (*row) return {};
    }
    auto password = handlers::auth::one_time_password();
    if (!password) return std::unexpected(fmt::format("bootstrap user {}: {}", name, password.error().message()));
    // Stored first: a line announcing an account that was never created would mislead.
    if (auto r = handlers::auth::create_user_record(state.db, name, *password); !r)
        return std::unexpected(fmt::format("bootstrap user {}: {}", name, r.error().message()));
    bool written = true;
    try {
        fmt::print(out, "bootstrap account '{}' created \u2014 one-time password: {}\n", name, *password);
    } catch (const std::exception&) {
        written = false;
    }
    if (std::fflush(out) != 0 || std::ferror(out)) written = false;
    if (!written) {
        // Nobody would know the password, and the next start would find the account and
        // print nothing: the account goes, so that the next start makes it again.
        const std::string lost = fmt::format("bootstrap user {}: the one-time password could not be written to "
                                             "standard output", name);
        if (auto d = handlers::admin::delete_user_record(state.db, name); !d)
            return std::unexpected(fmt::format("{}, and the account could not be removed: {}", lost,
                                               d.error().message()));
        return std::unexpected(lost);
    }
    loglib::log_event(loglib::LogLevel::info, "bootstrap account created", "pixoraserver::server",
                      "pixoraserver::server::bootstrap_account", loglib::to_value(name));
    return {};
}

// ---- running ----

void RunningServer::shutdown() {
    http_.shutdown();
    state_.notifier.shut_down();
}

httplib::ServerConfig server_config(std::string bind_address) {
    httplib::ServerConfig c;
    c.name = "httplib";
    c.initial_workers = 2;
    c.max_workers = 16;
    c.max_body_bytes = 16777216;
    c.keep_alive_secs = 10;
    c.socket_timeout_secs = 120;
    c.bind_address = std::move(bind_address);
    return c;
}

std::expected<void, std::string> run_server(std::shared_ptr<ServerState> state, std::uint16_t port,
                                            const RunOptions& options) {
    if (options.sweep) {
        // Runs for the life of the process, sweeping once a day.
        std::thread([db = state->db, blobs = std::shared_ptr<repo::BlobStore>(state->blobs)] {
            repo::sweep::sweep_loop(db, blobs);
        }).detach();
    }
    auto router = build_routes(state);
    if (!router) return std::unexpected(router.error().message());
    auto server = httplib::server_runtime::Server::bind(port, server_config(options.bind_address), std::move(*router));
    if (!server) return std::unexpected(server.error());
    RunningServer running(*server, *state);
    if (options.on_bound) options.on_bound(running);
    auto result = server->run();
    if (options.on_stopped) options.on_stopped();
    return result;
}

namespace {

// A running server holds a lock on each of its directories. A second server on the same data
// directory would keep its own notifier and caches beside the first one's (its polls would
// never hear of pushes through the other), and one sharing only the blob directory would sweep
// away every blob that just the other's library names. Operator commands take no lock: they
// work beside the running server through the database's own locking.
using common::process::UniqueFd;

std::expected<UniqueFd, std::string> lock_dir(const std::filesystem::path& dir, std::string_view which,
                                              const UniqueFd* held) {
    const auto path = dir / "pixoraserver.lock";
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(RepoError::io_errno(errno).message());
    UniqueFd fd(raw);
    // Made by root (a start under sudo), the file goes to the directory's owner, as SQLite does
    // with its own files: a root-owned lock would keep the usual account's server from starting.
    if (::geteuid() == 0) {
        struct stat d {};
        if (::stat(dir.c_str(), &d) == 0) (void)::fchown(fd.get(), d.st_uid, d.st_gid);
    }
    if (held && *held) {
        // The blob directory is the data directory (perhaps by another name): locked already,
        // and a second lock of this process's own would be refused.
        struct stat a {}, b {};
        if (::fstat(fd.get(), &a) == 0 && ::fstat(held->get(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return UniqueFd();
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(fmt::format("the {} directory {} is in use by another server", which, dir.string()));
        return std::unexpected(RepoError::io_errno(errno).message());
    }
    return fd;
}

}  // namespace

std::expected<void, std::string> serve(const std::filesystem::path& data_dir, const std::filesystem::path& blob_dir,
                                       std::uint16_t port, std::optional<std::string> origin,
                                       std::optional<std::string> bootstrap_user, const RunOptions& options) {
    // Locked before the database is opened, so that a refused start migrates nothing.
    if (auto r = make_dirs(data_dir); !r) return std::unexpected(r.error().message());
    if (auto r = make_dirs(blob_dir); !r) return std::unexpected(r.error().message());
    // A directory made before the server set its umask is open to every local account, and with it
    // the library's password and token hashes and every user's pictures, whatever the modes of
    // the files inside. Closing the directory itself is enough; one that cannot be changed
    // (another owner, a read-only disk) is served as it is.
    for (const auto* dir : {&data_dir, &blob_dir}) {
        if (dir == &blob_dir && blob_dir == data_dir) break;
        if (auto r = common::restrict_own_dir(*dir); !r)
            LOGLIB_WARN("directory left as it is", LOGLIB_KV("reason", r.error()));
    }
    auto data_lock = lock_dir(data_dir, "data", nullptr);
    if (!data_lock) return std::unexpected(data_lock.error());
    auto blob_lock = lock_dir(blob_dir, "blob", &*data_lock);
    if (!blob_lock) return std::unexpected(blob_lock.error());
    auto state = ServerState::open(data_dir, blob_dir, std::move(origin));
    if (!state) return std::unexpected(state.error().message());
    if (bootstrap_user) {
        if (auto r = bootstrap_account(**state, *bootstrap_user); !r) return r;
    }
    return run_server(std::move(*state), port, options);
}

std::expected<void, std::string> serve_dir(const std::filesystem::path& data_dir, std::uint16_t port) {
    return serve(data_dir, data_dir, port, std::nullopt, std::nullopt);
}

std::expected<void, std::string> serve_dir_with_origin(const std::filesystem::path& data_dir, std::uint16_t port,
                                                       std::string origin) {
    return serve(data_dir, data_dir, port, std::move(origin), std::nullopt);
}

}  // namespace pixoraserver::server
