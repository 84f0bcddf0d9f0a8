// The library server program. Takes no arguments; everything comes from the environment:
//   PIXORASERVER_PORT, else PORT, else 8080 (0: any free port; a value that is no port
//     number ends the start)
//   PIXORASERVER_DATA_DIR, else $STATE_DIRECTORY, else $XDG_DATA_HOME/pixoraserver,
//     else ~/.local/share/pixoraserver
//   PIXORASERVER_BLOB_DIR, else the data directory
//   PIXORASERVER_LISTEN (bind address, default 0.0.0.0)
//   PIXORASERVER_ORIGIN (scheme://host[:port]; anything else ends the start),
//   PIXORASERVER_BOOTSTRAP_USER, LOG_LEVEL
// A directory, origin or bootstrap user that is not UTF-8 ends the start.
// Log lines go to standard error. SIGTERM and SIGINT stop the server with status 0.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pixoraserver_server/state.hpp>

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::expected<std::filesystem::path, std::string> default_data_dir() {
    if (auto s = env("STATE_DIRECTORY")) {
        // systemd may list several directories separated by colons; the first is ours.
        return std::filesystem::path(s->substr(0, s->find(':')));
    }
    if (auto x = env("XDG_DATA_HOME"); x && x->starts_with("/")) return std::filesystem::path(*x) / "pixoraserver";
    if (auto h = env("HOME")) return std::filesystem::path(*h) / ".local" / "share" / "pixoraserver";
    return std::unexpected("no data directory: set PIXORASERVER_DATA_DIR or HOME");
}

// A serialised origin: a scheme, "://" and a host with an optional port, nothing else. The
// passkey routes compare it with the Origin a browser sends, which never has a path, a query,
// user information or a trailing "/": with any of them every passkey request is refused.
bool is_origin(std::string_view s) {
    const auto sep = s.find("://");
    if (sep == 0 || sep == std::string_view::npos) return false;
    const auto authority = s.substr(sep + 3);
    return !authority.empty() && !authority.starts_with(':') &&
           authority.find_first_of("/?#@ \t") == std::string_view::npos;
}

// Stops the server from the signal thread, also when the signal came before the bind.
struct Stopper {
    std::mutex mu;
    pixoraserver::server::RunningServer* server = nullptr;
    bool stop_requested = false;

    void bound(pixoraserver::server::RunningServer& s) {
        std::lock_guard lock(mu);
        server = &s;
        if (stop_requested) s.shutdown();
    }
    void stopped() {
        std::lock_guard lock(mu);
        server = nullptr;
    }
    void stop() {
        std::lock_guard lock(mu);
        stop_requested = true;
        if (server) server->shutdown();
    }
};

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The sweep and signal threads run for the life of the process: end without unwinding
    // the statics they may still use.
    std::_Exit(status);
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs("usage: pixoraserver (configured through the environment)\n", stderr);
        return 2;
    }
    ::umask(077);
    // Requests on the worker threads allocate and free a few hundred KiB each (SQLite's
    // temporary tables, full-text doclists, bodies). With glibc's defaults that memory goes
    // back to the system after every request, through munmap or by trimming the thread's
    // heap, and comes back as fresh pages that fault one by one: a third of a search's time.
    // Kept instead, up to these sizes; allocations above 4 MiB are still mapped apart, so a
    // worker never holds on to a large block after its request. (Password verification's
    // 19 MiB Argon2 blocks are above it on purpose: sign-ins keep their own, one per core.)
    (void)::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);

    // Signals are taken by one thread; every other thread inherits them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    static Stopper stopper;
    std::thread([stop_signals] {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        stopper.stop();
    }).detach();

    const auto settings = pixoraserver::server::read_server_env();
    // A value that is not UTF-8 reads as unset. Going on would hide the mistake behind another
    // library (the default data directory), blobs kept elsewhere, or no bootstrap account.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"PIXORASERVER_DATA_DIR", &settings.data_dir},
        {"PIXORASERVER_BLOB_DIR", &settings.blob_dir},
        {"PIXORASERVER_ORIGIN", &settings.origin},
        {"PIXORASERVER_BOOTSTRAP_USER", &settings.bootstrap_user},
    };
    for (const auto& [name, value] : texts) {
        if (env(name) && !*value) {
            fmt::print(stderr, "error: {} is not valid UTF-8\n", name);
            finish(1);
        }
    }
    std::filesystem::path data_dir;
    if (settings.data_dir) {
        data_dir = *settings.data_dir;
    } else {
        auto d = default_data_dir();
        if (!d) {
            fmt::print(stderr, "error: {}\n", d.error());
            finish(1);
        }
        data_dir = *d;
    }
    const std::filesystem::path blob_dir = settings.blob_dir ? std::filesystem::path(*settings.blob_dir) : data_dir;
    // A port that was set but is no port number ends the start: serving on another one would
    // hide the mistake until clients fail to connect.
    const char* port_name = env("PIXORASERVER_PORT") ? "PIXORASERVER_PORT" : env("PORT") ? "PORT" : nullptr;
    const auto chosen = env("PIXORASERVER_PORT") ? settings.port : settings.fallback_port;
    if (port_name && !chosen) {
        fmt::print(stderr, "error: {} is not a port number (0 to 65535): {}\n", port_name, *env(port_name));
        finish(1);
    }
    const std::uint16_t port = chosen ? *chosen : 8080;

    if (settings.origin && !is_origin(*settings.origin)) {
        fmt::print(stderr, "error: PIXORASERVER_ORIGIN is not an origin (scheme://host or scheme://host:port): {}\n",
                   *settings.origin);
        finish(1);
    }

    pixoraserver::server::RunOptions options;
    options.bind_address = env("PIXORASERVER_LISTEN").value_or("0.0.0.0");
    options.on_bound = [](pixoraserver::server::RunningServer& s) {
        fmt::print(stderr, "pixoraserver: listening on {}\n", s.local_address());
        std::fflush(stderr);
        stopper.bound(s);
    };
    options.on_stopped = [] { stopper.stopped(); };

    auto r = pixoraserver::server::serve(data_dir, blob_dir, port, settings.origin, settings.bootstrap_user, options);
    if (!r) {
        fmt::print(stderr, "error: {}\n", r.error());
        finish(1);
    }
    finish(0);
}
