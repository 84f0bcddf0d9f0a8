// Helper of bench/server/run.sh:
//   bench_server setup DIR             library with users bench00..bench15 (password
//                                      "bench-password-NN"); prints a device token of bench00
//   bench_server bearer DIR TOKEN THREADS SECONDS
//                                      the work of one bearer request (token lookup and a
//                                      revoke of an unknown hash) in a loop on THREADS threads
//   bench_server argon2 THREADS SECONDS
//                                      argon2_verify of a stored password hash on THREADS threads
// Each run prints "<operations per second> <peak RSS in KiB>".

#include <argon2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pixoraserver_server/accounts.hpp>
#include <pixoraserver_server/state.hpp>
#include <pixoraserver_server/tokens.hpp>

namespace {

using Clock = std::chrono::steady_clock;
namespace auth = pixoraserver::server::auth;
namespace accounts = pixoraserver::server::handlers::auth;

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Runs `op` on `threads` threads for `seconds`; operations per second.
template <class Op>
double run_loop(int threads, double seconds, Op op) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!op(i)) failed = true;
                ++n;
            }
            total += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) std::fputs("warning: some operations failed\n", stderr);
    return static_cast<double>(total) / elapsed;
}

int setup(const char* dir) {
    auto state = pixoraserver::server::ServerState::open_dir(dir);
    if (!state) {
        fmt::print(stderr, "error: {}\n", state.error().message());
        return 1;
    }
    for (int i = 0; i < 16; ++i) {
        if (auto r = accounts::create_user_record((*state)->db, fmt::format("bench{:02}", i),
                                                  fmt::format("bench-password-{:02}", i));
            !r) {
            fmt::print(stderr, "error: {}\n", r.error().message());
            return 1;
        }
    }
    auto token = auth::issue_device_token((*state)->db, "bench00", "device", "bench");
    if (!token) {
        fmt::print(stderr, "error: {}\n", token.error().message());
        return 1;
    }
    fmt::print("{}\n", *token);
    return 0;
}

int bearer(const char* dir, std::string token, int threads, double seconds) {
    const pixoraserver::repo::Db db(std::filesystem::path(dir) / "pixora.sqlite");
    const std::string unknown(64, '0');
    const double rate = run_loop(threads, seconds, [&](int) {
        auto p = auth::authenticate_token(db, token);
        if (!p || !*p) return false;
        return auth::revoke_token_hash(db, (*p)->username, unknown).has_value();
    });
    fmt::print("{:.1f} {}\n", rate, peak_rss_kib());
    return 0;
}

int argon2(int threads, double seconds) {
    auto hash = accounts::hash_password("bench-password-00");
    if (!hash) return 1;
    const double rate = run_loop(threads, seconds, [&](int) {
        return argon2_verify(hash->c_str(), "bench-password-00", 17, Argon2_id) == ARGON2_OK;
    });
    fmt::print("{:.1f} {}\n", rate, peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "setup" && argc == 3) return setup(argv[2]);
    if (cmd == "bearer" && argc == 6) return bearer(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]));
    if (cmd == "argon2" && argc == 4) return argon2(std::atoi(argv[2]), std::atof(argv[3]));
    std::fputs("usage: bench_server setup DIR | bearer DIR TOKEN THREADS SECONDS | argon2 THREADS SECONDS\n", stderr);
    return 2;
}
